#pragma once

// Endpoint health admission: another relay's advertisement enters the
// catalog only with endpoints this system has reached. An endpoint is
// admitted when the discovery endpoint table already holds it as admitted,
// or when it answers a probe of /healthz on the spot with this system's
// health document naming exactly the advertised node id and server key.
//
// Probes go out only through the endpoint policy's HTTP client, so a name
// that resolves to an address the policy refuses is never dialled. At most
// three probes run at once per store (a check waits for a slot, and gives
// up when its context ends); probes run before the store's mutationMu is
// taken, so slow endpoints never hold up merges.
//
// The store-facing operations (EnableHealthAdmission,
// EnableDeferredHealthAdmission, PreferredEndpoint) are CatalogStore's and
// defined in catalog_health.cpp.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh {

inline constexpr base::ErrorCode ErrHealthResponseRejected{"health response rejected"};
inline constexpr base::ErrorCode ErrHealthIdentityMismatch{"health identity mismatch"};
inline constexpr base::ErrorCode ErrNoLocallyAdmittedEndpoint{"no locally admitted endpoint"};

inline constexpr size_t kCatalogProbeSlots = 3;
inline constexpr std::chrono::milliseconds kCatalogProbeTimeout{10'000};
// A health body this long or longer is refused unread.
inline constexpr size_t kCatalogHealthReadLimit = 32769;

// Whether (node id, endpoint URL) has an admitted row in the discovery
// endpoint table.
using CatalogAdmittedEndpointLookup =
    std::function<base::Result<bool>(const base::Context&, std::string_view nodeID, std::string_view endpoint)>;

// A counting gate whose waiters give up when their context ends.
class CatalogProbeSlots {
 public:
  explicit CatalogProbeSlots(size_t capacity) : free_(capacity) {}
  // A slot, or the context's error once it ends first.
  base::Status Acquire(const base::Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

class CatalogAdmission final : public CatalogEndpointAdmission {
 public:
  // The probe client is the policy's, with a 10 s timeout.
  CatalogAdmission(const base::http::EndpointPolicy& policy, std::string localNodeID, bool deferred);
  // A ready probe client made from the policy (tests shorten the timeout).
  CatalogAdmission(base::http::PolicyHTTPClient client, std::string localNodeID, bool deferred);

  const std::string& LocalNodeID() const override { return localNodeID_; }
  bool Deferred() const override { return deferred_; }
  base::Result<std::vector<std::string>> Check(const base::Context& ctx, CatalogStore& store,
                                               const RelayAdvertisement& advertisement) override;
  void CloseIdleConnections() override;

  // check over any admitted-row lookup: the advertised endpoints, in
  // order, that are admitted already or pass a probe now. A failed probe
  // only leaves its endpoint out; the lookup's error and the end of the
  // context end the check.
  base::Result<std::vector<std::string>> CheckWith(const base::Context& ctx,
                                                   const CatalogAdmittedEndpointLookup& admitted,
                                                   const RelayAdvertisement& advertisement);

  // One probe of the endpoint's /healthz; success means healthy.
  base::Status health(const base::Context& ctx, std::string_view endpointURL,
                      const RelayAdvertisement& advertisement) const;

 private:
  std::string localNodeID_;
  base::http::PolicyHTTPClient client_;
  CatalogProbeSlots slots_{kCatalogProbeSlots};
  bool deferred_ = false;
};

// The admitted-row lookup on the catalog's database.
base::Result<bool> CatalogEndpointAdmitted(const base::Context& ctx, base::pg::Execer& db, std::string_view nodeID,
                                           std::string_view endpoint);

}  // namespace qel::mesh
