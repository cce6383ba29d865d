/*
 * Keeps bearer sessions in PostgreSQL, keyed by the hash of the token, so creation, lookup and
 * deletion each hash the raw token first. Expired rows leave by two ways: a lookup that meets one
 * deletes it, and a background loop sweeps the rest. The store's clock supplies the time for both,
 * not the database's.
 */
#include "qel/auth/session_store.hpp"

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace qel::auth {
namespace {

constexpr std::string_view kInsertSessionSQL =
    "INSERT INTO api_sessions (token, pub, device_id, device_credential_hash, expires_at) "
    "VALUES ($1, $2, $3, $4, $5)";
// NULL device columns come back as empty strings, the form SessionEntry uses for a plain session.
// get reads the columns by position, so their order matters.
constexpr std::string_view kSelectSessionSQL =
    "SELECT pub, COALESCE(device_id, ''), COALESCE(device_credential_hash, ''), expires_at "
    "FROM api_sessions WHERE token = $1";
constexpr std::string_view kDeleteSessionSQL = "DELETE FROM api_sessions WHERE token = $1";
constexpr std::string_view kDeleteExpiredSessionsSQL = "DELETE FROM api_sessions WHERE expires_at <= $1";
// Bounds the delete in Del, whose detached context no longer ends with the request.
constexpr std::chrono::seconds kDeleteTimeout{5};

// Stores an absent device field as SQL NULL, which the COALESCE in the select turns back into an
// empty string.
base::pg::Param NullIfEmpty(std::string_view v) {
  if (v.empty()) return base::pg::Param();
  return base::pg::Param(v);
}

}  // namespace

SessionStore::SessionStore(std::shared_ptr<base::pg::Pool> db, std::chrono::milliseconds ttl, SessionStoreOptions opts)
    : db_(std::move(db)),
      ttl_(ttl),
      clock_(opts.clock ? std::move(opts.clock) : base::DefaultClock()),
      random_(opts.random ? std::move(opts.random) : base::DefaultRandom()),
      gc_(base::LoopOptions{.step = "session clean-up", .interval = opts.gcInterval, .runAtStart = false},
          [this](const base::Context& ctx) {
            (void)GcExpired(ctx);  // a failed clean-up is retried by the next pass
            // Ok even after a failed pass, so the loop sees no error.
            return base::Ok();
          }) {
  // Started in the body, once the members its thread uses are built.
  gc_.Start();
}

// Close under a context that never ends only waits: it cannot fail.
SessionStore::~SessionStore() { (void)gc_.Close(base::Context::Background()); }

base::Result<SessionGrant> SessionStore::CreateBound(const base::Context& ctx, std::string_view pub,
                                                     std::string_view deviceID, std::string_view credentialHash) {
  if (!db_) return base::Fail(ErrDBNotInitialized);
  std::string token = QEL_TRY(base::RandomToken(*random_, 32));
  // With the 12-hour lifetime this is now + 43,200,000 ms.
  int64_t expiresAt = clock_->NowMillis() + ttl_.count();
  QEL_TRY(db_->Exec(ctx, kInsertSessionSQL,
                    {base::Sha256Hex(token), pub, NullIfEmpty(deviceID), NullIfEmpty(credentialHash), expiresAt}));
  // The raw token leaves only here; the row holds its hash, so a lost token cannot be read back.
  return SessionGrant{std::move(token), expiresAt};
}

base::Result<SessionGrant> SessionStore::CreateDeviceBound(const base::Context& ctx, std::string_view pub,
                                                           std::string_view deviceID, std::string_view credentialHash) {
  if (deviceID.empty() || credentialHash.empty()) return base::Fail(ErrDeviceSessionIdentityRequired);
  return CreateBound(ctx, pub, deviceID, credentialHash);
}

base::Result<std::optional<SessionEntry>> SessionStore::get(const base::Context& ctx, std::string_view token) {
  if (!db_) return std::nullopt;
  std::string key = base::Sha256Hex(token);
  base::pg::Rows rows;
  auto row = db_->QueryRow(ctx, kSelectSessionSQL, {key}, rows);
  // Only a missing row means an unknown session; other errors are returned on the next line.
  if (!row && row.error().Is(base::pg::ErrNoRows)) return std::nullopt;
  if (!row) return base::Fail(row.error());
  SessionEntry e{std::string(row->Text(0)), std::string(row->Text(1)), std::string(row->Text(2)), row->Int(3)};
  if (clock_->NowMillis() > e.expiresAt) {
    // The outcome of the delete does not matter: the session is reported absent either way.
    Del(ctx, token);
    return std::nullopt;
  }
  return e;
}

void SessionStore::Del(const base::Context& ctx, std::string_view token) {
  if (!db_) return;
  // Detached: a session found broken must go even when the client has.
  (void)db_->Exec(ctx.Detached().WithTimeout(kDeleteTimeout), kDeleteSessionSQL, {base::Sha256Hex(token)});
}

base::Status SessionStore::Close(const base::Context& ctx) { return gc_.Close(ctx); }

base::Status SessionStore::GcExpired(const base::Context& ctx) {
  if (!db_) return base::Ok();
  QEL_TRY(db_->Exec(ctx, kDeleteExpiredSessionsSQL, {clock_->NowMillis()}));
  return base::Ok();
}

}  // namespace qel::auth
