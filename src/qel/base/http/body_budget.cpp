#include "qel/base/http/body_budget.hpp"

#include <algorithm>

#include "qel/base/log.hpp"

namespace qel::base::http {

namespace {

bool Over(size_t cur, size_t bytes, size_t bound) { return bytes > bound || cur > bound - bytes; }

}  // namespace

BodyBudget::Booking::~Booking() {
  if (booked_ > 0) budget_->Give(*this, booked_);
}

bool BodyBudget::Booking::Reserve(size_t total) {
  if (total <= booked_) return true;
  if (!budget_->Take(*this, total - booked_)) return false;
  booked_ = total;
  return true;
}

std::shared_ptr<BodyBudget> BodyBudget::Create(BodyBudgetOptions options) {
  return std::shared_ptr<BodyBudget>(new BodyBudget(options));
}

BodyBudget::BodyBudget(BodyBudgetOptions options) : options_(options) {
  options_.capacity = std::max<size_t>(options_.capacity, 1);
  options_.reserved = std::min(options_.reserved, options_.capacity - 1);
  const size_t open = options_.capacity - options_.reserved;
  if (options_.perCaller == 0) options_.perCaller = std::max<size_t>(open / 8, 1);
  if (options_.granted == 0) options_.granted = std::max<size_t>(options_.capacity / 2, 1);
  open_.bound = open;
  open_.perCaller = options_.perCaller;
  reserve_.bound = options_.reserved;
  reserve_.perCaller = std::max<size_t>(options_.reserved / 8, 1);
}

std::unique_ptr<BodyBudget::Booking> BodyBudget::Open(std::vector<std::string> callers, bool granted, bool reserve) {
  std::erase_if(callers, [](const std::string& c) { return c.empty(); });
  // One caller named twice counts once.
  std::sort(callers.begin(), callers.end());
  callers.erase(std::unique(callers.begin(), callers.end()), callers.end());
  return std::unique_ptr<Booking>(
      new Booking(shared_from_this(), std::move(callers), granted, reserve && options_.reserved > 0));
}

bool BodyBudget::Take(const Booking& b, size_t bytes) {
  size_t bound;
  {
    std::lock_guard lk(mu_);
    Part& part = PartOf(b);
    bool fits = !Over(part.booked, bytes, part.bound);
    const bool partFull = !fits;
    // Past the ordinary limit, bodies together keep to their part.
    if (fits && b.granted_) fits = !Over(bookedGranted_, bytes, options_.granted);
    for (size_t i = 0; fits && i < b.callers_.size(); ++i) {
      auto it = part.byCaller.find(b.callers_[i]);
      const size_t cur = it == part.byCaller.end() ? 0 : it->second;
      // A caller that holds nothing but this body may have it whole (within
      // its limit), whatever the share.
      fits = !Over(cur, bytes, part.perCaller) || cur == b.booked_;
    }
    if (fits) {
      part.booked += bytes;
      if (b.granted_) bookedGranted_ += bytes;
      for (const std::string& c : b.callers_) part.byCaller[c] += bytes;
      return true;
    }
    if (!partFull || part.full) return false;
    part.full = true;
    bound = part.bound;
  }
  if (b.reserve_) {
    Logf("http: request bodies reached the peer reserve ({} bytes); refusing peer bodies with 503", bound);
  } else {
    Logf("http: buffered request bodies reached the limit ({} bytes); refusing bodies with 503", bound);
  }
  return false;
}

void BodyBudget::Give(const Booking& b, size_t bytes) {
  size_t left;
  {
    std::lock_guard lk(mu_);
    Part& part = PartOf(b);
    part.booked -= bytes;
    if (b.granted_) bookedGranted_ -= bytes;
    for (const std::string& c : b.callers_) {
      auto it = part.byCaller.find(c);
      if (it != part.byCaller.end() && (it->second -= bytes) == 0) part.byCaller.erase(it);
    }
    left = part.booked;
    if (!part.full || left >= part.bound - part.bound / 10) return;
    part.full = false;
  }
  if (b.reserve_) {
    Logf("http: request bodies back under the peer reserve ({} bytes)", left);
  } else {
    Logf("http: buffered request bodies back under the limit ({} bytes)", left);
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

}  // namespace qel::base::http
