#include "forwarding/bodyCopy.h"

#include <memory>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/logInit.h"
#include "common/spareBuffers.h"
#include "common/splicePipe.h"
#include "http/byteClasses.h"
#include "http/quote.h"
#include "forwarding/streamingWriter.h"

namespace quorvia {

namespace {

// The media type of a Content-Type value: before any parameters, without surrounding white
// space, still in the value's own case.
std::string_view mediaType(std::string_view contentType) {
  auto semi = contentType.find(';');
  std::string_view t = contentType.substr(0, semi);
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = t.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

bool isCancellation(const Error& e, const CancelSignal& cancel) {
  // A cancelled exchange may surface as whatever its closed connection reports, so the signal
  // itself is the authority, not only the error's kind.
  return e.is(ErrorKind::Canceled) || cancel.fired();
}

// The outcome of a read that returned no bytes: success at the end of the body, else the error,
// logged unless the exchange was cancelled.
Result<void> readEnded(const Error& e, const CancelSignal& cancel) {
  if (e.is(ErrorKind::Eof)) return Result<void>();
  if (!isCancellation(e, cancel)) {
    // The text may carry the upstream server's bytes (a malformed trailer line, say).
    Printf(fmt::format("forwarding: read error during body copy: {}", logText(e.text())));
  }
  return e;
}

// Copies piece by piece until the body ends, or until `handOver()`, asked after each piece
// written, says the rest goes another way.
template <class WritePiece, class HandOver>
asio::awaitable<Result<void>> copyLoop(BodyReader& body, const CancelSignal& cancel,
                                       std::size_t bufferSize, WritePiece writePiece, HandOver handOver) {
  // Not zero-filled: every byte written out was read in first.
  const spare::Block block(bufferSize);
  char* const buf = block.get();
  while (true) {
    auto r = co_await body.read(std::span<char>(buf, bufferSize));
    if (!r.ok()) co_return readEnded(r.error(), cancel);
    const std::span<const char> piece(buf, *r);
    auto w = co_await writePiece(piece);
    if (!w.ok()) co_return w.error();
    // A writer that counts what it took must have taken the whole piece.
    if constexpr (!std::is_same_v<decltype(w), Result<void>>) {
      if (*w < piece.size()) co_return Error("short write");
    }
    if (handOver()) co_return Result<void>();
  }
}

constexpr auto kNever = [] { return false; };

// Moves the rest of the body from the upstream socket to the client's through `pipe`, inside
// the kernel: the bytes never enter this process.
asio::awaitable<Result<void>> spliceRest(AnswerWriter& w, BodyReader& body, const CancelSignal& cancel,
                                         SplicePipe& pipe) {
  while (true) {
    auto r = co_await body.spliceInto(pipe.writeEnd(), pipe.capacity());
    if (!r) co_return readEnded(r.error(), cancel);
    pipe.filled(*r);
    auto written = co_await w.writeFromPipe(pipe.readEnd(), *r);
    if (!written) co_return written;
    pipe.drained(*r);
  }
}

// A large body that passes unchanged: the first pieces go the usual way (they decide the head,
// and what came with the upstream head is already in memory), the rest through a pipe as soon
// as both ends allow it.
asio::awaitable<Result<void>> copyBulk(AnswerWriter& w, BodyReader& body, const CancelSignal& cancel,
                                       std::size_t bufferSize) {
  std::optional<SplicePipe> pipe;
  bool asked = false;  // for a pipe: once per body, which copies on when there is none
  auto handOver = [&] {
    if (asked || !w.takesPipe() || !body.canSplice()) return false;
    asked = true;
    auto taken = SplicePipe::take();
    if (taken) pipe.emplace(std::move(*taken));
    return pipe.has_value();
  };
  auto copied = co_await copyLoop(body, cancel, bufferSize,
                                  [&w](std::span<const char> piece) { return w.write(piece); }, handOver);
  if (!copied || !pipe) co_return copied;
  co_return co_await spliceRest(w, body, cancel, *pipe);
}

asio::awaitable<Result<void>> copyStreamed(AnswerWriter& w, BodyReader& body,
                                           const CancelSignal& cancel, std::size_t bufferSize) {
  using namespace asio::experimental::awaitable_operators;
  StreamingWriter sw(w, co_await asio::this_coro::executor);
  auto copy = [&]() -> asio::awaitable<Result<void>> {
    auto r = co_await copyLoop(body, cancel, bufferSize,
                               [&sw](std::span<const char> piece) { return sw.writePiece(piece); }, kNever);
    co_await sw.stop();
    co_return r;
  };
  // Both run to their end before the writer goes away: a late head flush finds nothing to do.
  co_return co_await (sw.flushHeadSoon() && copy());
}

}  // namespace

bool isStreamedAnswer(const HeaderMap& answerHeader, std::int64_t contentLength) {
  if (equalsIgnoreCase(mediaType(answerHeader.get("Content-Type")), "text/event-stream")) return true;
  return contentLength < 0;
}

asio::awaitable<Result<void>> copyAnswerBody(AnswerWriter& w, BodyReader& body, bool streamed, bool bulk,
                                             const CancelSignal& cancel, std::size_t bufferSize) {
  // Not a coroutine itself, nor is the piece writer of a plain copy: the loop awaits the
  // answer's write directly.
  if (streamed) return copyStreamed(w, body, cancel, bufferSize);
  if (bulk) return copyBulk(w, body, cancel, bufferSize);
  return copyLoop(body, cancel, bufferSize, [&w](std::span<const char> piece) { return w.write(piece); },
                  kNever);
}

}  // namespace quorvia
