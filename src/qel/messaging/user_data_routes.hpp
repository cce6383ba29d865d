#pragma once

// Routes of typed user data (/api/pub/{ownerPub}/data/...) and of the public
// profile (/api/pub/{ownerPub}/profile). Data is the owner's alone; any
// verified client may read a profile, only the owner replaces it, and a
// replacement is announced as "profile_updated" to every accepted friend.

#include <span>
#include <string>
#include <string_view>

#include "qel/base/http/http_message.hpp"
#include "qel/messaging/friend_routes.hpp"
#include "qel/messaging/friend_store.hpp"
#include "qel/messaging/user_data_store.hpp"

namespace qel::messaging {

// segments: the path segments after "data", empty ones kept.
base::http::Response handlePubData(const base::http::Request& r, std::string_view ownerPub,
                                   std::span<const std::string> segments, const UserDataStore& store);

// segments: the path segments after "profile".
base::http::Response handlePubProfile(const base::http::Request& r, std::string_view ownerPub,
                                      std::span<const std::string> segments, const UserDataStore& store,
                                      const FriendStore& friends, EventPublisher* events,
                                      const mesh::SocialAdmission& admit);

}  // namespace qel::messaging
