// Group V2 delivery from a Home through faults of its peers, across three
// real relays (each in its own network namespace, on a database of its
// own): A is the group's Home and alice's Inbox, B is bob's Inbox and C is
// carol's.
//
// Shown:
// - one silent Inbox (its process stopped: connections hang, nothing is
//   answered) costs the other Inboxes nothing: bob gets each message as
//   soon as he does while C answers;
// - a Home stopped, cleanly or killed, while it held leased batches hands
//   them on at once when it runs again: bob gets the message within
//   seconds of A's return, not once the leases have run out.
// QEL_E2E_QELSERVER runs the relays with another qelserver (a build
// without these fixes fails both).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"
#include "support/group_client.hpp"
#include "support/seeded_mesh.hpp"

namespace qel::testsupport {
namespace {

using namespace delivery;
using namespace groupclient;
using namespace std::chrono_literals;

template <class T>
std::string JSON(const T& v) {
  return base::EncodeJSON(v).value();
}

template <class T>
std::optional<T> Answer(const base::Result<HttpResponse>& resp, int want, std::string_view step) {
  if (!resp) {
    ADD_FAILURE() << step << ": " << resp.error().Text();
    return std::nullopt;
  }
  auto decoded = DecodeAnswer<T>(*resp, want);
  if (!decoded) {
    ADD_FAILURE() << step << ": " << decoded.error().Text() << " (" << resp->status << " " << resp->body << ")";
    return std::nullopt;
  }
  return std::move(*decoded);
}

class GroupDeliveryFaults : public ::testing::Test {
 protected:
  struct World {
    std::unique_ptr<NetworkNamespaces> ns;
    std::vector<std::unique_ptr<MeshRelay>> relays;
    std::vector<RelayRef> refs;
    std::optional<GroupUser> alice, bob, carol;
    std::unique_ptr<GroupSession> aliceA, bobA, bobB, carolA, carolC;
    std::string groupId;
    groupv2::groupCreateRequestV1 genesis;
    groupv2::groupHomeHeadV1 head;
    uint64_t bobSeen = 0;  // bob's sync cursor
    int sent = 0;
  };
  static inline World* world_ = nullptr;

  static void SetUpTestSuite() {
    if (!NetworkNamespaces::Available()) return;
    world_ = new World;
    Form(*world_);
  }
  static void TearDownTestSuite() {
    // A stopped relay must run again to be stopped.
    if (world_) {
      for (auto& r : world_->relays) {
        if (r->proc && !r->proc->Exited()) (void)r->proc->Signal(SIGCONT);
      }
    }
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    QEL_REQUIRE_NETNS();
    ASSERT_TRUE(formError().empty()) << formError() << "\n" << Tails();
  }

  static std::string& formError() {
    static std::string error;
    return error;
  }

  static const RelayRef& A() { return world_->refs[0]; }
  static const RelayRef& B() { return world_->refs[1]; }
  static const RelayRef& C() { return world_->refs[2]; }
  static MeshRelay& Relay(int i) { return *world_->relays[static_cast<size_t>(i)]; }
  static std::string At(std::string_view sub) { return world_->groupId + "/" + std::string(sub); }

  static std::string Tails() {
    std::string out;
    if (!world_) return out;
    for (const auto& r : world_->relays) out += "--- " + r->name + "\n" + (r->proc ? r->proc->Tail(30) : "") + "\n";
    return out;
  }

  // Three relays, three users each on an Inbox of their own, one group
  // at A with all three ready. A failure is kept for every test to show.
  static void Form(World& w) {
    auto fail = [](std::string what) { formError() = std::move(what); };
    auto ns = NetworkNamespaces::Create(3);
    if (!ns) return fail(ns.error().Text());
    w.ns = std::move(*ns);
    std::map<std::string, std::string> env = {{"QELSERVER_MESH_MULTIHOP_ENABLED", "1"},
                                              {"QELSERVER_GROUP_V2_ENABLED", "1"},
                                              {"QELSERVER_GROUP_V2_DELIVERY_ENABLED", "1"},
                                              {"QELSERVER_GROUP_TRANSPORT_KEK_SECRET", "e2e-group-transport-kek"}};
    auto relays = SeededRelays(*w.ns, "e2e_gfaults", {2, 0, 1}, env);
    if (!relays) return fail(relays.error().Text());
    w.relays = std::move(*relays);
    for (auto& r : w.relays) {
      if (const char* other = std::getenv("QEL_E2E_QELSERVER"); other && *other) r->binary = other;
      if (auto st = r->Start(); !st) return fail(r->name + ": " + st.error().Text());
      w.refs.push_back(RelayRef::Of(r->name, r->ad, r->address()));
    }
    if (auto converged = AwaitConverged(w.relays, DeadlineIn(150s)); !converged) {
      return fail(converged.error().Text());
    }
    for (auto [user, device] : {std::pair{&w.alice, "alice-phone"}, {&w.bob, "bob-phone"}, {&w.carol, "carol-phone"}}) {
      user->emplace(GroupUser::Create(device).value());
    }
    struct Open {
      std::unique_ptr<GroupSession>& into;
      const GroupUser& user;
      const RelayRef& relay;
    };
    for (const Open& o : {Open{w.aliceA, *w.alice, A()}, Open{w.bobB, *w.bob, B()}, Open{w.carolC, *w.carol, C()},
                          Open{w.bobA, *w.bob, A()}, Open{w.carolA, *w.carol, A()}}) {
      auto s = GroupSession::Open(o.user, o.relay);
      if (!s) return fail(s.error().Text());
      o.into = std::move(*s);
    }
    for (auto [s, u] : {std::pair{w.aliceA.get(), &*w.alice}, {w.bobB.get(), &*w.bob}, {w.carolC.get(), &*w.carol}}) {
      const std::string route = JSON(u->DeliveryRoute(1, s->relay()).value());
      if (!Answer<groupv2::groupDeliveryRoutePublishResultV1>(s->AsUser("PUT", "delivery-route", route), 201,
                                                              "route")) {
        return fail("route of " + s->relay().name);
      }
    }
    auto genesis = GroupGenesis(*w.alice, A());
    if (!genesis) return fail(genesis.error().Text());
    w.groupId = genesis->groupId;
    w.genesis = genesis->request;
    auto created =
        Answer<groupv2::groupCreateResultV1>(w.aliceA->AsDevice("PUT", w.groupId, JSON(w.genesis)), 201, "create");
    if (!created) return fail("create");
    w.head = created->head;
    for (auto [s, u] : {std::pair{w.bobA.get(), &*w.bob}, {w.carolA.get(), &*w.carol}}) {
      auto kp = u->KeyPackage(u->deviceId()).value();
      if (!Answer<groupv2::groupKeyPackagePublishResultV1>(
              s->AsDevice("POST", At("key-packages"),
                          JSON(groupv2::groupKeyPackagePublishRequestV1{1, u->credential(), kp})),
              201, "key package")) {
        return fail("key package");
      }
      auto join = AddMember(*w.alice, w.groupId, w.head, *u, kp, "add-" + u->deviceId());
      if (!join) return fail(join.error().Text());
      auto joined = Answer<groupv2::groupMembershipJoinResultV1>(
          w.aliceA->AsUser("POST", At("joins"), JSON(join->request)), 200, "join");
      if (!joined) return fail("join");
      w.head = joined->control.head;
      const std::string path = At("welcomes/" + join->welcome.keyPackageRef);
      if (!Answer<groupv2::groupWelcomeAckResultV1>(
              s->AsDevice("POST", path + "/ack", JSON(groupv2::groupWelcomeAckRequestV1{1, join->welcome.welcomeHash})),
              200, "welcome ack")) {
        return fail("welcome ack");
      }
    }
    // The first message reaches everyone: routes and keys are known.
    const std::string first = Send();
    if (first.empty() || !AwaitAtBob(first, DeadlineIn(120s))) return fail("the first message never reached bob");
  }

  // A message from alice, durable at the Home; its id ("" when it was not).
  static std::string Send() {
    World& w = *world_;
    const std::string id = "m-" + std::to_string(++w.sent);
    auto e = w.alice->Message(w.groupId, id, w.head, id).value();
    groupv2::groupClientSubmissionV1 body{1, e};
    body.relaySetHint = w.genesis.relaySet;
    body.descriptorHint = w.genesis.descriptor;
    base::Result<HttpResponse> last = base::Fail("not sent");
    const bool durable = Eventually(
        [&] {
          last = w.aliceA->AsUser("POST", w.groupId + "/messages", JSON(body));
          if (last && last->status != 200) std::this_thread::sleep_for(200ms);
          return last && last->status == 200;
        },
        DeadlineIn(60s));
    return durable ? id : "";
  }

  // Until bob's sync at B shows the message.
  static bool AwaitAtBob(const std::string& messageId, SteadyTime deadline) {
    World& w = *world_;
    bool seen = false;
    Eventually(
        [&] {
          auto resp = w.bobB->AsDevice("GET", At("sync?afterSeq=" + std::to_string(w.bobSeen)));
          if (!resp) return false;
          auto page = DecodeAnswer<groupv2::GroupInboxSyncResult>(*resp, 200);
          if (!page) return false;
          for (const auto& d : page->items) {
            seen = seen || d.envelope.messageId == messageId;
            w.bobSeen = std::max<uint64_t>(w.bobSeen, d.groupSeq);
          }
          if (!seen) std::this_thread::sleep_for(50ms);
          return seen;
        },
        deadline);
    return seen;
  }

  // Leased rows of the Home for B.
  static int64_t LeasedForB() {
    return Relay(0)
        .Count(
            "SELECT count(*) FROM group_v2_home_delivery_outbox WHERE state = 'inflight' AND target_inbox_node_id = $1",
            {B().nodeId})
        .value_or(0);
  }
};

// While C answers and while it is silent, each message reaches bob within
// a few seconds; before, attempts hanging on C held the Home's lanes and
// bob waited about ten seconds a message.
TEST_F(GroupDeliveryFaults, ASilentInboxDelaysNoOtherInbox) {
  for (const bool silent : {false, true}) {
    if (silent) {
      ASSERT_TRUE(Relay(2).proc->Signal(SIGSTOP));
    }
    for (int i = 0; i < 8; ++i) {
      const std::string id = Send();
      ASSERT_FALSE(id.empty()) << Tails();
      EXPECT_TRUE(AwaitAtBob(id, DeadlineIn(5s))) << id << (silent ? " with C silent" : " with C answering");
    }
  }
  ASSERT_TRUE(Relay(2).proc->Signal(SIGCONT));
}

// B is silent while a message is on its way: the Home holds a leased row
// for B. The Home stops (SIGTERM, then kill -9 in a second round) and B
// answers again; the Home runs again and bob has the message within
// seconds, far inside the two minutes the lease would have run.
TEST_F(GroupDeliveryFaults, AHomeBackFromAStopDeliversItsLeasedRowsAtOnce) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    ASSERT_TRUE(Relay(1).proc->Signal(SIGSTOP));
    const std::string id = Send();
    ASSERT_FALSE(id.empty()) << Tails();
    ASSERT_TRUE(Eventually([] { return LeasedForB() > 0; }, DeadlineIn(30s))) << "no row for B was leased";
    ASSERT_TRUE(Relay(0).Stop(sig)) << Relay(0).proc->Tail();
    ASSERT_TRUE(Relay(1).proc->Signal(SIGCONT));
    ASSERT_TRUE(Relay(0).Start()) << Relay(0).proc->Tail();
    EXPECT_TRUE(AwaitAtBob(id, DeadlineIn(20s))) << id << " after signal " << sig << "\n" << Tails();
  }
}

}  // namespace
}  // namespace qel::testsupport
