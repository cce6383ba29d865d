/*
 * Drives ForwardProfileQuery end to end from the middle relay of a route and checks which error
 * the caller gets when the target refuses. SetUp builds the target's signed advertisement, a
 * routing table that knows the target, and a forwarder that resolves it. Query then makes a signed
 * query that two relays have already advanced. Routing table, forwarder clock and query share the
 * time kT0, so expiry plays no part in the outcomes.
 */
#include "qel/mesh/identity/profile_query.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/outbox/outbox_testing.hpp"
#include "qel/mesh/transport/direct_client_testing.hpp"

namespace qel::mesh::identity {
namespace {

namespace tt = transport::testing;
using transport::ForwardClassification;
using transport::ForwardError;

// This relay (C) passes a query from an origin (A) on to the target (B),
// which answers through a real DirectClient session.
class ForwardProfileQueryTest : public tt::DirectClientTest {
 protected:
  void SetUp() override {
    tt::DirectClientTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // before b_ is used.
    if (HasFatalFailure()) return;
    RelayAdvertisementPayload p = b_->ad;
    p.capabilities.profileProvider = true;
    // The advertisement is signed, so a changed capability needs a new one made with the target's
    // identity.
    b_->ad = NewRelayAdvertisement(b_->id, p).value();

    auto table = dht::RoutingTable::Create(local_.NodeID(), 20).value();
    ASSERT_TRUE(table->AddAt({b_->id.NodeID(), std::string(64, 'a'), 1, tt::kT0 + 3'600'000, tt::kT0, true, ""},
                             FromUnixMilli(tt::kT0)));
    auto resolver = std::make_shared<outbox::testing::ScriptedResolver>();
    resolver->ads[b_->id.NodeID()] = b_->ad;
    forwarder_ = outbox::BoundedMultihopForwarder::Create(local_.NodeID(), table, resolver,
                                                          std::make_shared<outbox::testing::ScriptedForwarder>(),
                                                          {.now = std::make_shared<base::FakeClock>(tt::kT0)})
                     .value();
    direct_ = NewClient();
  }

  // The query as it reaches C: made and advanced by A, advanced by C.
  ProfileQuery Query() {
    const auto origin = tt::NewIdentity();
    const auto owner = tt::NewIdentity();
    dht::UserRelayMailbox mailbox{b_->id.NodeID(), b_->id.ServerPub(), b_->url, 1, tt::kT0 + 3'600'000};
    // The hop limit of 8 leaves room for the two advances below.
    auto q = NewProfileQuery(origin, owner.ServerPub(), 8, mailbox, std::string(64, 'c'), FromUnixMilli(tt::kT0));
    q = AdvanceProfileQuery(origin.NodeID(), q.value());
    return AdvanceProfileQuery(local_.NodeID(), q.value()).value();
  }

  std::shared_ptr<outbox::BoundedMultihopForwarder> forwarder_;
  std::shared_ptr<transport::DirectClient> direct_;
};

TEST_F(ForwardProfileQueryTest, TheTargetsPermanentRefusalOutlivesTheForwardersWrapping) {
  struct Case {
    int status;
    std::string code;
    ForwardClassification want;
    std::string wantCode;
  };
  // A permanent refusal keeps the target's own code. A 503 is retryable, so its code gives way to
  // the forwarder's multihop_route_unavailable.
  const std::vector<Case> cases = {
      {404, "mesh_profile_not_found", ForwardClassification::kPermanent, "mesh_profile_not_found"},
      {503, "profile_query_unavailable", ForwardClassification::kRetryable, "multihop_route_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    b_->PeerRoute([&](const base::http::Request& r) {
      EXPECT_EQ(r.path, kProfileQueryPath);
      return base::http::ProblemReply(c.status, c.code, "as the target says");
    });
    // Query() makes a new origin and owner for each case, so the cases share no query id.
    auto answer = ForwardProfileQuery(forwarder_.get(), base::Context::Background(), Query(), direct_.get(),
                                      FromUnixMilli(tt::kT0));
    ASSERT_FALSE(answer.has_value());
    const auto* f = answer.error().As<ForwardError>();
    ASSERT_NE(f, nullptr) << answer.error().Text();
    EXPECT_EQ(f->classification, c.want);
    EXPECT_EQ(f->code, c.wantCode);
  }
}

}  // namespace
}  // namespace qel::mesh::identity
