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

// A plain TCP stream to `server` on the calling loop, once the server has accepted it: the
// server's socket is one of this process's descriptors too, and must not take a number freed
// later. `fd` is the stream's descriptor.
asio::awaitable<std::shared_ptr<TcpStream>> dialedStream(const ScriptedServer& server, int& fd) {
  auto strand = co_await asio::this_coro::executor;
  DirectDialer dialer(DialLimits{}, nullptr);
  auto conn = co_await dialer.dialTcp("127.0.0.1", std::to_string(server.port()), strand, nullptr);
  if (!conn.ok()) co_return nullptr;
  while (server.accepted() < 1) std::this_thread::sleep_for(1ms);
  fd = conn.value().socket.native_handle();
  co_return std::make_shared<TcpStream>(std::move(conn.value().socket), strand, conn.value().remote);
}

// Takes `stream` up on `to`'s loop, where it must arrive closed, and lets it go there.
void expectArrivesClosed(IoRunner& to, std::shared_ptr<TcpStream>& stream) {
  to.run([&]() -> asio::awaitable<void> {
      stream->joinThread(co_await asio::this_coro::executor);
      EXPECT_TRUE(stream->closed());
      char buf[8];
      EXPECT_FALSE((co_await stream->readSome(buf)).ok());
      stream.reset();
    }).get();
}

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
                 Left out;
                 out.stream = co_await dialedStream(server, out.oldFd);
                 if (!out.stream) co_return out;
                 out.stream->close();
                 // The close frees the descriptor in a later pass of this loop.
                 auto strand = co_await asio::this_coro::executor;
                 for (int i = 0; i < 3; ++i) co_await asio::post(strand, asio::use_awaitable);
                 // The lowest free number is handed out first: the one just freed.
                 out.other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                 co_await out.stream->leaveThread();
                 co_return out;
               }).get();
  ASSERT_TRUE(left.stream) << "no connection to the test server";
  ASSERT_EQ(left.other, left.oldFd) << "the descriptor number was not handed out again";

  expectArrivesClosed(b, left.stream);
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
                 Left out;
                 int fd = -1;
                 out.stream = co_await dialedStream(server, fd);
                 if (!out.stream) co_return out;
                 out.stream->close();
                 co_await out.stream->leaveThread();
                 // Nothing ran here in between that could have taken the number again.
                 out.freedBeforeLeaving = ::fcntl(fd, F_GETFD) == -1;
                 co_return out;
               }).get();
  ASSERT_TRUE(left.stream) << "no connection to the test server";
  EXPECT_TRUE(left.freedBeforeLeaving) << "the stream left its thread with its socket still open";

  expectArrivesClosed(b, left.stream);
}

}  // namespace
}  // namespace quorvia::test
