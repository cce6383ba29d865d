// Schema segments of the Group V2 relay runtime: the durable Home results of
// the submission ingress, one per envelope identity, and the answers of the
// client operations run at this relay, one per request hash.

#include "qel/db/schema.hpp"

namespace qel::db {

// 111-113.
Statements GroupV2IngressResultsSchemaStatements() {
  return {
      R"(CREATE TABLE IF NOT EXISTS group_v2_ingress_results (
  envelope_id CHAR(64) PRIMARY KEY CHECK (envelope_id ~ '^[0-9a-f]{64}$'),
  payload_hash CHAR(64) NOT NULL CHECK (payload_hash ~ '^[0-9a-f]{64}$'),
  group_id TEXT NOT NULL CHECK (group_id ~ '^([A-Za-z0-9_-]{43}|[0-9a-f]{64})$'),
  sender_device_id TEXT NOT NULL CHECK (sender_device_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  message_id TEXT NOT NULL CHECK (message_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  ciphertext_hash CHAR(64) NOT NULL CHECK (ciphertext_hash ~ '^[0-9a-f]{64}$'),
  relay_epoch BIGINT NOT NULL CHECK (relay_epoch BETWEEN 1 AND 9007199254740991),
  home_node_id CHAR(64) NOT NULL CHECK (home_node_id ~ '^[0-9a-f]{64}$'),
  result_json JSONB NOT NULL CHECK (jsonb_typeof(result_json) = 'object'),
  message_created_at BIGINT NOT NULL CHECK (message_created_at BETWEEN 0 AND 9007199254740991),
  message_expires_at BIGINT NOT NULL
    CHECK (message_expires_at BETWEEN message_created_at + 1 AND 9007199254740991),
  durable_at BIGINT NOT NULL CONSTRAINT group_v2_ingress_results_durable_at_check
    CHECK (durable_at BETWEEN 1 AND 9007199254740991 AND durable_at < message_expires_at),
  stored_at BIGINT NOT NULL
    CONSTRAINT group_v2_ingress_results_stored_at_check CHECK (stored_at BETWEEN 1 AND 9007199254740991)
))",
      // The expiry index serves the retention janitor; a retention index of
      // an older database is dropped, as it would only slow every write.
      "DROP INDEX IF EXISTS group_v2_ingress_results_retention_idx",
      "CREATE INDEX IF NOT EXISTS group_v2_ingress_results_expiry_idx ON group_v2_ingress_results "
      "(message_expires_at, envelope_id)",
  };
}

// Storage bounds step, 15-16: group_v2_operation_results. A row without a result is an operation still running, or one
// that ended without an answer; either way it is not run again before it
// expires.
Statements GroupV2OperationResultsSchemaStatements() {
  return {
      R"(CREATE TABLE IF NOT EXISTS group_v2_operation_results (
  request_hash CHAR(64) PRIMARY KEY CHECK (request_hash ~ '^[0-9a-f]{64}$'),
  result BYTEA CHECK (octet_length(result) BETWEEN 1 AND 25165824),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN 1 AND 9007199254740991)
))",
      "CREATE INDEX IF NOT EXISTS group_v2_operation_results_expiry_idx ON group_v2_operation_results "
      "(expires_at, request_hash)",
  };
}

}  // namespace qel::db
