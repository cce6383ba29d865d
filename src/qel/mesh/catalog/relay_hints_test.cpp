/*
 * Runs RelayHintImporter against an in-memory discoverer and catalogs, without network or
 * database. Fixture ties them together: its discoverer records each URL and returns the served
 * advertisement, the fake catalog logs each write and answers with a preset result, and a fake
 * clock supplies the time. A test adjusts served or result, calls Import and compares the outcome
 * with the logs.
 */
#include "qel/mesh/catalog/relay_hints.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace qel::mesh {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

// The trailing 123 ms would expose a time cut to whole seconds.
constexpr int64_t kNowMs = 1'700'000'000'123;
inline constexpr base::ErrorCode ErrDown{"database down"};
inline constexpr base::ErrorCode ErrIdentity{"relay identity unavailable"};

// Sets what Probe demands, public scope and three capabilities, so each refusal case needs to
// spoil just one field.
RelayAdvertisement PublicRelay() {
  RelayAdvertisement ad;
  ad.scope = "public";
  ad.nodeId = std::string(64, 'a');
  ad.serverPub = "pub";
  ad.capabilities.clientMailbox = true;
  ad.capabilities.meshRouting = true;
  ad.capabilities.profileProvider = true;
  return ad;
}

// One logged catalog write. op separates the plain write from the reachable one; validationNow
// stays 0 when a fake does not fill it.
struct Call {
  std::string op;
  std::string source;
  int64_t at = 0;
  int64_t validationNow = 0;
};

// Derives from the plain writer, so the importer's cast to the reachable interface fails and
// Import takes the UpsertAdvertisement path.
class FakeCatalog : public RelayHintCatalogWriter {
 public:
  Result<CatalogMergeResult> UpsertAdvertisement(const Context&, const RelayAdvertisement&, std::string_view source,
                                                 const AdvertisementValidationOptions& opts, MeshTime now) override {
    // Logs the time inside the options apart from the import time, so a test can see whether the
    // importer filled it in.
    calls.push_back({"upsert", std::string(source), UnixMilli(now), UnixMilli(opts.now)});
    return result;
  }
  // Returned by each call until a test replaces it with another merge result or an error.
  Result<CatalogMergeResult> result = CatalogMergeResult{CatalogMergeDisposition::kInserted, 1, std::string(64, 'f')};
  std::vector<Call> calls;
};

// Logs both kinds of write, so a wrong choice by the importer shows up as "upsert" instead of
// "reachable".
class FakeReachableCatalog : public RelayHintReachableCatalogWriter {
 public:
  Result<CatalogMergeResult> UpsertAdvertisement(const Context&, const RelayAdvertisement&, std::string_view source,
                                                 const AdvertisementValidationOptions&, MeshTime now) override {
    calls.push_back({"upsert", std::string(source), UnixMilli(now)});
    return CatalogMergeResult{};
  }
  Result<CatalogMergeResult> UpsertReachableAdvertisement(const Context&, const RelayAdvertisement&,
                                                          std::string_view source,
                                                          const AdvertisementValidationOptions&,
                                                          MeshTime now) override {
    calls.push_back({"reachable", std::string(source), UnixMilli(now)});
    // Carries no record hash, yet Import must still report it as a success.
    return CatalogMergeResult{CatalogMergeDisposition::kUnavailable, 0, ""};
  }
  std::vector<Call> calls;
};

struct Fixture {
  RelayAdvertisement served = PublicRelay();
  std::vector<std::string> discovered;
  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kNowMs);

  RelayHintIdentityDiscoverer Discoverer() {
    // Captures this, so the fixture must outlive every importer built from it. served is read when
    // the discoverer runs, so edits made after building the importer still count.
    return [this](const Context&, std::string_view url) -> Result<RelayAdvertisement> {
      discovered.emplace_back(url);
      return served;
    };
  }
  // Without a writer the importer shares the fixture's own catalog, which keeps the log readable
  // after the import.
  RelayHintImporter Importer(std::shared_ptr<RelayHintCatalogWriter> writer = nullptr) {
    return RelayHintImporter(Discoverer(), writer ? writer : catalog, clock, AdvertisementValidationOptions{});
  }
};

TEST(RelayHintsTest, RefusesRelaysThatCannotServeClients) {
  struct Case {
    std::string name;
    std::function<void(RelayAdvertisement&)> edit;
    std::string want;
  };
  // One text serves all three capabilities, so the message does not tell which one is absent.
  const std::string caps =
      "relay hint rejected: relay hint target lacks required mailbox, routing, or profile capabilities";
  std::vector<Case> cases = {
      {"local", [](RelayAdvertisement& a) { a.scope = "local-development"; },
       "relay hint rejected: relay hint must resolve to a public advertisement"},
      {"mailbox", [](RelayAdvertisement& a) { a.capabilities.clientMailbox = false; }, caps},
      {"routing", [](RelayAdvertisement& a) { a.capabilities.meshRouting = false; }, caps},
      {"profile", [](RelayAdvertisement& a) { a.capabilities.profileProvider = false; }, caps},
  };
  for (const Case& tc : cases) {
    // A fresh fixture per case keeps one edit from carrying over and hiding which field caused the
    // refusal.
    Fixture f;
    tc.edit(f.served);
    auto got = f.Importer().Import(Context::Background(), "https://relay.example");
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_TRUE(got.error().Is(ErrRelayHintRejected)) << tc.name;
    EXPECT_EQ(got.error().Text(), tc.want) << tc.name;
    // The refusal has to come before the write, so a rejected relay leaves nothing in the catalog.
    EXPECT_TRUE(f.catalog->calls.empty()) << tc.name;
  }
}

TEST(RelayHintsTest, ImportWritesClientHintAndMapsDispositions) {
  Fixture f;
  // Disposition and hash differ from the fake's defaults, and the hash from the node ID, so the
  // values checked below must come from this merge result.
  f.catalog->result = CatalogMergeResult{CatalogMergeDisposition::kDuplicate, 4, std::string(64, 'c')};
  auto got = f.Importer().Import(Context::Background(), "https://relay.example");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->disposition, CatalogMergeDisposition::kDuplicate);
  EXPECT_EQ(got->nodeID, f.served.nodeId);
  EXPECT_EQ(got->serverPub, "pub");
  EXPECT_EQ(got->recordHash, std::string(64, 'c'));
  EXPECT_EQ(got->importedAt, kNowMs);
  // Comparing the whole list also proves that one import makes one discovery call.
  EXPECT_EQ(f.discovered, std::vector<std::string>{"https://relay.example"});
  ASSERT_EQ(f.catalog->calls.size(), 1u);
  EXPECT_EQ(f.catalog->calls[0].source, "client-hint");
  EXPECT_EQ(f.catalog->calls[0].at, kNowMs);
  EXPECT_EQ(f.catalog->calls[0].validationNow, 0);  // the catalog validates at the import time

  f.catalog->result = CatalogMergeResult{CatalogMergeDisposition::kConflict, 0, ""};
  auto conflict = f.Importer().Import(Context::Background(), "https://relay.example");
  EXPECT_TRUE(conflict.error().Is(ErrRelayHintConflict));
  EXPECT_EQ(conflict.error().Text(), "relay hint conflicts with catalog state");

  // A failed write gets the unavailable code, with the database's own text after the colon.
  f.catalog->result = Fail(ErrDown);
  auto down = f.Importer().Import(Context::Background(), "https://relay.example");
  EXPECT_TRUE(down.error().Is(ErrRelayHintCatalogUnavailable));
  EXPECT_EQ(down.error().Text(), "relay hint catalog unavailable: database down");

  // A catalog that can probe endpoints at once is preferred.
  auto reachable = std::make_shared<FakeReachableCatalog>();
  auto unavailable = f.Importer(reachable).Import(Context::Background(), "https://relay.example");
  ASSERT_TRUE(unavailable.has_value());
  EXPECT_EQ(unavailable->disposition, CatalogMergeDisposition::kUnavailable);
  // The reachable write replaces the plain one; a single entry shows that both are not made.
  ASSERT_EQ(reachable->calls.size(), 1u);
  EXPECT_EQ(reachable->calls[0].op, "reachable");
}

TEST(RelayHintsTest, IdentityErrorsPassThroughAndMissingPartsAreUnavailable) {
  Fixture f;
  // Built by hand because the fixture's discoverer has no way to fail.
  RelayHintImporter failing(
      [](const Context&, std::string_view) -> Result<RelayAdvertisement> { return Fail(ErrIdentity); }, f.catalog,
      f.clock, {});
  auto got = failing.Import(Context::Background(), "https://relay.example");
  // Unlike a catalog failure, a discovery failure keeps its own code and text.
  EXPECT_TRUE(got.error().Is(ErrIdentity));
  EXPECT_EQ(got.error().Text(), "relay identity unavailable");

  // Probe never touches the catalog, so a null one stops only Import.
  RelayHintImporter noCatalog(f.Discoverer(), nullptr, f.clock, {});
  EXPECT_TRUE(noCatalog.Probe(Context::Background(), "https://relay.example").has_value());
  EXPECT_EQ(noCatalog.Import(Context::Background(), "https://relay.example").error().Text(),
            "relay hint catalog unavailable");
  // Null makes an empty std::function, and calling that would throw std::bad_function_call; Probe
  // tests for it first and returns an error.
  RelayHintImporter noDiscoverer(nullptr, f.catalog, f.clock, {});
  EXPECT_EQ(noDiscoverer.Probe(Context::Background(), "x").error().Text(), "relay hint catalog unavailable");
}

TEST(RelayHintsTest, DispositionWireForms) {
  // The round trip would fail if two dispositions shared one wire text.
  for (auto d :
       {CatalogMergeDisposition::kInserted, CatalogMergeDisposition::kUpdated, CatalogMergeDisposition::kDuplicate,
        CatalogMergeDisposition::kStale, CatalogMergeDisposition::kConflict, CatalogMergeDisposition::kUnavailable}) {
    EXPECT_EQ(CatalogMergeDispositionFromWire(CatalogMergeDispositionToWire(d)), d);
  }
  // Any set of distinct names would pass the round trip, so one spelling is pinned here.
  EXPECT_EQ(CatalogMergeDispositionToWire(CatalogMergeDisposition::kStale), "stale");
  EXPECT_EQ(CatalogMergeDispositionFromWire("Stale"), std::nullopt);
}

}  // namespace
}  // namespace qel::mesh
