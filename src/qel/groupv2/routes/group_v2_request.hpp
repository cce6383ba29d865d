#pragma once

// The rules every Group V2 route shares: how a body is accepted (content
// type, size bound, strict decoding), how an answer is written (no caching,
// a bound per operation, no trailing newline), the caller classes of the
// client routes, and how the named failures of the Group V2 stores become
// problem answers. Mappers compare named errors by identity through any
// wrapping; only the catch-all rows look at the words of an error's text.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"

namespace qel::groupv2 {

inline constexpr size_t kKiB = 1024;
inline constexpr size_t kMiB = 1024 * 1024;

void PrepareGroupV2Response(base::http::Response& w);

// Nothing when the body passed the content type, presence and size checks;
// else the problem to answer. The body is left in the request.
std::optional<base::http::Response> CheckGroupV2Body(const base::http::Request& r, size_t limit);
base::http::Response GroupV2SchemaProblem();

// Reads the body into `out`; the problem to answer when it cannot.
template <class T>
std::optional<base::http::Response> DecodeGroupV2Request(const base::http::Request& r, size_t limit, T& out) {
  if (auto problem = CheckGroupV2Body(r, limit)) return problem;
  if (!base::DecodeJSONStrict(r.body, out)) return GroupV2SchemaProblem();
  return std::nullopt;
}

base::http::Response GroupV2ResponseTooLarge();
base::http::Response WriteGroupV2Bytes(int status, std::string body);

// Compact JSON without a trailing newline, or 413 when it cannot be encoded
// or is longer than the limit (never cut).
template <class T>
base::http::Response WriteBoundedGroupV2JSON(int status, const T& value, size_t limit) {
  auto encoded = base::EncodeJSON(value);
  if (!encoded || encoded->size() > limit) return GroupV2ResponseTooLarge();
  return WriteGroupV2Bytes(status, std::move(*encoded));
}

// 405 {"error":"method_not_allowed"}, with Allow when given.
base::http::Response GroupV2MethodNotAllowed(std::string_view allow = {});

using CallerCheck = std::expected<const base::http::Identity*, base::http::Response>;
// A bearer session of the path owner.
CallerCheck RequireGroupV2UserSession(const base::http::Request& r, std::string_view ownerPub);
// The identity is bound to the device named by "X-Qel-Device-Id"; gives
// that device id.
std::expected<std::string, base::http::Response> RequireGroupV2DeviceSession(const base::http::Request& r,
                                                                             const base::http::Identity* caller);
CallerCheck RequireGroupV2BoundDevice(const base::http::Request& r, std::string_view ownerPub);

// Control plane, membership, key packages, Welcomes and device credentials.
base::http::Response WriteGroupV2ControlProblem(const base::Error& err);
// Relay-set publication on create, control and relay lease; then the
// control mapper.
base::http::Response WriteGroupRoutePublicationProblem(const base::Error& err);
// Resolving a group's relay set (Home route).
base::http::Response WriteGroupRelayResolutionProblem(const base::Error& err);
// Inbox sync and acknowledgement.
base::http::Response WriteGroupInboxLifecycleProblem(const base::Error& err);

}  // namespace qel::groupv2
