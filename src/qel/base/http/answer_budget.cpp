#include "qel/base/http/answer_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/json/json_bind.hpp"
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
  std::unordered_map<std::string, size_t> byAddress;
  bool trim = true;

  void Release(size_t bytes, const std::string& address, bool trimAfter) {
    {
      std::lock_guard lk(mu);
      inFlight -= bytes;
      if (!address.empty()) {
        auto it = byAddress.find(address);
        if (it != byAddress.end() && (it->second -= bytes) == 0) byAddress.erase(it);
      }
    }
    freed.notify_all();
    if (trim && trimAfter) Trimmer::Get().Request();
  }
};

namespace {

class LeaseHandle {
 public:
  LeaseHandle(std::shared_ptr<AnswerBudget::State> state, size_t bytes, std::string address, bool trim)
      : state_(std::move(state)), bytes_(bytes), address_(std::move(address)), trim_(trim) {}
  LeaseHandle(const LeaseHandle&) = delete;
  LeaseHandle& operator=(const LeaseHandle&) = delete;
  ~LeaseHandle() { state_->Release(bytes_, address_, trim_); }
  const AnswerBudget::State* state() const { return state_.get(); }
  size_t bytes() const { return bytes_; }
  const std::string& address() const { return address_; }

 private:
  std::shared_ptr<AnswerBudget::State> state_;
  size_t bytes_;
  std::string address_;
  bool trim_;
};

// The address an answer counts under; empty for loopback peers (this
// machine, or a proxy in front) and requests from no connection.
std::string CountedAddress(const Context& ctx) {
  std::string address = RemoteAddressFromContext(ctx);
  auto ip = IPAddr::Parse(address);
  if (!ip || ip->IsLoopback()) return {};
  return address;
}

constexpr int kLargeBlockBytes = 256 * 1024;

}  // namespace

AnswerBudget::AnswerBudget(AnswerBudgetOptions options) : options_(options), state_(std::make_shared<State>()) {
  options_.capacity = std::max<size_t>(options_.capacity, 1);
  if (options_.perAddress == 0) options_.perAddress = std::max<size_t>(options_.capacity / 8, 1);
  state_->trim = options_.trim;
}

std::optional<AnswerBudget::Lease> AnswerBudget::Acquire(const Context& ctx, size_t bytes) {
  return Acquire(ctx, bytes, Lease());
}

std::optional<AnswerBudget::Lease> AnswerBudget::Acquire(const Context& ctx, size_t bytes, const Lease& held) {
  if (bytes == 0) return Lease();
  // What this answer holds already counts as its own: the answer as a whole
  // is judged, not its growth.
  std::string address = CountedAddress(ctx);
  size_t owned = 0;
  size_t ownedHere = 0;  // of it, held under this address
  if (held) {
    auto handle = std::static_pointer_cast<const LeaseHandle>(held);
    if (handle->state() == state_.get()) {
      owned = handle->bytes();
      if (handle->address() == address) ownedHere = owned;
    }
  }
  const size_t total = std::min(owned + bytes, std::max(options_.capacity, owned));
  bytes = total - owned;
  if (bytes == 0) return Lease();
  const bool large = total >= options_.threshold;
  // Under the state's lock.
  auto fits = [&] {
    if (!address.empty()) {
      auto it = state_->byAddress.find(address);
      size_t others = it == state_->byAddress.end() ? 0 : it->second - std::min(it->second, ownedHere);
      if (others > 0 && others + ownedHere + bytes > options_.perAddress) return false;
    }
    return state_->inFlight - std::min(state_->inFlight, owned) + total <= options_.capacity;
  };
  auto deadline = std::chrono::steady_clock::now() + options_.wait;
  if (auto end = ctx.Deadline(); end && *end < deadline) deadline = *end;
  {
    std::lock_guard lk(state_->mu);
    if (fits()) return Take(bytes, std::move(address), large);
  }
  // A cancel wakes the wait, as a freed share does. Registered outside the
  // lock: a context cancelled already runs the callback at once.
  auto cancelled = ctx.OnCancel([st = state_] {
    std::lock_guard g(st->mu);
    st->freed.notify_all();
  });
  std::unique_lock lk(state_->mu);
  while (!fits()) {
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    state_->freed.wait_until(lk, deadline);
  }
  return Take(bytes, std::move(address), large);
}

AnswerBudget::Lease AnswerBudget::Force(size_t bytes) {
  if (bytes < options_.threshold) return Lease();
  std::lock_guard lk(state_->mu);
  return Take(bytes, {}, true);
}

AnswerBudget::Lease AnswerBudget::Take(size_t bytes, std::string address, bool trim) {
  state_->inFlight += bytes;
  if (!address.empty()) state_->byAddress[address] += bytes;
  return Lease(std::make_shared<const LeaseHandle>(state_, bytes, std::move(address), trim));
}

size_t AnswerBudget::InFlightFor(std::string_view address) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->byAddress.find(std::string(address));
  return it == state_->byAddress.end() ? 0 : it->second;
}

size_t AnswerBudget::InFlight() const {
  std::lock_guard lk(state_->mu);
  return state_->inFlight;
}

void KeepLargeBlocksInOwnMappings() { ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes); }

size_t EncodedJSONStringBytes(std::string_view text) {
  // Chunks end before a byte that starts a character: valid UTF-8 encodes
  // the same chunk by chunk.
  constexpr size_t kPiece = 64 * 1024;
  std::string scratch;
  size_t n = 2;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.size(), start + kPiece);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    scratch.clear();
    AppendJSONString(scratch, text.substr(start, end - start));
    n += scratch.size() - 2;
    start = end;
  }
  return n;
}

Response AnswerBudgetExhausted() {
  Response r = ServiceUnavailable("too many large answers in progress");
  r.headers.Set("Retry-After", "1");
  return r;
}

}  // namespace qel::base::http
