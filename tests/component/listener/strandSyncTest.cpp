// The mutex that keeps a connection's output from interleaving: taken at once when free,
// handed over in arrival order, and left cleanly by a waiter that goes away.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "listener/strandSync.h"

namespace quorvia::test {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> yieldOnce() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Each holder takes the mutex, notes its name, and holds it across a few passes of the loop.
asio::awaitable<void> holder(StrandMutex& m, std::string& order, char name) {
  auto g = co_await m.lock();
  EXPECT_TRUE(g);
  EXPECT_FALSE(m.tryLock()) << "held by " << name;
  order += name;
  for (int i = 0; i < 3; ++i) co_await yieldOnce();
  order += '.';
}

TEST(StrandMutexTest, FreeAtOnceThenHandedOverInArrivalOrder) {
  asio::io_context io;
  StrandMutex m;
  {
    auto g = m.tryLock();
    EXPECT_TRUE(g);
    EXPECT_FALSE(m.tryLock());
  }
  EXPECT_TRUE(m.tryLock()) << "a guard that goes out of scope unlocks";

  std::string order;
  for (char name : std::string("abcd")) {
    asio::co_spawn(io, holder(m, order, name), asio::detached);
  }
  io.run();
  EXPECT_EQ(order, "a.b.c.d.");
  EXPECT_TRUE(m.tryLock()) << "free again after the last holder";
}

TEST(StrandMutexTest, AWaiterDestroyedWhileWaitingLeavesTheQueue) {
  auto io = std::make_unique<asio::io_context>();
  StrandMutex m;
  std::string order;
  auto held = m.tryLock();
  asio::co_spawn(*io, holder(m, order, 'a'), asio::detached);
  asio::co_spawn(*io, holder(m, order, 'b'), asio::detached);
  io->run_for(20ms);
  EXPECT_EQ(order, "");
  // Both waiters' frames go with the context, while the mutex is still held.
  io.reset();
  held = StrandMutex::Guard();
  EXPECT_TRUE(m.tryLock()) << "no waiter left to hand it to";
}

}  // namespace
}  // namespace quorvia::test
