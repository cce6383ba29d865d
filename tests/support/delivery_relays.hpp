#pragma once

// Relays for envelope delivery across real qelserver processes: each in its
// own network namespace ("public" scope, a private address, plain HTTP
// allowed), each on a database of its own, each knowing the others'
// advertisements through its catalog (put there by the test until catalog
// synchronisation runs in the server). Users' relay routes are written into
// the relays' DHT record stores the way a publication would leave them, and
// clients build signed envelopes with their own keys. Used by the
// end-to-end tests and the delivery benchmark, so nothing here depends on a
// test framework: failures come back as errors.

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/http/http_client.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/delivery_receipt.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/signing.hpp"
#include "support/client/qel_client.hpp"
#include "support/netns.hpp"
#include "support/pg_fixture.hpp"
#include "support/process_harness.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport::delivery {

using namespace std::chrono_literals;

inline constexpr uint16_t kRelayPort = 18993;

inline base::Context Ctx() { return base::Context::Background().WithTimeout(60s); }
inline mesh::MeshTime Now() { return mesh::FromUnixMilli(base::DefaultClock()->NowMillis()); }

inline base::http::EndpointPolicy MeshPolicy() {
  base::http::EndpointPolicy p;
  p.allowHTTP = true;
  p.allowPrivateNetworks = true;
  return p;
}

// Polls cond every 50 ms until it holds or the deadline passes.
template <class Cond>
bool Eventually(Cond cond, SteadyTime deadline) {
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct MeshRelay {
  std::string name;
  std::string host;
  std::string base;
  std::string netns;
  TestDatabase db;
  std::shared_ptr<base::pg::Pool> pool;
  std::map<std::string, std::string> env;
  std::string binary;  // the qelserver to run; empty: this build's
  std::unique_ptr<ProcessHarness> proc;
  mesh::RelayAdvertisement ad;

  ~MeshRelay() {
    proc.reset();
    if (pool) pool->Close();
    if (!db.name.empty()) (void)DropTestDatabase(db);
  }

  RelayAddress address() const { return {host, kRelayPort}; }

  // Starts the process, waits (up to `ready`) until it answers and reads its
  // current advertisement. A sanitized relay on a loaded machine may take
  // minutes to start; the bound only limits a failure.
  base::Status Start(std::chrono::seconds ready = 240s) {
    ProcessOptions opts;
    if (!binary.empty()) opts.binary = binary;
    opts.env = env;
    opts.netns = netns;
    auto p = ProcessHarness::Start(std::move(opts));
    if (!p) return base::Fail(p.error());
    proc = std::move(*p);
    QEL_CHECK(proc->WaitReady(host, kRelayPort, DeadlineIn(ready)));
    base::http::Client client;
    auto resp = client.Do(Ctx(), base::http::ClientRequest{"GET", base + "/api/mesh/v1/identity", {}, ""});
    if (!resp) return base::Fail(resp.error());
    std::string_view body = resp->body;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    return unsea::DecodeStrictJSON(body, ad);
  }

  // Ends the process with sig and waits (up to `within`) for it; SIGTERM
  // must end it cleanly.
  base::Status Stop(int sig = SIGTERM, std::chrono::seconds within = 120s) {
    QEL_CHECK(proc->Signal(sig));
    auto exit = QEL_TRY(proc->WaitExit(DeadlineIn(within)));
    if (sig == SIGTERM && !exit.Success()) return base::Fail(base::Error(name + " ended with " + exit.ToString()));
    return base::Ok();
  }

  base::Result<int64_t> Count(const std::string& sql, const base::pg::Params& params = {}) const {
    base::pg::Rows rows;
    auto row = QEL_TRY(pool->QueryRow(Ctx(), sql, params, rows));
    return row.Int(0);
  }
  // The first column of the first row as text.
  base::Result<std::string> Text(const std::string& sql, const base::pg::Params& params = {}) const {
    base::pg::Rows rows;
    auto row = QEL_TRY(pool->QueryRow(Ctx(), sql, params, rows));
    return std::string(row.Text(0));
  }

  base::Status Introduce(const mesh::RelayAdvertisement& other) const {
    auto catalog = QEL_TRY(mesh::CatalogStore::Create(pool));
    mesh::AdvertisementValidationOptions o;
    o.endpointPolicy = MeshPolicy();
    QEL_CHECK(catalog->UpsertAdvertisement(Ctx(), other, "e2e-seed", o, Now()));
    return base::Ok();
  }

  base::Status Store(const mesh::dht::DHTRecord& record) const {
    mesh::dht::RecordStore store(pool);
    QEL_CHECK(store.PutVerifiedDHTRecord(Ctx(), record, Now()));
    return base::Ok();
  }
};

// Relay i of the namespaces, named 'A' + i, on a fresh database named
// after the prefix, with the settings every mesh relay of the tests has;
// not started.
inline base::Result<std::unique_ptr<MeshRelay>> NewMeshRelay(const NetworkNamespaces& ns, int i,
                                                             std::string_view prefix) {
  auto r = std::make_unique<MeshRelay>();
  r->name = std::string(1, static_cast<char>('A' + i));
  r->host = ns.Address(i);
  r->base = "http://" + r->host + ":" + std::to_string(kRelayPort);
  r->netns = ns.Name(i);
  r->db = QEL_TRY(CreateTestDatabase(std::string(prefix) + "_" + r->name));
  r->pool = QEL_TRY(base::pg::Pool::Create(r->db.dsn));
  r->env = {{"QELSERVER_ADDR", r->host + ":" + std::to_string(kRelayPort)},
            {"QELSERVER_SERVICE_KEY_SECRET", "e2e-service-key-secret"},
            {"QELSERVER_DB_DSN", r->db.dsn},
            {"QELSERVER_MESH_PUBLIC_URL", r->base},
            {"QELSERVER_MESH_ALLOW_HTTP", "1"},
            {"QELSERVER_MESH_ALLOW_PRIVATE_ENDPOINTS", "1"},
            {"QELSERVER_MESH_DIAGNOSTICS", "1"}};
  return r;
}

// `count` relays A, B, ... in the namespaces, each with env on top of the
// common settings (extra[i] for relay i), discovery off, started and
// introduced to each other.
inline base::Result<std::vector<std::unique_ptr<MeshRelay>>> StartMeshRelays(
    const NetworkNamespaces& ns, std::string_view prefix, std::vector<std::map<std::string, std::string>> extra) {
  std::vector<std::unique_ptr<MeshRelay>> relays;
  for (int i = 0; i < static_cast<int>(extra.size()); ++i) {
    auto r = QEL_TRY(NewMeshRelay(ns, i, prefix));
    r->env["QELSERVER_MESH_DISCOVERY_ENABLED"] = "0";
    for (const auto& [k, v] : extra[static_cast<size_t>(i)]) r->env[k] = v;
    if (auto st = r->Start(); !st) {
      return base::Fail(st.error().Wrap(r->name + (r->proc ? "\n" + r->proc->Tail() : "")));
    }
    relays.push_back(std::move(r));
  }
  for (const auto& to : relays) {
    for (const auto& other : relays) {
      if (to != other) QEL_CHECK(to->Introduce(other->ad));
    }
  }
  return relays;
}

// The owner's signed route naming the relays as its mailboxes, valid for
// an hour, as its DHT record.
inline base::Result<mesh::dht::DHTRecord> MailboxRoute(const unsea::SigningIdentity& owner,
                                                       const std::vector<const MeshRelay*>& mailboxes,
                                                       uint64_t epoch = 1) {
  const int64_t now = base::DefaultClock()->NowMillis();
  mesh::dht::UserRelayRouteRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.routeEpoch = epoch;
  r.mailboxes.emplace();
  for (const MeshRelay* m : mailboxes) {
    r.mailboxes->push_back({m->ad.nodeId, m->ad.serverPub, m->ad.endpoints.at(0).url, 10, now + 3600'000});
  }
  r.issuedAt = now - 1000;
  r.expiresAt = now + 3600'000;
  r.signature =
      QEL_TRY(owner.Sign(mesh::dht::kUserRelayRouteDomain, static_cast<const mesh::dht::UserRelayRoutePayload&>(r)));
  mesh::dht::RouteValidationOptions o;
  o.endpointPolicy = MeshPolicy();
  return mesh::dht::PrepareUserRelayRoute(Ctx(), r, o);
}

// The client's key as a signing identity.
inline base::Result<unsea::SigningIdentity> IdentityOf(const QelClient& c) {
  return unsea::SigningIdentity::Create(c.pub(), c.priv());
}

// A direct message (or friend control) from the client to toPub as signed
// envelope content: the plaintext sealed to toPub exactly as the client's
// direct messages are.
inline base::Result<mesh::MeshEnvelopeContent> SealedEnvelope(const QelClient& from, const std::string& toPub,
                                                              std::string_view plaintext, std::string messageId,
                                                              std::string kind = "dm") {
  const DMPayload p = QEL_TRY(from.SealDM(toPub, plaintext, messageId));
  const unsea::SigningIdentity id = QEL_TRY(IdentityOf(from));
  mesh::MeshEnvelopeContent e;
  e.version = 1;
  e.kind = std::move(kind);
  e.fromPub = from.pub();
  e.toPub = toPub;
  e.createdAt = p.timestamp;
  e.expiresAt = p.timestamp + 3600'000;
  e.messageId = p.messageId;
  e.payload = {p.ciphertext, p.iv, p.sender, p.timestamp, p.messageId, p.signature, p.sigAlg};
  e.envelopeId = QEL_TRY(mesh::MeshEnvelopeContentRecordHash(e));
  e.senderSignature = QEL_TRY(id.Sign(mesh::kMeshEnvelopeDomain, mesh::MeshEnvelopeSigningProjectionOf(e)));
  return e;
}

// POST mesh/envelopes (or mesh/envelopes/status) of the client on its relay.
inline base::Result<HttpResponse> PostEnvelope(const QelClient& c, const mesh::MeshEnvelopeContent& e,
                                               bool status = false) {
  const std::string body = QEL_TRY(base::EncodeJSON(e));
  return c.Call("POST", c.OwnerPath(status ? "mesh/envelopes/status" : "mesh/envelopes"), body,
                {{"Content-Type", "application/json"}});
}

struct IngressAnswer {
  std::string type;
  std::string state;
  std::string envelopeId;
  int64_t targetCount = 0;
  int64_t durableTargets = 0;
  int64_t queuedTargets = 0;
  int64_t failedTargets = 0;
};
QEL_JSON(IngressAnswer, type, state, envelopeId, targetCount, durableTargets, queuedTargets, failedTargets)

// The receipt `at` stored for the envelope's mailbox delivery, checked
// against exactly that delivery and `at`'s advertised service key.
inline base::Result<mesh::DeliveryReceipt> StoredReceipt(const MeshRelay& at, const mesh::MeshEnvelopeContent& e) {
  base::pg::Rows rows;
  auto row = QEL_TRY(at.pool->QueryRow(Ctx(),
                                       "SELECT receipt::text FROM mesh_delivery_receipts WHERE envelope_id = $1 AND "
                                       "target_type = 'mailbox' AND target_node_id = $2",
                                       {e.envelopeId, at.ad.nodeId}, rows));
  mesh::DeliveryReceipt receipt = QEL_TRY(mesh::DecodeDeliveryReceipt(row.Text(0)));
  if (receipt.responderServerPub != at.ad.serverPub) {
    return base::Fail(base::Error("receipt names another service key than " + at.name + "'s"));
  }
  mesh::DeliveryReceiptExpectation expect;
  expect.identity = {e.envelopeId, "mailbox", at.ad.nodeId};
  expect.payloadHash = e.envelopeId;
  expect.responderNodeID = at.ad.nodeId;
  expect.expiresAt = mesh::FromUnixMilli(e.expiresAt);
  QEL_CHECK(mesh::ValidateDeliveryReceipt(receipt, expect));
  return receipt;
}

}  // namespace qel::testsupport::delivery
