// The client delivery routes of a group: submitting a message through the
// ingress (POST messages), the device's sync page and acknowledgements at
// this Inbox (GET sync, POST acks), and the Home's backfill of sync gaps
// (GET messages).

#include "qel/groupv2/routes/group_v2_client_routes.hpp"

#include <algorithm>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/text.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/routes/group_v2_application_problems.hpp"
#include "qel/groupv2/routes/group_v2_home_wait.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/mesh/dht/group_records.hpp"

namespace qel::groupv2 {

using base::http::ProblemReply;
using base::http::Reply;
using base::http::Request;
using base::http::Response;

namespace {

// Body limits bound what a request may send, answer limits what is written back. Only the sync
// route trims its content to meet its answer limit; the others hand the limit to the bounded
// writer.
constexpr size_t kSubmissionBodyLimit = 256 * kKiB;
constexpr size_t kSubmissionAnswerLimit = 64 * kKiB;
constexpr size_t kAckBodyLimit = 128 * kKiB;
constexpr size_t kAckAnswerLimit = 64 * kKiB;
constexpr size_t kPageAnswerLimit = 8 * kMiB;
// 2^53 - 1, the largest integer up to which a JSON number read as a double stays exact.
constexpr uint64_t kMaxSafeInteger = 9007199254740991;
constexpr int kMaxPageLimit = 50;
// Counts sequence numbers with both ends included, so a full span fits in one page of the greatest
// size.
constexpr uint64_t kMaxBackfillSpan = 50;

Response InboxUnavailable() {
  return ProblemReply(404, "group_unavailable", "The Group V2 Inbox role is not available on this server.");
}
Response BackfillUnavailable() {
  return ProblemReply(404, "group_unavailable", "Group V2 Home application backfill is unavailable on this relay.");
}
Response InvalidIngressState() {
  return ProblemReply(503, "group_ingress_unavailable", "The Group ingress returned an invalid durable state.", 1000);
}

// Every key of the query is one of `allowed` and none repeats.
bool QueryKeysOnce(const Request& r, std::initializer_list<std::string_view> allowed) {
  std::set<std::string> seen;
  for (const auto& [name, value] : r.QueryParams()) {
    // The insert reports false for a key already seen, so "limit=1&limit=2" is refused instead of
    // one value being picked silently.
    if (std::ranges::find(allowed, name) == allowed.end() || !seen.insert(name).second) return false;
  }
  return true;
}

// Absent or empty: the default page of 50.
std::optional<int> PageLimit(std::string_view text) {
  if (text.empty()) return kMaxPageLimit;
  // Text that is not a number and a number outside 1 to 50 both give nullopt; an oversized limit
  // is refused, not clamped.
  auto v = base::ParseInt64(text);
  if (!v || *v < 1 || *v > kMaxPageLimit) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<uint64_t> SafeUint(std::string_view text) {
  auto v = base::ParseUint64(text);
  if (!v || *v > kMaxSafeInteger) return std::nullopt;
  return v;
}

struct SyncQuery {
  uint64_t afterSeq = 0;
  int limit = kMaxPageLimit;
};

// Returns either the parsed query or the finished 400 answer. Unknown and repeated keys are
// refused first, so the single-value lookups that follow are unambiguous.
std::expected<SyncQuery, Response> ParseGroupInboxSyncQuery(const Request& r) {
  auto refuse = [](std::string_view message) {
    return std::unexpected(ProblemReply(400, "invalid_group_sync_query", message));
  };
  if (!QueryKeysOnce(r, {"afterSeq", "limit"})) return refuse("The Group Inbox sync query is invalid.");
  const std::string after = r.QueryValue("afterSeq");
  // An empty value counts as missing. To read from the start a client must send afterSeq=0
  // explicitly, which is accepted.
  if (after.empty()) return refuse("afterSeq is required.");
  SyncQuery q;
  auto seq = SafeUint(after);
  if (!seq) return refuse("afterSeq must be a JSON-safe integer.");
  q.afterSeq = *seq;
  auto limit = PageLimit(r.QueryValue("limit"));
  if (!limit) return refuse("limit must be between 1 and 50.");
  q.limit = *limit;
  return q;
}

struct BackfillQuery {
  uint64_t startSeq = 0;
  uint64_t endSeq = 0;
  int limit = kMaxPageLimit;
};

std::expected<BackfillQuery, Response> ParseGroupApplicationBackfillQuery(const Request& r) {
  auto refuse = [](std::string_view message) {
    return std::unexpected(ProblemReply(400, "invalid_group_backfill_query", message));
  };
  if (!QueryKeysOnce(r, {"startSeq", "endSeq", "limit"})) {
    return refuse("The Group application backfill query is invalid.");
  }
  const std::string startText = r.QueryValue("startSeq"), endText = r.QueryValue("endSeq");
  if (startText.empty() || endText.empty()) return refuse("startSeq and endSeq are required.");
  auto start = SafeUint(startText), end = SafeUint(endText);
  // Both ends are included and numbering starts at 1: 1 to 50 has a difference of 49 and passes, 1
  // to 51 has 50 and is refused. The start > end test must come before the subtraction, which
  // would wrap around on unsigned values.
  if (!start || !end || *start < 1 || *start > *end || *end - *start >= kMaxBackfillSpan) {
    return refuse("The Group application backfill sequence range is invalid.");
  }
  auto limit = PageLimit(r.QueryValue("limit"));
  if (!limit) return refuse("limit must be between 1 and 50.");
  return BackfillQuery{*start, *end, *limit};
}

// A value that cannot be encoded reports SIZE_MAX, so it never counts as fitting.
size_t EncodedSize(const auto& value) {
  auto encoded = base::EncodeJSON(value);
  return encoded ? encoded->size() : SIZE_MAX;
}

// How many of the leading entries, joined by commas, fit in `room` bytes.
struct ListFit {
  size_t count = 0;
  // Includes the commas between the entries but not the brackets around the list.
  size_t bytes = 0;
};
// Takes a prefix and stops at the first entry that does not fit, even if a later one would, so the
// order has no holes. With sizes 10, 20 and 30 and room for 31, the first takes 10 and the second
// 21 with its comma; the result is 2 entries and 31 bytes.
ListFit FitList(const std::vector<size_t>& sizes, size_t room) {
  ListFit fit;
  for (size_t s : sizes) {
    const size_t add = s + (fit.count ? 1 : 0);
    // SIZE_MAX is tested by itself because adding a comma to it would wrap to zero and seem to
    // fit.
    if (s == SIZE_MAX || fit.bytes + add > room) break;
    fit.bytes += add;
    ++fit.count;
  }
  return fit;
}

std::vector<size_t> DeliverySizes(const std::vector<GroupInboxApplicationDelivery>& list) {
  std::vector<size_t> out;
  out.reserve(list.size());
  for (const auto& d : list) out.push_back(EncodedSize(d));
  return out;
}

// Runs after the caller's session, group id and device have been checked. The device id comes from
// the session and not from the body, so a device acknowledges only under its own id.
Response HandleAcks(const GroupV2Routes& routes, Request& r, std::string_view ownerPub, std::string_view groupId,
                    const std::string& deviceId) {
  GroupV2Runtime* runtime = routes.options().runtime;
  if (!runtime || !runtime->inboxLifecycle()) return InboxUnavailable();
  groupDeliveryAckRequestV1 req;
  if (auto problem = DecodeGroupV2Request(r, kAckBodyLimit, req)) return std::move(*problem);
  // An empty list is refused here, before the inbox is asked to do anything.
  if (req.version != 1 || req.items.empty()) {
    return ProblemReply(400, "invalid_group_ack", "The Group delivery ACK wrapper is invalid.");
  }
  auto acked =
      runtime->inboxLifecycle()->AcknowledgeDevice(r.ctx, ownerPub, deviceId, groupId, req.items, routes.Now());
  // The store wakes the settlement dispatcher once the acknowledgement has
  // committed.
  if (!acked) return WriteGroupInboxLifecycleProblem(acked.error());
  return WriteBoundedGroupV2JSON(200, *acked, kAckAnswerLimit);
}

Response HandleSync(const GroupV2Routes& routes, Request& r, std::string_view ownerPub, std::string_view groupId,
                    const std::string& deviceId) {
  // The role check precedes the query check, so a server without the inbox answers 404 even to a
  // malformed query.
  GroupV2Runtime* runtime = routes.options().runtime;
  if (!runtime || !runtime->inboxLifecycle()) return InboxUnavailable();
  auto q = ParseGroupInboxSyncQuery(r);
  if (!q) return std::move(q.error());
  auto page =
      runtime->inboxLifecycle()->SyncDevice(r.ctx, ownerPub, deviceId, groupId, q->afterSeq, q->limit, routes.Now());
  if (!page) return WriteGroupInboxLifecycleProblem(page.error());
  // Encoded once when it fits, as nearly every page does.
  if (auto encoded = base::EncodeJSON(*page); encoded && encoded->size() <= kPageAnswerLimit) {
    return WriteGroupV2Bytes(200, std::move(*encoded));
  }
  // Trims the page in place and reports false when no entry can be kept; answering with an empty
  // page then would give the client nothing to advance on.
  if (!FitGroupInboxSyncPage(*page, kPageAnswerLimit)) return GroupV2ResponseTooLarge();
  return WriteBoundedGroupV2JSON(200, *page, kPageAnswerLimit);
}

// A submission's checks before the ingress takes it: its body, or the
// answer.
std::expected<groupClientSubmissionV1, Response> OpenSubmission(const GroupV2Routes& routes, const Request& r) {
  GroupV2Runtime* runtime = routes.options().runtime;
  // A missing runtime or a flag that is off is a 404, since submission is not offered here. A
  // missing ingress, checked next, is a 503 with a delay, since it may come back. The body is
  // decoded only once both have passed.
  if (!runtime || !routes.Enabled(config::FlagGroupV2Enabled) || !routes.Enabled(config::FlagGroupV2DeliveryEnabled)) {
    return std::unexpected(
        ProblemReply(404, "group_unavailable", "New Group V2 submission is disabled on this relay."));
  }
  if (!runtime->ingress()) {
    return std::unexpected(
        ProblemReply(503, "group_ingress_unavailable", "Durable Group V2 ingress dispatch is unavailable.", 1000));
  }
  groupClientSubmissionV1 submission;
  if (auto problem = DecodeGroupV2Request(r, kSubmissionBodyLimit, submission)) {
    return std::unexpected(std::move(*problem));
  }
  return submission;
}

Response TakeSubmission(const GroupV2Routes& routes, const Request& r, std::string_view ownerPub,
                        std::string_view groupId, const groupClientSubmissionV1& submission) {
  // Uses the runtime and its ingress without testing them, so OpenSubmission must have succeeded
  // first.
  auto submitted = routes.options().runtime->ingress()->Submit(r.ctx, ownerPub, groupId, submission);
  if (!submitted) return WriteGroupIngressProblem(submitted.error());
  return WriteGroupSubmissionAnswer(*submitted);
}

// Every client route below a group: a session of the path's owner and a
// valid group id.
CallerCheck OpenClientRoute(const Request& r, std::string_view ownerPub, std::string_view groupId) {
  auto caller = RequireGroupV2UserSession(r, ownerPub);
  // The key is computed only to see whether the group id yields one; its value is dropped. The
  // session is checked first, so a caller without one learns nothing about the id.
  if (caller && !mesh::dht::GroupRelaySetKey(groupId)) {
    return std::unexpected(ProblemReply(400, "invalid_group_id", "The Group V2 groupId is invalid."));
  }
  return caller;
}

Response HandleGroupV2ApplicationBackfill(const GroupV2Routes& routes, Request& r, std::string_view ownerPub,
                                          std::string_view groupId, const std::string& deviceId) {
  GroupV2Runtime* runtime = routes.options().runtime;
  if (!runtime || !runtime->applications() || !runtime->controls() || !routes.Enabled(config::FlagGroupV2Enabled) ||
      !routes.Enabled(config::FlagGroupV2DeliveryEnabled)) {
    return BackfillUnavailable();
  }
  // Membership is settled before the query is read. An absent projection and an inactive one get
  // the same 403, so the answer does not tell them apart.
  auto member = runtime->controls()->GetMemberProjection(r.ctx, groupId, ownerPub);
  if (!member || !member->active) {
    return ProblemReply(403, "group_state_unauthorized",
                        "Only active group members can read Group V2 application backfill.");
  }
  auto q = ParseGroupApplicationBackfillQuery(r);
  if (!q) return std::move(q.error());
  auto page = runtime->applications()->List(r.ctx, groupId, q->startSeq, q->endSeq, q->limit);
  if (!page) return WriteGroupApplicationProblem(page.error());
  // Asked for the whole requested range, not just the part covered by the page's items, which the
  // limit may have cut short.
  auto controls = runtime->controls()->ListControlGroupSequences(r.ctx, groupId, q->startSeq, q->endSeq);
  if (!controls) return WriteGroupApplicationProblem(controls.error());

  groupApplicationBackfillResultV1 body;
  body.groupId = std::string(groupId);
  body.deviceId = deviceId;
  body.startSeq = q->startSeq;
  body.endSeq = q->endSeq;
  body.items.reserve(page->items.size());
  for (auto& stored : page->items) {
    // The id is built from the group and sequence number alone, as in "home-backfill:G:7" for
    // group G, so reading the same message again gives the same id. The envelope is moved out of
    // the page, which must not be used for its items afterwards.
    body.items.push_back(
        {fmt::format("home-backfill:{}:{}", groupId, stored.groupSeq), stored.groupSeq, std::move(stored.envelope)});
  }
  body.controlGroupSeqs = std::move(*controls);
  body.hasMore = page->hasMore;
  body.generatedAt = mesh::UnixMilli(routes.Now());
  return WriteBoundedGroupV2JSON(200, body, kPageAnswerLimit);
}

}  // namespace

Response WriteGroupSubmissionAnswer(const GroupIngressSubmissionResult& result) {
  // Exactly one of the two results must be set. The comparison is true when both are present or
  // both absent, and either case is answered as an invalid state.
  if (result.durable.has_value() == result.queued.has_value()) return InvalidIngressState();
  if (result.durable) return WriteBoundedGroupV2JSON(200, *result.durable, kSubmissionAnswerLimit);
  Response w = WriteBoundedGroupV2JSON(202, *result.queued, kSubmissionAnswerLimit);
  // The header is added only if the writer kept the 202; an answer it replaced with another status
  // must not pick up the queue's retry hint.
  if (w.status == 202) {
    // The header counts whole seconds: 2500 ms gives 2, and 400 ms divides to 0 and is raised to
    // 1.
    w.headers.Set("Retry-After", std::to_string(std::max<int64_t>(1, result.queued->retryAfterMs / 1000)));
  }
  return w;
}

// Shrinks a sync page until its encoding fits the limit, working from the sizes of its parts
// instead of encoding again after each cut. Items have first claim on the room and
// pendingBeforeCursor gets what is left. True means the page can be sent, possibly shortened;
// false means no entry is left to send.
bool FitGroupInboxSyncPage(GroupInboxSyncResult& page, size_t limit) {
  if (EncodedSize(page) <= limit) return true;
  const std::vector<size_t> itemSizes = DeliverySizes(page.items);
  const std::vector<size_t> beforeSizes = DeliverySizes(page.pendingBeforeCursor);

  // A copy with both lists emptied, whose encoded size is the fixed cost around the entries.
  GroupInboxSyncResult frame = page;
  frame.items.clear();
  frame.pendingBeforeCursor.clear();
  size_t used = EncodedSize(frame);
  // The guard keeps the unsigned subtraction from wrapping when the frame alone already exceeds
  // the limit. In that case the room is zero and no entry fits.
  ListFit items = FitList(itemSizes, used < limit ? limit - used : 0);
  if (items.count < page.items.size()) {
    // Cut among the items: the page ends at the last one kept, and a gap
    // beyond it is found again from the new cursor. nextAfterSeq is sized
    // at its largest candidate, so the sum never falls short.
    frame.gaps.clear();
    frame.homeBackfillPending = false;
    frame.hasMore = true;
    frame.nextAfterSeq = page.items.back().groupSeq;
    used = EncodedSize(frame);
    // Fitted again because the cut changes the frame's own size: the gaps are gone, while
    // nextAfterSeq and hasMore may have a different length.
    items = FitList(itemSizes, used < limit ? limit - used : 0);
    // Nothing has been written to the page up to this point, so a refusal here leaves it as it
    // was.
    if (items.count == 0) return false;
    page.items.resize(items.count);
    // Must follow the resize, so that the cursor names the last item actually sent. If it still
    // named a dropped item, the next sync would start beyond that item and skip it.
    page.nextAfterSeq = page.items.back().groupSeq;
    page.gaps.clear();
    page.homeBackfillPending = false;
    page.hasMore = true;
  }
  used += items.bytes;

  // 25 bytes for the list's name, brackets and leading comma, reserved apart from its entries so
  // that the sum holds even if an empty list is left out of the encoded frame.
  constexpr size_t kBeforeMember = std::string_view(R"(,"pendingBeforeCursor":[])").size();
  ListFit before;
  if (!page.pendingBeforeCursor.empty() && used + kBeforeMember < limit) {
    before = FitList(beforeSizes, limit - used - kBeforeMember);
  }
  // Keeps the leading entries that fit; with no room the count is zero and the list is emptied.
  page.pendingBeforeCursor.resize(before.count);
  return !page.items.empty() || !page.pendingBeforeCursor.empty();
}

Reply GroupV2Routes::HandleGroupV2ClientRoute(Request& r, std::string_view ownerPub, std::string_view groupId,
                                              std::string_view sub, bool mayWait) const {
  // The same checks in the same order as below, then perhaps a wait.
  if (mayWait && sub == "messages" && r.method == "POST") return HandleGroupV2ClientSubmission(r, ownerPub, groupId);
  // The checks sit in a lambda so that each early return still passes through
  // PrepareGroupV2Response below.
  Response w = [&]() -> Response {
    auto caller = OpenClientRoute(r, ownerPub, groupId);
    if (!caller) return std::move(caller.error());
    const bool messages = sub == "messages";
    // Submission is handled before the device check, so it needs only the owner's session; the
    // other routes also need a device session.
    if (messages && r.method == "POST") {
      auto submission = OpenSubmission(*this, r);
      if (!submission) return std::move(submission.error());
      return TakeSubmission(*this, r, ownerPub, groupId, *submission);
    }
    const bool served = (sub == "acks" && r.method == "POST") || (sub == "sync" && r.method == "GET") ||
                        (messages && r.method == "GET");
    // An unserved method is answered before the device session is looked at, and a sub-path other
    // than "acks" or "sync" gets the methods of the messages route.
    if (!served) return GroupV2MethodNotAllowed(sub == "acks" ? "POST" : sub == "sync" ? "GET" : "GET, POST");
    auto device = RequireGroupV2DeviceSession(r, *caller);
    if (!device) return std::move(device.error());
    if (sub == "acks") return HandleAcks(*this, r, ownerPub, groupId, *device);
    if (sub == "sync") return HandleSync(*this, r, ownerPub, groupId, *device);
    // Only a GET of messages can reach this line, since the served test and the two rows above
    // have taken the rest.
    return HandleGroupV2ApplicationBackfill(*this, r, ownerPub, groupId, *device);
  }();
  PrepareGroupV2Response(w);
  return w;
}

// The waiting form of the submission route. All refusals are settled at once, and only an accepted
// submission goes on to the wait; the body has been decoded by then and is kept for the
// continuation.
Reply GroupV2Routes::HandleGroupV2ClientSubmission(Request& r, std::string_view ownerPub,
                                                   std::string_view groupId) const {
  // Shared ownership lets the continuation hold the decoded body after this function has returned.
  // The owner and group id are copied into strings for the same reason, as their views may not
  // last that long.
  auto submission = std::make_shared<groupClientSubmissionV1>();
  std::optional<Response> refused = [&]() -> std::optional<Response> {
    if (auto caller = OpenClientRoute(r, ownerPub, groupId); !caller) return std::move(caller.error());
    auto opened = OpenSubmission(*this, r);
    if (!opened) return std::move(opened.error());
    *submission = std::move(*opened);
    return std::nullopt;
  }();
  // Past this block OpenSubmission has succeeded, so the runtime used for the wait is known to be
  // set.
  if (refused) {
    PrepareGroupV2Response(*refused);
    return std::move(*refused);
  }
  // The wait is this relay's as the group's Home; elsewhere it never lags.
  return AfterGroupDeliveryWait(
      o_.runtime->homeIntake(), r, std::string(groupId),
      [this, owner = std::string(ownerPub), group = std::string(groupId), submission](Request& r) {
        // Uses the request handed to the continuation, not the one from the outer call. The routes
        // object is captured by plain pointer and must outlive any wait.
        Response w = TakeSubmission(*this, r, owner, group, *submission);
        PrepareGroupV2Response(w);
        return w;
      });
}

}  // namespace qel::groupv2
