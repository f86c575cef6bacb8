#include "upstream/wire/bufferedWriter.h"

#include "common/spareBuffers.h"

namespace quorvia {

BufferedWriter::BufferedWriter(std::shared_ptr<ByteStream> stream, std::size_t bufferSize)
    : stream_(std::move(stream)), capacity_(bufferSize) {
  spare::takeString(buf_, capacity_);
  buf_.reserve(capacity_);
}

BufferedWriter::~BufferedWriter() { spare::giveString(buf_); }

asio::awaitable<Result<void>> BufferedWriter::writeOut(std::span<const char> data) {
  if (data.empty()) co_return Result<void>();
  auto r = co_await stream_->writeAll(data);
  if (r) written_ += data.size();
  co_return r;
}

asio::awaitable<Result<void>> BufferedWriter::write(std::span<const char> data) {
  while (!data.empty()) {
    if (buf_.size() >= capacity_) {  // filled in place beyond its size
      if (auto r = co_await flush(); !r) co_return r;
    }
    if (buf_.empty() && data.size() >= capacity_) co_return co_await writeOut(data);
    const std::size_t n = std::min(data.size(), capacity_ - buf_.size());
    buf_.append(data.data(), n);
    data = data.subspan(n);
    if (buf_.size() == capacity_) {
      if (auto r = co_await flush(); !r) co_return r;
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> BufferedWriter::flush() {
  if (buf_.empty()) co_return Result<void>();
  // Straight to the stream rather than through writeOut: every request head goes out here, and
  // a coroutine less in between is a frame less per request.
  auto r = co_await stream_->writeAll(std::span<const char>(buf_.data(), buf_.size()));
  if (r) written_ += buf_.size();
  buf_.clear();
  co_return r;
}

}  // namespace quorvia
