/*
 * Checks the outbox rules as plain functions, with no database behind them. A fixed clock and a
 * valid base request feed PrepareOutboxEntry, and tests that need a claimed row set the lease
 * fields on its result by hand. Rejections are compared by full error text, so wording and the
 * order of checks are part of what is pinned, and the sentinel codes are tested where callers need
 * to tell them apart. Injected jitter and a failing random source make the retry delays exact.
 * Most cases sit on a limit and one step past it.
 */
#include "qel/mesh/outbox/outbox_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/unsea/unsea.hpp"

namespace qel::mesh::outbox {
namespace {

using namespace std::chrono_literals;

// A whole number of milliseconds, so the base time survives truncation unchanged and any
// sub-millisecond part in a test comes from the offset added to it.
constexpr int64_t kNow = 1'700'000'000'000;
const OutboxTime kNowTime = FromUnixMilli(kNow);

// Gives a well-formed hash only for 0-9 and a-f; other characters have the right length but fail
// validation.
std::string Hex(char c) { return std::string(64, c); }

// Success maps to the empty string, so a table can compare results and errors with one EXPECT_EQ,
// and a passing assertion message stays blank.
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

// Every fill fails, which forces the jitter down its fallback path and makes its result
// predictable.
class FailingRandom final : public base::RandomSource {
 public:
  base::Status Fill(std::span<uint8_t>) const override { return base::Fail("no entropy"); }
};

// Zero for maxPayload is outside the accepted range, so normalisation turns it into the 1 MiB
// default. The clock never moves by itself, so entries prepared with these options are stamped
// kNow.
OutboxRuntimeOptions Options(int64_t maxPayload = 0) {
  OutboxRuntimeOptions o;
  o.now = std::make_shared<base::FakeClock>(kNow);
  o.maxPayloadBytes = maxPayload;
  return NormalizeOutboxOptions(o);
}

// Valid in every field, with an empty quota scope. Tests change one part of it, so a rejection can
// be traced to that change.
OutboxEnqueueRequest Request() {
  OutboxEnqueueRequest r;
  r.envelopeID = Hex('a');
  r.payloadHash = Hex('a');
  r.targetType = "mailbox";
  r.targetNodeID = Hex('b');
  r.payload = "{}";
  r.expiresAt = kNowTime + 1h;
  return r;
}

TEST(OutboxModelTest, OptionsTakeDefaults) {
  OutboxRuntimeOptions o = NormalizeOutboxOptions({});
  EXPECT_TRUE(o.now && o.retryPolicy);
  EXPECT_EQ(o.quota, DefaultOutboxQuota());
  EXPECT_EQ(o.quota.maxSenderBytes, 134217728);
  EXPECT_EQ(o.maxRetention, std::chrono::hours(24 * 30));
  EXPECT_EQ(o.maxPayloadBytes, 1048576);
  // An oversized payload limit is pulled back to 1 MiB, but a retention above the 30-day default
  // is kept: only zero or negative retention is replaced.
  OutboxRuntimeOptions big;
  big.maxPayloadBytes = 2 * 1048576;
  big.maxRetention = std::chrono::hours(24 * 90);
  // Quotas are defaulted field by field, so setting one limit must leave the others at their
  // defaults rather than at zero.
  big.quota.maxActiveEntries = 7;
  big = NormalizeOutboxOptions(big);
  EXPECT_EQ(big.maxPayloadBytes, 1048576);  // never more than 1 MiB a row
  EXPECT_EQ(big.maxRetention, std::chrono::hours(24 * 90));
  EXPECT_EQ(big.quota.maxActiveEntries, 7);
  EXPECT_EQ(big.quota.maxActiveBytes, 1073741824);
}

TEST(OutboxModelTest, PrepareOutboxEntryRules) {
  struct Case {
    const char* name;
    std::function<void(OutboxEnqueueRequest&)> change;
    std::string want;
  };
  // One broken rule per row, except the empty payload with type BAD: it breaks two and expects the
  // payload error, which fixes the order in which the rules are checked.
  const std::vector<Case> cases = {
      {"upper-case envelope id", [](auto& r) { r.envelopeID = std::string(64, 'A'); },
       "ingress outbox envelopeId must be lowercase SHA-256 hex"},
      {"short payload hash", [](auto& r) { r.payloadHash = std::string(63, 'a'); },
       "ingress outbox payload hash must be lowercase SHA-256 hex"},
      {"empty payload before type", [](auto& r) { r.payload.clear(), r.targetType = "BAD"; },
       "ingress outbox payload is empty"},
      {"payload one over", [](auto& r) { r.payload = std::string(1025, 'x'); },
       "ingress outbox payload exceeds its encoded body limit"},
      {"bad target type", [](auto& r) { r.targetType = "Mailbox"; }, "ingress outbox target type is invalid"},
      {"bad node id", [](auto& r) { r.targetNodeID = "xyz"; },
       "ingress outbox target nodeId must be lowercase SHA-256 hex"},
      {"partial scope",
       [](auto& r) {
         // Two hashes out of three: a scope is all or nothing, so this fails although both given
         // hashes are well formed.
         r.quotaScope = {Hex('1'), Hex('2'), ""};
       },
       "ingress outbox quota scope must be empty or complete"},
      {"malformed scope hash",
       [](auto& r) {
         // All three are present, so the completeness rule passes and the format rule is the one
         // that rejects it.
         r.quotaScope = {"x", Hex('2'), Hex('3')};
       },
       "ingress outbox quota scope hash must be lowercase SHA-256 hex"},
      {"expiry equal to now after truncation", [](auto& r) { r.expiresAt = kNowTime + 999us; },
       "ingress outbox entry expired"},
      {"no expiry", [](auto& r) { r.expiresAt = OutboxTime{}; }, "ingress outbox entry expired"},
      {"retention one ms over", [](auto& r) { r.expiresAt = kNowTime + std::chrono::hours(24 * 30) + 1ms; },
       "ingress outbox retention exceeds its configured limit"},
  };
  for (const Case& c : cases) {
    // A fresh request each time, so one case's change cannot leak into the next.
    OutboxEnqueueRequest r = Request();
    c.change(r);
    auto e = PrepareOutboxEntry(r, Options(1024));
    EXPECT_EQ(ErrText(e), c.want) << c.name;
  }

  // At the limits: a payload of exactly the maximum, an expiry exactly the
  // retention away, a target type with blanks (stored trimmed).
  OutboxEnqueueRequest r = Request();
  r.payload = std::string(1024, 'x');
  // The extra 500 microseconds are dropped before the retention check, leaving exactly 30 days,
  // which is allowed. Checked without truncation, this request would be refused.
  r.expiresAt = kNowTime + std::chrono::hours(24 * 30) + 500us;
  r.targetType = "  mailbox ";
  // An empty node id is valid, unlike an empty envelope id or payload hash.
  r.targetNodeID = "";
  auto e = PrepareOutboxEntry(r, Options(1024));
  ASSERT_TRUE(e) << ErrText(e);
  EXPECT_EQ(e->targetType, "mailbox");
  EXPECT_EQ(e->targetNodeID, "");
  EXPECT_EQ(e->state, OutboxState::kPending);
  EXPECT_EQ(e->payloadBytes, 1024);
  EXPECT_EQ(e->wireHash, OutboxPayloadHash(r.payload));
  EXPECT_EQ(e->expiresAt, kNowTime + std::chrono::hours(24 * 30));
  EXPECT_EQ(e->nextAttemptAt, kNowTime);
  EXPECT_EQ(e->createdAt, kNowTime);
  EXPECT_EQ(e->updatedAt, kNowTime);
  EXPECT_EQ(e->attemptCount, 0);
  EXPECT_EQ(e->leaseGeneration, 0);
  EXPECT_EQ(e->terminalAt, OutboxTime{});

  r = Request();
  // One millisecond is the shortest lifetime that can be stored; an expiry equal to now already
  // counts as expired.
  r.expiresAt = kNowTime + 1ms;
  auto expired = PrepareOutboxEntry(r, Options());
  EXPECT_TRUE(expired) << ErrText(expired);
  r.expiresAt = kNowTime;
  expired = PrepareOutboxEntry(r, Options());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), ErrIngressOutboxEntryExpired));
}

TEST(OutboxModelTest, QuotaScopeNormalisation) {
  // The keys are random on each run, so the expected hash below is rebuilt from them instead of
  // being written as a literal.
  auto keys = unsea::GenerateRandomPair().value();
  auto base = NewOutboxQuotaScope(keys.pub, keys.secondPub, "unknown");
  ASSERT_TRUE(base) << ErrText(base);
  EXPECT_EQ(base->senderHash.size(), 64u);
  EXPECT_NE(base->senderHash, base->targetOwnerHash);
  // The role word separates equal inputs, and the hash is the documented one.
  std::string want = "qel:mesh:outbox-quota:sender:v1";
  // The zero byte is appended on its own because a string built from a C literal stops at the
  // first one. It separates the role label from the key in the hashed input.
  want.push_back('\0');
  want += keys.pub;
  EXPECT_EQ(base->senderHash, OutboxPayloadHash(want));

  struct Same {
    std::string a, b;
  };
  // Each pair spells the same source in two ways: padding, an empty address meaning unknown, IPv4
  // mapped into IPv6, and long against compressed IPv6. If they hashed differently, one client
  // could be counted under several sources.
  for (const Same& s : std::vector<Same>{{"unknown", "  unknown  "},
                                         {"unknown", ""},
                                         {"192.0.2.7", "::ffff:192.0.2.7"},
                                         {"2001:db8::1", " 2001:0DB8:0:0::1 "}}) {
    auto x = NewOutboxQuotaScope(keys.pub, keys.secondPub, s.a);
    auto y = NewOutboxQuotaScope(keys.pub, keys.secondPub, s.b);
    ASSERT_TRUE(x && y) << s.a << " / " << s.b;
    EXPECT_EQ(x->sourceIPHash, y->sourceIPHash) << s.a << " / " << s.b;
  }
  EXPECT_NE(NewOutboxQuotaScope(keys.pub, keys.secondPub, "192.0.2.7")->sourceIPHash, base->sourceIPHash);
  // Keys are trimmed but must already be canonical.
  EXPECT_TRUE(NewOutboxQuotaScope(" " + keys.pub + "\n", keys.secondPub, ""));

  struct Bad {
    std::string sender, owner, ip, want;
  };
  // The padded key shows that only surrounding whitespace is forgiven. The address with a zone
  // suffix and the one with an octet of 256 are errors, not treated as unknown.
  for (const Bad& b : std::vector<Bad>{
           {"nope", keys.secondPub, "", "ingress outbox quota sender is invalid"},
           {keys.pub + "=", keys.secondPub, "", "ingress outbox quota sender is invalid"},
           {keys.pub, "", "", "ingress outbox quota target owner is invalid"},
           {keys.pub, keys.secondPub, "fe80::1%eth0", "ingress outbox quota source IP is invalid"},
           {keys.pub, keys.secondPub, "10.0.0.256", "ingress outbox quota source IP is invalid"},
       }) {
    EXPECT_EQ(ErrText(NewOutboxQuotaScope(b.sender, b.owner, b.ip)), b.want) << b.sender << " " << b.ip;
  }
}

TEST(OutboxModelTest, QuotaLimitsAtAndPastTheLimit) {
  OutboxQuota q = DefaultOutboxQuota();
  q.maxActiveEntries = 10;
  q.maxSenderBytes = 100;
  const OutboxQuotaScope scope{Hex('1'), Hex('2'), Hex('3')};
  struct Case {
    const char* name;
    OutboxQuotaUsage usage;
    int64_t entries, bytes;
    OutboxQuotaScope scope;
    std::string want;
  };
  // Usage plus growth may equal a limit but not pass it: 60 + 40 bytes fits a limit of 100, 60 +
  // 41 does not. Zero growth passes even when usage is already 500 of 100, so a row can still be
  // replaced at the same size or smaller. Negative growth or usage is refused and reported as the
  // limit being checked at that point.
  const std::vector<Case> cases = {
      {"ninth to tenth entry", {.activeEntries = 9}, 1, 5, scope, ""},
      {"eleventh entry", {.activeEntries = 10}, 1, 5, scope, "ingress outbox quota exceeded: global entry limit 10"},
      {"sender bytes fill exactly", {.senderBytes = 60}, 1, 40, scope, ""},
      {"sender bytes one past",
       {.senderBytes = 60},
       1,
       41,
       scope,
       "ingress outbox quota exceeded: sender byte limit 100"},
      {"empty scope skips principals", {.senderBytes = 100}, 1, 41, {}, ""},
      {"shrinking replacement adds nothing", {.senderBytes = 500}, 0, 0, scope, ""},
      {"negative growth refused", {}, 0, -1, scope, "ingress outbox quota exceeded: global byte limit 1073741824"},
      {"corrupt usage refused",
       {.targetEntries = -1},
       1,
       1,
       scope,
       "ingress outbox quota exceeded: target entry limit 20000"},
      {"source ip bytes",
       {.sourceBytes = 134217728},
       1,
       1,
       scope,
       "ingress outbox quota exceeded: source IP byte limit 134217728"},
  };
  for (const Case& c : cases) {
    auto st = EnforceOutboxQuota(q, c.entries, c.scope, c.usage, c.bytes);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.name;
    // The text carries the limit that was hit, while callers match on the wrapped code, so both
    // are checked.
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrIngressOutboxQuotaExceeded)) << c.name;
    }
  }
}

TEST(OutboxModelTest, RetryDelayCeilings) {
  ExponentialJitterOutboxRetry full;
  // Returning the ceiling unchanged removes the randomness, so Delay shows the ceiling itself.
  full.jitter = [](Duration c) { return c; };
  // The ceiling doubles per attempt: attempt 5 gives 16 s, attempt 6 would give 32 s and is capped
  // at 30 s. Attempts below 1 count as the first, and INT64_MAX shows that the doubling cannot
  // overflow.
  const std::vector<std::pair<int64_t, Duration>> want = {{-3, 1s}, {0, 1s},  {1, 1s},  {2, 2s},   {3, 4s},
                                                          {4, 8s},  {5, 16s}, {6, 30s}, {60, 30s}, {INT64_MAX, 30s}};
  for (auto [attempt, ceiling] : want) EXPECT_EQ(full.Delay(attempt), ceiling) << attempt;

  ExponentialJitterOutboxRetry inverted;
  // A maximum below the base is raised to the base, so every attempt waits 10 s.
  inverted.baseDelay = 10s;
  inverted.maxDelay = 5s;
  inverted.jitter = [](Duration c) { return c; };
  for (int64_t a : {1, 2, 7}) EXPECT_EQ(inverted.Delay(a), 10s);

  ExponentialJitterOutboxRetry clamp;
  // Delay does not rely on the jitter function to stay in range. For attempt 3 the ceiling is 4 s,
  // so -5 s becomes 0 and 4 s plus 1 ns becomes 4 s.
  clamp.jitter = [](Duration) { return -5s; };
  EXPECT_EQ(clamp.Delay(3), 0s);
  clamp.jitter = [](Duration c) { return c + 1ns; };
  EXPECT_EQ(clamp.Delay(3), 4s);

  // The default jitter stays within its ceiling and falls back to half of it.
  for (int i = 0; i < 200; ++i) {
    Duration d = ExponentialJitterOutboxRetry{}.Delay(2);
    EXPECT_GE(d, 0s);
    EXPECT_LE(d, 2s);
  }
  // Half the ceiling in whole nanoseconds, rounded down: 3 ns gives 1 ns, and 1 ns gives 0.
  EXPECT_EQ(CryptographicOutboxJitter(3ns, FailingRandom()), 1ns);
  EXPECT_EQ(CryptographicOutboxJitter(4s, FailingRandom()), 2s);
  EXPECT_EQ(CryptographicOutboxJitter(0s), 0s);
  EXPECT_EQ(CryptographicOutboxJitter(-1s), 0s);
  EXPECT_EQ(CryptographicOutboxJitter(1ns, FailingRandom()), 0ns);
}

// A row as it looks after a claim. The attempt count and generation differ on purpose, so a mix-up
// between the two would show, and the lease runs 30 s past kNow.
OutboxEntry Leased() {
  OutboxEntry e = PrepareOutboxEntry(Request(), Options()).value();
  e.state = OutboxState::kLeased;
  e.attemptCount = 1;
  e.leaseOwner = "worker-1";
  e.leaseGeneration = 3;
  e.leaseUntil = kNowTime + 30s;
  return e;
}

TEST(OutboxModelTest, ApplyFailureTransitions) {
  ExponentialJitterOutboxRetry policy;
  policy.jitter = [](Duration c) { return c; };
  const OutboxTime at = kNowTime + 10s;

  // Attempt count 1 selects the 1 s ceiling. The failure clears the owner and lease end but keeps
  // the attempt count, the generation and the two-byte payload, which the next attempt still
  // needs.
  OutboxEntry retry = ApplyOutboxFailure(Leased(), at, "target_unreachable", false, policy);
  EXPECT_EQ(retry.state, OutboxState::kPending);
  EXPECT_EQ(retry.nextAttemptAt, at + 1s);
  EXPECT_EQ(retry.lastErrorCode, "target_unreachable");
  EXPECT_EQ(retry.leaseOwner, "");
  EXPECT_EQ(retry.leaseUntil, OutboxTime{});
  EXPECT_EQ(retry.attemptCount, 1);
  EXPECT_EQ(retry.leaseGeneration, 3);
  EXPECT_EQ(retry.payloadBytes, 2);
  EXPECT_EQ(retry.updatedAt, at);

  // A retry that would fall after the expiry is scheduled at the expiry.
  OutboxEntry late = Leased();
  // The retry would fall at 1 s, past an expiry 500 ms away, so the earlier time wins.
  late.expiresAt = at + 500ms;
  late = ApplyOutboxFailure(late, at, "x", false, policy);
  EXPECT_EQ(late.nextAttemptAt, at + 500ms);

  // A permanent failure ends the row at once: the payload is dropped, its byte count goes to zero
  // and no further attempt is scheduled.
  OutboxEntry dead = ApplyOutboxFailure(Leased(), at, "outbox_envelope_invalid", true, policy);
  EXPECT_EQ(dead.state, OutboxState::kDeadLetter);
  EXPECT_EQ(dead.payload, "");
  EXPECT_EQ(dead.payloadBytes, 0);
  EXPECT_EQ(dead.nextAttemptAt, OutboxTime{});
  EXPECT_EQ(dead.terminalAt, at);
  EXPECT_EQ(dead.lastErrorCode, "outbox_envelope_invalid");

  // Expiry is checked first. At the exact expiry instant even a permanent failure ends as expired,
  // and the reported code is replaced.
  OutboxEntry expired = Leased();
  expired.expiresAt = at;
  expired = ApplyOutboxFailure(expired, at, "outbox_envelope_invalid", true, policy);
  EXPECT_EQ(expired.state, OutboxState::kExpired);
  EXPECT_EQ(expired.lastErrorCode, "expired");
  EXPECT_EQ(expired.terminalAt, at);
}

TEST(OutboxModelTest, LeaseMatchingAndChecks) {
  OutboxEntry e = Leased();
  auto lease = e.Lease();
  ASSERT_TRUE(lease) << ErrText(lease);
  EXPECT_EQ(*lease, (OutboxLease{Hex('a'), "mailbox", Hex('b'), "worker-1", 3}));
  // Matches up to, but not at, the lease's end millisecond.
  EXPECT_TRUE(OutboxLeaseMatches(e, *lease, e.leaseUntil - 1ms));
  EXPECT_FALSE(OutboxLeaseMatches(e, *lease, e.leaseUntil));
  // Same worker, older generation: a worker that lost its claim and later regained the row cannot
  // act on the earlier lease.
  OutboxLease older = *lease;
  older.generation = 2;
  EXPECT_FALSE(OutboxLeaseMatches(e, older, kNowTime));
  OutboxLease other = *lease;
  other.workerID = "worker-2";
  EXPECT_FALSE(OutboxLeaseMatches(e, other, kNowTime));

  // Owner, generation and lease end are still filled in here, so it is the state alone that
  // refuses the lease.
  OutboxEntry pending = e;
  pending.state = OutboxState::kPending;
  EXPECT_TRUE(base::Is(pending.Lease().error(), ErrIngressOutboxLeaseLost));
  OutboxEntry unowned = e;
  unowned.leaseGeneration = 0;
  EXPECT_FALSE(unowned.Lease());

  EXPECT_TRUE(ValidateOutboxLease(*lease));
  // A malformed worker id is reported as a lost lease, while a bad target type keeps its own
  // validation text.
  OutboxLease bad = *lease;
  bad.workerID = "has space";
  EXPECT_TRUE(base::Is(ValidateOutboxLease(bad).error(), ErrIngressOutboxLeaseLost));
  bad = *lease;
  bad.targetType = "UPPER";
  EXPECT_EQ(ValidateOutboxLease(bad).error().Text(), "ingress outbox target type is invalid");

  struct Claim {
    std::string worker;
    Duration lease;
    int64_t limit;
    std::string want;
  };
  // Both ends of each range: worker ids up to 128 characters, leases above zero and up to one
  // hour, limits from 1 to 1000.
  for (const Claim& c : std::vector<Claim>{
           {std::string(128, 'w'), 1h, 1000, ""},
           {"a.b_c~d:e-f", 1ns, 1, ""},
           {std::string(129, 'w'), 1s, 1, "ingress outbox worker id is invalid"},
           {"has space", 1s, 1, "ingress outbox worker id is invalid"},
           {"w", 0ns, 1, "ingress outbox lease duration is invalid"},
           {"w", 1h + 1ns, 1, "ingress outbox lease duration is invalid"},
           {"w", 1s, 0, "ingress outbox claim limit is invalid"},
           {"w", 1s, 1001, "ingress outbox claim limit is invalid"},
       }) {
    auto st = ValidateOutboxClaim(c.worker, c.lease, c.limit);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.worker.substr(0, 10) << " " << c.limit;
  }
  EXPECT_TRUE(ValidateOutboxFailure("target_unreachable"));
  EXPECT_EQ(ValidateOutboxFailure("Bad").error().Text(), "ingress outbox failure code is invalid");
  EXPECT_EQ(ValidateOutboxFailure("").error().Text(), "ingress outbox failure code is invalid");
}

TEST(OutboxModelTest, TimesAndStates) {
  EXPECT_EQ(NormalizeOutboxTime(OutboxTime{}), OutboxTime{});
  // One nanosecond short of the next millisecond still goes down, so this is truncation and not
  // rounding.
  EXPECT_EQ(NormalizeOutboxTime(kNowTime + 999999ns), kNowTime);
  EXPECT_EQ(OutboxTimeMillis(OutboxTime{}), 0);
  EXPECT_EQ(OutboxTimeFromMillis(0), OutboxTime{});
  EXPECT_EQ(OutboxTimeMillis(OutboxTimeFromMillis(kNow)), kNow);
  for (auto s : {OutboxState::kPending, OutboxState::kLeased, OutboxState::kDelivered, OutboxState::kDeadLetter,
                 OutboxState::kExpired}) {
    // Every state must survive the trip through its wire name, since a name that did not parse
    // back would make a stored row unreadable.
    EXPECT_EQ(OutboxStateFromWire(OutboxStateToWire(s)), s);
  }
  EXPECT_FALSE(OutboxStateFromWire("Pending"));
  EXPECT_FALSE(Terminal(OutboxState::kPending));
  EXPECT_FALSE(Terminal(OutboxState::kLeased));
  EXPECT_TRUE(Terminal(OutboxState::kDelivered) && Terminal(OutboxState::kDeadLetter) &&
              Terminal(OutboxState::kExpired));
  // A literal digest, because the other hash checks here compute their expected value with
  // OutboxPayloadHash itself and would not notice a change of algorithm or letter case.
  EXPECT_EQ(OutboxPayloadHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qel::mesh::outbox
