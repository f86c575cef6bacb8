#include "upstream/netStream.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <tuple>
#include <type_traits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/sendNow.h"
#include "common/splicePipe.h"
#include "common/onStrand.h"
#include "common/strand.h"
#include "common/strandCheck.h"
#include "common/sysError.h"

namespace quorvia {

std::string reasonOf(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
    return reasonText(ec.value());
  }
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

namespace {

bool isEndOfStream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

template <class S>
SocketStream<S>::SocketStream(S s, Strand strand, std::optional<asio::ip::tcp::endpoint> remote)
    : s_(std::move(s)), strand_(std::move(strand)), remote_(remote) {
  auto& sock = s_.lowest_layer();
  fd_ = sock.native_handle();
  std::error_code ec;
  // The local address must be read now: once the peer has reset the connection the socket
  // may no longer tell it, and the error texts that need it come after such failures.
  auto l = sock.local_endpoint(ec);
  if (!ec) local_ = l;
  if (!remote_) {
    auto r = sock.remote_endpoint(ec);
    if (!ec) remote_ = r;
  }
}

template <class S>
SocketStream<S>::~SocketStream() {
  // Let go of by its old thread and never taken up by a new one (the context that was to
  // resume the request that took it has ended): nothing else owns the descriptor.
  if (released_ && fd_ >= 0) ::close(fd_);
}

template <class S>
Error SocketStream<S>::opError(const char* op, const std::error_code& ec) const {
  std::string t = std::string(op) + " tcp " + localText() + "->" + remoteText() + ": ";
  if (closed_.load()) return Error(t + "use of closed network connection", ErrorKind::Closed);
  return Error(t + op + ": " + reasonOf(ec));
}

template <class S>
void SocketStream<S>::dropWait() {
  QUORVIA_ASSERT_STRAND(strand_);
  if (auto w = wait_.lock()) w->dropped = true;
}

template <class S>
auto SocketStream<S>::takeOver(ReadyWait& wait) {
  // Completed from the wait's handler, on the strand.
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(std::error_code)>(
      [&wait](auto handler) {
        using H = decltype(handler);
        struct Of final : TakeOver {
          explicit Of(H&& x) : h(std::move(x)) {}
          void complete(std::error_code e) override { std::move(h)(e); }
          H h;
        };
        wait.takenOver = makeRecycled<Of>(std::move(handler));
      },
      token);
}

template <class S>
std::optional<std::pair<std::error_code, std::size_t>> SocketStream<S>::receiveNow(std::span<char> buf) {
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n > 0) return std::pair<std::error_code, std::size_t>{{}, static_cast<std::size_t>(n)};
  if (n == 0) return std::pair<std::error_code, std::size_t>{asio::error::eof, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return std::pair<std::error_code, std::size_t>{std::error_code(errno, std::system_category()), 0};
}

template <class S>
asio::awaitable<Result<std::size_t>> SocketStream<S>::readSome(std::span<char> buf) {
  if (closed_.load()) co_return opError("read", {});
  if (auto ex = co_await asio::this_coro::executor; ex == asio::any_io_executor(strand_)) {
    // The usual case (the exchange and the idle watch run on the strand): no extra frame.
    QUORVIA_ASSERT_STRAND(strand_);
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      ReadyWait* wait = nullptr;
      if (auto w = wait_.lock(); w && w->dropped && !w->takenOver) wait = w.get();
      // Held by its pending operation only, not by this frame: a reference from here would
      // keep the wait, the read's handler in it and so this frame alive in a circle. A read
      // that may be cancelled on its own keeps asio's read, which honours that.
      if (wait) {
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.slot().is_connected()) wait = nullptr;
      }
      if (wait) {
        auto [ec] = co_await takeOver(*wait);
        if (ec) co_return readOutcome(ec, 0);
        // The bytes are taken with one direct receive; only "nothing there after all" falls
        // back to a read of asio's.
        if (auto got = receiveNow(buf)) co_return readOutcome(got->first, got->second);
      }
    }
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    co_return readOutcome(ec, n);
  }
  auto self = this->shared_from_this();
  // Named, not a temporary: the compiler destroys a lambda temporary in a co_await
  // expression twice, which would drop a reference that is still in use.
  auto op = [self, buf]() -> asio::awaitable<std::pair<std::error_code, std::size_t>> {
    QUORVIA_ASSERT_STRAND(self->strand_);
    if (self->closed_.load()) co_return std::pair<std::error_code, std::size_t>{asio::error::operation_aborted, 0};
    auto [e, k] = co_await self->s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::pair<std::error_code, std::size_t>{e, k};
  };
  auto [ec, n] = co_await onStrand(strand_, std::move(op));
  co_return readOutcome(ec, n);
}

template <class S>
Result<std::size_t> SocketStream<S>::readOutcome(const std::error_code& ec, std::size_t n) const {
  if (n > 0) return n;
  if (closed_.load()) return opError("read", ec);
  if (!ec || isEndOfStream(ec)) return Error::eof();
  return opError("read", ec);
}

template <class S>
bool SocketStream<S>::canSplice() const {
  return std::is_same_v<S, asio::ip::tcp::socket> && !closed_.load();
}

template <class S>
asio::awaitable<Result<std::size_t>> SocketStream<S>::spliceTo(int pipeFd, std::size_t max) {
  if (runningOn(strand_)) co_return co_await spliceHere(pipeFd, max);
  auto self = this->shared_from_this();
  // The hop needs a default-constructible result. Named, not a temporary (see readSome).
  auto op = [self, pipeFd, max]() -> asio::awaitable<std::optional<Result<std::size_t>>> {
    co_return co_await self->spliceHere(pipeFd, max);
  };
  auto r = co_await onStrand(strand_, std::move(op));
  co_return std::move(*r);
}

template <class S>
asio::awaitable<Result<std::size_t>> SocketStream<S>::spliceHere(int pipeFd, std::size_t max) {
  if constexpr (!std::is_same_v<S, asio::ip::tcp::socket>) {
    co_return opError("read", std::make_error_code(std::errc::operation_not_supported));
  } else {
    QUORVIA_ASSERT_STRAND(strand_);
    std::error_code ec;
    makeSpliceable(s_, ec);
    while (!ec) {
      if (closed_.load()) co_return opError("read", {});
      if (const std::size_t n = spliceNow(fd_, pipeFd, max, ec)) co_return n;
      if (ec) break;
      // A close meanwhile shuts the socket down, which ends the wait.
      std::tie(ec) = co_await s_.async_wait(asio::ip::tcp::socket::wait_read,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return readOutcome(ec, 0);
  }
}

template <class S>
asio::awaitable<Result<void>> SocketStream<S>::writeAll(std::span<const char> data) {
  if (closed_.load()) co_return opError("write", {});
  if (auto ex = co_await asio::this_coro::executor; ex == asio::any_io_executor(strand_)) {
    QUORVIA_ASSERT_STRAND(strand_);
    if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      std::error_code ec;
      data = data.subspan(sendNow(s_.native_handle(), data, ec));
      if (ec) co_return opError("write", ec);
      if (data.empty()) co_return Result<void>{};
    }
    auto [ec, k] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    (void)k;
    if (ec) co_return opError("write", ec);
    co_return Result<void>{};
  }
  auto self = this->shared_from_this();
  auto op = [self, data]() -> asio::awaitable<std::error_code> {
    QUORVIA_ASSERT_STRAND(self->strand_);
    if (self->closed_.load()) co_return asio::error::operation_aborted;
    auto [e, k] = co_await asio::async_write(self->s_, asio::buffer(data.data(), data.size()),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    (void)k;
    co_return e;
  };
  auto ec = co_await onStrand(strand_, std::move(op));
  if (ec) co_return opError("write", ec);
  co_return Result<void>{};
}

template <class S>
asio::awaitable<Result<void>> SocketStream<S>::shutdownSend() {
  if (closed_.load()) co_return opError("shutdown", {});
  auto self = this->shared_from_this();
  auto op = [self]() -> asio::awaitable<std::error_code> {
    std::error_code e;
    self->s_.lowest_layer().shutdown(asio::socket_base::shutdown_send, e);
    co_return e;
  };
  auto ec = co_await onStrand(strand_, std::move(op));
  if (ec) co_return opError("shutdown", ec);
  co_return Result<void>{};
}

template <class S>
asio::awaitable<void> SocketStream<S>::leaveThread() {
  QUORVIA_ASSERT_STRAND(strand_);
  // A TLS stream never moves (UpstreamConn::movable): its session's state is bound to the
  // event loop it began on.
  if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
    // Leaves this loop's reactor and ends a pending readiness wait (a dropped one too) with
    // "aborted". Its handler runs on this thread, in a later pass: the stream is not handed
    // on before it has let go of the wait. A stream closed here before (the idle watch saw
    // the server end it) has freed its descriptor, and the number may be another socket's
    // by now: there is nothing to hand on. One whose close is still on its way here lets it
    // arrive first, as the close frees this loop's socket.
    while (closed_.load() && !closeDone_) co_await asio::post(strand_, asio::use_awaitable);
    release();
    while (!wait_.expired()) co_await asio::post(strand_, asio::use_awaitable);
  }
  co_return;
}

template <class S>
bool SocketStream<S>::leaveNow() {
  QUORVIA_ASSERT_STRAND(strand_);
  if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
    if (!wait_.expired() || closed_.load()) return false;
    release();
    return true;
  }
  return false;
}

template <class S>
void SocketStream<S>::release() {
  if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
    std::error_code ec;
    released_ = s_.release(ec) >= 0 && !ec;
  }
}

template <class S>
void SocketStream<S>::joinThread(Strand to) {
  if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
    S moved(to);
    std::error_code ec;
    if (released_) moved.assign(local_ ? local_->protocol() : asio::ip::tcp::v4(), fd_, ec);
    released_ = false;
    s_ = std::move(moved);
    strand_ = std::move(to);
    if (ec && fd_ >= 0) {
      closed_.store(true);
      closeDone_ = true;
      // The new loop would not take the socket (no memory for its registration, say):
      // nothing owns the descriptor, so it ends here, and the exchange fails as on a closed
      // connection.
      ::close(fd_);
    }
  }
}

template <class S>
void SocketStream<S>::close() {
  if (closed_.exchange(true)) return;
  // The descriptor stays open until the strand frees it below, so this cannot hit a reused
  // descriptor number; shutting it down wakes every pending read and write at once.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  closeOnStrand();
}

template <class S>
void SocketStream<S>::closeIdle() {
  if (closed_.exchange(true)) return;
  // Asked only once closed_ is set: from then on nothing else frees the descriptor.
  int unacknowledged = 0;
  if (fd_ >= 0 && ::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) {
    // A zero linger time makes the close send a reset; dropping what the peer may still send
    // costs nothing on an idle connection. Shutting down only the receiving side wakes a
    // pending read (the idle watch) without the orderly end the linger is there to spare.
    const ::linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::shutdown(fd_, SHUT_RD);
  } else if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  }
  closeOnStrand();
}

template <class S>
void SocketStream<S>::closeOnStrand() {
  asio::post(strand_, [self = this->shared_from_this()] {
    QUORVIA_ASSERT_STRAND(self->strand_);
    std::error_code ec;
    self->s_.lowest_layer().close(ec);
    self->closeDone_ = true;
  });
}

template class SocketStream<asio::ip::tcp::socket>;
template class SocketStream<TlsSocket>;

}  // namespace quorvia
