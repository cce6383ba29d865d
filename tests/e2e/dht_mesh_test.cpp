// The DHT across three real relays, each a qelserver in its own network
// namespace ("public" scope, private addresses, plain HTTP allowed), each on
// a database of its own. Until catalog synchronisation runs in the server,
// the test puts every relay's advertisement into the others' catalogs
// through the catalog store, and writes records the way a publication path
// does: stored on the writing relay and put on its repair queue.
//
// Shown:
// - every relay's routing table learns the other two from its catalog (the
//   maintenance lookups report both as healthy peers);
// - a record written on relay A reaches its write quorum on the nearest
//   relays through the DHT peer routes, and a relay that does not hold it
//   is the way in for an iterative lookup that finds it;
// - with relay A stopped, a write on B (degraded writes allowed) is
//   "degraded" and one on C (not allowed) "failed"; once A is back, B and C
//   find it answering again without a restart, both repair workers
//   complete their jobs and A holds both records.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/http/http_client.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/lookup.hpp"
#include "qel/mesh/dht/peer_client.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/record_verifier.hpp"
#include "qel/mesh/dht/replication_queue.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/mesh_relays.hpp"
#include "support/netns.hpp"
#include "support/process_harness.hpp"
#include "support/test_database.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

using mesh::RelayAdvertisement;
using namespace std::chrono_literals;
namespace dht = mesh::dht;

using meshe2e::AdOptions;
using meshe2e::Ctx;
using meshe2e::Field;
using meshe2e::kPort;
using meshe2e::MeshPolicy;
using meshe2e::Now;
using meshe2e::Relay;

bool Eventually(const std::function<bool()>& condition, SteadyTime deadline) {
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Puts the advertisement into the relay's catalog.
void Introduce(const Relay& to, const RelayAdvertisement& ad) {
  auto catalog = mesh::CatalogStore::Create(to.pool);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  auto merged = (*catalog)->UpsertAdvertisement(Ctx(), ad, "e2e-seed", AdOptions(), Now());
  ASSERT_TRUE(merged) << merged.error().Text();
}

bool NamesPeers(const boost::json::object& fields, const std::vector<std::string>& nodeIDs) {
  auto* peers = fields.if_contains("healthyPeers");
  if (!peers || !peers->is_array()) return false;
  for (const std::string& id : nodeIDs) {
    bool found = false;
    for (const auto& p : peers->as_array()) {
      if (p.is_object() && Field(p.as_object(), "nodeId") == id) found = true;
    }
    if (!found) return false;
  }
  return true;
}

// A user route of a fresh owner naming `mailbox`, as its DHT record.
dht::DHTRecord RouteRecord(const RelayAdvertisement& mailbox, const unsea::SigningIdentity& owner,
                           int64_t lifetimeMs = 3600'000) {
  const int64_t now = base::DefaultClock()->NowMillis();
  const int64_t expiresAt = std::min<int64_t>(now + lifetimeMs, 9007199254740991);
  dht::UserRelayRouteRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.routeEpoch = 1;
  r.mailboxes = std::vector<dht::UserRelayMailbox>{
      {mailbox.nodeId, mailbox.serverPub, mailbox.endpoints.at(0).url, 10, expiresAt}};
  r.issuedAt = now - 1000;
  r.expiresAt = expiresAt;
  r.signature = owner.Sign(dht::kUserRelayRouteDomain, static_cast<const dht::UserRelayRoutePayload&>(r)).value();
  dht::RouteValidationOptions o;
  o.endpointPolicy = MeshPolicy();
  return dht::PrepareUserRelayRoute(Ctx(), r, o).value();
}

// Written the way a publication path writes: stored, then queued.
void Publish(const Relay& on, const dht::DHTRecord& record) {
  dht::RecordStore store(on.pool);
  auto stored = store.PutVerifiedDHTRecord(Ctx(), record, Now());
  ASSERT_TRUE(stored) << stored.error().Text();
  dht::SQLDHTReplicationQueue queue(on.pool);
  auto queued = queue.Enqueue(Ctx(), record, Now());
  ASSERT_TRUE(queued) << queued.error().Text();
}

bool Holds(const Relay& r, const dht::DHTRecord& record) {
  return r.Count("SELECT count(*) FROM mesh_dht_records WHERE record_key = $1 AND value_hash = $2",
                 {record.key, record.valueHash}) == 1;
}

bool Queued(const Relay& r) { return r.Count("SELECT count(*) FROM mesh_dht_replication_queue") > 0; }

// The relays nearest to a key first.
std::vector<const Relay*> ByDistance(std::vector<const Relay*> relays, const std::string& key) {
  auto k = dht::DecodeNodeID(key).value();
  std::sort(relays.begin(), relays.end(), [&](const Relay* a, const Relay* b) {
    return dht::XorDistance(dht::DecodeNodeID(a->ad.nodeId).value(), k) <
           dht::XorDistance(dht::DecodeNodeID(b->ad.nodeId).value(), k);
  });
  return relays;
}

TEST(DHTMesh, ThreeRelaysReplicateLookUpAndRepair) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(3);
  ASSERT_TRUE(ns) << ns.error().Text();
  // A writes with R 2, W 2; B and C with R 3, W 3, B allowing degraded writes.
  const std::vector<std::map<std::string, std::string>> dhtSettings = {
      {{"QELSERVER_MESH_DHT_REPLICATION_FACTOR", "2"}, {"QELSERVER_MESH_DHT_WRITE_QUORUM", "2"}},
      {{"QELSERVER_MESH_DHT_REPLICATION_FACTOR", "3"},
       {"QELSERVER_MESH_DHT_WRITE_QUORUM", "3"},
       {"QELSERVER_MESH_DHT_ALLOW_DEGRADED", "1"}},
      {{"QELSERVER_MESH_DHT_REPLICATION_FACTOR", "3"}, {"QELSERVER_MESH_DHT_WRITE_QUORUM", "3"}},
  };
  std::vector<Relay> relays(3);
  for (int i = 0; i < 3; ++i) {
    std::map<std::string, std::string> env = dhtSettings[static_cast<size_t>(i)];
    env["QELSERVER_MESH_DISCOVERY_ENABLED"] = "0";
    relays[static_cast<size_t>(i)] =
        std::move(*Relay::Make(**ns, i, "dht_" + std::string(1, static_cast<char>('A' + i)), env));
    Relay& r = relays[static_cast<size_t>(i)];
    auto started = r.Start();
    ASSERT_TRUE(started) << r.name << ": " << started.error().Text() << "\n" << (r.proc ? r.proc->Tail() : "");
    ASSERT_EQ(r.ad.scope, "public");
    ASSERT_TRUE(r.ad.capabilities.meshRouting);
  }
  Relay &a = relays[0], &b = relays[1], &c = relays[2];
  for (const Relay& to : relays) {
    for (const Relay& other : relays) {
      if (&to != &other) Introduce(to, other.ad);
    }
  }

  // 1. Each routing table learns the other two from the catalog.
  for (const Relay& r : relays) {
    std::vector<std::string> others;
    for (const Relay& o : relays) {
      if (&o != &r) others.push_back(o.ad.nodeId);
    }
    EXPECT_TRUE(r.WaitForDiagnostic(
        "dht_lookup_complete", [&](const boost::json::object& f) { return NamesPeers(f, others); }, DeadlineIn(90s)))
        << r.name << "\n"
        << r.proc->Tail();
  }

  // 2. A record whose key puts A among its two nearest relays: A's repair
  //    worker stores it on the other one, meeting the quorum of 2; the third
  //    relay holds nothing.
  unsea::SigningIdentity owner;
  dht::DHTRecord r0;
  for (;;) {
    auto pair = unsea::GenerateRandomPair().value();
    owner = unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
    r0 = RouteRecord(a.ad, owner);
    auto order = ByDistance({&a, &b, &c}, r0.key);
    if (order[2] != &a) break;
  }
  auto order = ByDistance({&a, &b, &c}, r0.key);
  const Relay& third = *order[2];
  const Relay& partner = order[0] == &a ? *order[1] : *order[0];
  Publish(a, r0);
  EXPECT_TRUE(a.WaitForDiagnostic(
      "dht_replication_complete",
      [&](const boost::json::object& f) {
        return Field(f, "recordKey") == r0.key && Field(f, "status") == "satisfied";
      },
      DeadlineIn(60s)))
      << a.proc->Tail();
  EXPECT_TRUE(Eventually([&] { return !Queued(a); }, DeadlineIn(90s)));
  EXPECT_TRUE(Holds(partner, r0));
  EXPECT_FALSE(Holds(third, r0));

  // An iterative lookup that enters the mesh at the third relay finds it
  // through the relays that relay knows.
  {
    ScopedTestDatabase dDB("e2e_dht_D");
    auto dPool = base::pg::Pool::Create(dDB.dsn()).value();
    ASSERT_TRUE(db::EnsureSchemaWithOptions(dPool, false));
    auto pair = unsea::GenerateRandomPair().value();
    auto dID = unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
    mesh::RelayAdvertisementPayload p;
    p.scope = "public";
    p.endpoints = {{"http://" + (*ns)->HostAddress() + ":" + std::to_string(kPort), "http", 10}};
    p.capabilities.catalogMode = "full";
    p.capabilities.meshRouting = true;
    p.capabilities.protocols = {std::string(mesh::kMeshProtocolV1)};
    p.seq = 1;
    p.issuedAt = base::DefaultClock()->NowMillis() - 60'000;
    p.expiresAt = p.issuedAt + 24 * 3600'000;
    const RelayAdvertisement dAd = mesh::NewRelayAdvertisement(dID, p).value();
    mesh::transport::DirectClientOptions o;
    o.endpointPolicy = MeshPolicy();
    o.localAdvertisement = [dAd] { return dAd; };
    auto direct = mesh::transport::DirectClient::Create(dID, o).value();
    auto catalog = mesh::CatalogStore::Create(dPool).value();
    ASSERT_TRUE(catalog->UpsertAdvertisement(Ctx(), third.ad, "e2e-seed", AdOptions(), Now()));
    auto client = std::make_shared<dht::DHTPeerClient>(
        [direct](const base::Context& ctx, const mesh::transport::ForwardTarget& target, std::string_view path,
                 std::string_view body,
                 int64_t limit) { return direct->PostAuthenticatedJSON(ctx, target, path, body, limit); },
        [catalog](const base::Context& ctx, std::string_view id,
                  mesh::MeshTime now) -> base::Result<std::optional<RelayAdvertisement>> {
          auto rec = QEL_TRY(catalog->GetValid(ctx, id, now));
          if (!rec) return std::optional<RelayAdvertisement>();
          return std::optional<RelayAdvertisement>(rec->advertisement);
        },
        base::DefaultClock());
    auto table = dht::RoutingTable::Create(dID.NodeID(), 20).value();
    ASSERT_TRUE(table->AddAt(dht::RoutingPeer{third.ad.nodeId, mesh::CatalogRecordHash(third.ad).value(), third.ad.seq,
                                              third.ad.expiresAt, 0, true, ""},
                             {}));
    auto lookup = dht::DHTLookup::Create(
                      table, client, std::make_shared<dht::CatalogDHTCandidateAdmission>(catalog, catalog, AdOptions()),
                      std::make_shared<dht::ProtocolDHTRecordVerifier>(MeshPolicy()), nullptr, {})
                      .value();
    auto found = lookup->FindRecord(Ctx(), r0.recordType, r0.key, Now());
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_EQ(found->records.size(), 1u);
    EXPECT_EQ(found->records[0].valueHash, r0.valueHash);
    EXPECT_GE(found->successfulResponses, 2);  // the third relay, then a holder
    dPool->Close();
  }

  // 3. A stops. Writes on B (degraded allowed) and C (not allowed) miss
  //    their quorum of 3.
  a.pool->Close();
  ASSERT_TRUE(a.Stop()) << a.proc->Tail();
  auto ownerOf = [] {
    auto pair = unsea::GenerateRandomPair().value();
    return unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
  };
  const dht::DHTRecord r1 = RouteRecord(b.ad, ownerOf()), r2 = RouteRecord(c.ad, ownerOf());
  Publish(b, r1);
  Publish(c, r2);
  auto completed = [](const dht::DHTRecord& r, std::string_view status) {
    return [&r, status](const boost::json::object& f) {
      return Field(f, "recordKey") == r.key && Field(f, "status") == status;
    };
  };
  EXPECT_TRUE(b.WaitForDiagnostic("dht_replication_complete", completed(r1, "degraded"), DeadlineIn(60s)))
      << b.proc->Tail();
  EXPECT_TRUE(c.WaitForDiagnostic("dht_replication_complete", completed(r2, "failed"), DeadlineIn(60s)))
      << c.proc->Tail();
  EXPECT_TRUE(Queued(b));
  EXPECT_TRUE(Queued(c));

  // 4. A comes back with a new advertisement, which the others learn. B and
  //    C keep running: their maintenance rounds call the peer they marked
  //    unhealthy until it answers, their lookups reach A again, and the
  //    repair jobs waiting in their queues complete.
  auto pool = base::pg::Pool::Create(a.db->dsn());
  ASSERT_TRUE(pool);
  a.pool = *pool;
  const size_t markB = b.proc->StderrLineCount(), markC = c.proc->StderrLineCount();
  ASSERT_TRUE(a.Start()) << a.proc->Tail();
  Introduce(b, a.ad);
  Introduce(c, a.ad);
  auto reachesBoth = [&](const Relay& r, size_t from) {
    std::vector<std::string> others;
    for (const Relay& o : relays) {
      if (&o != &r) others.push_back(o.ad.nodeId);
    }
    return meshe2e::WaitForDiagnostic(
        *r.proc, "dht_lookup_complete", [&](const boost::json::object& f) { return NamesPeers(f, others); },
        DeadlineIn(90s), from);
  };
  EXPECT_TRUE(reachesBoth(b, markB)) << b.proc->Tail();
  EXPECT_TRUE(reachesBoth(c, markC)) << c.proc->Tail();
  EXPECT_TRUE(b.WaitForDiagnostic("dht_replication_complete", completed(r1, "satisfied"), DeadlineIn(120s)))
      << b.proc->Tail();
  EXPECT_TRUE(c.WaitForDiagnostic("dht_replication_complete", completed(r2, "satisfied"), DeadlineIn(120s)))
      << c.proc->Tail();
  EXPECT_TRUE(Eventually([&] { return !Queued(b) && !Queued(c); }, DeadlineIn(90s)));
  EXPECT_TRUE(Holds(a, r1));
  EXPECT_TRUE(Holds(a, r2));

  for (Relay& r : relays) {
    r.pool->Close();
    EXPECT_TRUE(r.Stop()) << r.name << "\n" << r.proc->Tail();
  }
}

// What one relay keeps for others through dht/store-record, driven from
// outside it: two callers at the test's bridge address, each a relay of its
// own, store routes of fresh owners, one valid "for ever".
TEST(DHTMesh, StoreRecordKeepsBoundedStorageForCallers) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(1);
  ASSERT_TRUE(ns) << ns.error().Text();
  auto made = Relay::Make(**ns, 0, "dht_bounds",
                          {{"QELSERVER_MESH_DISCOVERY_ENABLED", "0"},
                           {"QELSERVER_MESH_DHT_STORE_MAX_PER_PEER", "2"},
                           {"QELSERVER_MESH_DHT_STORE_MAX_PER_ADDRESS", "3"}});
  Relay& a = *made;
  auto started = a.Start();
  ASSERT_TRUE(started) << started.error().Text() << "\n" << (a.proc ? a.proc->Tail() : "");
  const dht::RoutingPeer target{a.ad.nodeId, mesh::CatalogRecordHash(a.ad).value(), a.ad.seq, a.ad.expiresAt, 0, true,
                                ""};
  auto clientOf = [&](const meshe2e::Caller& caller) {
    auto direct = caller.direct;
    const RelayAdvertisement ad = a.ad;
    return std::make_shared<dht::DHTPeerClient>(
        [direct](const base::Context& ctx, const mesh::transport::ForwardTarget& t, std::string_view path,
                 std::string_view body,
                 int64_t limit) { return direct->PostAuthenticatedJSON(ctx, t, path, body, limit); },
        [ad](const base::Context&, std::string_view id,
             mesh::MeshTime) -> base::Result<std::optional<RelayAdvertisement>> {
          if (id != ad.nodeId) return std::optional<RelayAdvertisement>();
          return std::optional<RelayAdvertisement>(ad);
        },
        base::DefaultClock());
  };
  auto ownerOf = [] {
    auto pair = unsea::GenerateRandomPair().value();
    return unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
  };
  auto one = clientOf(meshe2e::Caller::Fresh(**ns)), two = clientOf(meshe2e::Caller::Fresh(**ns));
  std::vector<dht::DHTRecord> records;
  for (int i = 0; i < 5; ++i) records.push_back(RouteRecord(a.ad, ownerOf(), i == 0 ? INT64_MAX / 2 : 3600'000));
  ASSERT_EQ(records[0].expiresAt, 9007199254740991);

  // Kept, but for 30 days from the store, not until 2^53-1.
  const int64_t before = base::DefaultClock()->NowMillis();
  auto ack = one->StoreRecord(Ctx(), target, records[0]);
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_TRUE(ack->durable);
  const int64_t keep = a.Count("SELECT keep_until FROM mesh_dht_records WHERE record_key = $1", {records[0].key});
  EXPECT_GE(keep, before + dht::kMaxDHTKeepMs);
  EXPECT_LE(keep, base::DefaultClock()->NowMillis() + dht::kMaxDHTKeepMs);

  // Two rows per calling relay, three per address. A relay's full share
  // makes room by its own record that lapses soonest (the one it stored
  // again least recently); a full address share refuses, and what is
  // refused is not acknowledged and not stored.
  ASSERT_TRUE(one->StoreRecord(Ctx(), target, records[1]));
  ASSERT_TRUE(one->StoreRecord(Ctx(), target, records[2]));
  EXPECT_TRUE(Holds(a, records[0]));
  EXPECT_FALSE(Holds(a, records[1]));
  ASSERT_TRUE(two->StoreRecord(Ctx(), target, records[3]));
  EXPECT_FALSE(two->StoreRecord(Ctx(), target, records[4]));
  EXPECT_EQ(a.Count("SELECT count(*) FROM mesh_dht_records"), 3);
  EXPECT_FALSE(Holds(a, records[4]));
  EXPECT_EQ(a.Count("SELECT count(DISTINCT stored_by_peer) FROM mesh_dht_records"), 2);
  EXPECT_EQ(a.Count("SELECT count(DISTINCT stored_by_address) FROM mesh_dht_records WHERE stored_by_address <> ''"), 1);

  a.pool->Close();
  EXPECT_TRUE(a.Stop()) << a.proc->Tail();
}

}  // namespace
}  // namespace qel::testsupport
