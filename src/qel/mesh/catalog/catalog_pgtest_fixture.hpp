#pragma once

// Fixture of the catalog store tests (included by tests only): the catalog
// tables emptied before each test, a store on a fake clock, and signed
// advertisements of one public endpoint.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::mesh::catalogtest {

inline constexpr int64_t kNow = 1'700'000'000'000;
inline constexpr int64_t kHour = 3'600'000;

inline MeshTime At(int64_t ms) { return FromUnixMilli(ms); }

// Validation with the signing resolver: every name public, nothing contacted.
inline AdvertisementValidationOptions ValidationOptions() {
  AdvertisementValidationOptions o;
  o.endpointPolicy.resolver = std::make_shared<IdentityEndpointResolver>();
  return o;
}

// A public full-catalog routing relay at https://relay-<node id
// prefix>.example.com, valid until a day after kNow.
inline RelayAdvertisementPayload AdPayload(const unsea::SigningIdentity& id, uint64_t seq, int64_t issuedAt) {
  RelayAdvertisementPayload p;
  p.scope = "public";
  p.endpoints = {{"https://relay-" + id.NodeID().substr(0, 8) + ".example.com", "", 10}};
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = true;
  p.capabilities.protocols = {"qel-mesh/1"};
  p.seq = seq;
  p.issuedAt = issuedAt;
  p.expiresAt = kNow + 24 * kHour;
  return p;
}

class CatalogPgTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    for (const char* table :
         {"mesh_catalog_records", "mesh_catalog_record_versions", "mesh_catalog_changes", "mesh_catalog_watermarks",
          "mesh_catalog_conflicts", "mesh_catalog_state", "mesh_discovery_endpoints"}) {
      auto r = pool().Exec(ctx_, std::string("DELETE FROM ") + table);
      ASSERT_TRUE(r) << r.error().Text();
    }
    auto store = CatalogStore::Create(PoolPtr(), clock_);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
  }

  void Exec(std::string_view sql, const base::pg::Params& params = {}) {
    auto r = pool().Exec(ctx_, sql, params);
    ASSERT_TRUE(r) << r.error().Text();
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  std::shared_ptr<CatalogStore> store_;
};

}  // namespace qel::mesh::catalogtest
