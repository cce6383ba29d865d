#pragma once

// The discovery admission inbox: the durable queue, shared by the server
// and the discovery worker process, between learning of a foreign relay's
// endpoint and verifying it. With deferred health admission a foreign relay
// enters the catalog only with endpoints that passed an identity and a
// health check; everything else waits here until a worker slot has checked
// it.
//
// Staging runs under one transaction advisory lock (741192821) so that the
// staged/settled check, the caps and the insert are atomic across both
// processes; claims use FOR UPDATE SKIP LOCKED with a 60 s lease.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::discovery {

inline constexpr base::ErrorCode ErrInvalidDiscoveryCandidate{"invalid discovery candidate"};
inline constexpr base::ErrorCode ErrDiscoveryCandidateIdentityMismatch{"discovery candidate identity mismatch"};
inline constexpr base::ErrorCode ErrDiscoveryHealthAdmissionMissing{"discovery health admission is not initialized"};
// The inbox-full error is the catalog's, so UpsertAdvertisement recognises it.
using ::qel::mesh::ErrDiscoveryAdmissionInboxFull;

inline constexpr int64_t kDiscoveryStagingLock = 741192821;
inline constexpr int64_t kMaxDiscoveryAdmissions = 1024;
inline constexpr int64_t kMaxDiscoveryAdmissionsPerSource = 50;
inline constexpr int64_t kMaxDiscoveryAdmissionsPerAddress = 50;
inline constexpr int64_t kDiscoveryAdmissionLeaseMs = 60'000;
inline constexpr size_t kMaxDiscoveryEndpointBytes = 2048;
inline constexpr uint64_t kMaxJSONSafeInteger = 9007199254740991ULL;

// The share of the inbox a source label is counted under. Every label has
// its own budget; labels that name a relay the caller can mint for free (a
// fresh key pair opens a peer session or a gossip exchange) also share one
// budget per kind and calling address (the request's, empty outside one or
// for an exempt address), so minting node ids from one address cannot fill
// the inbox for relays calling from elsewhere.
std::string DiscoveryAdmissionBudget(std::string_view normalizedSource);

// A claimed inbox row.
struct DiscoveryAdmissionTask {
  std::string nodeID;
  std::string endpoint;
  std::string source;
  std::string token;
  uint64_t seq = 0;
  std::optional<RelayAdvertisement> advertisement;
};

// Puts one candidate into the inbox, or refreshes its advertisement and seq
// when the new seq is greater. Nothing happens for an endpoint that is
// already admitted and settled. The calling address comes from the context.
base::Status StageDiscoveryAddress(const base::Context& ctx, CatalogStore& store, std::string_view nodeID,
                                   std::string_view endpoint, uint64_t seq,
                                   const std::optional<RelayAdvertisement>& advertisement, std::string_view source);

// What an advertisement passes before it is deferred: every check with its
// signature, under the options' policy, without looking up names (the
// worker resolves them for real when it checks the candidate).
base::Status CheckDeferredAdvertisement(const base::Context& ctx, const RelayAdvertisement& advertisement,
                                        const AdvertisementValidationOptions& options);

// The inbox road of a catalog upsert: already admitted endpoints are merged
// at once, the others are staged. "unavailable" when nothing is admitted.
base::Result<CatalogMergeResult> DeferAdvertisement(const base::Context& ctx, CatalogStore& store,
                                                    const RelayAdvertisement& advertisement, std::string_view source,
                                                    const AdvertisementValidationOptions& options, MeshTime now);

// Installs DeferAdvertisement as the store's deferred-admission hand-off.
void InstallDeferAdvertisement(CatalogStore& store);

// The lowest-ranked free row, leased for 60 s under the token.
base::Result<std::optional<DiscoveryAdmissionTask>> ClaimDiscoveryAdmission(const base::Context& ctx,
                                                                            CatalogStore& store,
                                                                            std::string_view token);

// Verifies the claimed candidate's identity and health and admits its
// endpoint through the catalog merge.
base::Status AdmitDiscoveryCandidate(const base::Context& ctx, CatalogStore& store,
                                     const base::http::EndpointPolicy& policy, const DiscoveryAdmissionTask& task);

// Ends a claim whatever the outcome: deletes the candidate (unless it was
// re-staged with a greater seq, which is freed instead) and moves the rest
// of its source behind every other source.
base::Status FinishDiscoveryAdmission(const base::Context& ctx, CatalogStore& store,
                                      const DiscoveryAdmissionTask& task);

}  // namespace qel::mesh::discovery
