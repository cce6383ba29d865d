// Schema segment of user identity publication and profiles: signed profile
// documents, content-addressed and write-once.

#include "qel/db/schema.hpp"

namespace qel::db {

// 182-184: mesh_profile_documents.
Statements MeshProfileDocumentsSchemaStatements() {
  // The database checks only the form of profile_cid, not that it matches the document, so the
  // writer must derive it correctly. Storing the same cid again meets the primary key; a repeat
  // can only move last_referenced_at and retain_until. With stored_at 1000, last_referenced_at may
  // be 1000 but retain_until must be at least 1001. An empty document or one above 16384 bytes is
  // refused. The owner index lists one owner's documents newest first, with profile_cid settling
  // equal times.
  return {
      R"(CREATE TABLE IF NOT EXISTS mesh_profile_documents (
  profile_cid TEXT PRIMARY KEY CHECK (profile_cid ~ '^[0-9a-f]{64}$'),
  owner_pub TEXT NOT NULL CHECK (owner_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  encryption_pub TEXT NOT NULL CHECK (encryption_pub ~ '^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$'),
  updated_at BIGINT NOT NULL CHECK (updated_at BETWEEN 0 AND 9007199254740991),
  document BYTEA NOT NULL,
  document_bytes BIGINT NOT NULL CHECK (document_bytes BETWEEN 1 AND 16384 AND document_bytes = octet_length(document)),
  stored_at BIGINT NOT NULL CHECK (stored_at BETWEEN 0 AND 9007199254740991),
  last_referenced_at BIGINT NOT NULL CHECK (last_referenced_at BETWEEN stored_at AND 9007199254740991),
  retain_until BIGINT NOT NULL CHECK (retain_until BETWEEN stored_at + 1 AND 9007199254740991)
))",
      "CREATE INDEX IF NOT EXISTS mesh_profile_documents_owner_idx ON mesh_profile_documents (owner_pub, updated_at "
      "DESC, profile_cid)",
      "CREATE INDEX IF NOT EXISTS mesh_profile_documents_retention_idx ON mesh_profile_documents (retain_until, "
      "profile_cid)",
  };
}

}  // namespace qel::db
