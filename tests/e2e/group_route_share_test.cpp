// A relay's share of the other relays' DHT storage, filled by throwaway
// users of that relay, across three real relays (each in its own network
// namespace, on a database of its own, introduced to the others through
// their catalogs). Every relay keeps at most kShare records for any one
// calling relay (QELSERVER_MESH_DHT_STORE_MAX_PER_PEER, kept small here so
// that the flood is short; the bound works alike at its default of 1,000).
//
// Once throwaway users of relay A had filled A's share at B and C, a genuine
// user's delivery route published on A was answered 503
// "group_delivery_route_replication_unavailable" for as long as B and C kept
// the flood (30 days). Shown now: a full share makes room by the records A
// stored again least recently, so the genuine user who publishes after the
// flood is answered 201 and kept at B and C, whose share of A stays full.
// QEL_E2E_DHT_SHARE sets another share; at the default bound of 1,000 the
// flood from this test's one client address meets A's challenge rate limit
// first (429 "challenge_rate_limited"), so a flood that large needs many
// addresses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"
#include "support/delivery_relays.hpp"
#include "support/group_client.hpp"
#include "support/netns.hpp"

namespace qel::testsupport {
namespace {

using namespace delivery;
using namespace groupclient;
using namespace std::chrono_literals;

int Share() {
  const char* v = std::getenv("QEL_E2E_DHT_SHARE");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 12;
}

TEST(GroupRouteShare, AFullShareMakesRoomForTheRelaysLaterUsers) {
  QEL_REQUIRE_NETNS();
  const int kShare = Share();
  auto ns = NetworkNamespaces::Create(3);
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::map<std::string, std::string> env = {{"QELSERVER_GROUP_V2_ENABLED", "1"},
                                                  {"QELSERVER_GROUP_V2_DELIVERY_ENABLED", "1"},
                                                  {"QELSERVER_MESH_DHT_STORE_MAX_PER_PEER", std::to_string(kShare)}};
  auto relays = StartMeshRelays(**ns, "e2e_share", {env, env, env});
  ASSERT_TRUE(relays) << relays.error().Text();
  const MeshRelay& a = *(*relays)[0];
  const RelayRef refA = RelayRef::Of("A", a.ad, a.address());
  auto tails = [&] {
    std::string out;
    for (const auto& r : *relays) out += "--- " + r->name + "\n" + r->proc->Tail(40) + "\n";
    return out;
  };

  // A user of A publishes its route; 201 is the answer while B and C take
  // A's records, and with one user they do.
  auto publish = [&](const GroupUser& u) -> base::Result<HttpResponse> {
    auto s = QEL_TRY(GroupSession::Open(u, refA));
    return s->AsUser("PUT", "delivery-route", base::EncodeJSON(u.DeliveryRoute(1, refA).value()).value());
  };
  const std::string storedByA = "SELECT count(*) FROM mesh_dht_records WHERE stored_by_peer = $1";
  auto first = GroupUser::Create("first-phone").value();
  auto published = publish(first);
  ASSERT_TRUE(published) << published.error().Text();
  EXPECT_EQ(published->status, 201) << published->body;
  ASSERT_TRUE(Eventually(
      [&] {
        return (*relays)[1]->Count(storedByA, {a.ad.nodeId}).value_or(0) +
                   (*relays)[2]->Count(storedByA, {a.ad.nodeId}).value_or(0) >
               0;
      },
      DeadlineIn(120s)))
      << "no relay took A's first record\n"
      << tails();

  // Throwaway users of A fill A's share at both, and go on past it.
  for (int i = 0; i < kShare + 4; ++i) {
    auto u = GroupUser::Create("throwaway-" + std::to_string(i)).value();
    auto r = publish(u);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 201) << i << " " << r->body;
  }
  ASSERT_TRUE(Eventually(
      [&] {
        return (*relays)[1]->Count(storedByA, {a.ad.nodeId}).value_or(0) >= kShare &&
               (*relays)[2]->Count(storedByA, {a.ad.nodeId}).value_or(0) >= kShare;
      },
      DeadlineIn(std::chrono::seconds(180 + kShare))))
      << "A's share did not fill\n"
      << tails();

  // The genuine user, after the flood: stored on A, answered as stored, and
  // kept by both others in the room A's stalest throwaway made.
  auto genuine = GroupUser::Create("genuine-phone").value();
  auto answer = publish(genuine);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 201) << answer->body;
  const std::string key = mesh::dht::GroupDeliveryRouteKey(genuine.Pub()).value();
  const std::string keyCount = "SELECT count(*) FROM mesh_dht_records WHERE record_key = $1";
  EXPECT_EQ(a.Count(keyCount, {key}).value_or(-1), 1);
  ASSERT_TRUE(Eventually(
      [&] {
        return (*relays)[1]->Count(keyCount, {key}).value_or(0) == 1 &&
               (*relays)[2]->Count(keyCount, {key}).value_or(0) == 1;
      },
      DeadlineIn(120s)))
      << "the genuine user's route was not kept\n"
      << tails();
  for (int r : {1, 2}) EXPECT_LE((*relays)[r]->Count(storedByA, {a.ad.nodeId}).value_or(kShare + 1), kShare);
}

}  // namespace
}  // namespace qel::testsupport
