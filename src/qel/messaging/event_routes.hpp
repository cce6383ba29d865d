#pragma once

// GET /api/pub/{ownerPub}/events: the owner reads its event log by cursor
// and may hold the request open (long-poll) for up to 30 seconds until
// something new arrives.
//
// A waiting long-poll holds no thread: the handler registers a wake queue
// with the event store, reads once, and parks on the queue with the wait's
// deadline. Registering before the first read means an event committed
// between that read and the park is not missed: its wake is already in the
// queue. Each wake reads the log again on the worker pool; an empty read
// parks again on the same deadline (the wait does not restart). When the
// request's context ends (client gone, server shutting down) the waiter is
// removed and the answer is 200 with no items and the cursor asked for.
//
// Direct messages and friend controls are never copied into the log: their
// events are notices, and the stored items they name are loaded (one query
// per kind) and attached to the answer only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/answer_budget.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/json/json.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/event_store.hpp"

namespace qel::messaging {

// The friend-control mailbox as the event route sees it: the owner's
// unexpired controls among the envelope ids, keyed by envelope id.
class FriendControlEventItems {
 public:
  struct Item {
    std::string kind;    // the control's envelope kind, e.g. "friend_request"
    base::RawJSON json;  // the whole item as listed to its owner
  };
  virtual ~FriendControlEventItems() = default;
  virtual base::Result<std::map<std::string, Item>> EventItems(const base::Context& ctx, std::string_view owner,
                                                               const std::vector<std::string>& envelopeIds) const = 0;
};

// What the route uses; borrowed from the hub, they must outlive every
// parked long-poll (the continuations hold these pointers).
struct EventRouteDeps {
  EventStore* events = nullptr;
  const DMStore* dms = nullptr;                             // null: no message items attached
  const FriendControlEventItems* friendControls = nullptr;  // null: no friend-control store
  // Shared with every route that builds large answers; the hub hands in
  // the process's one.
  std::shared_ptr<base::http::AnswerBudget> answers = std::make_shared<base::http::AnswerBudget>();
  base::http::AnswerBudget& budget() const { return *answers; }
};

inline constexpr int64_t kEventsMaxLimit = 200;
inline constexpr int64_t kEventsMaxWaitSeconds = 30;
// Room for the final read after the wait's timer.
inline constexpr std::chrono::seconds kEventsWaitGrace{2};

// Trimmed base-10 integer of 64 bits (an optional sign); the default for an
// empty text or anything else.
int64_t ParseInt64Query(std::string_view text, int64_t def);
// The same at the width of the platform's int of the wire protocol, which
// is 64 bits: a huge limit is clamped, not replaced by the default.
int64_t ParseIntQuery(std::string_view text, int64_t def);

// The route, for any method; the owner dispatcher hands over every request
// whose first segment after the owner is "events".
base::http::Reply HandleEvents(base::http::Request& r, std::string_view ownerPub, const EventRouteDeps& deps);

}  // namespace qel::messaging
