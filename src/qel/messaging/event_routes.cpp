#include "qel/messaging/event_routes.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/text.hpp"
#include "qel/base/worker/worker_wake_queue.hpp"
#include "qel/config/env.hpp"
#include "qel/mesh/diagnostics.hpp"

namespace qel::messaging {
namespace {

using base::http::appendServerTiming;
using base::http::authDurationFromContext;
using base::http::Identity;
using base::http::identityFromContext;
using base::http::internalError;
using base::http::methodNotAllowed;
using base::http::Park;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using base::http::storeFailure;
using base::http::unauthorized;
using base::http::WakeReason;
using base::http::writeJSON;
using Steady = std::chrono::steady_clock;

bool isDMKind(std::string_view kind) { return kind == "dm" || kind == "dm_message"; }

bool isFriendControlKind(std::string_view kind) {
  return kind == "friend_request" || kind == "friend_cancel" || kind == "friend_reject" || kind == "friend_receipt";
}

// The data member as a text, when it is a JSON string.
std::optional<std::string> stringMember(const RelayEvent& ev, const std::string& name) {
  auto it = ev.Data.find(name);
  if (it == ev.Data.end()) return std::nullopt;
  const std::string& raw = it->second.text;
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  base::JsonReader reader(raw);
  std::string out;
  if (!reader.ReadString(out)) return std::nullopt;
  return out;
}

// One long-poll from its first read to its answer. Continuations of one
// request run one at a time, so the state needs no lock.
class EventPoll : public std::enable_shared_from_this<EventPoll> {
 public:
  EventPoll(const EventRouteDeps& deps, std::string owner) : deps_(deps), owner_(std::move(owner)) {}
  ~EventPoll() { unregister(); }

  Response& head() { return head_; }

  void stage(std::string_view name, Steady::time_point start) {
    appendServerTiming(head_, name, std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - start));
  }

  // The answer with the header fields gathered so far.
  Response finish(Response resp) const {
    for (const auto& [name, value] : head_.headers.Fields()) resp.headers.Add(name, value);
    return resp;
  }

  Response empty(int64_t cursor) const { return finish(writeJSON(200, EventListResponse{"ok", {}, cursor})); }

  Reply start(Request& r, int64_t after, int limit, std::chrono::seconds wait) {
    after_ = after;
    limit_ = limit;
    wait_ = wait;
    waitStart_ = Steady::now();
    if (wait_.count() > 0) {
      deps_.events->addWaiter(owner_, queue_);
      registered_ = true;
    }
    auto page = deps_.events->listAfter(waitContext(r), owner_, after_, limit_);
    if (!page || !page->events.empty() || wait_.count() <= 0) return done(r, std::move(page), false);
    timerDeadline_ = waitStart_ + wait_;
    return park();
  }

 private:
  Reply park() {
    base::WakeQueue q = queue_;
    auto self = shared_from_this();
    return Reply::Wait(Park{
        [q](std::function<void()> wake) -> std::shared_ptr<void> {
          return std::make_shared<base::WakeSubscription>(q.OnWake(std::move(wake)));
        },
        timerDeadline_,
        [self](Request& r, WakeReason why) { return self->resume(r, why); },
    });
  }

  Reply resume(Request& r, WakeReason why) {
    switch (why) {
      case WakeReason::kCanceled: return done(r, EventPage{}, true);
      case WakeReason::kTimeout:
        // The final read: its result is the answer, events or not.
        return done(r, deps_.events->listAfter(waitContext(r), owner_, after_, limit_), false);
      case WakeReason::kWoken: {
        queue_.TryTake();
        auto page = deps_.events->listAfter(waitContext(r), owner_, after_, limit_);
        if (!page || !page->events.empty()) return done(r, std::move(page), false);
        return park();  // same deadline: a wake never extends the wait
      }
    }
    return done(r, EventPage{}, true);
  }

  void unregister() {
    if (!registered_) return;
    deps_.events->removeWaiter(owner_, queue_);
    registered_ = false;
  }

  // The wait context is the request's, ending wait + 2 s after the start;
  // every read of the poll runs on it.
  base::Context waitContext(const Request& r) const {
    if (wait_.count() <= 0) return r.ctx;
    return r.ctx.WithDeadline(waitStart_ + wait_ + kEventsWaitGrace);
  }
  bool waitContextEnded(const Request& r) const {
    if (r.ctx.Done()) return true;
    return wait_.count() > 0 && Steady::now() >= waitStart_ + wait_ + kEventsWaitGrace;
  }

  Response done(Request& r, base::Result<EventPage> page, bool contextEnded) {
    unregister();
    stage("events_wait", waitStart_);
    if (contextEnded) return empty(after_);
    if (!page) return waitContextEnded(r) ? empty(after_) : finish(storeFailure(page.error()));

    std::vector<RelayEvent>& events = page->events;
    if (mesh::DiagnosticsEnabled()) {
      for (const auto& ev : events) {
        if (!isDMKind(ev.Kind)) continue;
        if (auto id = stringMember(ev, "messageId")) {
          mesh::DiagnosticFields f;
          f["messageId"] = *id;
          f["cursor"] = ev.Cursor;
          mesh::Diagnostic("message_event_ready", f);
        }
      }
    }

    const Steady::time_point payloadStart = Steady::now();
    std::vector<std::string> messageIDs;
    std::vector<std::string> envelopeIDs;
    for (const auto& ev : events) {
      if (isDMKind(ev.Kind)) {
        if (auto id = stringMember(ev, "id"); id && !id->empty()) messageIDs.push_back(std::move(*id));
      } else if (isFriendControlKind(ev.Kind)) {
        if (auto id = stringMember(ev, "envelopeId"); id && !id->empty()) envelopeIDs.push_back(std::move(*id));
      }
    }
    std::map<std::string, DMMessage> messages;
    if (!messageIDs.empty() && deps_.dms != nullptr) {
      auto loaded = deps_.dms->eventItems(r.ctx, owner_, messageIDs);
      if (!loaded) return finish(storeFailure(loaded.error()));
      messages = std::move(*loaded);
    }
    std::map<std::string, FriendControlEventItems::Item> controls;
    if (!envelopeIDs.empty() && deps_.friendControls != nullptr) {
      auto loaded = deps_.friendControls->eventItems(r.ctx, owner_, envelopeIDs);
      if (!loaded) return finish(storeFailure(loaded.error()));
      controls = std::move(*loaded);
    }
    for (auto& ev : events) {
      if (isDMKind(ev.Kind)) {
        auto id = stringMember(ev, "id");
        if (!id) continue;
        auto it = messages.find(*id);
        if (it == messages.end()) continue;
        auto item = base::EncodeJSON(it->second);
        if (!item) return finish(internalError());
        ev.Data.insert_or_assign("item", base::RawJSON{std::move(*item)});
      } else {
        auto id = stringMember(ev, "envelopeId");
        if (!id) continue;
        auto it = controls.find(*id);
        if (it == controls.end() || it->second.kind != ev.Kind) continue;
        ev.Data.insert_or_assign("meshControl", it->second.json);
      }
    }
    stage("events_payload", payloadStart);
    return finish(writeJSON(200, EventListResponse{"ok", std::move(events), page->nextCursor}));
  }

  EventRouteDeps deps_;
  std::string owner_;
  Response head_;
  base::WakeQueue queue_;
  bool registered_ = false;
  int64_t after_ = 0;
  int limit_ = kEventListDefaultLimit;
  std::chrono::seconds wait_{0};
  Steady::time_point waitStart_{};
  Steady::time_point timerDeadline_{};
};

}  // namespace

int64_t parseInt64Query(std::string_view text, int64_t def) {
  return base::ParseInt64(base::TrimSpace(text)).value_or(def);
}

int64_t parseIntQuery(std::string_view text, int64_t def) { return parseInt64Query(text, def); }

Reply handleEvents(Request& r, std::string_view ownerPub, const EventRouteDeps& deps) {
  if (r.method != "GET") return methodNotAllowed();
  const Identity* caller = identityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) return unauthorized("owner_pub_mismatch");

  auto poll = std::make_shared<EventPoll>(deps, std::string(ownerPub));
  Response& head = poll->head();
  head.headers.Set("Cache-Control", "private, no-store");
  head.headers.Set("Access-Control-Expose-Headers", "Server-Timing");
  if (auto d = authDurationFromContext(r.ctx)) appendServerTiming(head, "auth", *d);
  if (deps.events == nullptr) return poll->finish(internalError());

  const std::string cursorText(config::TrimSpace(r.QueryValue("cursor")));
  const std::string syncText(config::TrimSpace(r.QueryValue("sync")));
  int64_t cursor = parseInt64Query(cursorText, 0);
  const int64_t limit =
      std::clamp<int64_t>(parseIntQuery(r.QueryValue("limit"), kEventListDefaultLimit), 1, kEventsMaxLimit);
  const int64_t waitSeconds = std::clamp<int64_t>(parseIntQuery(r.QueryValue("wait"), 0), 0, kEventsMaxWaitSeconds);

  if (cursorText.empty() && syncText == "latest") {
    const Steady::time_point start = Steady::now();
    auto current = deps.events->currentCursor(r.ctx, ownerPub);
    poll->stage("events_cursor", start);
    if (!current) return poll->finish(storeFailure(current.error()));
    cursor = *current;
    if (waitSeconds == 0) return poll->empty(cursor);
  }
  return poll->start(r, cursor, static_cast<int>(limit), std::chrono::seconds(waitSeconds));
}

}  // namespace qel::messaging
