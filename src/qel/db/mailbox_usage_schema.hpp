#pragma once

// Mailbox usage counters: an additive schema step of its own, applied after
// the core list in the same transaction and recorded under its own ledger
// row, so the core list, its version and its checksum stay as they are.
//
// The step keeps, inside the database, what the mailbox quota works from:
// one counter row per mailbox owner and per sender (plus changes not yet
// folded into it, in mailbox_usage_pending), and the relay-wide total spread
// over kMailboxUsageSlots slot rows. Statement-level triggers on the
// five mailbox tables keep them in the transaction that changes the rows, so
// no writer can bypass them (TRUNCATE included). The step is idempotent; on
// the run that creates the counters it fills them from the stored rows while
// the triggers' table locks hold writers off.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/db/schema.hpp"

namespace qel::db {

// The ledger row of this step.
inline constexpr std::string_view kMailboxUsageComponent = "mailbox_usage";
// Version 2 adds mailbox_usage_admit, the admission in one round trip;
// version 3 mailbox_usage_send_dm, a direct message charged and stored in
// one call; version 4 charges the admission's slot in its pick (a credit
// settled at commit) instead of in the triggers, and lets the triggers
// charge the counters the admission holds directly; version 5 keeps one
// plan of the free slot statement instead of planning it at every call;
// version 6 adds mailbox_usage_store_dm, the same call failing for a message
// it does not store, so that its caller can commit in the same round trip.
inline constexpr int64_t kMailboxUsageVersion = 6;
inline constexpr std::string_view kMailboxUsageName = "mailbox_usage_counters";

// Number of rows the relay-wide total is spread over.
inline constexpr int kMailboxUsageSlots = 32;

// Transaction-local setting naming the slot that the triggers charge; the
// quota guard sets it to the slot it holds. Unset, a trigger charges the
// slot of its backend.
inline constexpr std::string_view kMailboxUsageSlotSetting = "qel.mailbox_usage_slot";

// Transaction-local setting holding what the quota guard's usual admission
// charged its slot ahead and the rows written have not yet used, as
// "<entries> <bytes>"; while it is set the triggers take from it instead of
// charging the slot, and mailbox_usage_settle squares it at commit. Empty or
// unset when the transaction has no such admission.
inline constexpr std::string_view kMailboxUsageCreditSetting = "qel.mailbox_usage_credit";

// Transaction-local setting naming the counters that the quota guard's
// admission locked in this transaction, as a text array of
// "<scope> <principal>"; the triggers charge those counters directly, since
// the transaction already holds them, and append pending changes for any
// other.
inline constexpr std::string_view kMailboxUsageHeldSetting = "qel.mailbox_usage_held";

// Transaction-local setting naming the one row (by its id) that
// mailbox_usage_store_dm (or send_dm) charged itself while it inserts it;
// the insert trigger leaves exactly that row out. Empty at any other time.
inline constexpr std::string_view kMailboxUsageChargedSetting = "qel.mailbox_usage_charged";

// SQLSTATE of mailbox_usage_store_dm's error for a message it did not store
// (its message says why): the caller then takes the quota guard's own way.
inline constexpr std::string_view kMailboxUsageNotStoredState = "QM001";

// One mailbox table: its owner and sender columns and the byte size of a row
// (the stored size when positive, else the size computed from the columns).
struct MailboxTable {
  std::string_view table;
  std::string_view owner;
  std::string_view sender;
  std::string_view bytes;
  std::string_view id;  // unique id column of a row a writer may charge itself; empty: none
};

// dm_messages, mesh_friend_controls, friend_incoming, friend_outgoing (an
// outgoing request is charged to its owner as sender), friend_receipts.
const std::array<MailboxTable, 5>& MailboxTables();

// The statements of the step, in order.
Statements MailboxUsageSchemaStatements();

}  // namespace qel::db
