#pragma once

// Bearer sessions of verified clients (table api_sessions), plain or bound
// to one Group V2 device.
//
// A session token is 32 random bytes as unpadded base64url, handed to the
// client once; only its lower-case hex SHA-256 is stored. A session lives a
// fixed time from creation (no renewal, no logout) and is removed when a
// lookup finds it expired or by the clean-up task every 30 seconds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"
#include "qel/base/worker/worker_loop.hpp"
#include "qel/db/migrate.hpp"

namespace qel::auth {

using qel::db::ErrDBNotInitialized;
inline constexpr base::ErrorCode ErrDeviceSessionIdentityRequired{
    "device-bound session requires device identity and credential hash"};

// Tokens and challenge codes are kept at rest as their lower-case hex
// SHA-256 (base::Sha256Hex).

struct SessionEntry {
  std::string pub;
  std::string deviceID;        // empty for a plain session
  std::string credentialHash;  // empty for a plain session
  int64_t expiresAt = 0;       // Unix ms
};

struct SessionGrant {
  std::string token;
  int64_t expiresAt = 0;  // Unix ms
};

struct SessionStoreOptions {
  std::chrono::steady_clock::duration gcInterval = std::chrono::seconds(30);
  std::shared_ptr<const base::Clock> clock;          // null: the process clock
  std::shared_ptr<const base::RandomSource> random;  // null: the process generator
};

class SessionStore final : public base::Component {
 public:
  // The hub's lifetime for every session.
  static constexpr std::chrono::milliseconds kSessionTTL = std::chrono::hours(12);

  // Starts the clean-up task. A null pool makes a store whose writes fail
  // with "db not initialized" and whose lookups find nothing.
  SessionStore(std::shared_ptr<base::pg::Pool> db, std::chrono::milliseconds ttl, SessionStoreOptions opts = {});
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore() override;

  // Empty device fields make a plain session.
  base::Result<SessionGrant> CreateBound(const base::Context& ctx, std::string_view pub, std::string_view deviceID,
                                         std::string_view credentialHash);
  // Both device fields must be non-empty.
  base::Result<SessionGrant> CreateDeviceBound(const base::Context& ctx, std::string_view pub,
                                               std::string_view deviceID, std::string_view credentialHash);
  // A live session; an expired one is deleted. A read error is returned,
  // never taken for an unknown session.
  base::Result<std::optional<SessionEntry>> get(const base::Context& ctx, std::string_view token);
  // Errors are ignored.
  void Del(const base::Context& ctx, std::string_view token);
  // Stops the clean-up task and waits for it, or returns ctx's error first.
  base::Status Close(const base::Context& ctx) override;
  std::string_view Name() const override { return "close session store"; }

  // One clean-up pass: deletes every session expired at or before now.
  base::Status GcExpired(const base::Context& ctx);

  const base::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<base::pg::Pool> db_;
  std::chrono::milliseconds ttl_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::RandomSource> random_;
  base::BackgroundLoop gc_;  // last: its thread uses the members above
};

}  // namespace qel::auth
