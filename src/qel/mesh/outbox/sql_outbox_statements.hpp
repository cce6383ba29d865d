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

// Every mutable column, by key.
inline constexpr std::string_view kPersistOutboxEntrySQL = R"(
UPDATE mesh_ingress_outbox
SET payload = $4, payload_bytes = $5, status = $6, attempt_count = $7, next_attempt_at = $8, lease_owner = $9,
    lease_generation = $10, lease_until = $11, last_error_code = $12, updated_at = $13, delivered_at = $14,
    terminal_at = $15
WHERE envelope_id = $1 AND target_type = $2 AND target_node_id = $3)";

}  // namespace qel::mesh::outbox
