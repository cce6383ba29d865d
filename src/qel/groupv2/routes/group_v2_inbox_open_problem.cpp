/*
 * Picks the HTTP answer for a sealed batch that could not be opened, testing the error from the
 * most specific cause to the least. Expiry comes first, then a missing or mismatched key, then a
 * failed key read, and whatever is left is an invalid delivery. Only the key case looks further,
 * at the runtime and the feature flags, to decide whether to hand out the current key.
 */
#include "qel/groupv2/routes/group_v2_inbox_open_problem.hpp"

#include "qel/base/http/problem.hpp"
#include "qel/base/text.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/home/inbox_transport_key_store.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/groupv2/ingress/group_transit_targets.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"

namespace qel::groupv2 {
namespace {

constexpr size_t kStaleKeyAnswerLimit = 32 * kKiB;

struct groupInboxTransportKeyStaleResultV1 {
  groupTransitProblemRecord problem;
  GroupInboxTransportKey currentTransportKey;
};
QEL_JSON(groupInboxTransportKeyStaleResultV1, problem, currentTransportKey)

bool Mentions(const base::Error& err, std::string_view word) {
  // Only the error's text is lowered, so `word` must already be lowercase or it never matches.
  return base::ToLowerASCII(err.Text()).find(word) != std::string::npos;
}

}  // namespace

base::http::Response WriteGroupInboxOpenProblem(const GroupV2Routes& server, const base::http::Request& r,
                                                const base::Error& err, mesh::MeshTime now) {
  using base::http::ProblemReply;
  if (err.Is(ErrSealedBatchExpired) || Mentions(err, "expired")) {
    return ProblemReply(410, "group_object_expired", "The sealed Group delivery batch or transport key has expired.");
  }
  if (err.Is(ErrInboxTransportKeyNotFound) || err.Is(ErrSealedBatchKeyMismatch)) {
    GroupV2Runtime* rt = server.options().runtime;
    // All the conditions must hold before a key is offered; if one fails, the answer is the 404
    // below. The null test on the runtime has to come before its calls.
    if (rt && rt->transportKeys() && server.Enabled(config::FlagGroupV2Enabled) &&
        server.Enabled(config::FlagGroupV2DeliveryEnabled) && rt->keyPublicationEnabled()) {
      auto key = rt->transportKeys()->Current(r.ctx, now);
      // Failing to get the current key is temporary, so this asks for a retry after 1000 ms
      // instead of reporting a stale key without its replacement.
      if (!key) {
        return ProblemReply(503, "group_transport_key_unavailable",
                            "The current Group Inbox transport key is temporarily unavailable.", 1000);
      }
      groupInboxTransportKeyStaleResultV1 body{
          {"group_inbox_transport_key_stale", "The sealed batch uses an unavailable Inbox transport key.", 0},
          std::move(*key)};
      return WriteBoundedGroupV2JSON(409, body, kStaleKeyAnswerLimit);
    }
    return ProblemReply(404, "group_unavailable",
                        "The retained Inbox transport key is not available for this drain request.");
  }
  // This failure is known by its wording alone; changing that text where it is made would turn a
  // retryable 503 into the final 422.
  if (Mentions(err, "read group inbox transport key")) {
    return ProblemReply(503, "group_transport_key_unavailable",
                        "The retained Group Inbox transport key could not be read.", 1000);
  }
  return ProblemReply(422, "invalid_group_delivery",
                      "The sealed Group delivery batch failed HPKE, signature, target, or content validation.");
}

}  // namespace qel::groupv2
