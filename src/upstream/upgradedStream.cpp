/*
 * Serves reads after a protocol switch, draining the early bytes before touching the connection,
 * and adapts a byte stream to the body interface.
 */
#include "upstream/upgradedStream.h"

#include <algorithm>
#include <cstring>

namespace quorvia {

asio::awaitable<Result<std::size_t>> UpgradedStream::readSome(std::span<char> buf) {
  if (earlyPos_ < early_.size()) {
    // One read never mixes both sources: 10 early bytes and a 4-byte buffer give 4, 4, 2, then the
    // connection's data.
    std::size_t n = std::min(buf.size(), early_.size() - earlyPos_);
    std::memcpy(buf.data(), early_.data() + earlyPos_, n);
    earlyPos_ += n;
    if (earlyPos_ == early_.size()) {
      early_.clear();
      earlyPos_ = 0;
    }
    co_return n;
  }
  co_return co_await conn_->readSome(buf);
}

namespace {

class StreamBody final : public BodyReader {
 public:
  explicit StreamBody(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    if (closed_) co_return Error("http: read on closed response body", ErrorKind::Closed);
    co_return co_await s_->readSome(buf);
  }
  asio::awaitable<Result<void>> close() override {
    // Set before the stream closes, so later reads report Closed rather than the stream's own
    // error.
    closed_ = true;
    s_->close();
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<ByteStream> s_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<BodyReader> bodyOverStream(std::shared_ptr<ByteStream> s) {
  return std::make_shared<StreamBody>(std::move(s));
}

}  // namespace quorvia
