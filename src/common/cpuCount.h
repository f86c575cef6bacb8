#pragma once

namespace quorvia {

// The CPUs this process may run on (its affinity mask, so that `taskset` or a service's
// CPUAffinity is honoured), at least 1. More I/O threads than that only preempt each other.
unsigned usableCpus();

}  // namespace quorvia
