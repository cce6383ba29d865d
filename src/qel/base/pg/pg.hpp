#pragma once

// PostgreSQL on libpq: a connection pool, statements with positional text
// parameters, transactions that roll back unless committed, AfterCommit
// hooks, errors with SQLSTATE and constraint name, cancellation through the
// Context (PQcancel), advisory locks and the serializable retry routine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/random.hpp"

namespace qel::base::pg {

// Error texts: a server error reads "<SEVERITY>: <primary message> (SQLSTATE
// <code>)", e.g. `ERROR: duplicate key value violates unique constraint
// "users_pkey" (SQLSTATE 23505)`; client-side failures carry libpq's own
// message. A DSN never appears in an error with its password.
//
// Conn, Tx and Rows are used by one thread at a time; Pool is thread-safe.

// Typed detail attached to every error that came from the server.
struct DbErrorDetail {
  std::string sqlstate;    // "23505", "40001", ...
  std::string constraint;  // constraint name when the server reports one
  std::string message;     // the server's primary message
};

// Typed detail of every failure in which the server gave no answer: the
// connection could not be made or was lost.
struct DbUnavailableDetail {};

// SQLSTATE of an error (empty when it did not come from the server).
std::string SqlState(const Error& err);
std::string ConstraintName(const Error& err);

// The database could not be reached or is not serving: the connection
// failed or broke, the pool is closed, or the server reported a connection
// exception, its shutdown or too many connections.
bool IsDatabaseUnavailable(const Error& err);
// The error came from the database layer: unavailable as above, a server
// error, or a transaction or result the layer refused.
bool IsDatabaseError(const Error& err);

// A parameter: text or SQL NULL. Integers and booleans convert to text.
class Param {
 public:
  Param() = default;  // NULL
  Param(std::nullopt_t) {}
  Param(std::string v) : value_(std::move(v)) {}
  Param(std::string_view v) : value_(std::string(v)) {}
  Param(const char* v) : value_(std::string(v)) {}
  Param(int64_t v) : value_(std::to_string(v)) {}
  Param(int v) : value_(std::to_string(v)) {}
  Param(unsigned v) : value_(std::to_string(v)) {}
  Param(uint64_t v) : value_(std::to_string(v)) {}
  Param(long long v) : value_(std::to_string(v)) {}
  Param(unsigned long long v) : value_(std::to_string(v)) {}
  Param(bool v) : value_(v ? "true" : "false") {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }
  // Binary bytea parameter.
  static Param Bytes(std::string_view raw);

  bool is_null() const { return !value_.has_value(); }
  const std::string& text() const { return *value_; }
  bool binary() const { return binary_; }

 private:
  std::optional<std::string> value_;
  bool binary_ = false;
};

using Params = std::vector<Param>;

// One statement with its parameters.
struct Statement {
  std::string sql;
  Params params;
};

// One result row; columns by index; values as text (NULL => nullopt).
// Valid while the Rows it came from lives.
class Row {
 public:
  bool IsNull(int col) const;
  std::string_view Text(int col) const;  // "" for NULL
  std::optional<std::string> OptText(int col) const;
  int64_t Int(int col) const;  // 0 for NULL or a value that is not an integer
  std::optional<int64_t> OptInt(int col) const;
  bool Bool(int col) const;
  std::string Bytes(int col) const;  // bytea decoded
  int Columns() const;

 private:
  friend class Rows;
  Row(const void* res, int row) : res_(res), row_(row) {}
  const void* res_;
  int row_;
};

// The rows of a statement. Owns the libpq result.
class Rows {
 public:
  Rows();
  ~Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  int Size() const;
  bool Empty() const { return Size() == 0; }
  Row operator[](int i) const;
  int64_t Affected() const;  // rows changed by INSERT/UPDATE/DELETE

  struct Impl;

 private:
  friend class Conn;
  std::unique_ptr<Impl> impl_;
};

// Anything that runs statements: a reserved connection or an open
// transaction (the "execer" of stores that can run inside a caller's tx).
class Execer {
 public:
  virtual ~Execer() = default;
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) = 0;
  // Same as Query, rows discarded; returns the affected row count.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // The first row, or ErrNoRows when there is none.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Params& params, Rows& holder);
};

inline constexpr ErrorCode ErrNoRows{"sql: no rows in result set"};
inline constexpr ErrorCode ErrPoolClosed{"sql: database is closed"};
inline constexpr ErrorCode ErrTxDone{"sql: transaction has already been committed or rolled back"};
// The connection failed or may still receive a stray cancel request; it is
// closed instead of going back to the pool.
inline constexpr ErrorCode ErrConnBroken{"driver: bad connection"};
// libpq sends a text parameter as a C string, so a NUL in it would cut the
// value short; such a statement is refused before it is sent.
inline constexpr ErrorCode ErrTextParamNUL{"sql: text parameter holds a NUL character"};
// COMMIT of a transaction that had already failed: the server rolled it back.
inline constexpr ErrorCode ErrTxCommitRollback{"commit unexpectedly resulted in rollback"};
// A statement sent in one round trip with others after one of them failed:
// the server skipped it.
inline constexpr ErrorCode ErrPipelineAborted{"sql: statement skipped after an earlier one in its batch failed"};

class Pool;

// One connection taken from the pool; goes back when destroyed. A
// connection reserved with Pool::Acquire releases any session advisory lock
// still held before it is reused.
class Conn : public Execer {
 public:
  ~Conn() override;
  Conn(Conn&&) noexcept;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  // Runs a semicolon-separated script with no parameters (simple protocol).
  Status ExecScript(const Context& ctx, std::string_view sql);

  // Session advisory locks: held until unlocked or the connection closes.
  // Lock waits until granted or the context ends. Unlock reports whether the
  // lock was held.
  Status AdvisoryLock(const Context& ctx, int64_t key);
  Status AdvisoryLockText(const Context& ctx, std::string_view text, int64_t seed = 0);
  Result<bool> AdvisoryUnlock(const Context& ctx, int64_t key);
  Result<bool> AdvisoryUnlockText(const Context& ctx, std::string_view text, int64_t seed = 0);

  // Closes the connection instead of returning it to the pool.
  void MarkBroken();
  bool Broken() const;

  struct Impl;

 private:
  friend class Pool;
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class Isolation { Default, ReadCommitted, RepeatableRead, Serializable };

struct TxOptions {
  Isolation isolation = Isolation::Default;
  bool readOnly = false;
};

// A statement queued on a transaction (Tx::Queue) and, once it has run,
// its result.
class Queued {
 public:
  struct State;

 private:
  friend class Tx;
  std::shared_ptr<State> state_;
};

// A transaction on one connection. Rolls back on destruction unless
// committed. AfterCommit hooks run after a successful commit, in order.
//
// Statements can be queued: they reach the server together with the
// transaction's next statement or its commit, in one round trip (the BEGIN
// of Pool::Begin is queued so). The first failure among the statements of
// one round trip is what that next statement or commit returns.
class Tx : public Execer {
 public:
  ~Tx() override;
  Tx(Tx&&) noexcept;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  // Queues a statement; Take gives its rows, sending the queue first when
  // it has not gone yet.
  Queued Queue(std::string_view sql, Params params = {});
  Result<Rows> Take(const Context& ctx, const Queued& queued);
  // Runs the statements in one round trip (with anything queued); their
  // results in order, or the first failure.
  Result<std::vector<Rows>> QueryBatch(const Context& ctx, std::span<const Statement> stmts);
  // After Commit or Rollback (successful or not) the transaction is done:
  // further calls give ErrTxDone. A failed Commit rolls back.
  Status Commit(const Context& ctx);
  Status Rollback();
  // Runs after a successful Commit, once the connection is back in the pool.
  void AfterCommit(std::function<void()> hook);

  // Transaction-scoped advisory locks.
  Status AdvisoryXactLock(const Context& ctx, int64_t key);
  // pg_advisory_xact_lock(hashtextextended(text, seed)).
  Status AdvisoryXactLockText(const Context& ctx, std::string_view text, int64_t seed = 0);

  struct Impl;

 private:
  friend class Pool;
  friend Result<Tx> BeginOn(Conn& conn, const Context& ctx, const TxOptions& opts);
  explicit Tx(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Transaction-scoped advisory locks, through any execer inside an open
// transaction: held until that transaction ends. The text form locks
// hashtextextended(text, seed). Tx::AdvisoryXactLock* are the same.
inline constexpr std::string_view kAdvisoryXactLockSQL = "SELECT pg_advisory_xact_lock($1::bigint)";
inline constexpr std::string_view kAdvisoryXactLockTextSQL =
    "SELECT pg_advisory_xact_lock(hashtextextended($1::text, $2::bigint))";
Status AdvisoryXactLock(const Context& ctx, Execer& tx, int64_t key);
Status AdvisoryXactLockText(const Context& ctx, Execer& tx, std::string_view text, int64_t seed = 0);

// Begin a transaction on a reserved connection (the connection must outlive it).
Result<Tx> BeginOn(Conn& conn, const Context& ctx, const TxOptions& opts = {});

struct PoolOptions {
  // Connections open at once (in use and idle); Acquire waits beyond it.
  int maxConns = 16;
  // Idle connections kept open.
  int maxIdle = 4;
  // Statements with parameters kept prepared per connection, keyed by their
  // text (least recently used dropped first); 0 parses and plans every call.
  int statementCache = 128;
};

class Pool : public Execer, public std::enable_shared_from_this<Pool> {
 public:
  // Opens the pool (no connection is made until first use).
  static Result<std::shared_ptr<Pool>> Create(std::string dsn, PoolOptions opts = {});
  ~Pool() override;

  Status Ping(const Context& ctx);
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  // Reserves one connection (e.g. for session advisory locks).
  Result<Conn> Acquire(const Context& ctx);
  Result<Tx> Begin(const Context& ctx, const TxOptions& opts = {});
  // Runs fn in a transaction, committing when fn succeeds.
  Status InTx(const Context& ctx, const TxOptions& opts, const std::function<Status(Tx&)>& fn);
  void Close();
  // The DSN with any password masked, safe for logs and errors.
  std::string RedactedDSN() const;
  // Connections open at most (in use and idle).
  int MaxConns() const;

  struct Impl;

 private:
  Pool() = default;
  // A connection for the pool's own statements and transactions.
  Result<Conn> AcquireConn(const Context& ctx);
  std::unique_ptr<Impl> impl_;
};

// True when err (or an error it wraps) is a server error with SQLSTATE
// 40001 (serialization failure) or 40P01 (deadlock detected).
bool IsRetryableTxError(const Error& err);

// Wait before retry n (from 0): 10 ms doubled n times, at most 500 ms, plus
// a jitter drawn from 0 to half of that; no jitter when the source fails.
std::chrono::nanoseconds RetryDelay(int n, const RandomSource& random);

// Runs op, which owns one whole transaction, up to `attempts` times while it
// fails retryably. After a retryable failure: the context's error when the
// context has ended (also during the wait), the last error once the attempts
// are used up, otherwise wait RetryDelay and run op again.
Status RetryTransaction(const Context& ctx, const std::function<Status()>& op, int attempts = 4,
                        const RandomSource* random = nullptr);

// RetryTransaction over pool.InTx(ctx, opts, fn): a serializable
// transaction by default.
Status RetrySerializable(const Context& ctx, Pool& pool, const std::function<Status(Tx&)>& fn, int attempts = 4,
                         TxOptions opts = {Isolation::Serializable, false});

// Masks the password of a DSN (URL or key=value form).
std::string RedactDSN(std::string_view dsn);

// Advisory lock key: the first 8 bytes, read as a big-endian signed integer,
// of SHA-256(domain 0x00 part1 0x00 part2 ...).
int64_t HashLockKey(std::string_view domain, const std::vector<std::string_view>& parts);

}  // namespace qel::base::pg
