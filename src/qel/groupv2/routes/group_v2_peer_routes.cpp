/*
 * Serves the calls other relays make here: handing a submission to a Home, asking for an Inbox's
 * transport key, delivering a sealed batch and settling one. The handlers check the peer and
 * method first, then that the runtime has the needed role, and only then decode a bounded body.
 * The work goes to an intake or key service of the runtime, whose errors become problem answers.
 * Submission alone runs in two stages, with a possible wait for its group in between.
 */
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "qel/base/http/problem.hpp"
#include "qel/base/text.hpp"
#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/ingress/group_ingress_service.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"
#include "qel/groupv2/routes/group_v2_home_problems.hpp"
#include "qel/groupv2/routes/group_v2_home_wait.hpp"
#include "qel/groupv2/routes/group_v2_inbox_open_problem.hpp"
#include "qel/groupv2/routes/group_v2_peer_support.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/mesh/delivery/forward_endpoint.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/peers/peer_routes.hpp"

namespace qel::groupv2 {

using base::http::ProblemReply;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using mesh::MeshTime;

namespace {

// The body limits are passed to the decoder and the answer limits to the bounded JSON writer, a
// pair for each route; the transport key route reads no body.
constexpr size_t kSubmitBodyLimit = 256 * kKiB;
constexpr size_t kSubmitAnswerLimit = 64 * kKiB;
constexpr size_t kTransportKeyAnswerLimit = 32 * kKiB;
constexpr size_t kDeliverBodyLimit = 384 * kKiB;
constexpr size_t kDeliverAnswerLimit = 32 * kKiB;
constexpr size_t kSettlementBodyLimit = 64 * kKiB;
constexpr size_t kSettlementAnswerLimit = 16 * kKiB;

// The deliver route's answer to a batch the Inbox's door refused.
Response WriteGroupInboxDeliverProblem(const GroupV2Routes& s, const Request& r, const base::Error& err, MeshTime at) {
  // Has to come first: an expired batch can fail before opening or after it, and
  // ErrSealedBatchExpired is tested again below with another message.
  if (err.Is(ErrGroupInboxBatchNotOpened)) {
    // The door's checks before any key is looked for.
    if (err.Is(ErrSealedBatchOtherInbox)) {
      return ProblemReply(409, "group_target_mismatch", "The sealed batch targets another Inbox relay.");
    }
    if (err.Is(ErrSealedBatchExpired)) {
      return ProblemReply(410, "group_object_expired", "The sealed Group delivery batch has expired.");
    }
    return WriteGroupInboxOpenProblem(s, r, err, at);
  }
  // From here on the batch was opened. First the signer is compared with the calling peer, then
  // with the group's Home; both failures share a code and differ in the message.
  if (err.Is(ErrGroupInboxHomeNotSender)) {
    return ProblemReply(422, "group_home_peer_mismatch",
                        "The authenticated peer is not the Home identity that signed the batch.");
  }
  // Any relay may hold a peer session; only the group's Home may fill its
  // members' Inboxes.
  if (err.Is(ErrGroupInboxHomeMismatch)) {
    return ProblemReply(422, "group_home_peer_mismatch", "The Home that signed the batch is not the group's Home.");
  }
  // Not knowing the Home may pass, so this is a 503 with a retry hint, while a Home known to be
  // the wrong one gets a 422.
  if (err.Is(ErrGroupInboxHomeUnresolved)) {
    return ProblemReply(503, "group_route_unavailable", "The Group Home route could not be resolved.", 1000);
  }
  if (err.Is(ErrGroupInboxRoutesRefused)) return mesh::delivery::WriteMeshMailboxRouteProblem(err);
  if (GroupInboxBatchConflict(err)) {
    return ProblemReply(409, "group_batch_conflict", "The Group delivery batch conflicts with durable Inbox state.");
  }
  if (err.Is(ErrGroupInboxShareFull)) return GroupInboxShareFullProblem();
  if (err.Is(ErrSealedBatchExpired)) {
    return ProblemReply(410, "group_object_expired", "The Group delivery batch has expired.");
  }
  // Errors not recognised above are answered as temporary, so the sending Home is told to try
  // again.
  return ProblemReply(503, "group_inbox_unavailable", "The Group Inbox could not durably accept the batch.", 1000);
}

// The answer with the header every mesh-peer Group route carries.
template <class F>
Response PeerRoute(F&& serve) {
  // Early returns inside `serve` end up here as well, so refusals carry the header just as
  // successes do.
  Response w = serve();
  PrepareGroupV2Response(w);
  return w;
}

}  // namespace

Reply GroupV2Routes::HandleGroupV2HomeSubmit(Request& r) const {
  GroupV2Runtime* rt = o_.runtime;
  // Shared with the continuation below, so the decoded submission stays alive if that runs after
  // this function has returned.
  auto submission = std::make_shared<GroupHomeSubmission>();
  std::optional<Response> refused = [&]() -> std::optional<Response> {
    auto peer = OpenGroupV2PeerRoute(r, "POST");
    if (!peer) return std::move(peer.error());
    if (!rt || !rt->applications() || !rt->relaySets() || !rt->homeIntake()) {
      return ProblemReply(404, "group_unavailable", "The Group V2 Home role is not available on this server.");
    }
    // The door's own refusal, asked before the body is read.
    if (!GroupV2DeliveryFlagsOn(*this) || !rt->homeIntake()->Writable()) {
      return WriteGroupHomeIntakeProblem(base::Error(ErrGroupHomeWritesDisabled), GroupHomeRoad::kPeer);
    }
    return DecodeGroupV2Request(r, kSubmitBodyLimit, *submission);
  }();
  if (refused) return PeerRoute([&] { return std::move(*refused); });
  // The intake can be used without a check here, because a missing runtime or role was already
  // turned into `refused` above.
  return AfterGroupDeliveryWait(rt->homeIntake(), r, submission->envelope.groupId, [this, rt, submission](Request& r) {
    return PeerRoute([&]() -> Response {
      // The time is taken inside the continuation, so the submission is judged by the clock after
      // the wait and not by its arrival.
      auto accepted = rt->homeIntake()->AcceptSubmitted(r.ctx, *submission, GroupHomeRoad::kPeer, Now());
      if (!accepted) return WriteGroupHomeIntakeProblem(accepted.error(), GroupHomeRoad::kPeer);
      // A first acceptance gives 201 and a replay gives 200.
      return WriteBoundedGroupV2JSON(accepted->replay() ? 200 : 201,
                                     GroupHomeDurableResultOf(submission->envelope, *accepted, rt->LocalNodeID()),
                                     kSubmitAnswerLimit);
    });
  });
}

Response GroupV2Routes::HandleGroupV2InboxTransportKey(Request& r) const {
  return PeerRoute([&]() -> Response {
    auto peer = OpenGroupV2PeerRoute(r, "GET");
    if (!peer) return std::move(peer.error());
    GroupV2Runtime* rt = o_.runtime;
    if (!rt || !rt->transportKeys()) {
      return ProblemReply(404, "group_unavailable", "The Group V2 Inbox role is not available on this server.");
    }
    // Turning publication off stops only new keys from being handed out; the deliver route below
    // still takes batches.
    if (!GroupV2DeliveryFlagsOn(*this) || !rt->keyPublicationEnabled()) {
      return ProblemReply(404, "group_unavailable", "New Group V2 Inbox transport keys are disabled on this server.");
    }
    const auto query = r.QueryParams();
    // A blank value is refused here, but the comparison below uses the value untrimmed. For node
    // "n1", "nodeId=" gives 400 and a value with a space before n1 gives 409.
    if (query.size() != 1 || query[0].first != "nodeId" || base::TrimSpace(query[0].second).empty()) {
      return ProblemReply(400, "invalid_target", "Exactly one nodeId query parameter is required.");
    }
    if (query[0].second != rt->LocalNodeID()) {
      return ProblemReply(409, "group_target_mismatch",
                          "The requested Inbox nodeId is not this authenticated responder.");
    }
    auto key = rt->transportKeys()->Current(r.ctx, Now());
    if (!key) {
      return ProblemReply(503, "group_transport_key_unavailable",
                          "The current Group Inbox transport key is temporarily unavailable.", 1000);
    }
    return WriteBoundedGroupV2JSON(200, *key, kTransportKeyAnswerLimit);
  });
}

Response GroupV2Routes::HandleGroupV2InboxDeliver(Request& r) const {
  return PeerRoute([&]() -> Response {
    auto peer = OpenGroupV2PeerRoute(r, "POST");
    if (!peer) return std::move(peer.error());
    GroupV2Runtime* rt = o_.runtime;
    // No flag is read: batches under way keep draining after the switches
    // are turned off.
    if (!rt || !rt->transportKeys() || !rt->inbox() || !rt->inboxIntake()) {
      return ProblemReply(404, "group_unavailable", "The Group V2 Inbox drain path is not available on this server.");
    }
    SealedGroupDeliveryBatch sealed;
    if (auto problem = DecodeGroupV2Request(r, kDeliverBodyLimit, sealed)) return std::move(*problem);
    // One moment serves both the acceptance and the answer to a failure, so the two cannot
    // disagree about what had expired.
    const MeshTime at = Now();
    // The identity passed in is that of the authenticated peer, which lets the intake compare it
    // with the Home that signed the batch.
    auto delivered = rt->inboxIntake()->AcceptSealed(r.ctx, sealed, {(*peer)->nodeID, (*peer)->serverPub}, at);
    if (!delivered) return WriteGroupInboxDeliverProblem(*this, r, delivered.error(), at);
    const GroupInboxAcceptResult& accepted = delivered->result;
    // The 0 is never sent: the two known dispositions set a status, and the default returns before
    // the answer is written.
    int status = 0;
    switch (accepted.disposition) {
      case GroupInboxAcceptDisposition::kAccepted: status = 201; break;
      case GroupInboxAcceptDisposition::kDuplicate: status = 200; break;
      default:
        return ProblemReply(503, "group_inbox_unavailable",
                            "The Group Inbox returned an unsupported durable disposition.", 1000);
    }
    return WriteBoundedGroupV2JSON(status, accepted.receipt, kDeliverAnswerLimit);
  });
}

Response GroupV2Routes::HandleGroupV2Settlement(Request& r) const {
  return PeerRoute([&]() -> Response {
    auto peer = OpenGroupV2PeerRoute(r, "POST");
    if (!peer) return std::move(peer.error());
    GroupV2Runtime* rt = o_.runtime;
    // As with delivery, only the role is checked and no flag, so settlements are still taken when
    // the switches are off.
    if (!rt || !rt->homeSettlementIntake()) {
      return ProblemReply(404, "group_unavailable",
                          "The Group V2 Home settlement drain path is not available on this server.");
    }
    GroupDeliverySettlement settlement;
    if (auto problem = DecodeGroupV2Request(r, kSettlementBodyLimit, settlement)) return std::move(*problem);
    // Who is settling is taken from the peer session and handed over next to the body, so the
    // intake can hold the two against each other.
    auto applied = rt->homeSettlementIntake()->Apply(r.ctx, settlement, {(*peer)->nodeID, (*peer)->serverPub}, Now());
    if (!applied) return WriteGroupSettlementProblem(applied.error(), GroupHomeRoad::kPeer);
    groupSettlementApplyResultV1 body;
    body.version = 1;
    body.batchId = applied->batchID;
    body.inboxNodeId = applied->inboxNodeID;
    body.settlementSeq = applied->settlementSeq;
    body.disposition = std::string(HomeSettlementDispositionToWire(applied->disposition));
    body.appliedAt = applied->appliedAt;
    return WriteBoundedGroupV2JSON(200, body, kSettlementAnswerLimit);
  });
}

}  // namespace qel::groupv2
