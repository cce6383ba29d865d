#include "qel/mesh/outbox/transit_guard.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qel::mesh::outbox {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000'000;
const MeshTime kNowTime = FromUnixMilli(kNow);

std::string Hex(int n) { return fmt::format("{:064x}", n); }

MeshTransitAdmissionRequest Req(int peer, int target, int envelope, int64_t bytes = 1000) {
  return {Hex(peer), Hex(0x1000 + target), "dm", Hex(0x2000 + envelope), Hex(7), bytes, kNowTime + 1h};
}

std::string Code(const base::Result<MeshTransitAdmission>& r) {
  if (r) return r->cachedReceipt ? "receipt" : "lease";
  const auto* e = r.error().As<MeshTransitAdmissionError>();
  EXPECT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(r.error().Text(), e ? e->code : "");
  return e ? e->code : r.error().Text();
}

class TransitGuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  std::shared_ptr<MeshTransitGuard> guard_ = MeshTransitGuard::Create({}, clock_);
};

TEST_F(TransitGuardTest, RequestValidation) {
  struct Case {
    const char* name;
    std::function<void(MeshTransitAdmissionRequest&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ok", [](auto&) {}, "lease"},
      {"peer", [](auto& r) { r.peerNodeID = "x"; }, "transit_peer_invalid"},
      {"target", [](auto& r) { r.targetNodeID = std::string(64, 'A'); }, "transit_target_invalid"},
      {"envelope", [](auto& r) { r.envelopeID = ""; }, "transit_envelope_invalid"},
      {"wire hash", [](auto& r) { r.wireHash = Hex(1) + "0"; }, "transit_wire_hash_invalid"},
      {"exactly 1 MiB", [](auto& r) { r.payloadBytes = 1048576; }, "lease"},
      {"1 MiB plus one", [](auto& r) { r.payloadBytes = 1048577; }, "transit_payload_size_invalid"},
      {"empty", [](auto& r) { r.payloadBytes = 0; }, "transit_payload_size_invalid"},
      {"64-byte type", [](auto& r) { r.payloadType = std::string(64, 't'); }, "lease"},
      {"65-byte type", [](auto& r) { r.payloadType = std::string(65, 't'); }, "transit_payload_type_invalid"},
      {"blank type", [](auto& r) { r.payloadType = "   "; }, "transit_payload_type_invalid"},
      {"expires now", [](auto& r) { r.expiresAt = kNowTime + 999us; }, "transit_expired"},
      {"no expiry", [](auto& r) { r.expiresAt = {}; }, "transit_expired"},
      // Within the group size bound but beyond the 8 MiB byte burst.
      {"9 MB group operation",
       [](auto& r) {
         r.payloadType = "group_client_operation";
         r.payloadBytes = 9000000;
       },
       "transit_byte_quota_exceeded"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const int k = ++n;
    MeshTransitAdmissionRequest r = Req(k, k, k);
    c.change(r);
    auto res = guard_->Acquire(r, kNowTime);
    EXPECT_EQ(Code(res), c.want) << c.name;
    if (res) res->lease.Finish("r", true, kNowTime);
  }
  EXPECT_EQ(Req(1, 2, 3).String(), fmt::format("peer={} target={} type=dm bytes=1000", Hex(1), Hex(0x1002)));
}

TEST_F(TransitGuardTest, ReplayAnswers) {
  auto first = guard_->Acquire(Req(1, 1, 1), kNowTime);
  ASSERT_EQ(Code(first), "lease");
  // Another peer with the same envelope towards the same target.
  EXPECT_EQ(Code(guard_->Acquire(Req(2, 1, 1), kNowTime)), "transit_replay_in_flight");
  // Another target is another payload.
  EXPECT_EQ(Code(guard_->Acquire(Req(2, 2, 1), kNowTime)), "lease");

  first->lease.Finish("receipt-bytes", true, kNowTime);
  first->lease.Finish("", false, kNowTime);  // a second finish changes nothing
  EXPECT_EQ(guard_->ActiveGlobal(), 0);      // the other lease finished itself when it went out of scope
  auto repeat = guard_->Acquire(Req(2, 1, 1), kNowTime + 120s - 1ms);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->cachedReceipt, "receipt-bytes");
  EXPECT_TRUE(repeat->lease.Finished());
  // At most 120 s after the finish, then the payload is admitted afresh.
  EXPECT_EQ(Code(guard_->Acquire(Req(2, 1, 1), kNowTime + 120s)), "lease");

  // Never past the payload's own expiry.
  MeshTransitAdmissionRequest shortLived = Req(3, 3, 3);
  shortLived.expiresAt = kNowTime + 10s;
  auto lease = guard_->Acquire(shortLived, kNowTime);
  ASSERT_TRUE(lease);
  lease->lease.Finish("r", true, kNowTime);
  EXPECT_TRUE(guard_->Acquire(shortLived, kNowTime + 10s - 1ms)->cachedReceipt);
  EXPECT_EQ(Code(guard_->Acquire(shortLived, kNowTime + 10s)), "transit_expired");

  // A durable finish without receipt bytes leaves no entry.
  auto bare = guard_->Acquire(Req(4, 4, 4), kNowTime);
  ASSERT_TRUE(bare);
  bare->lease.Finish("", true, kNowTime);
  EXPECT_EQ(Code(guard_->Acquire(Req(4, 4, 4), kNowTime)), "lease");
}

TEST_F(TransitGuardTest, RateAndConcurrencyLimits) {
  // 40 requests from one peer to one target at one instant; the 41st is refused.
  for (int i = 0; i < 40; ++i) {
    auto r = guard_->Acquire(Req(1, 1, i), kNowTime);
    ASSERT_EQ(Code(r), "lease") << i;
    r->lease.Finish("r", true, kNowTime);
  }
  EXPECT_EQ(Code(guard_->Acquire(Req(1, 1, 100), kNowTime)), "transit_rate_limited");
  EXPECT_EQ(Code(guard_->Acquire(Req(1, 2, 100), kNowTime)), "lease");

  // Per peer: the fifth unfinished payload is refused.
  std::vector<MeshTransitLease> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(guard_->Acquire(Req(5, 10 + i, i), kNowTime)->lease));
  EXPECT_EQ(Code(guard_->Acquire(Req(5, 20, 9), kNowTime)), "transit_concurrency_limited");
  held.clear();
  // Per target: the ninth is refused.
  for (int i = 0; i < 8; ++i) held.push_back(std::move(guard_->Acquire(Req(20 + i, 30, i), kNowTime)->lease));
  EXPECT_EQ(Code(guard_->Acquire(Req(40, 30, 9), kNowTime)), "transit_concurrency_limited");
  EXPECT_EQ(guard_->ActiveGlobal(), 8);
  held.clear();
  EXPECT_EQ(guard_->ActiveGlobal(), 0);

  // A small replay table fills up.
  auto small = MeshTransitGuard::Create({.maxReplayEntries = 2}, clock_);
  auto a = small->Acquire(Req(1, 1, 1), kNowTime);
  auto b = small->Acquire(Req(1, 1, 2), kNowTime);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Code(small->Acquire(Req(1, 1, 3), kNowTime)), "transit_replay_capacity_exceeded");
}

TEST_F(TransitGuardTest, FailureCircuit) {
  for (int i = 0; i < 20; ++i) {
    auto r = guard_->Acquire(Req(1, i % 5, i), kNowTime + std::chrono::milliseconds(i));
    ASSERT_EQ(Code(r), "lease") << i;
    r->lease.Finish("", false, kNowTime + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(Code(guard_->Acquire(Req(1, 6, 50), kNowTime + 59s)), "transit_failure_rate_limited");
  EXPECT_EQ(Code(guard_->Acquire(Req(2, 6, 50), kNowTime + 59s)), "lease");
  // The window lasts 60 s from its first failure.
  EXPECT_EQ(Code(guard_->Acquire(Req(1, 6, 51), kNowTime + 60s)), "lease");
}

TEST_F(TransitGuardTest, LeaseFinishesOnEveryPath) {
  // An exception between admission and relay still ends the attempt.
  try {
    auto r = guard_->Acquire(Req(1, 1, 1), kNowTime);
    ASSERT_TRUE(r);
    throw std::runtime_error("relay failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(guard_->ActiveGlobal(), 0);
  EXPECT_EQ(Code(guard_->Acquire(Req(2, 1, 1), kNowTime)), "lease");  // not "in flight"

  // A moved lease is finished once, by its last owner.
  auto r = guard_->Acquire(Req(3, 3, 3), kNowTime);
  ASSERT_TRUE(r);
  MeshTransitLease moved = std::move(r->lease);
  EXPECT_TRUE(r->lease.Finished());
  EXPECT_EQ(guard_->ActiveGlobal(), 1);
  MeshTransitLease other = std::move(moved);
  other = MeshTransitLease();  // assigning over an unfinished lease finishes it
  EXPECT_EQ(guard_->ActiveGlobal(), 0);
  EXPECT_EQ(guard_->ReplayEntries(), 0u);

  // A lease outlives the guard's last other owner.
  auto lone = guard_->Acquire(Req(4, 4, 4), kNowTime);
  ASSERT_TRUE(lone);
  guard_.reset();
  lone->lease.Finish("r", true, kNowTime);
}

}  // namespace
}  // namespace qel::mesh::outbox
