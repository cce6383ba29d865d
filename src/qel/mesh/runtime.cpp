/*
 * Builds the relay's signed advertisement and replaces it as it ages. Create settles the
 * configuration, fixes the identity, policy and scope in a shared State, and signs the first
 * advertisement. From then on a renewal takes two steps: a Prepare call signs a candidate from a
 * copy of the configuration without storing it, and CommitRenewal validates the candidate and
 * swaps it in under the lock. MarkRenewalFailure records a failed attempt and leaves the current
 * advertisement in place.
 */
#include "qel/mesh/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "qel/config/env.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::nanoseconds kDefaultAdvertisementTTL = 24h;
constexpr std::chrono::nanoseconds kMaxAdvertisementTTL = 48h;
// Caps the derived window only: a third of a 48h TTL would be 16h, so 6h is used, while a
// configured window may be longer.
constexpr std::chrono::nanoseconds kMaxRenewBefore = 6h;
constexpr std::chrono::nanoseconds kOwnAdvertisementClockSkew = 300s;
constexpr int64_t kDefaultCatalogMaxRecords = 100000;
constexpr int64_t kDefaultMaxHops = 32;

// The fraction is cut off toward zero: 1,999,999 ns gives 1.
int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// "https" or "http": the text before "://", a trailing ":" dropped.
std::string SchemeOf(std::string_view url) {
  // Without "://", find returns npos and substr takes the whole string.
  std::string_view scheme = url.substr(0, url.find("://"));
  if (!scheme.empty() && scheme.back() == ':') scheme.remove_suffix(1);
  return std::string(scheme);
}

}  // namespace

// Copies of a Runtime share one State through a shared_ptr, so a commit made through one copy is
// seen by the others.
struct Runtime::State {
  // Fixed at creation; read without the lock.
  unsea::SigningIdentity identity;
  ::qel::base::http::EndpointPolicy policy;
  std::string scope;
  int64_t maxHops = kDefaultMaxHops;
  // How long before expiry a renewal falls due; Create ensures that it is positive and shorter
  // than the TTL.
  std::chrono::nanoseconds renewBefore{0};

  mutable std::shared_mutex mu;  // guards everything below
  config::Config config;
  RelayAdvertisement advertisement;
  // Unix milliseconds. Creation sets only the success time, so this stays zero until the first
  // commit or recorded failure.
  int64_t lastRenewalAttemptAt = 0;
  int64_t lastRenewalSuccessAt = 0;
  // Empty unless the latest recorded attempt failed; Status derives "degraded" from it.
  std::string lastRenewalErrorCode;
};

Result<Runtime> Runtime::Create(const Context& ctx, std::string_view serverPub, std::string_view serverPriv,
                                MeshTime now, const config::Config& given,
                                std::shared_ptr<const base::http::IPResolver> resolver) {
  // Returned before the keys or the URL are looked at, so these may be empty when the mesh is off.
  if (!given.enabled) return Runtime();
  now = MeshNowOr(now);
  config::Config cfg = given;
  if (cfg.advertisementTTL <= 0ns) cfg.advertisementTTL = kDefaultAdvertisementTTL;
  // The mode is settled together with the discovery switch: asking for "full" with discovery off
  // fails here.
  cfg.catalogMode = QEL_TRY(config::NormalizeCatalogMode(cfg.catalogMode, cfg.discoveryEnabled));
  if (cfg.catalogMaxRecords <= 0) cfg.catalogMaxRecords = kDefaultCatalogMaxRecords;
  if (cfg.catalogMaxRecords > unsea::kMaxSafeJSONInteger) {
    return Fail(Error("mesh catalog record budget cannot exceed the V1 snapshot limit"));
  }
  if (cfg.maxHops <= 0) cfg.maxHops = kDefaultMaxHops;
  if (cfg.maxHops > kMaxMeshEnvelopeHops) {
    return Fail(Error("mesh maximum hop count cannot exceed the protocol limit"));
  }
  if (cfg.advertisementTTL > kMaxAdvertisementTTL) return Fail(Error("mesh advertisement TTL cannot exceed 48 hours"));
  // A third of the TTL, at most 6h: 12h gives 4h, while 24h would give 8h and so gets 6h. The TTL
  // default must already be in place.
  if (cfg.advertisementRenewBefore <= 0ns) {
    cfg.advertisementRenewBefore = std::min(cfg.advertisementTTL / 3, kMaxRenewBefore);
  }
  // The derived value needs this check too, since the division can reach zero: a TTL of 2ns gives
  // 2 / 3 = 0. A window as long as the TTL would make an advertisement due at the moment of issue.
  if (cfg.advertisementRenewBefore <= 0ns || cfg.advertisementRenewBefore >= cfg.advertisementTTL) {
    return Fail(Error("mesh advertisement renewal window must be positive and shorter than TTL"));
  }

  auto state = std::make_shared<State>();
  state->policy.resolver = std::move(resolver);
  state->policy.allowHTTP = cfg.allowHTTP;
  state->policy.allowPrivateNetworks = cfg.allowPrivateEndpoints;
  state->policy.allowLoopback = cfg.allowLoopbackEndpoints;
  state->policy.allowLinkLocal = cfg.allowLinkLocalEndpoints;
  // The policy must be filled in before this call. The normalized URL replaces the configured one,
  // so the loopback check and the signed endpoint use the same form.
  cfg.publicURL = QEL_TRY(state->policy.NormalizeAndValidate(ctx, cfg.publicURL));
  state->identity = QEL_TRY(unsea::SigningIdentity::Create(serverPub, serverPriv));
  bool loopback = QEL_TRY(state->policy.IsLoopbackEndpoint(ctx, cfg.publicURL));
  state->scope = std::string(loopback ? kScopeLocalDevelopment : kScopePublic);
  state->maxHops = cfg.maxHops;
  state->renewBefore = cfg.advertisementRenewBefore;
  state->config = cfg;

  // The handle shares this state, so BuildAdvertisement reads the configuration stored just above.
  Runtime rt(state);
  // Not yet shared: no lock needed for the first advertisement.
  state->advertisement = QEL_TRY(rt.BuildAdvertisement(ctx, cfg.advertisementSeq, now));
  state->lastRenewalSuccessAt = UnixMilli(now);
  return rt;
}

std::string Runtime::NodeID() const { return state_ ? state_->identity.NodeID() : std::string(); }

int64_t Runtime::MaxHops() const {
  if (!state_ || state_->maxHops <= 0) return kDefaultMaxHops;
  return state_->maxHops;
}

RelayAdvertisement Runtime::Advertisement() const {
  if (!state_) return {};
  // The return value is copied before the lock is released, so a concurrent commit cannot give the
  // caller a mixture of two advertisements.
  std::shared_lock lk(state_->mu);
  return state_->advertisement;
}

RuntimeStatus Runtime::Status(MeshTime /*now*/) const {
  RuntimeStatus st;
  if (!state_) {
    st.state = "expired";
    return st;
  }
  std::shared_lock lk(state_->mu);
  const RelayAdvertisement& ad = state_->advertisement;
  st.state = state_->lastRenewalErrorCode.empty() ? "ready" : "degraded";
  st.advertisementSeq = ad.seq;
  st.issuedAt = ad.issuedAt;
  st.expiresAt = ad.expiresAt;
  // With a 12h TTL and a 4h window this falls 8h after issue.
  st.renewAfter = ad.expiresAt - WholeMillis(state_->renewBefore);
  st.lastRenewalAttemptAt = state_->lastRenewalAttemptAt;
  st.lastRenewalSuccessAt = state_->lastRenewalSuccessAt;
  st.lastRenewalErrorCode = state_->lastRenewalErrorCode;
  return st;
}

// Due from renewAfter itself onward. Without a runtime renewAfter is 0, so a present-day time
// counts as due.
bool Runtime::RenewalDue(MeshTime now) const {
  now = MeshNowOr(now);
  return UnixMilli(now) >= Status(now).renewAfter;
}

// Refuses an old sequence early, then signs with the lock released. A commit may land in between,
// which is why CommitRenewal compares the sequence again.
Result<RelayAdvertisement> Runtime::PrepareRenewal(const Context& ctx, uint64_t seq, MeshTime now) const {
  if (!state_) return Fail(Error("mesh runtime is disabled"));
  {
    std::shared_lock lk(state_->mu);
    if (seq <= state_->advertisement.seq) return Fail(Error("renewed advertisement sequence must increase"));
  }
  return BuildAdvertisement(ctx, seq, now);
}

Result<RelayAdvertisement> Runtime::PrepareCatalogModeTransition(const Context& ctx, std::string_view mode,
                                                                 uint64_t seq, MeshTime now) const {
  if (!state_) return Fail(Error("mesh runtime is disabled"));
  // Passing true judges the name by itself; whether this relay is a provider is checked below.
  auto target = config::NormalizeCatalogMode(mode, true);
  if (!target || *target == "routing-only") {
    return Fail(Error("catalog mode transition requires full or adaptive mode"));
  }
  config::Config cfg;
  std::string currentMode;
  bool provider = false;
  uint64_t currentSeq = 0;
  {
    // Read under one lock so that mode, provider flag and sequence describe the same
    // advertisement.
    std::shared_lock lk(state_->mu);
    cfg = state_->config;
    currentMode = state_->advertisement.capabilities.catalogMode;
    provider = state_->advertisement.capabilities.discoveryProvider;
    currentSeq = state_->advertisement.seq;
  }
  if (state_->scope != kScopePublic || !provider) {
    return Fail(Error("catalog mode transition requires a public discovery provider"));
  }
  if (currentMode != "full" || *target != "adaptive") {
    return Fail(Error("only full to adaptive catalog mode transition is supported"));
  }
  if (seq <= currentSeq) return Fail(Error("catalog mode transition advertisement sequence must increase"));
  // Changes the local copy only; the stored mode follows when CommitRenewal accepts the result.
  cfg.catalogMode = *target;
  return BuildAdvertisementWithConfig(ctx, state_->scope, seq, now, cfg);
}

// Validates outside the lock and swaps inside it. Each failure returns before the first
// assignment, so the renewal fields also stay as they were, and recording the failure is up to the
// caller.
base::Status Runtime::CommitRenewal(MeshTime now, const RelayAdvertisement& advertisement) const {
  if (!state_) return Fail(Error("mesh runtime is disabled"));
  now = MeshNowOr(now);
  AdvertisementValidationOptions opts;
  opts.now = now;
  opts.clockSkew = kOwnAdvertisementClockSkew;
  opts.maxTTL = kMaxAdvertisementTTL;
  opts.endpointPolicy = state_->policy;
  QEL_CHECK(ValidateRelayAdvertisement(Context::Background(), advertisement, opts));
  // A valid signature shows only that the advertisement matches its own key, so one made by
  // another relay can get this far.
  if (advertisement.nodeId != state_->identity.NodeID() || advertisement.serverPub != state_->identity.ServerPub()) {
    return Fail(Error("renewed advertisement belongs to a different identity"));
  }
  std::unique_lock lk(state_->mu);
  // Compared under the same exclusive lock as the swap: of two candidates with sequence 8 prepared
  // over 7, the second to arrive fails here.
  if (advertisement.seq <= state_->advertisement.seq) {
    return Fail(Error("renewed advertisement sequence must increase"));
  }
  state_->advertisement = advertisement;
  // Later renewals are built in the mode now advertised.
  state_->config.catalogMode = advertisement.capabilities.catalogMode;
  state_->lastRenewalAttemptAt = UnixMilli(now);
  state_->lastRenewalSuccessAt = UnixMilli(now);
  state_->lastRenewalErrorCode.clear();
  return Ok();
}

void Runtime::MarkRenewalFailure(std::string_view code, MeshTime now) const {
  if (!state_) return;
  now = MeshNowOr(now);
  std::string trimmed(config::TrimSpace(code));
  std::unique_lock lk(state_->mu);
  state_->lastRenewalAttemptAt = UnixMilli(now);
  state_->lastRenewalErrorCode = trimmed.empty() ? "renewal_failed" : std::move(trimmed);
}

::qel::base::http::EndpointPolicy Runtime::EndpointPolicy() const {
  if (!state_) return {};
  return state_->policy;
}

::qel::base::http::EndpointPolicy Runtime::BootstrapEndpointPolicy() const {
  ::qel::base::http::EndpointPolicy policy = EndpointPolicy();
  // EndpointPolicy returned a copy, so the relay's own policy keeps its setting.
  policy.allowLoopback = false;
  return policy;
}

Result<RelayAdvertisement> Runtime::BuildAdvertisement(const Context& ctx, uint64_t seq, MeshTime now) const {
  if (!state_) return Fail(Error("mesh runtime is disabled"));
  config::Config cfg;
  {
    std::shared_lock lk(state_->mu);
    cfg = state_->config;
  }
  return BuildAdvertisementWithConfig(ctx, state_->scope, seq, now, cfg);
}

// Signs the payload and then validates the result. It reads no locked state: scope and
// configuration come in as arguments, which lets a caller try a changed mode before it is stored.
Result<RelayAdvertisement> Runtime::BuildAdvertisementWithConfig(const Context& ctx, std::string_view scope,
                                                                 uint64_t seq, MeshTime now,
                                                                 const config::Config& cfg) const {
  if (!state_) return Fail(Error("mesh runtime is disabled"));
  // Settled once, so that issue, expiry and validation use the same instant.
  now = MeshNowOr(now);
  RelayAdvertisementPayload p;
  RelayCapabilities& caps = p.capabilities;
  // A local-development relay is reachable only from its own host: it offers
  // mailboxes and profiles to local clients and nothing routable.
  if (scope == kScopePublic) {
    caps.meshRouting = true;
    caps.discoveryProvider = cfg.discoveryEnabled && cfg.catalogMode != "routing-only";
    caps.catalogMode = cfg.catalogMode;
    caps.meshForwarding = cfg.multihopEnabled;
    caps.groupHome = cfg.groupHomeEnabled;
    caps.groupInbox = cfg.groupInboxEnabled;
  } else {
    caps.catalogMode = "routing-only";
  }
  caps.clientMailbox = true;
  caps.profileProvider = true;
  caps.protocols = {std::string(kMeshProtocolV1)};
  p.endpoints = {RelayEndpoint{cfg.publicURL, SchemeOf(cfg.publicURL), 100}};
  p.scope = std::string(scope);
  p.seq = seq;
  p.issuedAt = UnixMilli(now);
  p.expiresAt = UnixMilli(now + cfg.advertisementTTL);

  RelayAdvertisement ad = QEL_TRY(NewRelayAdvertisement(state_->identity, p));
  // Only an advertisement this relay would accept from a peer is ever used.
  AdvertisementValidationOptions opts;
  opts.now = now;
  opts.clockSkew = kOwnAdvertisementClockSkew;
  opts.maxTTL = kMaxAdvertisementTTL;
  opts.endpointPolicy = state_->policy;
  QEL_CHECK(ValidateRelayAdvertisement(ctx, ad, opts));
  return ad;
}

}  // namespace qel::mesh
