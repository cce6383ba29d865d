/*
 * Checks what the message store does without a database: the text hashed for an envelope, key and
 * id formats, lenient reading of stored payloads, the JSON of a record, the checks before a send
 * and the line of waiting sends per recipient. Most cases start from one helper's valid payload
 * and change a member or two. The stores are built on a null pool, so a proper answer shows that
 * no connection was needed.
 */
#include "qel/messaging/dm_store.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace qel::messaging {
namespace {

// The expected texts below spell these values out, so a changed default breaks them. Signature,
// algorithm and previews stay unset and are therefore missing from those texts.
DMPayload payload(std::string ciphertext = "c") {
  DMPayload p;
  p.Ciphertext = std::move(ciphertext);
  p.IV = "i";
  p.Sender = "s";
  p.Timestamp = 5;
  p.MessageId = "m";
  return p;
}

TEST(DMStoreTest, EnvelopeHashEncoding) {
  // The documented example, byte for byte.
  EXPECT_EQ(DmEnvelopeHash("S", "R", payload()),
            base::Sha256Hex(R"({"scope":"dm","ownerPub":"R","fromPub":"S","toPub":"R","ciphertext":"c","iv":"i",)"
                            R"("sender":"s","timestamp":5,"messageId":"m"})"));
  // Keys and message id are trimmed; content is hashed as sent.
  DMPayload spaced = payload();
  spaced.MessageId = "  m\t";
  EXPECT_EQ(DmEnvelopeHash(" S ", "R\n", spaced), DmEnvelopeHash("S", "R", payload()));
  EXPECT_NE(DmEnvelopeHash("S", "R", payload(" c")), DmEnvelopeHash("S", "R", payload()));

  // Empty message id and content members are still written; signature and
  // algorithm only when set; negative timestamps keep their sign.
  DMPayload p;
  p.Timestamp = -7;
  p.Signature = "sig";
  EXPECT_EQ(DmEnvelopeHash("S", "R", p),
            base::Sha256Hex(R"({"scope":"dm","ownerPub":"R","fromPub":"S","toPub":"R","ciphertext":"","iv":"",)"
                            R"("sender":"","timestamp":-7,"messageId":"","signature":"sig"})"));

  // Escapes of the system's encoder.
  DMPayload esc = payload("<a&b>\"\\\n\x01\xe2\x80\xa8");
  EXPECT_EQ(DmEnvelopeHash("S", "R", esc),
            base::Sha256Hex(R"({"scope":"dm","ownerPub":"R","fromPub":"S","toPub":"R",)"
                            R"("ciphertext":"\u003ca\u0026b\u003e\"\\\n\u0001\u2028","iv":"i",)"
                            R"("sender":"s","timestamp":5,"messageId":"m"})"));

  // Previews never change the hash.
  DMPayload withPreviews = payload();
  withPreviews.EncryptedPreview = EncryptedPreviewV1{1, "x", "y", "z"};
  withPreviews.PushPreview = PushPreview{};
  withPreviews.PushPreview->NotificationType = "call_invite";
  EXPECT_EQ(DmEnvelopeHash("S", "R", withPreviews), DmEnvelopeHash("S", "R", payload()));

  // Every content member takes part.
  const std::string base = DmEnvelopeHash("S", "R", payload());
  // Each change starts from a fresh payload, so a member that dropped out of the hash can't hide
  // behind another. Signature and algorithm go from empty to set, which adds a member to the text.
  for (auto change :
       std::vector<void (*)(DMPayload&)>{[](DMPayload& q) { q.IV = "j"; }, [](DMPayload& q) { q.Sender = "t"; },
                                         [](DMPayload& q) { q.Timestamp = 6; }, [](DMPayload& q) { q.Signature = "x"; },
                                         [](DMPayload& q) { q.SigAlg = "x"; }}) {
    DMPayload q = payload();
    change(q);
    EXPECT_NE(DmEnvelopeHash("S", "R", q), base);
  }
}

TEST(DMStoreTest, LockKeyAndSilentMarker) {
  // The recipient comes before the sender, with byte 1f between the parts. A C++ hex escape
  // swallows all hex digits that follow it; R, S and m are none, so the literal needs no
  // splitting.
  EXPECT_EQ(DmMessageLockKey(" R ", "S", " m"), std::string("dm\x1fR\x1fS\x1fm"));

  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  EXPECT_TRUE(SuppressMessageNotification("qel.silent." + uuid));
  // The fourth id drops a hyphen but gains a final digit, so it still has 36 characters and a
  // length check alone would accept it.
  for (std::string_view id : {
           "qel.silent.123E4567-e89b-12d3-a456-426614174000",   // upper-case digit
           "qel.silent.123e4567-e89b-12d3-a456-42661417400",    // 35 characters
           "qel.silent.123e4567-e89b-12d3-a456-4266141740000",  // 37 characters
           "qel.silent.123e4567e89b-12d3-a456-4266141740000",   // hyphen missing
           "qel.silent.123e4567-e89b-12d3-a456-42661417400g",   // not hex
           "qel.Silent.123e4567-e89b-12d3-a456-426614174000",
           " qel.silent.123e4567-e89b-12d3-a456-426614174000",
           "",
       }) {
    EXPECT_FALSE(SuppressMessageNotification(id)) << id;
  }
}

TEST(DMStoreTest, StoredPayloadIsReadLeniently) {
  DMPayload p = ParseStoredDMPayload(
      R"({"iv": "i", "sender": 7, "timestamp": "5", "ciphertext": "c", "messageId": " m ", "extra": 1,)"
      R"( "encryptedPreview": {"version": "x"}, "pushPreview": {"callId": "k"}})");
  EXPECT_EQ(p.Ciphertext, "c");
  EXPECT_EQ(p.IV, "i");
  EXPECT_EQ(p.Sender, "");    // wrong type: empty
  EXPECT_EQ(p.Timestamp, 0);  // wrong type: zero
  EXPECT_EQ(p.MessageId, " m ");
  // A version of the wrong type drops this whole preview, while the push preview beside it is
  // kept.
  EXPECT_FALSE(p.EncryptedPreview.has_value());
  ASSERT_TRUE(p.PushPreview.has_value());
  EXPECT_EQ(p.PushPreview->CallID, "k");
  EXPECT_EQ(ParseStoredDMPayload("[1]").Ciphertext, "");
  EXPECT_EQ(ParseStoredDMPayload("not json").Ciphertext, "");
  // This is 2^53 + 1, which a double can't hold: read through one, it would end in 992.
  EXPECT_EQ(ParseStoredDMPayload(R"({"timestamp": 9007199254740993})").Timestamp, 9007199254740993);
}

TEST(DMStoreTest, MessageRecordJSON) {
  DMMessage m;
  m.ID = "id1";
  m.FromPub = "S";
  m.ToPub = "R";
  m.Payload = payload();
  m.Payload.MessageId = "";
  m.CreatedAt = 42;
  // The record leaves out its own empty messageId, while the payload writes its empty one.
  EXPECT_EQ(*base::EncodeJSON(m),
            R"({"id":"id1","fromPub":"S","toPub":"R","payload":{"ciphertext":"c","iv":"i","sender":"s",)"
            R"("timestamp":5,"messageId":""},"createdAt":42})");
  m.MessageID = "m";
  m.Payload.SigAlg = "alg";
  EXPECT_EQ(*base::EncodeJSON(m),
            R"({"id":"id1","messageId":"m","fromPub":"S","toPub":"R","payload":{"ciphertext":"c","iv":"i",)"
            R"("sender":"s","timestamp":5,"messageId":"","sigAlg":"alg"},"createdAt":42})");
}

TEST(DMStoreTest, SendChecksComeFirst) {
  // A send that got as far as the pool would answer "db not initialized", so each other error text
  // proves that its check ran earlier.
  DMStore noPool(nullptr);
  EXPECT_EQ(noPool.send(base::Context::Background(), " ", "R", payload()).error().Text(), "missing pub");
  EXPECT_EQ(noPool.send(base::Context::Background(), "S", "", payload()).error().Text(), "missing pub");
  EXPECT_EQ(noPool.send(base::Context::Background(), "S", " S ", payload()).error().Text(), "cannot_send_to_self");
  EXPECT_EQ(noPool.send(base::Context::Background(), "S", "R", payload(" ")).error().Text(), "invalid_payload");
  DMPayload noIV = payload();
  noIV.IV = "\t";
  EXPECT_EQ(noPool.send(base::Context::Background(), "S", "R", noIV).error().Text(), "invalid_payload");
  EXPECT_EQ(noPool.send(base::Context::Background(), "S", "R", payload()).error().Text(), "db not initialized");
  EXPECT_TRUE(noPool.ListPage(base::Context::Background(), "R", 10)->empty());
  // value_or(true) turns an error into a failed expectation, so this also checks that the call
  // succeeded.
  EXPECT_FALSE(noPool.Exists(base::Context::Background(), "R", "x").value_or(true));
  auto none = noPool.EventItems(base::Context::Background(), "R", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The recipient's line: kMailboxSendsInFlight places, the rest in arrival
// order; a turn that goes (before or after its place came) loses nobody's
// place, and a watch fires once, at once when the place is already there.
TEST(DMStoreTest, RecipientLineKeepsOrderAndPassesPlacesOn) {
  DMStore dms(nullptr);
  // Turns live on the heap so that a step can end one with reset() or pop_back(): destroying a
  // turn is what leaves the line.
  const auto queue = [&](std::string_view to = "R") {
    auto turn = dms.QueueSend("S", to, payload());
    EXPECT_TRUE(turn) << turn.error().Text();
    return std::make_unique<MailboxSendTurn>(std::move(*turn));
  };
  EXPECT_EQ(dms.QueueSend("S", " S ", payload()).error().Text(), "cannot_send_to_self");
  EXPECT_EQ(dms.QueueSend("S", "R", payload(" ")).error().Text(), "invalid_payload");

  std::vector<std::unique_ptr<MailboxSendTurn>> in;
  for (int i = 0; i < kMailboxSendsInFlight; ++i) {
    in.push_back(queue(" R "));  // one line per trimmed recipient
    EXPECT_TRUE(in.back()->Ready());
  }
  // Declarators of one statement are initialised from left to right, so the three arrive in this
  // order.
  auto first = queue(), second = queue(), third = queue();
  EXPECT_FALSE(first->Ready());
  EXPECT_TRUE(queue("Other")->Ready());

  int firstWakes = 0, secondWakes = 0, thirdWakes = 0;
  auto firstWatch = first->watch([&] { ++firstWakes; });
  auto secondWatch = second->watch([&] { ++secondWakes; });
  auto thirdWatch = third->watch([&] { ++thirdWakes; });

  second.reset();  // left while waiting
  // One place comes free for two waiting turns: first gets it and third has to go on waiting.
  in.pop_back();
  EXPECT_TRUE(first->Ready());
  EXPECT_EQ(firstWakes, 1);
  EXPECT_FALSE(third->Ready());
  EXPECT_EQ(secondWakes, 0);

  first.reset();  // left with its place unused: it passes on
  EXPECT_TRUE(third->Ready());
  EXPECT_EQ(thirdWakes, 1);
  EXPECT_EQ(firstWakes, 1);
  int late = 0;
  auto lateWatch = third->watch([&] { ++late; });
  EXPECT_EQ(late, 1);

  // A stopped watch is not called; a thread waiting for its place wakes.
  auto fourth = queue();
  int stopped = 0;
  auto fourthWatch = fourth->watch([&] { ++stopped; });
  fourthWatch.reset();
  // The thread may reach wait() before or after the place comes free, and it must return either
  // way. A lost wake would leave get() below hanging.
  auto waiting = std::async(std::launch::async, [&] { fourth->wait(); });
  // This is the second place taken back from the initial holders, so the test needs
  // kMailboxSendsInFlight to be at least 2.
  in.pop_back();
  waiting.get();
  EXPECT_TRUE(fourth->Ready());
  EXPECT_EQ(stopped, 0);
}

}  // namespace
}  // namespace qel::messaging
