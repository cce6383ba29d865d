#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel/base/random.hpp"
#include "qel/db/mailbox_usage_schema.hpp"
#include "qel/messaging/dm_store.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/pg_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::messaging {
namespace {

using base::Context;
using testsupport::SchemaTest;

constexpr int64_t kNow = 1'700'000'000'000;

DMPayload payload(std::string messageId, std::string ciphertext = "ct") {
  DMPayload p;
  p.Ciphertext = std::move(ciphertext);
  p.IV = "iv";
  p.Sender = "sender-block";
  p.Timestamp = 1234;
  p.MessageId = std::move(messageId);
  p.Signature = "sig";
  p.SigAlg = "alg";
  return p;
}

class DMStorePgTest : public SchemaTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool().Exec(ctx_, "TRUNCATE dm_messages, dm_ack_tombstones, message_envelope_conflicts"));
  }

  DMStore Store(std::optional<config::DestinationMailboxQuota> quota = {}) {
    return DMStore(PoolPtr(), quota, DMStoreOptions{clock_, nullptr});
  }
  int64_t count(std::string_view sql) {
    auto rows = pool().Query(ctx_, sql);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? (*rows)[0].Int(0) : -1;
  }
  int64_t RowCount() { return count("SELECT COUNT(*) FROM dm_messages"); }

  Context ctx_ = Context::Background();
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
};

TEST_F(DMStorePgTest, SameMessageIsStoredOnce) {
  DMStore dms = Store();
  // Counts the hook's work that was kept: a hook may also run in a
  // transaction that is then rolled back.
  int hooks = 0;
  auto hook = [&](base::pg::Tx& tx, const DMMessage&) {
    tx.AfterCommit([&] { ++hooks; });
    return base::Ok();
  };
  auto first = dms.send(ctx_, "S", "R", payload("m1"), {.afterInsert = hook});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->message->ID.size(), 16u);
  EXPECT_EQ(first->message->MessageID, "m1");
  EXPECT_EQ(first->message->CreatedAt, kNow);

  // Again, with spaces around keys and id: the same identity.
  clock_->Advance(5);
  DMPayload again = payload(" m1 ");
  auto second = dms.send(ctx_, " S", "R ", again, {.afterInsert = hook});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(*base::EncodeJSON(*second->message), *base::EncodeJSON(*first->message));
  // A different preview alone is the same message.
  DMPayload preview = payload("m1");
  preview.PushPreview = PushPreview{};
  preview.PushPreview->MessagePreview = "hi";
  auto third = dms.send(ctx_, "S", "R", preview, {.afterInsert = hook});
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->created);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(RowCount(), 1);

  auto row = pool().Query(ctx_, "SELECT owner_pub, to_pub, message_id, envelope_hash, payload_bytes FROM dm_messages");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].Text(0), "R");
  EXPECT_EQ((*row)[0].Text(1), "R");
  EXPECT_EQ((*row)[0].Text(2), "m1");
  EXPECT_EQ((*row)[0].Text(3), DmEnvelopeHash("S", "R", payload("m1")));
  EXPECT_EQ((*row)[0].Int(4), static_cast<int64_t>(base::EncodeJSON(payload("m1"))->size()));

  // The same id from another sender or to another recipient is another
  // identity; without an id every send is a new message.
  EXPECT_TRUE(dms.send(ctx_, "T", "R", payload("m1"))->created);
  EXPECT_TRUE(dms.send(ctx_, "S", "Q", payload("m1"))->created);
  EXPECT_TRUE(dms.send(ctx_, "S", "R", payload(""))->created);
  EXPECT_TRUE(dms.send(ctx_, "S", "R", payload(""))->created);
  EXPECT_EQ(RowCount(), 5);
}

TEST_F(DMStorePgTest, DifferentContentIsAConflict) {
  DMStore dms = Store();
  ASSERT_TRUE(dms.send(ctx_, "S", "R", payload("m1")));
  for (auto change : std::vector<void (*)(DMPayload&)>{
           [](DMPayload& p) { p.Ciphertext = "other"; }, [](DMPayload& p) { p.IV = "iv2"; },
           [](DMPayload& p) { p.Sender = "x"; }, [](DMPayload& p) { p.Timestamp = 1; },
           [](DMPayload& p) { p.Signature = "sig2"; }, [](DMPayload& p) { p.SigAlg = "alg2"; }}) {
    DMPayload p = payload("m1");
    change(p);
    auto r = dms.send(ctx_, "S", "R", p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrMessageIDConflict));
    EXPECT_EQ(r.error().Text(), "message_id_conflict");
  }
  EXPECT_EQ(RowCount(), 1);
  auto stored = pool().Query(ctx_, "SELECT payload->>'ciphertext' FROM dm_messages");
  EXPECT_EQ((*stored)[0].Text(0), "ct");

  auto conflicts = pool().Query(ctx_,
                                "SELECT scope, owner_pub, group_pub, from_pub, message_id, existing_hash,"
                                " incoming_hash, payload::text, detected_at FROM message_envelope_conflicts"
                                " ORDER BY id");
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->Size(), 6);
  DMPayload changed = payload("m1");
  changed.Ciphertext = "other";
  auto c = (*conflicts)[0];
  EXPECT_EQ(c.Text(0), "dm");
  EXPECT_EQ(c.Text(1), "R");
  EXPECT_EQ(c.Text(2), "");
  EXPECT_EQ(c.Text(3), "S");
  EXPECT_EQ(c.Text(4), "m1");
  EXPECT_EQ(c.Text(5), DmEnvelopeHash("S", "R", payload("m1")));
  EXPECT_EQ(c.Text(6), DmEnvelopeHash("S", "R", changed));
  EXPECT_EQ(c.Text(7), "{}");
  EXPECT_EQ(c.Int(8), kNow);

  // Inside a caller's transaction the conflict is reported, not an error,
  // and nothing is recorded: the caller decides.
  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx);
  bool ran = false;
  auto r = dms.send(ctx_, "S", "R", changed,
                    {.tx = &*tx, .beforeInsert = [&](base::pg::Tx&, std::string_view, const DMMessage&) {
                       ran = true;
                       return base::Ok();
                     }});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->message.has_value());
  EXPECT_FALSE(r->created);
  ASSERT_TRUE(r->conflict.has_value());
  EXPECT_EQ(*r->conflict, (DMEnvelopeConflictDiagnostic{"dm", "R", "S", "m1", DmEnvelopeHash("S", "R", payload("m1")),
                                                        DmEnvelopeHash("S", "R", changed)}));
  EXPECT_FALSE(ran);
}

TEST_F(DMStorePgTest, AcknowledgedIdentityStaysClosed) {
  DMStore dms = Store();
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO dm_ack_tombstones (owner_pub, from_pub, message_id, envelope_hash, acked_at)"
                          " VALUES ('R', 'S', 'm1', $1, 1), ('R', 'S', 'old', '', 1)",
                          {DmEnvelopeHash("S", "R", payload("m1"))}));
  clock_->Set(kNow + 77);
  auto same = dms.send(ctx_, "S", "R", payload("m1"));
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_FALSE(same->created);
  EXPECT_EQ(same->message->ID, "m1");
  EXPECT_EQ(same->message->MessageID, "m1");
  EXPECT_EQ(same->message->CreatedAt, kNow + 77);
  // A tombstone from before hashes were kept accepts any content.
  auto old = dms.send(ctx_, "S", "R", payload("old", "anything"));
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->created);

  auto other = dms.send(ctx_, "S", "R", payload("m1", "different"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrMessageIDConflict));
  EXPECT_EQ(RowCount(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_envelope_conflicts WHERE scope = 'dm_tombstone'"), 1);
}

TEST_F(DMStorePgTest, RefusedSendsLeaveNothing) {
  // An after-insert failure rolls the row back and is passed on.
  DMStore dms = Store();
  auto failed = dms.send(ctx_, "S", "R", payload("m1"),
                         {.afterInsert = [](base::pg::Tx&, const DMMessage&) { return base::Fail("hook broke"); }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "hook broke");
  EXPECT_EQ(RowCount(), 0);

  // The quota: one message per owner.
  DMStore small = Store(config::DestinationMailboxQuota{0, 0, 0, 0, 1, 0});
  ASSERT_TRUE(small.send(ctx_, "S", "R", payload("a")));
  auto full = small.send(ctx_, "S", "R", payload("b"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrDestinationMailboxQuotaExceeded));
  EXPECT_EQ(full.error().Text(), "destination mailbox quota exceeded: owner entry limit 1");
  // A duplicate is answered before the quota is consulted.
  auto dup = small.send(ctx_, "S", "R", payload("a"));
  ASSERT_TRUE(dup);
  EXPECT_FALSE(dup->created);
  EXPECT_EQ(RowCount(), 1);
}

// The database's own log: the cluster the tests run on writes it beside its
// socket (scripts/lib/pg.sh).
std::string DatabaseLogPath() {
  const std::string dsn = testsupport::TestClusterDSN();
  const size_t at = dsn.find("host=");
  if (at == std::string::npos) return {};
  const size_t end = dsn.find(' ', at);
  return dsn.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5) + "/server.log";
}

std::string ReadFrom(const std::string& path, std::streamoff from) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends the one call could not store (a recipient's first message, whose
// counters do not exist yet; an identity already held) rolled back with an
// error in the database's log each, 64 to 273 a load phase: a path taken on
// purpose now leaves none.
TEST_F(DMStorePgTest, SendsOffTheOneCallPathLeaveNoErrorInTheDatabaseLog) {
  const std::string log = DatabaseLogPath();
  std::error_code ec;
  const auto before = std::filesystem::file_size(log, ec);
  ASSERT_FALSE(ec) << "the test cluster's log " << log << ": " << ec.message();
  DMStore dms = Store(config::DestinationMailboxQuota{100, 1 << 20, 100, 1 << 20, 100, 1 << 20});
  int hooks = 0;
  auto hook = [&](base::pg::Tx& tx, const DMMessage&) {
    tx.AfterCommit([&] { ++hooks; });
    return base::Ok();
  };
  // Recipients new to this run: their counters do not exist yet, however
  // often the test runs on the database.
  const std::string run = base::RandomToken(*base::DefaultRandom(), 8).value();
  for (const std::string& to : {"first-R1-" + run, "first-R2-" + run, "first-R3-" + run}) {
    ASSERT_EQ(count("SELECT count(*) FROM mailbox_usage WHERE principal = '" + to + "'"), 0);
    auto sent = dms.send(ctx_, "S", to, payload("m-" + to), {.afterInsert = hook});
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_TRUE(sent->created);
    auto again = dms.send(ctx_, "S", to, payload("m-" + to), {.afterInsert = hook});
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_FALSE(again->created);
  }
  EXPECT_EQ(RowCount(), 3);
  EXPECT_EQ(hooks, 3);
  // An error of this database's own, logged after the sends: once it is in
  // the log, so is anything they made.
  ASSERT_FALSE(pool().Exec(ctx_, "SELECT 1 / 0 AS dm_store_log_marker"));
  std::string written;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    written = ReadFrom(log, static_cast<std::streamoff>(before));
    return written.find("dm_store_log_marker") != std::string::npos;
  }));
  auto pids = pool().Query(ctx_, "SELECT pid FROM pg_stat_activity WHERE datname = current_database()");
  ASSERT_TRUE(pids) << pids.error().Text();
  // Other test binaries share the cluster: the lines of this database's
  // connections are this test's.
  std::istringstream lines(written);
  int marker = 0;
  for (std::string line; std::getline(lines, line);) {
    bool ours = false;
    for (int i = 0; i < pids->Size(); ++i)
      ours |= line.find("[" + std::to_string((*pids)[i].Int(0)) + "]") != std::string::npos;
    if (!ours || line.find("ERROR:") == std::string::npos) continue;
    if (line.find("division by zero") != std::string::npos) {
      ++marker;
      continue;
    }
    ADD_FAILURE() << line;
  }
  EXPECT_EQ(marker, 1);
}

TEST_F(DMStorePgTest, ConcurrentSendsOfOneIdentity) {
  DMStore dms = Store();
  std::vector<std::future<base::Result<DMStore::SendResult>>> sends;
  for (int i = 0; i < 6; ++i) {
    sends.push_back(std::async(std::launch::async, [&] { return dms.send(ctx_, "S", "R", payload("m1")); }));
  }
  int created = 0;
  std::set<std::string> ids;
  for (auto& f : sends) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Text();
    created += r->created ? 1 : 0;
    ids.insert(r->message->ID);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(RowCount(), 1);
}

// A row of the same identity written by someone who took no identity lock
// lands between the read and the insert: the hook's work is rolled back and
// the send, made again, answers the stored row.
TEST_F(DMStorePgTest, RowWrittenAfterTheReadUndoesTheHookAndAnswersTheStoredRow) {
  ASSERT_TRUE(pool().Exec(ctx_, "CREATE TABLE IF NOT EXISTS dm_hook_probe (id TEXT)"));
  ASSERT_TRUE(pool().Exec(ctx_, "TRUNCATE dm_hook_probe"));
  DMStore dms = Store();
  int before = 0;
  DMStore::SendOptions opts;
  opts.beforeInsert = [&](base::pg::Tx& tx, std::string_view json, const DMMessage& m) -> base::Status {
    if (before++ > 0) return base::Ok();
    // The other writer charges another usage slot than the one this send
    // holds, so that it does not wait for the send.
    base::pg::Rows held;
    auto slot =
        QEL_TRY(tx.QueryRow(ctx_, "SELECT current_setting($1, true)::INTEGER", {db::kMailboxUsageSlotSetting}, held));
    auto other = QEL_TRY(pool().Acquire(ctx_));
    QEL_CHECK(other.Exec(ctx_, "SELECT set_config($1, $2, false)",
                         {db::kMailboxUsageSlotSetting, std::to_string((slot.Int(0) + 1) % db::kMailboxUsageSlots)}));
    QEL_CHECK(other.Exec(ctx_,
                         "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes,"
                         " message_id, created_at) VALUES ('other', $1, $2, $1, $3::jsonb, $4, $5, 1)",
                         {m.ToPub, m.FromPub, json, static_cast<int64_t>(json.size()), m.MessageID}));
    QEL_CHECK(other.Exec(ctx_, "SELECT set_config($1, '', false)", {db::kMailboxUsageSlotSetting}));
    return base::Ok();
  };
  opts.afterInsert = [&](base::pg::Tx& tx, const DMMessage& m) -> base::Status {
    QEL_CHECK(tx.Exec(ctx_, "INSERT INTO dm_hook_probe VALUES ($1)", {m.ID}));
    return base::Ok();
  };
  auto sent = dms.send(ctx_, "S", "R", payload("m1"), opts);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_FALSE(sent->created);
  EXPECT_EQ(sent->message->ID, "other");
  EXPECT_EQ(before, 1);
  EXPECT_EQ(count("SELECT count(*) FROM dm_hook_probe"), 0);
  EXPECT_EQ(RowCount(), 1);
}

// Sends to one recipient that wait on its mailbox counters hold at most
// kMailboxSendsInFlight database connections; the rest wait without one,
// and the pool keeps serving other requests.
TEST_F(DMStorePgTest, SendsWaitingOnOneMailboxLeaveConnectionsToOthers) {
  auto own =
      base::pg::Pool::Create(Dsn(), {.maxConns = kMailboxSendsInFlight + 1, .maxIdle = kMailboxSendsInFlight + 1});
  ASSERT_TRUE(own);
  DMStore dms(*own, std::nullopt, DMStoreOptions{clock_, nullptr});
  ASSERT_TRUE(dms.send(ctx_, "S", "R", payload("first")));
  auto holder = pool().Begin(ctx_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(ctx_, "SELECT 1 FROM mailbox_usage WHERE scope = 'owner' AND principal = 'R' FOR UPDATE"));

  constexpr int kSends = 3 * kMailboxSendsInFlight;
  std::vector<std::future<base::Result<DMStore::SendResult>>> sends;
  for (int i = 0; i < kSends; ++i) {
    sends.push_back(std::async(std::launch::async, [&, i] {
      return dms.send(ctx_, "S" + std::to_string(i), "R", payload("m" + std::to_string(i)));
    }));
  }
  const auto waitingOnLocks = [&] {
    return count(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
        " AND wait_event_type = 'Lock'");
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return waitingOnLocks() == kMailboxSendsInFlight; }));
  auto other = (*own)->Query(Context::Background().WithTimeout(std::chrono::seconds(60)), "SELECT 1");
  EXPECT_TRUE(other) << other.error().Text();
  EXPECT_EQ(waitingOnLocks(), kMailboxSendsInFlight);

  ASSERT_TRUE(holder->Commit(ctx_));
  for (auto& f : sends) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->created);
  }
  EXPECT_EQ(RowCount(), kSends + 1);
}

TEST_F(DMStorePgTest, PagingAcrossOneMillisecondLosesNothing) {
  DMStore dms = Store();
  std::set<std::string> sent;
  for (int i = 0; i < 5; ++i) sent.insert(dms.send(ctx_, "S", "R", payload(""))->message->ID);
  clock_->Advance(1);
  sent.insert(dms.send(ctx_, "S", "R", payload(""))->message->ID);
  ASSERT_TRUE(dms.send(ctx_, "S", "Other", payload("")));

  std::vector<std::string> seen;
  std::vector<DMMessage> page = *dms.ListPage(ctx_, " R ", 2);
  while (!page.empty()) {
    for (const auto& m : page) {
      EXPECT_EQ(m.ToPub, "R");
      seen.push_back(m.ID);
    }
    ASSERT_LE(seen.size(), 6u);
    page = *dms.ListAfter(ctx_, "R", DMListCursor{page.back().CreatedAt, page.back().ID}, 2);
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), sent);
  EXPECT_EQ(seen.size(), 6u);

  // The bare millisecond continues after every message of it.
  auto later = dms.ListAfter(ctx_, "R", DMListCursor{kNow, ""}, 0);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].CreatedAt, kNow + 1);
  EXPECT_EQ(dms.ListPage(ctx_, "R", 0)->size(), 6u);
  EXPECT_TRUE(dms.ListPage(ctx_, " ", 10)->empty());
}

TEST_F(DMStorePgTest, EventItemsAndExists) {
  DMStore dms = Store();
  auto mine = dms.send(ctx_, "S", "R", payload("m1"));
  auto theirs = dms.send(ctx_, "S", "Q", payload("m1"));
  ASSERT_TRUE(mine && theirs);

  auto items = dms.EventItems(ctx_, "R", {mine->message->ID, theirs->message->ID, "missing"});
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  const DMMessage& m = items->at(mine->message->ID);
  EXPECT_EQ(*base::EncodeJSON(m), *base::EncodeJSON(*mine->message));
  EXPECT_TRUE(dms.EventItems(ctx_, "R", {theirs->message->ID})->empty());

  EXPECT_TRUE(dms.Exists(ctx_, "R", mine->message->ID).value_or(false));
  EXPECT_FALSE(dms.Exists(ctx_, "Q", mine->message->ID).value_or(true));

  // findDMByMessageID also finds older rows that kept the id only in the
  // payload.
  ASSERT_TRUE(
      pool().Exec(ctx_,
                  "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, created_at)"
                  " VALUES ('legacy', 'R', 'S', 'R', '{\"ciphertext\":\"c\",\"iv\":\"i\",\"messageId\":\"m9\"}', 1)"));
  auto found = FindDMByMessageID(ctx_, pool(), "R", "S", " m9 ");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, "legacy");
  EXPECT_FALSE(FindDMByMessageID(ctx_, pool(), "R", "S", "")->has_value());
}

}  // namespace
}  // namespace qel::messaging
