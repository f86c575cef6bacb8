/*
 * Feeds complete HTTP answers to the head parser and checks that the way the bytes are cut into
 * reads makes no difference. feed() plays the connection: it keeps a buffer, hands it to the
 * parser, removes what was consumed and collects the heads until a final one, an error or the end
 * of the input. feedEveryWay() repeats that for the whole input, for single bytes and for random
 * cuts, and compares the runs through the text that describe() makes of them. The tests then check
 * the values of the uncut run against their tables: framing, errors, interim heads and the byte
 * budget.
 */
#include "codec/answerHeadParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvia {
namespace {

// What the parser made of an answer, as text, so that runs over differently cut input compare
// as a whole.
struct Parsed {
  std::vector<ParsedAnswerHead> heads;  // interim heads, then the final one
  std::optional<Error> error;           // a parse error, or the end of the input
  std::string leftover;                 // the bytes after the final head
  // Comes from the parser's own counter and not from the size of heads. The two can differ: with
  // six interim heads the sixth is counted but refused, which leaves 6 here and five heads in the
  // list.
  int interimCount = 0;
};

// Writes one "name=value;" for each value, in map order, so a repeated field shows up repeatedly:
// two Link lines give "Link=</a>;Link=</b>;". The expected texts in the tables rely on this form.
std::string headerDump(const HeaderMap& h) {
  std::string s;
  for (const auto& f : h) {
    for (const auto& v : f.values) s += std::string(f.name) + "=" + std::string(v) + ";";
  }
  return s;
}

// Lists the declared names, separated by commas. An answer without a trailer map and one with an
// empty map both give an empty string, so the tables cannot tell these two apart.
std::string trailerNames(const ParsedAnswerHead& h) {
  std::string names;
  if (h.trailer) {
    for (const auto& f : *h.trailer) names += (names.empty() ? "" : ",") + std::string(f.name);
  }
  return names;
}

// Turns a run into text that is equal exactly when the listed parts are equal. A part that is not
// written here is not compared between the cuts, so a new field of the head has to be added. The
// enum numbers are only compared with other output of this function and may change freely.
std::string describe(const Parsed& r) {
  std::string s;
  for (const auto& h : r.heads) {
    s += std::to_string(static_cast<int>(h.kind)) + " " + std::to_string(h.status) + " [" + h.reason + "] " +
         h.proto + " framing=" + std::to_string(static_cast<int>(h.framing)) +
         " body=" + std::to_string(h.bodyLength) + " length=" + std::to_string(h.contentLength) +
         " close=" + std::to_string(h.close) + " reason=" + std::to_string(h.reasonGiven) + " " +
         headerDump(h.header) + " trailer=" + trailerNames(h) + "\n";
  }
  if (r.error) s += "error: " + r.error->text() + "\n";
  return s + "leftover=" + r.leftover + " interim=" + std::to_string(r.interimCount);
}

// Hands `input` over in pieces of the given sizes (the rest in one piece), as a connection's
// reads would fill a buffer: what the parser did not take stays in front of the next piece.
Parsed feed(std::string_view input, const std::vector<std::size_t>& sizes, AnswerHeadRules rules = {}) {
  // One parser serves the whole input. What it has taken of an unfinished head lives in it between
  // the pieces, since those bytes are erased from the buffer.
  AnswerHeadParser parser(rules);
  Parsed run;
  std::string pending;
  std::size_t next = 0;
  for (std::size_t piece = 0;; ++piece) {
    // Reached only while no final head has been seen. A final head that ends with the very last
    // byte leaves the loop through done first and gives no error. Empty input comes here at once,
    // before any call to parse().
    if (next == input.size()) {
      run.error = parser.endOfInput();
      break;
    }
    // A size larger than the remaining input is cut down, and once the list is used up the rest
    // goes in one piece. With sizes 5 and 5, an input of 12 bytes is handed over as 5, 5 and 2.
    const std::size_t n = piece < sizes.size() ? std::min(sizes[piece], input.size() - next) : input.size() - next;
    pending.append(input.substr(next, n));
    next += n;
    bool done = false;
    // One piece can hold several heads, such as a 100 and the 200 after it, so parsing goes on
    // until the parser needs more, fails or gives the final head. After an interim head the buffer
    // may be empty, and parse() must then answer NeedMore.
    while (!done) {
      auto step = parser.parse(pending);
      if (!step) {
        run.error = step.error();
        done = true;
        break;
      }
      EXPECT_LE(step->consumed, pending.size());
      // Done for either verdict: bytes of an unfinished head are taken as well, and leaving them
      // in the buffer would feed them to the parser twice.
      pending.erase(0, step->consumed);
      if (step->verdict == HeadVerdict::NeedMore) {
        EXPECT_TRUE(pending.empty()) << "a head in the making takes all it is given";
        break;
      }
      // Read before the next line moves the head out of the parser, because the loop still needs
      // the kind afterwards.
      const HeadKind kind = parser.head().kind;
      run.heads.push_back(std::move(parser.head()));
      // Final and Switching both end the run. What follows a 101 is no longer HTTP heads, so it
      // must stay in the leftover.
      done = kind != HeadKind::Interim;
    }
    // The bytes behind the final head can now be in two places: in pending, if they came with the
    // last piece, or in the part of input not yet read. The leftover joins both, which makes it
    // the same for every cut.
    if (done) break;
  }
  // After an error what is left says nothing: how much the parser had taken depends on the cuts.
  if (!run.error) run.leftover = pending + std::string(input.substr(next));
  run.interimCount = parser.interimCount();
  return run;
}

// The same input whole, a byte at a time and in random cuts: one result. Returns it.
Parsed feedEveryWay(std::string_view input, AnswerHeadRules rules = {}) {
  // The uncut run is the yardstick for the others and also the result, so the callers check their
  // expected values only once.
  const Parsed whole = feed(input, {}, rules);
  const std::string expected = describe(whole);
  EXPECT_EQ(describe(feed(input, std::vector<std::size_t>(input.size(), 1), rules)), expected)
      << "byte by byte";
  // The seed is fixed, so each test run makes the same cuts and a failing round can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 8; ++round) {
    std::vector<std::size_t> sizes;
    for (std::size_t total = 0; total < input.size();) {
      // Pieces of 1 to 40 bytes, short enough to split status lines, field names and line ends.
      // The last one may reach past the input; feed() trims it.
      sizes.push_back(1 + rng() % 40);
      total += sizes.back();
    }
    EXPECT_EQ(describe(feed(input, sizes, rules)), expected) << "random cuts, round " << round;
  }
  return whole;
}

// Each row gives an answer, the method of its request and what the final head must say. Some rows
// have body bytes behind the head, others announce a length and send nothing, as the parser judges
// the head alone.
TEST(AnswerHeadParser, FinalHeadsAndTheirFraming) {
  struct Case {
    std::string name;
    std::string input;
    std::string method;
    int status;
    std::string reason;
    BodyFraming framing;
    // -1 means that no length is known. For HEAD the value is the declared one although no body
    // follows, so 42 goes with BodyFraming::None. For a 204 it is 0, even while the field in the
    // map still says 10.
    std::int64_t contentLength;
    // True when the body ends by closing, when Connection has a close token, and for versions
    // before 1.1 that do not ask for keep-alive.
    bool close;
    std::string headers;  // in map order
    // Names in canonical form, without blanks, empty entries or repeats: "x-b, X-A,,x-b" gives
    // "X-B,X-A". It is filled for chunked bodies only; otherwise the Trailer field stays in the
    // map.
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
      {"204 length is not checked", "HTTP/1.1 204 No Content\r\nContent-Length: x\r\n\r\n", "GET", 204,
       "No Content", BodyFraming::None, 0, false, "Content-Length=x;", ""},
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
      {"empty method counts as GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "", 200, "OK",
       BodyFraming::Length, 2, false, "Content-Length=2;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed run = feedEveryWay(c.input, {.method = c.method});
    // Has to stop the test here, as the checks below read the first head, which a failed run may
    // not have.
    ASSERT_FALSE(run.error) << run.error->text();
    ASSERT_EQ(run.heads.size(), 1u);
    const ParsedAnswerHead& h = run.heads[0];
    // The table has no column for the kind, so it is derived: 101 is the one status in it that
    // switches protocols.
    EXPECT_EQ(h.kind, c.status == 101 ? HeadKind::Switching : HeadKind::Final);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.reason, c.reason);
    // Depends on the row's name. Renaming the "no reason" row, or adding another answer without a
    // reason, needs a change here too.
    EXPECT_EQ(h.reasonGiven, c.name != "no reason");
    EXPECT_EQ(h.framing, c.framing);
    EXPECT_EQ(h.contentLength, c.contentLength);
    // bodyLength is compared only when the body is framed by its length, where it must equal the
    // declared one. For the other framings the table states no expectation.
    if (c.framing == BodyFraming::Length) {
      EXPECT_EQ(h.bodyLength, c.contentLength);
    }
    EXPECT_EQ(h.close, c.close);
    EXPECT_EQ(headerDump(h.header), c.headers);
    EXPECT_EQ(trailerNames(h), c.trailerNames);
  }
}

TEST(AnswerHeadParser, TakesNothingPastTheHead) {
  // Fed whole, the parser sees "hello" in the same buffer as the head and must not count it as
  // consumed. Fed byte by byte, it never gets to see it. The leftover is the same in both runs.
  Parsed run = feedEveryWay("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_EQ(run.heads.size(), 1u);
  EXPECT_EQ(run.heads[0].proto, "HTTP/1.0");
  EXPECT_EQ(run.heads[0].protoMinor, 0);
  EXPECT_EQ(run.leftover, "hello");
}

// The texts are compared in full, including the quoted piece of input, since that is what a caller
// gets to show.
TEST(AnswerHeadParser, Errors) {
  struct Case {
    std::string input;
    std::string error;
    // Last in the struct and with a default, so that only the HEAD row has to name a method.
    std::string method = "GET";
  } cases[] = {
      // The input ends: before any byte, inside a head, between heads.
      {"", "EOF"},
      {"H", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\n\r", "unexpected EOF"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "unexpected EOF"},
      // The status line.
      {"\r\n", "malformed HTTP response \"\""},
      {"\n", "malformed HTTP response \"\""},
      {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\""},
      {"HTTP/1.1 +20 OK\r\n\r\n", "malformed HTTP status code \"+20\""},
      {"HTTP/1.1 \r\n\r\n", "malformed HTTP status code \"\""},
      {"HTTP/1.10 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/1.10\""},
      {"HTTP/x.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/x.1\""},
      {"ICY 200 OK\r\n\r\n", "malformed HTTP version \"ICY\""},
      // Header lines.
      {"HTTP/1.1 200 OK\r\n X-A: 1\r\n\r\n", "malformed MIME header initial line:  X-A: 1"},
      {"HTTP/1.1 200 OK\r\nX-A 1\r\n\r\n", "malformed MIME header line: X-A 1"},
      {"HTTP/1.1 200 OK\r\nX-A: \x01\r\n\r\n", "malformed MIME header line: X-A: \x01"},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\r\n\r\n", "malformed MIME header line: X-A: 1\r"},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\n \r\r\n\r\n", "malformed MIME header line: X-A: 1 \r"},
      // Framing.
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
      // A HEAD answer still has its length checked (a 204 does not: see the framing table).
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "bad Content-Length \"x\"", "HEAD"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-A, content-length\r\n\r\n",
       "bad trailer key \"Content-Length\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.method);
    Parsed run = feedEveryWay(c.input, {.method = c.method});
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->text(), c.error);
    // The kind is derived from the expected text. "EOF" is for input that ends before any byte; an
    // end inside a head, or after an interim head with no final one, is "unexpected EOF". Anything
    // else counts as Other.
    EXPECT_EQ(run.error->kind(), c.error == "EOF"              ? ErrorKind::Eof
                                 : c.error == "unexpected EOF" ? ErrorKind::UnexpectedEof
                                                               : ErrorKind::Other);
  }
}

// Tells apart the heads that announce another one from the head that is the answer. The parser
// must start afresh after each interim head, or the fields of the 103 would show up in a later
// one.
TEST(AnswerHeadParser, InterimClassification) {
  const std::string final200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // Three interim heads and the final one in a single input. In the uncut run they all arrive in
  // one piece, so feed() has to call the parser again without new bytes.
  Parsed run = feedEveryWay("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\nLink: </b>\r\n"
                         "Pragma: no-cache\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + final200 + "body");
  ASSERT_FALSE(run.error) << run.error->text();
  ASSERT_EQ(run.heads.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run.heads[i].kind, HeadKind::Interim);
    EXPECT_EQ(run.heads[i].framing, BodyFraming::None);
  }
  EXPECT_EQ(run.heads[0].status, 100);
  EXPECT_EQ(run.heads[1].status, 103);
  // Interim headers come as received, with the one header rule that holds for every head.
  EXPECT_EQ(headerDump(run.heads[1].header), "Link=</a>;Link=</b>;Pragma=no-cache;Cache-Control=no-cache;");
  EXPECT_EQ(run.heads[3].kind, HeadKind::Final);
  EXPECT_EQ(run.heads[3].status, 200);
  EXPECT_EQ(run.interimCount, 3);
  EXPECT_EQ(run.leftover, "body");

  // An interim head is not framed: what would fail a final head passes.
  run = feedEveryWay("HTTP/1.1 103 Early Hints\r\nTransfer-Encoding: gzip\r\n\r\n" + final200);
  ASSERT_FALSE(run.error) << run.error->text();
  // The same Transfer-Encoding: gzip would be an unsupported coding on a final HTTP/1.1 head. Here
  // it passes, and the 200 after it is still read.
  EXPECT_EQ(run.heads.size(), 2u);

  // The first head is the answer when interim answers are not expected.
  run = feedEveryWay("HTTP/1.1 100 Continue\r\n\r\n" + final200, {.method = "CONNECT", .interimAnswers = false});
  // Only one head is parsed. The complete 200 answer behind it is left untouched and comes back as
  // the leftover.
  ASSERT_EQ(run.heads.size(), 1u);
  EXPECT_EQ(run.heads[0].kind, HeadKind::Final);
  EXPECT_EQ(run.heads[0].status, 100);
  EXPECT_EQ(run.leftover, final200);
}

// By default five interim heads are let through and the sixth is an error, even if a valid final
// head follows.
TEST(AnswerHeadParser, TooManyInterimHeads) {
  const std::string final200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // Alternates 102 and 103, beginning with 102, so the limit is shown to count all interim heads
  // together and not each status by itself.
  auto interims = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i % 2 ? "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" : "HTTP/1.1 102 Processing\r\n\r\n";
    return s;
  };
  Parsed five = feedEveryWay(interims(5) + final200);
  ASSERT_FALSE(five.error) << five.error->text();
  // Five interim heads and the final one.
  EXPECT_EQ(five.heads.size(), 6u);

  Parsed six = feedEveryWay(interims(6) + final200);
  ASSERT_TRUE(six.error);
  EXPECT_EQ(six.error->text(), "quorvia: too many 1xx informational responses");
  // The sixth head is counted before it is refused, so the count is 6 while only five heads were
  // handed out.
  EXPECT_EQ(six.heads.size(), 5u);
  EXPECT_EQ(six.interimCount, 6);

  // With a limit of 1 the first interim head passes and the second fails.
  Parsed fewer = feedEveryWay(interims(2) + final200, {.maxInterim = 1});
  ASSERT_TRUE(fewer.error);
  EXPECT_EQ(fewer.error->text(), "quorvia: too many 1xx informational responses");
}

TEST(AnswerHeadParser, HeadBudget) {
  // Everything except the padding takes 28 bytes: 17 for the status line with its end, 7 for
  // "X-Pad: " and 4 for the two line ends. 72 letters bring the head to exactly 100.
  const std::string exact = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(100 - 28, 'p') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 100u);
  // One letter more, 73, makes 101 bytes.
  const std::string overBy1 = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(100 - 27, 'p') + "\r\n\r\n";
  // The number in the text is the budget that the loop below sets. The two have to change
  // together.
  const std::string over = "quorvia: server response headers exceeded 100 bytes; aborted";
  // 88 bytes, so a single one fits into the budget while three in a row make 264. The row that
  // repeats it passes only if the count starts again for each head.
  const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: <" + std::string(50, 'a') + ">\r\n\r\n";
  ASSERT_LT(interim.size(), 100u);
  struct Case {
    std::string name;
    std::string input;
    // The line between the two rows without a line end is exact. After 100 bytes the budget is
    // used up with the head still open, which is an error at once. After 99 it is not, and the end
    // of the input is reported instead.
    std::string error;  // "" for none
  } cases[] = {
      {"a head of exactly the budget", exact + "body", ""},
      {"one byte more", overBy1, over},
      {"a head without end, cut at the budget", std::string(100, 'x'), over},
      {"a head that ends before the budget is used up", std::string(99, 'x'), "unexpected EOF"},
      {"the budget starts again for every interim head",
       interim + interim + interim + "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"a long header line", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200, 'b') + "\r\n\r\n", over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed run = feedEveryWay(c.input, {.maxHeadBytes = 100});
    EXPECT_EQ(run.error ? run.error->text() : "", c.error);
  }

  // No budget at all (the tunnel exchange with an upstream proxy).
  Parsed none = feedEveryWay(overBy1, {.maxHeadBytes = 0});
  // A budget of 0 means no limit, not a limit of nothing: the 101 bytes that failed above now
  // pass.
  EXPECT_FALSE(none.error);

  // The system's own budget: a line far longer than any read, in 4096-byte reads.
  const std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(10485760, 'b') + "\r\n\r\n";
  // Calls feed() directly with the default rules. Going byte by byte through ten million bytes
  // would take far too long. The added 1 covers the last, shorter piece.
  Parsed bigRun = feed(big, std::vector<std::size_t>(big.size() / 4096 + 1, 4096));
  ASSERT_TRUE(bigRun.error);
  EXPECT_EQ(bigRun.error->text(), "quorvia: server response headers exceeded 10485760 bytes; aborted");
  // Shows the opposite of the case before: a field line of 100000 letters, spread over 25 reads,
  // is well within the default budget and must arrive complete.
  const std::string longLine = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(100000, 'l') + "\r\nContent-Length: 0\r\n\r\n";
  Parsed longRun = feed(longLine, std::vector<std::size_t>(longLine.size() / 4096 + 1, 4096));
  ASSERT_FALSE(longRun.error) << longRun.error->text();
  EXPECT_EQ(longRun.heads[0].header.get("X-Long").size(), 100000u);
}

}  // namespace
}  // namespace quorvia
