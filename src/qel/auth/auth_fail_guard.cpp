#include "qel/auth/auth_fail_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "qel/auth/client_ip.hpp"
#include "qel/config/env.hpp"

namespace qel::auth {
namespace {

// IPv6 clients are counted and banned by their /64: a banned host must not
// go on guessing from its neighbouring addresses.
std::string BanKey(std::string_view ip) {
  if (config::TrimSpace(ip).empty()) return {};
  return ClientAddressGroup(ip);
}

}  // namespace

AuthFailGuard::AuthFailGuard(std::chrono::milliseconds window, int threshold, std::chrono::milliseconds banDuration)
    : window_(window.count() < 1 ? kDefaultWindow : window),
      threshold_(threshold < 1 ? kDefaultThreshold : threshold),
      banDuration_(banDuration.count() < 1 ? kDefaultBanDuration : banDuration) {}

void AuthFailGuard::CompactState(AuthFailState& state, int64_t now) const {
  if (state.bannedUntil != 0 && state.bannedUntil <= now) state.bannedUntil = 0;
  const int64_t cutoff = now - window_.count();
  while (!state.attempts.empty() && state.attempts.front() <= cutoff) state.attempts.pop_front();
}

int64_t AuthFailGuard::CleanAndBanLocked(const std::string& ip, int64_t now) {
  if (ip.empty()) return 0;
  auto it = ips_.find(ip);
  if (it == ips_.end()) return 0;
  CompactState(it->second, now);
  if (!it->second.attempts.empty() || it->second.bannedUntil != 0) return it->second.bannedUntil;
  ips_.erase(it);
  return 0;
}

bool AuthFailGuard::IsBannedLocked(const std::string& ip, int64_t now, int64_t& until) {
  until = CleanAndBanLocked(ip, now);
  return until != 0;
}

int64_t AuthFailGuard::RecordFailureLocked(const std::string& ip, int64_t now) {
  if (ip.empty()) return 0;
  AuthFailState& state = ips_[ip];
  CompactState(state, now);
  state.attempts.push_back(now);
  if (static_cast<int64_t>(state.attempts.size()) >= threshold_) {
    state.attempts.clear();
    state.bannedUntil = now + banDuration_.count();
  }
  return state.bannedUntil;
}

void AuthFailGuard::ResetLocked(const std::string& ip, int64_t now) {
  auto it = ips_.find(ip);
  if (it == ips_.end()) return;
  CompactState(it->second, now);
  it->second.attempts.clear();
  if (it->second.bannedUntil == 0) ips_.erase(it);
}

void AuthFailGuard::GcMapLocked(int64_t now) {
  for (auto it = ips_.begin(); it != ips_.end();) {
    CompactState(it->second, now);
    if (it->second.attempts.empty() && it->second.bannedUntil == 0) {
      it = ips_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<BanEntry> AuthFailGuard::BuildBanEntries() const {
  std::vector<BanEntry> out;
  for (const auto& [key, state] : ips_) {
    if (state.bannedUntil == 0) continue;
    out.push_back(BanEntry{key, state.bannedUntil, static_cast<int>(state.attempts.size())});
  }
  std::sort(out.begin(), out.end(), [](const BanEntry& a, const BanEntry& b) {
    if (a.bannedUntil != b.bannedUntil) return a.bannedUntil < b.bannedUntil;
    return a.key < b.key;
  });
  return out;
}

std::pair<bool, int64_t> AuthFailGuard::IsBanned(std::string_view ip, int64_t now) {
  std::string key = BanKey(ip);
  std::lock_guard lock(mu_);
  int64_t until = 0;
  bool banned = IsBannedLocked(key, now, until);
  return {banned, until};
}

int64_t AuthFailGuard::RecordFailure(std::string_view ip, int64_t now) {
  std::string key = BanKey(ip);
  std::lock_guard lock(mu_);
  return RecordFailureLocked(key, now);
}

void AuthFailGuard::reset(std::string_view ip, int64_t now) {
  std::string key = BanKey(ip);
  std::lock_guard lock(mu_);
  ResetLocked(key, now);
}

std::vector<BanEntry> AuthFailGuard::Snapshot(int64_t now) {
  std::lock_guard lock(mu_);
  GcMapLocked(now);
  return BuildBanEntries();
}

std::string BanMessage(int64_t bannedUntilMillis) {
  // Whole seconds, truncated toward the past as a clock would show them.
  int64_t secs = bannedUntilMillis / 1000;
  if (bannedUntilMillis % 1000 < 0) --secs;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("auth_temporarily_banned_until_{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace qel::auth
