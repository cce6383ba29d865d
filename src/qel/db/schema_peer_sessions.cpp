// Schema segment of relay peer sessions: the challenges this relay issued,
// the sessions it granted and the request nonces it accepted. Secrets are
// never stored, only their SHA-256 in lowercase hex. Single-use rules live
// in the keys: one challenge per (initiator, initiator nonce), one nonce per
// session.

#include "qel/db/schema.hpp"

namespace qel::db {

// 185-190: mesh_peer_challenges, mesh_peer_sessions, mesh_peer_request_nonces.
Statements MeshPeerSessionSchemaStatements() {
  // mesh_peer_sessions is created before mesh_peer_request_nonces, whose foreign key refers to it.
  // Deleting a session removes its nonces by cascade, so a session must stay for as long as its
  // nonces have to be remembered. A challenge's replay_until is never before expires_at: the
  // unique initiator nonce blocks reuse only while the row exists, so deleting by expires_at alone
  // could free the nonce too early. consumed_at and revoked_at start at 0. The protocol pattern
  // needs a version without leading zero, so 'abc/1' passes and 'abc/0' fails. The expiry indexes
  // start with expires_at to find old rows without a full scan.
  return {
      R"(CREATE TABLE IF NOT EXISTS mesh_peer_challenges (
  challenge_id TEXT NOT NULL CHECK (challenge_id ~ '^[A-Za-z0-9_-]{43}$'),
  initiator_node_id TEXT NOT NULL CHECK (initiator_node_id ~ '^[0-9a-f]{64}$'),
  initiator_server_pub TEXT NOT NULL CHECK (initiator_server_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  responder_node_id TEXT NOT NULL CHECK (responder_node_id ~ '^[0-9a-f]{64}$'),
  selected_protocol TEXT NOT NULL CHECK (selected_protocol ~ '^[a-z0-9][a-z0-9._-]*/[1-9][0-9]*$'),
  challenge_secret_hash TEXT NOT NULL CHECK (challenge_secret_hash ~ '^[0-9a-f]{64}$'),
  initiator_nonce TEXT NOT NULL CHECK (initiator_nonce ~ '^[A-Za-z0-9_-]{43}$'),
  responder_nonce TEXT NOT NULL CHECK (responder_nonce ~ '^[A-Za-z0-9_-]{43}$'),
  issued_at BIGINT NOT NULL CHECK (issued_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN 1 AND 9007199254740991 AND expires_at > issued_at),
  replay_until BIGINT NOT NULL CHECK (replay_until BETWEEN 1 AND 9007199254740991 AND replay_until >= expires_at),
  consumed_at BIGINT NOT NULL DEFAULT 0 CHECK (consumed_at BETWEEN 0 AND 9007199254740991),
  created_at BIGINT NOT NULL,
  CONSTRAINT mesh_peer_challenges_pkey PRIMARY KEY (challenge_id),
  CONSTRAINT mesh_peer_challenges_initiator_nonce_uq UNIQUE (initiator_node_id, initiator_nonce)
))",
      "CREATE INDEX IF NOT EXISTS mesh_peer_challenges_expiry_idx ON mesh_peer_challenges (expires_at, challenge_id)",
      R"(CREATE TABLE IF NOT EXISTS mesh_peer_sessions (
  session_id TEXT NOT NULL CHECK (session_id ~ '^[A-Za-z0-9_-]{43}$'),
  token_hash TEXT NOT NULL CHECK (token_hash ~ '^[0-9a-f]{64}$'),
  initiator_node_id TEXT NOT NULL CHECK (initiator_node_id ~ '^[0-9a-f]{64}$'),
  initiator_server_pub TEXT NOT NULL CHECK (initiator_server_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  responder_node_id TEXT NOT NULL CHECK (responder_node_id ~ '^[0-9a-f]{64}$'),
  selected_protocol TEXT NOT NULL CHECK (selected_protocol ~ '^[a-z0-9][a-z0-9._-]*/[1-9][0-9]*$'),
  issued_at BIGINT NOT NULL CHECK (issued_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN 1 AND 9007199254740991 AND expires_at > issued_at),
  revoked_at BIGINT NOT NULL DEFAULT 0 CHECK (revoked_at BETWEEN 0 AND 9007199254740991),
  created_at BIGINT NOT NULL,
  CONSTRAINT mesh_peer_sessions_pkey PRIMARY KEY (session_id)
))",
      "CREATE INDEX IF NOT EXISTS mesh_peer_sessions_expiry_idx ON mesh_peer_sessions (expires_at, session_id)",
      R"(CREATE TABLE IF NOT EXISTS mesh_peer_request_nonces (
  session_id TEXT NOT NULL REFERENCES mesh_peer_sessions (session_id) ON DELETE CASCADE,
  nonce TEXT NOT NULL CHECK (nonce ~ '^[A-Za-z0-9_-]{43}$'),
  request_id TEXT NOT NULL CHECK (request_id ~ '^[A-Za-z0-9._~:-]{1,128}$'),
  consumed_at BIGINT NOT NULL CHECK (consumed_at BETWEEN 0 AND 9007199254740991),
  expires_at BIGINT NOT NULL CHECK (expires_at BETWEEN 1 AND 9007199254740991 AND expires_at > consumed_at),
  PRIMARY KEY (session_id, nonce)
))",
      R"(CREATE INDEX IF NOT EXISTS mesh_peer_request_nonces_expiry_idx
  ON mesh_peer_request_nonces (expires_at, session_id, nonce))",
  };
}

}  // namespace qel::db
