/*
 * Turns environment text into a settled set of on/off flags. Each table row gives a flag its
 * variable, default and requirements; a first pass parses the values and notes which were given
 * explicitly, and later passes switch off flags whose requirements are off, or fail if such a flag
 * was asked for. The resulting snapshot answers queries by id without looking at the environment
 * again.
 */
#include "qel/config/feature_flags.hpp"

#include "qel/config/env.hpp"

namespace qel::config {

// Built on first use and shared by reference from then on. Each required id needs a row of its
// own: the requirement pass treats an id without one as off.
const std::vector<FeatureFlagDefinition>& FeatureFlagTable() {
  static const std::vector<FeatureFlagDefinition> table = {
      {FlagMeshEnabled, "QELSERVER_MESH_ENABLED", "", "", true, {}},
      {FlagMeshDiscoveryEnabled, "QELSERVER_MESH_DISCOVERY_ENABLED", "", "", true, {FlagMeshEnabled}},
      {FlagMeshMultihopEnabled, "QELSERVER_MESH_MULTIHOP_ENABLED", "", "", true, {FlagMeshEnabled}},
      {FlagRelayFailoverEnabled, "", "qelcore.feature.relay_failover_enabled", "relay.failover.enabled", true, {}},
      {FlagGroupV2Enabled,
       "QELSERVER_GROUP_V2_ENABLED",
       "qelcore.feature.group_v2_enabled",
       "group.v2.enabled",
       true,
       {}},
      {FlagGroupV2DeliveryEnabled,
       "QELSERVER_GROUP_V2_DELIVERY_ENABLED",
       "",
       "",
       true,
       {FlagMeshEnabled, FlagGroupV2Enabled}},
      {FlagGroupHomeReplicaEnabled, "QELSERVER_GROUP_HOME_REPLICA_ENABLED", "", "", true, {FlagGroupV2DeliveryEnabled}},
  };
  return table;
}

bool FeatureFlagSnapshot::Enabled(std::string_view id) const {
  auto it = values_.find(id);
  return it != values_.end() && it->second;
}

std::map<std::string, bool> FeatureFlagSnapshot::Public() const {
  std::map<std::string, bool> out;
  // Walks the table and not the stored map, so an empty snapshot still reports every flag, as
  // false.
  for (const auto& row : FeatureFlagTable()) out[std::string(row.id)] = Enabled(row.id);
  return out;
}

base::Result<FeatureFlagSnapshot> FeatureFlagsFromEnv() {
  return FeatureFlagsFromLookup([](std::string_view name) { return Getenv(name); });
}

base::Result<FeatureFlagSnapshot> FeatureFlagsFromLookup(const EnvLookup& lookup) {
  if (!lookup) return base::Fail(base::Error("feature flag environment lookup is required"));
  const auto& table = FeatureFlagTable();
  std::map<FeatureFlagID, bool, std::less<>> values;
  std::vector<bool> explicitly(table.size(), false);
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    bool on = row.defaultValue;
    if (!row.env.empty()) {
      std::string raw = lookup(row.env);
      // A blank value counts as not given, matching ParseBoolValue, which then returns the
      // default.
      explicitly[i] = !TrimSpace(raw).empty();
      on = QEL_TRY(ParseBoolValue(row.env, raw, row.defaultValue));
    }
    values[std::string(row.id)] = on;
  }
  // A flag left on by default quietly follows its requirements; one that was
  // asked for explicitly is a configuration error. Repeated until stable so
  // that chains settle whatever the table order.
  for (bool changed = true; changed;) {
    // Ends because flags only go from on to off. With mesh off, delivery falls and then home
    // replica in the same pass, its row being later; the next pass finds nothing to change.
    changed = false;
    for (size_t i = 0; i < table.size(); ++i) {
      const auto& row = table[i];
      if (!values[std::string(row.id)]) continue;
      for (auto req : row.requiresIds) {
        if (values[std::string(req)]) continue;
        // Names the first unmet requirement in the row's list, not the root cause further up the
        // chain.
        if (explicitly[i]) return base::Failf("{} requires {}", row.id, req);
        values[std::string(row.id)] = false;
        changed = true;
        break;
      }
    }
  }
  return FeatureFlagSnapshot(std::move(values));
}

}  // namespace qel::config
