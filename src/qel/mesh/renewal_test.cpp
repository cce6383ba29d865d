/*
 * Drives the controller against a real runtime with a fake clock, so hours of schedule pass
 * without waiting. Fixture supplies the callbacks and records which sequences were allocated and
 * published; tests replace single callbacks to force one particular failure. Most calls pass an
 * empty time, which makes the controller read the fake clock. The cases cover the due check, each
 * failing step, the sleep and backoff sequence of Run, the background task, and catalog mode
 * changes.
 */
#include "qel/mesh/renewal.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using namespace std::chrono_literals;

// Serves both as the issue time and as the first sequence, so sequences taken from the clock later
// are larger.
constexpr int64_t kStartMs = 1'700'000'000'000;
inline constexpr base::ErrorCode ErrBoom{"boom"};

// A runtime issued at kStartMs (TTL 24 h: renewal due 18 h later), a fake
// clock, an allocator following the persisted-sequence rule and a
// publisher that fails while told to.
struct Fixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(kStartMs);
  Runtime rt;
  uint64_t lastSeq = 0;
  std::vector<uint64_t> allocated;
  std::vector<uint64_t> published;
  int failPublishes = 0;
  bool failAllocate = false;

  explicit Fixture(bool discovery = false) {
    auto keys = unsea::GenerateRandomPair().value();
    config::Config c;
    c.enabled = true;
    c.discoveryEnabled = discovery;
    c.publicURL = "https://8.8.8.8";
    c.advertisementSeq = static_cast<uint64_t>(kStartMs);
    rt = Runtime::Create(Context::Background(), keys.pub, keys.priv, FromUnixMilli(kStartMs), c).value();
    lastSeq = c.advertisementSeq;
  }

  RenewalOptions Options() {
    RenewalOptions o;
    // This copy shares its state with the fixture's rt: what the controller commits through it is
    // what the tests read from f.rt.
    o.runtime = rt;
    o.now = clock;
    // The callbacks capture this, so the fixture must outlive every controller built from these
    // options and must not be moved.
    o.allocate = [this](const Context&, uint64_t requested, MeshTime now) -> base::Result<uint64_t> {
      EXPECT_EQ(requested, 0u);
      if (failAllocate) return Fail(ErrBoom);
      // The clock wins once it is ahead: at the first due time the result is that time in
      // milliseconds. A second call at the same instant gets the previous value plus one, so
      // numbers never repeat.
      lastSeq = std::max({lastSeq + 1, requested, static_cast<uint64_t>(UnixMilli(now))});
      allocated.push_back(lastSeq);
      return lastSeq;
    };
    o.publish = [this](const Context&, const RelayAdvertisement& ad, MeshTime) -> base::Status {
      // Published before it becomes current.
      EXPECT_LT(rt.Advertisement().seq, ad.seq);
      if (failPublishes > 0) {
        // Counts down, so a value of 7 fails seven publications and lets the eighth through.
        --failPublishes;
        return Fail(ErrBoom);
      }
      published.push_back(ad.seq);
      return base::Ok();
    };
    return o;
  }

  int64_t RenewAfter() const { return rt.Status({}).renewAfter; }
};

TEST(RenewalTest, RenewsOnlyWhenDue) {
  Fixture f;
  auto rc = RenewalController::Create(f.Options()).value();
  Context ctx = Context::Background();

  // One millisecond before the due time. The empty allocated list shows that the due check comes
  // before the allocator, so polling early costs no sequence.
  f.clock->Set(f.RenewAfter() - 1);
  RenewalAttempt early = rc->RenewIfDue(ctx, {});
  EXPECT_FALSE(early.attempted);
  EXPECT_TRUE(early.status.has_value());
  EXPECT_TRUE(f.allocated.empty());

  int64_t due = f.RenewAfter();
  f.clock->Set(due);
  RenewalAttempt renewed = rc->RenewIfDue(ctx, {});
  EXPECT_TRUE(renewed.attempted);
  ASSERT_TRUE(renewed.status.has_value()) << renewed.status.error().Text();
  RelayAdvertisement ad = f.rt.Advertisement();
  // The sequence equals the due time because the fixture's allocator returns the clock once it has
  // passed the last number.
  EXPECT_EQ(ad.seq, static_cast<uint64_t>(due));
  EXPECT_EQ(f.published, std::vector<uint64_t>{ad.seq});
  EXPECT_EQ(ad.issuedAt, due);
  RuntimeStatus st = f.rt.Status({});
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.lastRenewalSuccessAt, due);
  EXPECT_GT(st.renewAfter, due);
}

TEST(RenewalTest, FailedStepsAreCodedAndSpendTheirSequence) {
  Fixture f;
  auto rc = RenewalController::Create(f.Options()).value();
  Context ctx = Context::Background();
  f.clock->Set(f.RenewAfter());
  const RelayAdvertisement original = f.rt.Advertisement();

  // This failure happens before the allocator records anything, so allocated stays empty until the
  // next attempt.
  f.failAllocate = true;
  RenewalAttempt a = rc->RenewIfDue(ctx, {});
  EXPECT_TRUE(a.attempted);
  EXPECT_EQ(a.status.error().Text(), "sequence_allocation_failed: boom");
  EXPECT_TRUE(a.status.error().Is(ErrBoom));
  f.failAllocate = false;

  // This attempt takes a sequence and then fails to publish. The number is spent, and the
  // advertisement in force must remain the original one.
  f.failPublishes = 1;
  RenewalAttempt b = rc->RenewIfDue(ctx, {});
  EXPECT_EQ(b.status.error().Text(), "advertisement_publish_failed: boom");
  RuntimeStatus st = f.rt.Status({});
  EXPECT_EQ(st.state, "degraded");
  EXPECT_EQ(st.lastRenewalErrorCode, "advertisement_publish_failed");
  EXPECT_EQ(st.lastRenewalAttemptAt, f.clock->NowMillis());
  EXPECT_EQ(f.rt.Advertisement(), original);  // still served

  // A sequence that does not increase fails the build.
  RenewalOptions stuck = f.Options();
  // Hands back the sequence already in force, so the error comes from preparing the advertisement,
  // before publish is reached.
  stuck.allocate = [&](const Context&, uint64_t, MeshTime) -> base::Result<uint64_t> { return original.seq; };
  auto rcStuck = RenewalController::Create(stuck).value();
  EXPECT_EQ(rcStuck->RenewIfDue(ctx, {}).status.error().Text(),
            "advertisement_build_failed: renewed advertisement sequence must increase");

  // Another commit overtaking this one between publish and commit.
  RenewalOptions racing = f.Options();
  // Commits sequence ad.seq + 1 from inside the publish step, so the outer commit of ad.seq is no
  // longer an increase. It goes through the runtime directly, since the controller's operation
  // mutex is held while publish runs.
  racing.publish = [&](const Context& c, const RelayAdvertisement& ad, MeshTime now) -> base::Status {
    RelayAdvertisement newer = f.rt.PrepareRenewal(c, ad.seq + 1, now).value();
    return f.rt.CommitRenewal(now, newer);
  };
  auto rcRacing = RenewalController::Create(racing).value();
  EXPECT_EQ(rcRacing->RenewIfDue(ctx, {}).status.error().Text(),
            "advertisement_commit_failed: renewed advertisement sequence must increase");

  // The next success clears the code; every allocation was fresh.
  f.clock->Set(f.RenewAfter());
  // The racing commit replaced the advertisement and moved renewAfter, hence the clock change
  // above to make rc due again. The new clock value also lifts the next sequence past the ad.seq +
  // 1 that the allocator never handed out.
  ASSERT_TRUE(rc->RenewIfDue(ctx, {}).status.has_value());
  EXPECT_EQ(f.rt.Status({}).state, "ready");
  EXPECT_EQ(f.rt.Status({}).lastRenewalErrorCode, "");
  // Sorted with no equal neighbours means strictly increasing, including the numbers lost to
  // failed attempts.
  EXPECT_TRUE(std::is_sorted(f.allocated.begin(), f.allocated.end()));
  EXPECT_EQ(std::adjacent_find(f.allocated.begin(), f.allocated.end()), f.allocated.end());
}

TEST(RenewalTest, RunSleepsUntilRenewAfterAndBacksOff) {
  Fixture f;
  f.failPublishes = 7;
  RenewalOptions o = f.Options();
  Context ctx = Context::Background().WithCancel();
  std::vector<std::chrono::nanoseconds> delays;
  // Stands in for waiting by moving the fake clock forward by the requested delay. The tenth call
  // cancels the context and returns false, so Run leaves after nine renewal attempts.
  o.sleep = [&](const Context&, std::chrono::nanoseconds d) {
    delays.push_back(d);
    f.clock->Advance(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    if (delays.size() == 10) ctx.Cancel();
    return !ctx.Done();
  };
  auto rc = RenewalController::Create(o).value();
  int64_t firstRenewAfter = f.RenewAfter();
  rc->Run(ctx);

  std::vector<std::chrono::nanoseconds> want = {
      std::chrono::milliseconds(firstRenewAfter - kStartMs),  // healthy: sleep until renewAfter
      1s,
      2s,
      4s,
      8s,
      16s,
      30s,
      30s,  // seven failed publishes
  };
  // Ten sleeps: one up to the first due time, seven after failures, one after the eighth attempt
  // succeeds, and the one that is cancelled.
  ASSERT_EQ(delays.size(), 10u);
  EXPECT_EQ(std::vector(delays.begin(), delays.begin() + 8), want);
  // The eighth attempt succeeded: back on the renewAfter schedule.
  RuntimeStatus st = f.rt.Status({});
  EXPECT_EQ(st.state, "ready");
  // The status now describes the ninth attempt's advertisement, while delays[8] was computed from
  // the eighth's. They compare equal because both have the same span between issue and renewal.
  EXPECT_EQ(delays[8], std::chrono::milliseconds(st.renewAfter - st.issuedAt));
  // The success cleared the failure count, so backoff starts again from the base interval.
  EXPECT_EQ(rc->RetryDelay(), 1s);
  EXPECT_EQ(f.published.size(), 2u);  // the ninth wake renewed again
  EXPECT_LT(f.published[0], f.published[1]);
}

TEST(RenewalTest, StartAndCloseTheBackgroundTask) {
  Fixture f;
  auto rc = RenewalController::Create(f.Options()).value();
  // No sleeper is set, so the task waits on its context for the 18 hours the fake clock still
  // shows. Close has to interrupt that wait, and the 60 s limit keeps a stuck task from hanging
  // the test.
  ASSERT_TRUE(rc->Start());
  ASSERT_TRUE(rc->Close(Context::Background().WithTimeout(60s)).has_value());
  // Cancelling the wait must not trigger a last renewal on the way out.
  EXPECT_TRUE(f.allocated.empty());
}

TEST(RenewalTest, ConstructionAndCatalogModeTransition) {
  EXPECT_EQ(RenewalController::Create(RenewalOptions{}).error().Text(), "advertisement sequence allocator is required");
  // Has an allocator but no runtime: Create accepts it, and the error appears only when a renewal
  // is tried.
  RenewalOptions bare;
  bare.allocate = [](const Context&, uint64_t, MeshTime) -> base::Result<uint64_t> { return 1; };
  auto uninit = RenewalController::Create(bare).value();
  EXPECT_EQ(uninit->RenewIfDue(Context::Background(), {}).status.error().Text(),
            "renewal controller is not initialized");
  uninit->Run(Context::Background());  // returns at once without a runtime

  // With discovery on, this runtime starts in mode "full", which the unattempted transition below
  // relies on. The clock stays at the issue time throughout, so the transitions succeed although
  // no renewal is due.
  Fixture f(/*discovery=*/true);
  Context ctx = Context::Background();
  auto rc = RenewalController::Create(f.Options()).value();
  EXPECT_EQ(rc->SetCatalogModeSequenceAllocator(nullptr).error().Text(), "catalog mode sequence allocator is required");
  EXPECT_EQ(rc->TransitionCatalogMode(ctx, "adaptive", {}).status.error().Text(),
            "catalog_mode_sequence_allocation_failed: catalog mode sequence allocator is not configured");

  std::vector<std::string> modes;
  ASSERT_TRUE(rc->SetCatalogModeSequenceAllocator([&](const Context&, uint64_t requested, std::string_view mode,
                                                      MeshTime) -> base::Result<uint64_t> {
                  EXPECT_EQ(requested, 0u);
                  modes.emplace_back(mode);
                  // The refused "routing-only" request takes kStartMs + 1, so the move to
                  // "adaptive" gets kStartMs + 2.
                  return ++f.lastSeq;
                }).has_value());
  EXPECT_FALSE(rc->TransitionCatalogMode(ctx, "full", {}).attempted);  // already there
  EXPECT_EQ(rc->TransitionCatalogMode(ctx, "routing-only", {}).status.error().Text(),
            "catalog_mode_advertisement_build_failed: catalog mode transition requires full or adaptive mode");
  RenewalAttempt moved = rc->TransitionCatalogMode(ctx, "adaptive", {});
  ASSERT_TRUE(moved.status.has_value()) << moved.status.error().Text();
  EXPECT_TRUE(moved.attempted);
  EXPECT_EQ(f.rt.Advertisement().capabilities.catalogMode, "adaptive");
  // The earlier failed transitions had marked the runtime; a successful one brings it back to
  // ready.
  EXPECT_EQ(f.rt.Status({}).state, "ready");
  EXPECT_EQ(f.published.size(), 1u);
  // "full" is missing because a request for the current mode returns before the allocator, while
  // "routing-only" is rejected only after it.
  EXPECT_EQ(modes, (std::vector<std::string>{"routing-only", "adaptive"}));

  RenewalOptions noPublish = f.Options();
  noPublish.publish = nullptr;
  auto rc2 = RenewalController::Create(noPublish).value();
  ASSERT_TRUE(rc2->SetCatalogModeSequenceAllocator(
                     [](const Context&, uint64_t, std::string_view, MeshTime) -> base::Result<uint64_t> { return 1; })
                  .has_value());
  // The runtime is now in "adaptive", so asking for "full" gets past the same-mode check. The
  // missing publisher is then reported before the allocator above is called.
  EXPECT_EQ(rc2->TransitionCatalogMode(ctx, "full", {}).status.error().Text(),
            "catalog_mode_publish_failed: catalog mode transition requires advertisement publication");
}

}  // namespace
}  // namespace qel::mesh
