// One mesh of three relays, end to end, under faults. Relays A, B and C are
// real qelserver processes, each in its own network namespace ("public"
// scope, a private address), each on a database of its own, configured
// only as an operator would: every relay is told one other relay by a seed
// URL (A -> C, B -> A, C -> B) and relay discovery runs as shipped. The
// test writes nothing into any relay's database; it reads them to count
// what arrived. Users act through the client routes only.
//
// The scenarios share one mesh and run in order (the fixture's tests must
// not be shuffled):
// - formation: every catalog holds all three relays, every DHT routing
//   table reports the other two as healthy, /status.json on each counts
//   the other two as valid candidates;
// - identity: alice publishes on A, bob on B, each route reaches the write
//   quorum, and each user resolves the other exactly from their own relay;
// - delivery: alice's message through A's ingress wakes bob's long-poll on
//   B, bob reads it, A's status route says durable, B's receipt verifies
//   under B's service key, bob's acknowledgement holds and a repeat changes
//   nothing; the same for a friend request;
// - multi-hop: with A's namespace unable to reach B, the next message goes
//   A -> C -> B;
// - outage: with B stopped, 50 messages are "queued" on A and each reaches
//   bob once after B returns;
// - crash: B killed with SIGKILL in the middle of a stream from A; after
//   its restart every message A accepted is in bob's mailbox once;
// - clean stop: SIGTERM on every relay with long-polls, status streams and
//   deliveries in flight: each exits 0, its discovery worker is gone, and
//   every message A accepted is in bob's mailbox at most once and either
//   there or still waiting in A's outbox; once A and B run again, each is
//   in bob's mailbox exactly once.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/mesh_users.hpp"
#include "support/seeded_mesh.hpp"

namespace qel::testsupport {
namespace {

using namespace delivery;
using namespace std::chrono_literals;

constexpr int kOutageMessages = 50;
constexpr int kStreamMessages = 40;

// The pid of the relay's current discovery worker, -1 when none started.
pid_t DiscoveryWorker(const MeshRelay& r) {
  constexpr std::string_view kStarted = "discovery worker started pid=";
  pid_t pid = -1;
  for (const std::string& line : r.proc->StderrLines()) {
    if (const size_t at = line.find(kStarted); at != std::string::npos) {
      pid = static_cast<pid_t>(std::stol(line.substr(at + kStarted.size())));
    }
  }
  return pid;
}

int64_t CountOf(const MeshRelay& r, const std::string& sql, const base::pg::Params& params = {}) {
  auto n = r.Count(sql, params);
  EXPECT_TRUE(n) << r.name << ": " << n.error().Text();
  return n.value_or(-1);
}

// "SELECT count(*) FROM dm_messages" of bob for message ids with the prefix,
// and how many of those ids are there more than once.
std::pair<int64_t, int64_t> MailboxOf(const MeshRelay& b, const std::string& owner, const std::string& prefix) {
  const std::string filter = "FROM dm_messages WHERE owner_pub = $1 AND message_id LIKE $2";
  return {
      CountOf(b, "SELECT count(*) " + filter, {owner, prefix + "%"}),
      CountOf(b, "SELECT count(*) FROM (SELECT message_id " + filter + " GROUP BY message_id HAVING count(*) > 1) d",
              {owner, prefix + "%"})};
}

// A status stream held open until the relay ends it.
class StatusStream {
 public:
  // Connects and waits for the first event.
  static std::unique_ptr<StatusStream> Open(const MeshRelay& r) {
    auto fd = DialTCP(r.host, kRelayPort);
    if (!fd) return nullptr;
    auto s = std::unique_ptr<StatusStream>(new StatusStream(*fd));
    const std::string req = "GET /status/stream HTTP/1.1\r\nHost: " + r.host + "\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(s->fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return nullptr;
    if (!s->ReadUntil([&] { return s->seen_.find("data: ") != std::string::npos; }, DeadlineIn(30s))) return nullptr;
    return s;
  }
  ~StatusStream() { ::close(fd_); }

  // True once the relay has closed the connection.
  bool Ended(SteadyTime deadline) {
    return ReadUntil([] { return false; }, deadline) && eof_;
  }

 private:
  explicit StatusStream(int fd) : fd_(fd) {}

  template <class Cond>
  bool ReadUntil(Cond cond, SteadyTime deadline) {
    char buf[4096];
    while (!cond()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        return true;
      }
      seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  int fd_;
  std::string seen_;
  bool eof_ = false;
};

class MeshThreeRelays : public ::testing::Test {
 protected:
  struct World {
    std::unique_ptr<NetworkNamespaces> ns;
    std::vector<std::unique_ptr<MeshRelay>> relays;
    std::unique_ptr<QelClient> alice, bob;
    bool formed = false;
    bool published = false;
  };
  static inline World* world_ = nullptr;

  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override { QEL_REQUIRE_NETNS(); }

  static MeshRelay& A() { return *world_->relays[0]; }
  static MeshRelay& B() { return *world_->relays[1]; }
  static MeshRelay& C() { return *world_->relays[2]; }

  // The scenario runs on a formed mesh with published users.
  static bool Ready() { return world_ && world_->formed && world_->published; }

  static std::string Tails() {
    std::string out;
    for (const auto& r : world_->relays) out += "--- " + r->name + "\n" + (r->proc ? r->proc->Tail(30) : "") + "\n";
    return out;
  }

  // Restarts the relay on its database and waits until it answers.
  static void Restart(MeshRelay& r) {
    auto st = r.Start();
    ASSERT_TRUE(st) << r.name << ": " << st.error().Text() << "\n" << r.proc->Tail();
  }

  // Every relay's output so far, and then the mesh formed again: the
  // relays that kept running count the restarted one among their healthy
  // peers again.
  static std::vector<size_t> Marks() {
    std::vector<size_t> out;
    for (const auto& r : world_->relays) out.push_back(r->proc->StderrLineCount());
    return out;
  }
  static void ExpectReconverged(const std::vector<size_t>& marks) {
    auto st = AwaitConverged(world_->relays, DeadlineIn(90s), marks);
    EXPECT_TRUE(st) << st.error().Text() << "\n" << Tails();
  }

  // A message from alice to bob.
  static mesh::MeshEnvelopeContent Message(const std::string& id, const std::string& text) {
    auto e = SealedEnvelope(*world_->alice, world_->bob->pub(), text, id);
    EXPECT_TRUE(e) << e.error().Text();
    return e.value_or(mesh::MeshEnvelopeContent{});
  }

  // How many of the envelopes A holds B's verified receipt for.
  static int64_t DeliveredOnA(const std::vector<mesh::MeshEnvelopeContent>& sent) {
    std::string ids = "{";
    for (const auto& e : sent) ids += (ids.size() > 1 ? "," : "") + e.envelopeId;
    ids += "}";
    return CountOf(A(),
                   "SELECT count(*) FROM mesh_ingress_outbox WHERE envelope_id = ANY($1::text[]) AND "
                   "target_type = 'mailbox' AND status = 'delivered'",
                   {ids});
  }
};

TEST_F(MeshThreeRelays, FormsFromOneSeedEach) {
  world_ = new World;
  auto ns = NetworkNamespaces::Create(3);
  ASSERT_TRUE(ns) << ns.error().Text();
  world_->ns = std::move(*ns);
  auto relays = SeededRelays(*world_->ns, "e2e_mesh3", {2, 0, 1}, {{"QELSERVER_MESH_MULTIHOP_ENABLED", "1"}});
  ASSERT_TRUE(relays) << relays.error().Text();
  world_->relays = std::move(*relays);
  // Started one after another: A's seed is not up yet when A starts.
  for (auto& r : world_->relays) {
    auto st = r->Start();
    ASSERT_TRUE(st) << r->name << ": " << st.error().Text() << "\n" << (r->proc ? r->proc->Tail() : "");
    ASSERT_EQ(r->ad.scope, "public");
    ASSERT_TRUE(r->ad.capabilities.meshRouting);
  }
  auto converged = AwaitConverged(world_->relays, DeadlineIn(150s));
  ASSERT_TRUE(converged) << converged.error().Text() << "\n" << Tails();
  world_->formed = !HasFailure();
}

TEST_F(MeshThreeRelays, UsersPublishOnTheirRelayAndResolveEachOther) {
  ASSERT_TRUE(world_ && world_->formed) << "the mesh did not form";
  auto alice = QelClient::Create(A().address()), bob = QelClient::Create(B().address());
  ASSERT_TRUE(alice && bob);
  world_->alice = std::move(*alice);
  world_->bob = std::move(*bob);
  const QelClient &al = *world_->alice, &bo = *world_->bob;
  const UserIdentity aliceID = SignedIdentity(al, A(), "Alice"), bobID = SignedIdentity(bo, B(), "Bob");
  const auto aliceRoute = PublishIdentity(al, aliceID);
  const auto bobRoute = PublishIdentity(bo, bobID);
  ASSERT_FALSE(HasFailure()) << Tails();

  // Each route on at least the write quorum of relays.
  for (const auto& route : {aliceRoute, bobRoute}) {
    int holders = 0;
    for (const auto& r : world_->relays) {
      holders += CountOf(*r, "SELECT count(*) FROM mesh_dht_records WHERE record_key = $1", {route.routeKey}) == 1;
    }
    EXPECT_GE(holders, route.requiredReplicas) << route.ownerPub;
  }

  struct Case {
    const QelClient& from;
    const UserIdentity& target;
  };
  for (const Case& c : {Case{al, bobID}, Case{bo, aliceID}}) {
    auto found = ResolveUser(c.from, c.target.profile.ownerPub);
    ASSERT_TRUE(found) << found.error().Text() << "\n" << Tails();
    EXPECT_EQ(found->profile, c.target.profile);
    EXPECT_EQ(found->profileCid, c.target.cid);
    EXPECT_EQ(found->route, c.target.route);
  }
  world_->published = !HasFailure();
}

TEST_F(MeshThreeRelays, MessageAndFriendRequestReachTheOtherRelay) {
  ASSERT_TRUE(Ready()) << "needs the mesh and the users of the tests before it";
  const QelClient &alice = *world_->alice, &bob = *world_->bob;

  // Bob's long-poll is parked on B before alice writes.
  int64_t cursor = 0;
  const auto first = Message("m-1", "hello bob");
  std::atomic<bool> woke{false};
  std::jthread poll([&] {
    woke = WaitForEvent(bob, cursor, [&](const RelayEvent& e) {
      return e.kind == "dm" && e.scope == alice.pub() && Member(e, "messageId") == "m-1";
    });
  });
  EXPECT_EQ(Post(alice, first, 202).state, "queued");
  poll.join();
  ASSERT_TRUE(woke) << Tails();

  auto listed = bob.ListDMs();
  ASSERT_TRUE(listed && listed->items && listed->items->size() == 1u);
  EXPECT_EQ(bob.OpenDM(listed->items->front().payload).value_or(""), "hello bob");
  EXPECT_TRUE(Eventually([&] { return Durable(alice, first); }, DeadlineIn(90s)));
  auto receipt = StoredReceipt(B(), first);
  EXPECT_TRUE(receipt) << receipt.error().Text();

  // Bob's acknowledgement as on one relay; a repeat of the envelope changes
  // nothing on either side.
  auto acked = bob.Ack(AckBody{{listed->items->front().id}, {}});
  ASSERT_TRUE(acked) << acked.error().Text();
  EXPECT_EQ(acked->count, 1);
  EXPECT_EQ(acked->confirmed, 1);
  auto after = bob.ListDMs();
  ASSERT_TRUE(after);
  EXPECT_TRUE(!after->items || after->items->empty());
  EXPECT_EQ(Post(alice, first, 200).state, "durable");
  EXPECT_EQ(MailboxOf(B(), bob.pub(), "m-1").first, 0);  // acknowledged, and not delivered again

  // A friend request: carried to bob's long-poll, listed, acknowledged.
  auto request = SealedEnvelope(alice, bob.pub(), "be my friend", "fr-1", "friend_request");
  ASSERT_TRUE(request);
  EXPECT_EQ(Post(alice, *request, 202).state, "queued");
  ASSERT_TRUE(WaitForEvent(bob, cursor, [&](const RelayEvent& e) {
    const auto* data = e.data.if_object();
    return e.kind == "friend_request" && Member(e, "envelopeId") == request->envelopeId && data &&
           data->contains("meshControl");
  })) << Tails();
  EXPECT_EQ(FriendControls(bob), 1u);
  const std::string ack = R"({"items":[{"kind":"friend_request","fromPub":")" + alice.pub() +
                          R"(","messageId":"fr-1","envelopeId":")" + request->envelopeId + R"("}]})";
  auto done = bob.Call("POST", bob.OwnerPath("mesh/friend-controls/acks"), ack, JSONHeaders());
  ASSERT_TRUE(done && done->status == 200) << (done ? done->body : done.error().Text());
  EXPECT_EQ(FriendControls(bob), 0u);
  EXPECT_TRUE(Eventually([&] { return Durable(alice, *request); }, DeadlineIn(90s)));
  EXPECT_TRUE(StoredReceipt(B(), *request));
}

TEST_F(MeshThreeRelays, MessageGoesOverCWhenANoLongerReachesB) {
  ASSERT_TRUE(Ready()) << "needs the mesh and the users of the tests before it";
  const QelClient &alice = *world_->alice, &bob = *world_->bob;
  const std::vector<std::string> rule = {"ip",    "netns", "exec",     A().netns,       "ip",
                                         "route", "add",   "prohibit", B().host + "/32"};
  auto blocked = RunCommand(rule);
  ASSERT_TRUE(blocked && blocked->status.Success()) << (blocked ? blocked->output : blocked.error().Text());
  struct Unblock {
    std::vector<std::string> argv;
    ~Unblock() {
      if (!argv.empty()) (void)RunCommand(argv);
    }
  } unblock{{"ip", "netns", "exec", A().netns, "ip", "route", "del", "prohibit", B().host + "/32"}};

  const size_t mark = A().proc->StderrLineCount();
  const auto e = Message("hop-1", "over C");
  EXPECT_EQ(Post(alice, e, 202).state, "queued");
  const auto posted = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return Durable(alice, e); }, DeadlineIn(90s))) << Tails();
  std::printf("multi-hop: durable %.1f s after alice posted\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - posted).count());
  EXPECT_TRUE(StoredReceipt(B(), e));
  EXPECT_EQ(MailboxOf(B(), bob.pub(), "hop-").first, 1);
  // A handed it to C, which answered with B's receipt.
  bool viaC = false;
  const auto lines = A().proc->StderrLines();
  for (size_t i = mark; i < lines.size(); ++i) {
    auto d = meshe2e::DiagnosticOf(lines[i]);
    auto* f = d.if_contains("fields");
    if (meshe2e::Field(d, "event") != "transport_multihop_attempt_complete" || !f || !f->is_object()) continue;
    const auto& fields = f->as_object();
    const auto* status = fields.if_contains("httpStatus");
    viaC = viaC || (meshe2e::Field(fields, "nextNodeId") == C().ad.nodeId && status && status->is_int64() &&
                    status->as_int64() == 200);
  }
  EXPECT_TRUE(viaC) << A().proc->Tail(60);

  // Once A reaches B again, the relays see each other as before.
  const auto marks = Marks();
  auto unblocked = RunCommand(unblock.argv);
  ASSERT_TRUE(unblocked && unblocked->status.Success());
  unblock.argv.clear();
  ExpectReconverged(marks);
}

TEST_F(MeshThreeRelays, MessagesQueuedWhileBIsDownArriveOnceWhenItReturns) {
  ASSERT_TRUE(Ready()) << "needs the mesh and the users of the tests before it";
  const QelClient &alice = *world_->alice, &bob = *world_->bob;
  ASSERT_TRUE(B().Stop()) << B().proc->Tail();
  std::vector<mesh::MeshEnvelopeContent> sent;
  for (int i = 0; i < kOutageMessages; ++i) {
    sent.push_back(Message("out-" + std::to_string(i), "while you were away " + std::to_string(i)));
    EXPECT_EQ(Post(alice, sent.back(), 202).state, "queued") << i;
  }
  EXPECT_EQ(DeliveredOnA(sent), 0);

  auto marks = Marks();
  Restart(B());
  marks[1] = 0;
  ASSERT_FALSE(HasFatalFailure());
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return DeliveredOnA(sent) == kOutageMessages; }, DeadlineIn(120s))) << Tails();
  std::printf("outage: %d messages delivered %.1f s after B answered again\n", kOutageMessages,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  EXPECT_EQ(MailboxOf(B(), bob.pub(), "out-"), std::make_pair(int64_t{kOutageMessages}, int64_t{0}));
  for (const auto& e : sent) EXPECT_TRUE(Durable(alice, e)) << e.messageId;
  ExpectReconverged(marks);
}

TEST_F(MeshThreeRelays, BKilledInAStreamLosesAndRepeatsNothing) {
  ASSERT_TRUE(Ready()) << "needs the mesh and the users of the tests before it";
  const QelClient &alice = *world_->alice, &bob = *world_->bob;
  std::vector<mesh::MeshEnvelopeContent> sent;
  for (int i = 0; i < kStreamMessages; ++i) sent.push_back(Message("kill-" + std::to_string(i), "stream"));
  std::atomic<int> posted{0};
  std::jthread poster([&] {
    for (const auto& e : sent) {
      EXPECT_EQ(Post(alice, e, 202).state, "queued") << e.messageId;
      ++posted;
    }
  });
  // Killed once part of the stream has arrived.
  ASSERT_TRUE(Eventually([&] { return MailboxOf(B(), bob.pub(), "kill-").first >= 5; }, DeadlineIn(60s))) << Tails();
  ASSERT_TRUE(B().Stop(SIGKILL));
  poster.join();
  EXPECT_LT(DeliveredOnA(sent), kStreamMessages) << "the stream ended before the kill";

  auto marks = Marks();
  Restart(B());
  marks[1] = 0;
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Eventually([&] { return DeliveredOnA(sent) == kStreamMessages; }, DeadlineIn(120s))) << Tails();
  EXPECT_EQ(MailboxOf(B(), bob.pub(), "kill-"), std::make_pair(int64_t{kStreamMessages}, int64_t{0}));
  EXPECT_EQ(CountOf(B(), "SELECT count(*) FROM relay_events WHERE kind = 'dm' AND data->>'messageId' LIKE 'kill-%'"),
            kStreamMessages);
  ExpectReconverged(marks);
}

TEST_F(MeshThreeRelays, EveryRelayStopsCleanlyWithWorkInFlight) {
  ASSERT_TRUE(world_ && world_->formed);
  std::vector<pid_t> workers;
  for (const auto& r : world_->relays) {
    // A relay the test before restarted may not have written its worker's
    // line yet.
    pid_t worker = -1;
    Eventually([&] { return (worker = DiscoveryWorker(*r)) > 0; }, DeadlineIn(90s));
    workers.push_back(worker);
    EXPECT_GT(worker, 0) << r->name;
  }
  // A status stream on each relay, a parked long-poll of a user of each.
  std::vector<std::unique_ptr<StatusStream>> streams;
  for (const auto& r : world_->relays) {
    streams.push_back(StatusStream::Open(*r));
    ASSERT_TRUE(streams.back()) << r->name;
  }
  std::vector<std::unique_ptr<QelClient>> users;
  for (const auto& r : world_->relays) {
    auto c = QelClient::Create(r->address());
    ASSERT_TRUE(c) << c.error().Text();
    users.push_back(std::move(*c));
  }
  std::vector<std::jthread> polls;
  std::atomic<int> answered{0};
  for (const auto& u : users) {
    polls.emplace_back([&, who = u.get()] {
      auto events = who->EventsRaw(0, 60);
      if (events && events->status == 200) ++answered;
    });
  }
  // Deliveries in flight: alice keeps writing to bob while the relays stop.
  std::vector<mesh::MeshEnvelopeContent> accepted;
  std::mutex acceptedMu;
  std::atomic<bool> stopping{false};
  std::jthread writer;
  if (Ready()) {
    writer = std::jthread([&] {
      for (int i = 0; !stopping && i < 200; ++i) {
        const auto e = Message("stop-" + std::to_string(i), "in flight");
        auto resp = PostEnvelope(*world_->alice, e);
        if (resp && resp->status == 202) {
          std::lock_guard lk(acceptedMu);
          accepted.push_back(e);
        }
      }
    });
    EXPECT_TRUE(Eventually([&] { return MailboxOf(B(), world_->bob->pub(), "stop-").first >= 1; }, DeadlineIn(90s)));
  }

  for (const auto& r : world_->relays) ASSERT_TRUE(r->proc->Signal(SIGTERM)) << r->name;
  for (size_t i = 0; i < world_->relays.size(); ++i) {
    MeshRelay& r = *world_->relays[i];
    auto exit = r.proc->WaitExit(DeadlineIn(60s));
    ASSERT_TRUE(exit) << r.name << ": " << exit.error().Text() << "\n" << r.proc->Tail();
    EXPECT_TRUE(exit->Success()) << r.name << " ended with " << exit->ToString() << "\n" << r.proc->Tail(60);
    EXPECT_FALSE(ProcessAlive(workers[i])) << r.name << "'s discovery worker " << workers[i] << " still runs";
    EXPECT_TRUE(streams[i]->Ended(DeadlineIn(60s))) << r.name << "'s status stream stays open";
  }
  stopping = true;
  if (writer.joinable()) writer.join();
  polls.clear();
  EXPECT_EQ(answered, 3) << "a parked long-poll got no answer";

  // Nothing A accepted is lost or doubled: delivered once, or still waiting
  // in A's outbox for the next start.
  int64_t waitingAtStop = 0;
  if (Ready()) {
    for (const auto& e : accepted) {
      const int64_t waiting = CountOf(A(),
                                      "SELECT count(*) FROM mesh_ingress_outbox WHERE envelope_id = $1 AND "
                                      "target_type = 'mailbox' AND status IN ('pending', 'leased')",
                                      {e.envelopeId});
      const int64_t delivered =
          CountOf(B(), "SELECT count(*) FROM dm_messages WHERE owner_pub = $1 AND message_id = $2",
                  {world_->bob->pub(), e.messageId});
      // A copy that B stored but whose receipt A did not see waits too; B
      // takes it once only.
      EXPECT_LE(delivered, 1) << e.messageId;
      EXPECT_GE(waiting + delivered, 1) << e.messageId << " is lost";
      waitingAtStop += waiting;
    }
  }
  if (!Ready() || HasFailure()) return;

  // Started again, A delivers what was still waiting, each message once.
  Restart(B());
  Restart(A());
  ASSERT_FALSE(HasFatalFailure());
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      Eventually([&] { return DeliveredOnA(accepted) == static_cast<int64_t>(accepted.size()); }, DeadlineIn(120s)))
      << Tails();
  std::printf(
      "clean stop: %zu messages accepted, %ld waiting in A's outbox at the stop, all delivered %.1f s after "
      "A and B started again\n",
      accepted.size(), static_cast<long>(waitingAtStop),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  // (A message whose answer the stop cut off may be there too, once.)
  EXPECT_EQ(MailboxOf(B(), world_->bob->pub(), "stop-").second, 0);
  for (const auto& e : accepted) {
    EXPECT_EQ(CountOf(B(), "SELECT count(*) FROM dm_messages WHERE owner_pub = $1 AND message_id = $2",
                      {world_->bob->pub(), e.messageId}),
              1)
        << e.messageId;
  }
  for (MeshRelay* r : {&A(), &B()}) EXPECT_TRUE(r->Stop()) << r->name << "\n" << r->proc->Tail();
}

}  // namespace
}  // namespace qel::testsupport
