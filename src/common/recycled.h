#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace quorvia {

namespace recycling {
// Blocks of up to kLargest bytes come from the calling thread's lists of freed blocks, one
// list per 16-byte size class, and go back to them; larger ones, and those beyond what a
// thread keeps, come from and go to the heap. A block may be freed on another thread than
// the one it came from.
inline constexpr std::size_t kLargest = 2048;
void* allocate(std::size_t bytes);
void deallocate(void* p, std::size_t bytes) noexcept;
// Hands the calling thread's kept blocks back to the heap: once requests stop, so that the
// pages they pin can go back to the system.
void releaseKept() noexcept;
}  // namespace recycling

// Storage for what is made anew for every request or connection (shared objects, header
// maps, line lists): a request then costs no heap call for them once its thread has served a
// few. Taking a block is a list pop, cheaper than the heap's own path.
template <class T>
struct Recycled {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  Recycled() = default;
  template <class U>
  Recycled(const Recycled<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(recycling::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { recycling::deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const Recycled<U>&) const noexcept {
    return true;
  }
};

template <class T, class... Args>
std::shared_ptr<T> makeRecycled(Args&&... args) {
  return std::allocate_shared<T>(Recycled<T>(), std::forward<Args>(args)...);
}

}  // namespace quorvia
