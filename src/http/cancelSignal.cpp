#include "http/cancelSignal.h"

namespace quorvia {

void CancelSignal::fire() { fireWith(std::nullopt); }

void CancelSignal::fire(Error reason) { fireWith(std::move(reason)); }

void CancelSignal::fireWith(std::optional<Error> reason) {
  decltype(callbacks_) cbs;
  {
    std::lock_guard lk(mu_);
    if (fired_) return;
    fired_ = true;
    reason_ = std::move(reason);
    cbs.swap(callbacks_);
  }
  for (auto& [id, cb] : cbs) cb();
}

bool CancelSignal::fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

Error CancelSignal::reason() const {
  std::lock_guard lk(mu_);
  return reason_ ? *reason_ : Error::canceled();
}

CancelSignal::Registration CancelSignal::onFire(SmallFunction<void()> cb) {
  std::unique_lock lk(mu_);
  if (fired_) {
    lk.unlock();
    cb();
    return {};
  }
  auto id = nextId_++;
  // A request's exchange registers a few callbacks: room for them at once.
  if (callbacks_.capacity() == 0) callbacks_.reserve(4);
  callbacks_.emplace_back(id, std::move(cb));
  return Registration(weak_from_this(), id);
}

void CancelSignal::unregister(std::uint64_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(callbacks_, [id](const auto& p) { return p.first == id; });
}

std::shared_ptr<CancelSignal> CancelSignal::child() {
  auto c = make();
  std::weak_ptr<CancelSignal> wc = c;
  // A signal that fires because its parent did reads "context canceled" whatever ended the
  // parent: the parent's cause (say, the client's read error) belongs to the parent alone.
  auto reg = onFire([wc] {
    if (auto s = wc.lock()) s->fire();
  });
  std::lock_guard lk(c->mu_);
  c->parentLinks_.push_back(std::move(reg));
  return c;
}

CancelSignal::Registration::Registration(Registration&& o) noexcept
    : sig_(std::move(o.sig_)), id_(o.id_) {
  o.id_ = 0;
}

CancelSignal::Registration& CancelSignal::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    sig_ = std::move(o.sig_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelSignal::Registration::~Registration() { reset(); }

void CancelSignal::Registration::reset() {
  if (id_ != 0) {
    if (auto s = sig_.lock()) s->unregister(id_);
    id_ = 0;
  }
  sig_.reset();
}

}  // namespace quorvia
