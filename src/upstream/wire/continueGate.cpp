/*
 * Passes one verdict between coroutines: verdict_, under the mutex, remembers it for good, while
 * the channel wakes a wait() already in progress.
 */
#include "upstream/wire/continueGate.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvia {

ContinueGate::ContinueGate(asio::any_io_executor ex) : ch_(ex, 1) {}

void ContinueGate::release(ContinueVerdict v) {
  std::lock_guard lock(mu_);
  if (verdict_) return;
  verdict_ = v;
  // One slot is enough, since the check above lets a single send through; a verdict sent just
  // before wait() starts receiving is kept there.
  ch_.try_send(asio::error_code{}, v);
}

std::optional<ContinueVerdict> ContinueGate::verdict() const {
  std::lock_guard lock(mu_);
  return verdict_;
}

asio::awaitable<ContinueVerdict> ContinueGate::wait(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (auto v = verdict()) co_return *v;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto which = co_await (ch_.async_receive(asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
  if (which.index() == 0) co_return std::get<0>(which);
  co_return ContinueVerdict::TimedOut;
}

}  // namespace quorvia
