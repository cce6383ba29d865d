#pragma once

// Statements shared by the admission and the claim halves of the SQL
// outbox. Every row read returns the 22 columns in table order, which
// scanOutboxEntry expects.

#include <string_view>

namespace qel::mesh::outbox {

#define QEL_OUTBOX_COLUMNS(p)                                                                                          \
  p "envelope_id, " p "payload_hash, " p "wire_hash, " p "target_type, " p "target_node_id, " p                        \
    "quota_sender_hash, " p "quota_target_owner_hash, " p "quota_source_ip_hash, " p "payload, " p "payload_bytes, " p \
    "status, " p "attempt_count, " p "next_attempt_at, " p "lease_owner, " p "lease_generation, " p "lease_until, " p  \
    "last_error_code, " p "created_at, " p "expires_at, " p "updated_at, " p "delivered_at, " p "terminal_at"

inline constexpr std::string_view kSelectOutboxEntrySQL =
    "SELECT " QEL_OUTBOX_COLUMNS("") " FROM mesh_ingress_outbox "
    "WHERE envelope_id = $1 AND target_type = $2 AND target_node_id = $3";

inline constexpr std::string_view kSelectOutboxEntryForUpdateSQL =
    "SELECT " QEL_OUTBOX_COLUMNS("") " FROM mesh_ingress_outbox "
    "WHERE envelope_id = $1 AND target_type = $2 AND target_node_id = $3 FOR UPDATE";

inline constexpr std::string_view kSelectAnyOutboxEntryByEnvelopeSQL =
    "SELECT " QEL_OUTBOX_COLUMNS("") " FROM mesh_ingress_outbox WHERE envelope_id = $1 "
    "ORDER BY target_type, target_node_id LIMIT 1 FOR UPDATE";

// The claim: $1 now, $2 lease end, $3 limit, $4 worker id, $5 attempt
// class, $6 target node ids left out, comma-separated (node ids are hex). Due pending rows and abandoned leases are
// each read in the order of the claim index without a lock, merged by due time, and only the rows claimed are locked
// (skipping rows another claim holds), so a concurrent claimer of the same class finds the rows this one passes over.
// Locking re-checks that a row is still ready; the lease never outlives the row.
inline constexpr std::string_view kClaimOutboxSQL =
    R"(WITH pending AS (
  SELECT envelope_id, target_type, target_node_id, next_attempt_at AS due, created_at FROM mesh_ingress_outbox
  WHERE status = 'pending' AND next_attempt_at <= $1 AND expires_at > $1
    AND ($5 = 0 OR ($5 = 1 AND attempt_count = 0) OR ($5 = 2 AND attempt_count > 0))
    AND NOT (target_node_id = ANY(string_to_array($6, ',')))
  ORDER BY next_attempt_at, lease_until, created_at, envelope_id, target_type, target_node_id
  LIMIT $3),
abandoned AS (
  SELECT envelope_id, target_type, target_node_id, lease_until AS due, created_at FROM mesh_ingress_outbox
  WHERE status = 'leased' AND lease_until <= $1 AND expires_at > $1
    AND ($5 = 0 OR ($5 = 1 AND attempt_count = 0) OR ($5 = 2 AND attempt_count > 0))
    AND NOT (target_node_id = ANY(string_to_array($6, ',')))
  ORDER BY lease_until, created_at, envelope_id, target_type, target_node_id
  LIMIT $3),
candidates AS (
  SELECT * FROM pending UNION ALL SELECT * FROM abandoned),
chosen AS (
  SELECT r.envelope_id, r.target_type, r.target_node_id FROM mesh_ingress_outbox r
  JOIN candidates c
    ON r.envelope_id = c.envelope_id AND r.target_type = c.target_type AND r.target_node_id = c.target_node_id
  WHERE r.expires_at > $1
    AND ((r.status = 'pending' AND r.next_attempt_at <= $1) OR (r.status = 'leased' AND r.lease_until <= $1))
    AND ($5 = 0 OR ($5 = 1 AND r.attempt_count = 0) OR ($5 = 2 AND r.attempt_count > 0))
  ORDER BY c.due, c.created_at, c.envelope_id, c.target_type, c.target_node_id
  LIMIT $3
  FOR UPDATE OF r SKIP LOCKED)
UPDATE mesh_ingress_outbox o
SET status = 'leased', attempt_count = o.attempt_count + 1, lease_owner = $4,
    lease_generation = o.lease_generation + 1, lease_until = LEAST(o.expires_at, $2), updated_at = $1
FROM chosen c
WHERE o.envelope_id = c.envelope_id AND o.target_type = c.target_type AND o.target_node_id = c.target_node_id
RETURNING )" QEL_OUTBOX_COLUMNS("o.");

// Every mutable column, by key.
inline constexpr std::string_view kPersistOutboxEntrySQL = R"(
UPDATE mesh_ingress_outbox
SET payload = $4, payload_bytes = $5, status = $6, attempt_count = $7, next_attempt_at = $8, lease_owner = $9,
    lease_generation = $10, lease_until = $11, last_error_code = $12, updated_at = $13, delivered_at = $14,
    terminal_at = $15
WHERE envelope_id = $1 AND target_type = $2 AND target_node_id = $3)";

}  // namespace qel::mesh::outbox
