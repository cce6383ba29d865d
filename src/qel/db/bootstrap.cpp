#include "qel/db/bootstrap.hpp"

#include <string>

#include "qel/base/context.hpp"
#include "qel/base/text.hpp"
#include "qel/db/sql_text.hpp"

namespace qel::db {

namespace pg = base::pg;
using base::Fail;
using base::Result;
using base::Status;

namespace {

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

Result<bool> ExistsRow(pg::Pool& pool, std::string_view sql, std::string_view value) {
  auto rows = pool.Query(base::Context::Background(), sql, {value});
  if (!rows) return Fail(rows.error());
  return !rows->Empty();
}

}  // namespace

Result<std::shared_ptr<pg::Pool>> Open(std::string_view dsn) {
  dsn = base::TrimSpace(dsn);
  if (dsn.empty()) return Fail("QELSERVER_DB_DSN required");
  // Idle connections stay open up to the pool's size: under steady load a
  // smaller idle bound closes and reopens sessions all the time, and each
  // new one starts with cold caches and no prepared statements.
  pg::PoolOptions opts;
  opts.maxIdle = opts.maxConns;
  auto pool = pg::Pool::Create(std::string(dsn), opts);
  if (!pool) return Fail(pool.error());
  if (auto ping = (*pool)->Ping(base::Context::Background()); !ping) {
    (*pool)->Close();
    return Fail(ping.error());
  }
  return std::move(*pool);
}

Result<bool> ExistsRole(pg::Pool& pool, std::string_view role) {
  return ExistsRow(pool, "SELECT 1 FROM pg_roles WHERE rolname = $1", role);
}

Result<bool> ExistsDatabase(pg::Pool& pool, std::string_view name) {
  return ExistsRow(pool, "SELECT 1 FROM pg_database WHERE datname = $1", name);
}

Status EnsureDatabase(std::string_view superDSN, std::string_view name, std::string_view user,
                      std::string_view password) {
  superDSN = base::TrimSpace(superDSN);
  name = base::TrimSpace(name);
  user = base::TrimSpace(user);
  password = base::TrimSpace(password);
  if (superDSN.empty()) return Fail("QELSERVER_DB_SUPER_DSN required");
  // Capitals are refused rather than folded: the unquoted names below would
  // be stored in lower case while the checks compare exactly, and the
  // server's own DSN would name a role that does not exist.
  if (!IsSafeIdentifier(name) || !IsSafeIdentifier(user) || HasUpper(name) || HasUpper(user)) {
    return Fail("invalid db name or user");
  }

  auto pool = Open(superDSN);
  if (!pool) return Fail(pool.error());
  struct Closer {
    pg::Pool& p;
    ~Closer() { p.Close(); }
  } closer{**pool};

  const base::Context ctx = base::Context::Background();
  auto role = ExistsRole(**pool, user);
  if (!role) return Fail(role.error());
  if (!*role) {
    // The password cannot be a parameter of CREATE ROLE; it goes in as a
    // literal and never into a log line or error text of ours.
    std::string sql = "CREATE ROLE " + std::string(user) + " WITH LOGIN PASSWORD " + QuoteLiteral(password);
    if (auto r = (*pool)->Exec(ctx, sql); !r) return Fail(r.error());
  }
  auto db = ExistsDatabase(**pool, name);
  if (!db) return Fail(db.error());
  if (!*db) {
    if (auto r = (*pool)->Exec(ctx, "CREATE DATABASE " + std::string(name) + " OWNER " + std::string(user)); !r) {
      return Fail(r.error());
    }
  }
  return {};
}

}  // namespace qel::db
