#pragma once

// The per-owner event log (table relay_events) and the registry of the
// owners' waiting long-polls.
//
// Events are appended, never reordered; `seq` is the cursor. A writer that
// appends inside its own transaction (publishRelayEvent) wakes the owner
// from that transaction's AfterCommit, so a woken reader always finds the
// rows it was woken for; publish appends on its own through the pool and
// wakes at once.
//
// Wakes carry no data. Each waiting long-poll holds one EventWaiter, a
// one-slot wake kept inside the poll; notify marks each waiter of the owner
// without blocking, and a waiter already marked stays so (wakes coalesce).
// `mu_` guards the waiter map and the waiters' fields and is held for a few
// map operations; no statement and no wake callback ever runs under it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/db/relay_event_row.hpp"
#include "qel/messaging/event_publisher.hpp"
#include "qel/messaging/friend_routes.hpp"

namespace qel::messaging {

// The wake slot of one waiting long-poll, kept inside it (a parked poll
// holds no queue of its own). Its fields belong to the store's lock.
struct EventWaiter {
  bool pending = false;
  std::function<void()> wake;  // armed while parked; called once
};

// One event as read and as sent to clients.
struct RelayEvent {
  int64_t Cursor = 0;
  std::string Kind;
  std::string Scope;
  int64_t CreatedAt = 0;
  // Written as one object with its members in ascending byte order of their
  // names; each value is JSON text. Never null: {} when the stored value is
  // not an object.
  std::map<std::string, base::RawJSON> Data;
};
QEL_JSON(RelayEvent, (Cursor, Name("cursor")), (Kind, Name("kind")), (Scope, Name("scope")),
         (CreatedAt, Name("createdAt")), (Data, Name("data")))

// The event route's answer; items is [] when there are none.
struct EventListResponse {
  std::string Type = "ok";
  std::vector<RelayEvent> Items;
  int64_t NextCursor = 0;
};
QEL_JSON(EventListResponse, (Type, Name("type")), (Items, Name("items")), (NextCursor, Name("nextCursor")))

// A page of the log and the cursor to read on from.
struct EventPage {
  std::vector<RelayEvent> events;
  int64_t nextCursor = 0;
};

// Page size of listAfter when none (0 or less) is given.
inline constexpr int kEventListDefaultLimit = 100;

// The one statement that appends an event row.
inline const std::string kInsertRelayEventSQL = db::RelayEventInsertSQL({"$1", "$2", "$3", "$4::jsonb", "$5"});
// Many event rows from a JSON array of {"owner", "kind", "scope", "data"}, in
// the array's order.
inline const std::string kInsertRelayEventsSQL =
    db::RelayEventInsertSelectSQL({"e.owner", "e.kind", "e.scope", "e.data", "$2"},
                                  "jsonb_to_recordset($1::jsonb) AS e(owner text, kind text, scope text, data jsonb)");
inline constexpr std::string_view kCurrentEventCursorSQL =
    "SELECT COALESCE(MAX(seq), 0) FROM relay_events WHERE owner_pub = $1";
inline constexpr std::string_view kListEventsAfterSQL =
    "SELECT seq, kind, scope, data::text, created_at FROM relay_events WHERE owner_pub = $1 AND seq > $2"
    " ORDER BY seq ASC LIMIT $3";

inline constexpr std::string_view kStoredMessageBytesSQL =
    "SELECT COALESCE(SUM(pg_column_size(payload)), 0)::BIGINT FROM dm_messages"
    " WHERE owner_pub = $1 AND id IN (SELECT jsonb_array_elements_text($2::jsonb))";

// Appends one event through exec (the pool or an open transaction) and
// wakes nobody: the building block of the two publishers. Does nothing when exec is null or owner or kind is empty.
// Empty dataJSON stores {}.
base::Status PublishRelayEvent(const base::Context& ctx, base::pg::Execer* exec, std::string_view owner,
                               std::string_view kind, std::string_view scope, int64_t createdAt,
                               std::string_view dataJSON);

// Parses stored event data: the members of a JSON object, each re-encoded
// by the system's encoder; {} for anything else (empty, unparsable, not an
// object). Never an error.
std::map<std::string, base::RawJSON> DecodeEventData(std::string_view text);

// Both seams the publishers hold: the legacy routes' EventPublisher (own
// transaction, then wake) and the transactional RelayEventPublisher.
class EventStore final : public RelayEventPublisher, public EventPublisher {
 public:
  // A null pool makes a store on which every operation does nothing and
  // succeeds. A null clock is the process clock.
  explicit EventStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock = nullptr);
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Appends through the pool with created_at = now (ms), then wakes the
  // owner's long-polls; a failure wakes nobody. Nothing happens when owner
  // or kind is empty. Runs on a context the caller cannot cancel: the event
  // announces something that has already happened.
  base::Status Publish(const base::Context& ctx, std::string_view owner, std::string_view kind, std::string_view scope,
                       const base::RawJSON& data) override;
  // All in one statement (all or none), then each owner woken once.
  base::Status PublishAll(const base::Context& ctx, const std::vector<OwnerEvent>& events) override;
  base::Status PublishRelayEvent(const base::Context& ctx, base::pg::Tx& tx, std::string_view owner,
                                 std::string_view kind, std::string_view scope, int64_t createdAt,
                                 std::string_view dataJSON) override;
  void Notify(std::string_view owner) override;

  // The owner's largest seq, 0 for an empty log; 0 without a pool or owner.
  base::Result<int64_t> CurrentCursor(const base::Context& ctx, std::string_view owner) const;
  // The owner's events after `after`, ascending, at most limit (0 or less:
  // 100). With none, the next cursor stays `after` unless the log ends below
  // it: a client ahead of the log is pulled back to its end.
  base::Result<EventPage> ListAfter(const base::Context& ctx, std::string_view owner, int64_t after, int limit) const;

  // What the owner's stored direct messages among ids take in the database
  // (read from the rows' headers, the payloads are not fetched): the size of
  // a page's messages before it loads them.
  base::Result<int64_t> StoredMessageBytes(const base::Context& ctx, std::string_view owner,
                                           const std::vector<std::string>& ids) const;

  // Gives the owner's text as the registry holds it: valid until this
  // waiter is removed. The waiter must stay in place until then.
  std::string_view AddWaiter(std::string_view owner, EventWaiter& waiter);
  // Removing a waiter that is not registered does nothing; an owner's entry
  // goes with its last waiter.
  void RemoveWaiter(std::string_view owner, EventWaiter& waiter);
  // Calls wake once a wake is marked: at once, on this thread, when one
  // already is; else on the notifying thread. wake must not block.
  void ArmWaiter(EventWaiter& waiter, std::function<void()> wake);
  // Takes the mark: true when a wake was there.
  bool TakeWake(EventWaiter& waiter);
  bool WakePending(const EventWaiter& waiter) const;
  // Observability for tests: waiters registered for the owner, and owners
  // with at least one.
  size_t WaiterCount(std::string_view owner) const;
  size_t WaitingOwners() const;

  bool hasDB() const { return db_ != nullptr; }
  const base::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<EventWaiter*>, std::less<>> wa_;
};

}  // namespace qel::messaging
