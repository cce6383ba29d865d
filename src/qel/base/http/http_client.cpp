#include "qel/base/http/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "qel/base/http/http_message.hpp"
#include "qel/base/text.hpp"

namespace qel::base::http {

namespace {

// Optional white space, and at the end the line break, around a header
// line or a part of one.
std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "GET" -> "Get", as the transport names the operation in its errors.
std::string OpName(std::string_view method) {
  std::string op = ToLowerASCII(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL (required with threads) curl no longer blocks
    // SIGPIPE around its writes, and a peer closing mid-write (TLS
    // included) would end the process. Left alone when someone installed a
    // handler of their own.
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
  });
}

// One easy handle with the multi handle that owns its connection cache. A
// private multi per handle lets a transfer wait in curl_multi_poll, which a
// cancelled context interrupts with curl_multi_wakeup.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::chrono::steady_clock::time_point idleSince;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

struct CurlSlist {
  curl_slist* list = nullptr;
  CurlSlist() = default;
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool Append(const std::string& s) {
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

struct ParsedURL {
  std::string scheme;
  std::string host;  // lowered, without brackets
  uint16_t port = 0;
};

Result<ParsedURL> ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Fail(Error("out of memory"));
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_u{u};
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Failf("invalid URL: {}", curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  ParsedURL p;
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return Fail(Error("invalid URL: missing scheme, host or port"));
  p.scheme = ToLowerASCII(*scheme);
  if (p.scheme != "http" && p.scheme != "https") return Failf("unsupported protocol scheme \"{}\"", p.scheme);
  std::string h = ToLowerASCII(*host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return Fail(Error("invalid URL: empty host"));
  p.host = std::move(h);
  int n = 0;
  for (char c : *port) {
    if (c < '0' || c > '9' || n > 65535) return Fail(Error("invalid URL: bad port"));
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return Fail(Error("invalid URL: bad port"));
  p.port = static_cast<uint16_t>(n);
  return p;
}

std::string BracketIfV6(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// State of one transfer, seen by curl's callbacks.
struct Transfer {
  const ClientOptions* opts = nullptr;
  const ClientRequest* req = nullptr;
  CURL* easy = nullptr;
  std::string host;
  uint16_t port = 0;
  size_t maxBody = 0;
  // Set at the first body byte, once the final status is known.
  bool limitChosen = false;
  bool cut = false;  // max_body cuts the body short instead of failing
  ClientResponse response;
  std::vector<ClientHeaders::Field> fields;
  size_t headerBytes = 0;
  bool bodyTooLarge = false;
  bool headersTooLarge = false;
  std::optional<Error> refused;
  std::optional<Error> callbackFailed;
};

// The reason phrase of a status line ("HTTP/1.1 502 Bad Gateway\r\n");
// empty when there is none.
std::string ReasonPhrase(std::string_view line) {
  line = TrimLine(line);
  size_t code = line.find(' ');
  if (code == std::string_view::npos) return {};
  size_t reason = line.find(' ', code + 1);
  if (reason == std::string_view::npos) return {};
  return std::string(TrimLine(line.substr(reason + 1)));
}

// Applies the request's read_at_most to the final answer's status. False
// ends the transfer (the reason is recorded in t).
bool ChooseBodyLimit(Transfer& t) {
  t.limitChosen = true;
  if (!t.req->readAtMost) return true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  std::optional<size_t> cap;
  try {
    cap = t.req->readAtMost(static_cast<int>(status));
  } catch (const std::exception& e) {
    t.callbackFailed = Error(fmt::format("{}: {}", ErrInternal.text, e.what()));
    return false;
  }
  if (cap) {
    t.cut = true;
    t.maxBody = *cap;
    return true;
  }
  // The hard limit, which refuses a declared length before reading the body
  // (done by curl itself when no cut was asked for).
  curl_off_t declared = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0 &&
      static_cast<uint64_t>(declared) > t.maxBody) {
    t.bodyTooLarge = true;
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (!t->limitChosen && !ChooseBodyLimit(*t)) return 0;
  size_t room = t->maxBody - t->response.body.size();
  if (n > room) {
    if (t->cut) {
      t->response.body.append(data, room);
      t->response.bodyTruncated = true;
    } else {
      t->bodyTooLarge = true;
    }
    return 0;  // ends the transfer; the rest is never read
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx): start over.
    t->fields.clear();
    t->headerBytes = 0;
    t->response.reason = ReasonPhrase(line);
  }
  t->headerBytes += n;
  if (t->headerBytes > t->opts->maxHeaderBytes) {
    t->headersTooLarge = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) return n;
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding: continues the previous value.
    std::string_view more = TrimLine(line);
    if (!t->fields.empty() && !more.empty()) t->fields.back().second.append(" ").append(more);
    return n;
  }
  line = TrimLine(line);
  size_t colon = line.find(':');
  if (line.empty() || colon == std::string_view::npos || colon == 0) return n;
  t->fields.emplace_back(std::string(TrimLine(line.substr(0, colon))), std::string(TrimLine(line.substr(colon + 1))));
  return n;
}

// Every socket curl opens passes here, with the address about to be dialled.
curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, struct curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (a->family != AF_INET && a->family != AF_INET6) return CURL_SOCKET_BAD;
  if (t->opts->connectHook) {
    ConnectAttempt attempt{.host = t->host, .port = t->port};
    char text[INET6_ADDRSTRLEN] = {};
    if (a->family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&a->addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      attempt.port = ntohs(sin->sin_port);
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      attempt.port = ntohs(sin6->sin6_port);
    }
    attempt.address = text;
    Status verdict;
    try {
      verdict = t->opts->connectHook(attempt);
    } catch (const std::exception& e) {
      verdict = Fail(Error(fmt::format("{}: {}", ErrInternal.text, e.what())));
    }
    if (!verdict) {
      if (!t->refused) t->refused = verdict.error();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Wakes a transfer's poll when its context is cancelled. The callback may
// run after the transfer has finished, so it only touches the multi handle
// while the transfer still holds it here.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

// The method and header fields as they may travel.
Status ValidateRequest(const ClientRequest& req) {
  if (!IsToken(req.method)) return Fail(Error(fmt::format("invalid method \"{}\"", req.method)));
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!IsToken(name)) return Fail(Error(fmt::format("invalid header field name \"{}\"", name)));
    if (!IsFieldValue(value)) return Fail(Error(fmt::format("invalid header field value for \"{}\"", name)));
  }
  return Ok();
}

// Resolution: fixed overrides, then the resolver's answer for a name.
Status AppendResolve(const Context& ctx, const ClientOptions& opts, const ParsedURL& url, CurlSlist& resolve) {
  for (const auto& entry : opts.resolve) {
    if (!resolve.Append(entry)) return Fail(Error("out of memory"));
  }
  if (!opts.resolver || IsIPLiteral(url.host)) return Ok();
  auto addrs = opts.resolver(ctx, url.host);
  if (!addrs) return Fail(addrs.error());
  if (addrs->empty()) return Fail(Error(fmt::format("{} resolved to no addresses", url.host)));
  std::string entry = fmt::format("{}:{}:", url.host, url.port);
  for (size_t i = 0; i < addrs->size(); ++i) {
    const std::string& a = (*addrs)[i];
    if (!IsIPLiteral(a)) return Fail(Error(fmt::format("resolver returned an invalid address \"{}\"", a)));
    entry += (i ? "," : "") + BracketIfV6(a);
  }
  if (!resolve.Append(entry)) return Fail(Error("out of memory"));
  return Ok();
}

// The request's fields; false when out of memory.
bool AppendHeaders(const ClientRequest& req, CurlSlist& headers) {
  bool ok = true;
  for (const auto& [name, value] : req.headers.Fields()) {
    ok = ok && headers.Append(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl's own defaults that this client does not send unless asked to.
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!req.headers.Has(name)) ok = ok && headers.Append(std::string(name) + ":");
  }
  return ok;
}

struct TransferLimits {
  long totalMs = 0;  // 0: none
  long connectMs = 0;
};

// The earlier of the context's deadline and the client's timeout.
TransferLimits transferLimits(const Context& ctx, const ClientOptions& opts, const ClientRequest& req) {
  TransferLimits l;
  l.totalMs = opts.timeout.count() > 0 ? static_cast<long>(opts.timeout.count()) : 0;
  if (auto left = ctx.Remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    if (ms < 1) ms = 1;
    if (l.totalMs == 0 || ms < l.totalMs) l.totalMs = static_cast<long>(ms);
  }
  l.connectMs = opts.connectTimeout.count() > 0 ? static_cast<long>(opts.connectTimeout.count())
                                                : static_cast<long>(std::max<int64_t>(opts.timeout.count(), 0));
  if (req.connectTimeout && req.connectTimeout->count() > 0)
    l.connectMs = static_cast<long>(req.connectTimeout->count());
  return l;
}

// Everything but the method: target, policy (no proxy, no redirects, TLS
// verified), limits, and the callbacks that fill t.
void SetTransferOptions(Handle& h, Transfer& t, CURLSH* share, const CurlSlist& headers, const CurlSlist& resolve,
                        TransferLimits limits) {
  const ClientOptions& opts = *t.opts;
  CURL* e = h.easy;
  curl_easy_reset(e);
  h.errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf.data());
  curl_easy_setopt(e, CURLOPT_URL, t.req->url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the path travels exactly as signed
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.caPem.empty()) {
    curl_blob blob{const_cast<char*>(opts.caPem.data()), opts.caPem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (share) curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idleLifetime.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts.expectContinueTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limits.totalMs);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limits.connectMs);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  if (resolve.list) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.list);
}

// The method, with its body and the early refusal of a declared length.
void SetMethod(const Transfer& t) {
  CURL* e = t.easy;
  const ClientRequest& req = *t.req;
  const std::string& m = req.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  }
  // Refuses a declared length over the limit before any body is read.
  // With a cut asked for, the status decides first (ChooseBodyLimit).
  if (!req.readAtMost) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<uint64_t>(t.maxBody, std::numeric_limits<int64_t>::max())));
  }
  if (m == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// Runs the transfer to its end, or until the context ends: curl's result,
// or the context's or the multi interface's error.
Result<CURLcode> Perform(const Context& ctx, Handle& h) {
  auto waker = std::make_shared<Waker>();
  waker->multi = h.multi;
  std::weak_ptr<Waker> weak_waker = waker;
  CancelRegistration reg = ctx.OnCancel([weak_waker] {
    if (auto w = weak_waker.lock()) {
      std::lock_guard lk(w->mu);
      if (w->multi) curl_multi_wakeup(w->multi);
    }
  });

  Result<CURLcode> result = CURLE_OK;
  if (CURLMcode mc = curl_multi_add_handle(h.multi, h.easy); mc != CURLM_OK) {
    result = Fail(Error(curl_multi_strerror(mc)));
  } else {
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        result = Fail(Error(curl_multi_strerror(mc)));
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (auto err = ctx.Err()) {
        result = Fail(*err);
        break;
      }
      // curl shortens the wait to its own next timer (the request timeout included).
      mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        result = Fail(Error(curl_multi_strerror(mc)));
        break;
      }
    }
    // Removing an unfinished transfer aborts it and closes its connection.
    curl_multi_remove_handle(h.multi, h.easy);
  }
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  return result;
}

// The response of a finished transfer, or why there is none.
Result<ClientResponse> TransferResponse(const Context& ctx, const Handle& h, Transfer& t, CURLcode result) {
  if (t.callbackFailed) return Fail(*t.callbackFailed);
  if (t.headersTooLarge) return Fail(Error(ErrResponseHeadersTooLarge));
  if (t.bodyTooLarge || result == CURLE_FILESIZE_EXCEEDED) return Fail(Error(ErrResponseTooLarge));
  // The cut ends the transfer through the write callback; that is its success.
  if (t.response.bodyTruncated && result == CURLE_WRITE_ERROR) result = CURLE_OK;
  if (result != CURLE_OK) {
    if (t.refused && result == CURLE_COULDNT_CONNECT) {
      // Both identities: the client's, and the hook's own error as the cause.
      return Fail(Error::Wrapped(t.refused->Text(), Error::Join({*t.refused, Error(ErrConnectRejected)})));
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(Error(ErrClientTimeout));
    }
    if (auto err = ctx.Err()) return Fail(*err);
    std::string text = h.errbuf[0] ? std::string(h.errbuf.data()) : std::string(curl_easy_strerror(result));
    return Fail(Error(text));
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  t.response.headers = ClientHeaders(std::move(t.fields));
  return std::move(t.response);
}

}  // namespace

void ClientHeaders::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void ClientHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::optional<std::string_view> ClientHeaders::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> ClientHeaders::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
  ClientOptions opts;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  // Lock order: mu alone; never held while curl runs a transfer.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::unique_ptr<Handle>>> idle;
  std::map<std::string, int> active;
  std::chrono::steady_clock::time_point lastSweep;

  explicit Pool(ClientOptions o) : opts(std::move(o)) {
    share = curl_share_init();
    if (share) {
      // TLS sessions are shared between the handles of one client.
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Pool() {
    idle.clear();  // handles before the share they use
    if (share) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<Pool*>(ud)->shareLocks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<Pool*>(ud)->shareLocks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  // A handle for the origin, waiting (under the context) while the origin
  // has its maximum of requests in flight.
  Result<std::unique_ptr<Handle>> Acquire(const Context& ctx, const std::string& origin) {
    std::optional<CancelRegistration> reg;
    std::unique_lock lk(mu);
    while (opts.maxConnsPerHost > 0 && active[origin] >= opts.maxConnsPerHost) {
      if (!reg) {
        // OnCancel may run the callback at once, and the callback locks mu.
        lk.unlock();
        std::weak_ptr<Pool> weak = weak_from_this();
        reg = ctx.OnCancel([weak] {
          if (auto p = weak.lock()) {
            std::lock_guard g(p->mu);
            p->cv.notify_all();
          }
        });
        lk.lock();
        continue;
      }
      if (auto err = ctx.Err()) return Fail(*err);
      if (auto d = ctx.Deadline()) {
        cv.wait_until(lk, *d);
      } else {
        cv.wait(lk);
      }
    }
    ++active[origin];
    auto& list = idle[origin];
    if (!list.empty()) {
      auto h = std::move(list.back());
      list.pop_back();
      return h;
    }
    lk.unlock();
    auto h = std::make_unique<Handle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    if (!h->multi || !h->easy) {
      Release(origin, nullptr);
      return Fail(Error("cannot create transfer handle"));
    }
    // One connection per handle: a handle serves one origin at a time.
    curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }

  void Release(const std::string& origin, std::unique_ptr<Handle> h) {
    std::vector<std::unique_ptr<Handle>> drop;  // cleaned up outside the lock
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu);
      if (--active[origin] <= 0) active.erase(origin);
      auto& list = idle[origin];
      if (h && static_cast<int>(list.size()) < std::max(opts.maxIdlePerHost, 0)) {
        h->idleSince = now;
        list.push_back(std::move(h));
      } else if (h) {
        drop.push_back(std::move(h));
      }
      if (list.empty()) idle.erase(origin);
      // Connections idle past their lifetime are closed, not just skipped
      // on reuse, so origins no longer called do not keep sockets open.
      if (now - lastSweep >= std::chrono::seconds(1)) {
        lastSweep = now;
        for (auto it = idle.begin(); it != idle.end();) {
          auto& handles = it->second;
          for (auto& old : handles) {
            if (now - old->idleSince >= opts.idleLifetime) drop.push_back(std::move(old));
          }
          std::erase(handles, nullptr);
          it = handles.empty() ? idle.erase(it) : std::next(it);
        }
      }
    }
    cv.notify_all();
  }
};

Client::Client(ClientOptions options) {
  GlobalInit();
  pool_ = std::make_shared<Pool>(std::move(options));
}

const ClientOptions& Client::options() const { return pool_->opts; }

void Client::CloseIdleConnections() const {
  std::map<std::string, std::vector<std::unique_ptr<Handle>>> drop;
  std::lock_guard lk(pool_->mu);
  drop.swap(pool_->idle);
}

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& req) const {
  const ClientOptions& opts = pool_->opts;
  auto fail = [&](const Error& cause) {
    return Fail(Error::Wrapped(fmt::format("{} \"{}\": {}", OpName(req.method), req.url, cause.Text()), cause));
  };
  if (auto err = ctx.Err()) return fail(*err);
  if (auto st = ValidateRequest(req); !st) return fail(st.error());
  auto url = ParseURL(req.url);
  if (!url) return fail(url.error());
  CurlSlist resolve;
  if (auto st = AppendResolve(ctx, opts, *url, resolve); !st) return fail(st.error());
  CurlSlist headers;
  if (!AppendHeaders(req, headers)) return fail(Error("out of memory"));
  const TransferLimits limits = transferLimits(ctx, opts, req);

  std::string origin = fmt::format("{}://{}:{}", url->scheme, BracketIfV6(url->host), url->port);
  auto leased = pool_->Acquire(ctx, origin);
  if (!leased) return fail(leased.error());
  std::unique_ptr<Handle> h = std::move(*leased);
  struct ReleaseOnExit {
    Pool* pool;
    const std::string& origin;
    std::unique_ptr<Handle>& h;
    ~ReleaseOnExit() {
      // Drops the pointers into this call's frame; the connection stays.
      curl_easy_reset(h->easy);
      pool->Release(origin, std::move(h));
    }
  } release{pool_.get(), origin, h};

  Transfer t;
  t.opts = &opts;
  t.req = &req;
  t.easy = h->easy;
  t.host = url->host;
  t.port = url->port;
  t.maxBody = req.maxResponseBytes.value_or(opts.maxResponseBytes);
  SetTransferOptions(*h, t, pool_->share, headers, resolve, limits);
  SetMethod(t);
  auto done = Perform(ctx, *h);
  if (!done) return fail(done.error());
  auto response = TransferResponse(ctx, *h, t, *done);
  if (!response) return fail(response.error());
  return response;
}

}  // namespace qel::base::http
