#pragma once

// The request rules every mesh JSON route shares: the content type it
// accepts, the body limit of envelopes, and the form of a retryable problem
// answer. Relay routes and the newer client routes of every subsystem use
// these, so that one rule answers the same everywhere.

#include <cstddef>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/json_writers.hpp"

namespace qel::mesh {

inline constexpr size_t kMaxMeshForwardBodyBytes = 1048576;

inline constexpr base::ErrorCode ErrMeshRequestRequired{"mesh request is required"};
inline constexpr base::ErrorCode ErrMeshEnvelopeBodyEmpty{"mesh envelope body is empty"};
inline constexpr base::ErrorCode ErrMeshContentTypeNotJSON{"Content-Type must be application/json"};
inline constexpr base::ErrorCode ErrMeshContentTypeParams{
    "Content-Type must be application/json with no parameters other than charset=utf-8"};

// application/json (any case) with no parameter but charset=utf-8 (name and
// value in any case). The error's text is the problem message to show.
base::Status RequireMeshForwardJSON(const base::http::Request* request);
inline base::Status RequireMeshForwardJSON(const base::http::Request& request) {
  return RequireMeshForwardJSON(&request);
}

// The body, 1 to 1 MiB. An oversized body, declared or read, is
// base::http::ErrRequestBodyTooLarge (the server may have stopped reading it
// at its own limit); an empty one ErrMeshEnvelopeBodyEmpty.
base::Result<std::string_view> ReadMeshForwardBody(const base::http::Request* request);

// The problem answer with retryAfterMs 1000 and the header Retry-After "1".
base::http::Response WriteRetryableMeshForwardProblem(int status, std::string_view code, std::string_view message);

}  // namespace qel::mesh
