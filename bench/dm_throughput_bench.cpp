// Load driver: direct-message sends against one qelserver process, beside
// the plain PostgreSQL single-row insert rate on the same database.
//
// 8 client threads send signed direct messages (each thread rotates over 32
// senders, each on its own keep-alive connection from its own loopback
// address, so that the relay's per-sender and per-address abuse budgets do
// not become the measured limit). The sends run twice: on an empty mailbox,
// then once 90,000 messages are stored (the difference written straight
// into the table, spread over the same owners and senders). Then the same
// threads and connections make requests that store nothing: the public
// health document (the bare server) and a signed-in list of the sender's
// typed data (the session lookup and one read), so the part of a send that
// any request costs shows beside it. Then the floor of an exact send: the
// same sends with the quota and duplicate check replaced by a plain insert
// of the message and its event (the database call the server makes for a
// send swapped for one that only inserts, the mailbox counters' insert
// trigger off), in rounds that alternate with exact runs, so that what
// drifts during the run (the tables growing, autovacuum, the machine's other
// load) falls on both alike; the ratio is given per round and over all
// rounds. Then 8 threads
// run single-row INSERTs through libpq (autocommit, one connection each) for
// the same time. Every rate, the ratios, and the database settings that
// decide commit cost are printed.
//
// Then a second server at the default mailbox limits, where the relay-wide
// quota matters: sends on an empty mailbox, then (a) with one quota slot
// pushed over its share by rows written without an admission, (b) with the
// relay at 90% of its entry limit, (c) while 50,000 rows are written
// without an admission during the run. An empty case runs before each of
// them and after the last, and each prints its rate beside the mean of the
// two empty cases around it (the machine's drift falls on both), and the
// number of admissions that took the exact path (every slot locked), counted from the server's announcements
// (made at commit: refused sends, which also take that path, are not
// among them).
//
// For figures with durable commits, point QEL_TEST_PG_DSN at a cluster with
// fsync and synchronous_commit on (the clusters of scripts/test and
// scripts/run have them off). Starts its own server and database there
// (skips when the variable is unset). QEL_SERVER_BINARY overrides the server
// executable (default: ../src/qelserver beside this program).

#include <libpq-fe.h>
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/db/relay_event_row.hpp"
#include "qel/messaging/mailbox_quota.hpp"
#include "support/client/bench_relay.hpp"
#include "support/client/qel_client.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using qel::testsupport::BenchRelay;
using qel::testsupport::HttpConnection;
using qel::testsupport::Percentile;
using qel::testsupport::QelClient;
using qel::testsupport::RelayAddress;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) { qel::testsupport::BenchDie("dm_throughput_bench", what); }

constexpr int kThreads = 8;
constexpr int kSendersPerThread = 32;
constexpr int kPerSender = 500;
constexpr auto kRunFor = 8s;
constexpr int kFloorRounds = 3;
constexpr auto kRoundFor = 5s;
constexpr int64_t kStored = 90000;

struct Run {
  long ok = 0, refused = 0;
  double seconds = 0;
  std::vector<double> lat;
};

// The threads' runs as one, timed from start to now.
Run Combine(const std::vector<Run>& runs, Clock::time_point start) {
  Run all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& r : runs) {
    all.ok += r.ok;
    all.refused += r.refused;
    all.lat.insert(all.lat.end(), r.lat.begin(), r.lat.end());
  }
  return all;
}

void Report(const char* what, const Run& r) {
  std::printf("  %-28s %8ld ok %6ld refused in %.2f s = %9.1f /s; latency p50 %.3f ms, p99 %.3f ms\n", what, r.ok,
              r.refused, r.seconds, static_cast<double>(r.ok) / r.seconds, Percentile(r.lat, 0.5),
              Percentile(r.lat, 0.99));
}

double Rate(const Run& r) { return static_cast<double>(r.ok) / r.seconds; }

struct Sender {
  std::unique_ptr<QelClient> client;
  std::unique_ptr<HttpConnection> conn;
  std::vector<std::string> bodies;
  size_t next = 0;
  std::string ip;  // the loopback address it sends from
};

// One server's recipients and senders, each sender with perSender signed
// bodies, made before timing.
struct Load {
  RelayAddress addr;
  std::vector<std::string> recipients;
  std::vector<std::vector<Sender>> senders;  // per thread
};

constexpr int kRecipients = 64;

Load Prepare(const RelayAddress& addr, const std::string& tag, int perSender) {
  Load load{addr, {}, std::vector<std::vector<Sender>>(kThreads)};
  for (int i = 0; i < kRecipients; ++i) {
    auto c = QelClient::Create(addr);
    if (!c) Die(c.error().Text());
    load.recipients.push_back((*c)->pub());
  }
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int s = 0; s < kSendersPerThread; ++s) {
        const int n = t * kSendersPerThread + s;
        const std::string ip = "127.0." + std::to_string(10 + n / 250) + "." + std::to_string(1 + n % 250);
        Sender snd;
        auto c = QelClient::Create(addr, ip);
        if (!c) Die(c.error().Text());
        if (auto st = (*c)->OpenSession(); !st) Die("session: " + st.error().Text());
        snd.client = std::move(*c);
        snd.ip = ip;
        for (int m = 0; m < perSender; ++m) {
          const std::string& to = load.recipients[(n + m) % kRecipients];
          qel::testsupport::DMPayload p;
          p.ciphertext = "Y2lwaGVydGV4dC1ieXRlcy1vZi1hLWJlbmNoLW1lc3NhZ2UtdGhhdC1pcy1hLWJpdC1sb25nZXI";
          p.iv = "aXYtMTItYnl0ZXM";
          p.sender = snd.client->pub();
          p.timestamp = 1700000000000 + m;
          p.messageId = tag + "-" + std::to_string(n) + "-" + std::to_string(m);
          if (auto st = snd.client->SignDM(to, p); !st) Die(st.error().Text());
          snd.bodies.push_back(QelClient::DMBody(to, p));
        }
        load.senders[t].push_back(std::move(snd));
      }
    });
  }
  for (auto& t : ts) t.join();
  return load;
}

// `request` makes one request of a sender on its connection; every thread
// makes them for runFor.
using Request = std::function<qel::base::Result<qel::testsupport::HttpResponse>(Sender&)>;
Run RequestFor(Load& load, const Request& request, Clock::duration runFor = kRunFor) {
  std::vector<Run> runs(kThreads);
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      Run& run = runs[t];
      auto& mine = load.senders[t];
      for (size_t k = 0; Clock::now() - t0 < runFor; ++k) {
        Sender& s = mine[k % mine.size()];
        // Connections opened per phase: the server closes idle ones.
        if (k < mine.size()) {
          auto conn = HttpConnection::Dial(load.addr.ip, load.addr.port, s.ip);
          if (!conn) Die(conn.error().Text());
          s.conn = std::move(*conn);
        }
        const auto a = Clock::now();
        auto r = request(s);
        if (!r) Die("request: " + r.error().Text());
        run.lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        if (r->status == 200) {
          ++run.ok;
        } else {
          ++run.refused;
          if (run.refused < 3) std::fprintf(stderr, "request refused: %d %s", r->status, r->body.c_str());
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return Combine(runs, t0);
}

Run SendFor(Load& load, Clock::duration runFor = kRunFor) {
  return RequestFor(
      load,
      [](Sender& s) {
        if (s.next >= s.bodies.size()) Die("out of prepared messages");
        return s.conn->Do("POST", s.client->OwnerPath("dm/messages"), s.client->AuthHeaders(), s.bodies[s.next++], 30s);
      },
      runFor);
}

// n rows written straight into dm_messages (no admission, like a restore),
// over the load's owners and senders, with payloads of a real send's size.
void WriteWithoutAdmission(qel::base::pg::Execer& db, const qel::base::Context& ctx, const Load& load,
                           const std::string& tag, int64_t n) {
  std::string owners = "{", froms = "{";
  for (int i = 0; i < kRecipients; ++i) owners += (i ? "," : "") + load.recipients[i];
  for (const auto& thread : load.senders) {
    for (const auto& snd : thread) froms += (froms.size() > 1 ? "," : "") + snd.client->pub();
  }
  owners += "}";
  froms += "}";
  const std::string& sample = load.senders[0][0].bodies[0];
  auto st = db.Exec(ctx,
                    "INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes, message_id,"
                    " created_at) SELECT $5 || g, o.pub, f.pub, o.pub, $3::jsonb, octet_length($3::TEXT), $5 || g,"
                    " 1700000000000 + g"
                    " FROM generate_series(1, $4::BIGINT) AS g,"
                    " LATERAL (SELECT ($1::TEXT[])[1 + g % array_length($1::TEXT[], 1)] AS pub) AS o,"
                    " LATERAL (SELECT ($2::TEXT[])[1 + g % array_length($2::TEXT[], 1)] AS pub) AS f",
                    {owners, froms, sample, std::max<int64_t>(0, n), tag + "-"});
  if (!st) Die("store: " + st.error().Text());
}

// Settles what a bulk write left behind (dead tuples, statistics), so that
// autovacuum does not run during the next phase and plans see the rows.
void VacuumAnalyze(const std::string& dsn) {
  PGconn* c = PQconnectdb(dsn.c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(PQerrorMessage(c));
  PGresult* r = PQexec(c, "VACUUM ANALYZE");
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string("vacuum: ") + PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
}

// Swaps the server's one-call send (mailbox_usage_send_dm) for a plain
// insert of the message and its event, without the identity lock, the
// duplicate check or any quota row, and turns the counters' insert trigger
// off; the destructor puts both back and lets the recount take in the rows
// written meanwhile. Sessions recompile a replaced function at their next
// call.
class PlainInsertFloor {
 public:
  PlainInsertFloor(qel::base::pg::Pool& db, const qel::base::Context& ctx) : db_(db), ctx_(ctx) {
    auto def = db_.Query(ctx_, "SELECT pg_get_functiondef('mailbox_usage_send_dm'::regproc)");
    if (!def || def->Empty()) Die("store function: " + (def ? std::string("missing") : def.error().Text()));
    original_ = std::string((*def)[0].Text(0));
    const std::string plain =
        "CREATE OR REPLACE FUNCTION mailbox_usage_send_dm(p_lock_key TEXT, p_id TEXT, p_owner TEXT, p_from TEXT,"
        " p_payload JSONB, p_bytes BIGINT, p_message_id TEXT, p_envelope_hash TEXT, p_created_at BIGINT,"
        " p_event JSONB, p_max_entries BIGINT, p_max_bytes BIGINT, p_owner_entries BIGINT, p_owner_bytes BIGINT,"
        " p_sender_entries BIGINT, p_sender_bytes BIGINT, p_start INTEGER) RETURNS TEXT LANGUAGE plpgsql AS $f$\n"
        "BEGIN\n"
        "  INSERT INTO dm_messages (id, owner_pub, from_pub, to_pub, payload, payload_bytes, message_id,"
        " envelope_hash, created_at) VALUES (p_id, p_owner, p_from, p_owner, p_payload, p_bytes, p_message_id,"
        " p_envelope_hash, p_created_at);\n"
        "  IF p_event IS NOT NULL THEN\n    " +
        qel::db::RelayEventInsertSQL({"p_owner", "'dm'", "p_from", "p_event", "p_created_at"}) +
        ";\n  END IF;\n  RETURN 'stored';\nEND\n$f$";
    run(plain);
    run("ALTER TABLE dm_messages DISABLE TRIGGER mailbox_usage_insert");
  }
  ~PlainInsertFloor() {
    run(original_);
    run("ALTER TABLE dm_messages ENABLE TRIGGER mailbox_usage_insert");
    if (auto d = qel::messaging::RecountMailboxUsage(ctx_, db_); !d) Die("recount: " + d.error().Text());
  }
  PlainInsertFloor(const PlainInsertFloor&) = delete;
  PlainInsertFloor& operator=(const PlainInsertFloor&) = delete;

 private:
  void run(const std::string& sql) {
    if (auto st = db_.Exec(ctx_, sql); !st) Die("floor: " + st.error().Text());
  }
  qel::base::pg::Pool& db_;
  const qel::base::Context& ctx_;
  std::string original_;
};

// Counts the server's announcements of exact-path admissions (one per
// committed admission that locked every quota slot).
class ExactPathCounter {
 public:
  explicit ExactPathCounter(const std::string& dsn) : conn_(PQconnectdb(dsn.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) Die(PQerrorMessage(conn_));
    const std::string listen = "LISTEN " + std::string(qel::messaging::kMailboxExactChannel);
    PGresult* r = PQexec(conn_, listen.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string("listen: ") + PQerrorMessage(conn_));
    PQclear(r);
    reader_ = std::thread([this] {
      const int fd = PQsocket(conn_);
      while (!stop_.load()) {
        fd_set in;
        FD_ZERO(&in);
        FD_SET(fd, &in);
        timeval tv{0, 50000};
        if (::select(fd + 1, &in, nullptr, nullptr, &tv) > 0 && PQconsumeInput(conn_) == 0) Die(PQerrorMessage(conn_));
        while (PGnotify* n = PQnotifies(conn_)) {
          PQfreemem(n);
          ++count_;
        }
      }
    });
  }
  ~ExactPathCounter() {
    stop_ = true;
    reader_.join();
    PQfinish(conn_);
  }
  // Announcements so far, after a moment for those in flight.
  long settled() const {
    std::this_thread::sleep_for(300ms);
    return count_.load();
  }

 private:
  PGconn* conn_;
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
  std::thread reader_;
};

// The relay-wide quota at the default limits (100,000 entries over 32
// slots: a share of 3,125 each), on a server of its own. Each case starts
// from an empty mailbox with the slots even again.
void QuotaCases() {
  constexpr auto kQuotaRunFor = 5s;
  auto relay = BenchRelay::Start("dm_throughput_bench_quota", {});
  Load load = Prepare(relay->address(), "q", kPerSender * 3);
  auto pool = qel::base::pg::Pool::Create(relay->dsn(), {.maxConns = 2, .maxIdle = 2});
  if (!pool) Die("database: " + pool.error().Text());
  const auto ctx = qel::base::Context::Background().WithTimeout(600s);
  ExactPathCounter exact(relay->dsn());
  auto even = [&] {
    if (auto d = qel::messaging::RecountMailboxUsage(ctx, **pool); !d) Die("recount: " + d.error().Text());
  };
  struct Case {
    std::string name;
    Run run;
    long exact = 0;
  };
  std::vector<Case> cases;
  auto measure = [&](const std::string& name, const std::function<void()>& before,
                     const std::function<void()>& during) {
    if (auto st = (*pool)->Exec(ctx, "TRUNCATE dm_messages"); !st) Die("truncate: " + st.error().Text());
    even();
    // Statistics of an empty table would plan every send for one.
    if (before) {
      before();
      VacuumAnalyze(relay->dsn());
    }
    const long exact0 = exact.settled();
    std::thread side;
    if (during) side = std::thread(during);
    Run run = SendFor(load, kQuotaRunFor);
    if (side.joinable()) side.join();
    cases.push_back({name, std::move(run), exact.settled() - exact0});
  };
  // A first short run opens the server's connections and fills its caches.
  (void)SendFor(load, 1s);
  const auto empty = [&] { measure("empty mailbox", nullptr, nullptr); };
  empty();
  // One statement charges one slot: 5,000 entries against a share of 3,125.
  measure(
      "(a) a slot over its share", [&] { WriteWithoutAdmission(**pool, ctx, load, "over", 5000); }, nullptr);
  empty();
  measure(
      "(b) 90% of the relay limit",
      [&] {
        WriteWithoutAdmission(**pool, ctx, load, "full", 90000);
        even();
      },
      nullptr);
  empty();
  measure("(c) 50,000 written meanwhile", nullptr, [&] {
    std::this_thread::sleep_for(1s);
    WriteWithoutAdmission(**pool, ctx, load, "meanwhile", 50000);
  });
  empty();

  std::printf("dm_throughput_bench: default mailbox limits, %d client threads, %d senders\n", kThreads,
              kThreads * kSendersPerThread);
  // cases alternate: empty, (a), empty, (b), empty, (c), empty.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Report(c.name.c_str(), c.run);
    if (i % 2 == 0) continue;
    const double baseline = (Rate(cases[i - 1].run) + Rate(cases[i + 1].run)) / 2;
    const double answered = static_cast<double>(c.run.ok + c.run.refused) / c.run.seconds;
    std::printf(
        "  %-28s %.3f of the empty cases around it (answers, refusals included: %.3f); %ld exact-path admissions\n", "",
        Rate(c.run) / baseline, answered / baseline, c.exact);
  }
  (*pool)->Close();
  std::printf("dm_throughput_bench: quota server exit status %d\n", relay->Stop());
}

}  // namespace

int main() {
  if (!qel::testsupport::PgDSNFromEnv()) {
    std::printf("dm_throughput_bench: skipped: QEL_TEST_PG_DSN is not set\n");
    return 0;
  }
  // Quotas out of the way: the mailbox is not what is measured.
  auto relay = BenchRelay::Start("dm_throughput_bench", {{"QELSERVER_MESH_MAILBOX_MAX_ACTIVE_ENTRIES", "100000000"},
                                                         {"QELSERVER_MESH_MAILBOX_MAX_OWNER_ENTRIES", "100000000"},
                                                         {"QELSERVER_MESH_MAILBOX_MAX_SENDER_ENTRIES", "100000000"},
                                                         {"QELSERVER_MESH_MAILBOX_MAX_ACTIVE_BYTES", "1000000000000"},
                                                         {"QELSERVER_MESH_MAILBOX_MAX_OWNER_BYTES", "1000000000000"},
                                                         {"QELSERVER_MESH_MAILBOX_MAX_SENDER_BYTES", "1000000000000"}});
  Load load = Prepare(relay->address(), "tp", kPerSender * 3);
  auto& senders = load.senders;

  auto pool = qel::base::pg::Pool::Create(relay->dsn(), {.maxConns = 1, .maxIdle = 1});
  if (!pool) Die("database: " + pool.error().Text());
  const auto ctx = qel::base::Context::Background().WithTimeout(600s);
  auto storedNow = [&] {
    auto rows = (*pool)->Query(ctx, "SELECT count(*) FROM dm_messages");
    if (!rows) Die("count: " + rows.error().Text());
    return (*rows)[0].Int(0);
  };

  // WAL written per send: what each durable commit has to flush.
  auto walBytes = [&] {
    auto rows = (*pool)->Query(ctx, "SELECT wal_bytes::BIGINT FROM pg_stat_wal");
    if (!rows) Die("wal: " + rows.error().Text());
    return (*rows)[0].Int(0);
  };
  // Sessions the database started: a pool that keeps its connections
  // starts none while the load is steady.
  auto sessions = [&] {
    auto rows = (*pool)->Query(ctx, "SELECT sessions FROM pg_stat_database WHERE datname = current_database()");
    if (!rows) Die("sessions: " + rows.error().Text());
    return (*rows)[0].Int(0);
  };
  int64_t wal0 = walBytes();
  int64_t sessions0 = sessions();
  Run relayRun = SendFor(load);
  const int64_t sessionsEmpty = sessions() - sessions0;
  const double walEmpty = static_cast<double>(walBytes() - wal0) / static_cast<double>(std::max(1L, relayRun.ok));
  const int64_t afterEmpty = storedNow();

  // Top up to kStored, written straight into the table like rows a relay
  // has accumulated: the same owners and senders, payloads of the same size.
  WriteWithoutAdmission(**pool, ctx, load, "stored", kStored - afterEmpty);
  VacuumAnalyze(relay->dsn());
  const int64_t beforeStored = storedNow();
  wal0 = walBytes();
  sessions0 = sessions();
  Run storedRun = SendFor(load);
  const int64_t sessionsStored = sessions() - sessions0;
  const double walStored = static_cast<double>(walBytes() - wal0) / static_cast<double>(std::max(1L, storedRun.ok));

  // ---- the floor: the same sends, inserting only the message and its event ----
  std::vector<Run> floorRuns, exactRuns;
  for (int round = 0; round < kFloorRounds; ++round) {
    {
      PlainInsertFloor floor(**pool, ctx);
      floorRuns.push_back(SendFor(load, kRoundFor));
    }
    exactRuns.push_back(SendFor(load, kRoundFor));
  }
  const auto pooled = [](const std::vector<Run>& runs) {
    Run all;
    for (const Run& r : runs) {
      all.ok += r.ok;
      all.seconds += r.seconds;
    }
    return all;
  };
  const Run floorRun = pooled(floorRuns), exactRun = pooled(exactRuns);

  // ---- what a request costs before it stores anything ----
  // The public health document (no database), and a signed-in list of the
  // sender's own (empty) typed data: the session lookup and one indexed
  // read. (Mailbox and profile reads would meet the social rate limits of
  // each sender at this pace.)
  Run bareRun = RequestFor(load, [](Sender& s) { return s.conn->Do("GET", "/healthz", {}, "", 30s); });
  Run readRun = RequestFor(load, [](Sender& s) {
    return s.conn->Do("GET", s.client->OwnerPath("data/bench"), s.client->AuthHeaders(), "", 30s);
  });

  // ---- plain PostgreSQL inserts, same database, same threads ----
  {
    auto st = (*pool)->Exec(ctx,
                            "CREATE TABLE bench_single_row (id BIGSERIAL PRIMARY KEY, owner_pub TEXT NOT NULL, "
                            "payload JSONB NOT NULL, created_at BIGINT NOT NULL)");
    if (!st) Die("create table: " + st.error().Text());
  }
  const auto pgFor = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(relayRun.seconds));
  std::vector<Run> pgRuns(kThreads);
  const auto p0 = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        PGconn* c = PQconnectdb(relay->dsn().c_str());
        if (PQstatus(c) != CONNECTION_OK) Die(PQerrorMessage(c));
        const std::string body = senders[t][0].bodies[0];
        const std::string owner = load.recipients[t];
        Run& run = pgRuns[t];
        for (long i = 0; Clock::now() - p0 < pgFor; ++i) {
          const std::string created = std::to_string(1700000000000 + i);
          const char* params[] = {owner.c_str(), body.c_str(), created.c_str()};
          const auto a = Clock::now();
          PGresult* r = PQexecParams(
              c, "INSERT INTO bench_single_row (owner_pub, payload, created_at) VALUES ($1, $2::jsonb, $3::bigint)", 3,
              nullptr, params, nullptr, nullptr, 0);
          run.lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
          if (PQresultStatus(r) == PGRES_COMMAND_OK) {
            ++run.ok;
          } else {
            ++run.refused;
          }
          PQclear(r);
        }
        PQfinish(c);
      });
    }
    for (auto& t : ts) t.join();
  }
  Run pgRun = Combine(pgRuns, p0);

  std::string settings;
  for (const char* name : {"server_version", "fsync", "synchronous_commit", "full_page_writes", "wal_sync_method",
                           "commit_delay", "shared_buffers", "max_wal_size"}) {
    auto rows = (*pool)->Query(ctx, std::string("SHOW ") + name);
    if (!rows) Die("settings: " + rows.error().Text());
    settings += std::string(settings.empty() ? "" : ", ") + name + "=" + std::string((*rows)[0].Text(0));
  }

  std::printf("dm_throughput_bench: %d client threads, one server, one database\n", kThreads);
  std::printf("  database settings: %s\n", settings.c_str());
  Report("sends, empty mailbox", relayRun);
  std::printf("  %-28s %.0f WAL bytes per send, %ld database sessions started\n", "", walEmpty,
              static_cast<long>(sessionsEmpty));
  std::printf("  %-28s %ld messages stored before, %ld after\n", "", 0L, static_cast<long>(afterEmpty));
  Report("sends, 90,000 stored", storedRun);
  std::printf("  %-28s %.0f WAL bytes per send, %ld database sessions started\n", "", walStored,
              static_cast<long>(sessionsStored));
  std::printf("  %-28s %ld messages stored before, %ld after\n", "", static_cast<long>(beforeStored),
              static_cast<long>(storedNow()));
  for (int round = 0; round < kFloorRounds; ++round) {
    Report(("floor: plain insert, round " + std::to_string(round + 1)).c_str(), floorRuns[round]);
    Report(("sends, round " + std::to_string(round + 1)).c_str(), exactRuns[round]);
  }
  Report("bare server: GET /healthz", bareRun);
  Report("signed-in typed data list", readRun);
  Report("PostgreSQL single-row INSERT", pgRun);
  {
    // Where the database read whole tables during the run.
    auto rows = (*pool)->Query(ctx,
                               "SELECT relname, seq_scan, seq_tup_read FROM pg_stat_user_tables"
                               " WHERE seq_tup_read > 0 ORDER BY seq_tup_read DESC LIMIT 5");
    if (!rows) Die("scans: " + rows.error().Text());
    for (int i = 0; i < rows->Size(); ++i) {
      std::printf("  table scans: %s %ld scans, %ld rows read\n", std::string((*rows)[i].Text(0)).c_str(),
                  static_cast<long>((*rows)[i].Int(1)), static_cast<long>((*rows)[i].Int(2)));
    }
  }
  std::printf("  ratio sends (empty) / plain inserts:  %.3f\n", Rate(relayRun) / Rate(pgRun));
  std::printf("  ratio sends (stored) / plain inserts: %.3f\n", Rate(storedRun) / Rate(pgRun));
  std::printf("  ratio sends stored / empty:           %.3f\n", Rate(storedRun) / Rate(relayRun));
  std::printf("  ratio floor / plain inserts:          %.3f\n", Rate(floorRun) / Rate(pgRun));
  // The median round stands for the run: one round disturbed by the
  // machine's other load moves it least.
  std::vector<double> byRound;
  std::printf("  ratio sends / floor, by round:       ");
  for (int round = 0; round < kFloorRounds; ++round) {
    byRound.push_back(Rate(exactRuns[round]) / Rate(floorRuns[round]));
    std::printf(" %.3f", byRound.back());
  }
  std::printf("; median %.3f, all rounds pooled %.3f\n", Percentile(byRound, 0.5), Rate(exactRun) / Rate(floorRun));
  std::printf("  ratio bare server / plain inserts:    %.3f\n", Rate(bareRun) / Rate(pgRun));
  std::printf("  ratio data lists / plain inserts:     %.3f\n", Rate(readRun) / Rate(pgRun));
  (*pool)->Close();
  std::printf("dm_throughput_bench: server exit status %d\n", relay->Stop());
  relay.reset();
  QuotaCases();
  return 0;
}
