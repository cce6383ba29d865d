/*
 * Drives the outbox worker, the worker set and the target pacer against an in-memory repository
 * and a scriptable deliverer. A test queues rows in the repository, runs a loop or a single pass,
 * and reads back which rows were settled and how. The deliverer can hold attempts at a gate, which
 * lets a test order a stop against work in flight. Loops run on threads of their own, so the fakes
 * lock their records and the tests poll with WaitUntil. A loop must be cancelled before its
 * jthread is joined, or the join would not end.
 */
#include "qel/mesh/outbox/outbox_worker.hpp"

#include "qel/mesh/outbox/outbox_worker_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/wait_until.hpp"

namespace qel::mesh::outbox {
namespace {

using base::Context;
using base::Error;
using namespace std::chrono_literals;

// Pads to 64 hex digits, so 0xb becomes 63 zeros followed by b.
std::string Hex(int n) { return fmt::format("{:064x}", n); }

// A row in the state a claim leaves it in: leased, first attempt, generation 1. An empty target is
// replaced by one derived from n, so that rows differ by target: n = 2 gives Hex(0x1002). A target
// of "-" leaves the row without one.
OutboxEntry LeasedRow(int n, std::string target = "") {
  OutboxEntry e;
  e.envelopeID = Hex(n);
  e.payloadHash = Hex(n);
  e.targetType = "mailbox";
  e.targetNodeID = target.empty() ? Hex(0x1000 + n) : target == "-" ? "" : target;
  e.payload = "{}";
  e.payloadBytes = 2;
  e.state = OutboxState::kLeased;
  e.attemptCount = 1;
  e.leaseOwner = "w";
  e.leaseGeneration = 1;
  return e;
}

// Hands out queued rows and records what the worker asked for.
class FakeRepository final : public OutboxRepository {
 public:
  struct Settled {
    std::string envelopeID;
    std::optional<OutboxFailure> failure;  // none: delivered
  };

  // Rows go in already marked as leased, because Claim passes them on unchanged.
  void Add(OutboxEntry e) {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(e));
  }
  std::vector<Settled> settled() const {
    std::lock_guard lock(mu_);
    return settled_;
  }
  // The limit of every claim in call order, including claims that found no row.
  std::vector<int> ClaimLimits() const {
    std::lock_guard lock(mu_);
    return claimLimits_;
  }
  int Sweeps() const {
    std::lock_guard lock(mu_);
    return sweeps_;
  }
  // When set, a settlement is still recorded but then fails with this error. Tests write it
  // without the lock, so change it only while no loop can be settling a row.
  std::optional<Error> settleError;

  base::Result<OutboxEnqueueResult> Enqueue(const Context&, const OutboxEnqueueRequest&) override {
    return base::Fail("unused");
  }
  // The context of the latest claim (whether its loop was stopped).
  std::optional<Context> LastClaim() const {
    std::lock_guard lock(mu_);
    return lastClaim_;
  }

  using OutboxRepository::Claim;
  // Takes rows in the order they were added and leaves those of excluded targets in the queue.
  // With rows for targets A, A, B, a limit of 2 and A excluded, it returns only the B row. Worker
  // id and lease duration are ignored.
  base::Result<std::vector<OutboxEntry>> Claim(const Context& ctx, std::string_view, Duration, int limit,
                                               const std::vector<std::string>& excluded) override {
    std::lock_guard lock(mu_);
    // The copy still reports a later cancel of the loop's context, which the worker set test polls
    // for.
    lastClaim_ = ctx;
    claimLimits_.push_back(limit);
    std::vector<OutboxEntry> out;
    for (auto it = ready_.begin(); it != ready_.end() && static_cast<int>(out.size()) < limit;) {
      if (std::find(excluded.begin(), excluded.end(), it->targetNodeID) != excluded.end()) {
        ++it;
        continue;
      }
      out.push_back(std::move(*it));
      // The row has been moved from and must leave the queue; erase returns the position of the
      // row after it.
      it = ready_.erase(it);
    }
    return out;
  }
  base::Result<OutboxEntry> Get(const Context&, const OutboxKey&) override { return base::Fail("unused"); }
  base::Result<OutboxEntry> MarkDelivered(const Context& ctx, const OutboxLease& lease) override {
    return Settle(ctx, lease, std::nullopt);
  }
  base::Result<OutboxEntry> MarkFailed(const Context& ctx, const OutboxLease& lease,
                                       const OutboxFailure& failure) override {
    return Settle(ctx, lease, failure);
  }
  base::Result<OutboxStats> Stats(const Context&) override { return OutboxStats{}; }
  // Reports nothing expired; the tests only count the calls.
  base::Result<int64_t> Sweep(const Context&, int) override {
    std::lock_guard lock(mu_);
    ++sweeps_;
    return 0;
  }

 private:
  // Both outcomes end here. An ended context is refused before anything is recorded, while
  // settleError fails after recording, so settled() includes rows whose settlement returned that
  // error.
  base::Result<OutboxEntry> Settle(const Context& ctx, const OutboxLease& lease, std::optional<OutboxFailure> f) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::lock_guard lock(mu_);
    settled_.push_back({lease.envelopeID, std::move(f)});
    if (settleError) return base::Fail(*settleError);
    return OutboxEntry{};
  }

  mutable std::mutex mu_;
  std::deque<OutboxEntry> ready_;
  std::vector<Settled> settled_;
  std::vector<int> claimLimits_;
  std::optional<Context> lastClaim_;
  int sweeps_ = 0;
};

// Runs a per-test function; can hold every attempt until released.
class FakeDeliverer final : public OutboxDeliverer {
 public:
  // Called without the lock, possibly by several attempts at once. Replace it only while no
  // attempt can be about to call it.
  std::function<base::Status(const Context&, const OutboxEntry&)> fn = [](const Context&, const OutboxEntry&) {
    return base::Ok();
  };

  // Counts the attempt before it waits at the gate, so held attempts show up in running(). The
  // gate ignores ctx: a held attempt stays there after a cancel until Release lets it go.
  base::Status Deliver(const Context& ctx, const OutboxEntry& entry) override {
    {
      std::unique_lock lock(mu_);
      ++running_;
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
    // The lock is released by now, so one attempt that blocks in fn does not stop the others from
    // entering.
    base::Status st = fn(ctx, entry);
    std::lock_guard lock(mu_);
    --running_;
    return st;
  }
  // Holds attempts that reach the gate from now on; one that has already passed it carries on.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  int running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  int Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int running_ = 0;
  int started_ = 0;
};

// Workers made by one fixture share its repository, deliverer and error list. The error callback
// captures this, so the fixture must outlive its workers; tests declare it first.
struct Fixture {
  std::shared_ptr<FakeRepository> repo = std::make_shared<FakeRepository>();
  std::shared_ptr<FakeDeliverer> deliverer = std::make_shared<FakeDeliverer>();
  std::mutex mu;
  std::vector<std::string> errors;

  std::shared_ptr<OutboxWorker> Worker(OutboxWorkerOptions o = {}) {
    // Overrides any callback in the given options. The lock is needed because errors can arrive
    // from a loop's thread while the test reads the list.
    o.onError = [this](const Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e.Text());
    };
    return OutboxWorker::Create(repo, deliverer, o).value();
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
};

// Reads the defaults back through the getters, then probes limits from both sides: a poll interval
// of 1 h is accepted, 1 h plus 1 ns is refused.
TEST(OutboxWorkerTest, SettingsAndTheirLimits) {
  auto repo = std::make_shared<FakeRepository>();
  auto deliverer = std::make_shared<FakeDeliverer>();
  auto w = OutboxWorker::Create(repo, deliverer, {}).value();
  EXPECT_EQ(w->workerID(), "mesh-outbox");
  EXPECT_EQ(w->pollInterval(), 1s);
  EXPECT_EQ(w->leaseDuration(), 30s);
  EXPECT_EQ(w->attemptTimeout(), 25s);
  EXPECT_EQ(w->claimLimit(), 32);
  EXPECT_EQ(w->maxConcurrent(), 4);
  // A concurrency above the claim limit is lowered rather than refused: 10 becomes 5.
  EXPECT_EQ(OutboxWorker::Create(repo, deliverer, {.claimLimit = 5, .maxConcurrent = 10}).value()->maxConcurrent(), 5);

  struct Case {
    const char* name;
    OutboxWorkerOptions o;
    // The expected error text of Create; empty means that the options must be accepted.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"poll interval of exactly 1 h", {.pollInterval = 1h}, ""},
      {"attempt timeout equal to the lease", {.leaseDuration = 10s, .attemptTimeout = 10s}, ""},
      {"claim limit 1000", {.claimLimit = 1000}, ""},
      {"128-character worker id", {.workerID = std::string(128, 'x')}, ""},
      {"poll interval over 1 h", {.pollInterval = 1h + 1ns}, "outbox worker poll interval is too large"},
      {"attempt timeout over the lease",
       {.leaseDuration = 10s, .attemptTimeout = 10s + 1ns},
       "outbox worker attempt timeout cannot exceed its lease duration"},
      {"claim limit 1001", {.claimLimit = 1001}, "ingress outbox claim limit is invalid"},
      {"worker id with a space", {.workerID = "mesh outbox"}, "ingress outbox worker id is invalid"},
      {"lease over 1 h", {.leaseDuration = 1h + 1ns}, "ingress outbox lease duration is invalid"},
  };
  for (const Case& c : cases) {
    auto res = OutboxWorker::Create(repo, deliverer, c.o);
    EXPECT_EQ(res ? "" : res.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(OutboxWorker::Create(nullptr, deliverer, {}).error().Text(), "outbox worker requires a repository");
  EXPECT_EQ(OutboxWorker::Create(repo, nullptr, {}).error().Text(), "outbox worker requires a deliverer");
}

// Checks the order of precedence. A valid code wins even when the deadline has passed; without
// one, a deadline found in either the attempt's error or the delivery error's own chain gives a
// timeout. An invalid code also loses its permanent flag: the last two cases pass true and expect
// false. The very last builds the error directly, past the check in NewOutboxDeliveryError, so the
// classifier has to check the code itself.
TEST(OutboxWorkerTest, ClassifiesDeliveryFailures) {
  const Error deadline(base::ErrDeadlineExceeded);
  struct Case {
    const char* name;
    Error err;
    // The error of the attempt's own context; none while its deadline has not passed.
    std::optional<Error> attempt;
    OutboxFailure want;
  };
  const std::vector<Case> cases = {
      {"coded",
       NewOutboxDeliveryError("target_unreachable", false, Error("down")),
       std::nullopt,
       {"target_unreachable", false}},
      {"coded permanent beats the deadline",
       NewOutboxDeliveryError("outbox_envelope_invalid", true, std::nullopt),
       deadline,
       {"outbox_envelope_invalid", true}},
      {"coded inside a wrapping",
       NewOutboxDeliveryError("route_stale", false, "epoch").Wrap("deliver mailbox"),
       std::nullopt,
       {"route_stale", false}},
      {"plain after the deadline", Error("connection reset"), deadline, {"delivery_timeout", false}},
      {"deadline in the chain",
       Error(base::ErrDeadlineExceeded).Wrap("post"),
       std::nullopt,
       {"delivery_timeout", false}},
      {"plain before the deadline", Error("connection reset"), std::nullopt, {"delivery_failed", false}},
      {"invalid code", NewOutboxDeliveryError("Bad Code", true, Error("x")), std::nullopt, {"delivery_failed", false}},
      {"code that only the class allows",
       OutboxDeliveryError{"bad code", true, std::nullopt}.ToError(),
       std::nullopt,
       {"delivery_failed", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyOutboxDeliveryFailure(c.err, c.attempt), c.want) << c.name;
  }

  EXPECT_EQ(NewOutboxDeliveryError("target_unreachable", false, Error("down")).Text(), "target_unreachable: down");
  EXPECT_EQ(NewOutboxDeliveryError("target_unreachable", false, std::nullopt).Text(), "target_unreachable");
  // The newline must come out escaped, which keeps the message on one line.
  Error invalid = NewOutboxDeliveryError("Bad\n", false, Error("cause"));
  EXPECT_EQ(invalid.Text(), "invalid outbox delivery error code \"Bad\\n\"");
  EXPECT_EQ(invalid.Cause(), nullptr);
}

// Calls ProcessEntry directly, with no claim. Its status tells whether the row was settled, not
// whether it was delivered: row 2 fails at the deliverer and still returns success, because the
// failure was recorded.
TEST(OutboxWorkerTest, ProcessEntrySettlesByOutcome) {
  Fixture f;
  auto w = f.Worker();
  const Context ctx = Context::Background();

  EXPECT_TRUE(w->ProcessEntry(ctx, LeasedRow(1)));
  f.deliverer->fn = [](const Context&, const OutboxEntry&) {
    return base::Status(base::Fail(NewOutboxDeliveryError("target_unreachable", false, "refused")));
  };
  EXPECT_TRUE(w->ProcessEntry(ctx, LeasedRow(2)));
  EXPECT_TRUE(w->ProcessEntry(ctx, LeasedRow(3, "-")));  // no target: never offered to the deliverer

  OutboxEntry notLeased = LeasedRow(4);
  // A generation of 0 is no valid lease. The row is turned away before the deliverer or the
  // repository sees it, which is why the counts below leave it out.
  notLeased.leaseGeneration = 0;
  EXPECT_TRUE(base::Is(w->ProcessEntry(ctx, notLeased).error(), ErrIngressOutboxLeaseLost));

  auto settled = f.repo->settled();
  ASSERT_EQ(settled.size(), 3u);
  EXPECT_FALSE(settled[0].failure.has_value());
  EXPECT_EQ(settled[1].failure, (OutboxFailure{"target_unreachable", false}));
  EXPECT_EQ(settled[2].failure, (OutboxFailure{"target_unresolved", false}));
  // Rows 1 and 2 only.
  EXPECT_EQ(f.deliverer->Started(), 2);

  // An expired row counts as settled; a lost lease is an error.
  f.repo->settleError = Error(ErrIngressOutboxEntryExpired);
  EXPECT_TRUE(w->ProcessEntry(ctx, LeasedRow(5)));
  f.repo->settleError = Error(ErrIngressOutboxLeaseLost);
  EXPECT_TRUE(base::Is(w->ProcessEntry(ctx, LeasedRow(6)).error(), ErrIngressOutboxLeaseLost));

  // A deliverer that outlives its deadline and returns a plain error.
  f.repo->settleError.reset();
  f.deliverer->fn = [](const Context& c, const OutboxEntry&) {
    // Returns once the 20 ms attempt deadline ends the context. The plain error that follows
    // mentions no deadline, so the timeout code has to come from the attempt's context.
    c.Wait();
    return base::Status(base::Fail("gave up"));
  };
  auto quick = f.Worker({.leaseDuration = 1s, .attemptTimeout = 20ms});
  EXPECT_TRUE(quick->ProcessEntry(ctx, LeasedRow(7)));
  // The fake refuses an ended context, so a recorded row shows that the worker does not settle
  // with the attempt's expired one.
  EXPECT_EQ(f.repo->settled().back().failure, (OutboxFailure{"delivery_timeout", false}));

  // A throwing deliverer is a failed attempt, not a lost row.
  f.deliverer->fn = [](const Context&, const OutboxEntry&) -> base::Status { throw std::runtime_error("boom"); };
  EXPECT_TRUE(w->ProcessEntry(ctx, LeasedRow(8)));
  EXPECT_EQ(f.repo->settled().back().failure, (OutboxFailure{"delivery_failed", false}));
}

TEST(OutboxWorkerTest, ClaimsOnlyFreeSlotsAndStopsAfterAttemptsReturn) {
  Fixture f;
  // Six rows against the default of four slots: four run and two stay queued.
  for (int i = 1; i <= 6; ++i) f.repo->Add(LeasedRow(i));
  f.deliverer->Hold();
  // An hour between polls keeps the timer out of the test, so later claims come from freed slots
  // or from a wake.
  auto w = f.Worker({.pollInterval = 1h});
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> runReturned{false};
  std::jthread loop([&] {
    EXPECT_TRUE(base::Is(w->Run(ctx).error(), base::ErrCanceled));
    runReturned = true;
  });

  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.deliverer->running() == 4; }));
  // A single claim for the four free slots, and no further claim while they are all taken.
  EXPECT_EQ(f.repo->ClaimLimits(), std::vector<int>{4});
  // As attempts end the worker asks for no more rows than it can run.
  f.deliverer->Release();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.repo->settled().size() == 6; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.repo->Sweeps() >= 1; }));  // idle: a sweep
  for (int limit : f.repo->ClaimLimits()) EXPECT_LE(limit, 4);

  // Cut short by the stop: Run returns only after its attempts returned,
  // and none of them is settled.
  f.deliverer->Hold();
  f.deliverer->fn = [&](const Context& c, const OutboxEntry&) {
    EXPECT_FALSE(runReturned.load());
    return c.Done() ? base::Status(base::Fail(*c.Err())) : base::Ok();
  };
  for (int i = 10; i < 12; ++i) f.repo->Add(LeasedRow(i));
  // The idle loop would otherwise sleep until its next poll, up to an hour away.
  w->Wake();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.deliverer->running() == 2; }));
  // The cancel has to come before the release. The other way round, the attempts could find a live
  // context, succeed and be settled.
  ctx.Cancel();
  f.deliverer->Release();
  loop.join();
  EXPECT_TRUE(runReturned.load());
  EXPECT_EQ(f.deliverer->running(), 0);
  // The six earlier rows plus the two cut short, of which only the first six were settled.
  EXPECT_EQ(f.deliverer->Started(), 8);
  EXPECT_EQ(f.repo->settled().size(), 6u);
  // Attempts ended by the stop are not reported as errors either.
  EXPECT_TRUE(f.Errors().empty());
}

TEST(OutboxWorkerTest, WakesCoalesceAndErrorsReachTheCallback) {
  Fixture f;
  auto w = f.Worker({.pollInterval = 1h});
  for (int i = 0; i < 1000; ++i) w->Wake();  // never blocks
  // Set before the loop starts, so the one row added below fails to settle and its error goes to
  // the callback.
  f.repo->settleError = Error(ErrIngressOutboxLeaseLost);
  Context ctx = Context::Background().WithCancel();
  std::jthread loop([&] { (void)w->Run(ctx); });
  // The first claim finds an empty queue. The row is added only after it, so with a poll interval
  // of an hour it takes a wake to get the row claimed.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.repo->ClaimLimits().size() >= 1; }));
  f.repo->Add(LeasedRow(1));
  w->Wake();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !f.Errors().empty(); }));
  EXPECT_EQ(f.Errors().front(), "ingress outbox lease lost");
  // Lets the loop end; the jthread joins when the test returns.
  ctx.Cancel();
}

// With one slot the three claimed rows run one after another, so the first attempt can end the
// context while two rows still wait.
TEST(OutboxWorkerTest, RunOnceLeavesWaitingRowsWhenTheContextEnds) {
  Fixture f;
  for (int i = 1; i <= 3; ++i) f.repo->Add(LeasedRow(i));
  auto w = f.Worker({.claimLimit = 3, .maxConcurrent = 1});
  Context ctx = Context::Background().WithCancel();
  f.deliverer->fn = [&](const Context&, const OutboxEntry&) {
    ctx.Cancel();  // the first attempt ends the pass for the rows behind it
    return base::Ok();
  };
  OutboxWorker::PassResult pass = w->RunOnce(ctx);
  EXPECT_EQ(pass.claimed, 3);
  ASSERT_TRUE(pass.err.has_value());
  // One error per claimed row. The first row's delivery succeeded, but the context ended before
  // the row could be settled; the other two never reached the deliverer.
  EXPECT_EQ(pass.err->Text(), "context canceled\ncontext canceled\ncontext canceled");
  EXPECT_EQ(f.deliverer->Started(), 1);

  Fixture idle;
  auto w2 = idle.Worker();
  OutboxWorker::PassResult none = w2->RunOnce(Context::Background());
  EXPECT_EQ(none.claimed, 0);
  EXPECT_FALSE(none.err);
  // A pass that claims nothing sweeps once.
  EXPECT_EQ(idle.repo->Sweeps(), 1);
}

// Close blocks while an attempt is held, so it is called on a separate thread and the main one
// watches the second worker meanwhile.
TEST(OutboxWorkerSetTest, AStopCancelsEveryWorkerBeforeWaiting) {
  // Separate fixtures, so that the gate holds only the first worker's attempt.
  Fixture slow, other;
  slow.repo->Add(LeasedRow(1));
  slow.deliverer->Hold();
  // Stays empty, because a loop that ends by cancellation is not reported.
  std::vector<std::string> stopped;
  OutboxWorkerSet set({slow.Worker({.pollInterval = 1h}), other.Worker({.pollInterval = 1h})},
                      [&](const Error& e) { stopped.push_back(e.Text()); });
  set.Start();
  // Both loops must have claimed before the stop: the wait below dereferences LastClaim, which is
  // empty until then.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return slow.deliverer->running() == 1 && other.repo->LastClaim(); }));

  // While the slow worker's attempt is still running, the other is already
  // stopped: it claims nothing more during the wait.
  std::jthread closer([&] { EXPECT_TRUE(set.Close(Context::Background())); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return other.repo->LastClaim()->Done(); }));
  // The slow attempt is still at the gate, so the cancel seen above did not wait for it.
  EXPECT_EQ(slow.deliverer->running(), 1);
  slow.deliverer->Release();
  closer.join();
  EXPECT_TRUE(stopped.empty());
}

TEST(OutboxWorkerTest, ASilentTargetHoldsOneSlotOfTheWorkersSharingAPacer) {
  // As the server runs them: two workers over one outbox, two slots each.
  Fixture f;
  const std::string silent = Hex(0xb), healthy = Hex(0xc);
  // The silent rows come first and outnumber the four slots. Without the shared pacer they would
  // take every slot, and rows 7 to 10 would not be reached.
  for (int i = 1; i <= 6; ++i) f.repo->Add(LeasedRow(i, silent));
  for (int i = 7; i <= 10; ++i) f.repo->Add(LeasedRow(i, healthy));
  std::atomic<int> silentAttempts{0};
  f.deliverer->fn = [&](const Context& c, const OutboxEntry& e) {
    if (e.targetNodeID != silent) return base::Status(base::Ok());
    ++silentAttempts;
    c.Wait();  // no answer until the loop stops
    return base::Status(base::Fail(NewOutboxDeliveryError("target_unreachable", false, "no answer")));
  };
  auto pacer = std::make_shared<OutboxTargetPacer>();
  auto a = f.Worker({.workerID = "a", .pollInterval = 20ms, .maxConcurrent = 2, .pacer = pacer});
  auto b = f.Worker({.workerID = "b", .pollInterval = 20ms, .maxConcurrent = 2, .pacer = pacer});
  Context ctx = Context::Background().WithCancel();
  std::jthread loopA([&] { (void)a->Run(ctx); });
  std::jthread loopB([&] { (void)b->Run(ctx); });

  // The four healthy rows are delivered while a single silent attempt is stuck.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return f.repo->settled().size() == 4 && silentAttempts == 1; }));
  for (const auto& s : f.repo->settled()) EXPECT_FALSE(s.failure.has_value()) << s.envelopeID;
  // Long enough for about two more polls per worker, in which a second silent attempt would show
  // up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(silentAttempts.load(), 1);  // the silent relay's other rows wait, unclaimed
  // Also releases the silent attempt from its Wait, without which neither loop could return.
  ctx.Cancel();
}

TEST(OutboxWorkerTest, RowsOfATargetAreClaimedOnlyAsItsTokensAllow) {
  Fixture f;
  const std::string target = Hex(0xb);
  for (int i = 1; i <= 8; ++i) f.repo->Add(LeasedRow(i, target));
  f.repo->Add(LeasedRow(9, Hex(0xc)));  // another relay's row is not held back
  // Moves only when the test advances it, so tokens and holds are exact, while the worker's 10 ms
  // polls run in real time.
  auto clock = std::make_shared<base::FakeClock>();
  auto pacer = std::make_shared<OutboxTargetPacer>(
      OutboxTargetPacerOptions{.clock = clock, .rate = 2, .burst = 3, .maxInFlight = 1});
  auto w = f.Worker({.pollInterval = 10ms, .maxConcurrent = 4, .pacer = pacer});
  Context ctx = Context::Background().WithCancel();
  std::jthread loop([&] { (void)w->Run(ctx); });
  // Locals are destroyed in reverse order, so this one goes before the loop's jthread, even when a
  // failed ASSERT leaves the test early.
  struct Stop {
    Context& ctx;
    ~Stop() { ctx.Cancel(); }  // before the loop is joined, whatever failed
  } stopLoop{ctx};
  auto settled = [&] { return static_cast<int>(f.repo->settled().size()); };

  ASSERT_TRUE(testsupport::WaitUntil([&] { return settled() == 4; }));  // the burst of 3, and the other row
  // About ten polls in real time with the fake clock standing still, so no token is added.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.deliverer->Started(), 4);  // nothing claimed, so nothing tried, beyond the tokens

  // Half a second of the fake clock buys one more at 2 a second.
  clock->Advance(500);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return settled() == 5; }));

  // A 429 asking for 3 s holds the relay for that long, tokens or not.
  f.deliverer->fn = [&](const Context&, const OutboxEntry&) {
    transport::ForwardError limited;
    limited.code = "rate_limited";
    limited.httpStatus = 429;
    // The wait travels in the cause of the coded error below.
    limited.retryAfter = 3s;
    return base::Status(base::Fail(NewOutboxDeliveryError("rate_limited", false, limited.ToError())));
  };
  // Ten seconds at 2 a second would be 20 tokens, capped at the burst of 3. The bucket is full
  // again when the 429 arrives, so a lack of tokens cannot explain the pause that follows.
  clock->Advance(10'000);
  // The limited row counts as settled, with a failure, and the fake never hands it out again.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return settled() == 6; }));
  // The sixth settlement means that the limited attempt has left fn, so it can be replaced.
  f.deliverer->fn = [](const Context&, const OutboxEntry&) { return base::Status(base::Ok()); };
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.deliverer->Started(), 6);
  // Ends the hold. The last three rows need three tokens, just what a full bucket gives: 6 + 3 =
  // 9.
  clock->Advance(3'000);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return settled() == 9; }));
  EXPECT_EQ(f.deliverer->Started(), 9);
}

}  // namespace
}  // namespace qel::mesh::outbox
