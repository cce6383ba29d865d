#include "qel/groupv2/routes/group_v2_home_wait.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "qel/base/http/http_server.hpp"

namespace qel::groupv2 {

using base::http::Park;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using base::http::WakeReason;

namespace {

using Take = std::function<Response(Request&)>;

// A turn is given back as soon as its message is taken; a message still
// waiting after this long only looks again, keeping its place.
constexpr auto kTurnLookAgain = std::chrono::seconds(5);

Reply InTurn(const std::shared_ptr<GroupHomeIntake>& door, Request& r, const std::string& groupID, Take take,
             uint64_t ticket = 0) {
  GroupHomeTurn turn = door->TakeTurn(groupID, ticket);
  if (turn.held) return take(r);
  return Reply::Wait(Park{
      std::move(turn.watch),
      std::chrono::steady_clock::now() + kTurnLookAgain,
      [door, groupID, take = std::move(take), ticket](Request& r, WakeReason why) -> Reply {
        if (why == WakeReason::kCanceled) return take(r);
        return InTurn(door, r, groupID, take, ticket);
      },
  });
}

}  // namespace

Reply AfterGroupDeliveryWait(const std::shared_ptr<GroupHomeIntake>& door, Request& r, const std::string& groupID,
                             Take take) {
  std::optional<GroupHomeDeliveryWait> wait;
  if (door) wait = door->DeliveryWait(r.ctx, groupID);
  if (!wait) return take(r);
  // With no room left to park, the message is taken at once, as when its
  // group does not lag: the wait only paces a group's senders.
  r.ctx = r.ctx.WithValue(base::http::kAnswerRefusedParkContextKey, true);
  return Reply::Wait(Park{
      std::move(wait->watch),
      wait->until,
      [door, groupID, take = std::move(take)](Request& r, WakeReason why) -> Reply {
        if (why == WakeReason::kCanceled) return take(r);
        return InTurn(door, r, groupID, take);
      },
  });
}

}  // namespace qel::groupv2
