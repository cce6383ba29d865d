// One Group V2 group's whole life across three relays. Relays A, B and C
// are real qelserver processes, each in its own network namespace, on a
// database of its own, with Group V2 and its delivery on, forming their
// mesh from one seed URL each (A -> C, B -> A, C -> B). Every step is an
// HTTP call a client makes; the test writes into no database.
//
// alice's device is on A, the group's Home; bob's Inbox is B, carol's C.
// bob and carol call the Home's control routes (key packages, Welcomes,
// leave, state) at A directly; the road through their own relay is the
// client operation, checked apart.
// The tests share one mesh and one group and run in order:
// - the mesh forms and every relay offers the Group Home and Inbox roles;
// - bob and carol publish device credentials, delivery routes and key
//   packages; alice creates the group and adds bob, whose device reads and
//   acknowledges its Welcome and becomes ready; a key package serves one
//   join only;
// - alice's message reaches bob through B (the "group_message_available"
//   event, a sync page, an acknowledgement) and the Home releases the body
//   once every recipient settled; carol joins and receives the next one;
//   bob's own message travels from B to the Home;
// - faults: with B stopped, 30 messages wait at the Home and reach bob once
//   each after B returns; with B killed in a stream of 50, none is lost or
//   repeated; with A stopped, bob's submission is queued at B and reaches
//   the Home once A returns; with SIGTERM to all three while submissions,
//   syncs, acknowledgements and long-polls are in flight, each relay ends
//   cleanly and every message answered durable or queued reaches every
//   device once after the restart;
// - after the faults the mesh converges, and every relay's status and the
//   Home's health of each member say so, with every body released;
// - bob leaves by request and claim: his state narrows to his removal, he
//   receives nothing more and can neither submit nor backfill;
// - a client operation bob sends through B runs at the Home once, and its
//   replay gets the stored answer;
// - every relay ends cleanly on SIGTERM with long-polls parked;
// - a second group, in which no member stalls the others;
// - only the Home knows a group's owner and keeps its relay set; a relay
//   outside the group cannot fill an Inbox; and whoever speaks first for a
//   new group's id (a stranger's hints, a group under the same id on
//   another relay, a relay set signed by another key, an Inbox that could
//   not look the set up) decides nothing for the group's members.
// Steps on routes a relay does not build yet (answered 404 "not_found")
// are skipped.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qel/groupv2/ingress/ingress_records.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "support/group_client.hpp"
#include "support/group_forger.hpp"
#include "support/mesh_users.hpp"
#include "support/seeded_mesh.hpp"
#include "support/wait_until.hpp"

namespace qel::testsupport {
namespace {

using namespace delivery;
using namespace groupclient;
using namespace std::chrono_literals;
using groupv2::groupHomeHeadV1;

// The answer of a backfill read, as far as the test looks at it.
struct BackfillItem {
  std::string deliveryId;
  uint64_t groupSeq = 0;
  groupv2::GroupApplicationEnvelope envelope;
};
QEL_JSON(BackfillItem, deliveryId, groupSeq, envelope)
struct Backfill {
  std::vector<BackfillItem> items;
  std::vector<uint64_t> controlGroupSeqs;
  bool hasMore = false;
};
QEL_JSON(Backfill, items, controlGroupSeqs, hasMore)

struct AckRequest {
  int64_t version = 1;
  std::vector<groupv2::GroupDeliveryAckItem> items;
};
QEL_JSON(AckRequest, version, items)

// The answer decoded, or a failure naming the step.
template <class T>
std::optional<T> Answer(const base::Result<HttpResponse>& resp, int want, std::string_view step) {
  if (!resp) {
    ADD_FAILURE() << step << ": " << resp.error().Text();
    return std::nullopt;
  }
  auto decoded = DecodeAnswer<T>(*resp, want);
  if (!decoded) {
    ADD_FAILURE() << step << ": " << decoded.error().Text();
    return std::nullopt;
  }
  return *decoded;
}

template <class T>
std::string JSON(const T& v) {
  return base::EncodeJSON(v).value();
}

std::string Status(const base::Result<HttpResponse>& resp) {
  return resp ? std::to_string(resp->status) + " " + resp->body : resp.error().Text();
}

class GroupV2Life : public ::testing::Test {
 protected:
  struct World {
    std::unique_ptr<NetworkNamespaces> ns;
    std::vector<std::unique_ptr<MeshRelay>> relays;
    std::vector<RelayRef> refs;
    std::optional<GroupUser> alice, bob, carol;
    std::unique_ptr<GroupSession> aliceA, bobA, bobB, carolA, carolC;
    std::string groupId;
    groupv2::groupCreateRequestV1 genesis;
    groupHomeHeadV1 head;       // the Home head after the last control
    uint64_t bobJoined = 0;     // the control sequence of bob's add
    uint64_t bobJoinedSeq = 0;  // its group sequence
    std::optional<groupv2::GroupKeyPackageRecord> carolPackage;
    uint64_t bobSeen = 0;  // the highest group sequence bob has synced
    bool formed = false;
    bool bobReady = false;
    bool messaging = false;  // messages reached every Inbox
    // The second group, made once the relays came back after the first
    // group's life: alice, carol and new members who must stall nobody.
    struct Second {
      std::string id;
      groupv2::groupCreateRequestV1 genesis;
      groupHomeHeadV1 head;
      std::optional<GroupUser> dave, frank, gina;
      std::vector<GroupUser> heidi;  // one user's 257 devices, the last never added
      std::unique_ptr<GroupSession> daveA, frankC, ginaC;
      std::vector<std::unique_ptr<GroupSession>> heidiB;  // device number -> session at her Inbox
      std::vector<std::unique_ptr<GroupSession>> atHome;  // every new device's session at the Home
      bool formed = false;
    } second;
  };
  static inline World* world_ = nullptr;

  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override { QEL_REQUIRE_NETNS(); }

  static const RelayRef& A() { return world_->refs[0]; }
  static const RelayRef& B() { return world_->refs[1]; }
  static const RelayRef& C() { return world_->refs[2]; }
  static const std::string& Group() { return world_->groupId; }
  static std::string At(std::string_view sub) { return world_->groupId + "/" + std::string(sub); }

  static std::string Tails() {
    std::string out;
    for (const auto& r : world_->relays) out += "--- " + r->name + "\n" + (r->proc ? r->proc->Tail(30) : "") + "\n";
    return out;
  }

  // The submission body of a message, with the relay set and descriptor
  // the client knows as hints.
  static std::string SubmissionOf(const groupv2::GroupApplicationEnvelope& e) {
    groupv2::groupClientSubmissionV1 body{1, e};
    body.relaySetHint = world_->genesis.relaySet;
    body.descriptorHint = world_->genesis.descriptor;
    return JSON(body);
  }

  // Posts a submission through the session's relay until the Home has it
  // (a queued answer is asked again, as a client does after Retry-After);
  // the last answer.
  static base::Result<HttpResponse> PostUntilDurable(const GroupSession& s, const std::string& groupId,
                                                     const std::string& body) {
    base::Result<HttpResponse> last = base::Fail("not sent");
    Eventually(
        [&] {
          last = s.AsUser("POST", groupId + "/messages", body);
          if (last && last->status == 202) std::this_thread::sleep_for(1s);
          return last && last->status == 200;
        },
        DeadlineIn(60s));
    return last;
  }

  // Submits the message through the session's relay until the Home has
  // it.
  static std::optional<groupv2::groupHomeDurableResultV1> Submit(const GroupSession& s,
                                                                 const groupv2::GroupApplicationEnvelope& e) {
    return Submit(s, e, world_->genesis);
  }
  // The same for a message of the group that genesis made.
  static std::optional<groupv2::groupHomeDurableResultV1> Submit(const GroupSession& s,
                                                                 const groupv2::GroupApplicationEnvelope& e,
                                                                 const groupv2::groupCreateRequestV1& genesis) {
    groupv2::groupClientSubmissionV1 body{1, e};
    body.relaySetHint = genesis.relaySet;
    body.descriptorHint = genesis.descriptor;
    base::Result<HttpResponse> last = PostUntilDurable(s, e.groupId, JSON(body));
    if (!last || last->status != 200) {
      ADD_FAILURE() << e.messageId << " through " << s.relay().name << ": " << Status(last) << "\n" << Tails();
      return std::nullopt;
    }
    auto result = Answer<groupv2::groupHomeDurableResultV1>(last, 200, e.messageId);
    if (result) {
      EXPECT_EQ(result->disposition, "home_durable");
      EXPECT_EQ(result->homeNodeId, A().nodeId);
      EXPECT_EQ(result->messageId, e.messageId);
      EXPECT_EQ(result->ciphertextHash, e.ciphertextHash);
    }
    return result;
  }

  static std::optional<groupv2::GroupInboxSyncResult> Sync(const GroupSession& s, uint64_t afterSeq) {
    return Answer<groupv2::GroupInboxSyncResult>(s.AsDevice("GET", At("sync?afterSeq=" + std::to_string(afterSeq))),
                                                 200, "sync on " + s.relay().name);
  }

  // Acknowledges every delivery of the page; the statuses in order.
  static std::vector<std::string> Ack(const GroupSession& s, const groupv2::GroupInboxSyncResult& page) {
    AckRequest request;
    for (const auto& d : page.items) request.items.push_back(AckItemOf(d));
    std::vector<std::string> statuses;
    auto result = Answer<groupv2::GroupDeliveryAckResult>(s.AsDevice("POST", At("acks"), JSON(request)), 200,
                                                          "acks on " + s.relay().name);
    if (result) {
      for (const auto& r : result->results) statuses.push_back(r.status);
    }
    return statuses;
  }

  // Waits on the user's event log for the message's availability event;
  // its delivery id.
  static std::string AwaitAvailable(const GroupSession& s, const std::string& messageId, int64_t& cursor) {
    std::string deliveryId;
    const bool seen = WaitForEvent(
        s.client(), cursor,
        [&](const RelayEvent& e) {
          if (e.kind != "group_message_available" || e.scope != Group() || Member(e, "messageId") != messageId) {
            return false;
          }
          deliveryId = Member(e, "deliveryId");
          return true;
        },
        60s);
    EXPECT_TRUE(seen) << messageId << " never announced on " << s.relay().name << "\n" << Tails();
    return deliveryId;
  }

  // The Home's copy of one group sequence, read by alice's device.
  static std::optional<Backfill> HomeCopy(uint64_t seq) {
    const std::string q = "messages?startSeq=" + std::to_string(seq) + "&endSeq=" + std::to_string(seq);
    return Answer<Backfill>(world_->aliceA->AsDevice("GET", At(q)), 200, "backfill");
  }

  static bool Built(const base::Result<HttpResponse>& probe) { return probe && !Unbuilt(*probe); }
  static bool MessagesBuilt() { return Built(world_->aliceA->AsUser("POST", At("messages"), "{}")); }

  // Reads and acknowledges the device's deliveries after `after` until a
  // page is empty; the message ids in order. `after` moves on.
  static std::vector<std::string> Drain(const GroupSession& s, uint64_t& after) {
    std::vector<std::string> ids;
    for (;;) {
      auto page = Sync(s, after);
      if (!page || page->items.empty()) return ids;
      for (const auto& d : page->items) ids.push_back(d.envelope.messageId);
      Ack(s, *page);
      after = page->nextAfterSeq;
    }
  }

  // Drains bob's Inbox until every id of `sent` arrived; each arrived
  // exactly once and nothing else with their prefix came.
  static void ExpectEachOnce(const std::vector<std::string>& sent, std::string_view prefix) {
    std::map<std::string, int> seen;
    const bool all = Eventually(
        [&] {
          for (const auto& id : Drain(*world_->bobB, world_->bobSeen)) {
            if (id.starts_with(prefix)) ++seen[id];
          }
          if (seen.size() >= sent.size()) return true;
          std::this_thread::sleep_for(1s);
          return false;
        },
        DeadlineIn(150s));
    EXPECT_TRUE(all) << seen.size() << " of " << sent.size() << " arrived\n" << Tails();
    EXPECT_EQ(seen.size(), sent.size());
    for (const auto& id : sent) EXPECT_EQ(seen[id], 1) << id;
  }

  static MeshRelay& Relay(int i) { return *world_->relays[static_cast<size_t>(i)]; }
  static void Restart(MeshRelay& r) {
    auto st = r.Start();
    ASSERT_TRUE(st) << r.name << ": " << st.error().Text() << "\n" << r.proc->Tail();
  }

  // The Home head as alice's state read shows it.
  static std::optional<groupHomeHeadV1> HomeHead() {
    auto state = Answer<groupv2::groupStateResultV1>(
        world_->aliceA->AsUser("GET", At("state?includeMembers=false&limit=1")), 200, "alice's state");
    return state ? std::optional(state->head) : std::nullopt;
  }

  // A device that syncs and acknowledges as an app does, also while its
  // relay goes away: its cursor moves only once a page is acknowledged,
  // and whatever is still pending at or before the cursor is taken again.
  // It keeps every delivery it was shown, so that a message stored twice
  // shows up as a second delivery id or group sequence.
  struct Reader {
    const GroupSession* s = nullptr;
    uint64_t after = 0;
    std::string group;                                        // empty: the world's group
    std::map<std::string, std::set<std::string>> deliveries;  // message id -> delivery ids
    std::map<std::string, std::set<uint64_t>> seqs;           // message id -> group sequences
    std::vector<std::string> oddAcks;                         // statuses other than processed
    std::optional<groupv2::GroupInboxSyncResult> last;        // the last page read

    // One page read and acknowledged; false when a call did not get through.
    std::string Path(std::string_view sub) const { return group.empty() ? At(sub) : group + "/" + std::string(sub); }
    bool Step() {
      auto resp = s->AsDevice("GET", Path("sync?afterSeq=" + std::to_string(after)));
      if (!resp) return false;
      auto page = DecodeAnswer<groupv2::GroupInboxSyncResult>(*resp, 200);
      if (!page) return false;
      AckRequest request;
      for (const auto* list : {&page->pendingBeforeCursor, &page->items}) {
        for (const auto& d : *list) {
          deliveries[d.envelope.messageId].insert(d.deliveryId);
          seqs[d.envelope.messageId].insert(d.groupSeq);
          request.items.push_back(AckItemOf(d));
        }
      }
      if (!request.items.empty()) {
        auto acked = s->AsDevice("POST", Path("acks"), JSON(request));
        if (!acked) return false;
        auto result = DecodeAnswer<groupv2::GroupDeliveryAckResult>(*acked, 200);
        if (!result) return false;
        for (const auto& r : result->results) {
          if (r.status != "processed" && r.status != "already_processed") oddAcks.push_back(r.status);
        }
      }
      after = page->nextAfterSeq;
      last = std::move(*page);
      return true;
    }
    bool Empty() const { return last && last->items.empty() && last->pendingBeforeCursor.empty(); }
    // Reads until a page has nothing left to acknowledge.
    bool DrainAll(SteadyTime deadline) {
      return Eventually([&] { return Step() && Empty(); }, deadline);
    }
  };
  // Readers of alice, bob and carol at their Inboxes, from the Home's
  // latest sequence: everything before is acknowledged on the way.
  static std::vector<Reader> Readers(uint64_t from) {
    std::vector<Reader> out;
    for (const GroupSession* s : {world_->aliceA.get(), world_->bobB.get(), world_->carolC.get()}) {
      out.push_back(Reader{s, from});
    }
    return out;
  }
};

TEST_F(GroupV2Life, MeshFormsWithGroupRoles) {
  world_ = new World;
  auto ns = NetworkNamespaces::Create(3);
  ASSERT_TRUE(ns) << ns.error().Text();
  world_->ns = std::move(*ns);
  auto relays = SeededRelays(*world_->ns, "e2e_gv2", {2, 0, 1},
                             {{"QELSERVER_MESH_MULTIHOP_ENABLED", "1"},
                              {"QELSERVER_GROUP_V2_ENABLED", "1"},
                              {"QELSERVER_GROUP_V2_DELIVERY_ENABLED", "1"},
                              {"QELSERVER_GROUP_TRANSPORT_KEK_SECRET", "e2e-group-transport-kek"}});
  ASSERT_TRUE(relays) << relays.error().Text();
  world_->relays = std::move(*relays);
  for (auto& r : world_->relays) {
    auto st = r->Start();
    ASSERT_TRUE(st) << r->name << ": " << st.error().Text() << "\n" << (r->proc ? r->proc->Tail() : "");
    EXPECT_TRUE(r->ad.capabilities.groupHome) << r->name;
    EXPECT_TRUE(r->ad.capabilities.groupInbox) << r->name;
    world_->refs.push_back(RelayRef::Of(r->name, r->ad, r->address()));
  }
  auto converged = AwaitConverged(world_->relays, DeadlineIn(150s));
  ASSERT_TRUE(converged) << converged.error().Text() << "\n" << Tails();
  world_->formed = !HasFailure();
}

TEST_F(GroupV2Life, MembersJoinThroughTheHome) {
  ASSERT_TRUE(world_ && world_->formed) << "the mesh did not form";
  World& w = *world_;
  for (auto [user, device] : {std::pair{&w.alice, "alice-phone"}, {&w.bob, "bob-phone"}, {&w.carol, "carol-phone"}}) {
    auto u = GroupUser::Create(device);
    ASSERT_TRUE(u) << u.error().Text();
    user->emplace(std::move(*u));
  }
  const GroupUser &alice = *w.alice, &bob = *w.bob, &carol = *w.carol;
  // Each user talks to its own relay; bob and carol also to the Home.
  struct Open {
    std::unique_ptr<GroupSession>& into;
    const GroupUser& user;
    const RelayRef& relay;
  };
  for (const Open& o : {Open{w.aliceA, alice, A()}, Open{w.bobB, bob, B()}, Open{w.carolC, carol, C()},
                        Open{w.bobA, bob, A()}, Open{w.carolA, carol, A()}}) {
    auto s = GroupSession::Open(o.user, o.relay);
    ASSERT_TRUE(s) << s.error().Text() << "\n" << Tails();
    o.into = std::move(*s);
  }

  // Every user's delivery route names its own relay as Group Inbox.
  for (const GroupSession* s : {w.aliceA.get(), w.bobB.get(), w.carolC.get()}) {
    const GroupUser& u = s == w.aliceA.get() ? alice : s == w.bobB.get() ? bob : carol;
    const std::string route = JSON(u.DeliveryRoute(1, s->relay()).value());
    auto published =
        Answer<groupv2::groupDeliveryRoutePublishResultV1>(s->AsUser("PUT", "delivery-route", route), 201, "route");
    ASSERT_TRUE(published) << Tails();
    EXPECT_EQ(published->result, "stored");
    EXPECT_EQ(published->routeKey, mesh::dht::GroupDeliveryRouteKey(u.Pub()).value());
    auto again = s->AsUser("PUT", "delivery-route", route);
    EXPECT_TRUE(again && again->status == 200 && again->body.find(R"("result":"unchanged")") != std::string::npos)
        << Status(again);
  }

  // alice creates the group on A with her device-bound session.
  auto genesis = GroupGenesis(alice, A());
  ASSERT_TRUE(genesis) << genesis.error().Text();
  w.groupId = genesis->groupId;
  w.genesis = genesis->request;
  const std::string create = JSON(w.genesis);
  auto created = Answer<groupv2::groupCreateResultV1>(w.aliceA->AsDevice("PUT", Group(), create), 201, "create");
  ASSERT_TRUE(created) << Tails();
  EXPECT_EQ(created->disposition, "created");
  EXPECT_EQ(created->head.controlSeq, 0u);
  EXPECT_EQ(created->head.relaySet.primaryNodeId, A().nodeId);
  EXPECT_TRUE(created->relayLease.active);
  EXPECT_EQ(created->relayLease.homeNodeId, A().nodeId);
  auto repeated = Answer<groupv2::groupCreateResultV1>(w.aliceA->AsDevice("PUT", Group(), create), 200, "create again");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->disposition, "duplicate");
  w.head = created->head;

  // Key packages wait at the Home: two of bob's device, one of carol's.
  auto publish = [&](const GroupSession& s, const GroupUser& u, std::string_view tag) {
    auto kp = u.KeyPackage(tag).value();
    groupv2::groupKeyPackagePublishRequestV1 body{1, u.credential(), kp};
    auto r =
        Answer<groupv2::groupKeyPackagePublishResultV1>(s.AsDevice("POST", At("key-packages"), JSON(body)), 201, tag);
    EXPECT_TRUE(r && r->disposition == "inserted" && r->keyPackageRef == kp.keyPackageRef);
    return kp;
  };
  const auto bobFirst = publish(*w.bobA, bob, "bob-1");
  const auto bobSecond = publish(*w.bobA, bob, "bob-2");
  w.carolPackage = publish(*w.carolA, carol, "carol-1");
  auto packagesOf = [&](const GroupUser& u) {
    std::vector<std::string> refs;
    auto list = Answer<groupv2::groupKeyPackageListResultV1>(
        w.aliceA->AsUser("GET", At("key-packages?targetPub=" + u.Pub() + "&deviceId=" + u.deviceId())), 200,
        "key packages");
    if (list) {
      for (const auto& kp : list->keyPackages) refs.push_back(kp.keyPackageRef);
    }
    std::sort(refs.begin(), refs.end());
    return refs;
  };
  std::vector<std::string> bobs = {bobFirst.keyPackageRef, bobSecond.keyPackageRef};
  std::sort(bobs.begin(), bobs.end());
  EXPECT_EQ(packagesOf(bob), bobs);

  // alice adds bob with his first key package.
  auto join = AddMember(alice, Group(), w.head, bob, bobFirst, "add-bob");
  ASSERT_TRUE(join) << join.error().Text();
  auto joined = Answer<groupv2::groupMembershipJoinResultV1>(w.aliceA->AsUser("POST", At("joins"), JSON(join->request)),
                                                             200, "join bob");
  ASSERT_TRUE(joined) << Tails();
  EXPECT_EQ(joined->control.disposition, "accepted");
  EXPECT_EQ(joined->welcomeDispositions, std::vector<std::string>{"stored"});
  EXPECT_EQ(joined->control.head.controlSeq, 1u);
  EXPECT_EQ(joined->control.head.mlsEpoch, 1u);
  EXPECT_EQ(joined->control.head.stateHeadHash, join->welcome.controlRecordHash);
  w.head = joined->control.head;
  w.bobJoined = w.head.controlSeq;
  w.bobJoinedSeq = joined->control.groupSeq;

  // The key package served that join only: it is no longer offered, and
  // a second join naming it is refused without touching the group.
  EXPECT_EQ(packagesOf(bob), std::vector<std::string>{bobSecond.keyPackageRef});
  auto reuse = AddMember(alice, Group(), w.head, bob, bobFirst, "add-bob-again");
  ASSERT_TRUE(reuse);
  auto refused = w.aliceA->AsUser("POST", At("joins"), JSON(reuse->request));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409) << refused->body;
  EXPECT_EQ(ProblemCode(*refused), "group_state_conflict");

  // Until bob's device acknowledges its Welcome, only alice is ready.
  auto members = [&] {
    return Answer<groupv2::groupMembersPageV1>(w.aliceA->AsUser("GET", At("members")), 200, "members");
  };
  auto before = members();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->controlSeq, 1u);
  EXPECT_EQ(before->readyMemberCount, 1);

  const std::string welcomePath = At("welcomes/" + join->welcome.keyPackageRef);
  auto welcome = Answer<groupv2::groupWelcomeResultV1>(w.bobA->AsDevice("GET", welcomePath), 200, "welcome");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->state, "pending");
  EXPECT_EQ(welcome->envelope, join->welcome);
  EXPECT_EQ(welcome->control.recordHash, join->welcome.controlRecordHash);
  EXPECT_EQ(welcome->control.record, join->request.control.record);
  EXPECT_EQ(welcome->descriptor, w.genesis.descriptor);
  const std::string ack = JSON(groupv2::groupWelcomeAckRequestV1{1, join->welcome.welcomeHash});
  for (std::string_view want : {"acknowledged", "duplicate"}) {
    auto acked =
        Answer<groupv2::groupWelcomeAckResultV1>(w.bobA->AsDevice("POST", welcomePath + "/ack", ack), 200, want);
    EXPECT_TRUE(acked && acked->disposition == want);
  }

  auto after = members();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->readyMemberCount, 2);
  ASSERT_EQ(after->members.size(), 2u);
  for (const auto& m : after->members) EXPECT_TRUE(m.active && m.ready) << m.userPub;
  auto state = Answer<groupv2::groupStateResultV1>(w.bobA->AsUser("GET", At("state")), 200, "bob's state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->head.stateHeadHash, w.head.stateHeadHash);
  ASSERT_EQ(state->controls.size(), 1u);
  EXPECT_EQ(state->controls[0].record.action, "member_add");

  // The Home answers bob's health; whether delivery is ready is checked
  // once messages flow.
  auto health =
      Answer<groupv2::groupHealthV1>(w.bobA->AsUser("GET", At("health?deviceId=" + bob.deviceId())), 200, "health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->groupId, Group());
  EXPECT_EQ(health->homeNodeId, A().nodeId);
  w.bobReady = !HasFailure();
}

TEST_F(GroupV2Life, MessagesReachInboxes) {
  ASSERT_TRUE(world_ && world_->bobReady) << "needs bob ready from the tests before";
  World& w = *world_;
  const GroupUser &alice = *w.alice, &bob = *w.bob, &carol = *w.carol;
  ASSERT_TRUE(Built(w.aliceA->AsUser("POST", At("messages"), "{}"))) << "the Home does not serve Group messages";
  ASSERT_TRUE(Built(w.bobB->AsDevice("GET", At("sync?afterSeq=0")))) << "the Inbox does not serve Group sync";

  // alice's message reaches bob through B: his parked long-poll wakes,
  // his sync page holds it, his acknowledgement settles it.
  int64_t bobCursor = 0;
  std::string announced;
  const auto first = alice.Message(Group(), "m-1", w.head, "hello bob").value();
  std::optional<groupv2::groupHomeDurableResultV1> durable;
  {
    std::jthread waiter([&] { announced = AwaitAvailable(*w.bobB, first.messageId, bobCursor); });
    durable = Submit(*w.aliceA, first);
  }
  ASSERT_TRUE(durable && !announced.empty());
  EXPECT_EQ(durable->groupSeq, w.head.lastGroupSeq + 1);
  EXPECT_FALSE(durable->idempotentReplay);
  const uint64_t seq = durable->groupSeq;
  auto replay = Submit(*w.aliceA, first);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->groupSeq, seq);

  auto page = Sync(*w.bobB, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].deliveryId, announced);
  EXPECT_EQ(page->items[0].groupSeq, seq);
  EXPECT_EQ(page->items[0].envelope, first);

  // alice's device is a recipient too, at her Inbox A. The Home keeps the
  // body while bob's delivery is pending and releases it once B's
  // settlement reports it processed.
  std::optional<groupv2::GroupInboxSyncResult> own;
  ASSERT_TRUE(Eventually(
      [&] {
        own = Sync(*w.aliceA, 0);
        return own && !own->items.empty();
      },
      DeadlineIn(60s)));
  EXPECT_EQ(Ack(*w.aliceA, *own), std::vector<std::string>{"processed"});
  auto held = HomeCopy(seq);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->items.size(), 1u);
  EXPECT_EQ(Ack(*w.bobB, *page), std::vector<std::string>{"processed"});
  EXPECT_EQ(Ack(*w.bobB, *page), std::vector<std::string>{"already_processed"});
  EXPECT_TRUE(Eventually(
      [&] {
        auto copy = HomeCopy(seq);
        return copy && copy->items.empty();
      },
      DeadlineIn(60s)))
      << "the Home still holds the body\n"
      << Tails();
  w.bobSeen = seq;

  // carol joins and receives the next message at C; bob receives it too.
  auto join = AddMember(alice, Group(), w.head, carol, *w.carolPackage, "add-carol");
  ASSERT_TRUE(join);
  auto joined = Answer<groupv2::groupMembershipJoinResultV1>(w.aliceA->AsUser("POST", At("joins"), JSON(join->request)),
                                                             200, "join carol");
  ASSERT_TRUE(joined);
  w.head = joined->control.head;
  const std::string welcomePath = At("welcomes/" + join->welcome.keyPackageRef);
  ASSERT_TRUE(Answer<groupv2::groupWelcomeResultV1>(w.carolA->AsDevice("GET", welcomePath), 200, "carol's welcome"));
  ASSERT_TRUE(Answer<groupv2::groupWelcomeAckResultV1>(
      w.carolA->AsDevice("POST", welcomePath + "/ack",
                         JSON(groupv2::groupWelcomeAckRequestV1{1, join->welcome.welcomeHash})),
      200, "carol's ack"));

  int64_t carolCursor = 0;
  const auto second = alice.Message(Group(), "m-2", w.head, "welcome carol").value();
  {
    std::jthread toCarol([&] { AwaitAvailable(*w.carolC, second.messageId, carolCursor); });
    std::jthread toBob([&] { AwaitAvailable(*w.bobB, second.messageId, bobCursor); });
    ASSERT_TRUE(Submit(*w.aliceA, second));
  }
  // carol's Inbox holds nothing before her join: her first page reports
  // the sequences before it as a gap, which the Home's backfill explains
  // (the released first message is gone, the two adds are control slots).
  auto gap = Sync(*w.carolC, 0);
  ASSERT_TRUE(gap);
  EXPECT_TRUE(gap->items.empty());
  EXPECT_TRUE(gap->homeBackfillPending);
  const uint64_t carolFrom = w.head.lastGroupSeq;
  EXPECT_EQ(gap->gaps, (std::vector<groupv2::GroupSequenceGap>{{1, carolFrom}}));
  const std::string range = "messages?startSeq=1&endSeq=" + std::to_string(carolFrom);
  auto backfill = Answer<Backfill>(w.carolA->AsDevice("GET", At(range)), 200, "carol's backfill");
  ASSERT_TRUE(backfill);
  EXPECT_TRUE(backfill->items.empty());
  EXPECT_EQ(backfill->controlGroupSeqs, (std::vector<uint64_t>{w.bobJoinedSeq, carolFrom}));
  for (auto [s, after] : {std::pair{w.carolC.get(), carolFrom}, {w.bobB.get(), w.bobSeen}}) {
    auto got = Sync(*s, after);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->items.size(), 1u) << s->relay().name << ": " << JSON(*got);
    EXPECT_EQ(got->items[0].envelope, second);
    EXPECT_EQ(Ack(*s, *got), std::vector<std::string>{"processed"});
    if (s == w.bobB.get()) w.bobSeen = got->items[0].groupSeq;
  }

  // bob's own message goes from B to the Home and on to alice at A.
  const auto reply = bob.Message(Group(), "m-bob", w.head, "hi both").value();
  auto bobs = Submit(*w.bobB, reply);
  ASSERT_TRUE(bobs);
  EXPECT_TRUE(Eventually(
      [&] {
        auto got = Sync(*w.aliceA, durable->groupSeq);
        return got &&
               std::any_of(got->items.begin(), got->items.end(), [&](const auto& d) { return d.envelope == reply; });
      },
      DeadlineIn(60s)));
  w.messaging = !HasFailure();

  // The Home reports delivery to both devices ready: ready devices,
  // routes it holds, a dispatcher that runs.
  for (const GroupSession* s : {w.aliceA.get(), w.bobA.get()}) {
    const std::string device = s == w.aliceA.get() ? alice.deviceId() : bob.deviceId();
    base::Result<HttpResponse> health = base::Fail("not asked");
    EXPECT_TRUE(Eventually(
        [&] {
          health = s->AsUser("GET", At("health?deviceId=" + device));
          if (health && health->body.find(R"("deliveryReady":true)") != std::string::npos) return true;
          std::this_thread::sleep_for(1s);
          return false;
        },
        DeadlineIn(60s)))
        << device << ": " << Status(health);
  }
}

// The fault tests run on a group whose messages flow.
#define GROUP_MESSAGES_FLOW()                                                           \
  do {                                                                                  \
    ASSERT_TRUE(world_ && world_->bobReady) << "needs bob ready from the tests before"; \
    ASSERT_TRUE(MessagesBuilt()) << "the Home does not serve Group messages";           \
    ASSERT_TRUE(world_->messaging) << "needs the messages of the tests before";         \
  } while (0)

TEST_F(GroupV2Life, MessagesWaitForAStoppedInbox) {
  GROUP_MESSAGES_FLOW();
  World& w = *world_;
  ASSERT_TRUE(Relay(1).Stop()) << Relay(1).proc->Tail();
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back("away-" + std::to_string(i));
    ASSERT_TRUE(Submit(*w.aliceA, w.alice->Message(Group(), sent.back(), w.head, "while B is away").value()));
  }
  Restart(Relay(1));
  ASSERT_FALSE(HasFatalFailure());
  ExpectEachOnce(sent, "away-");
}

TEST_F(GroupV2Life, InboxKilledInAStreamLosesAndRepeatsNothing) {
  GROUP_MESSAGES_FLOW();
  World& w = *world_;
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) sent.push_back("kill-" + std::to_string(i));
  std::atomic<int> posted{0};
  {
    std::jthread poster([&] {
      for (const auto& id : sent) {
        if (Submit(*w.aliceA, w.alice->Message(Group(), id, w.head, "stream").value())) ++posted;
      }
    });
    // Killed once part of the stream reached B.
    EXPECT_TRUE(Eventually(
        [&] {
          auto page = Sync(*w.bobB, w.bobSeen);
          return page && page->items.size() >= 5;
        },
        DeadlineIn(60s)))
        << Tails();
    ASSERT_TRUE(Relay(1).Stop(SIGKILL));
  }
  EXPECT_EQ(posted, 50);
  Restart(Relay(1));
  ASSERT_FALSE(HasFatalFailure());
  ExpectEachOnce(sent, "kill-");
}

TEST_F(GroupV2Life, SubmissionWaitsForAStoppedHome) {
  GROUP_MESSAGES_FLOW();
  World& w = *world_;
  ASSERT_TRUE(Relay(0).Stop()) << Relay(0).proc->Tail();
  const auto queued = w.bob->Message(Group(), "while-home-away", w.head, "queued at B").value();
  auto first = w.bobB->AsUser("POST", At("messages"), SubmissionOf(queued));
  auto held = Answer<groupv2::groupIngressQueuedResultV1>(first, 202, "submission while A is down");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->disposition, "queued");
  EXPECT_EQ(held->messageId, queued.messageId);
  EXPECT_TRUE(first->Header("Retry-After").has_value());
  Restart(Relay(0));
  ASSERT_FALSE(HasFatalFailure());
  // B delivers the queued work once A is back; asking again gets the
  // Home's result, and alice's Inbox holds the message once.
  auto durable = Submit(*w.bobB, queued);
  ASSERT_TRUE(durable);
  uint64_t after = durable->groupSeq - 1;
  std::vector<std::string> ids;
  EXPECT_TRUE(Eventually(
      [&] {
        for (auto& id : Drain(*w.aliceA, after)) ids.push_back(id);
        return std::count(ids.begin(), ids.end(), queued.messageId) > 0;
      },
      DeadlineIn(60s)));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), queued.messageId), 1);
}

// SIGTERM reaches all three relays while alice submits at the Home, bob
// and carol submit through their own relays, every device syncs and
// acknowledges, and long-polls are parked. An answer of 200 (durable at
// the Home) or 202 (queued at the member's relay) is a promise; a 4xx is a
// refusal; anything else (a 503, a dropped connection) leaves it open, and
// the client submits again, as an app does after Retry-After.
TEST_F(GroupV2Life, SigtermWithWorkInFlightLosesNothingAccepted) {
  GROUP_MESSAGES_FLOW();
  World& w = *world_;
  auto head = HomeHead();
  ASSERT_TRUE(head);
  std::vector<Reader> readers = Readers(head->lastGroupSeq);
  for (auto& r : readers) ASSERT_TRUE(r.DrainAll(DeadlineIn(60s))) << r.s->relay().name << "\n" << Tails();

  // dave is in no group: his long-polls stay parked until the relays end.
  auto dave = GroupUser::Create("dave-phone");
  ASSERT_TRUE(dave) << dave.error().Text();
  std::vector<std::unique_ptr<GroupSession>> daves;
  for (const RelayRef& r : {A(), B(), C()}) {
    auto s = GroupSession::Open(*dave, r);
    ASSERT_TRUE(s) << s.error().Text();
    daves.push_back(std::move(*s));
  }

  enum class First { kDurable, kQueued, kRefused, kOpen };
  struct Sent {
    groupv2::GroupApplicationEnvelope envelope;
    First first = First::kOpen;
    std::string answer;
    uint64_t groupSeq = 0;  // of a durable answer
  };
  struct Poster {
    const GroupSession* via;
    const GroupUser* sender;
    std::string prefix;
    std::vector<Sent> sent;
    std::atomic<int> answered{0};
  };
  std::vector<std::unique_ptr<Poster>> posters;
  posters.push_back(std::make_unique<Poster>(w.aliceA.get(), &*w.alice, "term-a-"));
  posters.push_back(std::make_unique<Poster>(w.bobB.get(), &*w.bob, "term-b-"));
  posters.push_back(std::make_unique<Poster>(w.carolC.get(), &*w.carol, "term-c-"));

  std::atomic<bool> stop{false}, signalled{false};
  std::atomic<int> parkedAnswered{0}, parkedSent{0};
  std::vector<int64_t> daveCursors;
  std::vector<std::atomic<int>> steps(readers.size());
  {
    std::vector<std::jthread> load;
    struct StopFirst {
      std::atomic<bool>& stop;
      ~StopFirst() { stop = true; }
    } stopFirst{stop};
    for (auto& p : posters) {
      load.emplace_back([&, p = p.get()] {
        for (int i = 0; !stop; ++i) {
          Sent s{p->sender->Message(Group(), p->prefix + std::to_string(i), w.head, "in flight").value()};
          auto resp = p->via->AsUser("POST", At("messages"), SubmissionOf(s.envelope));
          s.answer = Status(resp);
          if (resp && resp->status == 200) {
            auto durable = DecodeAnswer<groupv2::groupHomeDurableResultV1>(*resp, 200);
            s.first = First::kDurable;
            s.groupSeq = durable ? durable->groupSeq : 0;
          } else if (resp && resp->status == 202) {
            s.first = First::kQueued;
          } else if (resp && resp->status >= 400 && resp->status < 500 && resp->status != 429) {
            s.first = First::kRefused;
          }
          const bool promised = s.first == First::kDurable || s.first == First::kQueued;
          p->sent.push_back(std::move(s));
          if (resp) ++p->answered;
          // Once the relay is going away the client stops sending.
          if (!resp || (signalled && !promised)) return;
        }
      });
    }
    for (size_t i = 0; i < readers.size(); ++i) {
      load.emplace_back([&, i] {
        while (!stop) {
          if (readers[i].Step()) ++steps[i];
          std::this_thread::sleep_for(50ms);
        }
      });
    }
    for (const auto& s : daves) {
      int64_t cursor = 0;
      for (;;) {
        auto page = s->client().Events(cursor, 0);
        if (!page || page->items.empty()) break;
        cursor = page->nextCursor;
      }
      daveCursors.push_back(cursor);
      load.emplace_back([&, s = s.get(), cursor] {
        auto events = s->client().EventsPoll(cursor, 30, [&] { ++parkedSent; });
        if (events && events->status == 200) ++parkedAnswered;
      });
    }
    // dave's polls are out, and each relay answered him after his poll.
    ASSERT_TRUE(WaitUntil([&] { return parkedSent.load() == static_cast<int>(daves.size()); }));
    for (size_t i = 0; i < daves.size(); ++i) ASSERT_TRUE(daves[i]->client().Events(daveCursors[i], 0));
    // Every stream is under way before the signal.
    ASSERT_TRUE(Eventually(
        [&] {
          return std::all_of(posters.begin(), posters.end(), [](const auto& p) { return p->answered >= 3; }) &&
                 std::all_of(steps.begin(), steps.end(), [](const auto& n) { return n >= 2; });
        },
        DeadlineIn(60s)))
        << Tails();
    signalled = true;
    for (const auto& r : w.relays) ASSERT_TRUE(r->proc->Signal(SIGTERM)) << r->name;
    for (const auto& r : w.relays) {
      auto exit = r->proc->WaitExit(DeadlineIn(60s));
      ASSERT_TRUE(exit) << r->name << ": " << exit.error().Text();
      EXPECT_TRUE(exit->Success()) << r->name << " ended with " << exit->ToString() << "\n" << r->proc->Tail(60);
    }
  }
  EXPECT_EQ(parkedAnswered, 3) << "a parked long-poll got no answer";
  for (int i = 0; i < 3; ++i) Restart(Relay(i));
  ASSERT_FALSE(HasFatalFailure());

  // A promised submission is not sent again before it arrived; an open one
  // is, and then the Home holds it.
  std::vector<std::pair<const Poster*, const Sent*>> promised;
  std::set<std::string> expected, refused;
  for (const auto& p : posters) {
    for (const Sent& s : p->sent) {
      if (s.first == First::kRefused) {
        refused.insert(s.envelope.messageId);
        continue;
      }
      expected.insert(s.envelope.messageId);
      if (s.first != First::kOpen) {
        promised.emplace_back(p.get(), &s);
        continue;
      }
      ASSERT_TRUE(Submit(*p->via, s.envelope)) << s.envelope.messageId << " first answered " << s.answer;
    }
  }

  // Each reaches every device under one delivery and one sequence; nothing
  // is left unacknowledged and no gap is reported.
  for (auto& r : readers) {
    const std::string name = r.s->relay().name;
    auto count = [&] {
      return std::count_if(expected.begin(), expected.end(), [&](const auto& id) { return r.seqs.contains(id); });
    };
    // Deliveries the Home had claimed when it stopped wait out their
    // 120 s lease after the restart; a loaded machine needs the rest.
    EXPECT_TRUE(Eventually([&] { return r.Step() && r.Empty() && count() == std::ssize(expected); }, DeadlineIn(420s)))
        << name << ": " << count() << " of " << expected.size() << " arrived\n"
        << Tails();
    for (const auto& id : expected) {
      EXPECT_EQ(r.seqs[id].size(), 1u) << name << " " << id;
      EXPECT_EQ(r.deliveries[id].size(), 1u) << name << " " << id;
    }
    for (const auto& id : refused) EXPECT_FALSE(r.seqs.contains(id)) << name << " " << id;
    EXPECT_TRUE(r.oddAcks.empty()) << name << ": " << JSON(r.oddAcks);
    ASSERT_TRUE(r.last);
    EXPECT_TRUE(r.last->gaps.empty()) << name << ": " << JSON(*r.last);
  }
  // Every device saw one message at one sequence, which the Home's stored
  // answer names: the first durable answer, or the one a queued submission
  // ends with.
  for (const auto& id : expected) {
    std::set<uint64_t> seen;
    for (auto& r : readers) seen.insert(r.seqs[id].begin(), r.seqs[id].end());
    EXPECT_EQ(seen.size(), 1u) << id;
  }
  for (const auto& [p, s] : promised) {
    auto durable = Submit(*p->via, s->envelope);
    ASSERT_TRUE(durable) << s->envelope.messageId;
    if (s->first == First::kDurable) {
      EXPECT_EQ(durable->groupSeq, s->groupSeq) << s->envelope.messageId;
    }
    EXPECT_EQ(readers[0].seqs[s->envelope.messageId], std::set<uint64_t>{durable->groupSeq}) << s->envelope.messageId;
  }
  w.bobSeen = readers[1].after;
}

// After the faults the mesh is whole again and says so: every relay's
// status counts the other two and its advertisement as current, the Home
// reports delivery ready for each member's device, no control record is
// parked, and once every device has acknowledged, the Home has released
// every body it held.
TEST_F(GroupV2Life, MeshConvergesAfterTheFaults) {
  GROUP_MESSAGES_FLOW();
  World& w = *world_;
  auto converged = AwaitConverged(w.relays, DeadlineIn(150s));
  ASSERT_TRUE(converged) << converged.error().Text() << "\n" << Tails();
  for (const auto& r : w.relays) {
    auto status = StatusOf(*r);
    ASSERT_TRUE(status) << r->name;
    ASSERT_TRUE(status->mesh) << r->name;
    EXPECT_EQ(status->mesh->state, "ready") << r->name;
    EXPECT_EQ(status->mesh->advertisementSeq, r->ad.seq) << r->name;
    EXPECT_EQ(status->mesh->lastRenewalErrorCode, "") << r->name;
    ASSERT_TRUE(status->catalog) << r->name;
    EXPECT_EQ(status->catalog->validCandidateCount, 2) << r->name;
    for (const char* flag : {"group_v2_enabled", "group_v2_delivery_enabled"}) {
      EXPECT_TRUE(status->featureFlags[flag]) << r->name << " " << flag;
    }
  }

  for (const auto& [s, user] :
       {std::pair{w.aliceA.get(), &*w.alice}, {w.bobA.get(), &*w.bob}, {w.carolA.get(), &*w.carol}}) {
    std::optional<groupv2::groupHealthV1> health;
    EXPECT_TRUE(Eventually(
        [&] {
          auto resp = s->AsUser("GET", At("health?deviceId=" + user->deviceId()));
          health = resp ? DecodeAnswer<groupv2::groupHealthV1>(*resp, 200).value_or(groupv2::groupHealthV1{})
                        : groupv2::groupHealthV1{};
          return health->deliveryReady;
        },
        DeadlineIn(60s)))
        << user->deviceId() << ": " << JSON(*health);
    EXPECT_EQ(health->groupId, Group());
    EXPECT_EQ(health->homeNodeId, A().nodeId);
  }

  auto head = HomeHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->pendingCount, 0);
  EXPECT_FALSE(head->forked);
  EXPECT_FALSE(head->closed);
  std::vector<Reader> readers = Readers(head->lastGroupSeq);
  for (auto& r : readers) ASSERT_TRUE(r.DrainAll(DeadlineIn(60s))) << r.s->relay().name << "\n" << Tails();
  // Settlements travel back to the Home, which then releases the bodies.
  std::vector<uint64_t> held;
  EXPECT_TRUE(Eventually(
      [&] {
        held.clear();
        for (uint64_t start = 1; start <= head->lastGroupSeq; start += 50) {
          const uint64_t end = std::min(start + 49, head->lastGroupSeq);
          auto copy = Answer<Backfill>(w.aliceA->AsDevice("GET", At("messages?startSeq=" + std::to_string(start) +
                                                                    "&endSeq=" + std::to_string(end))),
                                       200, "backfill");
          if (!copy) return false;
          for (const auto& item : copy->items) held.push_back(item.groupSeq);
        }
        if (held.empty()) return true;
        std::this_thread::sleep_for(1s);
        return false;
      },
      DeadlineIn(120s)))
      << "the Home still holds the bodies of " << JSON(held) << "\n"
      << Tails();
  w.bobSeen = readers[1].after;
}

TEST_F(GroupV2Life, RemovedMemberReceivesNothingMore) {
  ASSERT_TRUE(world_ && world_->bobReady) << "needs bob ready from the tests before";
  World& w = *world_;
  const GroupUser &alice = *w.alice, &bob = *w.bob;

  // bob asks to leave; alice claims the request and removes him.
  const auto request = bob.LeaveRequest(Group(), w.bobJoined).value();
  auto filed = w.bobA->AsUser("PUT", At("leave"), JSON(request));
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->status, 202) << filed->body;
  EXPECT_EQ(filed->body, R"({"status":"pending"})");
  auto pending = Answer<groupv2::groupStateResultV1>(w.aliceA->AsUser("GET", At("state")), 200, "alice's state");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->leaveRequests.size(), 1u);
  EXPECT_EQ(pending->leaveRequests[0], request);

  const std::string claimBody = JSON(groupv2::groupLeaveClaimRequestV1{bob.Pub(), w.head.stateHeadHash});
  auto claim = Answer<groupv2::GroupLeaveClaim>(w.aliceA->AsDevice("POST", At("leave"), claimBody), 200, "claim");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->request, request);
  EXPECT_EQ(claim->targetDeviceIds, std::vector<std::string>{bob.deviceId()});
  auto leave = MembershipControl(alice, Group(), w.head, "member_leave", bob.Pub(), claim->targetDeviceIds,
                                 "bob-leaves", &*claim);
  ASSERT_TRUE(leave);
  auto removed =
      Answer<groupv2::groupControlResultV1>(w.aliceA->AsUser("POST", At("control"), JSON(*leave)), 200, "leave");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->disposition, "accepted");
  w.head = removed->head;

  // bob's view narrows to his removal.
  auto narrowed = w.bobA->AsUser("GET", At("state"));
  auto state = Answer<groupv2::groupStateResultV1>(narrowed, 200, "bob's state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->head.controlSeq, w.head.controlSeq);
  EXPECT_EQ(state->head.stateHeadHash, removed->recordHash);
  EXPECT_TRUE(state->members.empty());
  EXPECT_FALSE(state->hasMore);
  ASSERT_FALSE(state->controls.empty());
  EXPECT_EQ(state->controls.back().record.action, "member_leave");
  EXPECT_EQ(narrowed->body.find("leaveRequests"), std::string::npos);
  EXPECT_EQ(narrowed->body.find("readyMemberCount"), std::string::npos);
  auto members = w.bobA->AsUser("GET", At("members"));
  ASSERT_TRUE(members);
  EXPECT_EQ(members->status, 403);
  EXPECT_EQ(ProblemCode(*members), "group_state_unauthorized");

  ASSERT_TRUE(Built(w.aliceA->AsUser("POST", At("messages"), "{}"))) << "the Home does not serve Group messages";
  ASSERT_TRUE(w.messaging) << "needs the messages of the test before";

  // The next message reaches carol at C and never bob at B: he is no
  // recipient of it, and once the Home has settled every batch of it, none
  // went to B and his sync shows nothing of it.
  int64_t carolCursor = 0;
  const auto next = alice.Message(Group(), "m-3", w.head, "after bob").value();
  std::optional<groupv2::groupHomeDurableResultV1> sent;
  {
    std::jthread toCarol([&] { AwaitAvailable(*w.carolC, next.messageId, carolCursor); });
    sent = Submit(*w.aliceA, next);
  }
  ASSERT_TRUE(sent);
  const auto seq = static_cast<int64_t>(sent->groupSeq);
  EXPECT_EQ(Relay(0).Count("SELECT count(*) FROM group_v2_message_recipients WHERE group_id = $1 AND group_seq = $2 "
                           "AND owner_pub = $3",
                           {Group(), seq, bob.Pub()}),
            int64_t{0});
  const std::string batches =
      "SELECT count(*) FROM group_v2_home_delivery_outbox o JOIN group_v2_home_delivery_batches b "
      "ON b.batch_id = o.batch_id WHERE b.group_id = $1 AND b.group_seq = $2";
  EXPECT_TRUE(Eventually(
      [&] {
        return Relay(0).Count(batches + " AND o.state IN ('pending', 'inflight')", {Group(), seq}) == 0;
      },
      DeadlineIn(120s)))
      << Tails();
  EXPECT_EQ(Relay(0).Count(batches + " AND o.target_inbox_node_id = $3", {Group(), seq, B().nodeId}), int64_t{0});
  auto bobs = Sync(*w.bobB, w.bobSeen);
  ASSERT_TRUE(bobs);
  for (const auto& d : bobs->items) EXPECT_NE(d.envelope.messageId, next.messageId);

  // He can neither submit through his relay nor read the Home's messages.
  const auto late = bob.Message(Group(), "m-bob-2", w.head, "still here?").value();
  auto refused = w.bobB->AsUser("POST", At("messages"), SubmissionOf(late));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->status >= 400 && refused->status < 500) << refused->status << " " << refused->body;
  auto backfill = w.bobA->AsDevice("GET", At("messages?startSeq=1&endSeq=10"));
  ASSERT_TRUE(backfill);
  EXPECT_EQ(backfill->status, 403) << backfill->body;
  EXPECT_EQ(ProblemCode(*backfill), "group_state_unauthorized");
}

TEST_F(GroupV2Life, ClientOperationRunsAtTheHomeOnce) {
  ASSERT_TRUE(world_ && world_->bobReady) << "needs bob ready from the tests before";
  World& w = *world_;
  const GroupUser& bob = *w.bob;
  ASSERT_TRUE(Built(w.bobB->AsUser("POST", "operations", "{}"))) << "B does not serve Group client operations";

  // bob's device publishes a key package at the Home through B.
  const auto kp = bob.KeyPackage("bob-op").value();
  const std::string publish = JSON(groupv2::groupKeyPackagePublishRequestV1{1, bob.credential(), kp});
  auto op = bob.Operation(B(), A(), "publish-bob-op", "POST", At("key-packages"), publish, true);
  ASSERT_TRUE(op) << op.error().Text();
  const std::string text = JSON(*op);
  // The first run stores the key package; the replay of the same
  // operation is answered with the stored answer of that run.
  auto first = Answer<groupv2::ClientOperationResponse>(w.bobB->AsUser("POST", "operations", text), 200, "operation");
  ASSERT_TRUE(first) << Tails();
  EXPECT_EQ(first->status, 201) << first->body;
  groupv2::groupKeyPackagePublishResultV1 inner;
  ASSERT_TRUE(base::DecodeJSONStrict(first->body, inner)) << first->body;
  EXPECT_EQ(inner.disposition, "inserted");
  EXPECT_EQ(inner.keyPackageRef, kp.keyPackageRef);
  EXPECT_EQ(inner.keyPackageHash, kp.keyPackageHash);
  auto replay = Answer<groupv2::ClientOperationResponse>(w.bobB->AsUser("POST", "operations", text), 200, "replay");
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *first);

  // It ran at the Home, once: A offers the key package once, B not at all.
  auto count = [&](const GroupSession& s) {
    auto list = Answer<groupv2::groupKeyPackageListResultV1>(
        s.AsUser("GET", At("key-packages?targetPub=" + bob.Pub() + "&deviceId=" + bob.deviceId())), 200,
        "key packages on " + s.relay().name);
    return list ? std::count_if(list->keyPackages.begin(), list->keyPackages.end(),
                                [&](const auto& p) { return p.keyPackageRef == kp.keyPackageRef; })
                : -1;
  };
  EXPECT_EQ(count(*w.aliceA), 1);
  EXPECT_EQ(count(*w.bobB), 0);
}

TEST_F(GroupV2Life, EveryRelayStopsCleanlyWithLongPollsParked) {
  ASSERT_TRUE(world_ && world_->formed) << "the mesh did not form";
  World& w = *world_;
  std::vector<std::jthread> polls;
  std::atomic<int> answered{0}, sent{0};
  std::vector<std::pair<const GroupSession*, int64_t>> parked;
  for (const GroupSession* s : {w.aliceA.get(), w.bobB.get(), w.carolC.get()}) {
    if (!s) continue;
    // Parked after the last event the user has.
    int64_t cursor = 0;
    for (;;) {
      auto page = s->client().Events(cursor, 0);
      if (!page || page->items.empty()) break;
      cursor = page->nextCursor;
    }
    parked.emplace_back(s, cursor);
    polls.emplace_back([&, s, cursor] {
      auto events = s->client().EventsPoll(cursor, 30, [&] { ++sent; });
      if (events && events->status == 200) ++answered;
    });
  }
  // Every poll is out, and each relay answered its user after it: the
  // polls were read by then (no relay tells how many requests it holds
  // parked).
  ASSERT_TRUE(WaitUntil([&] { return sent.load() == static_cast<int>(parked.size()); }));
  for (const auto& [s, cursor] : parked) ASSERT_TRUE(s->client().Events(cursor, 0)) << s->relay().name;
  for (const auto& r : w.relays) ASSERT_TRUE(r->proc->Signal(SIGTERM)) << r->name;
  for (const auto& r : w.relays) {
    auto exit = r->proc->WaitExit(DeadlineIn(60s));
    ASSERT_TRUE(exit) << r->name << ": " << exit.error().Text();
    EXPECT_TRUE(exit->Success()) << r->name << " ended with " << exit->ToString() << "\n" << r->proc->Tail(60);
  }
  polls.clear();
  EXPECT_EQ(answered, static_cast<int>(w.aliceA ? 3 : 0)) << "a parked long-poll got no answer";
}

// ---- A second group: no member stalls it ----
//
// The relays start again, and alice creates a second group at A with carol
// (Inbox C) and four new members: dave (Inbox A), whose own publication of
// another route at his current epoch is refused as a conflict; frank and
// gina (both Inbox C), whose routes resolve at different times; and heidi
// (Inbox B) with 256 devices, as many as a batch carries for one recipient
// and as a member may hold, whose 257th is refused. Every member's device
// reads its deliveries from its Inbox.

// Calls fn(i) for i in [0, n) on a few threads; the first failure is kept.
static void ForEachDevice(size_t n, const std::function<std::optional<std::string>(size_t)>& fn) {
  std::mutex mu;
  std::optional<std::string> failed;
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < n; i = next++) {
          if (auto err = fn(i)) {
            std::lock_guard lock(mu);
            if (!failed) failed = std::move(err);
          }
        }
      });
    }
  }
  EXPECT_FALSE(failed) << *failed;
}

// The second group's steps, for the tests of the one fixture (whose world
// lives until its last test).
class SecondGroup : public GroupV2Life {
 public:
  static World::Second& G() { return world_->second; }
  static std::string In(std::string_view sub) { return G().id + "/" + std::string(sub); }

  static std::optional<groupv2::GroupInboxSyncResult> SyncAfter(const GroupSession& s, uint64_t afterSeq) {
    return Answer<groupv2::GroupInboxSyncResult>(s.AsDevice("GET", In("sync?afterSeq=" + std::to_string(afterSeq))),
                                                 200, "sync on " + s.relay().name);
  }
  static void AckAll(const GroupSession& s, const groupv2::GroupInboxSyncResult& page) {
    AckRequest request;
    for (const auto* list : {&page.pendingBeforeCursor, &page.items}) {
      for (const auto& d : *list) request.items.push_back(AckItemOf(d));
    }
    if (request.items.empty()) return;
    EXPECT_TRUE(Answer<groupv2::GroupDeliveryAckResult>(s.AsDevice("POST", In("acks"), JSON(request)), 200,
                                                        "acks on " + s.relay().name));
  }
  static int Copies(const groupv2::GroupInboxSyncResult& page, const std::string& messageId) {
    int n = 0;
    for (const auto* list : {&page.pendingBeforeCursor, &page.items}) {
      for (const auto& d : *list) n += d.envelope.messageId == messageId;
    }
    return n;
  }

  // The device's Inbox holds the message (at group sequence seq) once:
  // waited for, acknowledged, and not offered again.
  static void ExpectReceivedOnce(const GroupSession& s, uint64_t seq, const std::string& messageId,
                                 std::chrono::seconds limit = 120s) {
    std::optional<groupv2::GroupInboxSyncResult> page;
    const bool arrived = Eventually(
        [&] {
          page = SyncAfter(s, seq - 1);
          if (page && Copies(*page, messageId) > 0) return true;
          std::this_thread::sleep_for(1s);
          return false;
        },
        DeadlineIn(limit));
    ASSERT_TRUE(arrived) << messageId << " never reached " << s.relay().name << "\n" << Tails();
    EXPECT_EQ(Copies(*page, messageId), 1) << JSON(*page);
    AckAll(s, *page);
    auto again = SyncAfter(s, seq - 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(Copies(*again, messageId), 0) << JSON(*again);
  }
  static void ExpectNotHeld(const GroupSession& s, uint64_t seq, const std::string& messageId) {
    auto page = SyncAfter(s, seq - 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(Copies(*page, messageId), 0) << s.relay().name << ": " << JSON(*page);
  }

  static std::optional<groupv2::groupHomeDurableResultV1> Send(const std::string& messageId) {
    auto e = world_->alice->Message(G().id, messageId, G().head, "second group").value();
    return Submit(*world_->aliceA, e, G().genesis);
  }

  static void PublishRoute(const GroupSession& s, const GroupUser& u, uint64_t epoch, const RelayRef& inbox,
                           int want = 201) {
    auto resp = s.AsUser("PUT", "delivery-route", JSON(u.DeliveryRoute(epoch, inbox).value()));
    ASSERT_TRUE(resp && resp->status == want) << Status(resp);
  }

  // Many sessions from one address: a challenge refused for its rate is
  // asked for again a second later, as Retry-After says.
  static base::Result<std::unique_ptr<GroupSession>> OpenPaced(const GroupUser& device, const RelayRef& relay) {
    auto s = GroupSession::Open(device, relay);
    for (const SteadyTime until = DeadlineIn(180s);
         !s && s.error().Text().find("challenge_rate_limited") != std::string::npos &&
         std::chrono::steady_clock::now() < until;
         s = GroupSession::Open(device, relay)) {
      std::this_thread::sleep_for(1s);
    }
    return s;
  }

  // Adds the devices (all of one user) to the second group: each device's
  // session at the Home publishes a key package, alice joins them eight at
  // a time, and each device acknowledges its Welcome.
  static void Join(const std::vector<const GroupUser*>& devices, std::string_view tag) {
    World::Second& g = G();
    const size_t first = g.atHome.size();
    g.atHome.resize(first + devices.size());
    std::vector<groupv2::GroupKeyPackageRecord> packages(devices.size());
    ForEachDevice(devices.size(), [&](size_t i) -> std::optional<std::string> {
      auto s = OpenPaced(*devices[i], A());
      if (!s) return s.error().Text();
      auto kp = devices[i]->KeyPackage(std::string(tag) + "-" + devices[i]->deviceId()).value();
      auto r = (*s)->AsDevice("POST", In("key-packages"),
                              JSON(groupv2::groupKeyPackagePublishRequestV1{1, devices[i]->credential(), kp}));
      if (!r || r->status != 201) return "key package of " + devices[i]->deviceId() + ": " + Status(r);
      packages[i] = kp;
      g.atHome[first + i] = std::move(*s);
      return std::nullopt;
    });
    ASSERT_FALSE(HasFailure());
    std::vector<groupv2::GroupWelcomeEnvelope> welcomes;
    for (size_t at = 0; at < devices.size(); at += 8) {
      const size_t end = std::min(devices.size(), at + 8);
      auto join =
          AddDevices(*world_->alice, g.id, g.head, at == 0 ? "member_add" : "device_add",
                     {devices.begin() + at, devices.begin() + end}, {packages.begin() + at, packages.begin() + end},
                     std::string(tag) + "-" + std::to_string(at));
      ASSERT_TRUE(join) << join.error().Text();
      auto joined = Answer<groupv2::groupMembershipJoinResultV1>(
          world_->aliceA->AsUser("POST", In("joins"), JSON(join->request)), 200, std::string(tag));
      ASSERT_TRUE(joined) << Tails();
      g.head = joined->control.head;
      welcomes.insert(welcomes.end(), join->welcomes.begin(), join->welcomes.end());
    }
    ForEachDevice(devices.size(), [&](size_t i) -> std::optional<std::string> {
      const auto& w = welcomes[i];
      auto r = g.atHome[first + i]->AsDevice("POST", In("welcomes/" + w.keyPackageRef + "/ack"),
                                             JSON(groupv2::groupWelcomeAckRequestV1{1, w.welcomeHash}));
      if (!r || r->status != 200) return "Welcome of " + devices[i]->deviceId() + ": " + Status(r);
      return std::nullopt;
    });
  }
};

TEST_F(GroupV2Life, SecondFormsAfterTheRelaysReturn) {
  ASSERT_TRUE(world_ && world_->formed && world_->aliceA && world_->carolA) << "needs the first group's users";
  World& w = *world_;
  for (int i = 0; i < 3; ++i) {
    if (Relay(i).proc && !Relay(i).proc->Exited()) continue;
    Restart(Relay(i));
  }
  ASSERT_FALSE(HasFatalFailure());
  auto converged = AwaitConverged(w.relays, DeadlineIn(150s));
  ASSERT_TRUE(converged) << converged.error().Text() << "\n" << Tails();

  World::Second& g = w.second;
  auto genesis = GroupGenesis(*w.alice, A());
  ASSERT_TRUE(genesis) << genesis.error().Text();
  g.id = genesis->groupId;
  g.genesis = genesis->request;
  auto created = Answer<groupv2::groupCreateResultV1>(w.aliceA->AsDevice("PUT", g.id, JSON(g.genesis)), 201, "create");
  ASSERT_TRUE(created) << Tails();
  g.head = created->head;

  SecondGroup::Join({&*w.carol}, "second-carol");
  for (auto [user, name] : {std::pair{&g.dave, "dave-phone"}, {&g.frank, "frank-phone"}, {&g.gina, "gina-phone"}}) {
    auto u = GroupUser::Create(name);
    ASSERT_TRUE(u) << u.error().Text();
    user->emplace(std::move(*u));
    SecondGroup::Join({&**user}, name);
    ASSERT_FALSE(HasFatalFailure());
  }
  auto heidi = GroupUser::Create("heidi-000");
  ASSERT_TRUE(heidi) << heidi.error().Text();
  g.heidi.push_back(std::move(*heidi));
  for (int i = 1; i <= 256; ++i) {
    auto d = g.heidi[0].AnotherDevice(fmt::format("heidi-{:03}", i));
    ASSERT_TRUE(d) << d.error().Text();
    g.heidi.push_back(std::move(*d));
  }
  std::vector<const GroupUser*> devices;
  for (size_t i = 0; i < 256; ++i) devices.push_back(&g.heidi[i]);
  SecondGroup::Join(devices, "second-heidi");
  ASSERT_FALSE(HasFatalFailure());
  {
    // Her 257th device is one more than a member may hold: its add is
    // refused for the quota and changes nothing.
    const GroupUser& extra = g.heidi[256];
    auto s = GroupSession::Open(extra, A());
    ASSERT_TRUE(s) << s.error().Text();
    auto kp = extra.KeyPackage("second-heidi-" + extra.deviceId()).value();
    auto published = (*s)->AsDevice("POST", SecondGroup::In("key-packages"),
                                    JSON(groupv2::groupKeyPackagePublishRequestV1{1, extra.credential(), kp}));
    ASSERT_TRUE(published && published->status == 201) << Status(published);
    auto add = AddDevices(*w.alice, g.id, g.head, "device_add", {&extra}, {kp}, "second-heidi-256");
    ASSERT_TRUE(add) << add.error().Text();
    auto refused = w.aliceA->AsUser("POST", SecondGroup::In("joins"), JSON(add->request));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429) << refused->body;
    EXPECT_EQ(ProblemCode(*refused), "group_resource_quota");
    auto state = Answer<groupv2::groupStateResultV1>(
        w.aliceA->AsUser("GET", SecondGroup::In("state?includeMembers=false&limit=1")), 200, "state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->head.controlSeq, g.head.controlSeq);
    EXPECT_EQ(state->head.stateHeadHash, g.head.stateHeadHash);
  }
  auto members =
      Answer<groupv2::groupMembersPageV1>(w.aliceA->AsUser("GET", SecondGroup::In("members")), 200, "members");
  ASSERT_TRUE(members);
  EXPECT_EQ(members->readyMemberCount, 6);

  // Routes, each at the user's own Inbox; gina's comes later.
  struct Opened {
    std::unique_ptr<GroupSession>& into;
    const GroupUser& user;
    const RelayRef& relay;
  };
  for (const Opened& o :
       {Opened{g.daveA, *g.dave, A()}, Opened{g.frankC, *g.frank, C()}, Opened{g.ginaC, *g.gina, C()}}) {
    auto s = GroupSession::Open(o.user, o.relay);
    ASSERT_TRUE(s) << s.error().Text();
    o.into = std::move(*s);
  }
  g.heidiB.resize(g.heidi.size());
  ForEachDevice(g.heidi.size(), [&](size_t i) -> std::optional<std::string> {
    auto s = SecondGroup::OpenPaced(g.heidi[i], B());
    if (!s) return s.error().Text();
    g.heidiB[i] = std::move(*s);
    return std::nullopt;
  });
  ASSERT_FALSE(HasFailure());
  SecondGroup::PublishRoute(*g.daveA, *g.dave, 1, A());
  SecondGroup::PublishRoute(*g.frankC, *g.frank, 1, C());
  SecondGroup::PublishRoute(*g.heidiB[0], g.heidi[0], 1, B());
  g.formed = !HasFailure();
}

// dave publishes another route at his current epoch: refused, and kept as
// conflict evidence at the Home. He alone waits; everyone else receives.
TEST_F(GroupV2Life, SecondOneMembersRefusedRouteConflictStallsNobodyElse) {
  ASSERT_TRUE(world_ && SecondGroup::G().formed) << "needs the second group";
  World& w = *world_;
  World::Second& g = SecondGroup::G();
  auto refused = g.daveA->AsUser("PUT", "delivery-route", JSON(g.dave->DeliveryRoute(1, C()).value()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409) << refused->body;
  EXPECT_EQ(ProblemCode(*refused), "group_delivery_route_conflict");

  for (const std::string id : {"conflict-1", "conflict-2"}) {
    auto durable = SecondGroup::Send(id);
    ASSERT_TRUE(durable);
    SecondGroup::ExpectReceivedOnce(*w.aliceA, durable->groupSeq, id);
    SecondGroup::ExpectReceivedOnce(*w.carolC, durable->groupSeq, id);
    SecondGroup::ExpectReceivedOnce(*g.frankC, durable->groupSeq, id);
    SecondGroup::ExpectReceivedOnce(*g.heidiB[0], durable->groupSeq, id);
    SecondGroup::ExpectNotHeld(*g.daveA, durable->groupSeq, id);
  }
}

// heidi's 256 devices, as many as a batch carries for one recipient: each
// receives the message at B once, the 257th that was refused nothing, and
// nobody else waits for her.
TEST_F(GroupV2Life, SecondAMemberWithAsManyDevicesAsABatchCarriesIsServedAndStallsNobody) {
  ASSERT_TRUE(world_ && SecondGroup::G().formed) << "needs the second group";
  World& w = *world_;
  World::Second& g = SecondGroup::G();
  auto durable = SecondGroup::Send("many-devices");
  ASSERT_TRUE(durable);
  SecondGroup::ExpectReceivedOnce(*w.carolC, durable->groupSeq, "many-devices");
  SecondGroup::ExpectReceivedOnce(*g.frankC, durable->groupSeq, "many-devices");
  ForEachDevice(256, [&](size_t i) -> std::optional<std::string> {
    SecondGroup::ExpectReceivedOnce(*g.heidiB[i], durable->groupSeq, "many-devices");
    return std::nullopt;
  });
  SecondGroup::ExpectNotHeld(*g.heidiB[256], durable->groupSeq, "many-devices");
}

// frank's route is there when the message is planned, gina's only after
// frank and carol have acknowledged it at C, whose copy then is released:
// gina's later batch to C brings the message back for her, once.
TEST_F(GroupV2Life, SecondTwoMembersOnOneInboxWhoseRoutesResolveApartEachReceiveOnce) {
  ASSERT_TRUE(world_ && SecondGroup::G().formed) << "needs the second group";
  World& w = *world_;
  World::Second& g = SecondGroup::G();
  auto durable = SecondGroup::Send("apart");
  ASSERT_TRUE(durable);
  SecondGroup::ExpectReceivedOnce(*w.carolC, durable->groupSeq, "apart");
  SecondGroup::ExpectReceivedOnce(*g.frankC, durable->groupSeq, "apart");
  SecondGroup::PublishRoute(*g.ginaC, *g.gina, 1, C());
  SecondGroup::ExpectReceivedOnce(*g.ginaC, durable->groupSeq, "apart", 150s);
  SecondGroup::ExpectNotHeld(*w.carolC, durable->groupSeq, "apart");
  SecondGroup::ExpectNotHeld(*g.frankC, durable->groupSeq, "apart");
}

// C stops for four and a half minutes while a message waits for it: the
// Home's retries back off to minutes. Once C answers again the Home
// delivers at once, not when its back-off ends: the next attempt at C is
// pushed an hour ahead before C starts, so that only C's answer brings the
// message within the wait, however long C takes to start.
TEST_F(GroupV2Life, SecondAnInboxBackAfterMinutesDownIsDeliveredToAtOnce) {
  ASSERT_TRUE(world_ && SecondGroup::G().formed) << "needs the second group";
  World& w = *world_;
  ASSERT_TRUE(Relay(2).Stop()) << Relay(2).proc->Tail();
  auto durable = SecondGroup::Send("while-c-away");
  ASSERT_TRUE(durable);
  std::this_thread::sleep_for(270s);
  // The Home's rows for C of the message, and an hour from now.
  const std::string ofMessage =
      "group_v2_home_delivery_batches b WHERE b.batch_id = o.batch_id AND b.group_id = $1 AND b.group_seq = $2 "
      "AND o.target_inbox_node_id = $3";
  const base::pg::Params message{SecondGroup::G().id, static_cast<int64_t>(durable->groupSeq), C().nodeId};
  base::pg::Params untilThen = message;
  untilThen.emplace_back(base::DefaultClock()->NowMillis() + 3'600'000);
  // An attempt under way ends first (nothing answers at C's address).
  ASSERT_TRUE(Eventually(
      [&] {
        (void)Relay(0).pool->Exec(Ctx(),
                                  "UPDATE group_v2_home_delivery_outbox o SET next_attempt_at = $4 FROM " + ofMessage +
                                      " AND o.state = 'pending'",
                                  untilThen);
        const std::string rows = "SELECT count(*) FROM group_v2_home_delivery_outbox o, " + ofMessage;
        return Relay(0).Count(rows, message).value_or(0) > 0 &&
               Relay(0).Count(rows + " AND (o.state <> 'pending' OR o.next_attempt_at < $4)", untilThen) == 0;
      },
      DeadlineIn(120s)))
      << Tails();
  Restart(Relay(2));
  ASSERT_FALSE(HasFatalFailure());
  SecondGroup::ExpectReceivedOnce(*w.carolC, durable->groupSeq, "while-c-away", 600s);
  SecondGroup::ExpectReceivedOnce(*SecondGroup::G().frankC, durable->groupSeq, "while-c-away", 120s);
}

// ---- a group's Home alone fills its members' Inboxes ----

// The relays back, after a test before stopped them, on a group whose
// messages flow.
#define GROUP_RELAYS_UP()                                                                 \
  do {                                                                                    \
    ASSERT_TRUE(world_ && world_->messaging) << "needs the messages of the tests before"; \
    for (int i = 0; i < 3; ++i) {                                                         \
      if (Relay(i).proc->Exited()) Restart(Relay(i));                                     \
    }                                                                                     \
    ASSERT_FALSE(HasFatalFailure());                                                      \
    ASSERT_TRUE(MessagesBuilt()) << "the Home does not serve Group messages";             \
  } while (0)

// Only the Home knows the group's owner: the relays of bob's and carol's
// Inboxes hold neither an authority projection of the group nor a relay
// set of it, and the Home never offered its set to other relays.
TEST_F(GroupV2Life, OnlyTheHomeHoldsTheGroupsOwnerAndRelaySet) {
  GROUP_RELAYS_UP();
  const std::string key = mesh::dht::GroupRelaySetKey(Group()).value();
  const std::string sets = "SELECT count(*) FROM mesh_dht_records WHERE record_type = $1 AND record_key = $2";
  const std::string owners = "SELECT count(*) FROM group_v2_authority_projections WHERE group_id = $1";
  for (int i : {0, 1, 2}) {
    const int64_t want = i == 0 ? 1 : 0;
    EXPECT_EQ(Relay(i).Count(sets, {std::string(mesh::dht::kGroupRelaySetRecordType), key}).value_or(-1), want)
        << Relay(i).name;
    EXPECT_EQ(Relay(i).Count(owners, {Group()}).value_or(-1), want) << Relay(i).name;
  }
  EXPECT_EQ(Relay(0).Count("SELECT count(*) FROM mesh_dht_replication_queue WHERE record_key = $1", {key}), int64_t{0});
}

// carol's own relay takes her message to the Home that her earlier
// submissions named, without any hint this time.
TEST_F(GroupV2Life, SubmissionWithoutHintsReachesTheHome) {
  GROUP_RELAYS_UP();
  auto head = HomeHead();
  ASSERT_TRUE(head);
  const auto message = world_->carol->Message(Group(), "carol-no-hints", *head, "no hints").value();
  auto last = PostUntilDurable(*world_->carolC, Group(), JSON(groupv2::groupClientSubmissionV1{1, message}));
  auto durable = Answer<groupv2::groupHomeDurableResultV1>(last, 200, "carol's message");
  ASSERT_TRUE(durable);
  EXPECT_EQ(durable->homeNodeId, A().nodeId);
  EXPECT_EQ(durable->groupSeq, head->lastGroupSeq + 1);
}

// F, a relay outside every group (support/group_forger.hpp), at the
// test's bridge address, where nothing answers.
Forger MakeForger(const NetworkNamespaces& ns) {
  return Forger::Make("http://" + ns.HostAddress() + ":" + std::to_string(kRelayPort), {ns.HostAddress(), kRelayPort},
                      MeshPolicy());
}

// A relay F outside the group reads what any peer may read (carol's route,
// C's transport key), signs a batch for the group as its own Home and hands
// it to C over a real peer session: C keeps it as F's, carol never sees it,
// and the group's next message takes that sequence and reaches her once.
TEST_F(GroupV2Life, AnotherRelayCannotFillAnInbox) {
  GROUP_RELAYS_UP();
  World& w = *world_;
  const Forger f = MakeForger(*w.ns);
  auto head = HomeHead();
  ASSERT_TRUE(head);
  const auto mallory = GroupUser::Create("mallory-phone").value();
  const auto injected = mallory.Message(Group(), "mallory-1", *head, "not a member").value();
  auto delivered = f.Deliver(Relay(2).ad, *w.carol, injected, head->lastGroupSeq + 1, head->controlSeq, mallory);
  ASSERT_FALSE(delivered.err) << delivered.err->Text();
  EXPECT_EQ(delivered.result.httpStatus, 201);

  // The group's next message takes that sequence and reaches carol once.
  Reader reader{w.carolC.get(), head->lastGroupSeq};
  const auto next = w.alice->Message(Group(), "after-mallory", *head, "still here").value();
  auto durable = Submit(*w.aliceA, next);
  ASSERT_TRUE(durable);
  EXPECT_EQ(durable->groupSeq, head->lastGroupSeq + 1);
  EXPECT_TRUE(
      Eventually([&] { return reader.Step() && reader.deliveries.contains("after-mallory"); }, DeadlineIn(120s)))
      << Tails();
  EXPECT_TRUE(reader.DrainAll(DeadlineIn(120s)));
  EXPECT_EQ(reader.deliveries["after-mallory"].size(), 1u);
  EXPECT_FALSE(reader.deliveries.contains("mallory-1"));
  EXPECT_TRUE(reader.oddAcks.empty());
}

// ---- Whoever speaks first for a group decides nothing for its members ----
//
// Each case makes a new group of alice's at A and lets a stranger speak
// first for its id; then bob (Inbox B) and carol (Inbox C) join through
// their own relays by client operation, as apps do (key package, Welcome
// read and acknowledged). Every message of the group reaches each member
// once, nobody sees a stranger's, and a member's submission through its own
// relay, without hints, reaches A.
class FirstWord : public GroupV2Life {
 public:
  struct Group {
    std::string id;
    groupv2::groupCreateRequestV1 genesis;
    groupHomeHeadV1 head;
  };

  static std::optional<Group> Create() {
    auto genesis = GroupGenesis(*world_->alice, A());
    if (!genesis) {
      ADD_FAILURE() << genesis.error().Text();
      return std::nullopt;
    }
    auto created = Answer<groupv2::groupCreateResultV1>(
        world_->aliceA->AsDevice("PUT", genesis->groupId, JSON(genesis->request)), 201, "create");
    if (!created) return std::nullopt;
    return Group{genesis->groupId, genesis->request, created->head};
  }

  // An operation of the member's device at A through its own relay; the
  // inner answer.
  static std::optional<groupv2::ClientOperationResponse> AtHome(const GroupUser& member, const GroupSession& own,
                                                                const std::string& requestId, std::string method,
                                                                std::string path, std::string body = "") {
    auto op = member.Operation(own.relay(), A(), requestId, std::move(method), std::move(path), std::move(body), true);
    if (!op) {
      ADD_FAILURE() << op.error().Text();
      return std::nullopt;
    }
    return Answer<groupv2::ClientOperationResponse>(own.AsUser("POST", "operations", JSON(*op)), 200, requestId);
  }

  // The member joins through its own relay: its key package published at
  // A, alice's join, its Welcome read and acknowledged.
  static void Join(Group& g, const GroupUser& member, const GroupSession& own, const std::string& tag) {
    const auto kp = member.KeyPackage(tag).value();
    auto published = AtHome(member, own, tag + "-kp", "POST", g.id + "/key-packages",
                            JSON(groupv2::groupKeyPackagePublishRequestV1{1, member.credential(), kp}));
    ASSERT_TRUE(published && published->status == 201) << (published ? published->body : "");
    auto join = AddMember(*world_->alice, g.id, g.head, member, kp, tag);
    ASSERT_TRUE(join) << join.error().Text();
    auto joined = Answer<groupv2::groupMembershipJoinResultV1>(
        world_->aliceA->AsUser("POST", g.id + "/joins", JSON(join->request)), 200, tag);
    ASSERT_TRUE(joined);
    g.head = joined->control.head;
    const std::string welcome = g.id + "/welcomes/" + join->welcome.keyPackageRef;
    auto read = AtHome(member, own, tag + "-welcome", "GET", welcome);
    ASSERT_TRUE(read && read->status == 200) << (read ? read->body : "");
    auto acked = AtHome(member, own, tag + "-ack", "POST", welcome + "/ack",
                        JSON(groupv2::groupWelcomeAckRequestV1{1, join->welcome.welcomeHash}));
    ASSERT_TRUE(acked && acked->status == 200) << (acked ? acked->body : "");
  }

  // The message ids the device's sync after `after` shows.
  static std::vector<std::string> Sees(const GroupSession& s, const Group& g, uint64_t after) {
    std::vector<std::string> ids;
    auto page = Answer<groupv2::GroupInboxSyncResult>(
        s.AsDevice("GET", g.id + "/sync?afterSeq=" + std::to_string(after)), 200, "sync on " + s.relay().name);
    if (page) {
      for (const auto* list : {&page->pendingBeforeCursor, &page->items}) {
        for (const auto& d : *list) ids.push_back(d.envelope.messageId);
      }
    }
    return ids;
  }

  // alice's message reaches each device once, and after it the device
  // sees nothing more (nothing of a stranger's) up to its sequence.
  static void SentToAll(const Group& g, const std::string& messageId, const std::vector<const GroupSession*>& to) {
    auto e = world_->alice->Message(g.id, messageId, g.head, "first word").value();
    auto durable = Submit(*world_->aliceA, e, g.genesis);
    ASSERT_TRUE(durable);
    for (const GroupSession* s : to) {
      std::vector<std::string> seen;
      EXPECT_TRUE(Eventually(
          [&] {
            seen = Sees(*s, g, 0);
            if (std::count(seen.begin(), seen.end(), messageId) > 0) return true;
            std::this_thread::sleep_for(500ms);
            return false;
          },
          DeadlineIn(60s)))
          << messageId << " never reached " << s->relay().name << "\n"
          << Tails();
      EXPECT_EQ(seen, std::vector<std::string>{messageId}) << s->relay().name;
    }
  }

  // The member's message through its own relay, without hints, reaches A.
  static void SubmitsThroughItsRelay(const Group& g, const GroupUser& member, const GroupSession& own,
                                     const std::string& messageId) {
    auto head = Answer<groupv2::groupStateResultV1>(
        world_->aliceA->AsUser("GET", g.id + "/state?includeMembers=false&limit=1"), 200, "state");
    ASSERT_TRUE(head);
    const auto e = member.Message(g.id, messageId, head->head, "mine").value();
    auto last = PostUntilDurable(own, g.id, JSON(groupv2::groupClientSubmissionV1{1, e}));
    auto durable = Answer<groupv2::groupHomeDurableResultV1>(last, 200, messageId);
    ASSERT_TRUE(durable);
    EXPECT_EQ(durable->homeNodeId, A().nodeId);
  }

  // The member's page after `after`: each message id shown once, no gap,
  // nothing that failed.
  static void ExpectSeesOnceWithoutGap(const GroupSession& s, const Group& g, uint64_t after,
                                       const std::vector<std::string>& want) {
    std::optional<groupv2::GroupInboxSyncResult> page;
    std::vector<std::string> seen;
    EXPECT_TRUE(Eventually(
        [&] {
          page = Answer<groupv2::GroupInboxSyncResult>(
              s.AsDevice("GET", g.id + "/sync?afterSeq=" + std::to_string(after)), 200, "sync on " + s.relay().name);
          seen.clear();
          if (page) {
            for (const auto* list : {&page->pendingBeforeCursor, &page->items}) {
              for (const auto& d : *list) seen.push_back(d.envelope.messageId);
            }
          }
          if (seen == want) return true;
          std::this_thread::sleep_for(500ms);
          return false;
        },
        DeadlineIn(90s)))
        << s.relay().name << " sees " << fmt::format("{}", fmt::join(seen, ",")) << "\n"
        << Tails();
    if (page) {
      EXPECT_TRUE(page->gaps.empty()) << s.relay().name;
      EXPECT_FALSE(page->homeBackfillPending) << s.relay().name;
    }
  }

  // A stranger's submission at `relay` for the group's id, with hints of
  // her own naming `home` as the group's Home.
  static void StrangersHints(const Group& g, const RelayRef& relay, const RelayRef& home) {
    auto mallory = GroupUser::Create("mallory-" + relay.name).value();
    auto s = GroupSession::Open(mallory, relay);
    ASSERT_TRUE(s) << s.error().Text();
    auto hers = GroupGenesis(mallory, home, g.id).value();
    groupv2::groupClientSubmissionV1 body{1, mallory.Message(g.id, "mallory-says", g.head, "hers").value()};
    body.relaySetHint = hers.request.relaySet;
    body.descriptorHint = hers.request.descriptor;
    auto sent = (*s)->AsUser("POST", g.id + "/messages", JSON(body));
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(sent->status, 202) << sent->body;
  }
};

// (a) Before bob's Inbox B has met the group, a stranger's hints at B name
// F as its Home; F then hands B a batch of its own for bob. B takes the
// group's batches from A, bob sees only those, and his message through B
// goes to A.
TEST_F(GroupV2Life, AStrangersHintsFirstMoveNobody) {
  GROUP_RELAYS_UP();
  World& w = *world_;
  const Forger f = MakeForger(*w.ns);
  auto g = FirstWord::Create();
  ASSERT_TRUE(g);
  FirstWord::StrangersHints(*g, B(), f.ref);
  FirstWord::Join(*g, *w.bob, *w.bobB, "a-bob");
  ASSERT_FALSE(HasFatalFailure());
  const auto mallory = GroupUser::Create("mallory-f").value();
  auto forged = f.Deliver(Relay(1).ad, *w.bob, mallory.Message(g->id, "from-f", g->head, "F's").value(),
                          g->head.lastGroupSeq + 1, g->head.controlSeq, mallory);
  ASSERT_FALSE(forged.err) << forged.err->Text();
  FirstWord::SentToAll(*g, "a-1", {w.bobB.get()});
  FirstWord::SubmitsThroughItsRelay(*g, *w.bob, *w.bobB, "a-bob-1");
}

// (b) A stranger creates a group under the same id at C and has its
// messages delivered to her own Inbox B: bob (Inbox B) and carol (Inbox C,
// whose relay is now that other group's Home) each receive the group's
// messages from A once, the stranger hers from C, neither blocking the
// other.
TEST_F(GroupV2Life, AGroupUnderTheSameIdElsewhereBlocksNobody) {
  GROUP_RELAYS_UP();
  World& w = *world_;
  auto g = FirstWord::Create();
  ASSERT_TRUE(g);
  auto mallory = GroupUser::Create("mallory-phone").value();
  auto atC = GroupSession::Open(mallory, C());
  auto atB = GroupSession::Open(mallory, B());
  ASSERT_TRUE(atC && atB);
  ASSERT_TRUE((*atB)->AsUser("PUT", "delivery-route", JSON(mallory.DeliveryRoute(1, B()).value())));
  auto hers = GroupGenesis(mallory, C(), g->id).value();
  auto created =
      Answer<groupv2::groupCreateResultV1>((*atC)->AsDevice("PUT", g->id, JSON(hers.request)), 201, "the same id at C");
  ASSERT_TRUE(created);
  FirstWord::Join(*g, *w.bob, *w.bobB, "b-bob");
  FirstWord::Join(*g, *w.carol, *w.carolC, "b-carol");
  ASSERT_FALSE(HasFatalFailure());
  // The stranger's own message, at her own Home C, for her Inbox B.
  const auto theirs = mallory.Message(g->id, "from-c", created->head, "hers").value();
  auto taken = (*atC)->AsUser("POST", g->id + "/messages", JSON(groupv2::groupClientSubmissionV1{1, theirs}));
  ASSERT_TRUE(taken && taken->status == 200) << Status(taken);
  EXPECT_TRUE(Eventually(
      [&] {
        if (FirstWord::Sees(**atB, *g, 0) == std::vector<std::string>{"from-c"}) return true;
        std::this_thread::sleep_for(500ms);
        return false;
      },
      DeadlineIn(60s)))
      << Tails();
  FirstWord::SentToAll(*g, "b-1", {w.bobB.get(), w.carolC.get()});
  EXPECT_EQ(FirstWord::Sees(**atB, *g, 0), std::vector<std::string>{"from-c"});
  FirstWord::SubmitsThroughItsRelay(*g, *w.carol, *w.carolC, "b-carol-1");
}

// (c) A relay set for the group signed by another key is in the DHT first
// (B keeps the one a stranger's hints brought): carol's Inbox C, which
// never met the group, takes the group's batches from A, and her message
// through C goes to A.
TEST_F(GroupV2Life, ARelaySetOfAnotherKeyFirstMovesNobody) {
  GROUP_RELAYS_UP();
  World& w = *world_;
  const Forger f = MakeForger(*w.ns);
  auto g = FirstWord::Create();
  ASSERT_TRUE(g);
  FirstWord::StrangersHints(*g, B(), f.ref);
  FirstWord::Join(*g, *w.carol, *w.carolC, "c-carol");
  ASSERT_FALSE(HasFatalFailure());
  FirstWord::SentToAll(*g, "c-1", {w.carolC.get()});
  FirstWord::SubmitsThroughItsRelay(*g, *w.carol, *w.carolC, "c-carol-1");
}

// (d) bob's Inbox B, which never met the group, cannot reach A while A
// delivers (its own calls to A are refused in its namespace), so no lookup
// of B's could find the group's relay set: B takes the batch from A all the
// same. Once B reaches A again, bob's message through B goes there.
TEST_F(GroupV2Life, AnInboxTakesTheHomesBatchWithoutItsRelaySet) {
  GROUP_RELAYS_UP();
  World& w = *world_;
  auto g = FirstWord::Create();
  ASSERT_TRUE(g);
  FirstWord::Join(*g, *w.bob, *w.bobB, "d-bob");
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> rule = {"ip",
                                         "netns",
                                         "exec",
                                         w.ns->Name(1),
                                         "ip",
                                         "rule",
                                         "add",
                                         "to",
                                         w.ns->Address(0) + "/32",
                                         "ipproto",
                                         "tcp",
                                         "dport",
                                         std::to_string(kRelayPort),
                                         "prohibit"};
  auto blocked = RunCommand(rule);
  ASSERT_TRUE(blocked && blocked->status.Success()) << (blocked ? blocked->output : blocked.error().Text());
  FirstWord::SentToAll(*g, "d-1", {w.bobB.get()});
  std::vector<std::string> undo = rule;
  undo[6] = "del";
  auto restored = RunCommand(undo);
  ASSERT_TRUE(restored && restored->status.Success()) << (restored ? restored->output : restored.error().Text());
  FirstWord::SubmitsThroughItsRelay(*g, *w.bob, *w.bobB, "d-bob-1");
}

// ---- Another relay's batches at an Inbox stand apart in every way ----

// (e) F is on a message's path (the Inbox of another member, a transit
// hop): it holds alice's genuine envelope and hands it to bob's Inbox B as
// its own Home's batch before A does. A's batch is taken all the same: bob
// and carol each see every message once with no gap, and A's outbox rows
// of the group end delivered.
TEST_F(GroupV2Life, AGenuineEnvelopeFromARelayOnItsPathBlocksNobody) {
  GROUP_RELAYS_UP();
  World& w = *world_;
  const Forger f = MakeForger(*w.ns);
  auto g = FirstWord::Create();
  ASSERT_TRUE(g);
  FirstWord::Join(*g, *w.bob, *w.bobB, "e-bob");
  FirstWord::Join(*g, *w.carol, *w.carolC, "e-carol");
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t after = g->head.lastGroupSeq;
  const auto e = w.alice->Message(g->id, "e-1", g->head, "genuine").value();
  auto first = f.Deliver(Relay(1).ad, *w.bob, e, after + 1, g->head.controlSeq, *w.alice);
  ASSERT_FALSE(first.err) << first.err->Text();
  EXPECT_EQ(first.result.httpStatus, 201);
  auto durable = Submit(*w.aliceA, e, g->genesis);
  ASSERT_TRUE(durable);
  EXPECT_EQ(durable->groupSeq, after + 1);
  FirstWord::SentToAll(*g, "e-2", {});
  for (const GroupSession* s : {w.bobB.get(), w.carolC.get()}) {
    FirstWord::ExpectSeesOnceWithoutGap(*s, *g, after, {"e-1", "e-2"});
  }
  EXPECT_TRUE(Eventually(
      [&] {
        return Relay(0).Count(
                   "SELECT count(*) FROM group_v2_home_delivery_outbox o "
                   "JOIN group_v2_home_delivery_batches b ON b.batch_id = o.batch_id "
                   "WHERE b.group_id = $1 AND o.state <> 'delivered'",
                   {g->id}) == 0;
      },
      DeadlineIn(60s)))
      << Tails();
  EXPECT_EQ(Relay(1).Count("SELECT count(*) FROM group_v2_inbox_conflicts"), int64_t{0});
}

// The answer of a delivery F handed over, as a Home reads it: taken (201,
// or 200 for a batch taken before), refused past a bound (429
// "group_resource_quota"), or anything else, which a Home delivers again.
enum class Handed { kTaken, kRefused, kOther };
Handed Classify(const mesh::transport::AuthenticatedJSONOutcome& r) {
  if (!r.err) return r.result.httpStatus == 201 || r.result.httpStatus == 200 ? Handed::kTaken : Handed::kOther;
  const auto* fe = r.err->As<mesh::transport::ForwardError>();
  return fe && fe->httpStatus == 429 && fe->code == "group_resource_quota" ? Handed::kRefused : Handed::kOther;
}

// (f) Relays at one address (the test's, under three node ids of F's) hand
// carol's Inbox C batch after batch under new group ids for users with
// routes at C: carol, and throwaway users that each named one of F's node
// ids as a group's Home through C. Past the address's bound C refuses them
// and keeps nothing of them, while the group's messages keep reaching
// carol; once the throwaway users acknowledge what they were given, the
// address has room again. C runs with bounds the test reaches: 60 entries
// for one address (less what F left there before), 30 for one of its
// members.
TEST_F(GroupV2Life, OneAddressIsHeldToItsBoundWhateverItSignsUnder) {
  GROUP_RELAYS_UP();
  World& w = *world_;
  MeshRelay& c = Relay(2);
  struct Bounds {
    MeshRelay& c;
    std::map<std::string, std::string> saved;
    explicit Bounds(MeshRelay& relay) : c(relay), saved(relay.env) {}
    ~Bounds() {
      c.env = saved;
      EXPECT_TRUE(c.Stop());
      auto st = c.Start();
      EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    }
  } bounds(c);
  c.env["QELSERVER_MESH_GROUP_INBOX_MAX_SOURCE_IP_ENTRIES"] = "60";
  c.env["QELSERVER_MESH_GROUP_INBOX_MAX_GROUP_ENTRIES"] = "60";
  c.env["QELSERVER_MESH_GROUP_INBOX_MAX_SOURCE_MEMBER_ENTRIES"] = "30";
  ASSERT_TRUE(c.Stop());
  Restart(c);

  std::vector<Forger> fs;
  for (int i = 0; i < 3; ++i) fs.push_back(MakeForger(*w.ns));
  auto g = FirstWord::Create();
  ASSERT_TRUE(g);
  FirstWord::Join(*g, *w.carol, *w.carolC, "f-carol");
  ASSERT_FALSE(HasFatalFailure());

  // Each throwaway user publishes its route at C and names F's i-th node id
  // as a group's Home by a submission with hints of its own.
  std::vector<GroupUser> throwaways;
  throwaways.reserve(3);  // sessions hold their user
  std::vector<std::unique_ptr<GroupSession>> at;
  for (int i = 0; i < 3; ++i) {
    throwaways.push_back(GroupUser::Create("throwaway-" + std::to_string(i)).value());
    auto s = GroupSession::Open(throwaways.back(), C());
    ASSERT_TRUE(s) << s.error().Text();
    at.push_back(std::move(*s));
    auto published = at.back()->AsUser("PUT", "delivery-route", JSON(throwaways.back().DeliveryRoute(1, C()).value()));
    ASSERT_TRUE(published && published->status == 201) << Status(published);
    const std::string named = base::RandomToken(*base::DefaultRandom(), 32).value();
    auto hers = GroupGenesis(throwaways.back(), fs[static_cast<size_t>(i)].ref, named).value();
    groupv2::groupClientSubmissionV1 body{1, throwaways.back().Message(named, "names-f", g->head, "F's").value()};
    body.relaySetHint = hers.request.relaySet;
    body.descriptorHint = hers.request.descriptor;
    auto sent = at.back()->AsUser("POST", named + "/messages", JSON(body));
    ASSERT_TRUE(sent && sent->status == 202) << Status(sent);
  }
  const mesh::transport::ForwardTarget to{c.ad, ""};
  // What C holds for the test's address already (F's earlier batches).
  const int64_t held = c.Count(
                            "SELECT COALESCE(sum(entries), 0)::BIGINT FROM (SELECT entries FROM group_v2_inbox_usage "
                            "WHERE scope = 'source' AND principal = $1 UNION ALL SELECT entries FROM "
                            "group_v2_inbox_usage_log WHERE source = $1) AS u",
                            {w.ns->HostAddress()})
                           .value_or(-1);
  ASSERT_GE(held, 0);
  const size_t fits = static_cast<size_t>(60 - held) / 4;
  std::optional<base::Error> err;
  std::vector<std::pair<const GroupUser*, mesh::dht::DHTRecord>> members;
  for (const GroupUser* u : {&*w.carol, &throwaways[0], &throwaways[1], &throwaways[2]}) {
    auto route = fs[0].Route(to, *u, &err);
    ASSERT_TRUE(route) << (err ? err->Text() : "");
    members.emplace_back(u, *route);
  }
  auto transport = fs[0].TransportKey(to, &err);
  ASSERT_TRUE(transport) << (err ? err->Text() : "");

  // Hands over one batch of four entries under a new group id as a Home
  // would: again while the answer is neither taken nor refused.
  std::mutex mu;
  std::vector<std::string> takenGroups;
  std::string odd;
  auto hand = [&](int i) {
    const Forger& f = fs[static_cast<size_t>(i) % fs.size()];
    const auto e = throwaways[0]
                       .Message(base::RandomToken(*base::DefaultRandom(), 32).value(), "flood-" + std::to_string(i),
                                g->head, "flood")
                       .value();
    const auto batch = f.Sign(to, members, e, 1, 0, throwaways[0]);
    Handed h = Handed::kOther;
    Eventually(
        [&] {
          const auto r = f.Send(to, *transport, batch);
          h = Classify(r);
          if (h == Handed::kOther) {
            std::lock_guard lock(mu);
            odd = r.err ? r.err->Text() : std::to_string(r.result.httpStatus) + " " + r.result.body;
          }
          return h != Handed::kOther;
        },
        DeadlineIn(120s));
    if (h == Handed::kTaken) {
      std::lock_guard lock(mu);
      takenGroups.push_back(e.groupId);
    }
    return h;
  };
  constexpr int kBatches = 40, kThreads = 4;
  std::atomic<int> next{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kBatches; i = next++) {
        const Handed h = hand(i);
        if (h == Handed::kRefused) ++refused;
        if (h == Handed::kOther) ++other;
      }
    });
  }
  FirstWord::SentToAll(*g, "f-1", {w.carolC.get()});
  for (auto& t : threads) t.join();
  EXPECT_EQ(takenGroups.size(), fits);
  EXPECT_EQ(refused.load(), kBatches - static_cast<int>(fits));
  EXPECT_EQ(other.load(), 0) << odd;
  const std::string forged = "(SELECT body_id FROM group_v2_inbox_bodies WHERE home_node_id IN ($1, $2, $3))";
  const base::pg::Params nodes{fs[0].key.NodeID(), fs[1].key.NodeID(), fs[2].key.NodeID()};
  EXPECT_EQ(c.Count("SELECT count(*) FROM group_v2_inbox_batches WHERE body_id IN " + forged, nodes),
            static_cast<int64_t>(fits));
  EXPECT_EQ(c.Count("SELECT count(*) FROM group_v2_inbox_delivery_refs WHERE body_id IN " + forged, nodes),
            static_cast<int64_t>(4 * fits));
  // The group's next message still reaches carol once.
  FirstWord::SentToAll(*g, "f-2", {});
  FirstWord::ExpectSeesOnceWithoutGap(*w.carolC, *g, 0, {"f-1", "f-2"});

  // The throwaway users read and acknowledge what they were given: three
  // of each four entries are given back, and the address's next batch is
  // taken.
  for (size_t u = 0; u < at.size(); ++u) {
    for (const std::string& group : takenGroups) {
      Reader r{at[u].get(), 0, group};
      EXPECT_TRUE(r.DrainAll(DeadlineIn(120s))) << group;
      EXPECT_EQ(r.deliveries.size(), 1u) << group;
      EXPECT_TRUE(r.oddAcks.empty());
    }
  }
  EXPECT_EQ(hand(kBatches), Handed::kTaken) << odd;
}

// (h) lena's route names two Inboxes, B and F's, so F holds the recipient
// token A gives her for each message. While A cannot reach B (directly or
// through C), F hands B alice's genuine message with lena's token under F's
// own Home; once A reaches B again, A's batch is taken, lena receives the
// message once, and A's row for B ends delivered.
TEST_F(GroupV2Life, AnotherInboxOnAMembersRouteTakesNothingFromItsHome) {
  GROUP_RELAYS_UP();
  World& w = *world_;
  const Forger f = MakeForger(*w.ns);
  auto g = FirstWord::Create();
  ASSERT_TRUE(g);
  const auto lena = GroupUser::Create("lena-phone").value();
  auto lenaB = GroupSession::Open(lena, B());
  ASSERT_TRUE(lenaB) << lenaB.error().Text();
  auto published = (*lenaB)->AsUser("PUT", "delivery-route", JSON(lena.DeliveryRoute(1, B(), {f.ref}).value()));
  ASSERT_TRUE(published && published->status == 201) << Status(published);
  // Her device credential at A, where the group is; she joins through B.
  ASSERT_TRUE(GroupSession::Open(lena, A()));
  FirstWord::Join(*g, lena, **lenaB, "h-lena");
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t after = g->head.lastGroupSeq;

  auto rule = [&](int from, std::string_view verb) {
    const std::vector<std::string> cmd = {"ip",
                                          "netns",
                                          "exec",
                                          w.ns->Name(from),
                                          "ip",
                                          "rule",
                                          std::string(verb),
                                          "to",
                                          w.ns->Address(1) + "/32",
                                          "ipproto",
                                          "tcp",
                                          "dport",
                                          std::to_string(kRelayPort),
                                          "prohibit"};
    auto ran = RunCommand(cmd);
    EXPECT_TRUE(ran && ran->status.Success()) << (ran ? ran->output : ran.error().Text());
  };
  for (int from : {0, 2}) rule(from, "add");
  const auto e = w.alice->Message(g->id, "h-1", g->head, "two inboxes").value();
  auto durable = Submit(*w.aliceA, e, g->genesis);
  if (durable) {
    const std::string token =
        Relay(0)
            .Text(
                "SELECT recipient_token FROM group_v2_message_recipients WHERE group_id = $1 AND group_seq = $2 "
                "AND owner_pub = $3",
                {g->id, static_cast<int64_t>(durable->groupSeq), lena.Pub()})
            .value_or("");
    const mesh::transport::ForwardTarget to{Relay(1).ad, ""};
    std::optional<base::Error> err;
    auto route = f.Route(to, lena, &err);
    auto transport = f.TransportKey(to, &err);
    EXPECT_TRUE(route && transport) << (err ? err->Text() : "");
    EXPECT_EQ(token.size(), 22u);
    // B has nothing of A's for the group yet: F's copy comes first.
    EXPECT_EQ(Relay(1).Count("SELECT count(*) FROM group_v2_inbox_bodies WHERE group_id = $1 AND home_node_id = $2",
                             {g->id, A().nodeId}),
              int64_t{0});
    if (route && transport) {
      auto first = f.Send(to, *transport,
                          f.Sign(to, {{&lena, *route}}, e, durable->groupSeq, g->head.controlSeq, *w.alice, {token}));
      EXPECT_FALSE(first.err) << first.err->Text();
      EXPECT_EQ(first.result.httpStatus, 201);
    }
  }
  for (int from : {0, 2}) rule(from, "del");
  ASSERT_TRUE(durable);

  Reader reader{lenaB->get(), after, g->id};
  EXPECT_TRUE(Eventually(
      [&] {
        if (reader.Step() && reader.deliveries.contains("h-1")) return true;
        std::this_thread::sleep_for(500ms);
        return false;
      },
      DeadlineIn(180s)))
      << Tails();
  EXPECT_TRUE(reader.DrainAll(DeadlineIn(120s)));
  EXPECT_EQ(reader.deliveries["h-1"].size(), 1u);
  EXPECT_EQ(reader.deliveries.size(), 1u);
  EXPECT_TRUE(reader.oddAcks.empty());
  ASSERT_TRUE(reader.last);
  EXPECT_TRUE(reader.last->gaps.empty());
  EXPECT_TRUE(Eventually(
      [&] {
        return Relay(0).Count(
                   "SELECT count(*) FROM group_v2_home_delivery_outbox o "
                   "JOIN group_v2_home_delivery_batches b ON b.batch_id = o.batch_id "
                   "WHERE b.group_id = $1 AND o.target_inbox_node_id = $2 AND o.state <> 'delivered'",
                   {g->id, B().nodeId}) == 0;
      },
      DeadlineIn(60s)))
      << Tails();
  EXPECT_EQ(Relay(1).Count("SELECT count(*) FROM group_v2_inbox_conflicts"), int64_t{0});
}

// (i) mia (Inbox B) and noah (Inbox C) joined at A itself and never speak
// through their Inboxes, where they read: 3,000 messages of alice's reach
// each of them once, and no batch of A's is refused on the way.
TEST_F(GroupV2Life, MembersWhoJoinedAtTheHomeReceiveThousandsOfMessages) {
  GROUP_RELAYS_UP();
  World& w = *world_;
  auto g = FirstWord::Create();
  ASSERT_TRUE(g);
  std::vector<GroupUser> users;
  users.reserve(2);  // sessions hold their user
  std::vector<std::unique_ptr<GroupSession>> inbox;
  for (auto [name, relay] : {std::pair{"mia-phone", B()}, std::pair{"noah-phone", C()}}) {
    users.push_back(GroupUser::Create(name).value());
    auto own = GroupSession::Open(users.back(), relay);
    ASSERT_TRUE(own) << own.error().Text();
    auto published = (*own)->AsUser("PUT", "delivery-route", JSON(users.back().DeliveryRoute(1, relay).value()));
    ASSERT_TRUE(published && published->status == 201) << Status(published);
    auto atHome = GroupSession::Open(users.back(), A());
    ASSERT_TRUE(atHome) << atHome.error().Text();
    FirstWord::Join(*g, users.back(), **atHome, std::string("i-") + name);
    ASSERT_FALSE(HasFatalFailure());
    inbox.push_back(std::move(*own));
  }
  const uint64_t after = g->head.lastGroupSeq;

  constexpr int kMessages = 3000, kSenders = 4;
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&] {
      for (int i = next++; i < kMessages; i = next++) {
        const auto e = w.alice->Message(g->id, "i-" + std::to_string(i), g->head, "one of many").value();
        groupv2::groupClientSubmissionV1 body{1, e};
        body.relaySetHint = g->genesis.relaySet;
        body.descriptorHint = g->genesis.descriptor;
        auto last = PostUntilDurable(*w.aliceA, g->id, JSON(body));
        if (!last || last->status != 200) ++failed;
      }
    });
  }
  std::vector<Reader> readers;
  for (auto& s : inbox) readers.push_back(Reader{s.get(), after, g->id});
  std::vector<std::thread> reading;
  for (Reader& r : readers) {
    reading.emplace_back([&r] {
      Eventually(
          [&] {
            if (r.Step() && r.deliveries.size() >= static_cast<size_t>(kMessages) && r.Empty()) return true;
            if (r.Empty()) std::this_thread::sleep_for(200ms);
            return false;
          },
          DeadlineIn(900s));
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : reading) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (const Reader& r : readers) {
    EXPECT_EQ(r.deliveries.size(), static_cast<size_t>(kMessages)) << r.s->relay().name << "\n" << Tails();
    size_t twice = 0;
    for (const auto& [id, ids] : r.deliveries) twice += ids.size() != 1;
    EXPECT_EQ(twice, 0u);
    EXPECT_TRUE(r.oddAcks.empty());
  }
  const std::string rows =
      "SELECT count(*) FROM group_v2_home_delivery_outbox o JOIN group_v2_home_delivery_batches b "
      "ON b.batch_id = o.batch_id WHERE b.group_id = $1 ";
  EXPECT_EQ(Relay(0).Count(rows + "AND o.last_error_code = 'group_resource_quota'", {g->id}), int64_t{0});
  EXPECT_TRUE(
      Eventually([&] { return Relay(0).Count(rows + "AND o.state <> 'delivered'", {g->id}) == 0; }, DeadlineIn(60s)))
      << Tails();
}

// (g) ivan (Inbox B) joins through A itself and has not spoken through B;
// F hands B its own batches for him first, at the sequence of his join and
// the next, the second under another control sequence than the first. ivan is bound
// to F by that first delivery, and every sync of his at B answers what he
// may see, never an error.
TEST_F(GroupV2Life, ABatchAtAMembersJoinNeverFailsItsSync) {
  GROUP_RELAYS_UP();
  World& w = *world_;
  const Forger f = MakeForger(*w.ns);
  auto g = FirstWord::Create();
  ASSERT_TRUE(g);
  const auto ivan = GroupUser::Create("ivan-phone").value();
  auto ivanB = GroupSession::Open(ivan, B());
  ASSERT_TRUE(ivanB) << ivanB.error().Text();
  auto published = (*ivanB)->AsUser("PUT", "delivery-route", JSON(ivan.DeliveryRoute(1, B()).value()));
  ASSERT_TRUE(published && published->status == 201) << Status(published);
  auto ivanA = GroupSession::Open(ivan, A());
  ASSERT_TRUE(ivanA) << ivanA.error().Text();
  FirstWord::Join(*g, ivan, **ivanA, "g-ivan");
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t joined = g->head.lastGroupSeq;
  ASSERT_GE(joined, 1u);
  const auto mallory = GroupUser::Create("mallory-g").value();
  for (auto [id, seq, control] : {std::tuple{"g-f1", joined, joined - 1}, std::tuple{"g-f2", joined + 1, joined}}) {
    auto forged =
        f.Deliver(Relay(1).ad, ivan, mallory.Message(g->id, id, g->head, "F's").value(), seq, control, mallory);
    ASSERT_FALSE(forged.err) << forged.err->Text();
    EXPECT_EQ(forged.result.httpStatus, 201);
  }
  FirstWord::SentToAll(*g, "g-1", {});
  for (uint64_t after : {uint64_t{0}, joined - 1, joined, joined + 1, joined + 2}) {
    auto page = Answer<groupv2::GroupInboxSyncResult>(
        (*ivanB)->AsDevice("GET", g->id + "/sync?afterSeq=" + std::to_string(after)), 200, "ivan's sync");
    EXPECT_TRUE(page) << "after " << after << "\n" << Tails();
  }
}

}  // namespace
}  // namespace qel::testsupport
