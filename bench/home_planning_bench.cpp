// What the Home's planning queue costs through its store, against the
// backlog: the planning listing per call at 0, 1,000 and 10,000 due
// messages; the routine re-plan of an unchanged message (the standing check)
// beside a full plan of the same messages, in time and WAL per message; and
// the WAL per recipient of a message's way through the Home's delivery store
// (intake, plan, check, durable receipts, settlements) beside a backlog of 100
// and of 10,000 held messages.
//
// The group has 100 members with one device each, routed over 2 Inbox
// relays, set up with the Home store tests' fixture. The backlog is made by
// copying one planned message's rows (message, recipients, devices, route
// refs) under new group sequences, so that it costs seconds, not the hours of
// planning each; the messages measured are accepted and planned for real.
// Each figure is printed beside the same figure at the smallest backlog of
// the same run.
//
// Needs PostgreSQL: QEL_TEST_PG_DSN names a cluster where this program may
// create and drop its own database (it is skipped when unset). WAL figures
// include full-page images only on a cluster with full_page_writes on; the
// settings are printed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/home/home_pgtest_fixture.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "support/db/schema_fixture.hpp"

namespace {

using namespace qel::groupv2;
using namespace qel::groupv2::hometest;
using Clock = std::chrono::steady_clock;
namespace pg = qel::base::pg;

constexpr int kMembers = 100;  // the owner included
constexpr int kInboxes = 2;
constexpr int64_t kFirstCopySeq = 1'000'000;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The listing as it was before, for the figure beside it: every due message
// is numbered within its group and sorted, whatever the page takes.
constexpr std::string_view kListingBeforeSQL = R"(WITH c AS (
  SELECT m.group_id, m.group_seq, m.home_plan_attempt_count, m.home_plan_next_attempt_at, m.accepted_at,
         row_number() OVER (PARTITION BY m.group_id
                            ORDER BY (m.home_plan_attempt_count > 0), m.home_plan_next_attempt_at, m.accepted_at,
                                     m.group_seq) AS turn
    FROM group_v2_messages m
    JOIN group_v2_home_heads h ON h.group_id = m.group_id
   WHERE m.ciphertext IS NOT NULL AND m.expires_at > $1 AND m.home_plan_next_attempt_at <= $1
     AND h.primary_node_id = $2 AND NOT h.forked AND NOT h.closed
     AND ($3::text = '' OR ($3 = 'fresh' AND m.home_plan_attempt_count = 0)
          OR ($3 = 'retry' AND m.home_plan_attempt_count > 0))
     AND EXISTS (SELECT 1 FROM group_v2_message_recipients r
                  WHERE r.group_id = m.group_id AND r.group_seq = m.group_seq AND r.state = 'pending'))
SELECT group_id, group_seq, home_plan_attempt_count, home_plan_next_attempt_at > 0 FROM c
 ORDER BY turn, home_plan_next_attempt_at, accepted_at, group_id, group_seq
 LIMIT $4)";

// The standing check as it was before, for the figure beside it: run in a
// repeatable-read transaction of its own, reading each route twice.
const std::string kCheckBeforeSQL = fmt::format(R"(WITH stands AS (
  SELECT LEAST($6, COALESCE((
         SELECT min(LEAST(d.expires_at, d.keep_until))
           FROM group_v2_message_recipients r
           JOIN mesh_dht_records d
             ON d.record_type = '{type}'
            AND d.record_key = encode(sha256(convert_to('{prefix}' || r.owner_pub, 'UTF8')), 'hex')
          WHERE r.group_id = $1 AND r.group_seq = $2 AND r.state = 'pending'), $6)) AS until)
UPDATE group_v2_messages m
   SET home_plan_next_attempt_at = GREATEST($3, s.until), home_plan_settled_until = s.until
  FROM stands s
 WHERE m.group_id = $1 AND m.group_seq = $2 AND m.ciphertext IS NOT NULL AND m.expires_at > $4
   AND m.home_plan_attempt_count = 0 AND m.home_plan_next_attempt_at > 0
   AND EXISTS (SELECT 1 FROM group_v2_home_heads h
                WHERE h.group_id = $1 AND h.primary_node_id = $5 AND NOT h.forked AND NOT h.closed)
   AND NOT EXISTS (
     SELECT 1 FROM group_v2_message_recipients r
       LEFT JOIN mesh_dht_records d
         ON d.record_type = '{type}'
        AND d.record_key = encode(sha256(convert_to('{prefix}' || r.owner_pub, 'UTF8')), 'hex')
        AND d.expires_at > $4 AND d.keep_until > $4
      WHERE r.group_id = $1 AND r.group_seq = $2 AND r.state = 'pending'
        AND (d.record_key IS NULL
             OR EXISTS (SELECT 1 FROM mesh_dht_record_conflicts c
                         WHERE c.record_type = d.record_type AND c.record_key = d.record_key
                           AND c.version = d.version AND c.expires_at > $4 AND c.keep_until > $4)
             OR NOT EXISTS (SELECT 1 FROM group_v2_home_route_refs f
                             WHERE f.group_id = $1 AND f.group_seq = $2 AND f.recipient_token = r.recipient_token
                               AND f.route_epoch = d.version AND f.route_record_hash = d.value_hash
                               AND f.state IN ('pending', 'durable')))))",
                                                fmt::arg("type", qel::mesh::dht::kGroupDeliveryRouteRecordType),
                                                fmt::arg("prefix", qel::mesh::dht::kGroupDeliveryRouteKeyPrefix));

// The Home store tests' fixture, driven outside the test framework: its
// assertions report to the framework's ad hoc result, read back by Failed().
class PlanningGroup final : public HomePgTest {
 public:
  bool Prepare() {
    SetUp();
    if (Failed()) return false;
    for (int i = 0; i < kInboxes; ++i) inboxes_.push_back(IdentityOfByte(static_cast<uint8_t>(0x55 + i)));
    if (!PublishRoute(owner, 0)) return false;
    for (int i = 1; i < kMembers; ++i) {
      SigningIdentity m = NewIdentity();
      AddMember(m);
      AddDevice(m, "phone", 1);
      if (!PublishRoute(m, i)) return false;
    }
    HomeDeliveryStoreOptions o;
    o.endpointPolicy = qel::mesh::dht::dhttest::TestPolicy();
    o.clock = clock;
    auto created = HomeDeliveryStore::Create(PoolPtr(), home, routes_, o);
    if (!created) return Fail(created.error().Text());
    store = *created;
    return !Failed();
  }

  // The group, and `count` copies of one message accepted and planned for
  // real, due at `next`; false on a failure.
  bool PrepareBacklog(int count, int64_t next) {
    if (!Prepare()) return false;
    const uint64_t seq = AcceptNew();
    auto planned = seq == 0 ? qel::base::Result<HomeDeliveryPlan>(qel::base::Fail("not accepted"))
                            : store->Plan(ctx, kGroup, seq, {});
    if (!planned) return Fail("template: " + planned.error().Text());
    return Copy(seq, count, next) && Run("ANALYZE");
  }

  // A new message of the owner's phone, accepted; 0 on failure.
  uint64_t AcceptNew() {
    const std::string id = "m-" + std::to_string(++seq_);
    GroupApplicationEnvelope e = Application(owner, device, "mls-application-message-" + id);
    e.messageId = id;
    SignApplication(e, device);
    auto r = Submit(e);
    if (!r) return Fail(r.error().Text()) ? 0 : 0;
    return r->groupSeq;
  }

  // `count` copies of message `from` under sequences after the copies made
  // so far, due at `next` (0: never planned).
  bool Copy(uint64_t from, int count, int64_t next) {
    CopyMessage(from, kGroup, kFirstCopySeq + copies_, count, next);
    copies_ += count;
    return !Failed();
  }

  bool Run(const std::string& sql, const pg::Params& params = {}) {
    auto r = pool().Exec(ctx, sql, params);
    return r ? true : Fail(r.error().Text());
  }
  int64_t WalLSN() { return Scalar("SELECT pg_current_wal_insert_lsn() - '0/0'::pg_lsn"); }

  GroupInboxDurableReceipt Receipt(const StoredHomeDeliveryBatch& b, int64_t durableAt) {
    return DurableReceiptOf(InboxOf(b), home.NodeID(), b, durableAt);
  }
  // Every recipient of the batch processed.
  GroupDeliverySettlement Settlement(const StoredHomeDeliveryBatch& b, int64_t settledAt) {
    std::vector<GroupDeliveryTerminalRecipient> all;
    for (const auto& r : b.batch.recipients) all.push_back({r.recipientToken, "processed"});
    return SettlementOf(InboxOf(b), home.NodeID(), b, 1, std::move(all), settledAt);
  }

  static bool Failed() { return ::testing::Test::HasFailure(); }
  static std::shared_ptr<pg::Pool> Pool() { return PoolPtr(); }

  std::shared_ptr<HomeDeliveryStore> store;

 private:
  void TestBody() override {}

  static bool Fail(const std::string& text) {
    std::fprintf(stderr, "home_planning_bench: %s\n", text.c_str());
    ADD_FAILURE() << text;
    return false;
  }

  const SigningIdentity& InboxOf(const StoredHomeDeliveryBatch& b) const {
    for (const auto& i : inboxes_) {
      if (i.NodeID() == b.batch.targetInboxNodeId) return i;
    }
    return inboxes_.front();
  }

  // The member's route names one of the Inbox relays, in turn.
  bool PublishRoute(const SigningIdentity& user, int which) {
    const int at = which % kInboxes;
    auto put = routes_->PutGroupDeliveryRoute(
        ctx,
        SignedDeliveryRoute(
            user, 1,
            {qel::mesh::dht::dhttest::Mailbox(inboxes_[static_cast<size_t>(at)],
                                              "inbox-" + std::to_string(at) + ".example", kNow + 40 * kDay)}),
        {std::nullopt, qel::mesh::dht::dhttest::RouteOptions(clock->NowMillis())});
    return put ? true : Fail("route: " + put.error().Text());
  }

  std::vector<SigningIdentity> inboxes_;
  std::shared_ptr<qel::mesh::dht::RecordStore> routes_ =
      std::make_shared<qel::mesh::dht::RecordStore>(PoolPtr(), clock);
  long seq_ = 0;
  int64_t copies_ = 0;
};

std::string DatabaseSettings() {
  const auto ctx = qel::base::Context::Background();
  std::string out;
  for (const char* name :
       {"server_version", "full_page_writes", "wal_compression", "checkpoint_timeout", "shared_buffers"}) {
    auto rows = PlanningGroup::Pool()->Query(ctx, std::string("SHOW ") + name);
    if (!rows) return rows.error().Text();
    out += std::string(out.empty() ? "" : ", ") + name + "=" + std::string((*rows)[0].Text(0));
  }
  return out;
}

// Figures of the smallest backlog of this run, that the larger ones are
// shown against.
std::map<std::string, double>& Baseline() {
  static std::map<std::string, double> b;
  return b;
}
void Report(benchmark::State& state, bool baseline, const std::string& name, double value) {
  state.counters[name] = value;
  if (baseline) Baseline()[name] = value;
  if (auto it = Baseline().find(name); !baseline && it != Baseline().end() && it->second > 0) {
    state.counters[name + "_x"] = value / it->second;
  }
}

// The planning listing (the fresh lane, a page of 20 as the dispatcher
// asks) with `state.range(0)` messages due in one group beside 1,000 held
// whose plans stand, and the listing before it on the same rows.
void BMPlanningListing(benchmark::State& state) {
  const int due = static_cast<int>(state.range(0));
  PlanningGroup group;
  if (!group.PrepareBacklog(1000, kNow + kDay) || (due > 0 && !group.Copy(kFirstCopySeq, due, 0)) ||
      !group.Run("ANALYZE")) {
    return state.SkipWithError("backlog failed");
  }
  const auto ctx = group.ctx;
  const auto now = At(kNow);
  constexpr int kCalls = 40;
  Clock::duration after{}, before{};
  size_t listed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      const auto t0 = Clock::now();
      auto page = group.store->ListApplicationsForPlanningLane(ctx, now, 20, true);
      const auto t1 = Clock::now();
      auto old =
          PlanningGroup::Pool()->Query(ctx, kListingBeforeSQL, {kNow, group.home.NodeID(), "fresh", int64_t{20}});
      const auto t2 = Clock::now();
      if (!page || !old) return state.SkipWithError(page ? old.error().Text().c_str() : page.error().Text().c_str());
      listed = page->size();
      after += t1 - t0;
      before += t2 - t1;
    }
  }
  Report(state, due == 0, "listing_ms", Millis(after) / kCalls);
  Report(state, due == 0, "before_ms", Millis(before) / kCalls);
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BMPlanningListing)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 1,000 held messages whose plans were found standing in the same second:
// when they are next due. Before, all of them an hour later; now spread over
// the second half of that hour. The largest share due within one minute, and
// the time and WAL of each check.
void BMStandingSpread(benchmark::State& state) {
  constexpr int kHeld = 1000;
  PlanningGroup group;
  if (!group.PrepareBacklog(kHeld, kNow)) return state.SkipWithError("backlog failed");
  Clock::duration spent{};
  int64_t wal = 0;
  for (auto _ : state) {
    const int64_t w0 = group.WalLSN();
    const auto t0 = Clock::now();
    for (int64_t s = kFirstCopySeq; s < kFirstCopySeq + kHeld; ++s) {
      auto stands =
          group.store->RecordUnchangedPlan(group.ctx, kGroup, static_cast<uint64_t>(s), At(kNow + kMinute), At(kNow));
      if (!stands || !*stands) return state.SkipWithError("a plan did not stand");
    }
    spent += Clock::now() - t0;
    wal += group.WalLSN() - w0;
  }
  state.counters["check_ms"] = Millis(spent) / kHeld;
  state.counters["check_wal_b"] = static_cast<double>(wal) / kHeld;
  const std::string due = "FROM group_v2_messages WHERE group_seq >= " + std::to_string(kFirstCopySeq);
  state.counters["first_due_min"] =
      static_cast<double>(group.Scalar("SELECT min(home_plan_next_attempt_at) - " + std::to_string(kNow) + " " + due)) /
      kMinute;
  state.counters["last_due_min"] =
      static_cast<double>(group.Scalar("SELECT max(home_plan_next_attempt_at) - " + std::to_string(kNow) + " " + due)) /
      kMinute;
  state.counters["peak_minute_share"] =
      static_cast<double>(group.Scalar("SELECT max(n) FROM (SELECT count(*) AS n " + due +
                                       " GROUP BY home_plan_next_attempt_at / 60000) m")) /
      kHeld;
}
BENCHMARK(BMStandingSpread)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A message's way through the Home's delivery store beside a backlog of
// `state.range(0)` held messages whose plans stand: intake, plan and its
// outcome, the standing check a minute later, then a second full plan of
// the same message for comparison with the check (what the routine re-plan
// cost before), the Inboxes' durable receipts and their settlements of every
// recipient. Time and WAL per message of each step; WAL also per recipient.
void BMMessageWayBesideBacklog(benchmark::State& state) {
  const int backlog = static_cast<int>(state.range(0));
  constexpr int kMessages = 100;
  PlanningGroup group;
  if (!group.PrepareBacklog(backlog, kNow + kDay)) return state.SkipWithError("backlog failed");
  auto& store = *group.store;
  const auto ctx = group.ctx;
  // The check of every other message is the one before, on the same kind
  // of message beside it.
  enum Step { kAccept, kPlan, kCheck, kCheckBefore, kReplan, kDurable, kSettle, kSteps };
  const char* names[kSteps] = {"accept", "plan", "check", "check_before", "replan", "durable", "settle"};
  std::vector<int> runs(kSteps);
  std::vector<Clock::duration> spent(kSteps);
  std::vector<int64_t> wal(kSteps);
  int64_t recipients = 0;
  bool ok = true;
  const auto step = [&](Step s, const auto& fn) {
    if (!ok) return;
    const int64_t w0 = group.WalLSN();
    const auto t0 = Clock::now();
    ok = fn();
    spent[s] += Clock::now() - t0;
    wal[s] += group.WalLSN() - w0;
    ++runs[s];
  };
  for (auto _ : state) {
    // Each page written once since a checkpoint costs its full image, as on
    // a relay between two checkpoints.
    if (!group.Run("CHECKPOINT")) return state.SkipWithError("checkpoint failed");
    for (int i = 0; i < kMessages && ok; ++i) {
      uint64_t s = 0;
      HomeDeliveryPlan plan;
      step(kAccept, [&] { return (s = group.AcceptNew()) != 0; });
      step(kPlan, [&] {
        auto p = store.Plan(ctx, kGroup, s, At(kNow));
        if (!p || !store.RecordPlanningResult(ctx, kGroup, s, false, "", At(kNow + kMinute), At(kNow))) return false;
        plan = std::move(*p);
        return true;
      });
      if (i % 2 == 0) {
        step(kCheck, [&] {
          auto c = store.RecordUnchangedPlan(ctx, kGroup, s, At(kNow + 2 * kMinute), At(kNow + kMinute));
          return c && *c;
        });
      } else {
        step(kCheckBefore, [&] {
          auto tx = PlanningGroup::Pool()->Begin(ctx, {pg::Isolation::RepeatableRead, false});
          if (!tx) return false;
          auto c = tx->Exec(ctx, kCheckBeforeSQL,
                            {kGroup, static_cast<int64_t>(s), kNow + 2 * kMinute, kNow + kMinute, group.home.NodeID(),
                             kNow + kMinute + kHour});
          return c && *c == 1 && tx->Commit(ctx);
        });
      }
      step(kReplan, [&] { return store.Plan(ctx, kGroup, s, At(kNow + kMinute)).has_value(); });
      step(kDurable, [&] {
        for (const auto& b : plan.batches) {
          if (!store.MarkBatchDurable(ctx, group.Receipt(b, kNow + kMinute), At(kNow + kMinute))) return false;
        }
        return true;
      });
      step(kSettle, [&] {
        for (const auto& b : plan.batches) {
          if (!store.ApplySettlement(ctx, group.Settlement(b, kNow + kMinute), At(kNow + kMinute))) return false;
          recipients += b.recipientCount;
        }
        return true;
      });
    }
  }
  if (!ok) return state.SkipWithError("a step failed");
  // The WAL of a message's way: every step once, the check as it is now.
  double total = 0;
  for (int s = 0; s < kSteps; ++s) {
    const double n = std::max(runs[s], 1);
    Report(state, backlog <= 100, std::string(names[s]) + "_ms", Millis(spent[s]) / n);
    Report(state, backlog <= 100, std::string(names[s]) + "_wal_b", static_cast<double>(wal[s]) / n);
    if (s != kReplan && s != kCheckBefore) total += static_cast<double>(wal[s]) / n;
  }
  Report(state, backlog <= 100, "wal_per_recipient_b",
         total * kMessages / static_cast<double>(std::max<int64_t>(recipients, 1)));
}
BENCHMARK(BMMessageWayBesideBacklog)->Arg(100)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QEL_TEST_PG_DSN") == nullptr) {
    std::fprintf(stderr, "home_planning_bench: QEL_TEST_PG_DSN is unset; skipped\n");
    return 0;
  }
  std::printf("home_planning_bench: database settings: %s\n", DatabaseSettings().c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PlanningGroup::Pool()->Close();
  if (auto st = qel::testsupport::DropTestDatabase(qel::testsupport::SchemaDb()); !st) {
    std::fprintf(stderr, "home_planning_bench: drop: %s\n", st.error().Text().c_str());
  }
  return 0;
}
