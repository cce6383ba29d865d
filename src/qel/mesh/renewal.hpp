#pragma once

// Keeps this relay's advertisement alive. A background task sleeps until the
// renewal time, allocates a new sequence number, builds and signs a new
// advertisement, publishes it (into the local catalog, when there is one)
// and only then makes it current. A failed step leaves the old
// advertisement in place, records its code in the runtime's status and is
// retried after 1 s, doubling up to 30 s, until a renewal succeeds.
//
// Locking: operationMu_ serialises renewals and catalog-mode transitions;
// mu_ guards the failure count alone. Neither is held by the runtime's lock,
// and the runtime's lock is never held while calling the allocator or the
// publisher.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/worker/worker.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/runtime.hpp"

namespace qel::mesh {

// (context, requested sequence, time) -> sequence. Requested 0: the next one.
using AdvertisementSequenceAllocator = std::function<base::Result<uint64_t>(const base::Context&, uint64_t, MeshTime)>;
// (context, requested sequence, catalog mode, time) -> sequence.
using AdvertisementCatalogModeSequenceAllocator =
    std::function<base::Result<uint64_t>(const base::Context&, uint64_t, std::string_view, MeshTime)>;
// (context, advertisement, time): makes a new advertisement known before it
// becomes current.
using AdvertisementPublisher = std::function<base::Status(const base::Context&, const RelayAdvertisement&, MeshTime)>;
// Waits for the delay or the end of the context; false when the context
// ended first.
using RenewalSleeper = std::function<bool(const base::Context&, std::chrono::nanoseconds)>;

// Renewal failure codes, kept as the runtime's lastRenewalErrorCode.
inline constexpr std::string_view kRenewalSequenceAllocationFailed = "sequence_allocation_failed";
inline constexpr std::string_view kRenewalAdvertisementBuildFailed = "advertisement_build_failed";
inline constexpr std::string_view kRenewalAdvertisementPublishFailed = "advertisement_publish_failed";
inline constexpr std::string_view kRenewalAdvertisementCommitFailed = "advertisement_commit_failed";
inline constexpr std::string_view kRenewalCatalogModeSequenceAllocationFailed =
    "catalog_mode_sequence_allocation_failed";
inline constexpr std::string_view kRenewalCatalogModeAdvertisementBuildFailed =
    "catalog_mode_advertisement_build_failed";
inline constexpr std::string_view kRenewalCatalogModePublishFailed = "catalog_mode_publish_failed";
inline constexpr std::string_view kRenewalCatalogModeCommitFailed = "catalog_mode_commit_failed";

struct RenewalOptions {
  Runtime runtime;
  AdvertisementSequenceAllocator allocate;  // required
  AdvertisementPublisher publish;           // optional
  std::chrono::nanoseconds retryInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds maxRetryInterval = std::chrono::seconds(30);
  std::shared_ptr<const base::Clock> now;  // null: the system clock
  RenewalSleeper sleep;                    // null: the context's own wait
};

// What one renewal or transition did: whether it attempted anything, and
// its failure ("<code>: <cause>" with the cause kept testable).
struct RenewalAttempt {
  bool attempted = false;
  base::Status status;
};

class RenewalController final : public base::Component {
 public:
  // Fails without an allocator.
  static base::Result<std::unique_ptr<RenewalController>> Create(RenewalOptions options);
  ~RenewalController() override;
  RenewalController(const RenewalController&) = delete;
  RenewalController& operator=(const RenewalController&) = delete;

  // Renews when the runtime says it is due; not due: {false, Ok}.
  RenewalAttempt RenewIfDue(const base::Context& ctx, MeshTime now);
  // Sleeps until renewAfter (or the retry delay while degraded) and renews,
  // until ctx ends.
  void Run(const base::Context& ctx);

  base::Status SetCatalogModeSequenceAllocator(AdvertisementCatalogModeSequenceAllocator allocator);
  // An out-of-schedule renewal that moves a public discovery provider from
  // catalog mode "full" to "adaptive".
  RenewalAttempt TransitionCatalogMode(const base::Context& ctx, std::string_view mode, MeshTime now);

  // The background task running Run; Close cancels it and waits for its end
  // or for ctx to end.
  std::string_view Name() const override { return "stop mesh advertisement renewal"; }
  base::Status Start() override;
  base::Status Close(const base::Context& ctx) override;

  std::chrono::nanoseconds RetryDelay();
  void ResetFailures();

 private:
  explicit RenewalController(RenewalOptions options);
  RenewalAttempt FailAttempt(std::string_view code, MeshTime now, const base::Error& cause);
  MeshTime ClockNow() const;

  RenewalOptions opts_;
  std::mutex operationMu_;  // one renewal or transition at a time; guards allocateMode_
  AdvertisementCatalogModeSequenceAllocator allocateMode_;
  std::mutex mu_;  // guards failures_
  int64_t failures_ = 0;
  std::unique_ptr<base::Worker> worker_;  // last: its task uses the members above
};

}  // namespace qel::mesh
