// User relay routes: the signed DHT record naming a user's mailbox relays.
// First byte: bits 0-2 the endpoint policy, bit 3 signs the payload again
// with the fixture key when it names that key as owner.

#include "qel/mesh/dht/user_relay_route.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  if (size == 0) return 0;
  uint8_t selector = data[0];
  mesh::dht::UserRelayRouteRecord route;
  if (!unsea::DecodeStrictJSON(fuzz::AsText(data + 1, size - 1), route)) return 0;

  auto ctx = base::Context::Background();
  mesh::dht::RouteValidationOptions options;
  options.now = fuzz::Now();
  options.endpointPolicy = fuzz::Policy(selector);

  if (selector & 8) fuzz::ResignRoute(route);
  (void)mesh::dht::UserRelayRouteKey(route.ownerPub);
  mesh::dht::UserRelayRoutePayload normalized = route;
  bool normal = mesh::dht::NormalizeUserRelayRoute(ctx, normalized, options.endpointPolicy).has_value();
  if (!fuzz::Note("validate route", mesh::dht::ValidateUserRelayRoute(ctx, route, options))) return 0;
  // A valid route is already in canonical form, and its owner has a key.
  QEL_FUZZ_ASSERT(normal, route.ownerPub);
  QEL_FUZZ_ASSERT(normalized == mesh::dht::userRelayRoutePayload(route), route.ownerPub);
  QEL_FUZZ_ASSERT(mesh::dht::UserRelayRouteKey(route.ownerPub).has_value(), route.ownerPub);
  return 0;
}
