#pragma once

// The Home relay's intake of application messages. One read-committed
// transaction per attempt, serialised per group on the Home head's row lock
// (submitters to one group queue there rather than fail), checks the Home
// route against the group's head, answers a resubmission of a known message
// identity idempotently, quarantines a reuse of the identity with other
// content, checks the sender's current device credential and standing,
// takes the next group sequence, stores the message and snapshots its
// recipient users and devices. It also serves stored messages back as
// backfill pages.
//
// Lock order of one attempt: the identity advisory lock, the head row, the
// identity row, the credential row (FOR SHARE).
//
// Encrypted previews are stored and served as the envelope carried them:
// they lie outside the sender's signature and are never vouched for here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/mesh/envelope.hpp"

namespace qel::groupv2 {

enum class ApplicationAcceptDisposition { kAccepted, kDuplicate, kConflict };
std::string_view ApplicationAcceptDispositionToWire(ApplicationAcceptDisposition d);

// "conflict" is also a failure: ErrMessageIdentityConflict carries this
// result (no envelope) as its detail, As<ApplicationAcceptResult>(err).
struct ApplicationAcceptResult {
  ApplicationAcceptDisposition disposition = ApplicationAcceptDisposition::kAccepted;
  uint64_t groupSeq = 0;
  GroupApplicationEnvelope envelope;
  int64_t acceptedAt = 0;  // Unix ms
};

struct StoredApplication {
  uint64_t groupSeq = 0;
  uint64_t controlSeq = 0;  // the head's control sequence at acceptance
  GroupApplicationEnvelope envelope;
  DeviceCredentialRecord senderCredential;  // the one it was accepted under
};

struct ApplicationRecipientDeviceSnapshot {
  std::string deviceID;
  uint64_t addedControlSeq = 0;
  bool operator==(const ApplicationRecipientDeviceSnapshot&) const = default;
};

struct ApplicationRecipientSnapshot {
  std::string recipientToken;  // 22 characters
  std::string ownerPub;
  std::vector<ApplicationRecipientDeviceSnapshot> devices;
  bool operator==(const ApplicationRecipientSnapshot&) const = default;
};

struct ApplicationPage {
  std::vector<StoredApplication> items;
  bool hasMore = false;
};

class ApplicationStore {
 public:
  // A null pool makes every operation fail as not initialized; a skew of
  // zero or less is 5 minutes; null clock and random are the system's.
  // onStored, when set, runs after the commit of each transaction that
  // stored a new message (never for a duplicate or a conflict) and must not
  // block: it wakes whoever plans the message's delivery.
  ApplicationStore(std::shared_ptr<base::pg::Pool> db, std::chrono::nanoseconds clockSkew,
                   std::shared_ptr<const base::Clock> clock = nullptr,
                   std::shared_ptr<const base::RandomSource> random = nullptr,
                   std::function<void()> onStored = nullptr);

  // The intake at the Home named by the route the caller resolved: this
  // relay's node id and the relay set's epoch. A zero now is the clock's
  // time.
  base::Result<ApplicationAcceptResult> AcceptAtHome(const base::Context& ctx, const GroupApplicationEnvelope& envelope,
                                                     std::string_view primaryNodeID, uint64_t relayEpoch,
                                                     mesh::MeshTime now);

  // Held messages of the group between the two sequences, at most `limit`
  // (1..50), ascending.
  base::Result<ApplicationPage> List(const base::Context& ctx, std::string_view groupID, uint64_t first, uint64_t last,
                                     int limit);
  base::Result<StoredApplication> Get(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq);
  base::Result<std::vector<ApplicationRecipientSnapshot>> RecipientSnapshots(const base::Context& ctx,
                                                                             std::string_view groupID,
                                                                             uint64_t groupSeq);

  // Intake attempts rolled back by a serialization failure or a deadlock and
  // run again, since start.
  int64_t RetriedAttempts() const { return retried_->load(std::memory_order_relaxed); }

 private:
  struct Route {
    std::string_view primaryNodeID;
    uint64_t relayEpoch = 0;
  };
  base::Result<ApplicationAcceptResult> accept(const base::Context& ctx, const GroupApplicationEnvelope& envelope,
                                               const Route& route, mesh::MeshTime now);
  base::Result<ApplicationAcceptResult> AcceptOnce(const base::Context& ctx, const GroupApplicationEnvelope& envelope,
                                                   const std::vector<uint8_t>& ciphertext,
                                                   const std::string& envelopeHash, const Route& route,
                                                   mesh::MeshTime now);

  std::shared_ptr<base::pg::Pool> db_;
  std::chrono::nanoseconds clockSkew_{};
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::RandomSource> random_;
  std::function<void()> onStored_;
  std::unique_ptr<std::atomic<int64_t>> retried_ = std::make_unique<std::atomic<int64_t>>(0);
};

// The held message by (group, sequence); ErrGroupNotFound without a row,
// ErrApplicationBodyReleased once released. The handle is the pool or an
// open transaction.
base::Result<StoredApplication> ReadStoredApplication(const base::Context& ctx, base::pg::Execer& db,
                                                      std::string_view groupID, uint64_t groupSeq);

// The recipients with their devices, ordered by owner and device; with
// pendingOnly only recipients still pending (an empty list when none),
// otherwise ErrGroupNotFound when the message has none.
base::Result<std::vector<ApplicationRecipientSnapshot>> ReadApplicationRecipientSnapshotsFiltered(
    const base::Context& ctx, base::pg::Execer& db, std::string_view groupID, uint64_t groupSeq, bool pendingOnly);

}  // namespace qel::groupv2
