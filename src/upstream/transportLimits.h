#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvia {

struct DialLimits;
struct WireLimits;

// Every time limit, size and count of the upstream transport, with the system's values.
// Tests shorten them.
struct TransportLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration connect = std::chrono::seconds(30);  // resolution and TCP connect together
  Duration keepAliveIdle = std::chrono::seconds(30);
  Duration keepAliveInterval = std::chrono::seconds(30);
  Duration fallbackDelay = std::chrono::milliseconds(300);
  Duration minShare = std::chrono::seconds(2);
  std::size_t maxIdlePerKey = 2;
  std::size_t maxIdleTotal = 1000;
  std::size_t maxPerKey = 200;  // dialling, busy and idle together
  // Passes of its thread's event loop that a dial lets go by before it connects. A connection
  // that a request returns in the meantime serves the waiting request instead, and the dial
  // ends unmade, where it would otherwise end in a connection nobody wants, closed at once as
  // one idle connection too many. At 50 keep-alive clients that was the fate of more than
  // half the requests' dials (see bench/README.md). An idle loop runs the passes at once.
  int dialAfterPasses = 3;
  Duration idleTimeout = std::chrono::seconds(30);
  Duration answerHeadTimeout = std::chrono::seconds(10);  // from the end of writing the request
  Duration continueWait = std::chrono::seconds(1);
  std::int64_t maxHeadBytes = 10485760;
  int maxInterim = 5;
  std::size_t readBufferSize = 4096;
  std::size_t writeBufferSize = 4096;
  // How long the reader waits for the writer's verdict before it treats the request as not
  // completely written.
  Duration writerVerdictWait = std::chrono::milliseconds(50);

  DialLimits dialLimits() const;
  WireLimits wireLimits() const;
};

}  // namespace quorvia
