// Relay discovery end to end: real qelserver processes, each in its own
// network namespace with its own database, configured only as an operator
// would.
//
// Shown: the server supervises one discovery worker process (started,
// restarted after it dies, stopped with the server, and ending by itself
// when its parent dies); and three relays that each know one other relay
// by a seed URL all end up with the other two in their catalogs, admitted
// after identity and health checks, listed by the status routes and the
// client discovery route.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/http/http_client.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/discovery_status/routes.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/signing.hpp"
#include "support/client/qel_client.hpp"
#include "support/netns.hpp"
#include "support/process_harness.hpp"
#include "support/relay_process.hpp"
#include "support/test_database.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 18990;

std::unique_ptr<RelayProcess> StartRelay(const NetworkNamespaces& ns, int i, const ScopedTestDatabase& db,
                                         std::map<std::string, std::string> extra = {}) {
  auto r = RelayProcess::Start({.env = std::move(extra),
                                .mesh = RelayMesh::kPrivate,
                                .host = ns.Address(i),
                                .port = kPort,
                                .netns = ns.Name(i),
                                .dsn = db.dsn()});
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

// The pid in a line "... pid=<n> ...".
pid_t PidOf(const std::string& line) {
  const size_t at = line.find("pid=");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(line.substr(at + 4)));
}

template <class F>
bool Eventually(F cond, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

base::Result<base::http::ClientResponse> Get(const std::string& url) {
  base::http::Client client;
  return client.Do(base::Context::Background().WithTimeout(10s), base::http::ClientRequest{"GET", url, {}, ""});
}

std::set<std::string> ListedNodes(const RelayProcess& r) {
  std::set<std::string> out;
  auto resp = Get(r.baseUrl() + "/status/discovery.json");
  if (!resp || resp->status != 200) return out;
  mesh::discovery::statusDiscoveryResponse page;
  if (!base::DecodeJSONLenient(resp->body, page)) return out;
  for (const auto& item : page.items) {
    if (!item.endpoints.empty()) out.insert(item.nodeId);
  }
  return out;
}

std::string NodeID(const RelayProcess& r) {
  auto resp = Get(r.baseUrl() + "/api/mesh/v1/identity");
  if (!resp || resp->status != 200) return "";
  mesh::RelayAdvertisement ad;
  if (!base::DecodeJSONLenient(resp->body, ad)) return "";
  return ad.nodeId;
}

TEST(Discovery, ServerSupervisesOneWorkerProcess) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(1);
  ASSERT_TRUE(ns) << ns.error().Text();
  ScopedTestDatabase db("e2e_disc_worker");
  auto relay = StartRelay(**ns, 0, db, {{"QELSERVER_MESH_CATALOG_SYNC_PEERS", "2"}});
  ASSERT_TRUE(relay);

  auto started = relay->process().WaitForLine("discovery worker started pid=", DeadlineIn(60s));
  ASSERT_TRUE(started) << started.error().Text() << "\n" << relay->process().Tail();
  EXPECT_NE(started->find("slots=2"), std::string::npos) << *started;
  const pid_t first = PidOf(*started);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(relay->process().WaitForLine("discovery child started pid=" + std::to_string(first), DeadlineIn(60s)));

  // A worker that dies is replaced.
  const size_t mark = relay->process().StderrLineCount();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto exited = relay->process().WaitForLine("discovery child exited: ", DeadlineIn(30s), mark);
  ASSERT_TRUE(exited) << relay->process().Tail();
  EXPECT_NE(exited->find("; restarting"), std::string::npos);
  auto again = relay->process().WaitForLine("discovery worker started pid=", DeadlineIn(60s), mark);
  ASSERT_TRUE(again) << relay->process().Tail();
  const pid_t second = PidOf(*again);
  EXPECT_NE(second, first);

  // The server's shutdown stops the worker first.
  ASSERT_TRUE(relay->process().Signal(SIGTERM));
  auto status = relay->process().WaitExit(DeadlineIn(30s));
  ASSERT_TRUE(status) << relay->process().Tail();
  EXPECT_TRUE(status->Success()) << status->ToString() << "\n" << relay->process().Tail();
  EXPECT_FALSE(ProcessAlive(second));
}

TEST(Discovery, WorkerEndsWhenItsParentDies) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(1);
  ASSERT_TRUE(ns) << ns.error().Text();
  ScopedTestDatabase db("e2e_disc_orphan");
  auto relay = StartRelay(**ns, 0, db);
  ASSERT_TRUE(relay);
  auto started = relay->process().WaitForLine("discovery worker started pid=", DeadlineIn(60s));
  ASSERT_TRUE(started) << relay->process().Tail();
  const pid_t worker = PidOf(*started);
  // The server dies without stopping anything.
  ASSERT_TRUE(relay->process().Signal(SIGKILL));
  ASSERT_TRUE(relay->process().WaitExit(DeadlineIn(30s)));
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(worker); }, 60s)) << "worker " << worker << " still runs";
}

TEST(Discovery, ThreeRelaysFindEachOtherFromOneSeedEach) {
  QEL_REQUIRE_NETNS();
  auto ns = NetworkNamespaces::Create(3);
  ASSERT_TRUE(ns) << ns.error().Text();
  std::vector<std::unique_ptr<ScopedTestDatabase>> dbs;
  for (int i = 0; i < 3; ++i) dbs.push_back(std::make_unique<ScopedTestDatabase>("e2e_disc_mesh"));
  std::vector<std::unique_ptr<RelayProcess>> relays(3);
  // A ring: each relay's operator names the next one. Started from the
  // last, every relay but the last finds its seed up; the last one reads
  // its seeds again every 5 minutes, so its operator restarts it once the
  // others run.
  auto start = [&](int i) {
    const std::string next = "http://" + (*ns)->Address((i + 1) % 3) + ":" + std::to_string(kPort);
    relays[i] = StartRelay(**ns, i, *dbs[i], {{"QELSERVER_MESH_SEED_URLS", "[\"" + next + "\"]"}});
  };
  for (int i = 2; i >= 0; --i) {
    start(i);
    ASSERT_TRUE(relays[i]);
  }
  ASSERT_TRUE(relays[2]->process().Signal(SIGTERM));
  ASSERT_TRUE(relays[2]->process().WaitExit(DeadlineIn(30s)));
  start(2);
  ASSERT_TRUE(relays[2]);
  std::vector<std::string> ids;
  for (const auto& r : relays) ids.push_back(NodeID(*r));
  for (const auto& id : ids) ASSERT_EQ(id.size(), 64u);

  for (int i = 0; i < 3; ++i) {
    std::set<std::string> want{ids[(i + 1) % 3], ids[(i + 2) % 3]};
    const bool found = Eventually(
        [&] {
          auto listed = ListedNodes(*relays[i]);
          return std::includes(listed.begin(), listed.end(), want.begin(), want.end());
        },
        120s);
    ASSERT_TRUE(found) << "relay " << i << " lists " << ListedNodes(*relays[i]).size() << "\n"
                       << relays[i]->process().Tail(60);
  }

  // Admitted after the checks: every foreign relay's endpoint row is
  // admitted, and nothing waits in the inbox for it any more.
  for (int i = 0; i < 3; ++i) {
    auto pool = base::pg::Pool::Create(dbs[i]->dsn());
    ASSERT_TRUE(pool);
    base::pg::Rows rows;
    auto row =
        (*pool)->QueryRow(base::Context::Background(),
                          "SELECT count(DISTINCT node_id) FROM mesh_discovery_endpoints WHERE admitted", {}, rows);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Int(0), 2) << "relay " << i;
    (*pool)->Close();
  }

  // The client discovery route pages the same relays for a verified client.
  auto client = QelClient::Create(RelayAddress{relays[0]->host(), kPort});
  ASSERT_TRUE(client) << client.error().Text();
  auto page = (*client)->Call("GET", "/api/pub/" + (*client)->pub() + "/mesh/discovery");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->status, 200) << page->body;
  mesh::discovery::meshDiscoveryResponse discovered;
  ASSERT_TRUE(base::DecodeJSONLenient(page->body, discovered)) << page->body;
  std::set<std::string> listed;
  for (const auto& ad : discovered.items) listed.insert(ad.nodeId);
  EXPECT_TRUE(listed.contains(ids[1]) && listed.contains(ids[2])) << page->body;

  // The status record carries the catalog's generation.
  auto status = Get(relays[0]->baseUrl() + "/status.json");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body.find("\"catalogGeneration\":0"), std::string::npos) << status->body;
}

}  // namespace
}  // namespace qel::testsupport
