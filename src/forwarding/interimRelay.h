#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "http/handler.h"
#include "http/headerMap.h"
#include "http/message.h"

namespace quorvia {

// Relays the upstream server's interim (1xx) answers to the client while a round trip waits
// for the final answer, and never after. The transport's reader keeps the callback, and may
// still find 1xx answers in its buffer, after the round trip has returned (cancelled, timed
// out, failed); by then the client answer may be gone. The callback therefore holds this
// relay, never the answer writer, and does nothing once the relay is stopped.
class InterimRelay : public std::enable_shared_from_this<InterimRelay> {
 public:
  // `connection` is the executor the handler runs on (the client connection's strand): every
  // touch of the client answer, and every touch of this relay's state, happens there.
  // `toClient` is false for a client that speaks HTTP/1.0 (or older), which gets no interim
  // answers: it could take one for the final answer (RFC 9110, section 15.2).
  static std::shared_ptr<InterimRelay> make(AnswerWriter& w, asio::any_io_executor connection,
                                            bool toClient = true);
  // Whether a client of this version takes interim answers.
  static bool takesInterim(int protoMajor, int protoMinor) {
    return protoMajor > 1 || (protoMajor == 1 && protoMinor >= 1);
  }

  InterimRelay(AnswerWriter& w, asio::any_io_executor connection, bool toClient = true);

  // The callback for the round trip; it may be called from any executor.
  InterimCallback callback();

  // Ends relaying once the round trip has returned, on the connection's executor. A relay
  // already under way is waited for: its headers must not reach the next answer, and it must
  // not outlive the answer writer. tryStop() does it at once when no relay is under way,
  // which is nearly always, and says whether it did.
  bool tryStop() {
    if (busy_) return false;
    stopped_ = true;
    return true;
  }
  asio::awaitable<void> stop();

 private:
  asio::awaitable<void> relay(int code, HeaderMap header);

  AnswerWriter* w_;  // not touched once stopped_
  asio::any_io_executor connection_;
  bool toClient_;
  bool stopped_ = false;
  bool busy_ = false;
  // While stop() waits for a relay to end: its timer, in its own frame (the transport may keep
  // this relay long after the request, so it holds no timer of its own).
  asio::steady_timer* relayDone_ = nullptr;
};

}  // namespace quorvia
