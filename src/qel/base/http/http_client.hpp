#pragma once

// Outbound HTTP client, the one used for every relay-to-relay and outside
// call. A request runs under its Context (deadline and cancellation) and the
// client's own timeout, whichever ends first. Redirects are never followed (a
// 3xx is handed back as the response), no proxy is ever used whatever the
// environment says, bodies travel in identity encoding only, and TLS is
// verified against the URL's host. Connections are kept alive and reused
// per origin. Every connection attempt passes the connect hook with the
// address actually dialled, so a host name whose answer changes between a
// validation and the connection is still checked where it matters.
//
// A Client is a cheap handle; copies share one connection pool and are safe
// to use from any number of threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"

namespace qel::base::http {

// A connection attempt refused by the connect hook (or the resolver's answer
// refused by it). The hook's own error stays in the chain as the cause.
inline constexpr ErrorCode ErrConnectRejected{"connection attempt rejected"};
inline constexpr ErrorCode ErrResponseTooLarge{"http response body too large"};
inline constexpr ErrorCode ErrResponseHeadersTooLarge{"http response headers too large"};
// The client's own timeout ended the request (the context's deadline gives
// ErrDeadlineExceeded instead).
inline constexpr ErrorCode ErrClientTimeout{"http client timeout exceeded"};

// Header fields in arrival order; names compare case-insensitively and a
// name may repeat.
class ClientHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  ClientHeaders() = default;
  ClientHeaders(std::initializer_list<Field> fields) : fields_(fields) {}
  explicit ClientHeaders(std::vector<Field> fields) : fields_(std::move(fields)) {}

  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  // The first value of the name.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  ClientHeaders headers;
  std::string body;
  // Overrides the client's limit for this request.
  std::optional<size_t> maxResponseBytes;
  // Overrides the client's connect_timeout for this request (positive only),
  // so that a caller can give up on a silent host well before its whole
  // request would time out.
  std::optional<std::chrono::milliseconds> connectTimeout;
  // Reading cut short instead of failing: given the status of the final
  // answer, the most body bytes to read. The response then comes back with
  // those bytes (body_truncated when more followed) rather than failing with
  // ErrResponseTooLarge; the rest is never read, and the connection is
  // closed rather than reused. nullopt, or no function: the hard limit
  // applies to that answer. Runs on the requesting thread.
  std::function<std::optional<size_t>(int status)> readAtMost;
};

struct ClientResponse {
  int status = 0;
  // The status line's reason phrase as the server sent it ("Bad Gateway");
  // empty when it sent none, as over HTTP/2.
  std::string reason;
  ClientHeaders headers;
  std::string body;
  // The body was cut at the request's read_at_most: more bytes followed.
  bool bodyTruncated = false;
};

// One connection attempt, as the connect hook sees it.
struct ConnectAttempt {
  std::string host;  // the URL's host, lowered, without IPv6 brackets
  uint16_t port = 0;
  std::string address;  // the IP address being dialled, without brackets
};

// Admits (Ok) or refuses (an error) one connection attempt. Runs on the
// requesting thread; must be safe to call concurrently.
using ConnectHook = std::function<Status(const ConnectAttempt&)>;

// Resolves a host name to IP address texts, in dialling order. When set, the
// client dials only these addresses for names (IP literals are dialled as
// they are); an error fails the request with the error as its cause.
using HostResolver = std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)>;

struct ClientOptions {
  // Whole request, connection to last body byte; zero or less: none (the
  // context alone bounds it).
  std::chrono::milliseconds timeout{0};
  // Each connection phase (TCP and TLS); zero or less: the timeout.
  std::chrono::milliseconds connectTimeout{0};
  // Response bodies larger than this fail with ErrResponseTooLarge (unless
  // the request cuts its reading short).
  size_t maxResponseBytes = 8 << 20;
  // Status line and header fields together.
  size_t maxHeaderBytes = 65536;
  // Requests in flight per origin (scheme, host, port); more wait their turn
  // under their context.
  int maxConnsPerHost = 32;
  // Idle connections kept per origin.
  int maxIdlePerHost = 8;
  // Idle connections older than this are not reused.
  std::chrono::seconds idleLifetime{90};
  // Wait for "100 Continue" when the request asks for it with Expect.
  std::chrono::milliseconds expectContinueTimeout{1000};
  ConnectHook connectHook;
  HostResolver resolver;
  // Fixed resolution overrides, "HOST:PORT:ADDRESS[,ADDRESS...]" (tests).
  std::vector<std::string> resolve;
  // PEM certificates trusted instead of the system's (tests with their
  // own authority).
  std::string caPem;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends the request and reads the whole response. Errors read
  // `<Method> "<url>": <cause>` with the cause kept for Is/As: the
  // context's error when it ended, ErrClientTimeout, ErrConnectRejected,
  // ErrResponseTooLarge, ErrResponseHeadersTooLarge, or a transport error.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request) const;

  // Drops the idle connections.
  void CloseIdleConnections() const;

  const ClientOptions& options() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace qel::base::http
