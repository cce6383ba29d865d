#include "qel/base/http/answer_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "qel/base/http/json_writers.hpp"
#include "qel/base/text.hpp"

namespace qel::base::http {

namespace {

// malloc_trim walks every arena; it runs on a thread of its own so that
// neither an I/O thread (where a written answer lets go of its lease) nor
// a worker waits for it. Requests merge while one runs.
class Trimmer {
 public:
  static Trimmer& Get() {
    static Trimmer* t = new Trimmer();  // never destroyed: its thread runs to the end
    return *t;
  }
  void Request() {
    {
      std::lock_guard lk(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

 private:
  Trimmer() {
    std::thread([this] {
      std::unique_lock lk(mu_);
      for (;;) {
        cv_.wait(lk, [this] { return pending_; });
        pending_ = false;
        lk.unlock();
        ::malloc_trim(0);
        lk.lock();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace

struct AnswerBudget::State {
  std::mutex mu;
  std::condition_variable freed;
  size_t inFlight = 0;
  bool trim = true;

  void Release(size_t bytes) {
    {
      std::lock_guard lk(mu);
      inFlight -= bytes;
    }
    freed.notify_all();
    if (trim) Trimmer::Get().Request();
  }
};

namespace {

class LeaseHandle {
 public:
  LeaseHandle(std::shared_ptr<AnswerBudget::State> state, size_t bytes) : state_(std::move(state)), bytes_(bytes) {}
  LeaseHandle(const LeaseHandle&) = delete;
  LeaseHandle& operator=(const LeaseHandle&) = delete;
  ~LeaseHandle() { state_->Release(bytes_); }

 private:
  std::shared_ptr<AnswerBudget::State> state_;
  size_t bytes_;
};

constexpr int kLargeBlockBytes = 256 * 1024;

size_t envPositive(const char* name, size_t def) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return def;
  auto v = ParseInt64(TrimSpace(raw));
  return v && *v > 0 ? static_cast<size_t>(*v) : def;
}

}  // namespace

AnswerBudget::AnswerBudget(AnswerBudgetOptions options) : options_(options), state_(std::make_shared<State>()) {
  options_.capacity = std::max<size_t>(options_.capacity, 1);
  state_->trim = options_.trim;
}

std::optional<AnswerBudget::Lease> AnswerBudget::Acquire(const Context& ctx, size_t bytes) {
  if (bytes < options_.threshold) return Lease();
  bytes = std::min(bytes, options_.capacity);
  auto deadline = std::chrono::steady_clock::now() + options_.wait;
  if (auto end = ctx.Deadline(); end && *end < deadline) deadline = *end;
  {
    std::lock_guard lk(state_->mu);
    if (state_->inFlight + bytes <= options_.capacity) return take(bytes);
  }
  // A cancel wakes the wait, as a freed share does. Registered outside the
  // lock: a context cancelled already runs the callback at once.
  auto cancelled = ctx.OnCancel([st = state_] {
    std::lock_guard g(st->mu);
    st->freed.notify_all();
  });
  std::unique_lock lk(state_->mu);
  while (state_->inFlight + bytes > options_.capacity) {
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    state_->freed.wait_until(lk, deadline);
  }
  return take(bytes);
}

AnswerBudget::Lease AnswerBudget::Force(size_t bytes) {
  if (bytes < options_.threshold) return Lease();
  std::lock_guard lk(state_->mu);
  return take(bytes);
}

AnswerBudget::Lease AnswerBudget::take(size_t bytes) {
  state_->inFlight += bytes;
  return Lease(std::make_shared<const LeaseHandle>(state_, bytes));
}

size_t AnswerBudget::InFlight() const {
  std::lock_guard lk(state_->mu);
  return state_->inFlight;
}

AnswerBudgetOptions answerBudgetOptionsFromEnv() {
  AnswerBudgetOptions o;
  o.capacity = envPositive("QELSERVER_LARGE_ANSWER_BUDGET_BYTES", o.capacity);
  o.threshold = envPositive("QELSERVER_LARGE_ANSWER_THRESHOLD_BYTES", o.threshold);
  o.wait = std::chrono::milliseconds(envPositive("QELSERVER_LARGE_ANSWER_WAIT_MS", o.wait.count()));
  if (const char* trim = std::getenv("QELSERVER_LARGE_ANSWER_TRIM")) o.trim = TrimSpace(trim) != "0";
  return o;
}

AnswerBudget& ProcessAnswerBudget() {
  static AnswerBudget budget([] {
    // Blocks of 256 KiB and more (rows of large values, answer bodies) get
    // their own mapping, given back when freed. glibc's moving threshold
    // would soon keep them in the arenas, where a large answer's rows stay
    // resident beside its body until the next trim.
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    return answerBudgetOptionsFromEnv();
  }());
  return budget;
}

Response answerBudgetExhausted() {
  Response r = serviceUnavailable("too many large answers in progress");
  r.headers.Set("Retry-After", "1");
  return r;
}

}  // namespace qel::base::http
