// Settings the process entry reads once and hands down reach the routes
// that use them: the bound of a typed-data listing, set in the
// environment, refuses a listing above it; the relay-check places of one
// address, set to one, refuse a second probe while the first is fetching.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/http/silent_listener_testing.hpp"
#include "qel/base/json/json.hpp"
#include "support/client/qel_client.hpp"
#include "support/relay_process.hpp"

namespace qel::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(ProcessSettings, ListingBoundReachesTheRoute) {
  auto relay =
      RelayProcess::Start({.env = {{"QELSERVER_USER_DATA_LIST_MAX_BYTES", " 2000 "}}, .dbPrefix = "process_settings"});
  ASSERT_TRUE(relay) << relay.error().Text();

  auto user = QelClient::Create({"127.0.0.1", (*relay)->port()});
  ASSERT_TRUE(user) << user.error().Text();
  ASSERT_TRUE((*user)->OpenSession());
  auto list = [&] {
    auto resp = (*user)->Call("GET", (*user)->OwnerPath("data/notes"));
    EXPECT_TRUE(resp) << resp.error().Text();
    return resp ? *resp : HttpResponse{};
  };
  auto add = [&](const std::string& value) {
    auto resp = (*user)->Call("POST", (*user)->OwnerPath("data/notes"), R"({"value":)" + base::JSONString(value) + "}");
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_EQ(resp->status, 200) << resp->body;
  };

  add("short");
  EXPECT_EQ(list().status, 200);
  add(std::string(2500, 'x'));
  auto refused = list();
  EXPECT_EQ(refused.status, 507) << refused.body;
  EXPECT_NE(refused.body.find(R"("error":"answer_too_large")"), std::string::npos) << refused.body;
}

TEST(ProcessSettings, RelayCheckPlacesReachTheGate) {
  base::http::silenttest::SilentListener silent;
  ASSERT_NE(silent.port(), 0) << "no silent listener";
  auto relay = RelayProcess::Start({.env = {{"QELSERVER_RELAY_CHECKS_PER_ADDRESS", "1"}},
                                    .mesh = RelayMesh::kLoopback,
                                    .dbPrefix = "process_settings_checks"});
  ASSERT_TRUE(relay) << relay.error().Text();
  const uint16_t port = (*relay)->port();

  // Two probes at once of a relay that never answers: the default share of
  // two would let both fetch.
  const std::string probe = R"({"version":1,"relayUrl":"http://127.0.0.1:)" + std::to_string(silent.port()) +
                            R"(","expectedNodeId":")" + std::string(64, 'a') + R"("})";
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&] {
      std::string outcome;
      auto conn = HttpConnection::Dial("127.0.0.1", port);
      if (!conn) {
        outcome = "dial: " + conn.error().Text();
      } else {
        auto resp =
            (*conn)->Do("POST", "/status/discovery/probe.json", {{"Content-Type", "application/json"}}, probe, 30000ms);
        if (!resp) {
          outcome = "error: " + resp.error().Text();
        } else {
          outcome = std::to_string(resp->status);
          if (resp->status == 503 && resp->body.find("Too many relay checks are in progress") != std::string::npos) {
            outcome += " busy";
          }
        }
      }
      std::lock_guard lk(mu);
      outcomes.push_back(outcome);
    });
  }
  for (auto& t : senders) t.join();
  std::string summary;
  for (const auto& o : outcomes) summary += o + "; ";
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "503 busy"), 1) << summary;
}

}  // namespace
}  // namespace qel::testsupport
