#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace quorvia {

// The executor that owns a connection's state and sockets: its coroutines and handlers never
// run at the same time. With more than one I/O thread it is a strand of the io_context. When
// the io_context is run by one thread only, that thread already runs one handler at a time,
// and the io_context's own executor takes the strand's place: a hand-over then takes no lock,
// no queue and no reference count, and work for two connections' strands needs no hop.
using Strand = asio::any_io_executor;

// Marks `ioc` as run by one thread (or no longer). Set it before the first strand is made on
// `ioc` and clear it only when no strand of it is in use; only one io_context is marked at a
// time.
void setOneThread(asio::io_context& ioc, bool one);

// A strand of `ioc`, by the rule above.
Strand makeStrand(asio::io_context& ioc);

// Whether the calling thread is running `s` now.
bool runningOn(const Strand& s);

}  // namespace quorvia
