#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace quorvia {

// The executor that owns a connection's state and sockets. Every io_context of the process is
// run by exactly one thread (one per usable CPU), so a context's own executor already runs one
// handler at a time: it is the strand, and a connection that stays on its thread needs no
// lock, no queue and no hop. Work for a connection of another thread reaches it by a post.
using Strand = asio::any_io_executor;

// The strand of a connection that `ioc` serves.
Strand makeStrand(asio::io_context& ioc);

// Whether the calling thread is running `s` now.
bool runningOn(const Strand& s);

}  // namespace quorvia
