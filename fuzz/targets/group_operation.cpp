// Group V2 client operations: the operation a user signs (fixture key 0)
// for a route run at the group's Home (fixture key 1); the operation
// sealed to the Home, opened with the Home's key; and the Home's signed
// result, checked against the sealed operation it answers and opened with
// the ingress relay's key (fixture key 0). First byte: the low seven bits
// pick the record (modulo 3); bit 7 signs it again with the fixture key it
// names. A result is the sealed operation on the first line and the result
// on the rest.

#include "fuzz/fuzz_support.hpp"
#include "fuzz/group_fixture.hpp"
#include "qel/base/json/json.hpp"

namespace {

using namespace qel;
using namespace qel::groupv2;

// What the Home does with an opened operation: the checks, then its name
// and route; a valid one also seals to its target and opens back intact.
void CheckOperation(const ClientOperation& op) {
  if (!fuzz::Note("operation", ValidateClientOperation(fuzz::Now(), op))) return;
  auto hash = ClientOperationRequestHash(op.payload);
  QEL_FUZZ_ASSERT(hash.has_value(), op.payload.requestId);
  auto route = ClientOperationRoute(op.payload);
  QEL_FUZZ_ASSERT(route.has_value() && !route->empty(), op.payload.path);
  const fuzz::FixtureKeys* target = fuzz::FixtureKeyOf(op.payload.target.serverPub);
  if (target == nullptr) return;
  auto sealed = SealClientOperation(op.payload.ingressServerPub, op);
  QEL_FUZZ_ASSERT(sealed.has_value(), sealed ? "" : sealed.error().Text());
  QEL_FUZZ_ASSERT(sealed->requestHash == *hash, *hash);
  auto opened = OpenSealedClientOperation(*sealed, target->priv);
  QEL_FUZZ_ASSERT(opened.has_value() && *opened == op, opened ? "" : opened.error().Text());
}

void Operation(std::string_view body, bool resign) {
  ClientOperation op;
  if (!fuzz::DecodeStrict(body, op)) return;
  if (resign) fuzz::ResignClientOperation(op);
  CheckOperation(op);
}

void SealedOperation(std::string_view body) {
  SealedClientOperation sealed;
  if (!fuzz::DecodeStrict(body, sealed)) return;
  auto opened = OpenSealedClientOperation(sealed, fuzz::FixtureKey(1).priv);
  if (!fuzz::Note("open operation", opened)) return;
  CheckOperation(*opened);
}

void result(std::string_view sealedText, std::string_view resultText, bool resign) {
  SealedClientOperation sealed;
  ClientOperationResult r;
  if (!fuzz::DecodeStrict(sealedText, sealed) || !fuzz::DecodeStrict(resultText, r)) return;
  if (resign) fuzz::ResignOperationResult(r, sealed.targetServerPub);
  if (!fuzz::Note("result", ValidateClientOperationResult(r, sealed, fuzz::Now()))) return;
  QEL_FUZZ_ASSERT(r.payload.requestHash == sealed.requestHash && r.payload.expiresAt > fuzz::kNowMs,
                  r.payload.requestHash);
  auto response = OpenClientOperationResult(r, fuzz::FixturePrivateKey());
  if (!fuzz::Note("open result", response)) return;
  (void)base::EncodeJSON(*response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool resign = (data[0] & 0x80) != 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  switch ((data[0] & 0x7f) % 3) {
    case 0: Operation(body, resign); break;
    case 1: SealedOperation(body); break;
    default: {
      fuzz::Fields f(body);
      result(f.at(0), f.rest(1), resign);
      break;
    }
  }
  return 0;
}
