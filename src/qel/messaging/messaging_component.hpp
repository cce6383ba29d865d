#pragma once

// Client messaging as the hub holds it: the event log and its long-polls,
// the direct-message mailbox with acknowledgements and the mailbox quota,
// typed user data and profiles, the legacy friend store, and the push outbox
// with its delivery to the outside push relay service. It serves the owner
// routes "events", "friend", "dm", "data" and "profile", and runs the push
// outbox worker.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/answer_budget.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/messaging/dm_routes.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/event_routes.hpp"
#include "qel/messaging/event_store.hpp"
#include "qel/messaging/friend_store.hpp"
#include "qel/messaging/message_ack_store.hpp"
#include "qel/messaging/push_outbox.hpp"
#include "qel/messaging/push_protocol.hpp"
#include "qel/messaging/user_data_routes.hpp"
#include "qel/messaging/user_data_store.hpp"

namespace qel::messaging {

class MessagingComponent final : public base::Component {
 public:
  struct Options {
    std::optional<config::DestinationMailboxQuota> mailboxQuota;
    std::string servicePub;                    // signs push notify requests and grants
    std::string servicePriv;                   //
    base::http::EndpointPolicy policy;         // of the push relay client
    base::http::SocialAdmission admit;         // the social abuse guard
    std::shared_ptr<const base::Clock> clock;  // null: the process clock
    // What the event and data routes' answers hold at once, shared with the
    // hub's other routes; null: a budget of this component's own.
    std::shared_ptr<base::http::AnswerBudget> answers;
    std::optional<size_t> userDataListMaxBytes;  // unset: the listing's default
  };

  explicit MessagingComponent(std::shared_ptr<base::pg::Pool> db, Options options);
  ~MessagingComponent() override;

  std::string_view Name() const override { return "stop push outbox"; }
  void RegisterRoutes(base::Routes& routes) const override;
  // Recounts the mailbox usage (repairing and logging any difference; a
  // failed recount is logged and the start goes on, the counters being kept
  // by the database), then starts the push outbox worker.
  base::Status Start() override;
  // Stops the push outbox worker and waits for it, or ctx's error first.
  base::Status Close(const base::Context& ctx) override;

  EventStore* Events() const { return events_.get(); }
  const DMStore* Dms() const { return dms_.get(); }
  const MessageAckStore* Acks() const { return acks_.get(); }
  const FriendStore* Friends() const { return friends_.get(); }
  const std::shared_ptr<const UserDataStore>& userData() const { return userData_; }
  PushOutbox* pushOutbox() const { return pushOutbox_.get(); }
  const UserDataListOptions& userDataList() const { return userDataList_; }
  // The friend-control mailbox whose items the event long-poll attaches to
  // friend-control events; set by the hub before it builds its route table,
  // and it must outlive every parked long-poll.
  void SetFriendControlItems(const FriendControlEventItems* items) { friendControls_ = items; }

 private:
  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const UserDataStore> userData_;
  std::unique_ptr<FriendStore> friends_;
  std::unique_ptr<DMStore> dms_;
  std::unique_ptr<MessageAckStore> acks_;
  std::unique_ptr<EventStore> events_;
  const FriendControlEventItems* friendControls_ = nullptr;
  base::http::SocialAdmission admit_;
  std::shared_ptr<base::http::AnswerBudget> answers_;
  UserDataListOptions userDataList_;
  // Before the outbox: its worker calls into the delivery.
  std::unique_ptr<PushDelivery> pushDelivery_;
  std::unique_ptr<PushOutbox> pushOutbox_;
  std::unique_ptr<PushCandidateEnqueuer> pushEnqueuer_;
};

}  // namespace qel::messaging
