// Exact user resolutions per second on one relay, over the real database.
//
// - BM_ResolveLocalRoute: the user's route is in this relay's DHT record
//   store and the profile it names in the profile store, as after a
//   publication here or an earlier resolution: two indexed reads, the route
//   checks (strict decoding, signature, value hash) and the profile's
//   content id.
// - BM_ResolveRouteFromDHT: this relay holds no route for the user, so the
//   resolution waits on an exact DHT lookup; the lookup is answered at once
//   by an in-memory mesh that holds every user's signed route (as a
//   converged mesh would), so the figure is this relay's own cost: the
//   second local read, the waiter, the lookup's verification and storage of
//   the record, the read back, then the checks and the profile. Every
//   iteration resolves a user never resolved before.
//
// Needs PostgreSQL: QEL_TEST_PG_DSN names a cluster where this program may
// create and drop its own database (it is skipped when unset).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/db/migrate.hpp"
#include "qel/mesh/dht/record_reader.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/record_verifier.hpp"
#include "qel/mesh/identity/identity_runtime.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/pg_fixture.hpp"
#include "support/test_env.hpp"

namespace {

namespace dht = qel::mesh::dht;
namespace identity = qel::mesh::identity;
using qel::base::Context;
using qel::unsea::SigningIdentity;

constexpr int kLocalUsers = 1000;
constexpr int kDHTIterations = 400;
constexpr int kMaxThreads = 8;

SigningIdentity NewIdentity() {
  auto pair = qel::unsea::GenerateRandomPair();
  if (!pair) std::abort();
  return *SigningIdentity::Create(pair->pub, pair->priv);
}

qel::base::http::EndpointPolicy Policy() {
  qel::base::http::EndpointPolicy p;
  p.resolver = std::make_shared<qel::mesh::IdentityEndpointResolver>();
  return p;
}

int64_t NowMs() { return qel::base::DefaultClock()->NowMillis(); }

struct User {
  std::string pub;
  dht::DHTRecord route;
  qel::mesh::ProfileDocument profile;
};

// A user with a signed profile and a route naming it, valid for a day.
User NewUser(const SigningIdentity& relay) {
  const SigningIdentity owner = NewIdentity();
  User u;
  u.pub = owner.ServerPub();
  auto& p = u.profile;
  p.version = 1;
  p.ownerPub = owner.ServerPub();
  p.encryptionPub = owner.ServerPub();
  p.name = "user";
  p.updatedAt = NowMs();
  p.signature =
      *owner.Sign(qel::mesh::kProfileDocumentDomain, static_cast<const qel::mesh::ProfileDocumentPayload&>(p));
  dht::UserRelayRouteRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.routeEpoch = 1;
  r.mailboxes = std::vector<dht::UserRelayMailbox>{
      {relay.NodeID(), relay.ServerPub(), "https://mailbox.example.com", 10, NowMs() + 86'400'000}};
  r.profileCid = *qel::mesh::ProfileDocumentCID(p);
  r.issuedAt = NowMs() - 1000;
  r.expiresAt = NowMs() + 86'400'000;
  r.signature = *owner.Sign(dht::kUserRelayRouteDomain, static_cast<const dht::UserRelayRoutePayload&>(r));
  dht::RouteValidationOptions o;
  o.endpointPolicy = Policy();
  auto record = dht::PrepareUserRelayRoute(Context::Background(), r, o);
  if (!record) std::abort();
  u.route = *record;
  return u;
}

// Every user's route, answered at once.
class MemoryMesh final : public dht::DHTRecordNetworkLookup {
 public:
  qel::base::Result<dht::DHTLookupResult> FindRecord(const Context&, std::string_view, std::string_view key,
                                                     qel::mesh::MeshTime) override {
    dht::DHTLookupResult out;
    std::lock_guard lock(mu);
    auto it = routes.find(std::string(key));
    if (it != routes.end()) {
      out.records.push_back(it->second);
      out.highestVersion = it->second.version;
    }
    out.successfulResponses = 1;
    out.exhausted = true;
    return out;
  }
  std::mutex mu;
  std::map<std::string, dht::DHTRecord> routes;
};

struct Fixture {
  std::shared_ptr<qel::base::pg::Pool> pool;
  std::shared_ptr<dht::RecordStore> records;
  std::shared_ptr<identity::MeshProfileDocumentStore> profiles;
  std::shared_ptr<MemoryMesh> mesh = std::make_shared<MemoryMesh>();
  std::shared_ptr<dht::DHTBackedRecordReader> reader;
  std::unique_ptr<identity::MeshIdentityRuntime> local;
  std::unique_ptr<identity::MeshIdentityRuntime> withDHT;
  std::vector<User> localUsers;
  std::vector<User> remoteUsers;
  std::atomic<size_t> nextRemote{0};
};
Fixture* gFix = nullptr;

std::unique_ptr<identity::MeshIdentityRuntime> Runtime(Fixture& f, bool refresh) {
  identity::MeshIdentityRuntimeDeps d;
  d.profiles = f.profiles;
  d.records = identity::RecordStoreRouteWriter(f.records);
  d.routes = f.records;
  if (refresh) {
    auto reader = f.reader;
    d.refresh = [reader](const Context& ctx, std::string_view type, std::string_view key, qel::mesh::MeshTime now) {
      return reader->Refresh(ctx, type, key, now);
    };
  }
  d.endpointPolicy = Policy();
  return std::make_unique<identity::MeshIdentityRuntime>(std::move(d));
}

bool Resolve(benchmark::State& state, identity::MeshIdentityRuntime& rt, const User& u) {
  auto got = rt.ResolveUser(Context::Background(), u.pub);
  if (!got) {
    state.SkipWithError(got.error().Text().c_str());
    return false;
  }
  if (got->profileCid != got->route.profileCid) {
    state.SkipWithError("resolution returned another profile");
    return false;
  }
  return true;
}

void BMResolveLocalRoute(benchmark::State& state) {
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    if (!Resolve(state, *gFix->local, gFix->localUsers[i++ % gFix->localUsers.size()])) break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BMResolveLocalRoute)->UseRealTime()->Threads(1)->Threads(kMaxThreads);

void BMResolveRouteFromDHT(benchmark::State& state) {
  for (auto _ : state) {
    const size_t i = gFix->nextRemote++;
    if (i >= gFix->remoteUsers.size()) {
      state.SkipWithError("out of unresolved users");
      break;
    }
    if (!Resolve(state, *gFix->withDHT, gFix->remoteUsers[i])) break;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BMResolveRouteFromDHT)->UseRealTime()->Iterations(kDHTIterations)->Threads(1)->Threads(kMaxThreads);

int Run(Fixture& f) {
  const SigningIdentity relay = NewIdentity();
  f.records = std::make_shared<dht::RecordStore>(f.pool);
  f.profiles = std::make_shared<identity::MeshProfileDocumentStore>(f.pool);
  f.reader = std::make_shared<dht::DHTBackedRecordReader>(f.records, f.mesh,
                                                          std::make_shared<dht::ProtocolDHTRecordVerifier>(Policy()));
  f.local = Runtime(f, false);
  f.withDHT = Runtime(f, true);
  const Context ctx = Context::Background();
  const auto now = qel::mesh::FromUnixMilli(NowMs());
  for (int i = 0; i < kLocalUsers; ++i) {
    User u = NewUser(relay);
    if (!f.records->PutVerifiedDHTRecord(ctx, u.route, now) || !f.profiles->Put(ctx, now, {}, u.profile)) return 1;
    f.localUsers.push_back(std::move(u));
  }
  for (int i = 0; i < kDHTIterations * (1 + kMaxThreads); ++i) {
    User u = NewUser(relay);
    if (!f.profiles->Put(ctx, now, {}, u.profile)) return 1;
    f.mesh->routes[u.route.key] = u.route;
    f.remoteUsers.push_back(std::move(u));
  }
  gFix = &f;
  benchmark::RunSpecifiedBenchmarks();
  gFix = nullptr;
  (void)f.reader->Close(ctx.WithTimeout(std::chrono::seconds(10)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!qel::testsupport::PgDSNFromEnv()) {
    std::fprintf(stderr,
                 "identity_resolution_bench: skipped: QEL_TEST_PG_DSN is not set (a PostgreSQL cluster where this "
                 "program may create and drop a database as a superuser)\n");
    return 0;
  }
  auto db = qel::testsupport::CreateTestDatabase("qel_bench_identity");
  if (!db) {
    std::fprintf(stderr, "identity_resolution_bench: %s\n", db.error().Text().c_str());
    return 1;
  }
  int rc = 0;
  {
    Fixture f;
    auto pool = qel::base::pg::Pool::Create(db->dsn, {.maxConns = 16, .maxIdle = 16});
    auto schema =
        pool ? qel::db::EnsureSchemaWithOptions(*pool, false) : qel::base::Status(std::unexpected(pool.error()));
    if (!schema) {
      std::fprintf(stderr, "identity_resolution_bench: %s\n", schema.error().Text().c_str());
      rc = 1;
    } else {
      f.pool = *pool;
      rc = Run(f);
      if (rc != 0) std::fprintf(stderr, "identity_resolution_bench: preparing users failed\n");
    }
    if (pool) (*pool)->Close();
  }
  if (auto dropped = qel::testsupport::DropTestDatabase(*db); !dropped) {
    std::fprintf(stderr, "identity_resolution_bench: drop database %s: %s\n", db->name.c_str(),
                 dropped.error().Text().c_str());
    rc = 1;
  }
  benchmark::Shutdown();
  return rc;
}
