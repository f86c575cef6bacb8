#pragma once

#include <memory>

#include "http/headerMap.h"
#include "http/stream.h"

namespace quorvia {

// The client's request body as the upstream transport reads it. When the body ends, the
// trailer fields the client sent for names it announced are copied into `outgoingTrailer`, so
// the transport writes them after the last chunk instead of an empty trailer section. Fields
// the client did not announce stay behind: the upstream server was told which names to expect.
class TrailerPassingBody : public BodyReader {
 public:
  TrailerPassingBody(std::shared_ptr<BodyReader> inner, std::shared_ptr<HeaderMap> clientTrailer,
                     std::shared_ptr<HeaderMap> outgoingTrailer);

  asio::awaitable<Result<std::size_t>> read(std::span<char> buf) override;
  asio::awaitable<Result<void>> close() override;
  const HeaderMap* trailers() const override { return inner_->trailers(); }

 private:
  void copyTrailers();

  std::shared_ptr<BodyReader> inner_;
  std::shared_ptr<HeaderMap> clientTrailer_;
  std::shared_ptr<HeaderMap> outgoingTrailer_;
  bool copied_ = false;
};

}  // namespace quorvia
