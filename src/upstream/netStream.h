#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "common/error.h"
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
  asio::any_io_executor executor() override { return strand_; }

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

  S s_;
  Strand strand_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};
  // Kept as addresses: they are formatted only for an error text.
  std::optional<asio::ip::tcp::endpoint> local_;
  std::optional<asio::ip::tcp::endpoint> remote_;
};

using TcpStream = SocketStream<asio::ip::tcp::socket>;
using TlsStream = SocketStream<TlsSocket>;

extern template class SocketStream<asio::ip::tcp::socket>;
extern template class SocketStream<TlsSocket>;

}  // namespace quorvia
