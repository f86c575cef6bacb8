#include "common/strand.h"

#include <typeinfo>

namespace quorvia {

Strand makeStrand(asio::io_context& ioc) { return ioc.get_executor(); }

// asio's target<T>() does not check the type: a strand is only ever made by makeStrand(), or
// is the executor a coroutine on one reads back, which wraps the same type.
bool runningOn(const Strand& s) {
  if (s.target_type() != typeid(asio::io_context::executor_type)) return false;
  return s.target<asio::io_context::executor_type>()->running_in_this_thread();
}

}  // namespace quorvia
