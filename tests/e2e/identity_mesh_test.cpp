// User identity publication and exact resolution between real relays, each
// a qelserver in its own network namespace (support/delivery_relays.hpp).
// The test writes no route or profile anywhere: users publish through
// their relay's client routes and everything else travels by the mesh.
//
// Shown:
// - alice publishes her profile and route on A (stored locally, one
//   durable replica), then republishes the route for replication until it
//   is on the write quorum of the three-relay mesh;
// - bob on B resolves alice exactly: her route from the DHT, her profile
//   read from A;
// - with A unreachable from B and C reachable from both, carol (also on A)
//   is resolved from B with her profile carried by a multi-hop profile
//   query over C;
// - bob then sends alice an envelope through B, found by her route, that
//   reaches her long-poll on A.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/mesh/identity/identity_server.hpp"
#include "support/delivery_relays.hpp"

namespace qel::testsupport {
namespace {

using namespace delivery;
using mesh::identity::meshIdentityPublishRequestV1;
using mesh::identity::meshRoutePublishResponseV1;
using mesh::identity::meshUserResolutionResponseV1;

struct PublishAnswer {
  int64_t version = 0;
  meshRoutePublishResponseV1 route;
};
QEL_JSON(PublishAnswer, version, route)

struct Identity {
  mesh::ProfileDocument profile;
  std::string cid;
  mesh::dht::UserRelayRouteRecord route;
};

// The client's signed profile and a route naming relay as its mailbox.
Identity SignedIdentity(const QelClient& c, const MeshRelay& relay, std::string name) {
  const mesh::SigningIdentity id = IdentityOf(c).value();
  Identity out;
  auto& p = out.profile;
  p.version = 1;
  p.ownerPub = c.pub();
  p.encryptionPub = c.pub();
  p.name = std::move(name);
  p.updatedAt = base::DefaultClock()->NowMillis();
  p.signature = id.Sign(mesh::kProfileDocumentDomain, static_cast<const mesh::ProfileDocumentPayload&>(p)).value();
  out.cid = mesh::ProfileDocumentCID(p).value();
  const int64_t now = base::DefaultClock()->NowMillis();
  auto& r = out.route;
  r.version = 1;
  r.ownerPub = c.pub();
  r.routeEpoch = 1;
  r.mailboxes = std::vector<mesh::dht::UserRelayMailbox>{
      {relay.ad.nodeId, relay.ad.serverPub, relay.ad.endpoints.at(0).url, 10, now + 3600'000}};
  r.profileCid = out.cid;
  r.issuedAt = now - 1000;
  r.expiresAt = now + 3600'000;
  r.signature =
      id.Sign(mesh::dht::kUserRelayRouteDomain, static_cast<const mesh::dht::UserRelayRoutePayload&>(r)).value();
  return out;
}

HeaderList JSON() { return {{"Content-Type", "application/json"}}; }

// PUT mesh/identity, then PUT mesh/route until the route is on the quorum.
void Publish(const QelClient& c, const Identity& id) {
  auto published = c.Call("PUT", c.OwnerPath("mesh/identity"),
                          base::EncodeJSON(meshIdentityPublishRequestV1{1, id.profile, id.route}).value(), JSON());
  ASSERT_TRUE(published) << published.error().Text();
  auto answer = DecodeAnswer<PublishAnswer>(*published, 201);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->route.durableReplicas, 1);
  EXPECT_EQ(answer->route.requiredReplicas, 0);

  const std::string route = base::EncodeJSON(id.route).value();
  meshRoutePublishResponseV1 last;
  const bool replicated = Eventually(
      [&] {
        auto resp = c.Call("PUT", c.OwnerPath("mesh/route"), route, JSON());
        if (!resp) return false;
        auto a = DecodeAnswer<meshRoutePublishResponseV1>(*resp, resp->status);
        if (a) last = *a;
        if (resp->status == 200 && a && a->globallyRoutable) return true;
        std::this_thread::sleep_for(1s);  // the 202 asks for a second
        return false;
      },
      DeadlineIn(90s));
  ASSERT_TRUE(replicated) << "last answer: durable " << last.durableReplicas << " of " << last.requiredReplicas;
  EXPECT_EQ(last.result, "unchanged");
  EXPECT_EQ(last.requiredReplicas, 2);
  EXPECT_GE(last.durableReplicas, last.requiredReplicas);
}

base::Result<meshUserResolutionResponseV1> Resolve(const QelClient& c, const std::string& target) {
  auto resp = QEL_TRY(c.Call("GET", c.OwnerPath("mesh/users/" + target)));
  return DecodeAnswer<meshUserResolutionResponseV1>(resp);
}

TEST(IdentityMesh, PublishedIdentityIsResolvedFromAnotherRelayAndCarriesMail) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(3);
  ASSERT_TRUE(ns) << ns.error().Text();
  std::vector<std::map<std::string, std::string>> extra(3, {{"QELSERVER_MESH_MULTIHOP_ENABLED", "1"}});
  auto started = StartMeshRelays(**ns, "e2e_identity", extra);
  ASSERT_TRUE(started) << started.error().Text();
  auto& relays = *started;
  MeshRelay &a = *relays[0], &b = *relays[1], &c = *relays[2];
  ASSERT_TRUE(a.ad.capabilities.profileProvider && a.ad.capabilities.meshForwarding);

  auto alice = QelClient::Create(a.address()), carol = QelClient::Create(a.address()),
       bob = QelClient::Create(b.address());
  ASSERT_TRUE(alice && carol && bob);
  const Identity aliceID = SignedIdentity(**alice, a, "Alice <a&b>");
  const Identity carolID = SignedIdentity(**carol, a, "Carol");
  Publish(**alice, aliceID);
  Publish(**carol, carolID);
  if (HasFailure()) return;

  // Bob on B: the route from the DHT, the profile from A.
  auto found = Resolve(**bob, (*alice)->pub());
  ASSERT_TRUE(found) << found.error().Text() << "\n" << b.proc->Tail();
  EXPECT_EQ(found->profile, aliceID.profile);
  EXPECT_EQ(found->profileCid, aliceID.cid);
  EXPECT_EQ(found->route, aliceID.route);
  EXPECT_EQ(b.Count("SELECT count(*) FROM mesh_profile_documents WHERE profile_cid = $1", {aliceID.cid}).value_or(0),
            1);

  // Nothing from B reaches A any more; C still reaches both.
  auto blocked = RunCommand({"ip", "netns", "exec", b.netns, "ip", "route", "add", "prohibit", a.host + "/32"});
  ASSERT_TRUE(blocked && blocked->status.Success()) << (blocked ? blocked->output : blocked.error().Text());
  auto viaC = Resolve(**bob, (*carol)->pub());
  ASSERT_TRUE(viaC) << viaC.error().Text() << "\n" << b.proc->Tail() << "\n" << c.proc->Tail();
  EXPECT_EQ(viaC->profile, carolID.profile);
  // B's direct read failed and the query went to C, which passed it to A
  // (C's transport diagnostics).
  EXPECT_NE(c.proc->Tail().find(R"("path":"/api/mesh/v1/profile-queries","remainingMs")"), std::string::npos)
      << c.proc->Tail();
  EXPECT_EQ(b.Count("SELECT count(*) FROM mesh_profile_documents WHERE profile_cid = $1", {carolID.cid}).value_or(0),
            1);
  auto unblocked = RunCommand({"ip", "netns", "exec", b.netns, "ip", "route", "del", "prohibit", a.host + "/32"});
  ASSERT_TRUE(unblocked && unblocked->status.Success());

  // Bob writes to alice through B; her long-poll on A carries it.
  auto e = SealedEnvelope(**bob, (*alice)->pub(), "hello alice", "id-1");
  ASSERT_TRUE(e) << e.error().Text();
  auto posted = PostEnvelope(**bob, *e);
  ASSERT_TRUE(posted && (posted->status == 200 || posted->status == 202)) << (posted ? posted->body : "");
  int64_t cursor = 0;
  bool arrived = false;
  const SteadyTime deadline = DeadlineIn(60s);
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    auto events = (*alice)->Events(cursor, 10);
    ASSERT_TRUE(events) << events.error().Text();
    cursor = events->nextCursor;
    for (const RelayEvent& ev : events->items) arrived = arrived || (ev.kind == "dm" && ev.scope == (*bob)->pub());
  }
  ASSERT_TRUE(arrived) << b.proc->Tail() << "\n" << a.proc->Tail();
  auto listed = (*alice)->ListDMs();
  ASSERT_TRUE(listed && listed->items && listed->items->size() == 1u);
  EXPECT_EQ((*alice)->OpenDM(listed->items->front().payload).value_or(""), "hello alice");

  for (auto& r : relays) EXPECT_TRUE(r->Stop()) << r->name << "\n" << r->proc->Tail();
}

}  // namespace
}  // namespace qel::testsupport
