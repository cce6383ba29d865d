// Load driver: Group V2 delivery across three qelserver relays on this
// machine, each in its own network namespace and on its own database,
// forming their mesh from one seed URL each (A -> C, B -> A, C -> B), with
// Group V2 and its delivery on. A is every group's Home. Every step is a
// client's HTTP call; the driver reads the relays' databases, read-only
// (--analyze aside), to measure.
//
// Two groups, one after the other in one mesh:
// - "two Inboxes": 50 members whose delivery routes name B or C (alternating);
//   400 messages by default, so that B ends up holding 10,000 pending
//   deliveries (25 devices x 400; nobody syncs or acknowledges);
// - "three relays": 100 members whose routes name A, B or C in turn.
// Members are added one join at a time by the owner; each device takes its
// Welcome, so every member is a ready recipient (the sender's own device
// too). One message first warms the Home up (route lookups, Inbox transport
// keys) and fixes how many batches a message makes. Then `senders` members
// submit the messages at A's message route, one thread each, and a message
// counts once every batch the Home made of it is "durable" in the Home's
// group_v2_home_delivery_batches: the Home marks it so only after checking
// the Inbox's signed durable receipt. The rate runs from the first
// submission to the latest durable_at.
// Beside each group, in the same run, the direct-message rate of A alone:
// as many senders on A, one thread each, send as many messages to
// recipients on A (a message counts when its POST is answered 200).
// Per message at the Home (A) and at Inbox B: rows inserted and updated
// (pg_stat_user_tables deltas, all tables of the relay's database) and
// bytes (growth of the summed pg_total_relation_size of its tables, with
// indexes and TOAST); the cluster's WAL bytes (pg_current_wal_lsn delta) are
// for all three relays together. Background mesh work in the window is
// included; the row counts are shown again less the relay's idle rate,
// measured just before.
// Memory: VmRSS of B after each group formed and warmed up, and after its
// messages, with B's count of pending delivery references.
//
// Flags: --members2=50 --messages2=400 --members3=100 --messages3=200
// --senders=8 --only=two|three --logs=DIR (each relay's output, with its
// diagnostic lines, written there at the end) --analyze (ANALYZE every
// relay's database after the warm-up, as autovacuum would have on a relay
// that has run a while: on fresh tables the planner's estimates are from
// before any row and the Home's outbox claim slows down as its backlog
// grows).
// Needs QEL_TEST_PG_DSN and root (network namespaces); skips otherwise.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/groupv2/ingress/ingress_records.hpp"
#include "support/client/bench_relay.hpp"
#include "support/client/load_driver.hpp"
#include "support/group_client.hpp"
#include "support/mesh_users.hpp"
#include "support/seeded_mesh.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qel::testsupport;
using namespace qel::testsupport::delivery;
using namespace qel::testsupport::groupclient;
namespace gv2 = qel::groupv2;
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
  static const auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "%s: %7.1f s %s\n", kDriver.data(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), what.c_str());
}

struct Options {
  int members2 = 50, messages2 = 400;
  int members3 = 100, messages3 = 200;
  int senders = 8;
  std::string only;
  std::string logs;  // directory for the relays' output
  bool analyze = false;
};

Options parse(int argc, char** argv) {
  Options o;
  const std::map<std::string, int*> ints = {{"--members2", &o.members2},
                                            {"--messages2", &o.messages2},
                                            {"--members3", &o.members3},
                                            {"--messages3", &o.messages3},
                                            {"--senders", &o.senders}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq), value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (auto it = ints.find(key); it != ints.end() && !value.empty()) {
      *it->second = std::atoi(value.c_str());
    } else if (key == "--only" && (value == "two" || value == "three")) {
      o.only = value;
    } else if (key == "--logs" && !value.empty()) {
      o.logs = value;
    } else if (key == "--analyze" && value.empty()) {
      o.analyze = true;
    } else {
      Die("unknown flag " + arg);
    }
  }
  if (o.members2 < 2 || o.members3 < 3 || o.senders < 1 || o.messages2 < 1 || o.messages3 < 1) Die("sizes too small");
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
  if (!decoded) Die(step + ": " + decoded.error().Text());
  return *decoded;
}

int64_t QueryInt(const MeshRelay& r, const std::string& sql, const qel::base::pg::Params& params = {}) {
  auto n = r.Count(sql, params);
  if (!n) Die(r.name + ": " + n.error().Text());
  return *n;
}

// ---- database writes ----

struct TableStat {
  int64_t ins = 0, upd = 0, del = 0, bytes = 0;
};
struct DbStat {
  std::map<std::string, TableStat> tables;
  int64_t walBytes = 0;  // the cluster's WAL position
  int64_t at = 0;        // steady ms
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
  s.walBytes = QueryInt(r, "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint");
  s.at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  return s;
}

// A backend hands its table statistics on at most once a second, and an
// idle one after ten: waiting past that makes a snapshot complete.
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

void PrintWrites(const std::string& what, const DbStat& idle0, const DbStat& idle1, const DbStat& before,
                 const DbStat& after, int messages) {
  std::map<std::string, TableStat> per;
  const TableStat run = Total(before, after, &per), idle = Total(idle0, idle1);
  const double idleSeconds = static_cast<double>(idle1.at - idle0.at) / 1000.0;
  const double runSeconds = static_cast<double>(after.at - before.at) / 1000.0;
  const double m = messages;
  const double idleIns = idle.ins / idleSeconds, idleUpd = idle.upd / idleSeconds;
  std::printf("  %s: per message %.1f rows inserted, %.1f updated, %.1f deleted, %.0f bytes of table growth\n",
              what.c_str(), run.ins / m, run.upd / m, run.del / m, run.bytes / m);
  std::printf(
      "    less the idle rate: %.1f inserted, %.1f updated a message (window %.1f s; idle %.1f inserted, "
      "%.1f updated a second)\n",
      (run.ins - idleIns * runSeconds) / m, (run.upd - idleUpd * runSeconds) / m, runSeconds, idleIns, idleUpd);
  for (const auto& [name, d] : per) {
    if (d.ins < messages / 10 && d.upd < messages / 10 && d.bytes < 8192 * 4) continue;
    std::printf("    %-44s ins %7.2f upd %7.2f del %7.2f bytes %8.0f\n", name.c_str(), d.ins / m, d.upd / m, d.del / m,
                d.bytes / m);
  }
}

// ---- the group ----

struct Member {
  GroupUser user;
  int inbox = 0;                        // relay index its delivery route names
  std::unique_ptr<GroupSession> home;   // at A
  std::unique_ptr<GroupSession> local;  // at its Inbox relay when that is not A
};

struct BenchGroup {
  std::string id;
  gv2::groupCreateRequestV1 genesis;
  gv2::groupHomeHeadV1 head;
  std::vector<std::unique_ptr<Member>> members;  // [0] is the owner
};

std::string SubmissionOf(const BenchGroup& g, const gv2::GroupApplicationEnvelope& e) {
  gv2::groupClientSubmissionV1 body{1, e};
  body.relaySetHint = g.genesis.relaySet;
  body.descriptorHint = g.genesis.descriptor;
  return JSON(body);
}

// A relay issues one address ten challenges a second beyond a burst of
// 120, and every member opens two sessions per relay from this address: a
// refused open is tried again a second later.
std::unique_ptr<GroupSession> OpenSession(const GroupUser& user, const RelayRef& relay) {
  auto s = GroupSession::Open(user, relay);
  for (int attempt = 0; !s && attempt < 120; ++attempt) {
    std::this_thread::sleep_for(1s);
    s = GroupSession::Open(user, relay);
  }
  if (!s) Die("session at " + relay.name + ": " + s.error().Text());
  return std::move(*s);
}

// Opens the members' sessions and publishes their devices' delivery routes,
// eight members at a time; inboxOf(i) is member i's Inbox relay.
std::vector<std::unique_ptr<Member>> OpenMembers(const std::vector<RelayRef>& refs, const std::string& tag, int count,
                                                 int (*inboxOf)(int)) {
  std::vector<std::unique_ptr<Member>> out(static_cast<size_t>(count));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = t; i < count; i += 8) {
        auto u = GroupUser::Create(tag + "-device-" + std::to_string(i));
        if (!u) Die(u.error().Text());
        auto m = std::make_unique<Member>(Member{std::move(*u), inboxOf(i), nullptr, nullptr});
        m->home = OpenSession(m->user, refs[0]);
        if (m->inbox != 0) m->local = OpenSession(m->user, refs[static_cast<size_t>(m->inbox)]);
        const GroupSession& at = m->local ? *m->local : *m->home;
        const std::string route = JSON(m->user.DeliveryRoute(1, at.relay()).value());
        answer<gv2::groupDeliveryRoutePublishResultV1>(at.AsUser("PUT", "delivery-route", route), 201,
                                                       "delivery route");
        out[static_cast<size_t>(i)] = std::move(m);
      }
    });
  }
  for (auto& t : ts) t.join();
  return out;
}

// The owner creates the group at A and adds every other member, one join
// at a time; each added device takes and acknowledges its Welcome.
BenchGroup FormGroup(const std::vector<RelayRef>& refs, std::vector<std::unique_ptr<Member>> members,
                     const std::string& tag) {
  BenchGroup g;
  g.members = std::move(members);
  const Member& owner = *g.members[0];
  auto genesis = GroupGenesis(owner.user, refs[0]);
  if (!genesis) Die(genesis.error().Text());
  g.id = genesis->groupId;
  g.genesis = genesis->request;
  g.head = answer<gv2::groupCreateResultV1>(owner.home->AsDevice("PUT", g.id, JSON(g.genesis)), 201, "create").head;
  for (size_t i = 1; i < g.members.size(); ++i) {
    const Member& m = *g.members[i];
    // Key package and commit bytes are unique across the run's groups.
    const std::string n = tag + "-" + std::to_string(i);
    auto kp = m.user.KeyPackage(n).value();
    answer<gv2::groupKeyPackagePublishResultV1>(
        m.home->AsDevice("POST", g.id + "/key-packages",
                         JSON(gv2::groupKeyPackagePublishRequestV1{1, m.user.credential(), kp})),
        201, "key package");
    auto join = AddMember(owner.user, g.id, g.head, m.user, kp, "add-" + n);
    if (!join) Die(join.error().Text());
    g.head = answer<gv2::groupMembershipJoinResultV1>(owner.home->AsUser("POST", g.id + "/joins", JSON(join->request)),
                                                      200, "join")
                 .control.head;
    const std::string welcome = g.id + "/welcomes/" + join->welcome.keyPackageRef;
    answer<gv2::groupWelcomeResultV1>(m.home->AsDevice("GET", welcome), 200, "welcome");
    answer<gv2::groupWelcomeAckResultV1>(
        m.home->AsDevice("POST", welcome + "/ack", JSON(gv2::groupWelcomeAckRequestV1{1, join->welcome.welcomeHash})),
        200, "welcome ack");
  }
  return g;
}

// Submits at A until the Home answers it durable (a 202, 429 or 503 is
// asked again); the group sequence.
uint64_t Submit(const BenchGroup& g, const Member& from, const std::string& messageId) {
  const auto e = from.user.Message(g.id, messageId, g.head, "bench message " + messageId);
  if (!e) Die(e.error().Text());
  const std::string body = SubmissionOf(g, *e);
  for (int attempt = 0; attempt < 600; ++attempt) {
    auto resp = from.home->AsUser("POST", g.id + "/messages", body);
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
  qel::base::pg::Rows rows;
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
    std::this_thread::sleep_for(20ms);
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
// the Home still looks members' routes up. The batches a message makes.
int64_t WarmUp(const MeshRelay& home, const BenchGroup& g, const std::string& tag) {
  const int64_t members = static_cast<int64_t>(g.members.size());
  for (int round = 0; round < 30; ++round) {
    const uint64_t seq = Submit(g, *g.members[0], tag + "-warm-" + std::to_string(round));
    const auto deadline = Clock::now() + 20s;
    Batches b;
    while (Clock::now() < deadline) {
      b = BatchesOf(home, g.id, seq, seq);
      if (b.made > 0 && b.durable == b.made && b.recipients >= members) break;
      std::this_thread::sleep_for(100ms);
    }
    const int64_t packed = PackedBatches(home, g.id, seq);
    if (b.made > 0 && b.durable == b.made && b.recipients >= members && b.made == packed) return b.made;
    std::printf("  warm-up %d: %ld batches (%ld packed), %ld durable, %ld of %ld recipients; again\n", round, b.made,
                packed, b.durable, b.recipients, members);
  }
  Die("no message reached every member in one plan");
}

struct GroupRun {
  double seconds = 0;
  double submitSeconds = 0;  // until the last submission was answered durable at the Home
  std::vector<double> lat;   // submission round trips, ms
  uint64_t firstSeq = 0, lastSeq = 0;
  int64_t batches = 0;
  std::map<std::string, int64_t> lastByInbox;  // target node id -> last durable_at - start, ms
};

GroupRun RunMessages(const MeshRelay& home, const BenchGroup& g, int messages, int senders, int64_t batchesPerMessage,
                     const std::string& tag) {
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
          const uint64_t seq = Submit(g, from, tag + "-" + std::to_string(k));
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
          std::lock_guard hold(mu);
          run.lat.push_back(ms);
          seqs.push_back(seq);
        }
      });
    }
  }
  run.submitSeconds = static_cast<double>(qel::base::DefaultClock()->NowMillis() - t0) / 1000.0;
  step("every message durable at the Home");
  run.firstSeq = *std::min_element(seqs.begin(), seqs.end());
  run.lastSeq = *std::max_element(seqs.begin(), seqs.end());
  // Control slots never fall between them: the group's membership is fixed.
  if (run.lastSeq - run.firstSeq + 1 != static_cast<uint64_t>(messages)) Die("group sequences are not contiguous");
  const int64_t want = batchesPerMessage * messages;
  const Batches b = AwaitDurable(home, g.id, run.firstSeq, run.lastSeq, want, 900s);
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

LoadRun directMessages(std::vector<LoadUser>& senders, const std::vector<LoadUser>& recipients, int messages,
                       const std::string& tag) {
  std::vector<LoadRequest> dms;
  for (int k = 0; k < messages; ++k) {
    const size_t i = static_cast<size_t>(k) % senders.size();
    const std::string& to = recipients[i].client->pub();
    auto p = senders[i].client->SealDM(to, "bench message", tag + "-" + std::to_string(k));
    if (!p) Die(p.error().Text());
    dms.push_back({i, senders[i].client->OwnerPath("dm/messages"), QelClient::DMBody(to, *p)});
  }
  return SendLoad(kDriver, senders, dms, 200, static_cast<int>(senders.size()));
}

long RssKiB(const MeshRelay& r) { return ProcStatusField(r.proc->pid(), "VmRSS"); }

std::string RelayName(const std::vector<RelayRef>& refs, const std::string& nodeId) {
  for (const auto& r : refs) {
    if (r.nodeId == nodeId) return r.name;
  }
  return nodeId.substr(0, 8);
}

struct Case {
  std::string name, tag;
  int members, messages;
  int (*inboxOf)(int);
};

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
  const std::vector<std::string> ips = BridgeClientAddresses(kDriver, **ns, opt.senders - 1);
  std::map<std::string, std::string> env = UnboundedMeshQuotas();
  env["QELSERVER_MESH_MULTIHOP_ENABLED"] = "1";
  env["QELSERVER_GROUP_V2_ENABLED"] = "1";
  env["QELSERVER_GROUP_V2_DELIVERY_ENABLED"] = "1";
  env["QELSERVER_GROUP_TRANSPORT_KEK_SECRET"] = "bench-group-transport-kek";
  auto relays = SeededRelays(**ns, "gbench", {2, 0, 1}, env);
  if (!relays) Die(relays.error().Text());
  g_relays = &*relays;
  std::vector<RelayRef> refs;
  for (auto& r : *relays) {
    if (auto st = r->Start(); !st) Die(r->name + ": " + st.error().Text());
    if (!r->ad.capabilities.groupHome || !r->ad.capabilities.groupInbox) Die(r->name + " offers no Group roles");
    refs.push_back(RelayRef::Of(r->name, r->ad, r->address()));
  }
  step("relays answer");
  if (auto st = AwaitConverged(*relays, DeadlineIn(300s)); !st) Die(st.error().Text());
  step("mesh converged");
  MeshRelay &a = *(*relays)[0], &b = *(*relays)[1];
  std::printf("%s: relays A (Home), B, C seeded A->C, B->A, C->B; %d senders, one thread each; %s\n", kDriver.data(),
              opt.senders,
              opt.analyze ? "databases analyzed after each warm-up" : "planner statistics as autovacuum left them");

  // Direct-message users on A: recipients publish their identity there.
  std::vector<LoadUser> dmRecipients = LoadUsers(kDriver, a.address(), ips, opt.senders, opt.senders, false);
  for (const LoadUser& r : dmRecipients) {
    const UserIdentity id = SignedIdentity(*r.client, a, "bench");
    if (auto put = PutIdentity(*r.client, id); !put) Die("publish: " + put.error().Text());
  }
  std::vector<LoadUser> dmSenders = LoadUsers(kDriver, a.address(), ips, opt.senders, opt.senders, true);
  step("direct-message users");

  std::vector<Case> cases;
  if (opt.only != "three") {
    cases.push_back({"two Inboxes", "two", opt.members2, opt.messages2, [](int i) { return 1 + i % 2; }});
  }
  if (opt.only != "two") {
    cases.push_back({"three relays", "three", opt.members3, opt.messages3, [](int i) { return i % 3; }});
  }
  for (const Case& c : cases) {
    const auto f0 = Clock::now();
    auto members = OpenMembers(refs, c.tag, c.members, c.inboxOf);
    step(c.name + ": members' sessions and routes");
    BenchGroup g = FormGroup(refs, std::move(members), c.tag);
    step(c.name + ": group formed");
    int onB = 0;
    for (const auto& m : g.members) onB += m->inbox == 1;
    const double formSeconds = std::chrono::duration<double>(Clock::now() - f0).count();
    const int64_t perMessage = WarmUp(a, g, c.tag);
    step(c.name + ": warmed up");
    if (opt.analyze) {
      for (const auto& r : *relays) {
        if (auto done = r->pool->Exec(Ctx(), "ANALYZE"); !done) Die(r->name + ": " + done.error().Text());
      }
    }
    const int64_t pendingIdle =
        QueryInt(b, "SELECT count(*) FROM group_v2_inbox_delivery_refs WHERE state = 'pending'");
    const long rssIdle = RssKiB(b);

    SettleStats();
    const DbStat idleA0 = dbStat(a), idleB0 = dbStat(b);
    std::this_thread::sleep_for(12s);
    const DbStat idleA1 = dbStat(a), idleB1 = dbStat(b);
    const DbStat beforeA = idleA1, beforeB = idleB1;
    const GroupRun run = RunMessages(a, g, c.messages, opt.senders, perMessage, c.tag);
    step(c.name + ": every batch durable");
    SettleStats();
    const DbStat afterA = dbStat(a), afterB = dbStat(b);
    const long rssLoaded = RssKiB(b);
    const int64_t pending = QueryInt(b, "SELECT count(*) FROM group_v2_inbox_delivery_refs WHERE state = 'pending'");
    // Each of B's devices holds every message once.
    const int64_t atB = QueryInt(b,
                                 "SELECT count(*) FROM group_v2_inbox_delivery_refs d JOIN group_v2_inbox_bodies y "
                                 "USING (body_id) WHERE y.group_id = $1 AND y.group_seq BETWEEN $2 AND $3",
                                 {g.id, std::to_string(run.firstSeq), std::to_string(run.lastSeq)});
    const int64_t distinctAtB =
        QueryInt(b,
                 "SELECT count(DISTINCT (y.message_id, d.owner_pub, d.device_id)) FROM group_v2_inbox_delivery_refs d "
                 "JOIN group_v2_inbox_bodies y USING (body_id) WHERE y.group_id = $1 AND y.group_seq BETWEEN $2 AND $3",
                 {g.id, std::to_string(run.firstSeq), std::to_string(run.lastSeq)});

    const LoadRun dm = directMessages(dmSenders, dmRecipients, c.messages, "dm-" + c.tag);

    const double groupRate = c.messages / run.seconds, dmRate = c.messages / dm.seconds;
    std::printf("\n%s: %d members (%d with Inbox B), formed in %.1f s; %ld batches a message\n", c.name.c_str(),
                c.members, onB, formSeconds, perMessage);
    std::printf(
        "  group messages %5d in %7.2f s = %8.1f /s to the last durable Inbox receipt; submission p50 %.1f ms, "
        "p99 %.1f ms\n",
        c.messages, run.seconds, groupRate, Percentile(run.lat, 0.5), Percentile(run.lat, 0.99));
    std::printf("    all durable at the Home after %.2f s = %.1f /s\n", run.submitSeconds,
                c.messages / run.submitSeconds);
    for (const auto& [node, ms] : run.lastByInbox) {
      std::printf("    last receipt from %s after %.2f s\n", RelayName(refs, node).c_str(), ms / 1000.0);
    }
    std::printf("  direct messages on A alone %5d in %7.2f s = %8.1f /s; p50 %.1f ms, p99 %.1f ms, %ld refused\n",
                c.messages, dm.seconds, dmRate, Percentile(dm.lat, 0.5), Percentile(dm.lat, 0.99), dm.refused);
    std::printf("  group / direct = %.3f\n", groupRate / dmRate);
    std::printf("  B's deliveries of these messages: %ld (%ld distinct), %d expected\n", atB, distinctAtB,
                onB * c.messages);
    PrintWrites("Home A", idleA0, idleA1, beforeA, afterA, c.messages);
    PrintWrites("Inbox B", idleB0, idleB1, beforeB, afterB, c.messages);
    std::printf("  cluster WAL (all three relays) %.0f bytes a message\n",
                static_cast<double>(afterA.walBytes - beforeA.walBytes) / c.messages);
    std::printf("  B's VmRSS: %ld KiB holding %ld pending deliveries, %ld KiB holding %ld\n", rssIdle, pendingIdle,
                rssLoaded, pending);
  }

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
