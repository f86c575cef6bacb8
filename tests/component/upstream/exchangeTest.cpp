// One exchange on a connection: the answer-head time limit, the continue wait, repeats,
// the idle watch, the request checks.
#include <gtest/gtest.h>

#include <zlib.h>

#include "upstream/connectMethod.h"

#include "upstream/wire/wireLimits.h"
#include "upstreamTestKit.h"

namespace quorvia::test {
namespace {

using Clock = std::chrono::steady_clock;

// For errors that the transport reports under its own prefix. Others, such as a bare EOF or an
// unsupported scheme, come without it and are compared as they are.
std::string prefixed(const std::string& s) { return std::string(kClientPrefix) + s; }

TEST(UpstreamExchange, AnswerHeadTimeLimitClosesTheConnection) {
  IoRunner io;
  std::atomic<bool> closed{false};
  ScriptedServer srv([&](int fd, int) {
    readHead(fd);
    closed = peerClosed(fd, 3s);
  });
  auto limits = quickLimits();
  limits.answerHeadTimeout = 300ms;
  Transport t(limits);
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url()))).get();
  EXPECT_EQ(o.error, prefixed("timeout awaiting response headers"));
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
}

// The head timer is not set anew for every request: one armed for an earlier request on the
// connection must neither cut a later one short nor let it wait past its own limit.
TEST(UpstreamExchange, AnswerHeadTimeLimitCountsFromEachRequestOnAReusedConnection) {
  IoRunner io;
  std::atomic<int> accepted{0};
  ScriptedServer srv([&](int fd, int) {
    ++accepted;
    for (auto delay : {200ms, 250ms}) {  // each within the limit, together past it
      if (readHead(fd).empty()) return;
      std::this_thread::sleep_for(delay);
      sendText(fd, okAnswer("ok"));
    }
    readHead(fd);  // the third is never answered
    peerClosed(fd, 3s);
  });
  auto limits = quickLimits();
  limits.answerHeadTimeout = 300ms;
  Transport t(limits);
  for (int i = 0; i < 2; ++i) {
    auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url()))).get();
    ASSERT_TRUE(o.ok) << i << ": " << o.error;
  }
  const auto start = Clock::now();
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url()))).get();
  EXPECT_EQ(o.error, prefixed("timeout awaiting response headers"));
  EXPECT_GE(Clock::now() - start, 290ms);
  EXPECT_EQ(accepted.load(), 1);
}

TEST(UpstreamExchange, SlowUploadDoesNotCountAgainstTheAnswerHeadLimit) {
  IoRunner io;
  Noted<std::string> got;
  ScriptedServer srv([&](int fd, int) {
    readHead(fd);
    got.set(readBytes(fd, 12));
    std::this_thread::sleep_for(200ms);  // within the limit, counted from the end of the body
    sendText(fd, okAnswer("done"));
    peerClosed(fd, 2s);
  });
  auto limits = quickLimits();
  limits.answerHeadTimeout = 300ms;
  Transport t(limits);
  auto body = std::make_shared<PieceBody>(std::vector<std::string>{"aaaa", "bbbb", "cccc"}, 200ms);
  auto req = std::make_shared<OutgoingRequest>(makeRequest("POST", srv.url("/up"), body, 12));
  auto o = fetchAsync(io, t, req).get();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.body, "done");
  EXPECT_EQ(got.get(), "aaaabbbbcccc");
}

// The continue wait: what the server does after the head, and when the body arrives.
TEST(UpstreamExchange, ContinueWait) {
  struct Case {
    const char* name;
    const char* first;  // sent right after the head ("" for nothing)
    bool expectBody;
    bool bodyQuick;
    int status;
  };
  const Case cases[] = {
      {"silent server gets the body after the wait", "", true, false, 200},
      {"100 gets it at once", "HTTP/1.1 100 Continue\r\n\r\n", true, true, 200},
      {"417 never gets it", "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", false, true, 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoRunner io;
    Noted<std::string> body;
    Noted<Clock::duration> bodyAfter;
    std::atomic<bool> closed{false};
    ScriptedServer srv([&](int fd, int) {
      auto head = readHead(fd);
      auto start = Clock::now();
      if (*c.first) sendText(fd, c.first);
      if (c.status == 417) {
        body.set(readBytes(fd, 4, 700ms));
        closed = body.get().empty() && peerClosed(fd, 2s);
        return;
      }
      body.set(readBytes(fd, 4, 3s));
      bodyAfter.set(Clock::now() - start);
      sendText(fd, okAnswer("ok"));
      peerClosed(fd, 2s);
    });
    auto limits = quickLimits();
    limits.continueWait = 500ms;
    Transport t(limits);
    auto req = std::make_shared<OutgoingRequest>(
        makeRequest("PUT", srv.url(), std::make_shared<PieceBody>(std::vector<std::string>{"data"}, 0ms), 4));
    req->header.set("Expect", "100-continue");
    auto o = fetchAsync(io, t, req).get();
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.status, c.status);
    if (c.expectBody) {
      EXPECT_EQ(body.get(), "data");
      if (c.bodyQuick) {
        EXPECT_LT(bodyAfter.get(), 300ms);
      } else {
        EXPECT_GE(bodyAfter.get(), 400ms);
      }
    } else {
      EXPECT_EQ(body.get(), "");
      EXPECT_TRUE(eventually([&] { return closed.load(); }));  // not reused
      EXPECT_EQ(t.idleCount(), 0u);
    }
  }
}

// The first connection answers once, then takes the next request and drops it unanswered.
struct DroppingServer {
  ScriptedServer server{[](int fd, int index) {
    if (index == 0) {
      readHead(fd);
      sendText(fd, okAnswer("first"));
      auto head = readHead(fd);
      // Takes the body too before dropping the request. Closing a socket with unread bytes makes
      // the kernel send a reset, and the client would see that instead of a plain end of stream.
      if (head.find("Content-Length: 4") != std::string::npos) readBytes(fd, 4, 1s);
      return;  // closes without answering
    }
    // Later connections answer one request after another until the client closes, so a repeated
    // request succeeds with a body that tells it from the first connection's.
    for (;;) {
      auto head = readHead(fd);
      if (head.empty()) return;
      if (head.find("Content-Length: 4") != std::string::npos) readBytes(fd, 4, 1s);
      sendText(fd, okAnswer("second"));
    }
  }};
};

TEST(UpstreamExchange, GetIsRepeatedWhenAPooledConnectionDrops) {
  IoRunner io;
  DroppingServer srv;
  Transport t(quickLimits());
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))).get();
  ASSERT_TRUE(o.ok) << o.error;
  o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))).get();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.body, "second");
  EXPECT_EQ(srv.server.accepted(), 2);
}

TEST(UpstreamExchange, PostWithBodyIsNotRepeated) {
  IoRunner io;
  DroppingServer srv;
  Transport t(quickLimits());
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.server.url()))).get();
  ASSERT_TRUE(o.ok) << o.error;
  auto post = std::make_shared<OutgoingRequest>(
      makeRequest("POST", srv.server.url(), std::make_shared<PieceBody>(std::vector<std::string>{"abcd"}, 0ms), 4));
  o = fetchAsync(io, t, post).get();
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.error == "EOF" || o.error == "http: server closed idle connection") << o.error;
  EXPECT_EQ(srv.server.accepted(), 1);
}

TEST(UpstreamExchange, BytesOnAnIdleConnectionCloseIt) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string quoted;  // how the line shows them; empty: no line
  };
  const Case cases[] = {
      {"unsolicited bytes are logged", "garbage!", "\"garbage!\""},
      {"escaped", "a\rb\x1b[0m", "\"a\\rb\\x1b[0m\""},
      {"cut after 1 KiB", std::string(1500, 'g'), "\"" + std::string(1024, 'g') + "\" ... [476 bytes left out]"},
      {"a 408 closes silently", "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    IoRunner io;
    std::atomic<bool> closed{false};
    ScriptedServer srv([&](int fd, int) {
      readHead(fd);
      sendText(fd, okAnswer("ok"));
      std::this_thread::sleep_for(100ms);
      sendText(fd, c.bytes);
      closed = peerClosed(fd, 3s);
    });
    Transport t(quickLimits());
    auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url()))).get();
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(eventually([&] { return closed.load(); }));
    EXPECT_TRUE(eventually([&] { return t.idleCount() == 0; }));
    const std::string line =
        "Unsolicited response received on idle HTTP channel starting with " + c.quoted + "; err=<nil>";
    if (!c.quoted.empty()) {
      EXPECT_TRUE(eventually([&] { return log.text().find(line) != std::string::npos; })) << log.text();
    } else {
      EXPECT_EQ(log.text().find("Unsolicited"), std::string::npos) << log.text();
    }
  }
}

TEST(UpstreamExchange, RequestChecksFailWithoutContactingAnyone) {
  IoRunner io;
  ScriptedServer srv([](int, int) {});
  Transport t(quickLimits());
  struct Case {
    std::string url;
    std::string method;
    std::string headerName;
    std::string headerValue;
    std::string error;
  };
  const std::string base = srv.url();
  const Case cases[] = {
      {"ftp://127.0.0.1/x", "GET", "", "", "unsupported protocol scheme \"ftp\""},
      {"http:///path", "GET", "", "", "http: no Host in request URL"},
      {base, "GE T", "", "", prefixed("invalid method \"GE T\"")},
      {base, "GET", "Bad Name", "v", prefixed("invalid header field name \"Bad Name\"")},
      {base, "GET", "X-Secret", "a\nb", prefixed("invalid header field value for \"X-Secret\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto body = std::make_shared<PieceBody>(std::vector<std::string>{"x"}, 0ms);
    auto req = std::make_shared<OutgoingRequest>(makeRequest(c.method, c.url, body, 1));
    if (!c.headerName.empty()) req->header.addRaw(c.headerName, c.headerValue);
    auto o = fetchAsync(io, t, req).get();
    EXPECT_EQ(o.error, c.error);
    EXPECT_TRUE(body->closed());
  }
  EXPECT_EQ(srv.accepted(), 0);
}

TEST(UpstreamExchange, CancelWhileWaitingForTheHeadClosesTheConnection) {
  IoRunner io;
  std::atomic<bool> closed{false};
  ScriptedServer srv([&](int fd, int) {
    readHead(fd);
    closed = peerClosed(fd, 3s);
  });
  Transport t(quickLimits());
  auto req = std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url()));
  auto f = fetchAsync(io, t, req);
  std::this_thread::sleep_for(150ms);
  req->cancel->fire();
  auto o = f.get();
  EXPECT_EQ(o.error, "context canceled");
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
}

TEST(UpstreamExchange, ProtocolSwitchHandsTheConnectionOver) {
  IoRunner io;
  Noted<std::string> echoed;
  std::atomic<bool> closed{false};
  ScriptedServer srv([&](int fd, int) {
    readHead(fd);
    sendText(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly");
    echoed.set(readBytes(fd, 4));
    sendText(fd, "pong");
    closed = peerClosed(fd, 3s);
  });
  Transport t(quickLimits());
  ConnectMethod cm;
  cm.scheme = "http";
  cm.address = "127.0.0.1:" + std::to_string(srv.port());
  cm.webSocket = true;
  auto req = std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url("/ws")));
  req->header.set("Connection", "Upgrade");
  req->header.set("Upgrade", "websocket");
  auto got = io.run([&]() -> asio::awaitable<std::string> {
                auto r = co_await t.roundTrip(*req, {});
                if (!r.ok()) co_return "error: " + r.error().text();
                if (r->status != 101 || !r->upgraded) co_return std::string("no switch");
                // The slot is free as soon as the connection is handed over.
                if (t.connCount(cm.key()) != 0) co_return std::string("still counted");
                std::string out;
                char buf[64];
                while (out.size() < 5) {
                  auto n = co_await r->upgraded->readSome(buf);
                  if (!n.ok()) co_return "read: " + n.error().text();
                  out.append(buf, *n);
                }
                (void)co_await r->upgraded->writeAll(std::span<const char>("ping", 4));
                while (out.size() < 9) {
                  auto n = co_await r->upgraded->readSome(buf);
                  if (!n.ok()) co_return "read: " + n.error().text();
                  out.append(buf, *n);
                }
                r->upgraded->close();
                co_return out;
              }).get();
  EXPECT_EQ(got, "earlypong");
  EXPECT_EQ(echoed.get(), "ping");
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  EXPECT_EQ(t.idleCount(), 0u);
}

// Compresses in a single deflate call, so the result must fit the 256 bytes of out. That holds for
// short texts such as the 12 bytes used here, to which gzip adds 18 bytes of header and trailer.
std::string gzipped(const std::string& text) {
  z_stream z{};
  // A window size of 31 is zlib's 15 for the largest window plus 16, which asks for a gzip wrapper
  // in place of the zlib one.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(256, '\0');
  // Unless built with ZLIB_CONST, zlib declares its input pointer as non-const, though deflate
  // does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(UpstreamExchange, AsksForGzipAndUndoesIt) {
  IoRunner io;
  Noted<std::string> head;
  ScriptedServer srv([&](int fd, int) {
    head.set(readHead(fd));
    auto body = gzipped("hello, hello");
    sendText(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body);
    peerClosed(fd, 2s);
  });
  Transport t(quickLimits());
  auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url()))).get();
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.body, "hello, hello");
  EXPECT_FALSE(o.header.has("Content-Encoding"));
  EXPECT_NE(head.get().find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << head.get();
  EXPECT_EQ(t.idleCount(), 1u);  // a decoded body read to its end still returns the connection
}

// A body left before its end takes its connection with it.
TEST(UpstreamExchange, BodyLeftBeforeItsEndClosesTheConnection) {
  for (bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "request cancelled while the body is read" : "body closed early");
    IoRunner io;
    std::atomic<bool> closed{false};
    ScriptedServer srv([&](int fd, int) {
      readHead(fd);
      sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
      closed = peerClosed(fd, 3s);
    });
    Transport t(quickLimits());
    auto req = std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url()));
    auto got = io.run([&]() -> asio::awaitable<std::string> {
                  auto r = co_await t.roundTrip(*req, {});
                  if (!r.ok()) co_return "error: " + r.error().text();
                  char buf[5];
                  auto n = co_await r->body->read(buf);
                  if (!n.ok()) co_return "read: " + n.error().text();
                  if (byCancel) {
                    req->cancel->fire();
                  } else {
                    (void)co_await r->body->close();
                  }
                  co_return std::string(buf, *n);
                }).get();
    EXPECT_EQ(got, "12345");
    EXPECT_TRUE(eventually([&] { return closed.load(); }));
    EXPECT_EQ(t.idleCount(), 0u);
  }
}

// What a failed answer head is reported as, on a fresh connection.
TEST(UpstreamExchange, BrokenAnswerTexts) {
  struct Case {
    std::string sent;  // then the server closes
    std::string error;
  };
  const std::string broken = prefixed("HTTP/1.x transport connection broken: ");
  const Case cases[] = {
      {"", "EOF"},
      {"HTTP/1.1 200 OK\r\nContent-", broken + "unexpected EOF"},
      {"HTTX/1.1 200 OK\r\n\r\n", broken + "malformed HTTP version \"HTTX/1.1\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       broken + "http: message cannot contain multiple Content-Length headers; got [\"5\" \"6\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    IoRunner io;
    ScriptedServer srv([&](int fd, int) {
      readHead(fd);
      sendText(fd, c.sent);
    });
    Transport t(quickLimits());
    auto o = fetchAsync(io, t, std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url()))).get();
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(srv.accepted(), 1);  // failures on a fresh connection are not repeated
  }
}

TEST(UpstreamExchange, InterimAnswersReachTheCallbackUpToFive) {
  for (int interims : {5, 6}) {
    SCOPED_TRACE(interims);
    IoRunner io;
    ScriptedServer srv([&](int fd, int) {
      readHead(fd);
      std::string out;
      for (int i = 0; i < interims; ++i) out += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
      sendText(fd, out + okAnswer("final"));
      peerClosed(fd, 2s);
    });
    Transport t(quickLimits());
    auto req = std::make_shared<OutgoingRequest>(makeRequest("GET", srv.url()));
    std::atomic<int> seen{0};
    auto got = io.run([&]() -> asio::awaitable<std::string> {
                  auto r = co_await t.roundTrip(*req, [&seen](int code, const HeaderMap& h) -> asio::awaitable<Result<void>> {
                    if (code == 103 && h.get("Link") == "</a>") ++seen;
                    co_return Result<void>{};
                  });
                  if (!r.ok()) co_return r.error().text();
                  co_return std::to_string(r->status);
                }).get();
    if (interims == 5) {
      EXPECT_EQ(got, "200");
      EXPECT_EQ(seen.load(), 5);
    } else {
      EXPECT_EQ(got, prefixed("HTTP/1.x transport connection broken: ") + prefixed("too many 1xx informational responses"));
    }
  }
}

}  // namespace
}  // namespace quorvia::test
