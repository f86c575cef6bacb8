// Which executor owns a connection, and whether code runs on it: each io_context is run by one
// thread, and its own executor is the strand of every connection it serves.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "common/strand.h"

namespace quorvia {
namespace {

// Runs `f` as a handler of `ex` on `ioc` (run on this thread) and returns what it returned.
template <class F>
bool inHandler(asio::io_context& ioc, const Strand& ex, F f) {
  bool out = false;
  asio::post(ex, [&] { out = f(); });
  ioc.restart();
  ioc.run();
  return out;
}

TEST(StrandTest, TheContextsOwnExecutorIsTheStrandOfItsThread) {
  asio::io_context ioc(1);
  asio::io_context other(1);
  const Strand a = makeStrand(ioc);
  const Strand b = makeStrand(ioc);
  EXPECT_TRUE(a == Strand(ioc.get_executor()));
  EXPECT_FALSE(runningOn(a));
  // A handler of the context's thread runs on every strand of that context, not on another's.
  EXPECT_TRUE(inHandler(ioc, a, [&] { return runningOn(a) && runningOn(b); }));
  EXPECT_FALSE(inHandler(ioc, a, [&] { return runningOn(makeStrand(other)); }));
  // The executor a coroutine reads back counts as the strand it was spawned on.
  auto bound = asio::co_spawn(
      a,
      [&]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        co_return ex == b && runningOn(ex) && runningOn(b);
      },
      asio::use_future);
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(bound.get());
}

TEST(StrandTest, AnotherThreadIsNotOnTheStrand) {
  asio::io_context ioc(1);
  const Strand a = makeStrand(ioc);
  bool elsewhere = true;
  std::thread([&] { elsewhere = runningOn(a); }).join();
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace quorvia
