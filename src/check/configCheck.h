#pragma once

namespace quorvia {

// `quorvia-proxy --check [--offline]`, run in the folder the proxy would run in: reads the
// settings file as start-up does, prints what the proxy would run with and every problem it
// can see without serving, and (unless `offline`) opens the way to the upstream server as the
// first request would: resolve, connect (through the upstream proxy where one is set), TLS
// with its certificate check. Failures read as the log would show them, with the hop named.
// Writes to standard output only: no log line, no day file, no listener.
// Returns 0 when the proxy would serve as configured, 1 when a problem was found.
int runConfigCheck(bool offline);

}  // namespace quorvia
