// The direct deliverer over the real relay client: peer session, signed
// request, the target's answer and its classification, against a fake
// relay on a loopback HTTP server.

#include <gtest/gtest.h>

#include "qel/mesh/outbox/direct_deliverer.hpp"
#include "qel/mesh/outbox/outbox_testing.hpp"
#include "qel/mesh/transport/direct_client_testing.hpp"

namespace qel::mesh::outbox {
namespace {

using base::Context;

class DirectDelivererClientTest : public transport::testing::DirectClientTest {
 protected:
  void SetUp() override {
    DirectClientTest::SetUp();
    envelope_ = testing::MakeEnvelope(testing::NewIdentity(), testing::NewIdentity().ServerPub(), b_->id.NodeID());
    resolver_->ads[b_->id.NodeID()] = b_->ad;
    deliverer_.resolver = resolver_;
    deliverer_.forwarder = std::make_shared<DirectClientEnvelopeForwarder>(NewClient());
    deliverer_.now = std::shared_ptr<const base::Clock>(&clock_, [](const base::Clock*) {});
  }

  std::string Deliver() {
    return testing::CodeOf(deliverer_.Deliver(Context::Background(), testing::RowFor(envelope_)));
  }

  MeshEnvelope envelope_;
  std::shared_ptr<testing::ScriptedResolver> resolver_ = std::make_shared<testing::ScriptedResolver>();
  DirectOutboxDeliverer deliverer_;
};

TEST_F(DirectDelivererClientTest, DeliversThroughAPeerSession) {
  std::string received;
  b_->PeerRoute([&](const base::http::Request& r) {
    received = r.body;
    return transport::testing::JSONResponse(201, testing::ReceiptBytes(b_->id, envelope_));
  });
  EXPECT_EQ(Deliver(), "");
  EXPECT_EQ(received, testing::RowFor(envelope_).payload);
  ASSERT_EQ(Successes().size(), 1u);
  EXPECT_EQ(Successes()[0].nodeId, b_->id.NodeID());
}

TEST_F(DirectDelivererClientTest, TargetAnswersBecomeOutboxCodes) {
  b_->PeerRoute([](const base::http::Request&) {
    return transport::testing::JSONResponse(
        409, R"({"code":"route_stale","message":"The route no longer names this relay."})");
  });
  EXPECT_EQ(Deliver(), "route_stale");

  // A durable answer without a receipt signed by the target is no delivery.
  b_->PeerRoute(
      [](const base::http::Request&) { return transport::testing::JSONResponse(201, R"({"receipt":"stored"})"); });
  EXPECT_EQ(Deliver(), "target_receipt_invalid");

  b_->unreachable = true;
  EXPECT_EQ(Deliver(), "target_unreachable");
}

}  // namespace
}  // namespace qel::mesh::outbox
