#pragma once

// What writers that store something for an owner need of the event log, so
// that they can be tested alone: appending an event inside their own
// transaction (RelayEventPublisher), or on its own (EventPublisher). Either
// way the owner's long-polls are woken only once the event is committed, so
// a woken reader always finds it. The event store implements both.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"

namespace qel::messaging {

class RelayEventPublisher {
 public:
  virtual ~RelayEventPublisher() = default;

  // Appends one event to the owner's log inside tx and wakes the owner's
  // long-polls once tx commits (never when it rolls back). Does nothing
  // when owner or kind is empty. dataJSON is the event's data, one JSON
  // object (empty means {}). A failure fails the caller's transaction.
  virtual base::Status PublishRelayEvent(const base::Context& ctx, base::pg::Tx& tx, std::string_view owner,
                                         std::string_view kind, std::string_view scope, int64_t createdAt,
                                         std::string_view dataJSON) = 0;

  // Offers one wake to each long-poll of the owner without blocking.
  virtual void Notify(std::string_view owner) = 0;
};

// One event of those appended together (EventPublisher::PublishAll).
struct OwnerEvent {
  std::string owner;
  std::string kind;
  std::string scope;
  base::RawJSON data;
};

// Appends one event to the owner's log through the pool, then wakes the
// owner's long-polls. data is the JSON text of an object.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual base::Status Publish(const base::Context& ctx, std::string_view owner, std::string_view kind,
                               std::string_view scope, const base::RawJSON& data) = 0;
  // Appends the events, in order, as Publish does one; the event store in
  // one statement. The first failure is returned: without a transaction
  // of its own the default has appended the events before it.
  virtual base::Status PublishAll(const base::Context& ctx, const std::vector<OwnerEvent>& events) {
    for (const OwnerEvent& e : events) QEL_CHECK(Publish(ctx, e.owner, e.kind, e.scope, e.data));
    return base::Ok();
  }
};

}  // namespace qel::messaging
