// Large answers of known length, whose bodies move from the upstream socket to the client's
// inside the kernel: whole and exact (with one I/O thread, where both sockets are the running
// thread's, and with two, where the upstream socket's part hops to its strand), cut where the
// upstream server cuts them, and ended without harm when the client leaves. (A client that
// stops reading is cut at the write limit: with the streams, in streamEndTest.cpp.)

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/splicePipe.h"
#include "fakes.h"
#include "loopbackRig.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Bytes that show any loss, doubling or reordering.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

// Pipes this process holds open: a body that went through one leaves it kept for the next.
int openPipes() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("pipe:", 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

// Sends `body` in pieces with short pauses, so that the proxy has sent the head and the first
// pieces before the rest arrives; stops early when the proxy closes. True when all went out.
bool sendSlowly(int fd, std::string_view body) {
  std::size_t off = 0;
  while (off < body.size()) {
    const std::size_t n = std::min<std::size_t>(256 * 1024, body.size() - off);
    std::size_t sent = 0;
    while (sent < n) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      auto k = ::send(fd, body.data() + off + sent, n - sent, MSG_NOSIGNAL);
      if (k <= 0) return false;
      sent += static_cast<std::size_t>(k);
    }
    off += n;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string lengthHead(std::size_t length) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                     length);
}

test::ProxyLimits withThreads(unsigned n) {
  test::ProxyLimits l;
  l.threads = n;
  return l;
}

TEST(BulkBody, ArrivesWholeOrCutWhereTheUpstreamCutIt) {
  struct Case {
    const char* name;
    std::size_t declared;
    std::size_t sent;
    unsigned threads;
  };
  for (const Case& c : {Case{"whole", 3u << 20, 3u << 20, 1}, Case{"cut", 2u << 20, 1u << 20, 1},
                        Case{"whole, two threads", 3u << 20, 3u << 20, 2}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string body = pattern(c.sent);
    std::atomic<bool> clientDone{false};
    test::ScriptedUpstream upstream(lengthHead(c.declared) + body.substr(0, 1000), [&](int fd) {
      sendSlowly(fd, std::string_view(body).substr(1000));
      // A whole body leaves the connection with the proxy until the client has read it.
      while (c.sent == c.declared && !clientDone) std::this_thread::sleep_for(5ms);
    });
    test::Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), withThreads(c.threads));
    const int pipesBefore = openPipes();
    auto client = proxy.connect();
    test::sendText(client.fd(), "GET /big HTTP/1.1\r\nHost: front.example\r\n\r\n");
    const std::string got = test::readUntil(client.fd(), test::answerComplete, 10s);
    const auto headEnd = got.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(got.compare(headEnd + 4, std::string::npos, body) == 0)
        << "body of " << got.size() - headEnd - 4 << " bytes differs from the " << body.size() << " sent";
    EXPECT_GT(openPipes(), pipesBefore) << "the body never went through a pipe";
    if (c.sent == c.declared) {
      // The upstream connection went back to the pool after a body it never read itself.
      EXPECT_EQ(proxy.transport().idleCount(), 1u);
      EXPECT_THAT(log.messages(), IsEmpty());
    } else {
      EXPECT_TRUE(test::peerClosed(client.fd(), 5s)) << "a cut body must not look whole";
      EXPECT_THAT(log.messages(), ElementsAre("forwarding: read error during body copy: unexpected EOF"));
    }
    clientDone = true;
  }
}

TEST(BulkBody, WithoutAPipeToBeHadIsCopiedWhole) {
  LogCapture log;
  // This thread takes every pipe the process may have open.
  std::vector<SplicePipe> held;
  while (auto p = SplicePipe::take()) held.push_back(std::move(*p));
  ASSERT_FALSE(held.empty());
  const std::string body = pattern(1u << 20);
  test::ScriptedUpstream upstream(lengthHead(body.size()) + body.substr(0, 1000),
                                  [&](int fd) { sendSlowly(fd, std::string_view(body).substr(1000)); });
  test::Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), withThreads(1));
  auto client = proxy.connect();
  test::sendText(client.fd(), "GET /big HTTP/1.1\r\nHost: front.example\r\n\r\n");
  const std::string got = test::readUntil(client.fd(), test::answerComplete, 10s);
  const auto headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_TRUE(got.compare(headEnd + 4, std::string::npos, body) == 0);
  EXPECT_THAT(log.messages(), IsEmpty());
}

// The upstream server sends a body far larger than the socket buffers until the proxy closes.
struct EndlessBody {
  std::atomic<bool> sawClose{false};
  void operator()(int fd) {
    const std::string piece = pattern(1 << 20);
    for (int i = 0; i < 256; ++i) {
      if (!sendSlowly(fd, piece)) {
        sawClose = true;
        return;
      }
    }
  }
};

TEST(BulkBody, ClientLeavingMidBodyEndsTheUpstreamConnectionSilently) {
  LogCapture log;
  EndlessBody origin;
  test::ScriptedUpstream upstream(lengthHead(std::size_t{256} << 20), [&](int fd) { origin(fd); });
  test::Proxy proxy("http://127.0.0.1:" + std::to_string(upstream.port()), withThreads(1));
  {
    auto client = proxy.connect(4096);
    test::sendText(client.fd(), "GET /big HTTP/1.1\r\nHost: front.example\r\n\r\n");
    auto got = test::readUntil(client.fd(), [](const std::string& s) { return s.size() > (1u << 20); });
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    // Reset, not closed: the proxy, waiting to write more, learns of it from both its read and
    // its write, and a write after the reset raises SIGPIPE.
    linger reset{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  (void)upstream.received();
  EXPECT_TRUE(origin.sawClose) << "the upstream connection stayed open";
  EXPECT_EQ(proxy.transport().idleCount(), 0u);
  EXPECT_THAT(log.messages(), IsEmpty());
}

}  // namespace
}  // namespace quorvia
