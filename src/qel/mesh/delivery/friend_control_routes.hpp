#pragma once

// The owner's friend-control routes: GET mesh/friend-controls lists the
// mailbox, POST mesh/friend-controls/acks acknowledges up to 200 friend
// controls at once. Without mesh routing they answer that the mailbox is not
// enabled here.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/mesh/delivery/friend_control_store.hpp"
#include "qel/mesh/runtime.hpp"

namespace qel::mesh::delivery {

class FriendControlRoutes {
 public:
  // The store outlives the routes. An empty admission admits everything; a
  // null clock is the process clock.
  FriendControlRoutes(Runtime mesh, const MeshFriendControlStore* store, base::http::SocialAdmission admit,
                      std::shared_ptr<const base::Clock> clock);

  // rest is what follows "friend-controls".
  base::http::Response HandleMeshFriendControls(base::http::Request& r, std::string_view ownerPub,
                                                std::span<const std::string> rest) const;

 private:
  base::http::Response HandleMeshFriendControlList(base::http::Request& r, std::string_view ownerPub) const;
  base::http::Response HandleMeshFriendControlACK(base::http::Request& r, std::string_view ownerPub) const;
  MeshTime Now() const { return FromUnixMilli(clock_->NowMillis()); }

  Runtime mesh_;
  const MeshFriendControlStore* store_;
  base::http::SocialAdmission admit_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace qel::mesh::delivery
