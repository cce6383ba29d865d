/*
 * Answers a request for a relay's advertisement from the catalog when it holds a valid one, and
 * otherwise by way of the owner's signed route record. On that second path the request limits, the
 * stored record and the mailbox entry are all checked before the network fetch, and the fetched
 * advertisement is checked before the write-back. That order keeps an unchecked advertisement out
 * of the catalog. One instant is handed through the whole resolution. Failed catalog and route
 * reads come back as plain errors, while refusals carry a code that callers can tell apart.
 */
#include "qel/mesh/outbox/route_aware_resolver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qel/unsea/signing.hpp"

namespace qel::mesh::outbox {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

std::unexpected<Error> Refuse(std::string code, Error cause) {
  return Fail(NewAdvertisementResolutionError(std::move(code), std::move(cause)));
}
std::unexpected<Error> Refuse(std::string code, std::string_view cause) {
  return Refuse(std::move(code), Error(std::string(cause)));
}

}  // namespace

Result<std::shared_ptr<RouteAwareAdvertisementResolver>> RouteAwareAdvertisementResolver::Create(
    std::shared_ptr<CatalogAdvertisementStore> catalog, std::shared_ptr<dht::DHTRecordReader> routes,
    std::shared_ptr<const transport::RelayIdentityVerifier> identity, base::http::EndpointPolicy endpointPolicy,
    std::chrono::nanoseconds clockSkew, std::chrono::nanoseconds maxTTL,
    std::shared_ptr<CatalogAdvertisementWriter> catalogWriter, std::string catalogSource) {
  if (!routes) return Fail("route-aware advertisement resolver requires a user route reader");
  if (!identity) return Fail("route-aware advertisement resolver requires a relay identity fetcher");
  // The constructor is private, so std::make_shared cannot reach it and the object is built with a
  // plain new inside this static member.
  std::shared_ptr<RouteAwareAdvertisementResolver> r(new RouteAwareAdvertisementResolver());
  r->catalog_ = std::move(catalog);
  r->routes_ = std::move(routes);
  r->identity_ = std::move(identity);
  r->endpointPolicy_ = std::move(endpointPolicy);
  r->clockSkew_ = clockSkew;
  r->maxTTL_ = maxTTL;
  r->catalogWriter_ = std::move(catalogWriter);
  r->catalogSource_ = catalogSource.empty() ? std::string(kRouteIdentityCatalogSource) : std::move(catalogSource);
  return r;
}

AdvertisementValidationOptions RouteAwareAdvertisementResolver::ValidationOptions(MeshTime now) const {
  AdvertisementValidationOptions o;
  o.now = now;
  o.clockSkew = clockSkew_;
  o.maxTTL = maxTTL_;
  o.endpointPolicy = endpointPolicy_;
  return o;
}

Result<std::optional<RelayAdvertisement>> RouteAwareAdvertisementResolver::ResolveAdvertisement(
    const Context& ctx, const AdvertisementResolutionRequest& request) {
  if (!routes_ || !identity_) return Fail("route-aware advertisement resolver is not initialized");
  // The instant is fixed once and handed to the catalog read, the route read, the expiry checks
  // and the write-back, so an entry cannot be current for one step and expired for the next.
  const MeshTime now = MeshNowOr(request.now);
  if (catalog_) {
    // A hit returns before the target type and epoch are looked at, so those limits bind the route
    // path alone. A failed read ends the resolution here and does not fall through to the route.
    auto record = catalog_->GetValid(ctx, request.targetNodeID, now);
    if (!record) return Fail(record.error().Wrap("read target relay advertisement"));
    if (*record) return std::optional<RelayAdvertisement>{std::move((*record)->advertisement)};
  }
  RelayAdvertisement ad = QEL_TRY(ResolveMailboxAdvertisement(ctx, request, now));
  return std::optional<RelayAdvertisement>{std::move(ad)};
}

Result<RelayAdvertisement> RouteAwareAdvertisementResolver::ResolveMailboxAdvertisement(
    const Context& ctx, const AdvertisementResolutionRequest& request, MeshTime now) {
  if (request.targetType != kOutboxTargetMailbox) {
    return Refuse("route_invalid", "route-backed advertisement resolution supports only mailbox targets");
  }
  // Zero is refused along with anything above the JSON-safe maximum, because the value is later
  // compared for equality with an epoch decoded from JSON.
  if (request.routeEpoch == 0 || request.routeEpoch > static_cast<uint64_t>(unsea::kMaxSafeJSONInteger)) {
    return Refuse("route_invalid", "mailbox routeEpoch must be a positive JSON-safe integer");
  }
  auto key = dht::UserRelayRouteKey(request.ownerPub);
  if (!key) return Refuse("route_invalid", key.error().Wrap("derive user relay route key"));

  auto read = routes_->Get(ctx, dht::kUserRelayRouteRecordType, *key, now);
  if (!read) return Fail(read.error().Wrap("read current user relay route"));
  if (!read->found || !read->set.current) return Refuse("route_unresolved", "no current user relay route is available");
  // Rival records of the same epoch leave no basis for preferring the current one, so the refusal
  // comes before its payload is even decoded.
  if (!read->set.conflicts.empty()) {
    return Refuse("route_conflict", "the current user relay route has unresolved same-epoch conflicts");
  }
  const dht::DHTRecord& record = *read->set.current;
  dht::UserRelayRouteRecord route;
  if (auto st = unsea::DecodeStrictJSON(record.payload.text, route); !st) {
    return Refuse("route_invalid", st.error().Wrap("decode current user relay route"));
  }
  dht::RouteValidationOptions options;
  options.now = now;
  options.clockSkew = clockSkew_;
  options.endpointPolicy = endpointPolicy_;
  // The decoded route is validated under the same clock skew and endpoint policy as the
  // advertisement later on. Its fields are relied on only after this step, which also refuses a
  // route that has expired.
  if (auto st = dht::ValidateUserRelayRoute(ctx, route, options); !st) {
    return Refuse("route_invalid", st.error().Wrap("validate current user relay route"));
  }
  // This must precede the epoch comparison. If the envelope says version 8 while the signed route
  // says 7, a request for epoch 8 is reported as route_invalid and not as route_stale.
  if (auto st = ValidateUserRelayRouteRecordMetadata(*key, request.ownerPub, record, route); !st) {
    return Refuse("route_invalid", st.error());
  }
  // Only equality passes: with a current epoch of 7, a request queued under 6 is refused, and so
  // is one queued under 8.
  if (request.routeEpoch != route.routeEpoch) {
    return Refuse("route_stale", fmt::format("queued routeEpoch {} does not match current routeEpoch {}",
                                             request.routeEpoch, route.routeEpoch));
  }
  // An absent mailbox list counts as an empty one and ends in the refusal below. The list is held
  // in a named local because the iterator found in it is still used for the fetch and its
  // validation.
  const std::vector<dht::UserRelayMailbox> mailboxes = route.mailboxes.value_or(std::vector<dht::UserRelayMailbox>{});
  auto entry = std::find_if(mailboxes.begin(), mailboxes.end(),
                            [&](const dht::UserRelayMailbox& m) { return m.nodeId == request.targetNodeID; });
  if (entry == mailboxes.end()) {
    return Refuse("route_stale", "current user relay route does not authorize the queued target relay");
  }
  // The end is exclusive, so an entry whose validUntil equals the current millisecond has already
  // expired.
  if (UnixMilli(now) >= entry->validUntil) return Refuse("route_stale", "authorized mailbox entry has expired");

  auto fetched = identity_->Fetch(ctx, entry->baseUrl, entry->nodeId, entry->serverPub);
  if (!fetched) {
    return Refuse("target_identity_unavailable", fetched.error().Wrap("fetch authorized mailbox relay identity"));
  }
  if (auto st = ValidateFetchedAdvertisement(ctx, now, *fetched, *entry); !st)
    return Refuse("route_invalid", st.error());
  // A stale or conflicting merge makes this return an error although the fetch succeeded. The call
  // must stay ahead of the move on the return line, which empties the fetched advertisement.
  QEL_CHECK(WriteBackAdvertisement(ctx, now, *fetched));
  return std::move(*fetched);
}

Status ValidateUserRelayRouteRecordMetadata(std::string_view routeKey, std::string_view ownerPub,
                                            const dht::DHTRecord& record, const dht::UserRelayRouteRecord& route) {
  if (record.recordType != dht::kUserRelayRouteRecordType || record.key != routeKey) {
    return Fail("stored user relay route type or key does not match the requested route");
  }
  if (route.ownerPub != ownerPub || record.publisher != route.ownerPub) {
    return Fail("stored user relay route publisher does not match its signed owner");
  }
  if (record.version != route.routeEpoch || record.expiresAt != route.expiresAt) {
    return Fail("stored user relay route version or expiry does not match its signed payload");
  }
  // The field comparisons above cover only part of the route. Recomputing the domain-separated
  // hash from the decoded route ties the stored hash to the remaining signed content as well.
  auto hash = unsea::DomainHashHex(dht::kUserRelayRouteDomain, dht::userRelayRoutePayload(route));
  if (!hash) return Fail(hash.error().Wrap("hash current user relay route"));
  if (record.valueHash != *hash) return Fail("stored user relay route hash does not match its signed payload");
  return Ok();
}

Status RouteAwareAdvertisementResolver::ValidateFetchedAdvertisement(const Context& ctx, MeshTime now,
                                                                     const RelayAdvertisement& ad,
                                                                     const dht::UserRelayMailbox& mailbox) const {
  if (auto st = ValidateRelayAdvertisement(ctx, ad, ValidationOptions(now)); !st) {
    return Fail(st.error().Wrap("validate fetched mailbox relay identity"));
  }
  if (ad.nodeId != mailbox.nodeId || ad.serverPub != mailbox.serverPub) {
    return Fail("fetched mailbox relay identity does not match the user-signed route");
  }
  const bool advertised = std::any_of(ad.endpoints.begin(), ad.endpoints.end(),
                                      [&](const RelayEndpoint& e) { return e.url == mailbox.baseUrl; });
  if (!advertised) return Fail("fetched mailbox relay identity does not advertise the user-signed endpoint");
  return Ok();
}

Status RouteAwareAdvertisementResolver::WriteBackAdvertisement(const Context& ctx, MeshTime now,
                                                               const RelayAdvertisement& ad) {
  if (!catalogWriter_) return Ok();
  auto merged = catalogWriter_->UpsertAdvertisement(ctx, ad, catalogSource_, ValidationOptions(now), now);
  // A catalog that cannot take it does not make the live answer wrong.
  if (!merged) return Ok();
  switch (merged->disposition) {
    case CatalogMergeDisposition::kStale:
      return Refuse("target_advertisement_stale",
                    "live mailbox relay returned an advertisement older than the catalog watermark");
    case CatalogMergeDisposition::kConflict:
      return Refuse("target_advertisement_conflict",
                    "live mailbox relay advertisement conflicts with the catalog watermark");
    // Inserted, duplicate and unavailable outcomes all land here and let the live answer stand;
    // only the two cases above overrule it.
    default: return Ok();
  }
}

}  // namespace qel::mesh::outbox
