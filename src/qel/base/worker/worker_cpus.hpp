#pragma once

// How many CPUs this process may run on: its affinity mask
// (sched_getaffinity), which a container or `taskset` narrows, rather than
// the machine's core count. Thread pools size themselves by it.

#include <cstddef>

namespace qel::base {

// At least 1.
size_t UsableCpus();

}  // namespace qel::base
