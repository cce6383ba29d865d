#pragma once

// The store tests' relay: the real schema, the messaging stores, the
// destination service over the SQL repository, both destination adapters,
// the outbox, the mailbox routing over them and the routes over that, all on
// a fake clock at kT0.
// Every table these tests write is emptied before each test.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/delivery/delivery_testing.hpp"
#include "qel/mesh/delivery/destination_delivery.hpp"
#include "qel/mesh/delivery/dm_destination.hpp"
#include "qel/mesh/delivery/envelope_ingress.hpp"
#include "qel/mesh/delivery/forward_endpoint.hpp"
#include "qel/mesh/delivery/friend_control_destination.hpp"
#include "qel/mesh/delivery/friend_control_routes.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"
#include "qel/mesh/delivery/mailbox_routing.hpp"
#include "qel/mesh/delivery/sql_destination_repository.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/outbox/sql_outbox_repository.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/event_store.hpp"
#include "qel/messaging/push_outbox.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::mesh::delivery::testing {

// One refused request of a table: the answer's status and problem code.
struct ProblemCase {
  std::string name;
  std::function<base::http::Response()> call;
  int status;
  std::string code;
};

// The problem code of an answer, or its body when it is none.
inline std::string ProblemCode(const base::http::Response& r) {
  base::http::problemResponse p;
  return base::DecodeJSONLenient(r.body, p) ? p.code : r.body;
}

inline void ExpectProblems(const std::vector<ProblemCase>& cases) {
  for (const ProblemCase& tc : cases) {
    base::http::Response r = tc.call();
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    EXPECT_EQ(ProblemCode(r), tc.code) << tc.name;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << tc.name;
  }
}

class DeliveryStoreTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    for (const char* table :
         {"dm_messages", "dm_ack_tombstones", "relay_events", "message_envelope_conflicts", "push_notify_outbox",
          "mesh_delivery_receipts", "mesh_delivery_envelopes", "mesh_envelope_conflicts", "mesh_friend_controls",
          "mesh_friend_control_ack_tombstones", "mesh_friend_control_conflicts", "mesh_ingress_outbox",
          "mesh_ingress_outbox_conflicts", "mesh_dht_records"}) {
      auto st = pool().Exec(ctx_, std::string("DELETE FROM ") + table);
      ASSERT_TRUE(st) << table << ": " << st.error().Text();
    }
    Build();
  }

  // (Re)builds the stores, e.g. after a quota change.
  void Build() {
    dms_ = std::make_unique<messaging::DMStore>(PoolPtr(), quota_, messaging::DMStoreOptions{.clock = clock_});
    events_ = std::make_unique<messaging::EventStore>(PoolPtr(), clock_);
    push_ = std::make_unique<messaging::PushOutbox>(PoolPtr(), relay_.mesh.Advertisement().serverPub, clock_);
    friends_ = std::make_unique<MeshFriendControlStore>(PoolPtr(), events_.get(), push_.get(), quota_, clock_);
    repo_ = SQLDestinationDeliveryRepository::Create(PoolPtr(), clock_).value();
    service_ = DestinationDeliveryService::Create(repo_, relay_.id, clock_).value();
    outbox::OutboxRuntimeOptions o;
    o.now = clock_;
    outbox_ = outbox::SQLOutboxRepository::Create(PoolPtr(), o).value();
    outboxWake_ = base::WakeQueue();
    outbox_->WakeOnEnqueue(outboxWake_);
    records_ = std::make_shared<dht::RecordStore>(PoolPtr(), clock_);
    reader_ = std::make_shared<StoreUserRouteReader>(records_);

    parts_ = {};
    parts_.mesh = relay_.mesh;
    parts_.clock = clock_;
    parts_.routes = reader_;
    parts_.records = records_;
    parts_.destination = service_;
    parts_.dm = std::make_shared<MeshDMDestinationAdapter>(PoolPtr(), dms_.get(), events_.get(), push_.get());
    parts_.friends = std::make_shared<MeshFriendControlDestinationAdapter>(friends_.get());
    parts_.outbox = outbox_;
    Compose();
  }

  // (Re)builds the routing and the routes from parts_, admit_, multihop_
  // and transit_.
  void Compose() {
    routing_ = std::make_shared<const MailboxRouting>(parts_);
    ingress_ = std::make_unique<EnvelopeIngress>(routing_, admit_);
    forward_ = std::make_unique<ForwardEndpoint>(routing_, multihop_, transit_, admit_);
    friendRoutes_ = std::make_unique<FriendControlRoutes>(relay_.mesh, friends_.get(), admit_, clock_);
  }

  // This relay's delivery request for the content, routed under epoch 1.
  DestinationDeliveryRequest RequestFor(const MeshEnvelopeContent& content, uint64_t epoch = 1) {
    MeshEnvelope e = Bound(content, relay_.id.NodeID(), epoch, {NewIdentity().NodeID()});
    return NewDestinationDeliveryRequest(e, "mailbox", relay_.id.NodeID()).value();
  }

  // Stores the owner's route naming the mailboxes in the DHT record store.
  void StoreRoute(const dht::DHTRecord& record) {
    auto st = records_->PutVerifiedDHTRecord(ctx_, record, kT0Time);
    ASSERT_TRUE(st) << st.error().Text();
  }
  dht::UserRelayMailbox Self(int64_t validUntil = kT0 + 3'600'000) const {
    return Mailbox(relay_.id, relay_.url, validUntil);
  }

  int64_t Count(const std::string& sql, const base::pg::Params& params = {}) {
    base::pg::Rows rows;
    auto row = pool().QueryRow(ctx_, sql, params, rows);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().Text());
    return row ? row->Int(0) : -1;
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kT0);
  LocalRelay relay_ = NewLocalRelay();
  unsea::SigningIdentity sender_ = NewIdentity();
  unsea::SigningIdentity owner_ = NewIdentity();
  std::optional<config::DestinationMailboxQuota> quota_;
  base::WakeQueue outboxWake_;  // offered on every committed enqueue, as a worker's is

  std::unique_ptr<messaging::DMStore> dms_;
  std::unique_ptr<messaging::EventStore> events_;
  std::unique_ptr<messaging::PushOutbox> push_;
  std::unique_ptr<MeshFriendControlStore> friends_;
  std::shared_ptr<SQLDestinationDeliveryRepository> repo_;
  std::shared_ptr<DestinationDeliveryService> service_;
  std::shared_ptr<outbox::SQLOutboxRepository> outbox_;
  std::shared_ptr<dht::RecordStore> records_;
  std::shared_ptr<MeshUserRouteReader> reader_;
  MailboxRouting::Options parts_;
  base::http::SocialAdmission admit_;
  std::shared_ptr<outbox::BoundedMultihopForwarder> multihop_;
  std::shared_ptr<outbox::MeshTransitGuard> transit_;
  std::shared_ptr<const MailboxRouting> routing_;
  std::unique_ptr<EnvelopeIngress> ingress_;
  std::unique_ptr<ForwardEndpoint> forward_;
  std::unique_ptr<FriendControlRoutes> friendRoutes_;
};

}  // namespace qel::mesh::delivery::testing
