/*
 * Writes structured diagnostic lines as JSON through the standard logger, gated by one
 * process-wide atomic switch. Diagnostic checks that gate and hands event and fields to WriteLine,
 * which stamps the time, encodes and logs. BeginMessageTiming reads the switch once and keeps the
 * answer in the returned MessageStageFunc, whose calls then measure from its own start and
 * last-line times. The remaining helpers build what callers log: error classes, the budget left
 * before a deadline, and ids, with the trace id carried in a context.
 */
#include "qel/base/diagnostics.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "qel/base/json/json.hpp"
#include "qel/base/log.hpp"

namespace qel::base {

namespace {

// Relaxed ordering is enough because the flag publishes no other data; a thread may just see a
// change a little later.
std::atomic<bool> g_enabled{false};
std::atomic<uint64_t> g_nextID{0};
constexpr base::ContextKey kTraceIDKey{"mesh-diagnostic-trace-id"};

struct DiagnosticLine {
  std::string kind;
  std::string at;
  std::string event;
  boost::json::value fields;
};
QEL_JSON(DiagnosticLine, kind, at, event, fields)

void WriteLine(std::string_view event, boost::json::value fields) {
  DiagnosticLine line{"mesh_diagnostic", FormatDiagnosticTime(std::chrono::system_clock::now()), std::string(event),
                      std::move(fields)};
  auto text = base::EncodeJSON(line);
  if (!text) return;  // e.g. a NaN among the fields: no line at all
  base::LogLine(*text);
}

// Milliseconds with three decimals, from whole microseconds.
double MillisSince(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count()) / 1000.0;
}

std::string ErrorTypeName(const base::Error& err) {
  const char* mangled = typeid(err).name();
  int status = 0;
  // __cxa_demangle returns a malloc buffer, so the deleter is std::free; when demangling fails the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

bool DiagnosticsEnabled() { return g_enabled.load(std::memory_order_relaxed); }
void SetDiagnosticsEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

void Diagnostic(std::string_view event) {
  if (!DiagnosticsEnabled()) return;
  WriteLine(event, nullptr);
}

void Diagnostic(std::string_view event, const DiagnosticFields& fields) {
  if (!DiagnosticsEnabled()) return;
  WriteLine(event, fields);
}

std::string FormatDiagnosticTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative fraction; borrowing
  // one second turns it into a floor: -1 ns becomes second -1 and fraction 999999999, printed as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 123 ns gives 000000123, while 120000000 ns
    // is trimmed to 12. Since frac is not 0, the trimming stops at a nonzero digit.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

MessageStageFunc BeginMessageTiming(std::string_view kind, std::string_view envelopeId, std::string_view messageId) {
  MessageStageFunc f;
  if (!DiagnosticsEnabled()) return f;
  f.enabled_ = true;
  f.kind_ = std::string(kind);
  f.envelopeId_ = std::string(envelopeId);
  f.messageId_ = std::string(messageId);
  f.start_ = MessageStageFunc::Steady::now();
  f.last_ = f.start_;
  auto now = MessageStageFunc::Steady::now();
  DiagnosticFields fields;
  fields["envelopeId"] = f.envelopeId_;
  fields["messageId"] = f.messageId_;
  fields["elapsedMs"] = MillisSince(f.last_, now);
  fields["totalMs"] = MillisSince(f.start_, now);
  WriteLine("message_" + f.kind_ + "_start", std::move(fields));
  // The clock is read again after the line is written, so the next elapsedMs leaves out the cost
  // of logging while totalMs still includes it.
  f.last_ = MessageStageFunc::Steady::now();
  return f;
}

void MessageStageFunc::operator()(std::string_view stage, DiagnosticFields fields) const {
  if (!enabled_) return;
  auto now = Steady::now();
  // The identity of the message always wins over caller values of the same names.
  fields["envelopeId"] = envelopeId_;
  fields["messageId"] = messageId_;
  fields["elapsedMs"] = MillisSince(last_, now);
  fields["totalMs"] = MillisSince(start_, now);
  WriteLine(fmt::format("message_{}_{}", kind_, stage), std::move(fields));
  last_ = Steady::now();
}

int64_t DiagnosticBudgetMillis(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return -1;
  auto left = *deadline - std::chrono::steady_clock::now();
  // duration_cast truncates toward zero.
  return std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
}

DiagnosticFields DiagnosticErrorFields(const std::optional<base::Error>& err) {
  if (!err) return DiagnosticFields{{"ok", true}};
  return DiagnosticErrorFields(*err);
}

DiagnosticFields DiagnosticErrorFields(const base::Error& err) {
  DiagnosticFields f;
  f["ok"] = false;
  f["errorType"] = ErrorTypeName(err);
  f["deadlineExceeded"] = base::Is(err, base::ErrDeadlineExceeded);
  f["canceled"] = base::Is(err, base::ErrCanceled);
  // A code that fails the check is left out silently; the other fields still go out.
  if (const auto* code = base::As<DiagnosticCode>(err); code && DiagnosticCodeSafe(code->code)) {
    f["errorCode"] = code->code;
  }
  return f;
}

bool DiagnosticCodeSafe(std::string_view code) {
  if (code.empty() || code.size() > 128) return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string NextDiagnosticID(std::string_view prefix) {
  // fetch_add returns the value before the addition, hence the + 1: the first id ends in 1, and
  // concurrent callers get different numbers whatever their prefix.
  uint64_t n = g_nextID.fetch_add(1, std::memory_order_relaxed) + 1;
  return fmt::format("{}-{}", prefix, n);
}

base::Context WithDiagnosticTraceID(const base::Context& ctx, std::string id) {
  return ctx.WithValue<std::string>(kTraceIDKey, std::move(id));
}

std::string DiagnosticTraceID(const base::Context& ctx) {
  const std::string* id = ctx.Value<std::string>(kTraceIDKey);
  return id ? *id : std::string();
}

}  // namespace qel::base
