#pragma once

// A fresh PostgreSQL database per test binary on the cluster named by
// QEL_TEST_PG_DSN. The database is created on first use and dropped when the
// binary's tests have run (a GoogleTest environment). CreateTestDatabase and
// DropTestDatabase are the building blocks for fixtures that need more
// databases or put a schema on top.

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"

namespace qel::testsupport {

struct TestDatabase {
  std::string name;
  std::string dsn;  // the cluster DSN with dbname replaced
};

// QEL_TEST_PG_DSN; ends the process with a clear message when it is unset.
std::string TestClusterDSN();

// dsn (URL or key=value) with its database replaced by dbname, as key=value.
base::Result<std::string> DSNWithDatabase(std::string_view dsn, std::string_view dbname);

// Creates an empty database named <prefix>_<pid>_<random> (prefix reduced
// to lower-case letters, digits and '_').
base::Result<TestDatabase> CreateTestDatabase(std::string_view prefix);
// Drops it, closing any session still connected.
base::Status DropTestDatabase(std::string_view name);
inline base::Status DropTestDatabase(const TestDatabase& db) { return DropTestDatabase(db.name); }

// The database of this test binary and a pool on it. Ends the process with
// a clear message when the database cannot be created.
const TestDatabase& TestDb();
std::shared_ptr<base::pg::Pool> TestPool();

// Base class for tests that use the binary's database.
class PgTest : public ::testing::Test {
 protected:
  static base::pg::Pool& pool() { return *TestPool(); }
  static const std::string& Dsn() { return TestDb().dsn; }
};

}  // namespace qel::testsupport
