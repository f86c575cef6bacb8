/*
 * Runs readAnswerHead against scripted bytes and checks the head it returns, the error text it
 * gives, or what it leaves behind. Most tests go through readHead, which plays pieces of input
 * through a FakeStream and a BufferedReader on a private io_context and gathers the outcome in a
 * HeadRun; tests that need the reader or stream itself build them by hand. Tables cover good and
 * broken heads, and separate tests cover interim answers, the continue gate and the byte budget.
 * Error texts are compared in full, so rewording a message in the reader fails these tests.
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
  // Starts out as an error, so a run that never assigned a result would fail every ASSERT_TRUE on
  // it.
  Result<AnswerHead> head = Error("not run");
  HeadReadStatus status;
  std::string leftover;  // bytes buffered after the head
  // Filled only by the collecting callback inside readHead; it stays empty when a test passes a
  // callback of its own.
  std::vector<int> interimCodes;
};

// Each string in pieces is offered to the reader as a separate read, and the connection counts as
// ended once they run out. The options are taken by value because the interim pointer is
// overwritten below.
HeadRun readHead(std::vector<std::string> pieces, HeadReadOptions opt = {},
                 InterimCallback interim = {}) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  fake->script(std::move(pieces));
  BufferedReader r(fake, opt.limits.readBufferSize);
  HeadRun out;
  // The callback is a coroutine that reaches out through its capture, so both collect and out have
  // to live until the read has finished. They do, because runCo hands back the finished result
  // before readHead returns.
  InterimCallback collect = [&out](int code, const HeaderMap&) -> asio::awaitable<Result<void>> {
    out.interimCodes.push_back(code);
    co_return Result<void>();
  };
  // The option holds a pointer, not a callback, and this line replaces whatever the caller had set
  // there. An empty interim argument selects the collecting callback, so interim answers are
  // recorded by default.
  opt.interim = interim ? &interim : &collect;
  out.head = runCo(io, readAnswerHead(r, opt, &out.status));
  // Taken after the head has been read, so what is still buffered is what the reader fetched
  // beyond the empty line that ends the head.
  out.leftover = r.takeBuffered();
  return out;
}

// Writes name=value; for every value in the map's own iteration order, so comparing dumps also
// checks order. A field with two values appears twice: two Link lines give "Link=</a>;Link=</b>;".
std::string headerDump(const HeaderMap& h) {
  std::string s;
  for (const auto& f : h) {
    for (const auto& v : f.values) s += std::string(f.name) + "=" + std::string(v) + ";";
  }
  return s;
}

// Every row must parse, and the expected values pin the rules for framing, length, connection
// reuse and which headers survive. A row with Transfer-Encoding and Content-Length, for example,
// expects Chunked, length -1 and neither header left in the map.
TEST(AnswerHead, GoodHeads) {
  struct Case {
    std::string name;
    std::string input;
    std::string method;
    int status;
    std::string reason;
    // Chosen from method, status and headers together: the same Content-Length header gives Length
    // for a GET with status 200, but None for a HEAD request or a 204.
    BodyFraming framing;
    // Holds -1 when no length is known, as with chunked or until-close bodies. A HEAD answer keeps
    // its declared 42, while the 204 row expects 0 although its header says 10.
    std::int64_t contentLength;
    // True in every until-close row, since there the end of the connection marks the end of the
    // body. Otherwise it follows the Connection header and the protocol version: 1.0 needs
    // keep-alive to get false, 1.1 needs close to get true.
    bool close;
    std::string headers;  // in map order
    // Announced trailer names joined by commas, in order of first mention. The value "x-b,
    // X-A,,x-b" gives "X-B,X-A": names are put in canonical case, and the empty item and the
    // repeat are dropped.
    std::string trailerNames;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET", 200, "OK",
       BodyFraming::Length, 5, false, "Content-Length=5;", ""},
      {"reason with blanks, blanks before code, bare LF", "HTTP/1.1   404 Not  Found\nContent-Length: 0\n\n", "GET",
       404, "Not  Found", BodyFraming::Length, 0, false, "Content-Length=0;", ""},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "GET", 200, "", BodyFraming::Length, 0,
       false, "Content-Length=0;", ""},
      {"Pragma no-cache adds Cache-Control",
       "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Length: 0\r\n\r\n", "GET", 200, "OK",
       BodyFraming::Length, 0, false, "Pragma=no-cache;Content-Length=0;Cache-Control=no-cache;", ""},
      {"Pragma with Cache-Control present",
       "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nCache-Control: max-age=5\r\nContent-Length: 0\r\n\r\n", "GET",
       200, "OK", BodyFraming::Length, 0, false, "Pragma=no-cache;Cache-Control=max-age=5;Content-Length=0;", ""},
      {"Pragma other value", "HTTP/1.1 200 OK\r\nPragma: no-cache, x\r\nContent-Length: 0\r\n\r\n", "GET", 200,
       "OK", BodyFraming::Length, 0, false, "Pragma=no-cache, x;Content-Length=0;", ""},
      {"equal Content-Length lines merge", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length:  5 \r\n\r\n",
       "GET", 200, "OK", BodyFraming::Length, 5, false, "Content-Length=5;", ""},
      {"largest length", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", "GET", 200, "OK",
       BodyFraming::Length, INT64_MAX, false, "Content-Length=9223372036854775807;", ""},
      {"chunked drops Content-Length, Transfer-Encoding and Trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\nContent-Length: 7\r\nTrailer: x-b, X-A,,x-b\r\n"
       "X-Keep: 1\r\n\r\n",
       "GET", 200, "OK", BodyFraming::Chunked, -1, false, "X-Keep=1;", "X-B,X-A"},
      {"Trailer stays on a body that is not chunked", "HTTP/1.1 200 OK\r\nTrailer: X-A\r\nContent-Length: 1\r\n\r\n",
       "GET", 200, "OK", BodyFraming::Length, 1, false, "Trailer=X-A;Content-Length=1;", ""},
      {"Transfer-Encoding ignored on 1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", 200,
       "OK", BodyFraming::UntilClose, -1, true, "", ""},
      {"no length: until close", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n", "GET", 200, "OK", BodyFraming::UntilClose,
       -1, true, "X-A=1;", ""},
      {"empty length counts as absent", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", "GET", 200, "OK",
       BodyFraming::UntilClose, -1, true, "", ""},
      {"HEAD keeps the declared length", "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", "HEAD", 200, "OK",
       BodyFraming::None, 42, false, "Content-Length=42;", ""},
      {"HEAD without length", "HTTP/1.1 200 OK\r\n\r\n", "HEAD", 200, "OK", BodyFraming::None, -1, false, "", ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "GET", 204, "No Content",
       BodyFraming::None, 0, false, "Content-Length=10;", ""},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", "GET", 304, "Not Modified", BodyFraming::None, 0,
       false, "", ""},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "GET", 101, "Switching Protocols", BodyFraming::None, 0, false, "Upgrade=websocket;Connection=Upgrade;", ""},
      {"Connection: close alone is removed", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       "GET", 200, "OK", BodyFraming::Length, 0, true, "Content-Length=0;", ""},
      {"Connection naming other headers stays",
       "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nContent-Length: 0\r\n\r\n", "GET", 200, "OK",
       BodyFraming::Length, 0, true, "Connection=close, X-Hop;X-Hop=1;Content-Length=0;", ""},
      {"1.0 without keep-alive closes", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", 200, "OK",
       BodyFraming::Length, 0, true, "Content-Length=0;", ""},
      {"1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", "GET", 200,
       "OK", BodyFraming::Length, 0, false, "Connection=Keep-Alive;Content-Length=0;", ""},
      {"0.9 closes", "HTTP/0.9 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", 200, "OK", BodyFraming::Length, 0,
       true, "Content-Length=0;", ""},
      {"continuation lines", "HTTP/1.1 200 OK\r\nX-Long: a\r\n  b\r\n\tc\r\nContent-Length: 0\r\n\r\n", "GET",
       200, "OK", BodyFraming::Length, 0, false, "X-Long=a b c;Content-Length=0;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each head is read twice, in pieces of three bytes and then in one piece, because the result
    // must not depend on where a read happens to end.
    for (std::size_t step : {std::size_t{3}, c.input.size()}) {
      std::vector<std::string> pieces;
      for (std::size_t i = 0; i < c.input.size(); i += step) pieces.push_back(c.input.substr(i, step));
      HeadReadOptions opt;
      opt.method = c.method;
      HeadRun run = readHead(pieces, opt);
      // The streamed error text is evaluated only when the assertion fails, which is the only time
      // an error is there to read.
      ASSERT_TRUE(run.head) << run.head.error().text();
      const AnswerHead& h = *run.head;
      EXPECT_EQ(h.answer.status, c.status);
      EXPECT_EQ(h.answer.reason, c.reason);
      EXPECT_EQ(h.framing, c.framing);
      EXPECT_EQ(h.answer.contentLength, c.contentLength);
      EXPECT_EQ(h.close, c.close);
      EXPECT_EQ(headerDump(h.answer.header), c.headers);
      std::string names;
      // The trailer map may be absent, so it is tested before use. Both an absent and an empty map
      // match an empty expectation.
      if (h.answer.trailer) {
        for (const auto& f : *h.answer.trailer) names += (names.empty() ? "" : ",") + std::string(f.name);
      }
      EXPECT_EQ(names, c.trailerNames);
    }
  }
}

// The first piece completes the head and carries three of the five body bytes. The reader must
// stop there: the leftover is "hel", and "lo" is never fetched.
TEST(AnswerHead, BodyBytesStayBuffered) {
  HeadRun run = readHead({"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"});
  ASSERT_TRUE(run.head);
  EXPECT_EQ(run.head->answer.proto, "HTTP/1.0");
  EXPECT_EQ(run.head->answer.protoMinor, 0);
  EXPECT_EQ(run.leftover, "hel");
}

// Pins the exact error for each kind of bad head. With no byte at all the error is a plain EOF; a
// single "H" already turns it into an unexpected EOF, and so does a connection that ends after a
// complete 100 Continue.
TEST(AnswerHead, BrokenHeads) {
  struct Case {
    std::string input;
    std::string error;
    // Defaults to true so that only the row with empty input has to say otherwise.
    bool firstByte = true;
  } cases[] = {
      {"", "EOF", false},
      {"H", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "unexpected EOF"},
      {"\r\n", "malformed HTTP response \"\""},
      {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""},
      {"HTTP/1.1 +20 OK\r\n\r\n", "malformed HTTP status code \"+20\""},
      {"HTTP/1.1 \r\n\r\n", "malformed HTTP status code \"\""},
      {"HTTP/1.10 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/1.10\""},
      {"HTTP/x.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/x.1\""},
      {"ICY 200 OK\r\n\r\n", "malformed HTTP version \"ICY\""},
      {"HTTP/1.1 200 OK\r\n X-A: 1\r\n\r\n", "malformed MIME header initial line:  X-A: 1"},
      {"HTTP/1.1 200 OK\r\nX-A 1\r\n\r\n", "malformed MIME header line: X-A 1"},
      {"HTTP/1.1 200 OK\r\nX-A: \x01\r\n\r\n", "malformed MIME header line: X-A: \x01"},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\r\n\r\n", "malformed MIME header line: X-A: 1\r"},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n \r\r\n\r\n", "malformed MIME header line: X-A: 1 \r"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "too many transfer encodings: [\"chunked\" \"chunked\"]"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported transfer encoding: \"gzip, chunked\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "http: message cannot contain multiple Content-Length headers; got [\"5\" \"6\"]"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", "bad Content-Length \"1e3\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "bad Content-Length \"9223372036854775808\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "bad Content-Length \"x\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-A, content-length\r\n\r\n",
       "bad trailer key \"Content-Length\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    HeadRun run = readHead({c.input});
    ASSERT_FALSE(run.head);
    EXPECT_EQ(run.head.error().text(), c.error);
    // The status is filled in even when the read fails, so a caller can tell a connection that
    // ended silently from one that broke off inside an answer.
    EXPECT_EQ(run.status.firstByte, c.firstByte);
  }
  // A HEAD answer still has its length checked; a 204 does not.
  HeadReadOptions head;
  head.method = "HEAD";
  HeadRun run = readHead({"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"}, head);
  ASSERT_FALSE(run.head);
  EXPECT_EQ(run.head.error().text(), "bad Content-Length \"x\"");
  // The same value "x" is rejected on a 200, but a 204 has no body for the length to describe, so
  // the head is accepted.
  EXPECT_TRUE(readHead({"HTTP/1.1 204 No Content\r\nContent-Length: x\r\n\r\n"}).head);
}

TEST(AnswerHead, ReadErrorBeforeTheFirstByteIsKept) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  // The failure comes before any data, and its text must come through unchanged rather than turn
  // into an EOF message.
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
  // Builds n interim answers that alternate between a bare 102 for even positions and a 103 with a
  // Link header for odd ones.
  auto interims = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i % 2 ? "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" : "HTTP/1.1 102 Processing\r\n\r\n";
    return s;
  };

  // Five interim answers are the most that may precede the final one. The codes must arrive in
  // order, and the final 200 must not be among them.
  HeadRun five = readHead({interims(5) + final200});
  ASSERT_TRUE(five.head) << five.head.error().text();
  EXPECT_EQ(five.head->answer.status, 200);
  EXPECT_EQ(five.interimCodes, (std::vector<int>{102, 103, 102, 103, 102}));

  HeadRun six = readHead({interims(6) + final200});
  ASSERT_FALSE(six.head);
  EXPECT_EQ(six.head.error().text(), "quorvia: too many 1xx informational responses");
  // The sixth answer is refused before its callback runs, so only five codes were recorded.
  EXPECT_EQ(six.interimCodes.size(), 5u);

  // An error from the callback ends the read and becomes its result, even though a valid final
  // answer follows in the input.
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
  // The dump holds both Link values and a single code, which shows that repeated fields are kept
  // apart and that the final 200 does not reach the callback.
  EXPECT_EQ(seen, "103:Link=</a>;Link=</b>;");
}

// A 100 settles the gate as SendBody and a final status settles it as FinalAnswer. Other interim
// answers such as 103 leave it undecided.
TEST(AnswerHead, ContinueGateVerdicts) {
  struct Case {
    std::string input;
    // Empty means that no verdict was reached by the time the read ended.
    std::optional<ContinueVerdict> verdict;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ContinueVerdict::SendBody},
      {"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", ContinueVerdict::FinalAnswer},
      {"HTTP/1.1 103 Early Hints\r\n\r\n", std::nullopt},  // then the connection ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    asio::io_context io;
    // The gate gets an io_context that is never run here; the read inside readHead uses its own.
    // The test only looks at the stored verdict afterwards.
    ContinueGate gate(io.get_executor());
    HeadReadOptions opt;
    opt.continueGate = &gate;
    // The result is dropped on purpose, since in the last row the read fails and only the verdict
    // matters.
    readHead({c.input}, opt);
    EXPECT_EQ(gate.verdict(), c.verdict);
  }
}

TEST(AnswerHead, HeadBudget) {
  HeadReadOptions small;
  small.limits.maxHeadBytes = 100;
  // Comes to 88 bytes: 26 for the status line, 58 for the Link text and 4 for the two line ends.
  // One fits the budget of 100, but three take 264, so the read below passes only if the count
  // restarts each time.
  const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: <" + std::string(50, 'a') + ">\r\n\r\n";
  ASSERT_LT(interim.size(), 100u);
  // The budget starts again for every interim answer.
  HeadRun ok = readHead({interim + interim + interim + "HTTP/1.1 204 No Content\r\n\r\n"}, small);
  ASSERT_TRUE(ok.head) << ok.head.error().text();

  // This head is 228 bytes long: 17 for the status line, 7 for the field name and blank, 200 for
  // the value and 4 for the line ends.
  HeadRun over = readHead({"HTTP/1.1 200 OK\r\nX-Big: " + std::string(200, 'b') + "\r\n\r\n"}, small);
  ASSERT_FALSE(over.head);
  EXPECT_EQ(over.head.error().text(), "quorvia: server response headers exceeded 100 bytes; aborted");

  // The system's own budget, with one line far longer than the read buffer.
  HeadRun big = readHead({"HTTP/1.1 200 OK\r\nX-Big: " + std::string(10485760, 'b') + "\r\n\r\n"});
  // The value alone equals the default budget of 10485760 bytes, so the status line and the field
  // name push the head over it.
  ASSERT_FALSE(big.head);
  EXPECT_EQ(big.head.error().text(), "quorvia: server response headers exceeded 10485760 bytes; aborted");

  HeadRun longLine = readHead({"HTTP/1.1 200 OK\r\nX-Long: " + std::string(100000, 'l') + "\r\nContent-Length: 0\r\n\r\n"});
  ASSERT_TRUE(longLine.head);
  // A long line within the budget must come back whole, not cut at the size of the read buffer.
  EXPECT_EQ(longLine.head->answer.header.get("X-Long").size(), 100000u);

  // No budget at all (the tunnel exchange with an upstream proxy).
  HeadReadOptions none;
  // Zero turns the limit off instead of allowing nothing: the same 228 bytes that failed under a
  // budget of 100 now pass.
  none.limits.maxHeadBytes = 0;
  EXPECT_TRUE(readHead({"HTTP/1.1 200 OK\r\nX-Big: " + std::string(200, 'b') + "\r\n\r\n"}, none).head);
}

TEST(AnswerHead, ReadLimitIsLiftedForTheBody) {
  asio::io_context io;
  auto fake = std::make_shared<FakeStream>(io.get_executor());
  // The head takes 19 bytes and the body 300, so the whole input is well beyond the budget of 100
  // although the head is within it.
  fake->script({"HTTP/1.1 200 OK\r\n\r\n" + std::string(300, 'x')});
  BufferedReader r(fake);
  HeadReadOptions opt;
  opt.limits.maxHeadBytes = 100;
  auto head = runCo(io, readAnswerHead(r, opt));
  ASSERT_TRUE(head);
  // A limit of -1 means unlimited. If the head's budget stayed in force, reading this body would
  // stop partway with a limit error.
  EXPECT_EQ(r.readLimit(), -1);
}

}  // namespace
}  // namespace quorvia
