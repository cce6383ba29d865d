/*
 * Checks run in a fixed order, method, mesh, rate limit, record hash, and a 200 is built only
 * after the last one passes. The 405 carries a plain error object, while the other refusals are
 * problem bodies with a code and a message.
 */
#include "qel/mesh/relay_identity_endpoint.hpp"

#include <string>

#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

namespace {

struct plainError {
  std::string error;
};
QEL_JSON(plainError, error)

// The JSON answer: compact body and one newline. An encoding failure after
// the status is set leaves the body empty.
template <class T>
base::http::Response JSONReply(int status, const T& value) {
  base::http::Response w;
  w.headers.Set("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  auto body = base::EncodeJSONBody(value);
  if (body) w.body = std::move(*body);
  return w;
}

}  // namespace

base::http::Response HandleMeshIdentity(const base::http::Request& request, const mesh::Runtime& mesh,
                                        base::KeyedLimiter* meshLimit, mesh::MeshTime now) {
  if (request.method != "GET") return JSONReply(405, plainError{"method_not_allowed"});
  if (!mesh) return base::http::ProblemReply(404, "mesh_disabled", "Mesh capability is not enabled on this server.");
  // Placed after the method and mesh checks, so a wrong method or a disabled mesh spends none of
  // the caller's tokens.
  if (!base::AllowN(meshLimit, base::http::RemoteAddressIP(&request), mesh::MeshNowOr(now), 1)) {
    base::http::Response w;
    // Both values mean one second: the header counts seconds, the last argument becomes
    // retryAfterMs.
    w.headers.Set("Retry-After", "1");
    base::http::WriteProblem(w, 429, "rate_limited", "Retry the identity lookup later.", 1000);
    return w;
  }
  // One copy: a renewal committing meanwhile is seen whole or not at all.
  mesh::RelayAdvertisement ad = mesh.Advertisement();
  // The hash covers the payload view only, while the body below encodes the whole advertisement.
  const mesh::RelayAdvertisementPayload& payload = ad;
  auto hash = unsea::DomainHashHex(mesh::kRelayAdvertisementDomain, payload);
  if (!hash) {
    return base::http::ProblemReply(503, "mesh_identity_unavailable",
                                    "No valid relay advertisement is currently available.");
  }
  base::http::Response w = JSONReply(200, ad);
  w.headers.Set("ETag", "\"" + *hash + "\"");
  // Caches may store the answer but must ask again before reusing it, so a renewed advertisement
  // is not hidden.
  w.headers.Set("Cache-Control", "no-cache");
  return w;
}

}  // namespace qel::mesh
