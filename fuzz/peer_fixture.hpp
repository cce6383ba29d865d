#pragma once

// One completed peer handshake between the two fixture relays, made the
// same way every time: the initiator (fixture key 0) asks the responder
// (fixture key 1) for a challenge, answers it and receives a session. The
// handshake targets start each input from a copy of the responder's state
// at one of these steps; the seed generator writes the records out.

#include <memory>

#include "qel/base/clock.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/peers/peer_handshake.hpp"
#include "qel/mesh/peers/peer_session_manager.hpp"
#include "qel/mesh/peers/peer_session_testing.hpp"

namespace qel::fuzz {

// Bytes from SHA-256 of a counter: the same sequence for every new source.
class CountingRandom final : public base::RandomSource {
 public:
  base::Status Fill(std::span<uint8_t> out) const override;

 private:
  mutable uint64_t counter_ = 0;
};

struct PeerFixture {
  mesh::RelayAdvertisement initiatorAd;
  mesh::RelayAdvertisement responderAd;
  mesh::PeerChallengeRequest challengeRequest;
  mesh::PeerChallengeResponse challenge;
  mesh::PeerSessionRequest sessionRequest;
  mesh::PeerSessionResponse grant;
  std::shared_ptr<mesh::peertest::MemoryPeerRepository> afterChallenge;
  std::shared_ptr<mesh::peertest::MemoryPeerRepository> afterSession;
};

const PeerFixture& Peers();

mesh::AdvertisementValidationOptions AdvertisementOptions();

// The responder's manager over the given state, with the fixed clock and a
// fresh counting random source.
std::unique_ptr<mesh::PeerSessionManager> Responder(std::shared_ptr<mesh::peertest::MemoryPeerRepository> state);

// A separate copy of a repository's records.
std::shared_ptr<mesh::peertest::MemoryPeerRepository> CopyState(const mesh::peertest::MemoryPeerRepository& from);

}  // namespace qel::fuzz
