/*
 * Checks the parts of the push outbox that need no database: candidate validation, the JSON text
 * of a candidate, the retry delays and the rule that decides whether an owner lets this relay
 * notify. The tests share ValidCandidate as a base and change one property at a time, so a failure
 * points to a single rule. The expected error texts and JSON are compared exactly, so rewording or
 * reordering them shows up here.
 */
#include "qel/messaging/push_outbox.hpp"

#include <gtest/gtest.h>

#include "qel/messaging/push_protocol.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::messaging {
namespace {

// Sets only the owner, event type and key, which is enough to pass validation. Optional fields
// stay empty, so the encoding test can show that they are left out.
PushNotifyCandidate ValidCandidate() {
  PushNotifyCandidate c;
  c.OwnerPub = "owner";
  c.EventType = "dm_message";
  c.DedupeKey = "dm:1";
  return c;
}

// Takes lengths, not contents, since validation is tested on sizes. For example, Preview(22, 16,
// 10) has 22 characters of ciphertext, an iv of 16 and a sender of 10.
EncryptedPreviewV1 Preview(size_t ciphertext, size_t iv, size_t sender, int64_t version = 1) {
  return EncryptedPreviewV1{version, std::string(ciphertext, 'c'), std::string(iv, 'i'), std::string(sender, 's')};
}

// The cases sit on both sides of each limit: an owner of 256 passes and 257 fails, ciphertext may
// run from 22 to 4096 characters, the iv must have exactly 16, and a sender of 191 passes while
// 192 fails.
TEST(PushCandidate, Validation) {
  struct Case {
    const char* name;
    std::function<void(PushNotifyCandidate&)> edit;
    std::string want;  // empty: valid
  };
  const std::string identity = "push candidate identity is required";
  const std::string limit = "push candidate field exceeds its limit";
  const std::string enc = "encrypted preview field is invalid";
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"blank owner", [](auto& c) { c.OwnerPub = " \t"; }, identity},
      {"blank dedupe", [](auto& c) { c.DedupeKey = ""; }, identity},
      {"owner 256", [](auto& c) { c.OwnerPub = std::string(256, 'o'); }, ""},
      {"owner 257", [](auto& c) { c.OwnerPub = std::string(257, 'o'); }, limit},
      {"dedupe 513", [](auto& c) { c.DedupeKey = std::string(513, 'd'); }, limit},
      {"event type 129", [](auto& c) { c.EventType = std::string(129, 'e'); }, limit},
      {"message id 129", [](auto& c) { c.MessageID = std::string(129, 'm'); }, limit},
      {"message id 128", [](auto& c) { c.MessageID = std::string(128, 'm'); }, ""},
      {"identity before limits",
       [](auto& c) {
         // Breaks two rules at once. The missing owner must be reported, so the identity check has
         // to run before the length checks.
         c.OwnerPub = "";
         c.EventType = std::string(200, 'e');
       },
       identity},
      {"ciphertext 22", [](auto& c) { c.EncryptedPreview = Preview(22, 16, 10); }, ""},
      {"ciphertext 4096", [](auto& c) { c.EncryptedPreview = Preview(4096, 16, 191); }, ""},
      {"ciphertext 21", [](auto& c) { c.EncryptedPreview = Preview(21, 16, 10); }, enc},
      {"ciphertext 4097", [](auto& c) { c.EncryptedPreview = Preview(4097, 16, 10); }, enc},
      {"iv 15", [](auto& c) { c.EncryptedPreview = Preview(22, 15, 10); }, enc},
      {"iv 17", [](auto& c) { c.EncryptedPreview = Preview(22, 17, 10); }, enc},
      {"sender 192", [](auto& c) { c.EncryptedPreview = Preview(22, 16, 192); }, enc},
      {"version 2", [](auto& c) { c.EncryptedPreview = Preview(22, 16, 10, 2); }, enc},
  };
  for (const auto& tc : cases) {
    PushNotifyCandidate c = ValidCandidate();
    tc.edit(c);
    auto st = ValidatePushCandidate(c);
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().Text(), tc.want) << tc.name;
    }
  }
}

TEST(PushCandidate, EncodingOrderOmissionsAndEscapes) {
  PushNotifyCandidate c = ValidCandidate();
  EXPECT_EQ(*base::EncodeJSON(c), R"({"ownerPub":"owner","eventType":"dm_message","dedupeKey":"dm:1"})");
  c.FromPub = "from";
  c.ConversationType = "dm";
  c.MessageID = "m<1>&";
  c.EncryptedPreview = Preview(22, 16, 1);
  c.Preview = PushPreview{};
  c.Preview->CallID = "call";
  c.Preview->CallExpiresAt = 5;
  // Members come in a fixed order, empty ones are left out, and "<", ">" and "&" are escaped. The
  // outbox hashes this text, so a change in encoding would also change the payload hashes.
  EXPECT_EQ(
      *base::EncodeJSON(c),
      R"({"ownerPub":"owner","fromPub":"from","eventType":"dm_message","dedupeKey":"dm:1",)"
      R"("conversationType":"dm","messageId":"m\u003c1\u003e\u0026",)"
      R"("encryptedPreview":{"version":1,"ciphertext":"cccccccccccccccccccccc","iv":"iiiiiiiiiiiiiiii","sender":"s"},)"
      R"("preview":{"callId":"call","callExpiresAt":5}})");
}

// The delay is 2 to the power of attempt minus one, in seconds, capped at 900. Attempt 10 gives
// 512, and attempt 11 would give 1024 and is cut to 900.
TEST(PushOutboxBackoff, Sequence) {
  const int64_t want[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900, 900};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(PushOutboxBackoff(static_cast<int64_t>(i) + 1), std::chrono::seconds(want[i])) << "attempt " << i + 1;
  }
  // Zero and negative attempts count as the first one. The million below checks that a huge count
  // ends at the cap and does not overflow while doubling.
  EXPECT_EQ(PushOutboxBackoff(0), std::chrono::seconds(1));
  EXPECT_EQ(PushOutboxBackoff(-5), std::chrono::seconds(1));
  EXPECT_EQ(PushOutboxBackoff(1'000'000), std::chrono::seconds(900));
}

// Starts from one route that passes, then changes one argument or switch per call, so each refusal
// has a single cause.
TEST(PushCandidateAuthorized, RouteAndGrantRules) {
  auto owner = *unsea::GenerateRandomPair();
  auto relay = *unsea::GenerateRandomPair();
  const int64_t now = 1'700'000'000'000;
  PushRouteV1 route;
  route.Version = 1;
  route.OwnerPub = owner.pub;
  route.NotificationKeyHash = "nkh";
  route.PushBaseURL = "https://push.example";
  route.PushServerPub = "push-pub";
  route.GlobalEnabled = true;
  RelayGrantV1 g;
  g.Version = 1;
  g.RelayBaseURL = "https://relay.example";
  g.RelayServerPub = relay.pub;
  g.PushBaseURL = route.PushBaseURL;
  g.PushServerPub = route.PushServerPub;
  g.OwnerPub = owner.pub;
  g.NotificationKeyHash = "nkh";
  // The narrowest valid grant: it holds at now and has expired one millisecond later.
  g.ExpiresAt = now + 1;
  g.Sig = *unsea::SignMessage(RelayGrantSignPayload(g), owner.priv);
  route.RelayGrants = {g};

  // Blanks and a newline around the keys are trimmed before the comparison.
  EXPECT_TRUE(PushCandidateAuthorized(" " + owner.pub + " ", " " + relay.pub + "\n", now, route));
  EXPECT_FALSE(PushCandidateAuthorized(owner.pub, relay.pub, now + 1, route));  // grant expired
  EXPECT_FALSE(PushCandidateAuthorized(owner.pub, owner.pub, now, route));      // another relay's key
  EXPECT_FALSE(PushCandidateAuthorized(owner.pub, "", now, route));
  EXPECT_FALSE(PushCandidateAuthorized("  ", relay.pub, now, route));
  EXPECT_FALSE(PushCandidateAuthorized(relay.pub, relay.pub, now, route));  // route of another owner
  PushRouteV1 off = route;
  off.GlobalEnabled = false;
  EXPECT_FALSE(PushCandidateAuthorized(owner.pub, relay.pub, now, off));
}

}  // namespace
}  // namespace qel::messaging
