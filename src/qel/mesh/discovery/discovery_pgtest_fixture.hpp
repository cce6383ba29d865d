/*
 * Gives discovery store tests empty tables, signed relays and a health check they control. A test
 * chooses the admission mode with UseHealth and registers relays with Healthy; the probe client
 * then looks up each requested URL in a map that it shares with the fixture. MergeAdmitted goes
 * around the probes and writes an advertisement with its endpoints already admitted. All of this
 * hangs together through URL, which derives the same host name for an advertisement and for its
 * probe answer.
 */
#pragma once

// Fixture of the discovery store tests (included by tests only): the
// catalog fixture plus emptied discovery tables, relays with one or more
// endpoints, and a health admission whose probes answer from a table.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/catalog/catalog_health.hpp"
#include "qel/mesh/catalog/catalog_pgtest_fixture.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::discoverytest {

using catalogtest::kHour;
using catalogtest::kNow;

struct HealthDoc {
  bool ok = true;
  std::string service = "qelserver";
  std::string nodeId;
  std::string serverPub;
};
QEL_JSON(HealthDoc, ok, service, nodeId, serverPub)

class DiscoveryPgTest : public catalogtest::CatalogPgTest {
 protected:
  void SetUp() override {
    catalogtest::CatalogPgTest::SetUp();
    for (const char* table : {"mesh_discovery_admissions", "mesh_discovery_rounds"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
    // Every test gets a fresh local node. UseHealth reads its node id, so it has to run after
    // this.
    local_ = NewIdentity();
  }

  static unsea::SigningIdentity NewIdentity() {
    auto pair = unsea::GenerateRandomPair();
    EXPECT_TRUE(pair);
    return *unsea::SigningIdentity::Create(pair->pub, pair->priv);
  }

  // Depends only on the identity and n: endpoints 0 and 1 of one relay differ just in the "r0-" or
  // "r1-" at the start of the host.
  static std::string URL(const unsea::SigningIdentity& id, int n = 0) {
    return "https://r" + std::to_string(n) + "-" + id.NodeID().substr(0, 8) + ".example.com";
  }

  static RelayAdvertisement Ad(const unsea::SigningIdentity& id, uint64_t seq, int endpoints = 1,
                               bool provider = true) {
    RelayAdvertisementPayload p;
    p.scope = "public";
    // Three endpoints get the hosts r0, r1 and r2 with the values 10, 9 and 8.
    for (int i = 0; i < endpoints; ++i) p.endpoints.push_back({URL(id, i), "", 10 - i});
    p.capabilities.catalogMode = "full";
    p.capabilities.meshRouting = true;
    // With provider = false the relay can be in the catalog, but the provider queue's queries pass
    // over it.
    p.capabilities.discoveryProvider = provider;
    p.capabilities.protocols = {"qel-mesh/1"};
    p.seq = seq;
    p.issuedAt = kNow - 1000;
    p.expiresAt = kNow + 24 * kHour;
    auto ad = NewRelayAdvertisement(id, p);
    EXPECT_TRUE(ad) << ad.error().Text();
    return *ad;
  }

  static AdvertisementValidationOptions Opts() { return catalogtest::ValidationOptions(); }
  static base::http::EndpointPolicy Policy() { return Opts().endpointPolicy; }

  // Deferred or immediate admission whose /healthz answers carry the
  // identity registered for the URL's origin; other origins fail.
  void UseHealth(bool deferred) {
    // Copies the shared pointer, not the map, so relays registered after UseHealth are also found,
    // and the lambda doesn't depend on the fixture object.
    auto healthy = healthy_;
    auto client = Policy().NewHTTPClientForTest(
        std::chrono::seconds(2),
        [healthy](const base::Context&,
                  const base::http::ClientRequest& req) -> base::Result<base::http::ClientResponse> {
          for (const auto& [origin, id] : *healthy) {
            // The whole URL must match; another path or an unregistered endpoint number ends in
            // the refused connection below.
            if (req.url == origin + "/healthz") {
              base::http::ClientResponse r;
              r.status = 200;
              r.headers.Set("Content-Type", "application/json");
              r.body = *base::EncodeJSON(HealthDoc{true, "qelserver", id.NodeID(), id.ServerPub()});
              return r;
            }
          }
          return base::Fail("connection refused");
        });
    store_->SetAdmission(std::make_shared<CatalogAdmission>(client, local_.NodeID(), deferred));
  }
  // The number must be one that Ad used for this relay, or the probe of its endpoint won't find
  // the entry.
  void Healthy(const unsea::SigningIdentity& id, int endpoint = 0) { (*healthy_)[URL(id, endpoint)] = id; }

  // Merges with the given endpoints admitted, as an admission would.
  void MergeAdmitted(const RelayAdvertisement& ad, std::vector<std::string> urls, std::string_view source = "seed") {
    // Held until the function returns, so it covers the whole upsert.
    auto lock = store_->LockMutation();
    auto r = store_->upsertAdvertisement(WithAdmittedEndpoints(ctx_, std::move(urls)), ad, source, Opts(),
                                         catalogtest::At(clock_->NowMillis()));
    // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for fatal
    // failures itself.
    ASSERT_TRUE(r) << r.error().Text();
  }

  int64_t Count(std::string_view sql, const base::pg::Params& params = {}) {
    base::pg::Rows rows;
    auto row = pool().QueryRow(ctx_, sql, params, rows);
    EXPECT_TRUE(row) << (row ? "" : row.error().Text());
    // A failed query gives -1, which no row count can equal.
    return row ? row->Int(0) : -1;
  }

  unsea::SigningIdentity local_;
  std::shared_ptr<std::map<std::string, unsea::SigningIdentity>> healthy_ =
      std::make_shared<std::map<std::string, unsea::SigningIdentity>>();
};

}  // namespace qel::mesh::discoverytest
