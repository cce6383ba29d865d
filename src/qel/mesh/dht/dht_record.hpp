#pragma once

// The envelope every DHT record travels and is stored in: the record type,
// the 256-bit key it lives under, the hash of its signed content, a version
// (the route or relay epoch), an expiry, the publisher's key, the signed
// record itself as the payload, and for a group relay set its lease state
// with that state's hash. The same JSON object is the wire form of the DHT
// peer protocol; the record store keeps its members in columns.
//
// Here: the envelope and its result records, the builders that turn each
// signed record into the envelope this relay would publish (the verifier
// rebuilds received envelopes with them), the structural check of an
// envelope, and the merge of lease metadata between two copies of one
// record. All of it is free of state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/dht/group_relay_lease.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"

namespace qel::mesh::dht {

// ---- record types ----

inline constexpr std::string_view kUserRelayRouteRecordType = "UserRelayRouteRecordV1";
inline constexpr std::string_view kGroupDeliveryRouteRecordType = "GroupDeliveryRouteRecordV1";
inline constexpr std::string_view kGroupRelaySetRecordType = "GroupRelaySetRecordV1";

// The expiry of every relay set's record: the store never expires it.
inline constexpr int64_t kDHTNeverExpires = 9007199254740991;
inline constexpr size_t kMaxRoutePayloadBytes = 262144;
inline constexpr size_t kMaxGroupRelaySetPayloadBytes = 65536;
inline constexpr size_t kMaxGroupRelayLeaseStateBytes = 131072;

inline constexpr base::ErrorCode ErrUnsupportedDHTRecordType{"unsupported DHT record type"};
inline constexpr base::ErrorCode ErrDHTRecordKey{"DHT record key must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrDHTRecordValueHash{"DHT record value hash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrDHTRecordVersion{"DHT record version must be a positive JSON-safe integer"};
inline constexpr base::ErrorCode ErrDHTRecordExpiry{"invalid DHT record expiry"};
inline constexpr base::ErrorCode ErrDHTRecordPublisher{"DHT record publisher must be a canonical P-256 public key"};
inline constexpr base::ErrorCode ErrDHTRecordPayload{"DHT record payload must be valid JSON"};
inline constexpr base::ErrorCode ErrDHTLeasePairing{"DHT group relay lease state and hash must be present together"};
inline constexpr base::ErrorCode ErrDHTLeaseType{"DHT group relay lease state is only valid for GroupRelaySetRecordV1"};
inline constexpr base::ErrorCode ErrDHTLeaseHash{"DHT group relay lease state hash must be lowercase SHA-256 hex"};
inline constexpr base::ErrorCode ErrDHTLeaseTooLarge{"DHT group relay lease state exceeds its encoded body limit"};
inline constexpr base::ErrorCode ErrBuilderLeaseTooLarge{"group relay lease state exceeds its encoded body limit"};
inline constexpr base::ErrorCode ErrExpectedVersionUnsafe{"expected DHT record version must be JSON-safe"};
inline constexpr base::ErrorCode ErrLeaseMergeIdentity{
    "cannot merge lease metadata across different DHT record identities"};

// Nothing for one of the three record types, else
// ErrUnsupportedDHTRecordType.
base::Status ValidateDHTRecordType(std::string_view recordType);

// ---- records ----

struct DHTRecord {
  std::string recordType;
  std::string key;                                           // 64 lowercase hex
  std::string valueHash;                                     // DomainHashHex of the signed payload in its type's domain
  uint64_t version = 0;                                      // the route or relay epoch
  int64_t expiresAt = 0;                                     // Unix ms
  std::string publisher;                                     // canonical P-256 key
  base::RawJSON payload;                                     // the whole signed record
  std::string groupRelayLeaseStateHash;                      // relay sets only
  std::optional<GroupRelayLeaseState> groupRelayLeaseState;  // relay sets only
  bool operator==(const DHTRecord&) const = default;
};
QEL_JSON(DHTRecord, recordType, key, valueHash, version, expiresAt, publisher, payload,
         (groupRelayLeaseStateHash, OmitEmpty), (groupRelayLeaseState, OmitEmpty))

// The records of one key: the live current record (absent when none) and
// the live same-version candidates with other content, by value hash.
struct DHTRecordSet {
  std::optional<DHTRecord> current;
  std::vector<DHTRecord> conflicts;
  bool operator==(const DHTRecordSet&) const = default;
};

enum class DHTRecordWriteDisposition { kInserted, kUpdated, kDuplicate, kConflict, kStale, kCASMismatch };

// "inserted", "updated", "duplicate", "conflict", "stale", "cas_mismatch".
std::string_view DhtRecordWriteDispositionToWire(DHTRecordWriteDisposition d);
std::optional<DHTRecordWriteDisposition> DhtRecordWriteDispositionFromWire(std::string_view text);

// The outcome of a write and the version and hash current after it.
struct DHTRecordWriteResult {
  DHTRecordWriteDisposition disposition = DHTRecordWriteDisposition::kInserted;
  uint64_t currentVersion = 0;
  std::string currentHash;
  // A "conflict" beyond the store's per-version bound: reported, not kept.
  bool notKept = false;
  bool operator==(const DHTRecordWriteResult&) const = default;
};

struct DHTRecordPutOptions {
  std::optional<uint64_t> expectedVersion;  // absent: no compare-and-swap
  RouteValidationOptions validation;
};

// ---- the envelope check and the builders ----

// The structural check, first failure wins. Recomputes no hash and
// verifies no signature.
base::Status ValidateDHTRecord(const DHTRecord& record);

base::Result<DHTRecord> PrepareUserRelayRoute(const base::Context& ctx, const UserRelayRouteRecord& route,
                                              const RouteValidationOptions& options);
base::Result<DHTRecord> PrepareGroupDeliveryRoute(const base::Context& ctx, const GroupDeliveryRouteRecord& route,
                                                  const RouteValidationOptions& options);
// ownerPub is the group's current owner; with a lease state the set and
// state are validated together, without one the set alone.
base::Result<DHTRecord> PrepareGroupRelaySetWithLeaseState(const base::Context& ctx,
                                                           const std::optional<GroupRelayLeaseState>& leaseState,
                                                           std::string_view ownerPub, const GroupRelaySetRecord& set,
                                                           const RouteValidationOptions& options);

// Two copies of one record (type, key, version and value hash equal)
// become one: the current envelope with the union of the lease states and
// the later expiry. `second` tells whether anything differs from current.
base::Result<std::pair<DHTRecord, bool>> MergeDHTRecordLeaseMetadata(const DHTRecord& current,
                                                                     const DHTRecord& incoming);

}  // namespace qel::mesh::dht
