#pragma once

// Requests, responses and the reply a handler gives back to the HTTP server.
//
// Handlers are plain synchronous functions `Reply(Request&)` run on the
// server's worker pool; they never touch sockets. A Reply is either a final
// Response or a Park: the request waits (costing memory, not a thread) for a
// wake source (WatchFn) and/or a deadline, then its continuation runs on the pool and
// replies again. Server-Sent Events are a stream head followed by chunks,
// each handed over together with the next Park.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/http/body_budget.hpp"

namespace qel::base::http {

// Header fields in arrival order; names compare without regard to case.
// Copies share the fields until one of them changes (fields that every
// request starts with are then held once, not once per parked request).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the field, empty when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const;
  bool Empty() const { return !fields_ || fields_->empty(); }

 private:
  std::vector<Field>& Mutable();

  std::shared_ptr<std::vector<Field>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Text safe inside HTML elements and quoted attributes: & < > " ' escaped.
std::string HtmlEscape(std::string_view s);

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // raw request target, e.g. "/a%20b?x=1"
  std::string path;      // percent-decoded path, e.g. "/a b"
  std::string rawPath;   // path as sent, e.g. "/a%20b"
  std::string rawQuery;  // text after "?", without it; empty when none
  int version = 11;      // 10 or 11
  Headers headers;
  // The body, read before the handler runs up to the route's body limit.
  // When the body was larger, it is empty and body_too_large is set: the
  // handler answers in its own format and the connection is closed after.
  // Released when the handler parks, with the target, its parts and the
  // header fields: a continuation captures what it needs of them.
  std::string body;
  bool bodyTooLarge = false;
  std::string remoteIp;  // canonical text; IPv4-mapped IPv6 shown as IPv4
  uint16_t remotePort = 0;
  bool tls = false;
  // Cancelled when the server's base context is cancelled, when the client
  // goes away, and when the exchange ends. Middleware may replace it with a
  // child carrying values.
  Context ctx = Context::Background();
  // Fields every response to this request starts with (CORS and the like,
  // set by middleware before the handler runs; they also apply to answers
  // produced later by continuations). A field of the same name in the
  // response replaces them.
  Headers responseHeaders;

  // "ip:port", "[ipv6]:port" for IPv6.
  std::string RemoteAddr() const;
  // Decoded query pairs in order ("+" is a space); pairs with a bad escape
  // or a ";" are skipped.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
  // First value of a query parameter, empty when absent.
  std::string QueryValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Kept until the body has been written or dropped (a share of a memory
  // budget, for instance).
  std::shared_ptr<const void> hold;

  // Body as given, Content-Type "text/plain; charset=utf-8".
  static Response Text(int status, std::string body);
  // The classic plain error: text plus "\n", text/plain, nosniff.
  static Response Error(int status, std::string_view text);
  // 404 "404 page not found\n".
  static Response NotFound();
  // Location as given (non-ASCII bytes escaped); a short HTML body for GET.
  static Response Redirect(const Request& req, std::string location, int status);
};

enum class WakeReason {
  kWoken,    // the wake source fired
  kTimeout,  // the deadline passed
  kCanceled  // the request context ended (base context, client gone, server closing)
};

// Starts watching for a wake: calls `wake` once (on any thread; it must not
// block) when the wake is there, at once when it already is. Destroying the
// returned handle stops the watch; a source whose late wakes are harmless
// (every continuation runs) may return null. The wake is not consumed: a
// woken continuation takes it from its queue. The worker part's WakeQueue fits:
//   [q](std::function<void()> f) {
//     return std::make_shared<WakeSubscription>(q.OnWake(std::move(f))); }
using WatchFn = std::function<std::shared_ptr<void>(std::function<void()> wake)>;

// A minimal one-slot notifier with the same rules: Notify() from any thread
// marks it pending (signals merge) and wakes the watchers; TakePending()
// consumes the signal.
class WakeSlot : public std::enable_shared_from_this<WakeSlot> {
 public:
  void Notify();
  bool TakePending();
  bool Pending() const;
  // For Park::watch. The slot must be owned by a shared_ptr.
  WatchFn Watcher();

 private:
  void Remove(uint64_t id);

  mutable std::mutex mu_;
  bool pending_ = false;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers_;
};

class Reply;

// Runs on the worker pool once per Park: woken, timed out or cancelled.
using Continuation = std::function<Reply(Request&, WakeReason)>;

struct Park {
  WatchFn watch;                                   // empty: wait for the deadline only
  std::chrono::steady_clock::time_point deadline;  // required; a past one times out at once
  Continuation then;                               // required
};

// What a handler or continuation returns.
//
// Rules the server enforces:
// - Every Park's continuation runs exactly once (kWoken, kTimeout or
//   kCanceled), even when the client has gone or the server is closing; its
//   answer is then dropped. This is where the waiter removes itself.
// - After kCanceled the continuation must finish (a Response, or End for a
//   stream): a further Park is refused and the connection is closed.
// - Stream, Chunk and End belong to a stream: Stream starts it (status and
//   header fields, chunked transfer), Chunk sends data and parks again, End
//   sends the last data and finishes the exchange; a Response in a stream,
//   or a Chunk outside one, closes the connection.
class Reply {
 public:
  enum class Kind { kResponse, kPark, kStream, kChunk, kEnd };

  Reply(Response r) : kind_(Kind::kResponse), response_(std::move(r)) {}  // NOLINT: implicit by design
  static Reply Wait(Park p);
  static Reply Stream(Response head, std::string first_data, Park p);
  static Reply Chunk(std::string data, Park p);
  static Reply End(std::string last_data = {});

  Kind kind() const { return kind_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }
  std::string& data() { return data_; }
  std::optional<Park>& park() { return park_; }

 private:
  Reply() = default;
  Kind kind_ = Kind::kResponse;
  Response response_;
  std::string data_;
  std::optional<Park> park_;
};

// The ordinary body limit, and the most any caller not yet verified may
// make the server buffer, whatever its route allows (see Handler's head
// check).
inline constexpr size_t kDefaultBodyLimit = size_t{1} << 20;

// What a head check grants the caller of a request head: the body limit it
// may be read within, and who the body counts under beside its client
// address (the session's identity, the calling peer), empty for no one.
struct BodyGrant {
  size_t limit = kDefaultBodyLimit;
  std::string caller;
  // The part of the budget kept from clients the body may use: all of it
  // for a caller vouched for (the mesh's peer calls), a bounded quarter for
  // bodies anyone may send (the mesh's handshakes; see BodyBudget).
  BodyReserve reserve = BodyReserve::kNone;
};

// A request handler plus the body limit it wants for a request head. The
// server asks BodyLimit (on an I/O thread: it must be cheap and never block)
// before it reads the body.
//
// A handler that never blocks (answers from memory: health, preflights,
// 404s) may say so for a request head; the server then runs it on the I/O
// thread, without a hand-off to the worker pool. Anything that may touch the
// database, a lock held for long or the network must not: it would stall
// every connection of that thread.
//
// A body larger than kDefaultBodyLimit is read only for a caller the
// handler's head check vouches for: the server runs that check on the
// worker pool with the request head (its context set, no body) when the
// route allows more and the body may be larger, and reads up to the limit
// it grants (at most the route's). Without a head check, or when it grants
// less, the body is cut at kDefaultBodyLimit (body_too_large past it). A
// grant may name the caller the body is read for; the server's body budget
// then holds that caller to its share.
//
// A route whose reserve rule accepts a head may have its body read from the
// part of the budget kept from clients: when the rest has no room for it,
// the server asks the head check, and a grant with a `reserve` moves the
// body there.
class Handler {
 public:
  using ServeFn = std::function<Reply(Request&)>;
  using LimitFn = std::function<size_t(const Request&)>;
  using InlineFn = std::function<bool(const Request&)>;
  // May block; kDefaultBodyLimit when the caller is not verified.
  using HeadCheckFn = std::function<size_t(const Request&)>;
  // A head check that also names the caller.
  using GrantFn = std::function<BodyGrant(const Request&)>;
  using Middleware = std::function<Reply(Request&, const Handler& next)>;

  Handler() = default;
  template <class F>
  requires std::invocable<F&, Request&> &&(!std::same_as<std::decay_t<F>, Handler>)
      Handler(F f, size_t body_limit = kDefaultBodyLimit)  // NOLINT: implicit from lambdas
      : serve_(std::make_shared<ServeFn>(std::move(f))),
        limit_(std::make_shared<LimitFn>([body_limit](const Request&) { return body_limit; })) {}
  Handler(ServeFn serve, LimitFn limit)
      : serve_(std::make_shared<ServeFn>(std::move(serve))), limit_(std::make_shared<LimitFn>(std::move(limit))) {}

  Reply operator()(Request& r) const { return (*serve_)(r); }
  size_t BodyLimit(const Request& head) const { return limit_ ? (*limit_)(head) : kDefaultBodyLimit; }
  // Asked on the I/O thread after BodyLimit; false unless the handler said
  // it never blocks for this head.
  bool RunsInline(const Request& head) const { return inline_ && (*inline_)(head); }
  bool HasHeadCheck() const { return headCheck_ != nullptr; }
  // Asked on the I/O thread: whether the head check may grant this head the
  // reserved part of the body budget.
  bool MayReserveBody(const Request& head) const { return headCheck_ && reserve_ && (*reserve_)(head); }
  // What this head's caller is granted (kDefaultBodyLimit and no one
  // without a head check).
  BodyGrant GrantBody(const Request& head) const { return headCheck_ ? (*headCheck_)(head) : BodyGrant{}; }
  size_t GrantBodyLimit(const Request& head) const { return GrantBody(head).limit; }
  explicit operator bool() const { return serve_ != nullptr; }

  // Middleware is handler wrapping: mw sees the request first and calls
  // next itself. The body limit and head check stay this handler's; the
  // result never runs inline (the middleware may block).
  Handler Wrap(Middleware mw) const;
  // Wrap for middleware that never blocks: the inline rule stays this
  // handler's too.
  Handler WrapNonBlocking(Middleware mw) const;
  // The same handler with another body limit rule.
  Handler WithBodyLimit(LimitFn limit) const;
  // The same handler, run inline for the heads `rule` accepts.
  Handler WithInline(InlineFn rule) const;
  // The same handler, always run inline: it never blocks.
  Handler Inline() const;
  // The same handler with a head check.
  Handler WithHeadCheck(HeadCheckFn check) const;
  Handler WithBodyGrant(GrantFn grant) const;
  // The same handler, whose head check is asked for the reserved part of
  // the body budget for the heads `rule` accepts (see BodyGrant::reserve).
  Handler WithReservedBodies(InlineFn rule) const;

 private:
  std::shared_ptr<const ServeFn> serve_;
  std::shared_ptr<const LimitFn> limit_;
  std::shared_ptr<const InlineFn> inline_;
  std::shared_ptr<const GrantFn> headCheck_;
  std::shared_ptr<const InlineFn> reserve_;
};

// Percent-decodes a path ("+" stays); nullopt on a bad escape and on "%00":
// no route takes a NUL, and stores would cut a path segment at it, so such a
// target is refused before routing like any undecodable one.
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-decodes a query component ("+" is a space); nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// Text made safe to place in HTML, inside elements or quoted attributes.
std::string HtmlEscape(std::string_view text);

}  // namespace qel::base::http
