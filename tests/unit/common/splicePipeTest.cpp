/*
 * Checks SplicePipe against real descriptors: a splice to a closed peer must fail with EPIPE
 * rather than a signal, and take() must not hand out a pipe that still holds bytes. The tests move
 * bytes with plain system calls, so they report them through filled() and drained().
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "common/splicePipe.h"

namespace quorvia {
namespace {

TEST(SplicePipe, SpliceIntoASocketItsPeerClosedFailsWithoutSigpipe) {
  auto pipe = SplicePipe::take();
  ASSERT_TRUE(pipe);
  SplicePipe::holdBackSigpipe();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  ::close(sv[1]);
  ASSERT_EQ(::write(pipe->writeEnd(), "abc", 3), 3);
  pipe->filled(3);
  // Unblocked, the signal would end this process here.
  EXPECT_EQ(::splice(pipe->readEnd(), nullptr, sv[0], nullptr, 3, SPLICE_F_NONBLOCK), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(sv[0]);
}

TEST(SplicePipe, OneLeftHoldingBytesIsNotHandedOutAgain) {
  // The drained pass shows that an emptied pipe is handled properly too.
  for (bool drained : {true, false}) {
    SCOPED_TRACE(drained ? "drained" : "left holding bytes");
    {
      auto pipe = SplicePipe::take();
      ASSERT_TRUE(pipe);
      ASSERT_EQ(::write(pipe->writeEnd(), "abc", 3), 3);
      pipe->filled(3);
      if (drained) {
        char buf[3];
        ASSERT_EQ(::read(pipe->readEnd(), buf, 3), 3);
        pipe->drained(3);
      }
    }
    // Taken after the inner block, once the first pipe has been given up.
    auto next = SplicePipe::take();
    ASSERT_TRUE(next);
    char c;
    EXPECT_EQ(::read(next->readEnd(), &c, 1), -1) << "a pipe came back with bytes in it";
    EXPECT_EQ(errno, EAGAIN);
  }
}

}  // namespace
}  // namespace quorvia
