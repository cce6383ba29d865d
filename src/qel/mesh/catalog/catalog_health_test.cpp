/*
 * Runs CatalogAdmission against a real HTTP server on a loopback port and checks how lookups,
 * probe answers, limits and timeouts turn into an admitted list or an error. The fixture's handler
 * and the test body share the recorded requests, counters and hold state under mu_. After Hold,
 * requests park inside the handler until Release hands out permits, which lets a test look at
 * probes while they are open. Most failures are checked twice: health gives the reason, while
 * CheckWith just leaves the endpoint out.
 */
#include "qel/mesh/catalog/catalog_health.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/http/http_server.hpp"
#include "qel/base/json/json.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/wait_until.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using namespace std::chrono_literals;

using testsupport::WaitUntil;

// A relay on 127.0.0.1 answering /healthz with whatever the test says; a
// handler may be held until the test lets it go.
class CatalogHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = unsea::GenerateRandomPair().value();
    auto id = unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
    ad_.nodeId = id.NodeID();
    ad_.serverPub = id.ServerPub();

    // Port "0" lets the system pick a free port, so origin_ can be built only after the listener
    // exists.
    auto listener = base::http::Listener::Listen("127.0.0.1", "0");
    ASSERT_TRUE(listener.has_value());
    origin_ = fmt::format("http://127.0.0.1:{}", listener->Port());
    ad_.endpoints = {{origin_, "", 0}};
    answer_ = [this](const Request&) { return Health(true, "qelserver", ad_.nodeId, ad_.serverPub); };
    base::http::ServerOptions opts;
    opts.ioThreads = 1;
    opts.handler = base::http::Handler([this](Request& r) -> Reply {
      std::function<Response(const Request&)> answer;
      {
        std::unique_lock lock(mu_);
        paths_.push_back(r.path);
        accept_.push_back(std::string(r.headers.Get("Accept")));
        // Counted before the wait, so a held request shows up in InFlight and peak_.
        inFlight_++;
        peak_ = std::max(peak_, inFlight_);
        cv_.notify_all();
        // The wait gives up mu_, so further requests can enter and the test can read the counters
        // while this one is parked.
        cv_.wait(lock, [&] { return !hold_ || permits_ > 0; });
        if (hold_) permits_--;
        inFlight_--;
        done_++;
        // Copied under the lock and called after it is dropped, so Answer can replace the function
        // while a reply is being built.
        answer = answer_;
      }
      return answer(r);
    });
    server_ = std::make_unique<base::http::Server>(std::move(opts));
    ASSERT_TRUE(server_->Start(std::move(*listener)).has_value());
    policy_.allowHTTP = true;
    policy_.allowLoopback = true;
  }
  void TearDown() override {
    // A test may end with handlers still parked; enough permits are handed out that none waits on
    // cv_ while the server closes.
    Release(1000);
    if (server_) server_->Close();
  }

  static Response Health(bool ok, std::string service, std::string nodeID, std::string serverPub) {
    Response r;
    r.headers.Set("Content-Type", "application/json; charset=utf-8");
    r.body = fmt::format(R"({{"ok":{},"service":"{}","nodeId":"{}","serverPub":"{}","schemaVersion":13}})",
                         ok ? "true" : "false", service, nodeID, serverPub);
    return r;
  }
  void Answer(std::function<Response(const Request&)> fn) {
    std::lock_guard lock(mu_);
    answer_ = std::move(fn);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Permits add up and hold_ stays set. With three requests parked, Release(1) wakes all of them,
  // but one takes the permit and the other two go back to waiting.
  void Release(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  int InFlight() {
    std::lock_guard lock(mu_);
    return inFlight_;
  }
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  CatalogAdmission Admission(std::chrono::milliseconds timeout = 5s) {
    return CatalogAdmission(policy_.NewHTTPClient(timeout), std::string(64, 'f'), false);
  }
  // A lookup that admits nothing, so an endpoint can get into the result only through its probe.
  static base::Result<bool> NotAdmitted(const Context&, std::string_view, std::string_view) { return false; }

  RelayAdvertisement ad_;
  std::string origin_;
  base::http::EndpointPolicy policy_;
  std::unique_ptr<base::http::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<Response(const Request&)> answer_;
  std::vector<std::string> paths_, accept_;
  bool hold_ = false;
  int permits_ = 0, inFlight_ = 0, peak_ = 0, done_ = 0;
};

TEST_F(CatalogHealthTest, AdmittedRowsAndHealthyProbesInAdvertisedOrder) {
  const std::string known = "https://known.example.com";
  // One endpoint for each outcome: admitted by the lookup, admitted by a healthy probe, and
  // unreachable.
  ad_.endpoints = {{known, "", 0}, {origin_, "", 1}, {"http://127.0.0.1:1", "", 2}};
  auto adm = Admission();
  std::vector<std::string> looked;
  auto lookup = [&](const Context&, std::string_view node, std::string_view url) -> base::Result<bool> {
    EXPECT_EQ(node, ad_.nodeId);
    looked.emplace_back(url);
    return url == known;
  };
  auto admitted = adm.CheckWith(Context::Background(), lookup, ad_);
  ASSERT_TRUE(admitted) << admitted.error().Text();
  // The refused port only drops out.
  EXPECT_EQ(*admitted, (std::vector<std::string>{known, origin_}));
  // The lookup is asked about each endpoint, including the one that later drops out.
  EXPECT_EQ(looked.size(), 3u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(paths_, std::vector<std::string>{"/healthz"});
  EXPECT_EQ(accept_, std::vector<std::string>{"application/json"});
}

TEST_F(CatalogHealthTest, WrongIdentityOrAnswerIsNotHealthy) {
  auto adm = Admission();
  auto ctx = Context::Background();
  // Well formed as a node id, so the case fails on the comparison and not on the format.
  const std::string otherNode(64, '1');
  struct Case {
    const char* name;
    std::function<Response(const Request&)> answer;
    const char* want;
  };
  // Each case departs from the healthy answer in one respect, so the expected error can be tied to
  // that change.
  std::vector<Case> cases = {
      {"not ok", [&](const Request&) { return Health(false, "qelserver", ad_.nodeId, ad_.serverPub); },
       "health identity mismatch"},
      {"other service", [&](const Request&) { return Health(true, "other", ad_.nodeId, ad_.serverPub); },
       "health identity mismatch"},
      {"other node", [&](const Request&) { return Health(true, "qelserver", otherNode, ad_.serverPub); },
       "health identity mismatch"},
      {"other key", [&](const Request&) { return Health(true, "qelserver", ad_.nodeId, "x.y"); },
       "health identity mismatch"},
      {"status 503",
       [&](const Request&) {
         auto r = Health(true, "qelserver", ad_.nodeId, ad_.serverPub);
         r.status = 503;
         return r;
       },
       "health response rejected"},
      {"redirect", [&](const Request& r) { return Response::Redirect(r, origin_ + "/elsewhere", 302); },
       "health response rejected"},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    auto st = adm.health(ctx, origin_, ad_);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    EXPECT_TRUE(adm.CheckWith(ctx, NotAdmitted, ad_)->empty()) << c.name;
  }
  {
    // A followed redirect would come back to this same server and leave its path in paths_.
    std::lock_guard lock(mu_);
    EXPECT_EQ(std::count(paths_.begin(), paths_.end(), "/elsewhere"), 0) << "redirect followed";
  }
  // Status 200 with cut-off JSON: the status alone does not make an endpoint healthy.
  Answer([](const Request&) { return Response::Text(200, "{"); });
  EXPECT_FALSE(adm.health(ctx, origin_, ad_));
}

TEST_F(CatalogHealthTest, BodyLimit) {
  auto adm = Admission();
  // Pads with trailing spaces, which JSON permits, so the answer stays valid and only its length
  // changes. n must not be below the unpadded size, or the unsigned subtraction wraps.
  auto sized = [&](size_t n) {
    auto r = Health(true, "qelserver", ad_.nodeId, ad_.serverPub);
    r.body.append(n - r.body.size(), ' ');
    return r;
  };
  // The limit is inclusive: 32768 bytes pass and one more is rejected.
  Answer([&](const Request&) { return sized(32768); });
  EXPECT_TRUE(adm.health(Context::Background(), origin_, ad_));
  Answer([&](const Request&) { return sized(32769); });
  EXPECT_EQ(adm.health(Context::Background(), origin_, ad_).error().Text(), "health response rejected");
  Answer([&](const Request&) { return sized(1 << 20); });
  EXPECT_EQ(adm.health(Context::Background(), origin_, ad_).error().Text(), "health response rejected");
}

TEST_F(CatalogHealthTest, PolicyDecidesWhereProbesGo) {
  base::http::EndpointPolicy strict;
  strict.allowHTTP = true;  // loopback stays forbidden
  CatalogAdmission adm(strict.NewHTTPClient(5s), std::string(64, 'f'), false);
  auto st = adm.health(Context::Background(), origin_, ad_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::http::ErrEndpointAddressRejected)) << st.error().Text();
  EXPECT_TRUE(adm.CheckWith(Context::Background(), NotAdmitted, ad_)->empty());
  // The handler completed no request, so the address was refused before anything was served.
  EXPECT_EQ(Done(), 0);
}

TEST_F(CatalogHealthTest, AtMostThreeProbesAtOnce) {
  // Must precede the checks, or early probes would finish before three could be seen together.
  Hold();
  auto adm = Admission();
  std::vector<std::thread> checks;
  std::atomic<int> admitted{0};
  for (int i = 0; i < 4; ++i) {
    checks.emplace_back([&] {
      auto r = adm.CheckWith(Context::Background(), NotAdmitted, ad_);
      if (r && r->size() == 1) admitted++;
    });
  }
  // The fourth check has no slot yet, so its probe has not reached the server.
  ASSERT_TRUE(WaitUntil([&] { return InFlight() == 3; }));
  // A check whose context ends while it waits for a slot fails with it.
  auto ctx = Context::Background().WithCancel();
  std::thread waiting([&] {
    auto r = adm.CheckWith(ctx, NotAdmitted, ad_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  });
  // Nothing orders this against the start of the waiting thread; the check must fail with
  // ErrCanceled whether it is already waiting or only about to.
  ctx.Cancel();
  waiting.join();
  // Freeing one slot lets the fourth probe in, never more than three.
  Release(1);
  // One probe leaves, taking the count from 3 to 2, and the fourth brings it back to 3.
  ASSERT_TRUE(WaitUntil([&] { return Done() == 1 && InFlight() == 3; }));
  // With the permit given above this makes four, one for each probe.
  Release(3);
  for (auto& t : checks) t.join();
  EXPECT_EQ(admitted, 4);
  std::lock_guard lock(mu_);
  // peak_ is updated as each request enters, so even a brief fourth concurrent probe would show
  // here.
  EXPECT_EQ(peak_, 3);
}

TEST_F(CatalogHealthTest, Timeouts) {
  Hold();
  // The probe client's own timeout only leaves the endpoint out.
  auto quick = Admission(200ms);
  auto r = quick.CheckWith(Context::Background(), NotAdmitted, ad_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->empty());
  // Calling health directly shows the timeout that CheckWith turned into a missing endpoint.
  EXPECT_TRUE(base::Is(quick.health(Context::Background(), origin_, ad_).error(), base::http::ErrClientTimeout));
  // The caller's deadline ends the whole check.
  auto slow = Admission(30s);
  // Far shorter than the client's 30 s, so it is the caller's deadline that fires first.
  auto ctx = Context::Background().WithTimeout(200ms);
  r = slow.CheckWith(ctx, NotAdmitted, ad_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
}

TEST_F(CatalogHealthTest, LookupFailureEndsTheCheck) {
  auto adm = Admission();
  auto failing = [](const Context&, std::string_view, std::string_view) -> base::Result<bool> {
    return base::Fail(base::Error("db down"));
  };
  // Unlike a failed probe, a failed lookup is handed back as the result of the whole check, with
  // its text unchanged.
  EXPECT_EQ(adm.CheckWith(Context::Background(), failing, ad_).error().Text(), "db down");
  EXPECT_EQ(Done(), 0);
}

}  // namespace
}  // namespace qel::mesh
