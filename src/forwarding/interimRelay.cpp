#include "forwarding/interimRelay.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "common/recycled.h"
#include "forwarding/headerRewrite.h"

namespace quorvia {

namespace {

// Runs on the transport's executor: hops to the connection's and waits there for the relay,
// which `self` keeps alive meanwhile.
asio::awaitable<Result<void>> relayFrom([[maybe_unused]] std::shared_ptr<InterimRelay> self,
                                        asio::any_io_executor connection,
                                        asio::awaitable<void> relay) {
  co_await asio::co_spawn(connection, std::move(relay), asio::use_awaitable);
  co_return Result<void>();
}

}  // namespace

std::shared_ptr<InterimRelay> InterimRelay::make(AnswerWriter& w, asio::any_io_executor connection,
                                                 bool toClient) {
  return makeRecycled<InterimRelay>(w, std::move(connection), toClient);
}

InterimRelay::InterimRelay(AnswerWriter& w, asio::any_io_executor connection, bool toClient)
    : w_(&w), connection_(std::move(connection)), toClient_(toClient) {}

InterimCallback InterimRelay::callback() {
  if (!toClient_) {
    // Dropped where they arrive: the transport still counts them against its limit.
    return [](int, const HeaderMap&) -> asio::awaitable<Result<void>> { co_return Result<void>(); };
  }
  return [self = shared_from_this()](int code, const HeaderMap& header) {
    // Always a success for the transport: a relay that could not be sent is no reason to
    // give up on the final answer.
    return relayFrom(self, self->connection_, self->relay(code, header));
  };
}

asio::awaitable<void> InterimRelay::relay(int code, HeaderMap header) {
  if (stopped_) co_return;
  busy_ = true;
  struct Done {
    InterimRelay* r;
    ~Done() {
      r->busy_ = false;
      if (r->relayDone_) r->relayDone_->cancel();
    }
  } done{this};
  HeaderMap& h = w_->header();
  appendFields(h, header);
  co_await w_->writeStatus(code);
  // Nothing of an interim answer may leak into a later interim or the final answer.
  h.clear();
}

asio::awaitable<void> InterimRelay::stop() {
  stopped_ = true;
  if (!busy_) co_return;
  asio::steady_timer done(connection_);
  struct Registered {
    InterimRelay* r;
    ~Registered() { r->relayDone_ = nullptr; }
  } registered{this};
  relayDone_ = &done;
  while (busy_) {
    done.expires_at(asio::steady_timer::time_point::max());
    (void)co_await done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace quorvia
