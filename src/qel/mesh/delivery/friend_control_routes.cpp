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

Response noStore(Response r) {
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

Response invalidACK() {
  return base::http::problemReply(400, "invalid_friend_control_ack", "The friend control ACK body is invalid.");
}

}  // namespace

FriendControlRoutes::FriendControlRoutes(Runtime mesh, const MeshFriendControlStore* store,
                                         base::http::SocialAdmission admit, std::shared_ptr<const base::Clock> clock)
    : mesh_(std::move(mesh)),
      store_(store),
      admit_(std::move(admit)),
      clock_(clock ? std::move(clock) : base::DefaultClock()) {}

Response FriendControlRoutes::handleMeshFriendControls(Request& r, std::string_view ownerPub,
                                                       std::span<const std::string> rest) const {
  const base::http::Identity* caller = base::http::identityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) return noStore(base::http::unauthorized("owner_pub_mismatch"));
  if (!mesh_ || !mesh_.Advertisement().capabilities.meshRouting || store_ == nullptr) {
    return noStore(base::http::problemReply(404, "mesh_friend_controls_unavailable",
                                            "Mesh friend control mailbox is not enabled on this server."));
  }
  if (rest.empty()) return noStore(handleMeshFriendControlList(r, ownerPub));
  if (rest.size() == 1 && rest[0] == "acks") return noStore(handleMeshFriendControlACK(r, ownerPub));
  return noStore(base::http::notFoundJSON());
}

Response FriendControlRoutes::handleMeshFriendControlList(Request& r, std::string_view ownerPub) const {
  if (r.method != "GET") return base::http::methodNotAllowed();
  if (admit_) {
    if (auto refused = admit_(r, "mesh-friend-list", 0, {"owner:" + std::string(ownerPub)})) return std::move(*refused);
  }
  const int64_t limit =
      std::clamp<int64_t>(messaging::parseIntQuery(r.QueryValue("limit"), kDefaultListLimit), 1, kMaxListLimit);
  const int64_t after = std::max<int64_t>(messaging::parseInt64Query(r.QueryValue("after"), 0), 0);
  auto page = store_->list(r.ctx, ownerPub, after, static_cast<int>(limit), now());
  if (!page) {
    return writeRetryableMeshForwardProblem(503, "mesh_friend_controls_unavailable",
                                            "Mesh friend control mailbox storage is temporarily unavailable.");
  }
  return base::http::writeJSON(200, meshFriendControlListResponse{"ok", std::move(page->items), page->nextAfter});
}

Response FriendControlRoutes::handleMeshFriendControlACK(Request& r, std::string_view ownerPub) const {
  if (r.method != "POST") return base::http::methodNotAllowed();
  // The bytes actually received are charged, whether or not a length was
  // declared; a body cut off at the limit counts in full.
  const int64_t budget = r.body_too_large ? static_cast<int64_t>(kMaxMeshForwardBodyBytes)
                                          : std::min<int64_t>(static_cast<int64_t>(r.body.size()),
                                                              static_cast<int64_t>(kMaxMeshForwardBodyBytes));
  if (admit_) {
    if (auto refused = admit_(r, "mesh-friend-ack", budget, {"owner:" + std::string(ownerPub)})) {
      return std::move(*refused);
    }
  }
  if (auto st = requireMeshForwardJSON(r); !st)
    return base::http::problemReply(400, "invalid_content_type", st.error().Text());
  meshFriendControlACKRequest body;
  if (!base::http::readJSON(r, body)) return invalidACK();
  auto acked = store_->ack(r.ctx, ownerPub, body.items, now());
  if (!acked) {
    if (acked.error().Is(ErrMeshFriendControlACKConflict)) {
      return base::http::problemReply(409, "friend_control_ack_conflict",
                                      "The ACK does not match the durable friend control envelope.");
    }
    if (acked.error().Is(ErrInvalidMeshFriendControlACK)) return invalidACK();
    return writeRetryableMeshForwardProblem(503, "mesh_friend_control_ack_unavailable",
                                            "Mesh friend control ACK storage is temporarily unavailable.");
  }
  meshFriendControlACKResponse answer;
  answer.count = acked->acked;
  answer.confirmed = acked->acked + acked->alreadyAcked;
  answer.results = std::move(acked->results);
  return base::http::writeJSON(200, answer);
}

}  // namespace qel::mesh::delivery
