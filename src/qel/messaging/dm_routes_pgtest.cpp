/*
 * Drives the direct-message routes against a database schema and checks each answer together with
 * the rows, events and push candidates it leaves behind. The fixture builds requests and hands
 * them straight to HandleDM, so no HTTP server takes part. A send stores its message through
 * DMStore, and the two doubles write in the same transaction and record their wake-ups after it
 * commits. Counting rows and wake-ups therefore tells a committed send from a refused one. One key
 * pair serves the whole process, so the tables are emptied before each test.
 */
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/messaging/dm_routes.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::messaging {
namespace {

using base::Context;
using base::http::Identity;
using base::http::kIdentityContextKey;
using base::http::Request;
using base::http::Response;
using testsupport::SchemaTest;

// The fixture's clock starts here and moves only when a test advances it, so creation and expiry
// times can be compared exactly.
constexpr int64_t kNow = 1'700'000'000'000;

// The event log as the hub wires it, reduced to what a writer uses: the
// event goes into relay_events through the writer's transaction, and the
// owner is woken once that transaction commits.
class TableEventLog : public RelayEventPublisher {
 public:
  // Runs inside the caller's transaction, so a rollback takes the event row away together with the
  // message.
  base::Status PublishRelayEvent(const Context& ctx, base::pg::Tx& tx, std::string_view owner, std::string_view kind,
                                 std::string_view scope, int64_t createdAt, std::string_view dataJSON) override {
    // A missing owner or kind counts as success: nothing is written, nobody is woken, and the
    // caller's transaction goes on.
    if (owner.empty() || kind.empty()) return base::Ok();
    // An empty string is not valid JSON, so empty data is written as {}; the jsonb cast would
    // otherwise fail the statement.
    QEL_CHECK(tx.Exec(ctx,
                      "INSERT INTO relay_events (owner_pub, kind, scope, data, created_at)"
                      " VALUES ($1, $2, $3, $4::jsonb, $5)",
                      {owner, kind, scope, dataJSON.empty() ? std::string_view("{}") : dataJSON, createdAt}));
    // The owner is copied into the callback because the view passed in may no longer be valid when
    // the commit runs it. The callback also keeps this, so the log must outlive the transaction.
    tx.AfterCommit([this, owner = std::string(owner)] { Notify(owner); });
    return base::Ok();
  }
  // Repeats are kept, so the length of the list is the number of wake-ups and a second one for the
  // same owner shows up in a comparison.
  void Notify(std::string_view owner) override {
    std::lock_guard lk(mu);
    notified.emplace_back(owner);
  }
  std::mutex mu;
  std::vector<std::string> notified;
};

// Queues every candidate into push_notify_outbox with the send's commit (as
// if every recipient had authorized this relay), or fails; the worker is
// woken once the transaction commits.
class TablePush : public PushCandidateEnqueuer {
 public:
  base::Result<bool> RouteAuthorized(const Context&, std::string_view) const override { return true; }
  base::Status QueueTx(base::pg::Tx& tx, int64_t expiresAtMs, const PushNotifyCandidate& candidate) const override {
    // Fails before the row is queued or the callback registered, so a refused candidate cannot
    // raise the wake count.
    if (!failWith.empty()) return base::Fail(failWith);
    // The same text is hashed and stored, so payload_hash belongs to the JSON as encoded here, not
    // to the form in which jsonb gives it back.
    std::string json = QEL_TRY(base::EncodeJSON(candidate));
    (void)tx.Queue(
        "INSERT INTO push_notify_outbox (owner_pub, dedupe_key, payload_hash, candidate, status,"
        " next_attempt_at, created_at, expires_at, updated_at)"
        " VALUES ($1, $2, $3, $4::jsonb, 'pending', $5, $5, $6, $5) ON CONFLICT DO NOTHING",
        {candidate.OwnerPub, candidate.DedupeKey, base::Sha256Hex(json), json, kNow, expiresAtMs});
    // Counts commits, not rows: when ON CONFLICT DO NOTHING drops the insert, the callback is
    // registered all the same.
    tx.AfterCommit([this] { ++wakes; });
    return base::Ok();
  }
  std::string failWith;
  // Mutable because QueueTx is const and its callback still has to count.
  mutable int wakes = 0;
};

// The second key's private half is left out, since it only ever receives here and signs nothing.
struct Keys {
  std::string pub, priv, otherPub;
};
// Generated on first use and then shared. Signer, caller and recipient must come from the same
// pair, or the signatures would not match the sender.
const Keys& keys() {
  static const Keys k = [] {
    auto pair = unsea::GenerateRandomPair();
    EXPECT_TRUE(pair);
    return Keys{pair->pub, pair->priv, pair->secondPub};
  }();
  return k;
}

// The signature is made last because it covers the fields set above it; changing one of those
// afterwards invalidates it. toPub is signed exactly as given, spaces included, so the send must
// carry the same text.
DMPayload SignedPayload(std::string_view toPub, std::string messageId, std::string ciphertext = "ct") {
  DMPayload p;
  p.Ciphertext = std::move(ciphertext);
  p.IV = "iv";
  p.Sender = "sender-block";
  p.Timestamp = 1700000000000;
  p.MessageId = std::move(messageId);
  p.SigAlg = std::string(kDMCiphertextSigAlg);
  auto id = unsea::SigningIdentity::Create(keys().pub, keys().priv);
  p.Signature = *id->Sign(kDMCiphertextSignatureDomain, DmCiphertextProjection(keys().pub, toPub, p));
  return p;
}

class DMRoutesPgTest : public SchemaTest {
 protected:
  // The tests count whole tables, so a leftover row would break them; the ASSERT ends the test if
  // the tables cannot be emptied.
  void SetUp() override {
    ASSERT_TRUE(pool().Exec(ctx_,
                            "TRUNCATE dm_messages, dm_ack_tombstones, message_envelope_conflicts, relay_events,"
                            " push_notify_outbox"));
  }

  // The caller travels as an Identity in the request context, while the mailbox owner is a
  // separate argument of HandleDM. The helpers below pass the same key for both.
  Request request(std::string method, std::string_view caller, std::string body = {}, std::string query = {}) {
    Request r;
    r.method = std::move(method);
    r.body = std::move(body);
    r.rawQuery = std::move(query);
    r.ctx = r.ctx.WithValue(kIdentityContextKey, Identity{std::string(caller)});
    return r;
  }
  // POST dm/messages by the first key.
  Response send(std::string_view toPub, const DMPayload& p) {
    // Taking response() right away presumes an immediate answer. A send that may park has to go
    // through HandleDM directly, as the waiting test does.
    return HandleDM(request("POST", keys().pub, *base::EncodeJSON(DMSendBody{std::string(toPub), p})), keys().pub,
                    std::vector<std::string>{"messages"}, deps_)
        .response();
  }
  // A request of the recipient (the second key) on its own mailbox.
  Response Mine(std::string method, std::vector<std::string> segments, std::string body = {}, std::string query = {}) {
    return HandleDM(request(std::move(method), keys().otherPub, std::move(body), std::move(query)), keys().otherPub,
                    segments, deps_)
        .response();
  }
  // Yields -1 when the query fails, so an expectation of zero rows cannot pass by accident.
  int64_t count(std::string_view sql) {
    auto rows = pool().Query(ctx_, sql);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? (*rows)[0].Int(0) : -1;
  }
  static boost::json::value parse(const std::string& body) { return *base::ParseJSONValue(body); }

  Context ctx_ = Context::Background();
  // Declared ahead of the stores because members are initialised in declaration order and both
  // stores are built from it.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  DMStore dms_{PoolPtr(), std::nullopt, DMStoreOptions{clock_, nullptr}};
  MessageAckStore acks_{PoolPtr(), clock_};
  TableEventLog events_;
  TablePush push_;
  // Holds plain pointers to the members above, so it comes last; a test can point it at another
  // store.
  DMRouteDeps deps_{&dms_, &acks_, &events_, &push_, {}};
};

// Sends one message twice, as a client retry would, and expects each side effect exactly once.
TEST_F(DMRoutesPgTest, SendIsStoredWithEventAndCandidateOnce) {
  const std::string to = keys().otherPub;
  const DMPayload m1 = SignedPayload(to, "m1");  // signatures are randomised: sign once
  Response first = send(to, m1);
  ASSERT_EQ(first.status, 200) << first.body;
  auto item = parse(first.body).at("item");
  const std::string id(item.at("id").as_string());
  // Compared as text, so the field order and the closing newline are part of what is checked.
  EXPECT_EQ(first.body, "{\"type\":\"ok\",\"item\":{\"id\":\"" + id + "\",\"messageId\":\"m1\",\"fromPub\":\"" +
                            keys().pub + "\",\"toPub\":\"" + to + "\",\"payload\":" + *base::EncodeJSON(m1) +
                            ",\"createdAt\":" + std::to_string(kNow) + "}}\n");

  // The retry must return the first item unchanged, with the same id, and add no row, event or
  // wake-up.
  Response second = send(to, m1);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(parse(second.body).at("item"), item);

  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM push_notify_outbox"), 1);
  EXPECT_EQ(events_.notified, std::vector<std::string>{to});
  EXPECT_EQ(push_.wakes, 1);

  auto ev = pool().Query(ctx_, "SELECT owner_pub, kind, scope, data::text, created_at FROM relay_events");
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->Size(), 1);
  EXPECT_EQ((*ev)[0].Text(0), to);
  EXPECT_EQ((*ev)[0].Text(1), "dm");
  EXPECT_EQ((*ev)[0].Text(2), keys().pub);
  auto data = parse(std::string((*ev)[0].Text(3)));
  // The event carries the item's ids and time but not its payload. Both sides are parsed first
  // because jsonb keeps neither key order nor spacing.
  EXPECT_EQ(data, parse("{\"id\":\"" + id + "\",\"messageId\":\"m1\",\"fromPub\":\"" + keys().pub + "\",\"toPub\":\"" +
                        to + "\",\"createdAt\":" + std::to_string(kNow) + "}"));
  EXPECT_EQ((*ev)[0].Int(4), kNow);

  auto cand = pool().Query(ctx_, "SELECT candidate::text, expires_at FROM push_notify_outbox");
  ASSERT_TRUE(cand);
  EXPECT_EQ(parse(std::string((*cand)[0].Text(0))),
            parse("{\"ownerPub\":\"" + to + "\",\"fromPub\":\"" + keys().pub +
                  "\",\"eventType\":\"dm_message\",\"dedupeKey\":\"dm_message:" + to + ":" + keys().pub +
                  ":m1\",\"messageId\":\"m1\"}"));
  // One day is 86,400,000 ms, so the candidate expires at 1,700,086,400,000.
  EXPECT_EQ((*cand)[0].Int(1), kNow + 24 * 3600 * 1000);
}

// A send to a recipient whose places are all taken parks; woken once a
// place frees, it stores the message as any send does. A parked send whose
// client goes stores nothing and hands its place on.
TEST_F(DMRoutesPgTest, SendWaitsParkedForItsPlaceInTheRecipientsLine) {
  using base::http::Reply;
  using base::http::WakeReason;
  const std::string to = keys().otherPub;
  std::vector<std::unique_ptr<MailboxSendTurn>> held;
  // The turns are taken straight from the store and never used to send, so the line is full while
  // the table stays empty. Each turn gives its place back when it is destroyed.
  for (int i = 0; i < kMailboxSendsInFlight; ++i) {
    held.push_back(std::make_unique<MailboxSendTurn>(*dms_.QueueSend("someone", to, SignedPayload(to, "x"))));
  }
  const auto post = [&](Request& r) { return HandleDM(r, keys().pub, std::vector<std::string>{"messages"}, deps_); };
  const auto body = [&](std::string id) { return *base::EncodeJSON(DMSendBody{to, SignedPayload(to, id)}); };

  // Posted before the other request, so it stands first in the line.
  Request gone = request("POST", keys().pub, body("gone"));
  Reply goneReply = post(gone);
  Request kept = request("POST", keys().pub, body("kept"));
  Reply keptReply = post(kept);
  ASSERT_EQ(goneReply.kind(), Reply::Kind::kPark);
  ASSERT_EQ(keptReply.kind(), Reply::Kind::kPark);
  base::http::Park goneWait = std::move(*goneReply.park());
  base::http::Park keptWait = std::move(*keptReply.park());
  int goneWakes = 0, keptWakes = 0;
  auto goneWatch = goneWait.watch([&] { ++goneWakes; });
  auto keptWatch = keptWait.watch([&] { ++keptWakes; });

  // Still waiting at its deadline: it parks again.
  Reply again = keptWait.then(kept, WakeReason::kTimeout);
  ASSERT_EQ(again.kind(), Reply::Kind::kPark);
  // The timeout produced a new Park, so the watch moves to that one before it replaces the old
  // continuation.
  keptWatch = again.park()->watch([&] { ++keptWakes; });
  keptWait = std::move(*again.park());

  // One freed place wakes one waiter, the first in line: gone is woken once and kept not at all.
  held.pop_back();
  EXPECT_EQ(goneWakes, 1);
  EXPECT_EQ(keptWakes, 0);
  goneWatch.reset();
  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // The place was already offered to this send when its client left. It has to be passed on, or
  // kept would go on waiting although a place is free.
  gone.ctx = cancelled;
  Reply goneAnswer = goneWait.then(gone, WakeReason::kCanceled);
  goneWait = {};  // the server drops the continuation once it ran
  EXPECT_EQ(goneAnswer.response().status, 503);
  EXPECT_EQ(keptWakes, 1);

  keptWatch.reset();
  // Runs the continuation by hand, as the server would after a wake-up, and this time expects a
  // final response instead of another park.
  Reply stored = keptWait.then(kept, WakeReason::kWoken);
  ASSERT_EQ(stored.kind(), Reply::Kind::kResponse);
  EXPECT_EQ(stored.response().status, 200) << stored.response().body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_messages WHERE message_id = 'kept'"), 1);
  // Counting the whole table shows that neither the cancelled send nor the held turns stored
  // anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_messages"), 1);
  EXPECT_EQ(events_.notified, std::vector<std::string>{to});

  keptWait = {};
  // With every turn given back, a fresh send must be answered without parking; a place lost by the
  // cancelled or the finished send could show here.
  held.clear();
  EXPECT_EQ(send(to, SignedPayload(to, "after")).status, 200);
}

TEST_F(DMRoutesPgTest, PreviewsReachTheCandidateButAreNotStored) {
  const std::string to = keys().otherPub;
  DMPayload p = SignedPayload(to, "call1");
  // The previews are added after signing and the send is still accepted, because the signed
  // projection does not cover them.
  p.PushPreview = PushPreview{};
  p.PushPreview->NotificationType = "call_invite";
  p.PushPreview->CallID = "c1";
  p.EncryptedPreview = EncryptedPreviewV1{1, std::string(22, 'x'), std::string(16, 'y'), "s"};
  Response r = send(to, p);
  ASSERT_EQ(r.status, 200) << r.body;
  // The capitalised word occurs in both pushPreview and encryptedPreview, so one search rules out
  // both keys in the answer.
  EXPECT_EQ(r.body.find("Preview"), std::string::npos) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_messages WHERE payload ? 'pushPreview' OR payload ? 'encryptedPreview'"), 0);
  auto cand = pool().Query(ctx_,
                           "SELECT candidate->>'eventType', candidate->'preview'->>'callId',"
                           " candidate->'encryptedPreview'->>'iv' FROM push_notify_outbox");
  ASSERT_TRUE(cand);
  // The notification type call_invite turns the event type from dm_message into call_invite_dm.
  EXPECT_EQ((*cand)[0].Text(0), "call_invite_dm");
  EXPECT_EQ((*cand)[0].Text(1), "c1");
  EXPECT_EQ((*cand)[0].Text(2), std::string(16, 'y'));
}

TEST_F(DMRoutesPgTest, RecipientWithSpacesIsSignedAsSentAndStoredTrimmed) {
  // Signature and send use the same spaced text, so the check passes. Trimming must come after it,
  // and must reach the stored row, the event's owner and the wake-up alike.
  const std::string spaced = " " + keys().otherPub + " ";
  Response r = send(spaced, SignedPayload(spaced, "m1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(std::string(parse(r.body).at("item").at("toPub").as_string()), keys().otherPub);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relay_events WHERE owner_pub = '" + keys().otherPub + "'"), 1);
  EXPECT_EQ(events_.notified, std::vector<std::string>{keys().otherPub});
}

TEST_F(DMRoutesPgTest, ConflictQuotaAndPushFailures) {
  const std::string to = keys().otherPub;
  ASSERT_EQ(send(to, SignedPayload(to, "m1")).status, 200);
  // Validly signed, so it is refused for reusing m1 with other content and not for its signature.
  Response conflict = send(to, SignedPayload(to, "m1", "other ciphertext"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, "{\"error\":\"message_id_conflict\"}\n");
  // The conflict record has to survive although the send that caused it is refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_envelope_conflicts WHERE scope = 'dm'"), 1);

  // A failing candidate fails the whole send: no row, no event.
  push_.failWith = "push candidate field exceeds its limit";
  Response failed = send(to, SignedPayload(to, "m2"));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "{\"error\":\"bad_request\",\"message\":\"push candidate field exceeds its limit\"}\n");
  push_.failWith.clear();
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relay_events"), 1);

  // A full mailbox is a retryable problem.
  DMStore small(PoolPtr(), config::DestinationMailboxQuota{0, 0, 0, 0, 1, 0}, DMStoreOptions{clock_, nullptr});
  // The mailbox already holds m1, which is enough for this quota to refuse m3. The store is local
  // to the test; deps_ needs no restoring because each test gets its own fixture.
  deps_.dms = &small;
  Response full = send(to, SignedPayload(to, "m3"));
  EXPECT_EQ(full.status, 429);
  // Given in seconds, it is the same wait as the 1000 ms in the body.
  EXPECT_EQ(full.headers.Get("Retry-After"), "1");
  EXPECT_EQ(full.headers.Get("Content-Type"), "application/problem+json; charset=utf-8");
  EXPECT_EQ(full.body,
            "{\"code\":\"mailbox_quota_exceeded\",\"message\":\"The destination mailbox is temporarily full.\","
            "\"retryAfterMs\":1000}\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_messages"), 1);
  // Of the four sends only the first committed, so the conflict, the failed candidate and the full
  // mailbox woke nobody.
  EXPECT_EQ(push_.wakes, 1);
  EXPECT_EQ(events_.notified.size(), 1u);
}

TEST_F(DMRoutesPgTest, ListingPagesAcrossOneMillisecond) {
  const std::string to = keys().otherPub;
  Response empty = Mine("GET", {"messages"});
  EXPECT_EQ(empty.body, "{\"type\":\"ok\",\"items\":null}\n");

  std::set<std::string> sent;
  for (int i = 0; i < 5; ++i) {  // one millisecond
    // An empty message id makes each send a row of its own instead of a retry, which gives five
    // rows with the same createdAt.
    sent.insert(std::string(parse(send(to, SignedPayload(to, "")).body).at("item").at("id").as_string()));
  }
  clock_->Advance(3);
  sent.insert(std::string(parse(send(to, SignedPayload(to, "")).body).at("item").at("id").as_string()));

  std::set<std::string> seen;
  std::string query = "limit=2";
  // Six messages at two per page make three full pages and a fourth with null items. The bound of
  // ten keeps a cursor that fails to advance from looping for ever.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = parse(Mine("GET", {"messages"}, {}, query).body);
    if (page.at("items").is_null()) {
      // An empty page still reports the time reached, so a client can go on polling from there.
      EXPECT_EQ(page.at("nextAfter").as_int64(), kNow + 3);
      break;
    }
    for (const auto& m : page.at("items").as_array()) {
      // The insert reports false for an id already seen, so overlapping pages fail here; a skipped
      // message shows in the comparison after the loop.
      EXPECT_TRUE(seen.insert(std::string(m.at("id").as_string())).second);
    }
    const auto& last = page.at("items").as_array().back();
    EXPECT_EQ(page.at("nextAfter").as_int64(), last.at("createdAt").as_int64());
    // The cursor adds the row id to the time. After the first page two of the five messages at
    // kNow are read, and continuing by time alone would skip the other three.
    query = "limit=2&after=" + std::string(page.at("nextCursor").as_string());
  }
  EXPECT_EQ(seen, sent);

  // The millisecond form still pages by milliseconds.
  auto later = parse(Mine("GET", {"messages"}, {}, "after=" + std::to_string(kNow)).body);
  // Asking for messages after kNow passes over all five of that millisecond and leaves the one
  // stored 3 ms later.
  ASSERT_EQ(later.at("items").as_array().size(), 1u);
  EXPECT_EQ(later.at("items").as_array()[0].at("createdAt").as_int64(), kNow + 3);

  // Brings the mailbox to 26 messages, so 20 results mean the default page size and 26 mean
  // everything was returned.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(send(to, SignedPayload(to, "")).status, 200);
  EXPECT_EQ(parse(Mine("GET", {"messages"}, {}, "limit=0").body).at("items").as_array().size(), 20u);
  EXPECT_EQ(parse(Mine("GET", {"messages"}, {}, "limit=500").body).at("items").as_array().size(), 26u);
  EXPECT_EQ(parse(Mine("GET", {"messages"}, {}, "limit=x").body).at("items").as_array().size(), 20u);
  // A limit beyond 32 bits is still a large limit.
  for (std::string big : {"limit=2147483648", "limit=4294967316", "limit=9223372036854775807"}) {
    // 4294967316 is 2^32 + 20: cut to 32 bits it would become 20 and return 20 messages instead of
    // 26. 2147483648 would turn negative in a signed 32-bit integer.
    EXPECT_EQ(parse(Mine("GET", {"messages"}, {}, big).body).at("items").as_array().size(), 26u) << big;
  }
}

TEST_F(DMRoutesPgTest, AcknowledgeDeleteAndResend) {
  const std::string to = keys().otherPub;
  const DMPayload pa = SignedPayload(to, "a");
  const std::string a = std::string(parse(send(to, pa).body).at("item").at("id").as_string());
  const std::string b = std::string(parse(send(to, SignedPayload(to, "b")).body).at("item").at("id").as_string());

  // The leading space is trimmed from the id before the lookup.
  EXPECT_EQ(Mine("GET", {"messages", " " + a}).body, "{\"type\":\"ok\",\"exists\":true}\n");
  // An id with a NUL is refused, not cut down to the id before it.
  for (std::string body :
       {"{\"ids\":[\"" + a + "\\u0000junk\"]}",
        "{\"ids\":[],\"messages\":[{\"fromPub\":\"" + keys().pub + "\",\"messageId\":\"a\\u0000x\"}]}"}) {
    Response refused = Mine("POST", {"acks"}, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.body,
              "{\"error\":\"bad_request\",\"message\":\"json: a string must not contain a NUL character\"}\n");
  }
  // The refused bodies must have had no partial effect: the message is still there and no
  // tombstone was written.
  EXPECT_EQ(Mine("GET", {"messages", a}).body, "{\"type\":\"ok\",\"exists\":true}\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_ack_tombstones"), 0);
  Response acked = Mine("POST", {"acks"},
                        "{\"ids\":[\"" + a + "\",\"" + a + "\"],\"messages\":[{\"fromPub\":\"" + keys().pub +
                            "\",\"messageId\":\"a\"},{\"fromPub\":\"" + keys().pub + "\",\"messageId\":\"a\"}]}");
  // The four entries are two distinct targets, one row id and one sender with message id, which
  // gives confirmed 2. Both name the same message, so count is 1.
  EXPECT_EQ(acked.body, "{\"type\":\"ok\",\"count\":1,\"confirmed\":2}\n");
  EXPECT_EQ(Mine("GET", {"messages", a}).body, "{\"type\":\"ok\",\"exists\":false}\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_ack_tombstones"), 1);

  // Re-sending the acknowledged message stores nothing; other content is a
  // conflict.
  Response again = send(to, pa);
  ASSERT_EQ(again.status, 200);
  // The row and its id are gone, so the answer carries the message id, a, in the id field.
  EXPECT_EQ(std::string(parse(again.body).at("item").at("id").as_string()), "a");
  // Only the tombstone is left to compare with, so it must keep enough to tell changed content
  // from a plain retry.
  EXPECT_EQ(send(to, SignedPayload(to, "a", "changed")).status, 409);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_messages"), 1);

  Response del = Mine("DELETE", {"messages", b});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"type\":\"ok\",\"message\":\"deleted\"}\n");
  Response gone = Mine("DELETE", {"messages", b});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"not_found\"}\n");
  // Deleting leaves a tombstone just as acknowledging does: one for a, one for b.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_ack_tombstones"), 2);
}

// A failing database is never the caller's fault and never an empty
// mailbox: 503 while it cannot be reached, 500 when it refuses a statement.
TEST_F(DMRoutesPgTest, StorageFailuresAnswer500Or503) {
  const std::string to = keys().otherPub;
  const DMPayload m1 = SignedPayload(to, "m1");
  // The payload is validly signed, so the send gets as far as the storage and does not stop at a
  // signature refusal.
  const std::string body = *base::EncodeJSON(DMSendBody{to, m1});
  const std::string unavailable = R"({"error":"service_unavailable","message":"database unavailable"})"
                                  "\n";
  const std::string internal = R"({"error":"internal_error"})"
                               "\n";
  struct Case {
    std::shared_ptr<base::pg::Pool> pool;
    int status;
    std::string body;
  };
  const Case cases[] = {{testsupport::ClosedPool(), 503, unavailable},
                        {testsupport::FailingSchemaPool(), 500, internal}};
  for (const auto& c : cases) {
    // Only the stores use the failing pool. The doubles and the counts after the loop stay with
    // the fixture, whose database works.
    DMStore dms(c.pool, std::nullopt, DMStoreOptions{clock_, nullptr});
    MessageAckStore acks(c.pool, clock_);
    const DMRouteDeps deps{&dms, &acks, &events_, &push_, {}};
    auto call = [&](std::string method, std::string_view caller, std::vector<std::string> segments,
                    std::string payload = {}) {
      return Response(
          HandleDM(request(std::move(method), caller, std::move(payload)), caller, segments, deps).response());
    };
    const Response responses[] = {
        call("POST", keys().pub, {"messages"}, body),          // send
        call("GET", to, {"messages"}),                         // listing
        call("GET", to, {"messages", "some-id"}),              // exists
        call("POST", to, {"acks"}, R"({"ids":["some-id"]})"),  // acknowledge
        call("DELETE", to, {"messages", "some-id"}),           // delete
    };
    for (const Response& r : responses) {
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM dm_messages"), 0);
  // Wake-ups are recorded after a commit, and no transaction committed here.
  EXPECT_TRUE(events_.notified.empty());
  EXPECT_EQ(push_.wakes, 0);
}

}  // namespace
}  // namespace qel::messaging
