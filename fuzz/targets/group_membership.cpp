// Group V2 device identity and membership records: the device credential,
// its revocation, the device session proof, the key package and the
// Welcome envelope. First byte: the low seven bits pick the record (modulo
// 5); bit 7 signs it again with the fixture key it names. A session proof
// is its payload on the first line and the proof on the second, made by
// the device key of fixture key 1.

#include "fuzz/fuzz_support.hpp"
#include "fuzz/group_fixture.hpp"
#include "qel/groupv2/membership/device_session_proof.hpp"
#include "qel/groupv2/membership/welcome.hpp"

namespace {

using namespace qel;
using namespace qel::groupv2;

void Credential(std::string_view body, bool resign) {
  DeviceCredentialRecord r;
  if (!fuzz::DecodeStrict(body, r)) return;
  if (resign) fuzz::ResignCredential(r);
  if (!fuzz::Note("credential", ValidateDeviceCredential(r, fuzz::Now(), {}))) return;
  fuzz::NormalFixedPoint<DeviceCredentialPayload>(r, NormalizeDeviceCredential);
  QEL_FUZZ_ASSERT(DeviceCredentialRecordHash(r).has_value(), r.deviceId);
  fuzz::RoundTrip(r);
}

void Revocation(std::string_view body, bool resign) {
  DeviceCredentialRevocationRecord r;
  if (!fuzz::DecodeStrict(body, r)) return;
  if (resign) fuzz::ResignRevocation(r);
  auto prepared = PrepareDeviceCredentialRevocation(r, fuzz::Now(), {});
  auto checked = ValidateDeviceCredentialRevocation(r, fuzz::Now(), {});
  QEL_FUZZ_ASSERT(prepared.has_value() == checked.has_value(), r.deviceId);
  if (!fuzz::Note("revocation", checked)) return;
  fuzz::NormalFixedPoint<DeviceCredentialRevocationPayload>(r, NormalizeDeviceCredentialRevocationPayload);
  // What the writers store reads back as the record.
  DeviceCredentialRevocationRecord stored;
  QEL_FUZZ_ASSERT(fuzz::DecodeStrict(prepared->recordJSON, stored) && stored == r, prepared->recordJSON);
  QEL_FUZZ_ASSERT(prepared->revocationHash == DeviceCredentialRevocationHash(r).value_or(""), r.deviceId);
}

void SessionProof(std::string_view payloadText, std::string_view proofText, bool resign) {
  DeviceSessionProofPayload p;
  if (!fuzz::DecodeStrict(payloadText, p)) return;
  std::string proof(proofText);
  const std::string& devicePub = fuzz::FixtureKey(1).pub;
  if (resign) {
    DeviceSessionProofPayload signed_ = p;
    signed_.credentialHash = mesh::TrimLower(p.credentialHash);
    signed_.challengeCodeHash = mesh::TrimLower(p.challengeCodeHash);
    fuzz::ResignAs(proof, devicePub, kDeviceSessionProofDomain, signed_);
  }
  if (!fuzz::Note("session proof", ValidateDeviceSessionProof(p, proof, devicePub))) return;
  QEL_FUZZ_ASSERT(ValidDeviceSessionChallengeID(p.challengeId), p.challengeId);
  // The proof is the device's alone: no other key verifies it.
  QEL_FUZZ_ASSERT(!ValidateDeviceSessionProof(p, proof, fuzz::FixturePublicKey()), p.challengeId);
}

void KeyPackage(std::string_view body, bool resign) {
  GroupKeyPackageRecord r;
  if (!fuzz::DecodeStrict(body, r)) return;
  if (resign) fuzz::ResignKeyPackage(r);
  if (!fuzz::Note("key package", ValidateGroupKeyPackage(fuzz::Now(), {}, r))) return;
  fuzz::NormalFixedPoint<GroupKeyPackagePayload>(r, NormalizeGroupKeyPackage);
  QEL_FUZZ_ASSERT(GroupKeyPackageRecordHash(r).has_value(), r.keyPackageRef);
  fuzz::RoundTrip(r);
}

void Welcome(std::string_view body) {
  GroupWelcomeEnvelope e;
  if (!fuzz::DecodeStrict(body, e)) return;
  if (!fuzz::Note("welcome", ValidateGroupWelcomeEnvelope(fuzz::Now(), {}, e))) return;
  fuzz::NormalFixedPoint<GroupWelcomeEnvelope>(e, NormalizeGroupWelcomeEnvelope);
  StoredWelcome stored{e};
  QEL_FUZZ_ASSERT(stored.MatchesEnvelopeIdentity(e), e.welcomeHash);
  fuzz::RoundTrip(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool resign = (data[0] & 0x80) != 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  switch ((data[0] & 0x7f) % 5) {
    case 0: Credential(body, resign); break;
    case 1: Revocation(body, resign); break;
    case 2: {
      fuzz::Fields f(body);
      SessionProof(f.at(0), f.at(1), resign);
      break;
    }
    case 3: KeyPackage(body, resign); break;
    default: Welcome(body); break;
  }
  return 0;
}
