#pragma once

// The three DHT peer routes, POST /api/mesh/v1/dht/find-node, find-record
// and store-record: the HTTP side only. On the way in: method, calling
// relay, per-relay rate limit, content type, body limit, strict decoding and
// the request validator; on the way out: the same validators over the
// service's own answer (an answer that breaks them is never sent), a size
// limit, caching headers and the mapping of service failures to problems.
// The routes are registered behind the mesh-peer authentication wrapper,
// which puts the calling relay into the request context.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/mesh/dht/peer_service.hpp"

namespace qel::mesh::dht {

// The answering side's request body limit (the caller's too).
inline constexpr size_t kMaxDHTRequestBodyBytes = 524288;

// The node id of the relay whose authenticated peer session carried the
// request, nullopt when no relay did.
using MeshPeerNodeIDFn = std::function<std::optional<std::string>(const base::http::Request&)>;

class MeshDHTHandler {
 public:
  // A null clock is the system clock; without a
  // callingPeer the calling relay is the one the peer wrapper put into the
  // request context.
  static base::Result<std::shared_ptr<MeshDHTHandler>> Create(std::shared_ptr<MeshDHTService> service,
                                                              std::string localNodeID,
                                                              std::shared_ptr<base::KeyedLimiter> limiter,
                                                              std::shared_ptr<const base::Clock> clock,
                                                              MeshPeerNodeIDFn callingPeer);

  base::http::Response HandleFindNode(base::http::Request& request) const;
  base::http::Response HandleFindRecord(base::http::Request& request) const;
  base::http::Response HandleStoreRecord(base::http::Request& request) const;

  // The answer of a service failure.
  static base::http::Response WriteMeshDHTServiceError(const base::Error& err);

 private:
  MeshDHTHandler() = default;
  template <class Request, class Response>
  base::http::Response Serve(
      base::http::Request& request, std::string_view operation, std::string_view invalidMessage,
      base::Status (*validateRequest)(const Request&),
      const std::function<base::Result<Response>(const base::Context&, const std::string&, const Request&, MeshTime)>&
          call,
      const std::function<base::Status(const Request&, const Response&)>& validateResponse) const;

  std::shared_ptr<MeshDHTService> service_;
  std::string localNodeID_;
  std::shared_ptr<base::KeyedLimiter> limiter_;
  std::shared_ptr<const base::Clock> clock_;
  MeshPeerNodeIDFn callingPeer_;
};

}  // namespace qel::mesh::dht
