/*
 * Implements catalog gossip, in which two relays compare samples of their record digests and pull
 * the advertisements they lack. SyncPeer starts a round and Exchange answers it; both take an
 * inventory from a fresh snapshot, sample it by seed, merge the other side's digests and fetch the
 * chosen records through PullAndMerge. Advertisements serves those fetches. The free functions
 * hold the sampling, merge and message checks, so requester and responder apply the same rules.
 * The service methods share the store, which may change between the steps of a round, so a digest
 * offered earlier may no longer be servable.
 */
#include "qel/mesh/sync/gossip.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::sync {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Only the cause's text is kept here; its own code is replaced by the request code. ResponseError
// does the same for answers, so the code tells which side's message was bad.
Error RequestError(const Error& cause) {
  return Error::Coded(ErrCatalogGossipRequestInvalid,
                      std::string(ErrCatalogGossipRequestInvalid.text) + ": " + cause.Text());
}
Error ResponseError(const Error& cause) {
  return Error::Coded(ErrCatalogGossipResponseInvalid,
                      std::string(ErrCatalogGossipResponseInvalid.text) + ": " + cause.Text());
}
// Keeps the cause itself as well as its text, so callers can still test for its code, unless the
// result is then passed to RequestError or ResponseError.
Error wrapped(std::string prefix, const Error& cause) { return Error::Wrapped(prefix + ": " + cause.Text(), cause); }

Status RequireCatalogGossipVersion(int64_t version) {
  if (version != 1) return base::Failf("unsupported catalog gossip protocol version {}", version);
  return base::Ok();
}

}  // namespace

Result<std::string> EncodeGossipRoundSeed(const std::vector<uint8_t>& seed) {
  if (seed.size() != kGossipSeedBytes) return base::Failf("gossip round seed must contain {} bytes", kGossipSeedBytes);
  return base::Base64URLEncode(std::span<const uint8_t>(seed));
}

// A bad seed is reported as an invalid request, also when SyncPeer decodes the seed its local
// caller supplied.
Result<std::vector<uint8_t>> DecodeGossipRoundSeed(std::string_view text) {
  auto bytes = unsea::DecodeCanonicalBase64URL(text, static_cast<int64_t>(kGossipSeedBytes));
  if (!bytes) return Fail(RequestError(wrapped("invalid roundSeed", bytes.error())));
  return *bytes;
}

// Gives each digest a hash score from the seed and keeps the lowest scores. The same seed and
// inventory give the same sample, while another seed gives a different ordering, so successive
// rounds can cover a catalog larger than the limit. With 100 digests and a limit of 32, 32 are
// returned; with 10, all 10. The result is in score order, not node id order.
Result<std::vector<CatalogInventoryEntry>> SelectGossipDigests(const std::vector<CatalogInventoryEntry>& digests,
                                                               const std::vector<uint8_t>& seed, int limit) {
  if (limit < 1 || limit > kGossipMaxDigests) return Fail(Error("gossip digest limit must be between 1 and 256"));
  if (seed.size() > 128) return Fail(Error("gossip round seed exceeds 128 bytes"));
  // Normalizing first makes the sample independent of the order in which the caller listed the
  // digests.
  std::vector<CatalogInventoryEntry> normalized = QEL_TRY(NormalizeCatalogInventory(digests));
  std::vector<std::pair<base::Sha256Digest, size_t>> scored;
  scored.reserve(normalized.size());
  static constexpr uint8_t kZero = 0;
  for (size_t i = 0; i < normalized.size(); ++i) {
    const auto& d = normalized[i];
    // The leaf covers sequence, record hash and expiry as well as the node id, so a renewed record
    // gets a new score under the same seed.
    std::string leaf = QEL_TRY(CatalogMerkleLeafHash(d.nodeId, d.seq, d.recordHash, d.expiresAt));
    base::Sha256Digest leafBytes = QEL_TRY(DecodeCatalogHash(leaf));
    base::Sha256Hasher h;
    // The hashed bytes are domain, zero, seed, zero, leaf. Relays that must agree on a sample for
    // a given seed need this exact layout, so changing it changes the selection.
    h.Update(kGossipSelectionDomain);
    h.Update(std::span<const uint8_t>(&kZero, 1));
    h.Update(std::span<const uint8_t>(seed));
    h.Update(std::span<const uint8_t>(&kZero, 1));
    h.Update(std::span<const uint8_t>(leafBytes));
    scored.emplace_back(h.Finish(), i);
  }
  // Equal scores fall back to node id order, which the index already is.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    // memcmp compares the bytes as unsigned values from the first one on, which gives the same
    // order on every platform.
    int c = std::memcmp(a.first.data(), b.first.data(), a.first.size());
    return c != 0 ? c < 0 : a.second < b.second;
  });
  std::vector<CatalogInventoryEntry> out;
  for (size_t i = 0; i < scored.size() && i < static_cast<size_t>(limit); ++i) {
    out.push_back(normalized[scored[i].second]);
  }
  return out;
}

// Sorts each remote digest into missing, conflict, stale, newer or duplicate against the local
// entry for its node. Against a local sequence of 5, a remote 4 is stale and a 6 is newer; another
// 5 is a duplicate only if hash and expiry match too. Nodes known only locally yield nothing,
// because each side only works out what it should pull.
Result<GossipDigestMerge> MergeGossipDigests(const std::vector<CatalogInventoryEntry>& local,
                                             const std::vector<CatalogInventoryEntry>& remote, int limit) {
  if (limit < 1 || limit > kGossipMaxDigests) return Fail(Error("gossip digest limit must be between 1 and 256"));
  // An oversized batch is refused rather than cut, so nothing from it is merged.
  if (remote.size() > static_cast<size_t>(limit))
    return Fail(Error("gossip digest batch exceeds the negotiated limit"));
  auto l = NormalizeCatalogInventory(local);
  if (!l) return Fail(CatalogSideError("local", l.error()));
  auto r = NormalizeCatalogInventory(remote);
  if (!r) return Fail(CatalogSideError("remote", r.error()));
  // The keys and pointers refer into the normalized local list, which must stay alive and
  // unchanged while the map is in use.
  std::map<std::string_view, const CatalogInventoryEntry*> byNode;
  for (const auto& e : *l) byNode[e.nodeId] = &e;
  GossipDigestMerge out;
  for (const auto& rd : *r) {
    auto it = byNode.find(rd.nodeId);
    if (it == byNode.end()) {
      out.requests.push_back({rd, "missing"});
      continue;
    }
    const auto& ld = *it->second;
    // At an equal sequence, a different record hash or a different expiry means two versions claim
    // the same place.
    if ((ld.seq == rd.seq && ld.recordHash == rd.recordHash && ld.expiresAt != rd.expiresAt) ||
        (ld.seq == rd.seq && ld.recordHash != rd.recordHash)) {
      // A conflict is also requested, so the store gets to see the rival record and decide on it.
      out.requests.push_back({rd, "conflict"});
      out.conflicts.push_back({rd.nodeId, ld, rd});
    } else if (rd.seq < ld.seq) {
      out.stale++;
    } else if (rd.seq > ld.seq) {
      out.requests.push_back({rd, "newer"});
    } else {
      out.duplicates++;
    }
  }
  return out;
}

// Cuts the pull list to the limit with the same seeded sampling as the digests. With 50 requests
// and a limit of 32, 18 are dropped, and a later round with another seed can choose them.
Result<std::vector<CatalogRecordRequest>> SelectGossipRecordRequests(std::vector<CatalogRecordRequest> requests,
                                                                     const std::vector<uint8_t>& seed, int limit) {
  // A list that already fits is returned in its given order, without hashing.
  if (requests.size() <= static_cast<size_t>(limit)) return requests;
  // Sampling carries only the digests, so the reasons are set aside by node id and joined again
  // afterwards. This relies on one request per node; with two, the later reason would replace the
  // earlier.
  std::map<std::string, std::string> reasons;
  std::vector<CatalogInventoryEntry> digests;
  for (const auto& r : requests) {
    reasons[r.digest.nodeId] = r.reason;
    digests.push_back(r.digest);
  }
  std::vector<CatalogInventoryEntry> kept = QEL_TRY(SelectGossipDigests(digests, seed, limit));
  std::vector<CatalogRecordRequest> out;
  for (auto& d : kept) {
    std::string reason = reasons[d.nodeId];
    out.push_back({std::move(d), std::move(reason)});
  }
  return out;
}

Status ValidateGossipPeerNodeID(std::string_view nodeID) {
  if (auto id = DecodeNodeID(nodeID); !id) return Fail(wrapped("invalid gossip peer nodeId", id.error()));
  return base::Ok();
}

// Checks everything about a request that can be judged without the catalog. The limit bounds the
// answer, not the request's own digests, so a request with limit 8 may still carry up to 256 of
// them.
Status ValidateGossipExchangeRequestV1(const GossipExchangeRequestV1& request) {
  if (auto st = RequireCatalogGossipVersion(request.version); !st) return Fail(RequestError(st.error()));
  QEL_CHECK(DecodeGossipRoundSeed(request.roundSeed));
  if (request.limit < 1 || request.limit > kGossipMaxDigests) {
    return Fail(RequestError(Error("limit must be between 1 and 256")));
  }
  // A missing array is an error of its own, distinct from an empty one, which passes this check.
  if (!request.digests) return Fail(RequestError(Error("digests must be a JSON array")));
  // The size is checked before normalizing, which bounds the work a peer's message can cause.
  if (request.digests->size() > static_cast<size_t>(kGossipMaxDigests)) {
    return Fail(RequestError(Error("digest batch cannot exceed 256 records")));
  }
  if (auto n = NormalizeCatalogInventory(*request.digests); !n) {
    return Fail(RequestError(wrapped("invalid digest batch", n.error())));
  }
  return base::Ok();
}

Status ValidateGossipExchangeResponseV1(const GossipExchangeResponseV1& response,
                                        const GossipExchangeRequestV1& request) {
  if (auto st = RequireCatalogGossipVersion(response.version); !st) return Fail(ResponseError(st.error()));
  if (response.type != "catalog_gossip_exchange")
    return Fail(ResponseError(Error("exchange response type is invalid")));
  if (!response.digests) return Fail(ResponseError(Error("digests must be a JSON array")));
  // Raising a negative limit to 0 matters because the cast to an unsigned size would otherwise
  // turn it into a huge bound. The second test keeps the protocol maximum in force: with a limit
  // of 1000, 257 digests still fail.
  if (response.digests->size() > static_cast<size_t>(std::max<int64_t>(0, request.limit)) ||
      response.digests->size() > static_cast<size_t>(kGossipMaxDigests)) {
    return Fail(ResponseError(Error("exchange response exceeds the requested digest limit")));
  }
  if (auto n = NormalizeCatalogInventory(*response.digests); !n) {
    return Fail(ResponseError(wrapped("invalid exchange digest batch", n.error())));
  }
  return base::Ok();
}

Status ValidateGossipAdvertisementsRequestV1(const GossipAdvertisementsRequestV1& request) {
  if (auto st = RequireCatalogGossipVersion(request.version); !st) return Fail(RequestError(st.error()));
  if (request.requests.empty() || request.requests.size() > static_cast<size_t>(kGossipMaxRequests)) {
    return Fail(RequestError(Error("requests must contain 1-32 records")));
  }
  if (auto n = NormalizeCatalogRecordRequests(request.requests); !n) {
    return Fail(RequestError(wrapped("invalid advertisement requests", n.error())));
  }
  return base::Ok();
}

// Accepts an answer only if it holds exactly the requested records in the requested order; a
// partial or reordered one fails as a whole. This compares digests only, and PullAndMerge
// validates the advertisements themselves afterwards.
Status ValidateGossipAdvertisementsResponseV1(const GossipAdvertisementsResponseV1& response,
                                              const GossipAdvertisementsRequestV1& request) {
  if (auto st = RequireCatalogGossipVersion(response.version); !st) return Fail(ResponseError(st.error()));
  if (response.type != "catalog_gossip_advertisements") {
    return Fail(ResponseError(Error("advertisements response type is invalid")));
  }
  // Equal counts also make it valid to index both lists with the same i below.
  if (response.records.size() != request.requests.size()) {
    return Fail(ResponseError(Error("advertisements response does not match the requested record count")));
  }
  for (size_t i = 0; i < response.records.size(); ++i) {
    // The digest is derived from the received record rather than taken from the peer's word, so a
    // substituted record does not match.
    auto digest = CatalogInventoryEntryFromAdvertisement(response.records[i]);
    if (!digest) return Fail(ResponseError(wrapped("invalid advertisement " + std::to_string(i), digest.error())));
    if (*digest != request.requests[i].digest) {
      return Fail(ResponseError(Error("advertisement " + std::to_string(i) + " does not match its requested digest")));
    }
  }
  return base::Ok();
}

// The version and type literals here must stay equal to those the response validators test, or
// peers would reject the answer.
GossipExchangeResponseV1 NewGossipExchangeResponseV1(std::vector<CatalogInventoryEntry> digests) {
  return {1, "catalog_gossip_exchange", std::move(digests)};
}

GossipAdvertisementsResponseV1 NewGossipAdvertisementsResponseV1(std::vector<RelayAdvertisement> records) {
  return {1, "catalog_gossip_advertisements", std::move(records)};
}

// ---- the service ----

Result<std::shared_ptr<CatalogGossipService>> CatalogGossipService::Create(std::shared_ptr<CatalogSyncStore> store,
                                                                           std::shared_ptr<CatalogGossipPeer> peer,
                                                                           int maxDigests, int maxAdvertisements,
                                                                           CatalogStoreSnapshotAdapterOptions snapshot,
                                                                           AdvertisementValidationOptions validation,
                                                                           std::shared_ptr<const base::Clock> clock) {
  if (!store) return Fail(Error("catalog gossip service requires a catalog store"));
  if (!peer) return Fail(Error("catalog gossip service requires an authenticated peer client"));
  // Zero or a negative limit means the default of 32, while a value above the protocol maximum is
  // refused instead of being lowered.
  if (maxDigests <= 0) maxDigests = 32;
  if (maxDigests > kGossipMaxDigests) return Fail(Error("catalog gossip digest limit cannot exceed 256"));
  if (maxAdvertisements <= 0) maxAdvertisements = 32;
  if (maxAdvertisements > kGossipMaxRequests) return Fail(Error("catalog gossip advertisement limit cannot exceed 32"));
  if (!clock) clock = base::DefaultClock();
  // This adapter is thrown away; building it once makes unusable snapshot options fail here
  // instead of in the first gossip call.
  QEL_CHECK(CatalogStoreSnapshotAdapter::Create(store, snapshot, clock));
  std::shared_ptr<CatalogGossipService> s(new CatalogGossipService());
  s->store_ = std::move(store);
  s->peer_ = std::move(peer);
  s->maxDigests_ = maxDigests;
  s->maxAdvertisements_ = maxAdvertisements;
  s->snapshot_ = std::move(snapshot);
  s->validation_ = std::move(validation);
  s->clock_ = std::move(clock);
  return s;
}

Status CatalogGossipService::RequireReady(std::string_view peerNodeID) const {
  if (!store_ || !peer_) return Fail(Error("catalog gossip service is not initialized"));
  return ValidateGossipPeerNodeID(peerNodeID);
}

// A default MeshTime means the clock's current time. Passing a given time through milliseconds
// drops any finer part, so both cases have the same precision.
MeshTime CatalogGossipService::NormalizedGossipNow(MeshTime at) const {
  return FromUnixMilli(at == MeshTime{} ? clock_->NowMillis() : UnixMilli(at));
}

// Builds a new view on each call, so records merged by an earlier call can appear in the next one.
Result<CatalogSnapshotViewPtr> CatalogGossipService::SnapshotView(const base::Context& ctx, MeshTime at) const {
  CatalogStoreSnapshotAdapter adapter = QEL_TRY(CatalogStoreSnapshotAdapter::Create(store_, snapshot_, clock_));
  return adapter.Build(ctx, at);
}

Result<std::vector<CatalogInventoryEntry>> CatalogGossipService::SnapshotInventory(const base::Context& ctx,
                                                                                   MeshTime at) const {
  CatalogSnapshotViewPtr view = QEL_TRY(SnapshotView(ctx, at));
  return view->Tree().Inventory("");
}

// Fetches the requested records, checks them all and only then writes. Errors travel inside the
// result rather than replacing it, so the caller can still see how many records were stored before
// a failure.
CatalogGossipService::Pulled CatalogGossipService::PullAndMerge(const base::Context& ctx, std::string_view peerNodeID,
                                                                const std::vector<CatalogRecordRequest>& requests,
                                                                MeshTime at) const {
  Pulled out;
  GossipAdvertisementsRequestV1 request{1, requests};
  auto answer = peer_->PullCatalogAdvertisements(ctx, peerNodeID, request);
  if (!answer) {
    out.err = answer.error();
    return out;
  }
  if (auto st = ValidateGossipAdvertisementsResponseV1(*answer, request); !st) {
    out.err = st.error();
    return out;
  }
  AdvertisementValidationOptions options = validation_;
  // Validation and the upserts use the round's single time, so a record cannot pass one and be
  // expired for the other merely because the clock moved.
  options.now = at;
  // This loop finishes before the first write, so one bad advertisement keeps the whole batch out
  // of the store.
  for (size_t i = 0; i < answer->records.size(); ++i) {
    const auto& ad = answer->records[i];
    if (auto st = ValidateRelayAdvertisement(ctx, ad, options); !st) {
      out.err = ResponseError(wrapped("advertisement " + std::to_string(i) + " failed verification", st.error()));
      return out;
    }
  }
  const std::string source = "gossip:" + std::string(peerNodeID);
  for (const auto& ad : answer->records) {
    // Only public relays belong in the catalog. A local-development record
    // is left out, not held against the pull: the peer shows it again every
    // round, so refusing the pull would stop every other record for good.
    if (ad.scope != "public") continue;
    auto merged = store_->UpsertAdvertisement(ctx, ad, source, options, at);
    if (!merged) {
      // Records written earlier in this loop stay in the store; there is no rollback.
      out.err = wrapped("store verified gossip advertisement", merged.error());
      return out;
    }
    // Counts each merge that returned without an error, whatever its disposition, so a duplicate
    // counts too. Of three records with one not public, the count is 2.
    out.upserted++;
    out.dispositions.push_back(merged->disposition);
  }
  return out;
}

// Answers a peer's digests with a sample of its own and pulls what the peer has that is missing,
// newer or conflicting. The pull ends before the response is returned, so its duration adds to the
// time the peer waits.
Result<GossipExchangeResult> CatalogGossipService::Exchange(const base::Context& ctx, std::string_view peerNodeID,
                                                            MeshTime at, const GossipExchangeRequestV1& request) const {
  QEL_CHECK(RequireReady(peerNodeID));
  QEL_CHECK(ValidateGossipExchangeRequestV1(request));
  const MeshTime now = NormalizedGossipNow(at);
  std::vector<uint8_t> seed = QEL_TRY(DecodeGossipRoundSeed(request.roundSeed));
  std::vector<CatalogInventoryEntry> inventory = QEL_TRY(SnapshotInventory(ctx, now));
  // The smaller limit wins: with 32 configured, a request for 10 gets at most 10 digests and one
  // for 200 gets at most 32.
  const int limit = static_cast<int>(std::min<int64_t>(maxDigests_, request.limit));
  // The sample comes from the inventory taken before the pull, so records just learned from this
  // peer are not echoed back to it.
  auto selected = SelectGossipDigests(inventory, seed, limit);
  if (!selected) return Fail(wrapped("select gossip digests", selected.error()));
  GossipExchangeResult result;
  result.response = NewGossipExchangeResponseV1(std::move(*selected));
  // The merge uses the full inventory, not the sample; otherwise records held here but not sampled
  // would look missing and be pulled again.
  auto merge = MergeGossipDigests(inventory, *request.digests, kGossipMaxDigests);
  if (!merge) return Fail(RequestError(merge.error()));
  std::vector<CatalogRecordRequest> requests =
      QEL_TRY(SelectGossipRecordRequests(std::move(merge->requests), seed, maxAdvertisements_));
  result.pullRequests = static_cast<int64_t>(requests.size());
  if (!requests.empty()) {
    Pulled p = PullAndMerge(ctx, peerNodeID, requests, now);
    result.mergedRecords = p.upserted;
    // A failed pull does not fail the exchange: the peer still gets its digests, and the error is
    // handed to the caller beside the count of records already merged.
    result.pullError = p.err;
  }
  return result;
}

Result<GossipAdvertisementsResponseV1> CatalogGossipService::Advertisements(
    const base::Context& ctx, const GossipAdvertisementsRequestV1& request, MeshTime at) const {
  if (!store_) return Fail(Error("catalog gossip service is not initialized"));
  QEL_CHECK(ValidateGossipAdvertisementsRequestV1(request));
  // This snapshot is newer than the one whose digests the peer saw, so a requested record may have
  // been replaced in between.
  CatalogSnapshotViewPtr view = QEL_TRY(SnapshotView(ctx, NormalizedGossipNow(at)));
  CatalogSyncSummary summary = QEL_TRY(view->CatalogSummary(ctx));
  auto batch = view->CatalogAdvertisements(ctx, summary.snapshot, request.requests);
  if (!batch) {
    // The view's request error is reported as a changed digest, which callers can tell apart from
    // a real failure and not hold against the peer.
    if (batch.error().Is(ErrCatalogAdvertisementRequestInvalid)) {
      return Fail(Error::Coded(ErrCatalogGossipDigestChanged,
                               std::string(ErrCatalogGossipDigestChanged.text) + ": " + batch.error().Text()));
    }
    return Fail(batch.error());
  }
  GossipAdvertisementsResponseV1 response = NewGossipAdvertisementsResponseV1(std::move(batch->records));
  // Runs the same check the requester will apply, so a mismatched batch fails here instead of
  // being sent.
  QEL_CHECK(ValidateGossipAdvertisementsResponseV1(response, request));
  return response;
}

// Runs one round as the initiator: sends a sample, merges the peer's sample and pulls the
// difference. The inventory is read once, before the exchange, so records the peer's answer
// overlaps with are judged against that state.
Result<GossipSyncResult> CatalogGossipService::SyncPeer(const base::Context& ctx, std::string_view peerNodeID,
                                                        std::string_view roundSeed, MeshTime at) const {
  QEL_CHECK(RequireReady(peerNodeID));
  std::vector<uint8_t> seed = QEL_TRY(DecodeGossipRoundSeed(roundSeed));
  const MeshTime now = NormalizedGossipNow(at);
  std::vector<CatalogInventoryEntry> inventory = QEL_TRY(SnapshotInventory(ctx, now));
  std::vector<CatalogInventoryEntry> selected = QEL_TRY(SelectGossipDigests(inventory, seed, maxDigests_));
  // The peer receives the same seed text, so both sides sample their own inventories under one
  // seed.
  GossipExchangeRequestV1 request{1, std::string(roundSeed), maxDigests_, std::move(selected)};
  GossipExchangeResponseV1 answer = QEL_TRY(peer_->ExchangeCatalogDigests(ctx, peerNodeID, request));
  QEL_CHECK(ValidateGossipExchangeResponseV1(answer, request));
  auto merge = MergeGossipDigests(inventory, *answer.digests, kGossipMaxDigests);
  if (!merge) return Fail(ResponseError(merge.error()));
  std::vector<CatalogRecordRequest> requests =
      QEL_TRY(SelectGossipRecordRequests(std::move(merge->requests), seed, maxAdvertisements_));
  GossipSyncResult result;
  result.remoteDigests = static_cast<int64_t>(answer.digests->size());
  // Digests found stale or duplicate in the merge are not reported; the counters below describe
  // pulled records only.
  if (requests.empty()) return result;
  Pulled p = PullAndMerge(ctx, peerNodeID, requests, now);
  // Unlike in Exchange, a pull error fails the whole call, although records stored before the
  // error remain.
  if (p.err) return Fail(*p.err);
  result.pullRequests = static_cast<int64_t>(requests.size());
  // Records skipped for their scope have no disposition, so the counters can add up to less than
  // pullRequests.
  for (auto d : p.dispositions) {
    switch (d) {
      case CatalogMergeDisposition::kInserted: result.inserted++; break;
      case CatalogMergeDisposition::kUpdated: result.updated++; break;
      case CatalogMergeDisposition::kDuplicate: result.duplicates++; break;
      case CatalogMergeDisposition::kStale: result.stale++; break;
      case CatalogMergeDisposition::kConflict: result.conflicts++; break;
      default: break;
    }
  }
  return result;
}

}  // namespace qel::mesh::sync
