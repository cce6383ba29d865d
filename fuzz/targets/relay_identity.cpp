// A relay URL handed in by a client or a status page visitor, and the
// identity answer the relay at that URL gives: the relay hint and status
// discovery import and probe routes, the hint importer and the identity
// client, with the network replaced by the answer in the input.
//
// First byte: bits 0-2 the endpoint policy; bits 3-4 the entry (0 the
// identity client with field 0 as the endpoint, 1 POST /status/discovery.json,
// 2 POST /status/discovery/probe.json, 3 POST mesh/relay-hints, each with
// field 0 as the request body); bit 5 signs the answered advertisement again
// with fixture key 1, so mutated answers get past the signature; bit 6
// answers 503 instead of 200.
// Fields: 0 endpoint or request body, 1 the request's Content-Type, 2 and 3
// the answer's Content-Type and Content-Encoding, the rest the answer body.

#include "fuzz/fuzz_support.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/relay_hints.hpp"
#include "qel/mesh/discovery_status/routes.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/unsea/unsea.hpp"

namespace {

using namespace qel;

// Accepts every advertisement the importer hands over, once it passes the
// catalog's own validation.
class AcceptingCatalog final : public mesh::CatalogAdvertisementWriter {
 public:
  base::Result<mesh::CatalogMergeResult> UpsertAdvertisement(const base::Context& ctx,
                                                             const mesh::RelayAdvertisement& ad, std::string_view,
                                                             const mesh::AdvertisementValidationOptions& options,
                                                             mesh::MeshTime now) override {
    auto checked = options;
    checked.now = now;
    QEL_CHECK(mesh::ValidateRelayAdvertisement(ctx, ad, checked));
    return mesh::CatalogMergeResult{mesh::CatalogMergeDisposition::kInserted, 1, std::string(64, 'a')};
  }
};

base::http::ClientResponse answer(uint8_t selector, const fuzz::Fields& f) {
  base::http::ClientResponse resp;
  resp.status = (selector & 64) ? 503 : 200;
  resp.headers.Add("Content-Type", std::string(f.at(2)));
  if (!f.at(3).empty()) resp.headers.Add("Content-Encoding", std::string(f.at(3)));
  std::string body(f.rest(4));
  if (selector & 32) {
    mesh::RelayAdvertisement ad;
    if (unsea::DecodeStrictJSON(body, ad)) {
      if (auto resigned = mesh::NewRelayAdvertisement(fuzz::FixtureKey(1).identity, ad)) {
        if (auto encoded = base::EncodeJSON(*resigned)) body = *encoded;
      }
    }
  }
  resp.body = std::move(body);
  return resp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const fuzz::Fields f(fuzz::AsText(data + 1, size - 1));
  auto ctx = base::Context::Background();
  auto clock = std::make_shared<base::FakeClock>(fuzz::kNowMs);
  const base::http::EndpointPolicy policy = fuzz::Policy(selector);

  const base::http::ClientResponse resp = answer(selector, f);
  auto transport = [&resp](const base::Context&,
                           const base::http::ClientRequest&) -> base::Result<base::http::ClientResponse> {
    return resp;
  };
  const mesh::RelayIdentityClient client(policy, policy.NewHTTPClientForTest(std::chrono::seconds(1), transport),
                                         clock);

  const int entry = (selector >> 3) & 3;
  if (entry == 0) {
    auto ad = client.Discover(ctx, f.at(0));
    if (!fuzz::Note("discover", ad)) return 0;
    // What the client accepts is a valid advertisement at the same instant.
    mesh::AdvertisementValidationOptions options;
    options.now = fuzz::Now();
    options.clockSkew = std::chrono::minutes(5);
    options.maxTTL = std::chrono::hours(48);
    options.endpointPolicy = policy;
    auto again = mesh::ValidateRelayAdvertisement(ctx, *ad, options);
    QEL_FUZZ_ASSERT(again.has_value(), again.error().Text());
    return 0;
  }

  mesh::AdvertisementValidationOptions validation;
  validation.endpointPolicy = policy;
  mesh::RelayHintImporter importer(
      [&client](const base::Context& c, std::string_view endpoint) { return client.Discover(c, endpoint); },
      std::make_shared<AcceptingCatalog>(), clock, validation);
  mesh::discovery::DiscoveryRouteDeps deps;
  deps.relayHints = &importer;
  deps.clock = clock;
  const std::string owner = fuzz::FixturePublicKey();
  deps.callerPub = [&owner](const base::http::Request&) -> std::optional<std::string> { return owner; };

  base::http::Request r;
  r.method = "POST";
  r.remoteIp = "203.0.113.9";
  r.headers.Set("Content-Type", std::string(f.at(1)));
  r.body = std::string(f.at(0));
  base::http::Response out;
  switch (entry) {
    case 1: out = mesh::discovery::HandleStatusDiscovery(deps, r); break;
    case 2: out = mesh::discovery::HandleStatusDiscoveryProbe(deps, r); break;
    default: out = mesh::discovery::HandleMeshRelayHintImport(deps, r, owner); break;
  }
  if (fuzz::Verbose()) std::fprintf(stderr, "route: %d %s\n", out.status, out.body.c_str());
  // Outside input is answered with a client or upstream error, never an
  // internal one.
  QEL_FUZZ_ASSERT(out.status != 500, out.body);
  return 0;
}
