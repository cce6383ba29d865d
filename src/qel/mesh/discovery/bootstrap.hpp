#pragma once

// Bootstrap documents: an operator's unsigned JSON list of signed relay
// advertisements published at an HTTP(S) URL. The document is trusted only
// as far as the transport the endpoint policy allows; every relay record is
// verified on its own. The fetcher downloads and validates one document;
// the ingestor upserts a list of advertisements under one source label; the
// bootstrap worker refreshes a fixed set of document URLs with bounded
// concurrency and backoff.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::mesh::discovery {

inline constexpr size_t kBootstrapHardMaxBodyBytes = 8388608;
inline constexpr int kBootstrapHardMaxRelays = 4096;
inline constexpr size_t kBootstrapMaxURLBytes = 4096;
inline constexpr size_t kBootstrapMaxSources = 64;

struct BootstrapValidationOptions {
  MeshTime now{};
  std::chrono::nanoseconds clockSkew{0};            // <= 0: 5 minutes
  std::chrono::nanoseconds maxDocumentTTL{0};       // <= 0: 48 hours
  int64_t maxBodyBytes = 0;                         // <= 0: 1 MiB
  int maxRelays = 0;                                // <= 0: 512
  std::chrono::nanoseconds advertisementMaxTTL{0};  // <= 0: 48 hours
  ::qel::base::http::EndpointPolicy endpointPolicy;
  bool allowLocalDevelopment = false;
};

struct BootstrapDocument {
  int64_t version = 0;
  int64_t generatedAt = 0;
  int64_t expiresAt = 0;
  std::vector<RelayAdvertisement> relays;
};

struct bootstrapWireDocument {
  int64_t version = 0;
  int64_t generatedAt = 0;
  int64_t expiresAt = 0;
  std::vector<base::RawJSON> relays;
};
QEL_JSON(bootstrapWireDocument, version, generatedAt, expiresAt, relays)

base::Result<BootstrapDocument> ParseBootstrapDocument(const base::Context& ctx, std::string_view body,
                                                       BootstrapValidationOptions options);

base::Result<std::string> NormalizeBootstrapDocumentURL(const base::Context& ctx, std::string_view url,
                                                        const base::http::EndpointPolicy& policy);

// One GET: the policy-bound client, or a replacement in tests.
using BootstrapHTTPDoer =
    std::function<base::Result<base::http::ClientResponse>(const base::Context&, const base::http::ClientRequest&)>;

class BootstrapDocumentFetcher {
 public:
  virtual ~BootstrapDocumentFetcher() = default;
  virtual base::Result<BootstrapDocument> Fetch(const base::Context& ctx, std::string_view url) const = 0;
};

class BootstrapFetcher final : public BootstrapDocumentFetcher {
 public:
  // Without a doer the policy-bound client with the
  // timeout (<= 0: 10 s). The policy replaces the options' policy.
  BootstrapFetcher(base::http::EndpointPolicy policy, std::chrono::milliseconds timeout, BootstrapHTTPDoer doer,
                   BootstrapValidationOptions validation);

  base::Result<BootstrapDocument> Fetch(const base::Context& ctx, std::string_view url) const override;
  void CloseIdleConnections() const;

 private:
  base::http::EndpointPolicy policy_;
  std::optional<base::http::PolicyHTTPClient> client_;
  BootstrapHTTPDoer doer_;
  BootstrapValidationOptions validation_;
};

// ---- ingestion ----

struct BootstrapIngestReport {
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t duplicates = 0;
  int64_t stale = 0;
  int64_t conflicts = 0;
  int64_t rejected = 0;
  bool operator==(const BootstrapIngestReport&) const = default;
};

struct BootstrapIngestOutcome {
  BootstrapIngestReport report;
  std::optional<base::Error> err;
};

class BootstrapAdvertisementIngestor {
 public:
  virtual ~BootstrapAdvertisementIngestor() = default;
  virtual BootstrapIngestOutcome Ingest(const base::Context& ctx, const std::vector<RelayAdvertisement>& ads,
                                        std::string_view source, MeshTime now) = 0;
};

class BootstrapCatalogIngestor final : public BootstrapAdvertisementIngestor {
 public:
  BootstrapCatalogIngestor(std::shared_ptr<CatalogAdvertisementWriter> store, AdvertisementValidationOptions validation)
      : store_(std::move(store)), validation_(std::move(validation)) {}
  BootstrapIngestOutcome Ingest(const base::Context& ctx, const std::vector<RelayAdvertisement>& ads,
                                std::string_view source, MeshTime now) override;

 private:
  std::shared_ptr<CatalogAdvertisementWriter> store_;
  AdvertisementValidationOptions validation_;
};

// "bootstrap:" / "seed-url:" and 24 hex characters of SHA-256 of the
// trimmed URL.
std::string BootstrapURLCatalogSource(std::string_view url);
std::string RelaySeedURLCatalogSource(std::string_view url);

// ---- worker ----

using DurationJitter = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>;

struct BootstrapWorkerOptions {
  std::chrono::nanoseconds refreshInterval{0};  // <= 0: 30 s
  std::chrono::nanoseconds retryMin{0};         // <= 0: min(refresh, 5 s)
  std::chrono::nanoseconds retryMax{0};         // <= 0: refresh
  std::chrono::nanoseconds fetchTimeout{0};     // <= 0: 10 s
  int maxConcurrent = 0;                        // <= 0: 4, at most the sources
  std::shared_ptr<const base::Clock> clock;
  DurationJitter jitter;
  std::function<void(const base::Error&)> onError;
};

class BootstrapWorker {
 public:
  static base::Result<std::shared_ptr<BootstrapWorker>> Create(std::shared_ptr<BootstrapDocumentFetcher> fetcher,
                                                               std::shared_ptr<BootstrapAdvertisementIngestor> ingestor,
                                                               const std::vector<std::string>& urls,
                                                               BootstrapWorkerOptions options);
  // Until the context ends; returns its error.
  base::Status Run(const base::Context& ctx);

  struct Source {
    std::string url;
    std::string label;
    int64_t next = 0;  // Unix ms; 0: due now
    std::chrono::nanoseconds retry{0};
  };
  const std::vector<Source>& sources() const { return sources_; }
  // One batch of the due sources at the clock's time (tests).
  void RunDue(const base::Context& ctx);

 private:
  BootstrapWorker() = default;
  std::shared_ptr<BootstrapDocumentFetcher> fetcher_;
  std::shared_ptr<BootstrapAdvertisementIngestor> ingestor_;
  std::vector<Source> sources_;
  BootstrapWorkerOptions options_;
};

// d + uniform [0, d/10] from the cryptographic source (d itself when that
// fails or d < 10 ns); 0 for d <= 0.
std::chrono::nanoseconds CatalogJitter(std::chrono::nanoseconds d);

}  // namespace qel::mesh::discovery
