// How a plain TCP stream ends a connection that carries nothing: with a reset where every
// byte sent was acknowledged, and in order where some still wait, so that they are not lost.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "upstream/dialer.h"
#include "upstreamTestKit.h"

namespace quorvia::test {
namespace {

// What the peer saw at the end: "reset", "end" (an orderly one) or "timeout"; and the bytes
// it had read by then.
struct PeerEnd {
  std::string how;
  std::size_t bytes = 0;
};

PeerEnd readToTheEnd(int fd) {
  PeerEnd end;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      end.bytes += static_cast<std::size_t>(n);
      continue;
    }
    end.how = n == 0 ? "end" : (errno == ECONNRESET ? "reset" : "error");
    return end;
  }
  end.how = "timeout";
  return end;
}

TEST(IdleClose, ResetsOnlyWhenNothingWaitsForAcknowledgement) {
  struct Case {
    const char* name;
    std::size_t send;  // bytes written before the close
    bool peerReadsFirst;
    const char* wantEnd;
  };
  const std::vector<Case> cases = {
      // Everything sent is in the peer's hands: nothing to lose.
      {"all acknowledged", 5, true, "reset"},
      // The peer reads nothing until the close, so its window fills and bytes still sit here:
      // they go out, then the end.
      {"bytes still queued", 4u << 20, false, "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoRunner io;
    std::promise<void> peerRead;
    std::promise<void> closed;
    auto closedSeen = closed.get_future().share();
    std::promise<PeerEnd> seen;
    ScriptedServer server([&](int fd, int) {
      if (c.peerReadsFirst) {
        auto got = readBytes(fd, c.send);
        if (got.size() == c.send) peerRead.set_value();
      }
      closedSeen.wait();
      seen.set_value(readToTheEnd(fd));
    });
    if (!c.peerReadsFirst) peerRead.set_value();
    std::shared_ptr<TcpStream> stream;
    auto data = std::make_shared<std::string>(c.send, 'x');
    auto dialled = io.run([&]() -> asio::awaitable<bool> {
                       auto strand = co_await asio::this_coro::executor;
                       DirectDialer dialer(DialLimits{}, nullptr);
                       auto conn = co_await dialer.dialTcp("127.0.0.1", std::to_string(server.port()),
                                                           strand, nullptr);
                       if (!conn.ok()) co_return false;
                       stream = std::make_shared<TcpStream>(std::move(conn.value().socket), strand,
                                                            conn.value().remote);
                       // More than the windows take stays pending, as a slow body would.
                       asio::co_spawn(strand, [s = stream, data]() -> asio::awaitable<void> {
                         (void)co_await s->writeAll(*data);
                       }, asio::detached);
                       co_return true;
                     }).get();
    ASSERT_TRUE(dialled);
    ASSERT_EQ(peerRead.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(100ms);  // the last acknowledgement, or a full queue
    stream->closeIdle();
    closed.set_value();
    auto end = seen.get_future().get();
    EXPECT_EQ(end.how, c.wantEnd);
    if (!c.peerReadsFirst) {
      EXPECT_GT(end.bytes, 0u);  // what was queued still came
    }
  }
}

}  // namespace
}  // namespace quorvia::test
