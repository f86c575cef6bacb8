#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace quorvia {

// The unread bytes a client connection has taken from its socket. A read goes straight into
// the room at the end, which is never zero-filled first; and the buffer can give all of its
// memory back, so that an idle connection holds none.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  std::string_view unread() const { return {data_.get() + pos_, size_ - pos_}; }
  bool empty() const { return pos_ == size_; }
  std::size_t capacity() const { return cap_; }

  // Drops `n` unread bytes from the front.
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ >= size_) pos_ = size_ = 0;
  }
  // Room for `max` more bytes at the end; unread bytes may move to the front first.
  std::span<char> prepare(std::size_t max);
  // The first `n` bytes of the room just prepared now hold data.
  void commit(std::size_t n) { size_ += n; }
  void push(char c) {
    prepare(1)[0] = c;
    commit(1);
  }
  // Keeps the unread bytes in memory of just their size, and none when there are none (the
  // block goes to the thread's spare buffers).
  void release();

 private:
  void moveTo(std::unique_ptr<char[]> to, std::size_t cap);

  std::unique_ptr<char[]> data_;
  std::size_t pos_ = 0;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace quorvia
