#pragma once

// A client of the relay's client protocol for end-to-end tests and load
// drivers: plain HTTP/1.1 over blocking keep-alive sockets (optionally bound
// to a chosen loopback source address, so that a driver can spread its load
// over many client addresses), challenge-and-response verification, bearer
// sessions, sealed and signed direct messages, the event long-poll and
// acknowledgements. It holds its own key pair and knows nothing of the
// server's code: the signed projection and the sealing are built here from
// the wire rules, so a test through it checks the server against an
// independent client.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/json/json.hpp"

namespace qel::testsupport {

inline constexpr std::string_view kCiphertextSignatureDomain = "qel:mesh:ciphertext:v1";
inline constexpr std::string_view kCiphertextSigAlg = "p256-sha256-ciphertext-v1";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string body;
  bool keepAlive = true;

  // First value of the header (names compared without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
};

// The bytes of one HTTP/1.1 request (Host, Content-Length and keep-alive
// added).
std::string FormatRequest(std::string_view method, std::string_view target, std::string_view host,
                          const HeaderList& headers, std::string_view body);

// Incremental parser of one response (Content-Length or chunked body).
class ResponseParser {
 public:
  enum class State { kNeedMore, kDone, kError };
  // Consumes bytes; after kDone the unused rest stays in leftover().
  State Feed(std::string_view data);
  HttpResponse& response() { return resp_; }
  const std::string& error() const { return error_; }
  void Reset() { *this = ResponseParser(); }

 private:
  State ParseHead();
  State ParseBody();
  std::string buf_;
  bool headDone_ = false;
  bool chunked_ = false;
  size_t contentLength_ = 0;
  std::string error_;
  HttpResponse resp_;
};

// Connects a TCP socket to ip:port (IPv4 literal), first binding it to
// source_ip when that is not empty. Blocking unless nonblocking is set (then
// the connection may still be in progress). Returns the descriptor.
base::Result<int> DialTCP(const std::string& ip, uint16_t port, const std::string& source_ip = "",
                          bool nonblocking = false);

// One blocking keep-alive connection.
class HttpConnection {
 public:
  static base::Result<std::unique_ptr<HttpConnection>> Dial(const std::string& ip, uint16_t port,
                                                            const std::string& source_ip = "");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends the request and reads the answer within timeout; `sent`, when
  // given, is called once the whole request has been written.
  base::Result<HttpResponse> Do(std::string_view method, std::string_view target, const HeaderList& headers,
                                std::string_view body, std::chrono::milliseconds timeout,
                                const std::function<void()>& sent = {});
  bool reusable() const { return fd_ >= 0 && reusable_; }

 private:
  HttpConnection(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
  int fd_ = -1;
  std::string host_;
  bool reusable_ = true;
  std::string leftover_;
};

// ---- wire records of the client routes ----

struct DMPayload {
  std::string ciphertext;
  std::string iv;
  std::string sender;
  int64_t timestamp = 0;
  std::string messageId;
  std::string signature;
  std::string sigAlg;
};
QEL_JSON(DMPayload, ciphertext, iv, sender, timestamp, messageId, (signature, OmitEmpty), (sigAlg, OmitEmpty))

struct DMMessage {
  std::string id;
  std::string messageId;
  std::string fromPub;
  std::string toPub;
  DMPayload payload;
  int64_t createdAt = 0;
};
QEL_JSON(DMMessage, id, (messageId, OmitEmpty), fromPub, toPub, payload, createdAt)

struct DMSendBody {
  std::string toPub;
  DMPayload payload;
};
QEL_JSON(DMSendBody, toPub, payload)

struct DMSendResponse {
  std::string type;
  DMMessage item;
};
QEL_JSON(DMSendResponse, type, item)

struct DMListResponse {
  std::string type;
  std::optional<std::vector<DMMessage>> items;
  int64_t nextAfter = 0;
};
QEL_JSON(DMListResponse, type, items, (nextAfter, OmitEmpty))

struct AckTarget {
  std::string fromPub;
  std::string messageId;
};
QEL_JSON(AckTarget, fromPub, messageId)

struct AckBody {
  std::vector<std::string> ids;
  std::vector<AckTarget> messages;
};
QEL_JSON(AckBody, ids, (messages, OmitEmpty))

struct AckResponse {
  std::string type;
  int64_t count = 0;
  int64_t confirmed = 0;
};
QEL_JSON(AckResponse, type, count, confirmed)

struct RelayEvent {
  int64_t cursor = 0;
  std::string kind;
  std::string scope;
  int64_t createdAt = 0;
  boost::json::value data;
};
QEL_JSON(RelayEvent, cursor, kind, scope, createdAt, data)

struct EventList {
  std::string type;
  std::vector<RelayEvent> items;
  int64_t nextCursor = 0;
};
QEL_JSON(EventList, type, items, nextCursor)

// The signed projection of a direct message.
struct CiphertextProjection {
  int64_t version = 1;
  std::string fromPub;
  std::string toPub;
  std::string ciphertext;
  std::string iv;
  std::string sender;
  int64_t timestamp = 0;
  std::string messageId;
};
QEL_JSON(CiphertextProjection, version, fromPub, toPub, ciphertext, iv, sender, timestamp, messageId)

// ---- challenge and response ----

// A code sealed to the client's key.
struct WireSealed {
  std::string ciphertext;
  std::string iv;
  std::string sender;
  int64_t timestamp = 0;
};
QEL_JSON(WireSealed, ciphertext, iv, sender, timestamp)

// The body of a 401 answer that asks for verification.
struct WireChallenge {
  std::string type;
  std::string challengeId;
  WireSealed challenge;
};
QEL_JSON(WireChallenge, type, challengeId, challenge)

// The answer of POST /api/secure/session.
struct WireSession {
  std::string type;
  std::string token;
  int64_t expiresAt = 0;
};
QEL_JSON(WireSession, type, token, expiresAt)

// Opens the challenge's sealed code with the private key. Defined apart
// from the client (qel_client_challenge.cpp) so that a test links it without
// the client's signing.
base::Result<std::string> OpenChallengeCode(const WireChallenge& challenge, const std::string& priv);

// ---- the client ----

struct RelayAddress {
  std::string ip = "127.0.0.1";
  uint16_t port = 0;
};

class QelClient {
 public:
  // A client with a fresh key pair.
  static base::Result<std::unique_ptr<QelClient>> Create(RelayAddress relay, std::string source_ip = "");
  static base::Result<std::unique_ptr<QelClient>> WithKeys(RelayAddress relay, std::string pub, std::string priv,
                                                           std::string source_ip = "");

  const std::string& pub() const { return pub_; }
  const std::string& priv() const { return priv_; }
  const std::string& token() const { return token_; }
  const RelayAddress& relay() const { return relay_; }
  const std::string& SourceIp() const { return sourceIp_; }

  // One request as it is: "X-Qel-Pub" plus the bearer token when there is
  // one, plus extra.
  base::Result<HttpResponse> Raw(std::string_view method, std::string_view target, std::string_view body = {},
                                 HeaderList extra = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Raw, and when the relay answers with a challenge, opens it and repeats
  // the identical request once with the answer.
  base::Result<HttpResponse> Call(std::string_view method, std::string_view target, std::string_view body = {},
                                  HeaderList extra = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Opens the sealed code of a challenge answer: (challenge id, code).
  base::Result<std::pair<std::string, std::string>> OpenChallenge(const HttpResponse& challenge) const;

  // POST /api/secure/session by challenge and response; later calls carry
  // the token.
  base::Status OpenSession();
  void UseToken(std::string token) { token_ = std::move(token); }

  // A message to toPub: plaintext sealed to toPub, signed with this key.
  base::Result<DMPayload> SealDM(std::string_view toPub, std::string_view plaintext, std::string messageId) const;
  // Signs payload (over toPub exactly as given) and sets its signature and
  // algorithm.
  base::Status SignDM(std::string_view toPub, DMPayload& payload) const;
  // The send body's JSON.
  static std::string DMBody(std::string_view toPub, const DMPayload& payload);
  base::Result<HttpResponse> SendDM(std::string_view toPub, const DMPayload& payload) const;
  base::Result<DMListResponse> ListDMs(int64_t after = 0, int limit = 0) const;
  base::Result<AckResponse> Ack(const AckBody& body) const;
  // Opens a message sealed to this client.
  base::Result<std::string> OpenDM(const DMPayload& payload) const;

  // GET events; wait in seconds (0: no wait).
  base::Result<HttpResponse> EventsRaw(int64_t cursor, int wait_seconds) const;
  // The same long-poll on a connection of its own, sent once: `sent` runs
  // when the whole request has been written. The answer is read for the
  // wait and half a minute more.
  base::Result<HttpResponse> EventsPoll(int64_t cursor, int wait_seconds, const std::function<void()>& sent) const;
  base::Result<EventList> Events(int64_t cursor, int wait_seconds) const;

  std::string OwnerPath(std::string_view rest) const { return "/api/pub/" + pub_ + "/" + std::string(rest); }
  // The events target after cursor; wait in seconds (0: no wait).
  std::string EventsTarget(int64_t cursor, int wait_seconds) const;
  // Headers that a request of this client carries.
  HeaderList AuthHeaders() const;

 private:
  QelClient() = default;
  base::Result<std::unique_ptr<HttpConnection>> TakeConnection() const;
  void PutConnection(std::unique_ptr<HttpConnection> c) const;

  RelayAddress relay_;
  std::string sourceIp_;
  std::string pub_;
  std::string priv_;
  std::string token_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<HttpConnection>> idle_;
};

// Decodes a JSON answer body (unknown members ignored); the error names the
// status and body.
template <class T>
base::Result<T> DecodeAnswer(const HttpResponse& resp, int want_status = 200) {
  if (resp.status != want_status) {
    return base::Fail(base::Error("status " + std::to_string(resp.status) + ": " + resp.body));
  }
  T out{};
  if (auto st = base::DecodeJSONLenient(resp.body, out); !st) return base::Fail(st.error().Wrap("decode " + resp.body));
  return out;
}

}  // namespace qel::testsupport
