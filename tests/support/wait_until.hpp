#pragma once

// Waiting in tests for a condition that another thread or process brings
// about: the condition is polled every millisecond until it holds or the
// time limit passes. The limit only bounds a failure (a wait that holds
// returns at once), so it is generous: a loaded machine running sanitized
// builds may stall a thread for seconds.

#include <chrono>
#include <thread>

namespace qel::testsupport {

// True as soon as cond() holds; false once `limit` has passed without it.
template <class Cond>
bool WaitUntil(Cond cond, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qel::testsupport
