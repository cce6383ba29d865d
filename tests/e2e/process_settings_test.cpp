// Settings the process entry reads once and hands down reach the routes
// that use them: the bound of a typed-data listing, set in the
// environment, refuses a listing above it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "qel/base/json/json.hpp"
#include "support/client/qel_client.hpp"
#include "support/process_harness.hpp"
#include "support/test_database.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(ProcessSettings, ListingBoundReachesTheRoute) {
  ScopedTestDatabase db("process_settings");
  auto port = FreeTcpPort();
  ASSERT_TRUE(port) << port.error().Text();
  ProcessOptions opts;
  opts.env = {{"QELSERVER_DB_DSN", db.dsn()},
              {"QELSERVER_ADDR", "127.0.0.1:" + std::to_string(*port)},
              {"QELSERVER_SERVICE_KEY_SECRET", "e2e-service-key-secret"},
              {"QELSERVER_MESH_ENABLED", "0"},
              {"QELSERVER_USER_DATA_LIST_MAX_BYTES", " 2000 "}};
  auto proc = ProcessHarness::Start(std::move(opts));
  ASSERT_TRUE(proc) << proc.error().Text();
  auto ready = (*proc)->WaitReady("127.0.0.1", *port, DeadlineIn(60s));
  ASSERT_TRUE(ready) << ready.error().Text() << "\n" << (*proc)->Tail();

  auto user = QelClient::Create({"127.0.0.1", *port});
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

}  // namespace
}  // namespace qel::testsupport
