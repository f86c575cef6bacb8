#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvia {

// Every time limit, size and count of the listener and its answer writer. The defaults are the
// system's values; tests shorten them.
struct ListenerLimits {
  // One deadline for the whole request (head and body), from the start of reading its head.
  std::chrono::milliseconds read{30'000};
  // One deadline for the whole answer, from the end of reading the request head.
  std::chrono::milliseconds write{120'000};
  // The wait for the first bytes of the next request on a kept-alive connection.
  std::chrono::milliseconds idle{30'000};
  // Bytes a head may take from the socket: 1 MiB plus 4 KiB of slack.
  std::size_t headBudget = 1'048'576 + 4'096;
  // TCP keep-alive: first probe after this much silence, then one every interval.
  std::chrono::seconds keepAliveIdle{15};
  std::chrono::seconds keepAliveInterval{15};
  // After a half-close, how long to let the client read before closing.
  std::chrono::milliseconds linger{500};
  // Unread request body the answer writer reads and drops to keep a connection usable.
  std::int64_t drainLimit = 262'144;
  // Bytes of body collected before the head goes out (short answers get a length).
  std::size_t answerBuffer = 2'048;
  std::size_t readBuffer = 4'096;
  std::size_t writeBuffer = 4'096;
  // Back-off after a temporary accept failure: doubles from min up to max.
  std::chrono::milliseconds acceptBackoffMin{5};
  std::chrono::milliseconds acceptBackoffMax{1'000};
  // Body of an "OPTIONS *" request read and dropped; more than this closes the connection.
  std::int64_t optionsBody = 4'096;
  // Bytes of stack trace in a panic line.
  std::size_t stackTrace = 65'536;
};

}  // namespace quorvia
