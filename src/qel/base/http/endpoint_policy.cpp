/*
 * Decides which endpoint URLs and addresses may be connected to, and builds HTTP clients that keep
 * to that decision. NormalizeAndValidate reduces a URL to its origin and has ResolveAllowedIPs
 * look up the host, which puts the addresses found through ValidateIP. NewHTTPClient gives a copy
 * of the policy to the client's resolver and connect hooks, so the rules are applied again for
 * requests and dials. A policy without a resolver of its own shares one process-wide thread pool
 * for lookups, whose callers stop waiting when their context ends.
 */
#include "qel/base/http/endpoint_policy.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "qel/base/text.hpp"
#include "qel/base/url.hpp"

namespace qel::base::http {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr std::chrono::milliseconds kDefaultClientTimeout{10'000};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL reader keeps the host as written; escapes in a host stand for the
// bytes they encode (a non-ASCII name, or "%25" before an IPv6 zone).
std::string UnescapeHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (size_t i = 0; i < host.size(); ++i) {
    // A "%" without two hex digits after it is kept as written. Decoded bytes are not read again:
    // "%2525" gives "%25", not "%".
    if (host[i] == '%' && i + 2 < host.size() && HexVal(host[i + 1]) >= 0 && HexVal(host[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexVal(host[i + 1]) * 16 + HexVal(host[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(host[i]);
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  // A lone ":" passes as well; SplitHostPort then reports a port that is present but empty.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Host and port text of an authority host ("name:443", "[::1]:8980").
struct HostPort {
  std::string host;
  std::optional<std::string> port;  // absent, or the digits after ":" (may be empty)
};

HostPort SplitHostPort(std::string_view hostport) {
  HostPort out;
  std::string_view host = hostport;
  size_t colon = host.rfind(':');
  // A colon inside "[...]" is never taken: what follows it holds the "]".
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    out.port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out.host = std::string(host);
  return out;
}

// Step 6 of normalisation: the URL's host without port and brackets,
// trimmed and lowered.
std::string HostnameOf(const base::URLParts& u, std::optional<std::string>* port) {
  // Escapes go first, so that the split sees the real characters: "[FE80::1%25eth0]:8980" gives
  // the host "fe80::1%eth0" and the port "8980".
  HostPort hp = SplitHostPort(UnescapeHost(u.host));
  if (port) *port = hp.port;
  return base::ToLowerASCII(base::TrimSpace(hp.host));
}

bool InV4(const IPAddr& ip, std::array<uint8_t, 4> net, int bits) {
  for (int i = 0; i < 4 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[12 + i] & mask) != (net[static_cast<size_t>(i)] & mask)) return false;
  }
  return true;
}

// The same test from the first byte on. Fc00 with 7 bits is masked with 0xfe and so covers first
// bytes 0xfc and 0xfd.
bool InV6(const IPAddr& ip, std::array<uint8_t, 16> net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[static_cast<size_t>(i)] & mask) != (net[static_cast<size_t>(i)] & mask)) return false;
  }
  return true;
}

struct V4Net {
  std::array<uint8_t, 4> net;
  int bits;
};
struct V6Net {
  std::array<uint8_t, 16> net;
  int bits;
};

// The reserved ranges beyond the named classes, in the order they are tested.
constexpr V4Net kReservedV4[] = {
    {{0, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10},   {{192, 0, 0, 0}, 24},   {{192, 0, 2, 0}, 24},
    {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24}, {{240, 0, 0, 0}, 4},
};
// Array elements left out are zero, so an entry needs only its leading bytes.
constexpr V6Net kReservedV6[] = {
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0xfe, 0xc0}, 10},
    {{0xff, 0x00}, 8},
};

Error Rejected(const Error& refusal) {
  // The policy's identity as the cause, the refusal as text after it. A
  // lookup that ended with the context keeps that identity too.
  return Error::Wrapped(fmt::format("{}: {}", ErrEndpointAddressRejected.text, refusal.Text()),
                        Error::Join({Error(ErrEndpointAddressRejected), refusal}));
}

// Writes "GET" as "Get" for the front of an error text.
std::string OpName(std::string_view method) {
  std::string op = base::ToLowerASCII(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// Lookups run on a fixed set of threads with a bounded queue: a burst of
// names (a peer list, a flood of hints) can neither grow threads without limit
// nor queue work without limit. getaddrinfo cannot be interrupted, so a
// caller whose context ends only stops waiting; a lookup that has not
// started by then is dropped.
class PooledResolver final : public IPResolver {
 public:
  PooledResolver(IPLookupFn lookup, int threads, size_t queued) : lookup_(std::move(lookup)), queued_(queued) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  // Joining waits for lookups already running to return, so destruction can take as long as the
  // slowest of them.
  ~PooledResolver() override {
    {
      std::lock_guard lk(mu_);
      // Set under mu_: a worker that has just found nothing to do could otherwise miss the wake-up
      // before it sleeps, and join would hang.
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  Result<std::vector<IPAddr>> LookupIPAddr(const Context& ctx, const std::string& host) const override {
    if (auto err = ctx.Err()) return Fail(*err);
    // The job is shared by this caller, the queue and a worker, so the caller can leave while a
    // lookup is still writing to it.
    auto job = std::make_shared<Job>();
    job->host = host;
    {
      std::lock_guard lk(mu_);
      // Refuses at once instead of waiting for room. Jobs a worker has taken no longer count, so
      // up to queued_ jobs wait besides one running on each thread.
      if (queue_.size() >= queued_) return base::Failf("lookup {}: too many name lookups in progress", host);
      queue_.push_back(job);
    }
    cv_.notify_one();
    std::weak_ptr<Job> weak = job;
    // The callback only wakes the loop below, which asks the context itself. Taking j->mu keeps
    // the wake-up from falling between that question and the wait. The weak pointer keeps a late
    // callback from holding the job alive.
    base::CancelRegistration reg = ctx.OnCancel([weak] {
      if (auto j = weak.lock()) {
        std::lock_guard lk(j->mu);
        j->cv.notify_all();
      }
    });
    std::unique_lock lk(job->mu);
    // done is tested before the context, so a finished result is returned even when the context
    // has ended meanwhile.
    while (!job->done) {
      if (auto err = ctx.Err()) {
        // Covers a job that a worker has taken from the queue but not begun: Work reads the flag
        // under the same mutex and skips it. A lookup already running goes on, and its result goes
        // away with the job.
        job->abandoned = true;
        // Work and this method take mu_ and a job's mutex one after the other, never together;
        // keeping to that rules out a deadlock between them.
        lk.unlock();
        // Not yet started: it gives its place in the queue back.
        std::lock_guard q(mu_);
        // Does nothing when a worker has already taken the job.
        std::erase(queue_, job);
        return Fail(*err);
      }
      if (auto d = ctx.Deadline()) {
        // Waking at the deadline decides nothing by itself; the loop asks the context again and
        // waits on if it has not ended.
        job->cv.wait_until(lk, *d);
      } else {
        job->cv.wait(lk);
      }
    }
    return job->result;
  }

 private:
  // mu guards done, abandoned and result. host is set before the job is queued and only read
  // afterwards.
  struct Job {
    std::string host;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    Result<std::vector<IPAddr>> result = std::vector<IPAddr>{};
  };

  void Work() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        // Tested before the queue is looked at, so a stopping pool starts no further lookups.
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        std::lock_guard lk(job->mu);
        if (job->abandoned) continue;  // its caller has stopped waiting
      }
      // Runs with no lock held, so callers can queue jobs or give up meanwhile. Several workers
      // may be in lookup_ at once, so the function passed in must allow concurrent calls.
      auto r = lookup_(job->host);
      std::lock_guard lk(job->mu);
      job->result = std::move(r);
      job->done = true;
      job->cv.notify_all();
    }
  }

  IPLookupFn lookup_;
  const size_t queued_;
  mutable std::mutex mu_;  // guards queue_ and stopping_
  mutable std::condition_variable cv_;
  mutable std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// getaddrinfo for IPv4 and IPv6, each address once.
struct SystemLookup {
  static Result<std::vector<IPAddr>> Lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = 0;  // IPv4 and IPv6
    // Without a socket type getaddrinfo lists an address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      if (rc == EAI_NONAME || rc == EAI_NODATA) return base::Failf("lookup {}: no such host", host);
      // For this code the reason is in errno, not in the value returned.
      if (rc == EAI_SYSTEM) return base::Failf("lookup {}: {}", host, std::strerror(errno));
      return base::Failf("lookup {}: {}", host, ::gai_strerror(rc));
    }
    std::vector<IPAddr> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      IPAddr ip;
      if (ai->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin());
        std::memcpy(ip.bytes.data() + 12, &sin->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
        // An IPv6 scope is kept as the interface's name, or as its number when no name is found.
        if (sin6->sin6_scope_id != 0) {
          char name[IF_NAMESIZE] = {};
          ip.zone =
              ::if_indextoname(sin6->sin6_scope_id, name) ? std::string(name) : std::to_string(sin6->sin6_scope_id);
        }
      } else {
        continue;
      }
      ip.valid = true;
      // Keeps the order getaddrinfo gave and drops repeats.
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
    }
    ::freeaddrinfo(res);
    return out;
  }
};

}  // namespace

// ---- IPAddr ----

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. It takes neither zones nor
  // short forms such as "127.1"; ResolveAllowedIPs passes those to the resolver as names and
  // judges the addresses that come back.
  std::string s(text);
  IPAddr ip;
  unsigned char buf[16] = {};
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), ip.bytes.begin());
    std::memcpy(ip.bytes.data() + 12, buf, 4);
  } else if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::memcpy(ip.bytes.data(), buf, 16);
  } else {
    return std::nullopt;
  }
  ip.valid = true;
  return ip;
}

bool IPAddr::Is4() const { return valid && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin()); }

bool IPAddr::IsLoopback() const {
  if (!valid) return false;
  if (Is4()) return bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kV6Loopback;
}

bool IPAddr::IsUnspecified() const {
  if (!valid) return false;
  if (Is4()) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  return bytes == std::array<uint8_t, 16>{};
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (!valid) return false;
  if (Is4()) return bytes[12] == 169 && bytes[13] == 254;
  // The top ten bits decide: 0xfe followed by a byte from 0x80 to 0xbf.
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

std::string IPAddr::String() const {
  if (!valid) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  std::string out(text);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::shared_ptr<const IPResolver> NewPooledIPResolver(IPLookupFn lookup, int threads, size_t queued) {
  // With no thread at all, queued lookups would never be run, so there is at least one.
  return std::make_shared<const PooledResolver>(std::move(lookup), std::max(threads, 1), queued);
}

std::shared_ptr<const IPResolver> SystemIPResolver() {
  // Never destroyed: a worker may sit in getaddrinfo when the process exits.
  static const auto* resolver = new std::shared_ptr<const IPResolver>(
      NewPooledIPResolver(SystemLookup::Lookup, kSystemLookupThreads, kSystemLookupQueue));
  return *resolver;
}

// ---- classification ----

bool IsPrivateOrReservedIP(const IPAddr& ip) {
  if (!ip.valid) return false;
  if (ip.Is4()) {
    if (InV4(ip, {0, 0, 0, 0}, 32)) return true;  // zero address
    if (InV4(ip, {10, 0, 0, 0}, 8) || InV4(ip, {172, 16, 0, 0}, 12) || InV4(ip, {192, 168, 0, 0}, 16)) return true;
    if (InV4(ip, {169, 254, 0, 0}, 16)) return true;                               // link-local
    if (InV4(ip, {224, 0, 0, 0}, 24) || InV4(ip, {224, 0, 0, 0}, 4)) return true;  // multicast
    for (const auto& r : kReservedV4) {
      if (InV4(ip, r.net, r.bits)) return true;
    }
    return false;
  }
  if (InV6(ip, {}, 128)) return true;                                  // zero address
  if (InV6(ip, {0xfc}, 7)) return true;                                // unique local
  if (InV6(ip, {0xfe, 0x80}, 10)) return true;                         // link-local
  if (InV6(ip, {0xff, 0x02}, 16) || InV6(ip, {0xff}, 8)) return true;  // multicast
  for (const auto& r : kReservedV6) {
    if (InV6(ip, r.net, r.bits)) return true;
  }
  return false;
}

namespace {
bool ReachesLoopback(const IPAddr& ip) { return ip.IsLoopback() || ip.IsUnspecified(); }
}  // namespace

bool AllLoopbackIPs(const std::vector<IPAddr>& ips) {
  // all_of is true for an empty list, so no addresses at all must be ruled out first.
  return !ips.empty() && std::all_of(ips.begin(), ips.end(), ReachesLoopback);
}

// ---- policy ----

Status EndpointPolicy::ValidateIP(const IPAddr& ip) const {
  if (!ip.valid) return Fail(Error("invalid endpoint IP"));
  // Loopback is judged first: the private test never sees it. The
  // unspecified addresses are connected to this host, so they are loopback.
  if (ReachesLoopback(ip)) {
    if (allowLoopback) return base::Ok();
    return Fail(Error("loopback endpoint IP is not allowed"));
  }
  if (ip.IsLinkLocalUnicast()) {
    if (allowLinkLocal) return base::Ok();
    return Fail(Error("link-local endpoint IP is not allowed"));
  }
  if (IsPrivateOrReservedIP(ip) && !allowPrivateNetworks) {
    return Fail(Error("private or reserved endpoint IP is not allowed"));
  }
  return base::Ok();
}

Result<std::vector<IPAddr>> EndpointPolicy::ResolveAllowedIPs(const Context& ctx, const std::string& host) const {
  // A literal address needs no lookup but meets the same rules.
  if (auto literal = IPAddr::Parse(host)) {
    QEL_CHECK(ValidateIP(*literal));
    return std::vector<IPAddr>{*literal};
  }
  // The shared pointer SystemIPResolver returns is gone after this line; the reference stays valid
  // because the static pointer in that function keeps the resolver alive.
  const IPResolver& chosen = resolver ? *resolver : *SystemIPResolver();
  auto addrs = chosen.LookupIPAddr(ctx, host);
  if (!addrs) return Fail(addrs.error().Wrap("resolve endpoint hostname"));
  if (addrs->empty()) return Fail(Error("endpoint hostname resolved to no addresses"));
  // One refused address refuses the whole name.
  for (const IPAddr& ip : *addrs) QEL_CHECK(ValidateIP(ip));
  return std::move(*addrs);
}

Result<std::string> EndpointPolicy::NormalizeAndValidate(const Context& ctx, std::string_view raw) const {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return Fail(Error("endpoint URL required"));
  auto parsed = base::ParseURL(trimmed);
  if (!parsed) return Fail(parsed.error().Wrap("parse endpoint URL"));
  const base::URLParts& u = *parsed;
  if (!u.opaque.empty() || u.hasUserinfo) return Fail(Error("endpoint URL must not use opaque form or userinfo"));
  const std::string& scheme = u.scheme;  // lowered by the reader
  if (scheme != "https" && scheme != "http") return Fail(Error("endpoint URL must use HTTP or HTTPS"));
  if (scheme == "http" && !allowHTTP) return Fail(Error("HTTP endpoints are disabled by policy"));
  if (!u.rawQuery.empty() || !u.fragment.empty() || (!u.path.empty() && u.path != "/")) {
    return Fail(Error("endpoint URL must be an origin without path, query, or fragment"));
  }

  std::optional<std::string> port;
  std::string host = HostnameOf(u, &port);
  if (host.empty()) return Fail(Error("endpoint hostname required"));
  // Tested on the unescaped host, so a name written with escapes such as "%C3%A9" is refused too.
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return Fail(Error("endpoint hostname must be ASCII"));
  }
  // "name:" with nothing after the colon counts as having no port.
  bool has_port = port && !port->empty();
  if (has_port) {
    // Text that is no readable number becomes 0 and is refused by the range test.
    const uint64_t n = base::ParseUint64(*port).value_or(0);
    if (n < 1 || n > 65535) return Fail(Error("invalid endpoint port"));
    // Below 1024 only the scheme's own port passes: 443 is accepted with https and refused with
    // http, while 8080 passes with either.
    if (n < 1024 && !((scheme == "https" && n == 443) || (scheme == "http" && n == 80))) {
      return Fail(Error("endpoint uses a restricted system port"));
    }
  }

  // Only the verdict is used here. The origin keeps the name, and its addresses may differ later,
  // which is why clients resolve and check again.
  QEL_CHECK(ResolveAllowedIPs(ctx, host));

  std::string out = scheme + "://";
  if (host.find(':') != std::string::npos) {
    // An IPv6 zone is written "%25zone" in a URL, so the origin parses back.
    std::string escaped;
    for (char c : host) escaped += c == '%' ? std::string("%25") : std::string(1, c);
    out += "[" + escaped + "]";
  } else {
    out += host;
  }
  if (has_port && !((scheme == "https" && *port == "443") || (scheme == "http" && *port == "80"))) {
    out += ":" + *port;
  }
  return out;
}

Result<bool> EndpointPolicy::IsLoopbackEndpoint(const Context& ctx, std::string_view raw) const {
  auto parsed = base::ParseURL(raw);
  if (!parsed) return Fail(parsed.error().Wrap("parse endpoint URL"));
  std::string host = HostnameOf(*parsed, nullptr);
  if (host.empty()) return Fail(Error("endpoint hostname required"));
  // The policy's own rules come first: where loopback is not allowed, a loopback endpoint gives an
  // error, not true. A name with both loopback and other admitted addresses gives false.
  auto ips = QEL_TRY(ResolveAllowedIPs(ctx, host));
  return AllLoopbackIPs(ips);
}

PolicyHTTPClient EndpointPolicy::NewHTTPClient(std::chrono::milliseconds timeout) const {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultClientTimeout;
  // The hooks below hold copies, so the client does not depend on this object living on or staying
  // unchanged.
  EndpointPolicy policy = *this;
  base::http::ClientOptions opts;
  opts.timeout = timeout;
  opts.connectTimeout = timeout;
  opts.maxHeaderBytes = 65536;
  opts.maxConnsPerHost = 32;
  opts.maxIdlePerHost = 8;
  opts.idleLifetime = std::chrono::seconds(90);
  opts.expectContinueTimeout = std::chrono::milliseconds(1000);
  // A name is resolved again for every request and only admitted addresses
  // are handed to the transport...
  opts.resolver = [policy, timeout](const Context& ctx, const std::string& host) -> Result<std::vector<std::string>> {
    // The lookup runs before the transfer's own timer starts; the client's
    // timeout bounds it too.
    auto ips = policy.ResolveAllowedIPs(ctx.WithTimeout(timeout), host);
    // A failed lookup is reported as a rejection as well, with its own error kept as a further
    // cause.
    if (!ips) return Fail(Rejected(ips.error()));
    std::vector<std::string> out;
    out.reserve(ips->size());
    for (const IPAddr& ip : *ips) {
      // The dialler takes bare addresses; a zone cannot travel with one.
      IPAddr bare = ip;
      bare.zone.clear();
      out.push_back(bare.String());
    }
    return out;
  };
  // ...and every address actually dialled (IP literals included) passes the
  // same rules at the moment of connecting.
  opts.connectHook = [policy](const base::http::ConnectAttempt& attempt) -> Status {
    auto ip = IPAddr::Parse(attempt.address);
    // An address that cannot be parsed is refused, not let through.
    Status verdict = ip ? policy.ValidateIP(*ip) : Fail(Error("invalid endpoint IP"));
    if (!verdict) return Fail(Rejected(verdict.error()));
    return base::Ok();
  };
  return PolicyHTTPClient(std::move(policy), timeout, base::http::Client(std::move(opts)), nullptr);
}

PolicyHTTPClient EndpointPolicy::NewHTTPClientForTest(std::chrono::milliseconds timeout,
                                                      PolicyTestTransport transport) const {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultClientTimeout;
  // Having no client sends Do down its second path, where the connect hook plays no part and the
  // policy is applied to the resolved host alone.
  return PolicyHTTPClient(*this, timeout, std::nullopt, std::move(transport));
}

// ---- client ----

Result<base::http::ClientResponse> PolicyHTTPClient::Do(const Context& ctx,
                                                        const base::http::ClientRequest& request) const {
  // The real client applies the policy through the hooks set in NewHTTPClient, so nothing is
  // checked twice here.
  if (client_) return client_->Do(ctx, request);
  auto fail = [&](const Error& cause) {
    return Fail(Error::Wrapped(fmt::format("{} \"{}\": {}", OpName(request.method), request.url, cause.Text()), cause));
  };
  auto parsed = base::ParseURL(request.url);
  if (!parsed) return fail(parsed.error());
  std::string host = HostnameOf(*parsed, nullptr);
  if (host.empty()) return fail(Error("invalid URL: empty host"));
  auto ips = policy_.ResolveAllowedIPs(ctx, host);
  if (!ips) return fail(Rejected(ips.error()));
  // The transport gets the request unchanged; the addresses just resolved served only to decide
  // whether it may be called.
  return transport_(ctx, request);
}

void PolicyHTTPClient::CloseIdleConnections() const {
  if (client_) client_->CloseIdleConnections();
}

}  // namespace qel::base::http
