/*
 * Checks how flag values, defaults and requirements combine into a snapshot. Most cases feed a map
 * through FeatureFlagsFromLookup, which keeps them independent of the process environment, and
 * compare the flags in table order or the exact error text. One test goes through the real
 * environment to cover FeatureFlagsFromEnv.
 */
#include "qel/config/feature_flags.hpp"

#include <gtest/gtest.h>

#include "qel/config/scoped_env.hpp"

namespace qel::config {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Absent names give "", as the lookup contract asks. The lambda refers to env, which is enough
// because the lookup is used during the call and not kept in the snapshot.
base::Result<FeatureFlagSnapshot> FromMap(const Env& env) {
  return FeatureFlagsFromLookup([&](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// Expected flags in table order: mesh, discovery, multihop, failover,
// group_v2, delivery, home replica.
using Flags = std::array<bool, 7>;

// Flags needs a slot for each table row, since the index is not checked; a new row means a larger
// array and longer expectations.
Flags FlagsOf(const FeatureFlagSnapshot& s) {
  const auto& t = FeatureFlagTable();
  Flags f{};
  for (size_t i = 0; i < t.size(); ++i) f[i] = s.Enabled(t[i].id);
  return f;
}

TEST(FeatureFlags, Table) {
  struct Case {
    const char* name;
    Env env;
    Flags want;
    std::string error;
  };
  // A row with an error text leaves its flags empty, as they are not compared. In the chain case
  // mesh is off, delivery is on by default and falls quietly, and home replica, which was asked
  // for, then fails naming delivery and not mesh.
  const Case cases[] = {
      {"defaults", {}, {1, 1, 1, 1, 1, 1, 1}, ""},
      {"mesh off cascades", {{"QELSERVER_MESH_ENABLED", "false"}}, {0, 0, 0, 1, 1, 0, 0}, ""},
      {"mesh TRUE with blanks", {{"QELSERVER_MESH_ENABLED", "  TRUE "}}, {1, 1, 1, 1, 1, 1, 1}, ""},
      {"group v2 off cascades", {{"QELSERVER_GROUP_V2_ENABLED", "0"}}, {1, 1, 1, 1, 0, 0, 0}, ""},
      {"explicit off is never a requirement error",
       {{"QELSERVER_MESH_ENABLED", "off"}, {"QELSERVER_MESH_DISCOVERY_ENABLED", "no"}},
       {0, 0, 0, 1, 1, 0, 0},
       ""},
      {"explicit discovery without mesh",
       {{"QELSERVER_MESH_ENABLED", "off"}, {"QELSERVER_MESH_DISCOVERY_ENABLED", "on"}},
       {},
       "mesh_discovery_enabled requires mesh_enabled"},
      {"chain settles before the explicit row",
       {{"QELSERVER_MESH_ENABLED", "off"}, {"QELSERVER_GROUP_HOME_REPLICA_ENABLED", "yes"}},
       {},
       "group_home_replica_enabled requires group_v2_delivery_enabled"},
      {"second requirement named",
       {{"QELSERVER_GROUP_V2_ENABLED", "0"}, {"QELSERVER_GROUP_V2_DELIVERY_ENABLED", "1"}},
       {},
       "group_v2_delivery_enabled requires group_v2_enabled"},
      {"not a boolean", {{"QELSERVER_MESH_ENABLED", "enabled"}}, {}, "QELSERVER_MESH_ENABLED must be a boolean"},
  };
  for (const auto& c : cases) {
    auto r = FromMap(c.env);
    if (c.error.empty()) {
      // The streamed part is evaluated on failure alone, so error() is not called on a good
      // result.
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(FlagsOf(*r), c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

TEST(FeatureFlags, LookupRequiredSnapshotAndPublic) {
  // nullptr makes an empty std::function, which must be reported and not called.
  auto r = FeatureFlagsFromLookup(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "feature flag environment lookup is required");

  FeatureFlagSnapshot empty;
  EXPECT_FALSE(empty.Enabled("mesh_enabled"));
  // An empty snapshot still lists the whole table.
  EXPECT_EQ(empty.Public().size(), 7u);

  auto s = FromMap({{"QELSERVER_MESH_ENABLED", "0"}});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Enabled("no_such_flag"));
  const std::map<std::string, bool> want = {
      {"mesh_enabled", false},
      {"mesh_discovery_enabled", false},
      {"mesh_multihop_enabled", false},
      {"relay_failover_enabled", true},
      {"group_v2_enabled", true},
      {"group_v2_delivery_enabled", false},
      {"group_home_replica_enabled", false},
  };
  EXPECT_EQ(s->Public(), want);
}

TEST(FeatureFlags, FromProcessEnvironment) {
  ScopedEnv env;
  env.Set("QELSERVER_MESH_MULTIHOP_ENABLED", "0");
  auto s = FeatureFlagsFromEnv();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Enabled("mesh_enabled"));
  // Nothing requires multihop, so turning it off leaves mesh on.
  EXPECT_FALSE(s->Enabled("mesh_multihop_enabled"));
}

}  // namespace
}  // namespace qel::config
