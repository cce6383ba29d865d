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

std::string MeshMailboxRouteError::Text() const { return Err ? Code + ": " + Err->Text() : Code; }

Error MeshMailboxRouteError::ToError() const {
  Error e = Err ? Error::Wrapped(Text(), *Err) : Error(Text());
  return e.WithDetail(*this).WithDetail(base::DiagnosticCode{Code});
}

Error newMeshMailboxRouteError(std::string code, bool retryable, uint64_t knownEpoch, Error cause) {
  return MeshMailboxRouteError{std::move(code), retryable, knownEpoch, std::move(cause)}.ToError();
}

const MeshMailboxRouteError* findMeshMailboxRouteError(const Error& err) { return err.As<MeshMailboxRouteError>(); }

Result<DHTRecordRead> MeshUserRouteReader::Refresh(const Context&, std::string_view, std::string_view, MeshTime) {
  return Fail(Error("user route reader offers no refresh"));
}

Result<DHTRecordRead> StoreUserRouteReader::Get(const Context& ctx, std::string_view recordType, std::string_view key,
                                                MeshTime now) {
  if (!store_) return Fail(Error("user route store is not initialized"));
  return store_->Get(ctx, recordType, key, now);
}

Result<DHTRecordRead> DhtUserRouteReader::Get(const Context& ctx, std::string_view recordType, std::string_view key,
                                              MeshTime now) {
  return reader_->Get(ctx, recordType, key, now);
}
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

Result<UserRelayRouteRecord> validateCurrentMeshUserRouteSet(const Context& ctx, const DHTRecordRead& read,
                                                             std::string_view ownerPub,
                                                             const base::http::EndpointPolicy& policy, MeshTime now) {
  if (!read.Found || !read.Set.current) {
    return Fail(
        newMeshMailboxRouteError("route_unresolved", true, 0, Error("no current user relay route is available")));
  }
  const dht::DHTRecord& record = *read.Set.current;
  const uint64_t epoch = record.version;
  if (!read.Set.conflicts.empty()) {
    return Fail(newMeshMailboxRouteError("route_conflict", true, epoch,
                                         Error("the current user relay route has unresolved same-epoch conflicts")));
  }
  UserRelayRouteRecord route;
  if (auto st = unsea::decodeStrictJSON(record.payload.text, route); !st) {
    return Fail(
        newMeshMailboxRouteError("route_invalid", false, epoch, st.error().Wrap("decode current user relay route")));
  }
  dht::RouteValidationOptions options;
  options.Now = now;
  options.EndpointPolicy = policy;
  if (auto st = dht::ValidateUserRelayRoute(ctx, route, options); !st) {
    return Fail(newMeshMailboxRouteError("route_invalid", false, epoch, st.error()));
  }
  if (route.ownerPub != ownerPub || route.routeEpoch != record.version) {
    return Fail(newMeshMailboxRouteError("route_invalid", false, epoch,
                                         Error("stored user relay route metadata does not match its signed payload")));
  }
  auto hash = unsea::DomainHashHex(dht::kUserRelayRouteDomain, dht::userRelayRoutePayload(route));
  if (record.publisher != route.ownerPub || record.expiresAt != route.expiresAt || !hash || record.valueHash != *hash) {
    return Fail(
        newMeshMailboxRouteError("route_invalid", false, epoch,
                                 Error("stored user relay route DHT metadata does not match its signed payload")));
  }
  return route;
}

namespace {

enum class RouteRead { kGet, kGetResolved, kResolve, kRefresh };

Result<UserRelayRouteRecord> loadMeshUserRoute(const Context& ctx, MeshUserRouteReader* reader,
                                               std::string_view ownerPub, MeshTime now,
                                               const base::http::EndpointPolicy& policy, RouteRead op) {
  if (op == RouteRead::kGet || op == RouteRead::kRefresh) now = meshNowOr(now);
  auto key = dht::UserRelayRouteKey(ownerPub);
  if (!key) return Fail(newMeshMailboxRouteError("invalid_destination", false, 0, key.error()));
  if (reader == nullptr) {
    return Fail(
        newMeshMailboxRouteError("route_store_unavailable", true, 0, Error("user route store is not initialized")));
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
  if (!read) return Fail(newMeshMailboxRouteError("route_store_unavailable", true, 0, read.error()));
  return validateCurrentMeshUserRouteSet(ctx, *read, ownerPub, policy, now);
}

}  // namespace

Result<UserRelayRouteRecord> loadCurrentMeshUserRoute(const Context& ctx, MeshUserRouteReader* reader,
                                                      std::string_view ownerPub, MeshTime now,
                                                      const base::http::EndpointPolicy& policy) {
  return loadMeshUserRoute(ctx, reader, ownerPub, now, policy, RouteRead::kGet);
}

Result<UserRelayRouteRecord> loadResolvedMeshUserRoute(const Context& ctx, MeshUserRouteReader* reader,
                                                       std::string_view ownerPub, MeshTime now,
                                                       const base::http::EndpointPolicy& policy) {
  return loadMeshUserRoute(ctx, reader, ownerPub, now, policy, RouteRead::kGetResolved);
}

Result<UserRelayRouteRecord> resolveCurrentMeshUserRoute(const Context& ctx, MeshUserRouteReader* reader,
                                                         std::string_view ownerPub, MeshTime now,
                                                         const base::http::EndpointPolicy& policy) {
  return loadMeshUserRoute(ctx, reader, ownerPub, now, policy, RouteRead::kResolve);
}

Result<UserRelayRouteRecord> refreshCurrentMeshUserRoute(const Context& ctx, MeshUserRouteReader* reader,
                                                         std::string_view ownerPub, MeshTime now,
                                                         const base::http::EndpointPolicy& policy) {
  return loadMeshUserRoute(ctx, reader, ownerPub, now, policy, RouteRead::kRefresh);
}

bool meshMailboxRouteLoadNeedsRefresh(const Error& err) {
  const MeshMailboxRouteError* e = findMeshMailboxRouteError(err);
  return e != nullptr && (e->Code == "route_unresolved" || e->Code == "route_conflict");
}

MeshMailboxRouteCheck validateMeshMailboxRouteAuthorization(std::string_view nodeID, std::string_view serverPub,
                                                            MeshTime now, const MeshEnvelope& envelope,
                                                            const UserRelayRouteRecord& route) {
  const MeshEnvelopeTransit& e = envelope.transit;
  const uint64_t epoch = route.routeEpoch;
  auto refuse = [&](std::string code, bool retryable, std::string_view cause, bool refresh) {
    return MeshMailboxRouteCheck{newMeshMailboxRouteError(std::move(code), retryable, epoch, Error(std::string(cause))),
                                 refresh};
  };
  if (e.routeEpoch != route.routeEpoch) {
    return refuse("route_stale", true, "mesh envelope routeEpoch is not current", route.routeEpoch < e.routeEpoch);
  }
  if (e.targetNodeId != nodeID) return refuse("route_stale", true, "mesh envelope targets another relay", false);
  for (const dht::UserRelayMailbox& m : route.mailboxes.value_or(std::vector<dht::UserRelayMailbox>{})) {
    if (m.nodeId != nodeID) continue;
    if (m.serverPub != serverPub) {
      return refuse("route_invalid", false, "authorized mailbox nodeId is bound to another service identity", false);
    }
    if (unixMilli(now) >= m.validUntil)
      return refuse("route_stale", true, "authorized mailbox entry has expired", true);
    return {};
  }
  return refuse("route_stale", true, "current user relay route does not authorize this relay", true);
}

Result<UserRelayRouteRecord> authorizeMeshMailboxRoute(const Context& ctx, MeshUserRouteReader* reader,
                                                       std::string_view nodeID, std::string_view serverPub,
                                                       const MeshEnvelope& envelope,
                                                       const base::http::EndpointPolicy& policy, MeshTime now) {
  now = meshNowOr(now);
  std::optional<Error> first;
  auto loaded = loadCurrentMeshUserRoute(ctx, reader, envelope.toPub, now, policy);
  if (!loaded) {
    if (!meshMailboxRouteLoadNeedsRefresh(loaded.error())) return Fail(loaded.error());
    first = loaded.error();
  } else {
    MeshMailboxRouteCheck check = validateMeshMailboxRouteAuthorization(nodeID, serverPub, now, envelope, *loaded);
    if (!check.Err) return loaded;
    if (!check.Refresh) return Fail(*check.Err);
    first = check.Err;
  }
  if (reader == nullptr || !reader->offersRefresh()) return Fail(*first);
  UserRelayRouteRecord refreshed = QEL_TRY(refreshCurrentMeshUserRoute(ctx, reader, envelope.toPub, now, policy));
  MeshMailboxRouteCheck check = validateMeshMailboxRouteAuthorization(nodeID, serverPub, now, envelope, refreshed);
  if (check.Err) return Fail(*check.Err);
  return refreshed;
}

}  // namespace qel::mesh::delivery
