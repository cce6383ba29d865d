/*
 * Creates a database for one test and runs queries on it that report their failures through
 * GoogleTest. The constructor makes the database and opens a pool on it, the query methods run
 * through that pool, and the destructor closes the pool and drops the database. When creation
 * fails, the constructor records a test failure and leaves the pool null.
 */
#include "support/db/fresh_database.hpp"

#include <gtest/gtest.h>

#include "qel/base/context.hpp"
#include "qel/db/schema.hpp"

namespace qel::testsupport {

using base::Context;

FreshDatabase::FreshDatabase(std::string_view prefix) {
  auto db = CreateTestDatabase(prefix);
  if (!db) {
    ADD_FAILURE() << db.error().Text();
    return;
  }
  db_ = *db;
  pool_ = NewPool();
}

FreshDatabase::~FreshDatabase() {
  // The pool closes first because PostgreSQL refuses a plain DROP DATABASE while sessions are
  // connected; pools from NewPool must be closed by then too.
  if (pool_) pool_->Close();
  if (!db_.name.empty()) {
    if (auto st = DropTestDatabase(db_); !st) ADD_FAILURE() << st.error().Text();
  }
}

std::shared_ptr<base::pg::Pool> FreshDatabase::NewPool() const {
  auto p = base::pg::Pool::Create(db_.dsn);
  if (!p) {
    ADD_FAILURE() << p.error().Text();
    return nullptr;
  }
  return *p;
}

void FreshDatabase::Exec(const std::string& sql) const {
  auto r = pool_->Exec(Context::Background(), sql);
  ASSERT_TRUE(r) << sql << "\n" << r.error().Text();
}

void FreshDatabase::Script(std::string_view sql) const {
  auto conn = pool_->Acquire(Context::Background());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto st = conn->ExecScript(Context::Background(), sql);
  ASSERT_TRUE(st) << sql << "\n" << st.error().Text();
}

std::vector<std::vector<std::string>> FreshDatabase::Rows(const std::string& sql) const {
  auto rows = pool_->Query(Context::Background(), sql);
  EXPECT_TRUE(rows) << sql << "\n" << rows.error().Text();
  // EXPECT_TRUE reports a failed query but does not return, so the caller then gets an empty list.
  std::vector<std::vector<std::string>> out;
  if (rows) {
    for (int i = 0; i < rows->Size(); ++i) {
      std::vector<std::string> r;
      for (int c = 0; c < (*rows)[i].Columns(); ++c) r.emplace_back((*rows)[i].Text(c));
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::set<std::string> FreshDatabase::Tables() const {
  std::set<std::string> out;
  for (auto& row : Rows("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")) out.insert(row[0]);
  return out;
}

std::vector<FreshDatabase::LedgerRow> FreshDatabase::Ledger() const {
  std::vector<LedgerRow> out;
  auto rows = pool_->Query(Context::Background(),
                           "SELECT component, version, name, checksum, applied_at FROM qelserver_schema_migrations "
                           "ORDER BY component, version");
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows) {
    for (int i = 0; i < rows->Size(); ++i) {
      auto r = (*rows)[i];
      out.push_back({std::string(r.Text(0)), r.Int(1), std::string(r.Text(2)), std::string(r.Text(3)), r.Int(4)});
    }
  }
  return out;
}

bool FreshDatabase::SchemaLockFree() const {
  auto conn = pool_->Acquire(Context::Background());
  EXPECT_TRUE(conn);
  if (!conn) return false;
  // The try does not wait: a lock held by another session gives false at once. The unlock must run
  // on this same connection, because the lock belongs to its session and would stay held after the
  // connection goes back to the pool.
  auto rows = conn->Query(Context::Background(), "SELECT pg_try_advisory_lock($1)", {db::kSchemaLockKey});
  EXPECT_TRUE(rows);
  if (!rows || !(*rows)[0].Bool(0)) return false;
  EXPECT_TRUE(conn->Exec(Context::Background(), "SELECT pg_advisory_unlock($1)", {db::kSchemaLockKey}));
  return true;
}

}  // namespace qel::testsupport
