#pragma once

// A database of its own for one test, created empty on the test cluster and
// dropped when the object goes. For tests that start server processes, each
// on a clean database.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/pg_fixture.hpp"

namespace qel::testsupport {

class ScopedTestDatabase {
 public:
  // A failure to create is a test failure; dsn() is then empty.
  explicit ScopedTestDatabase(std::string_view prefix) {
    auto db = CreateTestDatabase(prefix);
    EXPECT_TRUE(db) << db.error().Text();
    if (db) db_ = *db;
  }
  ~ScopedTestDatabase() {
    if (!db_.name.empty()) (void)DropTestDatabase(db_);
  }
  // One owner drops it.
  ScopedTestDatabase(const ScopedTestDatabase&) = delete;
  ScopedTestDatabase& operator=(const ScopedTestDatabase&) = delete;

  const std::string& dsn() const { return db_.dsn; }

 private:
  TestDatabase db_;
};

}  // namespace qel::testsupport
