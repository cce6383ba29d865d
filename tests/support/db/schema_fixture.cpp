/*
 * Applies the schema to the test binary's database on first use and hands out pools on it, working
 * or failing. Each public function goes through ApplySchemaOnce, directly or by way of SchemaDb,
 * so tests may call them in any order.
 */
#include "support/db/schema_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "qel/db/migrate.hpp"

namespace qel::testsupport {

namespace {

void ApplySchemaOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto st = db::EnsureSchemaWithOptions(TestPool(), true); !st) {
      std::fprintf(stderr, "schema_fixture: apply schema to %s: %s\n", TestDb().name.c_str(),
                   st.error().Text().c_str());
      std::fflush(stderr);
      std::exit(1);
    }
  });
}

}  // namespace

const TestDatabase& SchemaDb() {
  ApplySchemaOnce();
  return TestDb();
}

std::shared_ptr<base::pg::Pool> SchemaPool() {
  ApplySchemaOnce();
  return TestPool();
}

std::shared_ptr<base::pg::Pool> FailingSchemaPool() {
  // PostgreSQL accepts a search_path naming a schema that does not exist, so connecting still
  // succeeds and unqualified table names fail later.
  auto pool = base::pg::Pool::Create(SchemaDb().dsn + " options='-c search_path=qel_no_such_schema'");
  if (!pool) {
    ADD_FAILURE() << pool.error().Text();
    return nullptr;
  }
  return *pool;
}

std::shared_ptr<base::pg::Pool> ClosedPool() {
  auto pool = base::pg::Pool::Create(SchemaDb().dsn);
  if (!pool) {
    ADD_FAILURE() << pool.error().Text();
    return nullptr;
  }
  (*pool)->Close();
  return *pool;
}

}  // namespace qel::testsupport
