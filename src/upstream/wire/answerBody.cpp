#include "upstream/wire/answerBody.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/recycled.h"
#include "codec/chunked.h"
#include "upstream/wire/gzipBody.h"

namespace quorvia {

namespace {

Error closedBodyError() { return Error("http: read on closed response body", ErrorKind::Closed); }

class EmptyBody final : public BodyReader {
 public:
  asio::awaitable<Result<std::size_t>> read(std::span<char>) override {
    if (closed_) co_return closedBodyError();
    co_return Error::eof();
  }
  asio::awaitable<Result<void>> close() override {
    closed_ = true;
    co_return Result<void>();
  }

 private:
  bool closed_ = false;
};

// What every framed body shares: the end/closed/failed states and the one call of the hook.
class FramedBody : public BodyReader {
 public:
  FramedBody(std::shared_ptr<BufferedReader> r, BodyEndHook hook)
      : r_(std::move(r)), hook_(std::move(hook)) {}

  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override {
    if (auto early = before(buf.size())) co_return std::move(*early);
    if (auto now = readBuffered(buf)) co_return after(std::move(*now));
    co_return after(co_await readSome(buf));
  }

  asio::awaitable<Result<std::size_t>> spliceInto(int pipeFd, std::size_t max) override {
    if (auto early = before(max)) co_return std::move(*early);
    co_return after(co_await spliceSome(pipeFd, max));
  }

  asio::awaitable<Result<void>> close() override {
    if (!closed_) {
      closed_ = true;
      settle(BodyEnd::ClosedEarly);
    }
    co_return Result<void>();
  }

 protected:
  // One step of the framing; Error::eof() at the body's end. A subclass that learns of the
  // end while returning data calls endReached().
  virtual asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) = 0;
  // The same step when it needs no wait (the bytes are buffered already, as a short answer's
  // body nearly always is), else nullopt: a read then costs no coroutine below this one.
  virtual std::optional<Result<std::size_t>> readBuffered(std::span<char> buf) {
    (void)buf;
    return std::nullopt;
  }
  // The same step into a pipe, for framings that splice (canSplice()).
  virtual asio::awaitable<Result<std::size_t>> spliceSome(int pipeFd, std::size_t max) {
    (void)pipeFd;
    (void)max;
    co_return Error("body cannot be spliced");
  }

  void endReached() {
    ended_ = true;
    settle(BodyEnd::Complete);
  }

  std::shared_ptr<BufferedReader> r_;

 private:
  // What a read or splice returns without touching the connection, if anything.
  std::optional<Result<std::size_t>> before(std::size_t want) const {
    if (closed_) return closedBodyError();
    if (failed_) return *failed_;
    if (ended_) return Error::eof();
    if (want == 0) return std::size_t{0};
    return std::nullopt;
  }

  // Settles the connection when a step ended the body or failed.
  Result<std::size_t> after(Result<std::size_t> n) {
    if (!n) {
      if (n.error().is(ErrorKind::Eof)) {
        ended_ = true;
        settle(BodyEnd::Complete);
      } else {
        failed_ = n.error();
        settle(BodyEnd::Failed);
      }
    }
    return n;
  }

  void settle(BodyEnd how) {
    if (settled_) return;
    settled_ = true;
    // From here on the connection may carry another exchange; this body must not touch it.
    r_.reset();
    if (hook_) {
      auto h = std::move(hook_);
      h(how);
    }
  }

  BodyEndHook hook_;
  bool ended_ = false;
  bool closed_ = false;
  bool settled_ = false;
  std::optional<Error> failed_;
};

class LengthBody final : public FramedBody {
 public:
  LengthBody(std::shared_ptr<BufferedReader> r, BodyEndHook hook, std::int64_t length)
      : FramedBody(std::move(r), std::move(hook)), remaining_(length) {}

 public:
  bool canSplice() const override { return remaining_ > 0 && r_ && r_->canSplice(); }

 protected:
  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override {
    if (remaining_ <= 0) co_return Error::eof();
    co_return counted(co_await r_->read(buf.first(allowed(buf.size()))));
  }

  std::optional<Result<std::size_t>> readBuffered(std::span<char> buf) override {
    if (remaining_ <= 0) return Error::eof();
    if (const std::size_t n = r_->copyBuffered(buf.first(allowed(buf.size())))) return counted(n);
    return std::nullopt;
  }

  asio::awaitable<Result<std::size_t>> spliceSome(int pipeFd, std::size_t max) override {
    if (remaining_ <= 0) co_return Error::eof();
    co_return counted(co_await r_->spliceTo(pipeFd, allowed(max)));
  }

 private:
  std::size_t allowed(std::size_t want) const {
    return static_cast<std::uint64_t>(remaining_) < want ? static_cast<std::size_t>(remaining_) : want;
  }

  Result<std::size_t> counted(Result<std::size_t> n) {
    if (!n) {
      if (n.error().is(ErrorKind::Eof)) return Error::unexpectedEof();
      return n;
    }
    remaining_ -= static_cast<std::int64_t>(*n);
    if (remaining_ == 0) endReached();
    return n;
  }

  std::int64_t remaining_;
};

class UntilCloseBody final : public FramedBody {
 public:
  using FramedBody::FramedBody;

 protected:
  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override {
    co_return co_await r_->read(buf);
  }
};

class ChunkedBody final : public FramedBody {
 public:
  ChunkedBody(std::shared_ptr<BufferedReader> r, BodyEndHook hook,
              std::shared_ptr<HeaderMap> announced, const ChunkedLimits& limits)
      : FramedBody(std::move(r), std::move(hook)), announced_(std::move(announced)), dec_(limits) {}

  const HeaderMap* trailers() const override { return dec_.done() ? &dec_.trailers() : nullptr; }

 protected:
  asio::awaitable<Result<std::size_t>> readSome(std::span<char> buf) override {
    if (pending_) co_return *pending_;
    for (;;) {
      if (dec_.done()) {
        fillTrailers();
        co_return Error::eof();
      }
      if (r_->bufferedSize() == 0) {
        auto f = co_await r_->fill();
        if (!f) {
          if (f.error().is(ErrorKind::Eof)) co_return dec_.eofError();
          co_return f.error();
        }
        continue;
      }
      auto out = dec_.decode(r_->buffered(), buf.size());
      if (!out) co_return out.error();
      const std::size_t n = out->data.size();
      if (n) std::memcpy(buf.data(), out->data.data(), n);
      r_->consume(out->consumed);
      if (n == 0) continue;

      // Step over the framing that is already buffered, so that the end of the body is known
      // (and the connection released) without another read.
      if (r_->bufferedSize() > 0) {
        auto step = dec_.decode(r_->buffered(), 0);
        if (step) {
          r_->consume(step->consumed);
        } else {
          pending_ = step.error();
        }
      }
      if (dec_.done()) {
        fillTrailers();
        endReached();
      }
      co_return n;
    }
  }

 private:
  // Every field received goes into the announced map, announced or not; names that were
  // announced but never sent keep their empty placeholder, so the map never holds fewer
  // names than were announced.
  void fillTrailers() {
    if (filled_) return;
    filled_ = true;
    if (!announced_) return;
    for (const auto& f : dec_.trailers()) announced_->setValues(f.name, f.values);
  }

  std::shared_ptr<HeaderMap> announced_;
  ChunkedDecoder dec_;
  std::optional<Error> pending_;
  bool filled_ = false;
};

}  // namespace

std::shared_ptr<BodyReader> makeEmptyBody() { return makeRecycled<EmptyBody>(); }

void attachAnswerBody(AnswerHead& head, std::shared_ptr<BufferedReader> reader, BodyEndHook hook,
                      bool gzipAsked, const WireLimits& limits) {
  Answer& a = head.answer;
  const bool hasBody = !(head.framing == BodyFraming::None ||
                         (head.framing == BodyFraming::Length && head.bodyLength == 0));
  switch (hasBody ? head.framing : BodyFraming::None) {
    case BodyFraming::None:
      a.body = makeEmptyBody();
      break;
    case BodyFraming::Length:
      a.body = makeRecycled<LengthBody>(std::move(reader), std::move(hook), head.bodyLength);
      break;
    case BodyFraming::UntilClose:
      a.body = makeRecycled<UntilCloseBody>(std::move(reader), std::move(hook));
      break;
    case BodyFraming::Chunked:
      a.body = makeRecycled<ChunkedBody>(std::move(reader), std::move(hook), a.trailer,
                                             limits.chunked);
      break;
  }
  undoTransparentGzip(a, gzipAsked, hasBody);
}

}  // namespace quorvia
