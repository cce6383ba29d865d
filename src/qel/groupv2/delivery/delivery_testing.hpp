/*
 * Lets delivery loop tests run without a network: the client hands each call to a script, and the
 * resolver looks up advertisements in a map. Both guard their records with a mutex, so loops may
 * call them from several threads. The two answer helpers build the failed and successful outcomes
 * a script returns.
 */
#pragma once

// Stand-ins for the peers and stores of the Group delivery loop tests: a
// scripted authenticated client, a resolver answering from a map, and the
// relay identities behind them.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qel/groupv2/delivery/group_relay_client.hpp"
#include "qel/mesh/outbox/outbox_testing.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::groupv2::testing {

using mesh::outbox::testing::kT0;

// For a GET the body is empty. nodeID comes from the target's advertisement, so it tells which
// relay was addressed.
struct ClientCall {
  std::string method;
  std::string path;
  std::string body;
  std::string nodeID;
};

// Answers every call with the script's outcome and records it.
class ScriptedClient final : public GroupAuthenticatedJSONClient {
 public:
  using Script = std::function<mesh::transport::AuthenticatedJSONOutcome(const ClientCall&)>;
  explicit ScriptedClient(Script s) : script_(std::move(s)) {}
  mesh::transport::AuthenticatedJSONOutcome PostAuthenticatedJSON(const base::Context&,
                                                                  const mesh::transport::ForwardTarget& target,
                                                                  std::string_view path, std::string_view body,
                                                                  int64_t) override {
    return record({"POST", std::string(path), std::string(body), target.advertisement.nodeId});
  }
  mesh::transport::AuthenticatedJSONOutcome GetAuthenticatedJSON(const base::Context&,
                                                                 const mesh::transport::ForwardTarget& target,
                                                                 std::string_view path, int64_t) override {
    return record({"GET", std::string(path), "", target.advertisement.nodeId});
  }
  // Returns a copy, so a test can inspect it while loops go on adding calls.
  std::vector<ClientCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // The call is recorded before the script runs, and the lock is released in between: a script may
  // use Calls() without deadlock, and a blocking one holds up no other call. Scripts called
  // concurrently must do their own locking.
  mesh::transport::AuthenticatedJSONOutcome record(ClientCall c) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(c);
    }
    return script_(c);
  }
  std::mutex mu_;
  Script script_;
  std::vector<ClientCall> calls_;
};

// Classification is kPermanent whatever the status; a test that varies status or retryAfter does
// not change it.
inline mesh::transport::AuthenticatedJSONOutcome ProblemAnswer(std::string code, int status,
                                                               std::chrono::nanoseconds retryAfter = {}) {
  mesh::transport::ForwardError fe;
  fe.classification = mesh::transport::ForwardClassification::kPermanent;
  fe.code = std::move(code);
  fe.httpStatus = status;
  fe.retryAfter = retryAfter;
  fe.remoteCode = true;
  return {{}, fe.ToError()};
}

inline mesh::transport::AuthenticatedJSONOutcome JSONAnswer(std::string body, const mesh::RelayAdvertisement& ad) {
  return {{200, std::move(body), ad}, std::nullopt};
}

// Answers from a map of node id to advertisement; counts its calls.
class MapResolver final : public mesh::outbox::AdvertisementResolver {
 public:
  // Failed and empty lookups are counted too, and fail takes precedence over the map. An unknown
  // node is a success without a value, not an error.
  base::Result<std::optional<mesh::RelayAdvertisement>> ResolveAdvertisement(
      const base::Context&, const mesh::outbox::AdvertisementResolutionRequest& request) override {
    std::lock_guard lock(mu);
    ++calls;
    if (fail) return base::Fail(*fail);
    if (auto it = ads.find(request.targetNodeID); it != ads.end()) return std::optional(it->second);
    return std::optional<mesh::RelayAdvertisement>();
  }
  // Calls read the fields below under this mutex, so a test that changes them while a loop runs
  // must hold it too.
  std::mutex mu;
  std::map<std::string, mesh::RelayAdvertisement> ads;
  std::optional<base::Error> fail;
  int calls = 0;
};

}  // namespace qel::groupv2::testing
