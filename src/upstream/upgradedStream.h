#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/stream.h"

namespace quorvia {

// The upstream side of a protocol switch: reads give first the bytes the connection had
// already taken in behind the 101 head, then what arrives on the connection; writes go
// straight to it; closing closes the connection.
class UpgradedStream final : public ByteStream {
 public:
  UpgradedStream(std::shared_ptr<ByteStream> conn, std::string early)
      : conn_(std::move(conn)), early_(std::move(early)) {}

  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override;
  asio::awaitable<Result<void>> writeAll(std::span<const char> data) override {
    return conn_->writeAll(data);
  }
  asio::awaitable<Result<void>> shutdownSend() override { return conn_->shutdownSend(); }
  void close() override { conn_->close(); }
  asio::any_io_executor executor() override { return conn_->executor(); }

 private:
  std::shared_ptr<ByteStream> conn_;
  std::string early_;
  std::size_t earlyPos_ = 0;
};

// The same stream seen as an answer body (read and close).
std::shared_ptr<BodyReader> bodyOverStream(std::shared_ptr<ByteStream> s);

}  // namespace quorvia
