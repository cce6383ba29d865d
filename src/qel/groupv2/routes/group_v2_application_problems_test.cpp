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
std::string brief(const Response& w) {
  std::string s = std::to_string(w.status);
  auto at = w.body.find("\"code\":\"");
  if (at != std::string::npos) s += " " + w.body.substr(at + 8, w.body.find('"', at + 8) - at - 8);
  auto retry = w.body.find("\"retryAfterMs\":");
  if (retry != std::string::npos) s += " " + w.body.substr(retry + 15, w.body.find('}', retry) - retry - 15);
  return s;
}

Error forwarded(std::string code, std::chrono::milliseconds retry = {}) {
  ForwardError fe{ForwardClassification::kRetryable, std::move(code), 503, retry, std::nullopt, true};
  return fe.ToError().Wrap("submit to Group Home");
}

struct Case {
  std::string name;
  Response w;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(brief(c.w), c.want) << c.name << ": " << c.w.body;
    EXPECT_FALSE(c.w.headers.Has("Retry-After")) << c.name;
    EXPECT_EQ(c.w.headers.Get("Content-Type"), "application/problem+json; charset=utf-8") << c.name;
  }
}

TEST(GroupApplicationProblemTest, NamedErrorsThenWords) {
  const Error stale = Error(ErrApplicationHeadStale).Wrap("check head").Wrap("accept application");
  check({
      {"lease", writeGroupApplicationProblem(mesh::dht::ErrGroupRelayLeaseInactive), "410 group_relay_set_expired"},
      {"expired", writeGroupApplicationProblem(ErrApplicationExpired), "410 group_application_expired"},
      {"conflict", writeGroupApplicationProblem(ErrMessageIdentityConflict), "409 group_message_conflict"},
      {"wrapped stale head", writeGroupApplicationProblem(stale), "409 group_state_stale"},
      {"stale epoch", writeGroupApplicationProblem(ErrApplicationEpochStale), "409 group_state_stale"},
      {"halted", writeGroupApplicationProblem(ErrApplicationProgressHalted), "409 group_progress_halted"},
      {"inactive sender", writeGroupApplicationProblem(ErrApplicationSenderInactive), "403 group_sender_unauthorized"},
      {"credential revoked", writeGroupApplicationProblem(Error(ErrDeviceCredentialRevoked).Wrap("verify sender")),
       "403 group_sender_unauthorized"},
      {"credential missing", writeGroupApplicationProblem(ErrDeviceCredentialNotFound),
       "403 group_sender_unauthorized"},
      {"credential expired", writeGroupApplicationProblem(ErrDeviceCredentialExpired), "403 group_sender_unauthorized"},
      {"closed", writeGroupApplicationProblem(ErrGroupClosed), "404 group_unavailable"},
      {"not found", writeGroupApplicationProblem(ErrGroupNotFound), "404 group_unavailable"},
      {"marked store outage", writeGroupApplicationProblem(Error::Coded(ErrHomeStoreUnavailable, "begin: reset")),
       "503 group_home_unavailable 1000"},
      {"words of a storage step", writeGroupApplicationProblem(Error("commit application: broken pipe")),
       "503 group_home_unavailable 1000"},
      {"a named text, not the error", writeGroupApplicationProblem(Error("Group V2 was not found")),
       "422 invalid_group_application"},
      {"validation", writeGroupApplicationProblem(Error("bad signature")), "422 invalid_group_application"},
  });
}

TEST(GroupIngressProblemTest, NamedErrorsForwardCodesAndWords) {
  // The dead letter of work whose last attempt the Home refused as invalid.
  const Error deadLetter =
      Error::Coded(ErrGroupIngressTerminal, std::string(ErrGroupIngressTerminal.text) + ": invalid_group_application");
  check({
      {"mismatch", writeGroupIngressProblem(ErrGroupIngressIdentityMismatch), "401 group_sender_mismatch"},
      {"bad wrapper", writeGroupIngressProblem(Error::Coded(ErrGroupIngressRequestInvalid, "x: bad hint")),
       "400 invalid_group_submission"},
      {"outbox conflict", writeGroupIngressProblem(Error(mesh::outbox::ErrIngressOutboxIdentityConflict).Wrap("q")),
       "409 group_message_conflict"},
      {"message conflict", writeGroupIngressProblem(ErrMessageIdentityConflict), "409 group_message_conflict"},
      {"quota", writeGroupIngressProblem(mesh::outbox::ErrIngressOutboxQuotaExceeded),
       "429 group_ingress_quota_exceeded 1000"},
      {"outbox expired", writeGroupIngressProblem(mesh::outbox::ErrIngressOutboxEntryExpired),
       "410 group_ingress_outbox_expired"},
      {"lease", writeGroupIngressProblem(mesh::dht::ErrGroupRelayLeaseInactive), "410 group_relay_set_expired"},
      {"expired", writeGroupIngressProblem(ErrApplicationExpired), "410 group_application_expired"},
      {"credential expired", writeGroupIngressProblem(ErrDeviceCredentialExpired), "403 group_sender_unauthorized"},
      {"stale", writeGroupIngressProblem(ErrApplicationEpochStale), "409 group_state_stale"},
      {"halted", writeGroupIngressProblem(ErrApplicationProgressHalted), "409 group_progress_halted"},
      {"dead letter with an invalid last code", writeGroupIngressProblem(deadLetter), "409 group_ingress_terminal"},
      {"words", writeGroupIngressProblem(Error("relaySetHint signature mismatch")), "422 invalid_group_application"},
      {"canonical", writeGroupIngressProblem(Error("envelope is not Canonical")), "422 invalid_group_application"},
      {"other", writeGroupIngressProblem(ErrGroupIngressNotInitialized), "503 group_ingress_unavailable 1000"},
  });
}

TEST(GroupIngressProblemTest, ForwardedCodes) {
  using std::chrono::milliseconds;
  check({
      {"rejected", writeGroupIngressProblem(forwarded("target_rejected")), "422 invalid_group_application"},
      {"invalid", writeGroupIngressProblem(forwarded("invalid_group_application")), "422 invalid_group_application"},
      {"forbidden", writeGroupIngressProblem(forwarded("target_forbidden")), "403 group_sender_unauthorized"},
      {"sender", writeGroupIngressProblem(forwarded("group_sender_unauthorized")), "403 group_sender_unauthorized"},
      {"stale", writeGroupIngressProblem(forwarded("group_state_stale")), "409 group_state_stale"},
      {"halted", writeGroupIngressProblem(forwarded("group_progress_halted")), "409 group_progress_halted"},
      {"too large", writeGroupIngressProblem(forwarded("payload_too_large")), "413 payload_too_large"},
      {"object expired", writeGroupIngressProblem(forwarded("group_object_expired")), "410 group_object_expired"},
      {"app expired", writeGroupIngressProblem(forwarded("group_application_expired")),
       "410 group_application_expired"},
      {"conflict", writeGroupIngressProblem(forwarded("group_message_conflict")), "409 group_message_conflict"},
      {"lease", writeGroupIngressProblem(forwarded("group_relay_set_expired")), "410 group_relay_set_expired"},
      {"relay set", writeGroupIngressProblem(forwarded("invalid_group_relay_set")), "422 invalid_group_relay_set"},
      {"short delay", writeGroupIngressProblem(forwarded("target_unavailable", milliseconds(250))),
       "503 group_ingress_unavailable 1000"},
      {"long delay", writeGroupIngressProblem(forwarded("target_unavailable", milliseconds(5000))),
       "503 group_ingress_unavailable 5000"},
  });
}

}  // namespace
}  // namespace qel::groupv2
