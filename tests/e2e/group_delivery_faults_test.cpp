// Group V2 delivery from a Home through faults of its peers, across three
// real relays (each in its own network namespace, on a database of its
// own): A is the group's Home and alice's Inbox, B is bob's Inbox and C is
// carol's.
//
// Shown:
// - one silent Inbox (its process stopped: the kernel takes connections,
//   nothing is answered) costs the other Inboxes nothing, whether alice
//   waits for each message or sends them at a steady pace: the Home holds
//   at most C's share of its lanes for C, no delivery to B needs a second
//   attempt, and bob gets every message;
// - a Home stopped, cleanly or killed, while it held a leased batch hands
//   it on at once when it runs again: a clean stop gives the lease back,
//   and bob gets the message while a killed Home's lease would still hold.
// The verdicts are counts and states, which a loaded machine does not
// change; bob's latencies are printed for a reader, not judged. Every wait
// for a relay to start or for a step to happen only bounds a failure.
// QEL_E2E_QELSERVER runs the relays with another qelserver (a build
// without these fixes fails the cases).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"
#include "support/client/bench_relay.hpp"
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

// A relay under a loaded sanitizer build may take minutes to start or stop.
constexpr std::chrono::seconds kRelayStart = 240s;
constexpr std::chrono::seconds kRelayStop = 120s;
// The Home runs four general delivery lanes; one Inbox holds at most half.
constexpr int64_t kInboxShare = 2;
// A killed Home's lease is pushed this far ahead: bob's message within the
// wait after the start can only come from the lease being taken back.
constexpr std::chrono::hours kPushedLease{1};
constexpr std::chrono::minutes kAtBobAfterStart{10};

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
    // While set, the most rows the Home held leased for C at any look at
    // bob's sync.
    std::optional<int64_t> mostLeasedForC;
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
      if (auto st = r->Start(kRelayStart); !st) return fail(r->name + ": " + st.error().Text());
      w.refs.push_back(RelayRef::Of(r->name, r->ad, r->address()));
    }
    if (auto converged = AwaitConverged(w.relays, DeadlineIn(300s)); !converged) {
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
    if (first.empty() || !AwaitAtBob(first, DeadlineIn(240s))) return fail("the first message never reached bob");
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
        DeadlineIn(120s));
    return durable ? id : "";
  }

  // One look at bob's sync at B: the time each message it shows was first
  // seen is noted.
  static void LookAtBob(std::map<std::string, SteadyTime>& seen) {
    World& w = *world_;
    if (w.mostLeasedForC) w.mostLeasedForC = std::max(*w.mostLeasedForC, LeasedFor(C()));
    auto resp = w.bobB->AsDevice("GET", At("sync?afterSeq=" + std::to_string(w.bobSeen)));
    if (!resp) return;
    auto page = DecodeAnswer<groupv2::GroupInboxSyncResult>(*resp, 200);
    if (!page) return;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& d : page->items) {
      seen.emplace(d.envelope.messageId, now);
      w.bobSeen = std::max<uint64_t>(w.bobSeen, d.groupSeq);
    }
  }

  // Until bob's sync at B shows the message; what it showed meanwhile is
  // noted in `seen`.
  static bool AwaitAtBob(const std::string& messageId, SteadyTime deadline, std::map<std::string, SteadyTime>& seen) {
    return Eventually(
        [&] {
          LookAtBob(seen);
          return seen.contains(messageId);
        },
        deadline);
  }
  static bool AwaitAtBob(const std::string& messageId, SteadyTime deadline) {
    std::map<std::string, SteadyTime> seen;
    return AwaitAtBob(messageId, deadline, seen);
  }

  // Bob's latency (ms) of `count` messages from alice: from the Home's
  // durable answer to the first look at B that shows the message (a message
  // that never shows counts until the wait ends). With no pace alice waits
  // for each message to reach bob before she sends the next; with one she
  // sends a message every `pace` while bob looks.
  static std::vector<double> LatenciesAtBob(int count, std::optional<std::chrono::milliseconds> pace) {
    using Steady = std::chrono::steady_clock;
    std::map<std::string, SteadyTime> seen;
    std::vector<std::pair<std::string, SteadyTime>> sent;
    std::mutex mu;
    if (!pace) {
      for (int i = 0; i < count; ++i) {
        const std::string id = Send();
        if (id.empty()) break;
        sent.emplace_back(id, Steady::now());
        if (!AwaitAtBob(id, DeadlineIn(120s), seen)) break;
      }
    } else {
      std::atomic<bool> done = false;
      std::jthread sender([&] {
        auto next = Steady::now();
        for (int i = 0; i < count; ++i, next += *pace) {
          std::this_thread::sleep_until(next);
          const std::string id = Send();
          if (id.empty()) break;
          std::lock_guard lock(mu);
          sent.emplace_back(id, Steady::now());
        }
        done = true;
      });
      Eventually(
          [&] {
            LookAtBob(seen);
            std::lock_guard lock(mu);
            return done && std::all_of(sent.begin(), sent.end(), [&](const auto& m) { return seen.contains(m.first); });
          },
          DeadlineIn(300s));
    }
    LookAtBob(seen);
    std::lock_guard lock(mu);
    EXPECT_EQ(sent.size(), static_cast<size_t>(count)) << "alice's messages were not all durable at the Home";
    std::vector<double> out;
    for (const auto& [id, at] : sent) {
      auto it = seen.find(id);
      EXPECT_NE(it, seen.end()) << id << " never reached bob";
      const SteadyTime until = it == seen.end() ? Steady::now() : std::max(it->second, at);
      out.push_back(std::chrono::duration<double, std::milli>(until - at).count());
    }
    return out;
  }

  // Bob's latencies with C answering and with C faulty, for a reader: a
  // loaded machine decides them, so no verdict rests on them.
  static void ReportLatencies(const std::vector<double>& answering, const std::vector<double>& faulty,
                              const std::string& what) {
    std::printf("bob's latency with C answering p50 %.0f ms, p99 %.0f ms; with C %s p50 %.0f ms, p99 %.0f ms\n",
                Percentile(answering, 0.5), Percentile(answering, 0.99), what.c_str(), Percentile(faulty, 0.5),
                Percentile(faulty, 0.99));
  }

  // Bob's latencies of `count` messages while C is stopped; meanwhile the
  // Home holds at most C's share of its lanes for C (before, attempts
  // hanging on C held every lane), and no delivery to B needs a second
  // attempt (before, the Home's attempts at C carried on through B held
  // B's turns for A's calls, and A's deliveries to B timed out).
  static std::vector<double> LatenciesWithCStopped(int count, std::optional<std::chrono::milliseconds> pace) {
    World& w = *world_;
    const int64_t retriedForB = RetriedFor(B());
    w.mostLeasedForC = 0;
    std::vector<double> out;
    {
      Paused c(Relay(2));
      EXPECT_TRUE(c.ok());
      if (c.ok()) out = LatenciesAtBob(count, pace);
    }
    // An attempt at a silent C is held for seconds: the looks see it.
    std::printf("the Home held at most %lld rows leased for C\n", static_cast<long long>(*w.mostLeasedForC));
    EXPECT_GE(*w.mostLeasedForC, 1) << "the Home never tried C while it was stopped";
    EXPECT_LE(*w.mostLeasedForC, kInboxShare) << "rows the Home held leased for C at once";
    EXPECT_EQ(RetriedFor(B()), retriedForB) << "deliveries to B that needed another attempt\n" << Tails();
    w.mostLeasedForC.reset();
    return out;
  }

  // Stops a relay's process for the scope and lets it run again when the
  // scope ends, however the test leaves it.
  class Paused {
   public:
    explicit Paused(MeshRelay& r) : r_(r), ok_(static_cast<bool>(r.proc->Signal(SIGSTOP))) {}
    ~Paused() {
      if (ok_) (void)r_.proc->Signal(SIGCONT);
    }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;
    bool ok() const { return ok_; }

   private:
    MeshRelay& r_;
    bool ok_;
  };

  // Leased rows of the Home for the Inbox.
  static int64_t LeasedFor(const RelayRef& inbox) {
    return Relay(0)
        .Count(
            "SELECT count(*) FROM group_v2_home_delivery_outbox WHERE state = 'inflight' AND target_inbox_node_id = $1",
            {inbox.nodeId})
        .value_or(-1);
  }

  // Rows of the Home for the Inbox that took more than one attempt or
  // failed one.
  static int64_t RetriedFor(const RelayRef& inbox) {
    return Relay(0)
        .Count(
            "SELECT count(*) FROM group_v2_home_delivery_outbox WHERE target_inbox_node_id = $1 AND "
            "(attempt_count > 1 OR last_error_code <> '')",
            {inbox.nodeId})
        .value_or(-1);
  }

  // Pushes the end of every lease the Home holds for the Inbox to `ahead`
  // from now (the Home is stopped meanwhile).
  static void PushLeasesFor(const RelayRef& inbox, std::chrono::milliseconds ahead) {
    auto pushed =
        Relay(0).pool->Exec(Ctx(),
                            "UPDATE group_v2_home_delivery_outbox SET lease_until = $2 WHERE state = 'inflight' AND "
                            "target_inbox_node_id = $1",
                            {inbox.nodeId, base::DefaultClock()->NowMillis() + ahead.count()});
    EXPECT_TRUE(pushed) << pushed.error().Text();
  }
};

// While C's process is stopped, alice waits for each message to reach bob
// before she sends the next; before, attempts hanging on C held the Home's
// lanes and bob waited about ten seconds a message.
TEST_F(GroupDeliveryFaults, ASilentInboxDelaysNoOtherInbox) {
  const std::vector<double> answering = LatenciesAtBob(8, std::nullopt);
  const std::vector<double> silent = LatenciesWithCStopped(8, std::nullopt);
  ReportLatencies(answering, silent, "silent");
}

// Alice sends at a steady pace, so attempts at C pile up while it hangs.
// C holds its own share of the Home's lanes and nothing of B's: before,
// the Home's attempts at C, carried on through B, held every one of B's
// turns for A's calls and bob waited ten seconds and more a message.
TEST_F(GroupDeliveryFaults, AHungInboxHoldsOnlyItsOwnShare) {
  constexpr int kMessages = 24;
  constexpr auto kPace = 250ms;
  const std::vector<double> answering = LatenciesAtBob(kMessages, kPace);
  const std::vector<double> hung = LatenciesWithCStopped(kMessages, kPace);
  ReportLatencies(answering, hung, "hung");
}

// B is silent while a message is on its way: the Home holds a leased row
// for B. The Home stops (SIGTERM, then kill -9 in a second round) and B
// answers again; the Home runs again and bob has the message. A clean stop
// has given the lease back; a killed Home's lease is pushed an hour ahead
// while it is down, so that only its being taken back at the start lets
// bob have the message within the wait, however long the start took.
TEST_F(GroupDeliveryFaults, AHomeBackFromAStopDeliversItsLeasedRowsAtOnce) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    std::optional<Paused> b(std::in_place, Relay(1));
    ASSERT_TRUE(b->ok());
    const std::string id = Send();
    ASSERT_FALSE(id.empty()) << Tails();
    ASSERT_TRUE(Eventually([] { return LeasedFor(B()) > 0; }, DeadlineIn(120s))) << "no row for B was leased";
    ASSERT_TRUE(Relay(0).Stop(sig, kRelayStop)) << Relay(0).proc->Tail();
    if (sig == SIGTERM) {
      EXPECT_EQ(LeasedFor(B()), 0) << "a clean stop kept its leases";
    }
    PushLeasesFor(B(), kPushedLease);
    b.reset();
    ASSERT_TRUE(Relay(0).Start(kRelayStart)) << Relay(0).proc->Tail();
    EXPECT_TRUE(AwaitAtBob(id, DeadlineIn(kAtBobAfterStart))) << id << "\n" << Tails();
  }
}

}  // namespace
}  // namespace qel::testsupport
