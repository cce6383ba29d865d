#pragma once

// The seven feature flags: their table (order matters for the requirement
// pass), the snapshot made once at start, and its reading from a lookup.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"

namespace qel::config {

using FeatureFlagID = std::string;

inline constexpr std::string_view FlagMeshEnabled = "mesh_enabled";
inline constexpr std::string_view FlagMeshDiscoveryEnabled = "mesh_discovery_enabled";
inline constexpr std::string_view FlagMeshMultihopEnabled = "mesh_multihop_enabled";
inline constexpr std::string_view FlagRelayFailoverEnabled = "relay_failover_enabled";
inline constexpr std::string_view FlagGroupV2Enabled = "group_v2_enabled";
inline constexpr std::string_view FlagGroupV2DeliveryEnabled = "group_v2_delivery_enabled";
inline constexpr std::string_view FlagGroupHomeReplicaEnabled = "group_home_replica_enabled";

struct FeatureFlagDefinition {
  std::string_view id;
  std::string_view env;  // empty: no variable, the default always holds
  std::string_view clientFeatureKey;
  std::string_view clientConfigKey;
  bool defaultValue;
  std::vector<std::string_view> requiresIds;
};

// The flag table, in its fixed order.
const std::vector<FeatureFlagDefinition>& FeatureFlagTable();

// Flag id -> enabled, made once at start and only read afterwards.
class FeatureFlagSnapshot {
 public:
  FeatureFlagSnapshot() = default;
  explicit FeatureFlagSnapshot(std::map<FeatureFlagID, bool, std::less<>> values) : values_(std::move(values)) {}

  // False for an unknown id (and for an empty snapshot).
  bool Enabled(std::string_view id) const;
  // One entry per table row: what the hub reads.
  std::map<std::string, bool> Public() const;

 private:
  std::map<FeatureFlagID, bool, std::less<>> values_;
};

// Variable name -> value, "" when unset.
using EnvLookup = std::function<std::string(std::string_view)>;

base::Result<FeatureFlagSnapshot> FeatureFlagsFromEnv();
base::Result<FeatureFlagSnapshot> FeatureFlagsFromLookup(const EnvLookup& lookup);

}  // namespace qel::config
