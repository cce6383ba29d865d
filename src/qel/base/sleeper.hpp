#pragma once

#include <condition_variable>
#include <mutex>

namespace qel::base {

// A thread's wait for a callback (a cancel, a wake): the waiter and the
// callbacks share it (make_shared), as a callback may still run after the
// wait ended by time. Waiters are few (background loops), so each brings
// its own condition variable rather than every context or queue holding one.
struct Sleeper {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    std::lock_guard lk(mu);
    woken = true;
    cv.notify_all();
  }
};

}  // namespace qel::base
