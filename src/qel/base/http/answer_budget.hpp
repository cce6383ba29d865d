#pragma once

// Bytes that answers may hold at once.
//
// A route that is about to build an answer (rows read, then encoded into
// the body) asks for a lease of what it will hold, as encoded. Every answer
// counts against the whole, whatever its size: one that finds no room waits
// a bounded time and is refused after it (503 with Retry-After), so a burst
// of answers costs a bounded amount of memory and never holds a worker
// thread for long. The threshold only marks the large answers, after which
// free pages are given back. Beside the whole, the answers of one calling
// address (the request's TCP peer; loopback peers and requests without one
// are not counted so) hold at most a share, whatever their size: many
// answers just under the threshold held as much as a few large ones. The
// lease travels with the answer's Response and is released once the body
// has been written or dropped.
//
// When a large lease goes, the allocator is asked to give its free pages
// back to the system: glibc keeps them in the worker threads' arenas
// otherwise, and large answers would raise resident memory for good.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/http/http_message.hpp"

namespace qel::base::http {

struct AnswerBudgetOptions {
  size_t capacity = size_t{256} << 20;  // bytes held by large answers at once
  size_t threshold = size_t{4} << 20;   // from here on: free pages given back after the answer
  size_t perAddress = 0;                // bytes one calling address holds at once; 0: capacity / 8
  std::chrono::milliseconds wait{5000};
  bool trim = true;  // give free pages back after each large answer
};

class AnswerBudget {
 public:
  explicit AnswerBudget(AnswerBudgetOptions options = {});
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // A held share of the budget; destroying it gives the share back.
  using Lease = std::shared_ptr<const void>;

  // A lease of `bytes` (more than the capacity counts as all of it; zero is
  // a null lease). Waits at most the configured time, and not past the
  // context's end, for room; nullopt when there is none. An address holding
  // nothing yet always has room for one answer within its share.
  std::optional<Lease> Acquire(const Context& ctx, size_t bytes);
  // `bytes` more for an answer that already holds `held` (a lease this
  // budget gave to the same request): judged as one answer of both, so an
  // address holding nothing else still has room for it. The new lease
  // covers only the growth; keep both.
  std::optional<Lease> Acquire(const Context& ctx, size_t bytes, const Lease& held);

  // A lease taken whatever the room: for what an answer turned out to hold
  // beyond the share it waited for. Null below the threshold.
  Lease Force(size_t bytes);
  // Held by one calling address.
  size_t InFlightFor(std::string_view address) const;

  size_t InFlight() const;
  const AnswerBudgetOptions& options() const { return options_; }

  struct State;  // shared with the leases

 private:
  Lease Take(size_t bytes, std::string address, bool trim);  // under the state's lock

  AnswerBudgetOptions options_;
  std::shared_ptr<State> state_;
};

// Blocks of 256 KiB and more (rows of large values, answer bodies) get
// their own mapping, given back when freed: glibc's moving threshold would
// soon keep them in the arenas, where a large answer's rows stay resident
// beside its body until the next trim. Allocator settings are the process's:
// its entry calls this once before it serves.
void KeepLargeBlocksInOwnMappings();

// 503 {"error":"service_unavailable","message":"too many large answers in progress"}
// with "Retry-After: 1".
Response AnswerBudgetExhausted();

// The bytes AppendJSONString writes for `text`, quotes included, counted by
// the encoder itself in chunks so that a large text is never held twice
// over: an answer is leased by what it will be, and `<`, `>` and `&` are
// written as six bytes each.
size_t EncodedJSONStringBytes(std::string_view text);

// Keeps the lease until the answer has been written.
inline void HoldWhileWritten(Response& resp, AnswerBudget::Lease lease) {
  if (lease) resp.hold = std::move(lease);
}

}  // namespace qel::base::http
