#include "listener/readBuffer.h"

#include <algorithm>
#include <cstring>

#include "common/spareBuffers.h"

namespace quorvia {

void ReadBuffer::moveTo(std::unique_ptr<char[]> to, std::size_t cap) {
  const std::size_t n = size_ - pos_;
  if (n > 0) std::memcpy(to.get(), data_.get() + pos_, n);
  data_ = std::move(to);
  cap_ = cap;
  pos_ = 0;
  size_ = n;
}

ReadBuffer::~ReadBuffer() {
  if (empty()) spare::giveBlock(std::move(data_), cap_);
}

std::span<char> ReadBuffer::prepare(std::size_t max) {
  if (!data_) {
    std::size_t cap = 0;
    if (auto b = spare::takeBlock(max, cap)) {
      data_ = std::move(b);
      cap_ = cap;
    }
  }
  if (pos_ > 0 && pos_ >= size_ / 2) {
    // Most of what was read is used up: move the rest to the front rather than grow.
    const std::size_t n = size_ - pos_;
    std::memmove(data_.get(), data_.get() + pos_, n);
    pos_ = 0;
    size_ = n;
  }
  if (cap_ - size_ < max) {
    // Doubling keeps a head that arrives in many small reads from copying itself each time.
    const std::size_t cap = std::max(size_ - pos_ + max, cap_ * 2);
    moveTo(std::make_unique_for_overwrite<char[]>(cap), cap);
  }
  return {data_.get() + size_, max};
}

void ReadBuffer::release() {
  const std::size_t n = size_ - pos_;
  if (n == 0) {
    spare::giveBlock(std::move(data_), cap_);
    pos_ = size_ = cap_ = 0;
    return;
  }
  if (cap_ == n) return;
  moveTo(std::make_unique_for_overwrite<char[]>(n), n);
}

}  // namespace quorvia
