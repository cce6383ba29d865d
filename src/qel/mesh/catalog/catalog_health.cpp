/*
 * Decides which endpoints of an advertisement may enter the catalog, by looking up admitted rows
 * and probing the rest over HTTP. CatalogAdmission::Check binds the lookup to the store's database
 * and hands over to CheckWith, which takes the endpoints one after another and calls health for
 * those not yet admitted. The probe slots, shared by concurrent checks on one CatalogAdmission,
 * bound the probes in flight; each successful Acquire must be matched by one release. The
 * CatalogStore methods at the end install an admission and pick an endpoint from the stored rows.
 */
#include "qel/mesh/catalog/catalog_health.hpp"

#include <utility>

#include "qel/base/json/json.hpp"

namespace qel::mesh {

namespace {

// The four members of the public health answer a probe reads.
struct catalogHealthDocument {
  // Starts false, so an answer that does not set it cannot pass as healthy.
  bool ok = false;
  std::string service;
  std::string nodeId;
  std::string serverPub;
};
QEL_JSON(catalogHealthDocument, ok, service, nodeId, serverPub)

constexpr std::string_view kEndpointAdmittedSQL =
    "SELECT admitted FROM mesh_discovery_endpoints WHERE node_id = $1 AND endpoint = $2";

// The row's admitted flag; without a row, whether the node has no row at
// all (a relay discovery never saw keeps its first endpoint).
constexpr std::string_view kPreferredEndpointSQL =
    "SELECT COALESCE((SELECT admitted FROM mesh_discovery_endpoints WHERE node_id = $1 AND endpoint = $2), "
    "NOT EXISTS (SELECT 1 FROM mesh_discovery_endpoints WHERE node_id = $1))";

}  // namespace

// ---- probe slots ----

base::Status CatalogProbeSlots::Acquire(const base::Context& ctx) {
  // Registered before the lock is taken: a context that has already ended
  // runs the callback at once, and the callback takes the lock.
  auto wake = ctx.OnCancel([this] {
    // Taking the lock closes a gap: otherwise the context could end after a waiter has checked it
    // but before it waits, and the wake-up would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  // Declared after wake and therefore released before wake is destroyed, so a callback blocked on
  // the mutex can still finish.
  std::unique_lock lock(mu_);
  while (free_ == 0) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (auto left = ctx.Remaining()) {
      // A timeout is not handled here; the loop comes round and ctx.Err() reports the ended
      // context.
      cv_.wait_for(lock, *left);
    } else {
      cv_.wait(lock);
    }
  }
  // A context that has ended gets no slot even when one is free, so a failed Acquire must not be
  // followed by release.
  if (auto err = ctx.Err()) return base::Fail(*err);
  --free_;
  return base::Ok();
}

void CatalogProbeSlots::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // Notified after the lock is dropped, so the woken thread does not run straight into a held
  // mutex.
  cv_.notify_one();
}

// ---- admission ----

CatalogAdmission::CatalogAdmission(const base::http::EndpointPolicy& policy, std::string localNodeID, bool deferred)
    : CatalogAdmission(policy.NewHTTPClient(kCatalogProbeTimeout), std::move(localNodeID), deferred) {}

CatalogAdmission::CatalogAdmission(base::http::PolicyHTTPClient client, std::string localNodeID, bool deferred)
    : localNodeID_(std::move(localNodeID)), client_(std::move(client)), deferred_(deferred) {}

void CatalogAdmission::CloseIdleConnections() { client_.CloseIdleConnections(); }

base::Result<bool> CatalogEndpointAdmitted(const base::Context& ctx, base::pg::Execer& db, std::string_view nodeID,
                                           std::string_view endpoint) {
  base::pg::Rows rows = QEL_TRY(db.Query(ctx, kEndpointAdmittedSQL, {nodeID, endpoint}));
  // No row counts as not admitted; the emptiness test must come first, since rows[0] needs a row.
  return !rows.Empty() && rows[0].Bool(0);
}

base::Result<std::vector<std::string>> CatalogAdmission::Check(const base::Context& ctx, CatalogStore& store,
                                                               const RelayAdvertisement& advertisement) {
  if (!store.db()) return base::Fail(ErrCatalogStoreNotInitialized);
  base::pg::Pool& db = *store.db();
  // The lambda holds a reference to the pool, which is fine because CheckWith uses it only during
  // this call.
  return CheckWith(
      ctx,
      [&db](const base::Context& c, std::string_view nodeID, std::string_view endpoint) {
        return CatalogEndpointAdmitted(c, db, nodeID, endpoint);
      },
      advertisement);
}

base::Result<std::vector<std::string>> CatalogAdmission::CheckWith(const base::Context& ctx,
                                                                   const CatalogAdmittedEndpointLookup& admitted,
                                                                   const RelayAdvertisement& advertisement) {
  std::vector<std::string> out;
  for (const auto& endpoint : advertisement.endpoints) {
    // A lookup error ends the whole check, unlike a failed probe.
    bool known = QEL_TRY(admitted(ctx, advertisement.nodeId, endpoint.url));
    if (known) {
      out.push_back(endpoint.url);
      continue;
    }
    QEL_CHECK(slots_.Acquire(ctx));
    // Kept as a status and not returned on failure, so that the slot is released on either
    // outcome.
    base::Status probe = health(ctx, endpoint.url, advertisement);
    slots_.release();
    // A probe cut short by the context would look like an unhealthy endpoint, so the check fails
    // here instead of returning a shortened list.
    if (auto err = ctx.Err()) return base::Fail(*err);
    // A failed probe only leaves the endpoint out; its reason is not news.
    if (probe) out.push_back(endpoint.url);
  }
  return out;
}

base::Status CatalogAdmission::health(const base::Context& ctx, std::string_view endpointURL,
                                      const RelayAdvertisement& advertisement) const {
  base::http::ClientRequest request;
  request.method = "GET";
  request.url = std::string(endpointURL) + "/healthz";
  request.headers.Set("Accept", "application/json");
  // One byte past the limit tells an oversized answer apart without
  // reading it all.
  request.readAtMost = [](int) -> std::optional<size_t> { return kCatalogHealthReadLimit; };
  base::http::ClientResponse response = QEL_TRY(client_.Do(ctx, request));
  // A body of 32,768 bytes is still accepted; at 32,769 it may have been cut off and is refused
  // before parsing.
  if (response.status != 200 || response.body.size() >= kCatalogHealthReadLimit) {
    return base::Fail(ErrHealthResponseRejected);
  }
  catalogHealthDocument doc;
  QEL_CHECK(base::DecodeJSONLenient(response.body, doc));
  // A healthy answer alone is not enough: both the node id and the server key must match the
  // advertisement, so another relay at the same address is refused.
  if (!doc.ok || doc.service != "qelserver" || doc.nodeId != advertisement.nodeId ||
      doc.serverPub != advertisement.serverPub) {
    return base::Fail(ErrHealthIdentityMismatch);
  }
  return base::Ok();
}

// ---- the store's side ----

void CatalogStore::EnableHealthAdmission(const base::http::EndpointPolicy& policy, std::string localNodeID) {
  SetAdmission(std::make_shared<CatalogAdmission>(policy, std::move(localNodeID), false));
}

void CatalogStore::EnableDeferredHealthAdmission(const base::http::EndpointPolicy& policy, std::string localNodeID) {
  // Differs from the immediate form in the flag alone. CheckWith does not read it; it is reported
  // through Deferred().
  SetAdmission(std::make_shared<CatalogAdmission>(policy, std::move(localNodeID), true));
}

base::Result<std::string> CatalogStore::PreferredEndpoint(const base::Context& ctx,
                                                          const RelayAdvertisement& advertisement) {
  if (!db_) return base::Fail(ErrCatalogStoreNotInitialized);
  // The advertised order decides, not the priority field. Given a refused row for the first
  // endpoint and an admitted one for the second, the second is returned. If the node has no rows,
  // the first endpoint wins at once.
  for (const auto& endpoint : advertisement.endpoints) {
    base::pg::Rows rows = QEL_TRY(db_->Query(ctx, kPreferredEndpointSQL, {advertisement.nodeId, endpoint.url}));
    if (!rows.Empty() && rows[0].Bool(0)) return endpoint.url;
  }
  return base::Fail(ErrNoLocallyAdmittedEndpoint);
}

}  // namespace qel::mesh
