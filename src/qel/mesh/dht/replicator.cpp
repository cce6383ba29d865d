#include "qel/mesh/dht/replicator.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/diagnostics.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

struct dhtStoreOutcome {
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

}  // namespace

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

Result<std::vector<dhtReplicationCandidate>> rankDHTReplicationCandidates(std::string_view localNodeID,
                                                                          const std::vector<RoutingPeer>& peers,
                                                                          std::string_view key, int64_t limit) {
  auto target = decodeNodeID(key);
  if (!target) return Fail(Error("DHT replication key must be lowercase SHA-256 hex"));
  std::vector<dhtReplicationCandidate> list;
  std::set<std::string, std::less<>> seen{std::string(localNodeID)};
  list.push_back(dhtReplicationCandidate{std::string(localNodeID), RoutingPeer{}, true});
  for (const RoutingPeer& p : peers) {
    if (!p.Healthy || seen.contains(p.NodeID) || !decodeNodeID(p.NodeID)) continue;
    seen.insert(p.NodeID);
    list.push_back(dhtReplicationCandidate{p.NodeID, p, false});
  }
  auto distance = [&](const dhtReplicationCandidate& c) {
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
  const auto started = std::chrono::steady_clock::now();
  Context ctx = parent;
  const bool diag = base::DiagnosticsEnabled();
  if (diag) {
    const std::string parentTrace = base::DiagnosticTraceID(parent);
    ctx = base::WithDiagnosticTraceID(parent, base::nextDiagnosticID("replication"));
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx);
    f["parentTraceId"] = parentTrace;
    f["localNodeId"] = localNodeID_;
    f["recordKey"] = record.key;
    f["recordType"] = record.recordType;
    f["recordVersion"] = record.version;
    f["localDurable"] = localDurable;
    f["replicationFactor"] = config_.ReplicationFactor;
    f["writeQuorum"] = config_.WriteQuorum;
    f["budgetRemainingMs"] = base::diagnosticBudgetMillis(ctx);
    base::Diagnostic("dht_replication_start", f);
  }

  DHTReplicationResult result;
  result.ReplicationFactor = config_.ReplicationFactor;
  result.WriteQuorum = config_.WriteQuorum;
  result.LocalDurable = localDurable;
  std::set<std::string> acked;
  auto done = [&](std::optional<Error> err) -> DHTReplicationOutcome {
    finishDHTReplicationResult(acked, config_, result);
    if (!err && result.Status == DHTReplicationStatus::kFailed) {
      err = Error::Coded(ErrDHTWriteQuorum, fmt::format("{}: acknowledged {} of required {}", ErrDHTWriteQuorum.text,
                                                        result.Acknowledged, config_.WriteQuorum));
    }
    if (diag) {
      base::DiagnosticFields f = base::diagnosticErrorFields(err);
      f["traceId"] = base::DiagnosticTraceID(ctx);
      f["recordKey"] = record.key;
      f["elapsedMs"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      f["budgetRemainingMs"] = base::diagnosticBudgetMillis(ctx);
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
    return {result, std::move(err)};
  };

  auto found = finder_->FindNode(ctx, record.key, now);
  if (!found) return done(found.error());
  result.LookupDegraded = found->Degraded;
  auto ranked = rankDHTReplicationCandidates(localNodeID_, found->Peers, record.key, config_.MaxCandidates);
  if (!ranked) return done(ranked.error());
  if (diag) {
    boost::json::array list;
    for (size_t i = 0; i < ranked->size(); ++i) {
      const auto& c = (*ranked)[i];
      list.emplace_back(boost::json::object{{"rank", static_cast<int64_t>(i + 1)},
                                            {"nodeId", c.nodeID},
                                            {"local", c.local},
                                            {"healthy", c.local || c.peer.Healthy},
                                            {"seq", c.peer.Seq}});
    }
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx);
    f["recordKey"] = record.key;
    f["lookupDegraded"] = result.LookupDegraded;
    f["candidates"] = std::move(list);
    base::Diagnostic("dht_replication_candidates", f);
  }

  const auto R = static_cast<size_t>(config_.ReplicationFactor);
  const auto W = static_cast<size_t>(config_.WriteQuorum);
  size_t cursor = 0;
  while (cursor < ranked->size() && acked.size() < R) {
    std::vector<RoutingPeer> batch;
    while (cursor < ranked->size()) {
      if (batch.size() + acked.size() >= R || static_cast<int64_t>(batch.size()) >= config_.MaxConcurrent) break;
      const dhtReplicationCandidate& c = (*ranked)[cursor++];
      if (c.local) {
        // This relay counts only when it already holds the record.
        if (localDurable) acked.insert(localNodeID_);
        continue;
      }
      batch.push_back(c.peer);
    }
    if (batch.empty()) continue;

    // One task per peer; outcomes in the order they arrive.
    std::mutex mu;
    std::vector<dhtStoreOutcome> outcomes;
    {
      std::vector<std::jthread> tasks;
      for (const RoutingPeer& peer : batch) {
        tasks.emplace_back([&, peer] {
          const auto askedAt = std::chrono::steady_clock::now();
          const bool traced = base::DiagnosticsEnabled();
          auto ack = client_->StoreRecord(ctx, peer, record);
          dhtStoreOutcome o{peer, ack ? *ack : DHTStoreAck{}, ack ? std::nullopt : std::optional<Error>(ack.error())};
          if (traced) {
            base::DiagnosticFields f = base::diagnosticErrorFields(o.err);
            f["traceId"] = base::DiagnosticTraceID(ctx);
            f["recordKey"] = record.key;
            f["peerNodeId"] = peer.NodeID;
            f["elapsedMs"] =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - askedAt).count();
            f["budgetStartMs"] = std::chrono::duration<double, std::milli>(askedAt - started).count();
            f["budgetRemainingMs"] = base::diagnosticBudgetMillis(ctx);
            f["ackDurable"] = o.ack.durable;
            base::Diagnostic("dht_store_complete", f);
          }
          std::lock_guard lk(mu);
          outcomes.push_back(std::move(o));
        });
      }
    }
    result.AttemptedRemote += static_cast<int64_t>(outcomes.size());
    for (const dhtStoreOutcome& o : outcomes) {
      if (o.err) {
        result.Failures.push_back({o.peer.NodeID, "request_failed"});
        continue;
      }
      if (!validateDHTStoreAck(o.peer, record, o.ack)) {
        result.Failures.push_back({o.peer.NodeID, "invalid_ack"});
        if (diag) {
          base::DiagnosticFields f;
          f["traceId"] = base::DiagnosticTraceID(ctx);
          f["recordKey"] = record.key;
          f["peerNodeId"] = o.peer.NodeID;
          f["errorCode"] = "invalid_ack";
          f["durable"] = o.ack.durable;
          f["nodeMatches"] = o.ack.nodeId == o.peer.NodeID;
          f["keyMatches"] = o.ack.recordKey == record.key && o.ack.recordType == record.recordType;
          f["versionMatches"] = o.ack.version == record.version;
          f["hashMatches"] = o.ack.valueHash == record.valueHash;
          base::Diagnostic("dht_replication_ack_rejected", f);
        }
        continue;
      }
      acked.insert(o.peer.NodeID);
    }
    // Past the quorum the walk goes on even when the context has ended.
    if (auto err = ctx.Err(); err && acked.size() < W) return done(*err);
  }
  return done(std::nullopt);
}

}  // namespace qel::mesh::dht
