/*
 * Stores relay events per owner in a database and wakes pollers in this process that wait for
 * them. Publishing inserts first and notifies afterwards; a wake carries no data, so the woken
 * side reads again with ListAfter from its cursor. A waiter is added, armed with a callback, has
 * its wake taken, and is finally removed. The waiter table and the pending and wake fields of its
 * waiters are shared between threads and touched only under mu_.
 */
#include "qel/messaging/event_store.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qel::messaging {

using base::Context;

// Writes through whatever executor it is given, a pool or an open transaction, and wakes nobody;
// the caller has to notify. A null executor, or an empty owner or kind, counts as success with
// nothing written.
base::Status PublishRelayEvent(const Context& ctx, base::pg::Execer* exec, std::string_view owner,
                               std::string_view kind, std::string_view scope, int64_t createdAt,
                               std::string_view dataJSON) {
  if (exec == nullptr || owner.empty() || kind.empty()) return base::Ok();
  if (dataJSON.empty()) dataJSON = "{}";
  QEL_CHECK(exec->Exec(ctx, kInsertRelayEventSQL, {owner, kind, scope, dataJSON, createdAt}));
  return base::Ok();
}

// Splits only the top level and keeps each member as encoded JSON: {"a":1,"b":[2]} gives a as 1
// and b as [2]. Text that is not an object gives an empty map, and one member that fails to encode
// discards the rest too.
std::map<std::string, base::RawJSON> DecodeEventData(std::string_view text) {
  std::map<std::string, base::RawJSON> out;
  if (text.empty()) return out;
  auto parsed = base::ParseJSONValue(text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& kv : parsed->get_object()) {
    auto member = base::EncodeJSON(kv.value());
    if (!member) return {};
    out.insert_or_assign(std::string(kv.key()), base::RawJSON{std::move(*member)});
  }
  return out;
}

EventStore::EventStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

base::Status EventStore::Publish(const Context& ctx, std::string_view owner, std::string_view kind,
                                 std::string_view scope, const base::RawJSON& data) {
  if (!db_ || owner.empty() || kind.empty()) return base::Ok();
  QEL_CHECK(
      messaging::PublishRelayEvent(ctx.Detached(), db_.get(), owner, kind, scope, clock_->NowMillis(), data.text));
  // Must follow the insert: a waiter woken earlier could list before the row exists and go back to
  // waiting.
  Notify(owner);
  return base::Ok();
}

// Sends the batch as one JSON array in a single statement, so all rows share one timestamp. Events
// without an owner or kind are skipped. The data text is spliced in as it stands and therefore has
// to be JSON already.
base::Status EventStore::PublishAll(const Context& ctx, const std::vector<OwnerEvent>& events) {
  if (!db_) return base::Ok();
  std::string rows = "[";
  std::set<std::string_view> owners;
  for (const OwnerEvent& e : events) {
    if (e.owner.empty() || e.kind.empty()) continue;
    if (rows.size() > 1) rows.push_back(',');
    rows += fmt::format(R"({{"owner":{},"kind":{},"scope":{},"data":{}}})", base::JSONString(e.owner),
                        base::JSONString(e.kind), base::JSONString(e.scope), e.data.text.empty() ? "{}" : e.data.text);
    owners.insert(e.owner);
  }
  rows.push_back(']');
  if (owners.empty()) return base::Ok();
  QEL_CHECK(db_->Exec(ctx.Detached(), kInsertRelayEventsSQL, {rows, clock_->NowMillis()}));
  // The set holds each owner once, so three events for one owner cause a single notification.
  for (std::string_view owner : owners) Notify(owner);
  return base::Ok();
}

base::Status EventStore::PublishRelayEvent(const Context& ctx, base::pg::Tx& tx, std::string_view owner,
                                           std::string_view kind, std::string_view scope, int64_t createdAt,
                                           std::string_view dataJSON) {
  if (owner.empty() || kind.empty()) return base::Ok();
  QEL_CHECK(messaging::PublishRelayEvent(ctx, &tx, owner, kind, scope, createdAt, dataJSON));
  // Other connections cannot see the row until the commit, so the wake waits for it. The owner is
  // copied because the view may be gone by then, and the store itself must outlive the
  // transaction.
  tx.AfterCommit([this, owner = std::string(owner)] { Notify(owner); });
  return base::Ok();
}

// Callbacks are moved out under the lock and run after it is released, so they may call back into
// the store. A waiter without a callback just keeps its pending mark, which ArmWaiter will find.
void EventStore::Notify(std::string_view owner) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(mu_);
    auto it = wa_.find(owner);
    if (it == wa_.end()) return;
    for (EventWaiter* w : it->second) {
      if (w->pending) continue;  // a pending wake keeps its place
      w->pending = true;
      if (w->wake) wakes.push_back(std::exchange(w->wake, nullptr));
    }
  }
  for (auto& wake : wakes) wake();
}

base::Result<int64_t> EventStore::CurrentCursor(const Context& ctx, std::string_view owner) const {
  if (!db_ || owner.empty()) return int64_t{0};
  base::pg::Rows holder;
  auto row = QEL_TRY(db_->QueryRow(ctx, kCurrentEventCursorSQL, {owner}, holder));
  return row.Int(0);
}

// With rows, the next cursor is that of the last row, so the query's row order decides where the
// reader resumes. A limit of zero or less means the default.
base::Result<EventPage> EventStore::ListAfter(const Context& ctx, std::string_view owner, int64_t after,
                                              int limit) const {
  EventPage page;
  page.nextCursor = after;
  if (!db_ || owner.empty()) return page;
  if (limit <= 0) limit = kEventListDefaultLimit;
  auto rows = QEL_TRY(db_->Query(ctx, kListEventsAfterSQL, {owner, after, limit}));
  page.events.reserve(static_cast<size_t>(rows.Size()));
  for (int i = 0; i < rows.Size(); ++i) {
    auto row = rows[i];
    RelayEvent ev;
    ev.Cursor = row.Int(0);
    ev.Kind = std::string(row.Text(1));
    ev.Scope = std::string(row.Text(2));
    ev.Data = DecodeEventData(row.Text(3));
    ev.CreatedAt = row.Int(4);
    page.events.push_back(std::move(ev));
  }
  if (!page.events.empty()) {
    page.nextCursor = page.events.back().Cursor;
    return page;
  }
  int64_t current = QEL_TRY(CurrentCursor(ctx, owner));
  // Only ever moves the cursor back. After 9 with a current cursor of 7, the reader resumes at 7.
  // A current cursor of 10 means an event arrived between the two queries; jumping to it would
  // skip that event, so 9 stays.
  if (current < after) page.nextCursor = current;
  return page;
}

base::Result<int64_t> EventStore::StoredMessageBytes(const Context& ctx, std::string_view owner,
                                                     const std::vector<std::string>& ids) const {
  if (!db_ || owner.empty() || ids.empty()) return int64_t{0};
  // The ids travel as one JSON parameter, so the statement is the same for any number of them.
  auto list = QEL_TRY(base::EncodeJSON(ids));
  base::pg::Rows holder;
  auto row = QEL_TRY(db_->QueryRow(ctx, kStoredMessageBytesSQL, {owner, list}, holder));
  return row.Int(0);
}

// Adding the same waiter twice has no effect. The table keeps its address, so it must stay in
// place until RemoveWaiter. The returned view points at the stored key and dies when the owner's
// last waiter is removed.
std::string_view EventStore::AddWaiter(std::string_view owner, EventWaiter& waiter) {
  std::lock_guard lk(mu_);
  auto it = wa_.find(owner);
  if (it == wa_.end()) it = wa_.emplace(std::string(owner), std::vector<EventWaiter*>{}).first;
  if (std::find(it->second.begin(), it->second.end(), &waiter) == it->second.end()) it->second.push_back(&waiter);
  return it->first;
}

void EventStore::RemoveWaiter(std::string_view owner, EventWaiter& waiter) {
  std::lock_guard lk(mu_);
  waiter.wake = nullptr;
  auto it = wa_.find(owner);
  if (it == wa_.end()) return;
  auto& ws = it->second;
  // Overwrites the entry with the last one and shrinks the list, so the order of waiters is not
  // kept.
  if (auto w = std::find(ws.begin(), ws.end(), &waiter); w != ws.end()) {
    *w = ws.back();
    ws.pop_back();
  }
  if (ws.empty()) wa_.erase(it);
}

// Checks and stores under one lock, so a Notify falls either before, leaving a pending mark that
// fires the callback at once, or after, finding the callback in place. The mark itself stays set
// until TakeWake.
void EventStore::ArmWaiter(EventWaiter& waiter, std::function<void()> wake) {
  {
    std::lock_guard lk(mu_);
    if (!waiter.pending) {
      waiter.wake = std::move(wake);
      return;
    }
  }
  wake();
}

// Reads and clears in one step. Until this is called, further notifications skip the waiter; taken
// before a read, it lets an event published during that read set the mark again.
bool EventStore::TakeWake(EventWaiter& waiter) {
  std::lock_guard lk(mu_);
  return std::exchange(waiter.pending, false);
}

bool EventStore::WakePending(const EventWaiter& waiter) const {
  std::lock_guard lk(mu_);
  return waiter.pending;
}

size_t EventStore::WaiterCount(std::string_view owner) const {
  std::lock_guard lk(mu_);
  auto it = wa_.find(owner);
  return it == wa_.end() ? 0 : it->second.size();
}

// Equals the number of owners with at least one waiter, because RemoveWaiter erases a list once it
// is empty.
size_t EventStore::WaitingOwners() const {
  std::lock_guard lk(mu_);
  return wa_.size();
}

}  // namespace qel::messaging
