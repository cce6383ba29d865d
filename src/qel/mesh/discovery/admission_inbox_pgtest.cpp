/*
 * Runs the discovery admission inbox against a real PostgreSQL database. Tests stage node and
 * endpoint pairs, directly or through the store's deferral hook, then read the table back with
 * SQL, because staging also reports success when it writes nothing. The later tests follow a row
 * through its life: claimed under a lease token, admitted into the endpoint and catalog tables,
 * and finished. Caps, sequence rules and turn-taking between sources are checked by counting rows
 * around those calls.
 */
#include "qel/mesh/discovery/admission_inbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel/base/http/caller.hpp"
#include "qel/mesh/discovery/discovery_pgtest_fixture.hpp"

namespace qel::mesh::discovery {
namespace {

using D = CatalogMergeDisposition;
using discoverytest::kNow;

class AdmissionInboxPgTest : public discoverytest::DiscoveryPgTest {
 protected:
  // Leaving out the advertisement stages a bare address, which follows a different rule for
  // settled endpoints than a signed advertisement does.
  base::Status Stage(const std::string& node, const std::string& url, uint64_t seq, std::string_view source,
                     const std::optional<RelayAdvertisement>& ad = std::nullopt) {
    return StageDiscoveryAddress(ctx_, *store_, node, url, seq, ad, source);
  }
  // Staged as a request from `address` would be.
  base::Status StageFrom(std::string address, const std::string& node, std::string_view source) {
    // The calling address travels in the context, not as an argument, so only this derived context
    // carries it and rows staged through Stage get none from here.
    const base::Context from = ctx_.WithValue(base::http::kRemoteAddressContextKey, std::move(address));
    return StageDiscoveryAddress(from, *store_, node, "https://n" + node.substr(56) + ".example.com", 1, std::nullopt,
                                 source);
  }
  // Fills the inbox with n rows under one source, straight into the table.
  void Fill(int64_t n, std::string_view source) {
    // Going around StageDiscoveryAddress also goes around its caps, which is how one source can
    // hold over a thousand rows. Ids are the row number in padded hex, so row 255 ends in ff, and
    // a second call repeats the same ids.
    Exec(
        "INSERT INTO mesh_discovery_admissions (node_id, endpoint, seq, source) "
        "SELECT lpad(to_hex(g), 64, '0'), 'https://fill-' || g || '.example.com', 1, $2 "
        "FROM generate_series(1, $1::int) g",
        {n, source});
  }
  // An empty node counts the whole inbox.
  int64_t Staged(std::string_view node = "") {
    return Count("SELECT count(*) FROM mesh_discovery_admissions WHERE $1 = '' OR node_id = $1", {node});
  }
};

TEST_F(AdmissionInboxPgTest, CapsCountOnlyNewPairs) {
  const std::string node(64, 'a');
  ASSERT_TRUE(Stage(node, "https://a.example.com", 1, "seed"));
  // 1 + 1023 = 1024 rows. The next source tried, seed-url, has no rows of its own, so its refusal
  // comes from the total and not from a per-source share.
  Fill(1023, "bootstrap-0");
  // Full: no new pair from any source, but an existing pair still takes a
  // newer seq.
  auto full = Stage(std::string(64, 'b'), "https://b.example.com", 1, "seed-url");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrDiscoveryAdmissionInboxFull));
  EXPECT_EQ(full.error().Text(), "discovery admission inbox full");
  ASSERT_TRUE(Stage(node, "https://a.example.com", 5, "seed"));
  EXPECT_EQ(Count("SELECT seq FROM mesh_discovery_admissions WHERE node_id = $1", {node}), 5);
}

TEST_F(AdmissionInboxPgTest, PerSourceCap) {
  // With only 50 rows the inbox is far from its total limit, so the refusal below can only come
  // from the count for this source.
  Fill(50, "seed");
  EXPECT_TRUE(
      Stage(std::string(64, 'c'), "https://c.example.com", 1, "seed").error().Is(ErrDiscoveryAdmissionInboxFull));
  // The pair just refused is accepted under another label, so the refusal was about the source and
  // not about the node or URL.
  EXPECT_TRUE(Stage(std::string(64, 'c'), "https://c.example.com", 1, "seed-url"));
}

// A caller minting identities from one address fills only that address's
// share of its kind: a genuine relay calling from elsewhere is still staged.
TEST_F(AdmissionInboxPgTest, MintedPeerLabelsAreBoundPerCallingAddress) {
  for (std::string_view kind : {"peer-session:", "gossip:"}) {
    SCOPED_TRACE(std::string(kind));
    // Both kinds share the table, so rows from the first pass would otherwise count against the
    // second.
    Exec("DELETE FROM mesh_discovery_admissions");
    for (int i = 0; i < kMaxDiscoveryAdmissionsPerAddress; ++i) {
      // Each pass uses a new node and a label built from it, so no label holds more than one row
      // and only the count by address can fill up.
      const std::string minted = fmt::format("{:064x}", i + 1);
      ASSERT_TRUE(StageFrom("203.0.113.5", minted, std::string(kind) + minted));
    }
    const std::string more(64, 'd'), genuine(64, 'e'), other(64, 'f');
    // This label has no rows yet and is still refused, which shows that the share is counted by
    // kind and address together.
    auto refused = StageFrom("203.0.113.5", more, std::string(kind) + more);
    EXPECT_TRUE(refused.error().Is(ErrDiscoveryAdmissionInboxFull));
    EXPECT_TRUE(StageFrom("198.51.100.9", genuine, std::string(kind) + genuine));
    // The other kind has its own share at the flooding address too.
    EXPECT_TRUE(StageFrom("203.0.113.5", other, std::string(kind == "gossip:" ? "peer-session:" : "gossip:") + other));
    EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_admissions WHERE caller_address = '198.51.100.9'"), 1);
  }
}

TEST_F(AdmissionInboxPgTest, RestagingRulesAndBadCandidates) {
  const std::string node(64, 'e');
  const std::string url = "https://e.example.com";
  ASSERT_TRUE(Stage(node, url, 7, "seed"));
  // The odd rank is a marker: if restaging rewrote the rank, the count below would drop to 0.
  Exec("UPDATE mesh_discovery_admissions SET rank = 999999");
  // An equal or older seq is accepted without error but changes nothing, not even the source
  // label.
  for (uint64_t seq : {7u, 3u}) ASSERT_TRUE(Stage(node, url, seq, "bootstrap-1"));
  EXPECT_EQ(Count("SELECT seq FROM mesh_discovery_admissions"), 7);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_admissions WHERE source = 'seed' AND rank = 999999"), 1);

  // Each case spoils one field of an otherwise acceptable candidate. The long URL is 8 + 2041 =
  // 2049 characters, and 9007199254740992 is 2^53, one above the largest integer that JSON numbers
  // carry exactly.
  struct Case {
    std::string node, url;
    uint64_t seq;
    std::string source, error;
  } cases[] = {
      {"ABC", url, 1, "seed", "invalid discovery candidate"},
      {node, "", 1, "seed", "invalid discovery candidate"},
      {node, "https://" + std::string(2041, 'x'), 1, "seed", "invalid discovery candidate"},
      {node, url, 9007199254740992ULL, "seed", "invalid discovery candidate"},
      {node, url, 1, " bad label!", "catalog source must be a bounded opaque label"},
  };
  for (const auto& c : cases) {
    auto r = Stage(c.node, c.url, c.seq, c.source);
    ASSERT_FALSE(r) << c.node << " " << c.source;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(AdmissionInboxPgTest, SettledEndpointsAreNotStaged) {
  unsea::SigningIdentity a = NewIdentity();
  RelayAdvertisement ad = Ad(a, 3);
  MergeAdmitted(ad, {URL(a)});
  // With an advertisement: admitted is enough. A bare address: only when
  // the catalog already holds that seq or a later one.
  EXPECT_TRUE(Stage(a.NodeID(), URL(a), 9, "seed", ad));
  EXPECT_TRUE(Stage(a.NodeID(), URL(a), 3, "seed"));
  // Both calls succeeded without adding a row: the first because its endpoint is admitted, the
  // second because seq 3 is already held. Seq 4 below is newer than 3 and has to wait for
  // admission.
  EXPECT_EQ(Staged(), 0);
  EXPECT_TRUE(Stage(a.NodeID(), URL(a), 4, "seed"));
  EXPECT_EQ(Staged(), 1);
}

TEST_F(AdmissionInboxPgTest, DeferMergesAdmittedAndStagesTheRest) {
  UseHealth(true);
  // From here on UpsertAdvertisement on this store goes through the deferral path, so the calls
  // below test the hook as the store's callers meet it.
  InstallDeferAdvertisement(*store_);
  unsea::SigningIdentity a = NewIdentity();

  // Nothing admitted: staged endpoint by endpoint, "unavailable".
  auto none = store_->UpsertAdvertisement(ctx_, Ad(a, 1, 2), "gossip:" + a.NodeID(), Opts(), {});
  ASSERT_TRUE(none) << none.error().Text();
  // Deferral is a successful result with its own disposition, so a caller has to look at the
  // disposition to learn that nothing was merged.
  EXPECT_EQ(none->disposition, D::kUnavailable);
  EXPECT_EQ(Staged(a.NodeID()), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_catalog_records"), 0);

  // One admitted: merged with that endpoint, the other waits.
  Exec("DELETE FROM mesh_discovery_admissions");
  // The catalog now holds seq 1 with endpoint 0 admitted, which is why seq 2 counts as an update
  // and not an insert.
  MergeAdmitted(Ad(a, 1, 2), {URL(a, 0)});
  auto some = store_->UpsertAdvertisement(ctx_, Ad(a, 2, 2), "gossip:" + a.NodeID(), Opts(), {});
  ASSERT_TRUE(some) << some.error().Text();
  EXPECT_EQ(some->disposition, D::kUpdated);
  EXPECT_EQ(Count("SELECT seq FROM mesh_catalog_records WHERE node_id = $1", {a.NodeID()}), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_admissions WHERE endpoint = $1", {URL(a, 1)}), 1);

  // A staging failure merges nothing, not even the admitted endpoint.
  Fill(1024, "bootstrap-0");
  auto full = store_->UpsertAdvertisement(ctx_, Ad(a, 3, 3), "seed", Opts(), {});
  ASSERT_TRUE(full);
  // The full inbox shows up as kUnavailable, not as an error, and the catalog stays at seq 2
  // although endpoint 0 could have been merged.
  EXPECT_EQ(full->disposition, D::kUnavailable);
  EXPECT_EQ(Count("SELECT seq FROM mesh_catalog_records WHERE node_id = $1", {a.NodeID()}), 2);

  // This relay's own advertisement never enters the inbox.
  Exec("DELETE FROM mesh_discovery_admissions");
  auto self = DeferAdvertisement(ctx_, *store_, Ad(local_, 1), "self", Opts(), {});
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->disposition, D::kInserted);
  EXPECT_EQ(Staged(), 0);

  // A bad signature is refused before anything is staged.
  RelayAdvertisement forged = Ad(a, 9);
  // Changing seq after signing leaves a signature that no longer matches the content.
  forged.seq = 10;
  EXPECT_FALSE(DeferAdvertisement(ctx_, *store_, forged, "seed", Opts(), {}));
  EXPECT_EQ(Staged(), 0);
}

TEST_F(AdmissionInboxPgTest, ClaimAdmitFinish) {
  UseHealth(false);
  unsea::SigningIdentity a = NewIdentity();
  unsea::SigningIdentity b = NewIdentity();
  Healthy(a);
  const RelayAdvertisement adA = Ad(a, 1);
  ASSERT_TRUE(Stage(a.NodeID(), URL(a), 1, "seed", adA));
  // Staging does not compare the row's node with the advertisement's; the mismatch surfaces only
  // at admission.
  ASSERT_TRUE(Stage(b.NodeID(), URL(b), 1, "seed", adA));  // names another relay

  auto first = ClaimDiscoveryAdmission(ctx_, *store_, "t1");
  // Two layers are checked: the call succeeded, and it returned a task.
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().Text());
  EXPECT_EQ((*first)->nodeID, a.NodeID());
  ASSERT_TRUE((*first)->advertisement);
  EXPECT_EQ(*(*first)->advertisement, adA);
  EXPECT_EQ(Count("SELECT lease_until FROM mesh_discovery_admissions WHERE lease_token = 't1'"), kNow + 60'000);

  ASSERT_TRUE(AdmitDiscoveryCandidate(ctx_, *store_, Policy(), **first));
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_endpoints WHERE node_id = $1 AND admitted", {a.NodeID()}), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_catalog_records WHERE node_id = $1", {a.NodeID()}), 1);
  // Finishing is a separate step from admitting, and it follows a failed admission as well, as the
  // second task shows.
  ASSERT_TRUE(FinishDiscoveryAdmission(ctx_, *store_, **first));
  EXPECT_EQ(Staged(a.NodeID()), 0);

  auto second = ClaimDiscoveryAdmission(ctx_, *store_, "t2");
  ASSERT_TRUE(second && *second);
  auto mismatch = AdmitDiscoveryCandidate(ctx_, *store_, Policy(), **second);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "discovery candidate identity mismatch");
  ASSERT_TRUE(FinishDiscoveryAdmission(ctx_, *store_, **second));
  EXPECT_EQ(Staged(), 0);
  auto empty = ClaimDiscoveryAdmission(ctx_, *store_, "t3");
  ASSERT_TRUE(empty);
  // An empty inbox is a success without a task, not an error.
  EXPECT_FALSE(*empty);
}

TEST_F(AdmissionInboxPgTest, UnhealthyCandidateIsRemovedAndNothingAdmitted) {
  UseHealth(false);
  unsea::SigningIdentity a = NewIdentity();
  ASSERT_TRUE(Stage(a.NodeID(), URL(a), 1, "seed", Ad(a, 1)));
  auto task = ClaimDiscoveryAdmission(ctx_, *store_, "t");
  ASSERT_TRUE(task && *task);
  EXPECT_FALSE(AdmitDiscoveryCandidate(ctx_, *store_, Policy(), **task));
  // A failed candidate is dropped rather than kept for another try; it has to be staged again to
  // come back.
  ASSERT_TRUE(FinishDiscoveryAdmission(ctx_, *store_, **task));
  EXPECT_EQ(Staged(), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mesh_discovery_endpoints"), 0);
}

TEST_F(AdmissionInboxPgTest, RestagedDuringLeaseSurvivesFinishAndSourcesTakeTurns) {
  unsea::SigningIdentity a = NewIdentity();
  ASSERT_TRUE(Stage(a.NodeID(), URL(a), 1, "seed", Ad(a, 1)));
  ASSERT_TRUE(Stage(std::string(64, '1'), "https://s1.example.com", 1, "seed"));
  ASSERT_TRUE(Stage(std::string(64, '2'), "https://b1.example.com", 1, "bootstrap-0"));
  auto task = ClaimDiscoveryAdmission(ctx_, *store_, "lease");
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->nodeID, a.NodeID());
  // This rewrites the row while the first task still holds its lease, so the task now describes
  // seq 1 and the row seq 2.
  ASSERT_TRUE(Stage(a.NodeID(), URL(a), 2, "seed", Ad(a, 2)));  // newer while leased

  // Finishing the old task must not delete the newer row. It stays with seq 2 and no lease, free
  // to be claimed again.
  ASSERT_TRUE(FinishDiscoveryAdmission(ctx_, *store_, **task));
  EXPECT_EQ(Count("SELECT seq FROM mesh_discovery_admissions WHERE node_id = $1 AND lease_until = 0 AND "
                  "lease_token = ''",
                  {a.NodeID()}),
            2);
  // The seed source went behind the bootstrap source.
  auto next = ClaimDiscoveryAdmission(ctx_, *store_, "n");
  ASSERT_TRUE(next && *next);
  // The remaining seed row for node 1... was staged before this one, so plain arrival order would
  // have returned it first.
  EXPECT_EQ((*next)->source, "bootstrap-0");
}

}  // namespace
}  // namespace qel::mesh::discovery
