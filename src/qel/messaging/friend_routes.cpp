/*
 * Serves an owner's friend requests and receipts: listing them and deleting single ones.
 * HandleFriend checks the caller, turns away POST and asks for admission, then passes the
 * remaining path segments to the handler for requests or receipts. Those handlers choose an action
 * by segment count and method, and turn store results into replies. A successful delete is
 * followed by an event in the owner's log, whose outcome does not change the reply.
 */
#include "qel/messaging/friend_routes.hpp"

#include <algorithm>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/text.hpp"
#include "qel/config/env.hpp"

namespace qel::messaging {
namespace {

using base::http::BadRequest;
using base::http::Identity;
using base::http::IdentityFromContext;
using base::http::MethodNotAllowed;
using base::http::NotFoundJSON;
using base::http::Request;
using base::http::Response;
using base::http::StoreFailure;
using base::http::Unauthorized;
using base::http::WriteJSON;

// 1 MiB (1024 * 1024). It is both the upper bound of the reported size and the answer for a length
// too large to parse.
constexpr int64_t kMaxSocialBodyBytes = 1048576;

template <class T>
struct ListResponse {
  std::string Type = "ok";
  // Unset and empty differ on the wire: unset is written as null, an empty vector would be written
  // as []. listResponse leaves it unset for an empty result.
  std::optional<std::vector<T>> Items;  // null when there are no rows
};
using FriendIncomingListResponse = ListResponse<FriendRequest>;
using FriendOutgoingListResponse = ListResponse<FriendOutgoing>;
using FriendReceiptListResponse = ListResponse<FriendReceipt>;
QEL_JSON(FriendIncomingListResponse, (Type, Name("type")), (Items, Name("items")))
QEL_JSON(FriendOutgoingListResponse, (Type, Name("type")), (Items, Name("items")))
QEL_JSON(FriendReceiptListResponse, (Type, Name("type")), (Items, Name("items")))

struct FriendDeleteResponse {
  std::string Type = "ok";
  std::string Message = "deleted";
};
QEL_JSON(FriendDeleteResponse, (Type, Name("type")), (Message, Name("message")))

struct FriendRequestDeletedEvent {
  // Holds the path segment, which is incoming or outgoing by the time the event is built.
  std::string direction;
  std::string requestId;
  std::string status = "deleted";
};
QEL_JSON(FriendRequestDeletedEvent, direction, requestId, status)

struct FriendReceiptDeletedEvent {
  std::string receiptId;
  std::string status = "deleted";
};
QEL_JSON(FriendReceiptDeletedEvent, receiptId, status)

// A failed read is never an empty list.
template <class T>
Response listResponse(base::Result<std::vector<T>> items) {
  // The error is checked first because the result may be dereferenced only on success.
  if (!items) return StoreFailure(items.error());
  if (items->empty()) return WriteJSON(200, ListResponse<T>{});
  return WriteJSON(200, ListResponse<T>{"ok", std::optional<std::vector<T>>(std::move(*items))});
}

// Publication errors are not the client's concern: the row is gone either way.
template <class T>
void PublishEvent(EventPublisher* events, const base::Context& ctx, std::string_view owner, std::string_view kind,
                  const T& data) {
  // Without a publisher, or when the data cannot be encoded, the event is dropped and the caller
  // goes on to report the delete as done.
  if (events == nullptr) return;
  auto text = base::EncodeJSON(data);
  if (!text) return;
  (void)events->Publish(ctx, owner, kind, "", base::RawJSON{std::move(*text)});
}

// A request without an identity is nobody's, so it fails like a wrong owner. The keys are compared
// exactly, with no trimming or case folding.
bool CallerIsOwner(const Request& r, std::string_view ownerPub) {
  const Identity* caller = IdentityFromContext(r);
  return caller != nullptr && caller->pub == ownerPub;
}

}  // namespace

// Works from the declared length alone and reads no body. "512" gives 512 and "5000000" gives
// 1048576; a missing, malformed or negative length gives 0.
int64_t LegacySocialBodyBytes(const Request& r) {
  auto declared = r.headers.Find("Content-Length");
  if (!declared) return 0;
  std::string_view text = base::TrimSpace(*declared);
  // A length is digits only: a sign in front declares nothing.
  if (text.starts_with('+')) return 0;
  auto n = base::ParseInt64(text);
  // Digits beyond the 64-bit range still mean a very large body, so they count as the cap; without
  // this case they would fall through to 0. A negative value out of range does fall through.
  if (!n && n.error() == base::ParseIntError::kRange && !text.starts_with('-')) return kMaxSocialBodyBytes;
  if (!n || *n < 0) return 0;
  return std::min(*n, kMaxSocialBodyBytes);
}

// The order of the checks decides the reply: an empty path is 404 for everyone, a caller who is
// not the owner gets the owner mismatch even on POST, and the owner's POST gets 410 on whatever
// path follows, without reaching admission.
Response HandleFriend(const Request& r, std::string_view ownerPub, std::span<const std::string> segments,
                      const FriendStore& friends, EventPublisher* events, const base::http::SocialAdmission& admit) {
  if (segments.empty()) return NotFoundJSON();
  if (!CallerIsOwner(r, ownerPub)) return Unauthorized("owner_pub_mismatch");
  if (r.method == "POST")
    return base::http::ProblemReply(410, kFriendProtocolRemovedCode, kFriendProtocolRemovedMessage);
  // An empty admit means no admission check. Otherwise it runs before the path is examined
  // further, so requests that end in 404 or 405 pass through it too.
  if (admit) {
    std::vector<std::string> keys{"owner:" + std::string(ownerPub)};
    if (auto refused = admit(r, "legacy-friend", LegacySocialBodyBytes(r), keys)) return std::move(*refused);
  }
  // Drops the matched segment: requests, incoming, x1 is handed on as incoming, x1. The span still
  // views the caller's strings, so nothing is copied.
  if (segments[0] == "requests") return HandleFriendRequests(r, ownerPub, segments.subspan(1), friends, events);
  if (segments[0] == "receipts") return HandleFriendReceipts(r, ownerPub, segments.subspan(1), friends, events);
  return NotFoundJSON();
}

// One segment is a list, two are a single request: incoming alone is read with GET, incoming then
// x1 is removed with DELETE. An unknown direction is 404 whatever the method.
Response HandleFriendRequests(const Request& r, std::string_view ownerPub, std::span<const std::string> segments,
                              const FriendStore& friends, EventPublisher* events) {
  if (segments.empty()) return MethodNotAllowed();
  const std::string& direction = segments[0];
  bool incoming = direction == "incoming";
  if (!incoming && direction != "outgoing") return NotFoundJSON();
  if (segments.size() == 1) {
    if (r.method != "GET") return MethodNotAllowed();
    if (incoming) return listResponse(friends.ListIncoming(r.ctx, ownerPub));
    return listResponse(friends.ListOutgoing(r.ctx, ownerPub));
  }
  if (segments.size() == 2) {
    if (r.method != "DELETE") return MethodNotAllowed();
    // The trimmed id is used for both the delete and the event, so they name the same row. A
    // segment of blanks only becomes empty and is refused.
    std::string id(config::TrimSpace(segments[1]));
    if (id.empty()) return BadRequest("missing id");
    // A delete must finish once begun, whatever the client does.
    base::Context ctx = r.ctx.Detached();
    auto deleted = incoming ? friends.DeleteIncoming(ctx, ownerPub, id) : friends.DeleteOutgoing(ctx, ownerPub, id);
    // Two layers: the result says whether the store worked, the value inside whether a row was
    // deleted. A false value gives 404 and publishes nothing.
    if (!deleted) return StoreFailure(deleted.error());
    if (!*deleted) return NotFoundJSON();
    // Published only after the store has reported the delete, on the same detached context, and
    // only to the log of the owner in the path.
    PublishEvent(events, ctx, ownerPub, "friend_request", FriendRequestDeletedEvent{direction, id});
    return WriteJSON(200, FriendDeleteResponse{});
  }
  // The old accept action is gone but its path still names a method error.
  if (segments.size() == 3 && incoming && segments[2] == "accept") return MethodNotAllowed();
  // Reached by three segments that are not an incoming accept, and by longer paths.
  return NotFoundJSON();
}

// Receipts have no direction, so the path is one segment shorter than for requests: no segments is
// the list, and a single segment is the id to delete.
Response HandleFriendReceipts(const Request& r, std::string_view ownerPub, std::span<const std::string> segments,
                              const FriendStore& friends, EventPublisher* events) {
  if (segments.empty()) {
    if (r.method != "GET") return MethodNotAllowed();
    return listResponse(friends.ListReceipts(r.ctx, ownerPub));
  }
  if (segments.size() == 1) {
    if (r.method != "DELETE") return MethodNotAllowed();
    std::string id(config::TrimSpace(segments[0]));
    if (id.empty()) return BadRequest("missing id");
    // Detached before the delete, so a client that leaves between the delete and the event stops
    // neither.
    base::Context ctx = r.ctx.Detached();
    auto deleted = friends.DeleteReceipt(ctx, ownerPub, id);
    if (!deleted) return StoreFailure(deleted.error());
    if (!*deleted) return NotFoundJSON();
    PublishEvent(events, ctx, ownerPub, "friend_receipt", FriendReceiptDeletedEvent{id});
    return WriteJSON(200, FriendDeleteResponse{});
  }
  return NotFoundJSON();
}

}  // namespace qel::messaging
