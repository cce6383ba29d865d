/*
 * Turns the owner's requests into calls on the friend-control store, and its results into JSON or
 * problem replies. HandleMeshFriendControls checks the caller, then whether the mailbox is
 * available, and then picks the list or the ACK handler from the rest of the path. Both handlers
 * count on those checks and use store_ without testing it again. Each asks admission, under a key
 * made from the owner, before it touches the store, and the dispatcher marks every reply no-store.
 */
#include "qel/mesh/delivery/friend_control_routes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/mesh/mesh_request.hpp"
#include "qel/messaging/event_routes.hpp"

namespace qel::mesh::delivery {

using base::http::Request;
using base::http::Response;

namespace {

constexpr int64_t kDefaultListLimit = 100;
constexpr int64_t kMaxListLimit = 200;

struct meshFriendControlListResponse {
  std::string type = "ok";
  std::vector<meshFriendControlItem> items;
  int64_t nextAfter = 0;
};
// nextAfter is left out of the JSON when it is 0.
QEL_JSON(meshFriendControlListResponse, type, items, (nextAfter, OmitEmpty))

struct meshFriendControlACKRequest {
  std::vector<meshFriendControlACKTarget> items;
};
QEL_JSON(meshFriendControlACKRequest, items)

struct meshFriendControlACKResponse {
  std::string type = "ok";
  int64_t count = 0;
  int64_t confirmed = 0;
  std::vector<meshFriendControlACKItemResult> results;
};
QEL_JSON(meshFriendControlACKResponse, type, count, confirmed, results)

Response NoStore(Response r) {
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

// Shared by two cases, a body that cannot be read and items that the store rejects as invalid, so
// both look the same to the client.
Response InvalidACK() {
  return base::http::ProblemReply(400, "invalid_friend_control_ack", "The friend control ACK body is invalid.");
}

}  // namespace

FriendControlRoutes::FriendControlRoutes(Runtime mesh, const MeshFriendControlStore* store,
                                         base::http::SocialAdmission admit, std::shared_ptr<const base::Clock> clock)
    : mesh_(std::move(mesh)),
      store_(store),
      admit_(std::move(admit)),
      clock_(clock ? std::move(clock) : base::DefaultClock()) {}

Response FriendControlRoutes::HandleMeshFriendControls(Request& r, std::string_view ownerPub,
                                                       std::span<const std::string> rest) const {
  const base::http::Identity* caller = base::http::IdentityFromContext(r);
  // The identity has to be the very owner named in the request; a missing identity gets the same
  // answer as a wrong one. This comes before the availability check, so a stranger gets this reply
  // even where the mailbox is off.
  if (caller == nullptr || caller->pub != ownerPub) return NoStore(base::http::Unauthorized("owner_pub_mismatch"));
  // mesh_ is tested first because its advertisement is read in the same condition.
  if (!mesh_ || !mesh_.Advertisement().capabilities.meshRouting || store_ == nullptr) {
    return NoStore(base::http::ProblemReply(404, "mesh_friend_controls_unavailable",
                                            "Mesh friend control mailbox is not enabled on this server."));
  }
  if (rest.empty()) return NoStore(HandleMeshFriendControlList(r, ownerPub));
  if (rest.size() == 1 && rest[0] == "acks") return NoStore(HandleMeshFriendControlACK(r, ownerPub));
  return NoStore(base::http::NotFoundJSON());
}

Response FriendControlRoutes::HandleMeshFriendControlList(Request& r, std::string_view ownerPub) const {
  if (r.method != "GET") return base::http::MethodNotAllowed();
  if (admit_) {
    // Charged 0 bytes, as a listing has no body to pay for.
    if (auto refused = admit_(r, "mesh-friend-list", 0, {"owner:" + std::string(ownerPub)})) return std::move(*refused);
  }
  // Out-of-range values are pulled in, not refused: limit=500 gives 200 and limit=0 gives 1.
  const int64_t limit =
      std::clamp<int64_t>(messaging::ParseIntQuery(r.QueryValue("limit"), kDefaultListLimit), 1, kMaxListLimit);
  // A negative cursor counts as 0, the start of the mailbox.
  const int64_t after = std::max<int64_t>(messaging::ParseInt64Query(r.QueryValue("after"), 0), 0);
  // The cast to int loses nothing, as limit is at most 200 by now.
  auto page = store_->List(r.ctx, ownerPub, after, static_cast<int>(limit), Now());
  if (!page) {
    return WriteRetryableMeshForwardProblem(503, "mesh_friend_controls_unavailable",
                                            "Mesh friend control mailbox storage is temporarily unavailable.");
  }
  return base::http::WriteJSON(200, meshFriendControlListResponse{"ok", std::move(page->items), page->nextAfter});
}

Response FriendControlRoutes::HandleMeshFriendControlACK(Request& r, std::string_view ownerPub) const {
  if (r.method != "POST") return base::http::MethodNotAllowed();
  // The bytes actually received are charged, whether or not a length was
  // declared; a body cut off at the limit counts in full.
  const int64_t budget = r.bodyTooLarge ? static_cast<int64_t>(kMaxMeshForwardBodyBytes)
                                        : std::min<int64_t>(static_cast<int64_t>(r.body.size()),
                                                            static_cast<int64_t>(kMaxMeshForwardBodyBytes));
  // Admission comes before the content type and the body are looked at, so a malformed request is
  // charged like a good one.
  if (admit_) {
    if (auto refused = admit_(r, "mesh-friend-ack", budget, {"owner:" + std::string(ownerPub)})) {
      return std::move(*refused);
    }
  }
  if (auto st = RequireMeshForwardJSON(r); !st)
    return base::http::ProblemReply(400, "invalid_content_type", st.error().Text());
  meshFriendControlACKRequest body;
  if (!base::http::ReadJSON(r, body)) return InvalidACK();
  auto acked = store_->Ack(r.ctx, ownerPub, body.items, Now());
  if (!acked) {
    // The two errors the client caused get their own 409 and 400; whatever else the store reports
    // is taken as a passing failure and answered with a retryable 503.
    if (acked.error().Is(ErrMeshFriendControlACKConflict)) {
      return base::http::ProblemReply(409, "friend_control_ack_conflict",
                                      "The ACK does not match the durable friend control envelope.");
    }
    if (acked.error().Is(ErrInvalidMeshFriendControlACK)) return InvalidACK();
    return WriteRetryableMeshForwardProblem(503, "mesh_friend_control_ack_unavailable",
                                            "Mesh friend control ACK storage is temporarily unavailable.");
  }
  meshFriendControlACKResponse answer;
  // count holds only what this call newly acknowledged, confirmed also what was acknowledged
  // before. For one item that is 1 and 1 the first time, then 0 and 1 on a repeat, so a client
  // that lost the first answer can go by confirmed.
  answer.count = acked->acked;
  answer.confirmed = acked->acked + acked->alreadyAcked;
  answer.results = std::move(acked->results);
  return base::http::WriteJSON(200, answer);
}

}  // namespace qel::mesh::delivery
