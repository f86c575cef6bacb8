#pragma once

namespace quorvia {

// Hands memory that the process has freed back to the system. After a burst (hundreds of
// requests at once, each with its buffers and upstream connection) the allocator keeps the
// freed pages for reuse; a proxy that then idles with thousands of quiet connections should
// not hold them. Uses glibc's trim unless the executable installed its allocator's own.
void trimFreeMemory();
void setMemoryTrim(void (*trim)());

}  // namespace quorvia
