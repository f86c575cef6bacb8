// A plain TCP stream taken from one thread's event loop to another's. The idle watch may have
// closed the stream on its old thread just before a request of another thread took the
// connection: the descriptor number it had is then free, and a socket made meanwhile (a dial
// on either thread) may have it. The move must not take that socket over, or the moved
// stream's end would close someone else's connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "upstream/dialer.h"
#include "upstreamTestKit.h"

namespace quorvia::test {
namespace {

TEST(StreamMove, AStreamClosedBeforeItLeftItsThreadTakesNoDescriptorAlong) {
  IoRunner a;
  IoRunner b;
  ScriptedServer server([](int, int) { std::this_thread::sleep_for(100ms); });
  struct Left {
    std::shared_ptr<TcpStream> stream;
    int oldFd = -1;
    int other = -1;
  };
  auto left = a.run([&]() -> asio::awaitable<Left> {
                 auto strand = co_await asio::this_coro::executor;
                 DirectDialer dialer(DialLimits{}, nullptr);
                 auto conn = co_await dialer.dialTcp("127.0.0.1", std::to_string(server.port()), strand, nullptr);
                 Left out;
                 if (!conn.ok()) co_return out;
                 // The server's accepted socket is one of this process's descriptors too.
                 while (server.accepted() < 1) std::this_thread::sleep_for(1ms);
                 out.oldFd = conn.value().socket.native_handle();
                 out.stream = std::make_shared<TcpStream>(std::move(conn.value().socket), strand, conn.value().remote);
                 out.stream->close();
                 // The close frees the descriptor in a later pass of this loop.
                 for (int i = 0; i < 3; ++i) co_await asio::post(strand, asio::use_awaitable);
                 // The lowest free number is handed out first: the one just freed.
                 out.other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                 co_await out.stream->leaveThread();
                 co_return out;
               }).get();
  ASSERT_TRUE(left.stream) << "no connection to the test server";
  ASSERT_EQ(left.other, left.oldFd) << "the descriptor number was not handed out again";

  b.run([&]() -> asio::awaitable<void> {
     left.stream->joinThread(co_await asio::this_coro::executor);
     EXPECT_TRUE(left.stream->closed());
     char buf[8];
     EXPECT_FALSE((co_await left.stream->readSome(buf)).ok());
     left.stream.reset();
   }).get();
  EXPECT_NE(::fcntl(left.other, F_GETFD), -1) << "the moved stream closed a descriptor that was not its own";
  ::close(left.other);
}

// The close of a stream frees its socket in a later pass of its own loop. A stream that leaves
// its thread before that pass came (its idle watch closed it just as a request of another
// thread took it) must let the close arrive first: else the socket would be handed on open,
// and the close would run on the old thread against a stream that is no longer its own.
TEST(StreamMove, AStreamLeavesItsThreadOnlyAfterItsCloseHasArrived) {
  IoRunner a;
  IoRunner b;
  ScriptedServer server([](int, int) { std::this_thread::sleep_for(100ms); });
  struct Left {
    std::shared_ptr<TcpStream> stream;
    bool freedBeforeLeaving = false;
  };
  auto left = a.run([&]() -> asio::awaitable<Left> {
                 auto strand = co_await asio::this_coro::executor;
                 DirectDialer dialer(DialLimits{}, nullptr);
                 auto conn = co_await dialer.dialTcp("127.0.0.1", std::to_string(server.port()), strand, nullptr);
                 Left out;
                 if (!conn.ok()) co_return out;
                 // Accepted first, so that the server's socket cannot take the number later.
                 while (server.accepted() < 1) std::this_thread::sleep_for(1ms);
                 const int fd = conn.value().socket.native_handle();
                 out.stream = std::make_shared<TcpStream>(std::move(conn.value().socket), strand, conn.value().remote);
                 out.stream->close();
                 co_await out.stream->leaveThread();
                 // Nothing ran here in between that could have taken the number again.
                 out.freedBeforeLeaving = ::fcntl(fd, F_GETFD) == -1;
                 co_return out;
               }).get();
  ASSERT_TRUE(left.stream) << "no connection to the test server";
  EXPECT_TRUE(left.freedBeforeLeaving) << "the stream left its thread with its socket still open";

  b.run([&]() -> asio::awaitable<void> {
     left.stream->joinThread(co_await asio::this_coro::executor);
     EXPECT_TRUE(left.stream->closed());
     char buf[8];
     EXPECT_FALSE((co_await left.stream->readSome(buf)).ok());
     left.stream.reset();
   }).get();
}

}  // namespace
}  // namespace quorvia::test
