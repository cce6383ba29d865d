// Load driver: Group V2 delivery across three qelserver relays on this
// machine, each in its own network namespace and on its own database (one
// PostgreSQL cluster), forming their mesh from one seed URL each (A -> C,
// B -> A, C -> B), with Group V2 and its delivery on. Every step is a
// client's HTTP call; the driver reads the relays' databases and the
// cluster's statistics, read-only (--analyze aside), to measure. Members
// are users with one device each, added by the owner one join at a time;
// each takes and acknowledges its Welcome, so every member is a ready
// recipient (the sender's own device too). Nobody syncs or acknowledges,
// so every message stays unreleased at its Home. Direct messages are
// measured on A in the same run: as many senders on A, one thread each,
// send to recipients on A (a message counts when its POST is answered 200).
// A group's first messages warm its Home up (route lookups, Inbox transport
// keys) until one reaches every member in as few batches as it packs into.
//
// The cases, in this order (--only picks some):
// - "contention": 8 senders (--senders), one thread each, submit to one
//   100-member group (--members) whose Home is A and whose members' routes
//   name A, B or C in turn; --contention-messages messages a round. A
//   message is a durable submission when the Home answers it 200. Per
//   round: durable submissions a second (first submission to the last
//   answer), submission p50 and p99, rolled-back transactions a message in
//   A's database (pg_stat_database, as measured and less A's idle rate just
//   before), deliveries a second to the latest durable Inbox receipt, and
//   --dm-messages direct messages a second right after. With
//   --baseline=PATH the rounds alternate that qelserver with this build's
//   at A (A restarts on its database between rounds; B and C keep this
//   build's), baseline first, --rounds rounds each, and the medians are
//   compared.
// - "sizes": groups of 1, 10, 100 and 1,000 members (--sizes) with
//   --size-messages messages each, Home A, members' routes naming B or C in
//   turn, so that A writes only what a Home writes and B only what an Inbox
//   writes. Deliveries a second are messages x members from the first
//   submission to the latest durable Inbox receipt the Home holds (it marks
//   a batch durable only after checking the Inbox's signed receipt),
//   against the direct messages a second measured right after. Per
//   recipient at the Home A (all recipients) and at the Inbox B (its
//   recipients): rows written, table growth (pg_total_relation_size, with
//   indexes and TOAST) and WAL (the run's WAL split by database with
//   pg_waldump, a record without a relation going with its transaction),
//   also less the relay's idle rate measured just before.
// - "idle": a 100-member group whose Home is C (Home of nothing else) and
//   whose members' routes name A or B. C's relay CPU (the process and its
//   discovery worker) and its database's CPU (every backend of C's
//   database, listed twice a second, autovacuum included and shown apart)
//   a second, over windows of --idle-window seconds in which nothing new
//   reaches C: before the group, then with 100, 1,000 and 10,000 (--idle)
//   of its messages unreleased (each step submits the difference, waits
//   until every batch is durable, then 90 s more, so that every message's
//   first routine check, a minute after its plan, falls before the window;
//   a count given twice measures a second window after the first). What
//   the other cases left pending at C's Inbox is the same in every window.
// - "sustained": a 100-member group (--members) whose Home is A and whose
//   members' routes name A, B or C in turn. --senders senders, one thread
//   each, submit as fast as they are answered for --sustain seconds, then
//   nothing for as long while the Home drains: messages accepted a
//   second, messages planned and batches made durable a second (while
//   submitting and while draining), and the backlog (accepted messages not
//   yet durable at every Inbox) at the end of the submitting and at the end
//   of the drain, and the answers' p50 and p99. Then the same at 1, 4 and 8
//   senders (--sustain-senders, up to 64), each from a drained backlog,
//   alternating with --baseline's qelserver at A (baseline first) when it is
//   given, --sustain-rounds times; a table of every run, and the medians'
//   ratios.
// - "through" (only when asked): --through-senders members (Inbox B) of a
//   100-member group whose Home is A submit at B, which forwards to A, and
//   one member of a 3-member group whose Home is A submits at B one message
//   at a time: that group's answers for --through-seconds before the first
//   group's senders start and as long again once its backlog passed the
//   lead, alternating with --baseline's qelserver at A when it is given.
// - "flood" (only when asked, and alone: the relays then keep their default
//   bounds for other relays' batches): F, relays outside every group (the
//   driver itself, from the bridge's address), hand Inbox B batches under
//   new group ids, each for users with routes at B (throwaway users with
//   4,000 devices in all, about the most a batch's size allows), from
//   eight threads until B refuses
//   them and --flood seconds more, while a 2-member group whose Home is A
//   and whose members' routes name B sends a message each 200 ms. In three
//   phases: under one node id for 20 users, under five for 20, and under
//   five for 50 users that each named one of them as a group's Home at B.
//   Before the flood (--flood seconds) and in each phase while F fills its
//   bound and once it is at it: each message's latency from its
//   submission to the other member's sync at B showing it (p50, p99); F's
//   batches accepted and refused, and when the first was refused; what B
//   counts for F's address (entries, bytes) and the rows and table bytes it
//   added. F's rows at B are removed by hand (and the tables compacted)
//   between phases.
// - "two" (only when asked): 50 members whose routes name B or C, 400
//   messages (--members2, --messages2), so that B ends up holding 10,000
//   pending deliveries; B's VmRSS before and after.
// - "hung" (only when asked): a --members-member group whose Home is A and
//   whose members' routes name A, B or C in turn. --senders senders submit
//   --hung-rate messages a second in all, evenly spaced, for --hung-seconds:
//   with every relay answering, with C's process stopped (SIGSTOP: the
//   kernel still takes its connections, nothing answers) and with C's
//   packets dropped (C's namespace routes nothing back to the others). Per
//   Inbox, each message's latency from its acceptance at the Home to the
//   last of that Inbox's batches durable: p50, p90, p99. C answers again
//   after each phase and the Home drains before the next. With --baseline
//   the rounds alternate that qelserver with this build's at all three
//   relays (baseline first), --rounds rounds each.
//
// Flags: --senders=8 --members=100 --contention-messages=300 --rounds=2
// --baseline=PATH --sizes=1,10,100,1000 --size-messages=400,200,100,20
// --dm-messages=400 --idle=100,1000,10000 --idle-window=150 --members2=50
// --messages2=400 --sustain=60 --sustain-senders=1,4,8 --sustain-rounds=1
// --through-senders=16 --through-seconds=20 --hung-rate=8 --hung-seconds=30
// --flood=30 --only=contention,sizes,idle,sustained,through,two,hung,flood --logs=DIR (each
// relay's output, with its diagnostic lines, written there at the end)
// --analyze (ANALYZE every relay's database after each warm-up, as
// autovacuum would have on a relay that has run a while).
// Needs QEL_TEST_PG_DSN (a superuser on a cluster on this machine: the
// backends' CPU and pg_waldump read its processes and files) and root
// (network namespaces); skips otherwise. No figure here is asserted.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel/groupv2/ingress/ingress_records.hpp"
#include "support/client/bench_relay.hpp"
#include "support/client/load_driver.hpp"
#include "support/group_client.hpp"
#include "support/group_forger.hpp"
#include "support/mesh_users.hpp"
#include "support/pg_fixture.hpp"
#include "support/seeded_mesh.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qel::testsupport;
using namespace qel::testsupport::delivery;
using namespace qel::testsupport::groupclient;
namespace gv2 = qel::groupv2;
namespace pg = qel::base::pg;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDriver = "group_delivery_bench";
// What a failure would leave behind: the relays (with their databases) and
// the namespaces go before the process ends.
std::vector<std::unique_ptr<MeshRelay>>* g_relays = nullptr;
std::unique_ptr<NetworkNamespaces>* g_namespaces = nullptr;

[[noreturn]] void Die(const std::string& what) {
  if (auto* relays = std::exchange(g_relays, nullptr)) relays->clear();
  if (auto* ns = std::exchange(g_namespaces, nullptr)) ns->reset();
  BenchDie(kDriver, what);
}

// A line on standard error for each step: formation and joins take minutes
// on a busy machine.
void step(const std::string& what) {
  static const auto start = Clock::now();
  std::fprintf(stderr, "%s: %7.1f s %s\n", kDriver.data(), std::chrono::duration<double>(Clock::now() - start).count(),
               what.c_str());
}

std::vector<int> IntList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

struct Options {
  int senders = 8;
  int members = 100;  // of the contention and idle groups
  int contentionMessages = 300, rounds = 2;
  std::string baseline;  // another qelserver for A in the contention rounds
  std::vector<int> sizes{1, 10, 100, 1000}, sizeMessages{400, 200, 100, 20};
  int dmMessages = 400;
  std::vector<int> idle{100, 1000, 10000};
  int idleWindow = 150;
  int members2 = 50, messages2 = 400;
  int sustain = 60, sustainRounds = 1;
  std::vector<int> sustainSenders{1, 4, 8};
  int throughSenders = 16, throughSeconds = 20;
  int hungRate = 8, hungSeconds = 30;
  int flood = 30;
  std::set<std::string> only{"contention", "sizes", "idle"};
  std::string logs;
  bool analyze = false;
};

Options parse(int argc, char** argv) {
  Options o;
  const std::map<std::string, int*> ints = {{"--senders", &o.senders},
                                            {"--members", &o.members},
                                            {"--contention-messages", &o.contentionMessages},
                                            {"--rounds", &o.rounds},
                                            {"--dm-messages", &o.dmMessages},
                                            {"--idle-window", &o.idleWindow},
                                            {"--members2", &o.members2},
                                            {"--messages2", &o.messages2},
                                            {"--sustain", &o.sustain},
                                            {"--sustain-rounds", &o.sustainRounds},
                                            {"--through-senders", &o.throughSenders},
                                            {"--through-seconds", &o.throughSeconds},
                                            {"--hung-rate", &o.hungRate},
                                            {"--hung-seconds", &o.hungSeconds},
                                            {"--flood", &o.flood}};
  const std::map<std::string, std::vector<int>*> lists = {{"--sizes", &o.sizes},
                                                          {"--size-messages", &o.sizeMessages},
                                                          {"--idle", &o.idle},
                                                          {"--sustain-senders", &o.sustainSenders}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (auto it = ints.find(key); it != ints.end() && !value.empty()) {
      *it->second = std::atoi(value.c_str());
    } else if (auto l = lists.find(key); l != lists.end() && !value.empty()) {
      *l->second = IntList(value);
    } else if (key == "--only" && !value.empty()) {
      o.only.clear();
      for (std::string c : {"contention", "sizes", "idle", "sustained", "through", "two", "hung", "flood"}) {
        if (("," + value + ",").find("," + c + ",") != std::string::npos) o.only.insert(c);
      }
      if (o.only.empty()) Die("--only takes contention, sizes, idle, sustained, through, two, hung or flood");
      if (o.only.contains("flood") && o.only.size() > 1) Die("--only=flood runs alone");
    } else if (key == "--baseline" && !value.empty()) {
      o.baseline = value;
    } else if (key == "--logs" && !value.empty()) {
      o.logs = value;
    } else if (key == "--analyze" && value.empty()) {
      o.analyze = true;
    } else {
      Die("unknown flag " + arg);
    }
  }
  if (o.senders < 1 || o.senders > 8) Die("--senders takes 1 to 8");
  for (int n : o.sustainSenders) {
    if (n < 1 || n > 64 || n > o.members) Die("--sustain-senders takes 1 to 64, at most --members");
  }
  if (o.sustain < 5) Die("--sustain takes at least 5 seconds");
  if (o.sustainRounds < 1) Die("--sustain-rounds takes at least 1");
  if (o.throughSenders < 1 || o.throughSenders > o.members / 3 - 4 || o.throughSeconds < 5) {
    Die("--through-senders takes 1 to a third of --members less 4, --through-seconds at least 5");
  }
  if (o.hungRate < 1 || o.hungSeconds < 5) Die("--hung-rate takes at least 1, --hung-seconds at least 5");
  if (o.flood < 5) Die("--flood takes at least 5 seconds");
  if (o.sizes.size() != o.sizeMessages.size()) Die("--sizes and --size-messages differ in length");
  for (int n : o.sizes) {
    if (n < 1) Die("a group has at least one member");
  }
  for (int n : o.sizeMessages) {
    if (n < 1) Die("sizes too small");
  }
  if (o.members < 3 || o.contentionMessages < 1 || o.rounds < 1 || o.dmMessages < 1 || o.idleWindow < 10 ||
      o.members2 < 2 || o.messages2 < 1) {
    Die("sizes too small");
  }
  if (!std::is_sorted(o.idle.begin(), o.idle.end())) Die("--idle counts must grow");
  return o;
}

template <class T>
std::string JSON(const T& v) {
  return qel::base::EncodeJSON(v).value();
}

template <class T>
T answer(const qel::base::Result<HttpResponse>& resp, int want, const std::string& step) {
  if (!resp) Die(step + ": " + resp.error().Text());
  auto decoded = DecodeAnswer<T>(*resp, want);
  if (!decoded)
    Die(step + ": " + decoded.error().Text() + " (" + std::to_string(resp->status) + " " + resp->body + ")");
  return *decoded;
}

int64_t QueryInt(const MeshRelay& r, const std::string& sql, const pg::Params& params = {}) {
  auto n = r.Count(sql, params);
  if (!n) Die(r.name + ": " + n.error().Text());
  return *n;
}

int64_t QueryInt(pg::Pool& pool, const std::string& sql, const pg::Params& params = {}) {
  pg::Rows rows;
  auto row = pool.QueryRow(Ctx(), sql, params, rows);
  if (!row) Die(row.error().Text());
  return row->Int(0);
}

std::string QueryText(pg::Pool& pool, const std::string& sql) {
  pg::Rows rows;
  auto row = pool.QueryRow(Ctx(), sql, {}, rows);
  if (!row) Die(row.error().Text());
  return std::string(row->Text(0));
}

// The middle value, or the mean of the two middle ones.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// ---- processes and CPU ----

const double kMsPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));

// pid -> parent pid of every process.
std::map<pid_t, pid_t> Parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    out[static_cast<pid_t>(std::atol(name.c_str()))] = static_cast<pid_t>(ppid);
  }
  return out;
}

// CPU ticks of the process and every process below it.
long TreeCpuTicks(pid_t root) {
  const auto parents = Parents();
  long ticks = 0;
  for (const auto& [pid, ppid] : parents) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        ticks += ProcCpuTicks(pid);
        break;
      }
      auto it = parents.find(p);
      if (it == parents.end()) break;
      p = it->second;
    }
  }
  return ticks;
}

// Children's CPU a parent has collected (stat fields 16 and 17).
long ReapedChildTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string tok;
  long sum = 0;
  for (int i = 3; i <= 17 && rest >> tok; ++i) {
    if (i == 16 || i == 17) sum += std::atol(tok.c_str());
  }
  return sum;
}

// CPU of one database's backends over a window: the backends are listed
// twice a second from another database, and each one's CPU counts from
// its first sighting (from its start when it appears after the first list).
class DatabaseCpu {
 public:
  DatabaseCpu(std::shared_ptr<pg::Pool> admin, std::string database)
      : admin_(std::move(admin)), database_(std::move(database)) {
    sample(true);
    postmaster_ = postmasterOf();
    clusterStart_ = clusterTicks();
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(500ms);
        sample(false);
      }
    });
  }

  struct Used {
    double databaseMs = 0, autovacuumMs = 0, clusterMs = 0;  // autovacuum's share is within databaseMs
  };
  Used Finish() {
    thread_.request_stop();
    thread_.join();
    sample(false);
    return {static_cast<double>(ticks_) * kMsPerTick, static_cast<double>(autovacuumTicks_) * kMsPerTick,
            static_cast<double>(clusterTicks() - clusterStart_) * kMsPerTick};
  }

 private:
  void sample(bool first) {
    auto rows = admin_->Query(
        Ctx(), "SELECT pid, backend_type = 'autovacuum worker' FROM pg_stat_activity WHERE datname = $1", {database_});
    if (!rows) Die(rows.error().Text());
    std::map<pid_t, long> now;
    std::set<pid_t> autovacuum;
    for (int i = 0; i < rows->Size(); ++i) {
      const auto pid = static_cast<pid_t>((*rows)[i].Int(0));
      now[pid] = ProcCpuTicks(pid);
      if ((*rows)[i].Bool(1)) autovacuum.insert(pid);
    }
    for (const auto& [pid, t] : now) {
      long used = 0;
      if (auto it = seen_.find(pid); it != seen_.end()) {
        used = std::max(0L, t - it->second);
      } else if (!first) {
        used = t;
      }
      ticks_ += used;
      if (autovacuum.contains(pid)) autovacuumTicks_ += used;
    }
    seen_ = std::move(now);
  }

  pid_t postmasterOf() {
    const auto parents = Parents();
    for (const auto& [pid, t] : seen_) {
      if (auto it = parents.find(pid); it != parents.end()) return it->second;
    }
    return 0;
  }

  // The postmaster, its live children and the children it has reaped.
  long clusterTicks() const {
    if (postmaster_ <= 1) return 0;
    return TreeCpuTicks(postmaster_) + ReapedChildTicks(postmaster_);
  }

  std::shared_ptr<pg::Pool> admin_;
  std::string database_;
  std::map<pid_t, long> seen_;
  long ticks_ = 0, autovacuumTicks_ = 0;
  pid_t postmaster_ = 0;
  long clusterStart_ = 0;
  std::jthread thread_;
};

// ---- WAL by database ----

struct WalSplit {
  std::map<int64_t, int64_t> byDatabase;  // database oid -> bytes
  int64_t other = 0;                      // records of no database's transaction
};

// pg_waldump over a range of the cluster's WAL, each record's bytes put on
// the database of the relation it names or, without one, of its
// transaction. A temporary physical slot on its own connection keeps the
// WAL from the first mark on (it goes when the connection does).
class WalReader {
 public:
  explicit WalReader(std::shared_ptr<pg::Pool> admin) : admin_(std::move(admin)) {
    auto conn = admin_->Acquire(Ctx());
    if (!conn) {
      why_ = conn.error().Text();
      return;
    }
    slot_.emplace(std::move(*conn));
    const std::string name = "qel_group_bench_" + std::to_string(getpid());
    if (auto made = slot_->Query(Ctx(), "SELECT pg_create_physical_replication_slot($1::name, true, true)", {name});
        !made) {
      why_ = made.error().Text();
      return;
    }
    bindir_ = QueryText(*admin_, "SELECT setting FROM pg_config WHERE name = 'BINDIR'");
    waldir_ = QueryText(*admin_, "SELECT current_setting('data_directory')") + "/pg_wal";
    if (!std::filesystem::exists(bindir_ + "/pg_waldump") || !std::filesystem::exists(waldir_)) {
      why_ = "pg_waldump or the WAL directory is not reachable from here";
    }
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  std::string Mark() const { return QueryText(*admin_, "SELECT pg_current_wal_lsn()::text"); }
  int64_t Oid(const std::string& database) const {
    return QueryInt(*admin_, "SELECT oid::bigint FROM pg_database WHERE datname = $1", {database});
  }

  WalSplit Between(const std::string& from, const std::string& to) const {
    WalSplit out;
    if (!ok() || from == to) return out;
    const std::string cmd =
        "'" + bindir_ + "/pg_waldump' -p '" + waldir_ + "' -s " + from + " -e " + to + " 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) Die("pg_waldump: cannot run");
    std::map<int64_t, int64_t> dbOfXid, pendingOfXid;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
      const std::string_view line(buf);
      const size_t len = line.find("len (rec/tot):");
      const size_t tx = line.find(", tx:");
      if (len == std::string_view::npos || tx == std::string_view::npos) continue;
      const size_t slash = line.find('/', len + 14);
      const int64_t bytes = std::atoll(buf + slash + 1);
      const int64_t xid = std::atoll(buf + tx + 5);
      const size_t rel = line.find(" rel ");
      if (rel != std::string_view::npos) {
        const size_t a = line.find('/', rel + 5);
        const int64_t db = std::atoll(buf + a + 1);
        out.byDatabase[db] += bytes;
        if (xid != 0) dbOfXid.emplace(xid, db);
      } else if (xid != 0) {
        pendingOfXid[xid] += bytes;
      } else {
        out.other += bytes;
      }
    }
    ::pclose(p);
    for (const auto& [xid, bytes] : pendingOfXid) {
      if (auto it = dbOfXid.find(xid); it != dbOfXid.end()) {
        out.byDatabase[it->second] += bytes;
      } else {
        out.other += bytes;
      }
    }
    return out;
  }

 private:
  std::shared_ptr<pg::Pool> admin_;
  std::optional<pg::Conn> slot_;
  std::string bindir_, waldir_, why_;
};

// ---- database writes ----

struct TableStat {
  int64_t ins = 0, upd = 0, del = 0, bytes = 0;
};
struct DbStat {
  std::map<std::string, TableStat> tables;
  int64_t commits = 0, rollbacks = 0;
  int64_t at = 0;  // steady ms
};

DbStat dbStat(const MeshRelay& r) {
  DbStat s;
  auto rows = r.pool->Query(Ctx(),
                            "SELECT relname, n_tup_ins, n_tup_upd, n_tup_del, pg_total_relation_size(relid) "
                            "FROM pg_stat_user_tables");
  if (!rows) Die(r.name + ": " + rows.error().Text());
  for (int i = 0; i < rows->Size(); ++i) {
    const auto& row = (*rows)[i];
    s.tables[std::string(row.Text(0))] = {row.Int(1), row.Int(2), row.Int(3), row.Int(4)};
  }
  s.commits = QueryInt(r, "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()");
  s.rollbacks = QueryInt(r, "SELECT xact_rollback FROM pg_stat_database WHERE datname = current_database()");
  s.at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  return s;
}

// A backend hands its statistics on at most once a second, and an idle one
// after ten: waiting past that makes a snapshot complete.
void SettleStats() { std::this_thread::sleep_for(12s); }

TableStat Total(const DbStat& before, const DbStat& after, std::map<std::string, TableStat>* per = nullptr) {
  TableStat t;
  for (const auto& [name, a] : after.tables) {
    TableStat b;
    if (auto it = before.tables.find(name); it != before.tables.end()) b = it->second;
    const TableStat d{a.ins - b.ins, a.upd - b.upd, a.del - b.del, a.bytes - b.bytes};
    if (per && (d.ins || d.upd || d.del || d.bytes)) (*per)[name] = d;
    t.ins += d.ins;
    t.upd += d.upd;
    t.del += d.del;
    t.bytes += d.bytes;
  }
  return t;
}

double Seconds(const DbStat& a, const DbStat& b) { return static_cast<double>(b.at - a.at) / 1000.0; }

// One relay's writes over a run, with its idle window just before it.
struct Window {
  DbStat idle0, idle1, after;
  int64_t idleWal = 0, runWal = 0;  // bytes of the relay's database
};

// Per `unit` (a message or a recipient): rows, table growth and WAL, as
// measured and less the idle rate.
void PrintWrites(const std::string& what, const Window& w, double units, const std::string& unit, bool wal) {
  std::map<std::string, TableStat> per;
  const TableStat run = Total(w.idle1, w.after, &per), idle = Total(w.idle0, w.idle1);
  const double idleSeconds = Seconds(w.idle0, w.idle1), runSeconds = Seconds(w.idle1, w.after);
  const double idleIns = idle.ins / idleSeconds, idleUpd = idle.upd / idleSeconds;
  const double idleWal = static_cast<double>(w.idleWal) / idleSeconds;
  std::printf("  %s per %s: %.2f rows inserted, %.2f updated, %.2f deleted, %.0f bytes of table growth", what.c_str(),
              unit.c_str(), run.ins / units, run.upd / units, run.del / units, run.bytes / units);
  if (wal) std::printf(", %.0f bytes of WAL", static_cast<double>(w.runWal) / units);
  std::printf("\n    less the idle rate: %.2f inserted, %.2f updated", (run.ins - idleIns * runSeconds) / units,
              (run.upd - idleUpd * runSeconds) / units);
  if (wal) std::printf(", %.0f bytes of WAL", (static_cast<double>(w.runWal) - idleWal * runSeconds) / units);
  std::printf(" (window %.1f s; idle %.1f rows inserted, %.1f updated, %.0f WAL bytes a second)\n", runSeconds, idleIns,
              idleUpd, idleWal);
  for (const auto& [name, d] : per) {
    if (std::abs(d.ins) < units / 10 && std::abs(d.upd) < units / 10 && std::abs(d.bytes) < 8192 * 4) continue;
    std::printf("    %-44s ins %7.2f upd %7.2f del %7.2f bytes %8.0f\n", name.c_str(), d.ins / units, d.upd / units,
                d.del / units, d.bytes / units);
  }
}

// ---- the group ----

struct Member {
  GroupUser user;
  int inbox = 0;                        // relay index its delivery route names
  std::unique_ptr<GroupSession> home;   // at the group's Home
  std::unique_ptr<GroupSession> local;  // at its Inbox relay when that is not the Home
};

struct BenchGroup {
  std::string id;
  int homeIndex = 0;
  gv2::groupCreateRequestV1 genesis;
  gv2::groupHomeHeadV1 head;
  std::vector<std::unique_ptr<Member>> members;  // [0] is the owner
  int onB = 0;                                   // members whose Inbox is B
  int64_t batchesPerMessage = 0;
  int sent = 0;  // messages of the bench, warm-ups aside
};

std::string SubmissionOf(const BenchGroup& g, const gv2::GroupApplicationEnvelope& e) {
  gv2::groupClientSubmissionV1 body{1, e};
  body.relaySetHint = g.genesis.relaySet;
  body.descriptorHint = g.genesis.descriptor;
  return JSON(body);
}

// A relay issues one address ten challenges a second beyond a burst of
// 120: members open their sessions from the bench's addresses in turn, and
// a refused open is tried again a second later.
std::unique_ptr<GroupSession> OpenSession(const GroupUser& user, const RelayRef& relay, const std::string& ip) {
  auto s = GroupSession::Open(user, relay, ip);
  for (int attempt = 0; !s && attempt < 120; ++attempt) {
    std::this_thread::sleep_for(1s);
    s = GroupSession::Open(user, relay, ip);
  }
  if (!s) Die("session at " + relay.name + ": " + s.error().Text());
  return std::move(*s);
}

// Runs fn(i) for i in [from, to) on eight threads.
template <class Fn>
void Parallel(int from, int to, Fn fn) {
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = from + t; i < to; i += 8) fn(i);
    });
  }
}

// Opens the members' sessions and publishes their devices' delivery routes;
// inboxOf(i) is member i's Inbox relay.
std::vector<std::unique_ptr<Member>> OpenMembers(const std::vector<RelayRef>& refs, const std::vector<std::string>& ips,
                                                 const std::string& tag, int count, int homeIndex,
                                                 int (*inboxOf)(int)) {
  std::vector<std::unique_ptr<Member>> out(static_cast<size_t>(count));
  Parallel(0, count, [&](int i) {
    auto u = GroupUser::Create(tag + "-device-" + std::to_string(i));
    if (!u) Die(u.error().Text());
    const std::string& ip = ips[static_cast<size_t>(i) % ips.size()];
    auto m = std::make_unique<Member>(Member{std::move(*u), inboxOf(i), nullptr, nullptr});
    m->home = OpenSession(m->user, refs[static_cast<size_t>(homeIndex)], ip);
    if (m->inbox != homeIndex) m->local = OpenSession(m->user, refs[static_cast<size_t>(m->inbox)], ip);
    const GroupSession& at = m->local ? *m->local : *m->home;
    const std::string route = JSON(m->user.DeliveryRoute(1, at.relay()).value());
    answer<gv2::groupDeliveryRoutePublishResultV1>(at.AsUser("PUT", "delivery-route", route), 201, "delivery route");
    out[static_cast<size_t>(i)] = std::move(m);
  });
  return out;
}

// The owner creates the group at its Home and adds every other member, one
// join at a time, with the key packages published before and the
// Welcomes taken and acknowledged after, eight members at a time.
BenchGroup FormGroup(const std::vector<RelayRef>& refs, std::vector<std::unique_ptr<Member>> members, int homeIndex,
                     const std::string& tag) {
  BenchGroup g;
  g.homeIndex = homeIndex;
  g.members = std::move(members);
  for (const auto& m : g.members) g.onB += m->inbox == 1;
  const Member& owner = *g.members[0];
  auto genesis = GroupGenesis(owner.user, refs[static_cast<size_t>(homeIndex)]);
  if (!genesis) Die(genesis.error().Text());
  g.id = genesis->groupId;
  g.genesis = genesis->request;
  g.head = answer<gv2::groupCreateResultV1>(owner.home->AsDevice("PUT", g.id, JSON(g.genesis)), 201, "create").head;
  const int count = static_cast<int>(g.members.size());
  std::vector<gv2::GroupKeyPackageRecord> kps(g.members.size());
  Parallel(1, count, [&](int i) {
    const Member& m = *g.members[static_cast<size_t>(i)];
    // Key package and commit bytes are unique across the run's groups.
    auto kp = m.user.KeyPackage(tag + "-" + std::to_string(i)).value();
    answer<gv2::groupKeyPackagePublishResultV1>(
        m.home->AsDevice("POST", g.id + "/key-packages",
                         JSON(gv2::groupKeyPackagePublishRequestV1{1, m.user.credential(), kp})),
        201, "key package");
    kps[static_cast<size_t>(i)] = std::move(kp);
  });
  std::vector<gv2::GroupWelcomeEnvelope> welcomes(g.members.size());
  for (int i = 1; i < count; ++i) {
    const Member& m = *g.members[static_cast<size_t>(i)];
    auto join = AddMember(owner.user, g.id, g.head, m.user, kps[static_cast<size_t>(i)],
                          "add-" + tag + "-" + std::to_string(i));
    if (!join) Die(join.error().Text());
    g.head = answer<gv2::groupMembershipJoinResultV1>(owner.home->AsUser("POST", g.id + "/joins", JSON(join->request)),
                                                      200, "join")
                 .control.head;
    welcomes[static_cast<size_t>(i)] = join->welcome;
  }
  Parallel(1, count, [&](int i) {
    const Member& m = *g.members[static_cast<size_t>(i)];
    const auto& w = welcomes[static_cast<size_t>(i)];
    const std::string path = g.id + "/welcomes/" + w.keyPackageRef;
    answer<gv2::groupWelcomeResultV1>(m.home->AsDevice("GET", path), 200, "welcome");
    answer<gv2::groupWelcomeAckResultV1>(
        m.home->AsDevice("POST", path + "/ack", JSON(gv2::groupWelcomeAckRequestV1{1, w.welcomeHash})), 200,
        "welcome ack");
  });
  return g;
}

// Submits at the Home, or at the member's Inbox relay (`local`), which
// forwards it, until it answers the message durable (a 202, 429 or 503, or
// a connection a restarted relay closed, is tried again); the group
// sequence.
uint64_t Submit(const BenchGroup& g, const Member& from, const std::string& messageId, bool local = false) {
  const auto e = from.user.Message(g.id, messageId, g.head, "bench message " + messageId);
  if (!e) Die(e.error().Text());
  const std::string body = SubmissionOf(g, *e);
  const GroupSession& at = local && from.local ? *from.local : *from.home;
  for (int attempt = 0; attempt < 600; ++attempt) {
    auto resp = at.AsUser("POST", g.id + "/messages", body);
    if (!resp && attempt < 5) continue;
    if (!resp) Die("submit " + messageId + ": " + resp.error().Text());
    if (resp->status == 200) return answer<gv2::groupHomeDurableResultV1>(resp, 200, messageId).groupSeq;
    if (resp->status != 202 && resp->status != 429 && resp->status != 503) {
      Die("submit " + messageId + ": " + std::to_string(resp->status) + " " + resp->body);
    }
    std::this_thread::sleep_for(100ms);
  }
  Die("submit " + messageId + ": never durable at the Home");
}

struct Batches {
  int64_t made = 0, durable = 0, lastDurableAt = 0, recipients = 0;
};

Batches BatchesOf(const MeshRelay& home, const std::string& group, uint64_t from, uint64_t to) {
  pg::Rows rows;
  auto row =
      home.pool->QueryRow(Ctx(),
                          "SELECT count(*), count(*) FILTER (WHERE state = 'durable'), "
                          "coalesce(max(durable_at), 0), coalesce(sum(recipient_count), 0) "
                          "FROM group_v2_home_delivery_batches WHERE group_id = $1 AND group_seq BETWEEN $2 AND $3",
                          {group, std::to_string(from), std::to_string(to)}, rows);
  if (!row) Die(row.error().Text());
  return {row->Int(0), row->Int(1), row->Int(2), row->Int(3)};
}

// Waits until the Home made `want` batches of the sequences and every one
// is durable.
Batches AwaitDurable(const MeshRelay& home, const std::string& group, uint64_t from, uint64_t to, int64_t want,
                     std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  Batches b;
  while (Clock::now() < deadline) {
    b = BatchesOf(home, group, from, to);
    if (b.made >= want && b.durable == b.made) return b;
    std::this_thread::sleep_for(50ms);
  }
  Die("after " + std::to_string(limit.count()) + " s the Home made " + std::to_string(b.made) + " of " +
      std::to_string(want) + " batches, " + std::to_string(b.durable) + " durable");
}

// Batches of one sequence a message whose recipients all resolved at
// once is packed into: per target Inbox, one for every 100 recipients.
int64_t PackedBatches(const MeshRelay& home, const std::string& group, uint64_t seq) {
  return QueryInt(home,
                  "SELECT coalesce(sum((n + 99) / 100), 0) FROM (SELECT sum(recipient_count) AS n "
                  "FROM group_v2_home_delivery_batches WHERE group_id = $1 AND group_seq = $2 "
                  "GROUP BY target_inbox_node_id) t",
                  {group, std::to_string(seq)});
}

// Messages from the owner until one reaches every member in as few batches
// as its recipients pack into: the first ones are planned in parts while
// the Home still looks members' routes up. Sets the batches a message makes.
void WarmUp(const MeshRelay& home, BenchGroup& g, const std::string& tag) {
  const int64_t members = static_cast<int64_t>(g.members.size());
  for (int round = 0; round < 30; ++round) {
    const uint64_t seq = Submit(g, *g.members[0], tag + "-warm-" + std::to_string(round));
    const auto deadline = Clock::now() + 60s;
    Batches b;
    while (Clock::now() < deadline) {
      b = BatchesOf(home, g.id, seq, seq);
      if (b.made > 0 && b.durable == b.made && b.recipients >= members) break;
      std::this_thread::sleep_for(100ms);
    }
    const int64_t packed = PackedBatches(home, g.id, seq);
    if (b.made > 0 && b.durable == b.made && b.recipients >= members && b.made == packed) {
      g.batchesPerMessage = b.made;
      return;
    }
    std::printf("  warm-up %d: %ld batches (%ld packed), %ld durable, %ld of %ld recipients; again\n", round, b.made,
                packed, b.durable, b.recipients, members);
  }
  Die("no message reached every member in one plan");
}

struct GroupRun {
  double seconds = 0;        // until the latest durable Inbox receipt
  double submitSeconds = 0;  // until the last submission was answered durable at the Home
  std::vector<double> lat;   // submission round trips, ms
  uint64_t firstSeq = 0, lastSeq = 0;
  int64_t batches = 0;
  std::map<std::string, int64_t> lastByInbox;  // target node id -> last durable_at - start, ms
};

// `messages` messages from `senders` members, one thread each; waits until
// every batch is durable.
GroupRun RunMessages(const MeshRelay& home, BenchGroup& g, int messages, int senders, const std::string& tag) {
  GroupRun run;
  std::mutex mu;
  std::vector<uint64_t> seqs;
  std::atomic<int> next{0};
  const int64_t t0 = qel::base::DefaultClock()->NowMillis();
  {
    std::vector<std::jthread> ts;
    for (int s = 0; s < senders; ++s) {
      ts.emplace_back([&, s] {
        const Member& from = *g.members[static_cast<size_t>(s) % g.members.size()];
        for (int k = next++; k < messages; k = next++) {
          const auto a = Clock::now();
          const uint64_t seq = Submit(g, from, tag + "-" + std::to_string(g.sent + k));
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
          std::lock_guard hold(mu);
          run.lat.push_back(ms);
          seqs.push_back(seq);
        }
      });
    }
  }
  g.sent += messages;
  run.submitSeconds = static_cast<double>(qel::base::DefaultClock()->NowMillis() - t0) / 1000.0;
  run.firstSeq = *std::min_element(seqs.begin(), seqs.end());
  run.lastSeq = *std::max_element(seqs.begin(), seqs.end());
  // Control slots never fall between them: the group's membership is fixed.
  if (run.lastSeq - run.firstSeq + 1 != static_cast<uint64_t>(messages)) Die("group sequences are not contiguous");
  const int64_t want = g.batchesPerMessage * messages;
  const Batches b = AwaitDurable(home, g.id, run.firstSeq, run.lastSeq, want, 3600s);
  if (b.made != want) {
    std::printf("  FAULT? the Home made %ld batches for %d messages, %ld expected\n", b.made, messages, want);
  }
  run.batches = b.made;
  run.seconds = static_cast<double>(b.lastDurableAt - t0) / 1000.0;
  auto rows = home.pool->Query(Ctx(),
                               "SELECT target_inbox_node_id, max(durable_at) FROM group_v2_home_delivery_batches "
                               "WHERE group_id = $1 AND group_seq BETWEEN $2 AND $3 GROUP BY 1",
                               {g.id, std::to_string(run.firstSeq), std::to_string(run.lastSeq)});
  if (!rows) Die(rows.error().Text());
  for (int i = 0; i < rows->Size(); ++i) run.lastByInbox[std::string((*rows)[i].Text(0))] = (*rows)[i].Int(1) - t0;
  return run;
}

// ---- direct messages on A ----

struct DirectUsers {
  std::vector<LoadUser> senders, recipients;
  int sent = 0;
};

LoadRun directMessages(DirectUsers& u, int messages) {
  std::vector<LoadRequest> dms;
  for (int k = 0; k < messages; ++k) {
    const size_t i = static_cast<size_t>(k) % u.senders.size();
    const std::string& to = u.recipients[i].client->pub();
    auto p = u.senders[i].client->SealDM(to, "bench message", "dm-" + std::to_string(u.sent + k));
    if (!p) Die(p.error().Text());
    dms.push_back({i, u.senders[i].client->OwnerPath("dm/messages"), QelClient::DMBody(to, *p)});
  }
  u.sent += messages;
  return SendLoad(kDriver, u.senders, dms, 200, static_cast<int>(u.senders.size()));
}

long RssKiB(const MeshRelay& r) { return ProcStatusField(r.proc->pid(), "VmRSS"); }

std::string RelayName(const std::vector<RelayRef>& refs, const std::string& nodeId) {
  for (const auto& r : refs) {
    if (r.nodeId == nodeId) return r.name;
  }
  return nodeId.substr(0, 8);
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// ---- the run ----

struct Bench {
  Options opt;
  std::vector<std::unique_ptr<MeshRelay>>* relays = nullptr;
  std::vector<RelayRef> refs;
  std::vector<std::string> ips;
  DirectUsers direct;
  std::shared_ptr<pg::Pool> admin;  // the cluster's maintenance database
  std::unique_ptr<WalReader> wal;
  NetworkNamespaces* ns = nullptr;

  MeshRelay& relay(int i) { return *(*relays)[static_cast<size_t>(i)]; }

  BenchGroup Form(int members, int homeIndex, const std::string& tag, int (*inboxOf)(int)) {
    auto open = OpenMembers(refs, ips, tag, members, homeIndex, inboxOf);
    step(tag + ": members' sessions and routes");
    BenchGroup g = FormGroup(refs, std::move(open), homeIndex, tag);
    step(tag + ": group formed");
    WarmUp(relay(homeIndex), g, tag);
    step(tag + ": warmed up");
    Analyze();
    return g;
  }

  void Analyze() {
    if (!opt.analyze) return;
    for (const auto& r : *relays) {
      if (auto done = r->pool->Exec(Ctx(), "ANALYZE"); !done) Die(r->name + ": " + done.error().Text());
    }
  }

  // Restarts A (or every relay) on its database with another qelserver;
  // the group's next message, from the owner, goes everywhere before A is
  // measured again.
  void RestartHome(const std::string& binary, BenchGroup& g, bool every = false) {
    for (int i = 0; i < (every ? 3 : 1); ++i) {
      MeshRelay& r = relay(i);
      if (auto st = r.Stop(); !st) Die("stop " + r.name + ": " + st.error().Text());
      r.binary = binary;
      if (auto st = r.Start(); !st) {
        Die("start " + r.name + " with " + binary + ": " + st.error().Text() + "\n" + r.proc->Tail());
      }
    }
    for (auto& s : direct.senders) s.conn.reset();
    step((every ? "A, B and C run " : "A runs ") + binary);
    WarmUp(relay(0), g, "restart-" + std::to_string(++restarts_));
  }

  void Contention(BenchGroup& g) {
    MeshRelay& a = relay(0);
    struct Round {
      bool baseline = false;
      double durablePerSecond = 0, p50 = 0, p99 = 0, rollbacks = 0, rollbacksLessIdle = 0, dmPerSecond = 0;
      double deliveriesPerSecond = 0;
    };
    std::vector<Round> rounds;
    const std::string current = a.binary.empty() ? std::string(QEL_SERVER_BINARY) : a.binary;
    const int count = opt.baseline.empty() ? opt.rounds : 2 * opt.rounds;
    std::printf("\ncontention: %d senders, one thread each, to one %zu-member group, Home A; %d messages a round%s\n",
                opt.senders, g.members.size(), opt.contentionMessages,
                opt.baseline.empty() ? "" : "; rounds alternate the baseline's qelserver at A with this build's");
    for (int k = 0; k < count; ++k) {
      Round r;
      r.baseline = !opt.baseline.empty() && k % 2 == 0;
      if (!opt.baseline.empty()) RestartHome(r.baseline ? opt.baseline : current, g);
      SettleStats();
      const DbStat idle0 = dbStat(a);
      std::this_thread::sleep_for(12s);
      const DbStat idle1 = dbStat(a);
      const double load = LoadAverage();
      const GroupRun run = RunMessages(a, g, opt.contentionMessages, opt.senders, "busy");
      step("contention round " + std::to_string(k + 1) + ": every batch durable");
      SettleStats();
      const DbStat after = dbStat(a);
      const LoadRun dm = directMessages(direct, opt.dmMessages);
      const double m = opt.contentionMessages;
      const double idleRate = static_cast<double>(idle1.rollbacks - idle0.rollbacks) / Seconds(idle0, idle1);
      r.durablePerSecond = m / run.submitSeconds;
      r.deliveriesPerSecond = m * static_cast<double>(g.members.size()) / run.seconds;
      r.p50 = Percentile(run.lat, 0.5);
      r.p99 = Percentile(run.lat, 0.99);
      r.rollbacks = static_cast<double>(after.rollbacks - idle1.rollbacks) / m;
      r.rollbacksLessIdle =
          (static_cast<double>(after.rollbacks - idle1.rollbacks) - idleRate * Seconds(idle1, after)) / m;
      r.dmPerSecond = opt.dmMessages / dm.seconds;
      std::printf(
          "  round %d (%s, load %.1f): %.1f durable submissions/s; p50 %.0f ms, p99 %.0f ms; rollbacks at the Home "
          "%.3f a message (%.3f less the idle %.2f/s; %.1f commits a message); %.0f deliveries/s to the last "
          "Inbox receipt; direct messages %.1f/s (%ld refused); durable submissions / direct = %.3f\n",
          k + 1, r.baseline ? "baseline" : "this build", load, r.durablePerSecond, r.p50, r.p99, r.rollbacks,
          r.rollbacksLessIdle, idleRate, static_cast<double>(after.commits - idle1.commits) / m, r.deliveriesPerSecond,
          r.dmPerSecond, dm.refused, r.durablePerSecond / r.dmPerSecond);
      rounds.push_back(r);
    }
    auto medianOf = [&](bool baseline, double Round::*field) {
      std::vector<double> v;
      for (const auto& r : rounds) {
        if (r.baseline == baseline) v.push_back(r.*field);
      }
      return Median(v);
    };
    for (bool baseline : {false, true}) {
      if (baseline && opt.baseline.empty()) continue;
      std::printf(
          "  %s, median of %d rounds: %.1f durable submissions/s, p99 %.0f ms, %.3f rollbacks a message (%.3f less "
          "idle), direct messages %.1f/s\n",
          baseline ? "baseline" : "this build", opt.rounds, medianOf(baseline, &Round::durablePerSecond),
          medianOf(baseline, &Round::p99), medianOf(baseline, &Round::rollbacks),
          medianOf(baseline, &Round::rollbacksLessIdle), medianOf(baseline, &Round::dmPerSecond));
    }
    if (!opt.baseline.empty()) {
      std::printf("  this build / baseline: durable submissions %.2fx, p99 %.2fx, direct messages %.2fx\n",
                  medianOf(false, &Round::durablePerSecond) / medianOf(true, &Round::durablePerSecond),
                  medianOf(false, &Round::p99) / medianOf(true, &Round::p99),
                  medianOf(false, &Round::dmPerSecond) / medianOf(true, &Round::dmPerSecond));
    }
  }

  // WAL bytes of the relay's database in the split.
  int64_t WalOf(const WalSplit& s, const MeshRelay& r) {
    auto it = s.byDatabase.find(wal->Oid(r.db.name));
    return it == s.byDatabase.end() ? 0 : it->second;
  }

  void Size(BenchGroup& g, int messages) {
    MeshRelay &a = relay(0), &b = relay(1);
    const int members = static_cast<int>(g.members.size());
    SettleStats();
    Window wa, wb;
    const std::string mark0 = wal->ok() ? wal->Mark() : "";
    wa.idle0 = dbStat(a);
    wb.idle0 = dbStat(b);
    std::this_thread::sleep_for(12s);
    const std::string mark1 = wal->ok() ? wal->Mark() : "";
    wa.idle1 = dbStat(a);
    wb.idle1 = dbStat(b);
    const double load = LoadAverage();
    const GroupRun run = RunMessages(a, g, messages, opt.senders, "size");
    step(std::to_string(members) + " members: every batch durable");
    SettleStats();
    const std::string mark2 = wal->ok() ? wal->Mark() : "";
    wa.after = dbStat(a);
    wb.after = dbStat(b);
    const int64_t clusterWal =
        wal->ok() ? QueryInt(*admin, "SELECT pg_wal_lsn_diff($1::pg_lsn, $2::pg_lsn)::bigint", {mark2, mark1}) : 0;
    if (wal->ok()) {
      const WalSplit idle = wal->Between(mark0, mark1), busy = wal->Between(mark1, mark2);
      wa.idleWal = WalOf(idle, a);
      wb.idleWal = WalOf(idle, b);
      wa.runWal = WalOf(busy, a);
      wb.runWal = WalOf(busy, b);
    }
    const LoadRun dm = directMessages(direct, opt.dmMessages);
    const double deliveries = static_cast<double>(messages) * members;
    const double perSecond = deliveries / run.seconds, dmPerSecond = opt.dmMessages / dm.seconds;
    std::printf(
        "\n%d members (%d with Inbox B), Home A: %d messages from %d senders, %ld batches a message, load %.1f\n",
        members, g.onB, messages, std::min(opt.senders, messages), g.batchesPerMessage, load);
    std::printf(
        "  deliveries %.0f in %.2f s = %.1f/s to the latest durable Inbox receipt (%.1f messages/s); submission p50 "
        "%.1f ms, p99 %.1f ms; all durable at the Home after %.2f s\n",
        deliveries, run.seconds, perSecond, messages / run.seconds, Percentile(run.lat, 0.5), Percentile(run.lat, 0.99),
        run.submitSeconds);
    for (const auto& [node, ms] : run.lastByInbox) {
      std::printf("    last receipt from %s after %.2f s\n", RelayName(refs, node).c_str(), ms / 1000.0);
    }
    std::printf("  direct messages on A %d in %.2f s = %.1f/s; p50 %.1f ms, p99 %.1f ms, %ld refused\n", opt.dmMessages,
                dm.seconds, dmPerSecond, Percentile(dm.lat, 0.5), Percentile(dm.lat, 0.99), dm.refused);
    std::printf("  deliveries / direct messages = %.3f\n", perSecond / dmPerSecond);
    PrintWrites("Home A", wa, deliveries, "recipient", wal->ok());
    if (g.onB > 0) PrintWrites("Inbox B", wb, static_cast<double>(messages) * g.onB, "recipient on B", wal->ok());
    if (wal->ok()) {
      std::printf("  cluster WAL (all three relays and the rest) %.0f bytes a recipient\n",
                  static_cast<double>(clusterWal) / deliveries);
    }
  }

  // Unreleased messages of the group at its Home.
  int64_t Unreleased(const BenchGroup& g) {
    return QueryInt(relay(g.homeIndex),
                    "SELECT count(*) FROM group_v2_messages WHERE group_id = $1 AND ciphertext IS NOT NULL", {g.id});
  }

  struct IdleCpu {
    int64_t unreleased = 0, pendingRecipients = 0;
    double relayMs = 0, databaseMs = 0, autovacuumMs = 0, clusterMs = 0;  // a second
  };

  IdleCpu MeasureIdle(int homeIndex, const std::string& what) {
    MeshRelay& c = relay(homeIndex);
    IdleCpu out;
    out.unreleased =
        QueryInt(c, "SELECT count(*) FROM group_v2_messages WHERE ciphertext IS NOT NULL AND body_cleared_at IS NULL");
    out.pendingRecipients = QueryInt(c, "SELECT count(*) FROM group_v2_message_recipients WHERE state = 'pending'");
    step("idle " + what + ": window of " + std::to_string(opt.idleWindow) + " s");
    const long relay0 = TreeCpuTicks(c.proc->pid());
    const auto t0 = Clock::now();
    DatabaseCpu db(admin, c.db.name);
    std::this_thread::sleep_for(std::chrono::seconds(opt.idleWindow));
    const DatabaseCpu::Used used = db.Finish();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out.relayMs = static_cast<double>(TreeCpuTicks(c.proc->pid()) - relay0) * kMsPerTick / seconds;
    out.databaseMs = used.databaseMs / seconds;
    out.autovacuumMs = used.autovacuumMs / seconds;
    out.clusterMs = used.clusterMs / seconds;
    std::printf(
        "  %-26s %6ld unreleased messages, %8ld pending recipients at C's Home: relay CPU %7.1f ms/s, its "
        "database %7.1f ms/s (autovacuum %.1f of it; cluster %7.1f ms/s), load %.1f\n",
        what.c_str(), out.unreleased, out.pendingRecipients, out.relayMs, out.databaseMs, out.autovacuumMs,
        out.clusterMs, LoadAverage());
    return out;
  }

  void Idle() {
    const int home = 2;
    std::printf("\nidle Home C: relay and database CPU with its group's messages unreleased; windows of %d s\n",
                opt.idleWindow);
    std::this_thread::sleep_for(30s);
    const IdleCpu none = MeasureIdle(home, "before its group");
    // Inboxes A and B: C's Inbox holds only the other cases' deliveries,
    // the same in every window.
    BenchGroup g = Form(opt.members, home, "idle", [](int i) { return i % 2; });
    std::vector<IdleCpu> levels;
    for (int target : opt.idle) {
      const int64_t have = Unreleased(g);
      if (target > have) {
        const GroupRun run = RunMessages(relay(home), g, static_cast<int>(target - have), opt.senders, "idle");
        step("idle: " + std::to_string(target) + " unreleased, every batch durable");
        std::printf("  filled to %d: %.1f durable submissions/s, %.1f messages/s to the latest durable receipt\n",
                    target, (target - have) / run.submitSeconds, (target - have) / run.seconds);
      }
      std::this_thread::sleep_for(90s);
      levels.push_back(MeasureIdle(home, std::to_string(target) + " of its messages"));
    }
    for (size_t i = 1; i < levels.size(); ++i) {
      const IdleCpu &lo = levels.front(), &hi = levels[i];
      std::printf(
          "  %ld against %ld unreleased: relay CPU %.2fx, database CPU %.2fx (%.2fx without autovacuum); above C "
          "before its group: relay %+.1f against %+.1f ms/s, database %+.1f against %+.1f ms/s\n",
          hi.unreleased, lo.unreleased, hi.relayMs / lo.relayMs, hi.databaseMs / lo.databaseMs,
          (hi.databaseMs - hi.autovacuumMs) / (lo.databaseMs - lo.autovacuumMs), hi.relayMs - none.relayMs,
          lo.relayMs - none.relayMs, hi.databaseMs - none.databaseMs, lo.databaseMs - none.databaseMs);
    }
  }

  // Where the group's messages after `afterSeq` stand at the Home.
  struct Progress {
    int64_t accepted = 0, planned = 0, delivered = 0, batches = 0;  // delivered: every batch durable
    int64_t backlog() const { return accepted - delivered; }
  };
  Progress ProgressOf(const BenchGroup& g, uint64_t afterSeq) {
    pg::Rows rows;
    auto row =
        relay(g.homeIndex)
            .pool->QueryRow(Ctx(),
                            "SELECT count(*), count(*) FILTER (WHERE b.n > 0), count(*) FILTER (WHERE b.d >= $3), "
                            "coalesce(sum(b.d), 0) FROM group_v2_messages m CROSS JOIN LATERAL ("
                            "SELECT count(*) AS n, count(*) FILTER (WHERE x.state = 'durable') AS d "
                            "FROM group_v2_home_delivery_batches x "
                            "WHERE x.group_id = m.group_id AND x.group_seq = m.group_seq) b "
                            "WHERE m.group_id = $1 AND m.group_seq > $2",
                            {g.id, std::to_string(afterSeq), std::to_string(g.batchesPerMessage)}, rows);
    if (!row) Die(row.error().Text());
    return {row->Int(0), row->Int(1), row->Int(2), row->Int(3)};
  }
  uint64_t LastSeq(const BenchGroup& g) {
    return static_cast<uint64_t>(QueryInt(
        relay(g.homeIndex), "SELECT coalesce(max(group_seq), 0) FROM group_v2_messages WHERE group_id = $1", {g.id}));
  }

  struct SustainRun {
    bool baseline = false;
    int senders = 0;
    double load = 0, loadAtEnd = 0;
    double acceptedPerSecond = 0, plannedPerSecond = 0, batchesPerSecond = 0;  // while submitting
    double deliveredPerSecond = 0;  // messages' worth of durable batches, while submitting
    double drainPlannedPerSecond = 0, drainBatchesPerSecond = 0;  // while draining
    int64_t backlogAtEnd = 0, backlogDrained = 0;
    double p50 = 0, p99 = 0;  // answers, ms
  };

  // Senders submit for opt.sustain seconds, then the Home drains for as long.
  SustainRun SustainOnce(BenchGroup& g, int senders, bool baseline) {
    SustainRun r;
    r.baseline = baseline;
    r.senders = senders;
    // From a drained backlog: everything before is durable everywhere.
    const auto drained = Clock::now() + 900s;
    while (ProgressOf(g, 0).backlog() > 0 && Clock::now() < drained) std::this_thread::sleep_for(1s);
    const uint64_t seq0 = LastSeq(g);
    r.load = LoadAverage();
    const auto t0 = Clock::now(), stopAt = t0 + std::chrono::seconds(opt.sustain);
    std::atomic<int> next{0};
    std::mutex mu;
    std::vector<double> lat;
    {
      std::vector<std::jthread> ts;
      for (int s = 0; s < senders; ++s) {
        ts.emplace_back([&, s] {
          const Member& from = *g.members[static_cast<size_t>(s) % g.members.size()];
          std::vector<double> mine;
          while (Clock::now() < stopAt) {
            const auto a = Clock::now();
            (void)Submit(g, from, "sustained-" + std::to_string(g.sent + next++));
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
          }
          std::lock_guard hold(mu);
          lat.insert(lat.end(), mine.begin(), mine.end());
        });
      }
    }
    g.sent += next;
    const double submitted = std::chrono::duration<double>(Clock::now() - t0).count();
    const Progress atEnd = ProgressOf(g, seq0);
    r.loadAtEnd = LoadAverage();
    std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(opt.sustain));
    const Progress later = ProgressOf(g, seq0);
    const double window = opt.sustain;
    r.acceptedPerSecond = static_cast<double>(atEnd.accepted) / submitted;
    r.plannedPerSecond = static_cast<double>(atEnd.planned) / submitted;
    r.batchesPerSecond = static_cast<double>(atEnd.batches) / submitted;
    r.deliveredPerSecond = r.batchesPerSecond / static_cast<double>(g.batchesPerMessage);
    r.drainPlannedPerSecond = static_cast<double>(later.planned - atEnd.planned) / window;
    r.drainBatchesPerSecond = static_cast<double>(later.batches - atEnd.batches) / window;
    r.backlogAtEnd = atEnd.backlog();
    r.backlogDrained = later.backlog();
    r.p50 = Percentile(lat, 0.5);
    r.p99 = Percentile(lat, 0.99);
    std::printf(
        "  %d senders (%s, load %.1f-%.1f): %.1f messages accepted/s; while submitting %.1f planned/s and %.1f "
        "batches durable/s (%.1f messages' worth); draining %.1f planned/s, %.1f batches/s; backlog %ld messages at "
        "the end of the %d s, %ld %d s later; answers p50 %.0f ms, p99 %.0f ms\n",
        senders, baseline ? "baseline" : "this build", r.load, r.loadAtEnd, r.acceptedPerSecond, r.plannedPerSecond,
        r.batchesPerSecond, r.deliveredPerSecond, r.drainPlannedPerSecond, r.drainBatchesPerSecond, r.backlogAtEnd,
        opt.sustain, r.backlogDrained, opt.sustain, r.p50, r.p99);
    return r;
  }

  void Sustained(BenchGroup& g) {
    const std::string current = relay(0).binary.empty() ? std::string(QEL_SERVER_BINARY) : relay(0).binary;
    std::printf(
        "\nsustained: one %zu-member group, Home A, %ld batches a message; submitting %d s, then draining %d s\n",
        g.members.size(), g.batchesPerMessage, opt.sustain, opt.sustain);
    if (!opt.baseline.empty()) RestartHome(current, g);
    SustainOnce(g, opt.senders, false);
    std::vector<SustainRun> runs;
    for (int round = 0; round < opt.sustainRounds; ++round) {
      for (int senders : opt.sustainSenders) {
        for (bool baseline : {true, false}) {
          if (baseline && opt.baseline.empty()) continue;
          if (!opt.baseline.empty()) RestartHome(baseline ? opt.baseline : current, g);
          runs.push_back(SustainOnce(g, senders, baseline));
        }
      }
    }
    // Over the rounds: the median of each figure.
    std::vector<SustainRun> medians;
    for (int senders : opt.sustainSenders) {
      for (bool baseline : {true, false}) {
        SustainRun m;
        m.senders = senders;
        m.baseline = baseline;
        std::vector<double> accepted, delivered, planned, batches;
        for (const auto& r : runs) {
          if (r.senders != senders || r.baseline != baseline) continue;
          accepted.push_back(r.acceptedPerSecond);
          delivered.push_back(r.deliveredPerSecond);
          planned.push_back(r.plannedPerSecond);
          batches.push_back(r.batchesPerSecond);
          m.backlogDrained = std::max(m.backlogDrained, r.backlogDrained);
        }
        if (accepted.empty()) continue;
        m.acceptedPerSecond = Median(accepted);
        m.deliveredPerSecond = Median(delivered);
        m.plannedPerSecond = Median(planned);
        m.batchesPerSecond = Median(batches);
        medians.push_back(m);
      }
    }
    auto find = [&](int senders, bool baseline) -> const SustainRun* {
      for (const auto& r : medians) {
        if (r.senders == senders && r.baseline == baseline) return &r;
      }
      return nullptr;
    };
    std::printf(
        "  | build | senders | load | accepted/s | delivered/s | backlog at end | 60 s later | answer p50 | p99 |\n");
    for (const auto& r : runs) {
      std::printf("  | %s | %d | %.1f-%.1f | %.1f | %.1f | %ld | %ld | %.0f ms | %.0f ms |\n",
                  r.baseline ? "baseline" : "this build", r.senders, r.load, r.loadAtEnd, r.acceptedPerSecond,
                  r.deliveredPerSecond, r.backlogAtEnd, r.backlogDrained, r.p50, r.p99);
    }
    const int most = *std::max_element(opt.sustainSenders.begin(), opt.sustainSenders.end());
    for (bool baseline : {false, true}) {
      const SustainRun *four = find(4, baseline), *eight = find(8, baseline), *top = find(most, baseline);
      if (four && eight) {
        std::printf("  %s: 8 senders / 4 senders accepted %.2fx\n", baseline ? "baseline" : "this build",
                    eight->acceptedPerSecond / four->acceptedPerSecond);
      }
      if (four && top && most > 8) {
        std::printf("  %s: %d senders / 4 senders delivered %.2fx, accepted %.2fx\n",
                    baseline ? "baseline" : "this build", most, top->deliveredPerSecond / four->deliveredPerSecond,
                    top->acceptedPerSecond / four->acceptedPerSecond);
      }
    }
    for (int senders : opt.sustainSenders) {
      const SustainRun *mine = find(senders, false), *before = find(senders, true);
      if (!mine || !before) continue;
      std::printf(
          "  %d senders, this build / baseline: accepted %.2fx, planned while submitting %.2fx, batches while "
          "submitting %.2fx; backlog after the drain at most %ld against %ld\n",
          senders, mine->acceptedPerSecond / before->acceptedPerSecond,
          mine->plannedPerSecond / before->plannedPerSecond, mine->batchesPerSecond / before->batchesPerSecond,
          mine->backlogDrained, before->backlogDrained);
    }
  }

  // ---- a hung Inbox ----

  enum class Fault { kNone, kStopped, kDropped };
  static const char* FaultName(Fault f) {
    return f == Fault::kNone ? "answering" : f == Fault::kStopped ? "stopped" : "dropping";
  }

  // C's namespace sends nothing back to A and B: what they send reaches C,
  // no answer, handshake or reset comes back.
  void DropC(bool on) {
    for (int i : {0, 1}) {
      const std::string cmd =
          "ip -n " + relay(2).netns + " route " + (on ? "add" : "del") + " blackhole " + relay(i).host + "/32";
      if (std::system(cmd.c_str()) != 0) Die(cmd + " failed");
    }
  }

  struct HungPhase {
    bool baseline = false;
    Fault fault = Fault::kNone;
    double load = 0;
    int messages = 0;
    std::vector<double> submitMs;
    std::map<int, std::vector<double>> latency;  // relay index -> ms, acceptance to durable at that Inbox
  };

  // Per target relay and message: ms from acceptance to the last batch for
  // that relay durable, for messages all of whose recipients there are.
  std::map<int, std::vector<double>> InboxLatencies(const BenchGroup& g, uint64_t afterSeq) {
    std::map<std::string, int> index;
    std::map<int, int64_t> membersOn;
    for (int i = 0; i < 3; ++i) index[refs[static_cast<size_t>(i)].nodeId] = i;
    for (const auto& m : g.members) ++membersOn[m->inbox];
    auto rows = relay(g.homeIndex)
                    .pool->Query(Ctx(),
                                 "SELECT b.target_inbox_node_id, max(b.durable_at) - m.accepted_at, "
                                 "coalesce(sum(b.recipient_count) FILTER (WHERE b.state = 'durable'), 0) "
                                 "FROM group_v2_messages m JOIN group_v2_home_delivery_batches b "
                                 "ON b.group_id = m.group_id AND b.group_seq = m.group_seq "
                                 "WHERE m.group_id = $1 AND m.group_seq > $2 GROUP BY m.group_seq, m.accepted_at, 1",
                                 {g.id, std::to_string(afterSeq)});
    if (!rows) Die(rows.error().Text());
    std::map<int, std::vector<double>> out;
    for (int i = 0; i < rows->Size(); ++i) {
      const int inbox = index.at(std::string((*rows)[i].Text(0)));
      if ((*rows)[i].Int(2) == membersOn[inbox]) out[inbox].push_back(static_cast<double>((*rows)[i].Int(1)));
    }
    return out;
  }

  HungPhase HungOnce(BenchGroup& g, Fault fault, bool baseline) {
    HungPhase r;
    r.baseline = baseline;
    r.fault = fault;
    const uint64_t seq0 = LastSeq(g);
    MeshRelay& c = relay(2);
    if (fault == Fault::kStopped && !c.proc->Signal(SIGSTOP)) Die("SIGSTOP C");
    if (fault == Fault::kDropped) DropC(true);
    r.load = LoadAverage();
    const auto t0 = Clock::now(), stopAt = t0 + std::chrono::seconds(opt.hungSeconds);
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(opt.senders) / opt.hungRate));
    std::mutex mu;
    std::atomic<int> next{0};
    {
      std::vector<std::jthread> ts;
      for (int s = 0; s < opt.senders; ++s) {
        ts.emplace_back([&, s] {
          const Member& from = *g.members[static_cast<size_t>(s) % g.members.size()];
          for (auto due = t0 + period * s / opt.senders; due < stopAt; due += period) {
            std::this_thread::sleep_until(due);
            const auto a = Clock::now();
            (void)Submit(g, from, "hung-" + std::to_string(g.sent + next++));
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
            std::lock_guard hold(mu);
            r.submitMs.push_back(ms);
            due = std::max(due, Clock::now() - period);
          }
        });
      }
    }
    g.sent += next;
    r.messages = next;
    // Until every message is durable at the Inboxes that answer.
    const size_t want = static_cast<size_t>(r.messages);
    const auto deadline = Clock::now() + 300s;
    for (;;) {
      r.latency = InboxLatencies(g, seq0);
      const bool done = r.latency[0].size() >= want && r.latency[1].size() >= want &&
                        (fault != Fault::kNone || r.latency[2].size() >= want);
      if (done) break;
      if (Clock::now() > deadline) {
        std::printf("  FAULT? after 300 s: %zu, %zu and %zu of %zu messages durable at A, B and C\n",
                    r.latency[0].size(), r.latency[1].size(), r.latency[2].size(), want);
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
    if (fault == Fault::kStopped && !c.proc->Signal(SIGCONT)) Die("SIGCONT C");
    if (fault == Fault::kDropped) DropC(false);
    const auto drained = Clock::now() + 600s;
    while (ProgressOf(g, seq0).backlog() > 0 && Clock::now() < drained) std::this_thread::sleep_for(1s);
    const int64_t left = ProgressOf(g, seq0).backlog();
    auto pct = [](const std::vector<double>& v, double p) { return v.empty() ? 0.0 : Percentile(v, p) / 1000.0; };
    std::string line;
    for (int i = 0; i < 3; ++i) {
      const auto& v = r.latency[i];
      line += fmt::format("; to {} p50 {:.2f} s, p90 {:.2f} s, p99 {:.2f} s ({} messages)", refs[size_t(i)].name,
                          pct(v, 0.5), pct(v, 0.9), pct(v, 0.99), v.size());
    }
    std::printf("  C %s (%s, load %.1f): %d messages, submission p50 %.0f ms, p99 %.0f ms%s; %ld not everywhere %s\n",
                FaultName(fault), baseline ? "baseline" : "this build", r.load, r.messages, Percentile(r.submitMs, 0.5),
                Percentile(r.submitMs, 0.99), line.c_str(), left, "after C's return and a drain");
    return r;
  }

  void Hung(BenchGroup& g) {
    const std::string current = relay(0).binary.empty() ? std::string(QEL_SERVER_BINARY) : relay(0).binary;
    std::printf(
        "\nhung Inbox: one %zu-member group, Home A, routes on A, B and C in turn; %d senders, %d messages/s for %d s "
        "a phase%s\n",
        g.members.size(), opt.senders, opt.hungRate, opt.hungSeconds,
        opt.baseline.empty() ? "" : "; rounds alternate the baseline's qelserver with this build's at A, B and C");
    std::vector<HungPhase> phases;
    const int count = opt.baseline.empty() ? opt.rounds : 2 * opt.rounds;
    for (int k = 0; k < count; ++k) {
      const bool baseline = !opt.baseline.empty() && k % 2 == 0;
      if (!opt.baseline.empty()) RestartHome(baseline ? opt.baseline : current, g, true);
      for (Fault f : {Fault::kNone, Fault::kStopped, Fault::kDropped}) phases.push_back(HungOnce(g, f, baseline));
    }
    // B's latency with C faulty against B's with C answering, in the same round.
    for (size_t i = 0; i + 2 < phases.size(); i += 3) {
      const auto& b0 = phases[i].latency[1];
      for (size_t j = i + 1; j <= i + 2; ++j) {
        const auto& b = phases[j].latency[1];
        if (b0.empty() || b.empty()) continue;
        std::printf("  round %zu (%s), C %s: B's p50 %.2fx, p90 %.2fx, p99 %.2fx of B's with C answering\n", i / 3 + 1,
                    phases[i].baseline ? "baseline" : "this build", FaultName(phases[j].fault),
                    Percentile(b, 0.5) / Percentile(b0, 0.5), Percentile(b, 0.9) / Percentile(b0, 0.9),
                    Percentile(b, 0.99) / Percentile(b0, 0.99));
      }
    }
  }

  // The other group's sender submits at B, which forwards to the Home A, one
  // message at a time with 100 ms between them: its answers, ms.
  std::vector<double> Probe(BenchGroup& other, int seconds) {
    std::vector<double> lat;
    const Member& from = *other.members[0];
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      const auto a = Clock::now();
      (void)Submit(other, from, "probe-" + std::to_string(other.sent++), true);
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      std::this_thread::sleep_for(100ms);
    }
    return lat;
  }

  // One relay (B) forwards the submissions of two groups to their Home A:
  // the other group's answers while the lagging group is idle, then while
  // its senders (members on B, submitting at B) keep its delivery past
  // the lead.
  void Through(BenchGroup& lag, BenchGroup& other) {
    const std::string current = relay(0).binary.empty() ? std::string(QEL_SERVER_BINARY) : relay(0).binary;
    // Senders on other client addresses than the other group's sender.
    std::vector<const Member*> senders;
    for (size_t i = 0; i < lag.members.size() && static_cast<int>(senders.size()) < opt.throughSenders; ++i) {
      if (lag.members[i]->inbox == 1 && i % ips.size() != 0) senders.push_back(lag.members[i].get());
    }
    std::printf(
        "\nthrough: %zu senders of a %zu-member group (Home A) and one of a %zu-member group (Home A) submit at B, "
        "which forwards to A; the other group's sender one message at a time, 100 ms apart, for %d s before and "
        "%d s during the lag\n",
        senders.size(), lag.members.size(), other.members.size(), opt.throughSeconds, opt.throughSeconds);
    for (bool baseline : {true, false}) {
      if (baseline && opt.baseline.empty()) continue;
      if (!opt.baseline.empty()) {
        RestartHome(baseline ? opt.baseline : current, lag);
        WarmUp(relay(0), other, "through-restart-" + std::to_string(restarts_));
      }
      const auto drained = Clock::now() + 900s;
      while (ProgressOf(lag, 0).backlog() > 0 && Clock::now() < drained) std::this_thread::sleep_for(1s);
      const double load0 = LoadAverage();
      const std::vector<double> before = Probe(other, opt.throughSeconds);
      const uint64_t seq0 = LastSeq(lag);
      std::atomic<bool> stop{false};
      std::atomic<int> next{0};
      const auto t0 = Clock::now();
      std::vector<double> during;
      double lagged = 0;
      {
        std::vector<std::jthread> ts;
        for (const Member* from : senders) {
          ts.emplace_back([&, from] {
            while (!stop) (void)Submit(lag, *from, "through-" + std::to_string(lag.sent + next++), true);
          });
        }
        const auto deadline = Clock::now() + 120s;
        while (ProgressOf(lag, seq0).backlog() <= 128 && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
        lagged = std::chrono::duration<double>(Clock::now() - t0).count();
        during = Probe(other, opt.throughSeconds);
        stop = true;
      }
      lag.sent += next;
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      const Progress end = ProgressOf(lag, seq0);
      auto most = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
      std::printf(
          "  %s (load %.1f-%.1f): other group's answers through B before: p50 %.0f ms, p99 %.0f ms, max %.0f ms "
          "(%zu); during: p50 %.0f ms, p99 %.0f ms, max %.0f ms (%zu); the lagging group passed the lead after "
          "%.1f s, %.1f accepted/s, backlog %ld at the end\n",
          baseline ? "baseline" : "this build", load0, LoadAverage(), Percentile(before, 0.5), Percentile(before, 0.99),
          most(before), before.size(), Percentile(during, 0.5), Percentile(during, 0.99), most(during), during.size(),
          lagged, static_cast<double>(end.accepted) / seconds, end.backlog());
    }
  }

  // B's memory with a growing number of pending deliveries.
  void TwoInboxes() {
    MeshRelay &a = relay(0), &b = relay(1);
    auto open = OpenMembers(refs, ips, "two", opt.members2, 0, [](int i) { return 1 + i % 2; });
    BenchGroup g = FormGroup(refs, std::move(open), 0, "two");
    WarmUp(a, g, "two");
    step("two Inboxes: warmed up");
    Analyze();
    const int64_t pendingIdle =
        QueryInt(b, "SELECT count(*) FROM group_v2_inbox_delivery_refs WHERE state = 'pending'");
    const long rssIdle = RssKiB(b);
    const GroupRun run = RunMessages(a, g, opt.messages2, opt.senders, "two");
    const int64_t pending = QueryInt(b, "SELECT count(*) FROM group_v2_inbox_delivery_refs WHERE state = 'pending'");
    std::printf("\ntwo Inboxes: %d members (%d with Inbox B), %d messages = %.1f/s to the latest durable receipt\n",
                opt.members2, g.onB, opt.messages2, opt.messages2 / run.seconds);
    std::printf("  B's VmRSS: %ld KiB holding %ld pending deliveries, %ld KiB holding %ld\n", rssIdle, pendingIdle,
                RssKiB(b), pending);
  }

  // F floods Inbox B from one address while the group's messages go on;
  // see "flood" above.
  void Flood(BenchGroup& g) {
    MeshRelay& b = relay(1);
    std::vector<Forger> fs;
    for (int i = 0; i < 5; ++i) {
      fs.push_back(Forger::Make("http://" + ns->HostAddress() + ":" + std::to_string(kRelayPort),
                                {ns->HostAddress(), kRelayPort}, MeshPolicy()));
    }
    const qel::mesh::transport::ForwardTarget to{b.ad, ""};
    std::vector<GroupUser> throwaways;
    throwaways.reserve(50);  // sessions hold their user
    std::vector<std::unique_ptr<GroupSession>> sessions;
    for (int i = 0; i < 50; ++i) {
      throwaways.push_back(GroupUser::Create("flood-throwaway-" + std::to_string(i)).value());
      sessions.push_back(OpenSession(throwaways.back(), refs[1], ips[static_cast<size_t>(i) % ips.size()]));
      answer<gv2::groupDeliveryRoutePublishResultV1>(
          sessions.back()->AsUser("PUT", "delivery-route", JSON(throwaways.back().DeliveryRoute(1, refs[1]).value())),
          201, "throwaway route");
    }
    std::optional<qel::base::Error> err;
    std::vector<std::pair<const GroupUser*, qel::mesh::dht::DHTRecord>> members;
    for (const GroupUser& u : throwaways) {
      // A route published at B reaches its own record store at once; B
      // paces one peer's lookups, so F waits as a peer would.
      auto route = fs[0].Route(to, u, &err);
      for (int attempt = 0; !route && attempt < 120; ++attempt) {
        std::this_thread::sleep_for(1s);
        route = fs[0].Route(to, u, &err);
      }
      if (!route) Die("throwaway route at B: " + (err ? err->Text() : std::string()));
      members.emplace_back(&u, *route);
    }
    auto transport = fs[0].TransportKey(to, &err);
    if (!transport) Die("B's transport key: " + (err ? err->Text() : std::string()));
    step("flood: F reads what any peer may");

    const std::vector<std::string> tables = {"group_v2_inbox_bodies",
                                             "group_v2_inbox_recipient_refs",
                                             "group_v2_inbox_delivery_refs",
                                             "group_v2_inbox_batches",
                                             "group_v2_inbox_batch_recipient_refs",
                                             "group_v2_member_homes",
                                             "relay_events",
                                             "group_v2_inbox_usage",
                                             "group_v2_inbox_usage_log"};
    auto rows = [&] {
      int64_t n = 0;
      for (const std::string& t : tables) n += QueryInt(b, "SELECT count(*) FROM " + t);
      return n;
    };
    auto bytes = [&] {
      int64_t n = 0;
      for (const std::string& t : tables) n += QueryInt(b, "SELECT pg_total_relation_size('" + t + "')");
      return n;
    };
    // One message each 200 ms from the owner; the other member polls B.
    // Each latency, and whether F's address was at its bound by then.
    auto probe = [&](const std::string& tag, const std::function<bool(bool full)>& more,
                     const std::function<bool()>& full) {
      std::vector<std::pair<double, bool>> lat;
      const Member &from = *g.members[0], &reader = *g.members[1];
      for (int i = 0;; ++i) {
        const bool wasFull = full();
        if (!more(wasFull)) break;
        const auto start = Clock::now();
        const std::string id = tag + "-" + std::to_string(i);
        const uint64_t seq = Submit(g, from, id);
        const auto deadline = start + 120s;
        for (;;) {
          auto page = reader.local->AsDevice("GET", g.id + "/sync?afterSeq=" + std::to_string(seq - 1));
          if (page && page->status == 200 && page->body.find("\"messageId\":\"" + id + "\"") != std::string::npos) {
            break;
          }
          if (Clock::now() > deadline) Die("probe " + id + " never reached B");
          std::this_thread::sleep_for(20ms);
        }
        lat.emplace_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), wasFull);
        std::this_thread::sleep_until(start + 200ms);
      }
      return lat;
    };
    auto pick = [](const std::vector<std::pair<double, bool>>& lat, bool full) {
      std::vector<double> out;
      for (const auto& [ms, f] : lat) {
        if (f == full) out.push_back(ms);
      }
      return out;
    };
    std::printf(
        "\nflood: F hands Inbox B batches under new group ids from eight threads, all from the bridge's address, of "
        "users with routes at B with 4,000 devices in all, until it is refused and %d s more; a "
        "2-member group (Home A, Inbox B) sends a message each 200 ms (load %.1f)\n",
        opt.flood, LoadAverage());
    const auto quietEnd = Clock::now() + std::chrono::seconds(opt.flood);
    const std::vector<double> quiet =
        pick(probe(
                 "quiet", [&](bool) { return Clock::now() < quietEnd; }, [] { return false; }),
             false);
    std::printf("  before: %zu messages, p50 %.0f ms, p99 %.0f ms\n", quiet.size(), Percentile(quiet, 0.5),
                Percentile(quiet, 0.99));

    struct Phase {
      std::string name;
      size_t nodeIds;
      size_t users;
      bool named;
    };
    for (const Phase& phase : {Phase{"1 node id, 20 users", 1, 20, false}, Phase{"5 node ids, 20 users", 5, 20, false},
                               Phase{"5 node ids, 50 users that each named one as a group's Home", 5, 50, true}}) {
      if (phase.named) {
        for (size_t i = 0; i < throwaways.size(); ++i) {
          const std::string named = qel::base::RandomToken(*qel::base::DefaultRandom(), 32).value();
          auto hers = GroupGenesis(throwaways[i], fs[i % fs.size()].ref, named).value();
          gv2::groupClientSubmissionV1 body{1, throwaways[i].Message(named, "names-f", g.head, "F's").value()};
          body.relaySetHint = hers.request.relaySet;
          body.descriptorHint = hers.request.descriptor;
          auto sent = sessions[i]->AsUser("POST", named + "/messages", JSON(body));
          if (!sent || sent->status != 202) Die("a throwaway names F: " + (sent ? sent->body : sent.error().Text()));
        }
      }
      const std::vector<std::pair<const GroupUser*, qel::mesh::dht::DHTRecord>> to20(
          members.begin(), members.begin() + static_cast<std::ptrdiff_t>(phase.users));
      // About 4,000 device deliveries a batch: near the most a batch's
      // encoded size (256 KiB) can name.
      const int devices = static_cast<int>(4000 / phase.users);
      const int64_t rowsBefore = rows(), bytesBefore = bytes();
      std::atomic<bool> stop{false};
      std::atomic<int64_t> accepted{0}, refused{0}, failed{0};
      std::atomic<double> fullAfter{-1};
      std::mutex sampleMu;
      std::string sample;
      std::vector<std::jthread> threads;
      const auto start = Clock::now();
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
          // A batch is handed over again, as its Home would, while it is
          // refused; a new one once it is taken (or failed otherwise).
          std::string sealed;
          const Forger* by = nullptr;
          for (int i = 0; !stop; ++i) {
            if (sealed.empty()) {
              by = &fs[static_cast<size_t>(t + i) % phase.nodeIds];
              const Forger& f = *by;
              const auto e =
                  throwaways[0].Message(qel::base::RandomToken(*qel::base::DefaultRandom(), 32).value(),
                                        "flood-" + std::to_string(t) + "-" + std::to_string(i), g.head, "flood");
              if (!e) Die(e.error().Text());
              sealed = f.Seal(*transport, f.Sign(to, to20, *e, 1, 0, throwaways[0], {}, devices));
            }
            auto r = by->Post(to, sealed);
            const auto* fe = r.err ? r.err->As<qel::mesh::transport::ForwardError>() : nullptr;
            if (!r.err && r.result.httpStatus == 201) {
              ++accepted;
              sealed.clear();
            } else if (fe && fe->httpStatus == 429 && fe->code == "group_resource_quota") {
              if (refused++ == 0) fullAfter = std::chrono::duration<double>(Clock::now() - start).count();
            } else {
              sealed.clear();
              if (failed++ == 0) {
                std::lock_guard lock(sampleMu);
                sample = r.err ? r.err->Text() : std::to_string(r.result.httpStatus) + " " + r.result.body;
              }
            }
          }
        });
      }
      std::optional<Clock::time_point> fullAt;
      const auto cap = start + 20min;
      const auto lat = probe(
          "during",
          [&](bool full) {
            if (full && !fullAt) fullAt = Clock::now();
            return Clock::now() < cap && (!fullAt || Clock::now() < *fullAt + std::chrono::seconds(opt.flood));
          },
          [&] { return refused > 0; });
      stop = true;
      threads.clear();
      const std::vector<double> filling = pick(lat, false), full = pick(lat, true);
      const int64_t addedRows = rows() - rowsBefore, addedBytes = bytes() - bytesBefore;
      std::string homes;
      for (const Forger& f : fs) homes += (homes.empty() ? "'" : ",'") + f.key.NodeID() + "'";
      std::printf(
          "  %s: B took %ld of F's batches; F's answers: %ld taken, %ld refused 429, %ld other failures; at its bound "
          "after %.0f s\n",
          phase.name.c_str(),
          QueryInt(b, "SELECT count(*) FROM group_v2_inbox_batches WHERE home_node_id IN (" + homes + ")"),
          accepted.load(), refused.load(), failed.load(), fullAfter.load());
      if (!sample.empty()) std::printf("    the first other failure: %s\n", sample.c_str());
      std::printf(
          "    B keeps for F's address %ld entries and %ld bytes of bodies; B added %ld rows and %.0f MiB "
          "(tables and indexes)\n",
          QueryInt(b,
                   "SELECT COALESCE(sum(entries), 0)::BIGINT FROM (SELECT entries FROM group_v2_inbox_usage "
                   "WHERE scope = 'source' AND principal = $1 UNION ALL SELECT entries FROM "
                   "group_v2_inbox_usage_log WHERE source = $1) AS u",
                   {ns->HostAddress()}),
          QueryInt(b,
                   "SELECT COALESCE(sum(bytes), 0)::BIGINT FROM (SELECT bytes FROM group_v2_inbox_usage "
                   "WHERE scope = 'source' AND principal = $1 UNION ALL SELECT bytes FROM "
                   "group_v2_inbox_usage_log WHERE source = $1) AS u",
                   {ns->HostAddress()}),
          addedRows, static_cast<double>(addedBytes) / (1 << 20));
      std::printf(
          "    real group: while filling %zu messages, p50 %.0f ms (%.2fx), p99 %.0f ms (%.2fx); at the bound "
          "%zu messages, p50 %.0f ms (%.2fx), p99 %.0f ms (%.2fx)\n",
          filling.size(), Percentile(filling, 0.5), Percentile(filling, 0.5) / Percentile(quiet, 0.5),
          Percentile(filling, 0.99), Percentile(filling, 0.99) / Percentile(quiet, 0.99), full.size(),
          Percentile(full, 0.5), Percentile(full, 0.5) / Percentile(quiet, 0.5), Percentile(full, 0.99),
          Percentile(full, 0.99) / Percentile(quiet, 0.99));
      // The next phase starts from nothing: F's rows go (the bench's own
      // reset, by hand), and what they held is given back.
      const std::string bodies = "(SELECT body_id FROM group_v2_inbox_bodies WHERE home_node_id IN (" + homes + "))";
      for (const std::string& sql :
           {"DELETE FROM group_v2_inbox_settlement_outbox WHERE batch_id IN (SELECT batch_id FROM "
            "group_v2_inbox_batches WHERE home_node_id IN (" +
                homes + "))",
            "DELETE FROM group_v2_inbox_batches WHERE home_node_id IN (" + homes + ")",
            "DELETE FROM group_v2_inbox_delivery_refs WHERE body_id IN " + bodies,
            "DELETE FROM group_v2_inbox_ack_tombstones WHERE body_id IN " + bodies,
            "DELETE FROM group_v2_inbox_recipient_refs WHERE body_id IN " + bodies,
            "DELETE FROM group_v2_inbox_bodies WHERE home_node_id IN (" + homes + ")",
            "DELETE FROM group_v2_member_homes WHERE home_node_id IN (" + homes + ")"}) {
        if (auto r = b.pool->Exec(Ctx(), sql); !r) Die(r.error().Text());
      }
      // Compacted, so that the next phase's table bytes are its own.
      for (const std::string& t : tables) {
        if (auto r = b.pool->Exec(Ctx(), "VACUUM FULL " + t); !r) Die(r.error().Text());
      }
      step("flood: F's rows at B removed");
    }
  }

 private:
  int restarts_ = 0;
};

void PrintConditions(pg::Pool& admin) {
  std::printf(
      "conditions: %u CPUs, load %.1f; PostgreSQL %s, fsync %s, synchronous_commit %s, full_page_writes %s, "
      "shared_buffers %s\n",
      std::thread::hardware_concurrency(), LoadAverage(), QueryText(admin, "SHOW server_version").c_str(),
      QueryText(admin, "SHOW fsync").c_str(), QueryText(admin, "SHOW synchronous_commit").c_str(),
      QueryText(admin, "SHOW full_page_writes").c_str(), QueryText(admin, "SHOW shared_buffers").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!PgDSNFromEnv()) {
    std::printf("%s: skipped: QEL_TEST_PG_DSN is not set\n", kDriver.data());
    return 0;
  }
  if (!NetworkNamespaces::Available()) {
    std::printf("%s: skipped: %s\n", kDriver.data(), std::string(NetworkNamespaces::kSkipMessage).c_str());
    return 0;
  }
  auto ns = NetworkNamespaces::Create(3);
  if (!ns) Die(ns.error().Text());
  g_namespaces = &*ns;
  Bench bench;
  bench.opt = opt;
  bench.ns = ns->get();
  // Eight client addresses: the relays' namespaces start at .10.
  bench.ips = BridgeClientAddresses(kDriver, **ns, 7);
  std::map<std::string, std::string> env = UnboundedMeshQuotas();
  // The flood measures the bounds of what other relays make an Inbox keep as
  // they are by default.
  if (opt.only.contains("flood")) {
    for (auto it = env.begin(); it != env.end();) {
      it = it->first.starts_with("QELSERVER_MESH_GROUP_INBOX_") ? env.erase(it) : std::next(it);
    }
  }
  env["QELSERVER_MESH_MULTIHOP_ENABLED"] = "1";
  env["QELSERVER_GROUP_V2_ENABLED"] = "1";
  env["QELSERVER_GROUP_V2_DELIVERY_ENABLED"] = "1";
  env["QELSERVER_GROUP_TRANSPORT_KEK_SECRET"] = "bench-group-transport-kek";
  auto relays = SeededRelays(**ns, "gbench", {2, 0, 1}, env);
  if (!relays) Die(relays.error().Text());
  g_relays = &*relays;
  bench.relays = &*relays;
  for (auto& r : *relays) {
    if (auto st = r->Start(); !st) Die(r->name + ": " + st.error().Text());
    if (!r->ad.capabilities.groupHome || !r->ad.capabilities.groupInbox) Die(r->name + " offers no Group roles");
    bench.refs.push_back(RelayRef::Of(r->name, r->ad, r->address()));
  }
  step("relays answer");
  if (auto st = AwaitConverged(*relays, DeadlineIn(300s)); !st) Die(st.error().Text());
  step("mesh converged");
  auto admin = pg::Pool::Create(TestClusterDSN());
  if (!admin) Die(admin.error().Text());
  bench.admin = *admin;
  bench.wal = std::make_unique<WalReader>(bench.admin);
  MeshRelay& a = bench.relay(0);
  std::printf("%s: relays A, B, C seeded A->C, B->A, C->B; %d senders, one thread each; %s\n", kDriver.data(),
              opt.senders,
              opt.analyze ? "databases analyzed after each warm-up" : "planner statistics as autovacuum left them");
  PrintConditions(*bench.admin);
  if (!bench.wal->ok()) std::printf("WAL by relay: not measured (%s)\n", bench.wal->why().c_str());

  // Direct-message users on A: recipients publish their identity there.
  bench.direct.recipients = LoadUsers(kDriver, a.address(), bench.ips, opt.senders, opt.senders, false);
  for (const LoadUser& r : bench.direct.recipients) {
    const UserIdentity id = SignedIdentity(*r.client, a, "bench");
    if (auto put = PutIdentity(*r.client, id); !put) Die("publish: " + put.error().Text());
  }
  bench.direct.senders = LoadUsers(kDriver, a.address(), bench.ips, opt.senders, opt.senders, true);
  step("direct-message users");

  if (opt.only.contains("contention")) {
    BenchGroup g = bench.Form(opt.members, 0, "busy", [](int i) { return i % 3; });
    bench.Contention(g);
  }
  if (opt.only.contains("sustained")) {
    BenchGroup g = bench.Form(opt.members, 0, "sus", [](int i) { return i % 3; });
    bench.Sustained(g);
  }
  if (opt.only.contains("through")) {
    BenchGroup lag = bench.Form(opt.members, 0, "thr", [](int i) { return i % 3; });
    BenchGroup other = bench.Form(3, 0, "oth", [](int) { return 1; });
    bench.Through(lag, other);
  }
  if (opt.only.contains("sizes")) {
    for (size_t i = 0; i < opt.sizes.size(); ++i) {
      // Inboxes B and C: A keeps only what a Home writes, B only an Inbox's.
      BenchGroup g = bench.Form(opt.sizes[i], 0, "g" + std::to_string(opt.sizes[i]), [](int k) { return 1 + k % 2; });
      bench.Size(g, opt.sizeMessages[i]);
    }
  }
  if (opt.only.contains("flood")) {
    // Both members' routes name B; the Home A's batches for them are few.
    BenchGroup g = bench.Form(2, 0, "flood", [](int) { return 1; });
    bench.Flood(g);
  }
  if (opt.only.contains("two")) bench.TwoInboxes();
  if (opt.only.contains("hung")) {
    BenchGroup g = bench.Form(opt.members, 0, "hung", [](int i) { return i % 3; });
    bench.Hung(g);
  }
  if (opt.only.contains("idle")) bench.Idle();

  g_relays = nullptr;
  for (auto& r : *relays) {
    if (auto st = r->Stop(); !st) std::fprintf(stderr, "%s: %s\n", kDriver.data(), st.error().Text().c_str());
    if (opt.logs.empty()) continue;
    const std::string path = opt.logs + "/" + r->name + ".log";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "%s: cannot write %s\n", kDriver.data(), path.c_str());
      continue;
    }
    for (const auto& lines : {r->proc->StdoutLines(), r->proc->StderrLines()}) {
      for (const auto& line : lines) std::fprintf(f, "%s\n", line.c_str());
    }
    std::fclose(f);
  }
  return 0;
}
