#include "forwarding/trailerPassingBody.h"

namespace quorvia {

TrailerPassingBody::TrailerPassingBody(std::shared_ptr<BodyReader> inner,
                                       std::shared_ptr<HeaderMap> clientTrailer,
                                       std::shared_ptr<HeaderMap> outgoingTrailer)
    : inner_(std::move(inner)),
      clientTrailer_(std::move(clientTrailer)),
      outgoingTrailer_(std::move(outgoingTrailer)) {}

asio::awaitable<Result<std::size_t>> TrailerPassingBody::read(std::span<char> buf) {
  auto r = co_await inner_->read(buf);
  if (!r.ok() && r.error().is(ErrorKind::Eof)) copyTrailers();
  co_return r;
}

asio::awaitable<Result<void>> TrailerPassingBody::close() { co_return co_await inner_->close(); }

void TrailerPassingBody::copyTrailers() {
  if (copied_ || !outgoingTrailer_) return;
  copied_ = true;
  // The received fields come from the body reader; a listener that fills the announced map in
  // place instead is served by the second source.
  const HeaderMap* received = inner_->trailers();
  if (received == nullptr || received->empty()) received = clientTrailer_.get();
  if (received == nullptr || received == outgoingTrailer_.get()) return;
  for (const auto& f : *received) {
    if (outgoingTrailer_->has(f.name)) outgoingTrailer_->setValues(f.name, f.values);
  }
}

}  // namespace quorvia
