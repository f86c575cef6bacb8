// The request cycle seen from a raw client: refusals, what the handler receives, time and size
// limits, pipelining, expectations, "OPTIONS *", cancellation, take-over and abort.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "listenerFixture.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;

const std::string EH =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

asio::awaitable<void> writeText(AnswerWriter& w, std::string_view s) {
  (void)co_await w.write(std::span<const char>(s.data(), s.size()));
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::string> readBody(InboundRequest& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = co_await r.body->read(std::span<char>(buf, sizeof buf));
    if (!n) break;
    out.append(buf, *n);
  }
  co_return out;
}

// Head and body of one answer with a Content-Length.
std::pair<std::string, std::string> readAnswer(RawClient& c) {
  std::string head = c.readUntil("\r\n\r\n");
  std::size_t len = 0;
  auto p = head.find("Content-Length: ");
  if (p != std::string::npos) len = std::stoul(head.substr(p + 16));
  return {head, c.readBytes(len)};
}

class RequestCycleTest : public ::testing::Test {
 protected:
  void SetUp() override { setProcessClock(&clock_); }
  void TearDown() override { setProcessClock(nullptr); }
  FakeClock clock_{kDateInstant};
  LogCapture log_;
};

TEST_F(RequestCycleTest, RefusalsAreExactAndCloseTheConnection) {
  struct Row {
    std::string request;
    bool endStream;  // the client ends its sending side after the bytes
    std::string response;
  };
  const std::string bad = "HTTP/1.1 400 Bad Request" + EH + "400 Bad Request";
  auto named = [](const std::string& why) {
    return "HTTP/1.1 400 Bad Request: " + why + EH + "400 Bad Request: " + why;
  };
  std::vector<Row> rows = {
      {"GET / HTTP/1.1\r\n\r\n", false, named("missing required Host header")},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", false, named("malformed Host header")},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", false, named("invalid header name")},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", false, bad},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", false, bad},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x7fz\r\n\r\n", false, bad},
      // A line ended by CR CR LF leaves a CR in the value.
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\r\n\r\n", false, bad},
      {"GET / HTTP/1.1\r\nHost: x\r\r\n\r\n", false, bad},
      {"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", false, bad},
      {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", false, bad},
      {"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
       "HTTP/1.1 501 Not Implemented" + EH + "Unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked"
       "\r\n\r\n",
       false, "HTTP/1.1 501 Not Implemented" + EH + "Unsupported transfer encoding"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, bad},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", false, bad},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", false, bad},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length"
       "\r\n\r\n",
       false, bad},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", false,
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + EH +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"GET / HTTP/1.10\r\nHost: x\r\n\r\n", false, bad},
      {"GET /\r\n", false, bad},  // refused as soon as the request line is complete
      {"G@T / HTTP/1.1\r\nHost: x\r\n\r\n", false, bad},
      {"GET foo HTTP/1.1\r\nHost: x\r\n\r\n", false, bad},
      {"GET / HTTP/1.1\r\nHost: x\r\n", true, bad},  // the stream ends inside the head
      {"", true, ""},                                 // nothing at all: nothing back
  };
  TestServer srv([](AnswerWriter& w, InboundRequest&) { return writeText(w, "served"); });
  for (auto& row : rows) {
    SCOPED_TRACE(row.request);
    RawClient c(srv.port());
    c.send(row.request);
    if (row.endStream) c.shutdownSend();
    EXPECT_EQ(c.readAll(3s), row.response);
  }
  EXPECT_EQ(log_.text(), "");  // refusals are not logged
}

TEST_F(RequestCycleTest, HandlerSeesTheParsedHead) {
  TestServer srv([](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    std::string d = r.method + " " + r.target + " " + r.proto + " host=" + r.host +
                    " len=" + std::to_string(r.contentLength) + " close=" +
                    (r.close ? "1" : "0") + " urlhost=" + r.url.host + "\n";
    for (const auto* f : r.header.sorted()) {
      for (const auto& v : f->values) d += std::string(f->name) + "=" + std::string(v) + "\n";
    }
    d += "body=" + co_await readBody(r) + "\n";
    if (r.trailer) {
      for (const auto& f : *r.trailer) d += "trailer " + std::string(f.name) + "=" + std::string(f.values[0]) + "\n";
    }
    co_await writeText(w, d);
  });
  struct Row {
    std::string request;
    std::string seen;
    std::string statusLine;
  };
  std::vector<Row> rows = {
      {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0 host= len=0 close=1 urlhost=\nbody=\n",
       "HTTP/1.0 200 OK"},
      {"GET /p?q=1 HTTP/1.5\r\nHost: h.example\r\n\r\n",
       "GET /p?q=1 HTTP/1.5 host=h.example len=0 close=0 urlhost=\nbody=\n", "HTTP/1.1 200 OK"},
      {"GET http://abs.example/x HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET http://abs.example/x HTTP/1.1 host=abs.example len=0 close=0 urlhost=abs.example\n"
       "body=\n",
       "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\nHost:\r\nx-custom: a\r\n  folded\r\n: skipped\r\nPragma: no-cache\r\n"
       "Connection: Keep-Alive, CLOSE\r\n\r\n",
       "GET / HTTP/1.1 host= len=0 close=1 urlhost=\nCache-Control=no-cache\n"
       "Connection=Keep-Alive, CLOSE\nPragma=no-cache\nX-Custom=a folded\nbody=\n",
       "HTTP/1.1 200 OK"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       "POST / HTTP/1.1 host=x len=5 close=0 urlhost=\nContent-Length=5\nbody=hello\n",
       "HTTP/1.1 200 OK"},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip, chunked\r\n"
       "Content-Length: 2\r\n\r\nhi",
       "POST / HTTP/1.0 host= len=2 close=0 urlhost=\nConnection=keep-alive\nContent-Length=2\n"
       "body=hi\n",
       "HTTP/1.0 200 OK"},
      {"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n",
       "POST /up HTTP/1.1 host=x len=-1 close=0 urlhost=\nbody=hello world\ntrailer X-Sum=42\n",
       "HTTP/1.1 200 OK"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "POST / HTTP/1.1 host=x len=-1 close=1 urlhost=\nbody=ok\n", "HTTP/1.1 200 OK"},
      {"CONNECT db.example:5432 HTTP/1.1\r\n\r\n",
       "CONNECT db.example:5432 HTTP/1.1 host=db.example:5432 len=0 close=0 "
       "urlhost=db.example:5432\nbody=\n",
       "HTTP/1.1 200 OK"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.request);
    RawClient c(srv.port());
    c.send(row.request);
    auto [head, body] = readAnswer(c);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), row.statusLine);
    EXPECT_EQ(body, row.seen);
  }
}

TEST_F(RequestCycleTest, PrefaceRequestIsServedThenTheConnectionCloses) {
  TestServer srv([](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    co_await writeText(w, r.method + " " + r.proto + " " + std::to_string(r.contentLength) +
                              (r.close ? " close" : ""));
  });
  RawClient c(srv.port());
  c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(c.readAll(3s),
            withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 21\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                     "PRI HTTP/2.0 -1 close"));
}

TEST_F(RequestCycleTest, TimeLimits) {
  ListenerLimits l = testLimits();
  l.read = 600ms;
  l.idle = 600ms;
  TestServer srv([](AnswerWriter& w, InboundRequest&) { return writeText(w, "ok"); }, l);
  {
    // Silent client: closed without a word once the read limit has passed.
    RawClient c(srv.port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.readAll(3s), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  }
  {
    // A head that trickles in is held to the same limit.
    RawClient c(srv.port());
    c.send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(300ms);
    c.send("Host: x\r\n");
    EXPECT_EQ(c.readAll(3s), "");
  }
  {
    // Keep-alive: a request within the idle wait is served, after it the connection closes.
    RawClient c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAnswer(c).second, "ok");
    std::this_thread::sleep_for(400ms);
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAnswer(c).second, "ok");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedWithin(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  }
}

TEST_F(RequestCycleTest, IdleWaitEndsByTheClientOrTheDeadline) {
  ListenerLimits l = testLimits();
  l.idle = 300ms;
  TestServer srv(
      [](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
        if (r.url.path == "/slow") co_await sleepFor(500ms);
        co_await writeText(w, "ok");
      },
      l);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    // The deadline of an earlier idle wait passes while a later request is served: the wait
    // after that request still gets its own deadline, counted from its answer.
    RawClient c(srv.port());
    c.send(request);
    EXPECT_EQ(readAnswer(c).second, "ok");
    std::this_thread::sleep_for(100ms);
    c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAnswer(c).second, "ok");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedWithin(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  // Requests that arrive around the moment the idle deadline passes, many at once: each is
  // either served whole or meets a connection closed without a word.
  std::vector<std::thread> clients;
  std::vector<std::string> seen(24);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    clients.emplace_back([&, i] {
      RawClient c(srv.port());
      c.send(request);
      EXPECT_EQ(readAnswer(c).second, "ok");
      std::this_thread::sleep_for(l.idle - 24ms + std::chrono::milliseconds(2 * i));
      c.send(request);
      seen[i] = c.readAll(3s);
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& s : seen) {
    EXPECT_TRUE(s.empty() || (s.starts_with("HTTP/1.1 200 OK\r\n") && s.ends_with("\r\n\r\nok")))
        << s;
  }
  {
    // A client that leaves while its connection idles is let go at once, not at the deadline.
    ListenerLimits slow = l;
    slow.idle = 5s;
    TestServer srv2([](AnswerWriter& w, InboundRequest&) { return writeText(w, "ok"); }, slow);
    RawClient c(srv2.port());
    c.send(request);
    EXPECT_EQ(readAnswer(c).second, "ok");
    std::this_thread::sleep_for(50ms);
    c.shutdownSend();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closedWithin(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST_F(RequestCycleTest, ManyIdleDeadlinesEachEndItsOwnConnection) {
  // The connections' deadlines share one queue: staggered ones, with every other client
  // leaving before its deadline (taken out of the middle of the queue), must still each end
  // their own connection, neither early nor only when some later deadline passes.
  ListenerLimits l = testLimits();
  l.idle = 400ms;
  TestServer srv([](AnswerWriter& w, InboundRequest&) { return writeText(w, "ok"); }, l);
  constexpr int kClients = 40;
  std::vector<std::chrono::steady_clock::duration> closedAfter(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Spread over five idle limits: a deadline left out of order shows as one that passes late.
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * i));
      RawClient c(srv.port());
      c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(readAnswer(c).second, "ok");
      const auto answered = std::chrono::steady_clock::now();
      if (i % 2 == 0) {
        std::this_thread::sleep_for(l.idle / 2);
        c.close();
        return;
      }
      EXPECT_TRUE(c.closedWithin(3s)) << i;
      closedAfter[i] = std::chrono::steady_clock::now() - answered;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 1; i < kClients; i += 2) {
    EXPECT_GE(closedAfter[i], l.idle - 50ms) << i;
    EXPECT_LT(closedAfter[i], l.idle + 1s) << i;
  }
}

TEST_F(RequestCycleTest, HeadTooLargeIsRefusedWithHalfClose) {
  ListenerLimits l = testLimits();
  l.headBudget = 2048;
  TestServer srv([](AnswerWriter& w, InboundRequest&) { return writeText(w, "ok"); }, l);
  RawClient c(srv.port());
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; head.size() < 6000; ++i) head += "X-Filler-" + std::to_string(i) + ": abcdefgh\r\n";
  c.send(head + "\r\n");
  // The sending side is shut before the close, so the refusal arrives whole, then the end.
  EXPECT_EQ(c.readAll(3s), "HTTP/1.1 431 Request Header Fields Too Large" + EH +
                               "431 Request Header Fields Too Large");
}

TEST_F(RequestCycleTest, PipeliningAndStrayLineEndsAfterPost) {
  std::atomic<int> cancelledEarly{0};
  TestServer srv([&](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    std::string body = co_await readBody(r);
    co_await sleepFor(50ms);  // the next request is already waiting in the buffer
    if (r.cancel->fired()) ++cancelledEarly;
    co_await writeText(w, r.url.path + ":" + body);
  });
  {
    RawClient c(srv.port());
    c.send(
        "POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n"
        "GET /2 HTTP/1.1\r\nHost: x\r\n\r\nGET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAnswer(c).second, "/1:ab");
    EXPECT_EQ(readAnswer(c).second, "/2:");
    EXPECT_EQ(readAnswer(c).second, "/3:");
  }
  {
    // After a GET the same bytes make the next head malformed.
    RawClient c(srv.port());
    c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAnswer(c).second, "/1:");
    EXPECT_EQ(c.readAll(3s), "HTTP/1.1 400 Bad Request" + EH + "400 Bad Request");
  }
  {
    // The next request arrives while the handler works: the byte the background read takes
    // stays the first byte of that request.
    RawClient c(srv.port());
    c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(20ms);
    c.send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAnswer(c).second, "/1:");
    EXPECT_EQ(readAnswer(c).second, "/2:");
  }
  EXPECT_EQ(cancelledEarly, 0);
}

TEST_F(RequestCycleTest, ChunkedBodyEndedByABareLineFeed) {
  // A line ended by LF alone is a line: the LF after the last chunk (or after the last trailer
  // line) is the empty line that ends the body, and what follows is the next request. Not POST,
  // so that no skipping of stray line ends after a body could hide a byte left behind.
  TestServer srv([](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    std::string body = co_await readBody(r);
    co_await writeText(w, r.url.path + ":" + body);
  });
  RawClient c(srv.port());
  c.send("PUT /1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\n"
         "PUT /2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n"
         "X-Sum: 1\n\n"
         "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readAnswer(c).second, "/1:abc");
  EXPECT_EQ(readAnswer(c).second, "/2:de");
  EXPECT_EQ(readAnswer(c).second, "/3:");
}

TEST_F(RequestCycleTest, ExpectationsAndContinue) {
  TestServer srv([](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    if (r.url.path == "/read") {
      co_await writeText(w, "got " + co_await readBody(r));
    } else {
      co_await writeText(w, "unread");
    }
  });
  {
    // The automatic "100 Continue" goes out when the handler first reads.
    RawClient c(srv.port());
    c.send("POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    EXPECT_EQ(readAnswer(c).second, "got hello");
    EXPECT_FALSE(c.closedWithin(200ms));
  }
  {
    // Unread: no "100 Continue", and the connection closes after the answer.
    RawClient c(srv.port());
    c.send("POST /no HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    c.shutdownSend();
    EXPECT_EQ(c.readAll(3s),
              withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 6\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                       "unread"));
  }
  {
    // Nothing to wait for with an empty body.
    RawClient c(srv.port());
    c.send("POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n");
    auto [head, body] = readAnswer(c);
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(body, "got ");
  }
  {
    // Any other expectation: 417 from the listener, then the connection closes.
    RawClient c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\nExpect: something-else\r\n\r\n");
    EXPECT_EQ(c.readAll(3s),
              withDate("HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: {D}\r\n"
                       "Content-Length: 0\r\n\r\n"));
  }
}

TEST_F(RequestCycleTest, RefusalWithoutContinueNeverWaitsForTheBody) {
  // The client waits for "100 Continue" and will not send its body without it: an answer given
  // without reading goes out at once and the connection closes, whoever closes the body and
  // whenever. The read limit is far longer than the client waits, so that a close that waits
  // for the body shows.
  ListenerLimits l = testLimits();
  l.read = 30s;
  TestServer srv([](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    if (r.url.path == "/close-first") (void)co_await r.body->close();
    co_await w.writeStatus(403);
    if (r.url.path == "/close-after") (void)co_await r.body->close();
  }, l);
  for (std::string path : {"/close-first", "/close-after", "/listener-closes"}) {
    SCOPED_TRACE(path);
    RawClient c(srv.port());
    c.send("POST " + path +
           " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.readUntil("\r\n\r\n", 5s),
              withDate("HTTP/1.1 403 Forbidden\r\nDate: {D}\r\nContent-Length: 0\r\n"
                       "Connection: close\r\n\r\n"));
    EXPECT_TRUE(c.closedWithin(5s));
  }
}

TEST_F(RequestCycleTest, OptionsStarIsAnsweredByTheListener) {
  std::atomic<int> calls{0};
  ListenerLimits l = testLimits();
  l.optionsBody = 100;
  TestServer srv([&](AnswerWriter& w, InboundRequest&) {
    ++calls;
    return writeText(w, "handler");
  }, l);
  {
    RawClient c(srv.port());
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.readUntil("\r\n\r\n"),
              withDate("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: {D}\r\n\r\n"));
    EXPECT_FALSE(c.closedWithin(200ms));
  }
  {
    // A body longer than the listener reads closes the connection.
    RawClient c(srv.port());
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" + std::string(500, 'b'));
    EXPECT_EQ(c.readAll(3s), withDate("HTTP/1.1 200 OK\r\nConnection: close\r\n"
                                      "Content-Length: 0\r\nDate: {D}\r\n\r\n"));
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(RequestCycleTest, ClientGoingAwayCancelsTheRequest) {
  std::atomic<bool> sawCancel{false};
  TestServer srv([&](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    for (int i = 0; i < 200 && !r.cancel->fired(); ++i) co_await sleepFor(10ms);
    sawCancel = r.cancel->fired();
    co_await writeText(w, "late");
  });
  RawClient c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  c.shutdownSend();
  c.readAll(3s);
  EXPECT_TRUE(sawCancel);
}

TEST_F(RequestCycleTest, SlowBodyFailsWithTimeout) {
  ListenerLimits l = testLimits();
  l.read = 400ms;
  std::string error;
  std::atomic<bool> done{false};
  TestServer srv([&](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    char buf[16];
    Result<std::size_t> n = std::size_t{0};
    do n = co_await r.body->read(std::span<char>(buf, sizeof buf));
    while (n.ok());
    error = n.error().text() + (r.cancel->fired() ? " (cancelled)" : "");
    done = true;
    co_await writeText(w, "x");
  }, l);
  RawClient c(srv.port());
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  c.readAll(3s);
  ASSERT_TRUE(done);
  EXPECT_NE(error.find(": i/o timeout (cancelled)"), std::string::npos) << error;
}

TEST_F(RequestCycleTest, SlowReaderHitsTheWriteLimit) {
  ListenerLimits l = testLimits();
  l.write = 300ms;
  std::string error;
  std::atomic<bool> done{false};
  TestServer srv([&](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    const std::string piece(1 << 20, 'd');
    Result<std::size_t> n = std::size_t{0};
    for (int i = 0; i < 256 && n.ok(); ++i) {
      n = co_await w.write(std::span<const char>(piece.data(), piece.size()));
    }
    error = n.ok() ? "no failure" : n.error().text() + (r.cancel->fired() ? " (cancelled)" : "");
    done = true;
  }, l);
  RawClient c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done);
  EXPECT_NE(error.find(": i/o timeout (cancelled)"), std::string::npos) << error;
}

TEST_F(RequestCycleTest, BodyReadsAfterTheEndAndAfterClose) {
  TestServer srv([](AnswerWriter& w, InboundRequest& r) -> asio::awaitable<void> {
    char buf[2];
    std::string seen;
    auto n = co_await r.body->read(std::span<char>(buf, 2));
    seen += std::string(buf, n.ok() ? *n : 0);
    (void)co_await r.body->close();  // drops the rest of the body
    auto after = co_await r.body->read(std::span<char>(buf, 2));
    seen += " | " + (after.ok() ? std::string("data") : after.error().text());
    co_await writeText(w, seen);
  });
  RawClient c(srv.port());
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
         "GET /next HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(readAnswer(c).second, "he | http: invalid Read on closed Body");
  // The rest of the first body was read and dropped: the next request is intact.
  EXPECT_EQ(readAnswer(c).second, " | http: invalid Read on closed Body");
}

TEST_F(RequestCycleTest, UnreadBodiesAreDrainedOrTheConnectionCloses) {
  ListenerLimits l = testLimits();
  l.drainLimit = 1000;
  TestServer srv([](AnswerWriter& w, InboundRequest&) { return writeText(w, "ok"); }, l);
  {
    // A small unread rest is read and dropped: the connection serves on.
    RawClient c(srv.port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
           "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(readAnswer(c).second, "ok");
    EXPECT_EQ(readAnswer(c).second, "ok");
  }
  {
    // Too much left: nothing more is read, the answer says close, the close comes after a
    // half-close.
    RawClient c(srv.port());
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'u'));
    EXPECT_EQ(c.readAll(3s),
              withDate("HTTP/1.1 200 OK\r\nDate: {D}\r\nContent-Length: 2\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nok"));
  }
}

TEST_F(RequestCycleTest, TakeOverHandsOverBufferedBytes) {
  TestServer srv([](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
    auto t = co_await w.takeOver();
    if (!t) co_return;
    auto s = t->stream;
    std::string_view head = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    (void)co_await s->writeAll(std::span<const char>(head.data(), head.size()));
    char buf[64];
    for (;;) {
      auto n = co_await s->readSome(std::span<char>(buf, sizeof buf));
      if (!n) break;
      (void)co_await s->writeAll(std::span<const char>(buf, *n));
    }
    co_await w.writeStatus(200);  // only logged
    auto wr = co_await w.write(std::span<const char>("x", 1));
    EXPECT_EQ(wr.ok() ? std::string("ok") : wr.error().text(), "http: connection has been hijacked");
    s->close();
  });
  RawClient c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly");
  EXPECT_EQ(c.readUntil("early"), "HTTP/1.1 101 Switching Protocols\r\n\r\nearly");
  c.send(" late");
  EXPECT_EQ(c.readUntil(" late"), " late");
  c.shutdownSend();
  EXPECT_EQ(c.readAll(3s), "");
  EXPECT_TRUE(log_.waitFor("http: response.WriteHeader on hijacked connection from ", 2s));
  EXPECT_TRUE(log_.waitFor("http: response.Write on hijacked connection from ", 2s));
}

TEST_F(RequestCycleTest, AbortDropsTheConnectionWithoutALogLine) {
  TestServer srv([](AnswerWriter& w, InboundRequest&) -> asio::awaitable<void> {
    co_await writeText(w, std::string(3000, 'z'));  // passes the answer buffer: head + chunk
    co_await writeText(w, "buffered, never sent");
    w.abort();
  });
  RawClient c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.readAll(3s);
  // The chunk that passed into the write buffer goes out; the answer never ends.
  std::string tail = "bb8\r\n" + std::string(3000, 'z') + "\r\n";
  ASSERT_GE(got.size(), tail.size());
  EXPECT_TRUE(got.ends_with(tail));
  EXPECT_EQ(got.find("buffered"), std::string::npos);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(RequestCycleTest, SemicolonQueryIsServedAndWarned) {
  TestServer srv([](AnswerWriter& w, InboundRequest& r) { return writeText(w, r.url.rawQuery); });
  RawClient c(srv.port());
  c.send("GET /?a=1;b=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readAnswer(c).second, "a=1;b=2");
  EXPECT_TRUE(log_.waitFor(
      "http: URL query contains semicolon, which is no longer a supported separator; parts of "
      "the query may be stripped when parsed; see the release notes of quorvia-proxy\n",
      2s));
}

}  // namespace
}  // namespace quorvia::test
