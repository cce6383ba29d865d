/*
 * Decides whether a batch may enter this Inbox by comparing the route epoch and hash each
 * recipient carries with the owner's stored route. AuthorizeGroupInboxDeliveryRoutes checks the
 * batch as a whole, reads the routes in one call or key by key, and passes each through
 * ValidateCurrentGroupDeliveryRouteSet and then ValidateGroupInboxRecipientRoute. A failure marked
 * refreshable earns one Refresh and a second run of both checks. The first recipient that still
 * fails ends the call, so a batch passes whole or not at all.
 */
#include "qel/groupv2/delivery/inbox_route_check.hpp"

#include <map>
#include <optional>

#include "qel/base/clock.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2 {

using base::Error;
using base::Fail;
using mesh::delivery::NewMeshMailboxRouteError;

namespace {

// Built only after every check on the stored record has passed. recordHash is computed from the
// payload and is what a recipient's routeRecordHash must equal.
struct CurrentRoute {
  mesh::dht::GroupDeliveryRouteRecord route;
  std::string recordHash;
};

// A recipient check failure and whether a DHT refresh may cure it.
struct RecipientFailure {
  Error err;
  // Separate from the error's own retryable flag, which is meant for the caller: with epoch 5
  // stored and 4 in the batch the error is retryable, yet no refresh is tried here.
  bool refreshable = false;
};

// epoch is the route epoch known here, reported back in the error; 0 means that no current route
// was at hand.
Error RouteError(std::string code, bool retryable, uint64_t epoch, std::string_view text) {
  return NewMeshMailboxRouteError(std::move(code), retryable, epoch, Error(std::string(text)));
}

// Turns a raw read into a checked route. A missing route and a conflict are retryable; a record
// that doesn't decode, validate or match its payload is not, since reading the same record again
// would give the same answer.
base::Result<CurrentRoute> ValidateCurrentGroupDeliveryRouteSet(const base::Context& ctx,
                                                                const mesh::dht::DHTRecordRead& read,
                                                                std::string_view ownerPub,
                                                                const base::http::EndpointPolicy& policy,
                                                                mesh::MeshTime now) {
  auto key = mesh::dht::GroupDeliveryRouteKey(ownerPub);
  if (!key) return Fail(NewMeshMailboxRouteError("route_invalid", false, 0, key.error()));
  // A read can be found and still have no current record. Both cases end here, so set.current
  // holds a value from this point on.
  if (!read.found || !read.set.current) {
    return Fail(RouteError("route_unresolved", true, 0, "no current Group delivery route is available"));
  }
  const mesh::dht::DHTRecord& rec = *read.set.current;
  // A single conflict is enough to refuse, even though a current record exists: nothing here
  // chooses between records of the same epoch.
  if (!read.set.conflicts.empty()) {
    return Fail(RouteError("route_conflict", true, rec.version,
                           "the current Group delivery route has unresolved same-epoch conflicts"));
  }
  mesh::dht::GroupDeliveryRouteRecord route;
  if (auto st = base::DecodeJSONStrict(rec.payload.text, route); !st) {
    return Fail(NewMeshMailboxRouteError("route_invalid", false, rec.version,
                                         st.error().Wrap("decode current Group delivery route")));
  }
  mesh::dht::RouteValidationOptions opts;
  opts.now = now;
  opts.endpointPolicy = policy;
  if (auto st = mesh::dht::ValidateGroupDeliveryRoute(ctx, route, opts); !st) {
    return Fail(NewMeshMailboxRouteError("route_invalid", false, rec.version, st.error()));
  }
  // The payload was validated on its own; this ties it to the record around it and to the owner
  // asked for. A record of version 5 whose payload says routeEpoch 4 fails here, as does another
  // owner's valid route filed under this key.
  if (rec.recordType != mesh::dht::kGroupDeliveryRouteRecordType || rec.key != *key || rec.publisher != ownerPub ||
      rec.version != route.routeEpoch || rec.expiresAt != route.expiresAt || route.ownerPub != ownerPub) {
    return Fail(RouteError("route_invalid", false, rec.version,
                           "stored Group delivery route metadata does not match its signed payload"));
  }
  // The hash is computed anew from the payload part of the route, so the stored valueHash is
  // believed only if it agrees.
  auto hash = unsea::DomainHashHex(mesh::dht::kGroupDeliveryRouteDomain,
                                   static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(route));
  if (!hash || *hash != rec.valueHash) {
    return Fail(RouteError("route_invalid", false, rec.version,
                           "stored Group delivery route hash does not match its signed payload"));
  }
  return CurrentRoute{std::move(route), *hash};
}

// Returns nullopt when the recipient is authorised. The epoch is compared before the hash, because
// routes of different epochs differ in hash anyway and would be reported as a conflict instead of
// as stale.
std::optional<RecipientFailure> ValidateGroupInboxRecipientRoute(const GroupDeliveryRecipient& recipient,
                                                                 const CurrentRoute& current,
                                                                 std::string_view inboxNodeID,
                                                                 std::string_view inboxServerPub, int64_t nowMs) {
  const uint64_t epoch = current.route.routeEpoch;
  // With 4 stored and 5 in the batch, 4 < 5 asks for a refresh. With 5 stored and 4 in the batch
  // the answer is final, and the error carries epoch 5.
  if (recipient.routeEpoch != epoch) {
    // Only a stored route older than the batch's may be behind the DHT.
    return RecipientFailure{
        RouteError("route_stale", true, epoch, "Group delivery recipient routeEpoch is not current"),
        epoch < recipient.routeEpoch};
  }
  if (recipient.routeRecordHash != current.recordHash) {
    return RecipientFailure{
        RouteError("route_conflict", true, epoch, "Group delivery recipient routeRecordHash is not current"), false};
  }
  // A route without an inbox list falls through to the last return, like a list that doesn't name
  // this node.
  if (current.route.inboxes) {
    for (const auto& inbox : *current.route.inboxes) {
      // The first entry with this node id decides; later ones with the same id are not looked at.
      if (inbox.nodeId != inboxNodeID) continue;
      if (inbox.serverPub != inboxServerPub) {
        return RecipientFailure{
            RouteError("route_invalid", false, epoch, "Group Inbox nodeId is bound to another service identity"),
            false};
      }
      // validUntil is exclusive: an entry with nowMs equal to it has already ended.
      if (nowMs < inbox.validUntil) return std::nullopt;
      return RecipientFailure{RouteError("route_stale", true, epoch, "Group Inbox route entry has expired"), true};
    }
  }
  return RecipientFailure{
      RouteError("route_stale", true, epoch, "current Group delivery route does not authorize this Inbox relay"),
      false};
}

}  // namespace

// Either reader may be null, but with both null the first recipient fails with
// route_store_unavailable. now serves the reads, the route validation and the entry expiry alike,
// so one call judges everything at one instant.
base::Status AuthorizeGroupInboxDeliveryRoutes(const base::Context& ctx, mesh::delivery::MeshUserRouteReader* reader,
                                               mesh::dht::GroupDeliveryRouteBatchReader* batchReader,
                                               std::string_view inboxNodeID, std::string_view inboxServerPub,
                                               const GroupDeliveryBatch& batch,
                                               const base::http::EndpointPolicy& policy, mesh::MeshTime now) {
  // Without this an empty batch would skip the loop below and come out authorised.
  if (batch.recipients.empty()) {
    return Fail(RouteError("route_invalid", false, 0, "Group delivery batch contains no recipients"));
  }
  if (batch.targetInboxNodeId != inboxNodeID) {
    return Fail(RouteError("route_stale", true, 0, "Group delivery batch targets another Inbox relay"));
  }
  const int64_t nowMs = base::UnixMilli(now);
  // One object may implement both interfaces, as GroupInboxRouteReader does. The cast gives null
  // for a null reader or one without the batch read, and routes are then read one by one.
  if (batchReader == nullptr) batchReader = dynamic_cast<mesh::dht::GroupDeliveryRouteBatchReader*>(reader);
  std::optional<std::map<std::string, mesh::dht::DHTRecordSet>> prefetched;
  if (batchReader) {
    std::vector<std::string> keys;
    for (const auto& r : batch.recipients) {
      auto key = mesh::dht::GroupDeliveryRouteKey(r.ownerPub);
      if (!key) return Fail(NewMeshMailboxRouteError("route_invalid", false, 0, key.error()));
      keys.push_back(*key);
    }
    auto sets = batchReader->GetGroupDeliveryRoutes(ctx, keys, now);
    if (!sets) return Fail(NewMeshMailboxRouteError("route_store_unavailable", true, 0, sets.error()));
    // Once set, even to an empty map, this replaces reader->Get for the whole batch.
    prefetched = std::move(*sets);
  }

  for (const GroupDeliveryRecipient& recipient : batch.recipients) {
    auto key = mesh::dht::GroupDeliveryRouteKey(recipient.ownerPub);
    if (!key) return Fail(NewMeshMailboxRouteError("route_invalid", false, 0, key.error()));
    mesh::dht::DHTRecordRead read;
    if (prefetched) {
      // A key the batch read didn't return leaves the read empty. It ends as route_unresolved,
      // which may still earn a refresh.
      if (auto it = prefetched->find(*key); it != prefetched->end()) {
        read.set = it->second;
        read.found = it->second.current.has_value();
      }
    } else if (!reader) {
      return Fail(RouteError("route_store_unavailable", true, 0, "Group delivery route store is not initialized"));
    } else {
      auto got = reader->Get(ctx, mesh::dht::kGroupDeliveryRouteRecordType, *key, now);
      if (!got) return Fail(NewMeshMailboxRouteError("route_store_unavailable", true, 0, got.error()));
      read = std::move(*got);
    }

    std::optional<RecipientFailure> failure;
    auto current = ValidateCurrentGroupDeliveryRouteSet(ctx, read, recipient.ownerPub, policy, now);
    if (current) {
      failure = ValidateGroupInboxRecipientRoute(recipient, *current, inboxNodeID, inboxServerPub, nowMs);
      if (!failure) continue;
    } else {
      // Only a missing or conflicting route may be cured by asking the DHT. An error of another
      // code, or one that holds no route error, is passed on as it is.
      const auto* route = mesh::delivery::FindMeshMailboxRouteError(current.error());
      const bool refreshable = route && (route->code == "route_unresolved" || route->code == "route_conflict");
      failure = RecipientFailure{current.error(), refreshable};
    }
    // A caller with only a batch reader has nothing to refresh with, hence the null test.
    if (!failure->refreshable || !reader || !reader->offersRefresh()) return Fail(failure->err);

    auto refreshed = reader->Refresh(ctx, mesh::dht::kGroupDeliveryRouteRecordType, *key, now);
    if (!refreshed) return Fail(NewMeshMailboxRouteError("route_store_unavailable", true, 0, refreshed.error()));
    // The refreshed route goes through both checks again, since it may be of yet another epoch:
    // with 5 in the batch and 6 fetched, the recipient is still stale. This second verdict is
    // final whatever its refreshable flag says, which keeps it to one refresh.
    auto again = ValidateCurrentGroupDeliveryRouteSet(ctx, *refreshed, recipient.ownerPub, policy, now);
    if (!again) return Fail(again.error());
    if (auto f = ValidateGroupInboxRecipientRoute(recipient, *again, inboxNodeID, inboxServerPub, nowMs)) {
      return Fail(f->err);
    }
  }
  return base::Ok();
}

// The closure takes over both shared pointers and the strings, so the raw pointers and views it
// passes on stay valid during each call.
std::function<base::Status(const base::Context&, const GroupDeliveryBatch&, mesh::MeshTime)> groupInboxRouteCheck(
    std::shared_ptr<mesh::delivery::MeshUserRouteReader> reader,
    std::shared_ptr<mesh::dht::GroupDeliveryRouteBatchReader> batchReader, std::string inboxNodeID,
    std::string inboxServerPub, base::http::EndpointPolicy policy) {
  return [reader = std::move(reader), batchReader = std::move(batchReader), node = std::move(inboxNodeID),
          pub = std::move(inboxServerPub),
          policy = std::move(policy)](const base::Context& ctx, const GroupDeliveryBatch& batch, mesh::MeshTime now) {
    return AuthorizeGroupInboxDeliveryRoutes(ctx, reader.get(), batchReader.get(), node, pub, batch, policy, now);
  };
}

}  // namespace qel::groupv2
