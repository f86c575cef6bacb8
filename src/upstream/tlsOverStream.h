#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/ssl/stream.hpp>

#include "common/error.h"
#include "http/cancelSignal.h"
#include "http/stream.h"
#include "upstream/netStream.h"
#include "upstream/tlsClient.h"

namespace quorvia {

// A ByteStream seen as an asio stream, so that asio's TLS engine (the one every direct TLS
// connection uses) runs over it unchanged: over a TLS connection to an HTTPS proxy, that is
// TLS inside TLS. Each operation is a coroutine on the strand that awaits the ByteStream; a
// cancellation of the operation reaches the ByteStream's pending read or write. Holds the
// ByteStream's last failure, whose text says more than the error code asio passes on.
class ByteStreamLayer {
 public:
  using executor_type = Strand;
  using lowest_layer_type = ByteStreamLayer;

  ByteStreamLayer(std::shared_ptr<ByteStream> below, Strand strand)
      : below_(std::move(below)), strand_(std::move(strand)) {}

  executor_type get_executor() const noexcept { return strand_; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { start(read(b), std::move(handler)); }, token,
        firstBuffer<asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { start(write(b), std::move(handler)); }, token,
        firstBuffer<asio::const_buffer>(buffers));
  }

  ByteStream& below() { return *below_; }
  const std::optional<Error>& lastError() const { return lastError_; }

 private:
  using Outcome = std::pair<std::error_code, std::size_t>;

  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // Completes `handler` with the coroutine's outcome; the handler's cancellation slot and
  // executor stay its own.
  template <class Handler>
  void start(asio::awaitable<Outcome> op, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, strand_);
    asio::co_spawn(strand_, std::move(op),
                   asio::bind_cancellation_slot(
                       slot, asio::bind_executor(ex, [h = std::move(handler)](std::exception_ptr e, Outcome o) mutable {
                         if (e) o = Outcome{asio::error::operation_aborted, 0};
                         std::move(h)(o.first, o.second);
                       })));
  }

  asio::awaitable<Outcome> read(asio::mutable_buffer b);
  asio::awaitable<Outcome> write(asio::const_buffer b);
  std::error_code note(const Error& e);

  std::shared_ptr<ByteStream> below_;
  Strand strand_;
  std::optional<Error> lastError_;
};

// TLS with a server over another byte stream, with the settings and error texts of every
// TLS connection (tlsClient.h). Like a TLS socket stream, every operation runs on the strand
// whichever executor the caller is on, and close() is safe from any thread: it closes the
// stream below, which ends pending operations.
class TlsOverStream final : public ByteStream, public std::enable_shared_from_this<TlsOverStream> {
 public:
  // `pathText` names the path in error texts, e.g. "LOCAL->REMOTE" of the connection below.
  TlsOverStream(std::shared_ptr<ByteStream> below, asio::ssl::context& ctx, Strand strand,
                std::string pathText);

  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override;
  asio::awaitable<Result<void>> writeAll(std::span<const char> data) override;
  asio::awaitable<Result<void>> shutdownSend() override;
  void close() override;
  void closeIdle() override;
  asio::any_io_executor executor() override { return strand_; }

  // The client handshake for `host`, on the strand; ends with the cancellation's error when
  // `cancel` fires. The caller closes the stream after a failure.
  asio::awaitable<Result<void>> handshake(std::string host, std::shared_ptr<CancelSignal> cancel);

 private:
  Error opError(const char* op, const std::error_code& ec) const;

  asio::ssl::stream<ByteStreamLayer> tls_;
  Strand strand_;
  std::string pathText_;
  std::atomic<bool> closed_{false};
};

}  // namespace quorvia
