#include "qel/mesh/dht/replicator.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/diagnostic_scope.hpp"
#include "qel/base/diagnostics.hpp"
#include "qel/mesh/dht/routing_table.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr base::ContextKey kQuorumFirstKey{"qel_dht_replicate_quorum_first"};
constexpr size_t kMaxRememberedRecords = 4096;
constexpr std::chrono::minutes kAckMemoryLifetime{10};

struct DhtStoreOutcome {
  RoutingPeer peer;
  DHTStoreAck ack;
  std::optional<Error> err;
};

void finishDHTReplicationResult(const std::set<std::string>& acked, const DHTReplicationConfig& config,
                                DHTReplicationResult& result) {
  result.AcknowledgedNodeIDs.assign(acked.begin(), acked.end());
  result.Acknowledged = static_cast<int64_t>(acked.size());
  std::sort(result.Failures.begin(), result.Failures.end(),
            [](const auto& a, const auto& b) { return a.NodeID != b.NodeID ? a.NodeID < b.NodeID : a.Code < b.Code; });
  result.QuorumMet = result.Acknowledged >= config.WriteQuorum;
  result.UnderReplicated = result.Acknowledged < config.ReplicationFactor;
  if (result.Acknowledged >= config.ReplicationFactor) {
    result.Status = DHTReplicationStatus::kSatisfied;
  } else if (result.QuorumMet || (config.AllowDegraded && (result.Acknowledged > 0 || result.LocalDurable))) {
    result.Status = DHTReplicationStatus::kDegraded;
  } else {
    result.Status = DHTReplicationStatus::kFailed;
  }
}

boost::json::array failureFields(const std::vector<DHTReplicationFailure>& failures) {
  boost::json::array out;
  for (const auto& f : failures) out.emplace_back(boost::json::object{{"nodeId", f.NodeID}, {"code", f.Code}});
  return out;
}

// What a replication uses of its replicator.
struct ReplicationParts {
  const std::string& localNodeID;
  DHTNodeFinder& finder;
  DhtMeshView& view;
  DhtAckMemory& acks;
  DHTStoreClient& client;
  const DHTReplicationConfig& config;
};

// One replication: its working state, and its steps in the order execute
// takes them.
class ReplicationRun {
 public:
  ReplicationRun(ReplicationParts parts, const Context& parent, const DHTRecord& record, bool localDurable,
                 MeshTime now)
      : parts_(parts),
        cfg_(parts.config),
        parent_(parent),
        ctx_(parent),
        record_(record),
        now_(now),
        quorumFirst_(parent.Value<bool>(kQuorumFirstKey) != nullptr),
        target_(static_cast<size_t>(cfg_.ReplicationFactor)) {
    result.ReplicationFactor = cfg_.ReplicationFactor;
    result.WriteQuorum = cfg_.WriteQuorum;
    result.LocalDurable = localDurable;
    traceStart();
  }

  // The walk, then the status; "dht_replication_complete" on every exit.
  std::optional<Error> execute() {
    base::DiagnosticScope trace([this](const base::DiagnosticScope& s) { traceComplete(s); });
    std::optional<Error> err = walk();
    finishDHTReplicationResult(acked_, cfg_, result);
    if (!err && result.Status == DHTReplicationStatus::kFailed) {
      err = Error::Coded(ErrDHTWriteQuorum, fmt::format("{}: acknowledged {} of required {}", ErrDHTWriteQuorum.text,
                                                        result.Acknowledged, cfg_.WriteQuorum));
    }
    trace.SetOutcome(err);
    return err;
  }

  DHTReplicationResult result;

 private:
  // Batches of the ranked candidates until R acknowledged; past the quorum
  // the walk goes on even when the context has ended.
  std::optional<Error> walk() {
    auto found = parts_.view.FindNode(ctx_, parts_.finder, record_.key, now_);
    if (!found) return found.error();
    result.LookupDegraded = found->Degraded;
    auto ranked = rankDHTReplicationCandidates(parts_.localNodeID, found->Peers, record_.key, cfg_.MaxCandidates);
    if (!ranked) return ranked.error();
    traceCandidates(*ranked);
    if (quorumFirst_) startQuorumFirst(*ranked);
    size_t cursor = 0;
    while (cursor < ranked->size() && acked_.size() < target_) {
      std::vector<RoutingPeer> batch = nextBatch(*ranked, cursor);
      if (batch.empty()) continue;
      for (const DhtStoreOutcome& o : storeBatch(batch)) take(o);
      if (auto err = ctx_.Err(); err && acked_.size() < static_cast<size_t>(cfg_.WriteQuorum)) return err;
    }
    const auto quorum = static_cast<size_t>(cfg_.WriteQuorum), r = static_cast<size_t>(cfg_.ReplicationFactor);
    if (quorumFirst_ && acked_.size() >= quorum && acked_.size() < r) {
      // Put off: the candidates not yet tried, and the copies this relay
      // held back itself (a peer's budget or back-off).
      result.Deferred = held_ || std::any_of(ranked->begin() + static_cast<std::ptrdiff_t>(cursor), ranked->end(),
                                             [&](const auto& c) { return !c.local && !acked_.contains(c.nodeID); });
    }
    return std::nullopt;
  }

  // The copies known before any store: the relays that acknowledged this
  // record to an earlier call, and this relay's own when it is among the R
  // nearest. Below the quorum, the call aims at the quorum only.
  void startQuorumFirst(const std::vector<DhtReplicationCandidate>& ranked) {
    const auto remembered = parts_.acks.Held(record_, now_);
    for (size_t i = 0; i < ranked.size(); ++i) {
      const DhtReplicationCandidate& c = ranked[i];
      if (c.local) {
        if (result.LocalDurable && i < static_cast<size_t>(cfg_.ReplicationFactor)) acked_.insert(c.nodeID);
      } else if (std::find(remembered.begin(), remembered.end(), c.nodeID) != remembered.end()) {
        acked_.insert(c.nodeID);
      }
    }
    if (acked_.size() < static_cast<size_t>(cfg_.WriteQuorum)) target_ = static_cast<size_t>(cfg_.WriteQuorum);
  }

  // Up to MaxConcurrent remote candidates from the cursor on, no more than
  // R still needs.
  std::vector<RoutingPeer> nextBatch(const std::vector<DhtReplicationCandidate>& ranked, size_t& cursor) {
    std::vector<RoutingPeer> batch;
    while (cursor < ranked.size()) {
      if (batch.size() + acked_.size() >= target_ || static_cast<int64_t>(batch.size()) >= cfg_.MaxConcurrent) {
        break;
      }
      const DhtReplicationCandidate& c = ranked[cursor++];
      if (c.local) {
        // This relay counts only when it already holds the record.
        if (result.LocalDurable) acked_.insert(parts_.localNodeID);
        continue;
      }
      if (acked_.contains(c.nodeID)) continue;  // acknowledged to an earlier call
      batch.push_back(c.peer);
    }
    return batch;
  }

  // One task per peer; outcomes in the order they arrive.
  std::vector<DhtStoreOutcome> storeBatch(const std::vector<RoutingPeer>& batch) {
    std::mutex mu;
    std::vector<DhtStoreOutcome> outcomes;
    {
      std::vector<std::jthread> tasks;
      for (const RoutingPeer& peer : batch) {
        tasks.emplace_back([this, &mu, &outcomes, peer] {
          DhtStoreOutcome o{peer, {}, std::nullopt};
          store(o);
          std::lock_guard lk(mu);
          outcomes.push_back(std::move(o));
        });
      }
    }
    result.AttemptedRemote += static_cast<int64_t>(outcomes.size());
    return outcomes;
  }

  // One store request to o.peer, traced as "dht_store_complete".
  void store(DhtStoreOutcome& o) const {
    base::DiagnosticScope trace([&](const base::DiagnosticScope& s) { traceStore(s, o); });
    auto ack = parts_.client.StoreRecord(ctx_, o.peer, record_);
    if (ack) {
      o.ack = *ack;
    } else {
      o.err = ack.error();
    }
  }

  void take(const DhtStoreOutcome& o) {
    if (o.err) {
      result.Failures.push_back({o.peer.NodeID, "request_failed"});
      // A hold of this relay's own says nothing new about the mesh.
      const auto* code = o.err->As<base::DiagnosticCode>();
      if (code && code->code == "peer_backoff") {
        held_ = true;
      } else {
        parts_.view.Forget();
      }
      return;
    }
    if (!validateDHTStoreAck(o.peer, record_, o.ack)) {
      parts_.view.Forget();
      result.Failures.push_back({o.peer.NodeID, "invalid_ack"});
      traceAckRejected(o);
      return;
    }
    acked_.insert(o.peer.NodeID);
    if (quorumFirst_) parts_.acks.Remember(record_, o.peer.NodeID, now_);
  }

  // ---- diagnostic lines ----

  // Gives the replication its own trace id under the caller's.
  void traceStart() {
    if (!base::DiagnosticsEnabled()) return;
    const std::string parentTrace = base::DiagnosticTraceID(parent_);
    ctx_ = base::WithDiagnosticTraceID(parent_, base::nextDiagnosticID("replication"));
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["parentTraceId"] = parentTrace;
    f["localNodeId"] = parts_.localNodeID;
    f["recordKey"] = record_.key;
    f["recordType"] = record_.recordType;
    f["recordVersion"] = record_.version;
    f["localDurable"] = result.LocalDurable;
    f["replicationFactor"] = cfg_.ReplicationFactor;
    f["writeQuorum"] = cfg_.WriteQuorum;
    f["budgetRemainingMs"] = base::diagnosticBudgetMillis(ctx_);
    base::Diagnostic("dht_replication_start", f);
  }

  void traceCandidates(const std::vector<DhtReplicationCandidate>& ranked) const {
    if (!base::DiagnosticsEnabled()) return;
    boost::json::array list;
    for (size_t i = 0; i < ranked.size(); ++i) {
      const auto& c = ranked[i];
      list.emplace_back(boost::json::object{{"rank", static_cast<int64_t>(i + 1)},
                                            {"nodeId", c.nodeID},
                                            {"local", c.local},
                                            {"healthy", c.local || c.peer.Healthy},
                                            {"seq", c.peer.Seq}});
    }
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["recordKey"] = record_.key;
    f["lookupDegraded"] = result.LookupDegraded;
    f["candidates"] = std::move(list);
    base::Diagnostic("dht_replication_candidates", f);
  }

  void traceStore(const base::DiagnosticScope& s, const DhtStoreOutcome& o) const {
    base::DiagnosticFields f = base::diagnosticErrorFields(o.err);
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["recordKey"] = record_.key;
    f["peerNodeId"] = o.peer.NodeID;
    f["elapsedMs"] = s.ElapsedMillis();
    f["budgetStartMs"] = std::chrono::duration<double, std::milli>(s.Started() - started_).count();
    f["budgetRemainingMs"] = base::diagnosticBudgetMillis(ctx_);
    f["ackDurable"] = o.ack.durable;
    base::Diagnostic("dht_store_complete", f);
  }

  void traceAckRejected(const DhtStoreOutcome& o) const {
    if (!base::DiagnosticsEnabled()) return;
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["recordKey"] = record_.key;
    f["peerNodeId"] = o.peer.NodeID;
    f["errorCode"] = "invalid_ack";
    f["durable"] = o.ack.durable;
    f["nodeMatches"] = o.ack.nodeId == o.peer.NodeID;
    f["keyMatches"] = o.ack.recordKey == record_.key && o.ack.recordType == record_.recordType;
    f["versionMatches"] = o.ack.version == record_.version;
    f["hashMatches"] = o.ack.valueHash == record_.valueHash;
    base::Diagnostic("dht_replication_ack_rejected", f);
  }

  void traceComplete(const base::DiagnosticScope& s) const {
    base::DiagnosticFields f = base::diagnosticErrorFields(s.Outcome());
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["recordKey"] = record_.key;
    f["elapsedMs"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    f["budgetRemainingMs"] = base::diagnosticBudgetMillis(ctx_);
    f["status"] = dhtReplicationStatusToWire(result.Status);
    f["acknowledged"] = result.Acknowledged;
    f["writeQuorum"] = result.WriteQuorum;
    boost::json::array ids;
    for (const auto& id : result.AcknowledgedNodeIDs) ids.emplace_back(id);
    f["acknowledgedNodeIds"] = std::move(ids);
    f["attemptedRemote"] = result.AttemptedRemote;
    f["quorumMet"] = result.QuorumMet;
    f["underReplicated"] = result.UnderReplicated;
    f["lookupDegraded"] = result.LookupDegraded;
    f["localDurable"] = result.LocalDurable;
    f["failures"] = failureFields(result.Failures);
    base::Diagnostic("dht_replication_complete", f);
  }

  const ReplicationParts parts_;
  const DHTReplicationConfig& cfg_;
  const Context parent_;
  Context ctx_;  // carries the replication's trace id when diagnostics are on
  const DHTRecord& record_;
  const MeshTime now_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const bool quorumFirst_;
  size_t target_;      // copies this call aims at: R, or W for a quorum-first call below it
  bool held_ = false;  // a store this relay held back without sending
  std::set<std::string> acked_;
};

}  // namespace

bool DhtMeshView::wholeMesh(const DHTLookupResult& r) {
  if (r.Degraded || r.Limited || !r.Exhausted || r.SuccessfulResponses < 1 || r.FailedResponses > 0 ||
      r.TruncatedResponses > 0 || r.Peers.size() >= static_cast<size_t>(kDefaultDHTBucketSize)) {
    return false;
  }
  return std::all_of(r.Peers.begin(), r.Peers.end(), [](const RoutingPeer& p) { return p.Healthy; });
}

Result<DHTLookupResult> DhtMeshView::FindNode(const Context& ctx, DHTNodeFinder& finder, std::string_view key,
                                              MeshTime now) {
  {
    std::lock_guard lk(mu_);
    if (held_ && now >= heldAt_ && now - heldAt_ < kDHTMeshViewLifetime) return *held_;
  }
  auto found = finder.FindNode(ctx, key, now);
  if (found && wholeMesh(*found)) {
    std::lock_guard lk(mu_);
    held_ = *found;
    heldAt_ = now;
  }
  return found;
}

void DhtMeshView::Forget() {
  std::lock_guard lk(mu_);
  held_.reset();
}

Context replicateQuorumFirst(const Context& ctx) { return ctx.WithValue(kQuorumFirstKey, true); }

std::string DhtAckMemory::keyOf(const DHTRecord& r) {
  return fmt::format("{}:{}:{}:{}", r.recordType, r.key, r.version, r.valueHash);
}

std::vector<std::string> DhtAckMemory::Held(const DHTRecord& record, MeshTime now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(keyOf(record));
  if (it == entries_.end()) return {};
  if (it->second.until <= now) {
    entries_.erase(it);
    return {};
  }
  return it->second.nodeIDs;
}

void DhtAckMemory::Remember(const DHTRecord& record, const std::string& nodeID, MeshTime now) {
  std::lock_guard lk(mu_);
  if (entries_.size() >= kMaxRememberedRecords) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.until <= now; });
    if (entries_.size() >= kMaxRememberedRecords) entries_.erase(entries_.begin());
  }
  Entry& e = entries_[keyOf(record)];
  e.until = std::min(fromUnixMilli(record.expiresAt), now + kAckMemoryLifetime);
  if (std::find(e.nodeIDs.begin(), e.nodeIDs.end(), nodeID) == e.nodeIDs.end()) e.nodeIDs.push_back(nodeID);
}

std::string_view dhtReplicationStatusToWire(DHTReplicationStatus s) {
  switch (s) {
    case DHTReplicationStatus::kSatisfied: return "satisfied";
    case DHTReplicationStatus::kDegraded: return "degraded";
    case DHTReplicationStatus::kFailed: return "failed";
    case DHTReplicationStatus::kNone: break;
  }
  return "";
}

Result<std::shared_ptr<DHTRecordReplicator>> DHTRecordReplicator::Create(
    std::string localNodeID, std::shared_ptr<DHTNodeFinder> finder, std::shared_ptr<DHTStoreClient> client,
    std::shared_ptr<const DHTRecordVerifier> verifier, DHTReplicationConfig c) {
  if (!decodeNodeID(localNodeID)) return Fail(Error("replicator local nodeId is invalid"));
  if (!finder) return Fail(Error("DHT node finder is required"));
  if (!client) return Fail(Error("DHT store client is required"));
  if (!verifier) return Fail(Error("DHT record verifier is required"));
  if (c.ReplicationFactor == 0) c.ReplicationFactor = 3;
  if (c.WriteQuorum == 0) c.WriteQuorum = 2;
  if (c.MaxConcurrent == 0) c.MaxConcurrent = 3;
  if (c.MaxCandidates == 0) c.MaxCandidates = 3 * c.ReplicationFactor;
  if (c.ReplicationFactor < 1 || c.ReplicationFactor > 64) {
    return Fail(Error("DHT replication factor must be between 1 and 64"));
  }
  if (c.WriteQuorum < 1 || c.WriteQuorum > c.ReplicationFactor) {
    return Fail(Error("DHT write quorum must be between 1 and the replication factor"));
  }
  if (c.MaxConcurrent < 1 || c.MaxConcurrent > 32) {
    return Fail(Error("DHT replication concurrency must be between 1 and 32"));
  }
  if (c.MaxCandidates < c.ReplicationFactor || c.MaxCandidates > 256) {
    return Fail(Error("DHT replication candidate limit must cover R and remain bounded"));
  }
  std::shared_ptr<DHTRecordReplicator> r(new DHTRecordReplicator());
  r->localNodeID_ = std::move(localNodeID);
  r->finder_ = std::move(finder);
  r->client_ = std::move(client);
  r->verifier_ = std::move(verifier);
  r->config_ = c;
  return r;
}

Result<std::vector<DhtReplicationCandidate>> rankDHTReplicationCandidates(std::string_view localNodeID,
                                                                          const std::vector<RoutingPeer>& peers,
                                                                          std::string_view key, int64_t limit) {
  auto target = decodeNodeID(key);
  if (!target) return Fail(Error("DHT replication key must be lowercase SHA-256 hex"));
  std::vector<DhtReplicationCandidate> list;
  std::set<std::string, std::less<>> seen{std::string(localNodeID)};
  list.push_back(DhtReplicationCandidate{std::string(localNodeID), RoutingPeer{}, true});
  for (const RoutingPeer& p : peers) {
    if (!p.Healthy || seen.contains(p.NodeID) || !decodeNodeID(p.NodeID)) continue;
    seen.insert(p.NodeID);
    list.push_back(DhtReplicationCandidate{p.NodeID, p, false});
  }
  auto distance = [&](const DhtReplicationCandidate& c) {
    auto id = decodeNodeID(c.nodeID);
    return id ? xorDistance(*id, *target) : NodeIDBytes{};
  };
  std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
    NodeIDBytes da = distance(a), db = distance(b);
    return da != db ? da < db : a.nodeID < b.nodeID;
  });
  if (static_cast<int64_t>(list.size()) > limit) list.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  return list;
}

Status validateDHTStoreAck(const RoutingPeer& peer, const DHTRecord& record, const DHTStoreAck& ack) {
  if (!ack.durable) return Fail(Error("DHT store acknowledgement is not durable"));
  if (ack.nodeId != peer.NodeID) return Fail(Error("DHT store acknowledgement node does not match the target peer"));
  if (ack.recordType != record.recordType || ack.recordKey != record.key || ack.version != record.version) {
    return Fail(Error("DHT store acknowledgement metadata does not match the record"));
  }
  if (!base::ConstantTimeEqual(ack.valueHash, record.valueHash)) {
    return Fail(Error("DHT store acknowledgement hash does not match the record"));
  }
  if (!base::ConstantTimeEqual(ack.groupRelayLeaseStateHash, record.groupRelayLeaseStateHash)) {
    return Fail(Error("DHT store acknowledgement lease state hash does not match the record"));
  }
  return base::Ok();
}

DHTReplicationResult DHTRecordReplicator::LocalDurableResult() const {
  DHTReplicationResult result;
  result.ReplicationFactor = config_.ReplicationFactor;
  result.WriteQuorum = config_.WriteQuorum;
  result.LocalDurable = true;
  finishDHTReplicationResult({localNodeID_}, config_, result);
  return result;
}

DHTReplicationOutcome DHTRecordReplicator::Replicate(const Context& parent, const DHTRecord& record, bool localDurable,
                                                     MeshTime at) {
  if (!finder_ || !client_ || !verifier_) return {{}, Error(ErrDHTReplicatorNotInitialized)};
  const MeshTime now = meshNowOr(at);
  if (auto st = verifier_->VerifyDHTRecord(parent, record, now); !st) {
    return {{}, st.error().Wrap("verify DHT record before replication")};
  }
  ReplicationRun run({localNodeID_, *finder_, *view_, *acks_, *client_, config_}, parent, record, localDurable, now);
  std::optional<Error> err = run.execute();
  return {std::move(run.result), std::move(err)};
}

}  // namespace qel::mesh::dht
