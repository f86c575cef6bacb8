#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/chunked.h"

namespace quorvia {

// The word that names this system's HTTP client in front of its own error texts, e.g.
// "quorvia: too many 1xx informational responses". The transport uses the same constant for
// the texts it makes itself ("quorvia: HTTP/1.x transport connection broken: ...").
inline constexpr std::string_view kClientPrefix = "quorvia: ";

// The User-Agent of requests that carry no "User-Agent" entry at all (the requests this
// system makes itself, such as the tunnel request to an upstream proxy).
inline constexpr std::string_view kDefaultUserAgent = "quorvia-proxy/1.1";

// Sizes, counts and time limits of the upstream message format. The defaults are the
// system's values; tests shorten them.
struct WireLimits {
  std::size_t readBufferSize = 4096;
  std::size_t writeBufferSize = 4096;
  // Largest single read of the request body; each read of a chunked upload is one chunk.
  std::size_t copyChunk = 32768;
  // Bytes one answer head may take from the connection; 0 means no budget (the tunnel
  // exchange with an upstream proxy). Starts again for every interim answer.
  std::int64_t maxHeadBytes = 10485760;
  // Interim (1xx but 101) answers allowed before the final one.
  int maxInterim = 5;
  // How long the writer holds the body back waiting for "100 Continue".
  std::chrono::steady_clock::duration continueWait = std::chrono::seconds(1);
  ChunkedLimits chunked;
};

}  // namespace quorvia
