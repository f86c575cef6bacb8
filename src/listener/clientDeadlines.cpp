#include "listener/clientDeadlines.h"

#include <asio/bind_allocator.hpp>
#include <asio/dispatch.hpp>

#include <memory>
#include <utility>

#include "common/recycled.h"
#include "listener/clientConnection.h"

namespace quorvia {

ClientDeadlines::ClientDeadlines(asio::io_context& ioc)
    : asio::execution_context::service(ioc), strand_(makeStrand(ioc)), timer_(ioc.get_executor()) {}

ClientDeadlines::~ClientDeadlines() = default;

ClientDeadlines& ClientDeadlines::of(asio::io_context& ioc) {
  return asio::use_service<ClientDeadlines>(ioc);
}

void ClientDeadlines::shutdown() {
  // Connections destroyed from here on (with the context's pending handlers) only leave.
  std::lock_guard lk(mu_);
  shutDown_ = true;
  for (ClientConnection* c : heap_) c->deadlineEntry_.index = DeadlineEntry::kNone;
  heap_.clear();
}

void ClientDeadlines::schedule(ClientConnection& c, Clock::time_point at) {
  std::lock_guard lk(mu_);
  if (shutDown_) return;
  DeadlineEntry& e = c.deadlineEntry_;
  ++e.seq;
  if (e.index == DeadlineEntry::kNone) {
    e.at = at;
    heap_.push_back(&c);
    e.index = static_cast<std::uint32_t>(heap_.size() - 1);
    siftUp(e.index);
  } else {
    const bool earlier = at < e.at;
    e.at = at;
    if (earlier) {
      siftUp(e.index);
    } else {
      siftDown(e.index);
    }
  }
  const Clock::time_point first = heap_.front()->deadlineEntry_.at;
  if (!waiting_ || first < armedAt_) arm(first);
}

void ClientDeadlines::remove(ClientConnection& c) {
  std::lock_guard lk(mu_);
  const std::uint32_t i = c.deadlineEntry_.index;
  if (i == DeadlineEntry::kNone) return;
  eraseAt(i);
  // While other entries remain the timer stays set, finds nothing due and moves on. Once the
  // last one has left, a pending wait would only keep the event loop from running out.
  if (heap_.empty() && waiting_) {
    waiting_ = false;
    armedAt_ = Clock::time_point::max();
    ++gen_;
    timer_.cancel();
  }
}

void ClientDeadlines::arm(Clock::time_point at) {
  armedAt_ = at;
  waiting_ = true;
  const std::uint64_t gen = ++gen_;
  timer_.expires_at(at);
  timer_.async_wait(asio::bind_allocator(Recycled<char>(), [this, gen](std::error_code ec) {
    if (!ec) expired(gen);
  }));
}

void ClientDeadlines::expired(std::uint64_t gen) {
  // Strong references, taken under the lock and dropped outside it: the last one may destroy
  // a connection, which then leaves the queue.
  std::vector<std::pair<std::shared_ptr<ClientConnection>, std::uint32_t>> due;
  {
    std::lock_guard lk(mu_);
    // A wait replaced by a later arm() may still complete: the later one is what counts.
    if (gen != gen_ || shutDown_) return;
    waiting_ = false;
    armedAt_ = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    while (!heap_.empty() && heap_.front()->deadlineEntry_.at <= now) {
      ClientConnection* c = heap_.front();
      eraseAt(0);
      // A connection whose last owner is letting go is past all deadlines.
      if (auto s = c->weak_from_this().lock()) due.emplace_back(std::move(s), c->deadlineEntry_.seq);
    }
    if (!heap_.empty()) arm(heap_.front()->deadlineEntry_.at);
  }
  for (auto& [conn, seq] : due) {
    ClientConnection* c = conn.get();
    asio::dispatch(c->socket_.get_executor(),
                   [conn = std::move(conn), seq = seq] { conn->timerExpired(seq); });
  }
}

void ClientDeadlines::place(std::uint32_t i, ClientConnection* c) {
  heap_[i] = c;
  c->deadlineEntry_.index = i;
}

void ClientDeadlines::siftUp(std::uint32_t i) {
  ClientConnection* c = heap_[i];
  const Clock::time_point at = c->deadlineEntry_.at;
  while (i > 0) {
    const std::uint32_t parent = (i - 1) / 2;
    if (!(at < heap_[parent]->deadlineEntry_.at)) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, c);
}

void ClientDeadlines::siftDown(std::uint32_t i) {
  ClientConnection* c = heap_[i];
  const Clock::time_point at = c->deadlineEntry_.at;
  const auto n = static_cast<std::uint32_t>(heap_.size());
  for (;;) {
    std::uint32_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1]->deadlineEntry_.at < heap_[child]->deadlineEntry_.at) ++child;
    if (!(heap_[child]->deadlineEntry_.at < at)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, c);
}

void ClientDeadlines::eraseAt(std::uint32_t i) {
  heap_[i]->deadlineEntry_.index = DeadlineEntry::kNone;
  ClientConnection* last = heap_.back();
  heap_.pop_back();
  if (i == heap_.size()) return;
  place(i, last);
  siftUp(i);
  siftDown(last->deadlineEntry_.index);
}

}  // namespace quorvia
