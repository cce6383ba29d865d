#pragma once

// Routes of the older friend-request tables under
// /api/pub/{ownerPub}/friend/: the owner lists and deletes its incoming and
// outgoing requests and its receipts. Nothing writes into these tables any
// more: every POST below friend/ answers 410 before admission, so refused
// writes cost no rate tokens.
//
// Also the two seams the legacy client routes share with the hub: the event
// log's publish and the social abuse guard.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/base/json/json.hpp"
#include "qel/messaging/event_publisher.hpp"
#include "qel/messaging/friend_store.hpp"

namespace qel::messaging {

// The request's declared body length (Content-Length) clamped to 0..1 MiB;
// 0 when it declares none.
int64_t LegacySocialBodyBytes(const base::http::Request& r);

inline constexpr std::string_view kFriendProtocolRemovedCode = "friend_protocol_removed";
inline constexpr std::string_view kFriendProtocolRemovedMessage =
    "Friend requests and decisions require signed end-to-end encrypted Mesh controls. Upgrade the client.";

// segments: the path segments after "friend", empty ones kept. The caller is
// the verified identity of the request context.
base::http::Response HandleFriend(const base::http::Request& r, std::string_view ownerPub,
                                  std::span<const std::string> segments, const FriendStore& friends,
                                  EventPublisher* events, const base::http::SocialAdmission& admit);
// segments after "requests" / "receipts"; the owner is already checked.
base::http::Response HandleFriendRequests(const base::http::Request& r, std::string_view ownerPub,
                                          std::span<const std::string> segments, const FriendStore& friends,
                                          EventPublisher* events);
base::http::Response HandleFriendReceipts(const base::http::Request& r, std::string_view ownerPub,
                                          std::span<const std::string> segments, const FriendStore& friends,
                                          EventPublisher* events);

}  // namespace qel::messaging
