#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/recycled.h"
#include "common/smallFunction.h"
#include "common/error.h"

namespace quorvia {

// A one-shot, thread-safe cancellation signal. The first fire() wins and runs every registered
// callback once, on the firing thread; callbacks must be quick and must not block (typically
// they post work to their own executor or close a socket). Registering on a fired signal runs
// the callback at once, on the registering thread.
class CancelSignal : public std::enable_shared_from_this<CancelSignal> {
 public:
  class Registration;

  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  static std::shared_ptr<CancelSignal> make() { return makeRecycled<CancelSignal>(); }

  // Fires with the given reason, or with "context canceled". Later calls do nothing.
  void fire();
  void fire(Error reason);
  bool fired() const;
  // The reason it fired with; Error::canceled() before it fired.
  Error reason() const;

  // Runs `cb` once when the signal fires. Dropping the Registration unregisters it; a
  // callback already running on another thread is not waited for, so callbacks must only
  // capture what outlives them (shared or weak pointers, executors).
  [[nodiscard]] Registration onFire(SmallFunction<void()> cb);

  // A new signal that fires, with "context canceled", when this one fires (and may also be
  // fired on its own).
  std::shared_ptr<CancelSignal> child();

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    ~Registration();
    void reset();

   private:
    friend class CancelSignal;
    Registration(std::weak_ptr<CancelSignal> s, std::uint64_t id) : sig_(std::move(s)), id_(id) {}
    std::weak_ptr<CancelSignal> sig_;
    std::uint64_t id_ = 0;
  };

 private:
  void fireWith(std::optional<Error> reason);
  void unregister(std::uint64_t id);

  mutable std::mutex mu_;
  bool fired_ = false;
  // Unset: "context canceled", the reason of nearly every firing, made only when asked for.
  std::optional<Error> reason_;
  std::uint64_t nextId_ = 1;
  using Callback = std::pair<std::uint64_t, SmallFunction<void()>>;
  std::vector<Callback, Recycled<Callback>> callbacks_;
  std::vector<Registration> parentLinks_;
};

}  // namespace quorvia
