#include "qel/base/worker/worker_cpus.hpp"

#include <pthread.h>
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace qel::base {
namespace {

// The count follows the affinity mask, not the machine: a thread pinned to
// one CPU sees one.
TEST(UsableCpus, FollowsTheAffinityMask) {
  size_t all = UsableCpus();
  EXPECT_GE(all, 1u);
  size_t pinned = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &mine)) {
        CPU_SET(c, &one);
        break;
      }
    }
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    pinned = UsableCpus();
  });
  t.join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(UsableCpus(), all);
}

}  // namespace
}  // namespace qel::base
