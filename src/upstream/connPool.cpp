#include "upstream/connPool.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "common/clock.h"
#include "common/recycled.h"
#include "common/strandCheck.h"
#include "upstream/dialer.h"
#include "upstream/upstreamConn.h"
#include "upstream/wantConn.h"

namespace quorvia {

namespace {

// Drops requests that no longer wait from the front of a queue.
void dropStale(std::deque<std::shared_ptr<WantConn>>& q) {
  while (!q.empty() && !q.front()->waiting()) q.pop_front();
}

// Closing a connection found too old stays off the request's path.
void closeElsewhere(const std::shared_ptr<UpstreamConn>& c, CloseReason why) {
  asio::post(c->strand(), [c, why] { c->closeIdle(why); });
}

}  // namespace

ConnPool::ConnPool(TransportLimits limits, std::shared_ptr<Dialer> dialer)
    : limits_(limits), dialer_(std::move(dialer)) {}

asio::awaitable<Result<std::shared_ptr<UpstreamConn>>> ConnPool::getConn(
    const ConnectMethod& cm, std::shared_ptr<CancelSignal> cancel) {
  auto ex = co_await asio::this_coro::executor;
  // Built into this thread's scratch string, so that the steady state allocates no key. Every
  // use below comes before the first suspension, so no other coroutine overwrites it meanwhile.
  thread_local std::string keyScratch;
  cm.keyInto(keyScratch);
  const std::string_view key = keyScratch;
  std::shared_ptr<WantConn> w;
  std::shared_ptr<UpstreamConn> found;
  bool dialNow = false;

  {
    std::lock_guard lk(mu_);
    found = takeIdleLocked(key);
    if (!found) {
      // No idle connection: the request waits, for a returned one or its own dial. (Built
      // under the lock, so that no connection returned meanwhile passes it by.)
      w = makeRecycled<WantConn>(cm, internKeyLocked(key), cancel, ex);
      auto& q = idleWait_[w->key()];
      dropStale(q);
      q.push_back(w);
      auto& n = count_[w->key()];
      if (n < limits_.maxPerKey) {
        ++n;
        dialNow = true;
      } else {
        auto& dq = dialWait_[w->key()];
        dropStale(dq);
        dq.push_back(w);
      }
    }
  }
  if (found) {
    co_await bringHere(*found, ex);
    co_return found;
  }
  if (dialNow) startDial(w);

  CancelSignal::Registration reg;
  if (cancel) reg = cancel->onFire([w] { w->notify(WantEvent::Canceled); });
  const WantEvent ev = co_await w->wait();
  reg.reset();
  if (ev == WantEvent::Canceled) {
    // A connection delivered at the same moment is not lost: it goes back to the pool, from
    // this thread if it left its own for this request.
    if (auto c = w->giveUp()) {
      (void)c->arrive(ex);
      putIdle(c);
    }
    co_return cancel ? cancel->reason() : Error::canceled();
  }
  if (auto err = w->error()) {
    if (cancel && cancel->fired()) co_return cancel->reason();
    co_return *err;
  }
  found = w->takeConn();
  co_await bringHere(*found, ex);
  co_return found;
}

std::shared_ptr<UpstreamConn> ConnPool::takeIdleLocked(std::string_view key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto now = processClock().now();
  // From the most recent end. The first usable connection of this thread is taken; failing
  // that, the first usable one of another thread, which then moves here: a thread that finds
  // its own idle connection pays no hop to another thread, which at low load would have to be
  // woken for it. Those found too old or broken on the way are taken out.
  std::shared_ptr<UpstreamConn> other;
  for (std::size_t i = list.size(); i-- > 0;) {
    std::shared_ptr<UpstreamConn> c = list[i];
    const bool broken = c->broken();
    const bool tooOld = !broken && now - c->idleState().since > limits_.idleTimeout;
    if (broken || tooOld) {
      unlinkIdleLocked(c);
      if (tooOld) closeElsewhere(c, CloseReason::IdleTooOld);
      continue;
    }
    if (runningOn(c->strand())) {
      unlinkIdleLocked(c);
      return c;
    }
    if (!other) other = std::move(c);
  }
  if (other) unlinkIdleLocked(other);
  return other;
}

asio::awaitable<void> ConnPool::bringHere(UpstreamConn& c, const Strand& here) {
  // A connection of another thread moves to the request's, where its exchange then runs
  // without a hop: at once if its thread let go of it as it handed it on (putIdle), else
  // through a step of that thread. One that cannot move is used from its own thread (see
  // exchange).
  if (c.arrive(here)) co_return;
  if (c.movable() && !runningOn(c.strand())) co_await c.moveTo(here);
}

void ConnPool::startDial(std::shared_ptr<WantConn> w) {
  // The dial runs on the thread of the request it is for, which is then the strand of the
  // connection it opens: every socket it makes is owned by coroutines on that strand from the
  // first connect to the last close, and the request's exchange on it needs no hop. The pool
  // outlives every dial it started, also when its transport goes away first.
  Strand strand = w->executor();
  asio::co_spawn(
      strand,
      [self = shared_from_this(), w = std::move(w), strand]() { return self->dialFor(w, strand); },
      asio::detached);
}

asio::awaitable<void> ConnPool::dialFor(std::shared_ptr<WantConn> w, Strand strand) {
  QUORVIA_ASSERT_STRAND(strand);
  for (int pass = 0; pass < limits_.dialAfterPasses && w->waiting(); ++pass) {
    co_await asio::post(strand, asio::use_awaitable);
  }
  if (!w->waiting()) {
    releaseCount(w->key());
    co_return;
  }
  auto r = co_await dialer_->dial(w->connectMethod(), strand, w->cancelSignal());
  if (!r.ok()) {
    w->tryDeliver(nullptr, r.error());
    releaseCount(w->key());
    co_return;
  }
  auto c = makeRecycled<UpstreamConn>(shared_from_this(), w->connectMethod(), w->key(), strand,
                                          std::move(r.value()), limits_);
  // Taken by a returned connection or cancelled meanwhile: the new one goes to the pool.
  if (!w->tryDeliver(c, std::nullopt)) putIdle(c);
}

bool ConnPool::putIdle(const std::shared_ptr<UpstreamConn>& c) {
  if (c->broken()) {
    c->close(CloseReason::BadStateOnReturn);
    return false;
  }
  c->markReused();
  // Once more for each waiting request that stops waiting between being picked and being
  // filled (its dial delivered, or it was cancelled): then the next one, or the idle list.
  for (;;) {
    std::shared_ptr<WantConn> taker;
    std::shared_ptr<UpstreamConn> evicted;
    std::uint64_t generation = 0;
    Strand home;
    {
      std::lock_guard lk(mu_);
      if (auto qi = idleWait_.find(c->key()); qi != idleWait_.end()) {
        auto& q = qi->second;
        while (!q.empty() && !taker) {
          auto w = std::move(q.front());
          q.pop_front();
          if (w->waiting()) taker = std::move(w);
        }
      }
      if (taker) {
        // Filled below, outside the lock.
      } else if (auto& list = idle_[c->key()]; list.size() >= limits_.maxIdlePerKey) {
        // Closed below, outside the lock.
        evicted = c;
      } else {
        auto& st = c->idleState();
        st.idle = true;
        st.generation += 1;
        generation = st.generation;
        st.since = processClock().now();
        // Read before the connection can be taken: a request that takes it may move it to its
        // own thread, which changes its strand.
        home = c->strand();
        list.push_back(c);
        if (spareNodes_.empty()) {
          idleOrder_.push_back(c);
        } else {
          idleOrder_.splice(idleOrder_.end(), spareNodes_, spareNodes_.begin());
          idleOrder_.back() = c;
        }
        st.lruPos = std::prev(idleOrder_.end());
        ++idleTotal_;
        if (idleTotal_ > limits_.maxIdleTotal) {
          auto oldest = idleOrder_.front();
          unlinkIdleLocked(oldest);
          evicted = oldest;
        }
      }
    }
    if (taker) {
      // For a request of another thread, this thread lets go of the connection before the
      // request can see it: the move then needs no step back here (see bringHere). Before the
      // fill, as the request may give the connection up the moment it is filled.
      const bool left = c->movable() && runningOn(c->strand()) &&
                        !runningOn(taker->executor()) && c->leave();
      if (taker->tryDeliver(c, std::nullopt)) return true;
      // It stopped waiting meanwhile: the connection takes up its own loop again.
      if (left) (void)c->arrive(c->strand());
      continue;
    }
    if (evicted == c) {
      c->closeIdle(CloseReason::TooManyIdleForKey);
      return false;
    }
    if (evicted) evicted->closeIdle(CloseReason::TooManyIdle);
    c->startIdleTimer(generation, home);
    return true;
  }
}

bool ConnPool::stillIdle(UpstreamConn& c, std::uint64_t generation) {
  std::lock_guard lk(mu_);
  const auto& st = c.idleState();
  return st.idle && st.generation == generation;
}

void ConnPool::unlinkIdleLocked(const std::shared_ptr<UpstreamConn>& c) {
  auto& st = c->idleState();
  if (!st.idle) return;
  st.idle = false;
  st.lruPos->reset();
  spareNodes_.splice(spareNodes_.begin(), idleOrder_, st.lruPos);
  --idleTotal_;
  auto it = idle_.find(c->key());
  if (it == idle_.end()) return;
  auto& list = it->second;
  for (auto i = list.begin(); i != list.end(); ++i) {
    if (*i == c) {
      list.erase(i);
      break;
    }
  }
}

std::string_view ConnPool::internKeyLocked(std::string_view key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) it = keys_.emplace(key).first;
  return *it;
}

void ConnPool::removeIdle(const std::shared_ptr<UpstreamConn>& c) {
  std::lock_guard lk(mu_);
  unlinkIdleLocked(c);
}

void ConnPool::idleExpired(const std::shared_ptr<UpstreamConn>& c, std::uint64_t generation) {
  {
    std::lock_guard lk(mu_);
    auto& st = c->idleState();
    if (!st.idle || st.generation != generation) return;
    unlinkIdleLocked(c);
  }
  c->closeIdle(CloseReason::IdleTimeout);
}

void ConnPool::releaseCount(std::string_view key) {
  std::shared_ptr<WantConn> next;
  {
    std::lock_guard lk(mu_);
    if (auto qi = dialWait_.find(key); qi != dialWait_.end()) {
      auto& q = qi->second;
      while (!q.empty()) {
        auto w = q.front();
        q.pop_front();
        if (w->waiting()) {
          next = std::move(w);
          break;
        }
      }
    }
    if (!next) {
      auto it = count_.find(key);
      if (it != count_.end() && it->second > 0) --it->second;
    }
  }
  if (next) startDial(std::move(next));
}

void ConnPool::closeAllIdle() {
  std::vector<std::shared_ptr<UpstreamConn>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& c : idleOrder_) {
      c->idleState().idle = false;
      all.push_back(c);
    }
    idleOrder_.clear();
    idle_.clear();
    idleTotal_ = 0;
  }
  for (auto& c : all) c->closeIdle(CloseReason::TransportClosed);
}

std::size_t ConnPool::idleCount() const {
  std::lock_guard lk(mu_);
  return idleTotal_;
}

std::size_t ConnPool::connCount(std::string_view key) const {
  std::lock_guard lk(mu_);
  auto it = count_.find(key);
  return it == count_.end() ? 0 : it->second;
}

}  // namespace quorvia
