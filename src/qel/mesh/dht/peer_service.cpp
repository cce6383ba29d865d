/*
 * Answers find-node, find-record and store-record requests from peers. Each operation first checks
 * that the parts it uses are set, then validates the request, and fixes one time that all later
 * steps share. Both find operations get their peers from Candidates, which drops a peer whose
 * local data does not hold up, whereas a bad local record fails the whole find-record answer.
 * Storing runs in a strict order: verify, write, judge the outcome of the write, and only then
 * acknowledge.
 */
#include "qel/mesh/dht/peer_service.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// Both conditions are needed: the routing flag set without kMeshProtocolV1 in the protocol list
// does not qualify, nor does the reverse.
bool RoutesMesh(const RelayAdvertisement& ad) {
  const auto& p = ad.capabilities.protocols;
  return ad.capabilities.meshRouting && std::find(p.begin(), p.end(), kMeshProtocolV1) != p.end();
}

// Keeps ErrDHTLocalDataInvalid as the code, so callers can still match on it, and appends the
// specific reason to its fixed text.
Error LocalDataInvalid(std::string_view what) {
  return Error::Coded(ErrDHTLocalDataInvalid, fmt::format("{}: {}", ErrDHTLocalDataInvalid.text, what));
}

}  // namespace

Result<std::shared_ptr<DHTPeerService>> DHTPeerService::Create(
    std::string localNodeID, std::shared_ptr<const DHTRoutingPeerReader> routing,
    std::shared_ptr<CatalogAdvertisementStore> advertisements, std::shared_ptr<DHTBoundedRecordStore> records,
    std::shared_ptr<const DHTRecordVerifier> verifier, AdvertisementValidationOptions advertisementValidation,
    DHTStoragePolicy storage) {
  // The id goes into every acknowledgement, and the protocol's store validator refuses an expected
  // node id that is not in key form.
  if (!ValidateDHTKey(localNodeID)) return Fail(Error("DHT peer service local nodeId is invalid"));
  if (!routing) return Fail(Error("DHT peer service requires a routing table"));
  if (!advertisements) return Fail(Error("DHT peer service requires an advertisement reader"));
  if (!records) return Fail(Error("DHT peer service requires a durable record store"));
  if (!verifier) return Fail(Error("DHT peer service requires a protocol record verifier"));
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<DHTPeerService> s(new DHTPeerService());
  s->localNodeID_ = std::move(localNodeID);
  s->routing_ = std::move(routing);
  s->advertisements_ = std::move(advertisements);
  s->records_ = std::move(records);
  s->verifier_ = std::move(verifier);
  s->advertisementValidation_ = std::move(advertisementValidation);
  // Unset bounds are the defaults; no record is kept longer than 30 days.
  const DHTStoragePolicy defaults;
  // Any node id the caller put in the policy is overwritten. It is read from the member because
  // the parameter was moved from above.
  storage.localNodeID = s->localNodeID_;
  // A time above the maximum falls back to the default and is not clamped to the maximum: 0, -1
  // and kMaxDHTKeepMs + 1 all give the same result.
  if (storage.maxKeepMs <= 0 || storage.maxKeepMs > kMaxDHTKeepMs) storage.maxKeepMs = defaults.maxKeepMs;
  if (storage.perPeer <= 0) storage.perPeer = defaults.perPeer;
  if (storage.perAddress <= 0) storage.perAddress = defaults.perAddress;
  if (storage.total <= 0) storage.total = defaults.total;
  s->storage_ = std::move(storage);
  return s;
}

Result<std::vector<DHTPeerCandidate>> DHTPeerService::Candidates(const Context& ctx, std::string_view key,
                                                                 int64_t limit, MeshTime now) {
  // The limit is cut to kMaxDHTPeerLimit while still 64 bits wide, so a large value cannot wrap in
  // the cast to int: 300 asks for 256. This method is public and can be called without the request
  // validators.
  auto peers = routing_->NearestAt(key, static_cast<int>(std::min<int64_t>(limit, kMaxDHTPeerLimit)), true, now);
  if (!peers) return Fail(peers.error().Wrap("read nearest DHT peers"));
  // A copy takes this call's time, so the shared options stay unchanged and advertisements are
  // judged at the same moment as the routing entries.
  AdvertisementValidationOptions options = advertisementValidation_;
  options.now = now;
  std::vector<DHTPeerCandidate> out;
  // Filtering happens after the limit was applied and skipped peers are not replaced, so three
  // entries with one skipped give two candidates. The order of the routing table is kept.
  for (const RoutingPeer& p : *peers) {
    if (auto err = ctx.Err()) return Fail(*err);
    // A failed read ends the call with an error, while an absent advertisement only skips this
    // peer.
    auto record = advertisements_->GetValid(ctx, p.nodeID, now);
    if (!record) return Fail(record.error().Wrap("resolve DHT peer advertisement"));
    if (!*record) continue;
    const RelayAdvertisement& ad = (*record)->advertisement;
    if (ad.nodeId != p.nodeID) continue;
    // The hash is computed afresh from the advertisement, so a row whose content and stored hash
    // disagree is not offered.
    auto hash = CatalogRecordHash(ad);
    if (!hash || *hash != (*record)->recordHash) continue;
    // The catalog must hold what the routing entry was made from, or newer.
    if (ad.seq < p.seq || (ad.seq == p.seq && !p.recordHash.empty() && *hash != p.recordHash)) continue;
    if (!ValidateRelayAdvertisement(ctx, ad, options)) continue;
    if (!RoutesMesh(ad)) continue;
    out.push_back(DHTPeerCandidate{ad});
  }
  return out;
}

Result<DHTFindNodeResponseV1> DHTPeerService::FindNode(const Context& ctx, const DHTFindNodeRequestV1& request,
                                                       MeshTime now) {
  if (!routing_ || !advertisements_) return Fail(ErrDHTPeerServiceNotInitialized);
  QEL_CHECK(ValidateDHTFindNodeRequestV1(request));
  // The same time serves the routing read, the catalog read and the validation, so a peer cannot
  // be current in one step and expired in the next.
  const MeshTime at = MeshNowOr(now);
  auto peers = QEL_TRY(Candidates(ctx, request.targetKey, request.limit, at));
  return NewDHTFindNodeResponseV1(std::move(peers));
}

Result<DHTFindRecordResponseV1> DHTPeerService::FindRecord(const Context& ctx, const DHTFindRecordRequestV1& request,
                                                           MeshTime now) {
  if (!routing_ || !advertisements_ || !records_ || !verifier_) return Fail(ErrDHTPeerServiceNotInitialized);
  QEL_CHECK(ValidateDHTFindRecordRequestV1(request));
  const MeshTime at = MeshNowOr(now);
  auto peers = QEL_TRY(Candidates(ctx, request.recordKey, request.peerLimit, at));
  // The validated limit is at most 64, so the cast to int loses nothing.
  auto read =
      records_->GetLimited(ctx, request.recordType, request.recordKey, at, static_cast<int>(request.recordLimit));
  if (!read) return Fail(read.error().Wrap("read local DHT record"));
  // A skipped row is a failure of this relay, not an absence: a peer must
  // count its lookup as degraded rather than as answered with nothing.
  if (read->unreadable) return Fail(LocalDataInvalid("a stored row failed its row check"));
  // Finding no record is still a successful answer: the list is empty but present, and the peers
  // let the caller continue its lookup elsewhere.
  if (!read->found) return NewDHTFindRecordResponseV1(std::move(peers), {}, read->truncated);
  if (!read->set.current) return Fail(LocalDataInvalid("current record is missing"));
  std::vector<DHTRecord> records;
  records.push_back(std::move(*read->set.current));
  // The current record stays first and its conflicts follow. The limit covers them together, so a
  // limit of 4 leaves room for three conflicts.
  for (DHTRecord& c : read->set.conflicts) records.push_back(std::move(c));
  if (static_cast<int64_t>(records.size()) > request.recordLimit) {
    return Fail(LocalDataInvalid("bounded record store exceeded its limit"));
  }
  // Never serve a record this relay cannot verify itself.
  for (const DHTRecord& r : records) {
    // One failing record fails the whole answer; the others are not returned without it.
    if (r.recordType != request.recordType || r.key != request.recordKey) {
      return Fail(LocalDataInvalid("record key or type does not match the exact lookup"));
    }
    if (auto st = verifier_->VerifyDHTRecord(ctx, r, at); !st) return Fail(LocalDataInvalid(st.error().Text()));
  }
  return NewDHTFindRecordResponseV1(std::move(peers), std::move(records), read->truncated);
}

Result<DHTStoreRecordResponseV1> DHTPeerService::StoreRecord(const Context& ctx, const DHTStoreRecordRequestV1& request,
                                                             const DHTStoreCaller& caller, MeshTime now) {
  if (!records_ || !verifier_) return Fail(ErrDHTPeerServiceNotInitialized);
  QEL_CHECK(ValidateDHTStoreRecordRequestV1(request));
  const MeshTime at = MeshNowOr(now);
  const DHTRecord& record = request.record;
  // Verification precedes both write paths, so a refused record never reaches the store.
  if (auto st = verifier_->VerifyDHTRecord(ctx, record, at); !st) {
    const Error& err = st.error();
    if (err.Is(ErrGroupRelayAuthorityUnavailable) || err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded)) {
      return Fail(err);
    }
    return Fail(Error::Coded(ErrDHTRecordRejected, fmt::format("{}: {}", ErrDHTRecordRejected.text, err.Text())));
  }
  // An empty peer name selects the relay's own write, which takes no storage policy. With a name,
  // the caller and the bounds set in Create go to the store.
  auto written = caller.peer.empty() ? records_->PutVerifiedDHTRecord(ctx, record, at)
                                     : records_->PutPeerDHTRecord(ctx, record, at, caller, storage_);
  if (!written) return Fail(written.error().Wrap("durably store DHT record"));
  // A duplicate is acknowledged like a new record, so a peer that repeats its request after losing
  // the answer can still count this relay. A conflict that was kept also counts as stored.
  switch (written->disposition) {
    case DHTRecordWriteDisposition::kInserted:
    case DHTRecordWriteDisposition::kUpdated:
    case DHTRecordWriteDisposition::kDuplicate: break;
    case DHTRecordWriteDisposition::kConflict:
      // A publisher counts every acknowledgement toward its quorum, so a
      // candidate past the store's bound must not be acknowledged.
      if (written->notKept) return Fail(ErrDHTConflictNotKept);
      break;
    // The error carries the current version and hash, telling the publisher which record its own
    // one lost to.
    case DHTRecordWriteDisposition::kStale:
      return Fail(
          Error::Coded(ErrDHTRecordStale, fmt::format("{}: current version={} current hash={}", ErrDHTRecordStale.text,
                                                      written->currentVersion, written->currentHash)));
    // An outcome not listed above must not lead to an acknowledgement, so it fails here.
    default:
      return Fail(Error(fmt::format("unexpected durable DHT merge disposition {}",
                                    base::QuoteText(DhtRecordWriteDispositionToWire(written->disposition)))));
  }
  // Reached only after a write that counts as stored, which is why durable is set to true. The
  // remaining fields repeat the request's record, since the caller's validator compares them with
  // what it sent.
  DHTStoreAck ack{
      localNodeID_, record.recordType, record.key, record.valueHash, record.version, record.groupRelayLeaseStateHash,
      true};
  return NewDHTStoreRecordResponseV1(std::move(ack));
}

}  // namespace qel::mesh::dht
