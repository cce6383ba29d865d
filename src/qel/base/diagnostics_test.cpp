/*
 * Checks diagnostics at two levels: the helpers by their return values, and the written lines by
 * capturing standard error. In the fixture a test calls Start to set the switch and begin the
 * capture, runs the code, then calls Lines, which ends the capture, switches diagnostics off and
 * returns the JSON part of each line. Tests compare either that raw text, where order and escaping
 * matter, or the object that Parse makes of it. The switch is process-wide, so TearDown turns it
 * off again for the next test.
 */
#include "qel/base/diagnostics.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "qel/base/json/json.hpp"

namespace qel::base {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;

// Text against a pattern where 'd' is one decimal digit and every other
// character stands for itself.
bool Shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

// Switches diagnostics on (or off) for one test and captures standard error.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // Each Start needs one Lines call after it, since gtest allows only one capture of standard
  // error at a time.
  void Start(bool enabled) {
    SetDiagnosticsEnabled(enabled);
    ::testing::internal::CaptureStderr();
  }
  // The JSON texts of the captured lines, after checking the logger prefix.
  std::vector<std::string> Lines() {
    std::string out = ::testing::internal::GetCapturedStderr();
    SetDiagnosticsEnabled(false);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "line without newline";
      // A last line without its newline has to end the loop here; otherwise npos + 1 would wrap to
      // 0 and the scan would start over.
      if (nl == std::string::npos) break;
      std::string line = out.substr(start, nl - start);
      // "YYYY/MM/DD HH:MM:SS " then the JSON object.
      EXPECT_TRUE(line.size() > 20 && Shaped(line.substr(0, 20), "dddd/dd/dd dd:dd:dd ") && line[20] == '{' &&
                  line.back() == '}')
          << line;
      // The prefix has 20 characters, ten for the date, eight for the time and two spaces, so the
      // JSON begins at index 20.
      lines.push_back(line.size() > 20 ? line.substr(20) : line);
      start = nl + 1;
    }
    return lines;
  }
  void TearDown() override { SetDiagnosticsEnabled(false); }
};

// Text that does not parse records a failure; it and any non-object value come back as an empty
// object, whose operator[] then yields null.
boost::json::object Parse(const std::string& text) {
  auto v = base::ParseJSONValue(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

TEST_F(DiagnosticsTest, OffWritesNothing) {
  EXPECT_FALSE(DiagnosticsEnabled());
  Start(false);
  Diagnostic("x");
  Diagnostic("x", {{"a", 1}});
  auto stage = BeginMessageTiming("outbox", "env-1", "msg-1");
  stage("claimed", {{"rows", 2}});
  stage("done");
  EXPECT_TRUE(Lines().empty());
}

TEST_F(DiagnosticsTest, LineWithoutFields) {
  Start(true);
  EXPECT_TRUE(DiagnosticsEnabled());
  Diagnostic("x");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  const std::string head = R"({"kind":"mesh_diagnostic","at":")";
  const std::string tail = R"(Z","event":"x","fields":null})";
  ASSERT_TRUE(l.starts_with(head) && l.ends_with(tail)) << l;
  std::string at = l.substr(head.size(), l.size() - head.size() - tail.size());
  ASSERT_GE(at.size(), 19u) << at;
  EXPECT_TRUE(Shaped(at.substr(0, 19), "dddd-dd-ddTdd:dd:dd")) << at;
  std::string frac = at.substr(19);
  if (!frac.empty()) {
    // "." and 1 to 9 digits, never ending in 0.
    EXPECT_TRUE(frac.size() >= 2 && frac.size() <= 10 && frac[0] == '.' &&
                Shaped(frac.substr(1), std::string(frac.size() - 1, 'd')) && frac.back() != '0')
        << at;
  }
}

TEST_F(DiagnosticsTest, FieldsAreSortedAndEscaped) {
  Start(true);
  // The names are given out of order, and the values cover a nested object, HTML characters,
  // exponents of both signs and the largest uint64_t, 2^64 - 1, which a double could not hold
  // exactly.
  Diagnostic("dht_lookup_start", {{"zeta", 1},
                                  {"alpha", "<a&b>"},
                                  {"big", 1e21},
                                  {"small", 1e-7},
                                  {"half", 0.5},
                                  {"nested", boost::json::object{{"y", true}, {"b", nullptr}}},
                                  {"seq", uint64_t{18446744073709551615u}}});
  // A value that cannot be written suppresses the whole line.
  Diagnostic("bad", {{"nan", std::numeric_limits<double>::quiet_NaN()}});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_NE(l.find(R"("event":"dht_lookup_start","fields":{"alpha":"\u003ca\u0026b\u003e","big":1e+21,"half":0.5,)"
                   R"("nested":{"b":null,"y":true},"seq":18446744073709551615,"small":1e-7,"zeta":1}})"),
            std::string::npos)
      << l;
}

TEST(Diagnostics, TimeFormat) {
  using std::chrono::system_clock;
  const auto t0 = system_clock::time_point{} + 1'700'000'000s;
  EXPECT_EQ(FormatDiagnosticTime(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatDiagnosticTime(t0), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatDiagnosticTime(t0 + 500ms), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(FormatDiagnosticTime(t0 + 120ms), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatDiagnosticTime(t0 + 123ns), "2023-11-14T22:13:20.000000123Z");
  EXPECT_EQ(FormatDiagnosticTime(t0 + 999'999'999ns), "2023-11-14T22:13:20.999999999Z");
}

TEST_F(DiagnosticsTest, MessageTimingStages) {
  Start(true);
  auto stage = BeginMessageTiming("outbox", "env-1", "msg-1");
  stage("claimed", {{"rows", 2}, {"envelopeId", "caller"}});
  stage("delivered");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> events = {"message_outbox_start", "message_outbox_claimed",
                                           "message_outbox_delivered"};
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = Parse(lines[i]);
    EXPECT_EQ(line["event"], boost::json::value(events[i]));
    ASSERT_TRUE(line["fields"].is_object()) << lines[i];
    auto& f = line["fields"].as_object();
    EXPECT_EQ(f["envelopeId"], "env-1");
    EXPECT_EQ(f["messageId"], "msg-1");
    ASSERT_TRUE(f["elapsedMs"].is_number() && f["totalMs"].is_number()) << lines[i];
    double elapsed = f["elapsedMs"].to_number<double>();
    double total = f["totalMs"].to_number<double>();
    EXPECT_GE(elapsed, 0);
    // The time of the previous line is never before the start, so totalMs cannot be smaller than
    // elapsedMs; on the first line both are equal.
    EXPECT_GE(total, elapsed);
    // The second line has rows beside the four standard fields, which makes 5; the caller's
    // envelopeId is overwritten, not added.
    EXPECT_EQ(f.size(), i == 1 ? 5u : 4u) << lines[i];
  }
  EXPECT_EQ(Parse(lines[1])["fields"].as_object()["rows"], 2);
}

TEST(Diagnostics, ErrorFields) {
  auto encode = [](const DiagnosticFields& f) { return base::EncodeJSON(boost::json::value(f)).value(); };
  EXPECT_EQ(encode(DiagnosticErrorFields(std::nullopt)), R"({"ok":true})");

  // Wrapping must not hide the class: Is has to find ErrDeadlineExceeded through the added
  // context.
  auto deadline = Error(base::ErrDeadlineExceeded).Wrap("dht lookup");
  auto f = DiagnosticErrorFields(deadline);
  EXPECT_EQ(f["ok"], false);
  EXPECT_EQ(f["deadlineExceeded"], true);
  EXPECT_EQ(f["canceled"], false);
  EXPECT_TRUE(f["errorType"].is_string() && !f["errorType"].as_string().empty());
  EXPECT_FALSE(f.contains("errorCode"));
  EXPECT_EQ(DiagnosticErrorFields(Error(base::ErrCanceled))["canceled"], true);

  auto coded = [&](std::string code) {
    // The code is attached before Wrap, so the lookup has to see through the wrapping.
    return DiagnosticErrorFields(
        Error("mesh direct forward").WithDetail(DiagnosticCode{std::move(code)}).Wrap("deliver"));
  };
  EXPECT_EQ(coded("peer_backoff")["errorCode"], "peer_backoff");
  // 128 characters is the longest code allowed; an upper-case letter, a 129th character or an
  // empty code drops errorCode.
  EXPECT_EQ(coded(std::string(128, 'a'))["errorCode"], boost::json::value(std::string(128, 'a')));
  EXPECT_FALSE(coded("Peer_backoff").contains("errorCode"));
  EXPECT_FALSE(coded(std::string(129, 'a')).contains("errorCode"));
  EXPECT_FALSE(coded("").contains("errorCode"));
}

TEST(Diagnostics, CodeSafe) {
  EXPECT_TRUE(DiagnosticCodeSafe("a"));
  EXPECT_TRUE(DiagnosticCodeSafe("transport.peer_backoff-2"));
  EXPECT_TRUE(DiagnosticCodeSafe(std::string(128, 'z')));
  for (const std::string& bad :
       std::vector<std::string>{"", "A", "peer backoff", "peer/backoff", "caf\xc3\xa9", std::string(129, 'z')}) {
    EXPECT_FALSE(DiagnosticCodeSafe(bad)) << bad;
  }
}

TEST(Diagnostics, BudgetMillis) {
  EXPECT_EQ(DiagnosticBudgetMillis(Context::Background()), -1);
  int64_t hour = DiagnosticBudgetMillis(Context::Background().WithTimeout(1h));
  // The bounds leave 100 seconds for a slow run: at most 3600000 ms remain of the hour, less
  // whatever has passed by the reading.
  EXPECT_GT(hour, 3'500'000);
  EXPECT_LE(hour, 3'600'000);
  // A deadline 5 s in the past gives about -5000, far from the -1 that stands for no deadline.
  EXPECT_LT(DiagnosticBudgetMillis(Context::Background().WithDeadline(std::chrono::steady_clock::now() - 5s)), -4'000);
}

TEST(Diagnostics, TraceIDs) {
  std::string a = NextDiagnosticID("dht");
  std::string b = NextDiagnosticID("replication");
  ASSERT_TRUE(a.starts_with("dht-"));
  ASSERT_TRUE(b.starts_with("replication-"));
  // Both prefixes draw on one counter, so consecutive ids differ by 1; 4 and 12 are the lengths of
  // "dht-" and "replication-". The starting number is left open, since the counter is shared by
  // the whole process.
  EXPECT_EQ(std::stoull(b.substr(12)), std::stoull(a.substr(4)) + 1);

  auto ctx = Context::Background();
  EXPECT_EQ(DiagnosticTraceID(ctx), "");
  auto traced = WithDiagnosticTraceID(ctx, "envelope-abc");
  EXPECT_EQ(DiagnosticTraceID(traced), "envelope-abc");
  EXPECT_EQ(DiagnosticTraceID(traced.WithCancel()), "envelope-abc");
  // Attaching the id returned a new context and left ctx as it was.
  EXPECT_EQ(DiagnosticTraceID(ctx), "");
}

struct FakePeer {
  std::string nodeID;
  std::string recordHash;
  uint64_t seq = 0;
  int64_t lastSeenAt = 0;
  bool healthy = false;
};

TEST(Diagnostics, RoutingPeers) {
  // recordHash must stay out of the output, and serialize keeps the order in which the fields were
  // inserted.
  std::vector<FakePeer> peers = {{"n1", "h1", 7, 1700000000000, true}, {"n2", "h2", 1, 5, false}};
  EXPECT_EQ(boost::json::serialize(DiagnosticRoutingPeers(peers)),
            R"([{"nodeId":"n1","healthy":true,"seq":7,"lastSeenAt":1700000000000},)"
            R"({"nodeId":"n2","healthy":false,"seq":1,"lastSeenAt":5}])");
}

}  // namespace
}  // namespace qel::base
