/*
 * Checks how an HTTP answer from another relay becomes a ForwardError (code, retryable or
 * permanent, delay) and how that error then shows as text, in an error chain, as an outbox failure
 * and in diagnostic fields. The classification cases build a response with Answer and pass it
 * through Classify at one fixed time, so neither a network nor the wall clock takes part. The
 * other cases cover Retry-After parsing, the no-store directive, path labels, and trace ids, which
 * depend on a diagnostics switch their test sets itself.
 */
#include "qel/mesh/transport/relay_call.hpp"

#include <gtest/gtest.h>

#include "qel/base/context.hpp"

namespace qel::mesh::transport {
namespace {

using base::Error;
using base::http::ClientHeaders;
using base::http::ClientResponse;
using namespace std::chrono_literals;

// Fixed so that the HTTP dates below give exact delays: 22:13:50 on the same day is 30 s after it.
const MeshTime kNow = FromUnixMilli(1'700'000'000'000);

// An empty contentType or retryAfter leaves that header out altogether instead of adding it with
// an empty value.
ClientResponse Answer(int status, std::string contentType, std::string body, std::string retryAfter = "") {
  ClientResponse r;
  r.status = status;
  if (!contentType.empty()) r.headers.Add("Content-Type", contentType);
  if (!retryAfter.empty()) r.headers.Add("Retry-After", retryAfter);
  r.body = std::move(body);
  return r;
}

ForwardError Classify(const ClientResponse& r) { return ClassifyHTTPFailure(r, r.body, kNow); }

constexpr const char* kProblemType = "application/problem+json; charset=utf-8";

TEST(ClassifyHTTPFailure, StatusTableWithoutProblem) {
  struct Case {
    int status;
    const char* code;
    ForwardClassification cls;
  };
  // Status alone decides here. 300 and 304 share target_rejected with 400 and 422 but stay
  // retryable, so the code by itself does not tell the classification. 202 shows that a success
  // status handed to the classifier still gives a permanent failure.
  const Case cases[] = {
      {301, "target_redirect_rejected", ForwardClassification::kRetryable},
      {302, "target_redirect_rejected", ForwardClassification::kRetryable},
      {308, "target_redirect_rejected", ForwardClassification::kRetryable},
      {304, "target_rejected", ForwardClassification::kRetryable},
      {300, "target_rejected", ForwardClassification::kRetryable},
      {401, "peer_unauthorized", ForwardClassification::kPermanent},
      {403, "target_forbidden", ForwardClassification::kPermanent},
      {404, "target_not_found", ForwardClassification::kPermanent},
      {408, "target_timeout", ForwardClassification::kRetryable},
      {409, "target_conflict", ForwardClassification::kPermanent},
      {413, "payload_too_large", ForwardClassification::kPermanent},
      {422, "target_rejected", ForwardClassification::kPermanent},
      {425, "target_too_early", ForwardClassification::kRetryable},
      {429, "rate_limited", ForwardClassification::kRetryable},
      {500, "target_unavailable", ForwardClassification::kRetryable},
      {503, "target_unavailable", ForwardClassification::kRetryable},
      {400, "target_rejected", ForwardClassification::kPermanent},
      {202, "target_rejected", ForwardClassification::kPermanent},
  };
  for (const Case& c : cases) {
    // An HTML body keeps problem parsing out of the way, so the code must come from the status.
    ForwardError fe = Classify(Answer(c.status, "text/html", "<p>no</p>"));
    EXPECT_EQ(fe.code, c.code) << c.status;
    EXPECT_EQ(fe.classification, c.cls) << c.status;
    EXPECT_EQ(fe.httpStatus, c.status);
    // Zero stands for no delay asked for.
    EXPECT_EQ(fe.retryAfter, 0ns);
    EXPECT_FALSE(fe.cause.has_value());
    EXPECT_FALSE(fe.remoteCode);
  }
}

TEST(ClassifyHTTPFailure, ProblemCodeAndRetryDelays) {
  const std::string problem =
      R"({"code":"peer_storage_unavailable","message":"Peer storage is unavailable.","retryAfterMs":1000})";
  // The header wins over the problem's delay.
  ForwardError a = Classify(Answer(503, kProblemType, problem, "120"));
  EXPECT_EQ(a.classification, ForwardClassification::kRetryable);
  EXPECT_EQ(a.code, "peer_storage_unavailable");
  EXPECT_EQ(a.httpStatus, 503);
  // Header and problem disagree on purpose: 120 s against 1000 ms.
  EXPECT_EQ(a.retryAfter, 120s);
  EXPECT_TRUE(a.remoteCode);
  // A header that asks for nothing lets retryAfterMs apply.
  for (std::string header : {"", "86401", "-5", "0", "soon"}) {
    // In turn: no header, one second over the day's limit, negative, zero, and not a number. Each
    // falls back to the problem's 1000 ms, hence 1 s.
    ForwardError b = Classify(Answer(503, kProblemType, problem, header));
    EXPECT_EQ(b.retryAfter, 1s) << header;
  }
  // The problem's code replaces the status code whatever the status.
  ForwardError c = Classify(Answer(404, kProblemType, R"({"code":"mesh_dht_unavailable","message":"x"})"));
  EXPECT_EQ(c.code, "mesh_dht_unavailable");
  // Only the code comes from the problem; the classification still follows the 404.
  EXPECT_EQ(c.classification, ForwardClassification::kPermanent);
}

TEST(ClassifyHTTPFailure, ConflictsThatAreRetryable) {
  for (std::string code :
       {"route_stale", "route_conflict", "route_unresolved", "group_route_stale", "peer_state_conflict"}) {
    // A 409 is permanent by default; these codes turn it retryable, so the classification depends
    // on the problem's code as well as on the status.
    ForwardError fe = Classify(Answer(409, kProblemType, R"({"code":")" + code + R"(","message":"m"})"));
    EXPECT_EQ(fe.classification, ForwardClassification::kRetryable) << code;
    EXPECT_EQ(fe.code, code);
  }
  // A stale record is not among the retryable codes, so a similar name is not enough.
  ForwardError other = Classify(Answer(409, kProblemType, R"({"code":"dht_record_stale","message":"m"})"));
  EXPECT_EQ(other.classification, ForwardClassification::kPermanent);
  ForwardError none = Classify(Answer(409, "text/plain", "conflict"));
  EXPECT_EQ(none.code, "target_conflict");
  EXPECT_EQ(none.classification, ForwardClassification::kPermanent);

  // A problem wrapped beside other members is read only from plain JSON.
  const std::string wrapped =
      R"({"currentRelaySet":{"a":1},"problem":{"code":"group_route_stale","message":"Route is stale."}})";
  ForwardError json = Classify(Answer(409, "application/json", wrapped));
  EXPECT_EQ(json.code, "group_route_stale");
  EXPECT_EQ(json.classification, ForwardClassification::kRetryable);
  // Same bytes, other label: under the problem type the top level must itself be the problem, so
  // the wrapped one is passed over and the bare 409 decides.
  ForwardError labelled = Classify(Answer(409, "application/problem+json", wrapped));
  EXPECT_EQ(labelled.code, "target_conflict");
  EXPECT_EQ(labelled.classification, ForwardClassification::kPermanent);
}

TEST(ClassifyHTTPFailure, UnacceptableProblemsAreIgnored) {
  // One byte over the longest message accepted.
  const std::string longMessage(257, 'm');
  for (std::string body : {
           std::string(R"({"code":"rate_limited","message":"m","extra":1})"),
           std::string(R"({"code":"Rate_limited","message":"m"})"),
           std::string(R"({"code":"rate-limited","message":"m"})"),
           std::string(R"({"code":"rate_limited","message":""})"),
           R"({"code":"rate_limited","message":")" + longMessage + R"("})",
           std::string(R"({"code":"rate_limited","message":"m","retryAfterMs":86400001})"),
           std::string(R"({"code":"rate_limited","message":"m","retryAfterMs":-1})"),
           std::string(R"({"code":"rate_limited","message":"m","code":"x"})"),
           std::string(R"({"code":"rate_limited","message":"m"} {})"),
       }) {
    // Status 500 makes the fallback visible: its own code is target_unavailable, so a body wrongly
    // accepted would show up as rate_limited. One bad member drops the whole problem, delay
    // included.
    ForwardError fe = Classify(Answer(500, kProblemType, body));
    EXPECT_EQ(fe.code, "target_unavailable") << body;
    EXPECT_EQ(fe.retryAfter, 0ns) << body;
  }
  // 256 bytes of message and a request id are accepted.
  ForwardError ok = Classify(Answer(
      500, kProblemType,
      R"({"code":"x1","message":")" + std::string(256, 'm') + R"(","retryAfterMs":86400000,"requestId":"r-1"})"));
  EXPECT_EQ(ok.code, "x1");
  // 86400000 ms is exactly 24 hours, the largest delay accepted; 86400001 is refused above.
  EXPECT_EQ(ok.retryAfter, 86400000ms);
  // text/html never carries a problem.
  EXPECT_EQ(Classify(Answer(404, "text/html", R"({"code":"x","message":"m"})")).code, "target_not_found");
}

TEST(ClassifyHTTPFailure, LargeBodiesAreNotRead) {
  // Trailing white space keeps the problem valid while growing the body.
  std::string valid = R"({"code":"rate_limited","message":"m"})";
  // The padding fills up to the total, not on top of it: the body is 16384 bytes, the last size
  // still read, and the next string is one byte longer.
  std::string atLimit = valid + std::string(16384 - valid.size(), ' ');
  std::string overLimit = valid + std::string(16385 - valid.size(), ' ');
  EXPECT_EQ(Classify(Answer(500, kProblemType, atLimit)).code, "rate_limited");
  EXPECT_EQ(Classify(Answer(500, kProblemType, overLimit)).code, "target_unavailable");
}

TEST(ParseRetryAfter, SecondsAndDates) {
  // Surrounding blanks and a leading plus sign are tolerated.
  EXPECT_EQ(ParseRetryAfter(" 30 ", kNow), 30s);
  EXPECT_EQ(ParseRetryAfter("+30", kNow), 30s);
  EXPECT_EQ(ParseRetryAfter("86400", kNow), 86400s);
  // A delay over one day is dropped to zero, not cut down to 86400 s.
  EXPECT_EQ(ParseRetryAfter("86401", kNow), 0s);
  EXPECT_EQ(ParseRetryAfter("-1", kNow), 0s);
  // Twenty digits do not fit in 64 bits; the result is zero, not a wrapped number.
  EXPECT_EQ(ParseRetryAfter("99999999999999999999", kNow), 0s);
  EXPECT_EQ(ParseRetryAfter("", kNow), 0s);
  EXPECT_EQ(ParseRetryAfter("1.5", kNow), 0s);

  // kNow is 2023-11-14T22:13:20Z (a Tuesday).
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:50 GMT", kNow), 30s);
  // HTTP's two older date forms are read too. The two-digit year 23 means 2023 here.
  EXPECT_EQ(ParseRetryAfter("Tuesday, 14-Nov-23 22:13:50 GMT", kNow), 30s);
  EXPECT_EQ(ParseRetryAfter("Tue Nov 14 22:13:50 2023", kNow), 30s);
  EXPECT_EQ(ParseRetryAfter("Tue Nov  4 22:13:50 2023", kNow), 0s);  // in the past
  // The one-day window includes its end: exactly 24 h ahead still counts.
  EXPECT_EQ(ParseRetryAfter("Wed, 15 Nov 2023 22:13:20 GMT", kNow), 24h);
  EXPECT_EQ(ParseRetryAfter("Wed, 15 Nov 2023 23:13:20 GMT", kNow), 0s);  // 25 h ahead
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:20 GMT", kNow), 0s);  // now
  // The zone must be spelled GMT, even though UTC would name the same instant.
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:50 UTC", kNow), 0s);
  // November has 30 days, so the date is refused and does not roll over to 1 December.
  EXPECT_EQ(ParseRetryAfter("Tue, 31 Nov 2023 22:13:50 GMT", kNow), 0s);
  // Years the nanosecond clock cannot hold are out of the window, not an overflow.
  EXPECT_EQ(ParseRetryAfter("Tue Nov 14 23:00:00 3023", kNow), 0s);
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", kNow), 0s);
  EXPECT_EQ(ParseRetryAfter("Sat, 01 Jan 0000 00:00:00 GMT", kNow), 0s);
}

TEST(HasNoStore, Directives) {
  EXPECT_TRUE(HasNoStore("no-store"));
  // The directive is found anywhere in the comma-separated list, whatever its case and the blanks
  // around it. With a value attached, as in the next check, it no longer matches.
  EXPECT_TRUE(HasNoStore("private, max-age=0,  NO-STORE "));
  EXPECT_FALSE(HasNoStore("no-store=1"));
  EXPECT_FALSE(HasNoStore("nostore"));
  EXPECT_FALSE(HasNoStore("no-cache"));
  EXPECT_FALSE(HasNoStore(""));
}

TEST(ForwardError, TextChainAndOutboxFailure) {
  ForwardError unavailable;
  unavailable.classification = ForwardClassification::kRetryable;
  unavailable.code = "target_unavailable";
  unavailable.httpStatus = 503;
  EXPECT_EQ(unavailable.Text(), "mesh direct forward target_unavailable (HTTP 503)");

  // Wrap puts its word in front, so the cause reads "dial: context deadline exceeded" and keeps
  // its identity for Is.
  const Error cause = Error(base::ErrDeadlineExceeded).Wrap("dial");
  ForwardError unreachable = ForwardFailure(ForwardClassification::kRetryable, "target_unreachable", cause);
  Error err = unreachable.ToError().Wrap("deliver");
  EXPECT_EQ(err.Text(), "deliver: mesh direct forward target_unreachable: dial: context deadline exceeded");
  // The lookup passes through two wraps and the ForwardError between them to reach the original
  // cause.
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded));
  // Must be an ASSERT: the next line dereferences the pointer.
  ASSERT_NE(err.As<ForwardError>(), nullptr);
  EXPECT_EQ(err.As<ForwardError>()->code, "target_unreachable");
  ASSERT_NE(err.As<base::DiagnosticCode>(), nullptr);
  EXPECT_EQ(err.As<base::DiagnosticCode>()->code, "target_unreachable");

  ForwardResult durable;
  // A default ForwardResult carries no failure, so there is nothing to hand to the outbox.
  EXPECT_FALSE(durable.OutboxFailure().has_value());
  ForwardResult retry = ForwardFailureResult(unreachable, {});
  // The second member tells whether the failure is permanent: false for kRetryable, true for
  // kPermanent below.
  EXPECT_EQ(retry.OutboxFailure(), (OutboxFailure{"target_unreachable", false}));
  ForwardResult permanent =
      ForwardFailureResult(ForwardFailure(ForwardClassification::kPermanent, "payload_too_large", "x"), {});
  EXPECT_EQ(permanent.OutboxFailure(), (OutboxFailure{"payload_too_large", true}));
}

TEST(TransportDiagnostics, PathLabels) {
  // An unlisted path collapses into one shared label, so the group id in its query does not reach
  // the diagnostics.
  EXPECT_EQ(DiagnosticMeshPath("/api/mesh/v1/groups/inbox-transport-key?groupId=x"), "other_mesh_path");
  // The profile's own id is replaced by a placeholder, which keeps the set of labels small.
  EXPECT_EQ(DiagnosticMeshPath("/api/mesh/v1/profiles/abcdef"), "/api/mesh/v1/profiles/:cid");
  EXPECT_EQ(DiagnosticMeshPath("/api/mesh/v1/dht/find-node?x=1"), "/api/mesh/v1/dht/find-node");
  EXPECT_EQ(DiagnosticMeshPath("/api/mesh/v1/session"), "/api/mesh/v1/session");
  EXPECT_EQ(DiagnosticMeshPath("/api/mesh/v1/catalog/page"), "other_mesh_path");
}

TEST(TransportDiagnostics, TraceIdsOnlyWhileEnabled) {
  // Set explicitly, since the switch outlives a single test. While it is off the context gets no
  // trace id.
  base::SetDiagnosticsEnabled(false);
  base::Context ctx = base::Context::Background();
  EXPECT_EQ(base::DiagnosticTraceID(TransportDiagnosticContext(ctx)), "");

  base::SetDiagnosticsEnabled(true);
  std::string first = base::DiagnosticTraceID(TransportDiagnosticContext(ctx));
  std::string second = base::DiagnosticTraceID(TransportDiagnosticContext(ctx));
  // Guards the substr(10) below: "transport-" is ten characters long, and stoull throws when no
  // number follows.
  ASSERT_TRUE(first.starts_with("transport-"));
  EXPECT_EQ(std::stoull(second.substr(10)), std::stoull(first.substr(10)) + 1);
  // An id already in the context is kept, so a call stays tied to the envelope that caused it.
  base::Context traced = base::WithDiagnosticTraceID(ctx, "envelope-e1");
  EXPECT_EQ(base::DiagnosticTraceID(TransportDiagnosticContext(traced)), "envelope-e1");
  base::SetDiagnosticsEnabled(false);
}

TEST(TransportDiagnostics, OutcomeFields) {
  base::DiagnosticFields ok;
  TransportDiagnosticError(ok, std::nullopt);
  EXPECT_EQ(ok.at("success"), true);
  // Success writes that one field and no empty error fields.
  EXPECT_EQ(ok.size(), 1u);

  // The capitals and the hyphen make this code unfit as a diagnostic label, so the field is left
  // out below, while the cause still supplies errorKind.
  ForwardError fe = ForwardFailure(ForwardClassification::kRetryable, "Bad-Code", Error(base::ErrDeadlineExceeded));
  fe.httpStatus = 0;
  fe.retryAfter = 1500ms;
  base::DiagnosticFields f;
  TransportDiagnosticError(f, fe.ToError());
  EXPECT_EQ(f.at("success"), false);
  EXPECT_EQ(f.at("errorKind"), "deadline_exceeded");
  EXPECT_EQ(f.at("errorType"), "ForwardError");
  EXPECT_FALSE(f.contains("code"));
  // A status of 0 is still written, unlike the code.
  EXPECT_EQ(f.at("httpStatus"), 0);
  EXPECT_EQ(f.at("classification"), "retryable");
  EXPECT_EQ(f.at("retryAfterMs"), 1500);

  // The outer error wins: its own code and type are reported, not those of the ForwardError it
  // wraps.
  OutboxDeliveryError de{"target_unreachable", false, fe.ToError()};
  base::DiagnosticFields g;
  TransportDiagnosticError(g, de.ToError());
  EXPECT_EQ(g.at("code"), "target_unreachable");
  EXPECT_EQ(g.at("permanent"), false);
  EXPECT_EQ(g.at("errorType"), "OutboxDeliveryError");
  // The text is not filtered like the fields: Bad-Code appears in it unchanged.
  EXPECT_EQ(de.Text(), "target_unreachable: mesh direct forward Bad-Code: context deadline exceeded");
}

}  // namespace
}  // namespace qel::mesh::transport
