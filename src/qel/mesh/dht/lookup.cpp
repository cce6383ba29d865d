/*
 * Finds the peers nearest to a key, and optionally the records stored under it, by asking known
 * peers in rounds and following the peers they report. DHTLookup checks the configuration and key,
 * then runs one LookupRun per call. The run seeds its candidates from the routing table, asks a
 * batch of peers in parallel, and folds the answers into the candidates, the table and the records
 * before choosing the next batch. Worker threads only fill their own outcome and queue it; the
 * run's shared state is changed on the calling thread. The final peer and record lists are built
 * once, after the last round.
 */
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

// The setter and the getter near the end of the file share this key, and both must use it with the
// same value type.
const base::ContextKey kVerifiedRecordObserverKey{"qel_dht_verified_record_observer"};

double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Candidates by node id, with the order the lookup asks them in.
class CandidateSet {
 public:
  explicit CandidateSet(const NodeIDBytes& key) : key_(key) {}

  // mergeLookupPeer: true when the peer conflicts with the entry held.
  bool Merge(const RoutingPeer& p) {
    auto it = peers_.find(p.nodeID);
    if (it == peers_.end()) {
      peers_.emplace(p.nodeID, p);
      return false;
    }
    RoutingPeer& cur = it->second;
    // A higher seq replaces the whole entry, health included: a healthy peer held at seq 4 becomes
    // unhealthy when another peer reports it at seq 5, until it answers itself.
    if (p.seq > cur.seq) {
      cur = p;
      return false;
    }
    if (p.seq < cur.seq) return false;
    // The same seq with a different record hash means two competing records; the one held stays,
    // and the caller decides what the conflict costs.
    if (p.recordHash != cur.recordHash) return true;
    // For the same record, only a later sighting or a change to healthy replaces the entry. A
    // reported peer, which arrives unhealthy with lastSeenAt 0, therefore cannot displace one that
    // has been seen.
    if (p.lastSeenAt > cur.lastSeenAt || (p.healthy && !cur.healthy)) cur = p;
    return false;
  }
  void erase(const std::string& id) { peers_.erase(id); }
  const RoutingPeer* find(const std::string& id) const {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : &it->second;
  }
  // Bypasses the rules of Merge, which would not let an equally recent entry turn from healthy to
  // unhealthy.
  void Replace(const RoutingPeer& p) { peers_[p.nodeID] = p; }

  // By XOR distance to the key, then node id text; unhealthy ones left out
  // when asked.
  std::vector<RoutingPeer> Nearest(size_t n, bool healthyOnly) const {
    // The pointers lead into peers_, which does not change during this call; the peers are copied
    // only once the nearest n are known.
    std::vector<std::pair<NodeIDBytes, const RoutingPeer*>> order;
    for (const auto& [id, p] : peers_) {
      if (healthyOnly && !p.healthy) continue;
      auto bytes = DecodeNodeID(id);
      // An id that does not decode has no distance to the key, so the peer is left out.
      if (!bytes) continue;
      order.emplace_back(XorDistance(*bytes, key_), &p);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second->nodeID < b.second->nodeID;
    });
    std::vector<RoutingPeer> out;
    for (size_t i = 0; i < order.size() && i < n; ++i) out.push_back(*order[i].second);
    return out;
  }

 private:
  NodeIDBytes key_;
  std::map<std::string, RoutingPeer> peers_;
};

// The result of one question, handed from a worker to the calling thread. When err is set, only
// peer is meaningful besides it.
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
  void Push(QueryOutcome o) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(o));
    cv_.notify_one();
  }
  // Blocks until an outcome is there, without a timeout, so the caller must pop no more often than
  // the tasks push.
  QueryOutcome Pop() {
    std::unique_lock lk(mu_);
    // The condition is tested before sleeping and after each wake-up, which covers an outcome
    // pushed earlier as well as a spurious wake-up.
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

// An error without a diagnostic code gives an empty view, so comparing it with a code name is
// simply false.
std::string_view DiagnosticCodeOf(const Error& err) {
  if (const auto* code = err.As<base::DiagnosticCode>()) return code->code;
  return {};
}

// What a lookup uses of its DHTLookup.
struct LookupParts {
  // The parts are borrowed, not owned: the DHTLookup must outlive the run. DHTLookup::run keeps to
  // this by making the run a local variable.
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
        nowMs_(UnixMilli(now)),
        key_(key),
        type_(recordType),
        candidates_(keyBytes) {
    // The trace id has to be in ctx_ before the budget is derived from it, so that the queries
    // made under the budget carry it.
    TraceStart();
    budget_ = ctx_.WithTimeout(kDHTLookupBudget);
    if (recordMode_) observer_ = DHTVerifiedRecordObserverOf(ctx_);
  }

  // The rounds between the seeds and the finish; "dht_lookup_complete" on
  // every exit.
  Status Execute() {
    base::DiagnosticScope trace([this](const base::DiagnosticScope& s) { TraceComplete(s); });
    ReadLocal();
    if (auto st = Seed(); !st) return trace.Fail(st.error());
    // Failed peers count against maxQueries too, because queried_ keeps each peer that was asked.
    while (static_cast<int64_t>(queried_.size()) < cfg_.maxQueries) {
      // The caller's own context is tested before the budget, which is derived from it and ends
      // with it. A cancelled caller gets an error with the result so far as detail; a spent budget
      // only marks the result as limited and still finishes normally.
      if (auto err = parent_.Err()) return trace.Fail(err->WithDetail(result));
      if (budget_.Done()) {
        result.limited = true;
        break;
      }
      std::vector<RoutingPeer> batch = FormBatch();
      if (batch.empty()) {
        // With nothing left to ask, the lookup is done if any peer has answered or the wider seeds
        // were already used. Otherwise it widens, which sets widened_, so a second empty batch
        // ends the loop.
        if (widened_ || result.successfulResponses > 0) {
          result.exhausted = true;
          break;
        }
        Widen();
        continue;
      }
      for (QueryOutcome& o : QueryBatch(batch)) Take(o);
      // Tested again because the caller may have cancelled during the round; without this the
      // lookup could end as a success.
      if (auto err = parent_.Err()) return trace.Fail(err->WithDetail(result));
      if (budget_.Done()) {
        result.limited = true;
        break;
      }
    }
    // The error exits above skip this step, so the result attached to their errors has counts but
    // no peer or record list.
    finish();
    return base::Ok();
  }

  DHTLookupResult result;

 private:
  // The stored set of the key, in record mode with a local reader; a failed
  // read only degrades the lookup.
  void ReadLocal() {
    if (!recordMode_ || !parts_.local) return;
    auto stored = parts_.local->Get(budget_, type_, key_, now_);
    if (!stored) {
      // Recorded as a flag instead of an error; it marks the result as degraded at the end.
      result.localReadFailed = true;
    } else if (stored->found && stored->set.current) {
      // Local records pass the same matching and verification as remote ones. Being read first,
      // they can already set the highest version that remote records have to reach.
      if (!AcceptRecord(*stored->set.current)) ++result.rejectedRecords;
      for (const DHTRecord& c : stored->set.conflicts) {
        if (!AcceptRecord(c)) ++result.rejectedRecords;
      }
    }
  }

  // The healthy seeds, or every seed when none is healthy.
  Status Seed() {
    // Up to k healthy seeds start the lookup. The second list, up to maxQueries seeds of any
    // health, is kept back for widening.
    healthySeeds_ = QEL_TRY(parts_.table.NearestAt(key_, static_cast<int>(cfg_.k), true, now_));
    anySeeds_ = QEL_TRY(parts_.table.NearestAt(key_, static_cast<int>(cfg_.maxQueries), false, now_));
    for (const RoutingPeer& p : healthySeeds_) candidates_.Merge(p);
    if (healthySeeds_.empty()) {
      for (const RoutingPeer& p : anySeeds_) candidates_.Merge(p);
      // All the seeds are in use from the start here, so widening later would add nothing.
      widened_ = true;
    }
    TraceSeed();
    return base::Ok();
  }

  // Up to Alpha unasked candidates, healthy ones first.
  std::vector<RoutingPeer> FormBatch() const {
    std::vector<RoutingPeer> batch;
    std::set<std::string> inBatch;
    auto fill = [&](const std::vector<RoutingPeer>& from) {
      for (const RoutingPeer& p : from) {
        // The batch respects what is left of the query limit as well as alpha: with alpha 3,
        // maxQueries 80 and 79 peers asked, it stops after one peer.
        if (static_cast<int64_t>(batch.size()) >= cfg_.alpha ||
            static_cast<int64_t>(batch.size() + queried_.size()) >= cfg_.maxQueries) {
          return;
        }
        // The second pass returns the healthy peers again, so inBatch keeps a peer from being
        // asked twice in one round.
        if (queried_.contains(p.nodeID) || !inBatch.insert(p.nodeID).second) continue;
        batch.push_back(p);
      }
    };
    // Only the k nearest candidates are considered. Once all of them have been asked the batch is
    // empty, even if farther candidates remain, and that is how the lookup converges.
    fill(candidates_.Nearest(static_cast<size_t>(cfg_.k), true));
    fill(candidates_.Nearest(static_cast<size_t>(cfg_.k), false));
    return batch;
  }

  // Every seed not asked yet joins the candidates, once.
  void Widen() {
    for (const RoutingPeer& p : anySeeds_) {
      // Seeds already asked are left out; otherwise those that failed and were erased would return
      // as candidates.
      if (!queried_.contains(p.nodeID)) candidates_.Merge(p);
    }
    widened_ = true;
  }

  // Asks the batch at once; a round lasts as long as its slowest peer. The
  // outcomes come back in the order they arrived.
  std::vector<QueryOutcome> QueryBatch(const std::vector<RoutingPeer>& batch) {
    // Peers are marked as asked before the questions go out, so neither a failure nor a later
    // report gets them asked again.
    for (const RoutingPeer& p : batch) queried_.insert(p.nodeID);
    result.queriedPeers += static_cast<int64_t>(batch.size());
    // The queue must be declared before the threads: the jthreads are destroyed first and join, so
    // no task can push into a queue that is gone.
    OutcomeQueue queue;
    std::vector<std::jthread> tasks;
    tasks.reserve(batch.size());
    for (const RoutingPeer& p : batch) {
      // Each task copies its peer and pushes exactly one outcome, even on failure, which matches
      // the one pop per peer below.
      tasks.emplace_back([this, &queue, p] {
        QueryOutcome o;
        o.peer = p;
        Ask(o);
        queue.Push(std::move(o));
      });
    }
    std::vector<QueryOutcome> outcomes;
    for (size_t i = 0; i < batch.size(); ++i) {
      outcomes.push_back(queue.Pop());
      // Called here on the lookup's own thread, so one lookup never runs the observer
      // concurrently, and a record is handed over without waiting for the slowest peer.
      Observe(outcomes.back());
    }
    return outcomes;
  }

  // One question to o.peer, traced as "dht_query_complete".
  void Ask(QueryOutcome& o) const {
    // The lambda holds o by reference and runs when this method returns, after the fields are
    // filled, so o may only be moved away after that.
    base::DiagnosticScope trace([&](const base::DiagnosticScope& s) { TraceQuery(s, o); });
    // Derived from the budget, so a question ends at the peer timeout or at the end of the
    // lookup's budget, whichever comes first.
    const Context peerCtx = budget_.WithTimeout(cfg_.peerTimeout);
    if (recordMode_) {
      auto r = parts_.client.FindRecord(peerCtx, o.peer, type_, key_, cfg_.maxResponsePeers, cfg_.maxResponseRecords);
      if (!r) {
        o.err = r.error();
        return;
      }
      o.peers = std::move(r->peers);
      o.records = std::move(r->records);
      o.truncated = r->truncated;
    } else {
      // A node lookup asks for peers only, so records stays empty and truncated stays false.
      auto r = parts_.client.FindNode(peerCtx, o.peer, key_, cfg_.maxResponsePeers);
      if (!r) {
        o.err = r.error();
        return;
      }
      o.peers = std::move(r->peers);
    }
  }

  // Hands the verified records of an answer to the context's observer, as
  // the answer arrives.
  void Observe(const QueryOutcome& o) const {
    // Failed and oversized answers are passed over because Take discards them as well.
    if (!observer_ || !*observer_ || o.err || !WithinLimits(o)) return;
    for (const DHTRecord& r : o.records) {
      // No version is compared here, so the observer can see a record that is older than the one
      // the lookup finally returns.
      if (r.recordType == type_ && r.key == key_ && parts_.verifier->VerifyDHTRecord(budget_, r, now_)) (*observer_)(r);
    }
  }

  // The limits are sent along with a record question, but an answer is still measured here rather
  // than assumed to respect them.
  bool WithinLimits(const QueryOutcome& o) const {
    return static_cast<int64_t>(o.peers.size()) <= cfg_.maxResponsePeers &&
           static_cast<int64_t>(o.records.size()) <= cfg_.maxResponseRecords;
  }

  // One outcome's effect on the counts, the candidates, the routing table
  // and the record map.
  void Take(const QueryOutcome& o) {
    if (o.err) {
      ++result.failedResponses;
      // Our own budget, a cancellation or the peer's back-off say nothing
      // about the peer's health.
      if (!budget_.Done() && !o.err->Is(base::ErrCanceled) && DiagnosticCodeOf(*o.err) != "peer_backoff") {
        MarkFailed(o.peer);
      }
      // Has to follow MarkFailed, which puts the peer back among the candidates with its health
      // cleared.
      candidates_.erase(o.peer.nodeID);
      // Remembering the failure stops Admit and finish from bringing the peer back when others
      // report it or the table still lists it.
      failed_.insert(o.peer.nodeID);
      return;
    }
    // An answer over either limit is dropped whole, not cut down, and the peer is treated as
    // failed.
    if (!WithinLimits(o)) {
      ++result.failedResponses;
      MarkFailed(o.peer);
      candidates_.erase(o.peer.nodeID);
      failed_.insert(o.peer.nodeID);
      return;
    }
    ++result.successfulResponses;
    if (o.truncated) ++result.truncatedResponses;
    RoutingPeer source = o.peer;
    // An answer within the limits is what makes a peer healthy in this lookup. Its sighting is
    // dated with the lookup's fixed time, not the moment of arrival.
    source.healthy = true;
    source.lastSeenAt = nowMs_;
    // A peer that conflicts with the entry held is kept out of the routing table. Whether the
    // table takes the peer does not affect this lookup, so that result is dropped.
    if (!candidates_.Merge(source)) (void)parts_.table.AddAt(source, now_);
    for (const DHTPeerCandidate& c : o.peers) Admit(c, source);
    if (recordMode_) {
      for (const DHTRecord& r : o.records) {
        if (!AcceptRecord(r)) ++result.rejectedRecords;
      }
    }
  }

  // A reported peer joins the candidates (not healthy, never seen) once the
  // catalog admits it.
  void Admit(const DHTPeerCandidate& c, const RoutingPeer& source) {
    auto admitted = parts_.admission.AdmitDHTCandidate(budget_, c, source, now_);
    if (!admitted || !DecodeNodeID(admitted->nodeID)) {
      ++result.rejectedPeers;
      return;
    }
    // The local node and peers that already failed are skipped silently; they are not counted as
    // rejected.
    if (admitted->nodeID == parts_.table.LocalNodeID() || failed_.contains(admitted->nodeID)) return;
    // Health reported by others is not taken over. The peer is asked after the healthy ones and
    // normally reaches the result only once it has answered itself.
    admitted->healthy = false;
    admitted->lastSeenAt = 0;
    if (candidates_.Merge(*admitted)) ++result.rejectedPeers;
  }

  // Both callers erase the candidate right afterwards; what lasts is the mark in the routing
  // table.
  void MarkFailed(const RoutingPeer& p) {
    RoutingPeer entry = p;
    // The batch holds a copy that may have aged, so the entry held now is preferred, provided it
    // is still the same record.
    if (const RoutingPeer* held = candidates_.find(p.nodeID);
        held && held->seq == p.seq && held->recordHash == p.recordHash) {
      entry = *held;
    }
    entry.healthy = false;
    candidates_.Replace(entry);
    // The old lastSeenAt is passed on, so a failed question does not count as a sighting.
    parts_.table.SetHealthAt(entry.nodeID, false, entry.lastSeenAt, now_);
  }

  // mergeLookupRecord for a record that matched and verified.
  bool MergeRecord(const DHTRecord& r) {
    // A newer version discards everything collected before it: with version 3 held, a version 4
    // clears the map, and a version 3 arriving later is ignored without counting as rejected.
    if (r.version > result.highestVersion) {
      records_.clear();
      result.highestVersion = r.version;
    }
    if (r.version < result.highestVersion) return true;
    // Records of the same version with different value hashes are kept side by side; finish
    // reports them as a conflict.
    auto it = records_.find(r.valueHash);
    if (it == records_.end()) {
      records_.emplace(r.valueHash, r);
      return true;
    }
    // The same value can arrive with different lease metadata, which is combined into one record.
    // If that fails, the held record stays and the new one counts as rejected.
    auto merged = MergeDHTRecordLeaseMetadata(it->second, r);
    if (!merged) return false;
    it->second = std::move(merged->first);
    return true;
  }

  // False means rejected, and the callers count it. It may only run in record mode, where
  // FindRecord has made sure that a verifier exists.
  bool AcceptRecord(const DHTRecord& r) {
    if (r.recordType != type_ || r.key != key_) return false;
    if (!parts_.verifier->VerifyDHTRecord(budget_, r, now_)) return false;
    return MergeRecord(r);
  }

  // Finishes with what the table knows now, besides what the rounds learnt.
  void finish() {
    // The table may have changed during the rounds. A failed read is ignored here, since the
    // candidates already collected are enough to finish.
    if (auto fresh = parts_.table.NearestAt(key_, static_cast<int>(cfg_.k), true, now_)) {
      for (const RoutingPeer& p : *fresh) {
        if (!failed_.contains(p.nodeID)) candidates_.Merge(p);
      }
    }
    result.peers = candidates_.Nearest(static_cast<size_t>(cfg_.k), true);
    // The map is sorted by value hash, so the order of the records does not depend on which peer
    // answered first.
    for (auto& [hash, r] : records_) result.records.push_back(std::move(r));
    result.conflicted = result.records.size() > 1;
    // The query limit alone does not make a result incomplete. If each of the k nearest candidates
    // was asked, the lookup counts as exhausted; if one was not, it counts as limited.
    if (!result.exhausted && static_cast<int64_t>(queried_.size()) >= cfg_.maxQueries) {
      bool unasked = false;
      for (const RoutingPeer& p : candidates_.Nearest(static_cast<size_t>(cfg_.k), false)) {
        if (!queried_.contains(p.nodeID)) unasked = true;
      }
      result.limited = unasked;
      result.exhausted = !unasked;
    }
    // Computed last because the block above can still change limited.
    result.degraded = result.localReadFailed || result.failedResponses > 0 || result.rejectedPeers > 0 ||
                      result.rejectedRecords > 0 || result.truncatedResponses > 0 || result.limited;
  }

  // ---- diagnostic lines ----

  // Gives the lookup its own trace id under the caller's.
  void TraceStart() {
    // With diagnostics off, ctx_ stays the caller's context and no new trace id is made.
    if (!base::DiagnosticsEnabled()) return;
    const std::string parentTrace = base::DiagnosticTraceID(parent_);
    ctx_ = base::WithDiagnosticTraceID(parent_, base::NextDiagnosticID("dht"));
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["parentTraceId"] = parentTrace;
    f["localNodeId"] = parts_.table.LocalNodeID();
    f["targetKey"] = key_;
    f["findRecord"] = recordMode_;
    f["recordType"] = type_;
    f["k"] = cfg_.k;
    f["alpha"] = cfg_.alpha;
    f["maxQueries"] = cfg_.maxQueries;
    f["peerTimeoutMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.peerTimeout).count();
    f["budgetRemainingMs"] = base::DiagnosticBudgetMillis(parent_);
    base::Diagnostic("dht_lookup_start", f);
  }

  void TraceSeed() const {
    if (!base::DiagnosticsEnabled()) return;
    base::DiagnosticFields f;
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["targetKey"] = key_;
    // Mirrors the choice made in Seed: the healthy seeds, or all of them when none is healthy.
    f["seedPeers"] = base::DiagnosticRoutingPeers(healthySeeds_.empty() ? anySeeds_ : healthySeeds_);
    f["tableHealthyPeers"] = base::DiagnosticRoutingPeers(healthySeeds_);
    base::Diagnostic("dht_lookup_seed", f);
  }

  // Runs on the worker threads, so it may only read the run's state.
  void TraceQuery(const base::DiagnosticScope& s, const QueryOutcome& o) const {
    base::DiagnosticFields f = base::DiagnosticErrorFields(o.err);
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["targetKey"] = key_;
    f["peerNodeId"] = o.peer.nodeID;
    f["initiallyHealthy"] = o.peer.healthy;
    f["peerSeq"] = o.peer.seq;
    f["elapsedMs"] = s.ElapsedMillis();
    // The delay between the start of the lookup and this question, which tells late rounds from
    // slow peers.
    f["budgetStartMs"] = std::chrono::duration<double, std::milli>(s.Started() - started_).count();
    f["budgetRemainingMs"] = base::DiagnosticBudgetMillis(budget_);
    f["returnedPeerCount"] = static_cast<int64_t>(o.peers.size());
    f["returnedRecordCount"] = static_cast<int64_t>(o.records.size());
    f["truncated"] = o.truncated;
    boost::json::array ids;
    // The listed ids stop at the response limit so that an oversized answer cannot swell the line,
    // while returnedPeerCount above gives the full number.
    for (size_t i = 0; i < o.peers.size() && static_cast<int64_t>(i) < cfg_.maxResponsePeers; ++i) {
      ids.emplace_back(o.peers[i].advertisement.nodeId);
    }
    f["returnedPeerIds"] = std::move(ids);
    base::Diagnostic("dht_query_complete", f);
  }

  void TraceComplete(const base::DiagnosticScope& s) const {
    base::DiagnosticFields f = base::DiagnosticErrorFields(s.Outcome());
    f["traceId"] = base::DiagnosticTraceID(ctx_);
    f["targetKey"] = key_;
    f["elapsedMs"] = MillisSince(started_);
    f["budgetRemainingMs"] = base::DiagnosticBudgetMillis(budget_);
    f["healthyPeers"] = base::DiagnosticRoutingPeers(result.peers);
    f["recordCount"] = static_cast<int64_t>(records_.size() + result.records.size());
    f["queriedPeers"] = result.queriedPeers;
    f["successfulResponses"] = result.successfulResponses;
    f["failedResponses"] = result.failedResponses;
    f["rejectedPeers"] = result.rejectedPeers;
    f["rejectedRecords"] = result.rejectedRecords;
    f["localReadFailed"] = result.localReadFailed;
    f["truncatedResponses"] = result.truncatedResponses;
    f["limited"] = result.limited;
    f["exhausted"] = result.exhausted;
    f["degraded"] = result.degraded;
    base::Diagnostic("dht_lookup_complete", f);
  }

  const LookupParts parts_;
  const DHTLookupConfig& cfg_;
  // Kept apart from budget_ so that Execute can tell a caller who gave up from a budget that ran
  // out.
  const Context parent_;
  Context ctx_;  // carries the lookup's trace id when diagnostics are on
  Context budget_;
  const bool recordMode_;
  const MeshTime now_;
  const int64_t nowMs_;
  const std::string key_;
  const std::string type_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Null when the context carries no observer, and left null in node lookups.
  const DHTVerifiedRecordObserver* observer_ = nullptr;
  std::vector<RoutingPeer> healthySeeds_;
  std::vector<RoutingPeer> anySeeds_;
  CandidateSet candidates_;
  // Set once the full seed list has been used, which limits widening to one time per lookup.
  bool widened_ = false;
  std::set<std::string> queried_;
  std::set<std::string> failed_;
  std::map<std::string, DHTRecord> records_;  // by value hash, all of HighestVersion
};

}  // namespace

// Cuts the trimmed, lower-cased id to 16 characters for labels; a blank id becomes "unknown". The
// short form is not meant for looking a node up.
std::string ShortDHTNodeID(std::string_view nodeID) {
  std::string id = TrimLower(nodeID);
  if (id.empty()) return "unknown";
  return id.substr(0, 16);
}

// The observer is called on the thread that runs the lookup, between incoming answers, so a slow
// one eats into the lookup's budget.
Context WithDHTVerifiedRecordObserver(const Context& ctx, DHTVerifiedRecordObserver observer) {
  return ctx.WithValue<DHTVerifiedRecordObserver>(kVerifiedRecordObserverKey, std::move(observer));
}

const DHTVerifiedRecordObserver* DHTVerifiedRecordObserverOf(const Context& ctx) {
  return ctx.Value<DHTVerifiedRecordObserver>(kVerifiedRecordObserverKey);
}

// Turns a reported advertisement into a routing peer by way of the catalog: it is validated and
// stored, read back as a valid record, and checked for mesh support. The advertisement may
// therefore remain in the catalog even if the peer is refused afterwards.
Result<RoutingPeer> CatalogDHTCandidateAdmission::AdmitDHTCandidate(const Context& ctx,
                                                                    const DHTPeerCandidate& candidate,
                                                                    const RoutingPeer& source, MeshTime now) {
  if (!writer_ || !reader_) return Fail(Error("DiscoveryCatalog is required for DHT candidate admission"));
  const MeshTime at = MeshNowOr(now);
  AdvertisementValidationOptions options = validation_;
  // The configured options are copied and given this call's time, so validation and storage judge
  // by the same instant.
  options.now = at;
  const RelayAdvertisement& ad = candidate.advertisement;
  CatalogMergeResult merged =
      QEL_TRY(writer_->UpsertAdvertisement(ctx, ad, "dht:" + ShortDHTNodeID(source.nodeID), options, at));
  if (merged.disposition == CatalogMergeDisposition::kConflict) {
    return Fail(Error("DHT candidate conflicts with the current relay advertisement"));
  }
  // Reads the record back because the catalog may hold something other than what was just
  // reported; the capability checks below apply to the stored advertisement.
  auto record = QEL_TRY(reader_->GetValid(ctx, ad.nodeId, at));
  if (!record) return Fail(Error("DHT candidate is not present as a valid catalog record"));
  const RelayAdvertisement& stored = record->advertisement;
  const auto& protocols = stored.capabilities.protocols;
  if (!stored.capabilities.meshRouting ||
      std::find(protocols.begin(), protocols.end(), kMeshProtocolV1) == protocols.end()) {
    return Fail(Error("DHT candidate does not advertise compatible mesh routing"));
  }
  // Built from what the catalog holds, never from the report.
  RoutingPeer peer;
  peer.nodeID = stored.nodeId;
  peer.recordHash = record->recordHash;
  peer.seq = stored.seq;
  peer.expiresAt = stored.expiresAt;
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
  // Zero means "use the default". k must be settled first, as two other defaults derive from it: k
  // 0 becomes 20, giving 80 queries and 20 peers per answer, while k 8 gives 32 and 8.
  if (c.k == 0) c.k = 20;
  if (c.alpha == 0) c.alpha = 3;
  if (c.maxQueries == 0) c.maxQueries = 4 * c.k;
  if (c.maxResponsePeers == 0) c.maxResponsePeers = c.k;
  if (c.maxResponseRecords == 0) c.maxResponseRecords = 16;
  if (c.peerTimeout <= std::chrono::nanoseconds::zero()) c.peerTimeout = std::chrono::seconds(10);
  // The ranges are checked after the defaults, so derived values are covered too: k 1 with alpha 5
  // and no maxQueries derives 4 queries, which is refused as less than alpha. Negative counts also
  // end here, whereas a negative timeout has already become ten seconds.
  if (c.k < 1 || c.k > 256) return Fail(Error("DHT k must be between 1 and 256"));
  if (c.alpha < 1 || c.alpha > 32) return Fail(Error("DHT alpha must be between 1 and 32"));
  if (c.maxQueries < c.alpha || c.maxQueries > 4096) {
    return Fail(Error("DHT max queries must be bounded and at least alpha"));
  }
  if (c.maxResponsePeers < 1 || c.maxResponsePeers > 256) {
    return Fail(Error("DHT response peer limit must be between 1 and 256"));
  }
  if (c.maxResponseRecords < 1 || c.maxResponseRecords > 64) {
    return Fail(Error("DHT response record limit must be between 1 and 64"));
  }
  if (c.peerTimeout > std::chrono::minutes(1)) return Fail(Error("DHT peer query timeout cannot exceed one minute"));
  std::shared_ptr<DHTLookup> l(new DHTLookup());
  l->table_ = std::move(table);
  l->client_ = std::move(client);
  l->admission_ = std::move(admission);
  // The verifier and the local reader may be null: only FindRecord insists on a verifier, and
  // without a reader the local step is skipped.
  l->verifier_ = std::move(verifier);
  l->local_ = std::move(local);
  l->config_ = c;
  return l;
}

Result<DHTLookupResult> DHTLookup::FindNode(const Context& ctx, std::string_view targetKey, MeshTime now) {
  // The empty record type is what selects node mode in LookupRun.
  return run(ctx, {}, targetKey, now);
}

Result<DHTLookupResult> DHTLookup::FindRecord(const Context& ctx, std::string_view recordType, std::string_view key,
                                              MeshTime now) {
  // The type is checked first because run would take an empty one for a node lookup.
  QEL_CHECK(ValidateDHTRecordType(recordType));
  if (!verifier_) return Fail(Error("DHT record verifier is required for find-record"));
  return run(ctx, recordType, key, now);
}

Result<DHTLookupResult> DHTLookup::run(const Context& parent, std::string_view recordType, std::string_view key,
                                       MeshTime at) {
  if (!table_ || !client_ || !admission_) return Fail(ErrDHTLookupNotInitialized);
  // Record keys go through the same decoding as node ids, since distance is measured between the
  // two.
  auto keyBytes = DecodeNodeID(key);
  if (!keyBytes) return Fail(ErrDHTLookupKey);
  // A context that has already ended fails here, before any diagnostic line is written or any peer
  // is asked.
  if (auto err = parent.Err()) return Fail(*err);
  LookupRun lookup({*table_, *client_, *admission_, verifier_.get(), local_.get(), config_}, parent, recordType, key,
                   *keyBytes, MeshNowOr(at));
  QEL_CHECK(lookup.Execute());
  // Moved explicitly because a member of a local object is not moved on return by itself.
  return std::move(lookup.result);
}

}  // namespace qel::mesh::dht
