// Messages accepted per second at a group's Home relay beside direct
// messages stored per second, measured in the same run on the same
// database; and the intake alone with eight writers to the one group.
//
// The group has 50 members with 2 devices each (the sender is the owner's
// device "phone"), set up with the Home store tests' fixture: a head row,
// member and device rows, the sender's published credential, and a signed
// delivery route per member spread over 4 Inbox relays. Each Home message is
// one application intake (ApplicationStore::AcceptAtHome: the sender's
// credential and standing, the next group sequence, the stored message and
// its recipient and device snapshot) followed by its planning into delivery
// batches (HomeDeliveryStore::Plan). Each direct message is DMStore::send with
// what the send route adds in the same transaction (the "dm" event and the
// push candidate), as bench/dm_store_bench.cpp sends them. One writer; the
// two alternate message by message so both see the same machine load and
// database settings. Signing the envelopes is the client's work and is left
// out of the rates.
//
// Needs PostgreSQL: QEL_TEST_PG_DSN names a cluster where this program may
// create and drop its own database (it is skipped when unset). For figures
// with durable commits, point it at a cluster with fsync and
// synchronous_commit on; the settings that decide commit cost are printed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/home/home_pgtest_fixture.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/event_store.hpp"
#include "qel/messaging/push_outbox.hpp"
#include "support/db/schema_fixture.hpp"

namespace {

using namespace qel::groupv2;
using namespace qel::groupv2::hometest;
using Clock = std::chrono::steady_clock;
namespace pg = qel::base::pg;
namespace msg = qel::messaging;

constexpr int kMembers = 50;  // the owner included
constexpr int kInboxes = 4;
constexpr int kWarmUp = 20;  // messages of each kind before the measured ones
constexpr int kMessages = 2000;

// Direct message ids stay unique across runs of the benchmark function.
long gDirectSeq = 0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The Home store tests' fixture, driven outside the test framework: its
// assertions report to the framework's ad hoc result, read back by Failed().
class HomeGroup final : public HomePgTest {
 public:
  // Empties the Home tables, then builds the group; false on any failure.
  bool Prepare() {
    SetUp();
    if (Failed()) return false;
    AddDevice(owner, "tablet", 0);
    for (int i = 0; i < kInboxes; ++i) inboxes_.push_back(IdentityOfByte(static_cast<uint8_t>(0x55 + i)));
    if (!PublishRoute(owner, 0)) return false;
    for (int i = 1; i < kMembers; ++i) {
      SigningIdentity m = NewIdentity();
      AddMember(m);
      AddDevice(m, "phone", 1);
      AddDevice(m, "tablet", 1);
      if (!PublishRoute(m, i)) return false;
    }
    HomeDeliveryStoreOptions o;
    o.endpointPolicy = qel::mesh::dht::dhttest::TestPolicy();
    o.clock = clock;
    auto created = HomeDeliveryStore::Create(PoolPtr(), home, routes_, o);
    if (!created) {
      std::fprintf(stderr, "home_intake_bench: %s\n", created.error().Text().c_str());
      return false;
    }
    delivery_ = *created;
    return !Failed();
  }

  // A signed envelope of the owner's phone under a new message id.
  GroupApplicationEnvelope Next() {
    const std::string id = "m-" + std::to_string(++seq_);
    GroupApplicationEnvelope e = Application(owner, device, "mls-application-message-" + id);
    e.messageId = id;
    SignApplication(e, device);
    return e;
  }

  qel::base::Result<ApplicationAcceptResult> Accept(const GroupApplicationEnvelope& e) { return Submit(e); }
  qel::base::Result<HomeDeliveryPlan> Plan(uint64_t groupSeq) { return delivery_->Plan(ctx, kGroup, groupSeq, {}); }

  static bool Failed() { return ::testing::Test::HasFailure(); }
  static std::shared_ptr<pg::Pool> Pool() { return PoolPtr(); }

 private:
  void TestBody() override {}

  // The member's route names one of the Inbox relays, in turn.
  bool PublishRoute(const SigningIdentity& user, int which) {
    qel::mesh::dht::GroupDeliveryRouteRecord r;
    r.version = 1;
    r.ownerPub = user.ServerPub();
    r.routeEpoch = 1;
    const auto& inbox = inboxes_[which % kInboxes];
    r.inboxes = {qel::mesh::dht::dhttest::Mailbox(inbox, "inbox-" + std::to_string(which % kInboxes) + ".example",
                                                  kNow + 40 * kDay)};
    r.issuedAt = kNow - kMinute;
    r.expiresAt = kNow + 40 * kDay;
    r.signature = user.Sign(qel::mesh::dht::kGroupDeliveryRouteDomain,
                            static_cast<const qel::mesh::dht::GroupDeliveryRoutePayload&>(r))
                      .value();
    auto put = routes_->PutGroupDeliveryRoute(
        ctx, r, {std::nullopt, qel::mesh::dht::dhttest::RouteOptions(clock->NowMillis())});
    if (!put) std::fprintf(stderr, "home_intake_bench: route: %s\n", put.error().Text().c_str());
    return put.has_value();
  }

  std::vector<SigningIdentity> inboxes_;
  std::shared_ptr<qel::mesh::dht::RecordStore> routes_ =
      std::make_shared<qel::mesh::dht::RecordStore>(PoolPtr(), clock);
  std::shared_ptr<HomeDeliveryStore> delivery_;
  long seq_ = 0;
};

// The relay's direct-message path on the same pool.
class DirectMessages {
 public:
  explicit DirectMessages(std::shared_ptr<pg::Pool> pool)
      : dms_(pool, qel::config::DestinationMailboxQuota{100'000'000, 1'000'000'000'000, 100'000'000, 1'000'000'000'000,
                                                        100'000'000, 1'000'000'000'000}),
        events_(pool),
        push_(pool, "bench-relay-service-pub") {}

  qel::base::Status Send() {
    const auto ctx = qel::base::Context::Background();
    const long n = gDirectSeq++;
    const std::string from = "bench-sender-" + std::to_string(n % 32);
    const std::string to = "bench-recipient-" + std::to_string(n % 64);
    msg::DMPayload p;
    p.Ciphertext = "Y2lwaGVydGV4dC1ieXRlcy1vZi1hLWJlbmNoLW1lc3NhZ2UtdGhhdC1pcy1hLWJpdC1sb25nZXI";
    p.IV = "aXYtMTItYnl0ZXM";
    p.Sender = from;
    p.Timestamp = 1700000000000 + n;
    p.MessageId = "dm-" + std::to_string(n);
    p.Signature = "c2lnbmF0dXJl";
    p.SigAlg = "bench";
    msg::DMSendOptions send;
    send.afterInsert = [&](pg::Tx& tx, const msg::DMMessage& m) -> qel::base::Status {
      QEL_CHECK(events_.PublishRelayEvent(ctx, tx, m.ToPub, "dm", m.FromPub, m.CreatedAt, "{}"));
      msg::PushNotifyCandidate c;
      c.OwnerPub = m.ToPub;
      c.FromPub = m.FromPub;
      c.EventType = "dm_message";
      c.DedupeKey = "dm_message:" + m.ToPub + ":" + m.FromPub + ":" + m.MessageID;
      QEL_CHECK(push_.EnqueueAuthorizedAndWakeTx(ctx, tx, m.CreatedAt + 60'000, c));
      return qel::base::Ok();
    };
    auto r = dms_.send(ctx, from, to, p, send);
    if (!r) return qel::base::Fail(r.error());
    return qel::base::Ok();
  }

 private:
  msg::DMStore dms_;
  msg::EventStore events_;
  msg::PushOutbox push_;
};

std::string DatabaseSettings() {
  const auto ctx = qel::base::Context::Background();
  std::string out;
  for (const char* name : {"server_version", "fsync", "synchronous_commit", "full_page_writes", "shared_buffers"}) {
    auto rows = HomeGroup::Pool()->Query(ctx, std::string("SHOW ") + name);
    if (!rows) return rows.error().Text();
    out += std::string(out.empty() ? "" : ", ") + name + "=" + std::string((*rows)[0].Text(0));
  }
  return out;
}

void BMHomeIntakeBesideDirectMessages(benchmark::State& state) {
  HomeGroup group;
  if (!group.Prepare()) {
    state.SkipWithError("group setup failed");
    return;
  }
  DirectMessages dms(HomeGroup::Pool());
  Clock::duration accept{}, plan{}, direct{};
  long batches = 0, planned = 0, recipients = 0;

  // One Home message and one direct message; false (with the error
  // reported) on a failure.
  auto pair = [&](bool measured) {
    const GroupApplicationEnvelope e = group.Next();
    const auto t0 = Clock::now();
    auto accepted = group.Accept(e);
    const auto t1 = Clock::now();
    if (!accepted || accepted->disposition != ApplicationAcceptDisposition::kAccepted) {
      state.SkipWithError(accepted ? "message was not new" : accepted.error().Text().c_str());
      return false;
    }
    auto p = group.Plan(accepted->groupSeq);
    const auto t2 = Clock::now();
    if (!p || !p->unresolvedOwners.empty()) {
      state.SkipWithError(p ? "a member's route was not resolved" : p.error().Text().c_str());
      return false;
    }
    auto sent = dms.Send();
    const auto t3 = Clock::now();
    if (!sent) {
      state.SkipWithError(sent.error().Text().c_str());
      return false;
    }
    if (measured) {
      accept += t1 - t0;
      plan += t2 - t1;
      direct += t3 - t2;
      batches += static_cast<long>(p->batches.size());
      for (const auto& b : p->batches) recipients += b.recipientCount;
      ++planned;
    }
    return true;
  };
  for (int i = 0; i < kWarmUp; ++i) {
    if (!pair(false)) return;
  }
  // Statistics of tables with rows in them, as autovacuum keeps them on a
  // running relay: fresh, empty statistics make the planner scan every
  // pending row where an index would do.
  if (auto analyzed = HomeGroup::Pool()->Exec(qel::base::Context::Background(), "ANALYZE"); !analyzed) {
    state.SkipWithError(analyzed.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    if (!pair(true)) return;
  }

  const double n = static_cast<double>(planned);
  const double home = n / Seconds(accept + plan);
  const double dm = n / Seconds(direct);
  state.counters["home_msgs_per_s"] = home;
  state.counters["dm_msgs_per_s"] = dm;
  state.counters["home_to_dm_ratio"] = home / dm;
  state.counters["accept_ms"] = Seconds(accept) * 1e3 / n;
  state.counters["plan_ms"] = Seconds(plan) * 1e3 / n;
  state.counters["dm_ms"] = Seconds(direct) * 1e3 / n;
  state.counters["batches_per_msg"] = static_cast<double>(batches) / n;
  state.counters["recipients_per_msg"] = static_cast<double>(recipients) / n;
}
BENCHMARK(BMHomeIntakeBesideDirectMessages)->Iterations(kMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

// Eight writers accept messages into the one group at once, as the
// submissions of eight senders reach the Home: each intake queues on the
// group's head, and none is rolled back and run again. Planning and direct
// messages are left out: the figure is the intake's own, under contention.
void BMHomeIntakeEightWriters(benchmark::State& state) {
  constexpr int kWriters = 8, kEach = 100;
  HomeGroup group;
  if (!group.Prepare()) {
    state.SkipWithError("group setup failed");
    return;
  }
  for (int i = 0; i < kWarmUp; ++i) {
    if (!group.Accept(group.Next())) {
      state.SkipWithError("warm-up failed");
      return;
    }
  }
  std::vector<std::vector<GroupApplicationEnvelope>> mine(kWriters);
  for (auto& m : mine) {
    for (int k = 0; k < kEach; ++k) m.push_back(group.Next());
  }
  const int64_t retried0 = group.applications.RetriedAttempts();
  std::vector<double> lat;
  std::atomic<int> failed{0};
  double seconds = 0;
  for (auto _ : state) {
    std::mutex mu;
    const auto t0 = Clock::now();
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (const auto& e : mine[static_cast<size_t>(w)]) {
            const auto a = Clock::now();
            auto accepted = group.Accept(e);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
            if (!accepted) {
              ++failed;
              continue;
            }
            std::lock_guard hold(mu);
            lat.push_back(ms);
          }
        });
      }
    }
    seconds += Seconds(Clock::now() - t0);
  }
  if (lat.empty()) {
    state.SkipWithError("every intake failed");
    return;
  }
  std::sort(lat.begin(), lat.end());
  const double n = static_cast<double>(lat.size());
  state.counters["accepted_per_s"] = n / seconds;
  // Intakes whose retries were used up (the writer's relay would answer 503).
  state.counters["failed"] = failed.load();
  state.counters["retried_per_msg"] = static_cast<double>(group.applications.RetriedAttempts() - retried0) / n;
  state.counters["p50_ms"] = lat[lat.size() / 2];
  state.counters["p99_ms"] = lat[static_cast<size_t>(0.99 * (n - 1))];
}
BENCHMARK(BMHomeIntakeEightWriters)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QEL_TEST_PG_DSN") == nullptr) {
    std::fprintf(stderr, "home_intake_bench: QEL_TEST_PG_DSN is unset; skipped\n");
    return 0;
  }
  std::printf("home_intake_bench: database settings: %s\n", DatabaseSettings().c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  HomeGroup::Pool()->Close();
  if (auto st = qel::testsupport::DropTestDatabase(qel::testsupport::SchemaDb()); !st) {
    std::fprintf(stderr, "home_intake_bench: drop: %s\n", st.error().Text().c_str());
  }
  return 0;
}
