#include "qel/mesh/dht/lookup.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qel/base/diagnostics.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

const base::ContextKey kVerifiedRecordObserverKey{"qel_dht_verified_record_observer"};

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Candidates by node id, with the order the lookup asks them in.
class candidateSet {
 public:
  explicit candidateSet(const NodeIDBytes& key) : key_(key) {}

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

struct queryOutcome {
  RoutingPeer peer;
  std::vector<DHTPeerCandidate> peers;
  std::vector<DHTRecord> records;
  bool truncated = false;
  std::optional<Error> err;
};

// Outcomes in the order they arrive.
class outcomeQueue {
 public:
  void push(queryOutcome o) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(o));
    cv_.notify_one();
  }
  queryOutcome pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty(); });
    queryOutcome o = std::move(items_.front());
    items_.pop_front();
    return o;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<queryOutcome> items_;
};

std::string_view diagnosticCodeOf(const Error& err) {
  if (const auto* code = err.As<base::DiagnosticCode>()) return code->code;
  return {};
}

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
  const bool recordMode = !recordType.empty();
  const MeshTime now = meshNowOr(at);
  const int64_t nowMs = unixMilli(now);
  const std::string keyText(key);
  const std::string type(recordType);
  const auto started = std::chrono::steady_clock::now();
  const DHTLookupConfig& cfg = config_;

  Context ctx = parent;
  const bool diag = base::DiagnosticsEnabled();
  if (diag) {
    const std::string parentTrace = base::DiagnosticTraceID(parent);
    ctx = base::WithDiagnosticTraceID(parent, base::nextDiagnosticID("dht"));
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx);
    f["parentTraceId"] = parentTrace;
    f["localNodeId"] = table_->LocalNodeID();
    f["targetKey"] = keyText;
    f["findRecord"] = recordMode;
    f["recordType"] = type;
    f["k"] = cfg.K;
    f["alpha"] = cfg.Alpha;
    f["maxQueries"] = cfg.MaxQueries;
    f["peerTimeoutMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.PeerTimeout).count();
    f["budgetRemainingMs"] = base::diagnosticBudgetMillis(parent);
    base::Diagnostic("dht_lookup_start", f);
  }
  const Context budget = ctx.WithTimeout(kDHTLookupBudget);
  const auto* observer = recordMode ? ctx.Value<DHTVerifiedRecordObserver>(kVerifiedRecordObserverKey) : nullptr;

  DHTLookupResult result;
  std::map<std::string, DHTRecord> records;  // by value hash, all of HighestVersion
  auto complete = [&](const std::optional<Error>& err) {
    if (!diag) return;
    base::DiagnosticFields f = base::diagnosticErrorFields(err);
    f["traceId"] = base::DiagnosticTraceID(ctx);
    f["targetKey"] = keyText;
    f["elapsedMs"] = millisSince(started);
    f["budgetRemainingMs"] = base::diagnosticBudgetMillis(budget);
    f["healthyPeers"] = base::diagnosticRoutingPeers(result.Peers);
    f["recordCount"] = static_cast<int64_t>(records.size() + result.Records.size());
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
  };
  auto fail = [&](Error err) -> Result<DHTLookupResult> {
    complete(err);
    return Fail(std::move(err));
  };

  // mergeLookupRecord for a record that matched and verified.
  auto mergeRecord = [&](const DHTRecord& r) -> bool {
    if (r.version > result.HighestVersion) {
      records.clear();
      result.HighestVersion = r.version;
    }
    if (r.version < result.HighestVersion) return true;
    auto it = records.find(r.valueHash);
    if (it == records.end()) {
      records.emplace(r.valueHash, r);
      return true;
    }
    auto merged = mergeDHTRecordLeaseMetadata(it->second, r);
    if (!merged) return false;
    it->second = std::move(merged->first);
    return true;
  };
  auto acceptRecord = [&](const DHTRecord& r) -> bool {
    if (r.recordType != type || r.key != keyText) return false;
    if (!verifier_->VerifyDHTRecord(budget, r, now)) return false;
    return mergeRecord(r);
  };

  if (recordMode && local_) {
    auto stored = local_->Get(budget, type, keyText, now);
    if (!stored) {
      result.LocalReadFailed = true;
    } else if (stored->Found && stored->Set.current) {
      if (!acceptRecord(*stored->Set.current)) ++result.RejectedRecords;
      for (const DHTRecord& c : stored->Set.conflicts) {
        if (!acceptRecord(c)) ++result.RejectedRecords;
      }
    }
  }

  auto healthySeeds = table_->NearestAt(keyText, static_cast<int>(cfg.K), true, now);
  if (!healthySeeds) return fail(healthySeeds.error());
  auto anySeeds = table_->NearestAt(keyText, static_cast<int>(cfg.MaxQueries), false, now);
  if (!anySeeds) return fail(anySeeds.error());
  candidateSet candidates(*keyBytes);
  bool widened = false;
  for (const RoutingPeer& p : *healthySeeds) candidates.merge(p);
  if (healthySeeds->empty()) {
    for (const RoutingPeer& p : *anySeeds) candidates.merge(p);
    widened = true;
  }
  if (diag) {
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx);
    f["targetKey"] = keyText;
    f["seedPeers"] = base::diagnosticRoutingPeers(healthySeeds->empty() ? *anySeeds : *healthySeeds);
    f["tableHealthyPeers"] = base::diagnosticRoutingPeers(*healthySeeds);
    base::Diagnostic("dht_lookup_seed", f);
  }

  std::set<std::string> queried;
  std::set<std::string> failed;
  const std::string& localID = table_->LocalNodeID();
  auto markFailed = [&](const RoutingPeer& p) {
    RoutingPeer entry = p;
    if (const RoutingPeer* held = candidates.find(p.NodeID);
        held && held->Seq == p.Seq && held->RecordHash == p.RecordHash) {
      entry = *held;
    }
    entry.Healthy = false;
    candidates.replace(entry);
    table_->SetHealthAt(entry.NodeID, false, entry.LastSeenAt, now);
  };
  auto partial = [&](const Error& err) {
    Error e = err.WithDetail(result);
    complete(e);
    return Fail(std::move(e));
  };

  while (static_cast<int64_t>(queried.size()) < cfg.MaxQueries) {
    if (auto err = parent.Err()) return partial(*err);
    if (budget.Done()) {
      result.Limited = true;
      break;
    }
    std::vector<RoutingPeer> batch;
    std::set<std::string> inBatch;
    auto fill = [&](const std::vector<RoutingPeer>& from) {
      for (const RoutingPeer& p : from) {
        if (static_cast<int64_t>(batch.size()) >= cfg.Alpha ||
            static_cast<int64_t>(batch.size() + queried.size()) >= cfg.MaxQueries) {
          return;
        }
        if (queried.contains(p.NodeID) || !inBatch.insert(p.NodeID).second) continue;
        batch.push_back(p);
      }
    };
    fill(candidates.nearest(static_cast<size_t>(cfg.K), true));
    fill(candidates.nearest(static_cast<size_t>(cfg.K), false));
    if (batch.empty()) {
      if (widened || result.SuccessfulResponses > 0) {
        result.Exhausted = true;
        break;
      }
      for (const RoutingPeer& p : *anySeeds) {
        if (!queried.contains(p.NodeID)) candidates.merge(p);
      }
      widened = true;
      continue;
    }
    for (const RoutingPeer& p : batch) queried.insert(p.NodeID);
    result.QueriedPeers += static_cast<int64_t>(batch.size());

    // Ask the batch at once; a round lasts as long as its slowest peer.
    outcomeQueue queue;
    std::vector<std::jthread> tasks;
    tasks.reserve(batch.size());
    for (const RoutingPeer& p : batch) {
      tasks.emplace_back([&, p] {
        const auto askedAt = std::chrono::steady_clock::now();
        const Context peerCtx = budget.WithTimeout(cfg.PeerTimeout);
        queryOutcome o;
        o.peer = p;
        if (recordMode) {
          auto r = client_->FindRecord(peerCtx, p, type, keyText, cfg.MaxResponsePeers, cfg.MaxResponseRecords);
          if (r) {
            o.peers = std::move(r->Peers);
            o.records = std::move(r->Records);
            o.truncated = r->Truncated;
          } else {
            o.err = r.error();
          }
        } else {
          auto r = client_->FindNode(peerCtx, p, keyText, cfg.MaxResponsePeers);
          if (r) {
            o.peers = std::move(r->Peers);
          } else {
            o.err = r.error();
          }
        }
        if (base::DiagnosticsEnabled()) {
          base::DiagnosticFields f = base::diagnosticErrorFields(o.err);
          f["traceId"] = base::DiagnosticTraceID(ctx);
          f["targetKey"] = keyText;
          f["peerNodeId"] = p.NodeID;
          f["initiallyHealthy"] = p.Healthy;
          f["peerSeq"] = p.Seq;
          f["elapsedMs"] = millisSince(askedAt);
          f["budgetStartMs"] = std::chrono::duration<double, std::milli>(askedAt - started).count();
          f["budgetRemainingMs"] = base::diagnosticBudgetMillis(budget);
          f["returnedPeerCount"] = static_cast<int64_t>(o.peers.size());
          f["returnedRecordCount"] = static_cast<int64_t>(o.records.size());
          f["truncated"] = o.truncated;
          boost::json::array ids;
          for (size_t i = 0; i < o.peers.size() && static_cast<int64_t>(i) < cfg.MaxResponsePeers; ++i) {
            ids.emplace_back(o.peers[i].advertisement.nodeId);
          }
          f["returnedPeerIds"] = std::move(ids);
          base::Diagnostic("dht_query_complete", f);
        }
        queue.push(std::move(o));
      });
    }
    std::vector<queryOutcome> outcomes;
    auto withinLimits = [&](const queryOutcome& o) {
      return static_cast<int64_t>(o.peers.size()) <= cfg.MaxResponsePeers &&
             static_cast<int64_t>(o.records.size()) <= cfg.MaxResponseRecords;
    };
    for (size_t i = 0; i < batch.size(); ++i) {
      outcomes.push_back(queue.pop());
      const queryOutcome& o = outcomes.back();
      if (observer && *observer && !o.err && withinLimits(o)) {
        for (const DHTRecord& r : o.records) {
          if (r.recordType == type && r.key == keyText && verifier_->VerifyDHTRecord(budget, r, now)) (*observer)(r);
        }
      }
    }
    tasks.clear();

    for (queryOutcome& o : outcomes) {
      if (o.err) {
        ++result.FailedResponses;
        // Our own budget, a cancellation or the peer's back-off say nothing
        // about the peer's health.
        if (!budget.Done() && !o.err->Is(base::ErrCanceled) && diagnosticCodeOf(*o.err) != "peer_backoff") {
          markFailed(o.peer);
        }
        candidates.erase(o.peer.NodeID);
        failed.insert(o.peer.NodeID);
        continue;
      }
      if (!withinLimits(o)) {
        ++result.FailedResponses;
        markFailed(o.peer);
        candidates.erase(o.peer.NodeID);
        failed.insert(o.peer.NodeID);
        continue;
      }
      ++result.SuccessfulResponses;
      if (o.truncated) ++result.TruncatedResponses;
      RoutingPeer source = o.peer;
      source.Healthy = true;
      source.LastSeenAt = nowMs;
      if (!candidates.merge(source)) (void)table_->AddAt(source, now);
      for (const DHTPeerCandidate& c : o.peers) {
        auto admitted = admission_->AdmitDHTCandidate(budget, c, source, now);
        if (!admitted || !decodeNodeID(admitted->NodeID)) {
          ++result.RejectedPeers;
          continue;
        }
        if (admitted->NodeID == localID || failed.contains(admitted->NodeID)) continue;
        admitted->Healthy = false;
        admitted->LastSeenAt = 0;
        if (candidates.merge(*admitted)) ++result.RejectedPeers;
      }
      if (recordMode) {
        for (const DHTRecord& r : o.records) {
          if (!acceptRecord(r)) ++result.RejectedRecords;
        }
      }
    }
    if (auto err = parent.Err()) return partial(*err);
    if (budget.Done()) {
      result.Limited = true;
      break;
    }
  }

  // Finish with what the table knows now, besides what the rounds learnt.
  if (auto fresh = table_->NearestAt(keyText, static_cast<int>(cfg.K), true, now)) {
    for (const RoutingPeer& p : *fresh) {
      if (!failed.contains(p.NodeID)) candidates.merge(p);
    }
  }
  result.Peers = candidates.nearest(static_cast<size_t>(cfg.K), true);
  for (auto& [hash, r] : records) result.Records.push_back(std::move(r));
  result.Conflicted = result.Records.size() > 1;
  if (!result.Exhausted && static_cast<int64_t>(queried.size()) >= cfg.MaxQueries) {
    bool unasked = false;
    for (const RoutingPeer& p : candidates.nearest(static_cast<size_t>(cfg.K), false)) {
      if (!queried.contains(p.NodeID)) unasked = true;
    }
    result.Limited = unasked;
    result.Exhausted = !unasked;
  }
  result.Degraded = result.LocalReadFailed || result.FailedResponses > 0 || result.RejectedPeers > 0 ||
                    result.RejectedRecords > 0 || result.TruncatedResponses > 0 || result.Limited;
  complete(std::nullopt);
  return result;
}

}  // namespace qel::mesh::dht
