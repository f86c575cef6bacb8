/*
 * Holds one callable in a byte buffer, next to a pointer to a table of functions made for its
 * type. The constructor chooses in-place or heap storage at compile time and sets the table
 * pointer; calls, copies, moves and destruction then go through that table, which alone still
 * knows the type. A null table pointer means empty, and the buffer then holds nothing to destroy.
 */
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace quorvia {

template <class Sig>
class SmallFunction;

// A copyable function wrapper like std::function, for the callbacks made anew for every
// request (cancellation hooks, the answer body's end, interim answers). Those capture a few
// shared pointers, which std::function puts on the heap since they are not trivially
// copyable; here anything up to kSize bytes that moves without throwing is kept in place, and
// only larger callables go to the heap.
template <class R, class... A>
class SmallFunction<R(A...)> {
 public:
  // Where a shared pointer takes 16 bytes, a lambda capturing three fills this exactly; a fourth
  // makes 64 and goes to the heap.
  static constexpr std::size_t kSize = 48;

  SmallFunction() noexcept = default;
  SmallFunction(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, SmallFunction> &&
                                     std::is_invocable_r_v<R, D&, A...>>>
  SmallFunction(F&& f) {
    static_assert(std::is_copy_constructible_v<D>, "a SmallFunction is copied like std::function");
    if constexpr (kInPlace<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
    }
    ops_ = &kOps<D>;
  }

  SmallFunction(const SmallFunction& o) {
    if (o.ops_) o.ops_->copy(o.buf_, buf_);
    ops_ = o.ops_;
  }
  SmallFunction(SmallFunction&& o) noexcept { take(o); }
  SmallFunction& operator=(const SmallFunction& o) {
    if (this != &o) {
      // Copied aside first: if the copy throws, this wrapper still holds its old callable.
      SmallFunction copy(o);
      reset();
      take(copy);
    }
    return *this;
  }
  SmallFunction& operator=(SmallFunction&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  SmallFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~SmallFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  R operator()(A... a) const { return ops_->call(const_cast<char*>(buf_), std::forward<A>(a)...); }

 private:
  // The move must not throw because take() is noexcept; a heap callable moves by pointer, so its
  // own move constructor never runs.
  template <class D>
  static constexpr bool kInPlace = sizeof(D) <= kSize && alignof(D) <= alignof(std::max_align_t) &&
                                   std::is_nothrow_move_constructible_v<D>;

  struct Ops {
    R (*call)(void* self, A&&... a);
    void (*copy)(const void* from, void* to);
    void (*move)(void* from, void* to);  // leaves `from` destroyed
    void (*destroy)(void* self);
  };

  template <class D>
  static D& target(void* p) {
    if constexpr (kInPlace<D>) {
      return *std::launder(reinterpret_cast<D*>(p));
    } else {
      return **reinterpret_cast<D**>(p);
    }
  }

  template <class D>
  static constexpr Ops kOps = {
      [](void* self, A&&... a) -> R { return target<D>(self)(std::forward<A>(a)...); },
      [](const void* from, void* to) {
        const D& src = target<D>(const_cast<void*>(from));
        if constexpr (kInPlace<D>) {
          ::new (to) D(src);
        } else {
          *reinterpret_cast<D**>(to) = new D(src);
        }
      },
      [](void* from, void* to) {
        // An in-place source is destroyed here, as take() only clears its table pointer. A heap
        // callable just changes owner: deleting it would leave the new wrapper dangling.
        if constexpr (kInPlace<D>) {
          D& src = target<D>(from);
          ::new (to) D(std::move(src));
          src.~D();
        } else {
          *reinterpret_cast<D**>(to) = *reinterpret_cast<D**>(from);
        }
      },
      [](void* self) {
        if constexpr (kInPlace<D>) {
          target<D>(self).~D();
        } else {
          delete *reinterpret_cast<D**>(self);
        }
      },
  };

  // This wrapper must be empty on entry, since buf_ is overwritten without destroying what it
  // held; the assignments call reset() first.
  void take(SmallFunction& o) noexcept {
    if (o.ops_) o.ops_->move(o.buf_, buf_);
    ops_ = std::exchange(o.ops_, nullptr);
  }
  void reset() noexcept {
    // Cleared before the destroy call, so a callable whose destructor reaches back to this wrapper
    // finds it empty.
    if (ops_) std::exchange(ops_, nullptr)->destroy(buf_);
  }

  alignas(std::max_align_t) char buf_[kSize];
  const Ops* ops_ = nullptr;
};

}  // namespace quorvia
