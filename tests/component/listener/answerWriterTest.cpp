// What clients receive from the answer writer: status lines, added fields, framing, sniffing,
// trailers, interim answers and the log lines of handler mistakes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "listenerFixture.h"

namespace quorvia::test {
namespace {

// Takes a view: a std::string argument in a co_await expression is a temporary this compiler
// may destroy twice.
asio::awaitable<void> writeText(AnswerWriter& w, std::string_view s) {
  // A failed write fails the running test, so handlers that expect an error call w.write
  // themselves. The bytes behind the view must live until the write is done: literals, strings
  // captured by the handler and locals of the awaiting coroutine all do.
  auto r = co_await w.write(std::span<const char>(s.data(), s.size()));
  EXPECT_TRUE(r.ok());
}

class AnswerWriterTest : public ::testing::Test {
 protected:
  // With the process clock fixed, the Date field is known in advance and answers can be compared
  // byte for byte. TearDown takes the pointer back before clock_ is destroyed; each test's server
  // is a local of the test body, so its thread has already been joined by then.
  void SetUp() override { setProcessClock(&clock_); }
  void TearDown() override { setProcessClock(nullptr); }
  FakeClock clock_{kDateInstant};
  LogCapture log_;
};

// One request on a fresh connection, the handler that answers it and the complete bytes the client
// must receive.
struct FramingCase {
  std::string name;
  std::string request;
  HandlerFn handler;
  std::string expected;
  bool closes;  // the server ends the connection after the answer
};

// In the expected heads, the handler's own fields come first, sorted by name, and the fields the
// writer adds follow, starting with Date. A change in that order breaks these rows even where the
// meaning of the answer stays the same.
TEST_F(AnswerWriterTest, FramingChoices) {
  const std::string big(3000, 'a');
  const std::string small2048(2048, 'a'), rest952(952, 'a');
  std::vector<FramingCase> cases = {
      {"short body gets a length and a sniffed type", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) { return writeText(w, "hello"); },
       withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nhello"),
       false},
      {"3000 bytes in small writes: first chunk fills the answer buffer",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         // 30 pieces of 100 bytes make 3000. The buffer fills at 2048 bytes, during the 21st
         // piece, giving a chunk of hex 800; the remaining 952 bytes leave as hex 3b8 when the
         // handler ends. The single large write in the next row goes out undivided as hex bb8,
         // which is 3000.
         const std::string piece(100, 'a');
         for (int i = 0; i < 30; ++i) co_await writeText(w, piece);
       },
       withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Transfer-Encoding: chunked\r\n\r\n800\r\n") +
           small2048 + "\r\n3b8\r\n" + rest952 + "\r\n0\r\n\r\n",
       false},
      {"3000 bytes in one write: one chunk", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [big](AnswerWriter& w, InboundRequest&) { return writeText(w, big); },
       withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Transfer-Encoding: chunked\r\n\r\nbb8\r\n") +
           big + "\r\n0\r\n\r\n",
       false},
      {"HTTP/1.0: the body ends with the connection", "GET / HTTP/1.0\r\n\r\n",
       [big](AnswerWriter& w, InboundRequest&) { return writeText(w, big); },
       withDate("HTTP/1.0 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n") + big,
       true},
      {"HTTP/1.0 keep-alive with a known length stays open",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) { return writeText(w, "hello"); },
       withDate("HTTP/1.0 200 OK\r\nDate: {D}\r\nContent-Length: 5\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\nhello"),
       false},
      {"HEAD keeps the handler's length, sends no body", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         // A HEAD answer describes the body a GET would get, so the length of 100 must stand
         // although nothing is written, and the connection must still be reusable afterwards.
         w.header().set("Content-Length", "100");
         co_await w.writeStatus(200);
       },
       withDate("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nDate: {D}\r\n\r\n"), false},
      {"the head keeps what the map held at the status, also once the map is replaced",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         w.header().set("Content-Type", "application/vnd.quorvia.example+json; charset=utf-8");
         w.header().set("Content-Length", "5");
         co_await w.writeStatus(200);
         // Both the replaced map and the later length of 99 must leave the answer untouched:
         // writeStatus has already fixed the head, and the five bytes of "hello" are counted
         // against the 5 set before it.
         w.header() = HeaderMap();
         w.header().set("Content-Length", "99");
         co_await writeText(w, "hello");
       },
       withDate("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
         "Content-Type: application/vnd.quorvia.example+json; charset=utf-8\r\nDate: {D}\r\n\r\nhello"),
       false},
      {"304 loses type and length", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         // A 304 has no body, so the fields that describe one are removed, while Etag, which the
         // client needs to match its stored copy, stays.
         w.header().set("Content-Type", "text/css");
         w.header().set("Content-Length", "42");
         w.header().set("Etag", "\"v1\"");
         co_await w.writeStatus(304);
       },
       withDate("HTTP/1.1 304 Not Modified\r\nEtag: \"v1\"\r\nDate: {D}\r\n\r\n"), false},
      {"204 loses a chunked coding", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         w.header().set("Transfer-Encoding", "chunked");
         co_await w.writeStatus(204);
       },
       withDate("HTTP/1.1 204 No Content\r\nDate: {D}\r\n\r\n"), false},
      {"a code without a phrase", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> { co_await w.writeStatus(599); },
       withDate("HTTP/1.1 599 status code 599\r\nDate: {D}\r\nContent-Length: 0\r\n\r\n"), false},
      {"invalid Content-Length is dropped; flushed body goes chunked",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         // The bad value is dropped and logged. The flush then forces the head out before the
         // handler has ended, when the total length is still unknown, so two bytes that would
         // otherwise get a Content-Length are sent as a chunk. HTTP/1.0 has no chunks, so the next
         // row marks the end by closing.
         w.header().set("Content-Length", "abc");
         co_await writeText(w, "hi");
         (void)co_await w.flush();
       },
       withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"),
       false},
      {"invalid Content-Length to HTTP/1.0: ended by closing", "GET / HTTP/1.0\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         w.header().set("Content-Length", "abc");
         co_await writeText(w, "hi");
         (void)co_await w.flush();
       },
       withDate("HTTP/1.0 200 OK\r\nDate: {D}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi"),
       true},
      {"identity coding: no framing, closed after", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         // The Transfer-Encoding field itself is not sent, and no type is sniffed. With neither a
         // length nor chunks, only the end of the connection can mark the end of the body, hence
         // the added Connection: close.
         w.header().set("Transfer-Encoding", "identity");
         co_await writeText(w, "data: 1\n\n");
       },
       withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nConnection: close\r\n\r\ndata: 1\n\n"), true},
      {"length and a coding: the length goes", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         // Sending both would leave the end of the body ambiguous, so chunked wins and the dropped
         // length of 2 is logged; the log check after the loop looks for that line.
         w.header().set("Content-Length", "2");
         w.header().set("Transfer-Encoding", "chunked");
         co_await writeText(w, "hi");
       },
       withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"),
       false},
      {"handler's Connection: close is kept", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         // Set by the handler, the field is sorted among its own and stands before Date. In the
         // next row the writer adds it for the client's sake, and it comes last.
         w.header().set("Connection", "close");
         co_await writeText(w, "ok");
       },
       withDate("HTTP/1.1 200 OK\r\nConnection: close\r\nDate: {D}\r\nContent-Length: 2\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nok"),
       true},
      {"client's Connection: close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) { return writeText(w, "ok"); },
       withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nok"),
       true},
      {"fields sorted, values cleaned, one line per value", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
         // Names are brought to canonical case, so "x-b" goes out as "X-B", and its two values
         // keep the order they were added in. CR and LF each turn into a space and the ends are
         // trimmed, which leaves two spaces in "one  two". A name with a space in it is left out
         // of the head.
         w.header().add("x-b", "2");
         w.header().add("X-A", " one\r\ntwo ");
         w.header().add("x-b", "3");
         w.header().addRaw("Bad Name", "v");
         co_await w.writeStatus(404);
       },
       withDate("HTTP/1.1 404 Not Found\r\nX-A: one  two\r\nX-B: 2\r\nX-B: 3\r\nDate: {D}\r\n"
         "Content-Length: 0\r\n\r\n"),
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv(c.handler);
    RawClient cl(srv.port());
    cl.send(c.request);
    EXPECT_EQ(cl.readBytes(c.expected.size()), c.expected);
    // The 300 ms must stay well below the idle limit of testLimits, 1500 ms; otherwise a
    // kept-alive connection would time out during the check and look like one the server chose to
    // close.
    EXPECT_EQ(cl.closedWithin(std::chrono::milliseconds(300)), c.closes);
  }
  EXPECT_NE(log_.text().find("http: invalid Content-Length of \"abc\""), std::string::npos);
  EXPECT_NE(log_.text().find("http: WriteHeader called with both Transfer-Encoding of \"chunked\" "
                             "and a Content-Length of 2"),
            std::string::npos);
}

TEST_F(AnswerWriterTest, SniffsTypeOfUntypedBodies) {
  struct Row {
    std::string body;
    bool gzip;
    std::string typeLine;  // "" for none
  };
  std::vector<Row> rows = {
      {"  <html><body>x</body></html>", false, "Content-Type: text/html; charset=utf-8\r\n"},
      {"%PDF-1.7 rest", false, "Content-Type: application/pdf\r\n"},
      {std::string("\x1f\x8b\x08\x00", 4), true, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.body);
    TestServer srv([&row](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
      if (row.gzip) w.header().set("Content-Encoding", "gzip");
      co_await writeText(w, row.body);
    });
    RawClient cl(srv.port());
    cl.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string enc = row.gzip ? "Content-Encoding: gzip\r\n" : "";
    std::string expected = withDate("HTTP/1.1 200 OK\r\n" + enc + "Date: {D}\r\nContent-Length: " +
                             std::to_string(row.body.size()) + "\r\n" + row.typeLine + "\r\n") +
                           row.body;
    EXPECT_EQ(cl.readBytes(expected.size()), expected);
  }
}

TEST_F(AnswerWriterTest, TrailersFollowTheLastChunk) {
  TestServer srv([](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    if (r.url.path == "/declared") {
      // Declaring a trailer forces chunked framing even for a five-byte body, as trailers can only
      // follow a last chunk. The Trailer field goes out as written, but Content-Length may not be
      // a trailer and is never sent as one.
      w.header().set("Trailer", "X-Sum, Content-Length");
      co_await writeText(w, "hello");
      w.header().set("X-Sum", "42");  // after the head: reaches only the trailer
      // The "Trailer:" prefix marks a field that was not declared before the head went out. The
      // prefix is cut off, and the field is sorted with the declared ones, so X-Late precedes
      // X-Sum.
      w.header().addRaw("Trailer:X-Late", "7");
    } else {
      w.header().set("Trailer", "Content-Length");  // declares nothing, still chunked
      co_await writeText(w, "hi");
    }
  });
  RawClient cl(srv.port());
  // Both requests go out at once on one connection, so the second answer can only match if the
  // first one, trailers included, ended exactly where its framing says.
  cl.send("GET /declared HTTP/1.1\r\nHost: x\r\n\r\nGET /none HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = withDate(
      "HTTP/1.1 200 OK\r\nTrailer: X-Sum, Content-Length\r\nDate: {D}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\nX-Late: 7\r\nX-Sum: 42\r\n\r\n");
  std::string second = withDate(
      "HTTP/1.1 200 OK\r\nTrailer: Content-Length\r\nDate: {D}\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nhi\r\n0\r\n\r\n");
  EXPECT_EQ(cl.readBytes(first.size()), first);
  EXPECT_EQ(cl.readBytes(second.size()), second);
}

TEST_F(AnswerWriterTest, InterimAnswersGoOutAtOnceAndMistakesAreLogged) {
  TestServer srv([](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
    // An interim answer carries what the map holds, without Content-Length and without an added
    // Date. The map is not emptied by it, so the clear below is what keeps Link out of the 201.
    w.header().set("Link", "</a.css>; rel=preload");
    w.header().set("Content-Length", "9");  // never on an interim answer
    co_await w.writeStatus(103);
    w.header().clear();
    w.header().set("Content-Length", "9");
    co_await w.writeStatus(201);
    co_await w.writeStatus(202);  // superfluous: logged only
    // Ten bytes against a declared nine: the write is refused as a whole, so the client sees only
    // the head of the 201.
    auto r = co_await w.write(std::span<const char>("toolong!!!", 10));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "http: wrote more than the declared Content-Length");
  });
  RawClient cl(srv.port());
  cl.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string expected = withDate(
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 201 Created\r\nContent-Length: 9\r\nDate: {D}\r\n\r\n");
  EXPECT_EQ(cl.readBytes(expected.size()), expected);
  // The answer fell short of its length: the connection cannot carry another.
  EXPECT_TRUE(cl.closedWithin(std::chrono::milliseconds(500)));
  // The line is written on the server's thread, so the test waits for it before it reads the text.
  // The line must also name this source file, as the place where the superfluous call was made.
  EXPECT_TRUE(log_.waitFor("http: superfluous response.WriteHeader call from ",
                           std::chrono::seconds(2)));
  EXPECT_NE(log_.text().find("(answerWriterTest.cpp:"), std::string::npos) << log_.text();
}

// The upstream side writes interim answers and reads the request body from its own threads.
TEST_F(AnswerWriterTest, InterimAndContinueFromAnotherExecutor) {
  asio::io_context other;
  // Without the guard, run() would find nothing to do and return before the handler spawns its
  // coroutine there. It has to be reset before the join at the end, or run() and so the join would
  // never return.
  auto work = asio::make_work_guard(other);
  std::thread otherThread([&] { other.run(); });
  TestServer srv([&other](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    std::string body;
    auto upstreamSide = [&w, &r, &body]() -> asio::awaitable<void> {
      w.header().set("Link", "</s.js>");
      co_await w.writeStatus(103);
      char buf[8];
      for (;;) {
        auto n = co_await r.body->read(std::span<char>(buf, sizeof buf));
        if (!n) break;
        body.append(buf, *n);
      }
    };
    // The handler is suspended until the other side has finished. That keeps the captured
    // references valid and means that writer, request and body are never used by both threads at
    // the same time.
    co_await asio::co_spawn(other, upstreamSide, asio::use_awaitable);
    w.header().clear();
    co_await writeText(w, body);
  });
  RawClient cl(srv.port());
  cl.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  // The body is sent only after this, so the test proves that the 103 leaves at once and that the
  // first read of the body, not its arrival, triggers the 100 Continue.
  EXPECT_EQ(cl.readUntil("100 Continue\r\n\r\n"),
            "HTTP/1.1 103 Early Hints\r\nLink: </s.js>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n");
  cl.send("abc");
  std::string expected = withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 3\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\nabc");
  EXPECT_EQ(cl.readBytes(expected.size()), expected);
  work.reset();
  otherThread.join();
}

TEST_F(AnswerWriterTest, BodyNotAllowedAndStatusOutOfRange) {
  TestServer srv([](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    if (r.url.path == "/204") {
      co_await w.writeStatus(204);
      // The refused byte must not reach the client or spoil the connection's framing; the handler
      // merely gets an error.
      auto res = co_await w.write(std::span<const char>("x", 1));
      EXPECT_FALSE(res.ok());
      EXPECT_EQ(res.error().text(),
                "http: request method or response status code does not allow body");
      co_return;
    }
    co_await writeText(w, "partial");  // stays in the answer buffer, never sent
    // The range of the code is checked even though the earlier write has already settled on a
    // status. The failure ends the handler, and as nothing had left the buffer, the client
    // receives no bytes at all.
    co_await w.writeStatus(99);
  });
  {
    RawClient cl(srv.port());
    cl.send("GET /204 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(cl.readUntil("\r\n\r\n"), withDate("HTTP/1.1 204 No Content\r\nDate: {D}\r\n\r\n"));
  }
  RawClient cl(srv.port());
  cl.send("GET /99 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(cl.readAll(), "");
  // The text stops before the client's port, which differs from run to run.
  EXPECT_TRUE(log_.waitFor("http: panic serving 127.0.0.1:", std::chrono::seconds(2)));
  auto text = log_.text();
  EXPECT_NE(text.find(": invalid WriteHeader code 99\n"), std::string::npos) << text;
  // The failure ended that connection only.
  RawClient next(srv.port());
  next.send("GET /204 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.readUntil("\r\n\r\n"), withDate("HTTP/1.1 204 No Content\r\nDate: {D}\r\n\r\n"));
}

}  // namespace
}  // namespace quorvia::test
