/*
 * Translates errors from the Group application paths into HTTP problem answers with a status, a
 * stable code and, for some, a retry delay. Both public functions run down an ordered list of rows
 * and the first match wins: named errors come first, then words found in the error text, then a
 * fallback. The fallbacks differ: the Home's intake ends in a 422, the client ingress in a 503
 * that invites a retry. The ingress also unpacks an error that carries a peer's answer and maps it
 * by its code. The small builders are shared so that the same failure reads alike on both paths.
 */
#include "qel/groupv2/routes/group_v2_application_problems.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "qel/base/http/problem.hpp"
#include "qel/base/text.hpp"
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

using base::Error;
using base::ErrorCode;
using base::http::ProblemReply;
using base::http::Response;

namespace {

// Takes addresses because an initializer_list cannot hold references. The match is by error
// identity, so rewording an error's text does not affect it.
bool IsAny(const Error& err, std::initializer_list<const ErrorCode*> codes) {
  return std::ranges::any_of(codes, [&](const ErrorCode* c) { return err.Is(*c); });
}

// Only the error text is lowercased, so the words passed in must already be lowercase. They match
// as substrings: "envelope is not Canonical" is found by "canonical".
bool Mentions(const Error& err, std::initializer_list<std::string_view> words) {
  const std::string text = base::ToLowerASCII(err.Text());
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// An expired device credential belongs here and so answers 403, unlike an expired envelope or
// lease, which answers 410.
bool SenderInactive(const Error& err) {
  return IsAny(err, {&ErrApplicationSenderInactive, &ErrDeviceCredentialNotFound, &ErrDeviceCredentialExpired,
                     &ErrDeviceCredentialRevoked});
}

bool StateStale(const Error& err) { return IsAny(err, {&ErrApplicationEpochStale, &ErrApplicationHeadStale}); }

Response RelaySetExpired() {
  return ProblemReply(410, "group_relay_set_expired",
                      "The current Group Home route has no active owner-authorized lease.");
}
// The code can be replaced so that a forwarded "group_object_expired" reaches the client under its
// own name, with the same status and message.
Response ApplicationExpired(std::string_view code = "group_application_expired") {
  return ProblemReply(410, code, "The Group application envelope has expired.");
}
Response MessageConflict() {
  return ProblemReply(409, "group_message_conflict",
                      "The stable Group message identity conflicts with different immutable content.");
}
Response StateStaleProblem() {
  return ProblemReply(409, "group_state_stale",
                      "The Group application message does not reference the current confirmed state.");
}
Response ProgressHalted() {
  return ProblemReply(409, "group_progress_halted", "Automatic Group progress is halted by a control fork.");
}
Response SenderUnauthorized(std::string_view message) {
  return ProblemReply(403, "group_sender_unauthorized", message);
}

constexpr std::string_view kSenderNotActive = "The sender device is not active in the confirmed Group state.";

// The Home's own answer relayed by a peer call or transit, keyed by the
// code the call carried.
Response ForwardProblem(const mesh::transport::ForwardError& fe) {
  // Codes are compared exactly. One that matches no row below, such as "target_unavailable", ends
  // in the 503 at the bottom and is treated as a passing failure.
  const std::string& code = fe.code;
  if (code == "target_rejected" || code == "invalid_group_application") {
    return ProblemReply(422, "invalid_group_application", "The Group application envelope failed semantic validation.");
  }
  if (code == "target_forbidden" || code == "group_sender_unauthorized") return SenderUnauthorized(kSenderNotActive);
  // The two codes share one message, so the code itself is passed through to let the client tell a
  // stale state from halted progress.
  if (code == "group_state_stale" || code == "group_progress_halted") {
    return ProblemReply(409, code, "The Group Home rejected the submitted state reference.");
  }
  if (code == "payload_too_large") {
    return ProblemReply(413, "payload_too_large", "The Group application submission exceeds its protocol limit.");
  }
  if (code == "group_object_expired" || code == "group_application_expired") return ApplicationExpired(code);
  if (code == "group_message_conflict") return MessageConflict();
  if (code == "group_relay_set_expired") return RelaySetExpired();
  if (code == "invalid_group_relay_set") {
    return ProblemReply(422, "invalid_group_relay_set", "The Group Home rejected the supplied signed relay set.");
  }
  // The peer's delay is kept but never goes below one second: 250 ms becomes 1000, 5000 ms stays
  // 5000, and a zero delay also gives 1000.
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(fe.retryAfter).count();
  return ProblemReply(503, "group_ingress_unavailable", "The Group Home delivery path is temporarily unavailable.",
                      std::max<int64_t>(delay, 1000));
}

}  // namespace

// Named rows must stay ahead of the word search, or a named error whose wrapping mentions "query"
// or "commit" would be answered as a storage outage.
Response WriteGroupApplicationProblem(const Error& err) {
  if (err.Is(mesh::dht::ErrGroupRelayLeaseInactive)) return RelaySetExpired();
  if (err.Is(ErrApplicationExpired)) return ApplicationExpired();
  if (err.Is(ErrMessageIdentityConflict)) return MessageConflict();
  if (StateStale(err)) return StateStaleProblem();
  if (err.Is(ErrApplicationProgressHalted)) return ProgressHalted();
  if (SenderInactive(err)) return SenderUnauthorized(kSenderNotActive);
  if (IsAny(err, {&ErrGroupNotFound, &ErrGroupClosed})) {
    return ProblemReply(404, "group_unavailable", "The Group V2 Home is not writable here.");
  }
  // The Home store marks its transient failures, whatever step text they
  // carry; unnamed texts that name a storage step count too.
  if (err.Is(ErrHomeStoreUnavailable) || Mentions(err, {"transaction", "query", "insert", "commit"})) {
    return ProblemReply(503, "group_home_unavailable", "The Group Home durable store is temporarily unavailable.",
                        1000);
  }
  // The fallback blames the envelope and gives no retry delay. A new failure that is not the
  // sender's fault therefore needs a row of its own above.
  return ProblemReply(422, "invalid_group_application",
                      "The Group application envelope failed signature or semantic validation.");
}

Response WriteGroupIngressProblem(const Error& err) {
  if (err.Is(ErrGroupIngressIdentityMismatch)) {
    return ProblemReply(401, "group_sender_mismatch",
                        "The authenticated user, path, and Group sender identity must match.");
  }
  if (err.Is(ErrGroupIngressRequestInvalid)) {
    return ProblemReply(400, "invalid_group_submission", "The Group ingress wrapper or cache hint is invalid.");
  }
  // The outbox and the message store each have their own conflict error; the client gets one
  // answer for both.
  if (IsAny(err, {&mesh::outbox::ErrIngressOutboxIdentityConflict, &ErrMessageIdentityConflict})) {
    return MessageConflict();
  }
  if (err.Is(mesh::outbox::ErrIngressOutboxQuotaExceeded)) {
    return ProblemReply(429, "group_ingress_quota_exceeded", "The durable Group ingress queue is temporarily full.",
                        1000);
  }
  if (err.Is(mesh::outbox::ErrIngressOutboxEntryExpired)) {
    return ProblemReply(410, "group_ingress_outbox_expired", "The durable Group ingress outbox entry has expired.");
  }
  if (err.Is(mesh::dht::ErrGroupRelayLeaseInactive)) return RelaySetExpired();
  if (err.Is(ErrApplicationExpired)) return ApplicationExpired();
  if (SenderInactive(err)) return SenderUnauthorized("The sender device credential is not current and active.");
  if (StateStale(err)) return StateStaleProblem();
  if (err.Is(ErrApplicationProgressHalted)) return ProgressHalted();
  // A forwarded error is looked up by its type, through any wrapping, and its row always returns.
  // The rows below are thus reached only by errors that carry no peer answer.
  if (const auto* fe = err.As<mesh::transport::ForwardError>()) return ForwardProblem(*fe);
  // Before the words: a dead letter's text carries its last code, which may
  // well read "invalid_...", and the work is still terminal, not invalid.
  if (err.Is(ErrGroupIngressTerminal)) {
    return ProblemReply(409, "group_ingress_terminal",
                        "The durable Group ingress work reached a permanent terminal result.");
  }
  // Catches validation errors that have no name of their own: "relaySetHint signature mismatch"
  // becomes a 422 because of "signature".
  if (Mentions(err, {"invalid", "signature", "canonical"})) {
    return ProblemReply(422, "invalid_group_application",
                        "The Group application envelope or relay hint failed semantic validation.");
  }
  // Unlike the Home's intake, an unrecognised error here is taken as temporary, so the client is
  // told to try again after a second instead of dropping the message.
  return ProblemReply(503, "group_ingress_unavailable", "The durable Group ingress path is temporarily unavailable.",
                      1000);
}

}  // namespace qel::groupv2
