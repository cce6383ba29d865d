// Envelope delivery between real relays, each a qelserver in its own network
// namespace (support/delivery_relays.hpp). Bob's relay route names relay B;
// the test writes it into the relays' record stores until identity
// publication does.
//
// Shown:
// - alice on A posts an envelope for bob: A answers "queued", its outbox
//   worker delivers to B's forward endpoint, bob's long-poll on B returns
//   the "dm" event and bob opens the message; A's status route then says
//   "durable" and B's receipt verifies under B's service key. Posting the
//   same envelope again changes nothing;
// - a friend request travels the same way into bob's friend-control
//   mailbox, reaches his long-poll, and is gone once he acknowledges it;
// - with B stopped the next envelope stays queued on A and arrives exactly
//   once after B returns;
// - with A unable to reach B, the envelope goes A -> C -> B;
// - B killed (SIGKILL) in the middle of a burst: every envelope A holds a
//   receipt for is in B's mailbox once after the restart, and A's retries
//   deliver every other one once.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/mesh_users.hpp"

namespace qel::testsupport {
namespace {

using namespace delivery;

struct Net {
  std::unique_ptr<NetworkNamespaces> ns;
  std::vector<std::unique_ptr<MeshRelay>> relays;
};

// Relays with forwarding on, their quotas out of the way of a burst.
// `before` runs on the namespaces before any relay starts.
Net StartRelays(int count, std::string_view prefix, const std::function<void(const NetworkNamespaces&)>& before = {}) {
  Net net;
  auto ns = NetworkNamespaces::Create(count);
  EXPECT_TRUE(ns) << ns.error().Text();
  if (!ns) return net;
  net.ns = std::move(*ns);
  if (before) before(*net.ns);
  std::vector<std::map<std::string, std::string>> extra(
      static_cast<size_t>(count), std::map<std::string, std::string>{{"QELSERVER_MESH_MULTIHOP_ENABLED", "1"}});
  auto relays = StartMeshRelays(*net.ns, prefix, extra);
  EXPECT_TRUE(relays) << relays.error().Text();
  if (relays) net.relays = std::move(*relays);
  return net;
}

std::unique_ptr<QelClient> ClientOf(const MeshRelay& r) {
  auto c = QelClient::Create(r.address());
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

int64_t CountOf(const MeshRelay& r, const std::string& sql, const base::pg::Params& params = {}) {
  auto n = r.Count(sql, params);
  EXPECT_TRUE(n) << r.name << ": " << n.error().Text();
  return n.value_or(-1);
}

// Bob's route naming B, stored on every relay.
void RouteTo(const Net& net, const QelClient& owner, const MeshRelay& mailbox) {
  auto route = MailboxRoute(IdentityOf(owner).value(), {&mailbox});
  ASSERT_TRUE(route) << route.error().Text();
  for (const auto& r : net.relays) ASSERT_TRUE(r->Store(*route)) << r->name;
}

// Restarts r on its database; the others learn its new advertisement.
void Restart(const Net& net, MeshRelay& r) {
  auto st = r.Start();
  ASSERT_TRUE(st) << r.name << ": " << st.error().Text() << "\n" << r.proc->Tail();
  for (const auto& other : net.relays) {
    if (other.get() != &r) {
      ASSERT_TRUE(other->Introduce(r.ad)) << other->name;
    }
  }
}

std::string Messages(const std::string& owner) {
  return "SELECT count(*) FROM dm_messages WHERE owner_pub = '" + owner + "'";
}

TEST(DeliveryMesh, EnvelopeReachesAnotherRelaysMailboxOnceEvenWithItsRelayStopped) {
  QEL_REQUIRE_NETNS();
  Net net = StartRelays(2, "e2e_delivery");
  ASSERT_EQ(net.relays.size(), 2u);
  MeshRelay &a = *net.relays[0], &b = *net.relays[1];
  ASSERT_EQ(a.ad.scope, "public");
  auto alice = ClientOf(a), bob = ClientOf(b);
  ASSERT_TRUE(alice && bob);
  RouteTo(net, *bob, b);

  auto first = SealedEnvelope(*alice, bob->pub(), "hello bob", "m-1");
  ASSERT_TRUE(first) << first.error().Text();
  IngressAnswer queued = Post(*alice, *first, 202);
  EXPECT_EQ(queued.state, "queued");
  EXPECT_EQ(queued.envelopeId, first->envelopeId);

  // Bob's long-poll on B wakes with the message, which bob can open.
  int64_t cursor = 0;
  ASSERT_TRUE(WaitForEvent(*bob, cursor,
                           [&](const RelayEvent& e) {
                             return e.kind == "dm" && e.scope == alice->pub() && Member(e, "messageId") == "m-1";
                           }))
      << a.proc->Tail() << "\n"
      << b.proc->Tail();
  auto listed = bob->ListDMs();
  ASSERT_TRUE(listed && listed->items && listed->items->size() == 1u);
  EXPECT_EQ(bob->OpenDM(listed->items->front().payload).value_or(""), "hello bob");

  // A's status route: durable, with B's signed receipt behind it.
  EXPECT_TRUE(Eventually([&] { return Durable(*alice, *first); }, DeadlineIn(90s)));
  auto receipt = StoredReceipt(b, *first);
  EXPECT_TRUE(receipt) << receipt.error().Text();

  // The same envelope again changes nothing.
  const std::string outboxRows = "SELECT count(*) FROM mesh_ingress_outbox";
  const int64_t rowsOnA = CountOf(a, outboxRows);
  IngressAnswer again = Post(*alice, *first, 200);
  EXPECT_EQ(again.state, "durable");
  EXPECT_EQ(CountOf(a, outboxRows), rowsOnA);
  EXPECT_EQ(CountOf(b, Messages(bob->pub())), 1);
  EXPECT_EQ(CountOf(b, "SELECT count(*) FROM relay_events WHERE kind = 'dm'"), 1);
  EXPECT_EQ(CountOf(b, "SELECT count(*) FROM mesh_delivery_receipts"), 1);

  // A friend request travels the same way into bob's friend-control
  // mailbox: the long-poll carries it, bob lists and acknowledges it.
  auto request = SealedEnvelope(*alice, bob->pub(), "be my friend", "fr-1", "friend_request");
  ASSERT_TRUE(request);
  EXPECT_EQ(Post(*alice, *request, 202).state, "queued");
  ASSERT_TRUE(WaitForEvent(*bob, cursor, [&](const RelayEvent& e) {
    const auto* data = e.data.if_object();
    return e.kind == "friend_request" && Member(e, "envelopeId") == request->envelopeId && data &&
           data->contains("meshControl");
  })) << b.proc->Tail();
  EXPECT_EQ(FriendControls(*bob), 1u);
  const std::string ack = R"({"items":[{"kind":"friend_request","fromPub":")" + alice->pub() +
                          R"(","messageId":"fr-1","envelopeId":")" + request->envelopeId + R"("}]})";
  auto acked =
      bob->Call("POST", bob->OwnerPath("mesh/friend-controls/acks"), ack, {{"Content-Type", "application/json"}});
  ASSERT_TRUE(acked && acked->status == 200) << (acked ? acked->body : acked.error().Text());
  EXPECT_EQ(FriendControls(*bob), 0u);
  EXPECT_TRUE(Eventually([&] { return Durable(*alice, *request); }, DeadlineIn(90s)));

  // B stops: the next envelope waits in A's outbox through failed attempts.
  ASSERT_TRUE(b.Stop()) << b.proc->Tail();
  auto second = SealedEnvelope(*alice, bob->pub(), "are you there", "m-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(Post(*alice, *second, 202).state, "queued");
  const std::string attempts = "SELECT count(*) FROM mesh_ingress_outbox WHERE envelope_id = '" + second->envelopeId +
                               "' AND target_type = 'mailbox' AND status = 'pending' AND attempt_count >= 1";
  EXPECT_TRUE(Eventually([&] { return CountOf(a, attempts) == 1; }, DeadlineIn(90s))) << a.proc->Tail();
  EXPECT_EQ(Post(*alice, *second, 202, true).state, "queued");

  // B returns: delivered once.
  Restart(net, b);
  EXPECT_TRUE(Eventually([&] { return Durable(*alice, *second); }, DeadlineIn(60s))) << a.proc->Tail();
  EXPECT_EQ(CountOf(b, Messages(bob->pub()) + " AND message_id = 'm-2'"), 1);
  EXPECT_EQ(CountOf(b, "SELECT count(*) FROM relay_events WHERE kind = 'dm'"), 2);
  EXPECT_EQ(CountOf(b, "SELECT count(*) FROM mesh_delivery_receipts"), 3);
  EXPECT_TRUE(StoredReceipt(b, *second));

  for (auto& r : net.relays) EXPECT_TRUE(r->Stop()) << r->name << "\n" << r->proc->Tail();
}

TEST(DeliveryMesh, UnreachableMailboxIsReachedOverAThirdRelay) {
  QEL_REQUIRE_NETNS();
  // Nothing from A's namespace reaches B's address, from before the relays
  // start (a maintenance round of A could otherwise call B first).
  Net net = StartRelays(3, "e2e_delivery_hop", [](const NetworkNamespaces& ns) {
    auto blocked =
        RunCommand({"ip", "netns", "exec", ns.Name(0), "ip", "route", "add", "prohibit", ns.Address(1) + "/32"});
    EXPECT_TRUE(blocked && blocked->status.Success()) << (blocked ? blocked->output : blocked.error().Text());
  });
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(net.relays.size(), 3u);
  MeshRelay &a = *net.relays[0], &b = *net.relays[1], &c = *net.relays[2];

  auto alice = ClientOf(a), bob = ClientOf(b);
  ASSERT_TRUE(alice && bob);
  RouteTo(net, *bob, b);
  auto e = SealedEnvelope(*alice, bob->pub(), "over a hop", "hop-1");
  ASSERT_TRUE(e);
  EXPECT_EQ(Post(*alice, *e, 202).state, "queued");
  EXPECT_TRUE(Eventually([&] { return Durable(*alice, *e); }, DeadlineIn(120s))) << a.proc->Tail() << "\n"
                                                                                 << c.proc->Tail();
  EXPECT_TRUE(StoredReceipt(b, *e));
  EXPECT_EQ(CountOf(b, Messages(bob->pub())), 1);
  // B was only ever called by C.
  const std::string sessionsOf = "SELECT count(*) FROM mesh_peer_sessions WHERE initiator_node_id = $1";
  EXPECT_EQ(CountOf(b, sessionsOf, {a.ad.nodeId}), 0);
  EXPECT_GE(CountOf(b, sessionsOf, {c.ad.nodeId}), 1);

  for (auto& r : net.relays) EXPECT_TRUE(r->Stop()) << r->name << "\n" << r->proc->Tail();
}

TEST(DeliveryMesh, ReceivingRelayKilledInABurstLosesAndRepeatsNothing) {
  QEL_REQUIRE_NETNS();
  Net net = StartRelays(2, "e2e_delivery_kill");
  ASSERT_EQ(net.relays.size(), 2u);
  MeshRelay &a = *net.relays[0], &b = *net.relays[1];
  auto alice = ClientOf(a), bob = ClientOf(b);
  ASSERT_TRUE(alice && bob);
  RouteTo(net, *bob, b);

  // Within the social budgets of one sender and one calling relay.
  constexpr int kBurst = 80;
  std::vector<mesh::MeshEnvelopeContent> burst;
  for (int i = 0; i < kBurst; ++i) {
    auto e = SealedEnvelope(*alice, bob->pub(), "burst " + std::to_string(i), "b-" + std::to_string(i));
    ASSERT_TRUE(e);
    burst.push_back(*e);
  }
  std::jthread poster([&] {
    for (const auto& e : burst) EXPECT_EQ(Post(*alice, e, 202).state, "queued");
  });
  const std::string receipts = "SELECT count(*) FROM mesh_delivery_receipts";
  ASSERT_TRUE(Eventually([&] { return CountOf(b, receipts) >= 10; }, DeadlineIn(60s))) << a.proc->Tail();
  ASSERT_TRUE(b.Stop(SIGKILL));
  poster.join();

  // What A holds receipts for.
  const std::string deliveredOnA =
      "SELECT count(*) FROM mesh_ingress_outbox WHERE target_type = 'mailbox' AND status = 'delivered'";
  const int64_t acknowledged = CountOf(a, deliveredOnA);
  auto rows = a.pool->Query(Ctx(),
                            "SELECT envelope_id FROM mesh_ingress_outbox WHERE target_type = 'mailbox' AND "
                            "status = 'delivered'");
  ASSERT_TRUE(rows) << rows.error().Text();
  std::set<std::string> receipted;
  for (int i = 0; i < rows->Size(); ++i) receipted.emplace((*rows)[i].Text(0));
  EXPECT_LT(acknowledged, kBurst) << "the burst ended before the kill";

  Restart(net, b);
  for (const auto& e : burst) {
    if (!receipted.contains(e.envelopeId)) continue;
    EXPECT_EQ(CountOf(b, "SELECT count(*) FROM dm_messages WHERE message_id = $1", {e.messageId}), 1) << e.messageId;
  }
  EXPECT_TRUE(Eventually([&] { return CountOf(a, deliveredOnA) == kBurst; }, DeadlineIn(120s))) << a.proc->Tail();
  EXPECT_EQ(CountOf(b, Messages(bob->pub())), kBurst);
  EXPECT_EQ(CountOf(b, "SELECT count(DISTINCT message_id) FROM dm_messages"), kBurst);
  EXPECT_EQ(CountOf(b, "SELECT count(*) FROM relay_events WHERE kind = 'dm'"), kBurst);
  EXPECT_EQ(CountOf(b, receipts), kBurst);

  for (auto& r : net.relays) EXPECT_TRUE(r->Stop()) << r->name << "\n" << r->proc->Tail();
}

}  // namespace
}  // namespace qel::testsupport
