// Mailbox route authorization: whether the recipient's signed relay route,
// as this relay (fixture key 1) holds it or as the DHT refreshes it, lets
// this relay store an envelope. Both routes come from other relays.
//
// Fields: 0 the stored route record (a DHT record; empty: none stored),
// 1 the record a refresh returns (empty: none), the rest the envelope.
// First byte: bit 0 signs the route inside each record again and rebuilds
// the record around it (the owner must be fixture key 0); bit 1 lets the
// reader refresh; bit 2 stores a copy of the refreshed record as a
// same-epoch conflict beside the stored one; bits 3-5 the endpoint policy.

#include "qel/mesh/delivery/mailbox_route.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace qel;
using namespace qel::mesh::delivery;
namespace dht = qel::mesh::dht;

std::optional<dht::DHTRecord> record(std::string_view text, bool resign, const base::http::EndpointPolicy& policy) {
  dht::DHTRecord out;
  if (text.empty() || !fuzz::DecodeStrict(text, out)) return std::nullopt;
  if (resign) return fuzz::ResignRouteRecord(std::move(out), policy);
  return out;
}

dht::DHTRecordRead ReadOf(const std::optional<dht::DHTRecord>& current) {
  dht::DHTRecordRead read;
  read.found = current.has_value();
  read.set.current = current;
  return read;
}

class Reader final : public MeshUserRouteReader {
 public:
  Reader(dht::DHTRecordRead stored, dht::DHTRecordRead refreshed, bool refreshes)
      : stored_(std::move(stored)), refreshed_(std::move(refreshed)), refreshes_(refreshes) {}
  base::Result<dht::DHTRecordRead> Get(const base::Context&, std::string_view, std::string_view,
                                       mesh::MeshTime) override {
    return stored_;
  }
  bool offersRefresh() const override { return refreshes_; }
  base::Result<dht::DHTRecordRead> Refresh(const base::Context&, std::string_view, std::string_view,
                                           mesh::MeshTime) override {
    return refreshed_;
  }

 private:
  dht::DHTRecordRead stored_, refreshed_;
  bool refreshes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  fuzz::Fields f(fuzz::AsText(data + 1, size - 1));
  auto envelope = mesh::DecodeMeshEnvelope(f.rest(2));
  if (!fuzz::Note("decode envelope", envelope)) return 0;
  const base::http::EndpointPolicy policy = fuzz::Policy(selector >> 3);
  auto stored = ReadOf(record(f.at(0), selector & 1, policy));
  auto refreshed = ReadOf(record(f.at(1), selector & 1, policy));
  if ((selector & 4) && stored.set.current && refreshed.set.current) {
    stored.set.conflicts.push_back(*refreshed.set.current);
  }

  auto ctx = base::Context::Background();
  const auto& relay = fuzz::FixtureKey(1).identity;
  const std::string node = relay.NodeID();
  const std::string pub = fuzz::FixtureKey(1).pub;
  Reader reader(stored, refreshed, selector & 2);
  auto route = AuthorizeMeshMailboxRoute(ctx, &reader, node, pub, *envelope, policy, fuzz::Now());
  if (!fuzz::Note("authorize", route)) {
    // Callers answer every refusal by its code.
    QEL_FUZZ_ASSERT(FindMeshMailboxRouteError(route.error()) != nullptr, route.error().Text());
    return 0;
  }
  // An authorised route is the recipient's, of the envelope's epoch, and
  // names this relay with its own key.
  QEL_FUZZ_ASSERT(route->ownerPub == envelope->toPub, route->ownerPub);
  QEL_FUZZ_ASSERT(route->routeEpoch == envelope->transit.routeEpoch, envelope->envelopeId);
  auto again = ValidateMeshMailboxRouteAuthorization(node, pub, fuzz::Now(), *envelope, *route);
  QEL_FUZZ_ASSERT(!again.err, again.err->Text());
  return 0;
}
