#pragma once

// The test binary's fresh database (support/pg_fixture.hpp) with the real
// schema applied, Group V2 included, once per binary. Store tests of every
// module above db use it.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qel/base/pg/pg.hpp"
#include "support/pg_fixture.hpp"

namespace qel::testsupport {

// The binary's database after EnsureSchemaWithOptions(pool, true). Ends the
// process with a clear message when the schema cannot be applied.
const TestDatabase& SchemaDb();
std::shared_ptr<base::pg::Pool> SchemaPool();

// Pools whose statements fail, for the answers to a storage failure: on
// FailingSchemaPool every table is out of sight (each statement that names
// one fails with a server error), ClosedPool is closed (the database cannot
// be reached).
std::shared_ptr<base::pg::Pool> FailingSchemaPool();
std::shared_ptr<base::pg::Pool> ClosedPool();

// Base class for store tests on the schema database.
class SchemaTest : public ::testing::Test {
 protected:
  static base::pg::Pool& pool() { return *SchemaPool(); }
  static std::shared_ptr<base::pg::Pool> PoolPtr() { return SchemaPool(); }
  static const std::string& Dsn() { return SchemaDb().dsn; }
};

}  // namespace qel::testsupport
