#pragma once

// Authority projections: one row per group (owner, confirmed control epoch
// and state head hash, relay epoch, closed). It is what this relay trusts
// when it verifies a group's relay-set record: the owner key checks the
// record's signatures, and the record must name a confirmed state head and
// may not fall behind the relay epoch seen.
//
// The control store writes the row inside its own transaction, so only a
// group's Home holds one: an owner learnt from a client's hints or from
// whoever published a relay set first would let a stranger decide a group
// for everyone. Rows that older versions wrote elsewhere stay, and name no
// member's Home (member_home_store.hpp). PutConfirmed writes a row under a
// compare-and-swap; a group's owner never changes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/dht/record_verifier.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kAuthorityLockDomain = "qel:group:authority-lock:v1";

struct AuthorityProjection {
  std::string groupID;
  uint64_t controlEpoch = 0;
  std::string ownerPub;
  std::string stateHeadHash;
  uint64_t relayEpoch = 0;
  bool closed = false;
  bool operator==(const AuthorityProjection&) const = default;
};

enum class AuthorityWriteDisposition { kNone, kInserted, kUpdated, kDuplicate, kStale, kConflict, kCASMismatch };
// "" for kNone (a refused write), else "inserted", "updated", ...
std::string_view AuthorityWriteDispositionToWire(AuthorityWriteDisposition d);

struct AuthorityWriteResult {
  AuthorityWriteDisposition disposition = AuthorityWriteDisposition::kNone;
  uint64_t currentControlEpoch = 0;
  bool operator==(const AuthorityWriteResult&) const = default;
};

// The shared check of a projection, first failure wins.
base::Status ValidateAuthorityProjection(const AuthorityProjection& projection);

// One row, or nothing. The query handle is the pool or a transaction.
base::Result<std::optional<AuthorityProjection>> ReadAuthorityProjection(const base::Context& ctx, base::pg::Execer& db,
                                                                         std::string_view groupID);

class AuthorityStore final : public mesh::dht::GroupRelayAuthorityResolver {
 public:
  // A null pool makes every operation fail as not initialized.
  explicit AuthorityStore(std::shared_ptr<base::pg::Pool> db);

  base::Result<std::optional<AuthorityProjection>> Get(const base::Context& ctx, std::string_view groupID);

  // With an expected epoch the write happens only when the stored epoch
  // equals it (no row counts as 0). Refusals that carry a result do so as a
  // detail of their error, As<AuthorityWriteResult>(err).
  base::Result<AuthorityWriteResult> PutConfirmed(const base::Context& ctx, const AuthorityProjection& projection,
                                                  std::optional<uint64_t> expectedControlEpoch);

  // The owner resolver of relay-set verification: the projection must exist
  // and be open, the set must name a state head this relay holds and may not
  // fall behind the relay epoch.
  base::Result<std::string> ResolveGroupRelayOwner(const base::Context& ctx,
                                                   const mesh::dht::GroupRelaySetRecord& set) override;

  // Whether this relay holds that state of the group: the genesis hash with
  // the group's descriptor, any other hash as an accepted control record.
  base::Result<bool> HasConfirmedControlState(const base::Context& ctx, std::string_view groupID,
                                              std::string_view stateHeadHash);

 private:
  std::shared_ptr<base::pg::Pool> db_;
};

}  // namespace qel::groupv2
