#pragma once

// Marks a thread as blocked in the database (waiting for a connection or for
// a statement's answer) for the thread pool that runs it. A pool does not
// grow for threads blocked there once as many are blocked as the database
// pool has connections: more threads would only queue for a connection.
// Threads outside such a pool ignore the mark.

#include <atomic>
#include <cstddef>

namespace qel::base {

class DatabaseWait {
 public:
  DatabaseWait();
  ~DatabaseWait();
  DatabaseWait(const DatabaseWait&) = delete;
  DatabaseWait& operator=(const DatabaseWait&) = delete;

  // For pools: the counter the calling thread's marks go to (null: none).
  static void CountOn(std::atomic<size_t>* counter);

 private:
  std::atomic<size_t>* counter_;
};

}  // namespace qel::base
