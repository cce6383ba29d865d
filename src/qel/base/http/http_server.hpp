#pragma once

// HTTP/1.1 server on Asio/Beast.
//
// A small pool of I/O threads (one io_context each) owns every socket; each
// connection is one session: keep-alive, optional TLS, read-header timeout,
// bounded header size, body limit chosen by the route before the body is
// read. Handlers run on the WorkerPool, except those that say they never
// block (Handler::RunsInline), which answer on the I/O thread at once.
//
// A parked request (see Reply/Park) keeps one small read pending on its
// socket, so a client that goes away is noticed at once: its context is
// cancelled and the continuation runs with kCanceled (its answer dropped).
// A half-close (the client's end of the stream) is not going away: the
// client sends nothing more, and its request goes on to its answer, after
// which the connection closes.
//
// Timeouts: the request header must arrive within read_header_timeout of
// the connection's start or of the first byte of a keep-alive request; the
// body within read_body_timeout and at the pace of a floor (answered 408
// otherwise); a keep-alive connection waits idle_timeout
// for its next request; each write must finish within write_timeout (time
// spent running handlers or parked does not count, so long-polls are never
// cut by it).
//
// Shutdown: Shutdown(ctx) stops accepting, closes idle connections, lets
// in-flight exchanges finish (then closes their connections) and waits until
// none is left or ctx ends. It does not cancel request contexts: cancel the
// base context first so that parked requests answer through their
// continuations. Close() closes every connection at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/http_pool.hpp"

namespace qel::base::http {

// Returned by Serve once Shutdown or Close has begun.
inline constexpr ErrorCode ErrServerClosed{"http: Server closed"};

// Set (to true) in a request's context by a handler that would rather do
// at once what it parks for than have its request refused: when one of its
// parks would pass max_parked, that park's continuation runs at once with
// kCanceled while the request's context is still live, and its answer is
// written instead of the 503.
inline constexpr ContextKey kAnswerRefusedParkContextKey{"qel_http_answer_refused_park"};

// Splits "host:port", "[v6]:port" or ":port"; the error texts are the
// classic ones ("address 8980: missing port in address", ...).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// A bound, listening TCP socket. Owns its descriptor.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Binds and listens (SO_REUSEADDR). An empty host listens on every
  // address (IPv6 and IPv4 when the host has IPv6). The port may be a
  // service name; "0" picks a free port. Errors read like
  // "listen tcp 127.0.0.1:8980: bind: address already in use".
  static Result<Listener> Listen(std::string_view host, std::string_view port);
  // The same for "host:port".
  static Result<Listener> Listen(std::string_view address);

  int fd() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  bool Valid() const { return fd_ >= 0; }
  // The bound port (what "0" became).
  uint16_t Port() const;
  void Close();

 private:
  int fd_ = -1;
};

struct ServerOptions {
  Handler handler;
  // Every request context is a child of this one: cancelling it cancels
  // every request (ends long-polls and streams).
  Context baseContext = Context::Background();
  std::chrono::milliseconds readHeaderTimeout{5'000};
  std::chrono::milliseconds readBodyTimeout{60'000};
  std::chrono::milliseconds idleTimeout{120'000};
  std::chrono::milliseconds writeTimeout{60'000};
  size_t maxHeaderBytes = size_t{1} << 20;
  size_t ioThreads = 0;  // 0: the CPUs this process may run on
  // Bounds, so that overload answers clearly instead of slowing everyone.
  // At max_connections open connections the server stops accepting (new
  // ones wait in the kernel's backlog) until one closes. A request that
  // would park beyond max_parked parked requests (a stream, its head sent,
  // still parks; one marked with kAnswerRefusedParkContextKey is answered
  // by its continuation at once), or wait behind max_queued handlers
  // waiting for a worker, is answered 503 with Retry-After. Each
  // bound is logged once when it is reached and once when the load is back
  // under nine tenths of it. 0: sized from the machine (the open-file limit
  // less an eighth; an eighth of physical memory at 4 KiB a parked request;
  // 2,048 waiting handlers per usable CPU).
  size_t maxConnections = 0;
  // Connections one client address may hold at once; one more is closed as
  // soon as it is accepted. 0: a quarter of max_connections. Addresses for
  // which per_address_unlimited says true have no such bound (unset: the
  // loopback addresses, this machine and the proxies on it). Before pausing
  // at max_connections the server closes the connection that has waited
  // longest between requests, if one does. The same addresses are exempt
  // from the per-address bounds below the routes (their requests carry no
  // remote address in the context).
  size_t maxConnectionsPerAddress = 0;
  std::function<bool(std::string_view ip)> perAddressUnlimited;
  size_t maxParked = 0;
  size_t maxQueued = 0;
  // Request bodies held in memory at once, from the moment a body starts
  // being read until its handler parks or its exchange ends (see
  // BodyBudget): a body is booked as it arrives, a read ahead of its bytes,
  // up to its Content-Length or the limit it is read within (its route's,
  // at most 1 MiB unless the route's head check granted more; see Handler).
  // Beside the whole, the bodies of one client address hold at most
  // max_body_bytes_per_caller, and so do those of one caller a head check
  // named; bodies read past 1 MiB hold at most half the whole together. A
  // body that finds no room is answered 503 with Retry-After, before any of
  // it is read or as soon as it meets the bound, and its connection closes.
  // 0: 256 MiB.
  size_t maxBufferedBodyBytes = 0;
  size_t maxBodyBytesPerCaller = 0;  // 0: an eighth of max_buffered_body_bytes
  // Holding the budget costs the holder: a body is booked only a little
  // ahead of what has come, and after body_grace from its start, one whose
  // bytes average under body_min_bytes_per_second since then is cut with 408
  // and its booking given back (as is one not whole within
  // read_body_timeout). 0: 4,096 bytes a second after 5 s.
  size_t bodyMinBytesPerSecond = 0;
  std::chrono::milliseconds bodyGrace{0};
  // Bytes of max_buffered_body_bytes that only bodies whose route's head
  // check grants the reserve may use (see BodyGrant::reserve); one caller
  // holds at most an eighth of them. Bodies granted it for anyone hold at
  // most a quarter of them, one caller an eighth of that. 0: none.
  size_t bodyReserveBytes = 0;
  // The client address a request's body counts under (its address after
  // trusted proxies); empty: none, only the whole and a granted caller's
  // share then hold it. Asked on the I/O thread for requests with a body.
  // Unset: the TCP peer, unless per_address_unlimited exempts it.
  std::function<std::string(const Request&)> bodyCaller;
  WorkerPoolOptions pool;  // its max_queued is max_queued's
  // The client a request serves: its handler and continuations take turns
  // on the pool by it (see WorkerPoolOptions::per_key_threads). Asked on the
  // I/O thread; unset: every request is unkeyed.
  std::function<std::string(const Request&)> clientKey;
  // Both set: TLS (PEM files, the certificate file may hold a chain).
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Close(), then waits for every handler and continuation still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on the listener (taken over) and returns. Fails when the
  // TLS files cannot be loaded ("open <file>: <reason>" or
  // "tls: <reason>") or the server was started or closed before.
  Status Start(Listener listener);
  // Start, then blocks until Shutdown or Close begins; returns
  // ErrServerClosed then, or the start error.
  Status Serve(Listener listener);

  // Graceful stop; ctx bounds the wait. Returns ctx's error when exchanges
  // were still open at its end (then call Close()).
  Status Shutdown(const Context& ctx);
  // Closes the listener and every connection now; parked continuations run
  // with kCanceled. Does not wait.
  void Close();

  // Observability for tests and benchmarks.
  size_t OpenConnections() const;
  size_t ParkedRequests() const;
  size_t BufferedBodyBytes() const;  // reserved by request bodies
  size_t IdleConnections() const;    // kept alive, waiting for their next request
  const WorkerPool& Pool() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qel::base::http
