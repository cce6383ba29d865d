/*
 * Drives the pacer on a fake clock, so that token waits and back-offs can be checked to the
 * millisecond. The fixture's small bucket, 2 tokens a second and 3 at most, runs dry after three
 * attempts. Tests feed Begin and End with built failures, then read Blocked, NextRelease and
 * Failing.
 */
#include "qel/mesh/outbox/outbox_target_pacer.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::outbox {
namespace {

using base::Error;
using namespace std::chrono_literals;

const std::string kB(64, 'b');
const std::string kC(64, 'c');

// The answer sits as the cause inside a delivery error, so the pacer has to find the status and
// the delay through the wrapping.
Error Answered(int status, std::chrono::nanoseconds retryAfter = {}) {
  transport::ForwardError fe;
  fe.code = status == 429 ? "rate_limited" : "destination_delivery_unavailable";
  fe.httpStatus = status;
  fe.retryAfter = retryAfter;
  return transport::OutboxDeliveryError{fe.code, false, fe.ToError()}.ToError();
}

// Carries no HTTP status, which sends End down its no-answer path.
Error Unanswered() {
  return transport::OutboxDeliveryError{
      "target_unreachable", false,
      transport::ForwardFailure(transport::ForwardClassification::kRetryable, "target_unreachable", "timeout")
          .ToError()}
      .ToError();
}

struct PacerTest : ::testing::Test {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  // Declared after clock, which its initializer uses. maxInFlight is left at 0 and so becomes 2.
  OutboxTargetPacer pacer{{.clock = clock, .rate = 2, .burst = 3}};

  bool Blocked(const std::string& target) {
    auto b = pacer.Blocked();
    return std::find(b.begin(), b.end(), target) != b.end();
  }
  // Does not look at Blocked first and takes no fake time, so repeated calls can push the bucket
  // into debt.
  void Attempt(const std::string& target, std::optional<Error> failure = std::nullopt) {
    pacer.Begin(target);
    pacer.End(target, failure);
  }
};

TEST_F(PacerTest, TokensPaceEachTargetAtItsBudget) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Blocked(kB)) << i;
    Attempt(kB);
  }
  EXPECT_TRUE(Blocked(kB));
  EXPECT_FALSE(Blocked(kC));  // another relay's bucket is its own
  // The bucket stands at 0, and one token at 2 a second takes 500 ms.
  EXPECT_EQ(pacer.NextRelease(), std::optional<std::chrono::steady_clock::duration>(500ms));
  clock->Advance(499);
  EXPECT_TRUE(Blocked(kB));
  clock->Advance(1);
  EXPECT_FALSE(Blocked(kB));
  EXPECT_EQ(pacer.NextRelease(), std::nullopt);

  // A 429 empties the bucket and holds the relay for what it asked.
  clock->Advance(10'000);
  // Ten seconds have refilled the bucket to 3. The 3 s hold outlasts the 500 ms the next token
  // needs, so the hold decides.
  Attempt(kB, Answered(429, 3s));
  EXPECT_TRUE(Blocked(kB));
  clock->Advance(2'999);
  EXPECT_TRUE(Blocked(kB));
  clock->Advance(1);
  EXPECT_FALSE(Blocked(kB));
}

TEST_F(PacerTest, ASilentRelayHoldsOneSlotAndBacksOff) {
  // Unproven: one attempt at a time.
  pacer.Begin(kB);
  EXPECT_TRUE(Blocked(kB));
  pacer.End(kB, std::nullopt);
  // Answering: up to the per-relay maximum.
  clock->Advance(10'000);
  pacer.Begin(kB);
  // One attempt runs and the cap is now 2, as the earlier delivery marked the relay as answering.
  EXPECT_FALSE(Blocked(kB));
  pacer.Begin(kB);
  EXPECT_TRUE(Blocked(kB));
  pacer.End(kB, std::nullopt);
  pacer.End(kB, std::nullopt);

  // No answer: 1 s, then 2 s, and back to one slot.
  clock->Advance(10'000);
  Attempt(kB, Unanswered());
  EXPECT_TRUE(Blocked(kB));
  clock->Advance(1'000);
  EXPECT_FALSE(Blocked(kB));
  Attempt(kB, Unanswered());
  clock->Advance(1'999);
  EXPECT_TRUE(Blocked(kB));
  clock->Advance(1);
  // The 2 s hold is over, but silence has put the cap back to 1, so a single attempt blocks the
  // relay again.
  pacer.Begin(kB);
  EXPECT_TRUE(Blocked(kB));
  pacer.End(kB, Unanswered());
  EXPECT_TRUE(Blocked(kB));
  pacer.Reachable(kB);  // another call reached it
  EXPECT_FALSE(Blocked(kB));
}

TEST_F(PacerTest, FailuresOfTheRowNotTheRelayHoldNothingBack) {
  const std::vector<std::pair<const char*, Error>> cases = {
      {"permanent", transport::OutboxDeliveryError{"outbox_envelope_invalid", true, std::nullopt}.ToError()},
      {"cancelled", Error(base::ErrCanceled)},
      {"answered 503 without a delay", Answered(503)},
  };
  // Ten seconds between cases refill the bucket, so a lack of tokens cannot be what blocks the
  // relay.
  for (const auto& [name, err] : cases) {
    clock->Advance(10'000);
    Attempt(kB, err);
    EXPECT_FALSE(Blocked(kB)) << name;
  }
}

// Failing: the last attempt that ended failed for the relay's sake; a
// refusal for load is the relay pacing us, and a row's own failure says
// nothing of the relay.
TEST_F(PacerTest, FailingRelaysAreThoseWhoseLastAttemptFailed) {
  const std::vector<std::pair<const char*, std::optional<Error>>> cases = {
      {"no answer", Unanswered()},
      {"answered 503", Answered(503)},
  };
  for (const auto& [name, err] : cases) {
    SCOPED_TRACE(name);
    clock->Advance(60'000);
    Attempt(kB, err);
    EXPECT_EQ(pacer.Failing(), std::vector<std::string>{kB});
    clock->Advance(60'000);
    // The minute before this lets the back-off run out; the 429 then clears the failing mark
    // although it empties the bucket.
    Attempt(kB, Answered(429));
    EXPECT_TRUE(pacer.Failing().empty());
    Attempt(kB, err);
    Attempt(kB, Error(base::ErrCanceled));  // says nothing: still failing
    EXPECT_EQ(pacer.Failing(), std::vector<std::string>{kB});
    clock->Advance(60'000);
    Attempt(kB, std::nullopt);
    EXPECT_TRUE(pacer.Failing().empty());
  }
  // Reachable clears the mark without any delivery.
  Attempt(kC, Unanswered());
  pacer.Reachable(kC);
  EXPECT_TRUE(pacer.Failing().empty());
}

TEST_F(PacerTest, TheSharedPeerBackOffIsConsulted) {
  auto health = std::make_shared<transport::MeshPeerBackoffTracker>();
  OutboxTargetPacer shared({.clock = clock, .peerBackoff = health});
  const MeshTime wall = base::FromUnixMilli(clock->NowMillis());
  // The failure goes into the shared tracker only, so the pacer under test has no entry of its own
  // for this relay.
  health->RecordFailure(kC, 7, Error("refused"), wall);
  auto blocked = shared.Blocked();
  EXPECT_EQ(blocked, std::vector<std::string>{kC});  // never attempted here, still left out
  EXPECT_EQ(shared.NextRelease(), std::optional<std::chrono::steady_clock::duration>(1s));
  clock->Advance(1'000);
  EXPECT_TRUE(shared.Blocked().empty());
  EXPECT_EQ(health->FailureCount(kC, 7), 1);  // consulted, not changed
  // A fresh failure is needed here because the first hold ended a second after it was recorded.
  health->RecordFailure(kC, 7, Error("refused"), base::FromUnixMilli(clock->NowMillis()));
  EXPECT_EQ(shared.Failing(), std::vector<std::string>{kC});
}

}  // namespace
}  // namespace qel::mesh::outbox
