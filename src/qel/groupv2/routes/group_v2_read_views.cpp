// The read views of a group at its Home: state (with the narrowed read of a
// removed member, which ends at its own removal), the paged ready members
// and delivery health.

#include <set>

#include "qel/base/http/problem.hpp"
#include "qel/base/text.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_routes.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::groupv2 {

using base::Error;
using base::http::ProblemReply;
using base::http::Request;
using base::http::Response;

namespace {

// This is 2^53 - 1, the largest integer up to which a JSON reader that keeps numbers as doubles
// still holds every whole number exactly.
constexpr uint64_t kMaxSafeInteger = 9007199254740991;
constexpr size_t kReadAnswerLimit = 8 * kMiB;
constexpr size_t kHealthAnswerLimit = 1 * kKiB;

inline constexpr base::ErrorCode ErrRemovedBoundary{"Group V2 removed member recovery boundary is invalid"};

// Gives nullopt both for text that does not parse and for a value past the JSON-safe limit:
// 9007199254740991 passes, 9007199254740992 does not. Zero is accepted.
std::optional<uint64_t> SafeUint(std::string_view text) {
  auto v = base::ParseUint64(text);
  if (!v || *v > kMaxSafeInteger) return std::nullopt;
  return v;
}

// Values out of range are refused, not clamped, so 0 and 101 both give nullopt and the caller
// answers 400. The range check comes before the cast, which therefore cannot lose anything.
std::optional<int> PageLimit(std::string_view text) {
  auto v = base::ParseInt64(text);
  if (!v || *v < 1 || *v > 100) return std::nullopt;
  return static_cast<int>(*v);
}

// Used where the store reports ErrGroupNotFound for the group itself; other store errors go
// through WriteGroupV2ControlProblem.
Response DataMissing() { return ProblemReply(404, "group_data_missing", "Group data is missing from its Home relay."); }

// The head a removed member sees: the group as it stood right after the
// accepted record at its removal.
base::Result<GroupHomeHead> RemovedMemberRecoveryHead(const GroupHomeHead& current, const StoredControlRecord& removal,
                                                      std::string_view userPub) {
  const auto& rec = removal.record;
  // Only these three actions may mark the boundary; any other record at that sequence makes the
  // recovery read fail.
  const bool removalAction =
      rec.action == "member_remove" || rec.action == "member_leave" || rec.action == "device_remove";
  // The record must name this very user and carry a nonzero sequence, a nonzero epoch and a hash,
  // because those values are copied into the head below. An empty target is refused on its own, so
  // it can't match an empty caller key.
  if (rec.targetUserPub.empty() || rec.targetUserPub != userPub || !removalAction || rec.controlSeq == 0 ||
      removal.resultingMLSEpoch == 0 || removal.recordHash.empty()) {
    return base::Fail(ErrRemovedBoundary);
  }
  // Starting from the current head keeps the fields not overwritten below, such as the relay set,
  // at today's values. Only the sequences, epoch, hash and status fields are wound back to the
  // removal.
  GroupHomeHead head = current;
  head.lastGroupSeq = removal.groupSeq;
  head.controlSeq = rec.controlSeq;
  head.mlsEpoch = removal.resultingMLSEpoch;
  head.stateHeadHash = removal.recordHash;
  // A fork, a closing or pending work may have come after the removal, so none of the current
  // values is passed on to the removed member.
  head.forked = head.closed = false;
  head.pendingCount = 0;
  return head;
}

}  // namespace

// The three views answer a wrong method first, then the caller, then
// whether the control store is there.
CallerCheck GroupV2Routes::ReadViewOpening(const Request& r, std::string_view ownerPub, int unavailableStatus,
                                           std::string_view unavailable) const {
  if (r.method != "GET") return std::unexpected(GroupV2MethodNotAllowed("GET"));
  auto caller = RequireGroupV2UserSession(r, ownerPub);
  // A failed caller check skips this test and is returned as it is, so a missing session is
  // reported before a missing store. On success the views go on to dereference the control store,
  // which relies on this test.
  if (caller && !ControlsAvailable()) {
    return std::unexpected(ProblemReply(unavailableStatus, "group_unavailable", unavailable));
  }
  return caller;
}

// Answers in two shapes. An active member gets the live head, a page of control records, members
// and leave requests; a removed one gets a head rebuilt at its removal and records up to that
// point only. Access is settled before the query is parsed, so a caller without access gets 403
// even for a bad query.
Response GroupV2Routes::HandleGroupV2State(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  auto caller = ReadViewOpening(r, ownerPub, 404, "Group V2 state is disabled on this relay.");
  if (!caller) return std::move(caller.error());
  ControlStore& controls = *o_.runtime->controls();
  auto descriptor = controls.GetDescriptor(r.ctx, groupId);
  if (!descriptor) {
    if (descriptor.error().Is(ErrGroupNotFound)) return DataMissing();
    return WriteGroupV2ControlProblem(descriptor.error());
  }
  auto self = controls.GetMemberProjection(r.ctx, groupId, (*caller)->pub);
  // An inactive member passes only with a recorded removal sequence, which the recovery branch
  // below needs. Any failure of the lookup also ends here as 403, not as a store problem.
  if (!self || (!self->active && self->removedControlSeq == 0)) {
    return ProblemReply(403, "group_state_unauthorized", "Only active group members can read the state projection.");
  }

  uint64_t after = 0;
  int limit = 50;
  {
    const auto params = r.QueryParams();
    std::set<std::string> seen;
    for (const auto& [name, value] : params) {
      // Unknown names are refused, and so is a name met a second time, since insert then reports
      // false: limit=10&limit=20 gets 400.
      if ((name != "afterControlSeq" && name != "limit" && name != "includeMembers") || !seen.insert(name).second) {
        return ProblemReply(400, "invalid_group_state_query", "The Group state query is invalid.");
      }
    }
    const std::string afterText = r.QueryValue("afterControlSeq");
    // An empty value counts as not given, so paging starts after sequence 0.
    if (!afterText.empty()) {
      auto v = SafeUint(afterText);
      if (!v) return ProblemReply(400, "invalid_group_state_query", "afterControlSeq must be a JSON-safe integer.");
      after = *v;
    }
    const std::string limitText = r.QueryValue("limit");
    if (!limitText.empty()) {
      auto v = PageLimit(limitText);
      if (!v) return ProblemReply(400, "invalid_group_state_query", "limit must be between 1 and 100.");
      limit = *v;
    }
  }
  const std::string include = r.QueryValue("includeMembers");
  if (!include.empty() && include != "true" && include != "false") {
    return ProblemReply(400, "group_query_invalid", "includeMembers must be true or false.");
  }
  // Leaving the parameter out means the same as "true"; only an explicit "false" asks for the
  // short form.
  const bool includeMembers = include != "false";

  groupStateResultV1 body;
  body.descriptor = descriptor->first;
  body.descriptorHash = descriptor->second;
  if (self->active) {
    auto page = controls.ListControlRecords(r.ctx, groupId, after, limit);
    if (!page) return WriteGroupV2ControlProblem(page.error());
    body.head = HomeHeadResponse(page->second);
    body.controls = StoredControlResponses(page->first);
    // Counts on one record for each control sequence. With after 100, 50 records and a head at
    // 180, 150 < 180 means more; the next page, after 150 with 30 records, reaches 180 and ends.
    // As after is at most 2^53 - 1, the sum can't wrap.
    body.hasMore = after + page->first.size() < page->second.controlSeq;
    if (includeMembers) {
      auto members = controls.ListMembers(r.ctx, groupId, true);
      if (!members) return WriteGroupV2ControlProblem(members.error());
      for (const auto& m : *members) body.members.push_back(MemberProjectionResponse(m));
      body.membersComplete = true;
    } else {
      // The short form lists the caller itself and gives a ready count in place of the full list;
      // membersComplete is not set here.
      body.members.push_back(MemberProjectionResponse(*self));
      auto ready = controls.CountReadyMembers(r.ctx, groupId);
      if (!ready) return WriteGroupV2ControlProblem(ready.error());
      body.readyMemberCount = *ready;
    }
    auto leaves = controls.ListLeaveRequests(r.ctx, groupId);
    if (!leaves) return WriteGroupV2ControlProblem(leaves.error());
    body.leaveRequests = *leaves;
    if (!includeMembers) {
      // The first member other than the caller that asks to leave, so that
      // a client can complete that leave without the full list.
      for (const auto& leave : *leaves) {
        // The caller's own row is already in the list, so its own leave request is passed over to
        // avoid a duplicate.
        if (leave.userPub == (*caller)->pub) continue;
        auto leaving = controls.GetMemberProjection(r.ctx, groupId, leave.userPub);
        if (!leaving) return WriteGroupV2ControlProblem(leaving.error());
        body.members.push_back(MemberProjectionResponse(*leaving));
        break;
      }
    }
  } else {
    // Nonzero here, because the access check turned away inactive members without a removal
    // sequence.
    const uint64_t removedAt = self->removedControlSeq;
    auto current = controls.GetHomeHead(r.ctx, groupId);
    if (!current) return WriteGroupV2ControlProblem(current.error());
    auto removal = controls.GetControlRecord(r.ctx, groupId, removedAt);
    if (!removal) return WriteGroupV2ControlProblem(removal.error());
    auto head = RemovedMemberRecoveryHead(*current, *removal, (*caller)->pub);
    if (!head) return WriteGroupV2ControlProblem(head.error());
    body.head = HomeHeadResponse(*head);
    // A cursor at or past the removal gets no records and does not set hasMore. The test also
    // keeps the subtraction below from wrapping.
    if (after < removedAt) {
      // Cuts the page at the removal record. With removal at 120, after 100 and limit 50, n is 20,
      // so nothing past 120 is asked for; with limit 10, n is 10. The minimum is taken in 64 bits,
      // so the cast to int stays within limit.
      const int n = static_cast<int>(std::min<uint64_t>(removedAt - after, static_cast<uint64_t>(limit)));
      auto page = controls.ListControlRecords(r.ctx, groupId, after, n);
      if (!page) return WriteGroupV2ControlProblem(page.error());
      body.controls = StoredControlResponses(page->first);
      // Measured against the removal and not the live head, so a removed member stops paging at
      // its own removal. The live head that comes with the page is left unused for the same
      // reason.
      body.hasMore = after + page->first.size() < removedAt;
    }
    // A removed caller gets no member rows at all; the flag only mirrors what it asked for.
    body.membersComplete = includeMembers;
  }
  return WriteBoundedGroupV2JSON(200, body, kReadAnswerLimit);
}

// Pages through members by public key. A client can send back the controlSeq and readyMemberCount
// of an earlier page, and a mismatch answers 409 so that pages from different memberships are not
// joined into one list.
Response GroupV2Routes::HandleGroupV2Members(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  auto caller = ReadViewOpening(r, ownerPub, 404, "Group V2 members are disabled on this relay.");
  if (!caller) return std::move(caller.error());
  ControlStore& controls = *o_.runtime->controls();
  auto self = controls.GetMemberProjection(r.ctx, groupId, (*caller)->pub);
  // Stricter than the state view: a removed member gets 403 here, with no recovery read.
  if (!self || !self->active) {
    return ProblemReply(403, "group_state_unauthorized", "Only active group members can read the member projection.");
  }
  const std::string afterPub = r.QueryValue("afterPub");
  if (!afterPub.empty()) {
    auto canonical = unsea::CanonicalPublicKey(afterPub);
    // The cursor must already be in canonical form; a key that parses but is spelled another way
    // is refused, not rewritten.
    if (!canonical || *canonical != afterPub) {
      return ProblemReply(400, "group_query_invalid", "Invalid member cursor.");
    }
  }
  int limit = 100;
  if (const std::string text = r.QueryValue("limit"); !text.empty()) {
    auto v = PageLimit(text);
    if (!v) return ProblemReply(400, "group_query_invalid", "Member limit must be 1-100.");
    limit = *v;
  }
  // Read before the two checks below, since they compare against the values returned with this
  // page and not against a separate read that might differ.
  auto page = controls.ListMemberPage(r.ctx, groupId, afterPub, limit);
  if (!page) return WriteGroupV2ControlProblem(page.error());
  if (const std::string text = r.QueryValue("controlSeq"); !text.empty()) {
    auto v = SafeUint(text);
    if (!v) return ProblemReply(400, "group_query_invalid", "Invalid member control sequence.");
    // If the first page said 41 and a change has since moved it to 42, a request still carrying 41
    // gets 409 and must start again.
    if (*v != page->controlSeq) {
      return ProblemReply(409, "group_members_changed", "Membership changed; restart member paging.");
    }
  }
  if (const std::string text = r.QueryValue("readyMemberCount"); !text.empty()) {
    auto v = SafeUint(text);
    if (!v) return ProblemReply(400, "group_query_invalid", "Invalid ready member count.");
    // Checked apart from controlSeq, so a changed ready count restarts paging even when the
    // sequence matches. SafeUint caps the value, so the cast to a signed type can't overflow.
    if (static_cast<int64_t>(*v) != page->readyMemberCount) {
      return ProblemReply(409, "group_members_changed", "Ready membership changed; restart member paging.");
    }
  }
  groupMembersPageV1 body;
  body.groupId = std::string(groupId);
  for (const auto& m : page->members) body.members.push_back(MemberProjectionResponse(m));
  body.readyMemberCount = page->readyMemberCount;
  body.controlSeq = page->controlSeq;
  body.nextAfterPub = page->nextAfterPub;
  body.hasMore = page->hasMore;
  return WriteBoundedGroupV2JSON(200, body, kReadAnswerLimit);
}

// Tells an active member whether delivery should work now, from three tests: member or device
// ready, a live delivery route for the user, and a recently active dispatcher. A test that fails
// gives 200 with deliveryReady false; problem replies are for access, a wrong Home and failed
// reads.
Response GroupV2Routes::HandleGroupV2Health(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  auto caller = ReadViewOpening(r, ownerPub, 503, "Group health is unavailable.");
  if (!caller) return std::move(caller.error());
  ControlStore& controls = *o_.runtime->controls();
  auto head = controls.GetHomeHead(r.ctx, groupId);
  if (!head) return head.error().Is(ErrGroupNotFound) ? DataMissing() : WriteGroupV2ControlProblem(head.error());
  // The dispatcher tested below is this relay's own, so the answer only means something at the
  // group's primary node.
  if (head->relaySet.primaryNodeId != o_.runtime->LocalNodeID()) {
    return ProblemReply(409, "group_home_mismatch", "This relay is not the group's Home.");
  }
  // Only the presence of the descriptor matters here; its content is not used.
  if (auto d = controls.GetDescriptor(r.ctx, groupId); !d) {
    return d.error().Is(ErrGroupNotFound) ? DataMissing() : WriteGroupV2ControlProblem(d.error());
  }
  const std::string& user = (*caller)->pub;
  auto self = controls.GetMemberProjection(r.ctx, groupId, user);
  if (!self || !self->active) {
    return ProblemReply(403, "group_state_unauthorized", "Only active group members can check group health.");
  }
  // A forked or closed group is not ready for anyone, whatever the member's own state.
  bool deviceReady = self->ready && !head->forked && !head->closed;
  // The device lookup can only lower the result, and it is skipped when no deviceId is given or
  // the member is already not ready. A failed lookup counts as not ready and is no error.
  if (const std::string device = r.QueryValue("deviceId"); deviceReady && !device.empty()) {
    auto projection = controls.GetDeviceProjection(r.ctx, groupId, user, device);
    deviceReady = projection && projection->active && projection->ready;
  }

  // Read once, so that route expiry, inbox validity and dispatcher age are all judged at the same
  // instant.
  const int64_t nowMs = (o_.clock ? o_.clock : base::DefaultClock())->NowMillis();
  // Stays false when the runtime has no record store, which makes deliveryReady false without an
  // error.
  bool routeReady = false;
  if (const auto& records = o_.runtime->records()) {
    auto key = mesh::dht::GroupDeliveryRouteKey(user);
    if (!key) return ProblemReply(503, "group_unavailable", "Group delivery readiness is unavailable.");
    auto read = records->Get(r.ctx, mesh::dht::kGroupDeliveryRouteRecordType, *key, mesh::FromUnixMilli(nowMs));
    if (!read) return ProblemReply(503, "group_unavailable", "Group delivery readiness is unavailable.");
    mesh::dht::GroupDeliveryRouteRecord route;
    // The order matters: current is tested before it is dereferenced, and route is filled by the
    // decode before its fields are read. Conflicting records, another owner, an expired route or
    // no inbox list each leave the route not ready.
    if (read->found && read->set.current && read->set.conflicts.empty() &&
        base::DecodeJSONStrict(read->set.current->payload.text, route) && route.ownerPub == user &&
        route.expiresAt > nowMs && route.inboxes) {
      // One inbox still valid is enough; one whose validUntil equals nowMs no longer counts.
      for (const auto& inbox : *route.inboxes) routeReady = routeReady || inbox.validUntil > nowMs;
    }
  }
  // The Home dispatcher must have ended a claim cycle within the last 30 s.
  bool dispatchReady = false;
  if (const auto& dispatcher = o_.runtime->homeDispatcher()) {
    const int64_t last = dispatcher->LastDispatchAt();
    // A last value of 0 is never ready. An age of 29999 ms passes and 30000 ms does not.
    dispatchReady = last > 0 && nowMs - last < 30000;
  }

  groupHealthV1 body;
  body.groupId = std::string(groupId);
  body.homeNodeId = o_.runtime->LocalNodeID();
  body.deliveryReady = deviceReady && routeReady && dispatchReady;
  return WriteBoundedGroupV2JSON(200, body, kHealthAnswerLimit);
}

}  // namespace qel::groupv2
