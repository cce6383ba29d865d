/*
 * Builds complete DHT runtimes on a real PostgreSQL schema and checks when one is created, what
 * defaults it carries and how it starts and stops. The fixture assembles a full set of options for
 * a relay with a given public URL; each test then removes or changes one input to reach a
 * particular outcome of Create. No peer is contacted on purpose: the maintenance delay is far
 * longer than a test.
 */
#include "qel/mesh/dht/runtime.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qel/mesh/dht/dht_testing.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;
using namespace std::chrono_literals;

class DHTRuntimePgTest : public testsupport::SchemaTest {
 protected:
  // A relay's runtime, public (routing) unless a loopback URL makes it a
  // local-development relay.
  MeshDHTRuntimeOptions Options(std::string publicURL) {
    // A fresh key pair on each call gives every runtime its own node id.
    auto pair = unsea::GenerateRandomPair().value();
    config::Config c;
    c.enabled = true;
    c.publicURL = std::move(publicURL);
    // These two settings let the plain HTTP loopback URL through, which the local relay case
    // needs.
    c.allowHTTP = true;
    c.allowLoopbackEndpoints = true;
    c.advertisementSeq = 1;
    MeshDHTRuntimeOptions o;
    o.mesh = Runtime::Create(base::Context::Background(), pair.pub, pair.priv, {}, c).value();
    o.catalog = CatalogStore::Create(PoolPtr()).value();
    o.db = PoolPtr();
    o.records = std::make_shared<RecordStore>(PoolPtr());
    transport::DirectClientOptions d;
    // The callback captures a copy of the mesh runtime, so it does not depend on the options
    // object, which is returned by value.
    Runtime mesh = o.mesh;
    d.localAdvertisement = [mesh] { return mesh.Advertisement(); };
    d.endpointPolicy = mesh.EndpointPolicy();
    o.client = transport::DirectClient::Create(unsea::SigningIdentity::Create(pair.pub, pair.priv).value(), d).value();
    o.peerHealth = std::make_shared<transport::MeshPeerBackoffTracker>();
    // Being positive, this delay is kept by Create instead of being replaced by a short random
    // one. It applies to the maintenance worker only.
    o.maintenance.initialDelay = 1h;  // nothing runs during the test
    return o;
  }
};

TEST_F(DHTRuntimePgTest, BuiltOnlyForRoutingRelays) {
  auto local = MeshDHTRuntime::Create(Options("http://127.0.0.1:8980"));
  // Checks for success first, so that the null pointer below is known to be a result and not a
  // hidden error.
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(*local, nullptr);  // no routing capability: no DHT, no error
  MeshDHTRuntimeOptions noCatalog = Options("https://8.8.8.8");
  noCatalog.catalog.reset();
  EXPECT_EQ(MeshDHTRuntime::Create(noCatalog).value(), nullptr);

  MeshDHTRuntimeOptions o = Options("https://8.8.8.8");
  const std::string nodeID = o.mesh.NodeID();
  auto rt = MeshDHTRuntime::Create(o).value();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->replicationWorker()->workerID(), "mesh-dht-replication:" + nodeID.substr(0, 12));
  // 21 characters of prefix plus 12 of the node id.
  EXPECT_EQ(rt->replicationWorker()->workerID().size(), 33u);
  EXPECT_EQ(rt->routing()->K(), 20);
  // The options leave groupAuthority unset, and the verifier shows it.
  EXPECT_FALSE(rt->verifier()->hasGroupRelayAuthority());
  EXPECT_EQ(rt->replicator()->config().replicationFactor, 3);
  EXPECT_EQ(rt->lookup()->config().maxQueries, 80);

  MeshDHTRuntimeOptions noDB = Options("https://8.8.8.8");
  // Only the pool for the repair queue is taken away; catalog and record store still hold theirs,
  // so Create gets as far as the queue step.
  noDB.db.reset();
  EXPECT_EQ(MeshDHTRuntime::Create(noDB).error().Text(),
            "initialize durable DHT replication queue: db not initialized");
  MeshDHTRuntimeOptions badQuorum = Options("https://8.8.8.8");
  // Factor 2 with a write quorum of 3 asks for more copies than there are replicas. The prefix of
  // the error names the step that refused it.
  badQuorum.replication = {2, 3, 0, 0, false};
  EXPECT_EQ(MeshDHTRuntime::Create(badQuorum).error().Text(),
            "initialize DHT record replicator: DHT write quorum must be between 1 and the replication factor");
}

TEST_F(DHTRuntimePgTest, StartAndClose) {
  auto never = MeshDHTRuntime::Create(Options("https://8.8.8.8")).value();
  // No tasks exist yet, so only the reader has to be closed.
  EXPECT_TRUE(never->Close(base::Context::Background()));  // never started: at once

  auto rt = MeshDHTRuntime::Create(Options("https://8.8.8.8")).value();
  rt->Start();
  rt->Start();  // once only
  EXPECT_TRUE(rt->Close(base::Context::Background().WithTimeout(60s)));
  rt->Start();  // never again after Close
  // A repeated Close succeeds as well, which matters because the destructor calls it once more.
  EXPECT_TRUE(rt->Close(base::Context::Background().WithTimeout(60s)));
}

}  // namespace
}  // namespace qel::mesh::dht
