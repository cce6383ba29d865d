// Schema segment of relay discovery: the queue of admitted relay endpoints
// with its rank sequence, the admission inbox and the crawl rounds.

#include "qel/db/schema.hpp"

namespace qel::db {

// 36-41: the sequence mesh_discovery_queue_rank, mesh_discovery_endpoints,
// mesh_discovery_admissions, mesh_discovery_rounds.
Statements MeshDiscoverySchemaStatements() {
  return {
      "CREATE SEQUENCE IF NOT EXISTS mesh_discovery_queue_rank",
      R"(CREATE TABLE IF NOT EXISTS mesh_discovery_endpoints (
  node_id TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  admitted BOOLEAN NOT NULL DEFAULT true,
  failures INTEGER NOT NULL DEFAULT 0 CHECK (failures BETWEEN 0 AND 11),
  rank BIGINT NOT NULL DEFAULT nextval('mesh_discovery_queue_rank'),
  last_success_at BIGINT NOT NULL DEFAULT 0,
  lease_until BIGINT NOT NULL DEFAULT 0,
  lease_token TEXT NOT NULL DEFAULT '',
  progress JSONB NOT NULL DEFAULT '{}',
  last_error TEXT NOT NULL DEFAULT '',
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (node_id, endpoint)
))",
      "CREATE INDEX IF NOT EXISTS mesh_discovery_queue_idx ON mesh_discovery_endpoints (rank) WHERE admitted",
      R"(CREATE TABLE IF NOT EXISTS mesh_discovery_admissions (
  node_id TEXT NOT NULL,
  endpoint TEXT NOT NULL,
  advertisement JSONB,
  seq BIGINT NOT NULL,
  source TEXT NOT NULL,
  rank BIGSERIAL NOT NULL,
  lease_until BIGINT NOT NULL DEFAULT 0,
  lease_token TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (node_id, endpoint)
))",
      "CREATE INDEX IF NOT EXISTS mesh_discovery_admissions_rank_idx ON mesh_discovery_admissions (rank)",
      R"(CREATE TABLE IF NOT EXISTS mesh_discovery_rounds (
  round BIGINT PRIMARY KEY,
  started_at BIGINT NOT NULL,
  finished_at BIGINT NOT NULL DEFAULT 0,
  boundary_rank BIGINT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  failures INTEGER NOT NULL DEFAULT 0,
  yielded INTEGER NOT NULL DEFAULT 0,
  removed INTEGER NOT NULL DEFAULT 0
))",
  };
}

}  // namespace qel::db

namespace qel::db {

// Storage bounds step, 14: the calling address an admission was staged from (empty: none, or
// one exempt from per-address bounds), which bounds sources whose labels
// a caller can mint.
Statements MeshDiscoveryAdmissionCallerSchemaStatements() {
  return {
      "ALTER TABLE mesh_discovery_admissions ADD COLUMN IF NOT EXISTS caller_address TEXT NOT NULL DEFAULT ''",
  };
}

}  // namespace qel::db
