#pragma once

// A background task on its own thread. The task gets the worker's own
// context (never a request's), which Close() cancels; Close then waits for
// the task to return, or gives up with the caller's context error when that
// context ends first. An exception escaping the task is logged as an internal
// error and ends it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"

namespace qel::base {

class Worker {
 public:
  using Task = std::function<void(const Context&)>;

  // `name` prefixes the line logged for an escaping exception.
  Worker(std::string name, Task task);
  // Cancels the task and waits for it without limit.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the task once; later calls (and calls after close) do nothing.
  void Start();
  // Cancels the task's context and waits until the task has returned (Ok),
  // or until `ctx` ends (its error; the task still stops on its own). A
  // worker never started closes at once.
  Status Close(const Context& ctx);
  // True once the task has returned (or when it never started and is closed).
  bool Done() const;

 private:
  // Shared with cancel callbacks, which may still run after close returns.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool closed = false;
    bool done = false;
  };

  std::string name_;
  Task task_;
  Context ctx_;
  std::shared_ptr<Sync> sync_;
  std::jthread thread_;
};

}  // namespace qel::base
