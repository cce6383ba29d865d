// The share of a Group Home's budgets that the users of another relay hold
// through the client operations that relay forwards for them, across two
// real relays in network namespaces of their own: R, the users' relay, and
// H, the Home of their groups.
//
// The budget shown is the smallest to fill: one calling address creates at
// most 128 groups at a Home in an hour, one identity at most 32. A user of
// R with throwaway identities fills its own address's share, and from then
// on R answers it 429 "group_resource_quota" itself; another user of R, at
// another address, still creates a group at H, since H counts R's users
// against R's own, larger share and not against the address R calls from.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"
#include "support/delivery_relays.hpp"
#include "support/group_client.hpp"
#include "support/netns.hpp"

namespace qel::testsupport {
namespace {

using namespace delivery;
using namespace groupclient;
using namespace std::chrono_literals;

// One user's identity on R, with its device credential at H too.
struct Forwarder {
  std::unique_ptr<GroupUser> user;  // the session keeps its address
  std::unique_ptr<GroupSession> session;
  RelayRef r;
  RelayRef h;
  int ops = 0;

  // The operation run at H through R: R's answer, and inside it H's.
  base::Result<HttpResponse> Run(std::string method, std::string path, std::string body, bool asDevice) {
    auto op = QEL_TRY(user->Operation(r, h, "op-" + std::to_string(++ops), std::move(method), std::move(path),
                                      std::move(body), asDevice));
    return session->AsUser("POST", "operations", QEL_TRY(base::EncodeJSON(op)));
  }
  static base::Result<Forwarder> Open(std::string deviceId, const RelayRef& r, const RelayRef& h) {
    Forwarder f{std::make_unique<GroupUser>(QEL_TRY(GroupUser::Create(std::move(deviceId)))), nullptr, r, h};
    f.session = QEL_TRY(GroupSession::Open(*f.user, r));
    auto stored = QEL_TRY(f.Run("PUT", "device-credentials/" + f.user->deviceId(),
                                QEL_TRY(base::EncodeJSON(f.user->credential())), false));
    auto inner = QEL_TRY(DecodeAnswer<groupv2::ClientOperationResponse>(stored));
    if (inner.status != 200) return base::Fail("device credential at H: " + inner.body);
    return f;
  }
  // A new group at H: R's answer.
  base::Result<HttpResponse> Create() {
    auto genesis = QEL_TRY(GroupGenesis(*user, h));
    return Run("PUT", genesis.groupId, QEL_TRY(base::EncodeJSON(genesis.request)), true);
  }
};

// The status H answered inside R's answer, or R's own when it refused.
int InnerStatus(const base::Result<HttpResponse>& r) {
  if (!r) return -1;
  if (r->status != 200) return -r->status;
  auto inner = DecodeAnswer<groupv2::ClientOperationResponse>(*r);
  return inner ? inner->status : -1;
}

TEST(GroupForwardedShare, OneUserOfARelayCannotFillItsShareForTheOthers) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(3);
  ASSERT_TRUE(ns) << ns.error().Text();
  const std::map<std::string, std::string> env = {{"QELSERVER_GROUP_V2_ENABLED", "1"},
                                                  {"QELSERVER_GROUP_V2_DELIVERY_ENABLED", "1"}};
  auto relays = StartMeshRelays(**ns, "e2e_fwd_share", {env, env});
  ASSERT_TRUE(relays) << relays.error().Text();
  const MeshRelay& r = *(*relays)[0];
  const MeshRelay& h = *(*relays)[1];
  const RelayRef refR = RelayRef::Of("R", r.ad, r.address());
  const RelayRef refH = RelayRef::Of("H", h.ad, h.address());
  auto tails = [&] { return "--- R\n" + r.proc->Tail(40) + "\n--- H\n" + h.proc->Tail(40); };
  constexpr int kPerIdentity = static_cast<int>(groupv2::kMaxGroupCreationsPerOwnerPerWindow);
  constexpr int kAddressShare = static_cast<int>(groupv2::kMaxGroupCreationsPerAddressPerWindow);

  // One user of R, from this test's address, with as many identities as
  // its address's share takes.
  std::vector<Forwarder> throwaways;
  for (int i = 0; i < kAddressShare / kPerIdentity; ++i) {
    auto f = Forwarder::Open("throwaway-" + std::to_string(i), refR, refH);
    ASSERT_TRUE(f) << f.error().Text() << "\n" << tails();
    throwaways.push_back(std::move(*f));
  }
  std::atomic<int> created = 0;
  {
    std::vector<std::jthread> threads;
    for (Forwarder& f : throwaways) {
      threads.emplace_back([&f, &created] {
        for (int i = 0; i < kPerIdentity; ++i) {
          const int status = InnerStatus(f.Create());
          EXPECT_TRUE(status == 201 || status == 202) << status;
          if (status == 201 || status == 202) created.fetch_add(1);
        }
      });
    }
  }
  ASSERT_EQ(created.load(), kAddressShare) << tails();

  // Its next identity's group is refused by R itself.
  auto next = Forwarder::Open("throwaway-next", refR, refH);
  ASSERT_TRUE(next) << next.error().Text();
  auto refused = next->Create();
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 429) << refused->body;
  EXPECT_EQ(ProblemCode(*refused), "group_resource_quota") << refused->body;

  // Another user of R, from another address, is served at H.
  int other = 0;
  auto inside = (*ns)->RunInside(2, [&] {
    auto f = Forwarder::Open("other-user", refR, refH);
    ASSERT_TRUE(f) << f.error().Text();
    other = InnerStatus(f->Create());
  });
  ASSERT_TRUE(inside) << inside.error().Text();
  EXPECT_TRUE(other == 201 || other == 202) << other << "\n" << tails();

  // H counted them all against R, not against the address R calls from.
  EXPECT_EQ(h.Count("SELECT count(*) FROM group_v2_group_creations WHERE caller_address = $1", {"relay:" + r.ad.nodeId})
                .value_or(-1),
            kAddressShare + 1);
  EXPECT_EQ(r.Count("SELECT count(*) FROM group_v2_forwarded_shares WHERE kind = 'creation'").value_or(-1),
            kAddressShare + 1);
}

}  // namespace
}  // namespace qel::testsupport
