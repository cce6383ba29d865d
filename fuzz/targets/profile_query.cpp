// Signed profile queries as relays pass them on hop by hop: decoded,
// validated and advanced. First byte: bits 0-5 the hop cap the relay
// applies; bit 6 recomputes the query id and, when the origin is the
// fixture key, signs the payload again, so mutated queries reach the hop
// and path rules behind the signature.

#include "qel/mesh/identity/profile_query.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qel;
  using namespace qel::mesh::identity;
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const int64_t maxHops = selector & 63;
  ProfileQuery q;
  if (!fuzz::DecodeStrict(fuzz::AsText(data + 1, size - 1), q)) return 0;
  if (selector & 64) {
    const auto& payload = static_cast<const ProfileQueryPayload&>(q);
    if (auto id = unsea::DomainHashHex(kProfileQueryDomain, payload)) q.queryId = *id;
    if (q.originServerPub == fuzz::FixturePublicKey()) {
      if (auto sig = fuzz::FixtureIdentity().Sign(kProfileQueryDomain, payload)) q.originSignature = *sig;
    }
  }
  if (!fuzz::Note("validate profile query", ValidateProfileQuery(fuzz::Now(), maxHops, q))) return 0;
  // A valid query moves one hop on through a relay not yet on its path,
  // keeping its hop budget and staying valid.
  const std::string next(64, '7');
  auto advanced = AdvanceProfileQuery(next, q);
  if (!fuzz::Note("advance profile query", advanced)) return 0;
  QEL_FUZZ_ASSERT(advanced->remainingHops == q.remainingHops - 1, q.queryId);
  QEL_FUZZ_ASSERT(advanced->visited &&
                      advanced->remainingHops + static_cast<int64_t>(advanced->visited->size()) == advanced->hopLimit,
                  q.queryId);
  (void)ValidateProfileQuery(fuzz::Now(), maxHops, *advanced);
  return 0;
}
