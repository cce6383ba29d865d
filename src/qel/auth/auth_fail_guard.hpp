#pragma once

// Authentication failures per client address and the bans they lead to.
// IPv6 addresses count by their /64 (clientAddressGroup).
//
// Failures are counted in a sliding window; the threshold-th failure inside
// it bans the address for a fixed time (and clears the count). A success
// clears the count but never lifts a ban. State lives only in memory: bans
// do not survive a restart and are not shared between relays. An address's
// entry disappears when it has neither attempts in the window nor an active
// ban and is next looked at (or a snapshot is taken).
//
// Times are Unix milliseconds given by the caller. Every operation takes the
// one lock for its in-memory work only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::auth {

struct BanEntry {
  std::string key;          // client address text; "2001:db8:1:2::/64" for IPv6
  int64_t bannedUntil = 0;  // Unix ms
  int attempts = 0;         // failures recorded since the ban began
};

struct AuthFailState {
  std::deque<int64_t> attempts;  // oldest first
  int64_t bannedUntil = 0;       // 0: no ban
};

class AuthFailGuard {
 public:
  static constexpr std::chrono::milliseconds kDefaultWindow = std::chrono::minutes(30);
  static constexpr int kDefaultThreshold = 10;
  static constexpr std::chrono::milliseconds kDefaultBanDuration = std::chrono::minutes(30);

  // A window or ban below 1 ms, or a threshold below 1, takes its default.
  AuthFailGuard(std::chrono::milliseconds window = kDefaultWindow, int threshold = kDefaultThreshold,
                std::chrono::milliseconds banDuration = kDefaultBanDuration);
  AuthFailGuard(const AuthFailGuard&) = delete;
  AuthFailGuard& operator=(const AuthFailGuard&) = delete;

  // (banned, bannedUntil); a ban ends exactly at bannedUntil.
  std::pair<bool, int64_t> IsBanned(std::string_view ip, int64_t now);
  // Returns the state's bannedUntil after recording (0: none). An empty
  // address records nothing.
  int64_t RecordFailure(std::string_view ip, int64_t now);
  void reset(std::string_view ip, int64_t now);
  // Current bans by end time, then by address in byte order.
  std::vector<BanEntry> Snapshot(int64_t now);

  std::chrono::milliseconds window() const { return window_; }
  int threshold() const { return threshold_; }
  std::chrono::milliseconds banDuration() const { return banDuration_; }

 private:
  void CompactState(AuthFailState& state, int64_t now) const;
  int64_t CleanAndBanLocked(const std::string& ip, int64_t now);
  bool IsBannedLocked(const std::string& ip, int64_t now, int64_t& until);
  int64_t RecordFailureLocked(const std::string& ip, int64_t now);
  void ResetLocked(const std::string& ip, int64_t now);
  void GcMapLocked(int64_t now);
  std::vector<BanEntry> BuildBanEntries() const;

  std::chrono::milliseconds window_;
  int threshold_;
  std::chrono::milliseconds banDuration_;

  std::mutex mu_;
  std::map<std::string, AuthFailState, std::less<>> ips_;
};

// "auth_temporarily_banned_until_" and the ban end in UTC, RFC 3339 with
// whole seconds and "Z".
std::string BanMessage(int64_t bannedUntilMillis);

}  // namespace qel::auth
