// User identities on a mailbox and profile provider relay (fixture key 1):
// what owners publish and what other relays answer during resolution.
//
// First byte: bits 0-1 the entry; bit 2 signs the records again with
// fixture key 0 (a published route also takes the published profile's
// content id first); bits 3-5 the endpoint policy.
// 0: an identity publication (field 0) through the publication checks and
//    the route authority against the stored route record (field 1, a DHT
//    record; empty: none stored);
// 1: a provider's profile answer (the rest) for the content id (field 0);
// 2: a route record another relay returned (field 0) for fixture key 0;
// 3: a profile-by-content-id path (field 0) and a batch request (the rest).

#include "fuzz/fuzz_support.hpp"
#include "qel/base/clock.hpp"
#include "qel/mesh/identity/identity_runtime.hpp"
#include "qel/mesh/identity/identity_server.hpp"

namespace {

using namespace qel;
using namespace qel::mesh::identity;
namespace dht = qel::mesh::dht;

// This relay, serving mailboxes and profiles at one endpoint.
mesh::RelayAdvertisement LocalAdvertisement() {
  mesh::RelayAdvertisement ad;
  ad.nodeId = fuzz::FixtureKey(1).identity.NodeID();
  ad.serverPub = fuzz::FixtureKey(1).pub;
  ad.endpoints = {{"https://responder.example", "", 10}};
  ad.capabilities.clientMailbox = true;
  ad.capabilities.meshRouting = true;
  ad.capabilities.profileProvider = true;
  return ad;
}

MeshIdentityRuntimeDeps RuntimeDeps(const base::http::EndpointPolicy& policy) {
  MeshIdentityRuntimeDeps deps;
  deps.endpointPolicy = policy;
  deps.localNodeID = fuzz::FixtureKey(1).identity.NodeID();
  deps.localServerPub = fuzz::FixtureKey(1).pub;
  deps.localAdvert = LocalAdvertisement;
  deps.clock = std::make_shared<base::FakeClock>(fuzz::kNowMs);
  return deps;
}

void Publish(const fuzz::Fields& f, bool resign, const base::http::EndpointPolicy& policy) {
  meshIdentityPublishRequestV1 req;
  if (!fuzz::DecodeStrict(f.at(0), req)) return;
  if (resign) {
    fuzz::ResignProfile(req.profile);
    if (auto cid = mesh::ProfileDocumentCID(req.profile)) req.route.profileCid = *cid;
    fuzz::ResignRoute(req.route);
  }
  if (req.version != 1 || req.profile.ownerPub != req.route.ownerPub) return;
  auto ctx = base::Context::Background();
  // No stores: a publication that passes its checks stops at the profile
  // store.
  MeshIdentityRuntime rt(RuntimeDeps(policy));
  auto published = rt.PublishIdentityLocal(ctx, req.profile, req.route);
  if (fuzz::Verbose() && published.err) std::fprintf(stderr, "publish: %s\n", published.err->Text().c_str());

  dht::DHTRecordRead current;
  dht::DHTRecord stored;
  if (!f.at(1).empty() && fuzz::DecodeStrict(f.at(1), stored)) {
    current.found = true;
    current.set.current = resign ? fuzz::ResignRouteRecord(std::move(stored), policy) : std::move(stored);
  }
  fuzz::Note("route authority", rt.ValidateLocalRouteAuthority(current, fuzz::Now(), req.route));
}

void ProviderAnswer(const fuzz::Fields& f, bool resign) {
  ProfileReadResponse answer;
  if (!fuzz::DecodeStrict(f.rest(1), answer)) return;
  std::string cid(f.at(0));
  if (resign) {
    fuzz::ResignProfile(answer.profile);
    if (auto own = mesh::ProfileDocumentCID(answer.profile)) cid = answer.profileCid = *own;
  }
  if (!fuzz::Note("provider answer", ValidateProfileReadResponse(fuzz::FixturePublicKey(), cid, answer))) return;
  QEL_FUZZ_ASSERT(mesh::ValidateProfileDocument(answer.profile).has_value(), cid);
}

void StoredRoute(const fuzz::Fields& f, bool resign, const base::http::EndpointPolicy& policy) {
  dht::DHTRecord record;
  if (!fuzz::DecodeStrict(f.at(0), record)) return;
  if (resign) record = fuzz::ResignRouteRecord(std::move(record), policy);
  const std::string& owner = fuzz::FixturePublicKey();
  auto key = dht::UserRelayRouteKey(owner);
  if (!key) return;
  auto route = ValidateStoredUserRoute(base::Context::Background(), *key, owner, fuzz::Now(), record, policy);
  if (!fuzz::Note("stored route", route)) return;
  QEL_FUZZ_ASSERT(route->ownerPub == owner && record.version == route->routeEpoch, record.key);
  const auto& relay = fuzz::FixtureKey(1);
  bool any = RouteAuthorizesLocalMailbox(relay.identity.NodeID(), relay.pub, "", fuzz::Now(), *route);
  for (const auto& m : route->mailboxes.value_or(std::vector<dht::UserRelayMailbox>{})) {
    // A mailbox entry that authorises at its own URL authorises at any.
    if (RouteAuthorizesLocalMailbox(relay.identity.NodeID(), relay.pub, m.baseUrl, fuzz::Now(), *route)) {
      QEL_FUZZ_ASSERT(any, m.baseUrl);
    }
  }
}

void RequestTexts(const fuzz::Fields& f) {
  auto [cid, ok] = ExactMeshProfileCIDPath(f.at(0));
  if (ok) QEL_FUZZ_ASSERT(std::string(kProfileByCIDRoute) + cid == f.at(0) && cid.find('/') == std::string::npos, cid);
  meshUserBatchRequest batch;
  (void)fuzz::DecodeStrict(f.rest(1), batch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  fuzz::Fields f(fuzz::AsText(data + 1, size - 1));
  const bool resign = selector & 4;
  const base::http::EndpointPolicy policy = fuzz::Policy(selector >> 3);
  switch (selector & 3) {
    case 0: Publish(f, resign, policy); break;
    case 1: ProviderAnswer(f, resign); break;
    case 2: StoredRoute(f, resign, policy); break;
    case 3: RequestTexts(f); break;
  }
  return 0;
}
