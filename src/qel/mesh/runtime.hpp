#pragma once

// This relay's identity in the mesh: its signing identity and node id, the
// mesh configuration with its defaults settled, the endpoint policy made
// from it, the scope, and the current signed relay advertisement that every
// subsystem presents to peers. The advertisement is replaced only by
// CommitRenewal (see renewal.hpp), with a greater sequence number.
//
// Runtime is a shared handle: copies refer to the same state. A
// default-constructed Runtime is the absent runtime of a relay with the mesh
// off, and every operation copes with it.
//
// Locking: one read-write lock over the advertisement, the configuration's
// catalog mode and the renewal fields. Signing and validation run outside
// it; nothing calls out while holding it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh {

inline constexpr std::string_view kScopePublic = "public";
inline constexpr std::string_view kScopeLocalDevelopment = "local-development";

// Served by the health route and the status pages.
struct RuntimeStatus {
  std::string state;  // "ready", "degraded" or "expired"
  uint64_t advertisementSeq = 0;
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
  int64_t renewAfter = 0;
  int64_t lastRenewalAttemptAt = 0;
  int64_t lastRenewalSuccessAt = 0;
  std::string lastRenewalErrorCode;
  bool operator==(const RuntimeStatus&) const = default;
};
QEL_JSON(RuntimeStatus, state, advertisementSeq, issuedAt, expiresAt, renewAfter, (lastRenewalAttemptAt, OmitEmpty),
         (lastRenewalSuccessAt, OmitEmpty), (lastRenewalErrorCode, OmitEmpty))

class Runtime {
 public:
  // The absent runtime (mesh off).
  Runtime() = default;

  // With the mesh off: the absent runtime and no error. The
  // resolver replaces the system's for the public URL (tests).
  static base::Result<Runtime> Create(const base::Context& ctx, std::string_view serverPub, std::string_view serverPriv,
                                      MeshTime now, const config::Config& config,
                                      std::shared_ptr<const base::http::IPResolver> resolver = nullptr);

  explicit operator bool() const { return state_ != nullptr; }

  // Empty without a runtime.
  std::string NodeID() const;
  // The configured hop limit; 32 without a runtime.
  int64_t MaxHops() const;

  // A copy of the current advertisement; empty without a runtime.
  RelayAdvertisement Advertisement() const;

  // "expired" and zeros without a runtime; otherwise "degraded" after a
  // failed attempt, else "ready" (whatever the time).
  RuntimeStatus Status(MeshTime now) const;
  bool RenewalDue(MeshTime now) const;

  // A signed advertisement with the given (greater) sequence; changes nothing.
  base::Result<RelayAdvertisement> PrepareRenewal(const base::Context& ctx, uint64_t seq, MeshTime now) const;
  // The same for a move of a public discovery provider from catalog mode
  // "full" to "adaptive".
  base::Result<RelayAdvertisement> PrepareCatalogModeTransition(const base::Context& ctx, std::string_view mode,
                                                                uint64_t seq, MeshTime now) const;
  // Makes a prepared advertisement current once it validates, belongs to
  // this identity and has a greater sequence.
  base::Status CommitRenewal(MeshTime now, const RelayAdvertisement& advertisement) const;
  void MarkRenewalFailure(std::string_view code, MeshTime now) const;

  // The zero policy without a runtime.
  ::qel::base::http::EndpointPolicy EndpointPolicy() const;
  // The same without loopback.
  ::qel::base::http::EndpointPolicy BootstrapEndpointPolicy() const;

  base::Result<RelayAdvertisement> BuildAdvertisement(const base::Context& ctx, uint64_t seq, MeshTime now) const;
  base::Result<RelayAdvertisement> BuildAdvertisementWithConfig(const base::Context& ctx, std::string_view scope,
                                                                uint64_t seq, MeshTime now,
                                                                const config::Config& config) const;

  struct State;

 private:
  explicit Runtime(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qel::mesh
