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
  if (options_.perCaller == 0) options_.perCaller = std::max<size_t>(options_.capacity / 8, 1);
  if (options_.granted == 0) options_.granted = std::max<size_t>(options_.capacity / 2, 1);
}

std::unique_ptr<BodyBudget::Booking> BodyBudget::Open(std::vector<std::string> callers, bool granted) {
  std::erase_if(callers, [](const std::string& c) { return c.empty(); });
  // One caller named twice counts once.
  std::sort(callers.begin(), callers.end());
  callers.erase(std::unique(callers.begin(), callers.end()), callers.end());
  return std::unique_ptr<Booking>(new Booking(shared_from_this(), std::move(callers), granted));
}

bool BodyBudget::Take(const Booking& b, size_t bytes) {
  {
    std::lock_guard lk(mu_);
    bool fits = !Over(booked_, bytes, options_.capacity);
    const bool wholeFull = !fits;
    // Past the ordinary limit, bodies together keep to their part.
    if (fits && b.granted_) fits = !Over(bookedGranted_, bytes, options_.granted);
    for (size_t i = 0; fits && i < b.callers_.size(); ++i) {
      auto it = byCaller_.find(b.callers_[i]);
      const size_t cur = it == byCaller_.end() ? 0 : it->second;
      // A caller that holds nothing but this body may have it whole (within
      // its limit), whatever the share.
      fits = !Over(cur, bytes, options_.perCaller) || cur == b.booked_;
    }
    if (fits) {
      booked_ += bytes;
      if (b.granted_) bookedGranted_ += bytes;
      for (const std::string& c : b.callers_) byCaller_[c] += bytes;
      return true;
    }
    if (!wholeFull || full_) return false;
    full_ = true;
  }
  Logf("http: buffered request bodies reached the limit ({} bytes); refusing bodies with 503", options_.capacity);
  return false;
}

void BodyBudget::Give(const Booking& b, size_t bytes) {
  size_t left;
  {
    std::lock_guard lk(mu_);
    booked_ -= bytes;
    if (b.granted_) bookedGranted_ -= bytes;
    for (const std::string& c : b.callers_) {
      auto it = byCaller_.find(c);
      if (it != byCaller_.end() && (it->second -= bytes) == 0) byCaller_.erase(it);
    }
    left = booked_;
    if (!full_ || left >= options_.capacity - options_.capacity / 10) return;
    full_ = false;
  }
  Logf("http: buffered request bodies back under the limit ({} bytes)", left);
}

size_t BodyBudget::Booked() const {
  std::lock_guard lk(mu_);
  return booked_;
}

size_t BodyBudget::BookedFor(std::string_view caller) const {
  std::lock_guard lk(mu_);
  auto it = byCaller_.find(std::string(caller));
  return it == byCaller_.end() ? 0 : it->second;
}

size_t BodyBudget::BookedGranted() const {
  std::lock_guard lk(mu_);
  return bookedGranted_;
}

}  // namespace qel::base::http
