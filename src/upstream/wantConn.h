#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"
#include "http/cancelSignal.h"
#include "upstream/connectMethod.h"
#include "upstream/mailbox.h"

namespace quorvia {

class UpstreamConn;

// A request waiting for a connection of its pool key. Its result slot takes a connection or
// an error exactly once; a later delivery is refused, so that the offered connection can go
// elsewhere. It may stand in the idle-wait and the dial-wait queue at the same time.
class WantConn {
 public:
  // `key` is the pool's own copy of the key, which lives as long as the pool.
  WantConn(ConnectMethod cm, std::string_view key, std::shared_ptr<CancelSignal> cancel,
           asio::any_io_executor ex)
      : cm_(std::move(cm)), key_(key), cancel_(std::move(cancel)),
        box_(Mailbox<int>::make(std::move(ex), 4)) {}

  const ConnectMethod& connectMethod() const { return cm_; }
  std::string_view key() const { return key_; }
  const std::shared_ptr<CancelSignal>& cancelSignal() const { return cancel_; }
  // Posted to once when the slot is filled (1) or the request is cancelled (0).
  const std::shared_ptr<Mailbox<int>>& box() const { return box_; }

  bool waiting() const {
    std::lock_guard lk(mu_);
    return !done_;
  }

  // Fills the slot unless it is filled already. Exactly one of conn and err is set.
  bool tryDeliver(std::shared_ptr<UpstreamConn> conn, std::optional<Error> err) {
    {
      std::lock_guard lk(mu_);
      if (done_) return false;
      done_ = true;
      conn_ = std::move(conn);
      err_ = std::move(err);
    }
    box_->post(1);
    return true;
  }

  // Stops waiting. Returns a connection that was delivered but will not be used.
  std::shared_ptr<UpstreamConn> giveUp() {
    std::lock_guard lk(mu_);
    done_ = true;
    return std::exchange(conn_, nullptr);
  }

  // Takes the connection out of the filled slot (after box() said so): a request that
  // stays behind in a queue must not keep its connection alive.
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
  std::shared_ptr<Mailbox<int>> box_;
  mutable std::mutex mu_;
  bool done_ = false;
  std::shared_ptr<UpstreamConn> conn_;
  std::optional<Error> err_;
};

}  // namespace quorvia
