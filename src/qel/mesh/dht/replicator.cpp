/*
 * Copies a DHT record to the relays whose ids lie nearest its key and reports how many confirmed a
 * durable copy. Replicate verifies the record and gives it to a ReplicationRun, which looks up
 * peers, ranks them by XOR distance and sends stores in concurrent batches until enough have
 * acknowledged or the candidates run out. What the peers answer feeds three memories that outlive
 * the run, each under its own lock: the last lookup that covered the whole mesh, the
 * acknowledgements that quorum-first calls build on, and which peers said their storage share was
 * full.
 */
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

// The presence of this key switches the mode on; the run tests for a value and does not look at
// the bool.
constexpr base::ContextKey kQuorumFirstKey{"qel_dht_replicate_quorum_first"};
// Bounds DhtAckMemory. Losing an entry costs a repeated store request, not correctness, because
// the peer is simply asked again.
constexpr size_t kMaxRememberedRecords = 4096;
constexpr std::chrono::minutes kAckMemoryLifetime{10};

// The ack means something only while err is empty, and even then it has to pass
// ValidateDHTStoreAck before it counts.
struct DhtStoreOutcome {
  RoutingPeer peer;
  DHTStoreAck ack;
  std::optional<Error> err;
};

// Derives the counts and the status from the acknowledging ids; failures must be filled in
// beforehand, as they are sorted here. With R = 3 and W = 2, three copies are satisfied, two are
// degraded with the quorum met, and one is failed.
void FinishDHTReplicationResult(const std::set<std::string>& acked, const DHTReplicationConfig& config,
                                DHTReplicationResult& result) {
  result.acknowledgedNodeIDs.assign(acked.begin(), acked.end());
  result.acknowledged = static_cast<int64_t>(acked.size());
  // Tasks finish in any order, so sorting by node and code makes equal outcomes compare and print
  // alike.
  std::sort(result.failures.begin(), result.failures.end(),
            [](const auto& a, const auto& b) { return a.nodeID != b.nodeID ? a.nodeID < b.nodeID : a.code < b.code; });
  result.quorumMet = result.acknowledged >= config.writeQuorum;
  result.underReplicated = result.acknowledged < config.replicationFactor;
  // With allowDegraded, a single copy gives kDegraded although the quorum was missed, and Execute
  // then returns no error. Callers that need the quorum must read quorumMet, not the status.
  if (result.acknowledged >= config.replicationFactor) {
    result.status = DHTReplicationStatus::kSatisfied;
  } else if (result.quorumMet || (config.allowDegraded && (result.acknowledged > 0 || result.localDurable))) {
    result.status = DHTReplicationStatus::kDegraded;
  } else {
    result.status = DHTReplicationStatus::kFailed;
  }
}

boost::json::array FailureFields(const std::vector<DHTReplicationFailure>& failures) {
  boost::json::array out;
  for (const auto& f : failures) out.emplace_back(boost::json::object{{"nodeId", f.nodeID}, {"code", f.code}});
  return out;
}

// What a replication uses of its replicator.
struct ReplicationParts {
  // These are references, so the objects behind them must outlive the run. Replicate ensures this
  // by keeping the run as a local variable.
  const std::string& localNodeID;
  DHTNodeFinder& finder;
  DhtMeshView& view;
  DhtAckMemory& acks;
  DhtStorageShares& shares;
  DHTStoreClient& client;
  const DHTReplicationConfig& config;
};

// One replication: its working state, and its steps in the order execute
// takes them.
class ReplicationRun {
 public:
  // The record is kept by reference and the context by copy. TraceStart runs last because it reads
  // the result fields set just before and may replace ctx_.
  ReplicationRun(ReplicationParts parts, const Context& parent, const DHTRecord& record, bool localDurable,
                 MeshTime now)
      : parts_(parts),
        cfg_(parts.config),
        parent_(parent),
        ctx_(parent),
        record_(record),
        now_(now),
        quorumFirst_(parent.Value<bool>(kQuorumFirstKey) != nullptr),
        target_(static_cast<size_t>(cfg_.replicationFactor)) {
    result.replicationFactor = cfg_.replicationFactor;
    result.writeQuorum = cfg_.writeQuorum;
    result.localDurable = localDurable;
    TraceStart();
  }

  // The walk, then the status; "dht_replication_complete" on every exit.
  std::optional<Error> Execute() {
    // Created before the walk so that its closing line is written after the result and the outcome
    // have been filled in.
    base::DiagnosticScope trace([this](const base::DiagnosticScope& s) { TraceComplete(s); });
    std::optional<Error> err = Walk();
    // Runs even when the walk failed, so an error still comes with the copies and failures
    // gathered up to then.
    FinishDHTReplicationResult(acked_, cfg_, result);
    // An error from the walk takes precedence; the quorum error is made only when the walk itself
    // ended normally.
    if (!err && result.status == DHTReplicationStatus::kFailed) {
      err = Error::Coded(ErrDHTWriteQuorum, fmt::format("{}: acknowledged {} of required {}", ErrDHTWriteQuorum.text,
                                                        result.acknowledged, cfg_.writeQuorum));
    }
    trace.SetOutcome(err);
    return err;
  }

  DHTReplicationResult result;

 private:
  // Batches of the ranked candidates until R acknowledged; past the quorum
  // the walk goes on even when the context has ended.
  std::optional<Error> Walk() {
    // May be answered from the kept lookup without asking the network. An error here leaves acked_
    // empty, even when this relay holds the record.
    auto found = parts_.view.FindNode(ctx_, parts_.finder, record_.key, now_);
    if (!found) return found.error();
    result.lookupDegraded = found->degraded;
    auto ranked = RankDHTReplicationCandidates(parts_.localNodeID, found->peers, record_.key, cfg_.maxCandidates);
    if (!ranked) return ranked.error();
    TraceCandidates(*ranked);
    // Has to come before the loop, since it fills acked_ with known copies and may lower target_.
    if (quorumFirst_) StartQuorumFirst(*ranked);
    size_t cursor = 0;
    while (cursor < ranked->size() && acked_.size() < target_) {
      std::vector<RoutingPeer> batch = NextBatch(*ranked, cursor);
      // Happens when the remaining candidates were this relay or had already acknowledged. The
      // cursor has moved on by then, so the loop cannot spin.
      if (batch.empty()) continue;
      // The batch's threads have ended by now, so Take changes acked_, result and held_ without a
      // lock.
      for (const DhtStoreOutcome& o : StoreBatch(batch)) Take(o);
      // Checked after the batch is counted, so acknowledgements that came in before the context
      // ended can still make the quorum.
      if (auto err = ctx_.Err(); err && acked_.size() < static_cast<size_t>(cfg_.writeQuorum)) return err;
    }
    const auto quorum = static_cast<size_t>(cfg_.writeQuorum), r = static_cast<size_t>(cfg_.replicationFactor);
    // Compares with R, not target_. With R = 3 and W = 2, a first call that gets this relay's copy
    // and one peer's stops at two and is marked deferred while candidates remain. The worker then
    // queues the job again, and the next call starts from the two remembered copies and aims at
    // three.
    if (quorumFirst_ && acked_.size() >= quorum && acked_.size() < r) {
      // Put off: the candidates not yet tried, and the copies this relay
      // held back itself (a peer's budget or back-off).
      result.deferred = held_ || std::any_of(ranked->begin() + static_cast<std::ptrdiff_t>(cursor), ranked->end(),
                                             [&](const auto& c) { return !c.local && !acked_.contains(c.nodeID); });
    }
    return std::nullopt;
  }

  // The copies known before any store: the relays that acknowledged this
  // record to an earlier call, and this relay's own when it is among the R
  // nearest. Below the quorum, the call aims at the quorum only.
  void StartQuorumFirst(const std::vector<DhtReplicationCandidate>& ranked) {
    const auto remembered = parts_.acks.Held(record_, now_);
    for (size_t i = 0; i < ranked.size(); ++i) {
      const DhtReplicationCandidate& c = ranked[i];
      if (c.local) {
        // Counts this relay only within the first R ranks, so with R = 3 at index 0 to 2. Further
        // out, its copy does not help to start the call at the quorum, though NextBatch still
        // counts it if the walk gets that far.
        if (result.localDurable && i < static_cast<size_t>(cfg_.replicationFactor)) acked_.insert(c.nodeID);
      } else if (std::find(remembered.begin(), remembered.end(), c.nodeID) != remembered.end()) {
        // A remembered peer counts only while it is still among the ranked candidates; one that
        // has left the mesh or turned unhealthy does not.
        acked_.insert(c.nodeID);
      }
    }
    // With the quorum already held, target_ stays at R and the call makes the remaining copies.
    if (acked_.size() < static_cast<size_t>(cfg_.writeQuorum)) target_ = static_cast<size_t>(cfg_.writeQuorum);
  }

  // Up to MaxConcurrent remote candidates from the cursor on, no more than
  // R still needs.
  std::vector<RoutingPeer> NextBatch(const std::vector<DhtReplicationCandidate>& ranked, size_t& cursor) {
    std::vector<RoutingPeer> batch;
    while (cursor < ranked.size()) {
      // Assumes that the stores in the batch will succeed. With a target of 3 and one copy known,
      // at most two are sent even if more may run at once; any that fail are made up by the next
      // batch.
      if (batch.size() + acked_.size() >= target_ || static_cast<int64_t>(batch.size()) >= cfg_.maxConcurrent) {
        break;
      }
      // The cursor advances before any test, so a candidate is tried at most once in a run.
      const DhtReplicationCandidate& c = ranked[cursor++];
      if (c.local) {
        // This relay counts only when it already holds the record.
        if (result.localDurable) acked_.insert(parts_.localNodeID);
        continue;
      }
      if (acked_.contains(c.nodeID)) continue;  // acknowledged to an earlier call
      batch.push_back(c.peer);
    }
    return batch;
  }

  // One task per peer; outcomes in the order they arrive.
  std::vector<DhtStoreOutcome> StoreBatch(const std::vector<RoutingPeer>& batch) {
    // The lock and the list live outside the inner block, whose end joins the threads. Only after
    // that is the list read without the lock.
    std::mutex mu;
    std::vector<DhtStoreOutcome> outcomes;
    {
      std::vector<std::jthread> tasks;
      for (const RoutingPeer& peer : batch) {
        // Store runs on several threads at once; it is const and writes nothing but the outcome
        // its own task owns.
        tasks.emplace_back([this, &mu, &outcomes, peer] {
          DhtStoreOutcome o{peer, {}, std::nullopt};
          Store(o);
          std::lock_guard lk(mu);
          outcomes.push_back(std::move(o));
        });
      }
    }
    // Includes stores that this relay held back without sending, since they yield an outcome too.
    result.attemptedRemote += static_cast<int64_t>(outcomes.size());
    return outcomes;
  }

  // One store request to o.peer, traced as "dht_store_complete".
  void Store(DhtStoreOutcome& o) const {
    // The scope refers to o and writes its line on leaving, when the ack or the error is in place.
    base::DiagnosticScope trace([&](const base::DiagnosticScope& s) { TraceStore(s, o); });
    auto ack = parts_.client.StoreRecord(ctx_, o.peer, record_);
    if (ack) {
      o.ack = *ack;
    } else {
      o.err = ack.error();
    }
  }

  void Take(const DhtStoreOutcome& o) {
    if (o.err) {
      // An error may carry no diagnostic code; it then counts as "request_failed". The worker
      // compares with the exact text "rejected" to decide that a relay set is not worth retrying,
      // so the two must stay in step.
      const auto* code = o.err->As<base::DiagnosticCode>();
      // A peer that verified the record and refused it will not take it
      // on a later try either.
      result.failures.push_back(
          {o.peer.nodeID, code && code->code == "dht_record_rejected" ? "rejected" : "request_failed"});
      // Only a relay that says its share for this relay is full counts as
      // refusing; any other failure leaves the question open.
      if (code && code->code == "dht_storage_full") {
        parts_.shares.Refused(o.peer.nodeID, now_);
      } else if (!code || (code->code != "peer_backoff" && code->code != "request_canceled")) {
        // Replaces an earlier refusal by this peer. A back-off or a cancelled request brought no
        // answer from it, so its last one stands.
        parts_.shares.Took(o.peer.nodeID, now_);
      }
      // A hold of this relay's own says nothing new about the mesh.
      if (code && code->code == "peer_backoff") {
        held_ = true;
      } else {
        // The peer may be gone, so the kept lookup is dropped and the next run asks the mesh
        // again. This run goes on with the candidates it has.
        parts_.view.Forget();
      }
      return;
    }
    // An acknowledgement that does not match is treated as a failure and leaves the storage
    // answers untouched.
    if (!ValidateDHTStoreAck(o.peer, record_, o.ack)) {
      parts_.view.Forget();
      result.failures.push_back({o.peer.nodeID, "invalid_ack"});
      TraceAckRejected(o);
      return;
    }
    acked_.insert(o.peer.nodeID);
    parts_.shares.Took(o.peer.nodeID, now_);
    // Only quorum-first calls read this memory, so only they fill it.
    if (quorumFirst_) parts_.acks.Remember(record_, o.peer.nodeID, now_);
  }

  // ---- diagnostic lines ----

  // Gives the replication its own trace id under the caller's.
  void TraceStart() {
    // With diagnostics off, ctx_ remains the caller's context and no trace id is made.
    if (!base::DiagnosticsEnabled()) return;
    const std::string parentTrace = base::DiagnosticTraceID(parent_);
    ctx_ = base::WithDiagnosticTraceID(parent_, base::NextDiagnosticID("replication"));
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["parentTraceId"] = parentTrace;
    f["localNodeId"] = parts_.localNodeID;
    f["recordKey"] = record_.key;
    f["recordType"] = record_.recordType;
    f["recordVersion"] = record_.version;
    f["localDurable"] = result.localDurable;
    f["replicationFactor"] = cfg_.replicationFactor;
    f["writeQuorum"] = cfg_.writeQuorum;
    f["budgetRemainingMs"] = base::DiagnosticBudgetMillis(ctx_);
    base::Diagnostic("dht_replication_start", f);
  }

  void TraceCandidates(const std::vector<DhtReplicationCandidate>& ranked) const {
    if (!base::DiagnosticsEnabled()) return;
    boost::json::array list;
    for (size_t i = 0; i < ranked.size(); ++i) {
      const auto& c = ranked[i];
      // This relay's entry holds an empty RoutingPeer, so it is shown as healthy explicitly.
      list.emplace_back(boost::json::object{{"rank", static_cast<int64_t>(i + 1)},
                                            {"nodeId", c.nodeID},
                                            {"local", c.local},
                                            {"healthy", c.local || c.peer.healthy},
                                            {"seq", c.peer.seq}});
    }
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["recordKey"] = record_.key;
    f["lookupDegraded"] = result.lookupDegraded;
    f["candidates"] = std::move(list);
    base::Diagnostic("dht_replication_candidates", f);
  }

  void TraceStore(const base::DiagnosticScope& s, const DhtStoreOutcome& o) const {
    base::DiagnosticFields f = base::DiagnosticErrorFields(o.err);
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["recordKey"] = record_.key;
    f["peerNodeId"] = o.peer.nodeID;
    f["elapsedMs"] = s.ElapsedMillis();
    // The time from the start of the run to the start of this request, which tells later batches
    // from the first.
    f["budgetStartMs"] = std::chrono::duration<double, std::milli>(s.Started() - started_).count();
    f["budgetRemainingMs"] = base::DiagnosticBudgetMillis(ctx_);
    f["ackDurable"] = o.ack.durable;
    base::Diagnostic("dht_store_complete", f);
  }

  // Shows each comparison on its own to tell why an acknowledgement was refused. The lease state
  // hash has no field here: if durable and all the matches are true, that hash was what differed.
  void TraceAckRejected(const DhtStoreOutcome& o) const {
    if (!base::DiagnosticsEnabled()) return;
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["recordKey"] = record_.key;
    f["peerNodeId"] = o.peer.nodeID;
    f["errorCode"] = "invalid_ack";
    f["durable"] = o.ack.durable;
    f["nodeMatches"] = o.ack.nodeId == o.peer.nodeID;
    f["keyMatches"] = o.ack.recordKey == record_.key && o.ack.recordType == record_.recordType;
    f["versionMatches"] = o.ack.version == record_.version;
    f["hashMatches"] = o.ack.valueHash == record_.valueHash;
    base::Diagnostic("dht_replication_ack_rejected", f);
  }

  void TraceComplete(const base::DiagnosticScope& s) const {
    base::DiagnosticFields f = base::DiagnosticErrorFields(s.Outcome());
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["recordKey"] = record_.key;
    f["elapsedMs"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    f["budgetRemainingMs"] = base::DiagnosticBudgetMillis(ctx_);
    f["status"] = DhtReplicationStatusToWire(result.status);
    f["acknowledged"] = result.acknowledged;
    f["writeQuorum"] = result.writeQuorum;
    boost::json::array ids;
    for (const auto& id : result.acknowledgedNodeIDs) ids.emplace_back(id);
    f["acknowledgedNodeIds"] = std::move(ids);
    f["attemptedRemote"] = result.attemptedRemote;
    f["quorumMet"] = result.quorumMet;
    f["underReplicated"] = result.underReplicated;
    f["lookupDegraded"] = result.lookupDegraded;
    f["localDurable"] = result.localDurable;
    f["failures"] = FailureFields(result.failures);
    base::Diagnostic("dht_replication_complete", f);
  }

  const ReplicationParts parts_;
  const DHTReplicationConfig& cfg_;
  const Context parent_;
  Context ctx_;  // carries the replication's trace id when diagnostics are on
  const DHTRecord& record_;
  // One time for the whole run: ages and lifetimes in the three memories are judged from its
  // start, however long the batches take.
  const MeshTime now_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const bool quorumFirst_;
  size_t target_;      // copies this call aims at: R, or W for a quorum-first call below it
  bool held_ = false;  // a store this relay held back without sending
  // Node ids known to hold the record. Being a set, it counts a relay once even if it was both
  // remembered and reached.
  std::set<std::string> acked_;
};

}  // namespace

// True only when the lookup shows the complete mesh, so that its peers serve for other keys as
// well. A degraded, limited, failed or truncated step rules that out, as does an unhealthy peer or
// a list that has reached the bucket size.
bool DhtMeshView::WholeMesh(const DHTLookupResult& r) {
  if (r.degraded || r.limited || !r.exhausted || r.successfulResponses < 1 || r.failedResponses > 0 ||
      r.truncatedResponses > 0 || r.peers.size() >= static_cast<size_t>(kDefaultDHTBucketSize)) {
    return false;
  }
  return std::all_of(r.peers.begin(), r.peers.end(), [](const RoutingPeer& p) { return p.healthy; });
}

// The kept lookup is returned whatever the key, which is sound because only whole-mesh answers are
// kept. The lock is not held during the network lookup, so callers that miss together each make
// their own.
Result<DHTLookupResult> DhtMeshView::FindNode(const Context& ctx, DHTNodeFinder& finder, std::string_view key,
                                              MeshTime now) {
  {
    std::lock_guard lk(mu_);
    // A clock that stepped back would give a negative age, which passes the lifetime test; the
    // first comparison rules that out.
    if (held_ && now >= heldAt_ && now - heldAt_ < kDHTMeshViewLifetime) return *held_;
  }
  auto found = finder.FindNode(ctx, key, now);
  // Errors and partial lookups go to the caller but are not kept.
  if (found && WholeMesh(*found)) {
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

Context ReplicateQuorumFirst(const Context& ctx) { return ctx.WithValue(kQuorumFirstKey, true); }

// Version and hash are part of the key, so a newer version of a record starts with no remembered
// copies.
std::string DhtAckMemory::KeyOf(const DHTRecord& r) {
  return fmt::format("{}:{}:{}:{}", r.recordType, r.key, r.version, r.valueHash);
}

std::vector<std::string> DhtAckMemory::Held(const DHTRecord& record, MeshTime now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(KeyOf(record));
  if (it == entries_.end()) return {};
  // An entry ends at its deadline, not after it, and is removed when next asked for.
  if (it->second.until <= now) {
    entries_.erase(it);
    return {};
  }
  return it->second.nodeIDs;
}

void DhtAckMemory::Remember(const DHTRecord& record, const std::string& nodeID, MeshTime now) {
  std::lock_guard lk(mu_);
  // When the memory is full, expired entries go first. If that frees nothing, the entry at the
  // front of the map is dropped to make room.
  if (entries_.size() >= kMaxRememberedRecords) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.until <= now; });
    if (entries_.size() >= kMaxRememberedRecords) entries_.erase(entries_.begin());
  }
  Entry& e = entries_[KeyOf(record)];
  // A record that expires in 4 minutes is remembered for 4, one that lasts a day for 10. The
  // deadline belongs to the whole entry, so each new acknowledgement sets it again for the ids
  // already there.
  e.until = std::min(FromUnixMilli(record.expiresAt), now + kAckMemoryLifetime);
  if (std::find(e.nodeIDs.begin(), e.nodeIDs.end(), nodeID) == e.nodeIDs.end()) e.nodeIDs.push_back(nodeID);
}

// One answer is kept per peer, so a later one replaces it in either direction.
void DhtStorageShares::Refused(const std::string& nodeID, MeshTime now) {
  std::lock_guard lk(mu_);
  answers_[nodeID] = {true, now};
}

void DhtStorageShares::Took(const std::string& nodeID, MeshTime now) {
  std::lock_guard lk(mu_);
  answers_[nodeID] = {false, now};
}

// Drops answers that are too old, then requires at least atLeast remaining ones, all of them
// refusals. A single peer that took a record or failed in another way makes this false.
bool DhtStorageShares::RefusedByAll(MeshTime now, size_t atLeast) {
  std::lock_guard lk(mu_);
  std::erase_if(answers_, [&](const auto& kv) { return kv.second.at + kDHTStorageShareMemory <= now; });
  // The minimum of 1 matters because all_of is true for an empty map, which would report a refusal
  // that no peer gave.
  if (answers_.size() < std::max<size_t>(atLeast, 1)) return false;
  return std::all_of(answers_.begin(), answers_.end(), [](const auto& kv) { return kv.second.refused; });
}

std::string_view DhtReplicationStatusToWire(DHTReplicationStatus s) {
  switch (s) {
    case DHTReplicationStatus::kSatisfied: return "satisfied";
    case DHTReplicationStatus::kDegraded: return "degraded";
    case DHTReplicationStatus::kFailed: return "failed";
    // Handled without a default case, so compilers that check switch coverage can point out a
    // status added later.
    case DHTReplicationStatus::kNone: break;
  }
  return "";
}

Result<std::shared_ptr<DHTRecordReplicator>> DHTRecordReplicator::Create(
    std::string localNodeID, std::shared_ptr<DHTNodeFinder> finder, std::shared_ptr<DHTStoreClient> client,
    std::shared_ptr<const DHTRecordVerifier> verifier, DHTReplicationConfig c) {
  if (!DecodeNodeID(localNodeID)) return Fail(Error("replicator local nodeId is invalid"));
  if (!finder) return Fail(Error("DHT node finder is required"));
  if (!client) return Fail(Error("DHT store client is required"));
  if (!verifier) return Fail(Error("DHT record verifier is required"));
  // Only zero selects a default; negative values go on to the range checks and fail there.
  if (c.replicationFactor == 0) c.replicationFactor = 3;
  // The default does not follow R: with R = 1 and W left at zero, W becomes 2 and is refused
  // below, so such a caller has to set W = 1 as well.
  if (c.writeQuorum == 0) c.writeQuorum = 2;
  if (c.maxConcurrent == 0) c.maxConcurrent = 3;
  // Must follow the default for R, which it is derived from: R = 3 gives 9 candidates, this relay
  // included.
  if (c.maxCandidates == 0) c.maxCandidates = 3 * c.replicationFactor;
  if (c.replicationFactor < 1 || c.replicationFactor > 64) {
    return Fail(Error("DHT replication factor must be between 1 and 64"));
  }
  if (c.writeQuorum < 1 || c.writeQuorum > c.replicationFactor) {
    return Fail(Error("DHT write quorum must be between 1 and the replication factor"));
  }
  if (c.maxConcurrent < 1 || c.maxConcurrent > 32) {
    return Fail(Error("DHT replication concurrency must be between 1 and 32"));
  }
  if (c.maxCandidates < c.replicationFactor || c.maxCandidates > 256) {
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

// Returns this relay and the usable peers, nearest to the key first. This relay is ranked like the
// others and can be cut off by the limit.
Result<std::vector<DhtReplicationCandidate>> RankDHTReplicationCandidates(std::string_view localNodeID,
                                                                          const std::vector<RoutingPeer>& peers,
                                                                          std::string_view key, int64_t limit) {
  auto target = DecodeNodeID(key);
  if (!target) return Fail(Error("DHT replication key must be lowercase SHA-256 hex"));
  std::vector<DhtReplicationCandidate> list;
  // Starting with the local id keeps this relay from appearing a second time when the lookup also
  // returns it as a peer.
  std::set<std::string, std::less<>> seen{std::string(localNodeID)};
  list.push_back(DhtReplicationCandidate{std::string(localNodeID), RoutingPeer{}, true});
  for (const RoutingPeer& p : peers) {
    // An unhealthy entry is skipped without being marked as seen, so a healthy one with the same
    // id further on is still accepted.
    if (!p.healthy || seen.contains(p.nodeID) || !DecodeNodeID(p.nodeID)) continue;
    seen.insert(p.nodeID);
    list.push_back(DhtReplicationCandidate{p.nodeID, p, false});
  }
  // Peers were added only if their id decodes, so the fallback could concern just the local id,
  // which Create has checked.
  auto distance = [&](const DhtReplicationCandidate& c) {
    auto id = DecodeNodeID(c.nodeID);
    return id ? XorDistance(*id, *target) : NodeIDBytes{};
  };
  // Smaller XOR is nearer: for a key ending in bits 0101, an id ending in 0100 is at distance 1
  // and one ending in 0001 at distance 4, if the other bits are equal.
  std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
    NodeIDBytes da = distance(a), db = distance(b);
    return da != db ? da < db : a.nodeID < b.nodeID;
  });
  // A negative limit gives an empty list, because it is raised to 0 before the unsigned
  // conversion.
  if (static_cast<int64_t>(list.size()) > limit) list.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  return list;
}

// An acknowledgement counts only if it is durable, comes from the peer that was asked and names
// exactly this record. Otherwise a confirmation for another version would raise the copy count.
Status ValidateDHTStoreAck(const RoutingPeer& peer, const DHTRecord& record, const DHTStoreAck& ack) {
  if (!ack.durable) return Fail(Error("DHT store acknowledgement is not durable"));
  if (ack.nodeId != peer.nodeID) return Fail(Error("DHT store acknowledgement node does not match the target peer"));
  if (ack.recordType != record.recordType || ack.recordKey != record.key || ack.version != record.version) {
    return Fail(Error("DHT store acknowledgement metadata does not match the record"));
  }
  // Type, key and version alone do not settle the content, since two records can share a version
  // and differ in hash.
  if (!base::ConstantTimeEqual(ack.valueHash, record.valueHash)) {
    return Fail(Error("DHT store acknowledgement hash does not match the record"));
  }
  if (!base::ConstantTimeEqual(ack.groupRelayLeaseStateHash, record.groupRelayLeaseStateHash)) {
    return Fail(Error("DHT store acknowledgement lease state hash does not match the record"));
  }
  return base::Ok();
}

// The result for a record that only this relay holds, worked out without contacting a peer. With W
// = 2 the quorum is missed; with W = 1 it is met, and the status is degraded as long as R is above
// 1.
DHTReplicationResult DHTRecordReplicator::LocalDurableResult() const {
  DHTReplicationResult result;
  result.replicationFactor = config_.replicationFactor;
  result.writeQuorum = config_.writeQuorum;
  result.localDurable = true;
  FinishDHTReplicationResult({localNodeID_}, config_, result);
  return result;
}

bool DHTRecordReplicator::StorageRefused(MeshTime now) {
  // This relay's own copy counts toward the quorum.
  if (config_.writeQuorum <= 1) return false;
  // With W = 3, at least two peers must have answered recently, and no recent answer may be
  // anything but a refusal.
  return shares_->RefusedByAll(MeshNowOr(now), static_cast<size_t>(config_.writeQuorum - 1));
}

DHTReplicationOutcome DHTRecordReplicator::Replicate(const Context& parent, const DHTRecord& record, bool localDurable,
                                                     MeshTime at) {
  if (!finder_ || !client_ || !verifier_) return {{}, Error(ErrDHTReplicatorNotInitialized)};
  const MeshTime now = MeshNowOr(at);
  // Verification comes before the run exists, so a record that fails it reaches no peer and writes
  // no replication trace lines.
  if (auto st = verifier_->VerifyDHTRecord(parent, record, now); !st) {
    return {{}, st.error().Wrap("verify DHT record before replication")};
  }
  ReplicationRun run({localNodeID_, *finder_, *view_, *acks_, *shares_, *client_, config_}, parent, record,
                     localDurable, now);
  std::optional<Error> err = run.Execute();
  // The result is returned along with an error, not instead of it: the worker reads its failures
  // to learn whether every peer refused.
  return {std::move(run.result), std::move(err)};
}

}  // namespace qel::mesh::dht
