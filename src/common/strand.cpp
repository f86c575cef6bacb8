#include "common/strand.h"

#include <atomic>
#include <typeinfo>

#include <asio/strand.hpp>

namespace quorvia {

namespace {

using RealStrand = asio::strand<asio::io_context::executor_type>;

std::atomic<asio::io_context*> oneThreadContext{nullptr};

}  // namespace

void setOneThread(asio::io_context& ioc, bool one) {
  if (one) {
    oneThreadContext.store(&ioc);
  } else {
    asio::io_context* expected = &ioc;
    oneThreadContext.compare_exchange_strong(expected, nullptr);
  }
}

Strand makeStrand(asio::io_context& ioc) {
  if (oneThreadContext.load(std::memory_order_relaxed) == &ioc) return ioc.get_executor();
  return asio::make_strand(ioc);
}

// The executor inside `s` if it is a `T`. (asio's target<T>() does not check the type.)
template <class T>
const T* targetOf(const Strand& s) {
  return s.target_type() == typeid(T) ? s.target<T>() : nullptr;
}

// A strand is only ever made by makeStrand(): one of these two.
bool runningOn(const Strand& s) {
  if (const auto* ex = targetOf<asio::io_context::executor_type>(s)) {
    return ex->running_in_this_thread();
  }
  if (const auto* st = targetOf<RealStrand>(s)) return st->running_in_this_thread();
  return false;
}

}  // namespace quorvia
