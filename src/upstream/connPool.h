#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "common/error.h"
#include "common/strand.h"
#include "http/cancelSignal.h"
#include "upstream/connectMethod.h"
#include "upstream/transportLimits.h"

namespace quorvia {

class Dialer;
class UpstreamConn;
class WantConn;

// The pool of upstream connections: idle lists per key and in idle order, requests waiting
// for an idle connection or for a dial slot, and the connection counts per key, shared by
// every I/O thread. One lock guards all of it, held only for bookkeeping, never across I/O.
//
// The order of locks, the only one in the transport: the pool's lock, then a connection's
// (UpstreamConn::broken) or a waiting request's (WantConn); neither of those is held while
// the pool's lock is taken.
class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  ConnPool(TransportLimits limits, std::shared_ptr<Dialer> dialer);

  // A connection for `cm`: the most recently idle usable one (of this thread's, if there is
  // one), else the first of a returned connection or a new dial (waiting for a slot when the
  // key is at its limit). One of another thread moves to this one where it can. Fails with
  // the cancellation's error when `cancel` fires first.
  asio::awaitable<Result<std::shared_ptr<UpstreamConn>>> getConn(const ConnectMethod& cm,
                                                                 std::shared_ptr<CancelSignal> cancel);

  // The return rule. Returns false when the connection was closed instead of kept.
  bool putIdle(const std::shared_ptr<UpstreamConn>& c);
  // Takes a closed connection out of the idle lists, if it is there.
  void removeIdle(const std::shared_ptr<UpstreamConn>& c);
  // Whether `c` is still in the idle period `generation`.
  bool stillIdle(UpstreamConn& c, std::uint64_t generation);
  // The idle timer of the idle period `generation` fired.
  void idleExpired(const std::shared_ptr<UpstreamConn>& c, std::uint64_t generation);
  // A connection of `key` closed or its dial failed: the count passes to the first request
  // that still waits for a dial slot, else it falls by one.
  void releaseCount(std::string_view key);

  // Closes every idle connection (the transport's end, in tests).
  void closeAllIdle();

  std::size_t idleCount() const;
  std::size_t connCount(std::string_view key) const;
  const TransportLimits& limits() const { return limits_; }

 private:
  void startDial(std::shared_ptr<WantConn> w);
  asio::awaitable<void> bringHere(UpstreamConn& c, const Strand& here);
  // Under the pool's lock: the idle connection a request of `key` on this thread gets, if any.
  std::shared_ptr<UpstreamConn> takeIdleLocked(std::string_view key);
  asio::awaitable<void> dialFor(std::shared_ptr<WantConn> w, Strand strand);
  // Under the pool's lock.
  void unlinkIdleLocked(const std::shared_ptr<UpstreamConn>& c);
  // The pool's own copy of `key`, made once: requests and connections keep views of it.
  std::string_view internKeyLocked(std::string_view key);

  TransportLimits limits_;
  std::shared_ptr<Dialer> dialer_;

  // Keyed by views of the pool's own copies of the keys (keys_), which wants and connections
  // view too; looked up by any view. A single-target proxy has a handful of keys at most, so
  // their entries stay once made: a request that returns its connection then costs no map
  // node or list storage.
  template <class V>
  using KeyMap = std::unordered_map<std::string_view, V>;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };

  mutable std::mutex mu_;
  std::unordered_set<std::string, KeyHash, std::equal_to<>> keys_;  // never shrinks
  KeyMap<std::vector<std::shared_ptr<UpstreamConn>>> idle_;
  std::list<std::shared_ptr<UpstreamConn>> idleOrder_;  // least recently idle first
  std::list<std::shared_ptr<UpstreamConn>> spareNodes_;  // emptied nodes of idleOrder_, for reuse
  KeyMap<std::deque<std::shared_ptr<WantConn>>> idleWait_;
  std::size_t idleTotal_ = 0;
  KeyMap<std::size_t> count_;
  KeyMap<std::deque<std::shared_ptr<WantConn>>> dialWait_;
};

}  // namespace quorvia
