/*
 * Gives a test binary one PostgreSQL database and one connection pool, made on first request and
 * removed after the last test. TestDb and TestPool fill a shared state under one mutex, and a
 * global GoogleTest environment empties it again, closing the pool before it drops the database.
 * Creating and dropping go through AdminExec, which connects to the cluster's own DSN and not to
 * the test database.
 */
#include "support/pg_fixture.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "qel/base/base64.hpp"
#include "qel/base/context.hpp"
#include "qel/base/random.hpp"

namespace qel::testsupport {

namespace pg = base::pg;
using base::Context;

namespace {

constexpr auto kAdminTimeout = std::chrono::seconds(60);

// For callers that return a plain reference or pointer and so cannot hand an error back.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "pg_fixture: %s\n", msg.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// Quotes a value for a libpq key=value string, where a backslash escapes quotes and backslashes:
// it's becomes 'it\'s'.
std::string QuoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Uses a separate one-connection pool on the cluster DSN, since PostgreSQL does not let a session
// drop the database it is connected to.
base::Status AdminExec(const std::string& sql) {
  auto pool = QEL_TRY(pg::Pool::Create(TestClusterDSN(), {.maxConns = 1, .maxIdle = 0}));
  auto ctx = Context::Background().WithTimeout(kAdminTimeout);
  QEL_CHECK(pool->Exec(ctx, sql));
  return base::Ok();
}

// The binary's database, created on first use.
struct Shared {
  std::mutex mu;
  std::optional<TestDatabase> db;
  std::shared_ptr<pg::Pool> pool;
};

// A function-local static is built on first use, so it does not depend on the order in which files
// initialize their globals.
Shared& State() {
  static Shared s;
  return s;
}

class DropDatabaseEnvironment : public ::testing::Environment {
 public:
  // Does nothing when no test asked for a database. A failed drop is printed and does not fail the
  // test run.
  void TearDown() override {
    Shared& s = State();
    std::lock_guard lk(s.mu);
    if (s.pool) s.pool->Close();
    s.pool.reset();
    if (s.db) {
      if (auto st = DropTestDatabase(*s.db); !st) {
        std::fprintf(stderr, "pg_fixture: drop database %s: %s\n", s.db->name.c_str(), st.error().Text().c_str());
      }
      s.db.reset();
    }
  }
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment, so nothing deletes it here.
[[maybe_unused]] ::testing::Environment* const kDropEnvironment =
    ::testing::AddGlobalTestEnvironment(new DropDatabaseEnvironment);

}  // namespace

std::string TestClusterDSN() {
  const char* v = std::getenv("QEL_TEST_PG_DSN");
  // An empty value is treated like an unset one.
  if (!v || !*v) {
    Die("QEL_TEST_PG_DSN is not set; point it at a PostgreSQL cluster where this test may create and drop "
        "databases as a superuser, e.g. QEL_TEST_PG_DSN='host=/tmp/qel-devpg port=5433 user=postgres "
        "dbname=postgres' (scripts/test sets it to a throwaway cluster)");
  }
  return v;
}

// Lets libpq parse either form, then writes each option that has a value back quoted. "host=h
// port=5433 dbname=a" with dbname b gives "host='h' port='5433' dbname='b'".
base::Result<std::string> DSNWithDatabase(std::string_view dsn, std::string_view dbname) {
  char* err = nullptr;
  std::string in(dsn);
  PQconninfoOption* opts = PQconninfoParse(in.c_str(), &err);
  if (!opts) {
    if (err) PQfreemem(err);
    return base::Failf("cannot parse `{}`", pg::RedactDSN(dsn));
  }
  std::string out;
  // The array ends with an entry whose keyword is null; options that were not given have a null
  // val.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || std::string_view(o->keyword) == "dbname") continue;
    out += o->keyword;
    out += '=';
    out += QuoteValue(o->val);
    out += ' ';
  }
  PQconninfoFree(opts);
  out += "dbname=" + QuoteValue(dbname);
  return out;
}

base::Result<TestDatabase> CreateTestDatabase(std::string_view prefix) {
  std::string clean;
  for (char c : prefix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    clean.push_back(ok ? c : '_');
  }
  // A name such as "9lives" becomes "t9lives", so it never starts with a digit; an empty prefix
  // becomes "t".
  if (clean.empty() || (clean[0] >= '0' && clean[0] <= '9')) clean.insert(0, "t");
  // Four bytes give eight hex digits. With pid 12345 the suffix is 15 characters, which leaves 48
  // for the prefix; the prefix is cut and never the suffix, because the suffix makes the name
  // unique.
  auto rnd = QEL_TRY(base::RandomBytes(*base::DefaultRandom(), 4));
  std::string suffix = "_" + std::to_string(::getpid()) + "_" + base::HexEncode(rnd);
  // PostgreSQL identifiers hold at most 63 bytes.
  if (clean.size() + suffix.size() > 63) clean.resize(63 - suffix.size());
  TestDatabase db;
  db.name = clean + suffix;
  db.dsn = QEL_TRY(DSNWithDatabase(TestClusterDSN(), db.name));
  // template0: template1 may be in use by another session of the cluster.
  QEL_CHECK(AdminExec("CREATE DATABASE \"" + db.name + "\" TEMPLATE template0 ENCODING 'UTF8'"),
            "create test database " + db.name);
  return db;
}

// Doubles quotes inside the name, as a quoted SQL identifier requires. A database that is already
// gone is not an error.
base::Status DropTestDatabase(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  QEL_CHECK(AdminExec("DROP DATABASE IF EXISTS " + quoted + " WITH (FORCE)"),
            "drop test database " + std::string(name));
  return base::Ok();
}

// The reference stays valid until the environment's TearDown resets the state.
const TestDatabase& TestDb() {
  Shared& s = State();
  std::lock_guard lk(s.mu);
  if (!s.db) {
    auto db = CreateTestDatabase(program_invocation_short_name);
    if (!db) Die(db.error().Text());
    s.db = std::move(*db);
  }
  return *s.db;
}

std::shared_ptr<pg::Pool> TestPool() {
  // Must come before the lock below: TestDb takes the same mutex, which is not recursive.
  const TestDatabase& db = TestDb();
  Shared& s = State();
  std::lock_guard lk(s.mu);
  if (!s.pool) {
    auto pool = pg::Pool::Create(db.dsn);
    if (!pool) Die(pool.error().Text());
    s.pool = std::move(*pool);
  }
  return s.pool;
}

}  // namespace qel::testsupport
