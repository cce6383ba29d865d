// The operations page in a real browser: headless Chromium loads "/" from
// a running relay, runs the page's script against the live routes, and the
// rendered document is compared with what /status.json says. A relay field
// carrying markup must come out as text. A screenshot is kept next to the
// test binary's working directory as an artefact. Chromium is driven
// through chromedriver (WebDriver), so the test can wait until the page's
// stream and fetches have run.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "qel/base/base64.hpp"
#include "qel/base/http/http_client.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/discovery_status/routes.hpp"
#include "qel/mesh/discovery_status/status_page.hpp"
#include "support/netns.hpp"
#include "support/process_harness.hpp"
#include "support/relay_process.hpp"
#include "support/test_env.hpp"

namespace qel::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 18995;
// Text a hostile catalog entry carries; it must never become markup.
constexpr std::string_view kHostile = "<script>document.title='pwned'</script><b id=\"pwned\">x</b>";

std::string FindExecutable(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// A page's state as the test reads it through WebDriver.
struct PageState {
  std::string title;
  std::string serviceName;
  std::string status;
  std::string clients;
  std::string banned;
  std::string total;
  std::string mode;
  std::string catalogState;
  std::string connState;
  int64_t events = 0;
  std::string relayRowsHTML;
  std::string relayRowsText;
  bool pwned = false;
};
QEL_JSON(PageState, title, serviceName, status, clients, banned, total, mode, catalogState, connState, events,
         relayRowsHTML, relayRowsText, pwned)

constexpr std::string_view kReadPage = R"(const t = id => (document.getElementById(id) || {}).textContent || "";
return JSON.stringify({title: document.title, serviceName: t("service-name"), status: t("m-status"),
  clients: t("m-clients"), banned: t("m-banned"), total: t("d-total"), mode: t("d-mode"),
  catalogState: t("catalog-state"), connState: t("conn-state"),
  events: Number(document.getElementById("conn-state").getAttribute("data-events") || 0),
  relayRowsHTML: document.getElementById("relay-rows").innerHTML, relayRowsText: t("relay-rows"),
  pwned: !!document.getElementById("pwned")});)";

// The W3C WebDriver protocol of chromedriver, just what the test needs.
class WebDriver {
 public:
  WebDriver(std::string base) : base_(std::move(base)) {}

  base::Result<boost::json::value> Call(const std::string& method, const std::string& path,
                                        const boost::json::value& body = nullptr) {
    base::http::ClientRequest req{method, base_ + path, {}, ""};
    if (!body.is_null()) {
      req.headers.Set("Content-Type", "application/json");
      req.body = boost::json::serialize(body);
    }
    base::http::Client client;
    auto resp = QEL_TRY(client.Do(base::Context::Background().WithTimeout(60s), req));
    auto parsed = QEL_TRY(base::ParseJSONValue(resp.body));
    if (resp.status != 200) return base::Fail("webdriver " + path + ": " + resp.body);
    return parsed.as_object()["value"];
  }
  base::Status Open(const std::string& chromium, const std::string& profile) {
    boost::json::array args{"--headless",
                            "--no-sandbox",
                            "--disable-gpu",
                            "--disable-quic",
                            "--no-first-run",
                            "--disable-background-networking",
                            "--disable-component-update",
                            "--disable-sync",
                            "--window-size=1280,1600",
                            "--user-data-dir=" + profile};
    boost::json::object chrome{{"binary", chromium}, {"args", args}};
    boost::json::object caps{
        {"alwaysMatch", boost::json::object{{"browserName", "chrome"}, {"goog:chromeOptions", chrome}}}};
    auto v = QEL_TRY(Call("POST", "/session", boost::json::object{{"capabilities", caps}}));
    session_ = std::string(v.as_object()["sessionId"].as_string());
    return base::Ok();
  }
  base::Status Navigate(const std::string& url) {
    QEL_TRY(Call("POST", "/session/" + session_ + "/url", boost::json::object{{"url", url}}));
    return base::Ok();
  }
  base::Result<PageState> Read() {
    auto v = QEL_TRY(Call("POST", "/session/" + session_ + "/execute/sync",
                          boost::json::object{{"script", std::string(kReadPage)}, {"args", boost::json::array{}}}));
    PageState state;
    QEL_CHECK(base::DecodeJSONLenient(std::string(v.as_string()), state));
    return state;
  }
  base::Result<std::vector<uint8_t>> Screenshot() {
    auto v = QEL_TRY(Call("GET", "/session/" + session_ + "/screenshot"));
    std::string text(v.as_string());
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return base::Base64URLDecode(text);
  }
  ~WebDriver() {
    if (!session_.empty()) (void)Call("DELETE", "/session/" + session_);
  }

 private:
  std::string base_;
  std::string session_;
};

TEST(DiscoveryStatusPage, RendersTheLiveRecordInABrowser) {
  QEL_REQUIRE_NETNS();
  const std::string chromium = FindExecutable({"/usr/bin/chromium", "/usr/bin/chromium-browser"});
  const std::string chromedriver = FindExecutable({"/usr/bin/chromedriver"});
  if (chromium.empty() || chromedriver.empty()) {
    GTEST_SKIP() << "chromium and chromedriver are not installed (scripts/setup installs them); skipped";
  }
  auto ns = NetworkNamespaces::Create(1);
  ASSERT_TRUE(ns) << ns.error().Text();
  auto relay = RelayProcess::Start({.mesh = RelayMesh::kPrivate,
                                    .host = (*ns)->Address(0),
                                    .port = kPort,
                                    .netns = (*ns)->Name(0),
                                    .dbPrefix = "e2e_status_page"});
  ASSERT_TRUE(relay) << relay.error().Text();
  const std::string base = (*relay)->baseUrl();

  // A catalog entry with markup in its node id, as a corrupted or hostile
  // row would carry it.
  {
    auto pool = base::pg::Pool::Create((*relay)->dsn());
    ASSERT_TRUE(pool);
    auto changed = (*pool)->Exec(base::Context::Background(),
                                 "UPDATE mesh_catalog_record_versions SET node_id = $1, advertisement = "
                                 "jsonb_set(advertisement, '{nodeId}', to_jsonb($1::text))",
                                 {std::string(kHostile)});
    ASSERT_TRUE(changed) << changed.error().Text();
    ASSERT_GE(*changed, 1);
    (*pool)->Close();
  }

  const uint16_t driverPort = 19515 + static_cast<uint16_t>(::getpid() % 1000);
  ProcessOptions driverOpts;
  driverOpts.binary = chromedriver;
  driverOpts.args = {"--port=" + std::to_string(driverPort)};
  auto driver = ProcessHarness::Start(std::move(driverOpts));
  ASSERT_TRUE(driver) << driver.error().Text();
  ASSERT_TRUE((*driver)->WaitReady("127.0.0.1", driverPort, DeadlineIn(30s))) << (*driver)->Tail();
  TempDir profile;
  WebDriver browser("http://127.0.0.1:" + std::to_string(driverPort));
  ASSERT_TRUE(browser.Open(chromium, profile.path().string()));
  ASSERT_TRUE(browser.Navigate(base + "/?lang=en"));

  // The server's own answers, read beside the page's state until the page
  // has caught up with them: the stream has delivered records and the
  // catalog list is in.
  auto readJSON = [&](const std::string& path, auto& out) {
    base::http::Client client;
    auto resp =
        client.Do(base::Context::Background().WithTimeout(60s), base::http::ClientRequest{"GET", base + path, {}, ""});
    return resp && resp->status == 200 && base::DecodeJSONLenient(resp->body, out).has_value();
  };
  PageState state;
  mesh::discovery::statusPageData record;
  mesh::discovery::statusDiscoveryResponse page;
  const auto until = DeadlineIn(180s);
  while (std::chrono::steady_clock::now() < until) {
    auto read = browser.Read();
    ASSERT_TRUE(read) << read.error().Text();
    state = *read;
    ASSERT_TRUE(readJSON("/status.json", record));
    ASSERT_TRUE(readJSON("/status/discovery.json", page));
    if (state.events >= 2 && state.relayRowsText.find("pwned") != std::string::npos &&
        state.clients == std::to_string(record.connectedUsers) && state.total == std::to_string(page.total)) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(record.catalogGeneration, 0);
  EXPECT_EQ(state.serviceName, "QelServer");
  EXPECT_EQ(state.title, "QelServer · Operations");
  // What /status.json says, as the page shows it.
  EXPECT_EQ(state.status, "Running");
  EXPECT_EQ(state.clients, std::to_string(record.connectedUsers));
  EXPECT_EQ(state.banned, std::to_string(record.bannedIPCount));
  // The catalog as the status routes report it.
  EXPECT_EQ(state.total, std::to_string(page.total));
  EXPECT_EQ(state.mode, "Full");
  const std::map<std::string, std::string> stateLabels = {
      {"ready", "Ready"}, {"degraded", "Degraded"}, {"bootstrapping", "Bootstrapping"}};
  ASSERT_TRUE(stateLabels.contains(page.catalogStatus)) << page.catalogStatus;
  EXPECT_EQ(state.catalogState, stateLabels.at(page.catalogStatus)) << page.catalogStatus;
  // The event stream keeps the page live.
  EXPECT_GE(state.events, 2);
  EXPECT_EQ(state.connState, "Live");
  // The hostile node id is text in the relay table, never markup.
  EXPECT_NE(state.relayRowsText.find(kHostile), std::string::npos) << state.relayRowsText;
  EXPECT_NE(state.relayRowsHTML.find("&lt;script&gt;"), std::string::npos) << state.relayRowsHTML;
  EXPECT_FALSE(state.pwned);

  auto png = browser.Screenshot();
  ASSERT_TRUE(png) << png.error().Text();
  const std::filesystem::path shot = std::filesystem::current_path() / "discovery-status-page.png";
  std::ofstream(shot, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  std::cerr << "status page screenshot: " << shot << "\n";
}

}  // namespace
}  // namespace qel::testsupport
