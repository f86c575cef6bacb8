// The handler between the real listener and the real upstream transport, on loopback, with a
// scripted upstream server.

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "loopbackRig.h"
#include "support/testSupport.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::RawClient;
using test::headComplete;
using test::Proxy;
using test::readUntil;
using test::ScriptedUpstream;
using test::sendText;

// The whole request is compared as one string, so a header the proxy should have dropped, or one
// it adds unexpectedly, fails the test without a check of its own.
TEST(ThroughListener, UpstreamReceivesTheRewrittenRequest) {
  test::LogCapture log;
  ScriptedUpstream upstream(
      "HTTP/1.1 200 OK\r\n"
      "Connection: close, X-Internal\r\n"
      "X-Internal: secret\r\n"
      "Set-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello");
  // The target carries a path and a query of its own so that joining shows: /base goes before
  // /path/x%41, and k=1 before the client's q=1 with an & between. %41 must stay as written and
  // not turn into "A".
  Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()) + "/base?k=1");
  std::string answer = proxy.exchange(
      "GET /path/x%41?q=1 HTTP/1.1\r\n"
      "Host: front.example\r\n"
      "User-Agent: probe/1\r\n"
      "Accept: */*\r\n"
      "Connection: keep-alive, X-Drop\r\n"
      "X-Drop: 1\r\n"
      "Keep-Alive: timeout=5\r\n"
      "X-Forwarded-For: 198.51.100.1\r\n"
      "\r\n");

  EXPECT_EQ(upstream.received(),
            "GET /base/path/x%41?k=1&q=1 HTTP/1.1\r\n"
            "Host: front.example\r\n"
            "User-Agent: probe/1\r\n"
            "Accept: */*\r\n"
            "X-Forwarded-For: 198.51.100.1, 127.0.0.1\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  // Two cookies must stay two adjacent lines in their order; a cookie list cannot be folded into
  // one comma-separated field.
  EXPECT_THAT(answer, HasSubstr("\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"));
  // The upstream server's Connection header names X-Internal, which makes it a field for that hop
  // alone, so the client must not see it.
  EXPECT_THAT(answer, Not(HasSubstr("X-Internal")));
  EXPECT_THAT(answer, Not(HasSubstr("Connection:")));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nhello"));
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

TEST(ThroughListener, RefusedUpstreamGives502AndTheLogLine) {
  test::LogCapture log;
  // Nothing may listen on this port when the proxy connects, or the connect would not be refused.
  const int closedPort = test::freePort();
  Proxy proxy("http://127.0.0.1:" + std::to_string(closedPort));
  std::string answer = proxy.exchange("GET / HTTP/1.1\r\nHost: front.example\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  // The client gets an empty 502; the cause and the upstream address are checked in the log line
  // instead.
  EXPECT_THAT(answer, HasSubstr("Content-Length: 0\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n"));
  auto messages = log.messages();
  // An assertion that ends the test, since messages[0] below needs an element.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], StartsWith("http: proxy error: "));
  EXPECT_THAT(messages[0], HasSubstr("127.0.0.1:" + std::to_string(closedPort)));
  EXPECT_THAT(messages[0], HasSubstr("connection refused"));
}

TEST(ThroughListener, PrefaceRequestGoesUpstreamWithoutABody) {
  test::LogCapture log;
  // Declared before the upstream server because its callback writes here by reference, and checked
  // after received() has returned.
  std::string afterHead;
  ScriptedUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", [&](int fd) {
    // Anything the proxy sent behind the head (a chunked body's last chunk, say).
    afterHead = readUntil(fd, [](const std::string& s) { return !s.empty(); }, 300ms);
  });
  Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  // This is the opening of an HTTP/2 connection sent to an HTTP/1.1 listener. "SM" stands behind
  // the blank line and no header declares a body, so neither those bytes nor any body framing may
  // reach the upstream server.
  const std::string answer = proxy.exchange("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  const std::string head = upstream.received();
  EXPECT_THAT(head, StartsWith("PRI "));
  EXPECT_THAT(head, Not(HasSubstr("Transfer-Encoding")));
  EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
  EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n"));
  EXPECT_EQ(afterHead, "");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

TEST(ThroughListener, ChunkedAnswerKeepsItsTrailers) {
  test::LogCapture log;
  ScriptedUpstream upstream(
      "HTTP/1.1 200 OK\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Trailer: X-Checksum\r\n"
      "\r\n"
      "5\r\nhello\r\n"
      "0\r\n"
      "X-Checksum: abc\r\n"
      "\r\n");
  Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  RawClient c = proxy.connect();
  sendText(c.fd(), "GET / HTTP/1.1\r\nHost: front.example\r\n\r\n");
  // The search for the closing blank line starts at the last chunk, because the one that ends the
  // head would match too early. An answer without trailers also satisfies it, so a lost trailer
  // shows up in the checks below and not as a read that waits for more.
  std::string answer = readUntil(c.fd(), [](const std::string& s) {
    auto last = s.find("\r\n0\r\n");
    return last != std::string::npos && s.find("\r\n\r\n", last) != std::string::npos;
  });
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nTrailer: X-Checksum\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  // Pins the exact tail: one chunk of 5 bytes, the zero chunk, then the trailer ahead of the final
  // blank line.
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n"));
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

TEST(ThroughListener, RefusalBeforeContinueReachesTheWaitingClientAtOnce) {
  // The client waits for "100 Continue" before it sends its body; the upstream server refuses
  // at once without reading it. The transport closes the unread body: that close must not wait
  // for bytes the client will never send (the listener's read limit is 30 s here).
  test::LogCapture log;
  ScriptedUpstream upstream("HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden");
  Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  RawClient c = proxy.connect();
  // Five body bytes are declared and none are ever sent, so a proxy that insisted on reading them
  // would hold the answer back.
  sendText(c.fd(),
          "POST /upload HTTP/1.1\r\nHost: front.example\r\nExpect: 100-continue\r\n"
          "Content-Length: 5\r\n\r\n");
  std::string answer = readUntil(c.fd(), test::answerComplete);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  // The declared body is still outstanding, so bytes arriving later could be either that body or a
  // new request; the connection cannot be reused.
  EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nforbidden"));
  // An interim 100 would invite the client to send a body that has already been refused.
  EXPECT_THAT(answer, Not(HasSubstr("100 Continue")));
  // Then the connection ends.
  EXPECT_TRUE(test::peerClosed(c.fd(), 5s));
  EXPECT_THAT(upstream.received(), HasSubstr("\r\nExpect: 100-continue\r\n"));
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

TEST(ThroughListener, ProtocolSwitchBecomesATunnel) {
  test::LogCapture log;
  ScriptedUpstream upstream(
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "\r\n",
      [](int fd) {
        // Four bytes are the length of "ping"; waiting for them copes with a message that arrives
        // split. Returning from the callback ends the upstream side.
        auto got = readUntil(fd, [](const std::string& s) { return s.size() >= 4; });
        if (got == "ping") sendText(fd, "pong");
      });
  Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()));
  RawClient c = proxy.connect();
  sendText(c.fd(),
          "GET /chat HTTP/1.1\r\nHost: front.example\r\nConnection: Upgrade\r\n"
          "Upgrade: websocket\r\n\r\n");
  // Reading stops at the end of the head, which is compared whole: Connection comes before Upgrade
  // here although the script sends them the other way round.
  std::string head = readUntil(c.fd(), headComplete);
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
  sendText(c.fd(), "ping");
  // The upstream server answers, then closes: the client's side closes with it.
  std::string rest = readUntil(c.fd(), [](const std::string&) { return false; });
  // The predicate never holds, so the read runs until the connection ends. Equality shows that
  // tunnel bytes pass raw, with no chunk framing or second answer around them.
  EXPECT_EQ(rest, "pong");
  // Connection and Upgrade belong to one hop and would normally be dropped; for a protocol switch
  // they have to reach the upstream server.
  EXPECT_THAT(upstream.received(), HasSubstr("\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"));
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

TEST(ThroughListener, IdleTunnelOutlivesEveryTimeLimit) {
  test::LogCapture log;
  ScriptedUpstream upstream(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      [](int fd) {
        auto got = readUntil(fd, [](const std::string& s) { return s.size() >= 4; });
        if (got == "ping") sendText(fd, "pong");
        (void)readUntil(fd, [](const std::string&) { return false; });
      });
  test::ProxyLimits limits;
  // With each of these limits at 100 ms, the 400 ms of silence below outlasts them all, so a limit
  // still armed after the switch would cut the tunnel before "ping".
  limits.listener.read = limits.listener.write = limits.listener.idle = 100ms;
  limits.transport.idleTimeout = limits.transport.answerHeadTimeout = 100ms;
  Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), limits);
  RawClient c = proxy.connect();
  sendText(c.fd(),
          "GET /chat HTTP/1.1\r\nHost: front.example\r\nConnection: Upgrade\r\n"
          "Upgrade: websocket\r\n\r\n");
  // Without the switch there is no tunnel to leave idle, so the test stops here.
  ASSERT_THAT(readUntil(c.fd(), headComplete), StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  std::this_thread::sleep_for(400ms);
  sendText(c.fd(), "ping");
  EXPECT_EQ(readUntil(c.fd(), [](const std::string& s) { return s.size() >= 4; }), "pong");
  // The client has to leave first: the upstream callback ends with a read that waits for its
  // connection to close, and received() comes after that close has been set off.
  c.reset();
  (void)upstream.received();
  EXPECT_THAT(log.messages(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quorvia
