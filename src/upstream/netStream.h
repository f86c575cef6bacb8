#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "common/error.h"
#include "common/recycled.h"
#include "common/strand.h"
#include "http/stream.h"
#include "http/endpointText.h"

namespace quorvia {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// The system's reason text for an error code, first letter in lower case.
std::string reasonOf(const std::error_code& ec);

// An upstream connection's byte stream: TCP or TLS over TCP. Every operation runs on the
// connection's strand whichever executor the caller is on, because the answer body is read
// on the caller's strand while the connection's own coroutines use the same socket (and a TLS
// session is not safe for use from two threads). close() is safe from any thread: it shuts the
// socket down at once, which makes pending operations fail, and frees it on the strand.
template <class S>
class SocketStream final : public ByteStream,
                           public std::enable_shared_from_this<SocketStream<S>> {
 public:
  // `remote`: the peer's address when the caller knows it (the dial does), else it is asked for.
  SocketStream(S s, Strand strand, std::optional<asio::ip::tcp::endpoint> remote = std::nullopt);
  ~SocketStream() override;

  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override;
  asio::awaitable<Result<void>> writeAll(std::span<const char> data) override;
  asio::awaitable<Result<void>> shutdownSend() override;
  void close() override;
  void closeIdle() override;
  asio::any_io_executor executor() override { return strand_; }
  // Plain TCP only; on the strand whichever executor the caller is on, like readSome.
  bool canSplice() const override;
  asio::awaitable<Result<std::size_t>> spliceTo(int pipeFd, std::size_t max) override;

  // Plain TCP only, on the strand. A readiness wait: `onReady` runs when bytes or the end
  // arrive (or with the error that ended the wait), unless dropWait() came first. A dropped
  // wait stays pending, and the next readSome takes it over instead of a read of its own:
  // the wait completes first when the bytes come, and would otherwise push the read's
  // completion to a later pass of the event loop.
  template <class F>
  void waitReadable(F onReady);
  void dropWait();

  // Plain TCP only. Taking the connection to another thread's event loop: leaveThread() on the
  // strand, with nothing pending on the socket but a readiness wait, which it ends; then
  // joinThread() on the thread of `to`, which becomes the strand. The descriptor stays open
  // throughout, and no handler of the old thread touches the stream after leaveThread(). A
  // stream already closed on its old thread arrives closed, without a descriptor.
  asio::awaitable<void> leaveThread();
  // leaveThread() at once, when neither a readiness wait nor a close is pending; false (and
  // nothing done) else.
  bool leaveNow();
  void joinThread(Strand to);

  bool closed() const { return closed_.load(); }
  const Strand& strand() const { return strand_; }
  // Only on the strand.
  S& socket() { return s_; }
  // "ADDR:PORT" of each end, as error texts show them.
  std::string localText() const { return local_ ? endpointText(*local_) : std::string(); }
  std::string remoteText() const { return remote_ ? endpointText(*remote_) : std::string(); }

 private:
  Error opError(const char* op, const std::error_code& ec) const;
  Result<std::size_t> readOutcome(const std::error_code& ec, std::size_t n) const;
  // What completes a read that took a readiness wait over.
  struct TakeOver {
    virtual ~TakeOver() = default;
    virtual void complete(std::error_code ec) = 0;
  };
  // A readiness wait, owned by its pending operation: a context destroyed with the wait
  // pending then also destroys the handler of a read that took it over, as it does for its
  // own operations.
  struct ReadyWait {
    bool dropped = false;
    std::shared_ptr<TakeOver> takenOver;
  };
  // Waits for the completion of `wait`, which this read takes over.
  auto takeOver(ReadyWait& wait);
  asio::awaitable<Result<std::size_t>> spliceHere(int pipeFd, std::size_t max);
  // A receive that does not wait: none when there is nothing to take.
  std::optional<std::pair<std::error_code, std::size_t>> receiveNow(std::span<char> buf);
  // Frees the socket on the strand, after close() or closeIdle() has woken what waits on it.
  void closeOnStrand();
  // Takes the socket out of this loop's reactor, the descriptor staying open (released_).
  void release();

  S s_;
  Strand strand_;
  int fd_ = -1;
  bool released_ = false;  // leaveThread let go of a live descriptor, for joinThread to take
  std::atomic<bool> closed_{false};
  bool closeDone_ = false;  // on the strand: closeOnStrand has freed the socket
  // Kept as addresses: they are formatted only for an error text.
  std::optional<asio::ip::tcp::endpoint> local_;
  std::optional<asio::ip::tcp::endpoint> remote_;
  // The latest readiness wait while it is pending; the pending operation owns it.
  std::weak_ptr<ReadyWait> wait_;
};

template <class S>
template <class F>
void SocketStream<S>::waitReadable(F onReady) {
  static_assert(std::is_same_v<S, asio::ip::tcp::socket>, "a readiness wait is for plain TCP");
  auto wait = makeRecycled<ReadyWait>();
  wait_ = wait;
  s_.async_wait(asio::ip::tcp::socket::wait_read,
                asio::bind_executor(strand_, [self = this->shared_from_this(), wait = std::move(wait),
                                              f = std::move(onReady)](std::error_code ec) mutable {
                  if (self->wait_.lock() == wait) self->wait_.reset();
                  if (!wait->dropped) {
                    f(ec);
                  } else if (auto t = std::move(wait->takenOver)) {
                    t->complete(ec);
                  }
                }));
}

using TcpStream = SocketStream<asio::ip::tcp::socket>;
using TlsStream = SocketStream<TlsSocket>;

extern template class SocketStream<asio::ip::tcp::socket>;
extern template class SocketStream<TlsSocket>;

}  // namespace quorvia
