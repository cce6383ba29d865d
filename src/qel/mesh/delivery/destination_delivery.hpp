#pragma once

// The receiving relay's exactly-once store step for one mesh envelope. A
// DestinationDeliveryRequest (mesh/delivery_receipt.hpp) names the envelope
// and where it is stored; Deliver runs it through a repository that, in one
// transaction serialised per envelope id, decides whether the delivery is
// new, a repeat or an identity conflict. Only a new delivery runs the
// per-kind adapter, which writes the mailbox rows through the same
// transaction; the relay then signs a receipt that is stored beside it and
// answered to every repeat unchanged.
//
// The envelope of a request was validated where it entered this relay
// (the forward endpoint or client ingress); the service, the repository
// and the adapters check only the request's binding to it.
//
// The service keeps no state between calls; everything is in the
// repository's tables.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/delivery_receipt.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::delivery {

inline constexpr base::ErrorCode ErrDestinationDeliveryNotFound{"destination delivery not found"};
// Callers outside the store answer a conflict when they find it.
inline constexpr base::ErrorCode ErrDestinationDeliveryIdentityConflict{"destination delivery identity conflict"};

// The target type of every mailbox delivery.
inline constexpr std::string_view kMailboxTargetType = "mailbox";

// What is stored for one delivery and answered to every repeat of it.
struct DestinationDeliveryRecord {
  DeliveryIdentity identity;
  std::string payloadHash;
  std::string resultHash;  // the adapter's identity of what it stored
  MeshTime expiresAt{};
  DeliveryReceipt receipt;
};

enum class DestinationDeliveryDisposition { kInserted, kDuplicate };
// "inserted", "duplicate".
std::string_view DestinationDeliveryDispositionToWire(DestinationDeliveryDisposition d);

struct DestinationDeliveryOutcome {
  DestinationDeliveryDisposition disposition = DestinationDeliveryDisposition::kInserted;
  DestinationDeliveryRecord record;
};

struct DestinationDurableResult {
  std::string resultHash;
};

// One implementation per envelope kind. StoreDurably runs inside the
// repository's open transaction and writes every row of the delivery
// through it; it never commits or rolls back. The result hash depends only
// on the delivered content and the target relay.
class DestinationAdapter {
 public:
  virtual ~DestinationAdapter() = default;
  virtual base::Result<DestinationDurableResult> StoreDurably(const base::Context& ctx, base::pg::Tx& tx,
                                                              const DestinationDeliveryRequest& request) = 0;
};

// The creation step of a new delivery: the record to store, made inside
// the delivery's transaction.
using DestinationDeliveryCreate =
    std::function<base::Result<DestinationDeliveryRecord>(const base::Context& ctx, base::pg::Tx& tx)>;

class DestinationDeliveryRepository {
 public:
  virtual ~DestinationDeliveryRepository() = default;
  // ErrDestinationDeliveryNotFound when nothing is stored for the identity.
  virtual base::Result<DestinationDeliveryRecord> Get(const base::Context& ctx, const DeliveryIdentity& identity) = 0;
  // One delivery in one transaction; create runs only for a new one.
  virtual base::Result<DestinationDeliveryOutcome> deliver(const base::Context& ctx,
                                                           const DestinationDeliveryRequest& request,
                                                           const DestinationDeliveryCreate& create) = 0;
};

class DestinationDeliveryService {
 public:
  // A null clock is the system clock.
  static base::Result<std::shared_ptr<DestinationDeliveryService>> Create(
      std::shared_ptr<DestinationDeliveryRepository> repository, unsea::SigningIdentity identity,
      std::shared_ptr<const base::Clock> clock = nullptr);

  // Stores the request once through the adapter, or answers the stored
  // record of an earlier delivery of the same content ("duplicate", the
  // first receipt unchanged). The repository's errors come back as they
  // are: the identity conflict, a refusal raised by the adapter, a database
  // error.
  base::Result<DestinationDeliveryOutcome> Deliver(const base::Context& ctx, DestinationAdapter* adapter,
                                                   const DestinationDeliveryRequest& request) const;

  const unsea::SigningIdentity& identity() const { return identity_; }

 private:
  DestinationDeliveryService() = default;
  MeshTime Now() const;

  std::shared_ptr<DestinationDeliveryRepository> repository_;
  unsea::SigningIdentity identity_;
  std::shared_ptr<const base::Clock> clock_;
};

// Lowercase hex SHA-256 of the bytes: every adapter's result hash, over
// its own domain, a zero byte, the target node id, a zero byte and its
// content identity.
std::string DestinationResultHash(std::string_view bytes);

// The instant truncated to whole milliseconds; the unset time stays unset.
MeshTime NormalizeDeliveryTime(MeshTime t);

// A stored record against itself and its signed receipt.
base::Status ValidatePersistedDestinationDeliveryRecord(const DestinationDeliveryRecord& record);
// A stored or created record against the request it answers.
base::Status ValidateDestinationDeliveryRecord(const DestinationDeliveryRecord& record,
                                               const DestinationDeliveryRequest& request);

}  // namespace qel::mesh::delivery
