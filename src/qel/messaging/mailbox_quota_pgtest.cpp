#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "qel/db/mailbox_usage_schema.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/friend_store.hpp"
#include "qel/messaging/mailbox_quota.hpp"
#include "qel/messaging/message_ack_store.hpp"
#include "support/db/schema_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::messaging {
namespace {

using base::Context;
using testsupport::SchemaTest;

constexpr int64_t kBig = 1'000'000'000'000;

DMPayload payload(const std::string& messageId, const std::string& text = "cipher") {
  DMPayload p;
  p.Ciphertext = text;
  p.IV = "iv";
  p.MessageId = messageId;
  return p;
}

// The n-th draw fills every byte with n.
class CountingRandom final : public base::RandomSource {
 public:
  explicit CountingRandom(int drawn = 0) : drawn_(drawn) {}
  base::Status Fill(std::span<uint8_t> out) const override {
    std::fill(out.begin(), out.end(), static_cast<uint8_t>(++drawn_));
    return base::Ok();
  }

 private:
  mutable std::atomic<int> drawn_;
};

// The message id of a store's n-th draw.
std::string DrawnID(int n) { return *base::RandomToken(CountingRandom(n - 1), kDMMessageIDBytes); }

// A friend-control key in its real form: 43 + "." + 43 characters.
std::string ControlKey(char c) { return std::string(43, c) + "." + std::string(43, c); }

// Outcome of a race: how many sends were stored, and every other answer.
struct RaceTally {
  int admitted = 0;
  std::map<std::string, int> refused;
};

// n concurrent sends through their own store (own pool, one connection each),
// all released at once by `go`.
RaceTally Race(const std::string& dsn, const config::DestinationMailboxQuota& quota, int n, const std::string& tag,
               const std::function<std::pair<std::string, std::string>(int)>& route,
               const std::function<void()>& go = nullptr) {
  auto pool = base::pg::Pool::Create(dsn, {.maxConns = n + 2, .maxIdle = n + 2});
  if (!pool) return {};
  DMStore store(*pool, quota);
  std::latch ready(n + 1);
  std::mutex mu;
  RaceTally tally;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const auto [from, to] = route(i);
      const Context ctx = Context::Background();
      // Connect before the start so that every sender is ready at once.
      (void)(*pool)->Ping(ctx);
      ready.arrive_and_wait();
      auto r = store.send(ctx, from, to, payload(tag + "-" + std::to_string(i)));
      std::lock_guard lock(mu);
      if (r) {
        ++tally.admitted;
      } else {
        ++tally.refused[r.error().Text()];
      }
    });
  }
  if (go) go();
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  (*pool)->Close();
  return tally;
}

class MailboxQuotaPgTest : public SchemaTest {
 protected:
  void SetUp() override {
    // TRUNCATE takes its rows back from the counters too.
    ASSERT_TRUE(pool().Exec(ctx_,
                            "TRUNCATE dm_messages, mesh_friend_controls, friend_incoming, friend_outgoing,"
                            " friend_receipts"));
    ExpectNoDrift();
  }

  // n messages from sender to owner, each with a stored size of bytes,
  // written without an admission.
  void InsertMessages(const std::string& owner, const std::string& sender, int n, int64_t bytes) {
    auto st = pool().Exec(ctx_,
                          "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes,"
                          " created_at) SELECT $1 || g, $2, $3, $2, '{}'::jsonb, $5, 1 FROM generate_series(1, $4) g",
                          {owner + "/" + sender + "/" + std::to_string(seq_++) + "/", owner, sender, n, bytes});
    ASSERT_TRUE(st) << st.error().Text();
  }

  // One message row with a stored size of bytes, written through db (a
  // transaction or the pool).
  base::Result<int64_t> InsertMessage(base::pg::Execer& db, const std::string& id, const std::string& owner,
                                      const std::string& sender, int64_t bytes) {
    return db.Exec(ctx_,
                   "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes, created_at)"
                   " VALUES ($1, $2, $3, $2, '{}'::jsonb, $4, 1)",
                   {id, owner, sender, bytes});
  }

  base::Status Admit(const MeshMailboxQuotaGuard& g, std::string_view owner, std::string_view sender, int64_t rows = 1,
                     int64_t bytes = 10) {
    auto tx = pool().Begin(ctx_);
    if (!tx) return base::Fail(tx.error());
    return g.AdmitTx(ctx_, &*tx, owner, sender, rows, bytes);
  }

  // The counters equal a full recount of the mailbox tables.
  void ExpectNoDrift() {
    auto drift = RecountMailboxUsage(ctx_, pool());
    ASSERT_TRUE(drift) << drift.error().Text();
    for (const auto& d : *drift) ADD_FAILURE() << d.scope << " " << d.principal << " " << d.entries << " " << d.bytes;
  }

  // Row versions of the slot table whose xmax is a multixact
  // (HEAP_XMAX_IS_MULTI), by place and transaction ids.
  std::set<std::string> SlotMultixacts() {
    EXPECT_TRUE(pool().Exec(ctx_, "CREATE EXTENSION IF NOT EXISTS pageinspect"));
    std::set<std::string> out;
    auto rows = pool().Query(ctx_,
                             "SELECT b || ':' || t.lp || ':' || t.t_xmin || ':' || t.t_xmax FROM generate_series(0,"
                             " pg_relation_size('mailbox_usage_slots') / current_setting('block_size')::INTEGER - 1)"
                             " AS b, LATERAL heap_page_items(get_raw_page('mailbox_usage_slots', b::INTEGER)) AS t"
                             " WHERE t.t_infomask & 4096 <> 0");
    EXPECT_TRUE(rows) << rows.error().Text();
    for (int i = 0; rows && i < rows->Size(); ++i) out.insert(std::string((*rows)[i].Text(0)));
    return out;
  }

  // Eventually exactly one session of this database waits on a lock.
  bool OneWaitsOnALock() {
    return testsupport::WaitUntil([&] {
      auto rows = pool().Query(ctx_,
                               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                               " AND datname = current_database()");
      return rows && (*rows)[0].Int(0) == 1;
    });
  }

  Context ctx_ = Context::Background();
  int seq_ = 0;
};

TEST_F(MailboxQuotaPgTest, UsageCountsEveryMailboxTable) {
  // A stored size wins; where it is 0 the size comes from the columns.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes,"
                          " created_at) VALUES ('d1', 'O', 'S', 'O', '{\"a\": 1}', 0, 1), ('d2', 'O', 'S', 'O',"
                          " '{}', 100, 1), ('d3', 'P', 'S', 'P', '{}', 5, 1)"));
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO friend_incoming (owner_pub, id, from_pub, from_epub, message, payload_bytes,"
                          " created_at) VALUES ('O', 'i1', 'S', 'ep', 'hello', 0, 1)"));
  // An outgoing request is charged to its owner as sender.
  ASSERT_TRUE(
      pool().Exec(ctx_,
                  "INSERT INTO friend_outgoing (owner_pub, id, to_pub, to_epub, self_epub, message, status,"
                  " payload_bytes, created_at, updated_at) VALUES ('S', 'o1', 'X', 'a', 'b', 'c', 'd', 0, 1, 1)"));
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO friend_receipts (owner_pub, id, from_pub, from_epub, request_id,"
                          " payload_bytes, created_at) VALUES ('O', 'r1', 'T', 'ep', 'req', 7, 1)"));
  // A friend control of 10 bytes ('{"k": "v"}'), from S's real-form key.
  const std::string fo = ControlKey('o'), fs = ControlKey('s');
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO mesh_friend_controls (owner_pub, kind, from_pub, message_id, envelope_id,"
                          " content_hash, content, content_bytes, created_at, expires_at, received_at)"
                          " VALUES ($1, 'friend_request', $2, 'm1', repeat('a', 64), repeat('b', 64),"
                          " '{\"k\": \"v\"}', 0, 1, 2, 1)",
                          {fo, fs}));

  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx);
  const int64_t d1 = 8;                      // octet_length('{"a": 1}')
  const int64_t i1 = 2 + 1 + 2 + 5;          // id + from_pub + from_epub + message
  const int64_t o1 = 2 + 1 + 1 + 1 + 1 + 1;  // id + to_pub + to_epub + self_epub + message + status
  const MeshMailboxQuotaUsage wantGlobal{7, d1 + 100 + 5 + i1 + o1 + 7 + 10};
  const MeshMailboxQuotaUsage wantOwner{4, d1 + 100 + i1 + 7};
  const MeshMailboxQuotaUsage wantSender{5, d1 + 100 + 5 + i1 + o1};
  auto global = LoadMeshMailboxGlobalUsage(ctx_, *tx);
  ASSERT_TRUE(global) << global.error().Text();
  EXPECT_EQ(global->entries, wantGlobal.entries);
  EXPECT_EQ(global->bytes, wantGlobal.bytes);
  auto owner = LoadMeshMailboxOwnerUsage(ctx_, *tx, "O");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->entries, wantOwner.entries);
  EXPECT_EQ(owner->bytes, wantOwner.bytes);
  auto sender = LoadMeshMailboxSenderUsage(ctx_, *tx, "S");
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->entries, wantSender.entries);
  EXPECT_EQ(sender->bytes, wantSender.bytes);
  auto nobody = LoadMeshMailboxOwnerUsage(ctx_, *tx, "nobody");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->entries, 0);
  EXPECT_EQ(nobody->bytes, 0);

  // The triggers counted the same, table by table.
  auto countedGlobal = CountedMailboxGlobalUsage(ctx_, *tx);
  ASSERT_TRUE(countedGlobal);
  EXPECT_EQ(countedGlobal->entries, wantGlobal.entries);
  EXPECT_EQ(countedGlobal->bytes, wantGlobal.bytes);
  auto countedOwner = CountedMailboxUsage(ctx_, *tx, "owner", "O");
  ASSERT_TRUE(countedOwner);
  EXPECT_EQ(countedOwner->entries, wantOwner.entries);
  EXPECT_EQ(countedOwner->bytes, wantOwner.bytes);
  auto countedSender = CountedMailboxUsage(ctx_, *tx, "sender", "S");
  ASSERT_TRUE(countedSender);
  EXPECT_EQ(countedSender->entries, wantSender.entries);
  EXPECT_EQ(countedSender->bytes, wantSender.bytes);
  auto countedControl = CountedMailboxUsage(ctx_, *tx, "sender", fs);
  ASSERT_TRUE(countedControl);
  EXPECT_EQ(countedControl->entries, 1);
  EXPECT_EQ(countedControl->bytes, 10);
  ExpectNoDrift();
}

TEST_F(MailboxQuotaPgTest, OwnerEntryLimitBoundary) {
  MeshMailboxQuotaGuard guard;  // owner entry limit 20000
  InsertMessages("O", "S1", 9999, 1);
  InsertMessages("O", "S2", 10000, 1);  // senders stay within their own 10000
  EXPECT_TRUE(Admit(guard, "O", "S3"));
  InsertMessages("O", "S3", 1, 1);
  auto st = Admit(guard, "O", "S3");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota exceeded: owner entry limit 20000");
  EXPECT_TRUE(st.error().Is(ErrDestinationMailboxQuotaExceeded));
  // Removing a row passes even at the limit.
  EXPECT_TRUE(Admit(guard, "O", "S3", -1, -1));
  // The sender scope: S2 is full.
  st = Admit(guard, "P", "S2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota exceeded: sender entry limit 10000");
  // Removing a row the owner does not have.
  st = Admit(guard, "nobody", "S3", -1, -1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota entry delta is invalid");
  ExpectNoDrift();
}

TEST_F(MailboxQuotaPgTest, GlobalRefusalComesFirst) {
  MeshMailboxQuotaGuard guard(config::DestinationMailboxQuota{2, 1000, 10, 1000, 1, 1000});
  InsertMessages("O", "S", 2, 1);
  auto st = Admit(guard, "O", "S");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota exceeded: global entry limit 2");

  MeshMailboxQuotaGuard bytes(config::DestinationMailboxQuota{10, 1000, 10, 1000, 10, 25});
  st = Admit(bytes, "O", "S", 1, 24);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota exceeded: owner byte limit 25");
  EXPECT_TRUE(Admit(bytes, "O", "S", 1, 23));
}

// Admissions of one owner serialise: the second one reads usage only after
// the first transaction, holding the owner's counter, has inserted and
// committed.
TEST_F(MailboxQuotaPgTest, AdmissionsSerialiseUntilCommit) {
  MeshMailboxQuotaGuard guard(config::DestinationMailboxQuota{10, 1000, 10, 1000, 1, 1000});
  auto first = pool().Begin(ctx_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(guard.AdmitTx(ctx_, &*first, "O", "S1", 1, 2));
  ASSERT_TRUE(InsertMessage(*first, "x1", "O", "S1", 2));

  auto second = std::async(std::launch::async, [&] { return Admit(guard, "O", "S2"); });
  ASSERT_TRUE(OneWaitsOnALock());
  ASSERT_TRUE(first->Commit(ctx_));
  auto st = second.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "destination mailbox quota exceeded: owner entry limit 1");
}

// No admission updates a slot row that it locked in a subtransaction from
// outside it: that leaves a multixact on the row, and the slot rows, which
// every admission charges, bloat under a steady load. Both ways are shown:
// the guard's usual admission (mesh deliveries, friend requests) and a
// client's send, charged in one call.
TEST_F(MailboxQuotaPgTest, AdmissionsLeaveNoMultixactOnTheSlots) {
  const auto multixacts = [&] { return SlotMultixacts(); };
  DMStore dms(PoolPtr());
  // The first send creates the counters, through the guard's way.
  ASSERT_TRUE(dms.send(ctx_, "MS", "MO", payload("first")));
  const std::set<std::string> before = multixacts();
  MeshMailboxQuotaGuard guard;
  for (int i = 0; i < 2; ++i) {
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(guard.AdmitTx(ctx_, &*tx, "MO", "MS2", 1, 2));
    base::pg::Rows held;
    auto credit = tx->QueryRow(ctx_, "SELECT current_setting($1, true)", {db::kMailboxUsageCreditSetting}, held);
    ASSERT_TRUE(credit) << credit.error().Text();
    EXPECT_EQ(credit->Text(0), "1 2") << "not the usual admission";
    ASSERT_TRUE(InsertMessage(*tx, "guarded-" + std::to_string(i), "MO", "MS2", 2));
    ASSERT_TRUE(tx->Commit(ctx_));
  }
  for (const char* id : {"second", "third"}) {
    auto sent = dms.send(ctx_, "MS", "MO", payload(id));
    ASSERT_TRUE(sent) << sent.error().Text();
  }
  for (const std::string& m : multixacts()) EXPECT_TRUE(before.contains(m)) << "new multixact " << m;
  ExpectNoDrift();
}

// The usual admission charges its slot ahead; whatever the transaction then
// writes, the relay-wide total at commit is what its rows add up to.
TEST_F(MailboxQuotaPgTest, SlotChargedAheadIsSquaredAtCommit) {
  InsertMessages("SQ", "old", 2, 40);
  MeshMailboxQuotaGuard guard;
  struct Case {
    const char* name;
    std::vector<int64_t> admitted;  // bytes of each admission of one row
    std::vector<int64_t> written;   // bytes of each row written
    bool deleteOne = false;         // also removes one earlier row
    bool admitInRolledBackSavepoint = false;
  };
  const Case cases[] = {
      {"as admitted", {10}, {10}},
      {"nothing written", {10}, {}},
      {"more bytes than admitted", {10}, {25}},
      {"two admissions, one statement each", {10, 30}, {10, 30}},
      {"a removal besides", {10}, {10}, true},
      {"admission undone by its savepoint", {10}, {10}, false, true},
  };
  int seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    if (c.admitInRolledBackSavepoint) {
      ASSERT_TRUE(tx->Exec(ctx_, "SAVEPOINT before_admission"));
    }
    for (int64_t bytes : c.admitted) ASSERT_TRUE(guard.AdmitTx(ctx_, &*tx, "SQ", "SQS", 1, bytes));
    if (c.admitInRolledBackSavepoint) {
      ASSERT_TRUE(tx->Exec(ctx_, "ROLLBACK TO SAVEPOINT before_admission"));
    }
    for (int64_t bytes : c.written) {
      ASSERT_TRUE(InsertMessage(*tx, "squared-" + std::to_string(seq++), "SQ", "SQS", bytes));
    }
    if (c.deleteOne) {
      ASSERT_TRUE(tx->Exec(ctx_,
                           "DELETE FROM dm_messages WHERE id = (SELECT min(id) FROM dm_messages"
                           " WHERE from_pub = 'old')"));
    }
    ASSERT_TRUE(tx->Commit(ctx_));
    ExpectNoDrift();
  }
}

// Rows written for the principals an admission holds are charged to their
// counters at once; only the others leave pending changes to be folded.
TEST_F(MailboxQuotaPgTest, AdmittedWritesLeaveNoPendingChanges) {
  MeshMailboxQuotaGuard guard;
  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(guard.AdmitTx(ctx_, &*tx, "PO", "PS", 1, 10));
  ASSERT_TRUE(tx->Exec(ctx_,
                       "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes, created_at)"
                       " VALUES ('held', 'PO', 'PS', 'PO', '{}', 10, 1), ('unheld', 'PO2', 'PS', 'PO2', '{}', 5, 1)"));
  ASSERT_TRUE(tx->Commit(ctx_));
  auto pending = pool().Query(ctx_,
                              "SELECT scope || ' ' || principal || ' ' || entries || ' ' || bytes"
                              " FROM mailbox_usage_pending ORDER BY 1");
  ASSERT_TRUE(pending) << pending.error().Text();
  ASSERT_EQ(pending->Size(), 1);
  EXPECT_EQ((*pending)[0].Text(0), "owner PO2 1 5");
  ExpectNoDrift();
}

// 32 senders race for the last 5 places of each scope: exactly 5 are
// stored, the rest refused with the scope's text. The earlier rows come
// either through admissions (spread over the slots) or written directly
// (all in one slot, over its share).
TEST_F(MailboxQuotaPgTest, LastPlacesUnderConcurrency) {
  constexpr int kFilled = 40, kRacers = 32;
  struct Case {
    const char* scope;
    config::DestinationMailboxQuota quota;
    std::function<std::pair<std::string, std::string>(int)> route;  // racer -> (from, to)
    std::function<std::pair<std::string, std::string>(int)> filler;
  };
  const auto each = [](const char* a, const char* b) {
    return [a, b](int i) { return std::pair{std::string(a) + std::to_string(i), std::string(b) + std::to_string(i)}; };
  };
  const Case cases[] = {
      {"global", {kFilled + 5, kBig, kBig, kBig, kBig, kBig}, each("S", "O"), each("FS", "FO")},
      {"owner",
       {kBig, kBig, kBig, kBig, kFilled + 5, kBig},
       [](int i) {
         return std::pair{"S" + std::to_string(i), std::string("O")};
       },
       [](int i) {
         return std::pair{"FS" + std::to_string(i), std::string("O")};
       }},
      {"sender",
       {kBig, kBig, kFilled + 5, kBig, kBig, kBig},
       [](int i) {
         return std::pair{std::string("S"), "O" + std::to_string(i)};
       },
       [](int i) {
         return std::pair{std::string("S"), "FO" + std::to_string(i)};
       }},
  };
  for (const Case& c : cases) {
    for (const bool directly : {false, true}) {
      SCOPED_TRACE(std::string(c.scope) + (directly ? ", filled directly" : ", filled through admissions"));
      ASSERT_TRUE(pool().Exec(ctx_, "TRUNCATE dm_messages"));
      if (directly) {
        for (int i = 0; i < kFilled; ++i) {
          auto [from, to] = c.filler(i);
          InsertMessages(to, from, 1, 10);
        }
      } else {
        DMStore filler(PoolPtr(), c.quota);
        for (int i = 0; i < kFilled; ++i) {
          auto [from, to] = c.filler(i);
          auto r = filler.send(ctx_, from, to, payload("fill-" + std::to_string(i)));
          ASSERT_TRUE(r) << r.error().Text();
        }
      }
      RaceTally t = Race(Dsn(), c.quota, kRacers, "race", c.route);
      EXPECT_EQ(t.admitted, 5);
      const std::string want =
          std::string("destination mailbox quota exceeded: ") + c.scope + " entry limit " + std::to_string(kFilled + 5);
      EXPECT_EQ(t.refused, (std::map<std::string, int>{{want, kRacers - 5}}));
      ExpectNoDrift();
    }
  }
}

// The same race between two processes, each with its own store and pool on
// the one database: 16 senders in a forked child, 16 here.
TEST_F(MailboxQuotaPgTest, LastPlacesAcrossTwoProcesses) {
  constexpr int kFilled = 30, kPerProcess = 16;
  const config::DestinationMailboxQuota quota{kFilled + 5, kBig, kBig, kBig, kBig, kBig};
  for (int i = 0; i < kFilled; ++i) InsertMessages("FO" + std::to_string(i), "FS" + std::to_string(i), 1, 10);
  const std::string want = "destination mailbox quota exceeded: global entry limit " + std::to_string(kFilled + 5);

  int start[2], result[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child touches nothing of the parent's connections and leaves
    // without running destructors.
    ::close(start[1]);
    ::close(result[0]);
    RaceTally t = Race(
        Dsn(), quota, kPerProcess, "child",
        [](int i) {
          return std::pair{"CS" + std::to_string(i), "CO" + std::to_string(i)};
        },
        [&] {
          char b;
          (void)!::read(start[0], &b, 1);
        });
    const int other = kPerProcess - t.admitted - (t.refused.contains(want) ? t.refused.at(want) : 0);
    const int out[2] = {t.admitted, other};
    (void)!::write(result[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(start[0]);
  ::close(result[1]);
  RaceTally t = Race(
      Dsn(), quota, kPerProcess, "parent",
      [](int i) {
        return std::pair{"PS" + std::to_string(i), "PO" + std::to_string(i)};
      },
      [&] { (void)!::write(start[1], "g", 1); });
  int fromChild[2] = {-1, -1};
  ASSERT_EQ(::read(result[0], fromChild, sizeof fromChild), static_cast<ssize_t>(sizeof fromChild));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(start[1]);
  ::close(result[0]);

  EXPECT_EQ(t.admitted + fromChild[0], 5);
  EXPECT_EQ(fromChild[1], 0) << "the child saw answers other than the refusal";
  const int refusedHere = t.refused.contains(want) ? t.refused.at(want) : 0;
  EXPECT_EQ(t.admitted + refusedHere, kPerProcess);
  ExpectNoDrift();
}

// A client's send is checked, charged and stored in one call. Where that
// call cannot store (no counter yet, its id taken, no room, a duplicate) it
// leaves nothing behind and the guard's own way decides, with its answers.
TEST_F(MailboxQuotaPgTest, ChargedSendsFallBackWithoutACharge) {
  DMStore dms(PoolPtr(), config::DestinationMailboxQuota{kBig, kBig, kBig, kBig, 3, kBig},
              DMStoreOptions{nullptr, std::make_shared<CountingRandom>()});
  // Principals of this test alone, without counters (the set-up left them
  // at zero): draw 1 goes unused, the guard's way stores draw 2.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mailbox_usage WHERE principal IN ('CS', 'CR')"));
  auto first = dms.send(ctx_, "CS", "CR", payload("a"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->message->ID, DrawnID(2));
  // Now the one call stores it, with its first draw.
  auto second = dms.send(ctx_, "CS", "CR", payload("b"));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->message->ID, DrawnID(3));
  ExpectNoDrift();

  // Draw 4 is taken by a row of others: that call stores nothing, the next
  // try stores draw 5.
  ASSERT_TRUE(InsertMessage(pool(), DrawnID(4), "X", "Y", 10));
  auto third = dms.send(ctx_, "CS", "CR", payload("c"));
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_TRUE(third->created);
  EXPECT_EQ(third->message->ID, DrawnID(5));
  ExpectNoDrift();

  // The owner's three places are taken: the guard refuses, with its text.
  auto full = dms.send(ctx_, "CS", "CR", payload("d"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "destination mailbox quota exceeded: owner entry limit 3");
  // A duplicate is answered as before, full or not.
  auto again = dms.send(ctx_, "CS", "CR", payload("b"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->message->ID, DrawnID(3));
  ExpectNoDrift();
  auto counted = CountedMailboxUsage(ctx_, pool(), "owner", "CR");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->entries, 3);
}

// Sends, duplicates, conflicts, acknowledgements into tombstones, friend
// requests and receipts with their updates and deletes, friend controls,
// retention deletes and a TRUNCATE, from 8 threads over shared owners and
// senders: the counters stay equal to a full recount.
TEST_F(MailboxQuotaPgTest, NoDriftAfterMixedRun) {
  auto own = base::pg::Pool::Create(Dsn(), {.maxConns = 12, .maxIdle = 12});
  ASSERT_TRUE(own);
  DMStore dms(*own);
  MessageAckStore acks(*own);
  FriendStore friends(*own);
  const std::vector<std::string> users = {"U0", "U1", "U2", "U3"};
  // Tombstones outlive the mailbox tables' TRUNCATE; a run again starts
  // without the last run's.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM dm_ack_tombstones WHERE owner_pub = ANY($1::TEXT[])", {"{U0,U1,U2,U3}"}));
  const std::string c1 = ControlKey('c'), c2 = ControlKey('d');
  std::atomic<int> failures{0};
  auto ok = [&](const auto& result, const std::string& what) {
    if (!result) {
      ++failures;
      ADD_FAILURE() << what << ": " << result.error().Text();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const Context ctx = Context::Background();
      for (int k = 0; k < 25; ++k) {
        const std::string& from = users[(t + k) % 4];
        const std::string& to = users[(t + k + 1) % 4];
        const std::string id = "m" + std::to_string(t) + "-" + std::to_string(k);
        ok(dms.send(ctx, from, to, payload(id)), "send");
        ok(dms.send(ctx, from, to, payload(id)), "duplicate");
        // A conflict, or a new row when retention took the first one
        // meanwhile (then the resend after the acknowledgement conflicts).
        auto okOrConflict = [&](const auto& r, const char* what) {
          if (!r && !r.error().Is(ErrMessageIDConflict)) ok(r, what);
        };
        okOrConflict(dms.send(ctx, from, to, payload(id, "other")), "conflict");
        if (k % 3 == 0) {
          ok(acks.AckDM(ctx, to, {}, {{from, id}}), "ack");
          okOrConflict(dms.send(ctx, from, to, payload(id)), "send after ack");
        }
        const std::string fid = "f" + std::to_string(t) + "-" + std::to_string(k);
        ok((*own)->Exec(ctx,
                        "INSERT INTO friend_incoming (owner_pub, id, from_pub, from_epub, message, created_at)"
                        " VALUES ($1, $2, $3, 'ep', 'hello', $4)",
                        {to, fid, from, k}),
           "incoming");
        ok((*own)->Exec(ctx,
                        "INSERT INTO friend_outgoing (owner_pub, id, to_pub, to_epub, self_epub, message, status,"
                        " created_at, updated_at) VALUES ($1, $2, $3, 'a', 'b', 'hello', 'pending', $4, $4)",
                        {from, fid, to, k}),
           "outgoing");
        ok((*own)->Exec(ctx,
                        "INSERT INTO friend_receipts (owner_pub, id, from_pub, from_epub, request_id, created_at)"
                        " VALUES ($1, $2, $3, 'ep', $2, $4)",
                        {from, fid, to, k}),
           "receipt");
        // A longer status: the computed size of the outgoing row grows.
        ok((*own)->Exec(ctx, "UPDATE friend_outgoing SET status = 'accepted' WHERE owner_pub = $1 AND id = $2",
                        {from, fid}),
           "accept");
        if (k % 2 == 0) {
          ok(friends.DeleteIncoming(ctx, to, fid), "delete incoming");
          ok(friends.DeleteReceipt(ctx, from, fid), "delete receipt");
        }
        ok((*own)->Exec(ctx,
                        "INSERT INTO mesh_friend_controls (owner_pub, kind, from_pub, message_id, envelope_id,"
                        " content_hash, content, content_bytes, created_at, expires_at, received_at)"
                        " VALUES ($1, 'friend_request', $2, $3, repeat('a', 64), repeat('b', 64), '{\"k\": 1}',"
                        " $4, $5, $6, $5)",
                        {t % 2 ? c1 : c2, t % 2 ? c2 : c1, fid, k % 2 ? 0 : 40, k, k + 1}),
           "control");
        if (k % 5 == 4) {
          // Retention: everything up to an age, across owners and senders.
          const int64_t upTo = k - 3;
          ok((*own)->Exec(ctx, "DELETE FROM dm_messages WHERE owner_pub = $1 AND created_at <= $2",
                          {users[t % 4], base::DefaultClock()->NowMillis()}),
             "retention of messages");
          for (const char* sql : {"DELETE FROM friend_incoming WHERE created_at <= $1",
                                  "DELETE FROM friend_outgoing WHERE updated_at <= $1",
                                  "DELETE FROM friend_receipts WHERE created_at <= $1",
                                  "DELETE FROM mesh_friend_controls WHERE expires_at <= $1 OR created_at <= $1"}) {
            ok((*own)->Exec(ctx, sql, {upTo}), sql);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ExpectNoDrift();
  ASSERT_TRUE(pool().Exec(ctx_, "TRUNCATE friend_outgoing"));
  ExpectNoDrift();
  (*own)->Close();
}

TEST_F(MailboxQuotaPgTest, RecountRepairsAndLogs) {
  InsertMessages("O", "S", 3, 10);
  InsertMessages("P", "S", 2, 10);
  // Counters knocked off: O too high, S too low, an owner that holds
  // nothing, and the relay total.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "INSERT INTO mailbox_usage_pending VALUES ('owner', 'O', 2, 0), ('sender', 'S', -1, -10),"
                          " ('owner', 'ghost', 4, 40)"));
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE mailbox_usage_slots SET bytes = bytes + 7 WHERE slot = 3"));

  testing::internal::CaptureStderr();
  auto drift = RecountMailboxUsage(ctx_, pool());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(drift) << drift.error().Text();
  EXPECT_EQ(*drift,
            (std::vector<MailboxUsageDrift>{
                {"owner", "O", -2, 0}, {"owner", "ghost", -4, -40}, {"sender", "S", 1, 10}, {"global", "", 0, -7}}));
  EXPECT_NE(log.find("QelServer mailbox usage recount: owner O was off by -2 entries and 0 bytes; repaired"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("QelServer mailbox usage recount: global total was off by 0 entries and -7 bytes; repaired"),
            std::string::npos)
      << log;
  ExpectNoDrift();
  // The slots hold the total evenly again.
  auto slots =
      pool().Query(ctx_, "SELECT min(entries), max(entries), sum(entries), sum(bytes) FROM mailbox_usage_slots");
  ASSERT_TRUE(slots);
  EXPECT_LE((*slots)[0].Int(1) - (*slots)[0].Int(0), 1);
  EXPECT_EQ((*slots)[0].Int(2), 5);
  EXPECT_EQ((*slots)[0].Int(3), 50);
}

// While another transaction holds every slot (as the exact path does), an
// admission waits for one slot and charges it; it takes the exact path only
// where exactness needs it: a slot over its share, or no slot with room.
// Neither way leaves a multixact on the slots.
TEST_F(MailboxQuotaPgTest, HeldSlotsAreWaitedForOneAtATime) {
  struct Case {
    const char* name;
    config::DestinationMailboxQuota quota;
    int stored;      // rows written without an admission before
    bool respread;   // the recount spreads them evenly again
    uint64_t exact;  // exact-path admissions of the waiting writer
    std::string refusal;
  };
  const Case cases[] = {
      {"slots busy", {}, 0, false, 0, ""},
      {"a slot over its share", {64, kBig, kBig, kBig, kBig, kBig}, 3, false, 1, ""},
      {"no slot with room",
       {32, kBig, kBig, kBig, kBig, kBig},
       32,
       true,
       1,
       "destination mailbox quota exceeded: global entry limit 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool().Exec(ctx_, "TRUNCATE dm_messages"));
    ExpectNoDrift();  // even slots at zero
    if (c.stored > 0) InsertMessages("HO", "HS", c.stored, 1);
    if (c.respread) ExpectNoDrift();
    MeshMailboxQuotaGuard guard(c.quota);
    const std::set<std::string> multixactsBefore = SlotMultixacts();

    auto holder = pool().Begin(ctx_);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Query(ctx_, "SELECT slot FROM mailbox_usage_slots ORDER BY slot FOR UPDATE"));
    const uint64_t exactBefore = MailboxExactAdmissions();
    auto waiter = std::async(std::launch::async, [&]() -> base::Status {
      auto tx = pool().Begin(ctx_);
      if (!tx) return base::Fail(tx.error());
      QEL_CHECK(guard.AdmitTx(ctx_, &*tx, "HO", "HW", 1, 5));
      QEL_CHECK(InsertMessage(*tx, "held-" + std::string(c.name), "HO", "HW", 5));
      return tx->Commit(ctx_);
    });
    ASSERT_TRUE(OneWaitsOnALock());
    ASSERT_TRUE(holder->Commit(ctx_));
    auto st = waiter.get();
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.refusal);
    }
    EXPECT_EQ(MailboxExactAdmissions() - exactBefore, c.exact);
    for (const std::string& m : SlotMultixacts()) EXPECT_TRUE(multixactsBefore.contains(m)) << "new multixact " << m;
    ExpectNoDrift();
  }
}

// One slot pushed far over its share by rows written without an admission
// (a restore), then 8 writers sending at once: the first admissions take
// the exact path and spread the slots again, the rest wait for one slot
// each, so the exact path runs no more often than there are writers, and
// no slot is left over its share.
TEST_F(MailboxQuotaPgTest, ExactPathRunsNoMoreThanOncePerWriter) {
  constexpr int kWriters = 8, kSends = 40;
  InsertMessages("RO", "RS", 5000, 10);  // default limits: a slot's share is 3125 entries
  auto own = base::pg::Pool::Create(Dsn(), {.maxConns = kWriters + 2, .maxIdle = kWriters + 2});
  ASSERT_TRUE(own);
  DMStore dms(*own);
  const uint64_t exactBefore = MailboxExactAdmissions();
  std::latch ready(kWriters);
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const Context ctx = Context::Background();
      (void)(*own)->Ping(ctx);
      ready.arrive_and_wait();
      for (int i = 0; i < kSends; ++i) {
        const std::string n = std::to_string(w);
        if (!dms.send(ctx, "WS" + n, "WO" + n, payload("w" + n + "-" + std::to_string(i)))) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  (*own)->Close();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(MailboxExactAdmissions() - exactBefore, 1u);
  EXPECT_LE(MailboxExactAdmissions() - exactBefore, static_cast<uint64_t>(kWriters));
  auto over = pool().Query(ctx_, "SELECT count(*) FROM mailbox_usage_slots WHERE entries > 3125");
  ASSERT_TRUE(over);
  EXPECT_EQ((*over)[0].Int(0), 0);
  ExpectNoDrift();
}

}  // namespace
}  // namespace qel::messaging
