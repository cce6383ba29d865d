/*
 * Runs the real direct-first deliverer over a real multi-hop forwarder and routing table, with the
 * direct path, the resolver and the envelope posts scripted. The tests change the scripts or the
 * shared envelope and then read the outbox code of the result and the list of nodes posted to.
 * They cover which direct failures fall back, how multi-hop failures reach the outbox, the
 * separate deadline of the direct attempt, and that diagnostics leave outcomes alone. The clock
 * for mesh times is fixed at kT0, while attempt deadlines use the real steady clock.
 */
#include "qel/mesh/outbox/direct_first_deliverer.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/outbox/outbox_testing.hpp"

namespace qel::mesh::outbox {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using base::Context;
using base::Error;
using transport::ForwardClassification;

// Stands in for the direct path. It hands the attempt's context to fn, which lets a test inspect
// the deadline or cancel the caller midway; fn must be set before the first Deliver.
class ScriptedDirect final : public OutboxDeliverer {
 public:
  std::function<base::Status(const Context&)> fn;
  int calls = 0;
  base::Status Deliver(const Context& ctx, const OutboxEntry&) override {
    ++calls;
    return fn(ctx);
  }
};

// Holds an origin relay with two healthy peers, the target and one other. Members with
// initializers exist before SetUp, which then builds the table, the forwarder and the deliverer in
// that order because each needs the one before.
class DirectFirstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = NewIdentity();
    target_ = NewRelay("https://b.example");
    next_ = NewRelay("https://c.example");
    table_ = dht::RoutingTable::Create(origin_.NodeID(), 20).value();
    // Both the target and another relay are healthy peers; only the other
    // may carry the fallback.
    for (const TestRelay* r : {&target_, &next_}) {
      // Each peer needs both entries: the table makes it a candidate, and the resolver's
      // advertisement makes it usable as a next hop.
      ASSERT_TRUE(table_->AddAt({r->id.NodeID(), std::string(64, 'a'), 1, kT0 + 3'600'000, kT0, true, ""}, kT0Time));
      resolver_->ads[r->id.NodeID()] = r->ad;
    }
    multihop_ =
        BoundedMultihopForwarder::Create(origin_.NodeID(), table_, resolver_, envelopes_, {.now = clock_}).value();
    // Zero hops and a zero timeout ask for the defaults, 32 hops and ten seconds, which the
    // deadline test relies on.
    deliverer_ = DirectFirstOutboxDeliverer::Create(direct_, multihop_, clock_, 0, {}).value();
    // The visited list must end with the origin, or the forwarder refuses the path before it looks
    // for peers.
    envelope_ = MakeEnvelope(NewIdentity(), NewIdentity().ServerPub(), target_.id.NodeID(),
                             {.hopLimit = 4, .visited = {origin_.NodeID()}});
    // The answer comes from the relay posted to, but the receipt is made with the target's
    // identity, as the forwarder demands. The envelope is read at call time, so a test that
    // replaces envelope_ still gets a matching receipt.
    envelopes_->fn = [this](const transport::ForwardTarget& t, std::string_view) {
      return Durable(t.advertisement, ReceiptBytes(target_.id, envelope_));
    };
  }

  void DirectFails(std::string code, bool permanent) {
    direct_->fn = [code, permanent](const Context&) {
      return base::Status(base::Fail(NewOutboxDeliveryError(code, permanent, Error("direct"))));
    };
  }

  // Builds the row afresh from envelope_, so replacing the envelope is enough to change what is
  // delivered.
  base::Status Deliver() { return deliverer_->Deliver(Context::Background(), RowFor(envelope_)); }

  unsea::SigningIdentity origin_;
  TestRelay target_;
  TestRelay next_;
  MeshEnvelope envelope_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kT0);
  std::shared_ptr<dht::RoutingTable> table_;
  std::shared_ptr<ScriptedResolver> resolver_ = std::make_shared<ScriptedResolver>();
  std::shared_ptr<ScriptedForwarder> envelopes_ = std::make_shared<ScriptedForwarder>();
  std::shared_ptr<ScriptedDirect> direct_ = std::make_shared<ScriptedDirect>();
  std::shared_ptr<BoundedMultihopForwarder> multihop_;
  std::shared_ptr<DirectFirstOutboxDeliverer> deliverer_;
};

// Runs each direct result through the whole deliverer and checks two things: the code the outbox
// sees and whether the other relay received a post.
TEST_F(DirectFirstTest, OnlyCurableDirectFailuresFallBack) {
  struct Case {
    const char* name;
    std::function<base::Status(const Context&)> direct;
    // Written as CodeOf renders a status: empty for success, the bare code for a retryable
    // failure, a trailing exclamation mark for a permanent one, and an uncoded prefix for an error
    // without a code.
    std::string want;
    bool multihop;
  };
  auto coded = [](std::string code, bool permanent) {
    return [code, permanent](const Context&) {
      return base::Status(base::Fail(NewOutboxDeliveryError(code, permanent, Error("direct"))));
    };
  };
  const std::vector<Case> cases = {
      {"delivered directly", [](const Context&) { return base::Ok(); }, "", false},
      {"permanent target_unreachable", coded("target_unreachable", true), "target_unreachable!", false},
      {"route_stale", coded("route_stale", false), "route_stale", false},
      {"target_timeout", coded("target_timeout", false), "target_timeout", false},
      {"uncoded", [](const Context&) { return base::Status(base::Fail("plain")); }, "uncoded: plain", false},
      {"peer_session_invalid", coded("peer_session_invalid", false), "", true},
      {"target_unreachable", coded("target_unreachable", false), "", true},
      {"target_advertisement_stale", coded("target_advertisement_stale", false), "", true},
  };
  for (const Case& c : cases) {
    direct_->fn = c.direct;
    // The forwarder is shared by the cases, so posts of an earlier case would otherwise show up in
    // the next one.
    envelopes_->posted.clear();
    EXPECT_EQ(CodeOf(Deliver()), c.want) << c.name;
    // The fallback never posts to the target it failed to reach directly.
    EXPECT_EQ(envelopes_->posted, c.multihop ? std::vector<std::string>{next_.id.NodeID()} : std::vector<std::string>{})
        << c.name;
  }
  EXPECT_TRUE(IsDirectFirstFallbackCode("peer_challenge_expired"));
  // A bad receipt means the target did answer, so this code is not among those that open another
  // path.
  EXPECT_FALSE(IsDirectFirstFallbackCode("target_receipt_invalid"));
  EXPECT_FALSE(IsDirectFirstFallbackCode(""));
}

TEST_F(DirectFirstTest, MultihopFailuresAreRetryableForTheOutbox) {
  DirectFails("target_unreachable", false);
  // A permanent refusal on the way is still only a retry for the outbox.
  envelopes_->fn = [](const transport::ForwardTarget& t, std::string_view) {
    // A permanent answer ends the walk, but its code is not a route answer, so the walk reports
    // multihop_route_unavailable in its place. The expected code has no exclamation mark, since
    // the deliverer makes it retryable.
    return Failed(ForwardClassification::kPermanent, "invalid_transit_path", 400, t.advertisement);
  };
  base::Status st = Deliver();
  EXPECT_EQ(CodeOf(st), "multihop_route_unavailable");

  // Path refused at this relay: the envelope's visited list ends elsewhere.
  envelope_ = MakeEnvelope(NewIdentity(), NewIdentity().ServerPub(), target_.id.NodeID(),
                           {.hopLimit = 4, .visited = {std::string(64, 'e')}});
  // This refusal comes from the check before the walk, so its own code survives, again without the
  // permanent mark.
  EXPECT_EQ(CodeOf(Deliver()), "invalid_transit_path");

  // No candidate at all: the cause is the multi-hop failure.
  envelope_ = MakeEnvelope(NewIdentity(), NewIdentity().ServerPub(), target_.id.NodeID(),
                           {.hopLimit = 4, .visited = {origin_.NodeID()}});
  // With the other relay gone, the table holds just the target, which the fallback excludes, so
  // the candidate list is empty.
  ASSERT_TRUE(table_->Remove(next_.id.NodeID(), kT0Time));
  st = Deliver();
  EXPECT_EQ(CodeOf(st), "multihop_no_closer_peer");
  EXPECT_EQ(st.error().Text(),
            "multihop_no_closer_peer: mesh direct forward multihop_no_closer_peer: no unvisited healthy mesh neighbor "
            "is available within the forwarding budget");

  // A row that fails its check before the fallback ends permanently.
  OutboxEntry bad = RowFor(envelope_);
  // One millisecond is enough for the row and its envelope to disagree on the expiry. The check's
  // error is passed on as it is, which is why this one keeps the permanent mark.
  bad.expiresAt += 1ms;
  EXPECT_EQ(CodeOf(deliverer_->Deliver(Context::Background(), bad)), "outbox_expiry_mismatch!");
}

TEST_F(DirectFirstTest, DirectAttemptHasItsOwnDeadline) {
  std::optional<std::chrono::steady_clock::time_point> directDeadline;
  direct_->fn = [&](const Context& ctx) {
    // Read inside the call, because the shortened context exists just for the direct attempt.
    directDeadline = ctx.Deadline();
    return base::Status(base::Fail(NewOutboxDeliveryError("target_unreachable", false, Error("down"))));
  };
  // Ten seconds from the attempt's start, which falls within the call
  // however slow the machine; the worker's own deadline is far later.
  const Context worker = Context::Background().WithTimeout(10min);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(deliverer_->Deliver(worker, RowFor(envelope_)));
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(directDeadline.has_value());
  // If the call began at 0 s and ended at 2 s, the deadline must lie between 10 s and 12 s; the
  // worker's ten minutes would fall far outside.
  EXPECT_GE(*directDeadline, before + 10s);
  EXPECT_LE(*directDeadline, after + 10s);
  EXPECT_EQ(deliverer_->directAttemptTimeout(), 10s);

  // The worker's context ending stops everything with its own error.
  Context ended = Context::Background().WithCancel();
  direct_->fn = [&](const Context&) {
    // Cancels during the attempt and then returns a code that would normally fall back, so the
    // expected text shows that the caller's context is examined first.
    ended.Cancel();
    return base::Status(base::Fail(NewOutboxDeliveryError("target_unreachable", false, Error("down"))));
  };
  base::Status st = deliverer_->Deliver(ended, RowFor(envelope_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");

  EXPECT_EQ(DirectFirstOutboxDeliverer::Create(nullptr, multihop_, clock_, 0, {}).error().Text(),
            "direct-first deliverer requires a direct deliverer");
  EXPECT_EQ(DirectFirstOutboxDeliverer::Create(direct_, nullptr, clock_, 0, {}).error().Text(),
            "direct-first deliverer requires a multihop fallback");
  // A null clock is accepted, and 99 hops lie above the range and become 32.
  EXPECT_EQ(DirectFirstOutboxDeliverer::Create(direct_, multihop_, nullptr, 99, 3s).value()->maxHops(), 32);
}

// With diagnostics on, every step writes its line and nothing else changes.
TEST_F(DirectFirstTest, DiagnosticsDoNotChangeOutcomes) {
  // This switch lives outside the fixture, so the last line turns it off again for the tests that
  // follow.
  base::SetDiagnosticsEnabled(true);
  DirectFails("target_unreachable", false);
  EXPECT_EQ(CodeOf(Deliver()), "");
  envelopes_->fn = [](const transport::ForwardTarget& t, std::string_view) {
    return Failed(ForwardClassification::kRetryable, "target_unavailable", 503, t.advertisement);
  };
  // A retryable 503 does not end the walk, but no other candidate is left, so the general route
  // code replaces target_unavailable.
  EXPECT_EQ(CodeOf(Deliver()), "multihop_route_unavailable");
  DirectOutboxDeliverer direct;
  direct.resolver = resolver_;
  direct.forwarder = envelopes_;
  direct.now = clock_;
  // The plain direct deliverer, given the same scripted answer, keeps the forwarder's code instead
  // of replacing it.
  EXPECT_EQ(CodeOf(direct.Deliver(Context::Background(), RowFor(envelope_))), "target_unavailable");
  base::SetDiagnosticsEnabled(false);
}

}  // namespace
}  // namespace qel::mesh::outbox
