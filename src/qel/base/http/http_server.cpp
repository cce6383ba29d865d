#include "qel/base/http/http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/http/body_budget.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/log.hpp"
#include "qel/base/worker/worker_cpus.hpp"

namespace qel::base::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Sockets and timers bound to their I/O context's own executor (a pointer),
// not the polymorphic one (seven words, copied into every pending operation).
using IoExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, IoExecutor>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, IoExecutor>;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Bytes read while waiting for a request or watching a parked one: small,
// so an idle or parked connection holds little memory.
constexpr size_t kPeekSize = 512;
// A body is booked ahead of what has arrived by as much again as has come,
// at least the first and at most the second: a head that declares a large
// body and sends little of it holds little, and one read adds at most what
// was booked ahead.
constexpr size_t kBodyBookFirst = 4 * 1024;
constexpr size_t kBodyBookStep = 64 * 1024;
// How long a closing connection drains what the client still sends, so that
// our last answer is not destroyed by a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kMaxDrain = size_t{4} << 20;
// What it drains at a time: read by the peek's half-kilobyte, a refused
// large body kept its I/O thread from every other connection for a while.
constexpr size_t kDrainRead = 64 * 1024;

std::string LowerErrno(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Formatted once a second per thread.
const std::string& HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    text = fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = t;
  }
  return text;
}

bool IsTokenChar(char c) {
  static constexpr auto kToken = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  return kToken[static_cast<unsigned char>(c)];
}

bool ValidFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The one transfer coding read here is "chunked", once. Any other list
// leaves the body unread and its bytes taken for a next request.
bool TransferCodingsReadable(const std::vector<std::string_view>& values) {
  int codings = 0;
  bool chunked = false;
  for (std::string_view value : values) {
    while (true) {
      size_t comma = value.find(',');
      std::string_view part = value.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) {
        ++codings;
        chunked = EqualFold(part, "chunked");
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings == 1 && chunked;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidFieldName(name)) return;
  out.append(name);
  out.append(": ");
  // A field value never carries a line break: no response splitting.
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
    out.append(value);
  } else {
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  out.append("\r\n");
}

bool ManagedField(std::string_view n) {
  return EqualFold(n, "Content-Length") || EqualFold(n, "Transfer-Encoding") || EqualFold(n, "Connection");
}

enum class BodyMode { kFixed, kStream };

// Status line and header fields. The body of a kFixed answer is written
// from the response itself, after these (never copied).
std::string Serialize(const Response& resp, const Headers& preset, bool keep, int version, BodyMode mode,
                      bool chunked) {
  std::string out;
  // Sized once: the fields, their separators and the server's own.
  size_t size = 128;
  for (const auto& [k, v] : preset.Fields()) size += k.size() + v.size() + 4;
  for (const auto& [k, v] : resp.headers.Fields()) size += k.size() + v.size() + 4;
  out.reserve(size);
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status));
  char code[3] = {static_cast<char>('0' + resp.status / 100 % 10), static_cast<char>('0' + resp.status / 10 % 10),
                  static_cast<char>('0' + resp.status % 10)};
  out.append("HTTP/1.1 ");
  if (resp.status >= 100 && resp.status <= 999) {
    out.append(code, sizeof code);
  } else {
    out.append(fmt::format("{:03}", resp.status));
  }
  out.push_back(' ');
  if (reason.empty()) {
    out.append(fmt::format("status code {}", resp.status));
  } else {
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n");
  bool date = false;
  for (const auto& [k, v] : preset.Fields()) {
    if (ManagedField(k) || resp.headers.Has(k)) continue;
    date = date || EqualFold(k, "Date");
    AppendField(out, k, v);
  }
  for (const auto& [k, v] : resp.headers.Fields()) {
    if (ManagedField(k)) continue;
    date = date || EqualFold(k, "Date");
    AppendField(out, k, v);
  }
  if (!date && !preset.Has("Date")) AppendField(out, "Date", HttpDate());
  bool body_allowed = BodyAllowed(resp.status);
  if (mode == BodyMode::kFixed && body_allowed) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, resp.body.size());
    AppendField(out, "Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
  } else if (mode == BodyMode::kStream && chunked) {
    AppendField(out, "Transfer-Encoding", "chunked");
  }
  if (!keep) {
    AppendField(out, "Connection", "close");
  } else if (version == 10) {
    AppendField(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
  return out;
}

// Whether a kFixed answer's body goes on the wire.
bool SendsBody(const Response& resp, bool head_only) { return BodyAllowed(resp.status) && !head_only; }

void AppendChunk(std::string& out, std::string_view data, bool chunked) {
  if (data.empty()) return;
  if (chunked) {
    out.append(fmt::format("{:x}\r\n", data.size()));
    out.append(data);
    out.append("\r\n");
  } else {
    out.append(data);
  }
}

// The exact early error answers of the classic server (connection closes).
std::string EarlyError(std::string_view status_text) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     status_text, status_text);
}

std::string CanonicalIp(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, LowerErrno(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Descriptors left for everything but client connections: database and
// outbound connections, files, the listener.
size_t DefaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
  size_t n = rl.rlim_cur;
  return n > 128 ? n - std::max<size_t>(64, n / 8) : std::max<size_t>(n / 2, 1);
}

// An eighth of physical memory at 4 KiB a parked request.
size_t DefaultMaxParked() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return size_t{1} << 20;
  return std::max<size_t>(static_cast<size_t>(pages) / 8 * static_cast<size_t>(page) / 4096, 1024);
}

ServerOptions Sized(ServerOptions o) {
  if (o.maxConnections == 0) o.maxConnections = DefaultMaxConnections();
  if (o.maxConnectionsPerAddress == 0) o.maxConnectionsPerAddress = std::max<size_t>(o.maxConnections / 4, 1);
  if (!o.perAddressUnlimited) {
    o.perAddressUnlimited = [](std::string_view ip) {
      auto addr = IPAddr::Parse(ip);
      return addr && addr->IsLoopback();
    };
  }
  if (o.maxParked == 0) o.maxParked = DefaultMaxParked();
  if (o.maxQueued == 0) o.maxQueued = 2048 * UsableCpus();
  if (o.maxBufferedBodyBytes == 0) o.maxBufferedBodyBytes = size_t{256} << 20;
  if (o.maxBodyBytesPerCaller == 0) o.maxBodyBytesPerCaller = std::max<size_t>(o.maxBufferedBodyBytes / 8, 1);
  if (o.bodyMinBytesPerSecond == 0) o.bodyMinBytesPerSecond = 4096;
  if (o.bodyGrace <= std::chrono::milliseconds::zero()) o.bodyGrace = std::chrono::seconds(5);
  o.pool.maxQueued = o.maxQueued;
  return o;
}

// Says once that a bound was reached, and once that the load fell back
// under nine tenths of it, however often the bound is met in between.
class BoundNotice {
 public:
  // True for the first meeting of an episode.
  bool Reached() { return !on_.load(std::memory_order_relaxed) && !on_.exchange(true); }
  // True once when n is back under nine tenths of bound.
  bool Cleared(size_t n, size_t bound) {
    return on_.load(std::memory_order_relaxed) && n < bound - bound / 10 && on_.exchange(false);
  }
  bool On() const { return on_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> on_{false};
};

// A client key as the pool holds it: 60 bits of its digest, short enough to
// live inside the string (a credential in the key is then not kept either).
std::string CompactKey(std::string_view key) {
  if (key.empty()) return {};
  return Sha256Hex(key).substr(0, 15);
}

Response Busy(std::string_view message, std::string_view retry_after) {
  Response r = ServiceUnavailable(message);
  r.headers.Set("Retry-After", retry_after);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Listener

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hp, why)); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return err("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return err("too many colons in address");
      return err("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return err("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hp.substr(i + 1)));
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint16_t Listener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

Result<Listener> Listener::Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrapped("listen tcp: " + hp.error().Text(), hp.error()));
  return Listen(hp->first, hp->second);
}

Result<Listener> Listener::Listen(std::string_view host_in, std::string_view port_in) {
  std::string host(host_in);
  std::string port = port_in.empty() ? "0" : std::string(port_in);
  std::string addr = JoinHostPort(host, port_in);
  bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric && (port.size() > 5 || std::stoul(port) > 65535)) {
    return Failf("listen tcp: address {}: invalid port", port);
  }

  // Candidates: for an empty host the dual-stack "::" first, then 0.0.0.0;
  // for a name, IPv4 answers before IPv6 ones.
  struct Cand {
    int family;
    sockaddr_storage sa;
    socklen_t len;
  };
  std::vector<Cand> cands;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SERVICE) return Failf("listen tcp: lookup tcp/{}: unknown port", port);
    return Failf("listen tcp: lookup {}: {}", host, ::gai_strerror(rc));
  }
  for (int pass = 0; pass < 2; ++pass) {
    int want = host.empty() ? (pass == 0 ? AF_INET6 : AF_INET) : (pass == 0 ? AF_INET : AF_INET6);
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family != want) continue;
      Cand c{ai->ai_family, {}, static_cast<socklen_t>(ai->ai_addrlen)};
      std::memcpy(&c.sa, ai->ai_addr, ai->ai_addrlen);
      cands.push_back(c);
    }
  }
  ::freeaddrinfo(res);
  if (cands.empty()) return Failf("listen tcp {}: no suitable address", addr);
  if (!host.empty()) cands.erase(cands.begin() + 1, cands.end());

  std::string last_err;
  for (const auto& c : cands) {
    int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_err = fmt::format("listen tcp {}: socket: {}", addr, LowerErrno(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (c.family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&c.sa), c.len) != 0) {
      last_err = fmt::format("listen tcp {}: bind: {}", addr, LowerErrno(errno));
      ::close(fd);
      // An address family the host lacks: try the next candidate; anything
      // else (address in use) is the answer.
      if (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL) continue;
      return Fail(last_err);
    }
    if (::listen(fd, 4096) != 0) {
      last_err = fmt::format("listen tcp {}: listen: {}", addr, LowerErrno(errno));
      ::close(fd);
      return Fail(last_err);
    }
    return Listener(fd);
  }
  return Fail(last_err);
}

// ---------------------------------------------------------------------------
// Server internals

class SessionBase {
 public:
  explicit SessionBase(std::string ip) : peerIp(std::move(ip)) {}
  virtual ~SessionBase() = default;
  virtual void PostShutdown() = 0;
  virtual void PostClose() = 0;
  // Closes the connection if it still waits for its next request since
  // `since` (a request may have begun meanwhile).
  virtual void PostCloseIfIdle(int64_t since) = 0;

  const std::string peerIp;
  // Steady-clock ticks since the connection began waiting between requests
  // (keep-alive); 0 while it is reading, serving or yet to send its first;
  // negated once chosen to be closed for room.
  std::atomic<int64_t> idleSince{0};
  // The base context ended: a parked request resumes as cancelled.
  virtual void PostCancel() = 0;
  // Null once the session is being destroyed.
  virtual std::shared_ptr<SessionBase> Lock() = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o)
      : opts(Sized(std::move(o))),
        pool(opts.pool),
        bodies(BodyBudget::Create({.capacity = opts.maxBufferedBodyBytes,
                                   .perCaller = opts.maxBodyBytesPerCaller,
                                   .reserved = opts.bodyReserveBytes})) {}

  ServerOptions opts;
  WorkerPool pool;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  std::unique_ptr<asio::ssl::context> ssl;
  size_t nextIo = 0;  // acceptor thread only
  std::atomic<bool> stopping{false};
  std::atomic<size_t> parked{0};
  CancelRegistration baseCanceled;  // tells every session when the base context ends; under mu
  BoundNotice connectionsFull;
  BoundNotice parkedFull;
  BoundNotice queueFull;
  std::shared_ptr<BodyBudget> bodies;  // request bodies being read or held

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<SessionBase*> sessions;
  std::unordered_map<std::string, size_t> perAddress;  // open connections by peer address
  bool acceptPaused = false;                           // at max_connections; cleared by the close that makes room
  bool started = false;
  bool threadsJoined = false;

  Status Start(Listener l);
  void DoAccept();
  void OnAccept(error_code ec, Socket sock);
  void RetryAccept(error_code ec);
  // False when the connections are full and accepting pauses.
  bool StartSession(Socket sock);
  void SetSocketOptions(Socket& sock);
  bool OverAddressLimit(const std::string& ip);
  std::pair<std::shared_ptr<SessionBase>, std::function<void()>> NewSession(Socket sock, std::string ip, uint16_t port);
  // A new session's registration, under the lock.
  struct Admission {
    bool ok = false;       // not stopping: the session starts
    bool reached = false;  // the connection limit was reached just now
    size_t open = 0;
    std::shared_ptr<SessionBase> victim;  // dropped outside the lock (a destructor takes it)
    int64_t idleAt = 0;
    bool evicting = false;  // the victim, idle since idle_at, gives its place up
  };
  Admission Admit(const std::shared_ptr<SessionBase>& session);
  void BeginStop();  // stops accepting; idempotent
  void StopThreads();
  // Strong references, taken under the lock and dropped outside it (a
  // session's destructor takes the lock).
  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lk(mu);
    for (auto* s : sessions) {
      if (auto p = s->Lock()) out.push_back(std::move(p));
    }
    return out;
  }
  void Unregister(SessionBase* s) {
    bool resume = false;
    bool cleared;
    size_t open;
    {
      std::lock_guard lk(mu);
      sessions.erase(s);
      if (auto it = perAddress.find(s->peerIp); it != perAddress.end() && --it->second == 0) perAddress.erase(it);
      open = sessions.size();
      if (sessions.empty()) cv.notify_all();
      if (acceptPaused && open < opts.maxConnections) {
        acceptPaused = false;
        resume = true;
      }
      // Decided with the count it reports (as in OnAccept), so that a stale
      // count cannot open or close an episode out of turn.
      cleared = connectionsFull.Cleared(open, opts.maxConnections);
    }
    // The acceptor lives on the first I/O thread, which outlives every
    // session.
    if (resume) asio::post(*ios[0], [this] { DoAccept(); });
    if (cleared) Logf("http: open connections back under the limit ({} open)", open);
  }
};

namespace {

// One exchange: a request from header to final answer.
struct Exchange {
  Request req;
  Context ctx = Context::Background();  // the one the server cancels (when own_ctx)
  bool ownCtx = false;                  // ctx made for this exchange (inline runs use the base one)
  bool runInline = false;               // the handler never blocks: run on the I/O thread
  std::string clientKey;                // its turn on the worker pool
  bool keyed = false;                   // client_key taken
  bool keepAlive = false;
  bool headOnly = false;
  int version = 11;
  bool streaming = false;
  bool chunked = false;
  bool canceledSeen = false;    // a continuation already ran with kCanceled
  bool parkRefused = false;     // over max_parked: answered 503 once the continuation ran
  Continuation then;            // while parked (the watch has started, the timer holds the deadline)
  std::shared_ptr<void> watch;  // live while parked on a wake source
  uint64_t parkGen = 0;
  std::unique_ptr<BodyBudget::Booking> body;  // what its body holds of the budget
  size_t bodyTotal = 0;                       // the most its body books: its length or limit
  std::vector<std::string> bodyCallers;       // whom it counts under
  bool bodyGranted = false;                   // read past the ordinary limit
  bool reserveAsked = false;                  // the head check was asked for the reserve
  BodyReserve reserveGranted{};               // and what it granted
  SteadyTime bodyStart;                       // when its body began to be read
};

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, Socket>;

 public:
  Session(Server::Impl* srv, Stream stream, std::string ip, uint16_t port)
      : SessionBase(ip),
        srv_(srv),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        ip_(std::move(ip)),
        port_(port) {
    // Loopback and the operator's proxies speak for many clients: per-address
    // bounds below the routes must not count them as one.
    if (!srv_->opts.perAddressUnlimited(ip_)) boundedIp_ = ip_;
    buffer_.max_size(srv_->opts.maxHeaderBytes + 64 * 1024);
  }
  ~Session() override { srv_->Unregister(this); }

  void Start() {
    if constexpr (kTls) {
      phase_ = Phase::kHandshake;
      SetDeadline(Now() + srv_->opts.readHeaderTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (self->closed_) return;
        self->DisarmTimer();
        if (ec) {
          self->CloseSocket();
          return;
        }
        self->WaitRequest();
      });
    } else {
      WaitRequest();
    }
  }

  std::shared_ptr<SessionBase> Lock() override { return this->weak_from_this().lock(); }

  void PostShutdown() override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] {
      if (self->phase_ == Phase::kHandshake || (self->phase_ == Phase::kWaitRequest && self->buffer_.size() == 0)) {
        self->CloseSocket();
      }
    });
  }

  void PostClose() override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] { self->CloseSocket(); });
  }

  void PostCloseIfIdle(int64_t since) override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self, since] {
      if (self->idleSince.load() == since && self->phase_ == Phase::kWaitRequest && self->buffer_.size() == 0) {
        self->CloseSocket();
      }
    });
  }

  void PostCancel() override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] { self->OnCtxCanceled(); });
  }

 private:
  enum class Phase {
    kHandshake,
    kWaitRequest,
    kReadHeader,
    kCheckHead,  // the route's head check runs on the pool; the body waits unread
    kReadBody,
    kRunning,
    kParked,
    kWriting,
    kLinger
  };

  static SteadyTime Now() { return std::chrono::steady_clock::now(); }
  Socket& Sock() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }
  bool InExchange() const { return phase_ == Phase::kRunning || phase_ == Phase::kParked || phase_ == Phase::kWriting; }
  bool OutputDead() const { return closed_; }

  // One timer per connection serves every deadline in turn. It is only
  // ever moved earlier: a later deadline waits for the armed expiry, which
  // re-arms for it, so the phases of a keep-alive request (header, write,
  // idle) cost no timer operation each, only one re-arming every few
  // seconds. A park arms it for its own deadline at once: thousands of polls
  // parked together would otherwise all wake a few seconds later to re-arm.
  // The generation makes a late completion of an earlier arming harmless.
  enum class OnDeadline : uint8_t { kClose, kResumePark, kCutBody };
  void SetDeadline(SteadyTime at, OnDeadline what = OnDeadline::kClose) {
    deadline_ = at;
    deadlineSet_ = true;
    onDeadline_ = what;
    if (closed_ || (timerArmed_ && (what == OnDeadline::kResumePark ? armedAt_ == at : armedAt_ <= at))) return;
    ArmTimerAt(at);
  }
  void ArmTimerAt(SteadyTime at) {
    armedAt_ = at;
    timerArmed_ = true;
    uint64_t gen = ++timerGen_;
    timer_.expires_at(at);  // a pending wait ends with operation_aborted
    timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (gen != self->timerGen_) return;
      self->timerArmed_ = false;
      if (ec || self->closed_) return;
      self->OnTimer();
    });
  }
  void OnTimer() {
    if (!deadlineSet_) return;
    if (Now() < deadline_) {
      ArmTimerAt(deadline_);
      return;
    }
    deadlineSet_ = false;
    if (onDeadline_ == OnDeadline::kResumePark) {
      // The park's own deadline: any other end of it disarmed this one.
      if (ex_) Resume(ex_->parkGen, ex_->ctx.Done() ? WakeReason::kCanceled : WakeReason::kTimeout);
      return;
    }
    if (onDeadline_ == OnDeadline::kCutBody && ex_ && (phase_ == Phase::kReadBody || phase_ == Phase::kCheckHead)) {
      CutBody();
      return;
    }
    CloseSocket();
  }
  // The armed wait stays; it finds nothing to do.
  void DisarmTimer() { deadlineSet_ = false; }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    idleSince.store(0);
    DisarmTimer();
    timer_.cancel();  // its wait holds the connection
    error_code ec;
    Sock().shutdown(Socket::shutdown_both, ec);
    Sock().close(ec);
    // A running handler sees its context end; a parked one resumes now,
    // while this call still holds the connection (the posted cancel callback
    // holds none, and the aborted reads may free it first).
    CancelExchange();
  }

  void CancelExchange() {
    if (!ex_) return;
    if (ex_->ownCtx) ex_->ctx.Cancel();
    if (phase_ == Phase::kParked) Resume(ex_->parkGen, WakeReason::kCanceled);
  }

  // --- waiting for and reading a request -----------------------------------

  void WaitRequest() {
    phase_ = Phase::kWaitRequest;
    if (closed_) return;
    if (srv_->stopping.load() && buffer_.size() == 0) {
      CloseSocket();
      return;
    }
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    if (firstRequest_) {
      headerDeadline_ = Now() + srv_->opts.readHeaderTimeout;
      SetDeadline(*headerDeadline_);
    } else {
      headerDeadline_.reset();
      SetDeadline(Now() + srv_->opts.idleTimeout);
      idleSince.store(std::max<int64_t>(Now().time_since_epoch().count(), 1));
    }
    Peek();
  }

  // A small read: the first bytes of the next request, or, during an
  // exchange, the way a vanished client is noticed.
  void Peek() {
    if (reading_ || closed_) return;
    reading_ = true;
    if constexpr (!kTls) {
      if (InExchange()) {
        // Watching a running or parked exchange holds no buffer: wait until
        // the socket is readable, then read what is there.
        Sock().async_wait(Socket::wait_read, [self = this->shared_from_this()](error_code ec) {
          if (ec || self->closed_) return self->OnPeek(ec, 0);
          error_code rec;
          self->Sock().non_blocking(true, rec);
          size_t n = rec ? 0 : self->Sock().read_some(self->buffer_.prepare(kPeekSize), rec);
          if (rec == asio::error::would_block || rec == asio::error::try_again) {
            self->reading_ = false;  // nothing there after all: watch again
            return self->Peek();
          }
          self->OnPeek(rec, n);
        });
        return;
      }
    }
    const bool draining = phase_ == Phase::kLinger;
    if (!draining && buffer_.size() == 0 && buffer_.capacity() > 8 * kPeekSize) buffer_.shrink_to_fit();
    stream_.async_read_some(buffer_.prepare(draining ? kDrainRead : kPeekSize),
                            [self = this->shared_from_this()](error_code ec, size_t n) { self->OnPeek(ec, n); });
  }

  void OnPeek(error_code ec, size_t n) {
    reading_ = false;
    if (ec) {
      if (InExchange() && ex_) {
        // The connection closes after this answer. A half-close only says
        // the client sends nothing more: its request goes on and is
        // answered. Any other end of the read means it went away: the
        // request context ends now; the answer is still attempted.
        closeAfter_ = true;
        if (!HalfClosed(ec)) CancelExchange();
        return;
      }
      CloseSocket();
      return;
    }
    buffer_.commit(n);
    if (closed_) return;
    switch (phase_) {
      case Phase::kWaitRequest: ReadHeader(); break;
      case Phase::kLinger:
        drained_ += buffer_.size();
        buffer_.consume(buffer_.size());
        if (drained_ < kMaxDrain) {
          Peek();
        } else {
          CloseSocket();
        }
        break;
      default:
        // Pipelined bytes of the next request: kept; no more watching.
        break;
    }
  }

  static bool HalfClosed(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  }

  void ReadHeader() {
    phase_ = Phase::kReadHeader;
    idleSince.store(0);
    SteadyTime deadline = headerDeadline_.value_or(Now() + srv_->opts.readHeaderTimeout);
    headerDeadline_.reset();
    firstRequest_ = false;
    SetDeadline(deadline);
    parser_ = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(srv_->opts.maxHeaderBytes, UINT32_MAX)));
    // The route sets the body limit once the path is known.
    parser_->body_limit(boost::none);
    headerScan_ = 0;
    headerLine_ = 0;
    AwaitHeaderEnd();
  }

  // The parser's header store throws on a field name or value over 64 KiB,
  // out of the read and past this session, so the request went unanswered.
  // Gather the whole header first, refuse such a line with 431 here, and let
  // the parser read the header from the buffer.
  static constexpr size_t kMaxHeaderLine = 65533;

  void AwaitHeaderEnd() {
    size_t limit = srv_->opts.maxHeaderBytes;
    auto data = static_cast<const char*>(buffer_.data().data());
    size_t size = buffer_.size();
    if (headerScan_ == 0) {
      // Empty lines before a request are skipped, as the parser does.
      while (headerScan_ < size && (data[headerScan_] == '\r' || data[headerScan_] == '\n')) ++headerScan_;
      headerLine_ = headerScan_;
      headerFirst_ = headerScan_;
    }
    for (; headerScan_ < size; ++headerScan_) {
      if (data[headerScan_] != '\n') continue;
      size_t len = headerScan_ - headerLine_;
      if (len > 0 && data[headerScan_ - 1] == '\r') --len;
      if (len > kMaxHeaderLine) return RefuseHeader();
      // A field line that begins with white space continues the one before
      // it (obs-fold); proxies join such lines differently, so refuse it.
      if (len > 0 && headerLine_ != headerFirst_ && (data[headerLine_] == ' ' || data[headerLine_] == '\t')) {
        DisarmTimer();
        return WriteEarly(EarlyError("400 Bad Request"));
      }
      if (len == 0) {
        // The whole header is in the buffer: parsed here, without another
        // trip through the I/O loop.
        error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more || (!ec && !parser_->is_header_done())) {
          bhttp::async_read_header(stream_, buffer_, *parser_,
                                   [self = this->shared_from_this()](error_code e, size_t) { self->OnHeader(e); });
          return;
        }
        OnHeader(ec);
        return;
      }
      headerLine_ = headerScan_ + 1;
    }
    if (size - headerLine_ > kMaxHeaderLine || size > limit) return RefuseHeader();
    size_t room = std::min<size_t>(16 * 1024, buffer_.max_size() - size);
    stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (self->closed_) return;
      if (ec) {
        self->DisarmTimer();
        self->CloseSocket();
        return;
      }
      self->buffer_.commit(n);
      self->AwaitHeaderEnd();
    });
  }

  void RefuseHeader() {
    DisarmTimer();
    WriteEarly(EarlyError("431 Request Header Fields Too Large"));
  }

  void OnHeader(error_code ec) {
    if (closed_) return;
    DisarmTimer();
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        WriteEarly(EarlyError("431 Request Header Fields Too Large"));
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        WriteEarly(EarlyError("400 Bad Request"));
      } else {
        CloseSocket();
      }
      return;
    }
    auto& h = parser_->get();
    ex_ = std::make_shared<Exchange>();
    ++exSeq_;
    Request& r = ex_->req;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    r.version = static_cast<int>(h.version());
    std::vector<std::string_view> codings;
    for (const auto& f : h) {
      r.headers.Add(f.name_string(), f.value());
      if (f.name() == bhttp::field::transfer_encoding) codings.push_back(f.value());
    }
    if (!codings.empty() && !TransferCodingsReadable(codings)) {
      ex_.reset();
      WriteEarly(EarlyError("400 Bad Request"));
      return;
    }
    r.remoteIp = ip_;
    r.remotePort = port_;
    r.tls = kTls;
    if (!ParseTarget(r)) {
      ex_.reset();
      WriteEarly(EarlyError("400 Bad Request"));
      return;
    }
    ex_->keepAlive = parser_->keep_alive();
    ex_->headOnly = r.method == "HEAD";
    ex_->version = r.version;

    size_t limit = kDefaultBodyLimit;
    const bool bodiless = parser_->is_done();
    try {
      if (!bodiless) limit = srv_->opts.handler.BodyLimit(r);
      ex_->runInline = srv_->opts.handler.RunsInline(r);
    } catch (const std::exception& e) {
      Logf("http: body limit for {}: {}", r.rawPath, e.what());
    }
    if (bodiless) {
      Dispatch();
      return;
    }
    auto cl = parser_->content_length();
    if (cl && *cl > limit) {
      r.bodyTooLarge = true;
      Dispatch();
      return;
    }
    // Beyond the ordinary limit only for a caller the route vouches for,
    // asked before a byte of the body is read.
    if (limit > kDefaultBodyLimit && (!cl || *cl > kDefaultBodyLimit) && srv_->opts.handler.HasHeadCheck()) {
      CheckHead(limit);
      return;
    }
    ReadBodyWithin(std::min(limit, kDefaultBodyLimit));
  }

  // Runs the route's head check on the pool, then reads the body within
  // what it granted.
  void CheckHead(size_t route_limit) {
    AskHead([route_limit](Session& s, BodyGrant granted) {
      granted.limit = std::clamp(granted.limit, kDefaultBodyLimit, route_limit);
      const size_t limit = granted.limit;
      s.ReadBodyWithin(limit, std::move(granted));
    });
  }

  // Runs the route's head check on the pool; `then` gets its grant back on
  // this connection's thread, unless the exchange ended meanwhile.
  void AskHead(std::function<void(Session&, BodyGrant)> then) {
    phase_ = Phase::kCheckHead;
    OwnContext();
    KeyClient();
    auto self = this->shared_from_this();
    auto ex = ex_;
    std::function<void()> task = [self, ex, then = std::move(then), h = srv_->opts.handler] {
      BodyGrant granted;
      try {
        granted = h.GrantBody(ex->req);
      } catch (const std::exception& e) {
        Logf("http: head check for {}: {}", ex->req.rawPath, e.what());
        granted = {};
      } catch (...) {
        Logf("http: head check for {}: unknown exception", ex->req.rawPath);
        granted = {};
      }
      asio::post(self->stream_.get_executor(), [self, ex, then, granted = std::move(granted)]() mutable {
        if (self->ex_ != ex || self->closed_) return;
        then(*self, std::move(granted));
      });
    };
    if (!srv_->pool.TrySubmit(ex->clientKey, task)) {
      if (srv_->queueFull.Reached()) {
        Logf("http: worker queue limit reached ({} waiting); answering 503", srv_->opts.maxQueued);
      }
      // The body stays unread: the connection cannot be reused.
      closeAfter_ = true;
      phase_ = Phase::kRunning;
      WriteResponse(Busy("too many queued requests", "1"));
    }
  }

  // Reads the body within `limit`; it counts under its client address and
  // the caller a head check granted it to (if any).
  void ReadBodyWithin(size_t limit, BodyGrant granted = {}) {
    Request& r = ex_->req;
    auto cl = parser_->content_length();
    if (cl && *cl > limit) {
      r.bodyTooLarge = true;
      Dispatch();
      return;
    }
    std::string address = boundedIp_;
    if (srv_->opts.bodyCaller) {
      try {
        address = srv_->opts.bodyCaller(r);
      } catch (const std::exception& e) {
        Logf("http: body caller for {}: {}", r.rawPath, e.what());
      }
    }
    ex_->bodyTotal = cl ? static_cast<size_t>(*cl) : limit;
    ex_->bodyCallers = {std::move(address), std::move(granted.caller)};
    ex_->bodyGranted = limit > kDefaultBodyLimit;
    ex_->reserveGranted = granted.reserve;
    ex_->body = srv_->bodies->Open(ex_->bodyCallers, ex_->bodyGranted);
    parser_->body_limit(limit);
    phase_ = Phase::kReadBody;
    ex_->bodyStart = Now();
    // Refused before a byte of it is read.
    if (!BookBodyAhead()) return BodyRefused([](Session& s) { s.BeginBody(); });
    BeginBody();
  }

  void BeginBody() {
    SetBodyDeadline();
    Request& r = ex_->req;
    if (r.version >= 11 && HasToken(r.headers.Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](error_code ec, size_t) {
                          if (self->closed_) return;
                          if (ec) {
                            self->CloseSocket();
                            return;
                          }
                          self->ParseBody();
                        });
    } else {
      ParseBody();
    }
  }

  static bool ParseTarget(Request& r) {
    std::string_view t = r.target;
    if (!t.empty() && t[0] == '/') {
      size_t q = t.find('?');
      r.rawPath = std::string(t.substr(0, q));
      r.rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
    } else {
      auto u = boost::urls::parse_absolute_uri(t);
      if (!u || (u->scheme() != "http" && u->scheme() != "https")) return false;
      r.rawPath = std::string(u->encoded_path());
      if (r.rawPath.empty()) r.rawPath = "/";
      r.rawQuery = std::string(u->encoded_query());
    }
    auto p = PathUnescape(r.rawPath);
    if (!p) return false;
    r.path = std::move(*p);
    return true;
  }

  size_t BodyArrived() const { return parser_->get().body().size() + buffer_.size(); }

  // Books the body ahead of what has arrived (never past its total); false
  // when the budget has no room for it.
  bool BookBodyAhead() {
    const size_t arrived = BodyArrived();
    const size_t want = std::max(kBodyBookFirst, std::min(2 * arrived, arrived + kBodyBookStep));
    return ex_->body->Reserve(std::min(ex_->bodyTotal, want));
  }

  // No room for the body's next bytes. A route whose head check grants the
  // reserve (the mesh's peer calls, and within their part of it its
  // handshakes) goes on there; any other body is refused.
  void BodyRefused(std::function<void(Session&)> next) {
    if (!ex_->body->inReserve() && srv_->opts.bodyReserveBytes > 0) {
      if (ex_->reserveGranted != BodyReserve::kNone) {
        if (MoveToReserve()) return next(*this);
        return RefuseBody();
      }
      if (!ex_->reserveAsked && srv_->opts.handler.MayReserveBody(ex_->req)) {
        ex_->reserveAsked = true;
        AskHead([next = std::move(next)](Session& s, BodyGrant granted) {
          s.phase_ = Phase::kReadBody;
          s.ex_->reserveGranted = granted.reserve;
          if (granted.reserve == BodyReserve::kNone) return s.RefuseBody();
          // There it counts under the caller the check named too.
          s.ex_->bodyCallers.push_back(std::move(granted.caller));
          if (s.MoveToReserve()) return next(s);
          s.RefuseBody();
        });
        return;
      }
    }
    RefuseBody();
  }

  // The body's booking, moved into the reserve; false when it has no room.
  bool MoveToReserve() {
    auto moved = srv_->bodies->Open(ex_->bodyCallers, ex_->bodyGranted, ex_->reserveGranted);
    if (!moved->inReserve()) return false;
    ex_->body = std::move(moved);  // what the old one held goes back
    return BookBodyAhead();
  }

  // A body the budget has no room for: the connection cannot be reused with
  // the body unread.
  void RefuseBody() {
    DisarmTimer();
    EndBody();
    WriteEarly(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
        "Connection: close\r\n\r\n503 Service Unavailable");
  }

  // A body slower than the floor, or not whole within the read-body timeout:
  // holding the budget costs the holder its bandwidth.
  void CutBody() {
    EndBody();
    WriteEarly(EarlyError("408 Request Timeout"));
  }

  // A trailer field longer than a field may be, or a trailer section or
  // chunk line that overflows the buffer.
  void RefuseTrailer() {
    DisarmTimer();
    EndBody();
    WriteEarly(EarlyError("431 Request Header Fields Too Large"));
  }

  // The exchange ends before its handler ran: its booking and what its body
  // holds go now.
  void EndBody() {
    if (ex_->ownCtx) ex_->ctx.Cancel();
    ex_.reset();
    parser_.reset();
  }

  // The body must be whole within the read-body timeout and, after the
  // grace, arrive at the floor's pace on average from its start.
  void SetBodyDeadline() {
    const ServerOptions& o = srv_->opts;
    const auto paced = std::chrono::milliseconds(BodyArrived() * 1000 / o.bodyMinBytesPerSecond);
    SetDeadline(std::min(ex_->bodyStart + o.readBodyTimeout, ex_->bodyStart + o.bodyGrace + paced),
                OnDeadline::kCutBody);
  }

  // One read at a time, each within what was booked ahead of it.
  void ReadBody() {
    const size_t arrived = BodyArrived();
    const size_t booked = ex_->body->booked();
    // Past its total only chunk framing is left to come.
    const size_t want = booked > arrived ? booked - arrived : kPeekSize;
    const size_t room = std::min(want, buffer_.max_size() - buffer_.size());
    if (room == 0) return RefuseTrailer();
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(room),
                            [self = this->shared_from_this()](error_code ec, size_t n) { self->OnBodyBytes(ec, n); });
  }

  void OnBodyBytes(error_code ec, size_t n) {
    if (phase_ != Phase::kReadBody) {
      // Cut while the read was pending: its bytes are drained with the rest.
      OnPeek(ec, n);
      return;
    }
    reading_ = false;
    if (closed_) return;
    if (ec) {
      DisarmTimer();
      CloseSocket();
      return;
    }
    buffer_.commit(n);
    ParseBody();
  }

  // Parses what has arrived; then the handler runs, or more is booked and
  // read.
  void ParseBody() {
    error_code ec;
    try {
      while (buffer_.size() > 0 && !parser_->is_done()) {
        const size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec || used == 0) break;
      }
    } catch (const std::length_error&) {
      // The field store throws on a trailer field over 64 KiB.
      return RefuseTrailer();
    }
    if (ec == bhttp::error::body_limit) {
      ex_->req.bodyTooLarge = true;
      Dispatch();
      return;
    }
    if (ec && ec != bhttp::error::need_more) {
      DisarmTimer();
      EndBody();
      WriteEarly(EarlyError("400 Bad Request"));
      return;
    }
    if (parser_->is_done()) {
      ex_->req.body = std::move(parser_->get().body());
      Dispatch();
      return;
    }
    if (!BookBodyAhead()) {
      return BodyRefused([](Session& s) {
        s.SetBodyDeadline();
        s.ReadBody();
      });
    }
    SetBodyDeadline();
    ReadBody();
  }

  // --- running handlers -------------------------------------------------------

  void Dispatch() {
    DisarmTimer();
    parser_.reset();
    Request& r = ex_->req;
    if (r.bodyTooLarge) closeAfter_ = true;  // the rest of the body was never read
    phase_ = Phase::kRunning;
    if (ex_->runInline) {
      // Answered from memory at once: nothing to cancel, so no context of
      // its own (made later should it park).
      if (!remoteCtx_) remoteCtx_ = srv_->opts.baseContext.WithValue(kRemoteAddressContextKey, boundedIp_);
      r.ctx = *remoteCtx_;
      auto ex = ex_;
      OnReply(RunGuarded([&] { return srv_->opts.handler(ex->req); }, *ex));
      return;
    }
    OwnContext();
    KeyClient();
    auto ex = ex_;
    if (!Submit([ex, h = srv_->opts.handler] { return h(ex->req); }, Turn::kHandler)) {
      if (srv_->queueFull.Reached()) {
        Logf("http: worker queue limit reached ({} waiting); answering 503", srv_->opts.maxQueued);
      }
      WriteResponse(Busy("too many queued requests", "1"));
      return;
    }
    if (!r.bodyTooLarge && buffer_.size() == 0) Peek();
  }

  // The exchange's turn on the pool, taken once.
  void KeyClient() {
    if (ex_->keyed || !srv_->opts.clientKey) return;
    ex_->keyed = true;
    try {
      ex_->clientKey = CompactKey(srv_->opts.clientKey(ex_->req));
    } catch (const std::exception& e) {
      Logf("http: client key for {}: {}", ex_->req.rawPath, e.what());
    }
  }

  // The exchange's cancellable context: the server cancels it when the
  // client goes, the base context ends or the exchange finishes.
  void OwnContext() {
    if (ex_->ownCtx) return;
    ex_->ownCtx = true;
    ex_->ctx = srv_->opts.baseContext.WithCancel();
    ex_->req.ctx = ex_->ctx.WithValue(kRemoteAddressContextKey, boundedIp_);
  }

  // Runs a handler or continuation; an exception becomes nullopt (a 500).
  template <class Fn>
  static std::optional<Reply> RunGuarded(Fn&& fn, const Exchange& ex) {
    try {
      return std::optional<Reply>(fn());
    } catch (const std::exception& e) {
      Logf("http: panic serving {}: {}", ex.req.RemoteAddr(), e.what());
    } catch (...) {
      Logf("http: panic serving {}: unknown exception", ex.req.RemoteAddr());
    }
    return std::nullopt;
  }

  // A callback for other threads (context cancel, wake): posts onto this
  // connection's thread, for the exchange it was made for. It keeps the
  // server's state alive, not the connection.
  template <class F>
  std::function<void()> Poster(F f, uint64_t park_gen) {
    std::weak_ptr<Server::Impl> srv = srv_->weak_from_this();
    std::weak_ptr<Session> weak = this->weak_from_this();
    IoExecutor exec = Sock().get_executor();
    uint64_t seq = exSeq_;
    return [srv, weak, exec, seq, park_gen, f] {
      auto keep = srv.lock();
      if (!keep) return;
      asio::post(exec, [weak, seq, park_gen, f] {
        auto s = weak.lock();
        if (!s || s->exSeq_ != seq || !s->ex_) return;
        f(*s, park_gen);
      });
    };
  }

  // How a task joins the pool: a handler may be refused when the queue is
  // full; a continuation never is (each must run once), and a woken one
  // goes ahead of waiting handlers.
  enum class Turn { kHandler, kContinuation, kWoken };

  // False when a handler was refused (and dropped).
  template <class Fn>
  bool Submit(Fn fn, Turn turn) {
    auto self = this->shared_from_this();
    auto ex = ex_;
    std::function<void()> task = [self, ex, fn = std::optional<Fn>(std::move(fn))]() mutable {
      std::optional<Reply> reply = RunGuarded(*fn, *ex);
      fn.reset();  // captured state (the continuation) dies on the worker
      asio::post(self->stream_.get_executor(), [self, ex, reply = std::move(reply)]() mutable {
        if (self->ex_ != ex) return;
        self->OnReply(std::move(reply));
      });
    };
    if (turn == Turn::kWoken) {
      srv_->pool.SubmitFirst(ex->clientKey, std::move(task));
      return true;
    }
    if (turn == Turn::kContinuation) {
      srv_->pool.Submit(ex->clientKey, std::move(task));
      return true;
    }
    if (!srv_->pool.TrySubmit(ex->clientKey, task)) return false;
    if (srv_->queueFull.On() && srv_->queueFull.Cleared(srv_->pool.Queued(), srv_->opts.maxQueued)) {
      Logf("http: worker queue back under the limit ({} waiting)", srv_->pool.Queued());
    }
    return true;
  }

  void OnReply(std::optional<Reply> reply) {
    if (ex_->parkRefused) {
      // The continuation has run (and let its waiter go); the client is
      // told to come back.
      WriteResponse(Busy("too many parked requests", "5"));
      return;
    }
    if (!reply) {
      // The handler threw.
      if (ex_->streaming || OutputDead()) {
        CloseSocket();
        FinishExchange();
        return;
      }
      closeAfter_ = true;
      WriteResponse(Response::Error(500, "Internal Server Error"));
      return;
    }
    Reply& r = *reply;
    switch (r.kind()) {
      case Reply::Kind::kResponse:
        if (ex_->streaming) return Fault("a response inside a stream", std::nullopt);
        WriteResponse(std::move(r.response()));
        return;
      case Reply::Kind::kPark: ParkNow(std::move(*r.park())); return;
      case Reply::Kind::kStream:
        if (ex_->streaming) return Fault("a second stream head", std::move(r.park()));
        StartStream(std::move(r.response()), std::move(r.data()), std::move(*r.park()));
        return;
      case Reply::Kind::kChunk:
        if (!ex_->streaming) return Fault("a chunk outside a stream", std::move(r.park()));
        WriteChunk(std::move(r.data()), std::move(*r.park()));
        return;
      case Reply::Kind::kEnd:
        if (!ex_->streaming) return Fault("a stream end outside a stream", std::nullopt);
        WriteEnd(std::move(r.data()));
        return;
    }
  }

  // A reply that breaks the rules: the connection closes; a park it carried
  // still gets its one continuation run (with kCanceled).
  void Fault(std::string_view what, std::optional<Park> park) {
    Logf("http: invalid reply serving {}: {}", ex_->req.RemoteAddr(), what);
    CloseSocket();
    if (park) {
      ParkNow(std::move(*park));
    } else {
      FinishExchange();
    }
  }

  // --- parking ---------------------------------------------------------------

  void ParkNow(Park p) {
    if (!p.then) {
      Logf("http: invalid reply serving {}: a park without continuation", ex_->req.RemoteAddr());
      CloseSocket();
      FinishExchange();
      return;
    }
    if (ex_->canceledSeen) {
      Logf("http: invalid reply serving {}: a park after cancellation", ex_->req.RemoteAddr());
      CloseSocket();
      FinishExchange();
      return;
    }
    OwnContext();
    // A stream's head is out already: only the first park of a plain answer
    // can still be refused.
    if (!ex_->streaming && srv_->parked.load(std::memory_order_relaxed) >= srv_->opts.maxParked) {
      if (srv_->parkedFull.Reached()) {
        Logf("http: parked request limit reached ({} parked); answering 503", srv_->opts.maxParked);
      }
      const bool* answers = ex_->req.ctx.Value<bool>(kAnswerRefusedParkContextKey);
      ex_->parkRefused = !(answers && *answers);
      ex_->canceledSeen = true;
      if (ex_->parkRefused) ex_->ctx.Cancel();
      Submit([ex = ex_, then = std::move(p.then)] { return then(ex->req, WakeReason::kCanceled); },
             Turn::kContinuation);
      return;
    }
    // Parked requests must stay small: a continuation captured what it needs
    // of the head and body, whose share of the budget goes with it.
    ReleaseHead(ex_->req);
    ex_->body.reset();
    out_.reset();
    // A plain connection's watch holds no buffer (see Peek); a TLS read
    // still uses it.
    if (!kTls && buffer_.size() == 0) buffer_.shrink_to_fit();

    phase_ = Phase::kParked;
    srv_->parked.fetch_add(1);
    uint64_t gen = ++ex_->parkGen;
    SteadyTime deadline = p.deadline;
    ex_->then = std::move(p.then);
    // The base context is asked too: its end reaches parked requests
    // through one registration of the server's (PostCancel), which may have
    // run before this park.
    if (ex_->ctx.Done() || srv_->opts.baseContext.Done()) {
      ex_->ctx.Cancel();
      Resume(gen, WakeReason::kCanceled);
      return;
    }
    if (p.watch) {
      // May call back at once (a wake already pending); the call is posted,
      // so it lands after this park is set up.
      ex_->watch = p.watch(Poster([](Session& s, uint64_t g) { s.Resume(g, WakeReason::kWoken); }, gen));
    }
    // A deadline on the context (base context with a deadline) ends the
    // wait as cancellation; no callback tells us, so the timer covers it.
    if (auto cd = ex_->ctx.Deadline(); cd && *cd < deadline) deadline = *cd;
    SetDeadline(deadline, OnDeadline::kResumePark);
  }

  // What a parked request no longer holds: its target, header fields and
  // body. Method, peer address, context and preset answer fields stay.
  static void ReleaseHead(Request& r) {
    for (std::string* text : {&r.target, &r.path, &r.rawPath, &r.rawQuery, &r.body}) std::string().swap(*text);
    r.headers = Headers();
  }

  void OnCtxCanceled() {
    if (phase_ != Phase::kParked || !ex_) return;
    ex_->ctx.Cancel();  // the base's cancel may not have reached it yet
    Resume(ex_->parkGen, WakeReason::kCanceled);
  }

  void Resume(uint64_t gen, WakeReason reason) {
    if (phase_ != Phase::kParked || !ex_ || ex_->parkGen != gen) return;
    ++ex_->parkGen;  // later wakes and timers for this park are stale
    DisarmTimer();
    Continuation then = std::move(ex_->then);
    ex_->then = nullptr;
    ex_->watch.reset();
    size_t left = srv_->parked.fetch_sub(1) - 1;
    if (srv_->parkedFull.Cleared(left, srv_->opts.maxParked)) {
      Logf("http: parked requests back under the limit ({} parked)", left);
    }
    phase_ = Phase::kRunning;
    if (reason == WakeReason::kCanceled) ex_->canceledSeen = true;
    auto ex = ex_;
    Submit([ex, then = std::move(then), reason] { return then(ex->req, reason); },
           reason == WakeReason::kWoken ? Turn::kWoken : Turn::kContinuation);
  }

  // --- writing -----------------------------------------------------------------

  bool KeepAlive() const { return ex_->keepAlive && !closeAfter_ && !srv_->stopping.load(); }

  // Writes the head, then the body (an answer's body, moved here unchanged).
  template <class Next>
  void Write(Next next) {
    phase_ = Phase::kWriting;
    SetDeadline(Now() + srv_->opts.writeTimeout);
    Output& o = Out();
    std::array<asio::const_buffer, 2> bufs{asio::buffer(o.head), asio::buffer(o.body)};
    asio::async_write(stream_, bufs,
                      [self = this->shared_from_this(), next = std::move(next)](error_code ec, size_t) mutable {
                        self->DisarmTimer();
                        if (self->out_) {
                          // Assigning an empty string would keep the capacity.
                          std::string().swap(self->out_->body);
                          self->out_->hold.reset();
                        }
                        if (ec) self->CloseSocket();
                        next();
                      });
  }

  void WriteEarly(std::string text) {
    closeAfter_ = true;
    Out().head = std::move(text);
    Write([this] { Linger(); });
  }

  void WriteResponse(Response resp) {
    if (OutputDead()) {
      FinishExchange();
      return;
    }
    bool keep = KeepAlive() && !HasToken(resp.headers.Get("Connection"), "close");
    if (!keep) closeAfter_ = true;
    Out().head = Serialize(resp, ex_->req.responseHeaders, keep, ex_->version, BodyMode::kFixed, false);
    if (SendsBody(resp, ex_->headOnly)) Out().body = std::move(resp.body);
    Out().hold = std::move(resp.hold);
    Write([this] { FinishExchange(); });
  }

  void StartStream(Response head, std::string data, Park p) {
    ex_->streaming = true;
    if (OutputDead()) {
      ParkNow(std::move(p));
      return;
    }
    ex_->chunked = ex_->version >= 11 && BodyAllowed(head.status) && !ex_->headOnly;
    bool keep = KeepAlive() && ex_->chunked && !HasToken(head.headers.Get("Connection"), "close");
    if (!keep) closeAfter_ = true;
    Out().head = Serialize(head, ex_->req.responseHeaders, keep, ex_->version, BodyMode::kStream, ex_->chunked);
    if (!ex_->headOnly) AppendChunk(Out().head, data, ex_->chunked);
    Write([this, p = std::move(p)]() mutable { ParkNow(std::move(p)); });
  }

  void WriteChunk(std::string data, Park p) {
    if (OutputDead() || ex_->headOnly || data.empty()) {
      ParkNow(std::move(p));
      return;
    }
    Out().head.clear();
    AppendChunk(Out().head, data, ex_->chunked);
    Write([this, p = std::move(p)]() mutable { ParkNow(std::move(p)); });
  }

  void WriteEnd(std::string data) {
    if (OutputDead() || ex_->headOnly) {
      FinishExchange();
      return;
    }
    std::string& h = Out().head;
    h.clear();
    AppendChunk(h, data, ex_->chunked);
    if (ex_->chunked) h.append("0\r\n\r\n");
    if (h.empty()) {
      FinishExchange();
      return;
    }
    Write([this] { FinishExchange(); });
  }

  void FinishExchange() {
    if (ex_) {
      // The request context ends with its exchange.
      if (ex_->ownCtx) {
        ex_->ctx.Cancel();
      }
      ex_.reset();
    }
    ++exSeq_;
    if (out_) {
      out_->head.clear();
      if (out_->head.capacity() > 64 * 1024) out_->head.shrink_to_fit();
    }
    if (closed_) return;
    if (closeAfter_ || srv_->stopping.load()) {
      Linger();
      return;
    }
    WaitRequest();
  }

  // Half-close, then drain briefly so the client reads our last answer
  // instead of a reset.
  void Linger() {
    phase_ = Phase::kLinger;
    if (closed_) return;
    error_code ec;
    Sock().shutdown(Socket::shutdown_send, ec);
    if (ec) {
      CloseSocket();
      return;
    }
    SetDeadline(Now() + kLinger);
    if (!reading_) {
      buffer_.consume(buffer_.size());
      Peek();
    }
  }

  Server::Impl* srv_;
  Stream stream_;
  Timer timer_;
  uint64_t timerGen_ = 0;
  SteadyTime armedAt_;   // when the pending wait is due (timer_armed_)
  SteadyTime deadline_;  // what the current phase must end by (deadline_set_)
  bool timerArmed_ = false;
  bool deadlineSet_ = false;
  OnDeadline onDeadline_ = OnDeadline::kClose;
  // The base context with the remote address, made for the connection's
  // first inline request; the later ones run in it too.
  std::optional<Context> remoteCtx_;
  std::string ip_;
  std::string boundedIp_;  // ip_, or empty when per-address bounds do not apply to it
  uint16_t port_;
  beast::flat_buffer buffer_;
  std::unique_ptr<bhttp::request_parser<bhttp::string_body>> parser_;  // while reading a request
  std::shared_ptr<Exchange> ex_;
  uint64_t exSeq_ = 0;
  // What is being written; made on the first write, dropped when parking.
  struct Output {
    std::string head;
    std::string body;
    std::shared_ptr<const void> hold;  // what the answer being written keeps
  };
  Output& Out() {
    if (!out_) out_ = std::make_unique<Output>();
    return *out_;
  }
  std::unique_ptr<Output> out_;
  Phase phase_ = Phase::kWaitRequest;
  std::optional<SteadyTime> headerDeadline_;
  size_t headerScan_ = 0;   // bytes of buffer_ looked at for the header's end
  size_t headerLine_ = 0;   // start of the header line being read
  size_t headerFirst_ = 0;  // start of the request line
  size_t drained_ = 0;
  bool firstRequest_ = true;
  bool reading_ = false;
  bool closed_ = false;
  bool closeAfter_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Server

Status Server::Impl::Start(Listener l) {
  std::lock_guard lk(mu);
  if (stopping.load()) return Fail(ErrServerClosed);
  if (started) return Fail("http: server already started");
  if (!l.Valid()) return Fail("http: invalid listener");
  if (!opts.handler) return Fail("http: no handler");
  if (!opts.tlsCertFile.empty() || !opts.tlsKeyFile.empty()) {
    auto cert = ReadFile(opts.tlsCertFile);
    if (!cert) return Fail(cert.error());
    auto key = ReadFile(opts.tlsKeyFile);
    if (!key) return Fail(key.error());
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // Idle and parked TLS connections give their record buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
    error_code ec;
    ERR_clear_error();
    ctx->use_certificate_chain(asio::buffer(*cert), ec);
    if (ec) return Failf("tls: failed to load certificate: {}", SslErrorText());
    ctx->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
    if (ec) return Failf("tls: failed to load private key: {}", SslErrorText());
    if (SSL_CTX_check_private_key(native) != 1) return Fail("tls: private key does not match public key");
    ssl = std::move(ctx);
  }

  size_t n = opts.ioThreads ? opts.ioThreads : UsableCpus();
  for (size_t i = 0; i < n; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*ios.back()));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  acceptor = std::make_unique<tcp::acceptor>(*ios[0]);
  acceptRetry = std::make_unique<asio::steady_timer>(*ios[0]);
  error_code ec;
  acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), l.fd(), ec);
  if (ec) {
    acceptor.reset();
    acceptRetry.reset();
    guards.clear();
    ios.clear();
    return Failf("http: listener: {}", ec.message());
  }
  l.Release();
  started = true;
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([io = ios[i].get()] {
      pthread_setname_np(pthread_self(), "qel-io");
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          Logf("http: I/O thread: {}", e.what());
        }
      }
    });
  }
  asio::post(*ios[0], [this] { DoAccept(); });
  return Ok();
}

void Server::Impl::DoAccept() {
  if (stopping.load() || !acceptor || !acceptor->is_open()) return;
  auto& io = *ios[nextIo++ % ios.size()];
  acceptor->async_accept(io, [this](error_code ec, Socket sock) { OnAccept(ec, std::move(sock)); });
}

void Server::Impl::OnAccept(error_code ec, Socket sock) {
  if (ec == asio::error::operation_aborted || stopping.load()) return;
  if (ec) {
    RetryAccept(ec);
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  if (StartSession(std::move(sock))) DoAccept();
}

void Server::Impl::RetryAccept(error_code ec) {
  // Out of descriptors and the like: back off and try again.
  acceptBackoff = acceptBackoff.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(acceptBackoff * 2, std::chrono::milliseconds(1000));
  Logf("http: Accept error: {}; retrying in {}ms", ec.message(), acceptBackoff.count());
  acceptRetry->expires_after(acceptBackoff);
  acceptRetry->async_wait([this](error_code e) {
    if (!e) DoAccept();
  });
}

bool Server::Impl::StartSession(Socket sock) {
  error_code ep_ec;
  auto ep = sock.remote_endpoint(ep_ec);
  if (ep_ec) return true;
  SetSocketOptions(sock);
  std::string ip = CanonicalIp(ep.address());
  if (OverAddressLimit(ip)) {
    // One address must not hold every connection; the others' room stays
    // theirs.
    sock.close(ep_ec);
    return true;
  }
  auto exec = sock.get_executor();
  auto [session, start] = NewSession(std::move(sock), std::move(ip), ep.port());
  Admission admitted = Admit(session);
  if (admitted.ok) asio::post(exec, std::move(start));
  if (admitted.evicting) {
    admitted.victim->PostCloseIfIdle(admitted.idleAt);
    admitted.victim.reset();
    return true;
  }
  admitted.victim.reset();
  if (admitted.open >= opts.maxConnections) {
    if (admitted.reached) Logf("http: connection limit reached ({} open); accepting paused", admitted.open);
    return false;
  }
  return true;
}

void Server::Impl::SetSocketOptions(Socket& sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // Keep-alive probes find clients that vanished without a word (parked
  // long-polls would otherwise hold them until their deadline).
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 15;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

bool Server::Impl::OverAddressLimit(const std::string& ip) {
  if (opts.perAddressUnlimited(ip)) return false;
  std::lock_guard lk(mu);
  auto it = perAddress.find(ip);
  return it != perAddress.end() && it->second >= opts.maxConnectionsPerAddress;
}

std::pair<std::shared_ptr<SessionBase>, std::function<void()>> Server::Impl::NewSession(Socket sock, std::string ip,
                                                                                        uint16_t port) {
  if (ssl) {
    auto s = std::make_shared<Session<asio::ssl::stream<Socket>>>(
        this, asio::ssl::stream<Socket>(std::move(sock), *ssl), std::move(ip), port);
    return {s, [s] { s->Start(); }};
  }
  auto s = std::make_shared<Session<Socket>>(this, std::move(sock), std::move(ip), port);
  return {s, [s] { s->Start(); }};
}

Server::Impl::Admission Server::Impl::Admit(const std::shared_ptr<SessionBase>& session) {
  Admission a;
  std::lock_guard lk(mu);
  a.ok = !stopping.load();
  // Registered even when refused: the destructor unregisters.
  sessions.insert(session.get());
  ++perAddress[session->peerIp];
  a.open = sessions.size();
  if (a.open >= opts.maxConnections) {
    // A connection idling between requests gives its place up before
    // new clients are left waiting in the backlog.
    SessionBase* oldest = nullptr;
    for (auto* s : sessions) {
      int64_t since = s->idleSince.load();
      if (since > 0 && (!oldest || since < a.idleAt)) {
        oldest = s;
        a.idleAt = since;
      }
    }
    if (oldest) a.victim = oldest->Lock();
    // Marked, so that the next accept picks another; a request that
    // begins meanwhile clears the mark and keeps its connection.
    if (a.victim && a.victim->idleSince.compare_exchange_strong(a.idleAt, -a.idleAt)) {
      a.idleAt = -a.idleAt;
      a.evicting = true;
    }
  }
  // Full: the next connections wait in the kernel's backlog until a
  // close makes room (Unregister accepts again).
  acceptPaused = a.open >= opts.maxConnections && !a.evicting;
  if (acceptPaused) a.reached = connectionsFull.Reached();
  return a;
}

void Server::Impl::BeginStop() {
  {
    std::lock_guard lk(mu);
    stopping.store(true);
    cv.notify_all();
  }
  if (!ios.empty()) {
    asio::post(*ios[0], [this] {
      error_code ec;
      if (acceptor) acceptor->close(ec);
      if (acceptRetry) acceptRetry->cancel();
    });
  }
}

void Server::Impl::StopThreads() {
  CancelRegistration canceled;
  {
    std::lock_guard lk(mu);
    if (threadsJoined) return;
    threadsJoined = true;
    canceled = std::move(baseCanceled);
  }
  canceled.Reset();
  guards.clear();
  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  pool.Shutdown();
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() {
  Close();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->sessions.empty(); });
  }
  impl_->StopThreads();
  // The I/O contexts die with the last reference to Impl: a wake or cancel
  // callback on another thread may still be posting into them.
}

Status Server::Start(Listener listener) {
  QEL_CHECK(impl_->Start(std::move(listener)));
  // One registration for the server rather than one per request. Made
  // outside the lock (an ended context runs the callback at once, and the
  // callback takes the lock), kept under it: a shutdown on another thread
  // may already have stopped the server, and then it is dropped.
  auto reg = impl_->opts.baseContext.OnCancel([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) {
      for (auto& s : impl->LiveSessions()) s->PostCancel();
    }
  });
  std::lock_guard lk(impl_->mu);
  if (!impl_->threadsJoined) impl_->baseCanceled = std::move(reg);
  return Ok();
}

Status Server::Serve(Listener listener) {
  QEL_CHECK(Start(std::move(listener)));
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->stopping.load(); });
  return Fail(ErrServerClosed);
}

Status Server::Shutdown(const Context& ctx) {
  impl_->BeginStop();
  for (auto& s : impl_->LiveSessions()) s->PostShutdown();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto reg = ctx.OnCancel([ended, impl = impl_] {
    std::lock_guard lk(impl->mu);
    ended->store(true);
    impl->cv.notify_all();
  });
  {
    std::unique_lock lk(impl_->mu);
    auto done = [&] { return impl_->sessions.empty() || ended->load() || ctx.Done(); };
    if (auto dl = ctx.Deadline()) {
      impl_->cv.wait_until(lk, *dl, done);
    } else {
      impl_->cv.wait(lk, done);
    }
    if (!impl_->sessions.empty()) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(ErrDeadlineExceeded);
    }
  }
  reg.Reset();
  impl_->StopThreads();
  return Ok();
}

void Server::Close() {
  impl_->BeginStop();
  for (auto& s : impl_->LiveSessions()) s->PostClose();
}

size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

size_t Server::ParkedRequests() const { return impl_->parked.load(); }

size_t Server::IdleConnections() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [](auto* s) { return s->idleSince.load() > 0; }));
}

size_t Server::BufferedBodyBytes() const { return impl_->bodies->Booked(); }

const WorkerPool& Server::Pool() const { return impl_->pool; }

}  // namespace qel::base::http
