#include "qel/db/mailbox_usage_schema.hpp"

#include <fmt/format.h>

#include "qel/db/relay_event_row.hpp"

namespace qel::db {
namespace {

// One change per row of `source`: owner, sender, +1 or -1 row, +/- bytes.
std::string RowChanges(const MailboxTable& t, std::string_view source, std::string_view sign) {
  return fmt::format("SELECT {} AS o, {} AS s, {}1::BIGINT AS r, {}({})::BIGINT AS b FROM {}", t.owner, t.sender, sign,
                     sign, t.bytes, source);
}

// The trigger function of one table. The statement's rows arrive as
// transition tables; a TRUNCATE (fired before) takes back the whole table.
std::string TriggerFunctionSQL(const MailboxTable& t) {
  constexpr std::string_view collect =
      "SELECT array_agg(x.o), array_agg(x.s), array_agg(x.r), array_agg(x.b)"
      " INTO v_owners, v_senders, v_rows, v_bytes FROM ({}) AS x;";
  const std::string added = RowChanges(t, "mailbox_usage_new", "");
  const std::string removed = RowChanges(t, "mailbox_usage_old", "-");
  std::string insert;
  if (!t.id.empty()) {
    // The one row mailbox_usage_store_dm (or send_dm) charged itself before inserting it.
    insert = fmt::format(
        "IF current_setting('{setting}', true) <> '' AND (SELECT count(*) = 1 AND min(x.{id}) = "
        "current_setting('{setting}', true) FROM mailbox_usage_new AS x) THEN\n"
        "      RETURN NULL;\n"
        "    END IF;\n    ",
        fmt::arg("setting", kMailboxUsageChargedSetting), fmt::arg("id", t.id));
  }
  insert += fmt::format(fmt::runtime(collect), added);
  return fmt::format(
      R"(CREATE OR REPLACE FUNCTION mailbox_usage_on_{table}() RETURNS trigger LANGUAGE plpgsql AS $qel_fn$
DECLARE
  v_owners TEXT[];
  v_senders TEXT[];
  v_rows BIGINT[];
  v_bytes BIGINT[];
BEGIN
  IF TG_OP = 'INSERT' THEN
    {insert}
  ELSIF TG_OP = 'UPDATE' THEN
    {update}
  ELSIF TG_OP = 'DELETE' THEN
    {delete}
  ELSE
    {truncate}
  END IF;
  PERFORM mailbox_usage_apply(v_owners, v_senders, v_rows, v_bytes);
  RETURN NULL;
END
$qel_fn$)",
      fmt::arg("table", t.table), fmt::arg("insert", insert),
      fmt::arg("update", fmt::format(fmt::runtime(collect), added + " UNION ALL " + removed)),
      fmt::arg("delete", fmt::format(fmt::runtime(collect), removed)),
      fmt::arg("truncate", fmt::format(fmt::runtime(collect), RowChanges(t, t.table, "-"))));
}

std::string TriggersSQL(const MailboxTable& t) {
  struct Trigger {
    std::string_view name, when;
  };
  constexpr Trigger triggers[] = {
      {"mailbox_usage_insert", "AFTER INSERT ON {t} REFERENCING NEW TABLE AS mailbox_usage_new"},
      {"mailbox_usage_update",
       "AFTER UPDATE ON {t} REFERENCING OLD TABLE AS mailbox_usage_old NEW TABLE AS mailbox_usage_new"},
      {"mailbox_usage_delete", "AFTER DELETE ON {t} REFERENCING OLD TABLE AS mailbox_usage_old"},
      {"mailbox_usage_truncate", "BEFORE TRUNCATE ON {t}"},
  };
  std::string sql = "DO $qel_schema$\nBEGIN\n";
  for (const Trigger& tr : triggers) {
    sql += fmt::format(
        "  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = '{t}'::regclass AND tgname = '{name}') THEN\n"
        "    CREATE TRIGGER {name} {when} FOR EACH STATEMENT EXECUTE FUNCTION mailbox_usage_on_{t}();\n"
        "  END IF;\n",
        fmt::arg("t", t.table), fmt::arg("name", tr.name),
        fmt::arg("when", fmt::format(fmt::runtime(tr.when), fmt::arg("t", t.table))));
  }
  return sql + "END\n$qel_schema$";
}

std::string RowsViewSQL() {
  std::string sql = "CREATE OR REPLACE VIEW mailbox_usage_rows (owner_pub, sender_pub, bytes) AS\n";
  bool first = true;
  for (const auto& t : MailboxTables()) {
    if (!first) sql += "\nUNION ALL\n";
    first = false;
    sql += fmt::format("SELECT {}, {}, ({})::BIGINT FROM {}", t.owner, t.sender, t.bytes, t.table);
  }
  return sql;
}

// Part 1 (entries) or 2 (bytes) of a credit held in v_credit
// (kMailboxUsageCreditSetting), 0 when there is none.
std::string CreditPart(int part) {
  return fmt::format("COALESCE(NULLIF(split_part(v_credit, ' ', {}), '')::BIGINT, 0)", part);
}

// Charges the relay-wide part to one slot (the one the quota guard holds in
// this transaction, else the backend's own), or, in a transaction whose
// admission charged its slot ahead (kMailboxUsageCreditSetting), takes it
// from that credit: mailbox_usage_settle squares the credit with the slot at
// commit. The part of each owner and sender whose counter this transaction
// holds (kMailboxUsageHeldSetting) goes straight into the counter; any other
// is appended to mailbox_usage_pending without locking its counter: the
// guard folds a principal's pending rows into its counter while it holds
// that counter's lock. So a trigger never waits on a principal's counter,
// writers that remove rows of several principals in one transaction cannot
// deadlock on them, and admitted writes leave no pending rows behind to be
// deleted and vacuumed.
std::string ApplyFunctionSQL() {
  return fmt::format(
      R"(CREATE OR REPLACE FUNCTION mailbox_usage_apply(p_owners TEXT[], p_senders TEXT[], p_rows BIGINT[], p_bytes BIGINT[])
RETURNS void LANGUAGE plpgsql AS $qel_fn$
DECLARE
  v_rows BIGINT;
  v_bytes BIGINT;
  v_slot INTEGER;
  v_credit TEXT;
  v_held TEXT[];
BEGIN
  IF p_owners IS NULL THEN
    RETURN;
  END IF;
  SELECT COALESCE(sum(x.r), 0)::BIGINT, COALESCE(sum(x.b), 0)::BIGINT INTO v_rows, v_bytes
    FROM unnest(p_rows, p_bytes) AS x(r, b);
  IF v_rows <> 0 OR v_bytes <> 0 THEN
    v_credit := COALESCE(current_setting('{credit}', true), '');
    IF v_credit <> '' THEN
      PERFORM set_config('{credit}', ({credit_entries} - v_rows)::TEXT || ' ' || ({credit_bytes} - v_bytes)::TEXT, true);
    ELSE
      v_slot := COALESCE(NULLIF(current_setting('{setting}', true), '')::INTEGER, pg_backend_pid() % {slots});
      UPDATE mailbox_usage_slots SET entries = entries + v_rows, bytes = bytes + v_bytes WHERE slot = v_slot;
    END IF;
  END IF;
  v_held := COALESCE(NULLIF(current_setting('{held}', true), ''), '{{}}')::TEXT[];
  IF cardinality(v_held) = 0 THEN
    INSERT INTO mailbox_usage_pending (scope, principal, entries, bytes)
    {changes};
    RETURN;
  END IF;
  WITH d AS ({changes}),
  held AS (
    UPDATE mailbox_usage u SET entries = u.entries + d.r, bytes = u.bytes + d.b FROM d
     WHERE d.s || ' ' || d.p = ANY (v_held) AND u.scope = d.s AND u.principal = d.p
    RETURNING u.scope, u.principal
  )
  INSERT INTO mailbox_usage_pending (scope, principal, entries, bytes)
  SELECT d.s, d.p, d.r, d.b FROM d WHERE NOT EXISTS (SELECT 1 FROM held h WHERE h.scope = d.s AND h.principal = d.p);
END
$qel_fn$)",
      fmt::arg("setting", kMailboxUsageSlotSetting), fmt::arg("slots", kMailboxUsageSlots),
      fmt::arg("credit", kMailboxUsageCreditSetting), fmt::arg("credit_entries", CreditPart(1)),
      fmt::arg("credit_bytes", CreditPart(2)), fmt::arg("held", kMailboxUsageHeldSetting),
      fmt::arg(
          "changes",
          "SELECT 'owner' AS s, x.p, sum(x.r)::BIGINT AS r, sum(x.b)::BIGINT AS b"
          " FROM unnest(p_owners, p_rows, p_bytes) AS x(p, r, b) GROUP BY x.p HAVING sum(x.r) <> 0 OR sum(x.b) <> 0"
          " UNION ALL SELECT 'sender', x.p, sum(x.r)::BIGINT, sum(x.b)::BIGINT"
          " FROM unnest(p_senders, p_rows, p_bytes) AS x(p, r, b) GROUP BY x.p HAVING sum(x.r) <> 0 OR sum(x.b) <> 0"));
}

// For the functions that look for a free slot. Left to choose, the plan
// cache planned that statement again at every call, which was over half
// its cost; one generic plan serves any limits and start slot.
constexpr std::string_view kGenericPlans = "SET plan_cache_mode = force_generic_plan";

// Charges `rows` rows and p_bytes bytes to a free slot (not locked by
// another transaction) that can take them within its share of both limits,
// while no slot is over its share, searched from p_start on; the slot is
// locked and charged in this one statement and its number left in v_slot
// (NULL when there is none). Shares: limit / slots, the remainder one each to
// the lowest slots. `indent` places the statement in its function: its text
// is part of the step's checksum.
std::string ChargeFreeSlotSQL(std::string_view rows, std::string_view indent) {
  return fmt::format(
      R"({i}UPDATE mailbox_usage_slots u SET entries = u.entries + {rows}, bytes = u.bytes + p_bytes
{i} WHERE u.slot = (SELECT s.slot FROM mailbox_usage_slots s
     WHERE s.entries + {rows} <= p_max_entries / {n} + CASE WHEN s.slot < p_max_entries % {n} THEN 1 ELSE 0 END
       AND s.bytes + p_bytes <= p_max_bytes / {n} + CASE WHEN s.slot < p_max_bytes % {n} THEN 1 ELSE 0 END
       AND NOT EXISTS (SELECT 1 FROM mailbox_usage_slots o
                        WHERE o.entries > p_max_entries / {n} + CASE WHEN o.slot < p_max_entries % {n} THEN 1 ELSE 0 END
                           OR o.bytes > p_max_bytes / {n} + CASE WHEN o.slot < p_max_bytes % {n} THEN 1 ELSE 0 END)
     ORDER BY (s.slot + p_start) % {n}
     LIMIT 1
     FOR UPDATE SKIP LOCKED)
{i}RETURNING u.slot INTO v_slot;)",
      fmt::arg("i", indent), fmt::arg("rows", rows), fmt::arg("n", kMailboxUsageSlots));
}

// The quota guard's usual admission: a free slot (not locked by another
// transaction) that can take the change within its share of both limits,
// while no slot is over its share (rows written without an admission, or
// lowered limits, can put one there; the exact path then spreads the total
// again). Shares: limit / slots, the remainder one each to the lowest slots.
// Charges the change to that slot, adds it to the transaction's credit and
// makes the slot the one this transaction's triggers charge; returns it, or
// NULL. SKIP LOCKED never waits, but may lock a row that then fails its
// recheck; the exception block releases such locks when no slot is taken,
// so a caller that goes on to lock every slot holds none beforehand. The
// slot is locked and charged in the block and the triggers take from the
// credit, so the transaction does not update the row again from outside the
// block: that would leave a multixact on it, and the slot rows, charged by
// every admission, would bloat under a steady load. Only a credit that the
// rows written do not use up exactly is squared at commit.
std::string PickSlotFunctionSQL() {
  return fmt::format(
      R"(CREATE OR REPLACE FUNCTION mailbox_usage_pick_slot(p_rows BIGINT, p_bytes BIGINT, p_max_entries BIGINT,
                                                   p_max_bytes BIGINT, p_start INTEGER)
RETURNS INTEGER LANGUAGE plpgsql {generic} AS $qel_fn$
DECLARE
  v_slot INTEGER;
  v_credit TEXT := COALESCE(current_setting('{credit}', true), '');
BEGIN
  BEGIN
    -- Set before the update: the settlement is queued only for an update
    -- made with a credit. The block's end takes it back with the update.
    PERFORM set_config('{credit}', ({credit_entries} + p_rows)::TEXT || ' ' || ({credit_bytes} + p_bytes)::TEXT, true);
{charge_free_slot}
    IF v_slot IS NULL THEN
      RAISE EXCEPTION 'no free mailbox usage slot' USING ERRCODE = 'no_data_found';
    END IF;
  EXCEPTION WHEN no_data_found THEN
    RETURN NULL;
  END;
  PERFORM set_config('{setting}', v_slot::TEXT, true);
  RETURN v_slot;
END
$qel_fn$)",
      fmt::arg("charge_free_slot", ChargeFreeSlotSQL("p_rows", "    ")), fmt::arg("generic", kGenericPlans),
      fmt::arg("setting", kMailboxUsageSlotSetting), fmt::arg("credit", kMailboxUsageCreditSetting),
      fmt::arg("credit_entries", CreditPart(1)), fmt::arg("credit_bytes", CreditPart(2)));
}

// At commit of a transaction whose admission charged its slot ahead: what
// its rows did not use of the credit goes back to the slot, and what they
// used beyond it is charged. Queued by a slot update made while a credit is
// open, so other transactions pay nothing for it.
std::string SettleFunctionSQL() {
  return fmt::format(
      R"(CREATE OR REPLACE FUNCTION mailbox_usage_settle() RETURNS trigger LANGUAGE plpgsql AS $qel_fn$
DECLARE
  v_credit TEXT := COALESCE(current_setting('{credit}', true), '');
  v_rows BIGINT;
  v_bytes BIGINT;
BEGIN
  IF v_credit = '' THEN
    RETURN NULL;
  END IF;
  PERFORM set_config('{credit}', '', true);
  v_rows := {credit_entries};
  v_bytes := {credit_bytes};
  IF v_rows <> 0 OR v_bytes <> 0 THEN
    UPDATE mailbox_usage_slots SET entries = entries - v_rows, bytes = bytes - v_bytes
     WHERE slot = current_setting('{setting}')::INTEGER;
  END IF;
  RETURN NULL;
END
$qel_fn$)",
      fmt::arg("credit", kMailboxUsageCreditSetting), fmt::arg("setting", kMailboxUsageSlotSetting),
      fmt::arg("credit_entries", CreditPart(1)), fmt::arg("credit_bytes", CreditPart(2)));
}

std::string SettleTriggerSQL() {
  return fmt::format(
      R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = 'mailbox_usage_slots'::regclass
                  AND tgname = 'mailbox_usage_settle') THEN
    CREATE CONSTRAINT TRIGGER mailbox_usage_settle AFTER UPDATE ON mailbox_usage_slots
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
      WHEN (current_setting('{credit}', true) <> '') EXECUTE FUNCTION mailbox_usage_settle();
  END IF;
END
$qel_schema$)",
      fmt::arg("credit", kMailboxUsageCreditSetting));
}

// Folds the pending changes of one locked counter into it, with a statement
// that starts after the lock (so it sees every committed change), and leaves
// what the counter then holds in v_entries and v_bytes.
std::string FoldPendingSQL(std::string_view scope, std::string_view principal) {
  return fmt::format(R"(    WITH folded AS (
      DELETE FROM mailbox_usage_pending p WHERE p.scope = {scope} AND p.principal = {principal}
      RETURNING p.entries, p.bytes
    )
    SELECT count(*), COALESCE(sum(f.entries), 0)::BIGINT, COALESCE(sum(f.bytes), 0)::BIGINT
      INTO v_pending, v_add_entries, v_add_bytes FROM folded f;
    IF v_pending > 0 THEN
      UPDATE mailbox_usage u SET entries = u.entries + v_add_entries, bytes = u.bytes + v_add_bytes
       WHERE u.scope = {scope} AND u.principal = {principal}
      RETURNING u.entries, u.bytes INTO v_entries, v_bytes;
    END IF;
)",
                     fmt::arg("scope", scope), fmt::arg("principal", principal));
}

// The quota guard's admission in one call. With p_start set it first picks
// a free slot as mailbox_usage_pick_slot does and returns no rows when there
// is none (the guard then settles the relay-wide part itself, and calls
// again with p_start NULL). Then, key by key in the given order (ascending:
// owners before senders, principals by bytes), it locks the counter of each
// (scope, principal), creating a missing one, folds in its pending changes
// with a statement that starts after the lock (so it sees every committed
// change) and returns what the counter holds. One key per statement keeps
// every lookup on the primary key, whatever plan is cached. The counters it
// locked are named in kMailboxUsageHeldSetting, so that the triggers of this
// transaction charge them directly.
std::string AdmitFunctionSQL() {
  return fmt::format(
      R"(CREATE OR REPLACE FUNCTION mailbox_usage_admit(p_rows BIGINT, p_bytes BIGINT, p_max_entries BIGINT,
                                               p_max_bytes BIGINT, p_start INTEGER, p_scopes TEXT[],
                                               p_principals TEXT[])
RETURNS TABLE (scope TEXT, principal TEXT, entries BIGINT, bytes BIGINT) LANGUAGE plpgsql AS $qel_fn$
#variable_conflict use_column
DECLARE
  v_entries BIGINT;
  v_bytes BIGINT;
  v_pending BIGINT;
  v_add_entries BIGINT;
  v_add_bytes BIGINT;
BEGIN
  IF p_start IS NOT NULL
     AND mailbox_usage_pick_slot(p_rows, p_bytes, p_max_entries, p_max_bytes, p_start) IS NULL THEN
    RETURN;
  END IF;
  FOR i IN 1..COALESCE(cardinality(p_scopes), 0) LOOP
    SELECT u.entries, u.bytes INTO v_entries, v_bytes FROM mailbox_usage u
     WHERE u.scope = p_scopes[i] AND u.principal = p_principals[i] FOR UPDATE;
    IF NOT FOUND THEN
      -- A row another writer is creating is waited for here, after every
      -- lock that sorts before it.
      INSERT INTO mailbox_usage AS u (scope, principal) VALUES (p_scopes[i], p_principals[i])
      ON CONFLICT ON CONSTRAINT mailbox_usage_pkey DO NOTHING RETURNING u.entries, u.bytes INTO v_entries, v_bytes;
      IF NOT FOUND THEN
        SELECT u.entries, u.bytes INTO v_entries, v_bytes FROM mailbox_usage u
         WHERE u.scope = p_scopes[i] AND u.principal = p_principals[i] FOR UPDATE;
        IF NOT FOUND THEN
          RAISE EXCEPTION 'mailbox usage counters could not be locked';
        END IF;
      END IF;
    END IF;
{fold}    scope := p_scopes[i];
    principal := p_principals[i];
    entries := v_entries;
    bytes := v_bytes;
    RETURN NEXT;
  END LOOP;
  IF cardinality(p_scopes) > 0 THEN
    PERFORM set_config('{held}', (COALESCE(NULLIF(current_setting('{held}', true), ''), '{{}}')::TEXT[]
                                  || ARRAY(SELECT p_scopes[j] || ' ' || p_principals[j]
                                             FROM generate_subscripts(p_scopes, 1) AS j))::TEXT, true);
  END IF;
END
$qel_fn$)",
      fmt::arg("fold", FoldPendingSQL("p_scopes[i]", "p_principals[i]")), fmt::arg("held", kMailboxUsageHeldSetting));
}

// A new direct message, checked, charged and stored in one call, or nothing
// written. mailbox_usage_store_dm returns 'stored', or fails with SQLSTATE
// kMailboxUsageNotStoredState and a message saying why not, so that a caller
// may send its COMMIT with the call: the failure skips the commit and
// everything queued after the call. mailbox_usage_send_dm, which servers of
// version 5 call and which stays for them, returns why instead: 'held' (a
// message or an acknowledgement of the same identity exists), 'slow' (no
// free slot with room, a counter missing, negative or without room: the
// guard's own path decides and answers), 'raced' (the row was not new after
// all); only 'stored' may be committed.
// It takes the locks of the guard's usual admission in the same order (the
// identity lock, one free slot without waiting, the owner's counter, then
// the sender's) and charges them directly, each in the statement that locks
// it, and never in a subtransaction: a row locked in a subtransaction and
// then updated by its parent becomes a multixact, which the slot rows, updated
// by every send, cannot afford. The insert trigger leaves out the one row
// charged here (kMailboxUsageChargedSetting). The identity lock and read
// are those of the store's own send (messaging/dm_store.cpp): keep them
// alike.
std::string SendDMFunctionSQL(std::string_view name, bool raise) {
  const auto notStored = [&](std::string_view why) {
    if (!raise) return fmt::format("RETURN '{}';", why);
    return fmt::format("RAISE EXCEPTION USING ERRCODE = '{}', MESSAGE = 'message not stored in one call ({})';",
                       kMailboxUsageNotStoredState, why);
  };
  // The parameters' lines line up after the name.
  const std::string pad(std::string_view("CREATE OR REPLACE FUNCTION ").size() + name.size() + 1, ' ');
  return fmt::format(
      R"(CREATE OR REPLACE FUNCTION {name}(p_lock_key TEXT, p_id TEXT, p_owner TEXT, p_from TEXT,
{pad}p_payload JSONB, p_bytes BIGINT, p_message_id TEXT,
{pad}p_envelope_hash TEXT, p_created_at BIGINT, p_event JSONB,
{pad}p_max_entries BIGINT, p_max_bytes BIGINT,
{pad}p_owner_entries BIGINT, p_owner_bytes BIGINT,
{pad}p_sender_entries BIGINT, p_sender_bytes BIGINT, p_start INTEGER)
RETURNS TEXT LANGUAGE plpgsql {generic} AS $qel_fn$
DECLARE
  v_scopes TEXT[] := ARRAY['owner', 'sender'];
  v_principals TEXT[] := ARRAY[p_owner, p_from];
  v_max_entries BIGINT[] := ARRAY[p_owner_entries, p_sender_entries];
  v_max_bytes BIGINT[] := ARRAY[p_owner_bytes, p_sender_bytes];
  v_slot INTEGER;
  v_entries BIGINT;
  v_bytes BIGINT;
  v_pending BIGINT;
  v_add_entries BIGINT;
  v_add_bytes BIGINT;
  v_new BIGINT;
BEGIN
  IF p_bytes <= 0 THEN
    {slow}
  END IF;
  IF p_message_id <> '' THEN
    PERFORM pg_advisory_xact_lock(hashtextextended(p_lock_key, 0));
    IF EXISTS (SELECT 1 FROM dm_ack_tombstones t
                WHERE t.owner_pub = p_owner AND t.from_pub = p_from AND t.message_id = p_message_id)
       OR EXISTS (SELECT 1 FROM dm_messages m WHERE m.owner_pub = p_owner AND m.from_pub = p_from
                   AND m.message_id = p_message_id AND m.message_id <> '')
       OR EXISTS (SELECT 1 FROM dm_messages m WHERE m.owner_pub = p_owner AND m.from_pub = p_from
                   AND m.message_id = '' AND m.payload->>'messageId' = p_message_id) THEN
      {held}
    END IF;
  END IF;
{charge_free_slot}
  IF v_slot IS NULL THEN
    {slow}
  END IF;
  FOR i IN 1..2 LOOP
    UPDATE mailbox_usage u SET entries = u.entries + 1, bytes = u.bytes + p_bytes
     WHERE u.scope = v_scopes[i] AND u.principal = v_principals[i]
    RETURNING u.entries, u.bytes INTO v_entries, v_bytes;
    IF NOT FOUND THEN
      {slow}
    END IF;
{fold}    IF v_entries - 1 < 0 OR v_bytes - p_bytes < 0 OR v_entries > v_max_entries[i] OR v_bytes > v_max_bytes[i] THEN
      {slow}
    END IF;
  END LOOP;
  PERFORM set_config('{charged}', p_id, true);
  INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes, message_id, envelope_hash,
                           created_at)
  VALUES (p_id, p_owner, p_from, p_owner, p_payload, p_bytes, p_message_id, p_envelope_hash, p_created_at)
  ON CONFLICT DO NOTHING;
  GET DIAGNOSTICS v_new = ROW_COUNT;
  PERFORM set_config('{charged}', '', true);
  IF v_new = 0 THEN
    {raced}
  END IF;
  IF p_event IS NOT NULL THEN
    {event};
  END IF;
  RETURN 'stored';
END
$qel_fn$)",
      fmt::arg("charge_free_slot", ChargeFreeSlotSQL("1", "  ")), fmt::arg("generic", kGenericPlans),
      fmt::arg("charged", kMailboxUsageChargedSetting), fmt::arg("name", name), fmt::arg("pad", pad),
      fmt::arg("held", notStored("held")), fmt::arg("slow", notStored("slow")), fmt::arg("raced", notStored("raced")),
      fmt::arg("fold", FoldPendingSQL("v_scopes[i]", "v_principals[i]")),
      fmt::arg("event", RelayEventInsertSQL({"p_owner", "'dm'", "p_from", "p_event", "p_created_at"}, "\n    ")));
}

// Runs only in the transaction that created the slots, after the triggers:
// their table locks keep every writer out until the counters are committed.
std::string FillSQL() {
  return fmt::format(R"(DO $qel_schema$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM mailbox_usage_slots) THEN
    INSERT INTO mailbox_usage (scope, principal, entries, bytes)
    SELECT 'owner', owner_pub, count(*), COALESCE(sum(bytes), 0)::BIGINT FROM mailbox_usage_rows GROUP BY owner_pub
    UNION ALL
    SELECT 'sender', sender_pub, count(*), COALESCE(sum(bytes), 0)::BIGINT FROM mailbox_usage_rows GROUP BY sender_pub
    ON CONFLICT (scope, principal) DO NOTHING;
    INSERT INTO mailbox_usage_slots (slot, entries, bytes)
    SELECT g, t.n / {n} + CASE WHEN g < t.n % {n} THEN 1 ELSE 0 END, t.b / {n} + CASE WHEN g < t.b % {n} THEN 1 ELSE 0 END
      FROM generate_series(0, {last}) AS g,
           (SELECT count(*) AS n, COALESCE(sum(bytes), 0)::BIGINT AS b FROM mailbox_usage_rows) AS t;
  END IF;
END
$qel_schema$)",
                     fmt::arg("n", kMailboxUsageSlots), fmt::arg("last", kMailboxUsageSlots - 1));
}

}  // namespace

const std::array<MailboxTable, 5>& MailboxTables() {
  static const std::array<MailboxTable, 5> tables = {{
      {"dm_messages", "owner_pub", "from_pub",
       "CASE WHEN payload_bytes > 0 THEN payload_bytes ELSE octet_length(payload::TEXT) END", "id"},
      {"mesh_friend_controls", "owner_pub", "from_pub",
       "CASE WHEN content_bytes > 0 THEN content_bytes ELSE octet_length(content::TEXT) END"},
      {"friend_incoming", "owner_pub", "from_pub",
       "CASE WHEN payload_bytes > 0 THEN payload_bytes ELSE octet_length(id) + octet_length(from_pub)"
       " + octet_length(from_epub) + octet_length(message) END"},
      {"friend_outgoing", "owner_pub", "owner_pub",
       "CASE WHEN payload_bytes > 0 THEN payload_bytes ELSE octet_length(id) + octet_length(to_pub)"
       " + octet_length(to_epub) + octet_length(self_epub) + octet_length(message) + octet_length(status) END"},
      {"friend_receipts", "owner_pub", "from_pub",
       "CASE WHEN payload_bytes > 0 THEN payload_bytes ELSE octet_length(id) + octet_length(from_pub)"
       " + octet_length(from_epub) + octet_length(request_id) END"},
  }};
  return tables;
}

Statements MailboxUsageSchemaStatements() {
  Statements out = {
      R"(CREATE TABLE IF NOT EXISTS mailbox_usage (
  scope TEXT NOT NULL CHECK (scope IN ('owner', 'sender')),
  principal TEXT NOT NULL,
  entries BIGINT NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (scope, principal)
))",
      R"(CREATE TABLE IF NOT EXISTS mailbox_usage_pending (
  scope TEXT NOT NULL CHECK (scope IN ('owner', 'sender')),
  principal TEXT NOT NULL,
  entries BIGINT NOT NULL,
  bytes BIGINT NOT NULL
))",
      "CREATE INDEX IF NOT EXISTS mailbox_usage_pending_principal_idx ON mailbox_usage_pending (scope, principal)",
      fmt::format(R"(CREATE TABLE IF NOT EXISTS mailbox_usage_slots (
  slot INTEGER PRIMARY KEY CHECK (slot BETWEEN 0 AND {}),
  entries BIGINT NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0
))",
                  kMailboxUsageSlots - 1),
      RowsViewSQL(),
      ApplyFunctionSQL(),
      PickSlotFunctionSQL(),
      SettleFunctionSQL(),
      SettleTriggerSQL(),
      AdmitFunctionSQL(),
      SendDMFunctionSQL("mailbox_usage_send_dm", false),
      SendDMFunctionSQL("mailbox_usage_store_dm", true),
  };
  for (const auto& t : MailboxTables()) out.push_back(TriggerFunctionSQL(t));
  for (const auto& t : MailboxTables()) out.push_back(TriggersSQL(t));
  out.push_back(FillSQL());
  return out;
}

}  // namespace qel::db
