#pragma once

namespace quorvia {

// Hands memory that the calling thread has freed back to the system. After a burst (hundreds
// of requests at once, each with its buffers and upstream connection) the allocator keeps the
// freed pages for reuse; a proxy that then idles with thousands of quiet connections should
// not hold them. What is kept is kept per thread (the block lists, the spare buffers and the
// allocator's pages): every I/O thread calls it for itself. Uses glibc's trim unless the
// executable installed its allocator's own.
void trimFreeMemory();
void setMemoryTrim(void (*trim)());

}  // namespace quorvia
