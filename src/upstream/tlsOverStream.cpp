#include "upstream/tlsOverStream.h"

#include "common/onStrand.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "upstream/cancelWait.h"

namespace quorvia {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool isEndOfStream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

std::error_code ByteStreamLayer::note(const Error& e) {
  lastError_ = e;
  if (e.is(ErrorKind::Eof)) return asio::error::eof;
  return asio::error::connection_aborted;
}

asio::awaitable<ByteStreamLayer::Outcome> ByteStreamLayer::read(asio::mutable_buffer b) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (b.size() == 0) co_return Outcome{};
  auto r = co_await below_->readSome(std::span<char>(static_cast<char*>(b.data()), b.size()));
  if (!r) co_return Outcome{note(r.error()), 0};
  co_return Outcome{std::error_code(), r.value()};
}

asio::awaitable<ByteStreamLayer::Outcome> ByteStreamLayer::write(asio::const_buffer b) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (b.size() == 0) co_return Outcome{};
  auto r = co_await below_->writeAll(std::span<const char>(static_cast<const char*>(b.data()), b.size()));
  if (!r) co_return Outcome{note(r.error()), 0};
  co_return Outcome{std::error_code(), b.size()};
}

TlsOverStream::TlsOverStream(std::shared_ptr<ByteStream> below, asio::ssl::context& ctx, Strand strand,
                             std::string pathText)
    : tls_(ByteStreamLayer(std::move(below), strand), ctx), strand_(std::move(strand)),
      pathText_(std::move(pathText)) {}

Error TlsOverStream::opError(const char* op, const std::error_code& ec) const {
  std::string t = std::string(op) + " tcp " + pathText_ + ": ";
  if (closed_.load()) return Error(t + "use of closed network connection", ErrorKind::Closed);
  // A failure of the stream below says what happened; asio only passes on a code for it.
  if (const auto& below = tls_.next_layer().lastError()) return *below;
  return Error(t + op + ": " + reasonOf(ec));
}

asio::awaitable<Result<std::size_t>> TlsOverStream::readSome(std::span<char> buf) {
  if (closed_.load()) co_return opError("read", {});
  auto self = shared_from_this();
  // Named, not a temporary (see the same pattern of the socket streams).
  auto op = [self, buf]() -> asio::awaitable<std::pair<std::error_code, std::size_t>> {
    if (self->closed_.load()) co_return std::pair<std::error_code, std::size_t>{asio::error::operation_aborted, 0};
    auto [e, k] = co_await self->tls_.async_read_some(asio::buffer(buf.data(), buf.size()), asTuple);
    co_return std::pair<std::error_code, std::size_t>{e, k};
  };
  auto [ec, n] = co_await onStrand(strand_, std::move(op));
  if (n > 0) co_return n;
  if (closed_.load()) co_return opError("read", ec);
  if (!ec || isEndOfStream(ec)) co_return Error::eof();
  co_return opError("read", ec);
}

asio::awaitable<Result<void>> TlsOverStream::writeAll(std::span<const char> data) {
  if (closed_.load()) co_return opError("write", {});
  auto self = shared_from_this();
  auto op = [self, data]() -> asio::awaitable<std::error_code> {
    if (self->closed_.load()) co_return asio::error::operation_aborted;
    auto [e, k] = co_await asio::async_write(self->tls_, asio::buffer(data.data(), data.size()), asTuple);
    (void)k;
    co_return e;
  };
  auto ec = co_await onStrand(strand_, std::move(op));
  if (ec) co_return opError("write", ec);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TlsOverStream::shutdownSend() {
  // As on a direct TLS connection: the sending side of the path is shut, without a TLS alert.
  if (closed_.load()) co_return opError("shutdown", {});
  co_return co_await tls_.next_layer().below().shutdownSend();
}

void TlsOverStream::close() {
  if (closed_.exchange(true)) return;
  // Thread-safe below: the connection under it is shut at once, which ends every pending
  // operation of this stream too.
  tls_.next_layer().below().close();
}

void TlsOverStream::closeIdle() {
  if (closed_.exchange(true)) return;
  tls_.next_layer().below().closeIdle();
}

asio::awaitable<Result<void>> TlsOverStream::handshake(std::string host, std::shared_ptr<CancelSignal> cancel) {
  if (cancel && cancel->fired()) co_return cancel->reason();
  TlsSession session;
  session.ssl = tls_.native_handle();
  session.handshake = [this]() -> asio::awaitable<std::error_code> {
    auto [ec] = co_await tls_.async_handshake(asio::ssl::stream_base::client, asTuple);
    co_return ec;
  };
  session.closed = [this] { return closed_.load(); };
  // The handshake has no time limit of its own; the request's cancellation ends it.
  auto r = co_await (tlsHandshake(session, host) || untilCanceled(cancel));
  if (r.index() == 1 || (cancel && cancel->fired())) co_return cancel->reason();
  co_return std::move(std::get<0>(r));
}

}  // namespace quorvia
