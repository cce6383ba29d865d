/*
 * Counts the CPUs in the calling thread's affinity mask, trying larger masks as needed, and falls
 * back to the hardware count when the mask cannot be read.
 */
#include "qel/base/worker/worker_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace qel::base {

size_t UsableCpus() {
  // Masks beyond CPU_SETSIZE (1024 CPUs) need a larger set.
  for (size_t cpus = CPU_SETSIZE; cpus <= 64 * 1024; cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    int rc = sched_getaffinity(0, bytes, set);
    int n = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<size_t>(std::max(1, n));
    // EINVAL means the set is too small for the kernel's mask, so the next size is tried: 1024,
    // 4096, 16384, 65536.
    if (errno != EINVAL) break;
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace qel::base
