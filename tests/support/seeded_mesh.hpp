#pragma once

// Relays configured as an operator configures them: each in its own network
// namespace ("public" scope, a private address, plain HTTP allowed), each on
// a database of its own, each told one other relay by a seed URL, relay
// discovery on. Nothing is written into their databases; they form the mesh
// themselves. Used by the end-to-end mesh test and the mesh benchmark, so
// failures come back as errors.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/mesh/discovery_status/status_page.hpp"
#include "support/delivery_relays.hpp"
#include "support/mesh_relays.hpp"

namespace qel::testsupport::delivery {

// Relays A, B, ... in the namespaces, relay i told relay seedOf[i] by its
// seed URL, env on top; created with their databases, not started.
inline base::Result<std::vector<std::unique_ptr<MeshRelay>>> SeededRelays(
    const NetworkNamespaces& ns, std::string_view prefix, const std::vector<int>& seedOf,
    const std::map<std::string, std::string>& env = {}) {
  std::vector<std::unique_ptr<MeshRelay>> relays;
  for (int i = 0; i < static_cast<int>(seedOf.size()); ++i) {
    auto r = QEL_TRY(NewMeshRelay(ns, i, prefix));
    const int seed = seedOf[static_cast<size_t>(i)];
    r->env["QELSERVER_MESH_SEED_URLS"] = "[\"http://" + ns.Address(seed) + ":" + std::to_string(kRelayPort) + "\"]";
    for (const auto& [k, v] : env) r->env[k] = v;
    relays.push_back(std::move(r));
  }
  return relays;
}

// Node id -> advertisement seq of every record in the relay's catalog.
inline std::map<std::string, int64_t> CatalogNodes(const MeshRelay& r) {
  std::map<std::string, int64_t> out;
  auto rows = r.pool->Query(Ctx(), "SELECT node_id, seq FROM mesh_catalog_records");
  if (!rows) return out;
  for (int i = 0; i < rows->Size(); ++i) out.emplace((*rows)[i].Text(0), (*rows)[i].Int(1));
  return out;
}

// The relay's /status.json; nullopt when it does not answer one.
inline std::optional<mesh::discovery::statusPageData> StatusOf(const MeshRelay& r) {
  base::http::Client client;
  auto resp = client.Do(Ctx(), base::http::ClientRequest{"GET", r.base + "/status.json", {}, ""});
  if (!resp || resp->status != 200) return std::nullopt;
  mesh::discovery::statusPageData page;
  if (!base::DecodeJSONLenient(resp->body, page)) return std::nullopt;
  return page;
}

// The diagnostic's "healthyPeers" names every node id.
inline bool NamesPeers(const boost::json::object& fields, const std::vector<std::string>& nodeIDs) {
  auto* peers = fields.if_contains("healthyPeers");
  if (!peers || !peers->is_array()) return false;
  return std::all_of(nodeIDs.begin(), nodeIDs.end(), [&](const std::string& id) {
    return std::any_of(peers->as_array().begin(), peers->as_array().end(), [&](const boost::json::value& p) {
      return p.is_object() && meshe2e::Field(p.as_object(), "nodeId") == id;
    });
  });
}

// Waits until the relays form one mesh: every catalog holds them all (each
// with the advertisement it served when it last started, or a later one), every
// DHT routing table reports the others as healthy peers (a maintenance
// lookup's diagnostic), and every /status.json counts the others as valid
// candidates. The error names the first relay and view that did not. Only
// diagnostics at or after marks[i] count for relay i (all when absent).
inline base::Status AwaitConverged(const std::vector<std::unique_ptr<MeshRelay>>& relays, SteadyTime deadline,
                                   const std::vector<size_t>& marks = {}) {
  for (size_t i = 0; i < relays.size(); ++i) {
    const auto& r = relays[i];
    std::vector<std::string> others;
    for (const auto& o : relays) {
      if (o != r) others.push_back(o->ad.nodeId);
    }
    std::string missing;
    const bool catalog = Eventually(
        [&] {
          const auto held = CatalogNodes(*r);
          missing.clear();
          for (const auto& o : relays) {
            auto it = held.find(o->ad.nodeId);
            if (it == held.end() || it->second < static_cast<int64_t>(o->ad.seq)) missing += " " + o->name;
          }
          return missing.empty();
        },
        deadline);
    if (!catalog) return base::Fail(base::Error(r->name + "'s catalog lacks the current advertisement of" + missing));
    if (!meshe2e::WaitForDiagnostic(
            *r->proc, "dht_lookup_complete", [&](const boost::json::object& f) { return NamesPeers(f, others); },
            deadline, i < marks.size() ? marks[i] : 0)) {
      return base::Fail(base::Error(r->name + "'s DHT lookups do not reach every other relay"));
    }
    const auto want = static_cast<int64_t>(others.size());
    if (!Eventually(
            [&] {
              auto status = StatusOf(*r);
              return status && status->catalog && status->catalog->validCandidateCount == want;
            },
            deadline)) {
      return base::Fail(base::Error(r->name + "'s /status.json does not count the others"));
    }
  }
  return base::Ok();
}

}  // namespace qel::testsupport::delivery
