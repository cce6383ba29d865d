/*
 * Queues relay endpoints in a database table until they are checked, and brings the ones that pass
 * into the catalog. An incoming advertisement is split by endpoint: admitted ones are merged at
 * once, the others become rows keyed by node id and endpoint. A worker then claims a row, runs the
 * admission on the resulting task, and finishes the claim, in that order. The lease token ties a
 * finish to its own claim, and the row's seq reveals whether newer data arrived in between.
 */
#include "qel/mesh/discovery/admission_inbox.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "qel/base/http/caller.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/catalog/catalog_health.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::discovery {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::pg::Rows;
using base::pg::Tx;

namespace {

// The first column tells whether the candidate already has a row, the second whether there is
// nothing left to do. An admitted endpoint is settled at once if an advertisement came along; a
// bare address also needs a catalog record that is recent enough. With a record at seq 7, a bare
// address at seq 7 is settled, while one at seq 8 is staged.
constexpr std::string_view kStagedSettledSQL = R"(SELECT
  EXISTS (SELECT 1 FROM mesh_discovery_admissions WHERE node_id = $1 AND endpoint = $2),
  EXISTS (SELECT 1 FROM mesh_discovery_endpoints e
          WHERE e.node_id = $1 AND e.endpoint = $2 AND e.admitted
            AND ($3::boolean OR EXISTS (SELECT 1 FROM mesh_catalog_records r
                                        WHERE r.node_id = $1 AND r.seq >= $4::bigint))))";

// All rows, the label's rows, and for labels that carry a mintable node id
// every label of the same kind staged from the same calling address.
constexpr std::string_view kCountAdmissionsSQL = R"(SELECT count(*),
  count(*) FILTER (WHERE source = $1),
  count(*) FILTER (WHERE $3::boolean AND starts_with(source, $2) AND caller_address = $4)
FROM mesh_discovery_admissions)";

// A conflict with a seq that is not greater changes nothing. A greater one replaces only the
// advertisement and seq: the row keeps its source, calling address, rank and any running lease, so
// refreshing gains no better place in the queue and does not disturb a worker.
constexpr std::string_view kInsertAdmissionSQL =
    R"(INSERT INTO mesh_discovery_admissions (node_id, endpoint, seq, source, advertisement, caller_address)
VALUES ($1, $2, $3, $4, $5::jsonb, $6)
ON CONFLICT (node_id, endpoint) DO UPDATE
SET advertisement = EXCLUDED.advertisement, seq = EXCLUDED.seq
WHERE EXCLUDED.seq > mesh_discovery_admissions.seq)";

// A free row has lease_until 0, so the one comparison finds both free rows and those whose lease
// ran out. SKIP LOCKED makes simultaneous claims pass over a row being taken instead of waiting
// for it. A new claim overwrites the token, after which the earlier holder can no longer delete or
// free the row.
constexpr std::string_view kClaimAdmissionSQL = R"(UPDATE mesh_discovery_admissions a
SET lease_until = $1, lease_token = $2
FROM (SELECT node_id, endpoint FROM mesh_discovery_admissions
      WHERE lease_until <= $3
      ORDER BY rank
      LIMIT 1
      FOR UPDATE SKIP LOCKED) c
WHERE a.node_id = c.node_id AND a.endpoint = c.endpoint
RETURNING a.node_id, a.endpoint, a.seq, a.source, a.advertisement::text)";

// Matching seq as well as token spares a row that was refreshed while its older version was being
// checked.
constexpr std::string_view kDeleteFinishedAdmissionSQL =
    "DELETE FROM mesh_discovery_admissions WHERE node_id = $1 AND endpoint = $2 AND lease_token = $3 AND seq = $4";
constexpr std::string_view kFreeRestagedAdmissionSQL =
    "UPDATE mesh_discovery_admissions SET lease_until = 0, lease_token = '' "
    "WHERE node_id = $1 AND endpoint = $2 AND lease_token = $3";
// Ranks follow the old order, so a source's own queue keeps its order.
constexpr std::string_view kRerankSourceSQL = R"(UPDATE mesh_discovery_admissions a
SET rank = nextval('mesh_discovery_admissions_rank_seq')
FROM (SELECT node_id, endpoint FROM mesh_discovery_admissions
      WHERE source = $1 AND lease_until = 0
      ORDER BY rank) o
WHERE a.node_id = o.node_id AND a.endpoint = o.endpoint)";

constexpr std::string_view kPeerSessionPrefix = "peer-session:";
constexpr std::string_view kGossipPrefix = "gossip:";

// The seq bound also makes the later casts to int64_t lossless.
bool ValidCandidate(std::string_view nodeID, std::string_view endpoint, uint64_t seq) {
  return IsLowerHex64(nodeID) && !endpoint.empty() && endpoint.size() <= kMaxDiscoveryEndpointBytes &&
         seq <= kMaxJSONSafeInteger;
}

}  // namespace

// Cuts a label of the two mintable kinds down to its bare prefix and returns other labels
// unchanged. The caller relies on that difference: "gossip:abc" gives "gossip:", which is unequal
// to the label and so switches on the count per calling address.
std::string DiscoveryAdmissionBudget(std::string_view normalizedSource) {
  for (std::string_view prefix : {kPeerSessionPrefix, kGossipPrefix}) {
    if (normalizedSource.starts_with(prefix)) return std::string(prefix);
  }
  return std::string(normalizedSource);
}

Status StageDiscoveryAddress(const Context& ctx, CatalogStore& store, std::string_view nodeID,
                             std::string_view endpoint, uint64_t seq,
                             const std::optional<RelayAdvertisement>& advertisement, std::string_view source) {
  if (!ValidCandidate(nodeID, endpoint, seq)) return Fail(ErrInvalidDiscoveryCandidate);
  const std::string label = QEL_TRY(NormalizeCatalogSource(source));
  if (!store.db()) return Fail(ErrCatalogStoreNotInitialized);
  std::optional<std::string> adJSON;
  if (advertisement) adJSON = QEL_TRY(base::EncodeJSON(*advertisement));
  if (auto err = ctx.Err()) return Fail(*err);

  Tx tx = QEL_TRY(store.db()->Begin(ctx));
  // Must come before the queries below. Two stagers could otherwise both read a count of 1023 and
  // both insert. The lock belongs to the transaction, so it is released on commit and on every
  // early return.
  QEL_CHECK(tx.AdvisoryXactLock(ctx, kDiscoveryStagingLock));
  Rows facts = QEL_TRY(
      tx.Query(ctx, kStagedSettledSQL, {nodeID, endpoint, advertisement.has_value(), static_cast<int64_t>(seq)}));
  const bool staged = facts[0].Bool(0);
  const bool settled = facts[0].Bool(1);
  if (settled) return base::Ok();  // rolled back: nothing to do
  const std::string address = base::http::RemoteAddressFromContext(ctx);
  // A refresh adds no row, so the caps do not apply to it and a full inbox still takes newer data
  // for its candidates.
  if (!staged) {
    const std::string budget = DiscoveryAdmissionBudget(label);
    Rows counts = QEL_TRY(tx.Query(ctx, kCountAdmissionsSQL, {label, budget, budget != label, address}));
    // The counts do not yet include the new row, hence >=: with 1023 rows the 1024th still goes
    // in, with 1024 the call is refused.
    if (counts[0].Int(0) >= kMaxDiscoveryAdmissions || counts[0].Int(1) >= kMaxDiscoveryAdmissionsPerSource ||
        counts[0].Int(2) >= kMaxDiscoveryAdmissionsPerAddress) {
      return Fail(ErrDiscoveryAdmissionInboxFull);
    }
  }
  QEL_CHECK(tx.Exec(ctx, kInsertAdmissionSQL,
                    {nodeID, endpoint, static_cast<int64_t>(seq), label, base::pg::Param(adJSON), address}));
  return tx.Commit(ctx);
}

Status CheckDeferredAdvertisement(const Context& ctx, const RelayAdvertisement& advertisement,
                                  const AdvertisementValidationOptions& options) {
  AdvertisementValidationOptions signingOnly = options;
  // Only the local copy gets this resolver; the caller's options keep theirs for the merge that
  // may follow.
  signingOnly.endpointPolicy.resolver = std::make_shared<IdentityEndpointResolver>();
  return ValidateRelayAdvertisement(ctx, advertisement, signingOnly);
}

Result<CatalogMergeResult> DeferAdvertisement(const Context& ctx, CatalogStore& store,
                                              const RelayAdvertisement& advertisement, std::string_view source,
                                              const AdvertisementValidationOptions& options, MeshTime now) {
  QEL_CHECK(CheckDeferredAdvertisement(ctx, advertisement, options));

  auto adm = store.admission();
  // The local relay's own advertisement goes straight to the catalog and does not wait in the
  // inbox.
  if (adm && advertisement.nodeId == adm->LocalNodeID()) {
    return store.UpsertAdvertisement(ctx, advertisement, source, options, now);
  }
  if (!store.db()) return Fail(ErrCatalogStoreNotInitialized);

  std::vector<std::string> admitted;
  // Each endpoint is staged in its own transaction. If one fails, for instance on a full inbox,
  // the rows staged before it remain, but the call ends without merging the endpoints that were
  // already admitted.
  for (const auto& endpoint : advertisement.endpoints) {
    const bool isAdmitted = QEL_TRY(CatalogEndpointAdmitted(ctx, *store.db(), advertisement.nodeId, endpoint.url));
    if (isAdmitted) {
      admitted.push_back(endpoint.url);
      continue;
    }
    // Every row carries the whole advertisement, so each endpoint can later be admitted
    // independently of the others.
    QEL_CHECK(StageDiscoveryAddress(ctx, store, advertisement.nodeId, endpoint.url, advertisement.seq, advertisement,
                                    source));
  }
  if (admitted.empty()) return CatalogMergeResult{CatalogMergeDisposition::kUnavailable, 0, ""};
  Context mergeCtx = WithAdmittedEndpoints(ctx, std::move(admitted));
  // Taken only after the staging, and held until the merge has returned. AdmitDiscoveryCandidate
  // follows the same order of lock and upsertAdvertisement.
  auto lock = store.LockMutation();
  return store.upsertAdvertisement(mergeCtx, advertisement, source, options, now);
}

void InstallDeferAdvertisement(CatalogStore& store) {
  // The store arrives as an argument, so the lambda captures nothing that could dangle.
  store.SetDeferredAdmission([](const Context& ctx, CatalogStore& s, const RelayAdvertisement& advertisement,
                                std::string_view source, const AdvertisementValidationOptions& options, MeshTime now) {
    return DeferAdvertisement(ctx, s, advertisement, source, options, now);
  });
}

Result<std::optional<DiscoveryAdmissionTask>> ClaimDiscoveryAdmission(const Context& ctx, CatalogStore& store,
                                                                      std::string_view token) {
  if (!store.db()) return Fail(ErrCatalogStoreNotInitialized);
  const int64_t nowMs = UnixMilli(store.NowOr(MeshTime{}));
  // One clock reading serves both as the test for expired leases and as the start of the new one.
  // A row claimed at 1000000 is leased until 1060000 and can be claimed again from that
  // millisecond on.
  Rows rows = QEL_TRY(store.db()->Query(ctx, kClaimAdmissionSQL, {nowMs + kDiscoveryAdmissionLeaseMs, token, nowMs}));
  if (rows.Empty()) return std::optional<DiscoveryAdmissionTask>{};
  DiscoveryAdmissionTask task;
  task.nodeID = std::string(rows[0].Text(0));
  task.endpoint = std::string(rows[0].Text(1));
  task.seq = static_cast<uint64_t>(rows[0].Int(2));
  task.source = std::string(rows[0].Text(3));
  task.token = std::string(token);
  // SQL NULL, empty text and a JSON null all leave the task without an advertisement, which tells
  // the admission step to fetch one from the endpoint.
  if (auto raw = rows[0].OptText(4); raw && !raw->empty() && *raw != "null") {
    RelayAdvertisement ad;
    // The row is already leased at this point, so after a decoding error it stays out of the queue
    // until the lease runs out.
    QEL_CHECK(base::DecodeJSONStrict(*raw, ad), "decode discovery candidate advertisement");
    task.advertisement = std::move(ad);
  }
  return std::optional<DiscoveryAdmissionTask>(std::move(task));
}

// Leaves the inbox row alone on success and on failure; ending the claim is the job of
// FinishDiscoveryAdmission.
Status AdmitDiscoveryCandidate(const Context& ctx, CatalogStore& store, const base::http::EndpointPolicy& policy,
                               const DiscoveryAdmissionTask& task) {
  RelayAdvertisement advertisement;
  if (task.advertisement) {
    advertisement = *task.advertisement;
  } else {
    RelayIdentityClient identity(policy, std::chrono::seconds(10));
    auto fetched = identity.Discover(ctx, task.endpoint);
    // Runs before the result is examined, so a failed fetch closes its connections too.
    identity.CloseIdleConnections();
    if (!fetched) return Fail(fetched.error());
    advertisement = std::move(*fetched);
  }
  // An endpoint may answer with the identity of a different relay, and must not be admitted under
  // the node id it was staged for.
  if (advertisement.nodeId != task.nodeID) return Fail(ErrDiscoveryCandidateIdentityMismatch);

  AdvertisementValidationOptions options;
  options.endpointPolicy = policy;
  // Needed for staged advertisements too, since their earlier check ran without resolving names.
  QEL_CHECK(ValidateRelayAdvertisement(ctx, advertisement, options));

  // The health check exists only on CatalogAdmission, so a store with no admission or one of
  // another type ends here with an error.
  auto admission = std::dynamic_pointer_cast<CatalogAdmission>(store.admission());
  if (!admission) return Fail(ErrDiscoveryHealthAdmissionMissing);
  QEL_CHECK(admission->health(ctx, task.endpoint, advertisement));

  // Only the claimed endpoint is marked as admitted, even if the advertisement lists more; the
  // others need a check of their own.
  Context mergeCtx = WithAdmittedEndpoints(ctx, {task.endpoint});
  auto lock = store.LockMutation();
  auto merged = store.upsertAdvertisement(mergeCtx, advertisement, task.source, options, MeshTime{});
  if (!merged) return Fail(merged.error());
  return base::Ok();
}

Status FinishDiscoveryAdmission(const Context& ctx, CatalogStore& store, const DiscoveryAdmissionTask& task) {
  if (!store.db()) return Fail(ErrCatalogStoreNotInitialized);
  auto& db = *store.db();
  // The order of the three statements matters. Freeing first would clear the token and the delete
  // would then match nothing. After the delete, the token matches only a row whose seq has
  // changed, and freeing that row sets its lease to 0, which lets the rerank move it too.
  QEL_CHECK(db.Exec(ctx, kDeleteFinishedAdmissionSQL,
                    {task.nodeID, task.endpoint, task.token, static_cast<int64_t>(task.seq)}));
  QEL_CHECK(db.Exec(ctx, kFreeRestagedAdmissionSQL, {task.nodeID, task.endpoint, task.token}));
  // This gives sources their turns. If one source holds ranks 1, 2 and 3 and another holds 4,
  // finishing rank 1 moves 2 and 3 to new ranks behind 4, so the other source is served next. Rows
  // still leased keep their rank.
  QEL_CHECK(db.Exec(ctx, kRerankSourceSQL, {task.source}));
  return base::Ok();
}

}  // namespace qel::mesh::discovery
