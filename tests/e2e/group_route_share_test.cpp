// A relay's share of the other relays' DHT storage, filled by throwaway
// users of that relay, across three real relays (each in its own network
// namespace, on a database of its own, introduced to the others through
// their catalogs). Every relay keeps at most kShare records for any one
// calling relay (QELSERVER_MESH_DHT_STORE_MAX_PER_PEER, kept small here so
// that the flood is short; the bound works alike at its default of 1,000).
//
// Shown: once throwaway users of relay A have filled A's share at B and C,
// a genuine user's delivery route published on A is stored there but
// answered 503 "group_delivery_route_replication_unavailable" instead of
// 201 "stored": no relay would keep a copy of it. The answer comes from
// the relays' latest answers, so the first route after the fill may still
// be answered 201 while its copies are refused. QEL_E2E_DHT_SHARE sets
// another share; at the default bound of 1,000 the flood from this test's
// one client address meets A's challenge rate limit first (429
// "challenge_rate_limited"), so a flood that large needs many addresses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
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

TEST(GroupRouteShare, AFullShareIsSaidInsteadOfStored) {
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

  // Throwaway users of A fill A's share at both.
  for (int i = 0; i < kShare + 4; ++i) {
    auto u = GroupUser::Create("throwaway-" + std::to_string(i)).value();
    auto r = publish(u);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->status == 201 || r->status == 503) << r->status << " " << r->body;
  }
  ASSERT_TRUE(Eventually(
      [&] {
        return (*relays)[1]->Count(storedByA, {a.ad.nodeId}).value_or(0) >= kShare &&
               (*relays)[2]->Count(storedByA, {a.ad.nodeId}).value_or(0) >= kShare &&
               a.Count("SELECT count(*) FROM mesh_dht_replication_queue WHERE attempt_count >= 2").value_or(0) > 0;
      },
      DeadlineIn(std::chrono::seconds(180 + kShare))))
      << "A's share did not fill\n"
      << tails();

  // A keeps copies at one relay first and the other later, so the store
  // that filled a share may be the last answer A has from that relay.
  // Another throwaway route is refused by both and A says so from then on.
  bool said = false;
  for (int i = 0; i < 40 && !said; ++i) {
    auto r = publish(GroupUser::Create("late-throwaway-" + std::to_string(i)).value());
    ASSERT_TRUE(r) << r.error().Text();
    said = r->status == 503;
    if (!said) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(said) << "A never said that its share is full\n" << tails();

  // The genuine user: stored on A, and told that no copy can be made.
  auto genuine = GroupUser::Create("genuine-phone").value();
  auto answer = publish(genuine);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 503) << answer->body;
  EXPECT_EQ(ProblemCode(*answer), "group_delivery_route_replication_unavailable") << answer->body;
  EXPECT_EQ(answer->Header("Retry-After").value_or(""), "1");
  EXPECT_EQ(a.Count("SELECT count(*) FROM mesh_dht_records WHERE record_key = $1",
                    {mesh::dht::GroupDeliveryRouteKey(genuine.Pub()).value()})
                .value_or(-1),
            1);
}

}  // namespace
}  // namespace qel::testsupport
