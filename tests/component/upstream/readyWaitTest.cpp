// A plain TCP stream's read that takes over a readiness wait its owner dropped (what the
// exchange on an idle connection does): it must get exactly what a read of its own would have
// got, and the wait's owner must not hear of the wait again.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "upstream/dialer.h"
#include "upstreamTestKit.h"

namespace quorvia::test {
namespace {

struct TakeOverCase {
  const char* name;
  std::function<void(int fd)> peer;  // what the server does once connected
  bool closeHere;                    // the stream is closed by us while the read waits
  std::string wantBytes;
  std::string wantError;  // a part of the error text; "" when bytes are expected
};

TEST(ReadyWaitTakeOver, ReadGetsWhatAReadOfItsOwnWould) {
  const std::vector<TakeOverCase> cases = {
      {"bytes", [](int fd) {
         std::this_thread::sleep_for(100ms);
         sendText(fd, "hello");
         std::this_thread::sleep_for(500ms);
       }, false, "hello", ""},
      {"peer closes", [](int) { std::this_thread::sleep_for(100ms); }, false, "", "EOF"},
      {"closed here", [](int) { std::this_thread::sleep_for(1s); }, true, "",
       "use of closed network connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoRunner io;
    ScriptedServer server([&](int fd, int) { c.peer(fd); });
    std::atomic<int> watchCalls{0};
    auto outcome = io.run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
                       auto strand = co_await asio::this_coro::executor;
                       DirectDialer dialer(DialLimits{}, nullptr);
                       auto conn = co_await dialer.dialTcp("127.0.0.1", std::to_string(server.port()),
                                                           strand, nullptr);
                       if (!conn.ok()) co_return std::pair{std::string(), conn.error().text()};
                       auto stream = std::make_shared<TcpStream>(std::move(conn.value().socket), strand,
                                                                 conn.value().remote);
                       stream->waitReadable([&](std::error_code) { ++watchCalls; });
                       stream->dropWait();
                       asio::steady_timer closer(strand, 100ms);
                       if (c.closeHere) closer.async_wait([stream](std::error_code) { stream->close(); });
                       char buf[64];
                       auto r = co_await stream->readSome(buf);
                       stream->close();
                       if (!r.ok()) co_return std::pair{std::string(), r.error().text()};
                       co_return std::pair{std::string(buf, r.value()), std::string()};
                     }).get();
    EXPECT_EQ(outcome.first, c.wantBytes);
    if (c.wantError.empty()) {
      EXPECT_EQ(outcome.second, "");
    } else {
      EXPECT_NE(outcome.second.find(c.wantError), std::string::npos) << outcome.second;
    }
    EXPECT_EQ(watchCalls.load(), 0);
  }
}

// The context may end while such a read waits (the process shutting down): the read's
// coroutine is then freed with the wait, like one waiting in an operation of asio's.
TEST(ReadyWaitTakeOver, AContextEndedWhileTheReadWaitsFreesIt) {
  ScriptedServer server([](int, int) { std::this_thread::sleep_for(1s); });
  std::future<void> done;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    IoRunner io;
    std::promise<void> started;
    done = io.run([&, held = std::move(alive)]() -> asio::awaitable<void> {
      auto strand = co_await asio::this_coro::executor;
      DirectDialer dialer(DialLimits{}, nullptr);
      auto conn = co_await dialer.dialTcp("127.0.0.1", std::to_string(server.port()), strand, nullptr);
      if (!conn.ok()) {
        started.set_value();
        co_return;
      }
      auto stream = std::make_shared<TcpStream>(std::move(conn.value().socket), strand, conn.value().remote);
      stream->waitReadable([](std::error_code) {});
      stream->dropWait();
      started.set_value();
      char buf[16];
      (void)co_await stream->readSome(buf);
    });
    started.get_future().wait();
    std::this_thread::sleep_for(50ms);
  }
  // The coroutine, and what it held, went with the context.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quorvia::test
