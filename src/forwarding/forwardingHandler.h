#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "forwarding/urlRewrite.h"
#include "http/handler.h"
#include "http/message.h"
#include "http/url.h"

namespace quorvia {

// Sizes of the forwarding handler; tests may shrink them.
struct ForwardingLimits {
  // One copy buffer per answer: the largest piece read from the upstream body at a time.
  std::size_t copyBufferSize = 32768;
};

// The proxy's one request handler: rewrites each client request for the upstream target,
// sends it through the upstream transport, and relays the answer (streamed where it is a
// stream, with trailers and interim answers), or tunnels a protocol switch.
class ForwardingHandler : public Handler {
 public:
  // target: the parsed serverUrl, or the parse error when it did not parse.
  explicit ForwardingHandler(Result<Url> target);
  void setTransport(std::shared_ptr<RoundTripper> transport);
  asio::awaitable<void> serve(AnswerWriter& w, InboundRequest& r) override;

 private:
  // Takes what the inbound request no longer needs (its header map, its texts) instead of
  // copying it.
  OutgoingRequest makeOutgoing(InboundRequest& r, const Url& target) const;
  asio::awaitable<void> forward(AnswerWriter& w, OutgoingRequest& out, bool teTrailers);
  asio::awaitable<Result<Answer>> roundTrip(AnswerWriter& w, OutgoingRequest& out);
  asio::awaitable<void> relayAnswer(AnswerWriter& w, OutgoingRequest& out, Answer& answer);

  Result<Url> target_;
  // The target's path in both forms, worked out once: the target never changes.
  PathForms targetPath_;
  // The target's path is written in the standard encoding of its decoded form.
  bool targetPathStandard_ = false;
  std::shared_ptr<RoundTripper> transport_;
  ForwardingLimits limits_;
};

}  // namespace quorvia
