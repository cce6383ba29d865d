#pragma once

// The exactly-once rule of destination delivery in PostgreSQL (tables
// mesh_delivery_envelopes, mesh_delivery_receipts, mesh_envelope_conflicts).
//
// One transaction per delivery, serialised per envelope id by a transaction
// advisory lock taken before anything the adapter locks: the lock order of a
// delivery is this envelope lock, the adapter's identity lock, the mailbox
// quota locks, then row locks. An envelope id is bound to one content for
// good: a delivery of other content under it is refused, and that refusal
// is the one outcome that commits something (its conflict row).

#include <memory>

#include "qel/base/clock.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/delivery/destination_delivery.hpp"

namespace qel::mesh::delivery {

// hashtextextended seed of the envelope lock: "QelDeliv" read big-endian.
inline constexpr int64_t kDestinationEnvelopeLockSeed = 5865213130735118710;

class SQLDestinationDeliveryRepository final : public DestinationDeliveryRepository {
 public:
  // "db not initialized" without a pool. A null clock is the system clock
  // (conflict times only).
  static base::Result<std::shared_ptr<SQLDestinationDeliveryRepository>> Create(
      std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock = nullptr);

  // Reads on the pool, outside any transaction and without locking.
  base::Result<DestinationDeliveryRecord> Get(const base::Context& ctx, const DeliveryIdentity& identity) override;
  base::Result<DestinationDeliveryOutcome> deliver(const base::Context& ctx, const DestinationDeliveryRequest& request,
                                                   const DestinationDeliveryCreate& create) override;

  // ---- steps inside a transaction ----
  base::Result<DestinationDeliveryRecord> GetDestinationDeliveryRecordTx(const base::Context& ctx, base::pg::Execer& tx,
                                                                         const DeliveryIdentity& identity, bool lock);
  base::Status RecordSQLDestinationConflict(const base::Context& ctx, base::pg::Execer& tx,
                                            std::string_view existingPayloadHash,
                                            const DestinationDeliveryRequest& request);

 private:
  SQLDestinationDeliveryRepository() = default;

  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::Clock> clock_;
};

// One receipt row (envelope_id, payload_hash, target_type, target_node_id,
// result_hash, durable_at, expires_at, responder_node_id,
// responder_server_pub, receipt) as a record whose columns agree with its
// signed receipt.
base::Result<DestinationDeliveryRecord> ScanDestinationDeliveryRecord(const base::pg::Row& row);

}  // namespace qel::mesh::delivery
