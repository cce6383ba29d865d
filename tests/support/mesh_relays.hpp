#pragma once

// Mesh relays for end-to-end tests (header only: it needs the mesh
// libraries, which the test support library does not link): real relays (a
// qelserver each, in its own network namespace, "public" scope on a private
// address with plain HTTP allowed; relay discovery as configured, on by
// default) and a test-side relay that calls them through DirectClient,
// under an identity of its own or under a real relay's service key (read
// from that relay's database), so that a test can drive what the server
// process does not run. Every exchange of the test-side relay is kept, so
// that tests can look at the raw answers.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/http/http_client.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/core/service_identity.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/netns.hpp"
#include "support/process_harness.hpp"
#include "support/test_database.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport::meshe2e {

using base::http::ClientRequest;
using base::http::ClientResponse;
using mesh::RelayAdvertisement;
using namespace std::chrono_literals;

// A relay with discovery on defers every foreign advertisement (a peer
// session's initiator included) to the discovery admission inbox; a build
// without that inbox refuses those handshakes, so tests that need such
// relays skip there.
#if __has_include("qel/mesh/discovery/admission_inbox.hpp")
inline constexpr bool kDeferredAdmissionBuilt = true;
#else
inline constexpr bool kDeferredAdmissionBuilt = false;
#endif
#define QEL_REQUIRE_DEFERRED_ADMISSION()                                                        \
  do {                                                                                          \
    if (!::qel::testsupport::meshe2e::kDeferredAdmissionBuilt)                                  \
      GTEST_SKIP() << "discovery relays need the discovery admission inbox, not in this build"; \
  } while (0)

inline constexpr uint16_t kPort = 18995;
inline constexpr std::string_view kServiceKeySecret = "e2e-service-key-secret";
inline constexpr int64_t kAnswerLimit = 1 << 20;

inline base::Context Ctx() { return base::Context::Background().WithTimeout(60s); }
inline int64_t NowMs() { return base::DefaultClock()->NowMillis(); }
inline mesh::MeshTime Now() { return mesh::FromUnixMilli(NowMs()); }

inline base::http::EndpointPolicy MeshPolicy() {
  base::http::EndpointPolicy p;
  p.allowHTTP = true;
  p.allowPrivateNetworks = true;
  return p;
}

inline mesh::AdvertisementValidationOptions AdOptions() {
  mesh::AdvertisementValidationOptions o;
  o.endpointPolicy = MeshPolicy();
  return o;
}

inline bool Eventually(const std::function<bool()>& condition, SteadyTime deadline) {
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The JSON object of a mesh diagnostic line, or an empty one.
inline boost::json::object DiagnosticOf(const std::string& line) {
  const size_t at = line.find("{\"kind\":\"mesh_diagnostic\"");
  if (at == std::string::npos) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(line.substr(at), ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

inline std::string Field(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().as_string());
}

// Waits for a diagnostic event of the process, at standard-error line
// `from` or later, whose fields satisfy `match`.
inline bool WaitForDiagnostic(const ProcessHarness& proc, std::string_view event,
                              const std::function<bool(const boost::json::object&)>& match, SteadyTime deadline,
                              size_t from = 0) {
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = proc.WaitForLine(event, std::min(deadline, DeadlineIn(2s)), from);
    const auto lines = proc.StderrLines();
    for (size_t i = from; i < lines.size(); ++i) {
      auto d = DiagnosticOf(lines[i]);
      if (d.empty() || Field(d, "event") != event) continue;
      if (auto* fields = d.if_contains("fields"); fields && fields->is_object() && match(fields->as_object())) {
        return true;
      }
    }
    from = lines.size();
    if (!line && proc.Exited()) return false;
  }
  return false;
}

// A signed advertisement of a fresh identity at `url`; `edit` may change
// the payload before signing.
inline std::pair<unsea::SigningIdentity, RelayAdvertisement> NewRelay(
    const std::string& url, const std::function<void(mesh::RelayAdvertisementPayload&)>& edit = {}) {
  auto pair = unsea::GenerateRandomPair().value();
  auto id = unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
  mesh::RelayAdvertisementPayload p;
  p.scope = "public";
  p.endpoints = {{url, "http", 10}};
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = true;
  p.capabilities.protocols = {std::string(mesh::kMeshProtocolV1)};
  p.seq = 1;
  p.issuedAt = NowMs() - 60'000;
  p.expiresAt = p.issuedAt + 24 * 3600'000;
  if (edit) edit(p);
  return {id, mesh::NewRelayAdvertisement(id, p).value()};
}

// A qelserver in a namespace of its own, on a database of its own.
struct Relay {
  std::string name;
  std::string host;
  std::string base;
  std::unique_ptr<ScopedTestDatabase> db;
  std::shared_ptr<base::pg::Pool> pool;
  std::map<std::string, std::string> env;
  std::string netns;
  std::unique_ptr<ProcessHarness> proc;
  RelayAdvertisement ad;

  static std::unique_ptr<Relay> Make(const NetworkNamespaces& ns, int i, std::string name,
                                     const std::map<std::string, std::string>& extra = {}) {
    auto r = std::make_unique<Relay>();
    r->name = std::move(name);
    r->host = ns.Address(i);
    r->base = "http://" + r->host + ":" + std::to_string(kPort);
    r->db = std::make_unique<ScopedTestDatabase>("e2e_" + r->name);
    r->pool = base::pg::Pool::Create(r->db->dsn()).value();
    r->netns = ns.Name(i);
    r->env = {{"QELSERVER_ADDR", r->host + ":" + std::to_string(kPort)},
              {"QELSERVER_SERVICE_KEY_SECRET", std::string(kServiceKeySecret)},
              {"QELSERVER_DB_DSN", r->db->dsn()},
              {"QELSERVER_MESH_PUBLIC_URL", r->base},
              {"QELSERVER_MESH_ALLOW_HTTP", "1"},
              {"QELSERVER_MESH_ALLOW_PRIVATE_ENDPOINTS", "1"},
              {"QELSERVER_MESH_DIAGNOSTICS", "1"}};
    for (const auto& [k, v] : extra) r->env[k] = v;
    return r;
  }

  base::Status Start() {
    QEL_CHECK(Launch());
    return Ready();
  }

  // Start split in two, so that several relays can come up together.
  base::Status Launch() {
    ProcessOptions opts;
    opts.env = env;
    opts.netns = netns;
    auto p = ProcessHarness::Start(std::move(opts));
    if (!p) return base::Fail(p.error());
    proc = std::move(*p);
    return base::Ok();
  }

  // Waits until the launched process answers and reads its advertisement.
  base::Status Ready() {
    QEL_CHECK(proc->WaitReady(host, kPort, DeadlineIn(60s)));
    base::http::Client client;
    auto resp = client.Do(Ctx(), ClientRequest{"GET", base + "/api/mesh/v1/identity", {}, ""});
    if (!resp) return base::Fail(resp.error());
    RelayAdvertisement fresh;
    QEL_CHECK(unsea::DecodeStrictJSON(std::string_view(resp->body).substr(0, resp->body.size() - 1), fresh));
    ad = fresh;
    return base::Ok();
  }

  base::Status Stop() {
    if (!proc || proc->Exited()) return base::Ok();
    if (!proc->Signal(SIGTERM)) return base::Fail(base::Error("signal failed"));
    auto exit = proc->WaitExit(DeadlineIn(60s));
    if (!exit) return base::Fail(exit.error());
    if (!exit->Success()) return base::Fail(base::Error(exit->ToString()));
    return base::Ok();
  }

  // The relay's service key pair, as the server stored it.
  unsea::SigningIdentity Identity() const {
    core::ServerIdentityOptions o;
    o.keySecret = std::string(kServiceKeySecret);
    auto stored = core::EnsureServerIdentity(pool, o).value();
    return unsea::SigningIdentity::Create(stored.pub, stored.priv).value();
  }

  std::shared_ptr<mesh::CatalogStore> Catalog() const { return mesh::CatalogStore::Create(pool).value(); }

  int64_t Count(const std::string& sql, const base::pg::Params& params = {}) const {
    base::pg::Rows rows;
    auto row = pool->QueryRow(Ctx(), sql, params, rows);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Int(0) : -1;
  }

  // Waits for a diagnostic event whose fields satisfy `match`.
  bool WaitForDiagnostic(std::string_view event, const std::function<bool(const boost::json::object&)>& match,
                         SteadyTime deadline) const {
    return meshe2e::WaitForDiagnostic(*proc, event, match, deadline);
  }
};

// The test process as a relay. Its exchanges are kept; a Content-Type
// override, when set, replaces the one DirectClient sends on peer-only
// requests (the header is not part of what the peer signature covers).
struct Caller {
  unsea::SigningIdentity id;
  RelayAdvertisement ad;
  std::shared_ptr<mesh::transport::DirectClient> direct;

  struct Shared {
    std::mutex mu;
    std::vector<std::pair<ClientRequest, ClientResponse>> seen;
    std::optional<std::string> contentType;
    base::http::Client client;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  // A relay of its own at the test's bridge address (nothing listens there).
  static Caller Fresh(const NetworkNamespaces& ns) {
    auto [id, ad] = NewRelay("http://" + ns.HostAddress() + ":" + std::to_string(kPort));
    return Make(id, ad);
  }
  // Under a real relay's own key and advertisement.
  static Caller As(const Relay& r) { return Make(r.Identity(), r.ad); }

  static Caller Make(const unsea::SigningIdentity& id, const RelayAdvertisement& ad) {
    Caller c;
    c.id = id;
    c.ad = ad;
    mesh::transport::DirectClientOptions o;
    o.endpointPolicy = MeshPolicy();
    o.localAdvertisement = [ad] { return ad; };
    std::shared_ptr<Shared> shared = c.shared;
    c.direct = mesh::transport::DirectClient::CreateForTest(
                   id, o,
                   [shared](const base::Context& ctx, const ClientRequest& in) -> base::Result<ClientResponse> {
                     ClientRequest req = in;
                     {
                       std::lock_guard lk(shared->mu);
                       if (shared->contentType && req.url.find("/api/mesh/v1/session") == std::string::npos) {
                         req.headers.Set("Content-Type", *shared->contentType);
                       }
                     }
                     auto resp = shared->client.Do(ctx, req);
                     if (resp) {
                       std::lock_guard lk(shared->mu);
                       shared->seen.emplace_back(req, *resp);
                     }
                     return resp;
                   })
                   .value();
    return c;
  }

  mesh::transport::AuthenticatedJSONOutcome Call(const Relay& to, std::string_view path, std::string_view body,
                                                 std::string_view method = "POST") const {
    return direct->AuthenticatedJSON(Ctx(), method, path, kAnswerLimit, mesh::transport::ForwardTarget{to.ad, ""},
                                     body);
  }

  // The raw answer of the last call to a path.
  ClientResponse Last(std::string_view path) const {
    std::lock_guard lk(shared->mu);
    for (auto it = shared->seen.rbegin(); it != shared->seen.rend(); ++it) {
      const std::string& url = it->first.url;
      if (url.size() >= path.size() && url.compare(url.size() - path.size(), path.size(), path) == 0) {
        return it->second;
      }
    }
    ADD_FAILURE() << "no exchange with " << path;
    return {};
  }

  void OverrideContentType(std::optional<std::string> value) const {
    std::lock_guard lk(shared->mu);
    shared->contentType = std::move(value);
  }
};

}  // namespace qel::testsupport::meshe2e
