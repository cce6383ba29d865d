/*
 * Decides which relay set is valid for a group, from the stored record and an optional hint given
 * by the caller. Both are rebuilt into a Candidate under the owner that authority_ names, so they
 * can be compared by version and hash. Resolve writes a newer hint to the store before returning
 * it, and otherwise answers from the stored record. Errors met on the way are held back, because
 * the other source may still give an answer, and are reported only when neither does.
 */
#include "qel/groupv2/control/relay_set_resolver.hpp"

#include <utility>

#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using mesh::dht::DHTRecord;
using mesh::dht::DHTRecordWriteDisposition;
using mesh::dht::GroupRelaySetRecord;

std::string_view GroupRelaySetSourceToWire(GroupRelaySetSource s) {
  return s == GroupRelaySetSource::kDHT ? "dht" : "hint";
}

std::string_view GroupRelaySetHintStatusToWire(GroupRelaySetHintStatus s) {
  switch (s) {
    case GroupRelaySetHintStatus::kAbsent: return "absent";
    case GroupRelaySetHintStatus::kInvalid: return "invalid";
    case GroupRelaySetHintStatus::kStale: return "stale";
    case GroupRelaySetHintStatus::kCurrent: return "current";
    case GroupRelaySetHintStatus::kAccepted: return "accepted";
  }
  return "";
}

GroupRelaySetResolver::GroupRelaySetResolver(std::shared_ptr<mesh::dht::DHTRecordReader> reader,
                                             std::shared_ptr<mesh::dht::DHTRecordWriter> writer,
                                             std::shared_ptr<mesh::dht::GroupRelayAuthorityResolver> authority,
                                             mesh::dht::RouteValidationOptions validation)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      authority_(std::move(authority)),
      validation_(std::move(validation)) {}

// Copies the configured options and replaces only the time, so the shared validation_ is not
// changed by a call.
mesh::dht::RouteValidationOptions GroupRelaySetResolver::OptionsAt(mesh::MeshTime now) const {
  mesh::dht::RouteValidationOptions o = validation_;
  o.now = now;
  return o;
}

// A hint brings only the set, so it is prepared without lease state. The owner comes from
// authority_ and not from the caller.
Result<GroupRelaySetResolver::Candidate> GroupRelaySetResolver::PreparePayloadCandidate(const Context& ctx,
                                                                                        const GroupRelaySetRecord& set,
                                                                                        mesh::MeshTime now) {
  std::string owner = QEL_TRY(authority_->ResolveGroupRelayOwner(ctx, set), "resolve current group owner");
  DHTRecord rebuilt =
      QEL_TRY(mesh::dht::PrepareGroupRelaySetWithLeaseState(ctx, std::nullopt, owner, set, OptionsAt(now)));
  return Candidate{set, std::move(rebuilt)};
}

// Trusts the stored payload only after rebuilding the record from it. The Candidate holds the
// rebuilt record, so later comparisons use a recomputed version and hash.
Result<GroupRelaySetResolver::Candidate> GroupRelaySetResolver::PrepareStoredCandidate(
    const Context& ctx, std::string_view groupID, std::string_view key, const DHTRecord& stored, mesh::MeshTime now) {
  if (stored.recordType != mesh::dht::kGroupRelaySetRecordType || stored.key != key) {
    return Fail(ErrRelayRecordMismatch);
  }
  GroupRelaySetRecord set;
  QEL_CHECK(unsea::DecodeStrictJSON(stored.payload.text, set), "decode group relay set");
  // The key and the payload are separate fields, so a matching key does not prove that the payload
  // belongs to this group.
  if (set.groupId != groupID) return Fail(ErrRelayPayloadGroup);
  std::string owner = QEL_TRY(authority_->ResolveGroupRelayOwner(ctx, set), "resolve current group owner");
  DHTRecord rebuilt = QEL_TRY(
      mesh::dht::PrepareGroupRelaySetWithLeaseState(ctx, stored.groupRelayLeaseState, owner, set, OptionsAt(now)));
  QEL_CHECK(mesh::dht::VerifyDHTRecordMetadata(stored, rebuilt));
  return Candidate{std::move(set), std::move(rebuilt)};
}

Result<GroupRelaySetResolution> GroupRelaySetResolver::Resolve(const Context& ctx, std::string_view groupID,
                                                               const std::optional<GroupRelaySetRecord>& hint,
                                                               mesh::MeshTime at) {
  if (!reader_ || !writer_ || !authority_) return Fail(ErrResolverNotInitialized);
  std::string key = QEL_TRY(mesh::dht::GroupRelaySetKey(groupID));
  const mesh::MeshTime now = mesh::MeshNowOr(at);

  auto read = reader_->Get(ctx, mesh::dht::kGroupRelaySetRecordType, key, now);
  std::optional<Candidate> stored;
  std::optional<Error> storedErr;
  bool storedConflict = false;
  // A failed read is not returned yet, since a valid hint can still answer. Its error is used at
  // the end if nothing else explains the failure.
  if (read && read->found) {
    if (const auto& current = read->set.current) {
      for (const DHTRecord& c : read->set.conflicts) {
        // Only a rival at the current version counts. With current at version 3, another hash at
        // version 3 is a conflict, while a leftover at version 2 is ignored.
        if (c.version == current->version && c.valueHash != current->valueHash) storedConflict = true;
      }
      auto prepared = PrepareStoredCandidate(ctx, groupID, key, *current, now);
      if (prepared) {
        stored = std::move(*prepared);
      } else {
        storedErr = prepared.error();
      }
    } else {
      storedErr = Error(ErrRelaySetMissingCurrent);
    }
  }

  std::optional<Candidate> hinted;
  std::optional<Error> hintErr;
  auto status = GroupRelaySetHintStatus::kAbsent;
  if (hint) {
    if (hint->groupId != groupID) {
      hintErr = Error(ErrRelayHintGroup);
    } else if (auto prepared = PreparePayloadCandidate(ctx, *hint, now); prepared) {
      hinted = std::move(*prepared);
    } else {
      hintErr = prepared.error();
    }
    // A bad hint does not fail the call when the stored set is valid. The caller gets that set,
    // with the hint marked invalid.
    if (hintErr) status = GroupRelaySetHintStatus::kInvalid;
  }

  // Both sources report the same fixed maximum in place of the set's own validUntil, so callers
  // cannot read the set's end from it.
  const auto resolution = [](const Candidate& c, GroupRelaySetSource source, GroupRelaySetHintStatus hs) {
    return GroupRelaySetResolution{c.set, c.record.valueHash, unsea::kMaxSafeJSONInteger, source, hs};
  };
  // A verified hint newer than what is stored (or than nothing valid) is
  // stored and chosen; a stored conflict does not stop it.
  if (hinted && (!stored || stored->record.version < hinted->record.version)) {
    // If the write fails the whole call fails, even when an older stored set is valid, so a set
    // already known to be outdated is not returned.
    mesh::dht::DHTRecordWriteResult write =
        QEL_TRY(writer_->PutVerifiedDHTRecord(ctx, hinted->record, now), "cache verified group relay hint");
    switch (write.disposition) {
      case DHTRecordWriteDisposition::kInserted:
      case DHTRecordWriteDisposition::kUpdated:
      case DHTRecordWriteDisposition::kDuplicate:
        return resolution(*hinted, GroupRelaySetSource::kHint, GroupRelaySetHintStatus::kAccepted);
      case DHTRecordWriteDisposition::kConflict: return Fail(ErrGroupRelaySetConflict);
      // The hint was not stored in either case, so it is not returned as accepted. The caller gets
      // a changed error, distinct from a conflict.
      case DHTRecordWriteDisposition::kStale:
      case DHTRecordWriteDisposition::kCASMismatch: return Fail(ErrGroupRelaySetChanged);
    }
    return Fail(ErrRelayHintDisposition);
  }
  if (stored) {
    if (hinted) {
      // A hint that gets here is not newer than the stored set. With version 3 stored, a hint at 2
      // is stale, and one at 3 is current only if the hashes match.
      if (hinted->record.version < stored->record.version) {
        status = GroupRelaySetHintStatus::kStale;
      } else if (hinted->record.valueHash == stored->record.valueHash) {
        status = GroupRelaySetHintStatus::kCurrent;
      } else {
        // With equal versions and different content, nothing shows which set should win.
        return Fail(ErrGroupRelaySetConflict);
      }
    }
    // Tested after the hint, so a conflict in the store blocks even a hint that equals the current
    // record. Only a newer hint gets past it.
    if (storedConflict) return Fail(ErrGroupRelaySetConflict);
    return resolution(*stored, GroupRelaySetSource::kDHT, status);
  }
  // Neither source gave a valid set, so the errors are reported in a fixed order: conflict, stored
  // record, hint, then the read itself. Not found is left for a read that worked and found no
  // record, with no hint given. GroupRelayLeaseManager::Status depends on that meaning when it
  // turns the error into a zero status.
  if (storedConflict) return Fail(ErrGroupRelaySetConflict);
  if (storedErr) return Fail(storedErr->Wrap("validate cached group relay set"));
  if (hintErr) return Fail(hintErr->Wrap("validate group relay hint"));
  if (!read) return Fail(read.error().Wrap("resolve group relay set through DHT"));
  return Fail(ErrGroupRelaySetNotFound);
}

}  // namespace qel::groupv2
