// The authentication headers of a peer-only request, read by the peer
// wrapper and checked by the session manager against the session of the
// fixture handshake. Fields, one per line: Authorization, timestamp,
// session id, nonce, request id, signature, method, raw path, raw query;
// the body is the rest. First byte bit 0: sign the request again with the
// initiator's key, so that the session, nonce and replay checks are reached.

#include "fuzz/fuzz_support.hpp"
#include "fuzz/peer_fixture.hpp"
#include "qel/api/mesh_peer_auth.hpp"
#include "qel/mesh/peers/peer_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  if (size == 0) return 0;
  uint8_t selector = data[0];
  fuzz::Fields f(fuzz::AsText(data + 1, size - 1));

  base::http::Request r;
  r.headers.Set("Authorization", std::string(f.at(0)));
  r.headers.Set("X-Qel-Mesh-Timestamp", std::string(f.at(1)));
  r.headers.Set("X-Qel-Mesh-Session-Id", std::string(f.at(2)));
  r.headers.Set("X-Qel-Mesh-Nonce", std::string(f.at(3)));
  r.headers.Set("X-Qel-Mesh-Request-Id", std::string(f.at(4)));
  r.headers.Set("X-Qel-Mesh-Signature", std::string(f.at(5)));
  r.method = std::string(f.at(6));
  r.rawPath = std::string(f.at(7));
  r.rawQuery = std::string(f.at(8));
  r.body = std::string(f.rest(9));

  std::string target = api::MeshSignedRequestTarget(r);
  (void)mesh::ReadMeshPeerBody(&r, 65536);
  auto credentials = mesh::MeshRequestCredentialsFromHTTP(&r);
  if (!fuzz::Note("credentials", credentials)) return 0;

  const fuzz::PeerFixture& peers = fuzz::Peers();
  if (selector & 1) {
    auto auth = mesh::NewMeshRequestAuth(credentials->sessionID, peers.grant.initiatorNodeId,
                                         peers.grant.responderNodeId, r.method, target, r.body, credentials->timestamp,
                                         credentials->nonce, credentials->requestID);
    if (auth) {
      if (auto sig = mesh::SignMeshRequestAuth(fuzz::FixtureIdentity(), *auth)) credentials->signature = *sig;
    }
  }
  auto state = fuzz::CopyState(*peers.afterSession);
  auto manager = fuzz::Responder(state);
  auto ctx = base::Context::Background();
  auto session = manager->AuthenticateRequest(ctx, r.method, target, *credentials, r.body);
  if (fuzz::Note("authenticate", session)) {
    // A request is admitted once: the same credentials again are a replay.
    auto again = manager->AuthenticateRequest(ctx, r.method, target, *credentials, r.body);
    QEL_FUZZ_ASSERT(!again.has_value(), credentials->nonce);
  }
  return 0;
}
