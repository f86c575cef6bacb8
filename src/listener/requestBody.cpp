#include "listener/requestBody.h"

#include <algorithm>

#include "listener/clientAnswer.h"
#include "listener/clientConnection.h"

namespace quorvia {

namespace {
const Error kReadAfterClose("http: invalid Read on closed Body", ErrorKind::Closed);
// The most a chunked body's read takes from the socket into the read buffer at once.
constexpr std::size_t kLargestFill = 32768;
}

RequestBody::RequestBody(ExchangeLink conn, std::int64_t length,
                         bool chunked, bool closeWanted, std::shared_ptr<HeaderMap> declaredTrailer)
    : conn_(std::move(conn)),
      remaining_(chunked ? 0 : std::max<std::int64_t>(length, 0)),
      chunked_(chunked),
      closeWanted_(closeWanted),
      declaredTrailer_(std::move(declaredTrailer)) {
  if (chunked_) decoder_.emplace();
  if (!chunked_ && remaining_ == 0) sawEof_ = true;
}

const HeaderMap* RequestBody::trailers() const {
  if (!decoder_ || !decoder_->done() || decoder_->trailers().empty()) return nullptr;
  return &decoder_->trailers();
}

asio::awaitable<Result<std::size_t>> RequestBody::read(std::span<char> buf) {
  // Not a coroutine: on the strand already, the caller awaits readOnStrand's frame alone.
  return conn_.onStrand([this, buf]() { return readOnStrand(buf); });
}

asio::awaitable<Result<void>> RequestBody::close() {
  return conn_.onStrand([this]() { return closeOnStrand(); });
}

asio::awaitable<Result<std::size_t>> RequestBody::readOnStrand(std::span<char> buf) {
  auto g = co_await mu_.lock();
  if (closed_) co_return kReadAfterClose;
  if (auto a = continueAnswer_.lock()) {
    continueAnswer_.reset();
    co_await a->sendAutoContinue();
  }
  co_return co_await readBody(buf);
}

Error RequestBody::failRead(const Error& e, const Error& atEnd) {
  // The client's stream ending before the body does is the body's own error.
  failed_ = e.is(ErrorKind::Eof) ? atEnd : e;
  return *failed_;
}

void RequestBody::reachedEnd() {
  sawEof_ = true;
  if (bgAtEnd_) conn_.bodyAtEnd();
}

asio::awaitable<Result<std::size_t>> RequestBody::readBody(std::span<char> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (sawEof_) co_return Error::eof();
  if (failed_) co_return *failed_;

  // Reads of at least a read buffer's size past the read buffer, straight into `buf`: a large
  // piece of body costs one read and no copy. Never past the body's bytes.
  const std::size_t direct = conn_.limits().readBuffer;
  if (!chunked_) {
    const std::size_t want = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(remaining_));
    const bool straight = conn_.buffered().empty() && want >= direct;
    std::size_t n = 0;
    if (straight) {
      auto r = co_await conn_.readDirect(buf.first(want));
      if (!r) co_return failRead(r.error(), Error::unexpectedEof());
      n = *r;
    } else {
      if (conn_.buffered().empty()) {
        auto r = co_await conn_.fill(direct);
        if (!r) co_return failRead(r.error(), Error::unexpectedEof());
      }
      auto b = conn_.buffered();
      n = std::min(want, b.size());
      std::copy_n(b.data(), n, buf.data());
      conn_.consume(n);
    }
    remaining_ -= static_cast<std::int64_t>(n);
    if (remaining_ == 0) reachedEnd();
    co_return n;
  }

  // One read gives what the read buffer holds, across the client's chunks, up to buf.size();
  // it waits for the socket only while it has nothing. Data that has yet to come, a whole
  // piece of it inside the current chunk, is read straight into `buf`; else the read buffer
  // is filled with as much as the piece may take.
  const std::size_t fillSize = std::max(direct, std::min(buf.size(), kLargestFill));
  std::size_t got = 0;
  for (;;) {
    auto in = conn_.buffered();
    if (in.empty()) {
      if (got > 0) co_return got;
      if (decoder_->dataAhead() >= buf.size() && buf.size() >= direct) {
        auto r = co_await conn_.readDirect(buf);
        if (!r) co_return failRead(r.error(), decoder_->eofError());
        decoder_->tookData(*r);
        co_return *r;
      }
      auto r = co_await conn_.fill(fillSize);
      if (!r) co_return failRead(r.error(), decoder_->eofError());
      continue;
    }
    auto r = decoder_->decode(std::span<const char>(in.data(), in.size()), buf.size() - got);
    if (!r) {
      // Bytes already taken stay the caller's: the failure comes with the next read.
      failed_ = r.error();
      if (got > 0) co_return got;
      co_return *failed_;
    }
    const std::size_t n = r->data.size();
    std::copy_n(r->data.data(), n, buf.data() + got);
    got += n;
    conn_.consume(r->consumed);
    if (!decoder_->done() && !conn_.buffered().empty()) {
      // Step over framing already here, so that the end of the body is seen at once.
      auto rest = conn_.buffered();
      auto f = decoder_->decode(std::span<const char>(rest.data(), rest.size()), 0);
      if (f) conn_.consume(f->consumed);
    }
    if (decoder_->done()) {
      if (declaredTrailer_) {
        for (const auto& f : decoder_->trailers()) declaredTrailer_->setValues(f.name, f.values);
      }
      reachedEnd();
      if (got == 0) co_return Error::eof();
      co_return got;
    }
    if (got == buf.size()) co_return got;
  }
}

// Goes through readBody, not read(), because the callers already hold mu_ and would wait for
// themselves. With a limit of 5000, the first round asks for at most 4096 bytes and, if it gets
// them all, the second for at most 904.
asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> RequestBody::drop(
    std::int64_t limit) {
  char scratch[4096];
  std::int64_t total = 0;
  while (total < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(limit - total, sizeof scratch));
    auto r = co_await readBody(std::span<char>(scratch, want));
    if (!r) co_return std::pair{total, std::optional<Error>(r.error())};
    total += static_cast<std::int64_t>(*r);
  }
  co_return std::pair{total, std::optional<Error>()};
}

asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> RequestBody::discard(
    std::int64_t limit) {
  co_return co_await onStrand(
      conn_.strand(), [this, limit]() -> asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> {
        auto g = co_await mu_.lock();
        if (closed_) co_return std::pair{std::int64_t{0}, std::optional<Error>(kReadAfterClose)};
        if (auto a = continueAnswer_.lock()) {
          continueAnswer_.reset();
          co_await a->sendAutoContinue();
        }
        co_return co_await drop(limit);
      });
}

bool RequestBody::closeIfRead() {
  if (closed_ || sawEof_) closed_ = true;
  return closed_;
}

bool RequestBody::tryClose() {
  if (!runningOn(conn_.strand())) return false;
  auto g = mu_.tryLock();
  return g && closeIfRead();
}

asio::awaitable<Result<void>> RequestBody::closeOnStrand() {
  auto g = co_await mu_.lock();
  if (closeIfRead()) co_return Result<void>();
  Result<void> result;
  const std::int64_t limit = conn_.limits().drainLimit;
  if (continue_ == Continue::Awaited) {
    // The client waits for "100 Continue" before it sends the body, and will not get it now:
    // reading would only wait for bytes that never come. The answer closes the connection.
  } else if (closeWanted_ && !chunked_) {
    // The connection closes after this request: nothing more to read.
  } else if (!chunked_ && remaining_ > limit) {
    closedEarly_ = true;
  } else {
    auto [n, err] = co_await drop(limit);
    if (n == limit) closedEarly_ = true;
    if (err && !err->is(ErrorKind::Eof)) result = *err;
  }
  closed_ = true;
  co_return result;
}

}  // namespace quorvia
