#pragma once

#include <system_error>

#include <asio/ip/tcp.hpp>

namespace quorvia {

// A dial's connect done by hand: started without waiting, its end awaited as writability.
// asio's own connect checks a finished connect with a poll of its own; this one asks the socket
// once, in connectOutcome.

// Opens `sock` for `ep`'s family, non-blocking, and starts the connect. Returns in_progress
// while the connect is under way, else its outcome.
std::error_code startConnect(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep);

// What a connect under way came to, once its socket was reported writable: no error when
// connected, the connect's error when it failed, in_progress (as from startConnect) while it is
// still under way, so that the caller simply waits again. A readiness
// wait may end without cause: the reactor reuses the state of a closed socket for the next one
// opened, and an event of the old socket still queued then wakes the new socket's wait. So the
// answer is the peer's address (there only once connected), not the pending error alone, which
// is also empty while the connect goes on.
std::error_code connectOutcome(asio::ip::tcp::socket& sock);

}  // namespace quorvia
