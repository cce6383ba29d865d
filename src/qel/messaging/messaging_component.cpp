/*
 * Builds the messaging stores and the push pipeline over one database pool and offers them as
 * owner routes. A request passes through its route handler to the stores, and the send route
 * reaches the push outbox through a small adapter. Start launches the outbox with the delivery
 * function, and Close goes to the outbox again. The handlers capture the component by pointer, so
 * it must stay at its address and outlive their last call.
 */
#include "qel/messaging/messaging_component.hpp"

#include <span>
#include <utility>

#include "qel/base/log.hpp"
#include "qel/messaging/event_routes.hpp"
#include "qel/messaging/friend_routes.hpp"
#include "qel/messaging/user_data_routes.hpp"

namespace qel::messaging {
namespace {

using base::http::Reply;
using base::http::Request;

// The send route's view of the push outbox.
class PushOutboxEnqueuer final : public PushCandidateEnqueuer {
 public:
  // The outbox is borrowed and not owned, so it has to exist for as long as this adapter is used.
  explicit PushOutboxEnqueuer(const PushOutbox* outbox) : outbox_(outbox) {}
  base::Result<bool> RouteAuthorized(const base::Context& ctx, std::string_view ownerPub) const override {
    return outbox_->RouteAuthorized(ctx, ownerPub);
  }
  base::Status QueueTx(base::pg::Tx& tx, int64_t expiresAtMs, const PushNotifyCandidate& candidate) const override {
    // The caller's open transaction is handed on; the adapter neither begins nor commits one.
    return outbox_->QueueAndWakeTx(tx, expiresAtMs, candidate);
  }

 private:
  const PushOutbox* outbox_;
};

}  // namespace

MessagingComponent::MessagingComponent(std::shared_ptr<base::pg::Pool> db, Options options) : db_(db) {
  // Settled once, so that the message, acknowledgement, event and push objects all read the same
  // clock.
  const auto clock = options.clock ? options.clock : base::DefaultClock();
  userData_ = std::make_shared<const UserDataStore>(db);
  friends_ = std::make_unique<FriendStore>(db);
  dms_ = std::make_unique<DMStore>(db, options.mailboxQuota, DMStoreOptions{.clock = clock});
  acks_ = std::make_unique<MessageAckStore>(db, clock);
  events_ = std::make_unique<EventStore>(db, clock);
  admit_ = std::move(options.admit);
  answers_ = options.answers ? std::move(options.answers) : std::make_shared<base::http::AnswerBudget>();
  // The events route is given this same budget object, so both kinds of answer draw on one budget.
  userDataList_.budget = answers_;
  // When the option is unset, the limit that userDataList_ already has stays in force.
  if (options.userDataListMaxBytes) userDataList_.maxAnswerBytes = *options.userDataListMaxBytes;
  pushDelivery_ =
      std::make_unique<PushDelivery>(userData_, options.servicePub, options.servicePriv,
                                     NewPushHTTPClient(options.policy), PushDeliveryOptions{.clock = clock});
  pushOutbox_ = std::make_unique<PushOutbox>(db, options.servicePub, clock);
  // Has to come after the outbox is built, because the adapter keeps the raw pointer it gets here.
  pushEnqueuer_ = std::make_unique<PushOutboxEnqueuer>(pushOutbox_.get());
}

// The outbox stops its worker before the delivery it calls goes.
MessagingComponent::~MessagingComponent() = default;

void MessagingComponent::RegisterRoutes(base::Routes& routes) const {
  using Rest = std::span<const std::string>;
  routes.Owner("events", [this](Request& r, std::string_view owner, Rest) -> Reply {
    // The dependencies are put together anew for each request, so friendControls_ is read at that
    // moment and not when the route is registered.
    return HandleEvents(r, owner, EventRouteDeps{events_.get(), dms_.get(), friendControls_, answers_});
  });
  routes.Owner("friend", [this](Request& r, std::string_view owner, Rest rest) -> Reply {
    return HandleFriend(r, owner, rest, *friends_, events_.get(), admit_);
  });
  routes.Owner("dm", [this](Request& r, std::string_view owner, Rest rest) -> Reply {
    return HandleDM(r, owner, rest, DMRouteDeps{dms_.get(), acks_.get(), events_.get(), pushEnqueuer_.get(), admit_});
  });
  routes.Owner("data", [this](Request& r, std::string_view owner, Rest rest) -> Reply {
    return HandlePubData(r, owner, rest, *userData_, userDataList_);
  });
  routes.Owner("profile", [this](Request& r, std::string_view owner, Rest rest) -> Reply {
    return HandlePubProfile(r, owner, rest, *userData_, *friends_, events_.get(), admit_);
  });
}

base::Status MessagingComponent::Start() {
  if (db_) {
    // A failed recount is logged and does not stop the start: the outbox is still started and
    // Start returns Ok. Without a pool the recount is skipped.
    if (auto drift = RecountMailboxUsage(base::Context::Background(), *db_); !drift) {
      base::Logf("QelServer mailbox usage recount failed: {}", drift.error().Text());
    }
  }
  pushOutbox_->Start(pushDelivery_->DeliverFn());
  return base::Ok();
}

base::Status MessagingComponent::Close(const base::Context& ctx) { return pushOutbox_->Close(ctx); }

}  // namespace qel::messaging
