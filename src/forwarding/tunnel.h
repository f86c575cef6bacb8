#pragma once

#include <asio/awaitable.hpp>

#include "http/handler.h"
#include "http/message.h"

namespace quorvia {

// Relays a 101 answer: checks that the upstream server switched to the protocol the client
// asked for, takes the client connection over, sends the 101 head as the upstream server wrote
// it, then copies bytes both ways until either side ends. Returns when the switch was refused
// or the tunnel is over; both connections are closed by then.
asio::awaitable<void> switchProtocols(AnswerWriter& w, const OutgoingRequest& req, Answer& answer);

}  // namespace quorvia
