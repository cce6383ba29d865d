#include "qel/base/pg/pg.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/worker/worker_blocking.hpp"

namespace qel::base::pg {

namespace {

using Clock = std::chrono::steady_clock;

// How long a statement may take to end once a cancel request was sent before
// the connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(10);
// Bound on ROLLBACK and on the session lock reset of a returned connection:
// they must finish even when the caller's context has ended.
constexpr auto kCleanupTimeout = std::chrono::seconds(10);

std::string TrimMessage(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

std::string ConnMessage(PGconn* conn) {
  std::string m = conn ? TrimMessage(PQerrorMessage(conn)) : std::string();
  return m.empty() ? std::string("connection failed") : m;
}

// A failure in which the server gave no answer: connecting, or talking to it.
Error Unreachable(std::string text) { return Error(std::move(text)).WithDetail(DbUnavailableDetail{}); }

// Wakes a poll() when the statement's context is cancelled. Shared with the
// cancel callback, which may still run after the statement has ended.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    while (::read(fd_, &v, sizeof v) > 0) {
    }
  }

 private:
  int fd_;
};

// Waits until fd is ready for `events`, the waker fires or `until` passes.
// Returns false on timeout or wake.
bool WaitFd(int fd, short events, const Waker& waker, std::optional<Clock::time_point> until) {
  pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
  int timeout = -1;
  if (until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
  }
  int n = ::poll(fds, 2, timeout);
  if (n <= 0) return false;
  if (fds[1].revents) waker.Drain();
  return fds[0].revents != 0;
}

void IgnoreNotice(void*, const char*) {}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

Error ServerError(const PGresult* res, PGconn* conn) {
  auto field = [&](int code) -> std::string {
    const char* v = PQresultErrorField(res, code);
    return v ? std::string(v) : std::string();
  };
  std::string sqlstate = field(PG_DIAG_SQLSTATE);
  if (sqlstate.empty()) {
    std::string m = TrimMessage(PQresultErrorMessage(res));
    return Unreachable(m.empty() ? ConnMessage(conn) : m);
  }
  std::string severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity.empty()) severity = field(PG_DIAG_SEVERITY);
  if (severity.empty()) severity = "ERROR";
  std::string message = field(PG_DIAG_MESSAGE_PRIMARY);
  std::string text = fmt::format("{}: {} (SQLSTATE {})", severity, message, sqlstate);
  return Error(std::move(text)).WithDetail(DbErrorDetail{sqlstate, field(PG_DIAG_CONSTRAINT_NAME), message});
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// One libpq connection with context-aware statement execution.

class RawConn {
 public:
  ~RawConn() {
    if (cancel_) PQfreeCancel(cancel_);
    if (conn_) PQfinish(conn_);
  }

  static Result<std::unique_ptr<RawConn>> Connect(const Context& ctx, const std::string& dsn) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto c = std::unique_ptr<RawConn>(new RawConn());
    const char* keys[] = {"dbname", "client_encoding", nullptr};
    const char* vals[] = {dsn.c_str(), "UTF8", nullptr};
    c->conn_ = PQconnectStartParams(keys, vals, 1);
    if (!c->conn_) return Fail(Unreachable("failed to connect to database: out of memory"));
    if (PQstatus(c->conn_) == CONNECTION_BAD) return Fail(Unreachable(Connfail(c->conn_)));
    auto reg = ctx.OnCancel([w = std::weak_ptr<Waker>(c->waker_)] {
      if (auto s = w.lock()) s->Wake();
    });
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) return Fail(Unreachable(Connfail(c->conn_)));
      if (auto e = ctx.Err()) return Fail(*e);
      short ev = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!WaitFd(PQsocket(c->conn_), ev, *c->waker_, ctx.Deadline())) continue;
      st = PQconnectPoll(c->conn_);
    }
    PQsetNoticeProcessor(c->conn_, IgnoreNotice, nullptr);
    if (PQsetnonblocking(c->conn_, 1) != 0) return Fail(Unreachable(Connfail(c->conn_)));
    c->cancel_ = PQgetCancel(c->conn_);
    return c;
  }

  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  PGTransactionStatusType TxStatus() const { return PQtransactionStatus(conn_); }

  // True when the idle connection still looks usable. The server sends
  // nothing to an idle session of ours (no LISTEN) except when it ends it:
  // a readable socket means a FATAL message or EOF is waiting.
  bool StillAlive() const {
    if (broken_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Runs one statement. params == nullptr: simple protocol (several
  // statements allowed, no parameters). A statement with parameters runs
  // from this connection's cache of prepared statements: parsed and planned
  // once, then only bound and executed.
  Result<ResultPtr> Run(const Context& ctx, std::string_view sql, const Params* params) {
    if (broken_) return Fail(ErrConnBroken);
    if (auto e = ctx.Err()) return Fail(*e);
    if (params) QEL_CHECK(CheckTextParams(*params));
    // Marks this thread as waiting on the database for the worker pool.
    DatabaseWait in_database;
    if (TxStatus() == PQTRANS_IDLE) QEL_CHECK(DropEvicted(ctx));
    if (!params || cacheLimit_ == 0 || params->empty() || TxStatus() == PQTRANS_INERROR) {
      auto res = params ? RunUnnamed(ctx, sql, *params) : RunSimple(ctx, sql);
      // Such a statement may drop this session's prepared statements.
      if (!cache_.empty() && MayDropPrepared(sql)) ForgetPrepared();
      return res;
    }
    auto res = RunPrepared(ctx, sql, *params);
    if (res || broken_) return res;
    // Run again where no transaction was lost by the failure.
    if (!DropStale(res.error(), sql, *params) || TxStatus() != PQTRANS_IDLE) return res;
    QEL_CHECK(DropEvicted(ctx));
    return RunPrepared(ctx, sql, *params);
  }

  void SetStatementCache(size_t limit) { cacheLimit_ = limit; }

  // Runs the statements in one round trip (libpq pipeline mode), each with
  // its own result, cached as prepared statements like Run. After the first
  // failure the server skips the rest up to the pipeline's end: they get
  // ErrPipelineAborted. The outer error is the connection's or the context's.
  Result<std::vector<Result<ResultPtr>>> RunPipeline(const Context& ctx, std::span<const Statement> stmts) {
    if (broken_) return Fail(ErrConnBroken);
    if (auto e = ctx.Err()) return Fail(*e);
    for (const Statement& s : stmts) QEL_CHECK(CheckTextParams(s.params));
    DatabaseWait in_database;
    if (TxStatus() == PQTRANS_IDLE) QEL_CHECK(DropEvicted(ctx));
    const bool cache = cacheLimit_ > 0 && TxStatus() != PQTRANS_INERROR;
    // What each run of results answers: a statement, or the prepare of one
    // (its cache key) ahead of it.
    struct Answer {
      size_t stmt = 0;
      std::string prepared;
    };
    std::vector<Answer> answers;
    auto send = [&]() -> bool {
      if (PQenterPipelineMode(conn_) != 1) return false;
      for (size_t i = 0; i < stmts.size(); ++i) {
        const Statement& s = stmts[i];
        ParamArrays a(s.params);
        const int n = static_cast<int>(s.params.size());
        if (cache && !s.params.empty()) {
          std::string key = CacheKey(s.sql, s.params);
          auto it = Touch(key);
          if (it == cache_.end()) {
            std::string name = NextPreparedName();
            if (!PQsendPrepare(conn_, name.c_str(), s.sql.c_str(), n, a.types.data())) return false;
            answers.push_back({i, key});
            it = Remember(std::move(key), std::move(name));
          }
          if (!PQsendQueryPrepared(conn_, it->second.name.c_str(), n, a.values.data(), a.lengths.data(),
                                   a.formats.data(), 0)) {
            return false;
          }
        } else if (!PQsendQueryParams(conn_, s.sql.c_str(), n, a.types.data(), a.values.data(), a.lengths.data(),
                                      a.formats.data(), 0)) {
          return false;
        }
        answers.push_back({i, {}});
      }
      return PQpipelineSync(conn_) == 1;
    };

    std::vector<Result<ResultPtr>> out;
    for (size_t i = 0; i < stmts.size(); ++i) out.emplace_back(Fail(ErrPipelineAborted));
    std::vector<ResultPtr> errors;
    QEL_CHECK(Exchange(ctx, send, [&](auto& next) -> Result<const PGresult*> {
      std::optional<Error> prepare_failed;
      for (const Answer& answer : answers) {
        // A skipped statement has neither (PGRES_PIPELINE_ABORTED).
        auto [last, error] = QEL_TRY(ReadReply(next));
        if (!answer.prepared.empty()) {
          // Not prepared: nothing to deallocate, the next use prepares it.
          if (!last || error) Forget(answer.prepared);
          if (error) prepare_failed = ServerError(error.get(), conn_);
        } else if (prepare_failed) {
          out[answer.stmt] = Fail(*std::exchange(prepare_failed, std::nullopt));
        } else if (error) {
          Error err = ServerError(error.get(), conn_);
          const Statement& st = stmts[answer.stmt];
          DropStale(err, st.sql, st.params);
          out[answer.stmt] = Fail(std::move(err));
        } else if (last) {
          out[answer.stmt] = std::move(last);
        }
        if (error) errors.push_back(std::move(error));
      }
      ResultPtr sync = QEL_TRY(next());
      if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) != 1) {
        broken_ = true;
        return Fail(Unreachable("the pipeline did not end where it was expected to"));
      }
      return errors.empty() ? nullptr : errors.front().get();
    }));
    for (const Statement& st : stmts) {
      if (st.params.empty() && !cache_.empty() && MayDropPrepared(st.sql)) ForgetPrepared();
    }
    return out;
  }

 private:
  RawConn() : waker_(std::make_shared<Waker>()) {}

  struct Prepared {
    std::string name;
    std::list<std::string>::iterator lru;
  };
  using Cache = std::unordered_map<std::string, Prepared>;

  struct ParamArrays {
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    explicit ParamArrays(const Params& params)
        : types(params.size(), 0),
          values(params.size(), nullptr),
          lengths(params.size(), 0),
          formats(params.size(), 0) {
      for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.is_null()) continue;
        values[i] = p.text().data();
        lengths[i] = static_cast<int>(p.text().size());
        if (p.binary()) {
          types[i] = 17;  // bytea
          formats[i] = 1;
        }
      }
    }
  };

  // A statement is prepared with its parameter types, so the same text with
  // a binary bytea parameter in another position is another entry.
  static std::string CacheKey(std::string_view sql, const Params& params) {
    std::string key(sql);
    key.push_back('\0');
    for (const Param& p : params) key.push_back(p.binary() && !p.is_null() ? 'b' : 't');
    return key;
  }

  static Status CheckTextParams(const Params& params) {
    for (const Param& p : params) {
      if (!p.is_null() && !p.binary() && p.text().find('\0') != std::string_view::npos) return Fail(ErrTextParamNUL);
    }
    return Ok();
  }

  static bool MayDropPrepared(std::string_view sql) {
    std::string upper(sql);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("DEALLOCATE") != std::string::npos || upper.find("DISCARD") != std::string::npos;
  }

  Result<ResultPtr> RunSimple(const Context& ctx, std::string_view sql) {
    std::string query(sql);
    return Await(ctx, [&] { return PQsendQuery(conn_, query.c_str()); });
  }

  Result<ResultPtr> RunUnnamed(const Context& ctx, std::string_view sql, const Params& params) {
    std::string query(sql);
    ParamArrays a(params);
    return Await(ctx, [&] {
      return PQsendQueryParams(conn_, query.c_str(), static_cast<int>(params.size()), a.types.data(), a.values.data(),
                               a.lengths.data(), a.formats.data(), 0);
    });
  }

  Result<ResultPtr> RunPrepared(const Context& ctx, std::string_view sql, const Params& params) {
    ParamArrays a(params);
    std::string key = CacheKey(sql, params);
    auto it = Touch(key);
    if (it == cache_.end()) {
      std::string name = NextPreparedName();
      std::string query(sql);
      // A failed prepare leaves nothing cached: the next call tries again.
      QEL_CHECK(Await(ctx, [&] {
        return PQsendPrepare(conn_, name.c_str(), query.c_str(), static_cast<int>(params.size()), a.types.data());
      }));
      it = Remember(std::move(key), std::move(name));
    }
    const std::string& name = it->second.name;
    return Await(ctx, [&] {
      return PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), a.values.data(),
                                 a.lengths.data(), a.formats.data(), 0);
    });
  }

  // The cache entry of a statement, made the most recently used; end() when
  // it is not cached.
  Cache::iterator Touch(const std::string& key) {
    auto it = cache_.find(key);
    if (it != cache_.end()) lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it;
  }

  std::string NextPreparedName() { return "qel_" + std::to_string(++preparedSeq_); }

  // Caches a statement prepared as `name`, evicting the least recently used
  // beyond the limit.
  Cache::iterator Remember(std::string key, std::string name) {
    lru_.push_front(key);
    auto it = cache_.emplace(std::move(key), Prepared{std::move(name), lru_.begin()}).first;
    while (cache_.size() > cacheLimit_) Evict(lru_.back());
    return it;
  }

  // Drops a cached statement; the server's copy goes at the next statement
  // outside a transaction (DEALLOCATE inside one could abort it).
  void Evict(const std::string& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return;
    evicted_.push_back(std::move(it->second.name));
    lru_.erase(it->second.lru);
    cache_.erase(it);
  }

  // Drops the cache entry of a statement that was never prepared.
  void Forget(const std::string& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return;
    lru_.erase(it->second.lru);
    cache_.erase(it);
  }

  // After a failure that says the server no longer holds the statement as
  // cached (dropped by a script, or its result columns changed with the
  // schema), the next use prepares it again. Whether it was such a failure.
  bool DropStale(const Error& err, std::string_view sql, const Params& params) {
    const std::string state = SqlState(err);
    if (state == "26000") {
      ForgetPrepared();
      return true;
    }
    if (state == "0A000" && err.Text().find("cached plan") != std::string::npos) {
      Evict(CacheKey(sql, params));
      return true;
    }
    return false;
  }

  // The server dropped them already.
  void ForgetPrepared() {
    cache_.clear();
    lru_.clear();
    evicted_.clear();
  }

  Status DropEvicted(const Context& ctx) {
    while (!evicted_.empty()) {
      auto r = RunSimple(ctx, "DEALLOCATE " + evicted_.back());
      if (!r && broken_) return Fail(r.error());
      // 26000: already gone (a script dropped it).
      if (!r && SqlState(r.error()) != "26000") return Fail(r.error());
      evicted_.pop_back();
    }
    return Ok();
  }

  // Sends one request with `send` and reads its results with `collect`,
  // honouring the context: a cancel request on its end, the connection given
  // up when the server does not stop within the grace period. collect(next)
  // reads through next(), which waits as needed and yields null where
  // PQgetResult does; it returns the first error result it saw, if any.
  template <class Send, class Collect>
  Status Exchange(const Context& ctx, Send&& send, Collect&& collect) {
    if (broken_) return Fail(ErrConnBroken);
    if (auto e = ctx.Err()) return Fail(*e);
    waker_->Drain();
    auto reg = ctx.OnCancel([w = std::weak_ptr<Waker>(waker_)] {
      if (auto s = w.lock()) s->Wake();
    });

    if (!send()) {
      broken_ = true;
      return Fail(Unreachable(ConnMessage(conn_)));
    }

    bool cancel_sent = false;
    Clock::time_point give_up{};
    // Returns false when the connection must be abandoned.
    auto wait = [&](short events) -> Result<bool> {
      if (!cancel_sent) {
        if (ctx.Err()) {
          SendCancel();
          cancel_sent = true;
          give_up = Clock::now() + kCancelGrace;
        }
      } else if (Clock::now() >= give_up) {
        broken_ = true;
        return Fail(*ctx.Err());
      }
      std::optional<Clock::time_point> until = cancel_sent ? std::optional(give_up) : ctx.Deadline();
      return WaitFd(PQsocket(conn_), events, *waker_, until);
    };

    // Flush the query (non-blocking connection).
    for (;;) {
      int f = PQflush(conn_);
      if (f == 0) break;
      if (f < 0) {
        broken_ = true;
        return Fail(Unreachable(ConnMessage(conn_)));
      }
      auto ready = wait(POLLIN | POLLOUT);
      if (!ready) return Fail(ready.error());
      if (*ready && !PQconsumeInput(conn_)) {
        broken_ = true;
        return Fail(Unreachable(ConnMessage(conn_)));
      }
    }

    auto next = [&]() -> Result<ResultPtr> {
      for (;;) {
        if (!PQconsumeInput(conn_)) {
          broken_ = true;
          return Fail(Unreachable(ConnMessage(conn_)));
        }
        if (PQisBusy(conn_)) {
          auto ready = wait(POLLIN);
          if (!ready) return Fail(ready.error());
          continue;
        }
        ResultPtr r(PQgetResult(conn_));
        if (!r) return r;
        const ExecStatusType st = PQresultStatus(r.get());
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
          // COPY is not spoken here; the protocol state is lost.
          broken_ = true;
          return Fail("COPY is not supported");
        }
        if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
        return r;
      }
    };
    const PGresult* first_error = QEL_TRY(collect(next));
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
    if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;

    if (cancel_sent) {
      const char* code = first_error ? PQresultErrorField(first_error, PG_DIAG_SQLSTATE) : nullptr;
      if (code && std::strcmp(code, "57014") == 0) return Fail(*ctx.Err());
      // The statement ended on its own; the cancel request may still reach
      // the server and hit a later statement, so the session is not reused.
      broken_ = true;
    }
    return Ok();
  }

  // One statement's results, read up to the null that ends them: its last
  // result and its first error.
  struct Reply {
    ResultPtr last;
    ResultPtr error;
  };
  template <class Next>
  static Result<Reply> ReadReply(Next& next) {
    Reply reply;
    for (;;) {
      ResultPtr r = QEL_TRY(next());
      if (!r) return reply;
      switch (PQresultStatus(r.get())) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY: reply.last = std::move(r); break;
        case PGRES_FATAL_ERROR:
          if (!reply.error) reply.error = std::move(r);
          break;
        default: break;
      }
    }
  }

  // One request whose results end at the first null: its error, else its
  // last result.
  template <class Send>
  Result<ResultPtr> Await(const Context& ctx, Send&& send) {
    ResultPtr last;
    ResultPtr first_error;
    QEL_CHECK(Exchange(ctx, send, [&](auto& next) -> Result<const PGresult*> {
      Reply reply = QEL_TRY(ReadReply(next));
      last = std::move(reply.last);
      first_error = std::move(reply.error);
      return first_error.get();
    }));
    if (first_error) return Fail(ServerError(first_error.get(), conn_));
    if (!last) {
      broken_ = true;
      return Fail(Unreachable(ConnMessage(conn_)));
    }
    return last;
  }

  static std::string Connfail(PGconn* conn) { return "failed to connect to database: " + ConnMessage(conn); }

  void SendCancel() {
    char err[256];
    if (!cancel_ || !PQcancel(cancel_, err, sizeof err)) broken_ = true;
  }

  PGconn* conn_ = nullptr;
  PGcancel* cancel_ = nullptr;
  std::shared_ptr<Waker> waker_;
  bool broken_ = false;

  size_t cacheLimit_ = 0;
  uint64_t preparedSeq_ = 0;
  Cache cache_;                       // by CacheKey
  std::list<std::string> lru_;        // keys, most recently used first
  std::vector<std::string> evicted_;  // names still to DEALLOCATE
};

// ---------------------------------------------------------------------------
// Errors.

std::string SqlState(const Error& err) {
  const auto* d = err.As<DbErrorDetail>();
  return d ? d->sqlstate : std::string();
}

std::string ConstraintName(const Error& err) {
  const auto* d = err.As<DbErrorDetail>();
  return d ? d->constraint : std::string();
}

bool IsDatabaseUnavailable(const Error& err) {
  if (err.As<DbUnavailableDetail>() != nullptr || err.Is(ErrPoolClosed) || err.Is(ErrConnBroken)) return true;
  // Connection exceptions, the server shutting down or not yet accepting,
  // and too many connections.
  const std::string state = SqlState(err);
  return state.starts_with("08") || state.starts_with("57P") || state == "53300";
}

bool IsDatabaseError(const Error& err) {
  return IsDatabaseUnavailable(err) || err.As<DbErrorDetail>() != nullptr || err.Is(ErrTxDone) ||
         err.Is(ErrTxCommitRollback) || err.Is(ErrNoRows);
}

Param Param::Bytes(std::string_view raw) {
  Param p{std::string(raw)};
  p.binary_ = true;
  return p;
}

// ---------------------------------------------------------------------------
// Rows.

struct Rows::Impl {
  ResultPtr res;

  static Rows Make(ResultPtr res) {
    Rows rows;
    rows.impl_ = std::make_unique<Impl>();
    rows.impl_->res = std::move(res);
    return rows;
  }
};

namespace {
const PGresult* R(const void* p) { return static_cast<const PGresult*>(p); }
}  // namespace

bool Row::IsNull(int col) const { return PQgetisnull(R(res_), row_, col) != 0; }

std::string_view Row::Text(int col) const {
  const char* v = PQgetvalue(R(res_), row_, col);
  return std::string_view(v, static_cast<size_t>(PQgetlength(R(res_), row_, col)));
}

std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return std::string(Text(col));
}

int64_t Row::Int(int col) const { return OptInt(col).value_or(0); }

std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  std::string_view t = Text(col);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

bool Row::Bool(int col) const {
  std::string_view t = Text(col);
  return t == "t" || t == "true";
}

std::string Row::Bytes(int col) const {
  std::string_view t = Text(col);
  if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
    std::string out;
    out.reserve((t.size() - 2) / 2);
    for (size_t i = 2; i + 1 < t.size(); i += 2) {
      int hi = HexVal(t[i]);
      int lo = HexVal(t[i + 1]);
      if (hi < 0 || lo < 0) break;
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
  }
  // Escape format (bytea_output = escape).
  std::string in(t);
  size_t len = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(in.c_str()), &len);
  if (!raw) return {};
  std::string out(reinterpret_cast<const char*>(raw), len);
  PQfreemem(raw);
  return out;
}

int Row::Columns() const { return PQnfields(R(res_)); }

Rows::Rows() = default;
Rows::~Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;

int Rows::Size() const { return impl_ && impl_->res ? PQntuples(impl_->res.get()) : 0; }

Row Rows::operator[](int i) const { return Row(impl_->res.get(), i); }

int64_t Rows::Affected() const {
  if (!impl_ || !impl_->res) return 0;
  const char* n = PQcmdTuples(impl_->res.get());
  int64_t v = 0;
  if (n) std::from_chars(n, n + std::strlen(n), v);
  return v;
}

// ---------------------------------------------------------------------------
// Execer.

Result<int64_t> Execer::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto rows = QEL_TRY(Query(ctx, sql, params));
  return rows.Affected();
}

Result<Row> Execer::QueryRow(const Context& ctx, std::string_view sql, const Params& params, Rows& holder) {
  holder = QEL_TRY(Query(ctx, sql, params));
  if (holder.Empty()) return Fail(ErrNoRows);
  return holder[0];
}

// ---------------------------------------------------------------------------
// DSN redaction.

namespace {

constexpr std::string_view kMask = "xxxxx";

struct Redaction {
  std::string text;
  std::vector<std::string> secrets;  // the masked values, as written
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// key=value form, quoted values with backslash escapes (libpq's rules).
Redaction RedactKeyValue(std::string_view dsn) {
  Redaction r;
  size_t copied = 0;
  size_t i = 0;
  const size_t n = dsn.size();
  auto mask = [&](size_t from, size_t to) {
    r.text.append(dsn.substr(copied, from - copied));
    r.text.append(kMask);
    r.secrets.emplace_back(dsn.substr(from, to - from));
    copied = to;
  };
  while (i < n) {
    while (i < n && IsSpace(dsn[i])) ++i;
    if (i >= n) break;
    size_t key_start = i;
    while (i < n && dsn[i] != '=' && !IsSpace(dsn[i])) ++i;
    std::string_view key = dsn.substr(key_start, i - key_start);
    while (i < n && IsSpace(dsn[i])) ++i;
    if (i >= n || dsn[i] != '=') {
      // Malformed: whatever follows a password keyword stays hidden.
      if (key == "password" && i < n) mask(i, n);
      break;
    }
    ++i;
    while (i < n && IsSpace(dsn[i])) ++i;
    size_t value_start = i;
    if (i < n && dsn[i] == '\'') {
      ++i;
      while (i < n && dsn[i] != '\'') i += (dsn[i] == '\\' && i + 1 < n) ? 2 : 1;
      if (i < n) ++i;  // closing quote
    } else {
      while (i < n && !IsSpace(dsn[i])) i += (dsn[i] == '\\' && i + 1 < n) ? 2 : 1;
    }
    i = std::min(i, n);
    if (key == "password" && i > value_start) mask(value_start, i);
  }
  r.text.append(dsn.substr(copied));
  return r;
}

Redaction RedactURL(std::string_view dsn, size_t scheme_len) {
  std::string_view rest = dsn.substr(scheme_len);
  std::vector<std::pair<size_t, size_t>> spans;  // [from, to) within rest
  // The credentials end at the last '@': a raw '@', '/' or '?' inside a
  // password must not leave part of it in view. Over-masking is harmless.
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    size_t colon = rest.substr(0, at).find(':');
    if (colon != std::string_view::npos && colon + 1 < at) spans.emplace_back(colon + 1, at);
  }
  for (std::string_view key : {"?password=", "&password="}) {
    for (size_t k = rest.find(key); k != std::string_view::npos; k = rest.find(key, k + 1)) {
      size_t from = k + key.size();
      size_t to = std::min(rest.find('&', from), rest.size());
      if (to > from) spans.emplace_back(from, to);
    }
  }
  std::sort(spans.begin(), spans.end());
  Redaction r;
  r.text.assign(dsn.substr(0, scheme_len));
  size_t copied = 0;
  for (auto [from, to] : spans) {
    if (to <= copied) continue;
    from = std::max(from, copied);
    r.text.append(rest.substr(copied, from - copied));
    r.text.append(kMask);
    r.secrets.emplace_back(rest.substr(from, to - from));
    copied = to;
  }
  r.text.append(rest.substr(copied));
  return r;
}

Redaction Redact(std::string_view dsn) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (dsn.starts_with(scheme)) return RedactURL(dsn, scheme.size());
  }
  return RedactKeyValue(dsn);
}

}  // namespace

std::string RedactDSN(std::string_view dsn) { return Redact(dsn).text; }

// ---------------------------------------------------------------------------
// Pool.

struct Pool::Impl {
  std::string dsn;
  PoolOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<RawConn>> idle;
  int open = 0;
  bool closed = false;
};

struct Conn::Impl {
  std::shared_ptr<Pool> pool;  // keeps the pool alive while the connection is out
  Pool::Impl* poolImpl = nullptr;
  std::unique_ptr<RawConn> raw;
  // Reserved by a caller (Pool::Acquire): may hold session advisory locks.
  bool reserved = false;

  static Impl* Of(Conn& c) { return c.impl_.get(); }

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params* params) {
    auto res = QEL_TRY(raw->Run(ctx, sql, params));
    return Rows::Impl::Make(std::move(res));
  }
};

namespace {

// Takes the pool's lock. Waiting for it is waiting for the database: the
// worker pool must not add threads for it.
void LockMarked(std::unique_lock<std::mutex>& lk) {
  if (lk.try_lock()) return;
  DatabaseWait waiting;
  lk.lock();
}

// Gives a connection back: idle when healthy, closed otherwise.
void Release(Pool::Impl& p, std::unique_ptr<RawConn> raw, bool reserved) {
  if (raw && !raw->broken() && raw->TxStatus() != PQTRANS_IDLE) raw->MarkBroken();
  if (raw && reserved && !raw->broken()) {
    // Session locks must not outlive the reservation.
    auto ctx = Context::Background().WithTimeout(kCleanupTimeout);
    if (!raw->Run(ctx, "SELECT pg_advisory_unlock_all()", nullptr)) raw->MarkBroken();
  }
  std::unique_ptr<RawConn> doomed;
  {
    std::unique_lock lk(p.mu, std::defer_lock);
    LockMarked(lk);
    if (raw && !raw->broken() && !p.closed && static_cast<int>(p.idle.size()) < p.opts.maxIdle) {
      p.idle.push_back(std::move(raw));
    } else {
      doomed = std::move(raw);
      --p.open;
    }
  }
  p.cv.notify_all();
  // PQfinish outside the lock.
  doomed.reset();
}

}  // namespace

Result<std::shared_ptr<Pool>> Pool::Create(std::string dsn, PoolOptions opts) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &err);
  if (!parsed) {
    std::string msg = err ? TrimMessage(err) : std::string("out of memory");
    if (err) PQfreemem(err);
    // libpq may quote a malformed token, which can be the password.
    for (const auto& secret : Redact(dsn).secrets) {
      for (size_t at; !secret.empty() && (at = msg.find(secret)) != std::string::npos;) {
        msg.replace(at, secret.size(), "xxxxx");
      }
    }
    return Failf("cannot parse `{}`: {}", RedactDSN(dsn), msg);
  }
  PQconninfoFree(parsed);
  if (opts.maxConns < 1) opts.maxConns = 1;
  if (opts.maxIdle < 0) opts.maxIdle = 0;
  if (opts.statementCache < 0) opts.statementCache = 0;
  auto pool = std::shared_ptr<Pool>(new Pool());
  pool->impl_ = std::make_unique<Impl>();
  pool->impl_->dsn = std::move(dsn);
  pool->impl_->opts = opts;
  return pool;
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::deque<std::unique_ptr<RawConn>> doomed;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->open -= static_cast<int>(impl_->idle.size());
    doomed.swap(impl_->idle);
  }
  impl_->cv.notify_all();
}

std::string Pool::RedactedDSN() const { return RedactDSN(impl_->dsn); }

int Pool::MaxConns() const { return impl_->opts.maxConns; }

Result<Conn> Pool::Acquire(const Context& ctx) {
  auto conn = QEL_TRY(AcquireConn(ctx));
  Conn::Impl::Of(conn)->reserved = true;
  return conn;
}

Result<Conn> Pool::AcquireConn(const Context& ctx) {
  Impl& p = *impl_;
  CancelRegistration reg;
  bool registered = false;
  std::unique_ptr<RawConn> raw;
  std::vector<std::unique_ptr<RawConn>> dead;
  {
    std::unique_lock lk(p.mu, std::defer_lock);
    LockMarked(lk);
    for (;;) {
      if (p.closed) return Fail(ErrPoolClosed);
      if (auto e = ctx.Err()) return Fail(*e);
      if (!p.idle.empty()) {
        auto c = std::move(p.idle.back());
        p.idle.pop_back();
        // The liveness check is a system call: made outside the lock, so
        // that releases and other acquires do not queue behind it.
        lk.unlock();
        if (c->StillAlive()) {
          raw = std::move(c);
          break;
        }
        dead.push_back(std::move(c));
        LockMarked(lk);
        --p.open;
        continue;
      }
      if (p.open < p.opts.maxConns) {
        ++p.open;
        break;
      }
      if (!registered) {
        // Registered unlocked: the callback runs at once when the context
        // is already cancelled, and it takes the pool lock.
        registered = true;
        lk.unlock();
        dead.clear();
        reg = ctx.OnCancel([w = weak_from_this()] {
          if (auto pool = w.lock()) {
            std::lock_guard g(pool->impl_->mu);
            pool->impl_->cv.notify_all();
          }
        });
        LockMarked(lk);
        continue;
      }
      DatabaseWait waiting;
      if (auto dl = ctx.Deadline()) {
        p.cv.wait_until(lk, *dl);
      } else {
        p.cv.wait(lk);
      }
    }
  }
  dead.clear();
  reg.Reset();
  if (!raw) {
    auto c = RawConn::Connect(ctx, p.dsn);
    if (!c) {
      {
        std::lock_guard lk(p.mu);
        --p.open;
      }
      p.cv.notify_all();
      return Fail(c.error());
    }
    raw = std::move(*c);
    raw->SetStatementCache(static_cast<size_t>(p.opts.statementCache));
  }
  auto impl = std::make_unique<Conn::Impl>();
  impl->pool = shared_from_this();
  impl->poolImpl = impl_.get();
  impl->raw = std::move(raw);
  return Conn(std::move(impl));
}

Status Pool::Ping(const Context& ctx) {
  QEL_CHECK(Query(ctx, "SELECT 1"));
  return Ok();
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& params) {
  auto conn = QEL_TRY(AcquireConn(ctx));
  return conn.Query(ctx, sql, params);
}

// ---------------------------------------------------------------------------
// Conn.

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::Conn(Conn&&) noexcept = default;

Conn::~Conn() {
  if (!impl_ || !impl_->raw) return;
  Release(*impl_->poolImpl, std::move(impl_->raw), impl_->reserved);
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Params& params) {
  return impl_->Query(ctx, sql, &params);
}

Status Conn::ExecScript(const Context& ctx, std::string_view sql) {
  QEL_CHECK(impl_->Query(ctx, sql, nullptr));
  return Ok();
}

void Conn::MarkBroken() { impl_->raw->MarkBroken(); }
bool Conn::Broken() const { return impl_->raw->broken(); }

Status Conn::AdvisoryLock(const Context& ctx, int64_t key) {
  QEL_CHECK(Query(ctx, "SELECT pg_advisory_lock($1::bigint)", {key}));
  return Ok();
}

Status Conn::AdvisoryLockText(const Context& ctx, std::string_view text, int64_t seed) {
  QEL_CHECK(Query(ctx, "SELECT pg_advisory_lock(hashtextextended($1::text, $2::bigint))", {text, seed}));
  return Ok();
}

Result<bool> Conn::AdvisoryUnlock(const Context& ctx, int64_t key) {
  auto rows = QEL_TRY(Query(ctx, "SELECT pg_advisory_unlock($1::bigint)", {key}));
  return !rows.Empty() && rows[0].Bool(0);
}

Result<bool> Conn::AdvisoryUnlockText(const Context& ctx, std::string_view text, int64_t seed) {
  auto rows = QEL_TRY(Query(ctx, "SELECT pg_advisory_unlock(hashtextextended($1::text, $2::bigint))", {text, seed}));
  return !rows.Empty() && rows[0].Bool(0);
}

// ---------------------------------------------------------------------------
// Tx.

struct Queued::State {
  std::optional<Result<Rows>> result;
};

struct Tx::Impl {
  std::optional<Conn> owned;  // Pool::Begin: the transaction's own connection
  Conn::Impl* conn = nullptr;
  bool done = false;
  std::vector<std::function<void()>> hooks;
  // Statements not sent yet, and where each one's result goes (null: it
  // matters only when it fails).
  std::vector<Statement> queue;
  std::vector<std::shared_ptr<Queued::State>> sinks;
  // Nothing has gone to the server yet but the queued BEGIN.
  bool onlyBegin = false;

  void ReleaseOwned() { owned.reset(); }

  void Enqueue(Statement stmt, std::shared_ptr<Queued::State> sink) {
    queue.push_back(std::move(stmt));
    sinks.push_back(std::move(sink));
  }

  void DropQueue() {
    queue.clear();
    sinks.clear();
  }

  // Sends the queue and then `extra` in one round trip; the results of
  // extra, or the first failure among all of them.
  Result<std::vector<ResultPtr>> Flush(const Context& ctx, std::span<const Statement> extra) {
    std::vector<Statement> all = std::move(queue);
    std::vector<std::shared_ptr<Queued::State>> to = std::move(sinks);
    DropQueue();
    onlyBegin = false;
    const size_t queued = all.size();
    all.insert(all.end(), extra.begin(), extra.end());
    auto results = conn->raw->RunPipeline(ctx, all);
    if (!results) {
      for (auto& sink : to) {
        if (sink) sink->result = Fail(results.error());
      }
      return Fail(results.error());
    }
    std::optional<Error> first;
    for (auto& r : *results) {
      if (!r && !first) first = r.error();
    }
    for (size_t i = 0; i < queued; ++i) {
      if (!to[i]) continue;
      auto& r = (*results)[i];
      if (r) {
        to[i]->result = Rows::Impl::Make(std::move(*r));
      } else {
        to[i]->result = Fail(r.error());
      }
    }
    if (first) return Fail(*first);
    std::vector<ResultPtr> out;
    for (size_t i = queued; i < results->size(); ++i) out.push_back(std::move(*(*results)[i]));
    return out;
  }

  // Ends the transaction with ROLLBACK, whatever the caller's context.
  Status RollbackNow() {
    RawConn& raw = *conn->raw;
    if (raw.broken()) return Fail(ErrConnBroken);
    if (raw.TxStatus() == PQTRANS_IDLE) return Ok();
    auto ctx = Context::Background().WithTimeout(kCleanupTimeout);
    auto r = raw.Run(ctx, "ROLLBACK", nullptr);
    if (!r) {
      raw.MarkBroken();
      return Fail(r.error());
    }
    return Ok();
  }
};

Tx::Tx(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tx::Tx(Tx&&) noexcept = default;

Tx::~Tx() {
  if (impl_ && !impl_->done) (void)Rollback();  // nobody left to tell; a failed rollback drops the connection
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Params& params) {
  if (!impl_ || impl_->done) return Fail(ErrTxDone);
  if (impl_->queue.empty()) return impl_->conn->Query(ctx, sql, &params);
  const Statement stmt{std::string(sql), params};
  auto results = QEL_TRY(impl_->Flush(ctx, std::span(&stmt, 1)));
  return Rows::Impl::Make(std::move(results.front()));
}

Queued Tx::Queue(std::string_view sql, Params params) {
  Queued q;
  q.state_ = std::make_shared<Queued::State>();
  if (!impl_ || impl_->done) {
    q.state_->result = Fail(ErrTxDone);
  } else {
    impl_->Enqueue(Statement{std::string(sql), std::move(params)}, q.state_);
  }
  return q;
}

Result<Rows> Tx::Take(const Context& ctx, const Queued& queued) {
  if (!queued.state_) return Fail(ErrTxDone);
  if (!queued.state_->result) {
    if (!impl_ || impl_->done) return Fail(ErrTxDone);
    auto flushed = impl_->Flush(ctx, {});
    // A failure of another statement sent with it is the answer too.
    if (!flushed && !queued.state_->result) return Fail(flushed.error());
  }
  if (!queued.state_->result) return Fail(ErrTxDone);
  Result<Rows> out = std::move(*queued.state_->result);
  queued.state_->result = Fail(ErrTxDone);
  return out;
}

Result<std::vector<Rows>> Tx::QueryBatch(const Context& ctx, std::span<const Statement> stmts) {
  if (!impl_ || impl_->done) return Fail(ErrTxDone);
  auto results = QEL_TRY(impl_->Flush(ctx, stmts));
  std::vector<Rows> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(Rows::Impl::Make(std::move(r)));
  return out;
}

Status Tx::Commit(const Context& ctx) {
  if (!impl_ || impl_->done) return Fail(ErrTxDone);
  impl_->done = true;
  Result<ResultPtr> r = ResultPtr();
  if (impl_->onlyBegin && impl_->queue.size() == 1) {
    // Nothing ran: there is nothing to commit.
    impl_->DropQueue();
  } else if (impl_->queue.empty()) {
    r = impl_->conn->raw->Run(ctx, "COMMIT", nullptr);
  } else {
    const Statement commit{"COMMIT", {}};
    auto flushed = impl_->Flush(ctx, std::span(&commit, 1));
    if (flushed) {
      r = std::move(flushed->front());
    } else {
      r = Fail(flushed.error());
    }
  }
  if (!r) {
    // The commit's error is the answer; a rollback that fails too leaves a
    // connection that is not reused.
    (void)impl_->RollbackNow();
    impl_->ReleaseOwned();
    return Fail(r.error());
  }
  bool rolled_back = *r && std::strcmp(PQcmdStatus(r->get()), "ROLLBACK") == 0;
  impl_->ReleaseOwned();
  if (rolled_back) return Fail(ErrTxCommitRollback);
  auto hooks = std::move(impl_->hooks);
  for (auto& h : hooks) h();
  return Ok();
}

Status Tx::Rollback() {
  if (!impl_ || impl_->done) return Fail(ErrTxDone);
  impl_->done = true;
  impl_->DropQueue();
  auto st = impl_->RollbackNow();
  impl_->ReleaseOwned();
  impl_->hooks.clear();
  return st;
}

void Tx::AfterCommit(std::function<void()> hook) {
  if (impl_ && !impl_->done) impl_->hooks.push_back(std::move(hook));
}

Status AdvisoryXactLock(const Context& ctx, Execer& tx, int64_t key) {
  QEL_CHECK(tx.Query(ctx, kAdvisoryXactLockSQL, {key}));
  return Ok();
}

Status AdvisoryXactLockText(const Context& ctx, Execer& tx, std::string_view text, int64_t seed) {
  QEL_CHECK(tx.Query(ctx, kAdvisoryXactLockTextSQL, {text, seed}));
  return Ok();
}

Status Tx::AdvisoryXactLock(const Context& ctx, int64_t key) { return pg::AdvisoryXactLock(ctx, *this, key); }

Status Tx::AdvisoryXactLockText(const Context& ctx, std::string_view text, int64_t seed) {
  return pg::AdvisoryXactLockText(ctx, *this, text, seed);
}

namespace {

std::string BeginSQL(const TxOptions& opts) {
  std::string sql = "BEGIN";
  switch (opts.isolation) {
    case Isolation::Default: break;
    case Isolation::ReadCommitted: sql += " ISOLATION LEVEL READ COMMITTED"; break;
    case Isolation::RepeatableRead: sql += " ISOLATION LEVEL REPEATABLE READ"; break;
    case Isolation::Serializable: sql += " ISOLATION LEVEL SERIALIZABLE"; break;
  }
  if (opts.readOnly) sql += " READ ONLY";
  return sql;
}

}  // namespace

Result<Tx> BeginOn(Conn& conn, const Context& ctx, const TxOptions& opts) {
  Conn::Impl* c = Conn::Impl::Of(conn);
  QEL_CHECK(c->raw->Run(ctx, BeginSQL(opts), nullptr));
  auto impl = std::make_unique<Tx::Impl>();
  impl->conn = c;
  return Tx(std::move(impl));
}

Result<Tx> Pool::Begin(const Context& ctx, const TxOptions& opts) {
  auto conn = QEL_TRY(AcquireConn(ctx));
  auto impl = std::make_unique<Tx::Impl>();
  impl->owned.emplace(std::move(conn));
  impl->conn = impl->owned->impl_.get();
  // The connection is the transaction's own: BEGIN goes with the first
  // statement.
  impl->Enqueue(Statement{BeginSQL(opts), {}}, nullptr);
  impl->onlyBegin = true;
  return Tx(std::move(impl));
}

Status Pool::InTx(const Context& ctx, const TxOptions& opts, const std::function<Status(Tx&)>& fn) {
  auto tx = QEL_TRY(Begin(ctx, opts));
  auto st = fn(tx);
  if (!st) {
    (void)tx.Rollback();  // fn's error is the answer
    return st;
  }
  return tx.Commit(ctx);
}

// ---------------------------------------------------------------------------
// Retry.

bool IsRetryableTxError(const Error& err) {
  std::string code = SqlState(err);
  return code == "40001" || code == "40P01";
}

std::chrono::nanoseconds RetryDelay(int n, const RandomSource& random) {
  using std::chrono::nanoseconds;
  constexpr nanoseconds kCap = std::chrono::milliseconds(500);
  nanoseconds base = std::chrono::milliseconds(10);
  for (int i = 0; i < n && base < kCap; ++i) base = std::min(base * 2, kCap);
  uint8_t buf[8];
  if (!random.Fill(buf)) return base;
  uint64_t r = 0;
  for (uint8_t b : buf) r = (r << 8) | b;
  auto span = static_cast<uint64_t>(base.count() / 2) + 1;
  return base + nanoseconds(static_cast<int64_t>(r % span));
}

Status RetryTransaction(const Context& ctx, const std::function<Status()>& op, int attempts,
                        const RandomSource* random) {
  if (!op) return Fail("PostgreSQL transaction operation is required");
  if (attempts < 1) attempts = 1;
  auto fallback = DefaultRandom();
  const RandomSource& rnd = random ? *random : *fallback;
  for (int attempt = 0;; ++attempt) {
    auto st = op();
    if (st || !IsRetryableTxError(st.error())) return st;
    if (auto e = ctx.Err()) return Fail(*e);
    if (attempt + 1 >= attempts) return st;
    if (!ctx.SleepFor(RetryDelay(attempt, rnd))) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
  }
}

Status RetrySerializable(const Context& ctx, Pool& pool, const std::function<Status(Tx&)>& fn, int attempts,
                         TxOptions opts) {
  return RetryTransaction(
      ctx, [&] { return pool.InTx(ctx, opts, fn); }, attempts);
}

// ---------------------------------------------------------------------------
// Lock keys.

int64_t HashLockKey(std::string_view domain, const std::vector<std::string_view>& parts) {
  Sha256Hasher h;
  h.Update(domain);
  for (auto part : parts) {
    h.Update(std::string_view("\0", 1));
    h.Update(part);
  }
  Sha256Digest d = h.Finish();
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return static_cast<int64_t>(v);
}

}  // namespace qel::base::pg
