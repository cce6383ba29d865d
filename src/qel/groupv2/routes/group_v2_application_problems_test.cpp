// How the application and ingress failures become problem answers.

#include "qel/groupv2/routes/group_v2_application_problems.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/mesh/dht/group_relay_lease.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::groupv2 {
namespace {

using base::Error;
using base::http::Response;
using mesh::transport::ForwardClassification;
using mesh::transport::ForwardError;

// "status code[ retryAfterMs]"
std::string Brief(const Response& w) {
  // Reduces an answer to one line for the tables below, for example "503 group_ingress_unavailable
  // 1000". The body is searched as plain text and not parsed, so these tests rely on compact JSON
  // with no space after the colons.
  std::string s = std::to_string(w.status);
  auto at = w.body.find("\"code\":\"");
  // The 8 is the length of the searched text up to and including the value's opening quote; the
  // copy runs to the next quote.
  if (at != std::string::npos) s += " " + w.body.substr(at + 8, w.body.find('"', at + 8) - at - 8);
  auto retry = w.body.find("\"retryAfterMs\":");
  // The 15 skips the member's name and colon. The number is read up to the next closing brace, so
  // retryAfterMs has to be the last member of its object.
  if (retry != std::string::npos) s += " " + w.body.substr(retry + 15, w.body.find('}', retry) - retry - 15);
  return s;
}

// Leaving out the delay gives zero, which the answer raises to its one-second floor.
Error Forwarded(std::string code, std::chrono::milliseconds retry = {}) {
  // Classification and status are the same for each code, so differences between the expected
  // answers can come only from the code and the delay.
  ForwardError fe{ForwardClassification::kRetryable, std::move(code), 503, retry, std::nullopt, true};
  // The wrapping puts the forwarded error one level down, as a caller adding context would, so the
  // mapping has to look through it to find the code.
  return fe.ToError().Wrap("submit to Group Home");
}

struct Case {
  std::string name;
  // Holds the finished answer: the mapping runs while the table is being built, before Check
  // compares anything.
  Response w;
  std::string want;
};

// Besides the short form, each answer must be problem JSON and must carry no Retry-After header. A
// delay is expected in the body alone, including for the 429 and 503 rows.
void Check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Brief(c.w), c.want) << c.name << ": " << c.w.body;
    EXPECT_FALSE(c.w.headers.Has("Retry-After")) << c.name;
    EXPECT_EQ(c.w.headers.Get("Content-Type"), "application/problem+json; charset=utf-8") << c.name;
  }
}

TEST(GroupApplicationProblemTest, NamedErrorsThenWords) {
  // Two layers of context on top of the named error, to show that identity survives repeated
  // wrapping.
  const Error stale = Error(ErrApplicationHeadStale).Wrap("check head").Wrap("accept application");
  // Some rows separate identity from wording. The marked store outage reads "begin: reset", which
  // contains none of the searched words, so only its mark can yield the 503. "Group V2 was not
  // found" as a bare text carries no identity and falls to the 422, not the 404. "commit
  // application: broken pipe" has no name and is caught by "commit".
  Check({
      {"lease", WriteGroupApplicationProblem(mesh::dht::ErrGroupRelayLeaseInactive), "410 group_relay_set_expired"},
      {"expired", WriteGroupApplicationProblem(ErrApplicationExpired), "410 group_application_expired"},
      {"conflict", WriteGroupApplicationProblem(ErrMessageIdentityConflict), "409 group_message_conflict"},
      {"wrapped stale head", WriteGroupApplicationProblem(stale), "409 group_state_stale"},
      {"stale epoch", WriteGroupApplicationProblem(ErrApplicationEpochStale), "409 group_state_stale"},
      {"halted", WriteGroupApplicationProblem(ErrApplicationProgressHalted), "409 group_progress_halted"},
      {"inactive sender", WriteGroupApplicationProblem(ErrApplicationSenderInactive), "403 group_sender_unauthorized"},
      {"credential revoked", WriteGroupApplicationProblem(Error(ErrDeviceCredentialRevoked).Wrap("verify sender")),
       "403 group_sender_unauthorized"},
      {"credential missing", WriteGroupApplicationProblem(ErrDeviceCredentialNotFound),
       "403 group_sender_unauthorized"},
      {"credential expired", WriteGroupApplicationProblem(ErrDeviceCredentialExpired), "403 group_sender_unauthorized"},
      {"closed", WriteGroupApplicationProblem(ErrGroupClosed), "404 group_unavailable"},
      {"not found", WriteGroupApplicationProblem(ErrGroupNotFound), "404 group_unavailable"},
      {"marked store outage", WriteGroupApplicationProblem(Error::Coded(ErrHomeStoreUnavailable, "begin: reset")),
       "503 group_home_unavailable 1000"},
      {"words of a storage step", WriteGroupApplicationProblem(Error("commit application: broken pipe")),
       "503 group_home_unavailable 1000"},
      {"a named text, not the error", WriteGroupApplicationProblem(Error("Group V2 was not found")),
       "422 invalid_group_application"},
      {"validation", WriteGroupApplicationProblem(Error("bad signature")), "422 invalid_group_application"},
  });
}

// Covers the client-facing mapping for errors raised on this side; answers carried back from a
// peer have their own test below.
TEST(GroupIngressProblemTest, NamedErrorsForwardCodesAndWords) {
  // The dead letter of work whose last attempt the Home refused as invalid.
  const Error deadLetter =
      Error::Coded(ErrGroupIngressTerminal, std::string(ErrGroupIngressTerminal.text) + ": invalid_group_application");
  // The dead letter's text contains "invalid", so it would turn into a 422 if the word search ran
  // before the terminal row; this case pins that order. The "Canonical" row shows that letter case
  // is ignored. ErrGroupIngressNotInitialized has no row in the mapping and shows the 503 fallback
  // with its one-second delay.
  Check({
      {"mismatch", WriteGroupIngressProblem(ErrGroupIngressIdentityMismatch), "401 group_sender_mismatch"},
      {"bad wrapper", WriteGroupIngressProblem(Error::Coded(ErrGroupIngressRequestInvalid, "x: bad hint")),
       "400 invalid_group_submission"},
      {"outbox conflict", WriteGroupIngressProblem(Error(mesh::outbox::ErrIngressOutboxIdentityConflict).Wrap("q")),
       "409 group_message_conflict"},
      {"message conflict", WriteGroupIngressProblem(ErrMessageIdentityConflict), "409 group_message_conflict"},
      {"quota", WriteGroupIngressProblem(mesh::outbox::ErrIngressOutboxQuotaExceeded),
       "429 group_ingress_quota_exceeded 1000"},
      {"outbox expired", WriteGroupIngressProblem(mesh::outbox::ErrIngressOutboxEntryExpired),
       "410 group_ingress_outbox_expired"},
      {"lease", WriteGroupIngressProblem(mesh::dht::ErrGroupRelayLeaseInactive), "410 group_relay_set_expired"},
      {"expired", WriteGroupIngressProblem(ErrApplicationExpired), "410 group_application_expired"},
      {"credential expired", WriteGroupIngressProblem(ErrDeviceCredentialExpired), "403 group_sender_unauthorized"},
      {"stale", WriteGroupIngressProblem(ErrApplicationEpochStale), "409 group_state_stale"},
      {"halted", WriteGroupIngressProblem(ErrApplicationProgressHalted), "409 group_progress_halted"},
      {"dead letter with an invalid last code", WriteGroupIngressProblem(deadLetter), "409 group_ingress_terminal"},
      {"words", WriteGroupIngressProblem(Error("relaySetHint signature mismatch")), "422 invalid_group_application"},
      {"canonical", WriteGroupIngressProblem(Error("envelope is not Canonical")), "422 invalid_group_application"},
      {"other", WriteGroupIngressProblem(ErrGroupIngressNotInitialized), "503 group_ingress_unavailable 1000"},
  });
}

// Runs the codes that the forward mapping names, plus one it does not.
TEST(GroupIngressProblemTest, ForwardedCodes) {
  using std::chrono::milliseconds;
  // The general codes "target_rejected" and "target_forbidden" must come out under the group's own
  // codes, while both expiry codes keep their names. The last two rows use a code without a row of
  // its own: 250 ms is raised to 1000, and 5000 ms is passed on unchanged.
  Check({
      {"rejected", WriteGroupIngressProblem(Forwarded("target_rejected")), "422 invalid_group_application"},
      {"invalid", WriteGroupIngressProblem(Forwarded("invalid_group_application")), "422 invalid_group_application"},
      {"forbidden", WriteGroupIngressProblem(Forwarded("target_forbidden")), "403 group_sender_unauthorized"},
      {"sender", WriteGroupIngressProblem(Forwarded("group_sender_unauthorized")), "403 group_sender_unauthorized"},
      {"stale", WriteGroupIngressProblem(Forwarded("group_state_stale")), "409 group_state_stale"},
      {"halted", WriteGroupIngressProblem(Forwarded("group_progress_halted")), "409 group_progress_halted"},
      {"too large", WriteGroupIngressProblem(Forwarded("payload_too_large")), "413 payload_too_large"},
      {"object expired", WriteGroupIngressProblem(Forwarded("group_object_expired")), "410 group_object_expired"},
      {"app expired", WriteGroupIngressProblem(Forwarded("group_application_expired")),
       "410 group_application_expired"},
      {"conflict", WriteGroupIngressProblem(Forwarded("group_message_conflict")), "409 group_message_conflict"},
      {"lease", WriteGroupIngressProblem(Forwarded("group_relay_set_expired")), "410 group_relay_set_expired"},
      {"relay set", WriteGroupIngressProblem(Forwarded("invalid_group_relay_set")), "422 invalid_group_relay_set"},
      {"short delay", WriteGroupIngressProblem(Forwarded("target_unavailable", milliseconds(250))),
       "503 group_ingress_unavailable 1000"},
      {"long delay", WriteGroupIngressProblem(Forwarded("target_unavailable", milliseconds(5000))),
       "503 group_ingress_unavailable 5000"},
  });
}

}  // namespace
}  // namespace qel::groupv2
