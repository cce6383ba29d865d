/*
 * Builds, checks and merges the proofs that extend a group relay set beyond its own validUntil.
 * The owner signs a credential that sets an upper bound, the set's primary relay signs renewals
 * within that bound, and the owner can sign a revocation. A lease state is a list of such proofs
 * sorted by credential hash; evaluation validates each proof against the base set and picks the
 * latest usable renewal. Merging joins two states by credential hash with rules that do not depend
 * on the order of the inputs. Validators normalise a copy and refuse a record that differs from
 * it.
 */
#include "qel/mesh/dht/group_relay_lease.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "qel/unsea/unsea.hpp"

namespace qel::mesh::dht {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Record times are whole milliseconds, so the skew is cut to that unit and a remainder below one
// millisecond is dropped.
int64_t SkewMillis(std::chrono::nanoseconds skew) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(RouteClockSkew(skew)).count();
}

// Zero is a valid time but not a valid counter. Since times that pass are never negative, the
// difference of two of them cannot overflow.
bool JsonSafeTime(int64_t t) { return t >= 0 && t <= unsea::kMaxSafeJSONInteger; }
bool JsonSafeCounter(uint64_t v) { return v >= 1 && v <= static_cast<uint64_t>(unsea::kMaxSafeJSONInteger); }

// Trims and lower-cases a hash member; it must then be 64 lowercase hex.
Status NormalizeHash(std::string& value, std::string_view format, std::string_view member) {
  // The value is rewritten in place, so validators pass a copy. An upper-case hash passes here and
  // is then refused by the caller's comparison with the original.
  value = TrimLower(value);
  if (!IsLowerHex64(value)) return Fail(Error(fmt::format(fmt::runtime(format), member)));
  return base::Ok();
}

// Brings keys and hashes to canonical form and checks ranges, but does not look at the version,
// the signature or the clock. The caller must compare the result with the original to learn
// whether anything was rewritten.
Status NormalizeCredential(GroupRelayLeaseCredentialPayload& c) {
  QEL_CHECK(ValidateGroupID(c.groupId));
  auto owner = unsea::CanonicalPublicKey(c.ownerPub);
  if (!owner) return Fail(Error("invalid group relay lease ownerPub"));
  c.ownerPub = *owner;
  auto primary = unsea::CanonicalPublicKey(c.primaryServerPub);
  if (!primary) return Fail(Error("invalid group relay lease primaryServerPub"));
  c.primaryServerPub = *primary;
  constexpr std::string_view format = "group relay lease {} must be lowercase SHA-256 hex";
  QEL_CHECK(NormalizeHash(c.baseRecordHash, format, "baseRecordHash"));
  QEL_CHECK(NormalizeHash(c.primaryNodeId, format, "primaryNodeId"));
  QEL_CHECK(NormalizeHash(c.previousStateHeadHash, format, "previousStateHeadHash"));
  // Runs only after both the node id and the key are canonical, so a difference in writing is not
  // reported as an identity mismatch.
  QEL_CHECK(unsea::ValidateNodeID(c.primaryNodeId, c.primaryServerPub));
  // An absent list passes here; the comparison with the base set in
  // ValidateGroupRelayLeaseCredential is what requires it to be present.
  if (c.replicaNodeIds) {
    if (c.replicaNodeIds->size() > kMaxGroupRelayReplicas)
      return Fail(Error("group relay lease contains too many replicas"));
    // Starting the set with the primary makes one insert test catch both a repeated replica and a
    // replica that repeats the primary. Ids are normalised before insertion, so two spellings of
    // one id also collide.
    std::set<std::string> seen{c.primaryNodeId};
    for (std::string& id : *c.replicaNodeIds) {
      id = TrimLower(id);
      if (!IsLowerHex64(id)) return Fail(Error("group relay lease contains an invalid replica nodeId"));
      if (!seen.insert(id).second) return Fail(Error("group relay lease contains duplicate relay nodeIds"));
    }
  }
  if (!JsonSafeCounter(c.relayEpoch) || !JsonSafeTime(c.issuedAt) || !JsonSafeTime(c.expiresAt) ||
      !JsonSafeTime(c.maxValidUntil)) {
    return Fail(Error("group relay lease counters or timestamps are invalid"));
  }
  return base::Ok();
}

// Shared by validation and by NewGroupRelayRenewal, so a new renewal is signed in the same form
// that validation demands. It also refuses an empty or reversed period, where renewedAt is not
// before validUntil.
Status NormalizeRenewal(GroupRelayRenewalPayload& r) {
  QEL_CHECK(ValidateGroupID(r.groupId));
  auto home = unsea::CanonicalPublicKey(r.homeServerPub);
  if (!home) return Fail(Error("invalid group relay renewal homeServerPub"));
  r.homeServerPub = *home;
  constexpr std::string_view format = "group relay renewal {} must be lowercase SHA-256 hex";
  QEL_CHECK(NormalizeHash(r.baseRecordHash, format, "baseRecordHash"));
  QEL_CHECK(NormalizeHash(r.credentialHash, format, "credentialHash"));
  QEL_CHECK(NormalizeHash(r.homeNodeId, format, "homeNodeId"));
  QEL_CHECK(unsea::ValidateNodeID(r.homeNodeId, r.homeServerPub));
  if (!JsonSafeCounter(r.relayEpoch) || !JsonSafeTime(r.renewedAt) || !JsonSafeTime(r.validUntil) ||
      r.renewedAt >= r.validUntil) {
    return Fail(Error("group relay renewal counters or timestamps are invalid"));
  }
  return base::Ok();
}

// An absent and an empty replica list both give an empty vector. The set's order is kept, and the
// credential must list its replicas in that same order.
std::vector<std::string> ReplicaIDs(const GroupRelaySetRecord& set) {
  std::vector<std::string> out;
  if (set.replicas) {
    for (const RelayLocation& r : *set.replicas) out.push_back(r.nodeId);
  }
  return out;
}

// The proofs sorted by credential hash, with each proof's hash.
Result<std::vector<std::pair<std::string, GroupRelayLeaseProof>>> SortedProofs(
    const std::vector<GroupRelayLeaseProof>& proofs) {
  std::vector<std::pair<std::string, GroupRelayLeaseProof>> out;
  out.reserve(proofs.size());
  for (const GroupRelayLeaseProof& p : proofs) {
    std::string hash = QEL_TRY(GroupRelayLeaseCredentialHash(p.credential));
    out.emplace_back(std::move(hash), p);
  }
  // Sorting puts proofs of the same credential next to each other, which lets CanonicalLeaseState
  // find duplicates by looking at neighbours only.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Step 1 of every lease-state operation: a canonical copy.
Result<GroupRelayLeaseState> CanonicalLeaseState(const GroupRelayLeaseState& state) {
  // The count is checked before any hashing, which bounds the work on an oversized list. Only form
  // is judged here; signatures and times are left to ValidateGroupRelayLeaseState.
  if (state.version != 1) return Fail(ErrLeaseStateVersion);
  if (state.proofs.empty() || state.proofs.size() > kMaxGroupRelayLeaseProofs) return Fail(ErrLeaseStateProofCount);
  auto sorted = QEL_TRY(SortedProofs(state.proofs));
  GroupRelayLeaseState out;
  out.version = 1;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // The hash leaves out the credential's signature, so two proofs with the same payload but
    // different signatures are duplicates too.
    if (i > 0 && sorted[i].first == sorted[i - 1].first) return Fail(ErrLeaseStateDuplicate);
    if (!sorted[i].second.renewal && !sorted[i].second.revocation) return Fail(ErrLeaseProofEmpty);
    // Only the proof is moved out; its hash stays in place because the next round compares against
    // it.
    out.proofs.push_back(std::move(sorted[i].second));
  }
  return out;
}

// Two copies of one credential's proof become one; the result does not
// depend on which came first.
GroupRelayLeaseProof MergeProofs(const GroupRelayLeaseProof& existing, const GroupRelayLeaseProof& incoming) {
  // Both proofs must have the same credential hash, hence the same payload, so the credentials can
  // differ only in their signature. Taking the smaller signature is a choice that both merge
  // orders reach.
  GroupRelayLeaseProof out = existing;
  if (incoming.credential.signature < out.credential.signature) out.credential = incoming.credential;
  if (incoming.renewal) {
    const GroupRelayRenewal& in = *incoming.renewal;
    // The later validUntil wins, then the later renewedAt, then the smaller signature. With ends
    // of 500 and 400 the first is kept whichever side it came from; the signature decides only
    // when both times are equal.
    if (!out.renewal || in.validUntil > out.renewal->validUntil ||
        (in.validUntil == out.renewal->validUntil &&
         (in.renewedAt > out.renewal->renewedAt ||
          (in.renewedAt == out.renewal->renewedAt && in.signature < out.renewal->signature)))) {
      out.renewal = in;
    }
  }
  if (incoming.revocation) {
    const GroupRelayLeaseRevocation& in = *incoming.revocation;
    // Here the earliest revocation wins, the opposite direction from renewals, with the smaller
    // signature again breaking a tie. A revocation on either side survives the merge.
    if (!out.revocation || in.revokedAt < out.revocation->revokedAt ||
        (in.revokedAt == out.revocation->revokedAt && in.signature < out.revocation->signature)) {
      out.revocation = in;
    }
  }
  return out;
}

}  // namespace

// The cast to the payload keeps the signature out of the hash, so renewals and revocations refer
// to what the owner authorised and not to one particular signature of it.
Result<std::string> GroupRelayLeaseCredentialHash(const GroupRelayLeaseCredential& credential) {
  return unsea::DomainHashHex(kGroupRelayLeaseCredentialDomain,
                              static_cast<const GroupRelayLeaseCredentialPayload&>(credential));
}

// The state is hashed as given, without sorting, so bring it to canonical form first if equal sets
// of proofs are to give equal hashes.
Result<std::string> GroupRelayLeaseStateHash(const GroupRelayLeaseState& state) {
  return unsea::DomainHashHex(kGroupRelayLeaseStateDomain, state);
}

// Accepts proofs in any order and sorts them, whereas ValidateGroupRelayLeaseState refuses an
// unsorted state. An empty list, too many proofs, a duplicate credential or a proof with neither
// renewal nor revocation fails.
Result<GroupRelayLeaseState> NewGroupRelayLeaseState(const std::vector<GroupRelayLeaseProof>& proofs) {
  GroupRelayLeaseState state;
  state.version = 1;
  state.proofs = proofs;
  return CanonicalLeaseState(state);
}

// With requireUnexpired false an expired credential can still validate. State evaluation relies on
// this: otherwise one old proof would make the whole state invalid once its time had passed.
Status ValidateGroupRelayLeaseCredential(const base::Context& ctx, std::string_view ownerPub, MeshTime now,
                                         std::chrono::nanoseconds skew, bool requireUnexpired,
                                         const GroupRelaySetRecord& baseSet,
                                         const GroupRelayLeaseCredential& credential,
                                         const base::http::EndpointPolicy& policy) {
  const int64_t nowMs = UnixMilli(MeshNowOr(now));
  const int64_t skewMs = SkewMillis(skew);
  const GroupRelayLeaseCredentialPayload& c = credential;
  GroupRelayLeaseCredentialPayload normalized = c;
  QEL_CHECK(NormalizeCredential(normalized));
  if (!(normalized == c)) return Fail(Error("group relay lease credential is not canonically encoded"));
  if (c.version != 1) return Fail(Error("unsupported group relay lease credential version"));
  auto owner = unsea::CanonicalPublicKey(ownerPub);
  // The caller's key must itself be canonical, since it is compared as text with the credential's
  // key.
  if (!owner || *owner != ownerPub || ownerPub != c.ownerPub) {
    return Fail(Error("group relay lease credential owner does not match current authority"));
  }
  if (c.issuedAt > nowMs + skewMs) return Fail(Error("group relay lease credential issuedAt is too far in the future"));
  // Later checks read either field, expiresAt for whether the credential is still usable and
  // maxValidUntil for how far a renewal may reach, so the two must name the same instant.
  if (c.expiresAt != c.maxValidUntil) {
    return Fail(Error("group relay lease credential has an inconsistent authorization bound"));
  }
  if (requireUnexpired && nowMs >= c.expiresAt) return Fail(ErrGroupRelayLeaseExpired);
  // A span of exactly the maximum passes. Both times were range-checked during normalisation, so
  // the subtraction cannot overflow.
  if (c.maxValidUntil <= c.issuedAt || c.maxValidUntil - c.issuedAt > kMaxGroupRelayLeaseSpanMs) {
    return Fail(Error("group relay lease credential exceeds the 30-day authorization boundary"));
  }
  // A credential issued after the base set's own validity is judged at the
  // set's last valid millisecond.
  const int64_t instant = c.issuedAt < baseSet.validUntil ? c.issuedAt : baseSet.validUntil - 1;
  // With issuedAt 1000 and a base validUntil of 800 the instant is 799. A base validUntil of 0
  // gives -1, which is refused here.
  if (instant < 0) return Fail(Error("group relay lease base record has no valid authorization instant"));
  RouteValidationOptions baseOptions{FromUnixMilli(instant), skew, policy};
  QEL_CHECK(ValidateGroupRelaySet(ctx, ownerPub, baseSet, baseOptions), "validate group relay lease base record");
  std::string baseHash = QEL_TRY(GroupRelaySetHash(baseSet));
  // The hash ties the credential to one base payload, but the credential also carries its own
  // copies of the group, epoch, relays and head hash. Each copy must agree as well, so code that
  // reads them from the credential sees the same relays as the base set.
  if (c.baseRecordHash != baseHash || c.groupId != baseSet.groupId || c.relayEpoch != baseSet.relayEpoch ||
      c.primaryNodeId != baseSet.primary.nodeId || c.primaryServerPub != baseSet.primary.serverPub ||
      !c.replicaNodeIds || *c.replicaNodeIds != ReplicaIDs(baseSet) ||
      c.previousStateHeadHash != baseSet.previousStateHeadHash) {
    return Fail(Error("group relay lease credential attempts to change relay authority"));
  }
  // Equality is refused too: a bound that ends with the base set would leave no room for a
  // renewal.
  if (c.maxValidUntil <= baseSet.validUntil)
    return Fail(Error("group relay lease credential does not extend the base record"));
  // Verified over the payload alone, with a key already shown to be the current owner's.
  if (!unsea::VerifySignature(kGroupRelayLeaseCredentialDomain, c, credential.signature, c.ownerPub)) {
    return Fail(Error("invalid group relay lease credential signature"));
  }
  return base::Ok();
}

Status ValidateGroupRelayRenewal(const base::Context& ctx, std::string_view ownerPub, MeshTime now,
                                 std::chrono::nanoseconds skew, const GroupRelaySetRecord& baseSet,
                                 const GroupRelayLeaseCredential& credential, const GroupRelayRenewal& renewal,
                                 const base::http::EndpointPolicy& policy) {
  // The credential is validated first because the checks below take its issue time and upper bound
  // as given. Expiry is not required, so whether the renewal still counts is decided during
  // evaluation.
  QEL_CHECK(ValidateGroupRelayLeaseCredential(ctx, ownerPub, now, skew, false, baseSet, credential, policy));
  std::string credentialHash = QEL_TRY(GroupRelayLeaseCredentialHash(credential));
  const int64_t nowMs = UnixMilli(MeshNowOr(now));
  const int64_t skewMs = SkewMillis(skew);
  const GroupRelayRenewalPayload& r = renewal;
  GroupRelayRenewalPayload normalized = r;
  QEL_CHECK(NormalizeRenewal(normalized));
  if (!(normalized == r)) return Fail(Error("group relay renewal is not canonically encoded"));
  if (r.version != 1) return Fail(Error("unsupported group relay renewal version"));
  std::string baseHash = QEL_TRY(GroupRelaySetHash(baseSet));
  // The home relay must be the base set's primary, so a replica cannot renew, and the credential
  // hash stops a renewal from being used with another credential.
  if (r.groupId != baseSet.groupId || r.baseRecordHash != baseHash || r.credentialHash != credentialHash ||
      r.relayEpoch != baseSet.relayEpoch || r.homeNodeId != baseSet.primary.nodeId ||
      r.homeServerPub != baseSet.primary.serverPub) {
    return Fail(Error("group relay renewal attempts to change relay authority"));
  }
  // No upper check against the credential's expiry is needed: renewedAt is before validUntil,
  // which the next check holds to maxValidUntil, the same instant as expiresAt.
  if (r.renewedAt < credential.issuedAt || r.renewedAt > nowMs + skewMs) {
    return Fail(Error("group relay renewal timestamp is outside the credential window"));
  }
  // With a base end of 1000 and a bound of 5000, a renewal may end anywhere from 1001 to 5000
  // inclusive.
  if (r.validUntil <= baseSet.validUntil || r.validUntil > credential.maxValidUntil) {
    return Fail(Error("group relay renewal validUntil is outside the owner-authorized range"));
  }
  if (!unsea::VerifySignature(kGroupRelayRenewalDomain, r, renewal.signature, r.homeServerPub)) {
    return Fail(Error("invalid group relay renewal signature"));
  }
  return base::Ok();
}

// Needs no base set: the group id and the credential hash tie the revocation to its credential.
// The credential itself is not validated here, so ValidateGroupRelayLeaseState does that first.
Status ValidateGroupRelayLeaseRevocation(std::string_view ownerPub, MeshTime now, std::chrono::nanoseconds skew,
                                         const GroupRelayLeaseRevocation& revocation,
                                         const GroupRelayLeaseCredential& credential) {
  const int64_t nowMs = UnixMilli(MeshNowOr(now));
  const int64_t skewMs = SkewMillis(skew);
  const GroupRelayLeaseRevocationPayload& r = revocation;
  GroupRelayLeaseRevocationPayload normalized = r;
  QEL_CHECK(ValidateGroupID(normalized.groupId));
  auto owner = unsea::CanonicalPublicKey(normalized.ownerPub);
  if (!owner) return Fail(Error("invalid group relay lease revocation ownerPub"));
  normalized.ownerPub = *owner;
  normalized.credentialHash = TrimLower(normalized.credentialHash);
  if (!IsLowerHex64(normalized.credentialHash)) {
    return Fail(Error("group relay lease revocation credentialHash must be lowercase SHA-256 hex"));
  }
  if (!JsonSafeTime(normalized.revokedAt)) return Fail(Error("group relay lease revocation timestamp is invalid"));
  if (!(normalized == r)) return Fail(Error("group relay lease revocation is not canonically encoded"));
  if (r.version != 1 || r.revokedAt > nowMs + skewMs) {
    return Fail(Error("invalid group relay lease revocation version or timestamp"));
  }
  auto current = unsea::CanonicalPublicKey(ownerPub);
  // The revocation must come from the current owner and name the credential's group. The key
  // comparison is on text, so both spellings have to be canonical.
  if (!current || *current != ownerPub || ownerPub != r.ownerPub || r.groupId != credential.groupId) {
    return Fail(Error("group relay lease revocation authority mismatch"));
  }
  std::string credentialHash = QEL_TRY(GroupRelayLeaseCredentialHash(credential));
  if (r.credentialHash != credentialHash) return Fail(Error("group relay lease revocation targets another credential"));
  if (!unsea::VerifySignature(kGroupRelayLeaseRevocationDomain, r, revocation.signature, r.ownerPub)) {
    return Fail(Error("invalid group relay lease revocation signature"));
  }
  return base::Ok();
}

Result<GroupRelayLeaseEvaluation> ValidateGroupRelayLeaseState(const base::Context& ctx,
                                                               const GroupRelayLeaseState& state,
                                                               std::string_view ownerPub,
                                                               const GroupRelaySetRecord& baseSet,
                                                               const RouteValidationOptions& options) {
  // A single invalid proof fails the whole state, including a bad renewal beside a revocation,
  // because the renewal is checked before the revocation is considered.
  GroupRelayLeaseState canonical = QEL_TRY(CanonicalLeaseState(state));
  if (!(canonical == state)) return Fail(ErrLeaseStateNotCanonical);
  const MeshTime now = MeshNowOr(options.now);
  const int64_t nowMs = UnixMilli(now);
  GroupRelayLeaseEvaluation eval;
  // Without a usable renewal the result is the base set's own validity, and the set is active only
  // before that end.
  eval.effectiveValidUntil = baseSet.validUntil;
  eval.authorizationValidUntil = baseSet.validUntil;
  eval.active = nowMs < baseSet.validUntil;
  for (const GroupRelayLeaseProof& p : state.proofs) {
    QEL_CHECK(ValidateGroupRelayLeaseCredential(ctx, ownerPub, now, options.clockSkew, false, baseSet, p.credential,
                                                options.endpointPolicy));
    // Raised before the revocation and expiry tests, so this is the furthest bound among all
    // listed credentials, not the time until which the relay set is in force.
    eval.authorizationValidUntil = std::max(eval.authorizationValidUntil, p.credential.maxValidUntil);
    if (p.renewal) {
      QEL_CHECK(ValidateGroupRelayRenewal(ctx, ownerPub, now, options.clockSkew, baseSet, p.credential, *p.renewal,
                                          options.endpointPolicy));
    }
    if (p.revocation) {
      // A revoked credential contributes nothing more, whatever its time.
      QEL_CHECK(ValidateGroupRelayLeaseRevocation(ownerPub, now, options.clockSkew, *p.revocation, p.credential));
      continue;
    }
    // With a base end of 1000, a clock at 1500 and usable renewals to 2000 and 3000, the effective
    // end goes from 1000 to 2000 to 3000 and the set becomes active. A renewal to 1400 would be
    // skipped as already over. On equal ends the first in hash order stays.
    if (p.renewal && nowMs < p.credential.expiresAt && nowMs < p.renewal->validUntil &&
        p.renewal->validUntil > eval.effectiveValidUntil) {
      eval.effectiveValidUntil = p.renewal->validUntil;
      eval.renewal = p.renewal;
      eval.active = true;
    }
  }
  return eval;
}

Result<std::optional<GroupRelayLeaseState>> MergeGroupRelayLeaseStates(const std::optional<GroupRelayLeaseState>& a,
                                                                       const std::optional<GroupRelayLeaseState>& b) {
  // Two absent states merge to an absent one, which is not an error. If either is present the
  // result has at least one proof, since a canonical state is never empty.
  if (!a && !b) return std::optional<GroupRelayLeaseState>();
  // The map iterates in hash order, so the merged proofs come out already in canonical order.
  std::map<std::string, GroupRelayLeaseProof> byCredential;
  for (const auto* state : {&a, &b}) {
    if (!*state) continue;
    GroupRelayLeaseState canonical = QEL_TRY(CanonicalLeaseState(**state));
    // An input that is not canonical is refused, not repaired, even though its sorted copy is at
    // hand.
    if (!(canonical == **state)) return Fail(ErrLeaseMergeNotCanonical);
    for (const GroupRelayLeaseProof& p : canonical.proofs) {
      std::string hash = QEL_TRY(GroupRelayLeaseCredentialHash(p.credential));
      auto it = byCredential.find(hash);
      if (it == byCredential.end()) {
        byCredential.emplace(std::move(hash), p);
      } else {
        it->second = MergeProofs(it->second, p);
      }
    }
  }
  // Checked after joining, because two states that are each within the limit can exceed it
  // together. The merge then fails instead of choosing which proofs to drop.
  if (byCredential.size() > kMaxGroupRelayLeaseProofs) return Fail(ErrLeaseMergeTooMany);
  GroupRelayLeaseState merged;
  merged.version = 1;
  for (auto& [hash, proof] : byCredential) merged.proofs.push_back(std::move(proof));
  GroupRelayLeaseState out = QEL_TRY(CanonicalLeaseState(merged));
  return std::optional<GroupRelayLeaseState>(std::move(out));
}

// The home fields come from the signing identity, not from the base set, and validUntil is not
// compared with the base set or the credential. ValidateGroupRelayRenewal refuses the result if
// the identity is not the set's primary or the end lies outside the permitted range.
Result<GroupRelayRenewal> NewGroupRelayRenewal(const unsea::SigningIdentity& identity, MeshTime renewedAt,
                                               const GroupRelaySetRecord& baseSet,
                                               const GroupRelayLeaseCredential& credential, int64_t validUntil) {
  GroupRelayRenewal r;
  r.version = 1;
  r.groupId = baseSet.groupId;
  r.baseRecordHash = QEL_TRY(GroupRelaySetHash(baseSet));
  r.credentialHash = QEL_TRY(GroupRelayLeaseCredentialHash(credential));
  r.relayEpoch = baseSet.relayEpoch;
  r.homeNodeId = identity.NodeID();
  r.homeServerPub = identity.ServerPub();
  r.renewedAt = UnixMilli(renewedAt);
  r.validUntil = validUntil;
  // A reference and not a copy, so normalisation rewrites the record that is returned. The
  // signature must come last, since it covers the normalised payload.
  GroupRelayRenewalPayload& payload = r;
  QEL_CHECK(NormalizeRenewal(payload));
  r.signature = QEL_TRY(identity.Sign(kGroupRelayRenewalDomain, payload));
  return r;
}

}  // namespace qel::mesh::dht
