// Relay-to-relay delivery with one target relay silently unreachable: A's
// packets to B, and B's to A, go to a hardware address nobody has, so they
// get neither an answer nor a refusal. Relays deliver directly only (no
// multi-hop), so B's envelopes have no other way.
//
// Shown: with 40 envelopes for B queued first, 20 for C posted after them
// reach C while B's stay queued; once the path heals, every envelope is in
// its mailbox exactly once.

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mesh_users.hpp"

namespace qel::testsupport {
namespace {

using namespace delivery;

constexpr std::string_view kNowhere = "02:00:00:de:ad:1f";

// Packets from namespace `from` to `to`'s address go to kNowhere (or, with
// heal, find their way again).
void Silence(const NetworkNamespaces& ns, int from, int to, bool heal = false) {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns.Name(from), "ip", "neigh"};
  if (heal) {
    argv.insert(argv.end(), {"del", ns.Address(to), "dev", "eth0"});
  } else {
    argv.insert(argv.end(),
                {"replace", ns.Address(to), "lladdr", std::string(kNowhere), "dev", "eth0", "nud", "permanent"});
  }
  auto done = RunCommand(argv);
  EXPECT_TRUE(done && done->status.Success()) << (done ? done->output : done.error().Text());
}

int64_t CountOf(const MeshRelay& r, const std::string& sql) {
  auto n = r.Count(sql);
  EXPECT_TRUE(n) << r.name << ": " << n.error().Text();
  return n.value_or(-1);
}

std::string MessagesOf(const std::string& owner) {
  return "SELECT count(*) FROM dm_messages WHERE owner_pub = '" + owner + "'";
}

TEST(OutboxFaults, ASilentRelayDoesNotHoldBackDeliveryToTheOthers) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(3);
  ASSERT_TRUE(ns) << ns.error().Text();
  // Silent from the start, so that no call of A's ever reached B.
  Silence(**ns, 0, 1);
  Silence(**ns, 1, 0);
  ASSERT_FALSE(HasFailure());
  std::vector<std::map<std::string, std::string>> extra(3, {{"QELSERVER_MESH_MULTIHOP_ENABLED", "0"}});
  auto started = StartMeshRelays(**ns, "e2e_outbox_faults", extra);
  ASSERT_TRUE(started) << started.error().Text();
  auto& relays = *started;
  MeshRelay &a = *relays[0], &b = *relays[1], &c = *relays[2];

  auto alice = QelClient::Create(a.address());
  auto bob = QelClient::Create(b.address());
  auto carol = QelClient::Create(c.address());
  ASSERT_TRUE(alice && bob && carol);
  for (auto [owner, mailbox] : {std::pair{bob->get(), &b}, std::pair{carol->get(), &c}}) {
    auto route = MailboxRoute(IdentityOf(*owner).value(), {mailbox});
    ASSERT_TRUE(route) << route.error().Text();
    for (const auto& r : relays) ASSERT_TRUE(r->Store(*route)) << r->name;
  }

  auto post = [&](const QelClient& to, int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      auto e = SealedEnvelope(**alice, to.pub(), prefix + std::to_string(i), prefix + std::to_string(i));
      ASSERT_TRUE(e) << e.error().Text();
      EXPECT_EQ(Post(**alice, *e, 202).state, "queued");
    }
  };
  post(**bob, 40, "to-b-");
  const auto carolPosted = std::chrono::steady_clock::now();
  post(**carol, 20, "to-c-");

  // C's arrive while B's wait: B's rows hold at most the two delivery slots
  // one relay may (of the eight of A's two outbox workers), so C's rows
  // never wait for a slot behind B's attempts (10 s each when a silent
  // relay held every slot), nor for the partition to heal. Measured by the
  // slots B's rows hold, not by how soon C's arrive, which a loaded machine
  // decides.
  const std::string leasedForB =
      "SELECT count(*) FROM mesh_ingress_outbox WHERE target_node_id = '" + b.ad.nodeId + "' AND status = 'leased'";
  int64_t mostLeasedForB = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        mostLeasedForB = std::max(mostLeasedForB, CountOf(a, leasedForB));
        return CountOf(c, MessagesOf((*carol)->pub())) == 20;
      },
      DeadlineIn(120s)))
      << a.proc->Tail();
  EXPECT_LE(mostLeasedForB, 2);
  // Reported, not asserted: how long C's 20 took behind B's silence.
  const auto carolMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - carolPosted).count();
  RecordProperty("healthy_relay_ms", std::to_string(carolMs));
  std::printf(
      "healthy relay: 20 envelopes arrived %lld ms after the first was posted; B's rows held %lld slots at most\n",
      static_cast<long long>(carolMs), static_cast<long long>(mostLeasedForB));
  EXPECT_EQ(CountOf(b, MessagesOf((*bob)->pub())), 0);
  EXPECT_EQ(CountOf(a, "SELECT count(*) FROM mesh_ingress_outbox WHERE target_node_id = '" + b.ad.nodeId +
                           "' AND status IN ('pending', 'leased')"),
            40);

  Silence(**ns, 0, 1, true);
  Silence(**ns, 1, 0, true);
  EXPECT_TRUE(Eventually([&] { return CountOf(b, MessagesOf((*bob)->pub())) == 40; }, DeadlineIn(90s)))
      << a.proc->Tail();
  EXPECT_EQ(CountOf(b, "SELECT count(DISTINCT message_id) FROM dm_messages"), 40);
  EXPECT_EQ(CountOf(c, "SELECT count(DISTINCT message_id) FROM dm_messages"), 20);
  EXPECT_TRUE(Eventually(
      [&] {
        return CountOf(a,
                       "SELECT count(*) FROM mesh_ingress_outbox WHERE target_type = 'mailbox' AND "
                       "status = 'delivered'") == 60;
      },
      DeadlineIn(90s)));

  for (auto& r : relays) EXPECT_TRUE(r->Stop()) << r->name << "\n" << r->proc->Tail();
}

}  // namespace
}  // namespace qel::testsupport
