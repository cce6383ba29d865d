#include "qel/mesh/dht/lookup.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qel/base/diagnostic_scope.hpp"
#include "qel/base/diagnostics.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

const base::ContextKey kVerifiedRecordObserverKey{"qel_dht_verified_record_observer"};

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Candidates by node id, with the order the lookup asks them in.
class CandidateSet {
 public:
  explicit CandidateSet(const NodeIDBytes& key) : key_(key) {}

  // mergeLookupPeer: true when the peer conflicts with the entry held.
  bool merge(const RoutingPeer& p) {
    auto it = peers_.find(p.NodeID);
    if (it == peers_.end()) {
      peers_.emplace(p.NodeID, p);
      return false;
    }
    RoutingPeer& cur = it->second;
    if (p.Seq > cur.Seq) {
      cur = p;
      return false;
    }
    if (p.Seq < cur.Seq) return false;
    if (p.RecordHash != cur.RecordHash) return true;
    if (p.LastSeenAt > cur.LastSeenAt || (p.Healthy && !cur.Healthy)) cur = p;
    return false;
  }
  void erase(const std::string& id) { peers_.erase(id); }
  const RoutingPeer* find(const std::string& id) const {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : &it->second;
  }
  void replace(const RoutingPeer& p) { peers_[p.NodeID] = p; }

  // By XOR distance to the key, then node id text; unhealthy ones left out
  // when asked.
  std::vector<RoutingPeer> nearest(size_t n, bool healthyOnly) const {
    std::vector<std::pair<NodeIDBytes, const RoutingPeer*>> order;
    for (const auto& [id, p] : peers_) {
      if (healthyOnly && !p.Healthy) continue;
      auto bytes = decodeNodeID(id);
      if (!bytes) continue;
      order.emplace_back(xorDistance(*bytes, key_), &p);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second->NodeID < b.second->NodeID;
    });
    std::vector<RoutingPeer> out;
    for (size_t i = 0; i < order.size() && i < n; ++i) out.push_back(*order[i].second);
    return out;
  }

 private:
  NodeIDBytes key_;
  std::map<std::string, RoutingPeer> peers_;
};

struct QueryOutcome {
  RoutingPeer peer;
  std::vector<DHTPeerCandidate> peers;
  std::vector<DHTRecord> records;
  bool truncated = false;
  std::optional<Error> err;
};

// Outcomes in the order they arrive.
class OutcomeQueue {
 public:
  void push(QueryOutcome o) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(o));
    cv_.notify_one();
  }
  QueryOutcome pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty(); });
    QueryOutcome o = std::move(items_.front());
    items_.pop_front();
    return o;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueryOutcome> items_;
};

std::string_view diagnosticCodeOf(const Error& err) {
  if (const auto* code = err.As<base::DiagnosticCode>()) return code->code;
  return {};
}

// What a lookup uses of its DHTLookup.
struct LookupParts {
  RoutingTable& table;
  DHTLookupClient& client;
  DHTCandidateAdmission& admission;
  const DHTRecordVerifier* verifier;  // set for record lookups
  DHTRecordReader* local;             // optional
  const DHTLookupConfig& config;
};

// One lookup: its working state, and its steps in the order execute takes
// them.
class LookupRun {
 public:
  LookupRun(LookupParts parts, const Context& parent, std::string_view recordType, std::string_view key,
            const NodeIDBytes& keyBytes, MeshTime now)
      : parts_(parts),
        cfg_(parts.config),
        parent_(parent),
        ctx_(parent),
        budget_(parent),
        recordMode_(!recordType.empty()),
        now_(now),
        nowMs_(unixMilli(now)),
        key_(key),
        type_(recordType),
        candidates_(keyBytes) {
    traceStart();
    budget_ = ctx_.WithTimeout(kDHTLookupBudget);
    if (recordMode_) observer_ = ctx_.Value<DHTVerifiedRecordObserver>(kVerifiedRecordObserverKey);
  }

  // The rounds between the seeds and the finish; "dht_lookup_complete" on
  // every exit.
  Status execute() {
    base::DiagnosticScope trace([this](const base::DiagnosticScope& s) { traceComplete(s); });
    readLocal();
    if (auto st = seed(); !st) return trace.Fail(st.error());
    while (static_cast<int64_t>(queried_.size()) < cfg_.MaxQueries) {
      if (auto err = parent_.Err()) return trace.Fail(err->WithDetail(result));
      if (budget_.Done()) {
        result.Limited = true;
        break;
      }
      std::vector<RoutingPeer> batch = formBatch();
      if (batch.empty()) {
        if (widened_ || result.SuccessfulResponses > 0) {
          result.Exhausted = true;
          break;
        }
        widen();
        continue;
      }
      for (QueryOutcome& o : queryBatch(batch)) take(o);
      if (auto err = parent_.Err()) return trace.Fail(err->WithDetail(result));
      if (budget_.Done()) {
        result.Limited = true;
        break;
      }
    }
    finish();
    return base::Ok();
  }

  DHTLookupResult result;

 private:
  // The stored set of the key, in record mode with a local reader; a failed
  // read only degrades the lookup.
  void readLocal() {
    if (!recordMode_ || !parts_.local) return;
    auto stored = parts_.local->Get(budget_, type_, key_, now_);
    if (!stored) {
      result.LocalReadFailed = true;
    } else if (stored->Found && stored->Set.current) {
      if (!acceptRecord(*stored->Set.current)) ++result.RejectedRecords;
      for (const DHTRecord& c : stored->Set.conflicts) {
        if (!acceptRecord(c)) ++result.RejectedRecords;
      }
    }
  }

  // The healthy seeds, or every seed when none is healthy.
  Status seed() {
    healthySeeds_ = QEL_TRY(parts_.table.NearestAt(key_, static_cast<int>(cfg_.K), true, now_));
    anySeeds_ = QEL_TRY(parts_.table.NearestAt(key_, static_cast<int>(cfg_.MaxQueries), false, now_));
    for (const RoutingPeer& p : healthySeeds_) candidates_.merge(p);
    if (healthySeeds_.empty()) {
      for (const RoutingPeer& p : anySeeds_) candidates_.merge(p);
      widened_ = true;
    }
    traceSeed();
    return base::Ok();
  }

  // Up to Alpha unasked candidates, healthy ones first.
  std::vector<RoutingPeer> formBatch() const {
    std::vector<RoutingPeer> batch;
    std::set<std::string> inBatch;
    auto fill = [&](const std::vector<RoutingPeer>& from) {
      for (const RoutingPeer& p : from) {
        if (static_cast<int64_t>(batch.size()) >= cfg_.Alpha ||
            static_cast<int64_t>(batch.size() + queried_.size()) >= cfg_.MaxQueries) {
          return;
        }
        if (queried_.contains(p.NodeID) || !inBatch.insert(p.NodeID).second) continue;
        batch.push_back(p);
      }
    };
    fill(candidates_.nearest(static_cast<size_t>(cfg_.K), true));
    fill(candidates_.nearest(static_cast<size_t>(cfg_.K), false));
    return batch;
  }

  // Every seed not asked yet joins the candidates, once.
  void widen() {
    for (const RoutingPeer& p : anySeeds_) {
      if (!queried_.contains(p.NodeID)) candidates_.merge(p);
    }
    widened_ = true;
  }

  // Asks the batch at once; a round lasts as long as its slowest peer. The
  // outcomes come back in the order they arrived.
  std::vector<QueryOutcome> queryBatch(const std::vector<RoutingPeer>& batch) {
    for (const RoutingPeer& p : batch) queried_.insert(p.NodeID);
    result.QueriedPeers += static_cast<int64_t>(batch.size());
    OutcomeQueue queue;
    std::vector<std::jthread> tasks;
    tasks.reserve(batch.size());
    for (const RoutingPeer& p : batch) {
      tasks.emplace_back([this, &queue, p] {
        QueryOutcome o;
        o.peer = p;
        ask(o);
        queue.push(std::move(o));
      });
    }
    std::vector<QueryOutcome> outcomes;
    for (size_t i = 0; i < batch.size(); ++i) {
      outcomes.push_back(queue.pop());
      observe(outcomes.back());
    }
    return outcomes;
  }

  // One question to o.peer, traced as "dht_query_complete".
  void ask(QueryOutcome& o) const {
    base::DiagnosticScope trace([&](const base::DiagnosticScope& s) { traceQuery(s, o); });
    const Context peerCtx = budget_.WithTimeout(cfg_.PeerTimeout);
    if (recordMode_) {
      auto r = parts_.client.FindRecord(peerCtx, o.peer, type_, key_, cfg_.MaxResponsePeers, cfg_.MaxResponseRecords);
      if (!r) {
        o.err = r.error();
        return;
      }
      o.peers = std::move(r->Peers);
      o.records = std::move(r->Records);
      o.truncated = r->Truncated;
    } else {
      auto r = parts_.client.FindNode(peerCtx, o.peer, key_, cfg_.MaxResponsePeers);
      if (!r) {
        o.err = r.error();
        return;
      }
      o.peers = std::move(r->Peers);
    }
  }

  // Hands the verified records of an answer to the context's observer, as
  // the answer arrives.
  void observe(const QueryOutcome& o) const {
    if (!observer_ || !*observer_ || o.err || !withinLimits(o)) return;
    for (const DHTRecord& r : o.records) {
      if (r.recordType == type_ && r.key == key_ && parts_.verifier->VerifyDHTRecord(budget_, r, now_)) (*observer_)(r);
    }
  }

  bool withinLimits(const QueryOutcome& o) const {
    return static_cast<int64_t>(o.peers.size()) <= cfg_.MaxResponsePeers &&
           static_cast<int64_t>(o.records.size()) <= cfg_.MaxResponseRecords;
  }

  // One outcome's effect on the counts, the candidates, the routing table
  // and the record map.
  void take(const QueryOutcome& o) {
    if (o.err) {
      ++result.FailedResponses;
      // Our own budget, a cancellation or the peer's back-off say nothing
      // about the peer's health.
      if (!budget_.Done() && !o.err->Is(base::ErrCanceled) && diagnosticCodeOf(*o.err) != "peer_backoff") {
        markFailed(o.peer);
      }
      candidates_.erase(o.peer.NodeID);
      failed_.insert(o.peer.NodeID);
      return;
    }
    if (!withinLimits(o)) {
      ++result.FailedResponses;
      markFailed(o.peer);
      candidates_.erase(o.peer.NodeID);
      failed_.insert(o.peer.NodeID);
      return;
    }
    ++result.SuccessfulResponses;
    if (o.truncated) ++result.TruncatedResponses;
    RoutingPeer source = o.peer;
    source.Healthy = true;
    source.LastSeenAt = nowMs_;
    if (!candidates_.merge(source)) (void)parts_.table.AddAt(source, now_);
    for (const DHTPeerCandidate& c : o.peers) admit(c, source);
    if (recordMode_) {
      for (const DHTRecord& r : o.records) {
        if (!acceptRecord(r)) ++result.RejectedRecords;
      }
    }
  }

  // A reported peer joins the candidates (not healthy, never seen) once the
  // catalog admits it.
  void admit(const DHTPeerCandidate& c, const RoutingPeer& source) {
    auto admitted = parts_.admission.AdmitDHTCandidate(budget_, c, source, now_);
    if (!admitted || !decodeNodeID(admitted->NodeID)) {
      ++result.RejectedPeers;
      return;
    }
    if (admitted->NodeID == parts_.table.LocalNodeID() || failed_.contains(admitted->NodeID)) return;
    admitted->Healthy = false;
    admitted->LastSeenAt = 0;
    if (candidates_.merge(*admitted)) ++result.RejectedPeers;
  }

  void markFailed(const RoutingPeer& p) {
    RoutingPeer entry = p;
    if (const RoutingPeer* held = candidates_.find(p.NodeID);
        held && held->Seq == p.Seq && held->RecordHash == p.RecordHash) {
      entry = *held;
    }
    entry.Healthy = false;
    candidates_.replace(entry);
    parts_.table.SetHealthAt(entry.NodeID, false, entry.LastSeenAt, now_);
  }

  // mergeLookupRecord for a record that matched and verified.
  bool mergeRecord(const DHTRecord& r) {
    if (r.version > result.HighestVersion) {
      records_.clear();
      result.HighestVersion = r.version;
    }
    if (r.version < result.HighestVersion) return true;
    auto it = records_.find(r.valueHash);
    if (it == records_.end()) {
      records_.emplace(r.valueHash, r);
      return true;
    }
    auto merged = mergeDHTRecordLeaseMetadata(it->second, r);
    if (!merged) return false;
    it->second = std::move(merged->first);
    return true;
  }

  bool acceptRecord(const DHTRecord& r) {
    if (r.recordType != type_ || r.key != key_) return false;
    if (!parts_.verifier->VerifyDHTRecord(budget_, r, now_)) return false;
    return mergeRecord(r);
  }

  // Finishes with what the table knows now, besides what the rounds learnt.
  void finish() {
    if (auto fresh = parts_.table.NearestAt(key_, static_cast<int>(cfg_.K), true, now_)) {
      for (const RoutingPeer& p : *fresh) {
        if (!failed_.contains(p.NodeID)) candidates_.merge(p);
      }
    }
    result.Peers = candidates_.nearest(static_cast<size_t>(cfg_.K), true);
    for (auto& [hash, r] : records_) result.Records.push_back(std::move(r));
    result.Conflicted = result.Records.size() > 1;
    if (!result.Exhausted && static_cast<int64_t>(queried_.size()) >= cfg_.MaxQueries) {
      bool unasked = false;
      for (const RoutingPeer& p : candidates_.nearest(static_cast<size_t>(cfg_.K), false)) {
        if (!queried_.contains(p.NodeID)) unasked = true;
      }
      result.Limited = unasked;
      result.Exhausted = !unasked;
    }
    result.Degraded = result.LocalReadFailed || result.FailedResponses > 0 || result.RejectedPeers > 0 ||
                      result.RejectedRecords > 0 || result.TruncatedResponses > 0 || result.Limited;
  }

  // ---- diagnostic lines ----

  // Gives the lookup its own trace id under the caller's.
  void traceStart() {
    if (!base::DiagnosticsEnabled()) return;
    const std::string parentTrace = base::DiagnosticTraceID(parent_);
    ctx_ = base::WithDiagnosticTraceID(parent_, base::nextDiagnosticID("dht"));
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["parentTraceId"] = parentTrace;
    f["localNodeId"] = parts_.table.LocalNodeID();
    f["targetKey"] = key_;
    f["findRecord"] = recordMode_;
    f["recordType"] = type_;
    f["k"] = cfg_.K;
    f["alpha"] = cfg_.Alpha;
    f["maxQueries"] = cfg_.MaxQueries;
    f["peerTimeoutMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.PeerTimeout).count();
    f["budgetRemainingMs"] = base::diagnosticBudgetMillis(parent_);
    base::Diagnostic("dht_lookup_start", f);
  }

  void traceSeed() const {
    if (!base::DiagnosticsEnabled()) return;
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["targetKey"] = key_;
    f["seedPeers"] = base::diagnosticRoutingPeers(healthySeeds_.empty() ? anySeeds_ : healthySeeds_);
    f["tableHealthyPeers"] = base::diagnosticRoutingPeers(healthySeeds_);
    base::Diagnostic("dht_lookup_seed", f);
  }

  void traceQuery(const base::DiagnosticScope& s, const QueryOutcome& o) const {
    base::DiagnosticFields f = base::diagnosticErrorFields(o.err);
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["targetKey"] = key_;
    f["peerNodeId"] = o.peer.NodeID;
    f["initiallyHealthy"] = o.peer.Healthy;
    f["peerSeq"] = o.peer.Seq;
    f["elapsedMs"] = s.ElapsedMillis();
    f["budgetStartMs"] = std::chrono::duration<double, std::milli>(s.Started() - started_).count();
    f["budgetRemainingMs"] = base::diagnosticBudgetMillis(budget_);
    f["returnedPeerCount"] = static_cast<int64_t>(o.peers.size());
    f["returnedRecordCount"] = static_cast<int64_t>(o.records.size());
    f["truncated"] = o.truncated;
    boost::json::array ids;
    for (size_t i = 0; i < o.peers.size() && static_cast<int64_t>(i) < cfg_.MaxResponsePeers; ++i) {
      ids.emplace_back(o.peers[i].advertisement.nodeId);
    }
    f["returnedPeerIds"] = std::move(ids);
    base::Diagnostic("dht_query_complete", f);
  }

  void traceComplete(const base::DiagnosticScope& s) const {
    base::DiagnosticFields f = base::diagnosticErrorFields(s.Outcome());
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["targetKey"] = key_;
    f["elapsedMs"] = millisSince(started_);
    f["budgetRemainingMs"] = base::diagnosticBudgetMillis(budget_);
    f["healthyPeers"] = base::diagnosticRoutingPeers(result.Peers);
    f["recordCount"] = static_cast<int64_t>(records_.size() + result.Records.size());
    f["queriedPeers"] = result.QueriedPeers;
    f["successfulResponses"] = result.SuccessfulResponses;
    f["failedResponses"] = result.FailedResponses;
    f["rejectedPeers"] = result.RejectedPeers;
    f["rejectedRecords"] = result.RejectedRecords;
    f["localReadFailed"] = result.LocalReadFailed;
    f["truncatedResponses"] = result.TruncatedResponses;
    f["limited"] = result.Limited;
    f["exhausted"] = result.Exhausted;
    f["degraded"] = result.Degraded;
    base::Diagnostic("dht_lookup_complete", f);
  }

  const LookupParts parts_;
  const DHTLookupConfig& cfg_;
  const Context parent_;
  Context ctx_;  // carries the lookup's trace id when diagnostics are on
  Context budget_;
  const bool recordMode_;
  const MeshTime now_;
  const int64_t nowMs_;
  const std::string key_;
  const std::string type_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const DHTVerifiedRecordObserver* observer_ = nullptr;
  std::vector<RoutingPeer> healthySeeds_;
  std::vector<RoutingPeer> anySeeds_;
  CandidateSet candidates_;
  bool widened_ = false;
  std::set<std::string> queried_;
  std::set<std::string> failed_;
  std::map<std::string, DHTRecord> records_;  // by value hash, all of HighestVersion
};

}  // namespace

std::string shortDHTNodeID(std::string_view nodeID) {
  std::string id = trimLower(nodeID);
  if (id.empty()) return "unknown";
  return id.substr(0, 16);
}

Context WithDHTVerifiedRecordObserver(const Context& ctx, DHTVerifiedRecordObserver observer) {
  return ctx.WithValue<DHTVerifiedRecordObserver>(kVerifiedRecordObserverKey, std::move(observer));
}

Result<RoutingPeer> CatalogDHTCandidateAdmission::AdmitDHTCandidate(const Context& ctx,
                                                                    const DHTPeerCandidate& candidate,
                                                                    const RoutingPeer& source, MeshTime now) {
  if (!writer_ || !reader_) return Fail(Error("DiscoveryCatalog is required for DHT candidate admission"));
  const MeshTime at = meshNowOr(now);
  AdvertisementValidationOptions options = validation_;
  options.Now = at;
  const RelayAdvertisement& ad = candidate.advertisement;
  CatalogMergeResult merged =
      QEL_TRY(writer_->UpsertAdvertisement(ctx, ad, "dht:" + shortDHTNodeID(source.NodeID), options, at));
  if (merged.Disposition == CatalogMergeDisposition::kConflict) {
    return Fail(Error("DHT candidate conflicts with the current relay advertisement"));
  }
  auto record = QEL_TRY(reader_->GetValid(ctx, ad.nodeId, at));
  if (!record) return Fail(Error("DHT candidate is not present as a valid catalog record"));
  const RelayAdvertisement& stored = record->Advertisement;
  const auto& protocols = stored.capabilities.protocols;
  if (!stored.capabilities.meshRouting ||
      std::find(protocols.begin(), protocols.end(), kMeshProtocolV1) == protocols.end()) {
    return Fail(Error("DHT candidate does not advertise compatible mesh routing"));
  }
  // Built from what the catalog holds, never from the report.
  RoutingPeer peer;
  peer.NodeID = stored.nodeId;
  peer.RecordHash = record->RecordHash;
  peer.Seq = stored.seq;
  peer.ExpiresAt = stored.expiresAt;
  return peer;
}

Result<std::shared_ptr<DHTLookup>> DHTLookup::Create(std::shared_ptr<RoutingTable> table,
                                                     std::shared_ptr<DHTLookupClient> client,
                                                     std::shared_ptr<DHTCandidateAdmission> admission,
                                                     std::shared_ptr<const DHTRecordVerifier> verifier,
                                                     std::shared_ptr<DHTRecordReader> local, DHTLookupConfig c) {
  if (!table) return Fail(Error("routing table is required"));
  if (!client) return Fail(Error("DHT lookup client is required"));
  if (!admission) return Fail(Error("DHT candidate admission is required"));
  if (c.K == 0) c.K = 20;
  if (c.Alpha == 0) c.Alpha = 3;
  if (c.MaxQueries == 0) c.MaxQueries = 4 * c.K;
  if (c.MaxResponsePeers == 0) c.MaxResponsePeers = c.K;
  if (c.MaxResponseRecords == 0) c.MaxResponseRecords = 16;
  if (c.PeerTimeout <= std::chrono::nanoseconds::zero()) c.PeerTimeout = std::chrono::seconds(10);
  if (c.K < 1 || c.K > 256) return Fail(Error("DHT k must be between 1 and 256"));
  if (c.Alpha < 1 || c.Alpha > 32) return Fail(Error("DHT alpha must be between 1 and 32"));
  if (c.MaxQueries < c.Alpha || c.MaxQueries > 4096) {
    return Fail(Error("DHT max queries must be bounded and at least alpha"));
  }
  if (c.MaxResponsePeers < 1 || c.MaxResponsePeers > 256) {
    return Fail(Error("DHT response peer limit must be between 1 and 256"));
  }
  if (c.MaxResponseRecords < 1 || c.MaxResponseRecords > 64) {
    return Fail(Error("DHT response record limit must be between 1 and 64"));
  }
  if (c.PeerTimeout > std::chrono::minutes(1)) return Fail(Error("DHT peer query timeout cannot exceed one minute"));
  std::shared_ptr<DHTLookup> l(new DHTLookup());
  l->table_ = std::move(table);
  l->client_ = std::move(client);
  l->admission_ = std::move(admission);
  l->verifier_ = std::move(verifier);
  l->local_ = std::move(local);
  l->config_ = c;
  return l;
}

Result<DHTLookupResult> DHTLookup::FindNode(const Context& ctx, std::string_view targetKey, MeshTime now) {
  return run(ctx, {}, targetKey, now);
}

Result<DHTLookupResult> DHTLookup::FindRecord(const Context& ctx, std::string_view recordType, std::string_view key,
                                              MeshTime now) {
  QEL_CHECK(validateDHTRecordType(recordType));
  if (!verifier_) return Fail(Error("DHT record verifier is required for find-record"));
  return run(ctx, recordType, key, now);
}

Result<DHTLookupResult> DHTLookup::run(const Context& parent, std::string_view recordType, std::string_view key,
                                       MeshTime at) {
  if (!table_ || !client_ || !admission_) return Fail(ErrDHTLookupNotInitialized);
  auto keyBytes = decodeNodeID(key);
  if (!keyBytes) return Fail(ErrDHTLookupKey);
  if (auto err = parent.Err()) return Fail(*err);
  LookupRun lookup({*table_, *client_, *admission_, verifier_.get(), local_.get(), config_}, parent, recordType, key,
                   *keyBytes, meshNowOr(at));
  QEL_CHECK(lookup.execute());
  return std::move(lookup.result);
}

}  // namespace qel::mesh::dht
