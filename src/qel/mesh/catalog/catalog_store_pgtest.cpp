/*
 * Tests the catalog store's merge path against a real PostgreSQL database. Each fixture test signs
 * advertisements, merges them under a source label at a chosen time, then reads the tables back
 * with plain SQL, so both the returned disposition and the stored rows are checked. The thread
 * running through them is the generation counter: it moves when a change is added to the history
 * and stays put for stale, conflicting and plain duplicate input. A scripted admission object
 * replaces endpoint probing where admission matters. The last test works without the fixture: it
 * builds tables in an older shape, upgrades them and opens a store on them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/catalog/catalog_pgtest_fixture.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using catalogtest::At;
using catalogtest::kHour;
using catalogtest::kNow;
using D = CatalogMergeDisposition;

// A span of generations in which one payload was current. `from` is included and `to` is not; an
// empty `to` marks the version still open. For example {1, 3} followed by {3, empty} means the
// first payload held at generations 1 and 2.
struct VersionRow {
  int64_t from = 0;
  std::optional<int64_t> to;
  int64_t seq = 0;
  std::string hash;
  bool operator==(const VersionRow&) const = default;
};

// One entry of the change log. A "remove" entry carries the seq and hash of the record that went
// away, so it can be compared in full just like an "upsert".
struct ChangeRow {
  int64_t generation = 0;
  std::string node;
  std::string kind;
  int64_t seq = 0;
  std::string hash;
  int64_t at = 0;
  bool operator==(const ChangeRow&) const = default;
};

// The current row of one relay. `signature` is taken out of the stored advertisement JSON, which
// lets a test tell which of two signatures over one payload was kept.
struct RecordRow {
  int64_t seq = 0;
  std::string hash;
  std::vector<std::string> sources;
  int64_t firstSeen = 0;
  int64_t lastSeen = 0;
  int64_t expires = 0;
  int64_t generation = 0;
  std::string signature;
};

// One disputed payload as reported by one source. `detected` stays at the first sighting, while
// `lastDetected` and `occurrences` move with each repeat.
struct ConflictRow {
  int64_t seq = 0;
  std::string existing;
  std::string incoming;
  std::string source;
  int64_t detected = 0;
  int64_t lastDetected = 0;
  int64_t occurrences = 0;
};

struct EndpointRow {
  bool admitted = false;
  int64_t failures = 0;
  int64_t rank = 0;
  int64_t updated = 0;
};

// Admission with a scripted answer: Check returns `failure` if it is set and otherwise `admit`,
// whatever endpoints the advertisement lists. An empty `admit` is a success that admits nothing,
// which the merge reports as kUnavailable. The counters have no lock, so use it from one thread.
class FakeAdmission final : public CatalogEndpointAdmission {
 public:
  FakeAdmission(std::string local, bool deferred) : local_(std::move(local)), deferred_(deferred) {}
  const std::string& LocalNodeID() const override { return local_; }
  bool Deferred() const override { return deferred_; }
  Result<std::vector<std::string>> Check(const Context&, CatalogStore&, const RelayAdvertisement& ad) override {
    // Counted before the failure branch, so a check that fails still shows up in `checks` and
    // `checked`.
    ++checks;
    checked.push_back(ad.nodeId);
    if (failure) return Fail(*failure);
    return admit;
  }
  void CloseIdleConnections() override { ++closed; }

  std::vector<std::string> admit;
  std::optional<Error> failure;
  int checks = 0;
  int closed = 0;
  std::vector<std::string> checked;

 private:
  std::string local_;
  // When true, an ordinary upsert of another relay's advertisement goes to the handler given to
  // SetDeferredAdmission instead of Check. UpsertReachableAdvertisement calls Check either way.
  bool deferred_;
};

// The row readers below query the pool directly instead of asking the store, so they show what was
// committed. They record a failed query with EXPECT and return an empty value, so a test runs on
// after it and may report follow-on failures.
class CatalogStorePgTest : public catalogtest::CatalogPgTest {
 protected:
  // Opens a further store on the same pool and clock, to act as a second process on the same
  // database. Returns null after recording a failure, so callers that need the store must check
  // it.
  std::shared_ptr<CatalogStore> NewStore() {
    auto store = CatalogStore::Create(PoolPtr(), clock_);
    EXPECT_TRUE(store) << store.error().Text();
    return store ? *store : nullptr;
  }

  // Keys are random, so node ids differ from run to run and a test must not depend on how two of
  // them sort.
  static unsea::SigningIdentity NewIdentity() {
    auto pair = unsea::GenerateRandomPair();
    EXPECT_TRUE(pair);
    return *unsea::SigningIdentity::Create(pair->pub, pair->priv);
  }

  // A different payload for each variant at one seq.
  static RelayAdvertisement Ad(const unsea::SigningIdentity& id, uint64_t seq, int variant = 0,
                               std::vector<std::string> urls = {}, std::string scope = "public") {
    RelayAdvertisementPayload p;
    p.scope = scope;
    // The host name is built from the node id, so advertisements of different relays normally list
    // different endpoints, while those of one relay share the same URL at every seq.
    if (urls.empty()) urls = {"https://relay-" + id.NodeID().substr(0, 8) + ".example.com"};
    // Priorities fall in list order: for {u1, u2}, u1 gets 10 and u2 gets 9.
    int64_t priority = 10;
    for (const auto& u : urls) p.endpoints.push_back({u, "", priority--});
    p.capabilities.catalogMode = "full";
    // Any scope but "public" switches these two capabilities off; the refusal test uses
    // "local-development" this way.
    p.capabilities.meshRouting = scope == "public";
    p.capabilities.discoveryProvider = scope == "public";
    p.capabilities.protocols = {"qel-mesh/1"};
    p.seq = seq;
    // The variant shifts the issue time by that many milliseconds, enough to change the payload
    // hash while seq stays the same: Ad(a, 2) and Ad(a, 2, 1) conflict. Equal arguments give an
    // equal payload, and tests rely on that when they call Ad again to produce a duplicate.
    p.issuedAt = kNow + variant;
    p.expiresAt = kNow + 24 * kHour;
    auto ad = NewRelayAdvertisement(id, p);
    EXPECT_TRUE(ad) << ad.error().Text();
    return *ad;
  }

  static AdvertisementValidationOptions Opts() {
    AdvertisementValidationOptions o;
    o.endpointPolicy.resolver = std::make_shared<IdentityEndpointResolver>();
    return o;
  }

  // Returns the raw result, for tests that expect a refusal or kUnavailable. `atMs` is the merge's
  // own idea of now: it sets the stored times and is used to judge the issue time, so tests move
  // time by passing another value. A null `store` means the fixture's own.
  Result<CatalogMergeResult> Merge(const RelayAdvertisement& ad, std::string_view label, int64_t atMs,
                                   CatalogStore* store = nullptr) {
    return (store ? store : store_.get())->UpsertAdvertisement(ctx_, ad, label, Opts(), At(atMs));
  }

  // For merges that must succeed. The result is handed back so the caller can check the
  // generation; after a failure it is a default value and the test goes on.
  CatalogMergeResult MustMerge(const RelayAdvertisement& ad, std::string_view label, int64_t atMs, D want) {
    auto r = Merge(ad, label, atMs);
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    // Compared by wire name, so a mismatch prints readable words.
    EXPECT_EQ(CatalogMergeDispositionToWire(r->disposition), CatalogMergeDispositionToWire(want));
    // The result carries the hash of the incoming advertisement, also when it was stale or in
    // conflict and something else stays stored. kUnavailable has an empty hash, so such merges go
    // through Merge instead.
    EXPECT_EQ(r->recordHash, *CatalogRecordHash(ad));
    return *r;
  }

  // Removal runs inside a transaction owned by the caller, so nothing is visible to the readers
  // until the commit here. A failed ASSERT leaves only this helper, not the calling test.
  void Remove(const std::string& node, int64_t atMs) {
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    // The lock is bound to the transaction: it is held across the removal and released by the
    // commit, with no unlock call.
    ASSERT_TRUE(tx->AdvisoryXactLockText(ctx_, node, 0));
    auto st = store_->RemoveCatalogRecord(ctx_, *tx, node, atMs);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(tx->Commit(ctx_));
  }

  // An empty result means that the relay has no current record, as after Remove. Expiry plays no
  // part in the query.
  std::optional<RecordRow> Record(const std::string& node) {
    auto rows = pool().Query(ctx_,
                             "SELECT seq, record_hash, sources::text, first_seen_at, last_seen_at, expires_at, "
                             "generation, advertisement->>'signature' FROM mesh_catalog_records WHERE node_id = $1",
                             {node});
    EXPECT_TRUE(rows);
    if (!rows || rows->Empty()) return std::nullopt;
    auto r = (*rows)[0];
    RecordRow out{r.Int(0), std::string(r.Text(1)), {}, r.Int(3), r.Int(4), r.Int(5), r.Int(6), std::string(r.Text(7))};
    // The order of the JSON array is kept, and tests compare it element by element. They expect
    // sorted labels: "anti-entropy:peer" stands before "self" although "self" arrived first.
    EXPECT_TRUE(base::DecodeJSONLenient(r.Text(2), out.sources));
    return out;
  }

  // Sorted by starting generation, so back() is the newest version.
  std::vector<VersionRow> Versions(const std::string& node) {
    auto rows =
        pool().Query(ctx_,
                     "SELECT from_generation, to_generation, seq, record_hash FROM mesh_catalog_record_versions "
                     "WHERE node_id = $1 ORDER BY from_generation",
                     {node});
    EXPECT_TRUE(rows);
    std::vector<VersionRow> out;
    // Testing `rows` in the loop condition turns a failed query into an empty list instead of a
    // bad dereference.
    for (int i = 0; rows && i < rows->Size(); ++i) {
      auto r = (*rows)[i];
      // OptInt keeps SQL NULL apart from a number, which is how an open version is recognised.
      out.push_back({r.Int(0), r.OptInt(1), r.Int(2), std::string(r.Text(3))});
    }
    return out;
  }

  // Reads the log of the whole catalog, not of one relay, so back() is the latest change whoever
  // caused it.
  std::vector<ChangeRow> Changes() {
    auto rows = pool().Query(ctx_,
                             "SELECT generation, node_id, change_kind, seq, record_hash, changed_at "
                             "FROM mesh_catalog_changes ORDER BY generation");
    EXPECT_TRUE(rows);
    std::vector<ChangeRow> out;
    for (int i = 0; rows && i < rows->Size(); ++i) {
      auto r = (*rows)[i];
      out.push_back(
          {r.Int(0), std::string(r.Text(1)), std::string(r.Text(2)), r.Int(3), std::string(r.Text(4)), r.Int(5)});
    }
    return out;
  }

  // The highest accepted seq of a relay with its hash. The row outlives the record, which is how
  // an old advertisement is still recognised after a removal.
  std::optional<std::pair<int64_t, std::string>> Watermark(const std::string& node) {
    auto rows = pool().Query(ctx_, "SELECT seq, record_hash FROM mesh_catalog_watermarks WHERE node_id = $1", {node});
    EXPECT_TRUE(rows);
    if (!rows || rows->Empty()) return std::nullopt;
    return std::make_pair((*rows)[0].Int(0), std::string((*rows)[0].Text(1)));
  }

  // Ordered by id, so rows come in the order in which the conflicts were first stored; a repeat
  // changes its row in place.
  std::vector<ConflictRow> Conflicts(const std::string& node) {
    auto rows = pool().Query(ctx_,
                             "SELECT seq, existing_hash, incoming_hash, source, detected_at, last_detected_at, "
                             "occurrences FROM mesh_catalog_conflicts WHERE node_id = $1 ORDER BY id",
                             {node});
    EXPECT_TRUE(rows);
    std::vector<ConflictRow> out;
    for (int i = 0; rows && i < rows->Size(); ++i) {
      auto r = (*rows)[i];
      out.push_back({r.Int(0), std::string(r.Text(1)), std::string(r.Text(2)), std::string(r.Text(3)), r.Int(4),
                     r.Int(5), r.Int(6)});
    }
    return out;
  }

  // Keyed by URL. Indexing the map with an absent URL creates a row with admitted = false, so a
  // test that means to prove a row is there, or is gone, has to check size() or contains() first.
  std::map<std::string, EndpointRow> Endpoints(const std::string& node) {
    auto rows = pool().Query(ctx_,
                             "SELECT endpoint, admitted, failures, rank, updated_at FROM mesh_discovery_endpoints "
                             "WHERE node_id = $1",
                             {node});
    EXPECT_TRUE(rows);
    std::map<std::string, EndpointRow> out;
    for (int i = 0; rows && i < rows->Size(); ++i) {
      auto r = (*rows)[i];
      out[std::string(r.Text(0))] = {r.Bool(1), r.Int(2), r.Int(3), r.Int(4)};
    }
    return out;
  }

  // For tests in which the state row is valid. Those that damage it call store_->State directly to
  // look at the error.
  CatalogState State() {
    auto s = store_->State(ctx_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : CatalogState{};
  }

  // Every table the merge writes, as one comparable text.
  std::string Dump() {
    // Meant for comparing two dumps, not for parsing: concat_ws skips NULL, so an open version or
    // an empty table leaves no mark. Each string_agg has its own ORDER BY, since otherwise equal
    // tables could give different text. Some columns are not included, among them expires_at and
    // the endpoints' updated_at, so a change there does not show.
    auto rows = pool().Query(ctx_, R"(SELECT concat_ws('|',
      (SELECT string_agg(concat_ws(',', node_id, seq, record_hash, sources::text, first_seen_at, last_seen_at,
                                   generation, advertisement::text), ';' ORDER BY node_id) FROM mesh_catalog_records),
      (SELECT string_agg(concat_ws(',', node_id, from_generation, to_generation, seq), ';'
                         ORDER BY node_id, from_generation) FROM mesh_catalog_record_versions),
      (SELECT string_agg(concat_ws(',', generation, node_id, change_kind), ';' ORDER BY generation)
         FROM mesh_catalog_changes),
      (SELECT string_agg(concat_ws(',', node_id, seq, record_hash, updated_at), ';' ORDER BY node_id)
         FROM mesh_catalog_watermarks),
      (SELECT string_agg(concat_ws(',', id, occurrences, last_detected_at), ';' ORDER BY id)
         FROM mesh_catalog_conflicts),
      (SELECT string_agg(concat_ws(',', node_id, endpoint, admitted, failures, rank), ';' ORDER BY node_id, endpoint)
         FROM mesh_discovery_endpoints),
      (SELECT concat_ws(',', instance_id, current_generation, retained_from_generation) FROM mesh_catalog_state)))");
    EXPECT_TRUE(rows);
    return rows ? std::string((*rows)[0].Text(0)) : "";
  }
};

// An insert writes the record, version, change and watermark under one new generation. A duplicate
// refreshes last_seen_at and the source set, and leaves the history as it is.
TEST_F(CatalogStorePgTest, FirstInsertThenDuplicateFromAnotherLabel) {
  unsea::SigningIdentity a = NewIdentity();
  RelayAdvertisement ad = Ad(a, 3);
  const std::string hash = *CatalogRecordHash(ad);
  const std::string node = a.NodeID();

  // An empty catalog stands at generation 0 and the first change takes 1, so 0 in a merge result
  // can mean that no new generation is reported.
  EXPECT_EQ(State().currentGeneration, 0);
  EXPECT_EQ(MustMerge(ad, "self", kNow + 5, D::kInserted).generation, 1);
  auto rec = Record(node);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->seq, 3);
  EXPECT_EQ(rec->hash, hash);
  EXPECT_EQ(rec->sources, (std::vector<std::string>{"self"}));
  EXPECT_EQ(rec->firstSeen, kNow + 5);
  EXPECT_EQ(rec->lastSeen, kNow + 5);
  EXPECT_EQ(rec->expires, ad.expiresAt);
  EXPECT_EQ(rec->generation, 1);
  EXPECT_EQ(Versions(node), (std::vector<VersionRow>{{1, std::nullopt, 3, hash}}));
  EXPECT_EQ(Changes(), (std::vector<ChangeRow>{{1, node, "upsert", 3, hash, kNow + 5}}));
  EXPECT_EQ(Watermark(node), std::make_pair(int64_t{3}, hash));
  EXPECT_EQ(State().currentGeneration, 1);

  // The stored advertisement reads back whole, with its signature.
  auto got = store_->GetValid(ctx_, node, {});
  // Two layers: the outer one says that the lookup worked, the inner one that a record was found.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->advertisement, ad);

  auto dup = MustMerge(ad, "anti-entropy:peer", kNow + 9, D::kDuplicate);
  EXPECT_EQ(dup.generation, 0);
  rec = Record(node);
  EXPECT_EQ(rec->sources, (std::vector<std::string>{"anti-entropy:peer", "self"}));
  EXPECT_EQ(rec->lastSeen, kNow + 9);
  EXPECT_EQ(rec->firstSeen, kNow + 5);
  EXPECT_EQ(State().currentGeneration, 1);
  EXPECT_EQ(Changes().size(), 1u);
  EXPECT_EQ(Versions(node).size(), 1u);
}

// The record hash covers the payload without its signature, so signing again cannot produce a
// conflict or an update.
TEST_F(CatalogStorePgTest, NewSignatureOfSamePayloadIsDuplicateAndKeepsStoredSignature) {
  unsea::SigningIdentity a = NewIdentity();
  RelayAdvertisement ad = Ad(a, 1);
  MustMerge(ad, "self", kNow, D::kInserted);
  RelayAdvertisement resigned = ad;
  // Viewing the advertisement as its payload type keeps the old signature out of what is signed.
  const RelayAdvertisementPayload& payload = ad;
  resigned.signature = *a.Sign(kRelayAdvertisementDomain, payload);
  // Were both signatures equal, the check at the end would hold whichever one was stored.
  ASSERT_NE(resigned.signature, ad.signature);
  MustMerge(resigned, "gossip:x", kNow + 1, D::kDuplicate);
  EXPECT_EQ(Record(a.NodeID())->signature, ad.signature);
}

// Seq and generation count different things: here relay a goes from seq 1 to 7 while its record
// goes from generation 1 to 3.
TEST_F(CatalogStorePgTest, HigherSeqUpdatesAndClosesThePreviousVersion) {
  unsea::SigningIdentity a = NewIdentity();
  unsea::SigningIdentity b = NewIdentity();
  RelayAdvertisement v1 = Ad(a, 1);
  RelayAdvertisement v2 = Ad(a, 7);
  const std::string node = a.NodeID();
  MustMerge(v1, "self", kNow, D::kInserted);
  MustMerge(Ad(b, 1), "self", kNow, D::kInserted);  // generation 2 belongs to another relay
  auto up = MustMerge(v2, "gossip:peer", kNow + 100, D::kUpdated);
  EXPECT_EQ(up.generation, 3);

  auto rec = Record(node);
  EXPECT_EQ(rec->seq, 7);
  EXPECT_EQ(rec->firstSeen, kNow);
  EXPECT_EQ(rec->lastSeen, kNow + 100);
  EXPECT_EQ(rec->generation, 3);
  EXPECT_EQ(rec->sources, (std::vector<std::string>{"gossip:peer", "self"}));
  // The old version ends at 3, where its successor starts, and not at 2, which only changed the
  // other relay. That leaves no generation between 1 and 3 without a version of this relay.
  EXPECT_EQ(Versions(node),
            (std::vector<VersionRow>{{1, 3, 1, *CatalogRecordHash(v1)}, {3, std::nullopt, 7, *CatalogRecordHash(v2)}}));
  EXPECT_EQ(Watermark(node), std::make_pair(int64_t{7}, *CatalogRecordHash(v2)));
  EXPECT_EQ(Changes().back(), (ChangeRow{3, node, "upsert", 7, *CatalogRecordHash(v2), kNow + 100}));
}

// Stale input is the one outcome on a held record that does not even refresh it, which is why
// whole dumps are compared.
TEST_F(CatalogStorePgTest, LowerSeqIsStaleAndWritesNothing) {
  unsea::SigningIdentity a = NewIdentity();
  MustMerge(Ad(a, 5), "self", kNow, D::kInserted);
  const std::string before = Dump();
  auto stale = MustMerge(Ad(a, 4), "gossip:x", kNow + 50, D::kStale);
  EXPECT_EQ(stale.generation, 0);
  EXPECT_EQ(Dump(), before);  // not even last_seen_at

  // Also after the record was removed: the watermark remembers.
  Remove(a.NodeID(), kNow + 60);
  // A new baseline is needed, because the removal itself changed the tables and took a generation.
  const std::string removed = Dump();
  MustMerge(Ad(a, 4), "gossip:x", kNow + 70, D::kStale);
  EXPECT_EQ(Dump(), removed);
}

// Two payloads under one seq cannot both be right to the catalog, so the one accepted first stays
// untouched and the other is only recorded. Repeats are counted per source label.
TEST_F(CatalogStorePgTest, SameSeqOtherPayloadIsConflictCountedPerLabel) {
  unsea::SigningIdentity a = NewIdentity();
  RelayAdvertisement held = Ad(a, 2);
  RelayAdvertisement other = Ad(a, 2, /*variant=*/1);
  const std::string node = a.NodeID();
  MustMerge(held, "self", kNow, D::kInserted);
  auto before = Record(node);

  EXPECT_EQ(MustMerge(other, "gossip:x", kNow + 10, D::kConflict).generation, 0);
  EXPECT_EQ(Record(node)->lastSeen, before->lastSeen);
  EXPECT_EQ(Record(node)->hash, before->hash);
  auto conflicts = Conflicts(node);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].seq, 2);
  EXPECT_EQ(conflicts[0].existing, *CatalogRecordHash(held));
  EXPECT_EQ(conflicts[0].incoming, *CatalogRecordHash(other));
  EXPECT_EQ(conflicts[0].source, "gossip:x");
  EXPECT_EQ(conflicts[0].detected, kNow + 10);
  EXPECT_EQ(conflicts[0].lastDetected, kNow + 10);
  EXPECT_EQ(conflicts[0].occurrences, 1);

  // The label is trimmed before the conflict row is looked up, so this counts as a second sighting
  // from "gossip:x" and not as a new source.
  MustMerge(other, " gossip:x ", kNow + 20, D::kConflict);
  conflicts = Conflicts(node);
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].occurrences, 2);
  EXPECT_EQ(conflicts[0].detected, kNow + 10);
  EXPECT_EQ(conflicts[0].lastDetected, kNow + 20);

  // Same payload from another source: a second row, while the count of the first stays its own.
  MustMerge(other, "dht:0123456789abcdef", kNow + 30, D::kConflict);
  EXPECT_EQ(Conflicts(node).size(), 2u);
  EXPECT_EQ(State().currentGeneration, 1);
  EXPECT_EQ(Changes().size(), 1u);
}

// A removal takes a generation and closes the open version but leaves the watermark. What comes
// back later is judged against that watermark: equal seq and hash is an insert, a higher seq is an
// update.
TEST_F(CatalogStorePgTest, RemovedRecordComesBackAtOrAboveItsWatermark) {
  unsea::SigningIdentity a = NewIdentity();
  RelayAdvertisement v3 = Ad(a, 3);
  const std::string node = a.NodeID();
  MustMerge(v3, "self", kNow, D::kInserted);
  MustMerge(v3, "gossip:x", kNow + 1, D::kDuplicate);
  Remove(node, kNow + 10);
  EXPECT_FALSE(Record(node));
  EXPECT_EQ(Versions(node), (std::vector<VersionRow>{{1, 2, 3, *CatalogRecordHash(v3)}}));
  EXPECT_EQ(Changes().back(), (ChangeRow{2, node, "remove", 3, *CatalogRecordHash(v3), kNow + 10}));
  EXPECT_EQ(Watermark(node), std::make_pair(int64_t{3}, *CatalogRecordHash(v3)));
  // Removing what is not there does nothing.
  Remove(node, kNow + 11);
  // Still 2: one for the insert and one for the first removal. The second removal took none.
  EXPECT_EQ(State().currentGeneration, 2);

  // The watermark's own advertisement is inserted anew, from scratch.
  EXPECT_EQ(MustMerge(v3, "discovery:abc", kNow + 20, D::kInserted).generation, 3);
  auto rec = Record(node);
  EXPECT_EQ(rec->sources, (std::vector<std::string>{"discovery:abc"}));
  EXPECT_EQ(rec->firstSeen, kNow + 20);
  EXPECT_EQ(Versions(node).back(), (VersionRow{3, std::nullopt, 3, *CatalogRecordHash(v3)}));

  // A higher seq after a removal is "updated" and has nothing to close.
  Remove(node, kNow + 30);
  RelayAdvertisement v4 = Ad(a, 4);
  // The second removal took generation 4, so this update gets 5.
  EXPECT_EQ(MustMerge(v4, "self", kNow + 40, D::kUpdated).generation, 5);
  // The gaps are the times the relay was absent: no version covers generation 2 or 4. Compare an
  // update, where one version ends exactly where the next begins.
  EXPECT_EQ(Versions(node), (std::vector<VersionRow>{{1, 2, 3, *CatalogRecordHash(v3)},
                                                     {3, 4, 3, *CatalogRecordHash(v3)},
                                                     {5, std::nullopt, 4, *CatalogRecordHash(v4)}}));
  EXPECT_EQ(Record(node)->sources, (std::vector<std::string>{"self"}));
}

TEST_F(CatalogStorePgTest, SourceSetKeepsAtMost32Labels) {
  unsea::SigningIdentity a = NewIdentity();
  RelayAdvertisement ad = Ad(a, 1);
  MustMerge(ad, "l00", kNow, D::kInserted);
  // "l00" above plus "l01" to "l31" make exactly 32 labels, so the set is full when the loop ends.
  for (int i = 1; i < 32; ++i) MustMerge(ad, fmt::format("l{:02}", i), kNow + i, D::kDuplicate);
  EXPECT_EQ(Record(a.NodeID())->sources.size(), 32u);
  // With the set full, the merge still succeeds and refreshes last_seen_at; the new label is
  // dropped and no held one is pushed out for it.
  MustMerge(ad, "overflow", kNow + 40, D::kDuplicate);
  auto rec = Record(a.NodeID());
  EXPECT_EQ(rec->sources.size(), 32u);
  EXPECT_EQ(std::count(rec->sources.begin(), rec->sources.end(), "overflow"), 0);
  EXPECT_EQ(rec->lastSeen, kNow + 40);
  // Also when an update brings the new label.
  MustMerge(Ad(a, 2), "overflow", kNow + 50, D::kUpdated);
  EXPECT_EQ(Record(a.NodeID())->sources.size(), 32u);
}

// One dump taken before all attempts is compared after the last one, so a write by any of them
// would show.
TEST_F(CatalogStorePgTest, RefusalsWriteNothing) {
  unsea::SigningIdentity a = NewIdentity();
  const std::string before = Dump();

  // The four cases are an empty label, a bad first character, a space inside, and 129 characters,
  // one more than the limit.
  for (const std::string& label : {std::string(), std::string("-x"), std::string("a b"), std::string(129, 'a')}) {
    auto r = Merge(Ad(a, 1), label, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "catalog source must be a bounded opaque label");
  }
  auto local = Merge(Ad(a, 1, 0, {"https://localhost:8443"}, "local-development"), "self", kNow);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Text(), "only public relay advertisements may enter DiscoveryCatalog");

  RelayAdvertisement forged = Ad(a, 1);
  // Changing seq after signing leaves a signature that no longer fits the payload.
  forged.seq = 2;
  auto bad = Merge(forged, "self", kNow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "validate relay advertisement: invalid relay advertisement signature");
  // Is() finds the underlying error although the message has gained a prefix, so callers can test
  // for it without comparing text.
  EXPECT_TRUE(bad.error().Is(ErrRelayAdvertisementSignature));

  // Issued after now plus the skew: validated at the merge's own time.
  auto future = Merge(Ad(a, 1), "self", kNow - 6 * 60 * 1000);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().Text(),
            "validate relay advertisement: relay advertisement issue time is too far in the future");

  EXPECT_EQ(Dump(), before);
  // A label of 128 characters is fine, and surrounding space is not stored.
  MustMerge(Ad(a, 1), std::string(128, 'a'), kNow, D::kInserted);
  MustMerge(Ad(a, 1), "  self\t", kNow, D::kDuplicate);
  EXPECT_EQ(Record(a.NodeID())->sources, (std::vector<std::string>{std::string(128, 'a'), "self"}));
}

// A watermark may not lag behind the record it belongs to, nor name another hash at the same seq.
// When it does, the merge stops instead of picking a disposition.
TEST_F(CatalogStorePgTest, WatermarkBehindRecordFailsEveryMerge) {
  unsea::SigningIdentity a = NewIdentity();
  MustMerge(Ad(a, 5), "self", kNow, D::kInserted);
  Exec("UPDATE mesh_catalog_watermarks SET seq = 4 WHERE node_id = $1", {a.NodeID()});
  const std::string before = Dump();
  // Seq 3 would be stale, 5 a duplicate and 6 an update. All three get the same error, so
  // consistency is checked before the incoming seq is classified.
  for (uint64_t seq : {3u, 5u, 6u}) {
    auto r = Merge(Ad(a, seq), "self", kNow + 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "catalog watermark is inconsistent with current record");
  }
  // Same seq, another hash: inconsistent too.
  Exec("UPDATE mesh_catalog_watermarks SET seq = 5, record_hash = $2 WHERE node_id = $1",
       {a.NodeID(), std::string(64, 'e')});
  EXPECT_FALSE(Merge(Ad(a, 6), "self", kNow + 1));
  // Puts back the exact watermark that was in place when `before` was taken, so the last
  // comparison shows only what the merges did.
  Exec(
      "UPDATE mesh_catalog_watermarks SET seq = 4, record_hash = (SELECT record_hash FROM mesh_catalog_records "
      "WHERE node_id = $1) WHERE node_id = $1",
      {a.NodeID()});
  EXPECT_EQ(Dump(), before);
}

// A store remembers the instance id it was opened with. When the state row carries another, it
// must not hand out generations, as they would belong to a different history.
TEST_F(CatalogStorePgTest, ForeignInstanceBlocksOnlyMergesThatNeedAGeneration) {
  unsea::SigningIdentity a = NewIdentity();
  unsea::SigningIdentity b = NewIdentity();
  MustMerge(Ad(a, 2), "self", kNow, D::kInserted);
  Exec("UPDATE mesh_catalog_state SET instance_id = $1", {std::string(32, 'f')});

  // Seq 3 of relay a would be an update and relay b's first advertisement an insert, the two
  // outcomes that need a generation.
  for (const auto& ad : {Ad(a, 3), Ad(b, 1)}) {
    auto r = Merge(ad, "self", kNow + 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "catalog snapshot reset required");
    EXPECT_TRUE(r.error().Is(ErrCatalogSnapshotResetRequired));
  }
  // These three need no generation and still work; the duplicate even writes its label to the
  // record.
  MustMerge(Ad(a, 1), "self", kNow + 2, D::kStale);
  MustMerge(Ad(a, 2, 1), "self", kNow + 3, D::kConflict);
  MustMerge(Ad(a, 2), "gossip:y", kNow + 4, D::kDuplicate);
  EXPECT_EQ(Record(a.NodeID())->sources, (std::vector<std::string>{"gossip:y", "self"}));

  // A malformed instance id is refused the same way.
  Exec("UPDATE mesh_catalog_state SET instance_id = 'not-hex'");
  auto r = Merge(Ad(b, 1), "self", kNow + 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCatalogSnapshotResetRequired));
}

// A second store adopts the instance id found in the state row instead of making its own.
TEST_F(CatalogStorePgTest, StateRowIsCheckedAndSharedByStores) {
  auto second = NewStore();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->InstanceID(), store_->InstanceID());
  EXPECT_TRUE(unsea::IsCatalogInstanceID(store_->InstanceID()));

  // History cannot be retained from generation 2 when the latest one is 1. Both a read of the
  // state and a merge must refuse such a row.
  Exec("UPDATE mesh_catalog_state SET current_generation = 1, retained_from_generation = 2");
  auto s = store_->State(ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "catalog state is invalid");
  unsea::SigningIdentity a = NewIdentity();
  auto r = Merge(Ad(a, 1), "self", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "catalog state is invalid");

  // A lost state row is reported as ErrNoRows and is not created again by a merge, which would
  // silently start the numbering afresh.
  Exec("DELETE FROM mesh_catalog_state");
  s = store_->State(ctx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::pg::ErrNoRows));
  r = Merge(Ad(a, 1), "self", kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::pg::ErrNoRows));
  EXPECT_FALSE(Record(a.NodeID()));
}

// The value set here is the largest a BIGINT can hold, so there is no next generation to reserve.
TEST_F(CatalogStorePgTest, GenerationOverflowIsRefused) {
  Exec("UPDATE mesh_catalog_state SET current_generation = 9223372036854775807");
  unsea::SigningIdentity a = NewIdentity();
  auto r = Merge(Ad(a, 1), "self", kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "catalog generation overflow");

  // The three helpers work in the caller's transaction, which is never committed here. PostgreSQL
  // rejects further statements once one has failed in a transaction, so the last call can only
  // give its own message if the first two were refused without a failing statement.
  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx);
  auto zero = store_->ReserveCatalogGenerations(ctx_, *tx, 0, kNow);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "catalog generation reservation must be positive");
  // The logged kinds are "upsert" and "remove"; another one is turned down.
  auto change = store_->InsertCatalogChange(ctx_, *tx, 1, a.NodeID(), "replace", 1, std::string(64, 'a'), kNow);
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().Text(), "invalid catalog change");
  // The refused merge above left no version of this relay, so there is none to close. Closing must
  // hit exactly one open row.
  auto closed = store_->CloseCatalogVersion(ctx_, *tx, a.NodeID(), 1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "catalog current version is missing or duplicated");
}

TEST_F(CatalogStorePgTest, CorruptStoredRowsAreReportedNotTrusted) {
  unsea::SigningIdentity a = NewIdentity();
  MustMerge(Ad(a, 2), "self", kNow, D::kInserted);
  // Well-formed JSON, but the second label contains a space, which the label rule forbids. Stored
  // labels are held to the same rule as incoming ones.
  Exec(R"(UPDATE mesh_catalog_records SET sources = '["ok", "not ok"]' WHERE node_id = $1)", {a.NodeID()});
  auto r = Merge(Ad(a, 2), "self", kNow + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "catalog contains invalid source metadata");
  Exec(R"(UPDATE mesh_catalog_records SET sources = '{"a": 1}' WHERE node_id = $1)", {a.NodeID()});
  EXPECT_EQ(Merge(Ad(a, 2), "self", kNow + 1).error().Text(), "catalog contains invalid source metadata");
  // The sources are made valid in the same statement, so the negative seq is the only thing left
  // to complain about.
  Exec(R"(UPDATE mesh_catalog_records SET sources = '["self"]', seq = -1 WHERE node_id = $1)", {a.NodeID()});
  EXPECT_EQ(Merge(Ad(a, 2), "self", kNow + 1).error().Text(), "catalog contains an invalid negative sequence");
  // The record still has its negative seq and has to go, so that the watermark is the only bad
  // row.
  Exec("DELETE FROM mesh_catalog_records");
  Exec("UPDATE mesh_catalog_watermarks SET seq = -1");
  EXPECT_EQ(Merge(Ad(a, 2), "self", kNow + 1).error().Text(), "catalog contains an invalid negative watermark");
}

// With admission on, a merge also maintains the relay's endpoint rows, and a change in them can
// make an otherwise plain duplicate take a generation.
TEST_F(CatalogStorePgTest, AdmittedEndpointsAreWrittenAndUnlistedOnesDropped) {
  unsea::SigningIdentity local = NewIdentity();
  unsea::SigningIdentity a = NewIdentity();
  const std::string node = a.NodeID();
  const std::string u1 = "https://one.example.com";
  const std::string u2 = "https://two.example.com";
  RelayAdvertisement ad = Ad(a, 1, 0, {u1, u2});
  // Two rows from earlier: u1 is listed by the advertisement but withdrawn with five failures, the
  // other is admitted but not listed. The merge has to revive the first and delete the second.
  Exec(
      "INSERT INTO mesh_discovery_endpoints (node_id, endpoint, admitted, failures, rank, updated_at) "
      "VALUES ($1, $2, false, 5, 1000000, 1), ($1, 'https://gone.example.com', true, 0, 1000001, 1)",
      {node, u1});
  auto adm = std::make_shared<FakeAdmission>(local.NodeID(), false);
  adm->admit = {u1, u2};
  store_->SetAdmission(adm);

  MustMerge(ad, "bootstrap:seed", kNow + 5, D::kInserted);
  auto rows = Endpoints(node);
  ASSERT_EQ(rows.size(), 2u);  // the unlisted endpoint is gone
  EXPECT_TRUE(rows[u1].admitted);
  EXPECT_EQ(rows[u1].failures, 0);    // a withdrawn row starts afresh
  EXPECT_NE(rows[u1].rank, 1000000);  // a fresh rank from the queue sequence
  EXPECT_EQ(rows[u1].updated, kNow + 5);
  EXPECT_TRUE(rows[u2].admitted);
  EXPECT_EQ(rows[u2].failures, 0);

  // Both already admitted: a plain duplicate keeps failures and rank.
  Exec("UPDATE mesh_discovery_endpoints SET failures = 3 WHERE endpoint = $1", {u2});
  const int64_t rank2 = rows[u2].rank;
  // Failures and rank stay as they were, but updated_at moves to the time of this merge.
  MustMerge(ad, "bootstrap:seed", kNow + 6, D::kDuplicate);
  rows = Endpoints(node);
  EXPECT_EQ(rows[u2].failures, 3);
  EXPECT_EQ(rows[u2].rank, rank2);
  EXPECT_EQ(rows[u2].updated, kNow + 6);
  EXPECT_EQ(State().currentGeneration, 1);

  // A duplicate that admits a withdrawn endpoint makes the relay visible again.
  Exec("UPDATE mesh_discovery_endpoints SET admitted = false WHERE endpoint = $1", {u2});
  adm->admit = {u2};
  auto again = MustMerge(ad, "bootstrap:seed", kNow + 7, D::kDuplicate);
  // The result reports 0 because the disposition is still a duplicate, although the catalog has
  // moved on to generation 2. The new number is found in the state and in the record.
  EXPECT_EQ(again.generation, 0);
  EXPECT_EQ(State().currentGeneration, 2);
  EXPECT_EQ(Record(node)->generation, 2);
  EXPECT_EQ(Record(node)->lastSeen, kNow + 7);
  const std::string hash = *CatalogRecordHash(ad);
  // The payload is the same, yet the version is closed and opened again with equal seq and hash.
  // So two neighbouring versions may share a seq.
  EXPECT_EQ(Versions(node), (std::vector<VersionRow>{{1, 2, 1, hash}, {2, std::nullopt, 1, hash}}));
  EXPECT_EQ(Changes().back(), (ChangeRow{2, node, "upsert", 1, hash, kNow + 7}));
  EXPECT_TRUE(Endpoints(node)[u2].admitted);

  // An update that drops an endpoint drops its row, admitted or not.
  adm->admit = {u1};
  MustMerge(Ad(a, 2, 0, {u1}), "bootstrap:seed", kNow + 8, D::kUpdated);
  rows = Endpoints(node);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.contains(u1));

  // Stale and conflicting advertisements touch no endpoint row.
  Exec("UPDATE mesh_discovery_endpoints SET admitted = false");
  adm->admit = {u1, u2};
  MustMerge(Ad(a, 1, 0, {u1, u2}), "bootstrap:seed", kNow + 9, D::kStale);
  MustMerge(Ad(a, 2, 1, {u1, u2}), "bootstrap:seed", kNow + 9, D::kConflict);
  rows = Endpoints(node);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[u1].admitted);
}

// The fixture's store has no admission until a test sets one. Even a row the advertisement does
// not list then stays, whereas with admission on it would be dropped.
TEST_F(CatalogStorePgTest, WithoutAdmissionNoEndpointRowIsTouched) {
  unsea::SigningIdentity a = NewIdentity();
  Exec(
      "INSERT INTO mesh_discovery_endpoints (node_id, endpoint, admitted, updated_at) VALUES ($1, 'https://x.test', "
      "false, 1)",
      {a.NodeID()});
  MustMerge(Ad(a, 1), "self", kNow, D::kInserted);
  auto rows = Endpoints(a.NodeID());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows.begin()->second.admitted);
}

// With a FakeAdmission that is not deferred, Check runs as part of the merge and its answer
// decides whether a foreign relay gets in.
TEST_F(CatalogStorePgTest, ImmediateAdmissionDecidesForForeignRelaysOnly) {
  unsea::SigningIdentity local = NewIdentity();
  unsea::SigningIdentity a = NewIdentity();
  auto adm = std::make_shared<FakeAdmission>(local.NodeID(), false);
  store_->SetAdmission(adm);
  const std::string before = Dump();

  // No admitted endpoint: "unavailable", nothing written.
  auto r = Merge(Ad(a, 1), "gossip:x", kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->disposition, D::kUnavailable);
  EXPECT_EQ(r->generation, 0);
  EXPECT_EQ(r->recordHash, "");
  EXPECT_EQ(Dump(), before);

  // Validation runs before the check and is not wrapped there.
  RelayAdvertisement forged = Ad(a, 1);
  forged.seq = 9;
  auto bad = Merge(forged, "gossip:x", kNow);
  ASSERT_FALSE(bad);
  // Unlike in the test without admission, the text has no "validate relay advertisement: " prefix.
  EXPECT_EQ(bad.error().Text(), "invalid relay advertisement signature");
  // Still the one check from the first merge: the forged advertisement did not reach the
  // admission.
  EXPECT_EQ(adm->checks, 1);

  // An error from the check is passed on as the merge's error, unlike an empty answer, which
  // becomes kUnavailable.
  adm->failure = Error("probe slot wait: context canceled");
  EXPECT_EQ(Merge(Ad(a, 1), "gossip:x", kNow).error().Text(), "probe slot wait: context canceled");
  adm->failure.reset();

  // This relay's own advertisement skips admission and is never "unavailable".
  MustMerge(Ad(local, 1), "self", kNow, D::kInserted);
  // The first merge and the failing one made two checks; the relay's own advertisement added none.
  EXPECT_EQ(adm->checks, 2);
  EXPECT_TRUE(Endpoints(local.NodeID()).empty());

  store_->CloseIdleConnections();
  EXPECT_EQ(adm->closed, 1);
}

// In deferred mode the merge hands a foreign advertisement to a callback and returns its answer,
// with one exception: a full inbox becomes kUnavailable.
TEST_F(CatalogStorePgTest, DeferredAdmissionHandsForeignRelaysToDiscovery) {
  unsea::SigningIdentity local = NewIdentity();
  unsea::SigningIdentity a = NewIdentity();
  store_->SetAdmission(std::make_shared<FakeAdmission>(local.NodeID(), true));

  // Admission is on but no callback is set yet. The merge fails rather than storing the
  // advertisement unprobed.
  auto missing = Merge(Ad(a, 1), "gossip:x", kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "catalog deferred admission is not initialized");

  int calls = 0;
  // The callback captures `answer` by reference, so assigning to it below changes the reply
  // without registering a new callback.
  Result<CatalogMergeResult> answer = Fail(Error(ErrDiscoveryAdmissionInboxFull));
  store_->SetDeferredAdmission([&](const Context&, CatalogStore& store, const RelayAdvertisement& ad,
                                   std::string_view source, const AdvertisementValidationOptions&, MeshTime now) {
    ++calls;
    EXPECT_EQ(&store, store_.get());
    EXPECT_EQ(ad.nodeId, a.NodeID());
    EXPECT_EQ(source, "gossip:x");
    EXPECT_EQ(UnixMilli(now), kNow);
    return answer;
  });
  auto full = Merge(Ad(a, 1), "gossip:x", kNow);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->disposition, D::kUnavailable);

  answer = Fail(Error("stage discovery address: boom"));
  EXPECT_EQ(Merge(Ad(a, 1), "gossip:x", kNow).error().Text(), "stage discovery address: boom");
  // A successful answer is returned unchanged, even though this duplicate matches nothing in the
  // store.
  answer = CatalogMergeResult{D::kDuplicate, 0, std::string(64, 'a')};
  EXPECT_EQ(*Merge(Ad(a, 1), "gossip:x", kNow), *answer);
  EXPECT_EQ(calls, 3);

  // The local relay bypasses the callback and is stored at once, so the count stays at 3.
  MustMerge(Ad(local, 1), "self", kNow, D::kInserted);
  EXPECT_EQ(calls, 3);
}

TEST_F(CatalogStorePgTest, ReachableUpsertAlwaysProbesWhenAdmissionIsOn) {
  unsea::SigningIdentity local = NewIdentity();
  unsea::SigningIdentity a = NewIdentity();
  // Without admission it is the plain upsert.
  auto plain = store_->UpsertReachableAdvertisement(ctx_, Ad(a, 1), "client-hint", Opts(), At(kNow));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->disposition, D::kInserted);

  // Deferred is set to true and no callback is registered, so these calls can only succeed if
  // Check is called directly.
  auto adm = std::make_shared<FakeAdmission>(local.NodeID(), true);
  store_->SetAdmission(adm);
  // Even the local relay's own advertisement is probed here, where the plain upsert would have let
  // it through.
  auto none = store_->UpsertReachableAdvertisement(ctx_, Ad(local, 1), "self", Opts(), At(kNow));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->disposition, D::kUnavailable);
  EXPECT_EQ(adm->checked, (std::vector<std::string>{local.NodeID()}));

  // The URL depends on the node id and not on seq, so this one also fits the advertisement merged
  // next.
  const std::string url = Ad(a, 2).endpoints[0].url;
  adm->admit = {url};
  // Relay a is already held at seq 1 from the first call, hence an update and not an insert.
  auto up = store_->UpsertReachableAdvertisement(ctx_, Ad(a, 2), "client-hint", Opts(), At(kNow + 1));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->disposition, D::kUpdated);
  EXPECT_TRUE(Endpoints(a.NodeID())[url].admitted);
}

// Several stores (as several processes) and threads merge one relay's
// advertisements in random order; the history must come out as if they had
// been merged one by one.
TEST_F(CatalogStorePgTest, ConcurrentMergesOfOneNodeStayConsistent) {
  unsea::SigningIdentity a = NewIdentity();
  const std::string node = a.NodeID();
  constexpr int kSeqs = 12;
  std::vector<RelayAdvertisement> ads;
  for (int s = 1; s <= kSeqs; ++s) ads.push_back(Ad(a, s));
  // Same seq as ads[5] with another payload, so at most one of the two can enter the history.
  RelayAdvertisement rival = Ad(a, 6, 1);

  std::vector<std::shared_ptr<CatalogStore>> stores = {store_, NewStore(), NewStore()};
  constexpr int kThreads = 6;
  // Holds each thread until all six have shuffled their work, so that the merges overlap.
  std::latch start(kThreads);
  std::mutex mu;
  std::map<D, int> counts;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, as it changes while threads start. The rest is captured by
    // reference, which is valid because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      std::vector<const RelayAdvertisement*> order;
      for (const auto& ad : ads) order.push_back(&ad);
      order.push_back(&rival);
      // Seeding with the thread number gives each thread its own order, repeatable between runs;
      // how the threads interleave still varies.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      std::shuffle(order.begin(), order.end(), rng);
      start.arrive_and_wait();
      for (const RelayAdvertisement* ad : order) {
        // Six threads over three stores: 0 and 3 share the first, 1 and 4 the second, 2 and 5 the
        // third. So merges meet both inside one store and across stores.
        auto r = stores[t % stores.size()]->UpsertAdvertisement(ctx_, *ad, fmt::format("thread:{}", t), Opts(),
                                                                At(kNow + t));
        // Taken after the merge returns. It guards the two tallies only, so it does not serialise
        // the merges themselves.
        std::lock_guard lock(mu);
        if (!r) {
          failures.push_back(r.error().Text());
        } else {
          counts[r->disposition]++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // front() is evaluated only when the check fails, and then the list is not empty.
  EXPECT_TRUE(failures.empty()) << failures.front();

  const int accepted = counts[D::kInserted] + counts[D::kUpdated];
  // Nothing is removed here, so once the first merge has set the watermark, each later accepted
  // one is an update.
  EXPECT_EQ(counts[D::kInserted], 1);
  // 6 threads times 13 advertisements make 78 merges. kUnavailable is not part of the sum, so one
  // such result would break it.
  EXPECT_EQ(accepted + counts[D::kDuplicate] + counts[D::kStale] + counts[D::kConflict], kThreads * (kSeqs + 1));
  // Each accepted merge takes one generation and the others none. The total depends on the
  // interleaving, from 1 if seq 12 arrives first to 12 if the seqs arrive in order.
  EXPECT_EQ(State().currentGeneration, accepted);

  auto rec = Record(node);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->seq, kSeqs);
  EXPECT_EQ(rec->hash, *CatalogRecordHash(ads.back()));
  // Each thread merges seq 12, which nothing can make stale, so its label is added by that merge
  // at the latest. Updates keep the labels gathered before.
  EXPECT_EQ(rec->sources.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(Watermark(node), std::make_pair(int64_t{kSeqs}, rec->hash));

  // One change and one version per generation, seqs rising with generations,
  // each version closed where the next begins, one open version.
  auto changes = Changes();
  auto versions = Versions(node);
  ASSERT_EQ(changes.size(), static_cast<size_t>(accepted));
  ASSERT_EQ(versions.size(), static_cast<size_t>(accepted));
  for (size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(changes[i].generation, static_cast<int64_t>(i + 1));
    EXPECT_EQ(versions[i].from, changes[i].generation);
    EXPECT_EQ(versions[i].seq, changes[i].seq);
    // Strictly rising, because without removals or admission a new version needs a higher seq.
    if (i > 0) {
      EXPECT_LT(versions[i - 1].seq, versions[i].seq);
    }
    if (i + 1 < versions.size()) {
      // An empty `to` is unequal to any number, so this also proves that the earlier version was
      // closed.
      EXPECT_EQ(versions[i].to, versions[i + 1].from);
    } else {
      EXPECT_FALSE(versions[i].to);
      EXPECT_EQ(versions[i].from, rec->generation);
    }
  }
  // The rival of seq 6 conflicts with whichever seq-6 payload came first,
  // unless a higher seq was already in: then it is stale.
  for (const auto& c : Conflicts(node)) EXPECT_EQ(c.seq, 6);
}

// A database from before the history existed: records without generation,
// conflicts without counts and with repeats.
TEST(CatalogStoreUpgrade, SchemaAndStartupRepairBringOldDataForward) {
  const Context ctx = Context::Background();
  auto db = testsupport::CreateTestDatabase("catalog_upgrade");
  ASSERT_TRUE(db) << db.error().Text();
  // Drops the database on every way out, including a failed ASSERT. It is declared before the
  // pool, and locals are destroyed in reverse order, so the pool handle goes first.
  struct Drop {
    testsupport::TestDatabase db;
    ~Drop() { (void)testsupport::DropTestDatabase(db); }
  } drop{*db};
  auto pool = base::pg::Pool::Create(db->dsn);
  ASSERT_TRUE(pool);
  // ASSERT inside the lambda leaves only the lambda; the test itself carries on after a failed
  // statement.
  auto exec = [&](std::string_view sql) {
    auto r = (*pool)->Exec(ctx, sql);
    ASSERT_TRUE(r) << r.error().Text() << "\n" << sql;
  };
  // The node ids sort as n1 before n2, so in the queries ordered by node_id below row 0 is n1 and
  // row 1 is n2.
  const std::string h1(64, '1'), h2(64, '2'), n1(64, 'a'), n2(64, 'b');
  exec(R"(CREATE TABLE mesh_catalog_records (
    node_id TEXT PRIMARY KEY, seq BIGINT NOT NULL, record_hash TEXT NOT NULL, advertisement JSONB NOT NULL,
    sources JSONB NOT NULL, first_seen_at BIGINT NOT NULL, last_seen_at BIGINT NOT NULL, expires_at BIGINT NOT NULL,
    validation_status TEXT NOT NULL))");
  exec(R"(CREATE TABLE mesh_catalog_changes (
    generation BIGSERIAL PRIMARY KEY, node_id TEXT NOT NULL, change_kind TEXT NOT NULL, seq BIGINT NOT NULL,
    record_hash TEXT NOT NULL, changed_at BIGINT NOT NULL))");
  exec(R"(CREATE TABLE mesh_catalog_conflicts (
    id BIGSERIAL PRIMARY KEY, node_id TEXT NOT NULL, seq BIGINT NOT NULL, existing_hash TEXT NOT NULL,
    incoming_hash TEXT NOT NULL, source TEXT NOT NULL, detected_at BIGINT NOT NULL))");
  exec(fmt::format(R"(INSERT INTO mesh_catalog_records VALUES
    ('{0}', 4, '{1}', '{{"nodeId":"{0}"}}', '["self"]', 10, 20, 99, 'valid'),
    ('{2}', 1, '{3}', '{{"nodeId":"{2}"}}', '["self"]', 10, 30, 99, 'valid'))",
                   n1, h1, n2, h2));
  // Only generation 7 matches n1's record. Generation 3 carries h2, which is n2's hash but logged
  // under n1, so the repair has to match the node as well as the hash.
  exec(fmt::format(R"(INSERT INTO mesh_catalog_changes (generation, node_id, change_kind, seq, record_hash, changed_at)
    VALUES (3, '{0}', 'upsert', 3, '{2}', 5), (7, '{0}', 'upsert', 4, '{1}', 6))",
                   n1, h1, h2));
  // The first two rows agree in all but the time and get ids 1 and 2. The third differs from them
  // in its source and must survive as a row of its own.
  exec(fmt::format(R"(INSERT INTO mesh_catalog_conflicts (node_id, seq, existing_hash, incoming_hash, source,
    detected_at) VALUES ('{0}', 4, '{1}', '{2}', 'gossip:x', 100), ('{0}', 4, '{1}', '{2}', 'gossip:x', 200),
    ('{0}', 4, '{1}', '{2}', 'self', 300))",
                   n1, h1, h2));

  // The schema step alone removes the repeats and adds the new columns; filling in generations is
  // left to opening a store.
  ASSERT_TRUE(db::EnsureSchemaWithOptions(*pool, false));
  auto rows =
      (*pool)->Query(ctx,
                     "SELECT id, source, detected_at, last_detected_at, occurrences FROM mesh_catalog_conflicts "
                     "ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->Size(), 2);
  EXPECT_EQ((*rows)[0].Int(0), 2);  // the later of the two repeats stays
  EXPECT_EQ((*rows)[0].Int(2), 200);
  // The new columns are filled from what the surviving row knows: last_detected_at equals its
  // detected_at, and the count starts at 1 without adding the deleted repeat.
  EXPECT_EQ((*rows)[0].Int(3), 200);
  EXPECT_EQ((*rows)[0].Int(4), 1);
  EXPECT_EQ((*rows)[1].Text(1), "self");

  // n2 has no upsert change carrying its hash: the repair refuses, and
  // leaves everything as it was.
  auto refused = CatalogStore::Create(*pool);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "catalog records are missing committed generation history");
  // The refused opening must not leave a state row behind, or a later one would take the database
  // for repaired.
  auto state = (*pool)->Query(ctx, "SELECT count(*) FROM mesh_catalog_state");
  EXPECT_EQ((*state)[0].Int(0), 0);

  // Supplies the entry n2 lacked, so the next opening can date its record to generation 8.
  exec(
      fmt::format("INSERT INTO mesh_catalog_changes (generation, node_id, change_kind, seq, record_hash, changed_at) "
                  "VALUES (8, '{}', 'upsert', 1, '{}', 7)",
                  n2, h2));
  // This watermark is ahead of n2's record, 9 against 1, but has an older time, 5 against a
  // last_seen_at of 30. The two parts are treated differently below.
  exec(
      fmt::format("INSERT INTO mesh_catalog_watermarks (node_id, seq, record_hash, updated_at) VALUES "
                  "('{}', 9, '{}', 5)",
                  n2, std::string(64, '9')));
  auto store = CatalogStore::Create(*pool);
  ASSERT_TRUE(store) << store.error().Text();
  auto st = (*store)->State(ctx);
  ASSERT_TRUE(st);
  // The counter continues from the highest generation in the old change log, so new changes cannot
  // reuse a number.
  EXPECT_EQ(st->currentGeneration, 8);
  EXPECT_EQ(st->retainedFromGeneration, 0);
  EXPECT_EQ(st->instanceID, (*store)->InstanceID());

  rows = (*pool)->Query(ctx, "SELECT node_id, generation FROM mesh_catalog_records ORDER BY node_id");
  EXPECT_EQ((*rows)[0].Int(1), 7);  // the latest upsert carrying the record's hash
  EXPECT_EQ((*rows)[1].Int(1), 8);
  rows =
      (*pool)->Query(ctx, "SELECT node_id, seq, record_hash, updated_at FROM mesh_catalog_watermarks ORDER BY node_id");
  ASSERT_EQ(rows->Size(), 2);
  // n1 had no watermark; it gets one from its record, with seq 4 and last_seen_at 20 as the update
  // time.
  EXPECT_EQ((*rows)[0].Int(1), 4);
  EXPECT_EQ((*rows)[0].Int(3), 20);
  EXPECT_EQ((*rows)[1].Int(1), 9);  // a higher watermark is kept
  EXPECT_EQ((*rows)[1].Text(2), std::string(64, '9'));
  // The time is raised from 5 to the record's last_seen_at while seq and hash stay, so the greater
  // value wins for each.
  EXPECT_EQ((*rows)[1].Int(3), 30);
  rows = (*pool)->Query(ctx,
                        "SELECT node_id, from_generation, to_generation IS NULL FROM mesh_catalog_record_versions "
                        "ORDER BY node_id");
  // Each record gets one open version that starts at its own generation; the older change at
  // generation 3 yields none.
  ASSERT_EQ(rows->Size(), 2);
  EXPECT_EQ((*rows)[0].Int(1), 7);
  EXPECT_TRUE((*rows)[0].Bool(2));
  EXPECT_EQ((*rows)[1].Int(1), 8);

  // Opening again changes nothing and keeps the instance.
  auto again = CatalogStore::Create(*pool);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->InstanceID(), (*store)->InstanceID());
  EXPECT_EQ((*again)->State(ctx)->currentGeneration, 8);
  (*pool)->Close();
}

}  // namespace
}  // namespace qel::mesh
