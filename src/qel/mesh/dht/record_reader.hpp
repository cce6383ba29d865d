#pragma once

// The read path of DHT records for everything on this relay that needs
// another user's relay route, a group's relay set or a group delivery
// route. The local record store first; when asked, or when it holds
// nothing, an exact network lookup whose verified records are stored
// before the answer is read back from the store, so every answer has been
// verified and stored here.
//
// Network resolutions are shared: at most one per key is in flight, and a
// successful one counts as fresh for 10 s. A shared resolution runs on a
// context of its own (the first caller's values, no cancellation of any
// caller, a deadline of its own, ended by Close), so one caller going away
// never fails the others; each caller waits under its own context.
//
// Locking: one mutex over the resolution table, never held during a
// lookup, verification or database call.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/mesh/dht/lookup.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/record_verifier.hpp"

namespace qel::mesh::dht {

inline constexpr base::ErrorCode ErrDHTLookupDegraded{"DHT lookup was degraded and returned no usable record"};
inline constexpr base::ErrorCode ErrDHTReaderNotInitialized{"DHT-backed record reader is not initialized"};

inline constexpr std::chrono::seconds kDHTResolutionFreshness{10};
inline constexpr size_t kMaxDHTResolutions = 4096;
// Deadline of one shared resolution: the lookup's own budget and the
// verification and storage of what it found.
inline constexpr std::chrono::seconds kDHTResolutionTimeout{30};

class DHTBackedRecordReader final : public DHTRecordReader {
 public:
  DHTBackedRecordReader(std::shared_ptr<DHTDurableRecordStore> local, std::shared_ptr<DHTRecordNetworkLookup> lookup,
                        std::shared_ptr<const DHTRecordVerifier> verifier,
                        std::shared_ptr<const base::Clock> clock = nullptr);
  // Ends shared resolutions and waits for them.
  ~DHTBackedRecordReader() override;
  DHTBackedRecordReader(const DHTBackedRecordReader&) = delete;
  DHTBackedRecordReader& operator=(const DHTBackedRecordReader&) = delete;

  // The local set when one is stored; otherwise Refresh.
  base::Result<DHTRecordRead> Get(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                  MeshTime now) override;
  // The local set when this reader resolved the key less than 10 s before
  // `now` (used as given); otherwise not found. Never looks anything up.
  base::Result<DHTRecordRead> GetResolved(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                          MeshTime now);
  // The local set when a network resolution of the key succeeded before
  // and is still remembered; otherwise not found.
  base::Result<DHTRecordRead> GetPreviouslyResolved(const base::Context& ctx, std::string_view recordType,
                                                    std::string_view key, MeshTime now);
  // The local set after at most one shared network resolution per key in
  // 10 s.
  base::Result<DHTRecordRead> Resolve(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                      MeshTime now);
  // An exact network resolution now, under the caller's context, then the
  // local set; nothing found after a degraded lookup is
  // ErrDHTLookupDegraded.
  base::Result<DHTRecordRead> Refresh(const base::Context& ctx, std::string_view recordType, std::string_view key,
                                      MeshTime now);
  // Local data only; at most 100 keys.
  base::Result<std::map<std::string, DHTRecordSet>> GetGroupDeliveryRoutes(const base::Context& ctx,
                                                                           const std::vector<std::string>& keys,
                                                                           MeshTime now);

  // Cancels shared resolutions and waits for them until ctx ends.
  base::Status Close(const base::Context& ctx);

  // Entries of the resolution table (tests).
  size_t ResolutionCount() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qel::mesh::dht
