#pragma once

// The authenticated relay-to-relay JSON call that Group V2 traffic makes,
// in practice this relay's DirectClient: the submission ingress posts to a
// remote Home with it, and Group transit posts each hop with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/mesh/transport/direct_client.hpp"

namespace qel::groupv2 {

class GroupTransitJSONPoster {
 public:
  virtual ~GroupTransitJSONPoster() = default;
  virtual mesh::transport::AuthenticatedJSONOutcome PostAuthenticatedJSON(const base::Context& ctx,
                                                                          const mesh::transport::ForwardTarget& target,
                                                                          std::string_view path, std::string_view body,
                                                                          int64_t answerLimit) = 0;
};

// A ForwardError made by this relay itself, as an error value.
inline base::Error GroupForwardError(mesh::transport::ForwardClassification c, std::string code,
                                     std::optional<base::Error> cause, int status = 0) {
  mesh::transport::ForwardError f;
  f.classification = c;
  f.code = std::move(code);
  f.httpStatus = status;
  f.cause = std::move(cause);
  return f.ToError();
}

}  // namespace qel::groupv2
