#pragma once

// What writers that store something for an owner need of the event log:
// appending an event inside their own transaction, and waking the owner's
// long-polls once that transaction has committed. The event store
// implements it; writers hold it by reference so they can be tested alone.

#include <cstdint>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"

namespace qel::messaging {

class RelayEventPublisher {
 public:
  virtual ~RelayEventPublisher() = default;

  // publishRelayEvent: appends one event to the owner's log through exec
  // (the pool or an open transaction) and wakes nobody. Does nothing when
  // owner or kind is empty. dataJSON is the event's data, one JSON object
  // (empty means {}). A failure fails the caller's transaction.
  virtual base::Status publishRelayEvent(const base::Context& ctx, base::pg::Execer& exec, std::string_view owner,
                                         std::string_view kind, std::string_view scope, int64_t createdAt,
                                         std::string_view dataJSON) = 0;

  // Offers one wake to each long-poll of the owner without blocking. Called
  // only after the commit that stored the event, so a woken reader finds it.
  virtual void notify(std::string_view owner) = 0;
};

}  // namespace qel::messaging
