// The peer handshake records: challenge and session requests as the
// responder reads them (decoded, validated, then acted on by its session
// manager over a copy of its state), and challenge and session answers as
// the initiator checks them against what it sent. The first byte picks the
// record (bits 0-1); bit 2 signs the record again with the key it claims
// when that is a fixture key, so that mutated records reach the checks and
// state changes behind the signature.

#include "qel/mesh/peers/peer_handshake.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/peer_fixture.hpp"

namespace {

using namespace qel;

template <class Payload>
void Resign(int key, std::string_view domain, const Payload& payload, std::string& signature) {
  if (auto sig = fuzz::FixtureKey(key).identity.Sign(domain, payload)) signature = *sig;
}

// An answer of the responder (fixture key 1) as the initiator checks it
// against what it sent (already in options).
template <class Record, class Payload, class Options, class Validate>
void CheckAnswer(std::string_view body, bool fix, std::string_view domain, Options options, std::string_view step,
                 Validate validate) {
  Record response;
  if (!fuzz::DecodeStrict(body, response)) return;
  if (fix) Resign(1, domain, static_cast<const Payload&>(response), response.signature);
  options.now = fuzz::Now();
  options.responderAdvertisement = fuzz::Peers().responderAd;
  options.advertisementOptions = fuzz::AdvertisementOptions();
  fuzz::Note(step, validate(response, options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t selector = data[0];
  bool fix = (selector & 4) != 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  const fuzz::PeerFixture& peers = fuzz::Peers();
  auto ctx = base::Context::Background();

  switch (selector & 3) {
    case 0: {
      auto request = mesh::DecodePeerChallengeRequest(body);
      if (!request) break;
      if (fix && request->advertisement.serverPub == fuzz::FixtureKey(0).pub) {
        const mesh::PeerChallengeRequestPayload& p = *request;
        Resign(0, mesh::kPeerChallengeRequestDomain, p, request->signature);
      }
      mesh::PeerChallengeRequestValidationOptions o;
      o.now = fuzz::Now();
      o.localNodeID = fuzz::FixtureKey(1).identity.NodeID();
      o.supportedProtocols = {"qel-mesh/1"};
      o.advertisementOptions = fuzz::AdvertisementOptions();
      bool valid = fuzz::Note("validate challenge request", mesh::ValidatePeerChallengeRequest(ctx, *request, o));
      auto state = std::make_shared<mesh::peertest::MemoryPeerRepository>();
      auto challenge = fuzz::Responder(state)->CreateChallenge(ctx, *request);
      // The manager answers only requests the validator passes.
      if (challenge) QEL_FUZZ_ASSERT(valid, challenge->challengeId);
      break;
    }
    case 1: {
      auto request = mesh::DecodePeerSessionRequest(body);
      if (!request) break;
      if (fix && request->initiatorNodeId == fuzz::FixtureKey(0).identity.NodeID()) {
        const mesh::PeerSessionRequestPayload& p = *request;
        Resign(0, mesh::kPeerSessionRequestDomain, p, request->signature);
      }
      fuzz::Note("create session",
                 fuzz::Responder(fuzz::CopyState(*peers.afterChallenge))->CreateSession(ctx, *request));
      break;
    }
    case 2: {
      mesh::PeerChallengeResponseValidationOptions o;
      o.request = peers.challengeRequest;
      CheckAnswer<mesh::PeerChallengeResponse, mesh::PeerChallengeResponsePayload>(
          body, fix, mesh::kPeerChallengeResponseDomain, o, "validate challenge",
          [&](const auto& r, const auto& opts) { return mesh::ValidatePeerChallengeResponse(ctx, r, opts); });
      break;
    }
    default: {
      mesh::PeerSessionResponseValidationOptions o;
      o.request = peers.sessionRequest;
      CheckAnswer<mesh::PeerSessionResponse, mesh::PeerSessionResponsePayload>(
          body, fix, mesh::kPeerSessionResponseDomain, o, "validate grant",
          [&](const auto& r, const auto& opts) { return mesh::ValidatePeerSessionResponse(ctx, r, opts); });
      break;
    }
  }
  return 0;
}
