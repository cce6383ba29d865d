/*
 * Turns signed routes and group relay sets into DHT record envelopes, checks such envelopes, and
 * merges the lease metadata of two copies of one record. The builders validate the signed object
 * first, derive its key and value hash, and then pass through one helper that encodes, bounds and
 * validates the envelope. Lease state is attached afterwards and the record is validated again.
 * The functions keep no shared state.
 */
#include "qel/mesh/dht/dht_record.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "qel/base/json/json.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::dht {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// The single table behind both wire conversions, so a new disposition needs one row here and a
// larger array size.
constexpr std::array<std::pair<DHTRecordWriteDisposition, std::string_view>, 6> kDispositions = {{
    {DHTRecordWriteDisposition::kInserted, "inserted"},
    {DHTRecordWriteDisposition::kUpdated, "updated"},
    {DHTRecordWriteDisposition::kDuplicate, "duplicate"},
    {DHTRecordWriteDisposition::kConflict, "conflict"},
    {DHTRecordWriteDisposition::kStale, "stale"},
    {DHTRecordWriteDisposition::kCASMismatch, "cas_mismatch"},
}};

// Requires exactly one JSON value that uses up the text: "{}" passes, while "" and "{}{}" fail.
bool ValidJSON(std::string_view text) {
  if (text.empty()) return false;
  base::JsonReader r(text);
  return r.SkipValue() && r.AtEnd();
}

// Steps 4 and 5 of every builder: the encoded record within its type's
// limit, the envelope filled and checked.
template <class Signed>
Result<DHTRecord> FillEnvelope(std::string_view recordType, std::string key, std::string valueHash, uint64_t version,
                               int64_t expiresAt, std::string publisher, const Signed& record, size_t limit) {
  // The whole signed record becomes the payload, and the limit applies to its encoded size in
  // bytes. A payload of exactly the limit is accepted.
  std::string payload = QEL_TRY(base::EncodeJSON(record));
  if (payload.size() > limit) return Fail(Error(fmt::format("{} exceeds its encoded body limit", recordType)));
  DHTRecord out;
  out.recordType = std::string(recordType);
  out.key = std::move(key);
  out.valueHash = std::move(valueHash);
  out.version = version;
  out.expiresAt = expiresAt;
  out.publisher = std::move(publisher);
  out.payload.text = std::move(payload);
  QEL_CHECK(ValidateDHTRecord(out));
  return out;
}

}  // namespace

// A value outside the table gives an empty string, not an error.
std::string_view DhtRecordWriteDispositionToWire(DHTRecordWriteDisposition d) {
  for (const auto& [value, text] : kDispositions) {
    if (value == d) return text;
  }
  return "";
}

std::optional<DHTRecordWriteDisposition> DhtRecordWriteDispositionFromWire(std::string_view text) {
  for (const auto& [value, wire] : kDispositions) {
    if (wire == text) return value;
  }
  return std::nullopt;
}

Status ValidateDHTRecordType(std::string_view recordType) {
  if (recordType == kUserRelayRouteRecordType || recordType == kGroupDeliveryRouteRecordType ||
      recordType == kGroupRelaySetRecordType) {
    return base::Ok();
  }
  return Fail(ErrUnsupportedDHTRecordType);
}

// Checks run in a fixed order and the first failure picks the error, so a record with both a bad
// key and a bad expiry reports the key.
Status ValidateDHTRecord(const DHTRecord& r) {
  QEL_CHECK(ValidateDHTRecordType(r.recordType));
  if (!IsLowerHex64(r.key)) return Fail(ErrDHTRecordKey);
  if (!IsLowerHex64(r.valueHash)) return Fail(ErrDHTRecordValueHash);
  // Both numbers stay between 1 and 2^53 - 1, the range a JSON number held as a double represents
  // exactly. The version is unsigned, hence the cast.
  if (r.version < 1 || r.version > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger)) return Fail(ErrDHTRecordVersion);
  if (r.expiresAt < 1 || r.expiresAt > unsea::kMaxSafeJSONInteger) return Fail(ErrDHTRecordExpiry);
  if (!IsCanonicalPublicKey(r.publisher)) return Fail(ErrDHTRecordPublisher);
  if (!ValidJSON(r.payload.text)) return Fail(ErrDHTRecordPayload);
  // State and hash must be both present or both absent. A state with an empty hash compares true
  // with false and fails; with neither, false equals false and the check passes.
  if (r.groupRelayLeaseState.has_value() != !r.groupRelayLeaseStateHash.empty()) return Fail(ErrDHTLeasePairing);
  if (r.groupRelayLeaseState) {
    if (r.recordType != kGroupRelaySetRecordType) return Fail(ErrDHTLeaseType);
    if (!IsLowerHex64(r.groupRelayLeaseStateHash)) return Fail(ErrDHTLeaseHash);
    // Encoded again just to measure it. A state that cannot be encoded gets the same error as one
    // that is too large.
    auto encoded = base::EncodeJSON(*r.groupRelayLeaseState);
    if (!encoded || encoded->size() > kMaxGroupRelayLeaseStateBytes) return Fail(ErrDHTLeaseTooLarge);
  }
  return base::Ok();
}

// The value hash covers only the UserRelayRoutePayload part of the route, under its own domain,
// while the stored payload is the full record. The route epoch becomes the version, and the owner
// is the publisher.
Result<DHTRecord> PrepareUserRelayRoute(const base::Context& ctx, const UserRelayRouteRecord& route,
                                        const RouteValidationOptions& options) {
  QEL_CHECK(ValidateUserRelayRoute(ctx, route, options), "validate user relay route");
  std::string key = QEL_TRY(UserRelayRouteKey(route.ownerPub));
  std::string hash =
      QEL_TRY(unsea::DomainHashHex(kUserRelayRouteDomain, static_cast<const UserRelayRoutePayload&>(route)));
  return FillEnvelope(kUserRelayRouteRecordType, std::move(key), std::move(hash), route.routeEpoch, route.expiresAt,
                      route.ownerPub, route, kMaxRoutePayloadBytes);
}

// Follows the same steps as the user relay route, but with its own key function and hash domain,
// so equal content under the two types is hashed in separate domains.
Result<DHTRecord> PrepareGroupDeliveryRoute(const base::Context& ctx, const GroupDeliveryRouteRecord& route,
                                            const RouteValidationOptions& options) {
  QEL_CHECK(ValidateGroupDeliveryRoute(ctx, route, options), "validate group delivery route");
  std::string key = QEL_TRY(GroupDeliveryRouteKey(route.ownerPub));
  std::string hash =
      QEL_TRY(unsea::DomainHashHex(kGroupDeliveryRouteDomain, static_cast<const GroupDeliveryRoutePayload&>(route)));
  return FillEnvelope(kGroupDeliveryRouteRecordType, std::move(key), std::move(hash), route.routeEpoch, route.expiresAt,
                      route.ownerPub, route, kMaxRoutePayloadBytes);
}

Result<DHTRecord> PrepareGroupRelaySetWithLeaseState(const base::Context& ctx,
                                                     const std::optional<GroupRelayLeaseState>& leaseState,
                                                     std::string_view ownerPub, const GroupRelaySetRecord& set,
                                                     const RouteValidationOptions& options) {
  // The canonical form is used for validation and as the publisher, which the envelope check
  // requires to be canonical.
  auto owner = unsea::CanonicalPublicKey(ownerPub);
  if (!owner) return Fail(ErrGroupOwnerAuthority);
  if (leaseState) {
    // Validates the set itself once for each credential.
    auto eval = ValidateGroupRelayLeaseState(ctx, *leaseState, *owner, set, options);
    if (!eval) return Fail(eval.error().Wrap("validate group relay lease state"));
  } else {
    QEL_CHECK(ValidateGroupRelaySet(ctx, *owner, set, options), "validate group relay set");
  }
  std::string key = QEL_TRY(GroupRelaySetKey(set.groupId));
  std::string hash = QEL_TRY(GroupRelaySetHash(set));
  // The envelope is first built and checked without lease fields, with the relay epoch as version
  // and no real expiry. A set without lease state is complete at this point.
  DHTRecord record = QEL_TRY(FillEnvelope(kGroupRelaySetRecordType, std::move(key), std::move(hash), set.relayEpoch,
                                          kDHTNeverExpires, *owner, set, kMaxGroupRelaySetPayloadBytes));
  if (!leaseState) return record;
  std::string encoded = QEL_TRY(base::EncodeJSON(*leaseState));
  // Tested before the final validation, so an oversized state yields the builder's own error and
  // not the one from ValidateDHTRecord.
  if (encoded.size() > kMaxGroupRelayLeaseStateBytes) return Fail(ErrBuilderLeaseTooLarge);
  record.groupRelayLeaseState = *leaseState;
  record.groupRelayLeaseStateHash = QEL_TRY(GroupRelayLeaseStateHash(*leaseState));
  QEL_CHECK(ValidateDHTRecord(record));
  return record;
}

// Both copies must agree on type, key, version and value hash, so only lease state, its hash and
// the expiry can differ in the result. The returned flag tells the caller whether the merged
// record differs from current in those fields.
Result<std::pair<DHTRecord, bool>> MergeDHTRecordLeaseMetadata(const DHTRecord& current, const DHTRecord& incoming) {
  if (current.recordType != incoming.recordType || current.key != incoming.key || current.version != incoming.version ||
      current.valueHash != incoming.valueHash) {
    return Fail(ErrLeaseMergeIdentity);
  }
  if (current.recordType != kGroupRelaySetRecordType) return std::pair{current, false};
  DHTRecord merged = current;
  if (incoming.groupRelayLeaseState) {
    auto state = QEL_TRY(MergeGroupRelayLeaseStates(current.groupRelayLeaseState, incoming.groupRelayLeaseState));
    merged.groupRelayLeaseState = std::move(state);
    merged.groupRelayLeaseStateHash = QEL_TRY(GroupRelayLeaseStateHash(*merged.groupRelayLeaseState));
    // Expiry can only move later. With equal lease hashes, current 1000 and incoming 2000 give
    // 2000 and changed; current 2000 and incoming 1000 give 2000 and unchanged.
    merged.expiresAt = std::max(current.expiresAt, incoming.expiresAt);
    const bool changed =
        merged.expiresAt != current.expiresAt || merged.groupRelayLeaseStateHash != current.groupRelayLeaseStateHash;
    QEL_CHECK(ValidateDHTRecord(merged));
    return std::pair{std::move(merged), changed};
  }
  // An incoming copy without lease state lifts a finite expiry to kDHTNeverExpires, and any lease
  // state in current is kept. Merging the same copy again then finds nothing to change and returns
  // false.
  if (current.expiresAt < kDHTNeverExpires) {
    merged.expiresAt = kDHTNeverExpires;
    QEL_CHECK(ValidateDHTRecord(merged));
    return std::pair{std::move(merged), true};
  }
  return std::pair{current, false};
}

}  // namespace qel::mesh::dht
