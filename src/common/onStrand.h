#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "common/strand.h"

namespace quorvia {

// Runs `f` (returning asio::awaitable<T>) on `strand`: directly when the caller runs there
// already, the usual case, else as a coroutine of its own there whose result comes back to the
// caller's executor. Keep `f`'s captures trivially destructible (raw pointers, spans, numbers):
// this compiler can destroy a non-trivial temporary of a co_await expression twice.
template <class F>
auto onStrand(const Strand& strand, F f) -> decltype(f()) {
  using T = typename decltype(f())::value_type;
  if constexpr (std::is_void_v<T>) {
    if (runningOn(strand)) {
      co_await f();
      co_return;
    }
    co_await asio::co_spawn(strand, std::move(f), asio::use_awaitable);
  } else {
    if (runningOn(strand)) co_return co_await f();
    // The hop needs a default-constructible result, which not every result is.
    auto r = co_await asio::co_spawn(
        strand,
        [f = std::move(f)]() mutable -> asio::awaitable<std::optional<T>> {
          co_return std::optional<T>(co_await f());
        },
        asio::use_awaitable);
    co_return std::move(*r);
  }
}

}  // namespace quorvia
