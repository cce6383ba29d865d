#include "qel/mesh/outbox/outbox_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/unsea/unsea.hpp"

namespace qel::mesh::outbox {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000'000;
const OutboxTime kNowTime = fromUnixMilli(kNow);

std::string Hex(char c) { return std::string(64, c); }

template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

class FailingRandom final : public base::RandomSource {
 public:
  base::Status Fill(std::span<uint8_t>) const override { return base::Fail("no entropy"); }
};

OutboxRuntimeOptions Options(int64_t maxPayload = 0) {
  OutboxRuntimeOptions o;
  o.now = std::make_shared<base::FakeClock>(kNow);
  o.maxPayloadBytes = maxPayload;
  return normalizeOutboxOptions(o);
}

OutboxEnqueueRequest Request() {
  OutboxEnqueueRequest r;
  r.EnvelopeID = Hex('a');
  r.PayloadHash = Hex('a');
  r.TargetType = "mailbox";
  r.TargetNodeID = Hex('b');
  r.Payload = "{}";
  r.ExpiresAt = kNowTime + 1h;
  return r;
}

TEST(OutboxModelTest, OptionsTakeDefaults) {
  OutboxRuntimeOptions o = normalizeOutboxOptions({});
  EXPECT_TRUE(o.now && o.retryPolicy);
  EXPECT_EQ(o.quota, defaultOutboxQuota());
  EXPECT_EQ(o.quota.MaxSenderBytes, 134217728);
  EXPECT_EQ(o.maxRetention, std::chrono::hours(24 * 30));
  EXPECT_EQ(o.maxPayloadBytes, 1048576);
  OutboxRuntimeOptions big;
  big.maxPayloadBytes = 2 * 1048576;
  big.maxRetention = std::chrono::hours(24 * 90);
  big.quota.MaxActiveEntries = 7;
  big = normalizeOutboxOptions(big);
  EXPECT_EQ(big.maxPayloadBytes, 1048576);  // never more than 1 MiB a row
  EXPECT_EQ(big.maxRetention, std::chrono::hours(24 * 90));
  EXPECT_EQ(big.quota.MaxActiveEntries, 7);
  EXPECT_EQ(big.quota.MaxActiveBytes, 1073741824);
}

TEST(OutboxModelTest, PrepareOutboxEntryRules) {
  struct Case {
    const char* name;
    std::function<void(OutboxEnqueueRequest&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"upper-case envelope id", [](auto& r) { r.EnvelopeID = std::string(64, 'A'); },
       "ingress outbox envelopeId must be lowercase SHA-256 hex"},
      {"short payload hash", [](auto& r) { r.PayloadHash = std::string(63, 'a'); },
       "ingress outbox payload hash must be lowercase SHA-256 hex"},
      {"empty payload before type", [](auto& r) { r.Payload.clear(), r.TargetType = "BAD"; },
       "ingress outbox payload is empty"},
      {"payload one over", [](auto& r) { r.Payload = std::string(1025, 'x'); },
       "ingress outbox payload exceeds its encoded body limit"},
      {"bad target type", [](auto& r) { r.TargetType = "Mailbox"; }, "ingress outbox target type is invalid"},
      {"bad node id", [](auto& r) { r.TargetNodeID = "xyz"; },
       "ingress outbox target nodeId must be lowercase SHA-256 hex"},
      {"partial scope",
       [](auto& r) {
         r.QuotaScope = {Hex('1'), Hex('2'), ""};
       },
       "ingress outbox quota scope must be empty or complete"},
      {"malformed scope hash",
       [](auto& r) {
         r.QuotaScope = {"x", Hex('2'), Hex('3')};
       },
       "ingress outbox quota scope hash must be lowercase SHA-256 hex"},
      {"expiry equal to now after truncation", [](auto& r) { r.ExpiresAt = kNowTime + 999us; },
       "ingress outbox entry expired"},
      {"no expiry", [](auto& r) { r.ExpiresAt = OutboxTime{}; }, "ingress outbox entry expired"},
      {"retention one ms over", [](auto& r) { r.ExpiresAt = kNowTime + std::chrono::hours(24 * 30) + 1ms; },
       "ingress outbox retention exceeds its configured limit"},
  };
  for (const Case& c : cases) {
    OutboxEnqueueRequest r = Request();
    c.change(r);
    auto e = prepareOutboxEntry(r, Options(1024));
    EXPECT_EQ(ErrText(e), c.want) << c.name;
  }

  // At the limits: a payload of exactly the maximum, an expiry exactly the
  // retention away, a target type with blanks (stored trimmed).
  OutboxEnqueueRequest r = Request();
  r.Payload = std::string(1024, 'x');
  r.ExpiresAt = kNowTime + std::chrono::hours(24 * 30) + 500us;
  r.TargetType = "  mailbox ";
  r.TargetNodeID = "";
  auto e = prepareOutboxEntry(r, Options(1024));
  ASSERT_TRUE(e) << ErrText(e);
  EXPECT_EQ(e->TargetType, "mailbox");
  EXPECT_EQ(e->TargetNodeID, "");
  EXPECT_EQ(e->State, OutboxState::kPending);
  EXPECT_EQ(e->PayloadBytes, 1024);
  EXPECT_EQ(e->WireHash, OutboxPayloadHash(r.Payload));
  EXPECT_EQ(e->ExpiresAt, kNowTime + std::chrono::hours(24 * 30));
  EXPECT_EQ(e->NextAttemptAt, kNowTime);
  EXPECT_EQ(e->CreatedAt, kNowTime);
  EXPECT_EQ(e->UpdatedAt, kNowTime);
  EXPECT_EQ(e->AttemptCount, 0);
  EXPECT_EQ(e->LeaseGeneration, 0);
  EXPECT_EQ(e->TerminalAt, OutboxTime{});

  r = Request();
  r.ExpiresAt = kNowTime + 1ms;
  auto expired = prepareOutboxEntry(r, Options());
  EXPECT_TRUE(expired) << ErrText(expired);
  r.ExpiresAt = kNowTime;
  expired = prepareOutboxEntry(r, Options());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), ErrIngressOutboxEntryExpired));
}

TEST(OutboxModelTest, QuotaScopeNormalisation) {
  auto keys = unsea::GenerateRandomPair().value();
  auto base = NewOutboxQuotaScope(keys.pub, keys.second_pub, "unknown");
  ASSERT_TRUE(base) << ErrText(base);
  EXPECT_EQ(base->SenderHash.size(), 64u);
  EXPECT_NE(base->SenderHash, base->TargetOwnerHash);
  // The role word separates equal inputs, and the hash is the documented one.
  std::string want = "qel:mesh:outbox-quota:sender:v1";
  want.push_back('\0');
  want += keys.pub;
  EXPECT_EQ(base->SenderHash, OutboxPayloadHash(want));

  struct Same {
    std::string a, b;
  };
  for (const Same& s : std::vector<Same>{{"unknown", "  unknown  "},
                                         {"unknown", ""},
                                         {"192.0.2.7", "::ffff:192.0.2.7"},
                                         {"2001:db8::1", " 2001:0DB8:0:0::1 "}}) {
    auto x = NewOutboxQuotaScope(keys.pub, keys.second_pub, s.a);
    auto y = NewOutboxQuotaScope(keys.pub, keys.second_pub, s.b);
    ASSERT_TRUE(x && y) << s.a << " / " << s.b;
    EXPECT_EQ(x->SourceIPHash, y->SourceIPHash) << s.a << " / " << s.b;
  }
  EXPECT_NE(NewOutboxQuotaScope(keys.pub, keys.second_pub, "192.0.2.7")->SourceIPHash, base->SourceIPHash);
  // Keys are trimmed but must already be canonical.
  EXPECT_TRUE(NewOutboxQuotaScope(" " + keys.pub + "\n", keys.second_pub, ""));

  struct Bad {
    std::string sender, owner, ip, want;
  };
  for (const Bad& b : std::vector<Bad>{
           {"nope", keys.second_pub, "", "ingress outbox quota sender is invalid"},
           {keys.pub + "=", keys.second_pub, "", "ingress outbox quota sender is invalid"},
           {keys.pub, "", "", "ingress outbox quota target owner is invalid"},
           {keys.pub, keys.second_pub, "fe80::1%eth0", "ingress outbox quota source IP is invalid"},
           {keys.pub, keys.second_pub, "10.0.0.256", "ingress outbox quota source IP is invalid"},
       }) {
    EXPECT_EQ(ErrText(NewOutboxQuotaScope(b.sender, b.owner, b.ip)), b.want) << b.sender << " " << b.ip;
  }
}

TEST(OutboxModelTest, QuotaLimitsAtAndPastTheLimit) {
  OutboxQuota q = defaultOutboxQuota();
  q.MaxActiveEntries = 10;
  q.MaxSenderBytes = 100;
  const OutboxQuotaScope scope{Hex('1'), Hex('2'), Hex('3')};
  struct Case {
    const char* name;
    OutboxQuotaUsage usage;
    int64_t entries, bytes;
    OutboxQuotaScope scope;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ninth to tenth entry", {.ActiveEntries = 9}, 1, 5, scope, ""},
      {"eleventh entry", {.ActiveEntries = 10}, 1, 5, scope, "ingress outbox quota exceeded: global entry limit 10"},
      {"sender bytes fill exactly", {.SenderBytes = 60}, 1, 40, scope, ""},
      {"sender bytes one past",
       {.SenderBytes = 60},
       1,
       41,
       scope,
       "ingress outbox quota exceeded: sender byte limit 100"},
      {"empty scope skips principals", {.SenderBytes = 100}, 1, 41, {}, ""},
      {"shrinking replacement adds nothing", {.SenderBytes = 500}, 0, 0, scope, ""},
      {"negative growth refused", {}, 0, -1, scope, "ingress outbox quota exceeded: global byte limit 1073741824"},
      {"corrupt usage refused",
       {.TargetEntries = -1},
       1,
       1,
       scope,
       "ingress outbox quota exceeded: target entry limit 20000"},
      {"source ip bytes",
       {.SourceBytes = 134217728},
       1,
       1,
       scope,
       "ingress outbox quota exceeded: source IP byte limit 134217728"},
  };
  for (const Case& c : cases) {
    auto st = enforceOutboxQuota(q, c.entries, c.scope, c.usage, c.bytes);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.name;
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrIngressOutboxQuotaExceeded)) << c.name;
    }
  }
}

TEST(OutboxModelTest, RetryDelayCeilings) {
  ExponentialJitterOutboxRetry full;
  full.Jitter = [](Duration c) { return c; };
  const std::vector<std::pair<int64_t, Duration>> want = {{-3, 1s}, {0, 1s},  {1, 1s},  {2, 2s},   {3, 4s},
                                                          {4, 8s},  {5, 16s}, {6, 30s}, {60, 30s}, {INT64_MAX, 30s}};
  for (auto [attempt, ceiling] : want) EXPECT_EQ(full.Delay(attempt), ceiling) << attempt;

  ExponentialJitterOutboxRetry inverted;
  inverted.BaseDelay = 10s;
  inverted.MaxDelay = 5s;
  inverted.Jitter = [](Duration c) { return c; };
  for (int64_t a : {1, 2, 7}) EXPECT_EQ(inverted.Delay(a), 10s);

  ExponentialJitterOutboxRetry clamp;
  clamp.Jitter = [](Duration) { return -5s; };
  EXPECT_EQ(clamp.Delay(3), 0s);
  clamp.Jitter = [](Duration c) { return c + 1ns; };
  EXPECT_EQ(clamp.Delay(3), 4s);

  // The default jitter stays within its ceiling and falls back to half of it.
  for (int i = 0; i < 200; ++i) {
    Duration d = ExponentialJitterOutboxRetry{}.Delay(2);
    EXPECT_GE(d, 0s);
    EXPECT_LE(d, 2s);
  }
  EXPECT_EQ(cryptographicOutboxJitter(3ns, FailingRandom()), 1ns);
  EXPECT_EQ(cryptographicOutboxJitter(4s, FailingRandom()), 2s);
  EXPECT_EQ(cryptographicOutboxJitter(0s), 0s);
  EXPECT_EQ(cryptographicOutboxJitter(-1s), 0s);
  EXPECT_EQ(cryptographicOutboxJitter(1ns, FailingRandom()), 0ns);
}

OutboxEntry Leased() {
  OutboxEntry e = prepareOutboxEntry(Request(), Options()).value();
  e.State = OutboxState::kLeased;
  e.AttemptCount = 1;
  e.LeaseOwner = "worker-1";
  e.LeaseGeneration = 3;
  e.LeaseUntil = kNowTime + 30s;
  return e;
}

TEST(OutboxModelTest, ApplyFailureTransitions) {
  ExponentialJitterOutboxRetry policy;
  policy.Jitter = [](Duration c) { return c; };
  const OutboxTime at = kNowTime + 10s;

  OutboxEntry retry = applyOutboxFailure(Leased(), at, "target_unreachable", false, policy);
  EXPECT_EQ(retry.State, OutboxState::kPending);
  EXPECT_EQ(retry.NextAttemptAt, at + 1s);
  EXPECT_EQ(retry.LastErrorCode, "target_unreachable");
  EXPECT_EQ(retry.LeaseOwner, "");
  EXPECT_EQ(retry.LeaseUntil, OutboxTime{});
  EXPECT_EQ(retry.AttemptCount, 1);
  EXPECT_EQ(retry.LeaseGeneration, 3);
  EXPECT_EQ(retry.PayloadBytes, 2);
  EXPECT_EQ(retry.UpdatedAt, at);

  // A retry that would fall after the expiry is scheduled at the expiry.
  OutboxEntry late = Leased();
  late.ExpiresAt = at + 500ms;
  late = applyOutboxFailure(late, at, "x", false, policy);
  EXPECT_EQ(late.NextAttemptAt, at + 500ms);

  OutboxEntry dead = applyOutboxFailure(Leased(), at, "outbox_envelope_invalid", true, policy);
  EXPECT_EQ(dead.State, OutboxState::kDeadLetter);
  EXPECT_EQ(dead.Payload, "");
  EXPECT_EQ(dead.PayloadBytes, 0);
  EXPECT_EQ(dead.NextAttemptAt, OutboxTime{});
  EXPECT_EQ(dead.TerminalAt, at);
  EXPECT_EQ(dead.LastErrorCode, "outbox_envelope_invalid");

  OutboxEntry expired = Leased();
  expired.ExpiresAt = at;
  expired = applyOutboxFailure(expired, at, "outbox_envelope_invalid", true, policy);
  EXPECT_EQ(expired.State, OutboxState::kExpired);
  EXPECT_EQ(expired.LastErrorCode, "expired");
  EXPECT_EQ(expired.TerminalAt, at);
}

TEST(OutboxModelTest, LeaseMatchingAndChecks) {
  OutboxEntry e = Leased();
  auto lease = e.Lease();
  ASSERT_TRUE(lease) << ErrText(lease);
  EXPECT_EQ(*lease, (OutboxLease{Hex('a'), "mailbox", Hex('b'), "worker-1", 3}));
  // Matches up to, but not at, the lease's end millisecond.
  EXPECT_TRUE(outboxLeaseMatches(e, *lease, e.LeaseUntil - 1ms));
  EXPECT_FALSE(outboxLeaseMatches(e, *lease, e.LeaseUntil));
  OutboxLease older = *lease;
  older.Generation = 2;
  EXPECT_FALSE(outboxLeaseMatches(e, older, kNowTime));
  OutboxLease other = *lease;
  other.WorkerID = "worker-2";
  EXPECT_FALSE(outboxLeaseMatches(e, other, kNowTime));

  OutboxEntry pending = e;
  pending.State = OutboxState::kPending;
  EXPECT_TRUE(base::Is(pending.Lease().error(), ErrIngressOutboxLeaseLost));
  OutboxEntry unowned = e;
  unowned.LeaseGeneration = 0;
  EXPECT_FALSE(unowned.Lease());

  EXPECT_TRUE(validateOutboxLease(*lease));
  OutboxLease bad = *lease;
  bad.WorkerID = "has space";
  EXPECT_TRUE(base::Is(validateOutboxLease(bad).error(), ErrIngressOutboxLeaseLost));
  bad = *lease;
  bad.TargetType = "UPPER";
  EXPECT_EQ(validateOutboxLease(bad).error().Text(), "ingress outbox target type is invalid");

  struct Claim {
    std::string worker;
    Duration lease;
    int64_t limit;
    std::string want;
  };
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
    auto st = validateOutboxClaim(c.worker, c.lease, c.limit);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.worker.substr(0, 10) << " " << c.limit;
  }
  EXPECT_TRUE(validateOutboxFailure("target_unreachable"));
  EXPECT_EQ(validateOutboxFailure("Bad").error().Text(), "ingress outbox failure code is invalid");
  EXPECT_EQ(validateOutboxFailure("").error().Text(), "ingress outbox failure code is invalid");
}

TEST(OutboxModelTest, TimesAndStates) {
  EXPECT_EQ(normalizeOutboxTime(OutboxTime{}), OutboxTime{});
  EXPECT_EQ(normalizeOutboxTime(kNowTime + 999999ns), kNowTime);
  EXPECT_EQ(outboxTimeMillis(OutboxTime{}), 0);
  EXPECT_EQ(outboxTimeFromMillis(0), OutboxTime{});
  EXPECT_EQ(outboxTimeMillis(outboxTimeFromMillis(kNow)), kNow);
  for (auto s : {OutboxState::kPending, OutboxState::kLeased, OutboxState::kDelivered, OutboxState::kDeadLetter,
                 OutboxState::kExpired}) {
    EXPECT_EQ(outboxStateFromWire(outboxStateToWire(s)), s);
  }
  EXPECT_FALSE(outboxStateFromWire("Pending"));
  EXPECT_FALSE(Terminal(OutboxState::kPending));
  EXPECT_FALSE(Terminal(OutboxState::kLeased));
  EXPECT_TRUE(Terminal(OutboxState::kDelivered) && Terminal(OutboxState::kDeadLetter) &&
              Terminal(OutboxState::kExpired));
  EXPECT_EQ(OutboxPayloadHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qel::mesh::outbox
