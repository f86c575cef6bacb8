/*
 * Checks that a CancelSignal fires once, keeps its first reason, and passes cancellation down
 * through child signals.
 */
#include "http/cancelSignal.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

TEST(CancelSignal, FiresOnceWithTheFirstReason) {
  auto s = CancelSignal::make();
  int calls = 0;
  // The returned registration must be kept: dropping it removes the callback.
  auto reg = s->onFire([&] { ++calls; });
  s->fire(Error("read tcp: connection reset by peer"));
  s->fire(Error("second"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s->reason().text(), "read tcp: connection reset by peer");
  // Registering late runs at once.
  auto late = s->onFire([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancelSignal, ChildReadsContextCanceledWhateverEndedItsParent) {
  auto conn = CancelSignal::make();
  auto request = conn->child();
  auto outgoing = request->child();
  // Fired at the top only, this reaches the grandchild through `request`. The Eof reason stays
  // with `conn`; both descendants report Canceled.
  conn->fire(Error("EOF", ErrorKind::Eof));
  ASSERT_TRUE(outgoing->fired());
  EXPECT_EQ(request->reason().text(), "context canceled");
  EXPECT_EQ(outgoing->reason().text(), "context canceled");
  EXPECT_TRUE(outgoing->reason().is(ErrorKind::Canceled));
}

TEST(CancelSignal, DroppedRegistrationDoesNotRun) {
  auto s = CancelSignal::make();
  int calls = 0;
  {
    auto reg = s->onFire([&] { ++calls; });
  }
  s->fire();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quorvia
