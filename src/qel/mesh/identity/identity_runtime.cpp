/*
 * Publishes a user's signed profile and relay route on this relay, after deciding whether the
 * relay may accept the route. A combined publication checks that the two belong together and
 * stores the profile before the route, because a route naming a profile is refused unless that
 * profile is held here. The route step reads the current record, checks authority, writes, wakes
 * waiters, and re-reads the stored record, which is what gets queued and replicated. Outcomes
 * carry the finished steps beside the error, so a failure can leave earlier writes in place.
 */
#include "qel/mesh/identity/identity_runtime.hpp"

#include <utility>

#include "qel/unsea/signing.hpp"

namespace qel::mesh::identity {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using dht::DHTRecordWriteDisposition;

namespace {

using Steady = std::chrono::steady_clock;

// Joins sentinel text, detail and cause: a decoding failure reads as the sentinel's text, then
// "decode route", then the cause's own text. The code stays errInvalidResolvedIdentity either way.
Error Invalid(std::string_view detail, const std::optional<Error>& cause = std::nullopt) {
  std::string text = std::string(errInvalidResolvedIdentity.text) + ": " + std::string(detail);
  if (cause) {
    text += ": " + cause->Text();
    return Error::Coded(errInvalidResolvedIdentity, std::move(text), *cause);
  }
  return Error::Coded(errInvalidResolvedIdentity, std::move(text));
}

// Narrows the record store to the one read and one write that publication needs.
class RecordStoreWriter final : public MeshUserRouteWriter {
 public:
  explicit RecordStoreWriter(std::shared_ptr<dht::RecordStore> store) : store_(std::move(store)) {}
  Result<dht::DHTRecordRead> Get(const Context& ctx, std::string_view recordType, std::string_view key,
                                 MeshTime now) override {
    return store_->Get(ctx, recordType, key, now);
  }
  Result<dht::DHTRecordWriteResult> PutUserRelayRoute(const Context& ctx, const dht::UserRelayRouteRecord& route,
                                                      const dht::DHTRecordPutOptions& options) override {
    return store_->PutUserRelayRoute(ctx, route, options);
  }

 private:
  std::shared_ptr<dht::RecordStore> store_;
};

// Reports every host-name lookup of route validation as the stage "dns".
class IdentityTimedResolver final : public base::http::IPResolver {
 public:
  IdentityTimedResolver(std::shared_ptr<const base::http::IPResolver> inner, IdentityTimingObserver observer)
      : inner_(std::move(inner)), observer_(std::move(observer)) {}
  // The duration is reported before the result is returned, so failed lookups are timed too. The
  // observer is called unchecked and must not be empty.
  Result<std::vector<base::http::IPAddr>> LookupIPAddr(const Context& ctx, const std::string& host) const override {
    const auto start = Steady::now();
    auto out = inner_->LookupIPAddr(ctx, host);
    observer_("dns", Steady::now() - start);
    return out;
  }

 private:
  std::shared_ptr<const base::http::IPResolver> inner_;
  IdentityTimingObserver observer_;
};

// An absent observer and an empty function both come back as null, so callers need a single test
// before calling it.
const IdentityTimingObserver* TimingObserver(const Context& ctx) {
  const auto* observer = ctx.Value<IdentityTimingObserver>(identityTimingContextKey);
  return observer != nullptr && *observer ? observer : nullptr;
}

}  // namespace

const base::ContextKey identityTimingContextKey{"qel_identity_timing"};

Context WithIdentityTimingObserver(const Context& ctx, IdentityTimingObserver observer) {
  return ctx.WithValue(identityTimingContextKey, std::move(observer));
}

// Measures from the caller's start, so stages that share a start report cumulative times.
void ObserveIdentityTiming(const Context& ctx, std::string_view stage, Steady::time_point start) {
  if (const auto* observer = TimingObserver(ctx)) (*observer)(stage, Steady::now() - start);
}

Error WrapSentinel(const base::ErrorCode& sentinel, const Error& cause) {
  return Error::Coded(sentinel, std::string(sentinel.text) + ": " + cause.Text(), cause);
}

// Null stays null instead of becoming a writer around a null store, so the runtime's check for a
// missing record store still works.
std::shared_ptr<MeshUserRouteWriter> RecordStoreRouteWriter(std::shared_ptr<dht::RecordStore> store) {
  if (!store) return nullptr;
  return std::make_shared<RecordStoreWriter>(std::move(store));
}

// Counts the local copy as the single acknowledgement of a replication factor of 1. The write
// quorum of 0 asks nothing of other relays, so the result is satisfied without contacting them.
dht::DHTReplicationResult LocalOnlyReplicationResult() {
  dht::DHTReplicationResult r;
  r.status = dht::DHTReplicationStatus::kSatisfied;
  r.replicationFactor = 1;
  r.writeQuorum = 0;
  r.acknowledged = 1;
  r.quorumMet = true;
  r.localDurable = true;
  return r;
}

base::Status ValidateProfileReadResponse(std::string_view ownerPub, std::string_view profileCid,
                                         const ProfileReadResponse& answer) {
  if (answer.version != 1 || answer.profileCid != profileCid || answer.profile.ownerPub != ownerPub) {
    return Fail(errProfileResponseMismatch);
  }
  // The comparisons above cover only what the answer claims; this one ties the profile's content
  // to the content id.
  return ValidateProfileDocumentCID(profileCid, answer.profile);
}

MeshIdentityRuntime::MeshIdentityRuntime(MeshIdentityRuntimeDeps deps) : d_(std::move(deps)) {
  // Filled in once here, because Now dereferences the clock without a check.
  if (!d_.clock) d_.clock = base::DefaultClock();
}

MeshTime MeshIdentityRuntime::Now() const { return FromUnixMilli(d_.clock->NowMillis()); }

base::http::EndpointPolicy MeshIdentityRuntime::IdentityValidationPolicy(const Context& ctx) const {
  // Works on a copy, so the timing resolver affects this request only and the shared policy keeps
  // its own.
  base::http::EndpointPolicy policy = d_.endpointPolicy;
  if (const auto* observer = TimingObserver(ctx)) {
    // The timing wrapper dereferences its inner resolver, so a policy without one gets the system
    // resolver first.
    auto inner = policy.resolver ? policy.resolver : base::http::SystemIPResolver();
    policy.resolver = std::make_shared<IdentityTimedResolver>(std::move(inner), *observer);
  }
  return policy;
}

bool RouteAuthorizesLocalMailbox(std::string_view localNodeID, std::string_view localServerPub,
                                 std::string_view baseURL, MeshTime now, const dht::UserRelayRouteRecord& route) {
  if (!route.mailboxes) return false;
  const int64_t nowMs = UnixMilli(now);
  for (const auto& m : *route.mailboxes) {
    // A mailbox ends at validUntil itself: with now at 1000, a value of 1000 is skipped and 1001
    // still counts.
    if (m.nodeId != localNodeID || m.serverPub != localServerPub || m.validUntil <= nowMs) continue;
    // Compared as plain text, so even a trailing slash makes the address differ.
    if (!baseURL.empty() && m.baseUrl != baseURL) continue;
    return true;
  }
  return false;
}

// Checks run from record to content: type and key, strict decoding, route validation, then the
// record's metadata against the decoded route. The route is returned only when all of them hold.
Result<dht::UserRelayRouteRecord> ValidateStoredUserRoute(const Context& ctx, std::string_view routeKey,
                                                          std::string_view ownerPub, MeshTime now,
                                                          const dht::DHTRecord& record,
                                                          const base::http::EndpointPolicy& policy) {
  if (record.recordType != dht::kUserRelayRouteRecordType || record.key != routeKey) {
    return Fail(Invalid("route type or key is invalid"));
  }
  dht::UserRelayRouteRecord route;
  if (auto st = unsea::DecodeStrictJSON(record.payload.text, route); !st)
    return Fail(Invalid("decode route", st.error()));
  dht::RouteValidationOptions options;
  options.now = now;
  options.endpointPolicy = policy;
  if (auto st = dht::ValidateUserRelayRoute(ctx, route, options); !st) {
    return Fail(Invalid("validate route", st.error()));
  }
  // The hash is recomputed from the decoded route, so the record's own valueHash is a claim to
  // compare and not an input.
  auto hash = unsea::DomainHashHex(dht::kUserRelayRouteDomain, dht::userRelayRoutePayload(route));
  if (!hash) return Fail(Invalid("hash route", hash.error()));
  // The record repeats fields of the payload, and each copy must agree: a route with epoch 7
  // stored under version 6 is refused.
  if (route.ownerPub != ownerPub || record.publisher != ownerPub || record.version != route.routeEpoch ||
      record.expiresAt != route.expiresAt || record.valueHash != *hash) {
    return Fail(Invalid("route metadata does not match its signed payload"));
  }
  return route;
}

// Tries three grounds in turn and accepts on the first that holds: the same route again, a route
// naming this relay, or a newer route replacing one that did. It only reads, so a refusal changes
// nothing.
base::Status MeshIdentityRuntime::ValidateLocalRouteAuthority(const dht::DHTRecordRead& current, MeshTime now,
                                                              const dht::UserRelayRouteRecord& route) const {
  // A conflicting set counts as having no current route, which leaves naming this relay as the
  // only ground for acceptance.
  const bool haveCurrent = current.found && current.set.current && current.set.conflicts.empty();
  // Exact re-publication of the stored route.
  if (haveCurrent) {
    auto hash = unsea::DomainHashHex(dht::kUserRelayRouteDomain, dht::userRelayRoutePayload(route));
    // A hash that cannot be computed is not reported here; the check falls through to the other
    // grounds.
    if (hash && *hash == current.set.current->valueHash) return base::Ok();
  }
  // The route names this relay at one of its advertised endpoints.
  const RelayAdvertisement local = LocalAdvertisement();
  const auto& caps = local.capabilities;
  // Naming this relay counts only while it advertises all three capabilities.
  if (caps.clientMailbox && caps.meshRouting && caps.profileProvider) {
    for (const auto& endpoint : local.endpoints) {
      if (RouteAuthorizesLocalMailbox(d_.localNodeID, d_.localServerPub, endpoint.url, now, route)) return base::Ok();
    }
  }
  // A newer route replacing one that named this relay: the user moves away
  // or withdraws its mailboxes through the relay that served it.
  if (haveCurrent) {
    // A previous route that no longer validates gives no authority.
    auto previous = ValidateStoredUserRoute(Context::Background(), current.set.current->key, route.ownerPub, now,
                                            *current.set.current, d_.endpointPolicy);
    // The epoch must strictly increase: 4 to 5 passes, 4 to 4 does not. The empty base URL matches
    // this relay's mailbox at any address, but that mailbox must still be unexpired.
    if (previous && previous->routeEpoch < route.routeEpoch &&
        RouteAuthorizesLocalMailbox(d_.localNodeID, d_.localServerPub, "", now, *previous)) {
      return base::Ok();
    }
  }
  // The error tells the two refusals apart: a route with mailboxes failed to name this relay, one
  // without them tried to withdraw a route this relay did not serve.
  if (route.mailboxes && !route.mailboxes->empty()) return Fail(errRouteMailboxUnauthorized);
  return Fail(errRouteRevocationUnauthorized);
}

Result<MeshIdentityRuntime::ProfilePublication> MeshIdentityRuntime::PublishProfile(const Context& ctx,
                                                                                    const ProfileDocument& profile) {
  if (!d_.profiles) return Fail(errMeshIdentityRuntimeUnavailable);
  const MeshTime at = Now();
  // Retention starts at the same instant that is reported as durableAt.
  auto write = QEL_TRY(d_.profiles->Put(ctx, at, at + kProfileDefaultRetention, profile));
  return ProfilePublication{std::move(write), UnixMilli(at)};
}

// Nothing is stored until owner, content id and route have all been checked. After that the steps
// are not undone: if the route fails, the profile stays stored and out.profile stays set beside
// out.err, so callers must look at err.
MeshIdentityRuntime::IdentityPublication MeshIdentityRuntime::PublishIdentityLocal(
    const Context& ctx, const ProfileDocument& profile, const dht::UserRelayRouteRecord& route) {
  IdentityPublication out;
  const auto start = Steady::now();
  if (profile.ownerPub != route.ownerPub) {
    out.err = Invalid("profile and route owners differ");
    return out;
  }
  if (auto st = ValidateProfileDocumentCID(route.profileCid, profile); !st) {
    out.err = Invalid("profile binding", st.error());
    return out;
  }
  dht::RouteValidationOptions options;
  options.now = Now();
  options.endpointPolicy = IdentityValidationPolicy(ctx);
  if (auto st = dht::ValidateUserRelayRoute(ctx, route, options); !st) {
    out.err = Invalid("validate route", st.error());
    return out;
  }
  // The start is not reset between stages: 5 ms of validation and 10 ms of storing report as 5 and
  // 15.
  ObserveIdentityTiming(ctx, "identity_validate", start);
  auto profileWrite = PublishProfile(ctx, profile);
  ObserveIdentityTiming(ctx, "profile_store", start);
  if (!profileWrite) {
    out.err = profileWrite.error();
    return out;
  }
  out.profile = std::move(*profileWrite);
  // Passing false avoids waiting for other relays; the route is still queued for replication when
  // a queue exists.
  auto routeWrite = PublishRouteWithReplication(ctx, false, route);
  ObserveIdentityTiming(ctx, "route_store", start);
  out.route = std::move(routeWrite.publication);
  out.err = std::move(routeWrite.err);
  return out;
}

// Runs every step against one instant, and returns the publication as far as it got together with
// any error.
MeshIdentityRuntime::RoutePublicationOutcome MeshIdentityRuntime::PublishRouteWithReplication(
    const Context& ctx, bool replicate, const dht::UserRelayRouteRecord& route) {
  RoutePublicationOutcome out;
  // Moves the outcome away, so each use has to be returned at once.
  auto fail = [&out](Error err) {
    out.err = std::move(err);
    return std::move(out);
  };
  // The replicator is required only when immediate replication is asked for.
  if (!d_.records || !d_.profiles || (replicate && !d_.replicator)) return fail(errMeshIdentityRuntimeUnavailable);
  const MeshTime at = Now();
  auto& pub = out.publication;
  pub.durableAt = UnixMilli(at);
  auto key = dht::UserRelayRouteKey(route.ownerPub);
  if (!key) return fail(key.error());
  pub.routeKey = *key;

  auto current = d_.records->Get(ctx, dht::kUserRelayRouteRecordType, *key, at);
  if (!current) return fail(current.error());
  // Comes before the profile is pinned and the route written, so an unauthorized route leaves both
  // stores untouched.
  if (auto st = ValidateLocalRouteAuthority(*current, at, route); !st) return fail(st.error());

  if (!route.profileCid.empty()) {
    auto profile = d_.profiles->Get(ctx, route.profileCid, at);
    if (!profile) return fail(profile.error());
    // A profile held for another owner is refused like a missing one. A route with an empty
    // profileCid skips this whole block.
    if (!*profile || (*profile)->ownerPub != route.ownerPub) return fail(errRouteProfileNotDurable);
    // Pinned for the route's lifetime. Only a missing row means the profile
    // is not held here; a storage failure stays a retryable failure.
    if (auto st = d_.profiles->Retain(ctx, route.profileCid, route.ownerPub, FromUnixMilli(route.expiresAt), at); !st) {
      if (st.error().Is(ErrProfileDocumentNotFound)) return fail(WrapSentinel(errRouteProfileNotDurable, st.error()));
      return fail(st.error());
    }
  }

  dht::DHTRecordPutOptions put;
  put.validation.now = at;
  put.validation.endpointPolicy = IdentityValidationPolicy(ctx);
  auto written = d_.records->PutUserRelayRoute(ctx, route, put);
  if (!written) return fail(written.error());
  // Runs before the disposition is examined, so waiters are woken even for a stale or conflicting
  // write. Being woken therefore does not prove that this route became current.
  NotifyRoutePublication(*key);
  // Recorded before the switch, so a refused write still shows its disposition to the caller.
  pub.write = *written;
  switch (written->disposition) {
    case DHTRecordWriteDisposition::kStale: return fail(errNewerUserRouteDurable);
    case DHTRecordWriteDisposition::kConflict: return fail(errUserRouteEpochConflict);
    case DHTRecordWriteDisposition::kInserted:
    case DHTRecordWriteDisposition::kUpdated:
    // A duplicate carries on to queueing and replication, which lets a repeated publication finish
    // after an earlier attempt missed its quorum.
    case DHTRecordWriteDisposition::kDuplicate: break;
    default: return fail(errUnexpectedRouteWrite);
  }

  // Another publication may land between the write and this read. If epoch 5 was written and 6 is
  // current by now, the version check fails and nothing is replicated under the wrong epoch.
  auto stored = d_.records->Get(ctx, dht::kUserRelayRouteRecordType, *key, at);
  if (!stored) return fail(stored.error().Wrap("read durable user route for replication"));
  if (!stored->set.conflicts.empty()) return fail(errUserRouteEpochConflict);
  if (!stored->found || !stored->set.current || stored->set.current->version != route.routeEpoch ||
      stored->set.current->valueHash != written->currentHash) {
    return fail(errDurableRouteMismatch);
  }
  const dht::DHTRecord record = *stored->set.current;
  pub.recordHash = record.valueHash;
  // Queued ahead of the immediate attempt, so the entry already exists if that attempt fails. A
  // failed enqueue is returned as an error although the route is already stored.
  if (d_.replicationQueue) {
    if (auto st = d_.replicationQueue->Enqueue(ctx, record, at); !st) {
      return fail(st.error().Wrap("enqueue durable user route replication"));
    }
  }
  if (!replicate) {
    pub.replication = LocalOnlyReplicationResult();
    return out;
  }
  auto replicated = d_.replicator->Replicate(ctx, record, true, at);
  // Kept before the checks below, so the caller sees the acknowledgements even when the quorum was
  // missed.
  pub.replication = replicated.result;
  if (replicated.err) return fail(WrapSentinel(errRouteReplicationQuorum, *replicated.err));
  // The replicator can report a missed quorum without an error, so both are checked.
  if (!replicated.result.quorumMet) return fail(errRouteReplicationQuorum);
  return out;
}

}  // namespace qel::mesh::identity
