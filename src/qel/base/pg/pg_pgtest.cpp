/*
 * Exercises the connection pool, reserved connections, transactions and retry routines against a
 * live PostgreSQL server. Tests that depend on which session is used build a private pool of one
 * connection, so that reuse, return and waiting show up as an equal backend pid or a timeout. What
 * the server is doing is read from its own views (pg_stat_activity, pg_locks,
 * pg_prepared_statements); the activity and lock views are queried over a separate pool, because
 * the connection under test may be busy or blocked. Most tests that write first create their own
 * table through CreateTable, whose names differ so that tests do not share rows.
 */
#include "qel/base/pg/pg.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/pg_fixture.hpp"
#include "support/wait_until.hpp"

namespace qel::base::pg {
namespace {

using namespace std::chrono_literals;
using testsupport::PgTest;

// The 30 seconds start at each call. A test that stores the result in ctx has one deadline for all
// its steps, while a direct Ctx() argument gets a fresh one; either way a lost lock or connection
// ends in an error and not in a hang.
Context Ctx() { return Context::Background().WithTimeout(30s); }

using testsupport::WaitUntil;

// The row only points into holder, so holder has to live until Int has read the value. A failed
// query is reported without ending the test and gives -1, which cannot be mistaken for a count; a
// NULL would read as 0.
int64_t QueryInt(Execer& db, std::string_view sql, const Params& params = {}) {
  Rows holder;
  auto row = db.QueryRow(Ctx(), sql, params, holder);
  EXPECT_TRUE(row) << sql << ": " << row.error().Text();
  return row ? row->Int(0) : -1;
}

// With maxIdle equal to maxConns a returned connection stays open, so tests can compare
// pg_backend_pid() before and after to tell reuse from a new connection.
std::shared_ptr<Pool> SmallPool(int max_conns) {
  auto p = Pool::Create(testsupport::TestDb().dsn, {.maxConns = max_conns, .maxIdle = max_conns});
  EXPECT_TRUE(p);
  return *p;
}

// Statements of this database's sessions running `sql` right now.
int64_t ActiveStatements(std::string_view sql) {
  // The text is compared whole, so this counting statement does not count itself: its own query
  // text still holds $1. It goes through the shared pool since a one-connection pool under test
  // has nothing free while its statement runs.
  return QueryInt(*testsupport::TestPool(),
                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
                  "AND query = $1",
                  {sql});
}

// Tables are dropped first so that the tests can run repeatedly.
void CreateTable(std::string_view name, std::string_view columns) {
  // The fatal assertions below return from this helper only. The calling test goes on, and then
  // fails at its first use of the table.
  auto& pool = *testsupport::TestPool();
  auto ctx = Ctx();
  ASSERT_TRUE(pool.Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", name)));
  ASSERT_TRUE(pool.Exec(ctx, fmt::format("CREATE TABLE {} ({})", name, columns)));
}

class PgStore : public PgTest {};

TEST_F(PgStore, ParametersNullsAndAffectedRows) {
  auto ctx = Ctx();
  Rows holder;
  // A quote, a statement end, a comment mark and a backslash would all change the SQL if the value
  // were pasted into it. Reading back the same bytes shows that it travelled apart from the
  // statement text.
  const std::string tricky = "h\xC3\xA9llo'; DROP TABLE x; --\\";
  // The parameters cover text, a negative integer beyond 32 bits, a boolean, an explicit NULL, an
  // empty optional (which also becomes NULL) and an unsigned integer. The casts tell the server
  // the type of each, as they are sent as text.
  auto row = pool().QueryRow(
      ctx, "SELECT $1::text, $2::bigint, $3::boolean, $4::text, $5::bigint, $6::bigint",
      {tricky, int64_t{-9007199254740991}, true, Param(), std::optional<int64_t>(), uint64_t{42}}, holder);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Columns(), 6);
  EXPECT_EQ(row->Text(0), tricky);
  EXPECT_EQ(row->Int(1), -9007199254740991);
  EXPECT_TRUE(row->Bool(2));
  EXPECT_TRUE(row->IsNull(3));
  EXPECT_EQ(row->OptText(3), std::nullopt);
  // Text gives "" for NULL as well as for an empty string, so a caller who must tell them apart
  // needs IsNull or OptText.
  EXPECT_EQ(row->Text(3), "");
  EXPECT_EQ(row->OptInt(4), std::nullopt);
  EXPECT_EQ(row->Int(5), 42);

  CreateTable("params_t", "id bigint PRIMARY KEY, v text");
  auto ins = pool().Exec(ctx, "INSERT INTO params_t (id, v) SELECT g, NULL FROM generate_series(1, 5) g");
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ(*ins, 5);
  auto upd = pool().Exec(ctx, "UPDATE params_t SET v = $1 WHERE id > $2", {"x", 2});
  ASSERT_TRUE(upd);
  // Ids run from 1 to 5 and the condition is id > 2, so rows 3, 4 and 5 change.
  EXPECT_EQ(*upd, 3);

  // No matching row is a successful statement for the server; QueryRow is what turns the empty
  // result into ErrNoRows.
  auto none = pool().QueryRow(ctx, "SELECT v FROM params_t WHERE id = $1", {99}, holder);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
  EXPECT_EQ(none.error().Text(), "sql: no rows in result set");
}

TEST_F(PgStore, TextParameterWithANulIsRefusedNotCut) {
  auto ctx = Ctx();
  CreateTable("nul_t", "id int PRIMARY KEY, v text");
  // The length is given because construction from a plain C string would stop at the NUL: 6 bytes
  // of "secret", 1 NUL and 4 of "tail" make 11.
  const std::string withNul("secret\0tail", 11);
  auto ins = pool().Exec(ctx, "INSERT INTO nul_t (id, v) VALUES ($1, $2)", {1, withNul});
  ASSERT_FALSE(ins);
  EXPECT_TRUE(Is(ins.error(), ErrTextParamNUL));
  // The refusal comes from the client and says nothing about the server, so it must not be sorted
  // as an outage.
  EXPECT_FALSE(IsDatabaseUnavailable(ins.error()));
  // A count of 0 rules out that the row went in with the value shortened to "secret".
  EXPECT_EQ(QueryInt(pool(), "SELECT count(*) FROM nul_t", {}), 0);
  // The same bytes as bytea are fine.
  ASSERT_TRUE(pool().Exec(ctx, "INSERT INTO nul_t (id, v) VALUES ($1, encode($2, 'hex'))", {2, Param::Bytes(withNul)}));
}

TEST_F(PgStore, ByteaRoundTrip) {
  auto ctx = Ctx();
  // Covers each byte value once, including NUL, quote and backslash and those that are not valid
  // UTF-8 on their own.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  CreateTable("bytea_t", "id int PRIMARY KEY, b bytea");
  ASSERT_TRUE(pool().Exec(ctx, "INSERT INTO bytea_t VALUES (1, $1), (2, $2)", {Param::Bytes(all), Param::Bytes("")}));
  auto rows = pool().Query(ctx, "SELECT b, length(b), b = decode('00ff', 'hex') FROM bytea_t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Size(), 2);
  EXPECT_EQ((*rows)[0].Bytes(0), all);
  EXPECT_EQ((*rows)[0].Int(1), 256);
  EXPECT_EQ((*rows)[1].Bytes(0), "");
  // An empty bytea and NULL both have no bytes to show; only IsNull separates them, so the empty
  // parameter must not arrive as NULL.
  EXPECT_FALSE((*rows)[1].IsNull(0));
  // The explicit length 2 keeps the leading zero byte from ending the string. get_byte counts from
  // 0, so index 1 is 0xff, which is 255.
  EXPECT_EQ(QueryInt(pool(), "SELECT get_byte($1, 1)", {Param::Bytes(std::string_view("\x00\xff", 2))}), 255);
}

TEST_F(PgStore, ServerErrorsCarrySqlstateConstraintAndMessage) {
  auto ctx = Ctx();
  CreateTable("uv_t", "id bigint PRIMARY KEY, name text CONSTRAINT uv_t_name_key UNIQUE");
  ASSERT_TRUE(pool().Exec(ctx, "INSERT INTO uv_t VALUES (1, 'a')"));
  // Id 2 is new, so only the named constraint on the name column can fail, and the constraint name
  // in the checks below is certain.
  auto dup = pool().Exec(ctx, "INSERT INTO uv_t VALUES (2, 'a')");
  ASSERT_FALSE(dup);
  // Wrapping puts its text in front of the message but keeps the typed detail reachable, so
  // callers can still branch on SQLSTATE and constraint after adding context.
  Error err = dup.error().Wrap("insert name");
  EXPECT_EQ(err.Text(),
            "insert name: ERROR: duplicate key value violates unique constraint \"uv_t_name_key\" (SQLSTATE 23505)");
  EXPECT_EQ(SqlState(err), "23505");
  EXPECT_EQ(ConstraintName(err), "uv_t_name_key");
  const auto* d = err.As<DbErrorDetail>();
  ASSERT_NE(d, nullptr);
  // The detail holds the bare primary message; severity and SQLSTATE are added only in the error's
  // text.
  EXPECT_EQ(d->message, "duplicate key value violates unique constraint \"uv_t_name_key\"");

  // A raised exception keeps its own SQLSTATE and message.
  auto raised = pool().Exec(ctx, "DO $$BEGIN RAISE EXCEPTION 'schema is newer' USING ERRCODE = '55000'; END$$");
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().Text(), "ERROR: schema is newer (SQLSTATE 55000)");
  EXPECT_EQ(ConstraintName(raised.error()), "");
  // The session is still usable after errors.
  EXPECT_EQ(QueryInt(pool(), "SELECT count(*) FROM uv_t"), 1);
}

TEST_F(PgStore, TransactionsRollBackUnlessCommitted) {
  auto ctx = Ctx();
  CreateTable("tx_t", "id int PRIMARY KEY");
  {
    auto tx = pool().Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO tx_t VALUES (1)"));
  }
  // The transaction left its scope with neither Commit nor Rollback, so its destructor had to undo
  // the insert before this count.
  EXPECT_EQ(QueryInt(pool(), "SELECT count(*) FROM tx_t"), 0);

  auto tx2 = pool().Begin(ctx);
  ASSERT_TRUE(tx2);
  ASSERT_TRUE(tx2->Exec(ctx, "INSERT INTO tx_t VALUES (2)"));
  ASSERT_TRUE(tx2->Commit(ctx));
  EXPECT_TRUE(Is(tx2->Rollback().error(), ErrTxDone));
  EXPECT_TRUE(Is(tx2->Exec(ctx, "SELECT 1").error(), ErrTxDone));
  EXPECT_TRUE(Is(tx2->Commit(ctx).error(), ErrTxDone));

  auto tx3 = pool().Begin(ctx);
  ASSERT_TRUE(tx3);
  ASSERT_TRUE(tx3->Exec(ctx, "INSERT INTO tx_t VALUES (3)"));
  ASSERT_TRUE(tx3->Rollback());
  EXPECT_EQ(tx3->Commit(ctx).error().Text(), "sql: transaction has already been committed or rolled back");

  // COMMIT after a failed statement is a rollback, not a success.
  auto tx4 = pool().Begin(ctx);
  ASSERT_TRUE(tx4);
  ASSERT_TRUE(tx4->Exec(ctx, "INSERT INTO tx_t VALUES (4)"));
  // Id 2 was committed by tx2, so this is a duplicate key. It aborts the whole transaction, and
  // the insert of 4 that had succeeded is lost with it.
  EXPECT_FALSE(tx4->Exec(ctx, "INSERT INTO tx_t VALUES (2)"));
  auto c4 = tx4->Commit(ctx);
  ASSERT_FALSE(c4);
  EXPECT_TRUE(Is(c4.error(), ErrTxCommitRollback));

  // InTx commits on success and rolls back on the function's error.
  ASSERT_TRUE(pool().InTx(ctx, {}, [&](Tx& tx) -> Status {
    QEL_CHECK(tx.Exec(ctx, "INSERT INTO tx_t VALUES (5)"));
    return Ok();
  }));
  auto failed = pool().InTx(ctx, {}, [&](Tx& tx) -> Status {
    QEL_CHECK(tx.Exec(ctx, "INSERT INTO tx_t VALUES (6)"));
    return Fail("stop here");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "stop here");
  // Only tx2 and the first InTx committed, leaving ids 2 and 5, sum 7. Ids 1, 3, 4 and 6 were each
  // rolled back in a different way; one that stayed would raise the sum.
  EXPECT_EQ(QueryInt(pool(), "SELECT coalesce(sum(id), 0) FROM tx_t"), 2 + 5);
}

TEST_F(PgStore, IsolationAndReadOnlyOptions) {
  auto ctx = Ctx();
  struct Case {
    Isolation iso;
    std::string want;
  };
  // Default sends no level of its own choosing to compare with, so its expected value relies on
  // the server's default being read committed. Each case is also opened read-only.
  for (const auto& c :
       {Case{Isolation::Default, "read committed"}, Case{Isolation::ReadCommitted, "read committed"},
        Case{Isolation::RepeatableRead, "repeatable read"}, Case{Isolation::Serializable, "serializable"}}) {
    auto tx = pool().Begin(ctx, {c.iso, true});
    ASSERT_TRUE(tx);
    Rows holder;
    auto row = tx->QueryRow(
        ctx, "SELECT current_setting('transaction_isolation'), current_setting('transaction_read_only')", {}, holder);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), c.want);
    EXPECT_EQ(row->Text(1), "on");
    auto write = tx->Exec(ctx, "CREATE TABLE ro_t (id int)");
    ASSERT_FALSE(write);
    // 25006 is the SQLSTATE for a write in a read-only transaction. As the CREATE is refused each
    // time, ro_t needs no cleanup.
    EXPECT_EQ(SqlState(write.error()), "25006");
  }
}

TEST_F(PgStore, AfterCommitHooksRunOnlyAfterCommitWithTheConnectionBack) {
  auto ctx = Ctx();
  // One connection makes the order visible: if Commit ran the hooks before giving the connection
  // back, the query in the first hook would wait for it until its timeout and record an error.
  auto p = SmallPool(1);
  std::vector<std::string> ran;
  {
    auto tx = p->Begin(ctx);
    ASSERT_TRUE(tx);
    tx->AfterCommit([&] {
      // The pool's only connection must be free again here.
      auto r = p->Query(Context::Background().WithTimeout(60s), "SELECT 1");
      ran.push_back(r ? "first" : "first: " + r.error().Text());
    });
    tx->AfterCommit([&] { ran.push_back("second"); });
    EXPECT_TRUE(ran.empty());
    ASSERT_TRUE(tx->Commit(ctx));
  }
  // The hooks ran in the order they were added, and both had finished when Commit returned.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  ran.clear();
  {
    auto rolled = p->Begin(ctx);
    ASSERT_TRUE(rolled);
    rolled->AfterCommit([&] { ran.push_back("rollback"); });
    // rolled stays alive while the next Begin needs the only connection, so Rollback itself has to
    // give it back rather than leave that to the destructor.
    ASSERT_TRUE(rolled->Rollback());
    auto dropped = p->Begin(ctx);
    ASSERT_TRUE(dropped);
    dropped->AfterCommit([&] { ran.push_back("destroyed"); });
  }
  auto failed = p->Begin(ctx);
  ASSERT_TRUE(failed);
  failed->AfterCommit([&] { ran.push_back("failed commit"); });
  // The division by zero aborts the transaction, so the commit below ends as a rollback and its
  // hook must be dropped.
  EXPECT_FALSE(failed->Exec(ctx, "SELECT 1/0"));
  EXPECT_FALSE(failed->Commit(ctx));
  EXPECT_TRUE(ran.empty());
}

TEST_F(PgStore, DeadlineCancelsARunningStatement) {
  auto p = SmallPool(1);
  // The pid identifies the session; the same pid after the timeout shows that the connection was
  // kept and not replaced.
  int64_t pid = QueryInt(*p, "SELECT pg_backend_pid()");
  auto r = p->Query(Context::Background().WithTimeout(200ms), "SELECT pg_sleep(10)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  // Checked once, without waiting: when Query returns the deadline error, the server must already
  // have stopped the statement, not merely been left to finish it.
  EXPECT_EQ(ActiveStatements("SELECT pg_sleep(10)"), 0);
  // The server ended the statement; the session goes on being used.
  EXPECT_EQ(QueryInt(*p, "SELECT pg_backend_pid()"), pid);

  // An ended context sends nothing.
  auto done = Context::Background().WithCancel();
  done.Cancel();
  auto r2 = p->Query(done, "SELECT 1");
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ErrCanceled));
}

TEST_F(PgStore, CancelStopsARunningStatementInsideATransaction) {
  // This context has no deadline, so only the Cancel call below can end the sleep early.
  auto ctx = Context::Background().WithCancel();
  auto p = SmallPool(1);
  auto tx = p->Begin(ctx);
  ASSERT_TRUE(tx);
  // The SQL comment makes the text differ from other pg_sleep statements, so ActiveStatements
  // counts only this one.
  const std::string sleep = "SELECT pg_sleep(10) /* cancel test */";
  std::optional<Error> got;
  // The worker alone uses tx until it is joined, which keeps the rule of one thread at a time; got
  // is likewise read only after the join.
  std::jthread worker([&] {
    auto r = tx->Query(ctx, sleep);
    got = r ? Error("statement finished") : r.error();
  });
  // Waits until the server reports the statement as running. Cancelling sooner could end the call
  // before anything was sent and would not test the cancel request.
  ASSERT_TRUE(WaitUntil([&] { return ActiveStatements(sleep) == 1; }));
  ctx.Cancel();
  worker.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(Is(*got, ErrCanceled)) << got->Text();
  EXPECT_EQ(ActiveStatements(sleep), 0);
  // Rollback takes no context, so it still works after the transaction's own context was
  // cancelled, and it frees the pool's only connection for the query below.
  EXPECT_TRUE(tx->Rollback());
  EXPECT_EQ(QueryInt(*p, "SELECT 7"), 7);
}

TEST_F(PgStore, AdvisoryTransactionLocksBlockOtherTransactions) {
  auto ctx = Ctx();
  const int64_t key = HashLockKey("qel:test:lock:v1", {"blocking"});
  auto tx1 = pool().Begin(ctx);
  ASSERT_TRUE(tx1);
  ASSERT_TRUE(tx1->AdvisoryXactLock(ctx, key));

  // A waiter whose context ends gives up.
  {
    auto tx = pool().Begin(ctx);
    ASSERT_TRUE(tx);
    // The lock is held by tx1, so the statement blocks on the server until the 100 ms are over.
    // Its transaction then rolls back at the end of the block, leaving no waiter behind for the
    // count further down.
    auto st = tx->AdvisoryXactLock(Context::Background().WithTimeout(100ms), key);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  }

  std::atomic<bool> acquired = false;
  std::jthread waiter([&] {
    auto tx2 = pool().Begin(ctx);
    if (tx2 && tx2->AdvisoryXactLock(ctx, key)) acquired = true;
  });
  ASSERT_TRUE(WaitUntil([&] {
    // One lock that is not granted proves that the waiter is blocked on the server. Without this
    // wait, acquired could be false merely because the thread had not got that far.
    return QueryInt(pool(),
                    "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                    "WHERE d.datname = current_database() AND l.locktype = 'advisory' AND NOT l.granted") == 1;
  }));
  EXPECT_FALSE(acquired.load());
  // Transaction-scoped locks have no unlock call; ending tx1 releases the lock and lets the waiter
  // continue.
  ASSERT_TRUE(tx1->Commit(ctx));
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST_F(PgStore, AdvisoryTextLocksUseHashtextextendedWithTheSeed) {
  auto ctx = Ctx();
  // The literal is split because a hex escape takes in all hex digits that follow it: written in
  // one piece, the "ba" of "batch-1" would become part of \x1f.
  const std::string text =
      "group-v2-home-batch\x1f"
      "batch-1";
  const int64_t seed = 5865213130735118710;  // "QelDeliv"
  auto tx = pool().Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->AdvisoryXactLockText(ctx, text, seed));
  // The probe runs on another session, since a session never conflicts with its own locks. It is a
  // transaction of its own, so a lock it does get is released when the statement ends.
  auto try_lock = [&](int64_t s) {
    Rows holder;
    auto row = pool().QueryRow(ctx, "SELECT pg_try_advisory_xact_lock(hashtextextended($1, $2))", {text, s}, holder);
    return row && row->Bool(0);
  };
  EXPECT_FALSE(try_lock(seed));
  // Another seed gives another hash of the same text, hence a different key that nobody holds.
  EXPECT_TRUE(try_lock(0));
}

TEST_F(PgStore, SessionLocksOnAReservedConnection) {
  auto ctx = Ctx();
  const int64_t key = 0x51656c5365727665;  // "QelServe"
  // Session and transaction advisory locks share one key space, so a transaction-scoped try
  // detects a session lock and leaves nothing to unlock afterwards.
  auto try_lock = [&] {
    Rows holder;
    auto row = pool().QueryRow(ctx, "SELECT pg_try_advisory_xact_lock($1)", {key}, holder);
    return row && row->Bool(0);
  };
  {
    auto conn = pool().Acquire(ctx);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->AdvisoryLock(ctx, key));
    // A transaction on the same connection runs under the session lock.
    auto tx = BeginOn(*conn, ctx);
    // tx is declared after conn and so is destroyed before it, as BeginOn requires.
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "SELECT 1"));
    ASSERT_TRUE(tx->Commit(ctx));
    // The commit ended the transaction but not the session lock, which lasts until it is unlocked
    // or the session ends.
    EXPECT_FALSE(try_lock());
    EXPECT_EQ(conn->AdvisoryUnlock(ctx, key), true);
    // The lock was taken once, so the second unlock finds nothing held and reports false rather
    // than an error.
    EXPECT_EQ(conn->AdvisoryUnlock(ctx, key), false);
    EXPECT_TRUE(try_lock());
    // The escape can stay in one literal here, because the "g" after \x1f is not a hex digit.
    ASSERT_TRUE(conn->AdvisoryLockText(ctx, "group-v2-inbox-ack\x1fg1"));
    EXPECT_EQ(conn->AdvisoryUnlockText(ctx, "group-v2-inbox-ack\x1fg1"), true);
    // Left locked: giving the connection back must release it.
    ASSERT_TRUE(conn->AdvisoryLock(ctx, key));
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());
}

TEST_F(PgStore, SerializableRetryRepeatsForcedConflicts) {
  auto ctx = Ctx();
  CreateTable("retry_t", "attempt int");
  // Counts the attempts and is also the value each attempt inserts, so the table tells which
  // attempts were kept.
  int calls = 0;
  auto st = RetrySerializable(ctx, pool(), [&](Tx& tx) -> Status {
    ++calls;
    Rows holder;
    auto iso = QEL_TRY(tx.QueryRow(ctx, "SHOW transaction_isolation", {}, holder));
    if (iso.Text(0) != "serializable") return Failf("isolation {}", iso.Text(0));
    // The insert comes before the forced failure, so attempts 1 and 2 each have a row to roll
    // back. Had they stayed, the sum checked below would be 1 + 2 + 3 = 6 instead of 3.
    QEL_CHECK(tx.Exec(ctx, "INSERT INTO retry_t VALUES ($1)", {calls}));
    if (calls < 3) {
      QEL_CHECK(tx.Exec(ctx, "DO $$BEGIN RAISE EXCEPTION 'forced' USING ERRCODE = 'serialization_failure'; END$$"),
                "conflict");
    }
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(calls, 3);
  // Only the successful attempt left a row.
  EXPECT_EQ(QueryInt(pool(), "SELECT sum(attempt) FROM retry_t"), 3);

  calls = 0;
  auto exhausted = RetrySerializable(ctx, pool(), [&](Tx& tx) -> Status {
    ++calls;
    QEL_CHECK(tx.Exec(ctx, "DO $$BEGIN RAISE EXCEPTION 'deadlock %', 1 USING ERRCODE = 'deadlock_detected'; END$$"));
    return Ok();
  });
  ASSERT_FALSE(exhausted);
  // Deadlocks (40P01) are retried like serialization failures, but this one happens each time: the
  // default of 4 attempts is used up and the last server error comes back unchanged.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(exhausted.error().Text(), "ERROR: deadlock 1 (SQLSTATE 40P01)");

  calls = 0;
  auto other = RetrySerializable(ctx, pool(), [&](Tx& tx) -> Status {
    ++calls;
    QEL_CHECK(tx.Exec(ctx, "SELECT 1/0"));
    return Ok();
  });
  ASSERT_FALSE(other);
  // Division by zero (22012) would fail the same way again, so it is not retryable and the
  // function runs once.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(SqlState(other.error()), "22012");
}

TEST_F(PgStore, ExhaustedPoolWaitsAndHonoursTheContext) {
  auto p = SmallPool(1);
  auto held = p->Acquire(Ctx());
  ASSERT_TRUE(held);
  int64_t pid = QueryInt(*held, "SELECT pg_backend_pid()");

  auto timed = p->Acquire(Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), ErrDeadlineExceeded));

  auto cctx = Context::Background().WithCancel();
  std::atomic<bool> started = false;
  std::optional<Error> cancelled;
  std::jthread canceled_waiter([&] {
    // This tells only that the thread runs, not that it is already waiting for a connection. Both
    // orders must give ErrCanceled, so the test does not depend on timing.
    started = true;
    auto r = p->Query(cctx, "SELECT 1");
    cancelled = r ? Error("acquired") : r.error();
  });
  while (!started) std::this_thread::yield();
  cctx.Cancel();
  canceled_waiter.join();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(Is(*cancelled, ErrCanceled)) << cancelled->Text();

  // A waiter gets the connection once it comes back, and it is reused.
  std::atomic<int64_t> waiter_pid = 0;
  std::jthread waiter([&] { waiter_pid = QueryInt(*p, "SELECT pg_backend_pid()"); });
  // Assigning an error to the Result destroys the Conn it held, which is what returns the
  // connection to the pool.
  held = Fail("released");
  waiter.join();
  EXPECT_EQ(waiter_pid.load(), pid);

  p->Close();
  auto closed = p->Acquire(Ctx());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "sql: database is closed");
}

TEST_F(PgStore, BrokenConnectionsAreDiscarded) {
  auto p = SmallPool(1);
  auto terminate = [&](int64_t pid) {
    // pg_terminate_backend only sends a signal and reports that it was sent. The wait below makes
    // sure the session is really gone before the test uses the connection.
    EXPECT_EQ(QueryInt(pool(), "SELECT pg_terminate_backend($1)::int", {pid}), 1);
    EXPECT_TRUE(WaitUntil(
        [&] { return QueryInt(pool(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid}) == 0; }));
  };

  // Ended while idle in the pool: found out before reuse.
  int64_t pid = QueryInt(*p, "SELECT pg_backend_pid()");
  terminate(pid);
  // The pool's only idle connection is dead by now. The caller must not see that as an error, so
  // the pool has to notice it and open a new one, which shows as a different pid.
  int64_t pid2 = QueryInt(*p, "SELECT pg_backend_pid()");
  EXPECT_NE(pid2, pid);

  // Ended while reserved: the statement fails and the connection is closed.
  {
    auto conn = p->Acquire(Ctx());
    ASSERT_TRUE(conn);
    terminate(pid2);
    // The first statement discovers the loss and marks the connection broken; later statements on
    // it get ErrConnBroken.
    EXPECT_FALSE(conn->Query(Ctx(), "SELECT 1"));
    EXPECT_TRUE(conn->Broken());
    EXPECT_TRUE(Is(conn->Query(Ctx(), "SELECT 1").error(), ErrConnBroken));
  }
  // Works only if the discarded connection gave up its place, as the pool may have just one open.
  EXPECT_EQ(QueryInt(*p, "SELECT 1"), 1);

  // MarkBroken closes a healthy connection instead of pooling it.
  int64_t pid3 = 0;
  {
    auto conn = p->Acquire(Ctx());
    ASSERT_TRUE(conn);
    pid3 = QueryInt(*conn, "SELECT pg_backend_pid()");
    conn->MarkBroken();
  }
  EXPECT_NE(QueryInt(*p, "SELECT pg_backend_pid()"), pid3);
}

TEST_F(PgStore, ScriptsRunAsOneImplicitTransaction) {
  auto ctx = Ctx();
  auto conn = pool().Acquire(ctx);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->ExecScript(
      ctx,
      "DROP TABLE IF EXISTS script_t; CREATE TABLE script_t (id int PRIMARY KEY); INSERT INTO script_t VALUES (1); "
      "INSERT INTO script_t VALUES (2);"));
  // Row 3 goes in and then row 1 is a duplicate. A script without its own BEGIN runs as one
  // transaction, so row 3 is undone too and the count stays at 2.
  auto st = conn->ExecScript(ctx, "INSERT INTO script_t VALUES (3); INSERT INTO script_t VALUES (1);");
  ASSERT_FALSE(st);
  EXPECT_EQ(SqlState(st.error()), "23505");
  EXPECT_EQ(QueryInt(*conn, "SELECT count(*) FROM script_t"), 2);
}

// Statements this session holds prepared, by text.
int64_t PreparedCount(Execer& conn, std::string_view sql) {
  // The view lists only the session that asks, so this must run on the connection being examined.
  // The query may itself be prepared, but its text differs from sql and is not counted.
  return QueryInt(conn, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {sql});
}

TEST_F(PgStore, StatementsArePreparedOncePerConnectionAndReused) {
  auto ctx = Ctx();
  CreateTable("prep_t", "id int PRIMARY KEY, v text");
  auto conn = pool().Acquire(ctx);
  ASSERT_TRUE(conn);
  const std::string_view insert = "INSERT INTO prep_t VALUES ($1, $2)";
  const std::string_view select = "SELECT v FROM prep_t WHERE id = $1";
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(conn->Exec(ctx, insert, {i, "v" + std::to_string(i)}));
  // Inside transactions too, also one that rolls back: the statement stays.
  for (bool commit : {false, true}) {
    auto tx = BeginOn(*conn, ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, insert, {commit ? 5 : 4, "t"}));
    Rows holder;
    auto row = tx->QueryRow(ctx, select, {2}, holder);
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Text(0), "v2");
    if (commit) {
      bool ran = false;
      tx->AfterCommit([&] { ran = true; });
      ASSERT_TRUE(tx->Commit(ctx));
      EXPECT_TRUE(ran);
    } else {
      ASSERT_TRUE(tx->Rollback());
    }
  }
  // The insert ran five times on this connection, three times directly and once in each
  // transaction, yet was prepared once. Prepared statements belong to the session, so the rollback
  // did not remove it.
  EXPECT_EQ(PreparedCount(*conn, insert), 1);
  EXPECT_EQ(PreparedCount(*conn, select), 1);
  // Rows 1, 2, 3 and 5 remain; 4 was in the transaction that rolled back.
  EXPECT_EQ(QueryInt(*conn, "SELECT count(*) FROM prep_t WHERE id <> $1", {0}), 4);

  // A statement that fails to prepare is not kept, and the session goes on.
  for (int i = 0; i < 2; ++i) {
    auto bad = conn->Query(ctx, "SELECT nope FROM prep_t WHERE id = $1", {1});
    ASSERT_FALSE(bad);
    // 42703 is an undefined column. Getting it the second time as well shows that the failed text
    // was not remembered as prepared, which would give an error about a missing statement instead.
    EXPECT_EQ(SqlState(bad.error()), "42703");
  }
  EXPECT_EQ(PreparedCount(*conn, "SELECT nope FROM prep_t WHERE id = $1"), 0);
  // In a transaction the failed prepare aborts it like any failed statement.
  {
    auto tx = BeginOn(*conn, ctx);
    ASSERT_TRUE(tx);
    EXPECT_FALSE(tx->Query(ctx, "SELECT nope FROM prep_t WHERE id = $1", {1}));
    auto after = tx->Query(ctx, select, {1});
    ASSERT_FALSE(after);
    // 25P02 means that the transaction is already aborted: the select is refused even though it is
    // valid and prepared.
    EXPECT_EQ(SqlState(after.error()), "25P02");
  }
  EXPECT_EQ(QueryInt(*conn, "SELECT count(*) FROM prep_t WHERE id > $1", {1}), 3);

  // The cache can be turned off: nothing is prepared.
  auto plain = Pool::Create(Dsn(), {.maxConns = 1, .maxIdle = 1, .statementCache = 0});
  ASSERT_TRUE(plain);
  EXPECT_EQ(QueryInt(**plain, "SELECT count(*) FROM prep_t WHERE id > $1", {1}), 3);
  auto pconn = (*plain)->Acquire(ctx);
  ASSERT_TRUE(pconn);
  // The parameter in this condition matters: only statements with parameters are cached, so
  // without it the count would be 0 even with the cache on.
  EXPECT_EQ(QueryInt(*pconn, "SELECT count(*) FROM pg_prepared_statements WHERE 1 = $1", {1}), 0);
}

TEST_F(PgStore, StatementCacheIsBoundedPerConnection) {
  auto ctx = Ctx();
  auto p = Pool::Create(Dsn(), {.maxConns = 1, .maxIdle = 1, .statementCache = 2});
  ASSERT_TRUE(p);
  auto conn = (*p)->Acquire(ctx);
  ASSERT_TRUE(conn);
  // Has no parameters, so it takes no place in the cache and does not disturb what it counts.
  auto total = [&] { return QueryInt(*conn, "SELECT count(*) FROM pg_prepared_statements"); };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5; ++i) {
      // Five texts take turns in a cache of two, so by the second round each has been evicted and
      // must be prepared again. The result still has to fit its text: round 1 with i = 3 gives 4.
      EXPECT_EQ(QueryInt(*conn, fmt::format("SELECT $1::int + {}", i), {round}), round + i);
    }
  }
  EXPECT_EQ(total(), 2);
  // Evictions inside a transaction wait for its end; the transaction is
  // not disturbed.
  {
    auto tx = BeginOn(*conn, ctx);
    ASSERT_TRUE(tx);
    for (int i = 10; i < 14; ++i) EXPECT_EQ(QueryInt(*tx, fmt::format("SELECT $1::int + {}", i), {0}), i);
    ASSERT_TRUE(tx->Commit(ctx));
  }
  // Four more texts were used in the transaction; after its commit the session is back at the
  // limit of two.
  EXPECT_EQ(total(), 2);
}

TEST_F(PgStore, PreparedStatementsFollowSchemaChangesAndDroppedStatements) {
  auto ctx = Ctx();
  CreateTable("shape_t", "id int PRIMARY KEY");
  ASSERT_TRUE(pool().Exec(ctx, "INSERT INTO shape_t VALUES (1)"));
  auto conn = pool().Acquire(ctx);
  ASSERT_TRUE(conn);
  const std::string_view star = "SELECT * FROM shape_t WHERE id = $1";
  // The star is expanded when the statement is prepared, so the column count shows whether an old
  // or a fresh preparation answered. An error or empty result gives -1.
  auto columns = [&](Execer& e) -> int {
    auto rows = e.Query(ctx, star, {1});
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows && !rows->Empty() ? (*rows)[0].Columns() : -1;
  };
  EXPECT_EQ(columns(*conn), 1);
  // Another session changes the table's columns: prepared again.
  ASSERT_TRUE(pool().Exec(ctx, "ALTER TABLE shape_t ADD COLUMN a int"));
  // The server refuses a prepared statement whose result columns have changed. Outside a
  // transaction that failure costs nothing, so the statement is prepared anew and the caller sees
  // just the new column.
  EXPECT_EQ(columns(*conn), 2);
  // Inside a transaction the failure cannot be undone; the statement is
  // dropped so that the next transaction works.
  ASSERT_TRUE(pool().Exec(ctx, "ALTER TABLE shape_t ADD COLUMN b int"));
  {
    auto tx = BeginOn(*conn, ctx);
    ASSERT_TRUE(tx);
    auto rows = tx->Query(ctx, star, {1});
    ASSERT_FALSE(rows);
    // The same refusal reaches the caller here as 0A000, because it has aborted the transaction
    // and a second try inside it could not succeed.
    EXPECT_EQ(SqlState(rows.error()), "0A000");
  }
  {
    auto tx = BeginOn(*conn, ctx);
    ASSERT_TRUE(tx);
    EXPECT_EQ(columns(*tx), 3);
    ASSERT_TRUE(tx->Commit(ctx));
  }
  // Statements dropped by the session itself are prepared again, in a
  // transaction as well as outside.
  for (std::string_view drop : {"DEALLOCATE ALL", "DISCARD ALL"}) {
    ASSERT_TRUE(conn->ExecScript(ctx, drop));
    EXPECT_EQ(columns(*conn), 3);
    // Drops the statements again, this time through Exec, since the call to columns has just
    // prepared one. Both ways of running the command must make the connection forget what it had
    // prepared.
    ASSERT_TRUE(conn->Exec(ctx, drop));
    auto tx = BeginOn(*conn, ctx);
    ASSERT_TRUE(tx);
    // Executing a statement that no longer exists would abort the transaction, so the drop must be
    // known before the query is sent.
    EXPECT_EQ(columns(*tx), 3);
    ASSERT_TRUE(tx->Commit(ctx));
  }
}

// Sessions of this database in an open transaction.
int64_t OpenTransactions() {
  // The pattern also matches sessions whose transaction has failed, "idle in transaction
  // (aborted)". The counting session is active while it looks and so is not included.
  return QueryInt(*testsupport::TestPool(),
                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                  " AND state LIKE 'idle in transaction%'");
}

TEST_F(PgStore, QueuedStatementsRunWithTheNextOneAndTheirFailuresSurface) {
  auto ctx = Ctx();
  CreateTable("queue_t", "id int PRIMARY KEY");
  auto p = SmallPool(1);
  const std::string count = "SELECT count(*) FROM queue_t WHERE id > $1";
  const std::string insert = "INSERT INTO queue_t VALUES ($1)";
  {
    // BEGIN waits for the first statement.
    auto tx = p->Begin(ctx);
    ASSERT_TRUE(tx);
    EXPECT_EQ(OpenTransactions(), 0);
    (void)tx->Queue(insert, {1});
    (void)tx->Queue(insert, {2});
    // Queued after the two inserts, so it sees their rows: ids 1 and 2 are above 0, and Take later
    // returns 2.
    Queued seen = tx->Queue(count, {0});
    // Begin and three queued statements have been called for, and still the server has no open
    // transaction.
    EXPECT_EQ(OpenTransactions(), 0);
    const Statement batch[] = {{count, {1}}, {"SELECT $1::text", {"x"}}};
    auto rows = tx->QueryBatch(ctx, batch);
    ASSERT_TRUE(rows) << rows.error().Text();
    // Only the batch's own statements are returned; results of what was queued before it are
    // fetched with Take.
    ASSERT_EQ(rows->size(), 2u);
    // The same query with 1 as its bound counts only id 2.
    EXPECT_EQ((*rows)[0][0].Int(0), 1);
    EXPECT_EQ((*rows)[1][0].Text(0), "x");
    EXPECT_EQ(OpenTransactions(), 1);
    auto taken = tx->Take(ctx, seen);
    ASSERT_TRUE(taken) << taken.error().Text();
    EXPECT_EQ((*taken)[0].Int(0), 2);
    // Take hands the rows over, so a queued result can be fetched once.
    EXPECT_TRUE(Is(tx->Take(ctx, seen).error(), ErrTxDone));
    ASSERT_TRUE(tx->Commit(ctx));
  }
  {
    // The statement prepared inside the batch was kept for the session.
    auto conn = p->Acquire(ctx);
    ASSERT_TRUE(conn);
    // The count query went out twice in one round trip, queued and in the batch, but left a single
    // prepared statement.
    EXPECT_EQ(PreparedCount(*conn, count), 1);
  }
  {
    // A queued failure is the next statement's answer; what followed it
    // was skipped and the transaction is lost.
    auto tx = p->Begin(ctx);
    ASSERT_TRUE(tx);
    (void)tx->Queue(insert, {3});
    (void)tx->Queue(insert, {1});
    Queued skipped = tx->Queue(count, {0});
    auto next = tx->Query(ctx, "SELECT 1");
    ASSERT_FALSE(next);
    // SELECT 1 is valid, but it reports the duplicate id 1 that was queued before it. A caller
    // must not take the error of a call as being about that call's own SQL.
    EXPECT_EQ(SqlState(next.error()), "23505");
    EXPECT_TRUE(Is(tx->Take(ctx, skipped).error(), ErrPipelineAborted));
    EXPECT_TRUE(Is(tx->Commit(ctx).error(), ErrTxCommitRollback));
  }
  {
    // A failure queued right before the commit fails the commit.
    auto tx = p->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, insert, {4}));
    (void)tx->Queue(insert, {2});
    auto committed = tx->Commit(ctx);
    ASSERT_FALSE(committed);
    // The commit returns the cause, the duplicate id 2, rather than ErrTxCommitRollback, which the
    // block above got when the failure had already been reported. Row 4 is lost with the
    // transaction.
    EXPECT_EQ(SqlState(committed.error()), "23505");
  }
  {
    // Nothing run: nothing to commit; rolled back, the queue is dropped.
    auto empty = p->Begin(ctx);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->Commit(ctx));
    auto dropped = p->Begin(ctx);
    ASSERT_TRUE(dropped);
    (void)dropped->Queue(insert, {5});
    ASSERT_TRUE(dropped->Rollback());
  }
  // The one connection survived all of it.
  EXPECT_EQ(QueryInt(*p, count, {0}), 2);
}

TEST_F(PgStore, ConnectErrorsNameTheProblemButNoPassword) {
  auto dsn = testsupport::DSNWithDatabase(testsupport::TestClusterDSN(), "qel_no_such_database");
  ASSERT_TRUE(dsn);
  auto p = Pool::Create(*dsn + " password=hunter2", {.maxConns = 1});
  // Creating the pool succeeds although the database does not exist, since no connection is made
  // until the Ping below.
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->RedactedDSN().find("hunter2"), std::string::npos);
  auto st = (*p)->Ping(Ctx());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("database \"qel_no_such_database\" does not exist"), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(st.error().Text().find("hunter2"), std::string::npos);
  // A failed connect gives its slot back.
  auto again = (*p)->Ping(Context::Background().WithTimeout(5s));
  ASSERT_FALSE(again);
  // The pool allows one connection. Had the failed connect kept its place, this Ping would wait
  // for it until the 5 seconds ran out, so a deadline error is the sign of a leak.
  EXPECT_FALSE(Is(again.error(), ErrDeadlineExceeded));
}

// What the HTTP front's one error mapping reads: an outage (503) apart from
// every other database error (500).
TEST_F(PgStore, FailuresAreSortedIntoUnavailableAndOtherDatabaseErrors) {
  auto missing = testsupport::DSNWithDatabase(testsupport::TestClusterDSN(), "qel_no_such_database");
  ASSERT_TRUE(missing);
  auto nowhere = Pool::Create(*missing, {.maxConns = 1});
  ASSERT_TRUE(nowhere);
  auto connect = (*nowhere)->Query(Ctx(), "SELECT 1");
  ASSERT_FALSE(connect);
  // The error is wrapped first to check that the sorting looks through added context, which
  // callers usually put on before the error reaches the mapping.
  EXPECT_TRUE(IsDatabaseUnavailable(connect.error().Wrap("list messages"))) << connect.error().Text();

  auto syntax = pool().Query(Ctx(), "SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(IsDatabaseError(syntax.error()));
  // The server answered, so a syntax error is a database error but not an outage.
  EXPECT_FALSE(IsDatabaseUnavailable(syntax.error()));

  auto p = SmallPool(1);
  {
    auto conn = p->Acquire(Ctx());
    ASSERT_TRUE(conn);
    const int64_t pid = QueryInt(*conn, "SELECT pg_backend_pid()");
    EXPECT_EQ(QueryInt(pool(), "SELECT pg_terminate_backend($1)::int", {pid}), 1);
    EXPECT_TRUE(WaitUntil(
        [&] { return QueryInt(pool(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid}) == 0; }));
    auto lost = conn->Query(Ctx(), "SELECT 1");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(IsDatabaseUnavailable(lost.error())) << lost.error().Text();
  }
  p->Close();
  auto closed = p->Query(Ctx(), "SELECT 1");
  ASSERT_FALSE(closed);
  // A closed pool counts as unavailable although no server was asked.
  EXPECT_TRUE(IsDatabaseUnavailable(closed.error()));

  // An error with no database detail must fall in neither group, whatever its text.
  EXPECT_FALSE(IsDatabaseError(Error("cannot_send_to_self")));
}

}  // namespace
}  // namespace qel::base::pg
