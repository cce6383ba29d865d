#pragma once

// An empty database of its own for one schema test, dropped afterwards:
// for tests that start the schema step themselves (older layouts, Group V2
// off and on, the ledger) rather than use the binary's schema database.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/pg/pg.hpp"
#include "support/pg_fixture.hpp"

namespace qel::testsupport {

class FreshDatabase {
 public:
  explicit FreshDatabase(std::string_view prefix = "qel_db_schema");
  ~FreshDatabase();
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  // A further pool on the same database (the caller closes it).
  std::shared_ptr<base::pg::Pool> NewPool() const;
  const std::shared_ptr<base::pg::Pool>& pool() const { return pool_; }

  // One statement, or a script of several; a failure fails the test.
  void Exec(const std::string& sql) const;
  void Script(std::string_view sql) const;
  // Every row of a query, as text ("" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) const;
  // The tables of the public schema.
  std::set<std::string> Tables() const;

  struct LedgerRow {
    std::string component;
    int64_t version;
    std::string name;
    std::string checksum;
    int64_t appliedAt;
  };
  std::vector<LedgerRow> Ledger() const;

  // True when another session can take the schema lock right now.
  bool SchemaLockFree() const;

 private:
  TestDatabase db_;
  std::shared_ptr<base::pg::Pool> pool_;
};

}  // namespace qel::testsupport
