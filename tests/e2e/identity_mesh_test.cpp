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

#include "support/mesh_users.hpp"

namespace qel::testsupport {
namespace {

using namespace delivery;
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
  const UserIdentity aliceID = SignedIdentity(**alice, a, "Alice <a&b>");
  const UserIdentity carolID = SignedIdentity(**carol, a, "Carol");
  PublishIdentity(**alice, aliceID);
  PublishIdentity(**carol, carolID);
  if (HasFailure()) return;

  // Bob on B: the route from the DHT, the profile from A.
  auto found = ResolveUser(**bob, (*alice)->pub());
  ASSERT_TRUE(found) << found.error().Text() << "\n" << b.proc->Tail();
  EXPECT_EQ(found->profile, aliceID.profile);
  EXPECT_EQ(found->profileCid, aliceID.cid);
  EXPECT_EQ(found->route, aliceID.route);
  EXPECT_EQ(b.Count("SELECT count(*) FROM mesh_profile_documents WHERE profile_cid = $1", {aliceID.cid}).value_or(0),
            1);

  // Nothing from B reaches A any more; C still reaches both.
  auto blocked = RunCommand({"ip", "netns", "exec", b.netns, "ip", "route", "add", "prohibit", a.host + "/32"});
  ASSERT_TRUE(blocked && blocked->status.Success()) << (blocked ? blocked->output : blocked.error().Text());
  auto viaC = ResolveUser(**bob, (*carol)->pub());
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
