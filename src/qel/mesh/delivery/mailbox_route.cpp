/*
 * Decides whether a relay may hold an envelope for a user, judging by the relay route that user
 * has published. A reader supplies a raw record, LoadMeshUserRoute picks the kind of read and
 * gives failures a code, and ValidateCurrentMeshUserRouteSet turns the record into a checked
 * route. ValidateMeshMailboxRouteAuthorization then compares that route with the envelope and this
 * relay's identity. AuthorizeMeshMailboxRoute runs the whole path and repeats load and check once
 * after a refresh when a newer route could help. The code and the known epoch travel inside the
 * error, so later steps branch on them and not on text.
 */
#include "qel/mesh/delivery/mailbox_route.hpp"

#include <utility>
#include <vector>

#include "qel/base/diagnostics.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::delivery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using dht::DHTRecordRead;
using dht::UserRelayRouteRecord;

// With a cause the result reads like "route_stale: mesh envelope targets another relay"; without
// one it is the bare code.
std::string MeshMailboxRouteError::Text() const { return err ? code + ": " + err->Text() : code; }

Error MeshMailboxRouteError::ToError() const {
  Error e = err ? Error::Wrapped(Text(), *err) : Error(Text());
  // Two details are attached: the whole struct, from which FindMeshMailboxRouteError recovers
  // retryable and knownEpoch, and the bare code as a DiagnosticCode.
  return e.WithDetail(*this).WithDetail(base::DiagnosticCode{code});
}

Error NewMeshMailboxRouteError(std::string code, bool retryable, uint64_t knownEpoch, Error cause) {
  return MeshMailboxRouteError{std::move(code), retryable, knownEpoch, std::move(cause)}.ToError();
}

const MeshMailboxRouteError* FindMeshMailboxRouteError(const Error& err) { return err.As<MeshMailboxRouteError>(); }

// Default for readers without a refresh. A subclass that returns true from offersRefresh() must
// override this too, or AuthorizeMeshMailboxRoute would end in "route_store_unavailable" instead
// of its first error.
Result<DHTRecordRead> MeshUserRouteReader::Refresh(const Context&, std::string_view, std::string_view, MeshTime) {
  return Fail(Error("user route reader offers no refresh"));
}

Result<DHTRecordRead> StoreUserRouteReader::Get(const Context& ctx, std::string_view recordType, std::string_view key,
                                                MeshTime now) {
  // An empty store pointer becomes an ordinary error, which LoadMeshUserRoute reports as the
  // retryable "route_store_unavailable".
  if (!store_) return Fail(Error("user route store is not initialized"));
  return store_->Get(ctx, recordType, key, now);
}

Result<DHTRecordRead> DhtUserRouteReader::Get(const Context& ctx, std::string_view recordType, std::string_view key,
                                              MeshTime now) {
  return reader_->Get(ctx, recordType, key, now);
}
// Without this override and the one for Resolve, the base class would quietly answer both with
// Get.
Result<DHTRecordRead> DhtUserRouteReader::GetResolved(const Context& ctx, std::string_view recordType,
                                                      std::string_view key, MeshTime now) {
  return reader_->GetResolved(ctx, recordType, key, now);
}
Result<DHTRecordRead> DhtUserRouteReader::Resolve(const Context& ctx, std::string_view recordType, std::string_view key,
                                                  MeshTime now) {
  return reader_->Resolve(ctx, recordType, key, now);
}
Result<DHTRecordRead> DhtUserRouteReader::Refresh(const Context& ctx, std::string_view recordType, std::string_view key,
                                                  MeshTime now) {
  return reader_->Refresh(ctx, recordType, key, now);
}

Result<UserRelayRouteRecord> ValidateCurrentMeshUserRouteSet(const Context& ctx, const DHTRecordRead& read,
                                                             std::string_view ownerPub,
                                                             const base::http::EndpointPolicy& policy, MeshTime now) {
  // Epoch 0 says that no route is known. The failure is retryable because a route may still be
  // found later.
  if (!read.found || !read.set.current) {
    return Fail(
        NewMeshMailboxRouteError("route_unresolved", true, 0, Error("no current user relay route is available")));
  }
  const dht::DHTRecord& record = *read.set.current;
  // Taken from the record and not from the route, so that failures before or during decoding can
  // still report an epoch.
  const uint64_t epoch = record.version;
  // Tested before decoding, so a conflict keeps its own code: "route_conflict" permits a refresh
  // in AuthorizeMeshMailboxRoute, while "route_invalid" ends the attempt.
  if (!read.set.conflicts.empty()) {
    return Fail(NewMeshMailboxRouteError("route_conflict", true, epoch,
                                         Error("the current user relay route has unresolved same-epoch conflicts")));
  }
  UserRelayRouteRecord route;
  if (auto st = unsea::DecodeStrictJSON(record.payload.text, route); !st) {
    return Fail(
        NewMeshMailboxRouteError("route_invalid", false, epoch, st.error().Wrap("decode current user relay route")));
  }
  dht::RouteValidationOptions options;
  options.now = now;
  options.endpointPolicy = policy;
  if (auto st = dht::ValidateUserRelayRoute(ctx, route, options); !st) {
    return Fail(NewMeshMailboxRouteError("route_invalid", false, epoch, st.error()));
  }
  // A route can be valid in itself and still be the wrong one. This ties it to the owner asked for
  // and to the record's version: a record of version 6 around a route of epoch 5 is refused.
  if (route.ownerPub != ownerPub || route.routeEpoch != record.version) {
    return Fail(NewMeshMailboxRouteError("route_invalid", false, epoch,
                                         Error("stored user relay route metadata does not match its signed payload")));
  }
  // The hash is computed afresh from the decoded route, so a valueHash that belongs to other
  // content is noticed. A failed hash counts as a mismatch, and testing !hash first keeps *hash
  // from being read when it is empty.
  auto hash = unsea::DomainHashHex(dht::kUserRelayRouteDomain, dht::userRelayRoutePayload(route));
  if (record.publisher != route.ownerPub || record.expiresAt != route.expiresAt || !hash || record.valueHash != *hash) {
    return Fail(
        NewMeshMailboxRouteError("route_invalid", false, epoch,
                                 Error("stored user relay route DHT metadata does not match its signed payload")));
  }
  return route;
}

namespace {

// Selects which reader method LoadMeshUserRoute calls; the four public loaders differ in this
// value alone.
enum class RouteRead { kGet, kGetResolved, kResolve, kRefresh };

Result<UserRelayRouteRecord> LoadMeshUserRoute(const Context& ctx, MeshUserRouteReader* reader,
                                               std::string_view ownerPub, MeshTime now,
                                               const base::http::EndpointPolicy& policy, RouteRead op) {
  // Get and Refresh replace an unset time here, so that the read and the validation use one
  // instant. The other two reads pass the caller's time on unchanged.
  if (op == RouteRead::kGet || op == RouteRead::kRefresh) now = MeshNowOr(now);
  // The key comes before the reader check, so a malformed owner key is "invalid_destination" even
  // when the reader is null.
  auto key = dht::UserRelayRouteKey(ownerPub);
  if (!key) return Fail(NewMeshMailboxRouteError("invalid_destination", false, 0, key.error()));
  if (reader == nullptr) {
    return Fail(
        NewMeshMailboxRouteError("route_store_unavailable", true, 0, Error("user route store is not initialized")));
  }
  const std::string_view type = dht::kUserRelayRouteRecordType;
  Result<DHTRecordRead> read = [&]() -> Result<DHTRecordRead> {
    switch (op) {
      case RouteRead::kGetResolved: return reader->GetResolved(ctx, type, *key, now);
      case RouteRead::kResolve: return reader->Resolve(ctx, type, *key, now);
      case RouteRead::kRefresh: return reader->Refresh(ctx, type, *key, now);
      case RouteRead::kGet: break;
    }
    return reader->Get(ctx, type, *key, now);
  }();
  // Whatever made the read fail, the caller sees one retryable code, with epoch 0 since no record
  // was obtained.
  if (!read) return Fail(NewMeshMailboxRouteError("route_store_unavailable", true, 0, read.error()));
  return ValidateCurrentMeshUserRouteSet(ctx, *read, ownerPub, policy, now);
}

}  // namespace

Result<UserRelayRouteRecord> LoadCurrentMeshUserRoute(const Context& ctx, MeshUserRouteReader* reader,
                                                      std::string_view ownerPub, MeshTime now,
                                                      const base::http::EndpointPolicy& policy) {
  return LoadMeshUserRoute(ctx, reader, ownerPub, now, policy, RouteRead::kGet);
}

Result<UserRelayRouteRecord> LoadResolvedMeshUserRoute(const Context& ctx, MeshUserRouteReader* reader,
                                                       std::string_view ownerPub, MeshTime now,
                                                       const base::http::EndpointPolicy& policy) {
  return LoadMeshUserRoute(ctx, reader, ownerPub, now, policy, RouteRead::kGetResolved);
}

Result<UserRelayRouteRecord> ResolveCurrentMeshUserRoute(const Context& ctx, MeshUserRouteReader* reader,
                                                         std::string_view ownerPub, MeshTime now,
                                                         const base::http::EndpointPolicy& policy) {
  return LoadMeshUserRoute(ctx, reader, ownerPub, now, policy, RouteRead::kResolve);
}

// Does not ask offersRefresh() itself; the caller must do so first, as AuthorizeMeshMailboxRoute
// does.
Result<UserRelayRouteRecord> RefreshCurrentMeshUserRoute(const Context& ctx, MeshUserRouteReader* reader,
                                                         std::string_view ownerPub, MeshTime now,
                                                         const base::http::EndpointPolicy& policy) {
  return LoadMeshUserRoute(ctx, reader, ownerPub, now, policy, RouteRead::kRefresh);
}

// These two codes mean that the read gave no single current record, which another read may cure.
// Other codes, and errors that carry no MeshMailboxRouteError, give false.
bool MeshMailboxRouteLoadNeedsRefresh(const Error& err) {
  const MeshMailboxRouteError* e = FindMeshMailboxRouteError(err);
  return e != nullptr && (e->code == "route_unresolved" || e->code == "route_conflict");
}

// Works only on its arguments and reads no store. Epoch and target are compared before the
// mailboxes, and each refusal reports the route's epoch, not the envelope's.
MeshMailboxRouteCheck ValidateMeshMailboxRouteAuthorization(std::string_view nodeID, std::string_view serverPub,
                                                            MeshTime now, const MeshEnvelope& envelope,
                                                            const UserRelayRouteRecord& route) {
  const MeshEnvelopeTransit& e = envelope.transit;
  const uint64_t epoch = route.routeEpoch;
  auto refuse = [&](std::string code, bool retryable, std::string_view cause, bool refresh) {
    return MeshMailboxRouteCheck{NewMeshMailboxRouteError(std::move(code), retryable, epoch, Error(std::string(cause))),
                                 refresh};
  };
  if (e.routeEpoch != route.routeEpoch) {
    // Only a route older than the envelope is worth refreshing. With a route of epoch 5, an
    // envelope of epoch 6 asks for a refresh and one of epoch 4 does not.
    return refuse("route_stale", true, "mesh envelope routeEpoch is not current", route.routeEpoch < e.routeEpoch);
  }
  // The target is fixed in the envelope, so no newer route could change this answer.
  if (e.targetNodeId != nodeID) return refuse("route_stale", true, "mesh envelope targets another relay", false);
  // An absent mailbox list counts as empty and ends in the refusal below the loop. The first entry
  // with this nodeId decides; later ones are not looked at.
  for (const dht::UserRelayMailbox& m : route.mailboxes.value_or(std::vector<dht::UserRelayMailbox>{})) {
    if (m.nodeId != nodeID) continue;
    if (m.serverPub != serverPub) {
      return refuse("route_invalid", false, "authorized mailbox nodeId is bound to another service identity", false);
    }
    // The end is exclusive: at exactly validUntil the entry has already expired. A newer route may
    // carry a later time, hence the refresh.
    if (UnixMilli(now) >= m.validUntil)
      return refuse("route_stale", true, "authorized mailbox entry has expired", true);
    return {};
  }
  return refuse("route_stale", true, "current user relay route does not authorize this relay", true);
}

Result<UserRelayRouteRecord> AuthorizeMeshMailboxRoute(const Context& ctx, MeshUserRouteReader* reader,
                                                       std::string_view nodeID, std::string_view serverPub,
                                                       const MeshEnvelope& envelope,
                                                       const base::http::EndpointPolicy& policy, MeshTime now) {
  // Fixed once, so that both loads and both checks judge expiry at the same instant.
  now = MeshNowOr(now);
  std::optional<Error> first;
  auto loaded = LoadCurrentMeshUserRoute(ctx, reader, envelope.toPub, now, policy);
  if (!loaded) {
    // Failures such as "route_invalid" or "route_store_unavailable" are returned at once, without
    // a refresh.
    if (!MeshMailboxRouteLoadNeedsRefresh(loaded.error())) return Fail(loaded.error());
    first = loaded.error();
  } else {
    MeshMailboxRouteCheck check = ValidateMeshMailboxRouteAuthorization(nodeID, serverPub, now, envelope, *loaded);
    if (!check.err) return loaded;
    if (!check.refresh) return Fail(*check.err);
    first = check.err;
  }
  // Both branches above either return or set first, so it holds a value here. A reader without
  // refresh gives the caller that original reason.
  if (reader == nullptr || !reader->offersRefresh()) return Fail(*first);
  // If the refresh itself fails, its error is returned and first is dropped.
  UserRelayRouteRecord refreshed = QEL_TRY(RefreshCurrentMeshUserRoute(ctx, reader, envelope.toPub, now, policy));
  MeshMailboxRouteCheck check = ValidateMeshMailboxRouteAuthorization(nodeID, serverPub, now, envelope, refreshed);
  // The refresh flag of this second check is ignored, which limits the work to one refresh: an
  // envelope of epoch 7 is refused if the refreshed route is still at 6.
  if (check.err) return Fail(*check.err);
  return refreshed;
}

}  // namespace qel::mesh::delivery
