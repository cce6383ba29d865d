#pragma once

// The signed profile documents this relay holds as a profile provider,
// addressed by their content id. Content-addressed and write-once: a
// content id is bound to one document for ever, and writing the same
// document again only extends how long the relay serves it. Reads return a
// row only before its retention boundary; the retention janitor removes
// rows past it.
//
// Writers of one content id are serialised by the transaction advisory
// lock "mesh-profile:<cid>" (hashtextextended, seed 0) and a row lock.
// Retain takes no lock: its GREATEST keeps concurrent extensions monotonic.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/profile_document.hpp"

namespace qel::mesh::identity {

inline constexpr base::ErrorCode ErrProfileStoreNotInitialized{"mesh profile document store is not initialized"};
inline constexpr base::ErrorCode ErrProfileStoreRequiresDatabase{"mesh profile document store requires a database"};
inline constexpr base::ErrorCode ErrProfileRetentionInvalid{"mesh profile retention boundary is invalid"};
inline constexpr base::ErrorCode ErrProfileCIDBound{"profileCid is already bound to different content"};
inline constexpr base::ErrorCode ErrProfileDocumentNotFound{"profile document was not found"};
inline constexpr base::ErrorCode ErrStoredProfileCorrupt{"stored profile document is corrupt"};

inline constexpr int64_t kMaxJSONSafeInteger = 9007199254740991;
// How long a published profile is kept without a route naming it.
inline constexpr std::chrono::milliseconds kProfileDefaultRetention{int64_t{35} * 24 * 3600 * 1000};

enum class MeshProfileWriteDisposition { kInserted, kDuplicate };
// "inserted", "duplicate".
std::string_view MeshProfileWriteDispositionToWire(MeshProfileWriteDisposition d);

struct MeshProfileWriteResult {
  MeshProfileWriteDisposition disposition = MeshProfileWriteDisposition::kInserted;
  std::string profileCID;
  bool operator==(const MeshProfileWriteResult&) const = default;
};

struct StoredMeshProfileDocument {
  ProfileDocument document;
  int64_t retainUntil = 0;  // Unix ms
};

// The operations the identity runtime uses; replaceable in tests.
class MeshProfileDocumentRepository {
 public:
  virtual ~MeshProfileDocumentRepository() = default;
  // The document while its retention lasts; nullopt when absent or past it.
  // A zero now is the current time.
  virtual base::Result<std::optional<ProfileDocument>> Get(const base::Context& ctx, std::string_view profileCid,
                                                           MeshTime now) = 0;
  // Stores a valid document or confirms an identical one (its retention
  // only grows). A zero retainUntil is now plus 35 days.
  virtual base::Result<MeshProfileWriteResult> Put(const base::Context& ctx, MeshTime now, MeshTime retainUntil,
                                                   const ProfileDocument& document) = 0;
  // Extends the retention of an existing document of that owner, past its
  // boundary or not.
  virtual base::Status Retain(const base::Context& ctx, std::string_view profileCid, std::string_view ownerPub,
                              MeshTime retainUntil, MeshTime now) = 0;
};

class MeshProfileDocumentStore final : public MeshProfileDocumentRepository {
 public:
  explicit MeshProfileDocumentStore(std::shared_ptr<base::pg::Pool> db,
                                    std::shared_ptr<const base::Clock> clock = nullptr);

  base::Result<std::optional<ProfileDocument>> Get(const base::Context& ctx, std::string_view profileCid,
                                                   MeshTime now) override;
  base::Result<MeshProfileWriteResult> Put(const base::Context& ctx, MeshTime now, MeshTime retainUntil,
                                           const ProfileDocument& document) override;
  base::Status Retain(const base::Context& ctx, std::string_view profileCid, std::string_view ownerPub,
                      MeshTime retainUntil, MeshTime now) override;

 private:
  MeshTime NowOr(MeshTime now) const;

  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::Clock> clock_;
};

// The stored bytes of a document: compact JSON in member order with "<",
// ">", "&", U+2028 and U+2029 escaped.
base::Result<std::string> EncodeMeshProfileDocument(const ProfileDocument& document);

// One row (owner_pub, encryption_pub, updated_at, document, retain_until)
// in a transaction, whatever its retention; FOR UPDATE when asked.
base::Result<std::optional<StoredMeshProfileDocument>> LoadMeshProfileDocument(const base::Context& ctx,
                                                                               base::pg::Tx& tx,
                                                                               std::string_view profileCid,
                                                                               bool forUpdate);
// Turns one row of those five columns into a validated document; every
// failure wraps ErrStoredProfileCorrupt.
base::Result<StoredMeshProfileDocument> ScanMeshProfileDocument(const base::pg::Row& row, std::string_view profileCid);

}  // namespace qel::mesh::identity
