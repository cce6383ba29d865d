#pragma once

// Open client challenges (table challenges).
//
// A challenge id is 18 random bytes and its code 24 random bytes, both as
// unpadded base64url. Only the code's lower-case hex SHA-256 is stored; the
// code itself reaches only the client, sealed to its key. A challenge is
// live up to and including its expiry millisecond; expired rows are removed
// when a lookup meets them and by the clean-up task every 5 seconds.

#include <chrono>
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

namespace qel::auth {

struct ChallengeEntry {
  std::string pub;        // the "X-Qel-Pub" text the challenge was issued to
  std::string code;       // lower-case hex SHA-256 of the code
  std::string reqSig;     // the request signature it is bound to
  int64_t expiresAt = 0;  // Unix ms
};

struct IssuedChallenge {
  std::string id;
  std::string code;  // the secret: only for sealing to the client
};

struct ChallengeStoreOptions {
  std::chrono::steady_clock::duration gcInterval = std::chrono::seconds(5);
  std::shared_ptr<const base::Clock> clock;          // null: the process clock
  std::shared_ptr<const base::RandomSource> random;  // null: the process generator
};

class ChallengeStore final : public base::Component {
 public:
  // Used by the hub when the configured lifetime is below 1 s.
  static constexpr std::chrono::milliseconds kDefaultTTL = std::chrono::seconds(60);

  // Starts the clean-up task. A null pool makes a store whose create fails
  // with "db not initialized" and whose lookups find nothing.
  ChallengeStore(std::shared_ptr<base::pg::Pool> db, std::chrono::milliseconds ttl, ChallengeStoreOptions opts = {});
  ChallengeStore(const ChallengeStore&) = delete;
  ChallengeStore& operator=(const ChallengeStore&) = delete;
  ~ChallengeStore() override;

  base::Result<IssuedChallenge> Create(const base::Context& ctx, std::string_view pub, std::string_view reqSig);
  // A live challenge; an expired one is deleted. A read error is returned,
  // never taken for an unknown challenge.
  base::Result<std::optional<ChallengeEntry>> get(const base::Context& ctx, std::string_view id);
  // Errors are ignored.
  void Del(const base::Context& ctx, std::string_view id);
  // Deletes the challenge and reports whether this call removed its row.
  // Lookup and delete are separate statements, so two identical answers
  // arriving together both pass the lookup; only the one whose delete
  // removed the row may be admitted. A database error is returned and
  // admits nobody.
  base::Result<bool> Consume(const base::Context& ctx, std::string_view id);
  // Stops the clean-up task and waits for it, or returns ctx's error first.
  base::Status Close(const base::Context& ctx) override;
  std::string_view Name() const override { return "close challenge store"; }

  // One clean-up pass: deletes every challenge expired at or before now.
  base::Status GcExpired(const base::Context& ctx);

  std::chrono::milliseconds ttl() const { return ttl_; }

 private:
  std::shared_ptr<base::pg::Pool> db_;
  std::chrono::milliseconds ttl_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::RandomSource> random_;
  base::BackgroundLoop gc_;  // last: its thread uses the members above
};

}  // namespace qel::auth
