// The owner's friend-control routes against the real mailbox.

#include <gtest/gtest.h>

#include "qel/base/http/caller.hpp"
#include "qel/mesh/delivery/delivery_pgtest_fixture.hpp"
#include "qel/mesh/mesh_request.hpp"

namespace qel::mesh::delivery {
namespace {

using base::http::Request;
using base::http::Response;
using namespace testing;

// Names only the fields the tests read; the lenient decoder passes over the others.
struct Listed {
  std::string type;
  std::vector<meshFriendControlItem> items;
};
QEL_JSON(Listed, type, items)

struct Acked {
  int64_t count = 0;
  int64_t confirmed = 0;
};
QEL_JSON(Acked, count, confirmed)

class FriendControlRoutesTest : public DeliveryStoreTest {
 protected:
  void SetUp() override {
    DeliveryStoreTest::SetUp();
    // Notes each charge and returns nullopt, which admits the request. It has to be set before
    // Compose, which builds the routes with it.
    admit_ = [this](const Request&, std::string_view kind, int64_t bytes,
                    const std::vector<std::string>& keys) -> std::optional<Response> {
      charged_.push_back({std::string(kind), bytes, keys});
      return std::nullopt;
    };
    Compose();
  }

  // The caller's identity and the owner in the path are the same key, so the owner check passes in
  // each test that goes through here.
  Response Call(std::string method, std::vector<std::string> rest, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    r.remoteIp = "10.1.2.3";
    r.ctx = ctx_.WithValue(base::http::kIdentityContextKey, base::http::Identity{owner_.ServerPub()});
    return friendRoutes_->HandleMeshFriendControls(r, owner_.ServerPub(), rest);
  }
  // Delivers through the mailbox routing, not over HTTP, and returns the content because an ACK
  // has to name its envelope id.
  MeshEnvelopeContent Deliver(std::string kind, std::string messageId) {
    ContentFields f;
    f.kind = std::move(kind);
    f.messageId = std::move(messageId);
    MeshEnvelopeContent c = MakeContent(sender_, owner_.ServerPub(), f);
    EXPECT_TRUE(routing_->DeliverMeshMailbox(ctx_, RequestFor(c)));
    return c;
  }
  // Sends neither limit nor after, so it reads the first page at the default size.
  std::vector<std::string> ListedIDs() {
    Response r = Call("GET", {});
    EXPECT_EQ(r.status, 200) << r.body;
    Listed listed;
    EXPECT_TRUE(base::DecodeJSONLenient(r.body, listed)) << r.body;
    std::vector<std::string> ids;
    for (const auto& item : listed.items) ids.push_back(item.ID);
    return ids;
  }

  struct Charge {
    std::string kind;
    int64_t bytes;
    std::vector<std::string> keys;
  };
  std::vector<Charge> charged_;
};

TEST_F(FriendControlRoutesTest, ListedUntilAcknowledged) {
  const MeshEnvelopeContent a = Deliver("friend_request", "a"), b = Deliver("friend_receipt", "b");
  // Listed in the order of delivery.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{a.envelopeId, b.envelopeId}));

  const std::string ack = R"({"items":[{"kind":"friend_request","fromPub":")" + a.fromPub +
                          R"(","messageId":"a","envelopeId":")" + a.envelopeId + R"("}]})";
  // The same ACK is sent twice: the first newly acknowledges one control, the repeat none, and
  // both confirm one.
  for (int64_t count : {1, 0}) {
    Response r = Call("POST", {"acks"}, ack);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    Acked acked;
    ASSERT_TRUE(base::DecodeJSONLenient(r.body, acked));
    EXPECT_EQ(acked.count, count);
    EXPECT_EQ(acked.confirmed, 1);
  }
  // Only the acknowledged control is gone; the repeated ACK took nothing else with it.
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{b.envelopeId});
  EXPECT_EQ(Call("GET", {"other"}).status, 404);
}

TEST_F(FriendControlRoutesTest, AcknowledgementsAreChargedTheBytesReceived) {
  // No Content-Length (a chunked body) is no reason to charge nothing.
  const std::string padded = R"({"items":[{"kind":"friend_cancel","fromPub":")" + sender_.ServerPub() +
                             R"(","messageId":"m","envelopeId":")" + std::string(64, 'a') + R"("}])" +
                             std::string(700, ' ') + "}";
  // The 700 spaces stand inside the JSON object, so the body still parses while its size grows
  // well past its content. The control it names was never delivered, and the answer is 200 all the
  // same.
  Response r = Call("POST", {"acks"}, padded);
  EXPECT_EQ(r.status, 200) << r.body;
  Request tooLarge;
  tooLarge.method = "POST";
  // The body stays empty and only the flag is set, so a charge taken from the body size would come
  // to 0.
  tooLarge.bodyTooLarge = true;
  tooLarge.ctx = ctx_.WithValue(base::http::kIdentityContextKey, base::http::Identity{owner_.ServerPub()});
  EXPECT_NE(
      friendRoutes_->HandleMeshFriendControls(tooLarge, owner_.ServerPub(), std::vector<std::string>{"acks"}).status,
      200);
  // Both requests were charged, also the one that was refused, because admission runs before the
  // body is judged.
  ASSERT_EQ(charged_.size(), 2u);
  EXPECT_EQ(charged_[0].kind, "mesh-friend-ack");
  EXPECT_EQ(charged_[0].bytes, static_cast<int64_t>(padded.size()));
  EXPECT_EQ(charged_[0].keys, std::vector<std::string>{"owner:" + owner_.ServerPub()});
  // The cut-off body is charged the full limit.
  EXPECT_EQ(charged_[1].bytes, static_cast<int64_t>(kMaxMeshForwardBodyBytes));
}

}  // namespace
}  // namespace qel::mesh::delivery
