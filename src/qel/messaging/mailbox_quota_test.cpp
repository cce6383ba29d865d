/*
 * Checks the mailbox quota guard in two ways. Normalising, checked addition and the limit check
 * are called directly as plain functions, while admissions run against a recorder that stands in
 * for the database transaction. The recorder keeps each statement and then fails it, so an
 * admission that gets as far as SQL comes back with the error "stop". An empty call list means
 * that the outcome was decided before any statement was sent.
 */
#include "qel/messaging/mailbox_quota.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qel::messaging {
namespace {

using base::Context;

// The two ends of the range let the checked additions be tested exactly at the last value that
// fits and one step past it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Records every statement and fails it with a marker error, so that a test
// sees the first statement an admission runs.
class RecordingExecer : public base::pg::Execer {
 public:
  struct Call {
    std::string sql;
    std::vector<std::string> params;
  };
  base::Result<base::pg::Rows> Query(const Context&, std::string_view sql, const base::pg::Params& params) override {
    // The statement and its parameters are copied into owned strings, because the tests read the
    // list after Query has returned, when the caller's views may be gone.
    Call c{std::string(sql), {}};
    for (const auto& p : params) c.params.push_back(p.is_null() ? "NULL" : p.text());
    calls.push_back(std::move(c));
    return base::Fail("stop");
  }
  std::vector<Call> calls;
};

TEST(MailboxQuotaTest, NormalizeReplacesNonPositiveLimits) {
  // A positive value stays, and zero or a negative value takes the default of its own position:
  // the second 0 becomes 1073741824, -1 becomes 10000 and the fifth value 0 becomes 20000.
  config::DestinationMailboxQuota q{7, 0, -1, 9, 0, 11};
  auto n = NormalizeDestinationMailboxQuota(q);
  EXPECT_EQ(n, (config::DestinationMailboxQuota{7, 1073741824, 10000, 9, 20000, 11}));
  // A guard built without arguments holds the full default set, the source of the three values
  // filled in above.
  EXPECT_EQ(MeshMailboxQuotaGuard().quota(),
            (config::DestinationMailboxQuota{100000, 1073741824, 10000, 134217728, 20000, 268435456}));
}

TEST(MailboxQuotaTest, PrincipalsAndCheckedAdd) {
  // Whitespace inside a principal is accepted, but whitespace at either end and the empty string
  // are refused.
  EXPECT_TRUE(ValidMailboxQuotaPrincipal("abc"));
  EXPECT_TRUE(ValidMailboxQuotaPrincipal("a b"));
  for (std::string_view bad : {"", " abc", "abc ", "\tabc", "abc\n"}) {
    EXPECT_FALSE(ValidMailboxQuotaPrincipal(bad)) << bad;
  }
  // kMax - 1 plus 1 still fits and kMax plus 1 does not; the same pair is repeated downwards at
  // kMin, where the error says underflow.
  EXPECT_EQ(*CheckedMeshMailboxQuotaAdd(kMax - 1, 1), kMax);
  EXPECT_EQ(CheckedMeshMailboxQuotaAdd(kMax, 1).error().Text(), "destination mailbox quota delta overflow");
  EXPECT_EQ(*CheckedMeshMailboxQuotaAdd(kMin + 1, -1), kMin);
  EXPECT_EQ(CheckedMeshMailboxQuotaAdd(kMin, -1).error().Text(), "destination mailbox quota delta underflow");

  // The rows would fit (1 + 1 = 2), but the bytes would be kMax + 1. Since rows must still read 1
  // afterwards, both sums have to succeed before either is stored.
  MeshMailboxQuotaDelta d{1, kMax};
  auto st = AddMeshMailboxQuotaDelta(d, {1, 1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota delta overflow");
  EXPECT_EQ(d.rows, 1);  // unchanged on failure

  // c has a zero delta and is left out, while a stays although only its bytes change. Capitals
  // sort before small letters, so B comes first.
  std::map<std::string, MeshMailboxQuotaDelta> m{{"b", {1, 0}}, {"a", {0, 5}}, {"c", {0, 0}}, {"B", {-1, 0}}};
  EXPECT_EQ(SortedMailboxQuotaPrincipals(m), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(MailboxQuotaTest, EnforceTable) {
  struct Case {
    const char* name;
    MeshMailboxQuotaUsage usage;
    MeshMailboxQuotaDelta delta;
    int64_t entryLimit;
    int64_t byteLimit;
    const char* want;  // "" = pass
  };
  // Usage and delta are both {rows, bytes}. Reaching a limit passes (19999 + 1 = 20000), going
  // past it does not. A total already over its limit is accepted as long as it does not grow:
  // 30000 - 1 rows and 500 - 10 bytes are both still too high and pass, and 30000 rows with a row
  // delta of 0 do not block 5 more bytes.
  const std::vector<Case> cases = {
      {"fills to the limit", {19999, 10}, {1, 5}, 20000, 100, ""},
      {"past the entry limit",
       {20000, 10},
       {1, 5},
       20000,
       100,
       "destination mailbox quota exceeded: owner entry limit 20000"},
      {"past the byte limit", {1, 99}, {1, 2}, 20000, 100, "destination mailbox quota exceeded: owner byte limit 100"},
      {"entry refusal wins over bytes",
       {20000, 100},
       {1, 1},
       20000,
       100,
       "destination mailbox quota exceeded: owner entry limit 20000"},
      {"shrinking above the limit passes", {30000, 500}, {-1, -10}, 20000, 100, ""},
      {"keeping rows while bytes grow", {30000, 10}, {0, 5}, 20000, 100, ""},
      {"remove from nothing", {0, 0}, {-1, 0}, 20000, 100, "destination mailbox quota entry delta is invalid"},
      {"bytes below zero", {1, 3}, {-1, -4}, 20000, 100, "destination mailbox quota byte delta is invalid"},
      {"entry overflow", {1, 0}, {kMax, 0}, 20000, 100, "destination mailbox quota entry delta is invalid"},
      {"byte overflow", {0, 1}, {0, kMax}, 20000, 100, "destination mailbox quota byte delta is invalid"},
      {"negative usage", {-1, 0}, {1, 1}, 20000, 100, "destination mailbox quota usage is invalid"},
      {"zero limit", {0, 0}, {1, 1}, 0, 100, "destination mailbox quota usage is invalid"},
  };
  for (const auto& c : cases) {
    auto st = EnforceMeshMailboxQuota("owner", c.usage, c.delta, c.entryLimit, c.byteLimit);
    if (std::string_view(c.want).empty()) {
      // The streamed part is evaluated only when the expectation fails, so the error of a passing
      // status is not read.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
    // The error code belongs to real quota refusals. Invalid usage or deltas must not match it, so
    // that a caller can tell a full mailbox from bad numbers.
    EXPECT_EQ(st.error().Is(ErrDestinationMailboxQuotaExceeded),
              std::string_view(c.want).starts_with("destination mailbox quota exceeded"))
        << c.name;
  }
}

TEST(MailboxQuotaTest, AdmitWithoutWorkTakesNoLock) {
  MeshMailboxQuotaGuard guard;
  Context ctx = Context::Background();
  RecordingExecer tx;

  // The null transaction is refused even though the batch is empty, so this check comes before the
  // early success for empty batches.
  EXPECT_EQ(guard.AdmitChangesTx(ctx, nullptr, {}).error().Text(),
            "destination mailbox quota guard is not initialized");
  // This change is not zero and would otherwise need SQL, yet the call list is still empty below:
  // the context is looked at before the first statement.
  Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(guard.AdmitTx(cancelled, &tx, "o", "s", 1, 1).error().Is(base::ErrCanceled));

  EXPECT_TRUE(guard.AdmitChangesTx(ctx, &tx, {}));
  EXPECT_TRUE(guard.AdmitTx(ctx, &tx, "o", "s", 0, 0));
  // One message moved back out in the same transaction: nets to zero.
  std::vector<MeshMailboxQuotaChange> cancelling = {{"o", "s", 1, 40}, {"o", "s", -1, -40}};
  // Owner o and sender s each sum to 1 - 1 rows and 40 - 40 bytes, so no counter needs a lock.
  EXPECT_TRUE(guard.AdmitChangesTx(ctx, &tx, cancelling));
  EXPECT_TRUE(tx.calls.empty());

  // Principals are checked even when nothing is charged.
  EXPECT_EQ(guard.AdmitTx(ctx, &tx, " o", "s", 0, 0).error().Text(), "destination mailbox quota owner is invalid");
  EXPECT_EQ(guard.AdmitTx(ctx, &tx, "o", "s ", 0, 0).error().Text(), "destination mailbox quota sender is invalid");
  EXPECT_EQ(guard.AdmitTx(ctx, &tx, "", "s", 1, 1).error().Text(), "destination mailbox quota owner is invalid");
  // Owners and senders differ, so the sum of each principal fits on its own. What overflows is the
  // batch total, kMax + 1 bytes, which therefore needs the checked addition as well.
  std::vector<MeshMailboxQuotaChange> overflow = {{"o", "s", 1, kMax}, {"p", "t", 1, 1}};
  EXPECT_EQ(guard.AdmitChangesTx(ctx, &tx, overflow).error().Text(), "destination mailbox quota delta overflow");
  EXPECT_TRUE(tx.calls.empty());
}

// One statement picks a free slot for the change within the relay limits
// and then locks the counters, owners before senders, each in ascending
// order; when the total nets to zero there is no slot to pick, and only
// principals whose change is not zero are locked.
TEST(MailboxQuotaTest, FirstStatementOfAnAdmission) {
  MeshMailboxQuotaGuard guard(config::DestinationMailboxQuota{1000, 5000, 10, 100, 20, 200});
  Context ctx = Context::Background();
  RecordingExecer tx;
  // ob is listed before oa, but the expected lock list starts with oa, so the order comes from
  // sorting and not from the request.
  std::vector<MeshMailboxQuotaChange> changes = {{"ob", "s1", 1, 10}, {"oa", "s2", 1, 10}};
  auto st = guard.AdmitChangesTx(ctx, &tx, changes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stop");
  ASSERT_EQ(tx.calls.size(), 1u);
  EXPECT_NE(tx.calls[0].sql.find("mailbox_usage_admit"), std::string::npos);
  ASSERT_EQ(tx.calls[0].params.size(), 7u);
  // The batch totals come first, 1 + 1 = 2 rows and 10 + 10 = 20 bytes, followed by the first two
  // limits of the guard.
  EXPECT_EQ(std::vector<std::string>(tx.calls[0].params.begin(), tx.calls[0].params.begin() + 4),
            (std::vector<std::string>{"2", "20", "1000", "5000"}));
  EXPECT_NE(tx.calls[0].params[4], "NULL");
  // The two arrays run in parallel: the kind at one position belongs to the principal at the same
  // position in the other.
  EXPECT_EQ(std::vector<std::string>(tx.calls[0].params.begin() + 5, tx.calls[0].params.end()),
            (std::vector<std::string>{R"({"owner","owner","sender","sender"})", R"({"oa","ob","s1","s2"})"}));

  // A row moved from one sender's charge to another's under one owner.
  tx.calls.clear();
  // Owner o nets to zero and drops out of the lock list, while s2 gains 10 bytes and s1 loses 10,
  // so both sender counters remain. The totals are 0 and 0, and the slot parameter is NULL.
  std::vector<MeshMailboxQuotaChange> moved = {{"o", "s2", 1, 10}, {"o", "s1", -1, -10}};
  EXPECT_FALSE(guard.AdmitChangesTx(ctx, &tx, moved));
  ASSERT_EQ(tx.calls.size(), 1u);
  EXPECT_NE(tx.calls[0].sql.find("mailbox_usage_admit"), std::string::npos);
  EXPECT_EQ(tx.calls[0].params,
            (std::vector<std::string>{"0", "0", "1000", "5000", "NULL", R"({"sender","sender"})", R"({"s1","s2"})"}));
}

}  // namespace
}  // namespace qel::messaging
