#pragma once

#include <memory>
#include <utility>

#include <asio/recycling_allocator.hpp>

namespace quorvia {

// Storage for objects made anew for every request: the block comes from the I/O thread's
// cache of freed blocks (the one asio keeps for its own operations and coroutine frames), not
// from the heap. Off an I/O thread it falls back to the heap. Blocks above about 2 KiB are
// not cached.
template <class T>
using Recycled = asio::recycling_allocator<T>;

template <class T, class... Args>
std::shared_ptr<T> makeRecycled(Args&&... args) {
  return std::allocate_shared<T>(Recycled<T>(), std::forward<Args>(args)...);
}

}  // namespace quorvia
