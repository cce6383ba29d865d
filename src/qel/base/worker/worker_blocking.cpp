/*
 * Counts threads inside database waits through a per-thread counter pointer and nesting depth: the
 * outermost mark adds one and later takes it back.
 */
#include "qel/base/worker/worker_blocking.hpp"

namespace qel::base {

namespace {
thread_local std::atomic<size_t>* tls_counter = nullptr;
thread_local size_t tls_depth = 0;  // nested marks count once
}  // namespace

DatabaseWait::DatabaseWait() : counter_(tls_depth++ == 0 ? tls_counter : nullptr) {
  if (counter_) counter_->fetch_add(1, std::memory_order_relaxed);
}

DatabaseWait::~DatabaseWait() {
  --tls_depth;
  // Uses the pointer saved at construction, so a CountOn call in between cannot unbalance the
  // count.
  if (counter_) counter_->fetch_sub(1, std::memory_order_relaxed);
}

void DatabaseWait::CountOn(std::atomic<size_t>* counter) { tls_counter = counter; }

}  // namespace qel::base
