// The cost of one claim of the Home delivery outbox as the dispatcher makes
// it (one row, general and fresh lanes), with 0, 1,000 and 10,000 rows due.
// A claim should cost what it returns, not what waits: the figures at the
// three backlogs should stay within a small factor of each other.
//
// The group has 100 members with one device each, every member's route on
// an Inbox relay of its own, so one message is planned into 100 batches:
// 10 messages make 1,000 due rows, 100 make 10,000. Each general claim is
// followed by the return of its row, due again at once, so the backlog
// stays as it is; each fresh claim takes a row out of the fresh lane.
//
// Needs PostgreSQL: QEL_TEST_PG_DSN names a cluster where this program may
// create and drop its own database (it is skipped when unset).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/home/home_pgtest_fixture.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "support/client/bench_relay.hpp"
#include "support/db/schema_fixture.hpp"

namespace {

using namespace qel::groupv2;
using namespace qel::groupv2::hometest;
using Clock = std::chrono::steady_clock;
namespace pg = qel::base::pg;

constexpr int kMembers = 100;  // the owner included
constexpr int kCalls = 200;    // claims timed at each backlog and lane

class OutboxGroup final : public HomePgTest {
 public:
  bool Prepare() {
    SetUp();
    if (Failed()) return false;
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
    if (!created) {
      std::fprintf(stderr, "home_outbox_claim_bench: %s\n", created.error().Text().c_str());
      return false;
    }
    store = *created;
    return !Failed();
  }

  // One more message, planned: 100 more due rows.
  bool AddMessage() {
    const std::string id = "m-" + std::to_string(++seq_);
    GroupApplicationEnvelope e = Application(owner, device, "mls-" + id);
    e.messageId = id;
    SignApplication(e, device);
    auto accepted = Submit(e);
    if (!accepted) return false;
    auto plan = store->Plan(ctx, kGroup, accepted->groupSeq, {});
    if (!plan) std::fprintf(stderr, "home_outbox_claim_bench: plan: %s\n", plan.error().Text().c_str());
    return plan.has_value();
  }

  int64_t Due() {
    auto rows = PoolPtr()->Query(ctx, "SELECT count(*) FROM group_v2_home_delivery_outbox WHERE state = 'pending'");
    return rows ? (*rows)[0].Int(0) : -1;
  }

  // Milliseconds a claim of one row, over kCalls claims of the lane.
  struct Cost {
    double p50 = 0, mean = 0;
  };
  Cost Time(bool fresh) {
    std::vector<double> ms;
    for (int i = 0; i < kCalls; ++i) {
      const auto t0 = Clock::now();
      auto claimed = fresh ? store->ClaimFreshDeliveryOutbox(ctx, {}, std::chrono::minutes(2), 1)
                           : store->ClaimDeliveryOutbox(ctx, {}, std::chrono::minutes(2), 1);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!claimed) {
        std::fprintf(stderr, "home_outbox_claim_bench: claim: %s\n", claimed.error().Text().c_str());
        return {};
      }
      for (const auto& item : *claimed) {
        if (fresh) continue;
        auto back = store->RetryClaimedDelivery(ctx, item.batch.batchID, item.leaseToken, "bench",
                                                At(clock->NowMillis()), At(clock->NowMillis()));
        if (!back) std::fprintf(stderr, "home_outbox_claim_bench: retry: %s\n", back.error().Text().c_str());
      }
    }
    double sum = 0;
    for (double v : ms) sum += v;
    return {qel::testsupport::Percentile(ms, 0.5), sum / static_cast<double>(ms.size())};
  }

  static bool Failed() { return ::testing::Test::HasFailure(); }
  static std::shared_ptr<pg::Pool> Pool() { return PoolPtr(); }

  std::shared_ptr<HomeDeliveryStore> store;

 private:
  void TestBody() override {}

  // The member's route names its own Inbox relay.
  bool PublishRoute(const SigningIdentity& user, int which) {
    qel::mesh::dht::GroupDeliveryRouteRecord r;
    r.version = 1;
    r.ownerPub = user.ServerPub();
    r.routeEpoch = 1;
    const SigningIdentity inbox = NewIdentity();
    r.inboxes = {
        qel::mesh::dht::dhttest::Mailbox(inbox, "inbox-" + std::to_string(which) + ".example", kNow + 40 * kDay)};
    r.issuedAt = kNow - kMinute;
    r.expiresAt = kNow + 40 * kDay;
    r.signature = user.Sign(qel::mesh::dht::kGroupDeliveryRouteDomain,
                            static_cast<const qel::mesh::dht::GroupDeliveryRoutePayload&>(r))
                      .value();
    auto put = routes_->PutGroupDeliveryRoute(
        ctx, r, {std::nullopt, qel::mesh::dht::dhttest::RouteOptions(clock->NowMillis())});
    if (!put) std::fprintf(stderr, "home_outbox_claim_bench: route: %s\n", put.error().Text().c_str());
    return put.has_value();
  }

  std::shared_ptr<qel::mesh::dht::RecordStore> routes_ =
      std::make_shared<qel::mesh::dht::RecordStore>(PoolPtr(), clock);
  long seq_ = 0;
};

double Load() {
  double one = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

}  // namespace

int main() {
  if (std::getenv("QEL_TEST_PG_DSN") == nullptr) {
    std::fprintf(stderr, "home_outbox_claim_bench: QEL_TEST_PG_DSN is unset; skipped\n");
    return 0;
  }
  int status = 0;
  {
    OutboxGroup group;
    if (!group.Prepare()) return 1;
    std::printf("home_outbox_claim_bench: one row a claim, %d claims a figure; load %.1f\n", kCalls, Load());
    std::vector<double> general;
    for (int messages : {0, 10, 100}) {
      while (group.Due() < int64_t{messages} * kMembers) {
        if (!group.AddMessage()) return 1;
      }
      const auto g = group.Time(false);
      const auto f = group.Time(true);
      general.push_back(g.mean);
      std::printf("  %6ld due rows: general lane %.2f ms a claim (p50 %.2f), fresh lane %.2f ms (p50 %.2f)\n",
                  static_cast<long>(messages) * kMembers, g.mean, g.p50, f.mean, f.p50);
    }
    std::printf("  10,000 against 0 due rows: %.2fx; 1,000 against 0: %.2fx; load %.1f\n", general[2] / general[0],
                general[1] / general[0], Load());
  }
  OutboxGroup::Pool()->Close();
  if (auto st = qel::testsupport::DropTestDatabase(qel::testsupport::SchemaDb()); !st) {
    std::fprintf(stderr, "home_outbox_claim_bench: drop: %s\n", st.error().Text().c_str());
    status = 1;
  }
  return status;
}
