#pragma once

// The HTTP front of the hub: the middleware chain (CORS, then client-IP
// statistics), the outer route table that every request meets, the inner
// table behind client verification, and the dispatcher of the owner routes
// under "/api/pub/{ownerPub}/".
//
// Every component puts its routes into the tables through base::Routes when
// Server::Handler is called; the routes are fixed from then on, so a
// component absent then leaves its routes out for the life of the process.
// Methods are not part of the patterns; each handler checks its own.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "qel/base/http/http_message.hpp"
#include "qel/core/client_ip_stats.hpp"

namespace qel::api {

class Server;

inline constexpr std::string_view kCORSAllowHeaders =
    "Authorization, Content-Type, Cache-Control, X-Qel-Pub, X-Qel-Challenge-Id, X-Qel-Code, X-Qel-Device-Id, "
    "X-Qel-Device-Credential-Hash, X-Qel-Device-Proof";
inline constexpr std::string_view kCORSAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";

// Sets the four CORS headers on every answer; OPTIONS is answered 204 at
// once (with Max-Age "600") and reaches nothing behind it.
base::http::Handler WithCORS(base::http::Handler next);

// Records every request with the tracker (which counts paths under
// "/api/" only), then goes on. A null tracker records nothing.
base::http::Handler TrackUserIPs(core::IPUserTracker* tracker,
                                 std::function<std::string(const base::http::Request&)> clientIP,
                                 base::http::Handler next);

// The route tables over one hub.
base::http::Handler BuildServerHandler(const Server& s);

}  // namespace qel::api
