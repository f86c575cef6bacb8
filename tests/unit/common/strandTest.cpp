// Which executor a connection's strand is, and whether code runs on it: with more than one
// thread a strand of the io_context, with one thread the io_context's own executor.
#include <gtest/gtest.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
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

TEST(StrandTest, StrandsOfAContextRunByManyThreadsAreTheirOwn) {
  asio::io_context ioc;
  const Strand a = makeStrand(ioc);
  const Strand b = makeStrand(ioc);
  EXPECT_FALSE(a == Strand(ioc.get_executor()));
  EXPECT_FALSE(runningOn(a));
  EXPECT_TRUE(inHandler(ioc, a, [&] { return runningOn(a); }));
  EXPECT_FALSE(inHandler(ioc, a, [&] { return runningOn(b); }));
}

TEST(StrandTest, OneThreadMakesTheContextsExecutorTheStrand) {
  asio::io_context ioc(1);
  asio::io_context other(1);
  setOneThread(ioc, true);
  const Strand a = makeStrand(ioc);
  const Strand b = makeStrand(ioc);
  EXPECT_TRUE(a == Strand(ioc.get_executor()));
  // Another context is not marked.
  EXPECT_FALSE(makeStrand(other) == Strand(other.get_executor()));
  EXPECT_FALSE(runningOn(a));
  // Any handler of the one thread runs on every strand of its context, not on another's.
  EXPECT_TRUE(inHandler(ioc, a, [&] { return runningOn(a) && runningOn(b); }));
  EXPECT_FALSE(inHandler(ioc, a, [&] { return runningOn(makeStrand(other)); }));
  // A coroutine spawned on one strand may use what any strand of the context owns.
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
  setOneThread(ioc, false);
  EXPECT_FALSE(makeStrand(ioc) == Strand(ioc.get_executor()));
}

TEST(StrandTest, OnlyTheMarkedContextIsUnmarked) {
  asio::io_context a(1);
  asio::io_context b(1);
  setOneThread(a, true);
  setOneThread(b, false);  // not the marked one: no change
  EXPECT_TRUE(makeStrand(a) == Strand(a.get_executor()));
  setOneThread(a, false);
  EXPECT_FALSE(makeStrand(a) == Strand(a.get_executor()));
}

}  // namespace
}  // namespace quorvia
