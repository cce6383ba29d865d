#pragma once

// Turns a relay URL handed in by a client (a relay hint) into an entry of
// the relay catalog: the relay's identity is fetched and verified, it must be
// a public relay offering mailboxes, routing and profiles, and it is written
// to the catalog with the source "client-hint".
//
// The importer holds no mutable state: safe from any number of threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh {

inline constexpr base::ErrorCode ErrRelayHintCatalogUnavailable{"relay hint catalog unavailable"};
inline constexpr base::ErrorCode ErrRelayHintConflict{"relay hint conflicts with catalog state"};
inline constexpr base::ErrorCode ErrRelayHintRejected{"relay hint rejected"};

inline constexpr std::string_view kRelayHintSource = "client-hint";

// Fetches and verifies a relay's advertisement from an endpoint URL; the hub
// gives its RelayIdentityClient's Discover.
using RelayHintIdentityDiscoverer =
    std::function<base::Result<RelayAdvertisement>(const base::Context&, std::string_view endpoint)>;

// The catalog as the importer writes it; a catalog that can also admit a
// relay's endpoints by probing them at once is preferred.
using RelayHintCatalogWriter = CatalogAdvertisementWriter;
using RelayHintReachableCatalogWriter = CatalogReachableAdvertisementWriter;

struct RelayHintImportResult {
  CatalogMergeDisposition disposition = CatalogMergeDisposition::kInserted;
  std::string nodeID;
  std::string serverPub;
  std::string recordHash;
  int64_t importedAt = 0;  // Unix ms
};

class RelayHintImporter {
 public:
  // A null clock is the system clock. The validation options go to the
  // catalog on every import; their time stays unset so the catalog
  // validates at the import time.
  RelayHintImporter(RelayHintIdentityDiscoverer discoverer, std::shared_ptr<RelayHintCatalogWriter> catalog,
                    std::shared_ptr<const base::Clock> clock, AdvertisementValidationOptions validation);

  // The hinted relay's verified advertisement, when it is a public relay with
  // the mailbox, routing and profile capabilities. Identity failures are
  // returned unchanged.
  base::Result<RelayAdvertisement> Probe(const base::Context& ctx, std::string_view relayURL) const;
  // Probe, then the catalog write. Every disposition but "conflict" is a
  // success, "unavailable" (no endpoint passed health admission) included.
  base::Result<RelayHintImportResult> Import(const base::Context& ctx, std::string_view relayURL) const;

 private:
  RelayHintIdentityDiscoverer discoverer_;
  std::shared_ptr<RelayHintCatalogWriter> catalog_;
  std::shared_ptr<const base::Clock> now_;
  AdvertisementValidationOptions validation_;
};

}  // namespace qel::mesh
