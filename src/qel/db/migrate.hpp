#pragma once

// The schema step of the server process: the whole statement list applied
// in one transaction under the schema lock, guarded by the migration ledger.

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/db/schema.hpp"

namespace qel::db {

// Every component that is given no pool refuses with this.
inline constexpr base::ErrorCode ErrDBNotInitialized{"db not initialized"};

// Brings the database to the current schema (Group V2 tables only when
// enabled) and records ("core", 13) and the row of each step after it.
// Waits, without a deadline, for another server holding the schema lock.
// Every checksum is that of its list with Group V2 off, so switching Group
// V2 on later is no schema change.
base::Status EnsureSchemaWithOptions(const std::shared_ptr<base::pg::Pool>& pool, bool groupV2Enabled);

// A ledger row that an earlier server wrote for what a step now holds.
struct FormerLedgerRow {
  std::string_view component;
  int64_t version;
  std::string_view name;
  std::string checksum;
};

// An additive step after the core list, with its own ledger row
// (component, version) and checksum.
struct SchemaStep {
  std::string_view component;
  int64_t version;
  std::string_view name;
  Statements statements;  // applied in order
  // The list the checksum is taken over; none: `statements`.
  std::optional<Statements> checksumStatements;
  // Exactly this row, where present, is removed before the core guard: the
  // step holds its statements now, and its own row is recorded instead.
  std::optional<FormerLedgerRow> replaces;
};

// The steps that follow the core list, in order; Group V2 statements only
// when enabled.
std::vector<SchemaStep> AdditionalSchemaSteps(bool groupV2Enabled = true);

// One atomic attempt on a reserved connection: ledger, the removal of the
// rows the steps replace, guard, every statement of applyStatements in
// order, ledger row, then each step the same way (guard, statements, row),
// commit. On any failure the transaction is rolled back and nothing of the
// attempt remains.
base::Status ApplyCurrentSchemaMigration(const base::Context& ctx, base::pg::Conn* conn,
                                         const Statements& checksumStatements, const Statements& applyStatements,
                                         std::span<const SchemaStep> steps = {});

}  // namespace qel::db
