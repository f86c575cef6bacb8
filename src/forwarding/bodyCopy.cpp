#include "forwarding/bodyCopy.h"

#include <memory>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/logInit.h"
#include "common/spareBuffers.h"
#include "http/byteClasses.h"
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

template <class WritePiece>
asio::awaitable<Result<void>> copyLoop(BodyReader& body, const CancelSignal& cancel,
                                       std::size_t bufferSize, WritePiece writePiece) {
  // Not zero-filled: every byte written out was read in first.
  const spare::Block block(bufferSize);
  char* const buf = block.get();
  while (true) {
    auto r = co_await body.read(std::span<char>(buf, bufferSize));
    if (!r.ok()) {
      const Error& e = r.error();
      if (e.is(ErrorKind::Eof)) co_return Result<void>();
      if (!isCancellation(e, cancel)) {
        Printf(fmt::format("forwarding: read error during body copy: {}", e.text()));
      }
      co_return e;
    }
    const std::span<const char> piece(buf, *r);
    auto w = co_await writePiece(piece);
    if (!w.ok()) co_return w.error();
    // A writer that counts what it took must have taken the whole piece.
    if constexpr (!std::is_same_v<decltype(w), Result<void>>) {
      if (*w < piece.size()) co_return Error("short write");
    }
  }
}

asio::awaitable<Result<void>> copyStreamed(AnswerWriter& w, BodyReader& body,
                                           const CancelSignal& cancel, std::size_t bufferSize) {
  using namespace asio::experimental::awaitable_operators;
  StreamingWriter sw(w, co_await asio::this_coro::executor);
  auto copy = [&]() -> asio::awaitable<Result<void>> {
    auto r = co_await copyLoop(body, cancel, bufferSize,
                               [&sw](std::span<const char> piece) { return sw.writePiece(piece); });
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

asio::awaitable<Result<void>> copyAnswerBody(AnswerWriter& w, BodyReader& body, bool streamed,
                                             const CancelSignal& cancel, std::size_t bufferSize) {
  // Not a coroutine itself, nor is the piece writer of a plain copy: the loop awaits the
  // answer's write directly.
  if (streamed) return copyStreamed(w, body, cancel, bufferSize);
  return copyLoop(body, cancel, bufferSize, [&w](std::span<const char> piece) { return w.write(piece); });
}

}  // namespace quorvia
