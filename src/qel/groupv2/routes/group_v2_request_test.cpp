// The shared request rules: body acceptance, bounded answers, caller
// classes and the problem mappers' classification.

#include "qel/groupv2/routes/group_v2_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/mesh/dht/group_relay_lease.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/replicator.hpp"

namespace qel::groupv2 {
namespace {

using base::Error;
using base::http::Identity;
using base::http::Request;
using base::http::Response;

// The smallest type that strict decoding can be tried on: it knows the member "a" and nothing
// else, so {"b":1} has an unknown member.
struct Small {
  std::string a;
};
QEL_JSON(Small, a)

Request JsonRequest(std::string body, std::string contentType = "application/json") {
  // Gives a request whose Content-Length agrees with its body. Cases that need a missing or false
  // length change the header afterwards, and an empty contentType leaves that header out.
  Request r;
  r.method = "POST";
  if (!contentType.empty()) r.headers.Set("Content-Type", contentType);
  r.headers.Set("Content-Length", std::to_string(body.size()));
  r.body = std::move(body);
  return r;
}

// Joins status and body in one comparable line and drops at most one closing newline, so the
// expected texts can be written without it.
std::string ProblemLine(const Response& w) {
  return std::to_string(w.status) + " " + w.body.substr(0, w.body.size() - (w.body.ends_with("\n") ? 1 : 0));
}

// Runs each request through DecodeGroupV2Request, so the checks on the body and the strict
// decoding behind them are tested in the order a handler meets them.
TEST(GroupV2RequestTest, BodyAcceptance) {
  const std::string exact = R"({"a":"xxxxxxxxxxxx"})";  // 20 bytes
  const size_t limit = exact.size();
  struct Case {
    std::string name;
    Request r;
    std::string want;  // empty: decoded
  };
  // The added space makes 21 bytes against a limit of 20. With the length header gone, only the
  // size of the body itself can give the refusal.
  Request noLength = JsonRequest(exact + " ");
  noLength.headers.Del("Content-Length");
  // The reverse case: two bytes of body but a declared length of 21, so the header alone must be
  // enough for 413.
  Request declaredOver = JsonRequest("{}");
  declaredOver.headers.Set("Content-Length", std::to_string(limit + 1));
  // An empty body with the flag set pins the order of the checks: the answer must be 413, though
  // the body would also pass for an empty one.
  Request truncated = JsonRequest("");
  truncated.bodyTooLarge = true;
  truncated.headers.Del("Content-Length");
  const std::string empty = R"(400 {"code":"invalid_group_request","message":"The Group V2 request body is empty."})";
  const std::string tooLarge =
      R"(413 {"code":"payload_too_large","message":"The Group V2 request exceeds the operation body limit."})";
  const std::string schema =
      R"(400 {"code":"invalid_group_request","message":"The Group V2 request must be strict JSON matching the operation schema."})";
  // The last three bodies have 7, 15 and 4 bytes, all under the limit, so their refusal can only
  // come from the strict decoder.
  std::vector<Case> cases = {
      {"exactly the limit", JsonRequest(exact), ""},
      {"charset in capitals", JsonRequest(exact, "Application/JSON; Charset=UTF-8"), ""},
      {"one byte over without a length", std::move(noLength), tooLarge},
      {"declared length over the limit", std::move(declaredOver), tooLarge},
      {"cut off by the server", std::move(truncated), tooLarge},
      {"empty", JsonRequest(""), empty},
      {"no content type", JsonRequest(exact, ""),
       R"(400 {"code":"invalid_content_type","message":"Content-Type must be application/json"})"},
      {"other charset", JsonRequest(exact, "application/json; charset=latin1"),
       R"(400 {"code":"invalid_content_type","message":"Content-Type must be application/json with no parameters other than charset=utf-8"})"},
      {"unknown member", JsonRequest(R"({"b":1})"), schema},
      {"duplicate key", JsonRequest(R"({"a":"","a":""})"), schema},
      {"two values", JsonRequest(R"({}{})"), schema},
  };
  for (auto& c : cases) {
    Small out;
    auto problem = DecodeGroupV2Request(c.r, limit, out);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so problem is not
      // dereferenced while it is empty.
      EXPECT_FALSE(problem) << c.name << ": " << ProblemLine(*problem);
      EXPECT_EQ(out.a, "xxxxxxxxxxxx") << c.name;
    } else {
      // ASSERT leaves the test at once, which keeps the lines below from dereferencing an empty
      // problem.
      ASSERT_TRUE(problem) << c.name;
      EXPECT_EQ(ProblemLine(*problem), c.want) << c.name;
      EXPECT_EQ(problem->headers.Get("Content-Type"), "application/problem+json; charset=utf-8");
    }
  }
}

// Pins the edge of the limit: 11 bytes pass a limit of 11, while a limit of 10 replaces the whole
// answer, its 201 included, with a 413 problem.
TEST(GroupV2RequestTest, BoundedAnswerIsNeverCut) {
  const Small v{"xyz"};  // {"a":"xyz"}: 11 bytes
  Response ok = WriteBoundedGroupV2JSON(201, v, 11);
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, R"({"a":"xyz"})");  // no trailing newline
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      ProblemLine(WriteBoundedGroupV2JSON(201, v, 10)),
      R"(413 {"code":"group_response_too_large","message":"The Group V2 response exceeds its operation limit."})");
}

// Puts each identity through both checks. The bound-device check contains the user check, so a row
// with 401 for user must have 401 for bound too.
TEST(GroupV2RequestTest, CallerClasses) {
  const std::string owner = "owner-key";
  struct Case {
    std::string name;
    std::optional<Identity> id;
    std::string deviceHeader;
    int user;   // status of the user-session check, 0 when it passes
    int bound;  // status of the bound-device check
  };
  // After the key, the two booleans of Identity are sessionBound and deviceBound. The last row is
  // the only one that passes both checks, and it also shows that the header is trimmed.
  const std::vector<Case> cases = {
      {"no caller", std::nullopt, "", 401, 401},
      {"challenge by the owner", Identity{owner, false, false, "", ""}, "", 401, 401},
      {"session of another user", Identity{"other", true, false, "", ""}, "", 401, 401},
      {"owner session without device", Identity{owner, true, false, "", ""}, "", 0, 401},
      {"device session, header missing", Identity{owner, true, true, "d1", "h"}, "", 0, 401},
      {"device session, other device", Identity{owner, true, true, "d1", "h"}, "d2", 0, 401},
      {"device session, spaces around", Identity{owner, true, true, "d1", "h"}, "  d1 ", 0, 0},
  };
  for (const auto& c : cases) {
    Request r;
    // Without this value the request has no identity in its context, which is how the "no caller"
    // row is made.
    if (c.id) r.ctx = r.ctx.WithValue(base::http::kIdentityContextKey, *c.id);
    // An empty deviceHeader means that the header is absent, not that it is sent blank.
    if (!c.deviceHeader.empty()) r.headers.Set("X-Qel-Device-Id", c.deviceHeader);
    auto user = RequireGroupV2UserSession(r, owner);
    EXPECT_EQ(user ? 0 : user.error().status, c.user) << c.name;
    auto bound = RequireGroupV2BoundDevice(r, owner);
    EXPECT_EQ(bound ? 0 : bound.error().status, c.bound) << c.name;
    // The status is 401 in both classes, so the code in the body is what tells which check
    // refused. The device code is expected only where the user check passed.
    if (!user) {
      EXPECT_NE(user.error().body.find("user_session_required"), std::string::npos) << c.name;
    } else if (!bound) {
      EXPECT_NE(bound.error().body.find("device_session_required"), std::string::npos) << c.name;
    }
  }
}

// Each row maps one error and compares the short form of the answer. Several errors are wrapped or
// carry misleading words, so the table also pins the order of the rows inside the mappers.
TEST(GroupV2RequestTest, MappersClassifyByIdentityThenWords) {
  // Two layers of wrapping, to show that the named error is still found beneath them.
  const Error deep = Error(ErrGroupNotFound).Wrap("read head").Wrap("apply control");
  // The attached detail marks this as a database error. The rows below wrap it in texts containing
  // words the mappers look for, and it must still be answered as an outage.
  const Error dbError = Error("ERROR: deadlock detected (SQLSTATE 40P01)")
                            .WithDetail(base::pg::DbErrorDetail{"40P01", "", "deadlock detected"});
  struct Case {
    std::string name;
    Response w;
    std::string want;  // status, code and retryAfterMs when set
  };
  // Cuts the code and the wait out of the JSON text. The offsets 8 and 15 are the lengths of the
  // two search strings. The wait is read up to the next closing brace, so retryAfterMs must be the
  // last member; the quota answer becomes "429 group_resource_quota 60000".
  auto brief = [](const Response& w) {
    std::string s = std::to_string(w.status);
    auto at = w.body.find("\"code\":\"");
    if (at != std::string::npos) s += " " + w.body.substr(at + 8, w.body.find('"', at + 8) - at - 8);
    auto retry = w.body.find("\"retryAfterMs\":");
    if (retry != std::string::npos) s += " " + w.body.substr(retry + 15, w.body.find('}', retry) - retry - 15);
    return s;
  };
  // Neighbouring rows form contrasts: "Group V2 was not found" as a mere text gives 422 while the
  // wrapped named error gives 404, and a stored-state error gives 503 unless its cause has a row
  // of its own higher up.
  const std::vector<Case> cases = {
      {"wrapped not found", WriteGroupV2ControlProblem(deep), "404 group_object_not_found"},
      {"quota", WriteGroupV2ControlProblem(ErrRetainedResourceQuota), "429 group_resource_quota 60000"},
      {"gap", WriteGroupV2ControlProblem(ErrControlSequenceGap), "409 group_control_gap"},
      {"leave stale", WriteGroupV2ControlProblem(ErrLeaveClaimStale), "409 group_leave_stale"},
      {"expired credential", WriteGroupV2ControlProblem(ErrDeviceCredentialExpired), "410 group_object_expired"},
      {"revoked credential", WriteGroupV2ControlProblem(Error(ErrDeviceCredentialRevoked).Wrap("x")),
       "403 group_control_unauthorized"},
      {"group exists", WriteGroupV2ControlProblem(ErrGroupExists), "409 group_state_conflict"},
      {"database failure", WriteGroupV2ControlProblem(dbError.Wrap("insert group row")),
       "503 group_control_unavailable 1000"},
      {"stored state", WriteGroupV2ControlProblem(StoredStateError(ErrStoredHeadSequence)),
       "503 group_control_unavailable 1000"},
      {"head gone during the transaction", WriteGroupV2ControlProblem(Error(ErrHomeHeadDisappeared).Wrap("apply")),
       "503 group_control_unavailable 1000"},
      {"stored row failing its check", WriteGroupV2ControlProblem(StoredStateError("validate stored x", Error("bad"))),
       "503 group_control_unavailable 1000"},
      {"stored row failing with a named cause",
       WriteGroupV2ControlProblem(StoredStateError("validate stored x", Error(ErrKeyPackageExpired))),
       "410 group_object_expired"},
      {"words of a validation text", WriteGroupV2ControlProblem(Error("record must carry mlsCommitHash")),
       "422 invalid_group_control"},
      {"a named text, not the error", WriteGroupV2ControlProblem(Error("Group V2 was not found")),
       "422 invalid_group_control"},
      {"plain validation", WriteGroupV2ControlProblem(Error("descriptor signature is invalid")),
       "422 invalid_group_control"},
      {"route conflict", WriteGroupRoutePublicationProblem(ErrGroupRelayRouteConflict), "409 group_route_conflict"},
      {"cas", WriteGroupRoutePublicationProblem(Error(mesh::dht::ErrDHTRecordCAS).Wrap("put")),
       "409 group_route_conflict"},
      {"replication", WriteGroupRoutePublicationProblem(ErrGroupRouteReplicationUnavailable),
       "503 group_route_replication_unavailable 1000"},
      {"publication falls through", WriteGroupRoutePublicationProblem(deep), "404 group_object_not_found"},
      {"no relay set", WriteGroupRelayResolutionProblem(ErrGroupRelaySetNotFound), "404 group_unavailable"},
      {"lease inactive", WriteGroupRelayResolutionProblem(mesh::dht::ErrGroupRelayLeaseInactive),
       "410 group_relay_set_expired"},
      {"changed", WriteGroupRelayResolutionProblem(ErrGroupRelaySetChanged), "503 group_route_unavailable 1000"},
      {"deadline", WriteGroupRelayResolutionProblem(Error(base::ErrDeadlineExceeded).Wrap("lookup")),
       "503 group_route_unavailable 1000"},
      {"store read failed", WriteGroupRelayResolutionProblem(dbError.Wrap("resolve group relay set through DHT")),
       "503 group_route_unavailable 1000"},
      {"bad set", WriteGroupRelayResolutionProblem(Error("bad signature")), "422 invalid_group_relay_set"},
      {"ack conflict", WriteGroupInboxLifecycleProblem(ErrGroupInboxAckBindingConflict),
       "409 group_delivery_ack_conflict"},
      {"feedback ended", WriteGroupInboxLifecycleProblem(ErrGroupInboxFeedbackWindowEnded), "410 group_object_expired"},
      {"inconsistent", WriteGroupInboxLifecycleProblem(ErrGroupInboxLifecycleInconsistent),
       "503 group_inbox_unavailable 1000"},
      {"limit words", WriteGroupInboxLifecycleProblem(Error("limit must be between 1 and 100")),
       "400 invalid_group_inbox_request"},
      {"other inbox", WriteGroupInboxLifecycleProblem(Error("connection reset")), "503 group_inbox_unavailable 1000"},
      {"database text with a word", WriteGroupInboxLifecycleProblem(dbError.Wrap("invalid ack batch")),
       "503 group_inbox_unavailable 1000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brief(c.w), c.want) << c.name << ": " << c.w.body;
    // The mappers state the wait in the body only. A handler that also wants the Retry-After
    // header has to set it itself.
    EXPECT_FALSE(c.w.headers.Has("Retry-After")) << c.name;
  }
}

}  // namespace
}  // namespace qel::groupv2
