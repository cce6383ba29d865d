#include "qel/messaging/dm_store.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/config/env.hpp"

namespace qel::messaging {
namespace {

using base::Context;
using base::pg::Execer;
using base::pg::Param;
using base::pg::Params;
using base::pg::Tx;

constexpr std::string_view kDMColumns = "id, from_pub, to_pub, payload, created_at";

constexpr std::string_view kSelectTombstoneHashSQL =
    "SELECT envelope_hash FROM dm_ack_tombstones WHERE owner_pub = $1 AND from_pub = $2 AND message_id = $3";
// A row's message_id is its payload's messageId, trimmed, or '' for rows
// stored before the column was kept; $3 is never ''. Each arm names the
// condition of its partial index, so that any plan (also one prepared
// without the values) reads the few rows of one sender to one owner.
// mailbox_usage_send_dm (db/mailbox_usage_schema.cpp) reads the same
// identity, tombstone included, under the same lock key: keep them alike.
#define QEL_DM_FIND_BY_MESSAGE_ID                                                                     \
  "SELECT id, from_pub, to_pub, payload, created_at, NULL::TEXT FROM dm_messages"                     \
  " WHERE owner_pub = $1 AND from_pub = $2"                                                           \
  " AND ((message_id = $3 AND message_id <> '') OR (message_id = '' AND payload->>'messageId' = $3))" \
  " ORDER BY created_at ASC, id ASC LIMIT 1"
constexpr std::string_view kFindByMessageIDSQL = QEL_DM_FIND_BY_MESSAGE_ID;
// A send's one read of its identity, under the identity's lock: the ack
// tombstone (its hash in the last column) and the held message.
constexpr std::string_view kHeldIdentitySQL =
    "SELECT NULL::TEXT, NULL::TEXT, NULL::TEXT, NULL::JSONB, NULL::BIGINT, envelope_hash FROM dm_ack_tombstones"
    " WHERE owner_pub = $1 AND from_pub = $2 AND message_id = $3"
    " UNION ALL (" QEL_DM_FIND_BY_MESSAGE_ID ")";
#undef QEL_DM_FIND_BY_MESSAGE_ID
#define QEL_DM_INSERT_MESSAGE                                                                                    \
  "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes, message_id, envelope_hash," \
  " created_at) VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7, $8, $9) ON CONFLICT DO NOTHING"
constexpr std::string_view kInsertMessageSQL = QEL_DM_INSERT_MESSAGE;
#undef QEL_DM_INSERT_MESSAGE
// A new message checked, charged and stored in one call, with its event
// when $10 is not NULL: db/mailbox_usage_schema.cpp. It answers 'stored', or
// why not ('held', 'slow', 'raced'), having then perhaps charged counters
// that only a rollback takes back.
constexpr std::string_view kSendChargedSQL =
    "SELECT mailbox_usage_send_dm($1, $2, $3, $4, $5::jsonb, $6, $7, $8, $9, $10::jsonb, $11, $12, $13, $14, $15,"
    " $16, $17)";
constexpr std::string_view kInsertConflictSQL =
    "INSERT INTO message_envelope_conflicts (scope, owner_pub, group_pub, from_pub, message_id, existing_hash,"
    " incoming_hash, payload, detected_at) VALUES ($1, $2, $3, $4, $5, $6, $7, '{}'::jsonb, $8)";
// Listings follow (created_at, id) so that a cursor with an id never skips
// a message stored in the same millisecond; ids compare byte-wise.
constexpr std::string_view kListPageSQL =
    "SELECT id, from_pub, to_pub, payload, created_at FROM dm_messages WHERE owner_pub = $1"
    " ORDER BY created_at ASC, id COLLATE \"C\" ASC LIMIT $2";
constexpr std::string_view kListAfterMillisSQL =
    "SELECT id, from_pub, to_pub, payload, created_at FROM dm_messages WHERE owner_pub = $1 AND created_at > $2"
    " ORDER BY created_at ASC, id COLLATE \"C\" ASC LIMIT $3";
constexpr std::string_view kListAfterCursorSQL =
    "SELECT id, from_pub, to_pub, payload, created_at FROM dm_messages WHERE owner_pub = $1"
    " AND (created_at > $2 OR (created_at = $2 AND id COLLATE \"C\" > $3::text COLLATE \"C\"))"
    " ORDER BY created_at ASC, id COLLATE \"C\" ASC LIMIT $4";
constexpr std::string_view kExistsSQL = "SELECT 1 FROM dm_messages WHERE owner_pub = $1 AND id = $2";

struct DMEventData {
  std::string id;
  std::string messageId;
  std::string fromPub;
  std::string toPub;
  int64_t createdAt = 0;
};
QEL_JSON(DMEventData, id, messageId, fromPub, toPub, createdAt)

std::string Trimmed(std::string_view s) { return std::string(config::TrimSpace(s)); }

int ClampListLimit(int limit) { return limit < 1 || limit > kDMListMaxLimit ? kDMListMaxLimit : limit; }

struct SendKeys {
  std::string from;
  std::string to;
};

// The checks every send makes before it touches anything.
base::Result<SendKeys> ValidateSend(std::string_view fromPub, std::string_view toPub, const DMPayload& payload) {
  SendKeys k{Trimmed(fromPub), Trimmed(toPub)};
  if (k.from.empty() || k.to.empty()) return base::Fail(ErrDMMissingPub);
  if (k.from == k.to) return base::Fail(ErrDMCannotSendToSelf);
  if (config::TrimSpace(payload.Ciphertext).empty() || config::TrimSpace(payload.IV).empty()) {
    return base::Fail(ErrDMInvalidPayload);
  }
  return k;
}

// A record member of a stored payload, decoded on its own; absent when it
// does not fit the record.
template <class T>
std::optional<T> LenientRecord(const boost::json::value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  T out{};
  if (!base::DecodeJSONLenient(boost::json::serialize(*v), out)) return std::nullopt;
  return out;
}

std::string LenientString(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

int64_t LenientInt64(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->get_uint64());
  }
  return 0;
}

// The stored message of an identity that is already held: a duplicate when
// its content hash equals incoming, else a conflict of scope "dm".
std::optional<DMStore::SendResult> HeldIdentity(const SendKeys& k, std::string_view messageId,
                                                const std::string& incoming, std::optional<DMMessage> existing) {
  if (!existing) return std::nullopt;
  // Hash of the row as it is held, not of its envelope_hash column.
  std::string held = DmEnvelopeHash(existing->FromPub, existing->ToPub, existing->Payload);
  DMStore::SendResult r;
  if (held == incoming) {
    r.message = std::move(*existing);
    return std::optional<DMStore::SendResult>(std::move(r));
  }
  r.conflict = DMEnvelopeConflictDiagnostic{"dm", k.to, k.from, std::string(messageId), held, incoming};
  return std::optional<DMStore::SendResult>(std::move(r));
}

}  // namespace

// Sends to one recipient wait in turn on that mailbox's counter lock, each
// holding a database connection, which requests of everyone else then lack.
// So at most kMailboxSendsInFlight of them take a connection at a time (the
// next few do their first round trip while one commits); the others wait
// in line, in arrival order, without a connection and, when parked by their
// route, without a thread either.
struct MailboxSendTurn::Waiter {
  std::string owner;
  // Both under the gate's mutex.
  bool granted = false;
  std::function<void()> wake;  // the armed watch
  uint64_t watchGen = 0;
};

class MailboxSendGate : public std::enable_shared_from_this<MailboxSendGate> {
 public:
  using Waiter = MailboxSendTurn::Waiter;
  static constexpr int kSendsPerMailbox = kMailboxSendsInFlight;

  std::shared_ptr<Waiter> join(std::string owner) {
    auto w = std::make_shared<Waiter>();
    w->owner = std::move(owner);
    std::lock_guard lk(mu_);
    Line& l = lines_[w->owner];
    if (l.queue.empty() && l.inside < kSendsPerMailbox) {
      ++l.inside;
      w->granted = true;
    } else {
      l.queue.push_back(w);
    }
    return w;
  }

  // A place held (or just given) passes on; a place in line is given up.
  void Leave(const std::shared_ptr<Waiter>& w) {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lk(mu_);
      w->wake = nullptr;
      auto it = lines_.find(w->owner);
      if (it == lines_.end()) return;
      Line& l = it->second;
      if (w->granted) {
        --l.inside;
        GrantNext(l, wakes);
      } else {
        std::erase(l.queue, w);
      }
      if (l.inside == 0 && l.queue.empty()) lines_.erase(it);
    }
    for (auto& wake : wakes) wake();
  }

  bool Granted(const Waiter& w) {
    std::lock_guard lk(mu_);
    return w.granted;
  }

  std::shared_ptr<void> watch(const std::shared_ptr<Waiter>& w, std::function<void()> wake) {
    struct Watch {
      std::weak_ptr<MailboxSendGate> gate;
      std::shared_ptr<Waiter> waiter;
      uint64_t gen = 0;
      ~Watch() {
        if (auto g = gate.lock(); g && waiter) {
          std::lock_guard lk(g->mu_);
          if (waiter->watchGen == gen) waiter->wake = nullptr;
        }
      }
    };
    // Made before the lock: a Watch ends under the same lock.
    auto handle = std::make_shared<Watch>();
    handle->gate = weak_from_this();
    handle->waiter = w;
    std::unique_lock lk(mu_);
    handle->gen = ++w->watchGen;
    if (!w->granted) {
      w->wake = std::move(wake);
      return handle;
    }
    lk.unlock();
    wake();
    return handle;
  }

  void wait(const Waiter& w) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return w.granted; });
  }

 private:
  struct Line {
    int inside = 0;                             // places held
    std::deque<std::shared_ptr<Waiter>> queue;  // not empty only while every place is held
  };

  void GrantNext(Line& l, std::vector<std::function<void()>>& wakes) {
    bool granted = false;
    while (l.inside < kSendsPerMailbox && !l.queue.empty()) {
      std::shared_ptr<Waiter> next = std::move(l.queue.front());
      l.queue.pop_front();
      next->granted = true;
      ++l.inside;
      granted = true;
      if (next->wake) wakes.push_back(std::exchange(next->wake, nullptr));
    }
    if (granted) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;  // blocking waiters (wait)
  std::unordered_map<std::string, Line> lines_;
};

MailboxSendTurn::MailboxSendTurn(std::shared_ptr<MailboxSendGate> gate, std::shared_ptr<Waiter> waiter)
    : gate_(std::move(gate)), waiter_(std::move(waiter)) {}

MailboxSendTurn::~MailboxSendTurn() {
  if (gate_ && waiter_) gate_->Leave(waiter_);
}

bool MailboxSendTurn::Ready() const { return gate_->Granted(*waiter_); }

std::shared_ptr<void> MailboxSendTurn::watch(std::function<void()> wake) const {
  return gate_->watch(waiter_, std::move(wake));
}

void MailboxSendTurn::wait() const { gate_->wait(*waiter_); }

std::string HashMessageEnvelope(const ImmutableEnvelope& envelope) {
  // Strings and integers only: encoding cannot fail.
  std::string encoded = base::EncodeJSON(envelope).value_or(std::string());
  return base::Sha256Hex(encoded);
}

std::string DmEnvelopeHash(std::string_view fromPub, std::string_view toPub, std::string_view ciphertext,
                           std::string_view iv, std::string_view sender, int64_t timestamp, std::string_view messageId,
                           std::string_view signature, std::string_view sigAlg) {
  ImmutableEnvelope e;
  e.Scope = "dm";
  e.OwnerPub = Trimmed(toPub);
  e.FromPub = Trimmed(fromPub);
  e.ToPub = e.OwnerPub;
  e.Ciphertext = std::string(ciphertext);
  e.IV = std::string(iv);
  e.Sender = std::string(sender);
  e.Timestamp = timestamp;
  e.MessageID = Trimmed(messageId);
  e.Signature = std::string(signature);
  e.SigAlg = std::string(sigAlg);
  return HashMessageEnvelope(e);
}

std::string DmEnvelopeHash(std::string_view fromPub, std::string_view toPub, const DMPayload& p) {
  return DmEnvelopeHash(fromPub, toPub, p.Ciphertext, p.IV, p.Sender, p.Timestamp, p.MessageId, p.Signature, p.SigAlg);
}

std::string DmMessageLockKey(std::string_view toPub, std::string_view fromPub, std::string_view messageId) {
  std::string key = "dm";
  key.push_back('\x1f');
  key += config::TrimSpace(toPub);
  key.push_back('\x1f');
  key += config::TrimSpace(fromPub);
  key.push_back('\x1f');
  key += config::TrimSpace(messageId);
  return key;
}

base::Status LockCanonicalMessage(const Context& ctx, Tx* tx, std::string_view key) {
  if (tx == nullptr) return base::Fail(ErrTransactionNotInitialized);
  QEL_CHECK(tx->AdvisoryXactLockText(ctx, key));
  return base::Ok();
}

bool SuppressMessageNotification(std::string_view messageId) {
  constexpr std::string_view kPrefix = "qel.silent.";
  if (!messageId.starts_with(kPrefix)) return false;
  std::string_view uuid = messageId.substr(kPrefix.size());
  if (uuid.size() != 36) return false;
  for (size_t i = 0; i < uuid.size(); ++i) {
    char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

DMPayload ParseStoredDMPayload(std::string_view json) {
  DMPayload p;
  auto v = base::ParseJSONValue(json);
  if (!v || !v->is_object()) return p;
  const auto& o = v->get_object();
  p.Ciphertext = LenientString(o, "ciphertext");
  p.IV = LenientString(o, "iv");
  p.Sender = LenientString(o, "sender");
  p.Timestamp = LenientInt64(o, "timestamp");
  p.MessageId = LenientString(o, "messageId");
  p.Signature = LenientString(o, "signature");
  p.SigAlg = LenientString(o, "sigAlg");
  p.EncryptedPreview = LenientRecord<EncryptedPreviewV1>(o.if_contains("encryptedPreview"));
  p.PushPreview = LenientRecord<PushPreview>(o.if_contains("pushPreview"));
  return p;
}

DMMessage ScanDMMessage(const base::pg::Row& row) {
  DMMessage m;
  m.ID = std::string(row.Text(0));
  m.FromPub = std::string(row.Text(1));
  m.ToPub = std::string(row.Text(2));
  m.Payload = ParseStoredDMPayload(row.Text(3));
  m.CreatedAt = row.Int(4);
  m.MessageID = Trimmed(m.Payload.MessageId);
  return m;
}

base::Result<std::string> EncodeDMEventData(const DMMessage& message) {
  return base::EncodeJSON(
      DMEventData{message.ID, message.MessageID, message.FromPub, message.ToPub, message.CreatedAt});
}

base::Result<DMAckTombstone> GetDMAckTombstoneHash(const Context& ctx, Execer& exec, std::string_view owner,
                                                   std::string_view fromPub, std::string_view messageId) {
  auto rows = QEL_TRY(exec.Query(ctx, kSelectTombstoneHashSQL, {Trimmed(owner), Trimmed(fromPub), Trimmed(messageId)}));
  if (rows.Empty()) return DMAckTombstone{};
  return DMAckTombstone{std::string(rows[0].Text(0)), true};
}

base::Result<std::optional<DMMessage>> FindDMByMessageID(const Context& ctx, Execer& exec, std::string_view owner,
                                                         std::string_view fromPub, std::string_view messageId) {
  std::string o = Trimmed(owner), f = Trimmed(fromPub), m = Trimmed(messageId);
  if (o.empty() || f.empty() || m.empty()) return std::optional<DMMessage>();
  auto rows = QEL_TRY(exec.Query(ctx, kFindByMessageIDSQL, {o, f, m}));
  if (rows.Empty()) return std::optional<DMMessage>();
  return std::optional<DMMessage>(ScanDMMessage(rows[0]));
}

base::Status QuarantineEnvelopeConflict(const Context& ctx, Execer& exec, int64_t detectedAt, std::string_view scope,
                                        std::string_view owner, std::string_view groupPub, std::string_view fromPub,
                                        std::string_view messageId, std::string_view existingHash,
                                        std::string_view incomingHash) {
  QEL_CHECK(exec.Exec(ctx, kInsertConflictSQL,
                      {scope, Trimmed(owner), Trimmed(groupPub), Trimmed(fromPub), Trimmed(messageId), existingHash,
                       incomingHash, detectedAt}));
  return base::Ok();
}

DMStore::DMStore(std::shared_ptr<base::pg::Pool> db, std::optional<config::DestinationMailboxQuota> quota,
                 DMStoreOptions opts)
    : db_(std::move(db)),
      mailboxQuota_(std::make_shared<const MeshMailboxQuotaGuard>(quota)),
      clock_(opts.clock ? std::move(opts.clock) : base::DefaultClock()),
      random_(opts.random ? std::move(opts.random) : base::DefaultRandom()),
      gate_(std::make_shared<MailboxSendGate>()) {}

base::Result<DMStore::SendResult> DMStore::send(const Context& ctx, std::string_view fromPub, std::string_view toPub,
                                                const DMPayload& payload, const SendOptions& options) const {
  const SendKeys k = QEL_TRY(ValidateSend(fromPub, toPub, payload));
  if (options.tx != nullptr) return SendTx(ctx, *options.tx, fromPub, toPub, payload, options, false);
  if (!db_) return base::Fail(ErrDMStoreDBNotInitialized);
  std::optional<MailboxSendTurn> own;
  const MailboxSendTurn* turn = options.turn;
  if (turn == nullptr) turn = &own.emplace(gate_, gate_->join(k.to));
  turn->wait();
  if (mailboxQuota_ && !options.beforeInsert) {
    if (auto stored = QEL_TRY(SendCharged(ctx, k.from, k.to, payload, options))) return std::move(*stored);
  }
  for (int attempt = 0;; ++attempt) {
    Tx tx = QEL_TRY(db_->Begin(ctx));
    auto sent = SendTx(ctx, tx, fromPub, toPub, payload, options, attempt == 0);
    // A row of the same identity appeared after the read (a writer that
    // took no identity lock): once more, the read then finds it.
    if (!sent && sent.error().Is(ErrMessageInsertRaced)) continue;
    SendResult r = QEL_TRY(std::move(sent));
    if (r.conflict) {
      const auto& c = *r.conflict;
      QEL_CHECK(QuarantineEnvelopeConflict(ctx, tx, clock_->NowMillis(), c.scope, c.ownerPub, "", c.fromPub,
                                           c.messageID, c.existingHash, c.incomingHash));
      QEL_CHECK(tx.Commit(ctx));
      return base::Fail(ErrMessageIDConflict);
    }
    QEL_CHECK(tx.Commit(ctx));
    return r;
  }
}

base::Result<MailboxSendTurn> DMStore::QueueSend(std::string_view fromPub, std::string_view toPub,
                                                 const DMPayload& payload) const {
  const SendKeys k = QEL_TRY(ValidateSend(fromPub, toPub, payload));
  return MailboxSendTurn(gate_, gate_->join(k.to));
}

base::Result<DMMessage> DMStore::NewMessage(std::string_view fromPub, std::string_view toPub,
                                            const DMPayload& payload) const {
  DMMessage message;
  message.ID = QEL_TRY(base::RandomToken(*random_, kDMMessageIDBytes));
  message.MessageID = Trimmed(payload.MessageId);
  message.FromPub = std::string(fromPub);
  message.ToPub = std::string(toPub);
  message.Payload = payload;
  message.CreatedAt = clock_->NowMillis();
  return message;
}

base::Result<std::optional<DMStore::SendResult>> DMStore::SendCharged(const Context& ctx, std::string_view fromPub,
                                                                      std::string_view toPub, const DMPayload& payload,
                                                                      const SendOptions& options) const {
  DMMessage message = QEL_TRY(NewMessage(fromPub, toPub, payload));
  const std::string payloadJSON = QEL_TRY(base::EncodeJSON(payload));
  std::optional<std::string> event;
  if (options.dmEvent != nullptr) event = QEL_TRY(EncodeDMEventData(message));
  const config::DestinationMailboxQuota& q = mailboxQuota_->quota();
  Params params{DmMessageLockKey(toPub, fromPub, message.MessageID),
                message.ID,
                toPub,
                fromPub,
                payloadJSON,
                static_cast<int64_t>(payloadJSON.size()),
                message.MessageID,
                DmEnvelopeHash(fromPub, toPub, payload),
                message.CreatedAt,
                std::move(event),
                q.maxActiveEntries,
                q.maxActiveBytes,
                q.maxOwnerEntries,
                q.maxOwnerBytes,
                q.maxSenderEntries,
                q.maxSenderBytes,
                NextMailboxUsageSlot()};

  // BEGIN, the call and what the hook queues go in one round trip; COMMIT
  // follows once the call says it stored the message. Otherwise the send
  // takes the guard's way, and what the call and the hook wrote is rolled
  // back: a path taken on purpose is no error in the database's log (the
  // call used to raise one, so that a COMMIT sent with it would fail).
  Tx tx = QEL_TRY(db_->Begin(ctx));
  base::pg::Queued queued = tx.Queue(kSendChargedSQL, std::move(params));
  base::Status hooked = base::Ok();
  if (options.afterInsert) hooked = options.afterInsert(tx, message);
  base::pg::Rows called = QEL_TRY(tx.Take(ctx, queued));
  if (called.Empty() || called[0].Text(0) != "stored") {
    (void)tx.Rollback();
    return std::optional<SendResult>();
  }
  // The hook's failure counts only for a message the call stored.
  QEL_CHECK(hooked);
  if (options.dmEvent != nullptr) {
    tx.AfterCommit([events = options.dmEvent, owner = std::string(toPub)] { events->Notify(owner); });
  }
  QEL_CHECK(tx.Commit(ctx));
  SendResult r;
  r.message = std::move(message);
  r.created = true;
  return std::optional<SendResult>(std::move(r));
}

base::Result<DMStore::SendResult> DMStore::SendTx(const Context& ctx, Tx& tx, std::string_view fromPub,
                                                  std::string_view toPub, const DMPayload& payload,
                                                  const SendOptions& options, bool mayRetry) const {
  const SendKeys k = QEL_TRY(ValidateSend(fromPub, toPub, payload));
  const std::string messageId = Trimmed(payload.MessageId);
  const std::string incoming = DmEnvelopeHash(k.from, k.to, payload);

  DMMessage message = QEL_TRY(NewMessage(k.from, k.to, payload));
  const std::string payloadJSON = QEL_TRY(base::EncodeJSON(payload));

  // One round trip (with BEGIN when the transaction is new): the identity
  // lock, the read under it, and the first statement of the quota admission.
  // The admission is decided only after the identity: a duplicate is
  // answered even when the mailbox is full; its locks then just end with
  // the transaction.
  std::optional<base::pg::Queued> held;
  if (!messageId.empty()) {
    (void)tx.Queue(base::pg::kAdvisoryXactLockTextSQL, {DmMessageLockKey(k.to, k.from, messageId), int64_t{0}});
    held = tx.Queue(kHeldIdentitySQL, {k.to, k.from, messageId});
  }
  const MeshMailboxQuotaChange change{k.to, k.from, 1, static_cast<int64_t>(payloadJSON.size())};
  std::optional<base::Result<MailboxAdmissionPlan>> plan;
  std::optional<base::pg::Queued> admission;
  if (mailboxQuota_) {
    plan = mailboxQuota_->PlanTx(std::span<const MeshMailboxQuotaChange>(&change, 1));
    if (*plan && (*plan)->first) admission = tx.Queue((*plan)->first->sql, (*plan)->first->params);
  }

  if (held) {
    auto rows = QEL_TRY(tx.Take(ctx, *held));
    std::optional<DMAckTombstone> tomb;
    std::optional<DMMessage> existing;
    for (int i = 0; i < rows.Size(); ++i) {
      if (rows[i].IsNull(5)) {
        existing = ScanDMMessage(rows[i]);
      } else {
        tomb = DMAckTombstone{std::string(rows[i].Text(5)), true};
      }
    }
    if (tomb) {
      SendResult r;
      if (!tomb->hash.empty() && tomb->hash != incoming) {
        r.conflict = DMEnvelopeConflictDiagnostic{"dm_tombstone", k.to, k.from, messageId, tomb->hash, incoming};
        return r;
      }
      // Delivered and acknowledged before: nothing is stored again.
      r.message = DMMessage{messageId, messageId, k.from, k.to, payload, clock_->NowMillis()};
      return r;
    }
    if (auto held = HeldIdentity(k, messageId, incoming, std::move(existing))) return std::move(*held);
  }

  if (plan) {
    if (!*plan) return base::Fail(plan->error());
    if (admission) {
      auto first = QEL_TRY(tx.Take(ctx, *admission));
      QEL_CHECK(mailboxQuota_->DecideTx(ctx, tx, **plan, std::move(first)));
    }
  }
  if (options.beforeInsert) QEL_CHECK(options.beforeInsert(tx, payloadJSON, message));
  Params insert{message.ID, k.to,     k.from,           k.to, payloadJSON, static_cast<int64_t>(payloadJSON.size()),
                messageId,  incoming, message.CreatedAt};
  std::string event;
  if (options.dmEvent != nullptr) event = QEL_TRY(EncodeDMEventData(message));
  // The event log appends the recipient's event in this transaction and
  // wakes the recipient once it commits.
  const auto appendEvent = [&]() -> base::Status {
    if (options.dmEvent == nullptr) return base::Ok();
    return options.dmEvent->PublishRelayEvent(ctx, tx, k.to, "dm", k.from, message.CreatedAt, event);
  };
  int64_t inserted = 0;
  if (mayRetry && (options.afterInsert || options.dmEvent != nullptr)) {
    // The event and the hook's first statement go to the server with the
    // insert. Should the row not be new, the caller rolls back (the event
    // with it) and sends again.
    base::pg::Queued queued = tx.Queue(kInsertMessageSQL, std::move(insert));
    QEL_CHECK(appendEvent());
    if (options.afterInsert) QEL_CHECK(options.afterInsert(tx, message));
    inserted = QEL_TRY(tx.Take(ctx, queued)).Affected();
    if (inserted == 0) return base::Fail(ErrMessageInsertRaced);
  } else {
    inserted = QEL_TRY(tx.Query(ctx, kInsertMessageSQL, insert)).Affected();
    if (inserted == 0) {
      // Lost a race on the unique identity index (or an id collision).
      if (!messageId.empty()) {
        auto existing = QEL_TRY(FindDMByMessageID(ctx, tx, k.to, k.from, messageId));
        if (auto held = HeldIdentity(k, messageId, incoming, std::move(existing))) return std::move(*held);
      }
      return base::Fail(ErrMessageInsertIgnored);
    }
    QEL_CHECK(appendEvent());
    if (options.afterInsert) QEL_CHECK(options.afterInsert(tx, message));
  }
  SendResult r;
  r.message = std::move(message);
  r.created = true;
  return r;
}

base::Result<std::vector<DMMessage>> DMStore::List(const Context& ctx, std::string_view sql, Params params) const {
  std::vector<DMMessage> out;
  if (!db_) return out;
  auto rows = QEL_TRY(db_->Query(ctx, sql, params));
  out.reserve(static_cast<size_t>(rows.Size()));
  for (int i = 0; i < rows.Size(); ++i) out.push_back(ScanDMMessage(rows[i]));
  return out;
}

base::Result<std::vector<DMMessage>> DMStore::ListPage(const Context& ctx, std::string_view owner, int limit) const {
  std::string o = Trimmed(owner);
  if (o.empty()) return std::vector<DMMessage>{};
  return List(ctx, kListPageSQL, {o, ClampListLimit(limit)});
}

base::Result<std::vector<DMMessage>> DMStore::ListAfter(const Context& ctx, std::string_view owner,
                                                        const DMListCursor& after, int limit) const {
  std::string o = Trimmed(owner);
  if (o.empty()) return std::vector<DMMessage>{};
  if (after.id.empty()) return List(ctx, kListAfterMillisSQL, {o, after.createdAt, ClampListLimit(limit)});
  return List(ctx, kListAfterCursorSQL, {o, after.createdAt, after.id, ClampListLimit(limit)});
}

base::Result<std::map<std::string, DMMessage>> DMStore::EventItems(const Context& ctx, std::string_view owner,
                                                                   const std::vector<std::string>& ids) const {
  std::map<std::string, DMMessage> out;
  if (ids.empty()) return out;
  if (!db_) return base::Fail(ErrDMStoreDBNotInitialized);
  std::string sql = "SELECT ";
  sql += kDMColumns;
  sql += " FROM dm_messages WHERE owner_pub = $1 AND id IN (";
  Params params{owner};
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "$" + std::to_string(i + 2);
    params.emplace_back(ids[i]);
  }
  sql += ")";
  auto rows = QEL_TRY(db_->Query(ctx, sql, params));
  for (int i = 0; i < rows.Size(); ++i) {
    DMMessage m = ScanDMMessage(rows[i]);
    std::string id = m.ID;
    out.insert_or_assign(std::move(id), std::move(m));
  }
  return out;
}

base::Result<bool> DMStore::Exists(const Context& ctx, std::string_view owner, std::string_view id) const {
  if (!db_) return false;
  auto rows = QEL_TRY(db_->Query(ctx, kExistsSQL, {owner, id}));
  return !rows.Empty();
}

}  // namespace qel::messaging
