/*
 * Speaks HTTP/1.1 to the relay over plain sockets and builds the client protocol on top. A call
 * passes from the typed methods through Call, which answers a challenge, to Raw, which picks a
 * pooled or new connection and retries once, and on to HttpConnection::Do, which writes the
 * request and feeds the received bytes to a ResponseParser. The idle pool is shared under mu_,
 * while the token is not guarded by it, so OpenSession and UseToken must not run alongside other
 * requests of the same client.
 */
#include "support/client/qel_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::testsupport {
namespace {

using base::Result;
using base::Status;

bool Iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so the bytes go through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into the argument's storage and is valid only as long as that storage is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads errno, so it must run before any other call that may change it, close included.
base::Error SysError(std::string_view step) { return base::Error(std::string(step) + ": " + std::strerror(errno)); }

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (Iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string FormatRequest(std::string_view method, std::string_view target, std::string_view host,
                          const HeaderList& headers, std::string_view body) {
  std::string out;
  out.reserve(256 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  // A POST, PUT or PATCH states its length even when the body is empty, as "Content-Length: 0"; a
  // GET without a body carries neither header.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

// ---- ResponseParser ----

ResponseParser::State ResponseParser::Feed(std::string_view data) {
  // Input may be split at any byte: it gathers in buf_, and each parse step removes only what it
  // has fully understood.
  buf_.append(data);
  if (!headDone_) {
    State s = ParseHead();
    if (s != State::kDone) return s;
  }
  return ParseBody();
}

ResponseParser::State ResponseParser::ParseHead() {
  size_t end = buf_.find("\r\n\r\n");
  // A head that has not ended after 1 MiB (1 << 20 bytes) is an error, which bounds the buffer.
  if (end == std::string::npos) return buf_.size() > (1 << 20) ? State::kError : State::kNeedMore;
  std::string_view head(buf_.data(), end);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 200 OK"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    error_ = "bad status line: " + std::string(status_line);
    return State::kError;
  }
  // HTTP/1.1 keeps the connection open by default and other versions do not; a "Connection: close"
  // header below can still turn it off.
  resp_.keepAlive = status_line.substr(0, 8) == "HTTP/1.1";
  // In "HTTP/1.1 200 OK" the code takes up offsets 9 to 11 and the reason starts at 13. The length
  // check above guarantees the code's three bytes, while the reason may be missing.
  std::from_chars(status_line.data() + 9, status_line.data() + 12, resp_.status);
  resp_.reason = status_line.size() > 13 ? std::string(status_line.substr(13)) : "";
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = line.find(':');
    // A line without a colon is skipped rather than failing the response.
    if (colon == std::string_view::npos) continue;
    std::string name(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    if (Iequals(name, "Content-Length")) std::from_chars(value.data(), value.data() + value.size(), contentLength_);
    if (Iequals(name, "Transfer-Encoding") && value.find("chunked") != std::string::npos) chunked_ = true;
    if (Iequals(name, "Connection") && Iequals(value, "close")) resp_.keepAlive = false;
    resp_.headers.emplace_back(std::move(name), std::move(value));
  }
  // Drops the head and its blank line (4 bytes), so that buf_ starts at the first body byte for
  // ParseBody.
  buf_.erase(0, end + 4);
  headDone_ = true;
  return State::kDone;
}

ResponseParser::State ResponseParser::ParseBody() {
  if (!chunked_) {
    // Without a Content-Length the length is still 0, so the response ends right after its head
    // with an empty body.
    if (buf_.size() < contentLength_) return State::kNeedMore;
    resp_.body.append(buf_, 0, contentLength_);
    buf_.erase(0, contentLength_);
    contentLength_ = 0;
    return State::kDone;
  }
  // Each pass takes one whole chunk off the front of buf_. An incomplete chunk is left untouched,
  // so the next Feed can start again at its size line.
  for (;;) {
    size_t eol = buf_.find("\r\n");
    if (eol == std::string::npos) return State::kNeedMore;
    size_t size = 0;
    // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other
    // character, so an extension after the size is ignored.
    auto [p, ec] = std::from_chars(buf_.data(), buf_.data() + eol, size, 16);
    if (ec != std::errc()) {
      error_ = "bad chunk size";
      return State::kError;
    }
    if (size == 0) {
      // Last chunk; no trailers expected.
      if (buf_.size() < eol + 4) return State::kNeedMore;
      buf_.erase(0, eol + 4);
      return State::kDone;
    }
    // Counts the size line, its CRLF, the data and the CRLF after it: "5\r\nhello\r\n" has eol = 1
    // and needs 1 + 2 + 5 + 2 = 10 bytes.
    if (buf_.size() < eol + 2 + size + 2) return State::kNeedMore;
    resp_.body.append(buf_, eol + 2, size);
    buf_.erase(0, eol + 2 + size + 2);
  }
}

// ---- sockets ----

Result<int> DialTCP(const std::string& ip, uint16_t port, const std::string& source_ip, bool nonblocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return base::Fail(SysError("socket"));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source_ip.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr) != 1) {
      ::close(fd);
      return base::Fail("bad source address " + source_ip);
    }
    // Many connections from one source address need the port chosen at
    // connect time, not at bind time.
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // The port in src is left at 0, so only the address is fixed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      // The error text is built before close, which could overwrite errno.
      auto err = SysError("bind " + source_ip);
      ::close(fd);
      return base::Fail(err);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return base::Fail("bad address " + ip);
  }
  // On a nonblocking socket EINPROGRESS means that the connection is still being set up; the
  // caller must wait until it is writable before relying on it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && !(nonblocking && errno == EINPROGRESS)) {
    auto err = SysError("connect " + ip + ":" + std::to_string(port));
    ::close(fd);
    return base::Fail(err);
  }
  return fd;
}

Result<std::unique_ptr<HttpConnection>> HttpConnection::Dial(const std::string& ip, uint16_t port,
                                                             const std::string& source_ip) {
  // From here the HttpConnection owns the descriptor and closes it in its destructor.
  int fd = QEL_TRY(DialTCP(ip, port, source_ip), "dial");
  return std::unique_ptr<HttpConnection>(new HttpConnection(fd, ip + ":" + std::to_string(port)));
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<HttpResponse> HttpConnection::Do(std::string_view method, std::string_view target, const HeaderList& headers,
                                        std::string_view body, std::chrono::milliseconds timeout,
                                        const std::function<void()>& sent) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Any failure retires the connection: a late or half-read answer left on the socket would
  // otherwise be taken for the answer to the next request.
  auto fail = [this](base::Error e) -> Result<HttpResponse> {
    reusable_ = false;
    return base::Fail(std::move(e));
  };
  if (fd_ < 0 || !reusable_) return fail(base::Error("connection not reusable"));
  const std::string req = FormatRequest(method, target, host_, headers, body);
  size_t off = 0;
  // send may accept only part of the data, so the loop goes on from the offset reached.
  while (off < req.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // would by default kill the process.
    ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError("send"));
    }
    off += static_cast<size_t>(n);
  }
  if (sent) sent();
  ResponseParser parser;
  ResponseParser::State st = ResponseParser::State::kNeedMore;
  if (!leftover_.empty()) st = parser.Feed(std::exchange(leftover_, {}));
  char buf[16384];
  while (st == ResponseParser::State::kNeedMore) {
    // The time left is worked out anew on each pass, so an answer that trickles in cannot stretch
    // the deadline, which was set before sending.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(base::Error("read timeout"));
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return fail(SysError("poll"));
    // Goes back to the check above, which reports the timeout.
    if (pr == 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SysError("recv"));
    if (n == 0) return fail(base::Error("connection closed before the answer ended"));
    st = parser.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  if (st == ResponseParser::State::kError) return fail(base::Error("bad response: " + parser.error()));
  HttpResponse resp = std::move(parser.response());
  // The answer itself is complete and valid; only the next Do on this connection is refused.
  if (!resp.keepAlive) reusable_ = false;
  return resp;
}

// ---- QelClient ----

Result<std::unique_ptr<QelClient>> QelClient::Create(RelayAddress relay, std::string source_ip) {
  auto pair = QEL_TRY(unsea::GenerateRandomPair(), "generate key pair");
  return WithKeys(std::move(relay), pair.pub, pair.priv, std::move(source_ip));
}

Result<std::unique_ptr<QelClient>> QelClient::WithKeys(RelayAddress relay, std::string pub, std::string priv,
                                                       std::string source_ip) {
  std::unique_ptr<QelClient> c(new QelClient());
  c->relay_ = std::move(relay);
  c->sourceIp_ = std::move(source_ip);
  c->pub_ = std::move(pub);
  c->priv_ = std::move(priv);
  return c;
}

// Hands ownership to the caller, so no two requests share a connection. The lock is released
// before dialling, so a slow connect does not block other threads.
Result<std::unique_ptr<HttpConnection>> QelClient::TakeConnection() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return HttpConnection::Dial(relay_.ip, relay_.port, sourceIp_);
}

// Takes back a connection after a successful answer. At most four stay idle; a surplus or unusable
// one is closed when c goes out of scope.
void QelClient::PutConnection(std::unique_ptr<HttpConnection> c) const {
  if (!c || !c->reusable()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < 4) idle_.push_back(std::move(c));
}

HeaderList QelClient::AuthHeaders() const {
  HeaderList h{{"X-Qel-Pub", pub_}};
  // An empty token means no session, and the header is then left out.
  if (!token_.empty()) h.emplace_back("Authorization", "Bearer " + token_);
  return h;
}

// The timeout applies to each attempt, not to both together.
Result<HttpResponse> QelClient::Raw(std::string_view method, std::string_view target, std::string_view body,
                                    HeaderList extra, std::chrono::milliseconds timeout) const {
  HeaderList h = AuthHeaders();
  for (auto& f : extra) h.push_back(std::move(f));
  // A kept-alive connection that the server has closed meanwhile fails at
  // once; one retry on a fresh connection covers that.
  for (int attempt = 0;; ++attempt) {
    auto conn = QEL_TRY(TakeConnection(), "connect");
    auto resp = conn->Do(method, target, h, body, timeout);
    if (resp) {
      PutConnection(std::move(conn));
      return resp;
    }
    // A read timeout is not retried, since the relay may still be working on the request and a
    // repeat would double the wait. The text must stay the same as the one Do returns.
    if (attempt > 0 || resp.error().Text() == "read timeout") return base::Fail(resp.error());
  }
}

// Expects status 401 and fails on a body whose type is not "challenge".
Result<std::pair<std::string, std::string>> QelClient::OpenChallenge(const HttpResponse& challenge) const {
  WireChallenge ch = QEL_TRY(DecodeAnswer<WireChallenge>(challenge, 401), "challenge");
  if (ch.type != "challenge") return base::Fail("not a challenge: " + challenge.body);
  std::string code = QEL_TRY(OpenChallengeCode(ch, priv_), "open challenge");
  return std::pair{ch.challengeId, code};
}

Result<HttpResponse> QelClient::Call(std::string_view method, std::string_view target, std::string_view body,
                                     HeaderList extra, std::chrono::milliseconds timeout) const {
  // extra is copied here, not moved, because the repeat below needs it again.
  HttpResponse first = QEL_TRY(Raw(method, target, body, extra, timeout));
  // The match is on the exact text, without spaces around the colon. Any other 401 goes back to
  // the caller as an ordinary answer.
  if (first.status != 401 || first.body.find(R"("type":"challenge")") == std::string::npos) return first;
  auto [id, code] = QEL_TRY(OpenChallenge(first));
  extra.emplace_back("X-Qel-Challenge-Id", id);
  extra.emplace_back("X-Qel-Code", code);
  return Raw(method, target, body, std::move(extra), timeout);
}

Status QelClient::OpenSession() {
  // Cleared first, so that the request goes out without an old token; if opening fails, the client
  // is left without a session.
  token_.clear();
  HttpResponse resp = QEL_TRY(Call("POST", "/api/secure/session"), "session");
  WireSession s = QEL_TRY(DecodeAnswer<WireSession>(resp), "session");
  if (s.type != "ok" || s.token.empty()) return base::Fail("session answer without token: " + resp.body);
  token_ = s.token;
  return base::Ok();
}

Result<DMPayload> QelClient::SealDM(std::string_view toPub, std::string_view plaintext, std::string messageId) const {
  // Sealing uses the trimmed key, whereas SignDM below receives toPub exactly as given.
  auto sealed = QEL_TRY(unsea::EncryptMessageWithMeta(plaintext, std::string(Trim(toPub))), "seal");
  DMPayload p;
  p.ciphertext = sealed.ciphertext;
  p.iv = sealed.iv;
  p.sender = sealed.sender;
  p.timestamp = sealed.timestamp;
  p.messageId = std::move(messageId);
  QEL_CHECK(SignDM(toPub, p), "sign");
  return p;
}

// The signature covers the payload's fields as they are now, so a later change to any of them
// needs a new call. It fills only signature and sigAlg.
Status QelClient::SignDM(std::string_view toPub, DMPayload& payload) const {
  auto signer = QEL_TRY(unsea::SigningIdentity::Create(pub_, priv_), "signer");
  CiphertextProjection proj;
  proj.fromPub = pub_;
  proj.toPub = std::string(toPub);
  proj.ciphertext = payload.ciphertext;
  proj.iv = payload.iv;
  proj.sender = payload.sender;
  proj.timestamp = payload.timestamp;
  // Only the signed copy is trimmed: a messageId of " m1 " is signed as "m1" while the payload
  // keeps its spaces.
  proj.messageId = std::string(Trim(payload.messageId));
  payload.signature = QEL_TRY(signer.Sign(kCiphertextSignatureDomain, proj), "sign projection");
  payload.sigAlg = std::string(kCiphertextSigAlg);
  return base::Ok();
}

std::string QelClient::DMBody(std::string_view toPub, const DMPayload& payload) {
  auto body = base::EncodeJSON(DMSendBody{std::string(toPub), payload});
  // A failed encoding gives an empty string, not an error.
  return body ? *body : std::string();
}

// Returns the answer undecoded, so the caller must check the status itself.
Result<HttpResponse> QelClient::SendDM(std::string_view toPub, const DMPayload& payload) const {
  return Call("POST", OwnerPath("dm/messages"), DMBody(toPub, payload));
}

Result<DMListResponse> QelClient::ListDMs(int64_t after, int limit) const {
  std::string target = OwnerPath("dm/messages");
  std::string sep = "?";
  // Zero leaves a parameter out, and sep tracks whether "?" has been used: after 5 and limit 10
  // give "?after=5&limit=10", limit alone gives "?limit=10".
  if (after != 0) {
    target += sep + "after=" + std::to_string(after);
    sep = "&";
  }
  if (limit != 0) target += sep + "limit=" + std::to_string(limit);
  HttpResponse resp = QEL_TRY(Call("GET", target));
  return DecodeAnswer<DMListResponse>(resp);
}

Result<AckResponse> QelClient::Ack(const AckBody& body) const {
  auto text = QEL_TRY(base::EncodeJSON(body), "encode ack");
  HttpResponse resp = QEL_TRY(Call("POST", OwnerPath("dm/acks"), text));
  return DecodeAnswer<AckResponse>(resp);
}

// Works only for a payload sealed to this client's key; the signature is not checked here.
Result<std::string> QelClient::OpenDM(const DMPayload& payload) const {
  return unsea::DecryptMessageWithMeta({payload.ciphertext, payload.iv, payload.sender, payload.timestamp}, priv_);
}

std::string QelClient::EventsTarget(int64_t cursor, int wait_seconds) const {
  std::string target = OwnerPath("events") + "?cursor=" + std::to_string(cursor);
  if (wait_seconds > 0) target += "&wait=" + std::to_string(wait_seconds);
  return target;
}

Result<HttpResponse> QelClient::EventsRaw(int64_t cursor, int wait_seconds) const {
  // The read timeout must outlast the wait that the relay was asked for: a wait of 25 seconds
  // allows 55.
  return Call("GET", EventsTarget(cursor, wait_seconds), {}, {}, std::chrono::seconds(wait_seconds + 30));
}

// Bypasses Call and Raw: there is no retry, and a challenge comes back as a plain 401. So sent
// runs at most once, and the connection closes on return instead of joining the pool.
Result<HttpResponse> QelClient::EventsPoll(int64_t cursor, int wait_seconds, const std::function<void()>& sent) const {
  auto conn = QEL_TRY(HttpConnection::Dial(relay_.ip, relay_.port, sourceIp_), "connect");
  return conn->Do("GET", EventsTarget(cursor, wait_seconds), AuthHeaders(), {}, std::chrono::seconds(wait_seconds + 30),
                  sent);
}

Result<EventList> QelClient::Events(int64_t cursor, int wait_seconds) const {
  HttpResponse resp = QEL_TRY(EventsRaw(cursor, wait_seconds));
  // Any status other than 200 becomes an error that carries the status and the body.
  return DecodeAnswer<EventList>(resp);
}

}  // namespace qel::testsupport
