// Large request bodies between the real listener and the real upstream transport on loopback.
// A declared length is read in pieces of up to 256 KiB straight into the copy buffer, past the
// read buffer once the bytes that came with the head are out; a chunked body is read in pieces
// of up to 32 KiB across the client's chunks. The cases: bodies of many pieces, arriving whole,
// slowly, in pieces smaller than a read, with their first bytes in the head's packet, after
// "100 Continue", followed at once by the next request; a client that stops mid-body or stalls
// past the read limit; an upstream server that closes mid-body; a chunked body of small and
// large chunks with a trailer.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "loopbackRig.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Bytes that show any loss, doubling or reordering.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

// Sends `bytes` in pieces of `piece` with a short pause after each, so that the proxy has
// moved the first pieces on before the rest arrives. False when the connection stopped it.
bool sendInPieces(int fd, std::string_view bytes, std::size_t piece, std::chrono::milliseconds pause) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const std::size_t n = std::min(piece, bytes.size() - off);
    std::size_t sent = 0;
    while (sent < n) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      auto k = ::send(fd, bytes.data() + off + sent, n - sent, MSG_NOSIGNAL);
      if (k <= 0) return false;
      sent += static_cast<std::size_t>(k);
    }
    off += n;
    if (pause > 0ms) std::this_thread::sleep_for(pause);
  }
  return true;
}

// What the upstream server received of one request: its head and its body, decoded when it
// came chunked (then with its trailer section as received).
struct Received {
  std::string head;
  std::string body;
  std::string trailer;
  bool complete = false;  // the body arrived to its end
};

std::string headValue(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

std::string readLine(int fd) {
  std::string line;
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    const std::string c = test::readBytes(fd, 1);
    if (c.empty()) return "";
    line += c;
  }
  return line;
}

// Reads the body behind `head` by its framing. `stopAfter` > 0: stops once that many bytes of
// a declared length are in (a server that closes mid-body).
Received readBody(int fd, std::string head, std::size_t stopAfter = 0) {
  Received r;
  r.head = std::move(head);
  if (headValue(r.head, "Transfer-Encoding") == "chunked") {
    for (;;) {
      const std::string line = readLine(fd);
      if (line.empty()) return r;
      const std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) break;
      const std::string data = test::readBytes(fd, size + 2, 10s);
      if (data.size() != size + 2) return r;
      r.body.append(data, 0, size);
    }
    for (;;) {
      const std::string line = readLine(fd);
      if (line.empty()) return r;
      r.trailer += line;
      if (line == "\r\n") break;
    }
    r.complete = true;
    return r;
  }
  const std::size_t length = std::strtoul(headValue(r.head, "Content-Length").c_str(), nullptr, 10);
  const std::size_t want = stopAfter > 0 ? std::min(stopAfter, length) : length;
  r.body = test::readBytes(fd, want, 10s);
  r.complete = r.body.size() == length;
  return r;
}

// An upstream server that reads the requests of each connection one after another, keeps what
// it received and answers each with 200 and the count of body bytes it got. `continueFirst`:
// a request with "Expect: 100-continue" gets an interim 100 first. `stopAfter` > 0: the first
// request's body is read only that far, and the connection is then closed without an answer.
class Upstream {
 public:
  explicit Upstream(bool continueFirst = false, std::size_t stopAfter = 0)
      : server_([this, continueFirst, stopAfter](int fd, int) {
          for (;;) {
            std::string head = test::readHead(fd, 10s);
            if (head.empty()) return;
            if (continueFirst && head.find("\r\nExpect: 100-continue\r\n") != std::string::npos) {
              test::sendText(fd, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            Received r = readBody(fd, std::move(head), stopAfter);
            const std::size_t n = r.body.size();
            {
              std::lock_guard lk(mu_);
              got_.push_back(std::move(r));
            }
            if (stopAfter > 0) return;
            const std::string count = std::to_string(n);
            test::sendText(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", count.size(), count));
          }
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<Received> got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // What it received once `n` requests are in, or after 10 s.
  std::vector<Received> got(std::size_t n) {
    for (int i = 0; i < 1000 && got().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return got();
  }

 private:
  std::mutex mu_;
  std::vector<Received> got_;
  test::ScriptedServer server_;
};

test::ProxyLimits withThreads(unsigned n) {
  test::ProxyLimits l;
  l.threads = n;
  return l;
}

// The body in chunks of the given sizes, repeated until `size` bytes are framed, then the last
// chunk with `trailer` (header lines, or "").
std::string chunked(const std::string& body, const std::vector<std::size_t>& sizes, const std::string& trailer) {
  std::string out;
  std::size_t off = 0;
  for (std::size_t i = 0; off < body.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], body.size() - off);
    out += fmt::format("{:x}\r\n", n);
    out.append(body, off, n);
    out += "\r\n";
    off += n;
  }
  return out + "0\r\n" + trailer + "\r\n";
}

enum class Framing { Length, Chunked };

TEST(UploadBody, ArrivesWholeAndExact) {
  struct Case {
    const char* name;
    Framing framing;
    std::size_t size;
    std::size_t withHead;  // body bytes sent in the head's packet
    std::size_t piece;     // then the rest in pieces of this size, with a pause after each
    unsigned threads = 1;
    bool expectContinue = false;  // the client waits for "100 Continue" before its body
    bool nextRequest = false;     // another request follows the body in the same packet
    std::vector<std::size_t> chunks = {};
    std::string trailer = "";
  };
  const std::vector<Case> cases = {
      {"length, many pieces, first bytes with the head", Framing::Length, 3u << 20, 1000, 256 << 10},
      {"length, two threads", Framing::Length, 3u << 20, 1000, 256 << 10, 2},
      {"length, all in one send with the head", Framing::Length, 3u << 20, 3u << 20, 1},
      {"length, in pieces smaller than a read", Framing::Length, 512u << 10, 0, 1000},
      {"length, after 100 Continue", Framing::Length, 1u << 20, 0, 64 << 10, 1, true},
      {"length, the next request right behind", Framing::Length, 1u << 20, 1u << 20, 1, 1, false, true},
      {"length, smaller than a piece", Framing::Length, 5000, 5000, 1},
      {"chunked, large chunks", Framing::Chunked, 3u << 20, 100, 200 << 10, 1, false, false, {70000}},
      {"chunked, small and large chunks, trailer", Framing::Chunked, 1u << 20, 100, 50 << 10, 2, false, false,
       {1, 5000, 40000, 100000, 3}, "X-Sum: 42\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Upstream upstream(c.expectContinue);
    test::Proxy proxy(upstream.url(), withThreads(c.threads));
    const std::string body = pattern(c.size);
    std::string head = "POST /up HTTP/1.1\r\nHost: front.example\r\n";
    std::string wire = body;
    if (c.framing == Framing::Length) {
      head += fmt::format("Content-Length: {}\r\n", c.size);
    } else {
      head += "Transfer-Encoding: chunked\r\n";
      if (!c.trailer.empty()) head += "Trailer: X-Sum\r\n";
      wire = chunked(body, c.chunks, c.trailer);
    }
    if (c.expectContinue) head += "Expect: 100-continue\r\n";
    head += "\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nHost: front.example\r\n\r\n";
    if (c.nextRequest) wire += next;

    auto client = proxy.connect();
    const std::size_t first = c.expectContinue ? 0 : std::min(c.withHead, wire.size());
    test::sendText(client.fd(), head + wire.substr(0, first));
    if (c.expectContinue) {
      ASSERT_EQ(client.readUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::thread sender([&, fd = client.fd()] { sendInPieces(fd, std::string_view(wire).substr(first), c.piece, 1ms); });
    const std::string answer = client.readUntil("\r\n\r\n" + std::to_string(c.size), 20s);
    sender.join();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    if (c.nextRequest) EXPECT_THAT(client.readUntil("\r\n\r\n0", 5s), StartsWith("HTTP/1.1 200 OK\r\n"));
    const auto got = upstream.got();
    ASSERT_EQ(got.size(), c.nextRequest ? 2u : 1u);
    EXPECT_TRUE(got[0].complete);
    EXPECT_TRUE(got[0].body == body) << "the upstream server got " << got[0].body.size() << " bytes of "
                                     << body.size() << ", or other bytes";
    if (!c.trailer.empty()) EXPECT_EQ(got[0].trailer, c.trailer + "\r\n");
    if (c.nextRequest) EXPECT_THAT(got[1].head, StartsWith("GET /next HTTP/1.1\r\n"));
    EXPECT_THAT(log.messages(), IsEmpty());
  }
}

TEST(UploadBody, BrokenOffMidBody) {
  enum class Break { ClientHalfCloses, ClientStalls, UpstreamCloses };
  struct Case {
    const char* name;
    Framing framing;
    Break how;
    const char* logged;  // the one log line, as a regular expression
    const char* answered;  // the start of what the client gets
  };
  // A failed read of the client's body ends the client connection, whose cancellation the
  // round trip then reports ahead of the read's own error (as before reads went past the read
  // buffer); the client that still listens gets the 502.
  const std::vector<Case> cases = {
      {"length, client half-closes", Framing::Length, Break::ClientHalfCloses,
       "http: proxy error: context canceled", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"chunked, client half-closes", Framing::Chunked, Break::ClientHalfCloses,
       "http: proxy error: context canceled", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"length, client stalls past the read limit", Framing::Length, Break::ClientStalls,
       "http: proxy error: context canceled", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"length, upstream closes mid-body", Framing::Length, Break::UpstreamCloses,
       // The answer's read sees the end first; the write, failing as the reset comes in, only
       // when it closed the connection first.
       "http: proxy error: (EOF|HTTP/1\\.x transport connection broken: write tcp .*)",
       "HTTP/1.1 502 Bad Gateway\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::size_t size = 4u << 20;
    const std::size_t sent = 1u << 20;
    Upstream upstream(false, c.how == Break::UpstreamCloses ? 512u << 10 : 0);
    test::ProxyLimits limits = withThreads(1);
    limits.listener.read = 1500ms;
    test::Proxy proxy(upstream.url(), limits);
    const std::string body = pattern(size);
    std::string head = "POST /up HTTP/1.1\r\nHost: front.example\r\n";
    std::string wire;
    if (c.framing == Framing::Length) {
      head += fmt::format("Content-Length: {}\r\n\r\n", size);
      wire = body;
    } else {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      wire = chunked(body, {70000}, "");
    }
    auto client = proxy.connect();
    test::sendText(client.fd(), head + wire.substr(0, 1000));
    // The upstream server that closes reads a part of the body only: the rest may not fit
    // anywhere, so the client sends as long as the proxy takes it.
    const std::size_t upTo = c.how == Break::UpstreamCloses ? wire.size() : sent;
    std::thread sender([&, fd = client.fd()] {
      (void)sendInPieces(fd, std::string_view(wire).substr(1000, upTo - 1000), 64 << 10, 1ms);
      if (c.how == Break::ClientHalfCloses) ::shutdown(fd, SHUT_WR);
    });
    const std::string answer = client.readUntil("\r\n\r\n", 10s);
    EXPECT_THAT(answer, StartsWith(c.answered));
    sender.join();
    client.reset();
    const auto got = upstream.got(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].complete);
    EXPECT_TRUE(body.compare(0, got[0].body.size(), got[0].body) == 0) << "what came is not the body's start";
    EXPECT_THAT(log.messages(), ElementsAre(MatchesRegex(c.logged)));
  }
}

}  // namespace
}  // namespace quorvia
