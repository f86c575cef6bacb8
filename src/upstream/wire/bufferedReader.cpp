#include "upstream/wire/bufferedReader.h"

#include <algorithm>
#include <cstring>

namespace quorvia {

BufferedReader::BufferedReader(std::shared_ptr<ByteStream> stream, std::size_t bufferSize)
    : stream_(std::move(stream)), buf_(bufferSize), cap_(bufferSize) {}

void BufferedReader::consume(std::size_t n) {
  start_ += std::min(n, end_ - start_);
  // An emptied buffer restarts at offset 0, which gives the next fill() the whole capacity without
  // a memmove.
  if (start_ == end_) start_ = end_ = 0;
}

asio::awaitable<Result<std::size_t>> BufferedReader::readStream(std::span<char> into) {
  if (limit_ == 0) co_return Error(std::string(kReadLimitExceeded));
  // The cap keeps limit_ from falling below 0, where it would mean no limit: with 10 bytes left, a
  // read into 4096 asks for 10 and leaves 0 at the lowest.
  if (limit_ > 0 && static_cast<std::uint64_t>(limit_) < into.size()) {
    into = into.first(static_cast<std::size_t>(limit_));
  }
  auto r = co_await stream_->readSome(into);
  if (!r) {
    if (r.error().is(ErrorKind::Eof)) eofSeen_ = true;
    co_return r;
  }
  if (limit_ > 0) limit_ -= static_cast<std::int64_t>(*r);
  co_return r;
}

asio::awaitable<Result<std::size_t>> BufferedReader::fill() {
  // With start_ 3000 and end_ 4096, the 1096 unread bytes move to the front and 3000 become free.
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) co_return std::size_t{0};
  auto r = co_await readStream(std::span<char>(buf_.get() + end_, cap_ - end_));
  if (r) end_ += *r;
  co_return r;
}

asio::awaitable<Result<std::span<const char>>> BufferedReader::peek(std::size_t n) {
  // More than the capacity can never be buffered; without this the loop would spin on a full
  // buffer, where fill() returns 0.
  n = std::min(n, cap_);
  while (bufferedSize() < n) {
    auto r = co_await fill();
    if (!r) co_return r.error();
  }
  co_return buffered();
}

asio::awaitable<Result<std::string_view>> BufferedReader::readLine() {
  longLine_.clear();
  bool any = false;
  for (;;) {
    auto avail = buffered();
    if (!avail.empty()) {
      any = true;
      const void* nl = std::memchr(avail.data(), '\n', avail.size());
      if (nl) {
        const std::size_t len = static_cast<const char*>(nl) - avail.data();
        std::string_view line;
        if (longLine_.empty()) {
          line = std::string_view(avail.data(), len);
          consume(len + 1);
          // The view stays valid: consume() only moves indexes, and the buffer is not
          // touched again until the next call.
        } else {
          longLine_.append(avail.data(), len);
          consume(len + 1);
          line = longLine_;
        }
        // Done only on the joined line, so a CR that ended one fill and the LF that starts the
        // next still count as one line end.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        co_return line;
      }
      // The line is longer than what is buffered: keep what we have and read on.
      longLine_.append(avail.data(), avail.size());
      consume(avail.size());
    }
    auto r = co_await fill();
    if (!r) {
      if (r.error().is(ErrorKind::Eof) && any) co_return Error::unexpectedEof();
      co_return r.error();
    }
  }
}

asio::awaitable<Result<std::size_t>> BufferedReader::read(std::span<char> out) {
  if (out.empty()) co_return std::size_t{0};
  if (bufferedSize() == 0) {
    // Large reads skip the copy through the buffer.
    if (out.size() >= cap_) co_return co_await readStream(out);
    auto r = co_await fill();
    if (!r) co_return r;
  }
  co_return copyBuffered(out);
}

std::size_t BufferedReader::copyBuffered(std::span<char> out) {
  const std::size_t n = std::min(out.size(), bufferedSize());
  if (n == 0) return 0;
  std::memcpy(out.data(), buf_.get() + start_, n);
  consume(n);
  return n;
}

asio::awaitable<Result<std::size_t>> BufferedReader::spliceTo(int pipeFd, std::size_t max) {
  auto r = co_await stream_->spliceTo(pipeFd, max);
  if (!r && r.error().is(ErrorKind::Eof)) eofSeen_ = true;
  co_return r;
}

std::string BufferedReader::takeBuffered() {
  std::string s(buf_.get() + start_, end_ - start_);
  start_ = end_ = 0;
  return s;
}

}  // namespace quorvia
