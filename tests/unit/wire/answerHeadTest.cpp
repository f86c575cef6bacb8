/*
 * Feeds scripted bytes to readAnswerHead and checks the head it returns, the bytes it leaves
 * buffered, the status it reports and the interim answers it passes on. Most tests go through
 * readHead, which builds an io_context, FakeStream and BufferedReader for one run and gathers the
 * findings in a HeadRun. Tests that need a scripted read error, or that go on reading after the
 * head, set up these pieces themselves and keep one io_context and reader across their runCo
 * calls.
 */
#include "upstream/wire/answerHead.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include "fakeStream.h"

namespace quorvia {
namespace {

using test::FakeStream;
using test::runCo;

struct HeadRun {
  Result<AnswerHead> head = Error("not run");
  HeadReadStatus status;
  std::string leftover;  // bytes buffered after the head
  std::vector<int> interimCodes;
};

HeadRun readHead(std::vector<std::string> pieces, HeadReadOptions opt = {},
                 InterimCallback interim = {}) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  fake->script(std::move(pieces));
  BufferedReader r(fake, opt.limits.readBufferSize);
  HeadRun out;
  InterimCallback collect = [&out](int code, const HeaderMap&) -> asio::awaitable<Result<void>> {
    out.interimCodes.push_back(code);
    co_return Result<void>();
  };
  // The reader gets the address of a local, which holds because runCo finishes the coroutine
  // before this function returns. A caller's callback replaces the collector, and interimCodes
  // then stays empty.
  opt.interim = interim ? &interim : &collect;
  out.head = runCo(io, readAnswerHead(r, opt, &out.status));
  out.leftover = r.takeBuffered();
  return out;
}

std::string headerDump(const HeaderMap& h) {
  std::string s;
  for (const auto& f : h) {
    // One entry per value: a name with one empty value prints as "X-A=;", while a name with no
    // values prints nothing.
    for (const auto& v : f.values) s += std::string(f.name) + "=" + std::string(v) + ";";
  }
  return s;
}

// The parser's tables are in the codec's tests; here, what the reader adds: heads that arrive
// in reads of any size, and the answer they become.
TEST(AnswerHead, HeadsInPiecesBecomeAnswers) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-A\r\nX-Keep: 1\r\n\r\n";
  const std::string length = "HTTP/1.0 404\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n";
  // One byte at a time splits each CRLF, three cut tokens at odd places, and 4096 is longer than
  // either head, so it arrives in a single read.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    auto cut = [step](const std::string& in) {
      std::vector<std::string> pieces;
      for (std::size_t i = 0; i < in.size(); i += step) pieces.push_back(in.substr(i, step));
      return pieces;
    };
    HeadRun c = readHead(cut(chunked));
    ASSERT_TRUE(c.head) << c.head.error().text();
    EXPECT_EQ(c.head->answer.status, 200);
    EXPECT_EQ(c.head->answer.reason, "OK");
    EXPECT_TRUE(c.head->reasonGiven);
    EXPECT_EQ(c.head->answer.proto, "HTTP/1.1");
    EXPECT_EQ(c.head->framing, BodyFraming::Chunked);
    EXPECT_EQ(c.head->answer.contentLength, -1);
    EXPECT_FALSE(c.head->close);
    // Transfer-Encoding and Trailer are missing from the dump: they turn up as the framing and the
    // trailer map instead of staying in the header.
    EXPECT_EQ(headerDump(c.head->answer.header), "X-Keep=1;");
    ASSERT_TRUE(c.head->answer.trailer);
    EXPECT_EQ(headerDump(*c.head->answer.trailer), "X-A=;");

    HeadRun l = readHead(cut(length));
    ASSERT_TRUE(l.head) << l.head.error().text();
    EXPECT_EQ(l.head->answer.status, 404);
    EXPECT_EQ(l.head->answer.reason, "");
    EXPECT_FALSE(l.head->reasonGiven);
    EXPECT_EQ(l.head->answer.protoMajor, 1);
    EXPECT_EQ(l.head->answer.protoMinor, 0);
    EXPECT_EQ(l.head->framing, BodyFraming::Length);
    EXPECT_EQ(l.head->bodyLength, 5);
    EXPECT_EQ(l.head->answer.contentLength, 5);
    // HTTP/1.0 closes by default; the keep-alive field is what makes this false.
    EXPECT_FALSE(l.head->close);
    EXPECT_FALSE(l.head->answer.trailer);
  }
}

TEST(AnswerHead, BodyBytesStayBuffered) {
  // The first read ends inside the body. The head is complete by then, so the reader mustn't read
  // again: "lo" stays in the script and leftover is "hel".
  HeadRun run = readHead({"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"});
  ASSERT_TRUE(run.head);
  EXPECT_EQ(run.head->answer.proto, "HTTP/1.0");
  EXPECT_EQ(run.head->answer.protoMinor, 0);
  EXPECT_EQ(run.leftover, "hel");
}

// How the connection's end reads, and whether a byte of the answer had come (which the
// transport's precedence and repeat rules need).
TEST(AnswerHead, BrokenHeads) {
  struct Case {
    std::string input;
    std::string error;
    // False for the empty input alone, which is also the one that reads as a plain "EOF"; after a
    // single byte, or a complete interim answer, the end is unexpected.
    bool firstByte = true;
  } cases[] = {
      {"", "EOF", false},
      {"H", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "unexpected EOF"},
      {"\r\n", "malformed HTTP response \"\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "http: message cannot contain multiple Content-Length headers; got [\"5\" \"6\"]"},
      // The system's own budget, with one line far longer than the read buffer.
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(10485760, 'b') + "\r\n\r\n",
       "quorvia: server response headers exceeded 10485760 bytes; aborted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    HeadRun run = readHead({c.input});
    ASSERT_FALSE(run.head);
    EXPECT_EQ(run.head.error().text(), c.error);
    EXPECT_EQ(run.status.firstByte, c.firstByte);
  }
}

TEST(AnswerHead, ReadErrorBeforeTheFirstByteIsKept) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  // With no pieces scripted the first read returns this error; its text must come through
  // unchanged rather than become an EOF.
  fake->failReadsWith(Error("read tcp: connection reset by peer"));
  BufferedReader r(fake);
  HeadReadStatus st;
  auto head = runCo(io, readAnswerHead(r, {}, &st));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().text(), "read tcp: connection reset by peer");
  EXPECT_FALSE(st.firstByte);
}

TEST(AnswerHead, InterimAnswers) {
  const std::string final200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  auto interims = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i % 2 ? "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" : "HTTP/1.1 102 Processing\r\n\r\n";
    return s;
  };

  HeadRun five = readHead({interims(5) + final200});
  ASSERT_TRUE(five.head) << five.head.error().text();
  EXPECT_EQ(five.head->answer.status, 200);
  EXPECT_EQ(five.interimCodes, (std::vector<int>{102, 103, 102, 103, 102}));

  // Five is the limit: the sixth ends the read before its callback runs, which is why five codes
  // are collected and the 200 behind it is not reached.
  HeadRun six = readHead({interims(6) + final200});
  ASSERT_FALSE(six.head);
  EXPECT_EQ(six.head.error().text(), "quorvia: too many 1xx informational responses");
  EXPECT_EQ(six.interimCodes.size(), 5u);

  InterimCallback failing = [](int, const HeaderMap&) -> asio::awaitable<Result<void>> {
    co_return Error("client went away");
  };
  HeadRun cbErr = readHead({interims(1) + final200}, {}, failing);
  ASSERT_FALSE(cbErr.head);
  EXPECT_EQ(cbErr.head.error().text(), "client went away");
}

TEST(AnswerHead, InterimHeadersReachTheCallback) {
  std::string seen;
  InterimCallback cb = [&seen](int code, const HeaderMap& h) -> asio::awaitable<Result<void>> {
    seen += std::to_string(code) + ":" + headerDump(h);
    co_return Result<void>();
  };
  HeadRun run = readHead({"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nLink: </b>\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"}, {}, cb);
  ASSERT_TRUE(run.head);
  EXPECT_EQ(seen, "103:Link=</a>;Link=</b>;");
}

TEST(AnswerHead, ContinueGateVerdicts) {
  struct Case {
    std::string input;
    std::optional<ContinueVerdict> verdict;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ContinueVerdict::SendBody},
      {"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", ContinueVerdict::FinalAnswer},
      {"HTTP/1.1 103 Early Hints\r\n\r\n", std::nullopt},  // then the connection ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    asio::io_context io;
    ContinueGate gate(io.get_executor());
    HeadReadOptions opt;
    opt.continueGate = &gate;
    // The returned head is ignored, as the last case ends in an error; the verdict left on the
    // gate is what counts, and a 103 must leave it unset.
    readHead({c.input}, opt);
    EXPECT_EQ(gate.verdict(), c.verdict);
  }
}

TEST(AnswerHead, HeadBudgetStartsAgainAndLeavesTheBodyAlone) {
  HeadReadOptions small;
  small.limits.maxHeadBytes = 100;
  // 88 bytes: 26 for the status line, 60 for Link and 2 for the blank line. Three make 264, so a
  // budget of 100 spanning all the heads would run out in the second.
  const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: <" + std::string(50, 'a') + ">\r\n\r\n";
  ASSERT_LT(interim.size(), 100u);
  HeadRun ok = readHead({interim + interim + interim + "HTTP/1.1 204 No Content\r\n\r\n"}, small);
  ASSERT_TRUE(ok.head) << ok.head.error().text();

  // The body that follows, far beyond the head's budget, is read in full.
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  fake->script({"HTTP/1.1 200 OK\r\n\r\n" + std::string(300, 'x')});
  BufferedReader r(fake);
  auto head = runCo(io, readAnswerHead(r, small));
  ASSERT_TRUE(head);
  std::size_t body = 0;
  std::vector<char> buf(64);
  // Reading 300 bytes through a 64-byte buffer takes at least five reads and one more for the end;
  // the bound stops the loop if the end never comes.
  for (int i = 0; i < 100; ++i) {
    auto n = runCo(io, r.read(std::span<char>(buf.data(), buf.size())));
    if (!n) {
      EXPECT_TRUE(n.error().is(ErrorKind::Eof)) << n.error().text();
      break;
    }
    body += *n;
  }
  EXPECT_EQ(body, 300u);
}

}  // namespace
}  // namespace quorvia
