#pragma once

// Routes of typed user data (/api/pub/{ownerPub}/data/...) and of the public
// profile (/api/pub/{ownerPub}/profile). Data is the owner's alone; any
// verified client may read a profile, only the owner replaces it, and a
// replacement is announced as "profile_updated" to every accepted friend.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/http/answer_budget.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/messaging/friend_routes.hpp"
#include "qel/messaging/friend_store.hpp"
#include "qel/messaging/user_data_store.hpp"

namespace qel::messaging {

// The listing of one type has no paging, so its answer is bounded: a larger
// one is refused with 507 {"error":"answer_too_large", ...}. A large listing
// also takes its share of the answer budget first.
struct UserDataListOptions {
  size_t maxAnswerBytes = size_t{64} << 20;
  // Shared with every route that builds large answers; the hub hands in
  // the process's one.
  std::shared_ptr<base::http::AnswerBudget> budget = std::make_shared<base::http::AnswerBudget>();
};
inline constexpr std::string_view kUserDataListTooLarge = "user data list exceeds the answer size limit";

// segments: the path segments after "data", empty ones kept.
base::http::Response HandlePubData(const base::http::Request& r, std::string_view ownerPub,
                                   std::span<const std::string> segments, const UserDataStore& store,
                                   const UserDataListOptions& list = {});

// segments: the path segments after "profile".
base::http::Response HandlePubProfile(const base::http::Request& r, std::string_view ownerPub,
                                      std::span<const std::string> segments, const UserDataStore& store,
                                      const FriendStore& friends, EventPublisher* events,
                                      const base::http::SocialAdmission& admit);

}  // namespace qel::messaging
