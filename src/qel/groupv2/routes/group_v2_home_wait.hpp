#pragma once

// A message of a group whose delivery has fallen behind at this Home waits
// parked before it reaches the Home's door (GroupHomeIntake::DeliveryWait
// says for how long): it holds no worker thread meanwhile, so the caller's
// other requests (another group's submission, a settlement, an operation
// of the same relay or client address) never queue behind it. The roads to
// the door (the submit peer route, a Group transit envelope that ends here,
// this relay's own submission route) each wait through this one helper.

#include <functional>
#include <memory>
#include <string>

#include "qel/base/http/http_message.hpp"
#include "qel/groupv2/home/home_intake.hpp"

namespace qel::groupv2 {

// take(r) at once, or once the group's wait is over and then in the group's
// turn (GroupHomeIntake::TakeTurn), parked until then. A wait cut short
// (the caller went, the server closes) takes with the ended context all the
// same, which the door refuses as it would any ended call; one the server
// has no room to park takes at once with the live context.
base::http::Reply AfterGroupDeliveryWait(const std::shared_ptr<GroupHomeIntake>& door, base::http::Request& r,
                                         const std::string& groupID,
                                         std::function<base::http::Response(base::http::Request&)> take);

}  // namespace qel::groupv2
