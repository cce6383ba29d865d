/*
 * Counts the bytes that request bodies hold and decides whether a body may grow. A Booking asks
 * through Reserve, which hands just the growth to Take; Take tests the parts, the granted total
 * and the callers' shares under one mutex, then books in all of them or in none. The Booking's
 * destructor hands its whole total to Give, which takes it off the same counts. Both settle under
 * the mutex what to log and write the line after letting it go.
 */
#include "qel/base/http/body_budget.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "qel/base/log.hpp"

namespace qel::base::http {

namespace {

// True when cur + bytes would pass the bound, worked out without that sum, which could wrap. The
// first test keeps bound - bytes from wrapping: with 25 held, 10 more and a bound of 30, 25 > 20
// refuses.
bool Over(size_t cur, size_t bytes, size_t bound) { return bytes > bound || cur > bound - bytes; }

}  // namespace

BodyBudget::Booking::~Booking() {
  if (booked_ > 0) budget_->Give(*this, booked_);
}

bool BodyBudget::Booking::Reserve(size_t total) {
  if (total <= booked_) return true;
  // Take compares booked_ with the callers' counts, so it must still be the old total here. Going
  // from 20 to 25 takes 5.
  if (!budget_->Take(*this, total - booked_)) return false;
  booked_ = total;
  return true;
}

std::shared_ptr<BodyBudget> BodyBudget::Create(BodyBudgetOptions options) {
  return std::shared_ptr<BodyBudget>(new BodyBudget(options));
}

BodyBudget::BodyBudget(BodyBudgetOptions options) : options_(options) {
  options_.capacity = std::max<size_t>(options_.capacity, 1);
  // Leaves the open part at least one byte. A capacity of 160 with 64 reserved gives 96 open and
  // 12 per caller by default; the reserve gives 8 per caller, and its quarter of 16 gives 2.
  options_.reserved = std::min(options_.reserved, options_.capacity - 1);
  const size_t open = options_.capacity - options_.reserved;
  if (options_.perCaller == 0) options_.perCaller = std::max<size_t>(open / 8, 1);
  if (options_.granted == 0) options_.granted = std::max<size_t>(options_.capacity / 2, 1);
  open_.bound = open;
  open_.perCaller = options_.perCaller;
  reserve_.bound = options_.reserved;
  reserve_.perCaller = std::max<size_t>(options_.reserved / 8, 1);
  anyone_.bound = std::max<size_t>(options_.reserved / 4, 1);
  anyone_.perCaller = std::max<size_t>(anyone_.bound / 8, 1);
}

std::unique_ptr<BodyBudget::Booking> BodyBudget::Open(std::vector<std::string> callers, bool granted,
                                                      BodyReserve reserve) {
  std::erase_if(callers, [](const std::string& c) { return c.empty(); });
  // One caller named twice counts once.
  std::sort(callers.begin(), callers.end());
  // unique drops neighbours only, hence the sort. A name left twice would be charged twice for one
  // body.
  callers.erase(std::unique(callers.begin(), callers.end()), callers.end());
  if (options_.reserved == 0) reserve = BodyReserve::kNone;
  return std::unique_ptr<Booking>(new Booking(shared_from_this(), std::move(callers), granted, reserve));
}

std::array<BodyBudget::Part*, 2> BodyBudget::PartsOf(const Booking& b) {
  switch (b.reserve_) {
    case BodyReserve::kNone: return {&open_, nullptr};
    case BodyReserve::kVouched: return {&reserve_, nullptr};
    case BodyReserve::kAnyone: break;
  }
  // These bytes count in both parts, so a sum over the budget must leave anyone_ out.
  return {&anyone_, &reserve_};
}

bool BodyBudget::Take(const Booking& b, size_t bytes) {
  Part* reached = nullptr;
  {
    std::lock_guard lk(mu_);
    const auto parts = PartsOf(b);
    for (Part* part : parts) {
      // Only a full part sets reached; a refusal over a share or the granted total logs nothing.
      if (part != nullptr && reached == nullptr && Over(part->booked, bytes, part->bound)) reached = part;
    }
    bool fits = reached == nullptr;
    // Past the ordinary limit, bodies together keep to their part.
    if (fits && b.granted_) fits = !Over(bookedGranted_, bytes, options_.granted);
    for (Part* part : parts) {
      for (size_t i = 0; fits && part != nullptr && i < b.callers_.size(); ++i) {
        auto it = part->byCaller.find(b.callers_[i]);
        const size_t cur = it == part->byCaller.end() ? 0 : it->second;
        // A caller that holds nothing but this body may have it whole
        // (within its limit), whatever the share.
        fits = !Over(cur, bytes, part->perCaller) || cur == b.booked_;
      }
    }
    if (fits) {
      for (Part* part : parts) {
        if (part == nullptr) continue;
        part->booked += bytes;
        for (const std::string& c : b.callers_) part->byCaller[c] += bytes;
      }
      if (b.granted_) bookedGranted_ += bytes;
      return true;
    }
    if (reached == nullptr || reached->full) return false;
    reached->full = true;
  }
  LogReached(*reached);
  return false;
}

void BodyBudget::Give(const Booking& b, size_t bytes) {
  std::array<std::pair<const Part*, size_t>, 2> backUnder{};
  {
    std::lock_guard lk(mu_);
    const auto parts = PartsOf(b);
    for (size_t i = 0; i < parts.size(); ++i) {
      Part* part = parts[i];
      if (part == nullptr) continue;
      part->booked -= bytes;
      for (const std::string& c : b.callers_) {
        auto it = part->byCaller.find(c);
        // Dropping empty entries keeps the map to callers that hold something now.
        if (it != part->byCaller.end() && (it->second -= bytes) == 0) part->byCaller.erase(it);
      }
      // A bound of 100 clears the flag at 89 or less, so bodies hovering at the limit do not log
      // each time.
      if (!part->full || part->booked >= part->bound - part->bound / 10) continue;
      part->full = false;
      backUnder[i] = {part, part->booked};
    }
    if (b.granted_) bookedGranted_ -= bytes;
  }
  for (const auto& [part, left] : backUnder) {
    if (part != nullptr) LogBackUnder(*part, left);
  }
}

void BodyBudget::LogReached(const Part& part) const {
  if (&part == &open_) {
    Logf("http: buffered request bodies reached the limit ({} bytes); refusing bodies with 503", part.bound);
  } else if (&part == &reserve_) {
    Logf("http: request bodies reached the peer reserve ({} bytes); refusing peer bodies with 503", part.bound);
  } else {
    Logf(
        "http: handshake bodies reached their part of the peer reserve ({} bytes); refusing handshake bodies "
        "with 503",
        part.bound);
  }
}

void BodyBudget::LogBackUnder(const Part& part, size_t left) const {
  if (&part == &open_) {
    Logf("http: buffered request bodies back under the limit ({} bytes)", left);
  } else if (&part == &reserve_) {
    Logf("http: request bodies back under the peer reserve ({} bytes)", left);
  } else {
    Logf("http: handshake bodies back under their part of the peer reserve ({} bytes)", left);
  }
}

size_t BodyBudget::Booked() const {
  std::lock_guard lk(mu_);
  return open_.booked + reserve_.booked;
}

size_t BodyBudget::BookedFor(std::string_view caller) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const Part* part : {&open_, &reserve_}) {
    auto it = part->byCaller.find(std::string(caller));
    if (it != part->byCaller.end()) n += it->second;
  }
  return n;
}

size_t BodyBudget::BookedGranted() const {
  std::lock_guard lk(mu_);
  return bookedGranted_;
}

size_t BodyBudget::BookedReserve() const {
  std::lock_guard lk(mu_);
  return reserve_.booked;
}

size_t BodyBudget::BookedReserveAnyone() const {
  std::lock_guard lk(mu_);
  return anyone_.booked;
}

}  // namespace qel::base::http
