/*
 * Brings the PostgreSQL schema up to date on one connection, under a session advisory lock and in
 * a single transaction. The core list and then each additional step go through the same sequence:
 * check the ledger against a checksum, run the statements, record the row. A failure before the
 * commit leaves neither schema nor ledger changed. The Group V2 flag decides which statements run,
 * but not the checksums recorded.
 */
#include "qel/db/migrate.hpp"

#include <fmt/format.h>

#include "qel/db/mailbox_usage_schema.hpp"
#include "qel/db/sql_text.hpp"

namespace qel::db {

namespace pg = base::pg;
using base::Error;
using base::Fail;
using base::Status;

namespace {

// A direct message stored before message_id was kept has message_id '' and
// its id only in the payload. The unique identity index leaves such rows
// out, so without this one a send's identity lookup read every row of the
// recipient.
Statements DmLegacyIdentityStatements() {
  // The predicate repeats the message_id = '' test of the legacy lookup in mailbox_usage_send_dm
  // and mailbox_usage_store_dm, which is what lets the planner use this partial index there;
  // change them together.
  return {R"(CREATE INDEX IF NOT EXISTS dm_messages_owner_from_legacy_idx
  ON dm_messages (owner_pub, from_pub)
  WHERE message_id = '')"};
}

// The storage bounds step. Its statements stood last in the core list of
// the servers that recorded ("core", 14): that row's checksum is the one
// of the core list and this step's statements together, with Group V2 off.
SchemaStep StorageBoundsStep(bool groupV2Enabled) {
  const Statements all = StorageBoundsSchemaStatements();
  Statements checksum = SchemaStatementsForOptions(all, false);
  Statements former = SchemaStatementsForOptions(SchemaStatements(), false);
  // Copied before checksum is moved into the step. The former checksum is computed from the
  // present lists, so editing a statement that either keeps with Group V2 off changes it, and the
  // old ledger row is no longer matched.
  former.insert(former.end(), checksum.begin(), checksum.end());
  return SchemaStep{
      .component = kStorageBoundsComponent,
      .version = kStorageBoundsVersion,
      .name = kStorageBoundsName,
      .statements = SchemaStatementsForOptions(all, groupV2Enabled),
      .checksumStatements = std::move(checksum),
      .replaces = FormerLedgerRow{kSchemaComponent, kStorageBoundsFormerCoreVersion, kStorageBoundsName,
                                  SchemaStatementsChecksum(former)},
  };
}

// Matches on all four columns, so the DELETE removes nothing where the row was already moved or
// never recorded, and a row with another checksum stays in the ledger.
std::string RemoveFormerLedgerRowSQL(const FormerLedgerRow& row) {
  return fmt::format(
      "DELETE FROM qelserver_schema_migrations WHERE component = {} AND version = {} AND name = {} AND checksum = {}",
      QuoteLiteral(row.component), row.version, QuoteLiteral(row.name), QuoteLiteral(row.checksum));
}

}  // namespace

// Steps run in the order they are pushed, after the core list. The trailing Statements{} of the
// Group V2 steps is a checksum list that is present but empty, so value_or picks it over the
// statements: the checksum is the same with the flag on or off, and editing those statements does
// not alter it.
std::vector<SchemaStep> AdditionalSchemaSteps(bool groupV2Enabled) {
  std::vector<SchemaStep> steps;
  steps.push_back(StorageBoundsStep(groupV2Enabled));
  // Group V2 only: with it off the step records its row and creates nothing.
  steps.push_back({kCallerSharesComponent, kCallerSharesVersion, kCallerSharesName,
                   groupV2Enabled ? GroupV2CallerSharesSchemaStatements() : Statements{}, Statements{}});
  steps.push_back({kHomePlanSettledComponent, kHomePlanSettledVersion, kHomePlanSettledName,
                   groupV2Enabled ? GroupV2HomePlanSettledSchemaStatements() : Statements{}, Statements{}});
  steps.push_back({kLeaseHoldersComponent, kLeaseHoldersVersion, kLeaseHoldersName,
                   groupV2Enabled ? GroupV2LeaseHoldersSchemaStatements() : Statements{}, Statements{}});
  // With no checksum list given, the checksum comes from the statements themselves, so a change in
  // the generated SQL text changes it too. The triggers and the view need the five mailbox tables
  // to exist already.
  steps.push_back({kMailboxUsageComponent, kMailboxUsageVersion, kMailboxUsageName, MailboxUsageSchemaStatements()});
  steps.push_back({"message_lookup", 1, "dm_messages_legacy_identity", DmLegacyIdentityStatements()});
  steps.push_back({kForwardedSharesComponent, kForwardedSharesVersion, kForwardedSharesName,
                   groupV2Enabled ? GroupV2ForwardedSharesSchemaStatements() : Statements{}, Statements{}});
  steps.push_back({kHomePlanTurnsComponent, kHomePlanTurnsVersion, kHomePlanTurnsName,
                   groupV2Enabled ? GroupV2HomePlanTurnsSchemaStatements() : Statements{}, Statements{}});
  steps.push_back({kMemberHomesComponent, kMemberHomesVersion, kMemberHomesName,
                   groupV2Enabled ? GroupV2MemberHomesSchemaStatements() : Statements{}, Statements{}});
  steps.push_back({kInboxSharesComponent, kInboxSharesVersion, kInboxSharesName,
                   groupV2Enabled ? GroupV2InboxSharesSchemaStatements() : Statements{}, Statements{}});
  return steps;
}

Status ApplyCurrentSchemaMigration(const base::Context& ctx, pg::Conn* conn, const Statements& checksumStatements,
                                   const Statements& applyStatements, std::span<const SchemaStep> steps) {
  if (conn == nullptr) return Fail("schema connection is not initialized");
  const std::string checksum = SchemaStatementsChecksum(checksumStatements);

  // The table locks of the mailbox usage step's CREATE TRIGGER last until this transaction ends,
  // and its counter fill relies on them, so that step cannot be spread over several transactions.
  auto tx = pg::BeginOn(*conn, ctx);
  if (!tx) return Fail(tx.error().Wrap("begin schema migration transaction"));

  auto run = [&]() -> Status {
    if (auto r = tx->Exec(ctx, SchemaMigrationLedgerSQL()); !r) {
      return Fail(r.error().Wrap("create schema migration ledger"));
    }
    // Goes before the guard, which is given the checksum of the core list alone, not the former
    // combined one. The removal commits together with the step's new row, or not at all.
    for (const SchemaStep& step : steps) {
      if (!step.replaces) continue;
      if (auto r = tx->Exec(ctx, RemoveFormerLedgerRowSQL(*step.replaces)); !r) {
        return Fail(r.error().Wrap(fmt::format("move schema migration ledger row to {}", step.component)));
      }
    }
    if (auto r = tx->Exec(ctx, SchemaMigrationGuardSQL(checksum)); !r) {
      return Fail(r.error().Wrap("validate schema migration ledger"));
    }
    const size_t total = applyStatements.size();
    // Nothing skips these when the ledger already holds the row, so each statement must stand
    // being run again at every call.
    for (size_t i = 0; i < total; ++i) {
      if (auto r = tx->Exec(ctx, applyStatements[i]); !r) {
        return Fail(r.error().Wrap(fmt::format("apply schema statement {}/{}", i + 1, total)));
      }
    }
    if (auto r = tx->Exec(ctx, RecordSchemaMigrationSQL(checksum)); !r) {
      return Fail(r.error().Wrap("record schema migration"));
    }
    for (const SchemaStep& step : steps) {
      const std::string stepSum = SchemaStatementsChecksum(step.checksumStatements.value_or(step.statements));
      if (auto r = tx->Exec(ctx, MigrationGuardSQL(step.component, step.version, stepSum)); !r) {
        return Fail(r.error().Wrap(fmt::format("validate schema migration ledger of {}", step.component)));
      }
      for (size_t i = 0; i < step.statements.size(); ++i) {
        if (auto r = tx->Exec(ctx, step.statements[i]); !r) {
          return Fail(r.error().Wrap(
              fmt::format("apply {} schema statement {}/{}", step.component, i + 1, step.statements.size())));
        }
      }
      if (auto r = tx->Exec(ctx, RecordMigrationSQL(step.component, step.version, step.name, stepSum)); !r) {
        return Fail(r.error().Wrap(fmt::format("record schema migration of {}", step.component)));
      }
    }
    if (auto r = tx->Commit(ctx); !r) return Fail(r.error().Wrap("commit schema migration transaction"));
    return {};
  };

  Status result = run();
  // After a commit the rollback only reports that the transaction is over.
  if (auto rb = tx->Rollback(); !rb && !base::Is(rb.error(), pg::ErrTxDone) && result) {
    // Reached only when run succeeded, so an error from run is never replaced by one from the
    // rollback.
    result = Fail(rb.error().Wrap("rollback schema migration transaction"));
  }
  return result;
}

Status EnsureSchemaWithOptions(const std::shared_ptr<pg::Pool>& pool, bool groupV2Enabled) {
  if (!pool) return Fail(ErrDBNotInitialized);
  const base::Context ctx = base::Context::Background();

  // The advisory lock is held by the session, so lock, transaction and
  // unlock all run on this one connection.
  auto conn = pool->Acquire(ctx);
  if (!conn) return Fail(conn.error().Wrap("reserve schema connection"));

  if (auto r = conn->AdvisoryLock(ctx, kSchemaLockKey); !r) return Fail(r.error().Wrap("lock schema migration"));

  const Statements all = SchemaStatements();
  const Statements checksumList = SchemaStatementsForOptions(all, false);
  const Statements applyList = SchemaStatementsForOptions(all, groupV2Enabled);
  const std::vector<SchemaStep> steps = AdditionalSchemaSteps(groupV2Enabled);
  Status result = ApplyCurrentSchemaMigration(ctx, &*conn, checksumList, applyList, steps);

  // A session lock outlives the transaction, so it is released after a failed migration too;
  // otherwise the pooled connection could keep it. An unlock error is returned only after a
  // successful migration, whose changes are by then committed.
  if (auto r = conn->AdvisoryUnlock(ctx, kSchemaLockKey); !r && result) {
    result = Fail(r.error().Wrap("unlock schema migration"));
  }
  return result;
}

}  // namespace qel::db
