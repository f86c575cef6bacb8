#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"
#include "http/cancelSignal.h"
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "upstream/connectMethod.h"

namespace quorvia {

class UpstreamConn;

// What ends a request's wait for a connection.
enum class WantEvent {
  Filled,    // the slot holds a connection or an error
  Canceled,  // the request was cancelled
};

// A request waiting for a connection of its pool key. Its result slot takes a connection or
// an error exactly once; a later delivery is refused, so that the offered connection can go
// elsewhere. It may stand in the idle-wait and the dial-wait queue at the same time.
class WantConn : public std::enable_shared_from_this<WantConn> {
 public:
  // `key` is the pool's own copy of the key, which lives as long as the pool. `ex` is the
  // executor of the request's coroutine, which waits in wait().
  WantConn(ConnectMethod cm, std::string_view key, std::shared_ptr<CancelSignal> cancel,
           asio::any_io_executor ex)
      : cm_(std::move(cm)), key_(key), cancel_(std::move(cancel)),
        wake_(std::move(ex), asio::steady_timer::time_point::max()) {}

  const ConnectMethod& connectMethod() const { return cm_; }
  std::string_view key() const { return key_; }
  const std::shared_ptr<CancelSignal>& cancelSignal() const { return cancel_; }
  // The executor of the waiting request: the thread its client connection lives on.
  asio::any_io_executor executor() { return wake_.get_executor(); }
  // Ends wait() with `event` unless an event came first. Any thread.
  void notify(WantEvent event) {
    {
      std::lock_guard lk(mu_);
      if (event_) return;
      event_ = event;
    }
    // The wait is woken by cancelling its timer, on the waiter's executor: at once when the
    // caller is on it already (the waiter then resumes in a later pass of the event loop).
    asio::dispatch(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
  }

  // The first event; on the waiter's executor, once. A wait pending when the context ends is
  // destroyed with the context's timers.
  asio::awaitable<WantEvent> wait() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (event_) co_return *event_;
      }
      (void)co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  bool waiting() const {
    std::lock_guard lk(mu_);
    return !done_;
  }

  // Fills the slot unless it is filled already, and wakes the waiter. Exactly one of conn and
  // err is set.
  bool tryDeliver(std::shared_ptr<UpstreamConn> conn, std::optional<Error> err) {
    {
      std::lock_guard lk(mu_);
      if (done_) return false;
      done_ = true;
      conn_ = std::move(conn);
      err_ = std::move(err);
    }
    notify(WantEvent::Filled);
    return true;
  }

  // Stops waiting. Returns a connection that was delivered but will not be used.
  std::shared_ptr<UpstreamConn> giveUp() {
    std::lock_guard lk(mu_);
    done_ = true;
    return std::exchange(conn_, nullptr);
  }

  // Takes the connection out of the filled slot (once wait() has reported it filled and
  // error() is empty): a request that stays behind in a queue must not keep its connection
  // alive.
  std::shared_ptr<UpstreamConn> takeConn() {
    std::lock_guard lk(mu_);
    return std::exchange(conn_, nullptr);
  }
  std::optional<Error> error() const {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  ConnectMethod cm_;
  std::string_view key_;
  std::shared_ptr<CancelSignal> cancel_;
  // Never expires: cancelled, on its executor (the waiter's), to wake the waiter.
  asio::steady_timer wake_;
  mutable std::mutex mu_;
  std::optional<WantEvent> event_;
  bool done_ = false;
  std::shared_ptr<UpstreamConn> conn_;
  std::optional<Error> err_;
};

}  // namespace quorvia
