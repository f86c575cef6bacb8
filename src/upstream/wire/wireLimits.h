#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/clientName.h"
#include "codec/chunked.h"

namespace quorvia {

// Sizes, counts and time limits of the upstream message format. The defaults are the
// system's values; tests shorten them.
struct WireLimits {
  std::size_t readBufferSize = 4096;
  std::size_t writeBufferSize = 4096;
  // Largest single read of a chunked request body; each read is one chunk.
  std::size_t copyChunk = 32768;
  // Largest single read of a request body of declared length. Large pieces make an upload
  // cheap: each costs one read from the client and one write to the server, and copying
  // through memory in pieces this large costs less CPU per byte than splicing through a
  // pipe (bench/README.md, 2027-01-04).
  std::size_t lengthCopy = 262144;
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
