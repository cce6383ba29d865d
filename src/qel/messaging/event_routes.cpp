#include "qel/messaging/event_routes.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <boost/json/object.hpp>

#include "qel/base/diagnostics.hpp"
#include "qel/base/http/answer_budget.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/text.hpp"
#include "qel/config/env.hpp"

namespace qel::messaging {
namespace {

using base::http::AppendServerTiming;
using base::http::AuthDurationFromContext;
using base::http::Identity;
using base::http::IdentityFromContext;
using base::http::InternalError;
using base::http::MethodNotAllowed;
using base::http::Park;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using base::http::StoreFailure;
using base::http::Unauthorized;
using base::http::WakeReason;
using base::http::WriteJSON;
using Steady = std::chrono::steady_clock;

bool IsDMKind(std::string_view kind) { return kind == "dm" || kind == "dm_message"; }

bool IsFriendControlKind(std::string_view kind) {
  return kind == "friend_request" || kind == "friend_cancel" || kind == "friend_reject" || kind == "friend_receipt";
}

// The data member as a text, when it is a JSON string.
std::optional<std::string> StringMember(const RelayEvent& ev, const std::string& name) {
  auto it = ev.Data.find(name);
  if (it == ev.Data.end()) return std::nullopt;
  const std::string& raw = it->second.text;
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  base::JsonReader reader(raw);
  std::string out;
  if (!reader.ReadString(out)) return std::nullopt;
  return out;
}

// Up to this many messages (about 1 MiB each at most) are loaded before the
// page asks the answer budget; more are sized by the database first.
constexpr size_t kMessagesLoadedUngated = 16;

// The answer's frame: {"type":"ok","items":[<events>],"nextCursor":N}.
constexpr std::string_view kPageHead = "{\"type\":\"ok\",\"items\":[";
constexpr std::string_view kPageCursor = "],\"nextCursor\":";

// What a loaded message is written as: its texts escaped as the encoder
// writes them (a ciphertext of `<` is six times its size), and room for the
// names and numbers.
size_t MessageBytes(const DMMessage& m) {
  const DMPayload& p = m.Payload;
  size_t n = 256;
  for (std::string_view text :
       {std::string_view(m.ID), std::string_view(m.MessageID), std::string_view(m.FromPub), std::string_view(m.ToPub),
        std::string_view(p.Ciphertext), std::string_view(p.IV), std::string_view(p.Sender),
        std::string_view(p.MessageId), std::string_view(p.Signature), std::string_view(p.SigAlg)})
    n += base::http::EncodedJSONStringBytes(text);
  return n;
}

size_t LoadedBytes(const std::map<std::string, DMMessage>& messages) {
  size_t n = 0;
  for (const auto& [id, m] : messages) n += MessageBytes(m);
  return n;
}

// A first guess of the body, so that it grows by few copies.
size_t PageBytes(const std::vector<RelayEvent>& events, const std::map<std::string, DMMessage>& messages) {
  size_t n = kPageHead.size() + kPageCursor.size() + 32 + LoadedBytes(messages);
  for (const auto& ev : events) {
    n += 96 + ev.Kind.size() + ev.Scope.size();
    for (const auto& [name, value] : ev.Data) n += name.size() + value.text.size() + 4;
  }
  return n;
}

// For each event: whether no later event names the same message.
std::vector<bool> LastUseOfMessages(const std::vector<RelayEvent>& events) {
  std::vector<bool> last(events.size(), false);
  std::set<std::string, std::less<>> seen;
  for (size_t i = events.size(); i-- > 0;) {
    if (!IsDMKind(events[i].Kind)) continue;
    if (auto id = StringMember(events[i], "id")) last[i] = seen.insert(std::move(*id)).second;
  }
  return last;
}

// One long-poll from its first read to its answer. Continuations of one
// request run one at a time, so the state needs no lock.
class EventPoll : public std::enable_shared_from_this<EventPoll> {
 public:
  // owner must outlive the handler's call; a waiting poll then reads the
  // registry's copy of it.
  EventPoll(const EventRouteDeps& deps, std::string_view owner) : deps_(deps), owner_(owner) {}
  ~EventPoll() { Unregister(); }

  enum Stage { kAuth, kCursor, kWait, kPayload, kStages };

  void stage(Stage s, std::chrono::nanoseconds d) {
    stageUs_[s] = static_cast<int32_t>(
        std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0, INT32_MAX));
  }
  void stage(Stage s, Steady::time_point start) { stage(s, Steady::now() - start); }

  // The answer with the poll's header fields. They are written only here: a
  // parked poll keeps its stage times as numbers, not as header text.
  Response finish(Response resp) const {
    static constexpr std::array<std::string_view, kStages> kNames{"auth", "events_cursor", "events_wait",
                                                                  "events_payload"};
    resp.headers.Add("Cache-Control", "private, no-store");
    resp.headers.Add("Access-Control-Expose-Headers", "Server-Timing");
    for (int s = 0; s < kStages; ++s) {
      if (stageUs_[s] >= 0) AppendServerTiming(resp, kNames[s], std::chrono::microseconds(stageUs_[s]));
    }
    return resp;
  }

  Response empty(int64_t cursor) const { return finish(WriteJSON(200, EventListResponse{"ok", {}, cursor})); }

  Reply Start(Request& r, int64_t after, int limit, std::chrono::seconds wait) {
    after_ = after;
    limit_ = limit;
    waitSeconds_ = static_cast<int32_t>(wait.count());
    waitStart_ = Steady::now();
    if (waitSeconds_ > 0) {
      owner_ = deps_.events->AddWaiter(owner_, waiter_);
      registered_ = true;
    }
    auto page = deps_.events->ListAfter(WaitContext(r), owner_, after_, limit_);
    if (!page || !page->events.empty() || waitSeconds_ <= 0) return done(r, std::move(page), false);
    return park();
  }

 private:
  std::chrono::seconds wait() const { return std::chrono::seconds(waitSeconds_); }

  Reply park() {
    auto self = shared_from_this();
    // The watch is started while the park, and with it self, is held: a
    // plain pointer fits in the function without an allocation. It hands
    // back no handle: the continuation always runs and takes the wake (or
    // parks again, which re-arms it, or removes the waiter), and a wake that
    // fires after the park ended finds it stale and does nothing.
    return Reply::Wait(Park{
        [poll = this](std::function<void()> wake) -> std::shared_ptr<void> {
          poll->deps_.events->ArmWaiter(poll->waiter_, std::move(wake));
          return nullptr;
        },
        waitStart_ + wait(),
        [self](Request& r, WakeReason why) { return self->Resume(r, why); },
    });
  }

  Reply Resume(Request& r, WakeReason why) {
    switch (why) {
      case WakeReason::kCanceled: return done(r, EventPage{}, true);
      case WakeReason::kTimeout:
        // The final read: its result is the answer, events or not.
        return done(r, deps_.events->ListAfter(WaitContext(r), owner_, after_, limit_), false);
      case WakeReason::kWoken: {
        deps_.events->TakeWake(waiter_);
        auto page = deps_.events->ListAfter(WaitContext(r), owner_, after_, limit_);
        if (!page || !page->events.empty()) return done(r, std::move(page), false);
        return park();  // same deadline: a wake never extends the wait
      }
    }
    return done(r, EventPage{}, true);
  }

  void Unregister() {
    if (!registered_) return;
    deps_.events->RemoveWaiter(owner_, waiter_);
    registered_ = false;
  }

  // The wait context is the request's, ending wait + 2 s after the start;
  // every read of the poll runs on it.
  base::Context WaitContext(const Request& r) const {
    if (waitSeconds_ <= 0) return r.ctx;
    return r.ctx.WithDeadline(waitStart_ + wait() + kEventsWaitGrace);
  }
  bool WaitContextEnded(const Request& r) const {
    if (r.ctx.Done()) return true;
    return waitSeconds_ > 0 && Steady::now() >= waitStart_ + wait() + kEventsWaitGrace;
  }

  Response done(Request& r, base::Result<EventPage> page, bool contextEnded) {
    const std::string owner(owner_);  // the registry's copy goes with the waiter
    Unregister();
    stage(kWait, waitStart_);
    if (contextEnded) return empty(after_);
    if (!page) return WaitContextEnded(r) ? empty(after_) : finish(StoreFailure(page.error()));

    std::vector<RelayEvent>& events = page->events;
    if (base::DiagnosticsEnabled()) {
      for (const auto& ev : events) {
        if (!IsDMKind(ev.Kind)) continue;
        if (auto id = StringMember(ev, "messageId")) {
          base::DiagnosticFields f;
          f["messageId"] = *id;
          f["cursor"] = ev.Cursor;
          base::Diagnostic("message_event_ready", f);
        }
      }
    }

    const Steady::time_point payloadStart = Steady::now();
    std::vector<std::string> messageIDs;
    std::vector<std::string> envelopeIDs;
    for (const auto& ev : events) {
      if (IsDMKind(ev.Kind)) {
        if (auto id = StringMember(ev, "id"); id && !id->empty()) messageIDs.push_back(std::move(*id));
      } else if (IsFriendControlKind(ev.Kind)) {
        if (auto id = StringMember(ev, "envelopeId"); id && !id->empty()) envelopeIDs.push_back(std::move(*id));
      }
    }
    // A page of many messages waits for its share of the answer budget
    // before it loads them, sized by what the database stores; a smaller
    // one, and what a page holds beyond its estimate, waits after.
    std::vector<base::http::AnswerBudget::Lease> leases;
    size_t leased = 0;
    if (messageIDs.size() > kMessagesLoadedUngated && deps_.dms != nullptr) {
      auto stored = deps_.events->StoredMessageBytes(r.ctx, owner, messageIDs);
      if (!stored) return finish(StoreFailure(stored.error()));
      leased = 2 * static_cast<size_t>(*stored);
      auto lease = deps_.budget().Acquire(r.ctx, leased);
      if (!lease) return finish(base::http::AnswerBudgetExhausted());
      leases.push_back(std::move(*lease));
    }
    std::map<std::string, DMMessage> messages;
    if (!messageIDs.empty() && deps_.dms != nullptr) {
      auto loaded = deps_.dms->EventItems(r.ctx, owner, messageIDs);
      if (!loaded) return finish(StoreFailure(loaded.error()));
      messages = std::move(*loaded);
    }
    std::map<std::string, FriendControlEventItems::Item> controls;
    if (!envelopeIDs.empty() && deps_.friendControls != nullptr) {
      auto loaded = deps_.friendControls->EventItems(r.ctx, owner, envelopeIDs);
      if (!loaded) return finish(StoreFailure(loaded.error()));
      controls = std::move(*loaded);
    }
    // The loaded messages and the body are held at once.
    const size_t held = 2 * LoadedBytes(messages);
    if (leases.empty()) {
      auto lease = deps_.budget().Acquire(r.ctx, held);
      if (!lease) return finish(base::http::AnswerBudgetExhausted());
      leases.push_back(std::move(*lease));
    } else if (held > leased) {
      auto more = deps_.budget().Acquire(r.ctx, held - leased, leases.front());
      if (!more) return finish(base::http::AnswerBudgetExhausted());
      leases.push_back(std::move(*more));
    }
    // The answer is written event by event into one body, and each loaded
    // message goes as soon as its last event is written: the page is held
    // about once, not once as items, again as events and again as the body.
    std::vector<bool> lastUse = LastUseOfMessages(events);
    base::JsonEncoder enc;
    enc.out.reserve(PageBytes(events, messages));
    enc.out.append(kPageHead);
    for (size_t i = 0; i < events.size(); ++i) {
      RelayEvent& ev = events[i];
      if (IsDMKind(ev.Kind)) {
        if (auto id = StringMember(ev, "id")) {
          if (auto it = messages.find(*id); it != messages.end()) {
            auto item = base::EncodeJSON(it->second);
            if (!item) return finish(InternalError());
            ev.Data.insert_or_assign("item", base::RawJSON{std::move(*item)});
            if (lastUse[i]) messages.erase(it);
          }
        }
      } else if (auto id = StringMember(ev, "envelopeId")) {
        auto it = controls.find(*id);
        if (it != controls.end() && it->second.kind == ev.Kind)
          ev.Data.insert_or_assign("meshControl", it->second.json);
      }
      if (i > 0) enc.out.push_back(',');
      if (!base::json_detail::Encode(enc, ev)) return finish(InternalError());
      ev.Data.clear();
    }
    enc.out.append(kPageCursor);
    base::AppendJSONInt(enc.out, page->nextCursor);
    enc.out.append("}\n");
    stage(kPayload, payloadStart);
    Response out;
    out.headers.Set("Content-Type", base::http::kJSONContentType);
    out.body = std::move(enc.out);
    base::http::HoldWhileWritten(out, std::make_shared<const decltype(leases)>(std::move(leases)));
    return finish(std::move(out));
  }

  // Held by every parked poll: kept small.
  EventRouteDeps deps_;
  std::string_view owner_;
  EventWaiter waiter_;
  int64_t after_ = 0;
  Steady::time_point waitStart_{};
  std::array<int32_t, kStages> stageUs_{-1, -1, -1, -1};  // microseconds; -1: not run
  int32_t limit_ = kEventListDefaultLimit;
  int32_t waitSeconds_ = 0;
  bool registered_ = false;
};

}  // namespace

int64_t ParseInt64Query(std::string_view text, int64_t def) {
  return base::ParseInt64(base::TrimSpace(text)).value_or(def);
}

int64_t ParseIntQuery(std::string_view text, int64_t def) { return ParseInt64Query(text, def); }

Reply HandleEvents(Request& r, std::string_view ownerPub, const EventRouteDeps& deps) {
  if (r.method != "GET") return MethodNotAllowed();
  const Identity* caller = IdentityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) return Unauthorized("owner_pub_mismatch");

  auto poll = std::make_shared<EventPoll>(deps, ownerPub);
  if (auto d = AuthDurationFromContext(r.ctx)) poll->stage(EventPoll::kAuth, *d);
  if (deps.events == nullptr) return poll->finish(InternalError());

  const std::string cursorText(config::TrimSpace(r.QueryValue("cursor")));
  const std::string syncText(config::TrimSpace(r.QueryValue("sync")));
  int64_t cursor = ParseInt64Query(cursorText, 0);
  const int64_t limit =
      std::clamp<int64_t>(ParseIntQuery(r.QueryValue("limit"), kEventListDefaultLimit), 1, kEventsMaxLimit);
  const int64_t waitSeconds = std::clamp<int64_t>(ParseIntQuery(r.QueryValue("wait"), 0), 0, kEventsMaxWaitSeconds);

  if (cursorText.empty() && syncText == "latest") {
    const Steady::time_point start = Steady::now();
    auto current = deps.events->CurrentCursor(r.ctx, ownerPub);
    poll->stage(EventPoll::kCursor, start);
    if (!current) return poll->finish(StoreFailure(current.error()));
    cursor = *current;
    if (waitSeconds == 0) return poll->empty(cursor);
  }
  return poll->Start(r, cursor, static_cast<int>(limit), std::chrono::seconds(waitSeconds));
}

}  // namespace qel::messaging
