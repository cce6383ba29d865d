#pragma once

// The check that admits a relay_set_update moving a group's Home to another
// relay: a prepared migration row that names exactly this relay-set change,
// and a Home state that still hashes to the integrity manifest it was
// prepared against. This relay writes no preparations; until an operator's
// process does, every Home move is refused.

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/control/control_store.hpp"
#include "qel/groupv2/control/home_head.hpp"

namespace qel::groupv2 {

inline constexpr std::string_view kHomeMigrationControlsDomain = "qel:group:home-migration-controls:v1";
inline constexpr std::string_view kHomeMigrationMessagesDomain = "qel:group:home-migration-messages:v1";
inline constexpr std::string_view kHomeMigrationOutboxDomain = "qel:group:home-migration-outbox:v1";
inline constexpr std::string_view kHomeMigrationManifestDomain = "qel:group:home-migration-manifest:v1";

struct HomeMigrationIntegrityManifest {
  int64_t version = 0;  // 1
  std::string groupId;
  uint64_t sourceRelayEpoch = 0;
  std::string stateHeadHash;
  uint64_t controlSeq = 0;
  uint64_t mlsEpoch = 0;
  uint64_t lastGroupSeq = 0;
  std::string descriptorHash;
  std::string controlLogHash;
  std::string retainedMessagesHash;
  std::string deliveryOutboxHash;
  uint64_t retainedMessageCount = 0;
  uint64_t pendingDeliveryCount = 0;
  bool operator==(const HomeMigrationIntegrityManifest&) const = default;
};
QEL_JSON(HomeMigrationIntegrityManifest, version, groupId, sourceRelayEpoch, stateHeadHash, controlSeq, mlsEpoch,
         lastGroupSeq, descriptorHash, controlLogHash, retainedMessagesHash, deliveryOutboxHash, retainedMessageCount,
         pendingDeliveryCount)

base::Status ValidateHomeMigrationManifest(const HomeMigrationIntegrityManifest& manifest);
base::Result<std::string> HomeMigrationManifestHash(const HomeMigrationIntegrityManifest& manifest);

// The group's Home state at nowMs as seen through the handle (a pool or
// the open control transaction).
base::Result<HomeMigrationIntegrityManifest> BuildHomeMigrationIntegrityManifest(const base::Context& ctx,
                                                                                 base::pg::Execer& db,
                                                                                 std::string_view groupID,
                                                                                 int64_t nowMs);

base::Status RequirePreparedHomeMigrationTx(const base::Context& ctx, base::pg::Execer& tx, mesh::MeshTime now,
                                            const GroupHomeHead& head, const mesh::dht::GroupRelaySetRecord& set);

// The control store's gate, backed by the check above.
class HomeMigrationCheck final : public HomeMigrationGate {
 public:
  base::Status RequirePreparedHomeMigrationTx(const base::Context& ctx, base::pg::Execer& tx, mesh::MeshTime now,
                                              const GroupHomeHead& head,
                                              const mesh::dht::GroupRelaySetRecord& set) override {
    return groupv2::RequirePreparedHomeMigrationTx(ctx, tx, now, head, set);
  }
};

}  // namespace qel::groupv2
