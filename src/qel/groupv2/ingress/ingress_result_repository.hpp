#pragma once

// The durable Home results of submission ingress, one row per message
// identity in group_v2_ingress_results. A stored result is final: a result
// for the same identity with another payload hash is refused and kept as
// conflict evidence beside the outbox's own, never stored over the first.
// Another wire form of the same message (same ciphertext) is that message.
//
// Writes of one identity serialise on a transaction advisory lock on the
// identity and the FOR UPDATE read of its row; each method is one
// read-committed transaction that the store does not retry.

#include <memory>
#include <optional>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

inline constexpr base::ErrorCode ErrGroupIngressResultStoreNotInitialized{
    "Group ingress result store is not initialized"};
inline constexpr base::ErrorCode ErrGroupIngressResultEnvelopeID{"Group ingress result envelopeId is invalid"};
inline constexpr base::ErrorCode ErrGroupIngressStoredRelayEpoch{"stored Group ingress relayEpoch is invalid"};
inline constexpr base::ErrorCode ErrGroupIngressResultSamePayloadConflict{
    "Group ingress durable result conflicts with the same immutable payload hash"};
inline constexpr base::ErrorCode ErrGroupIngressConflictIdentity{"Group ingress conflict identity is invalid"};
inline constexpr base::ErrorCode ErrGroupIngressConflictWithoutResult{
    "Group ingress result conflict has no existing durable result"};

class GroupIngressResultRepository {
 public:
  virtual ~GroupIngressResultRepository() = default;
  // Nothing found is nullopt, never an error.
  virtual base::Result<std::optional<GroupIngressDurableRecord>> Get(const base::Context& ctx,
                                                                     std::string_view envelopeID) = 0;
  virtual base::Status Put(const base::Context& ctx, const GroupIngressDurableRecord& record) = 0;
  virtual base::Status RecordConflict(const base::Context& ctx, std::string_view envelopeID,
                                      std::string_view incomingPayloadHash, mesh::MeshTime at) = 0;
};

class SqlGroupIngressResultRepository final : public GroupIngressResultRepository {
 public:
  // A null pool makes every operation fail as not initialized; a null
  // clock is the system clock.
  explicit SqlGroupIngressResultRepository(std::shared_ptr<base::pg::Pool> db,
                                           std::shared_ptr<const base::Clock> clock = nullptr);

  base::Result<std::optional<GroupIngressDurableRecord>> Get(const base::Context& ctx,
                                                             std::string_view envelopeID) override;
  // A StoredAt of 0 is the clock's time. A stored row with the same answer
  // for the same message, in this wire form or another one with the same
  // ciphertext, is success; a row with another ciphertext is recorded as a
  // conflict and answered with the outbox's identity conflict.
  base::Status Put(const base::Context& ctx, const GroupIngressDurableRecord& record) override;
  base::Status RecordConflict(const base::Context& ctx, std::string_view envelopeID,
                              std::string_view incomingPayloadHash, mesh::MeshTime at) override;

 private:
  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace qel::groupv2
