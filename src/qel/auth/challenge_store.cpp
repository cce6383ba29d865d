#include "qel/auth/challenge_store.hpp"

#include "qel/auth/session_store.hpp"
#include "qel/base/crypto/crypto.hpp"

namespace qel::auth {
namespace {

constexpr std::string_view kInsertChallengeSQL =
    "INSERT INTO challenges (id, pub, code, req_sig, expires_at) VALUES ($1, $2, $3, $4, $5)";
constexpr std::string_view kSelectChallengeSQL = "SELECT pub, code, req_sig, expires_at FROM challenges WHERE id = $1";
constexpr std::string_view kDeleteChallengeSQL = "DELETE FROM challenges WHERE id = $1";
constexpr std::string_view kDeleteExpiredChallengesSQL = "DELETE FROM challenges WHERE expires_at <= $1";
constexpr std::chrono::seconds kDeleteTimeout{5};

}  // namespace

ChallengeStore::ChallengeStore(std::shared_ptr<base::pg::Pool> db, std::chrono::milliseconds ttl,
                               ChallengeStoreOptions opts)
    : db_(std::move(db)),
      ttl_(ttl),
      clock_(opts.clock ? std::move(opts.clock) : base::DefaultClock()),
      random_(opts.random ? std::move(opts.random) : base::DefaultRandom()),
      gc_(base::LoopOptions{.step = "challenge clean-up", .interval = opts.gcInterval, .runAtStart = false},
          [this](const base::Context& ctx) {
            (void)GcExpired(ctx);  // a failed clean-up is retried by the next pass
            return base::Ok();
          }) {
  gc_.Start();
}

// Close under a context that never ends only waits: it cannot fail.
ChallengeStore::~ChallengeStore() { (void)gc_.Close(base::Context::Background()); }

base::Result<IssuedChallenge> ChallengeStore::Create(const base::Context& ctx, std::string_view pub,
                                                     std::string_view reqSig) {
  std::string id = QEL_TRY(base::RandomToken(*random_, 18));
  std::string code = QEL_TRY(base::RandomToken(*random_, 24));
  if (!db_) return base::Fail(ErrDBNotInitialized);
  int64_t expiresAt = clock_->NowMillis() + ttl_.count();
  QEL_TRY(db_->Exec(ctx, kInsertChallengeSQL, {id, pub, base::Sha256Hex(code), reqSig, expiresAt}));
  return IssuedChallenge{std::move(id), std::move(code)};
}

base::Result<std::optional<ChallengeEntry>> ChallengeStore::get(const base::Context& ctx, std::string_view id) {
  if (!db_) return std::nullopt;
  base::pg::Rows rows;
  auto row = db_->QueryRow(ctx, kSelectChallengeSQL, {id}, rows);
  if (!row && row.error().Is(base::pg::ErrNoRows)) return std::nullopt;
  if (!row) return base::Fail(row.error());
  ChallengeEntry e{std::string(row->Text(0)), std::string(row->Text(1)), std::string(row->Text(2)), row->Int(3)};
  if (clock_->NowMillis() > e.expiresAt) {
    Del(ctx, id);
    return std::nullopt;
  }
  return e;
}

void ChallengeStore::Del(const base::Context& ctx, std::string_view id) {
  if (!db_) return;
  // Detached: a used or expired challenge must go even when the client has.
  (void)db_->Exec(ctx.Detached().WithTimeout(kDeleteTimeout), kDeleteChallengeSQL, {id});
}

base::Result<bool> ChallengeStore::Consume(const base::Context& ctx, std::string_view id) {
  if (!db_) return false;
  // Detached like del: the answer was given, the challenge must go.
  int64_t removed = QEL_TRY(db_->Exec(ctx.Detached().WithTimeout(kDeleteTimeout), kDeleteChallengeSQL, {id}));
  return removed == 1;
}

base::Status ChallengeStore::Close(const base::Context& ctx) { return gc_.Close(ctx); }

base::Status ChallengeStore::GcExpired(const base::Context& ctx) {
  if (!db_) return base::Ok();
  QEL_TRY(db_->Exec(ctx, kDeleteExpiredChallengesSQL, {clock_->NowMillis()}));
  return base::Ok();
}

}  // namespace qel::auth
