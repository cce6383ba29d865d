#pragma once

// Who a client request comes from and whom it addresses: the caller that
// client verification puts into the request context, and the owner of the
// "/api/pub/{ownerPub}/" tree the path names. Every subsystem that serves
// client routes reads these; client verification (api) writes them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/http/http_message.hpp"

namespace qel::base::http {

// The verified caller of one request.
struct Identity {
  std::string pub;  // "X-Qel-Pub" as sent, trimmed
  bool sessionBound = false;
  bool deviceBound = false;
  std::string deviceID;        // device sessions only
  std::string credentialHash;  // device sessions only
};

// Request context keys set by verification.
inline constexpr ContextKey kIdentityContextKey{"qel_identity"};
// The time verification took (std::chrono::nanoseconds).
inline constexpr ContextKey kAuthDurationContextKey{"qel_message_auth_duration"};
// The TCP peer's address in canonical text (std::string), set by the server
// on every request: what per-address bounds below the routes count by.
// Empty when the peer is one the server's per_address_unlimited exempts
// (loopback, and the trusted proxies the process names).
inline constexpr ContextKey kRemoteAddressContextKey{"qel_remote_address"};

// The request's TCP peer address; empty outside a request.
std::string RemoteAddressFromContext(const Context& ctx);

// The verified caller, or null when the request was not verified.
const Identity* IdentityFromContext(const Request& r);
const Identity* IdentityFromContext(const Context& ctx);
std::optional<std::chrono::nanoseconds> AuthDurationFromContext(const Context& ctx);

// Owner path helpers of the "/api/pub/" tree.
struct PubPath {
  std::string owner;
  std::vector<std::string> segments;  // after the owner, empty ones kept
};
// Found when the path splits at "/" into more than three parts, the second
// and third are "api" and "pub" and the fourth (the owner) is not empty.
std::optional<PubPath> SplitPubPath(std::string_view path);
// "/api/pub/{ownerPub}/groups/v2" and everything below it.
bool IsGroupV2PubPath(std::string_view path);
// The segment after the first "pub" segment that is not the last one;
// empty when there is none.
std::string ExtractOwnerPubFromPath(std::string_view path);

// Appends "<stage>;dur=<ms with three decimals>" to "Server-Timing".
void AppendServerTiming(Response& resp, std::string_view stage, std::chrono::nanoseconds d);

}  // namespace qel::base::http
