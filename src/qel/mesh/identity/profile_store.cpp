/*
 * Keeps signed profile documents in mesh_profile_documents and checks them again whenever they are
 * read back. Put derives the content id and encodes the document before it opens a transaction,
 * then locks, loads the existing row and either inserts or extends it. Get and Put's load both end
 * in ScanMeshProfileDocument, so a damaged row is an error and not an absence. Retain is a single
 * UPDATE that does not read the document. Times reach SQL as Unix milliseconds.
 */
#include "qel/mesh/identity/profile_store.hpp"

#include <utility>

#include "qel/base/json/json.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::identity {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The column order is a contract with ScanMeshProfileDocument, which reads by index 0 to 4.
// LoadMeshProfileDocument appends the WHERE clause.
constexpr std::string_view kSelectColumns =
    "SELECT owner_pub, encryption_pub, updated_at, document, retain_until FROM mesh_profile_documents ";

// The comparison is strict: a row with retain_until 1000 is returned at 999 and not at 1000.
constexpr std::string_view kGetSQL =
    "SELECT owner_pub, encryption_pub, updated_at, document, retain_until FROM mesh_profile_documents "
    "WHERE profile_cid = $1 AND retain_until > $2";

// Sets the boundary outright, without GREATEST, so the caller must already hold the row and know
// that $2 is later.
constexpr std::string_view kExtendSQL =
    "UPDATE mesh_profile_documents SET retain_until = $2, last_referenced_at = $3 WHERE profile_cid = $1";

// $7 appears twice, so stored_at and last_referenced_at start out equal.
constexpr std::string_view kInsertSQL = R"(INSERT INTO mesh_profile_documents
  (profile_cid, owner_pub, encryption_pub, updated_at, document, document_bytes, stored_at, last_referenced_at,
   retain_until)
VALUES ($1, $2, $3, $4, $5, $6, $7, $7, $8))";

// With the owner in the WHERE clause, a wrong owner changes no row, just as an unknown content id
// does.
constexpr std::string_view kRetainSQL =
    "UPDATE mesh_profile_documents SET retain_until = GREATEST(retain_until, $3), last_referenced_at = $4 "
    "WHERE profile_cid = $1 AND owner_pub = $2";

// The code lets callers match with Is() while the text carries the detail after the sentinel's own
// words.
Error Corrupt(std::string detail) {
  return Error::Coded(ErrStoredProfileCorrupt, std::string(ErrStoredProfileCorrupt.text) + ": " + detail);
}

}  // namespace

std::string_view MeshProfileWriteDispositionToWire(MeshProfileWriteDisposition d) {
  return d == MeshProfileWriteDisposition::kDuplicate ? "duplicate" : "inserted";
}

base::Result<std::string> EncodeMeshProfileDocument(const ProfileDocument& document) {
  // The shared encoder escapes exactly the HTML-significant characters and
  // the two line separators.
  return base::EncodeJSON(document);
}

// A null pool is accepted here and reported by each operation as ErrProfileStoreNotInitialized.
MeshProfileDocumentStore::MeshProfileDocumentStore(std::shared_ptr<base::pg::Pool> db,
                                                   std::shared_ptr<const base::Clock> clock)
    : db_(std::move(db)), clock_(clock ? std::move(clock) : base::DefaultClock()) {}

// The default MeshTime stands for "not given", so the epoch itself cannot be passed as a time.
MeshTime MeshProfileDocumentStore::NowOr(MeshTime now) const {
  if (now != MeshTime{}) return now;
  return FromUnixMilli(clock_->NowMillis());
}

Result<std::optional<ProfileDocument>> MeshProfileDocumentStore::Get(const base::Context& ctx,
                                                                     std::string_view profileCid, MeshTime now) {
  if (!db_) return Fail(ErrProfileStoreNotInitialized);
  now = NowOr(now);
  auto rows = QEL_TRY(db_->Query(ctx, kGetSQL, {profileCid, UnixMilli(now)}));
  if (rows.Size() == 0) return std::optional<ProfileDocument>();
  auto stored = QEL_TRY(ScanMeshProfileDocument(rows[0], profileCid));
  return std::optional<ProfileDocument>(std::move(stored.document));
}

Result<MeshProfileWriteResult> MeshProfileDocumentStore::Put(const base::Context& ctx, MeshTime now,
                                                             MeshTime retainUntil, const ProfileDocument& document) {
  if (!db_) return Fail(ErrProfileStoreNotInitialized);
  now = NowOr(now);
  if (retainUntil == MeshTime{}) retainUntil = now + kProfileDefaultRetention;
  // The upper bound keeps the stored milliseconds exactly representable as a JSON number.
  if (retainUntil <= now || UnixMilli(retainUntil) > kMaxJSONSafeInteger) return Fail(ErrProfileRetentionInvalid);
  const std::string cid = QEL_TRY(ProfileDocumentCID(document));
  const std::string encoded = QEL_TRY(EncodeMeshProfileDocument(document));
  // The limit applies to the escaped bytes that are stored, which can be longer than the canonical
  // form.
  if (encoded.size() > kMaxProfileDocumentBytes) return Fail(ErrProfileDocumentTooLarge);

  const int64_t nowMs = UnixMilli(now);
  const int64_t untilMs = UnixMilli(retainUntil);
  MeshProfileWriteResult result{MeshProfileWriteDisposition::kInserted, cid};
  auto tx = QEL_TRY(db_->Begin(ctx));
  // FOR UPDATE cannot lock a row that does not exist yet. Without this lock two first writers
  // could both find nothing and both insert. PostgreSQL releases it when the transaction ends.
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, "mesh-profile:" + cid, 0));
  // The load ignores retention, so a row past its boundary still counts as the existing document
  // and can be extended.
  auto existing = QEL_TRY(LoadMeshProfileDocument(ctx, tx, cid, true));
  if (existing) {
    if (!(existing->document == document)) return Fail(ErrProfileCIDBound);
    // An equal or earlier boundary writes nothing, so last_referenced_at stays as it was too.
    if (existing->retainUntil < untilMs) QEL_TRY(tx.Exec(ctx, kExtendSQL, {cid, untilMs, nowMs}));
    result.disposition = MeshProfileWriteDisposition::kDuplicate;
  } else {
    QEL_TRY(tx.Exec(ctx, kInsertSQL,
                    {cid, document.ownerPub, document.encryptionPub, document.updatedAt,
                     base::pg::Param::Bytes(encoded), static_cast<int64_t>(encoded.size()), nowMs, untilMs}));
  }
  QEL_CHECK(tx.Commit(ctx));
  return result;
}

base::Status MeshProfileDocumentStore::Retain(const base::Context& ctx, std::string_view profileCid,
                                              std::string_view ownerPub, MeshTime retainUntil, MeshTime now) {
  if (!db_) return Fail(ErrProfileStoreNotInitialized);
  // Unlike in Put, a zero boundary has no default here.
  if (retainUntil == MeshTime{}) return Fail(ErrProfileRetentionInvalid);
  const int64_t untilMs = UnixMilli(retainUntil);
  if (untilMs < 1 || untilMs > kMaxJSONSafeInteger) return Fail(ErrProfileRetentionInvalid);
  now = NowOr(now);
  const int64_t changed = QEL_TRY(db_->Exec(ctx, kRetainSQL, {profileCid, ownerPub, untilMs, UnixMilli(now)}));
  // Zero rows means that the content id is unknown or belongs to another owner; the caller cannot
  // tell which.
  if (changed != 1) return Fail(ErrProfileDocumentNotFound);
  return base::Ok();
}

Result<std::optional<StoredMeshProfileDocument>> LoadMeshProfileDocument(const base::Context& ctx, base::pg::Tx& tx,
                                                                         std::string_view profileCid, bool forUpdate) {
  std::string sql(kSelectColumns);
  sql += "WHERE profile_cid = $1";
  if (forUpdate) sql += " FOR UPDATE";
  auto rows = QEL_TRY(tx.Query(ctx, sql, {profileCid}));
  if (rows.Size() == 0) return std::optional<StoredMeshProfileDocument>();
  auto stored = QEL_TRY(ScanMeshProfileDocument(rows[0], profileCid));
  return std::optional<StoredMeshProfileDocument>(std::move(stored));
}

Result<StoredMeshProfileDocument> ScanMeshProfileDocument(const base::pg::Row& row, std::string_view profileCid) {
  StoredMeshProfileDocument out;
  const std::string bytes = row.Bytes(3);
  if (auto st = unsea::DecodeStrictJSON(bytes, out.document); !st) {
    return Fail(Corrupt("decode document: " + st.error().Text()));
  }
  // Ties the bytes to the requested content id, so a valid document stored under another id is
  // refused.
  if (auto st = ValidateProfileDocumentCID(profileCid, out.document); !st) {
    return Fail(Corrupt("validate document: " + st.error().Text()));
  }
  // The three columns duplicate signed fields. A difference means the row was changed apart from
  // its document.
  if (row.Text(0) != out.document.ownerPub || row.Text(1) != out.document.encryptionPub ||
      row.Int(2) != out.document.updatedAt) {
    return Fail(Corrupt("metadata does not match signed document"));
  }
  out.retainUntil = row.Int(4);
  return out;
}

}  // namespace qel::mesh::identity
