/*
 * Drives the direct deliverer with a scripted resolver, a scripted forwarder and a fake clock, so
 * each step can be made to fail alone. The fixture starts from a delivery that succeeds, and each
 * test spoils one thing and expects the code of the step that notices. In the expected strings an
 * empty one means delivered and a trailing "!" marks a permanent failure. What the resolver and
 * forwarder recorded shows how far an attempt got.
 */
#include "qel/mesh/outbox/direct_deliverer.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/outbox/outbox_testing.hpp"

namespace qel::mesh::outbox {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using base::Context;
using base::Error;
using transport::ForwardClassification;

class DirectDelivererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = NewRelay("https://b.example");
    sender_ = NewIdentity();
    recipient_ = NewIdentity().ServerPub();
    // Made after target_, whose node id it carries as the transit target; every row in these tests
    // is built from this envelope.
    envelope_ = MakeEnvelope(sender_, recipient_, target_.id.NodeID());
    resolver_->ads[target_.id.NodeID()] = target_.ad;
    // The default answer echoes the advertisement it was given and signs a receipt with the
    // target's key. Both members are read at call time, through this.
    forwarder_->fn = [this](const transport::ForwardTarget& t, std::string_view) {
      return Durable(t.advertisement, ReceiptBytes(target_.id, envelope_));
    };
    d_.resolver = resolver_;
    d_.forwarder = forwarder_;
    d_.now = clock_;
    d_.maxHops = 32;
  }

  std::string Deliver(const OutboxEntry& row) { return CodeOf(d_.Deliver(Context::Background(), row)); }

  TestRelay target_;
  unsea::SigningIdentity sender_;
  std::string recipient_;
  MeshEnvelope envelope_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kT0);
  std::shared_ptr<ScriptedResolver> resolver_ = std::make_shared<ScriptedResolver>();
  std::shared_ptr<ScriptedForwarder> forwarder_ = std::make_shared<ScriptedForwarder>();
  DirectOutboxDeliverer d_;
};

TEST_F(DirectDelivererTest, DeliversOnAVerifiedReceipt) {
  OutboxEntry row = RowFor(envelope_);
  EXPECT_EQ(Deliver(row), "");
  ASSERT_EQ(resolver_->requests.size(), 1u);
  // Owner and route epoch are not passed in by the test: they must come out of the decoded
  // envelope, its recipient and its transit epoch 7.
  const AdvertisementResolutionRequest& q = resolver_->requests[0];
  EXPECT_EQ(q.targetNodeID, target_.id.NodeID());
  EXPECT_EQ(q.targetType, "mailbox");
  EXPECT_EQ(q.ownerPub, recipient_);
  EXPECT_EQ(q.routeEpoch, 7u);
  EXPECT_EQ(q.now, kT0Time);
  EXPECT_EQ(forwarder_->posted, std::vector<std::string>{target_.id.NodeID()});

  // 200 (already stored) counts like 201.
  forwarder_->fn = [this](const transport::ForwardTarget& t, std::string_view body) {
    EXPECT_EQ(body, RowFor(envelope_).payload);  // the bytes exactly as queued
    return Durable(t.advertisement, ReceiptBytes(target_.id, envelope_), 200);
  };
  EXPECT_EQ(Deliver(row), "");

  // A row expiry with sub-millisecond digits matches the envelope's.
  row.expiresAt += 700us;
  // The 700 microseconds are dropped by the normalization; the row one millisecond off in the next
  // test shows the other side of the limit.
  EXPECT_EQ(Deliver(row), "");
}

// Each change also repairs whatever an earlier check would catch, so that the named check is the
// one that answers.
TEST_F(DirectDelivererTest, RowCheckFailuresArePermanentAndNeverReachTheNetwork) {
  struct Case {
    const char* name;
    std::function<void(OutboxEntry&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty payload", [](auto& r) { r.payload.clear(); }, "outbox_payload_invalid!"},
      {"one byte shorter than payloadBytes", [](auto& r) { r.payloadBytes += 1; }, "outbox_payload_size_mismatch!"},
      {"bytes other than hashed",
       [](auto& r) {
         // A space before the closing brace leaves the JSON valid, and the raised payloadBytes
         // passes the length check, so only the hash can object.
         r.payload.insert(r.payload.size() - 1, " ");  // still a valid envelope
         r.payloadBytes += 1;
       },
       "outbox_wire_hash_mismatch!"},
      {"not an envelope",
       [](auto& r) {
         r.payload = "{\"nope\":1}";
         // Length and hash are recomputed for the new bytes, which leaves decoding as the first
         // step to fail.
         r.payloadBytes = static_cast<int64_t>(r.payload.size());
         r.wireHash = OutboxPayloadHash(r.payload);
       },
       "outbox_envelope_invalid!"},
      {"other target", [](auto& r) { r.targetNodeID = std::string(64, 'a'); }, "outbox_target_mismatch!"},
      {"bad target type", [](auto& r) { r.targetType = "Mailbox"; }, "outbox_delivery_binding_invalid!"},
      {"other payload hash", [](auto& r) { r.payloadHash = std::string(64, 'f'); },
       "outbox_delivery_binding_mismatch!"},
      {"expiry one ms off", [](auto& r) { r.expiresAt += 1ms; }, "outbox_expiry_mismatch!"},
  };
  for (const Case& c : cases) {
    // A fresh row each time, so no change carries over into the next case.
    OutboxEntry row = RowFor(envelope_);
    c.change(row);
    EXPECT_EQ(Deliver(row), c.want) << c.name;
  }
  // An envelope that expired since it was queued.
  clock_->Set(envelope_.expiresAt);
  EXPECT_EQ(Deliver(RowFor(envelope_)), "outbox_envelope_invalid!");
  // Covers all nine attempts above at once: none asked the resolver and none posted.
  EXPECT_TRUE(forwarder_->posted.empty());
  EXPECT_TRUE(resolver_->requests.empty());
}

TEST_F(DirectDelivererTest, ResolutionOutcomes) {
  const OutboxEntry row = RowFor(envelope_);
  // With no error scripted, an unknown target is a plain "not found" and gets the deliverer's own
  // code.
  resolver_->ads.clear();
  EXPECT_EQ(Deliver(row), "target_unresolved");
  resolver_->err =
      NewAdvertisementResolutionError("route_stale", "queued routeEpoch 7 does not match current routeEpoch 8");
  EXPECT_EQ(Deliver(row), "route_stale");
  // Wrapped once more, so the code must be found through the wrapping and not read from the front
  // of the text.
  resolver_->err = NewAdvertisementResolutionError("target_advertisement_stale", std::nullopt).Wrap("resolve");
  EXPECT_EQ(Deliver(row), "target_advertisement_stale");
  resolver_->err = Error("read target relay advertisement: connection refused");
  EXPECT_EQ(Deliver(row), "target_resolution_failed");
  // The scripted error has to go before the advertisements set below can be answered.
  resolver_->err.reset();

  TestRelay other = NewRelay("https://c.example");
  resolver_->ads[target_.id.NodeID()] = other.ad;
  EXPECT_EQ(Deliver(row), "target_advertisement_mismatch");
  // The right node id over another relay's key: it passes the id comparison that stopped the case
  // before and must fail on the binding of id to key.
  RelayAdvertisement forged = other.ad;
  forged.nodeId = target_.id.NodeID();
  resolver_->ads[target_.id.NodeID()] = forged;
  EXPECT_EQ(Deliver(row), "target_advertisement_invalid");
  EXPECT_TRUE(forwarder_->posted.empty());
}

TEST_F(DirectDelivererTest, JudgesTheForwardAnswer) {
  const OutboxEntry row = RowFor(envelope_);
  const TestRelay other = NewRelay("https://c.example");
  struct Case {
    const char* name;
    ScriptedForwarder::Fn fn;
    std::string want;
  };
  // The first two cases share code and status 403 and differ only in class, so the class alone
  // decides whether the failure is permanent. The durable cases then break one later check each,
  // in the order deliver makes them.
  const std::vector<Case> cases = {
      {"permanent with a code",
       [](auto& t, auto) {
         return Failed(ForwardClassification::kPermanent, "target_forbidden", 403, t.advertisement);
       },
       "target_forbidden!"},
      {"retryable with a code",
       [](auto& t, auto) {
         return Failed(ForwardClassification::kRetryable, "target_forbidden", 403, t.advertisement);
       },
       "target_forbidden"},
      {"retryable without a code",
       [](auto& t, auto) { return Failed(ForwardClassification::kRetryable, "", 503, t.advertisement); },
       "direct_forward_failed"},
      {"durable with an error",
       [this](auto& t, auto) {
         // A complete, valid answer with an error beside it, so nothing but the error can cause
         // the refusal.
         auto out = Durable(t.advertisement, ReceiptBytes(target_.id, envelope_));
         out.err = Error("late failure");
         return out;
       },
       "direct_forward_failed"},
      {"durable 202",
       [this](auto& t, auto) { return Durable(t.advertisement, ReceiptBytes(target_.id, envelope_), 202); },
       "target_response_invalid"},
      {"answered by another relay", [&](auto&, auto) { return Durable(other.ad, ReceiptBytes(target_.id, envelope_)); },
       "target_response_identity_mismatch"},
      {"empty receipt", [](auto& t, auto) { return Durable(t.advertisement, ""); }, "target_receipt_invalid"},
      {"receipt signed by another relay",
       [&](auto& t, auto) { return Durable(t.advertisement, ReceiptBytes(other.id, envelope_)); },
       "target_receipt_invalid"},
      {"receipt for another target type",
       [this](auto& t, auto) { return Durable(t.advertisement, ReceiptBytes(target_.id, envelope_, "group")); },
       "target_receipt_invalid"},
  };
  for (const Case& c : cases) {
    forwarder_->fn = c.fn;
    EXPECT_EQ(Deliver(row), c.want) << c.name;
  }

  // The node ids agree but the advertisement writes the key otherwise than
  // the receipt's signer: the last guard.
  RelayAdvertisement spaced = target_.ad;
  // The leading space survives the id check, and the echoed advertisement matches itself, so the
  // attempt gets as far as the comparison with the receipt's key.
  spaced.serverPub = " " + spaced.serverPub;
  resolver_->ads[target_.id.NodeID()] = spaced;
  forwarder_->fn = [this](const transport::ForwardTarget& t, std::string_view) {
    return Durable(t.advertisement, ReceiptBytes(target_.id, envelope_));
  };
  EXPECT_EQ(Deliver(row), "target_receipt_identity_mismatch");
}

TEST_F(DirectDelivererTest, UnavailableAndEndedContexts) {
  // No resolver, forwarder or clock is set; the failure is retryable, as the row itself is not at
  // fault.
  DirectOutboxDeliverer empty;
  EXPECT_EQ(CodeOf(empty.Deliver(Context::Background(), RowFor(envelope_))), "direct_deliverer_unavailable");
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  // Uses the fully wired deliverer, so the refusal comes from the context and not from a missing
  // part.
  base::Status st = d_.Deliver(ended, RowFor(envelope_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "context canceled");
  // The absence of the outbox error type is the point: the cancellation must not be recorded as a
  // delivery failure with a code.
  EXPECT_EQ(st.error().As<transport::OutboxDeliveryError>(), nullptr);
}

}  // namespace
}  // namespace qel::mesh::outbox
