#include "upstream/transportLimits.h"

#include "upstream/dialer.h"
#include "upstream/wire/wireLimits.h"

namespace quorvia {

DialLimits TransportLimits::dialLimits() const {
  DialLimits d;
  d.connect = connect;
  d.fallbackDelay = fallbackDelay;
  d.minShare = minShare;
  d.keepAliveIdle = keepAliveIdle;
  d.keepAliveInterval = keepAliveInterval;
  return d;
}

WireLimits TransportLimits::wireLimits() const {
  WireLimits w;
  w.readBufferSize = readBufferSize;
  w.writeBufferSize = writeBufferSize;
  w.maxHeadBytes = maxHeadBytes;
  w.maxInterim = maxInterim;
  w.continueWait = continueWait;
  return w;
}

}  // namespace quorvia
