#include "peer_fixture.hpp"

#include <cstring>

#include "fuzz_support.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace qel::fuzz {

base::Status CountingRandom::Fill(std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    uint64_t n = counter_++;
    auto block = base::Sha256(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
    size_t take = std::min(block.size(), out.size() - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  return base::Ok();
}

mesh::AdvertisementValidationOptions AdvertisementOptions() {
  mesh::AdvertisementValidationOptions o;
  o.now = Now();
  o.endpointPolicy = Policy();
  return o;
}

std::unique_ptr<mesh::PeerSessionManager> Responder(std::shared_ptr<mesh::peertest::MemoryPeerRepository> state) {
  mesh::PeerSessionManagerOptions o;
  o.now = std::make_shared<base::FakeClock>(kNowMs);
  o.random = std::make_shared<CountingRandom>();
  o.advertisementOptions = AdvertisementOptions();
  auto m = mesh::PeerSessionManager::Create(FixtureKey(1).identity, std::move(state), std::move(o));
  if (!m) Violation("responder manager", m.error().Text());
  return std::move(*m);
}

std::shared_ptr<mesh::peertest::MemoryPeerRepository> CopyState(const mesh::peertest::MemoryPeerRepository& from) {
  auto to = std::make_shared<mesh::peertest::MemoryPeerRepository>();
  std::lock_guard lock(from.mu);
  to->challenges = from.challenges;
  to->sessions = from.sessions;
  to->nonces = from.nonces;
  return to;
}

namespace {

mesh::RelayAdvertisement Advertisement(int key, std::string_view host) {
  mesh::RelayAdvertisementPayload p;
  p.scope = "public";
  p.endpoints = {{"https://" + std::string(host), "", 10}};
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = true;
  p.capabilities.discoveryProvider = true;
  p.capabilities.protocols = {"qel-mesh/1"};
  p.seq = 1;
  p.issuedAt = kNowMs - 60'000;
  p.expiresAt = kNowMs + 24 * 3'600'000LL;
  auto ad = mesh::NewRelayAdvertisement(FixtureKey(key).identity, p);
  if (!ad) Violation("fixture advertisement", ad.error().Text());
  return *ad;
}

template <class T>
T Must(base::Result<T> r, std::string_view step) {
  if (!r) Violation(step, r.error().Text());
  return std::move(*r);
}

PeerFixture MakePeers() {
  PeerFixture f;
  auto ctx = base::Context::Background();
  f.initiatorAd = Advertisement(0, "initiator.example");
  f.responderAd = Advertisement(1, "responder.example");
  const auto& initiator = FixtureKey(0).identity;
  std::string nonce = mesh::peertest::Random(1);
  f.challengeRequest =
      Must(mesh::NewPeerChallengeRequest(initiator, FixtureKey(1).identity.NodeID(), f.initiatorAd, {"qel-mesh/1"},
                                         nonce, Now(), mesh::FromUnixMilli(kNowMs + 60'000)),
           "challenge request");
  auto state = std::make_shared<mesh::peertest::MemoryPeerRepository>();
  f.challenge = Must(Responder(state)->CreateChallenge(ctx, f.challengeRequest), "challenge");
  f.afterChallenge = CopyState(*state);
  f.sessionRequest =
      Must(mesh::NewPeerSessionRequest(initiator, Now(), f.challenge, mesh::FromUnixMilli(f.challenge.expiresAt)),
           "session request");
  f.grant = Must(Responder(state)->CreateSession(ctx, f.sessionRequest), "session");
  f.afterSession = CopyState(*state);
  return f;
}

}  // namespace

const PeerFixture& Peers() {
  static const PeerFixture f = MakePeers();
  return f;
}

}  // namespace qel::fuzz
