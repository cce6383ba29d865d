/*
 * Turns what another relay answered, or the lack of an answer, into classified failures and
 * diagnostic fields. ClassifyHTTPFailure picks a default code and class from the status, reads the
 * delay with ParseRetryAfter, then lets a valid problem record from the body replace the code and
 * fill in a missing delay. ForwardError and OutboxDeliveryError travel inside generic error values
 * as details, from which the diagnostic functions recover them. Remote text is held to fixed
 * sizes, ranges and character sets before it is used, and input that does not fit counts as
 * absent.
 */
#include "qel/mesh/transport/relay_call.hpp"

#include <array>
#include <atomic>
#include <map>

#include <fmt/format.h>

#include "qel/base/json/json.hpp"
#include "qel/base/text.hpp"
#include "qel/config/env.hpp"
#include "qel/mesh/relay_identity_client.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::mesh::transport {

using base::Error;
using namespace std::chrono_literals;

namespace {

// 24 hours, as is the millisecond bound below (86400 * 1000), so the header and the problem record
// accept the same longest delay.
constexpr int64_t kMaxRetryAfterSeconds = 86400;
constexpr int64_t kMaxRemoteRetryAfterMs = 86'400'000;
constexpr size_t kMaxRemoteProblemMessageBytes = 256;

// Relaxed increments are enough, since the number only has to be unique within the process and
// orders no other memory.
std::atomic<uint64_t> g_transportTraceCounter{0};

bool IsLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- HTTP dates ----

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Kept apart from the short names because the format decides which list applies: on "Sunday, ..."
// the short list would consume "Sun" and the following ", " would then fail on "day".
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Folds only A to Z and leaves other bytes as they are, so the result does not depend on the
// locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A small cursor over a date text; every step fails without moving on a
// mismatch.
struct DateCursor {
  std::string_view s;

  // substr clamps to the text left, so a short remainder compares unequal instead of reading past
  // the end.
  bool Literal(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Consumes the first name that matches, ignoring case, and reports its zero-based position; a
  // null index means the caller needs only the match, as with weekdays.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (s.size() >= names[i].size() && EqualFoldASCII(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        if (index) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly `width` digits, or 1 to 2 digits when width is 0.
  bool Number(size_t width, int* out) {
    // Counts digits before consuming them, so a failure leaves the text and *out untouched. Width
    // 4 refuses "94", while width 0 takes "6" or "16". Callers ask for at most four digits, which
    // keeps the sum far inside int.
    size_t n = 0;
    size_t max = width == 0 ? 2 : width;
    while (n < max && n < s.size() && IsDigit(s[n])) ++n;
    if (n == 0 || (width != 0 && n != width)) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    s.remove_prefix(n);
    *out = v;
    return true;
  }
  // A chain of steps: a mismatch in the middle leaves the earlier ones consumed, so callers must
  // give up the cursor when this fails, as the parsers below do.
  bool clock(int* h, int* m, int* sec) {
    return Number(0, h) && Literal(":") && Number(2, m) && Literal(":") && Number(2, sec);
  }
  // Checks only the shape of the zone, three or more capital letters. Its value is not returned,
  // and the time is computed as UTC.
  bool Zone() {
    size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    if (n < 3) return false;
    s.remove_prefix(n);
    return true;
  }
};

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March so that the leap
// day falls at the end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
// * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and wraps, but the sum wraps back: November gives 11 - 3 = 8,
  // months counted from March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month0 is zero-based and indexes the table unchecked, so it must come from a match in kMonths.
// Days are checked against the month's real length, and a leap second (60) is refused. 6 Nov 1994
// 08:49:37 is day 9075 plus 31777 s, or 784111777.
std::optional<int64_t> UnixSeconds(int year, int month0, int day, int h, int m, int sec) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = kDays[static_cast<size_t>(month0)] + (month0 == 1 && IsLeap(year) ? 1 : 0);
  if (day < 1 || day > dim || h > 23 || m > 59 || sec > 59) return std::nullopt;
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month0 + 1), static_cast<unsigned>(day));
  return days * 86400 + h * 3600 + m * 60 + sec;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<int64_t> ParseIMFFixdate(std::string_view v) {
  DateCursor c{v};
  int month = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  // The weekday must be a known name but is not compared with the date. The final empty check
  // rejects trailing text.
  if (!c.Name(kShortDays, nullptr) || !c.Literal(", ") || !c.Number(2, &day) || !c.Literal(" ") ||
      !c.Name(kMonths, &month) || !c.Literal(" ") || !c.Number(4, &year) || !c.Literal(" ") || !c.clock(&h, &m, &s) ||
      !c.Literal(" GMT") || !c.s.empty()) {
    return std::nullopt;
  }
  return UnixSeconds(year, month, day, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<int64_t> ParseRFC850(std::string_view v) {
  DateCursor c{v};
  int month = 0, day = 0, yy = 0, h = 0, m = 0, s = 0;
  if (!c.Name(kLongDays, nullptr) || !c.Literal(", ") || !c.Number(2, &day) || !c.Literal("-") ||
      !c.Name(kMonths, &month) || !c.Literal("-") || !c.Number(2, &yy) || !c.Literal(" ") || !c.clock(&h, &m, &s) ||
      !c.Literal(" ") || !c.Zone() || !c.s.empty()) {
    return std::nullopt;
  }
  // Two-digit years pivot at 69: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return UnixSeconds(year, month, day, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> ParseASCTime(std::string_view v) {
  DateCursor c{v};
  int month = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  if (!c.Name(kShortDays, nullptr) || !c.Literal(" ") || !c.Name(kMonths, &month) || !c.Literal(" ")) {
    return std::nullopt;
  }
  // The result is ignored on purpose: "Nov  6" has the extra space and "Nov 16" does not, and
  // Number(0) then takes one or two digits.
  c.Literal(" ");  // a one-digit day is padded with a space
  if (!c.Number(0, &day) || !c.Literal(" ") || !c.clock(&h, &m, &s) || !c.Literal(" ") || !c.Number(4, &year) ||
      !c.s.empty()) {
    return std::nullopt;
  }
  return UnixSeconds(year, month, day, h, m, s);
}

// As reaches through wrapping, so finding a detail does not show that the outermost error is that
// type; comparing the texts does. A ForwardError wrapped as "sync: ..." therefore reports
// WrappedError. These tests must come before the Cause check, because ToError itself builds a
// wrapped error when there is a cause.
std::string ErrorTypeName(const Error& err) {
  if (const auto* fe = err.As<ForwardError>(); fe && fe->Text() == err.Text()) return "ForwardError";
  if (const auto* oe = err.As<OutboxDeliveryError>(); oe && oe->Text() == err.Text()) return "OutboxDeliveryError";
  if (err.Text() == base::ErrCanceled.text || err.Text() == base::ErrDeadlineExceeded.text) return "ContextError";
  if (err.Cause() != nullptr) return "WrappedError";
  if (!err.Joined().empty()) return "JoinedError";
  return "Error";
}

// Truncates to whole microseconds first, so the logged value has at most three decimals: 1234567
// ns becomes 1.234.
double Millis(std::chrono::steady_clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

}  // namespace

std::string_view ForwardClassificationToWire(ForwardClassification c) {
  switch (c) {
    case ForwardClassification::kDurable: return "durable";
    case ForwardClassification::kRetryable: return "retryable";
    case ForwardClassification::kPermanent: return "permanent";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a new one is not handled.
  return "";
}

// ---- OutboxDeliveryError ----

std::string OutboxDeliveryError::Text() const {
  if (!err) return code;
  return code + ": " + err->Text();
}

Error OutboxDeliveryError::ToError() const {
  // Wrapping the cause, rather than only copying its text, keeps it reachable for Is and As. The
  // whole struct is attached too, so the permanent flag survives the conversion.
  Error e = err ? Error::Wrapped(Text(), *err) : Error(Text());
  return e.WithDetail(*this).WithDetail(::qel::base::DiagnosticCode{code});
}

// ---- ForwardError ----

std::string ForwardError::Text() const {
  std::string out = "mesh direct forward " + code;
  // Status 0 means that no answer arrived, so the HTTP part is left out. A 429 without a cause
  // reads "mesh direct forward rate_limited (HTTP 429)".
  if (httpStatus != 0) out += fmt::format(" (HTTP {})", httpStatus);
  if (cause) out += ": " + cause->Text();
  return out;
}

Error ForwardError::ToError() const {
  Error e = cause ? Error::Wrapped(Text(), *cause) : Error(Text());
  return e.WithDetail(*this).WithDetail(::qel::base::DiagnosticCode{code});
}

ForwardError ForwardFailure(ForwardClassification c, std::string code, std::optional<Error> cause) {
  ForwardError fe;
  fe.classification = c;
  fe.code = std::move(code);
  fe.cause = std::move(cause);
  return fe;
}

ForwardError ForwardFailure(ForwardClassification c, std::string code, std::string_view causeText) {
  return ForwardFailure(c, std::move(code), Error(std::string(causeText)));
}

std::optional<OutboxFailure> ForwardResult::OutboxFailure() const {
  if (classification == ForwardClassification::kDurable) return std::nullopt;
  // The transport:: qualifier is required: inside this member function the plain name finds the
  // function itself, not the struct.
  return transport::OutboxFailure{code, classification == ForwardClassification::kPermanent};
}

// The cause and the remoteCode flag have no place in the result and the receipt stays empty, so a
// caller that needs the cause must keep the error value as well.
ForwardResult ForwardFailureResult(const ForwardError& err, const RelayAdvertisement& advertisement) {
  ForwardResult r;
  r.classification = err.classification;
  r.code = err.code;
  r.httpStatus = err.httpStatus;
  r.retryAfter = err.retryAfter;
  r.advertisement = advertisement;
  return r;
}

// ---- classification ----

bool IsProblemCode(std::string_view code) {
  // The empty test has to come first, because front() on an empty view is undefined.
  if (code.empty() || code.size() > 64 || !IsLowerAlpha(code.front())) return false;
  for (char c : code.substr(1)) {
    if (!IsLowerAlpha(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

// The default is permanent; a branch opts into a retry by setting the class. Unlisted statuses
// below 300 or in the 4xx range end as a permanent "target_rejected".
ForwardError ClassifyHTTPFailure(const base::http::ClientResponse& response, std::string_view body, MeshTime now) {
  const int s = response.status;
  std::string code;
  ForwardClassification cls = ForwardClassification::kPermanent;
  if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
    code = "target_redirect_rejected";
    cls = ForwardClassification::kRetryable;
  } else if (s >= 300 && s <= 399) {
    code = "target_rejected";
    cls = ForwardClassification::kRetryable;
  } else if (s == 401) {
    code = "peer_unauthorized";
  } else if (s == 403) {
    code = "target_forbidden";
  } else if (s == 404) {
    code = "target_not_found";
  } else if (s == 408) {
    code = "target_timeout";
    cls = ForwardClassification::kRetryable;
  } else if (s == 409) {
    code = "target_conflict";
  } else if (s == 413) {
    code = "payload_too_large";
  } else if (s == 422) {
    code = "target_rejected";
  } else if (s == 425) {
    code = "target_too_early";
    cls = ForwardClassification::kRetryable;
  } else if (s == 429) {
    code = "rate_limited";
    cls = ForwardClassification::kRetryable;
  } else if (s >= 500) {
    code = "target_unavailable";
    cls = ForwardClassification::kRetryable;
  } else {
    code = "target_rejected";
  }

  // A usable Retry-After header wins. The record's own delay counts only when the header yields
  // zero, which is also what a malformed or out-of-range header gives.
  std::chrono::nanoseconds retry = ParseRetryAfter(response.headers.Get("Retry-After").value_or(""), now);
  std::optional<remoteProblem> problem;
  if (body.size() <= kMaxRemoteProblemBytes) problem = DecodeRemoteProblem(response.headers, body);
  if (problem) {
    // The remote code replaces the text but not the class: a 403 whose record says "rate_limited"
    // stays permanent. The 409 codes below are the one exception.
    code = problem->code;
    if (retry.count() == 0 && problem->retryAfterMs > 0) retry = std::chrono::milliseconds(problem->retryAfterMs);
  }
  // Only these conflicts are passing states of the other relay.
  if (s == 409 && problem &&
      (code == "route_stale" || code == "route_conflict" || code == "route_unresolved" || code == "group_route_stale" ||
       code == "peer_state_conflict")) {
    cls = ForwardClassification::kRetryable;
  }

  ForwardError fe;
  fe.classification = cls;
  fe.code = std::move(code);
  fe.httpStatus = s;
  fe.retryAfter = retry;
  // Set exactly when the code above was overwritten, so later steps can tell a code the target
  // chose from one this relay derived from the status.
  fe.remoteCode = problem.has_value();
  return fe;
}

std::optional<remoteProblem> DecodeRemoteProblem(const base::http::ClientHeaders& headers, std::string_view body) {
  if (body.empty()) return std::nullopt;
  auto media = ParseMediaType(headers.Get("Content-Type").value_or(""));
  if (!media) return std::nullopt;
  if (*media != "application/problem+json" && *media != "application/json") return std::nullopt;
  // The whole body is tried as a record first, for both media types. Only plain application/json
  // goes on to the nested form, such as {"problem":{...},"other":1}.
  if (auto p = DecodeRemoteProblemPayload(body)) return p;
  if (*media != "application/json") return std::nullopt;
  // Answers that carry the problem beside other members.
  std::map<std::string, base::RawJSON> members;
  if (!unsea::DecodeStrictJSON(body, members)) return std::nullopt;
  auto it = members.find("problem");
  if (it == members.end()) return std::nullopt;
  // The member's raw text passes through the same checks as a top-level record, so nesting does
  // not loosen the limits.
  return DecodeRemoteProblemPayload(it->second.text);
}

// Accepts or refuses the record as a whole: a message of 257 bytes or a delay one millisecond over
// 24 h discards the code as well, and the caller falls back to the status table.
std::optional<remoteProblem> DecodeRemoteProblemPayload(std::string_view body) {
  if (body.empty()) return std::nullopt;
  remoteProblem p;
  if (!unsea::DecodeStrictJSON(body, p)) return std::nullopt;
  if (!IsProblemCode(p.code)) return std::nullopt;
  if (p.message.empty() || p.message.size() > kMaxRemoteProblemMessageBytes) return std::nullopt;
  if (p.retryAfterMs < 0 || p.retryAfterMs > kMaxRemoteRetryAfterMs) return std::nullopt;
  return p;
}

std::chrono::nanoseconds ParseRetryAfter(std::string_view value, MeshTime now) {
  value = config::TrimSpace(value);
  if (value.empty()) return {};
  // Anything that parses as an integer is settled here and never tried as a date: "120" gives 120
  // s, while "-1" and "86401" give zero.
  if (auto n = base::ParseInt64(value)) {
    if (*n < 0 || *n > kMaxRetryAfterSeconds) return {};
    return std::chrono::seconds(*n);
  }
  std::optional<int64_t> secs = ParseIMFFixdate(value);
  if (!secs) secs = ParseRFC850(value);
  if (!secs) secs = ParseASCTime(value);
  if (!secs) return {};
  // Out of the window in whole seconds first: a far year (up to 9999) does
  // not fit the nanosecond clock.
  const int64_t nowSecs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (*secs < nowSecs || *secs - nowSecs > kMaxRetryAfterSeconds) return {};
  MeshTime date{std::chrono::seconds(*secs)};
  // Catches a date within the current second that has already passed, so the returned delay is
  // never negative.
  if (date <= now) return {};
  auto delta = std::chrono::duration_cast<std::chrono::nanoseconds>(date - now);
  if (delta > std::chrono::seconds(kMaxRetryAfterSeconds)) return {};
  return delta;
}

bool HasNoStore(std::string_view value) {
  while (true) {
    size_t comma = value.find(',');
    // With no comma left, find gives npos and substr takes the rest, so the last item is tested
    // before the loop ends. Items must match whole: "private, No-Store" matches, "no-store=1" does
    // not.
    std::string_view item = config::TrimSpace(value.substr(0, comma));
    if (EqualFoldASCII(item, "no-store")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// ---- diagnostics ----

base::Context TransportDiagnosticContext(const base::Context& ctx) {
  if (!base::DiagnosticsEnabled()) return ctx;
  // Keeping an existing id lets nested calls log under the trace of the outer one.
  if (!base::DiagnosticTraceID(ctx).empty()) return ctx;
  uint64_t n = g_transportTraceCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return base::WithDiagnosticTraceID(ctx, fmt::format("transport-{}", n));
}

void TransportDiagnostic(const base::Context& ctx, std::string_view event, std::string_view targetNodeID,
                         std::optional<std::chrono::steady_clock::time_point> start, base::DiagnosticFields fields) {
  if (!base::DiagnosticsEnabled()) return;
  // One clock reading serves both durations, so elapsedMs and remainingMs describe the same
  // instant. remainingMs turns negative once the deadline has passed.
  auto now = std::chrono::steady_clock::now();
  fields["traceId"] = base::DiagnosticTraceID(ctx);
  // An id that is not in the expected hex form is left out of the event rather than logged as
  // received.
  if (IsLowerHex64(targetNodeID)) fields["targetNodeId"] = targetNodeID;
  if (start) fields["elapsedMs"] = Millis(now - *start);
  if (auto deadline = ctx.Deadline()) fields["remainingMs"] = Millis(*deadline - now);
  std::string_view state = "active";
  if (auto err = ctx.Err()) {
    if (err->Is(base::ErrDeadlineExceeded)) {
      state = "deadline_exceeded";
    } else if (err->Is(base::ErrCanceled)) {
      state = "canceled";
    }
  }
  fields["contextState"] = state;
  base::Diagnostic(event, fields);
}

void TransportDiagnosticError(base::DiagnosticFields& fields, const std::optional<Error>& err) {
  if (!err) {
    fields["success"] = true;
    return;
  }
  fields["success"] = false;
  fields["errorType"] = ErrorTypeName(*err);
  std::string_view kind = "operation_failed";
  // The deadline is tested first, so an error chain that holds both kinds is reported as
  // deadline_exceeded.
  if (err->Is(base::ErrDeadlineExceeded)) {
    kind = "deadline_exceeded";
  } else if (err->Is(base::ErrCanceled)) {
    kind = "canceled";
  }
  fields["errorKind"] = kind;
  if (const auto* fe = err->As<ForwardError>()) {
    // The code may come from another relay or a caller, so it is logged only when it has the
    // restricted form; otherwise the field is omitted and the rest still written.
    if (IsProblemCode(fe->code)) fields["code"] = fe->code;
    fields["httpStatus"] = fe->httpStatus;
    fields["classification"] = ForwardClassificationToWire(fe->classification);
    fields["retryAfterMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(fe->retryAfter).count();
  }
  // Runs after the ForwardError block on purpose of order: when a delivery error wraps one, both
  // are found, the HTTP fields stay and "code" ends as the outbox code if that is well formed.
  if (const auto* oe = err->As<OutboxDeliveryError>()) {
    if (IsProblemCode(oe->code)) fields["code"] = oe->code;
    fields["permanent"] = oe->permanent;
  }
}

std::string_view DiagnosticMeshPath(std::string_view path) {
  static constexpr std::array<std::string_view, 14> kKnown = {
      "/api/mesh/v1/session",         "/api/mesh/v1/session/challenge", "/api/mesh/v1/envelopes/forward",
      "/api/mesh/v1/profile-queries", "/api/mesh/v1/groups/transit",    "/api/mesh/v1/groups/operations",
      "/api/mesh/v1/dht/find-node",   "/api/mesh/v1/dht/find-record",   "/api/mesh/v1/dht/store-record",
      "/api/mesh/v1/catalog/summary", "/api/mesh/v1/catalog/buckets",   "/api/mesh/v1/catalog/bucket-records",
      "/api/mesh/v1/gossip",          "/api/mesh/v1/gossip/announce"};
  // The query is cut off before matching, so its values stay out of the label; without a '?' the
  // whole path is kept.
  path = path.substr(0, path.find('?'));
  for (std::string_view k : kKnown) {
    // Returns the table's own text, not the argument's, so the label stays valid after the
    // caller's path is gone.
    if (path == k) return k;
  }
  // The part after the prefix is replaced by a fixed placeholder, and unknown paths share one
  // label, so the number of distinct labels stays bounded.
  if (path.starts_with("/api/mesh/v1/profiles/")) return "/api/mesh/v1/profiles/:cid";
  return "other_mesh_path";
}

}  // namespace qel::mesh::transport
