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
using base::http::problemReply;
using base::http::Request;
using base::http::Response;

namespace {

constexpr uint64_t kMaxSafeInteger = 9007199254740991;
constexpr size_t kReadAnswerLimit = 8 * kMiB;
constexpr size_t kHealthAnswerLimit = 1 * kKiB;

inline constexpr base::ErrorCode ErrRemovedBoundary{"Group V2 removed member recovery boundary is invalid"};

std::optional<uint64_t> safeUint(std::string_view text) {
  auto v = base::ParseUint64(text);
  if (!v || *v > kMaxSafeInteger) return std::nullopt;
  return v;
}

std::optional<int> pageLimit(std::string_view text) {
  auto v = base::ParseInt64(text);
  if (!v || *v < 1 || *v > 100) return std::nullopt;
  return static_cast<int>(*v);
}

Response dataMissing() { return problemReply(404, "group_data_missing", "Group data is missing from its Home relay."); }

// The head a removed member sees: the group as it stood right after the
// accepted record at its removal.
base::Result<GroupHomeHead> removedMemberRecoveryHead(const GroupHomeHead& current, const StoredControlRecord& removal,
                                                      std::string_view userPub) {
  const auto& rec = removal.Record;
  const bool removalAction =
      rec.action == "member_remove" || rec.action == "member_leave" || rec.action == "device_remove";
  if (rec.targetUserPub.empty() || rec.targetUserPub != userPub || !removalAction || rec.controlSeq == 0 ||
      removal.ResultingMLSEpoch == 0 || removal.RecordHash.empty()) {
    return base::Fail(ErrRemovedBoundary);
  }
  GroupHomeHead head = current;
  head.LastGroupSeq = removal.GroupSeq;
  head.ControlSeq = rec.controlSeq;
  head.MLSEpoch = removal.ResultingMLSEpoch;
  head.StateHeadHash = removal.RecordHash;
  head.Forked = head.Closed = false;
  head.PendingCount = 0;
  return head;
}

}  // namespace

// The three views answer a wrong method first, then the caller, then
// whether the control store is there.
CallerCheck GroupV2Routes::readViewOpening(const Request& r, std::string_view ownerPub, int unavailableStatus,
                                           std::string_view unavailable) const {
  if (r.method != "GET") return std::unexpected(groupV2MethodNotAllowed("GET"));
  auto caller = requireGroupV2UserSession(r, ownerPub);
  if (caller && !controlsAvailable()) {
    return std::unexpected(problemReply(unavailableStatus, "group_unavailable", unavailable));
  }
  return caller;
}

Response GroupV2Routes::handleGroupV2State(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  auto caller = readViewOpening(r, ownerPub, 404, "Group V2 state is disabled on this relay.");
  if (!caller) return std::move(caller.error());
  ControlStore& controls = *o_.runtime->controls();
  auto descriptor = controls.GetDescriptor(r.ctx, groupId);
  if (!descriptor) {
    if (descriptor.error().Is(ErrGroupNotFound)) return dataMissing();
    return writeGroupV2ControlProblem(descriptor.error());
  }
  auto self = controls.GetMemberProjection(r.ctx, groupId, (*caller)->pub);
  if (!self || (!self->Active && self->RemovedControlSeq == 0)) {
    return problemReply(403, "group_state_unauthorized", "Only active group members can read the state projection.");
  }

  uint64_t after = 0;
  int limit = 50;
  {
    const auto params = r.QueryParams();
    std::set<std::string> seen;
    for (const auto& [name, value] : params) {
      if ((name != "afterControlSeq" && name != "limit" && name != "includeMembers") || !seen.insert(name).second) {
        return problemReply(400, "invalid_group_state_query", "The Group state query is invalid.");
      }
    }
    const std::string afterText = r.QueryValue("afterControlSeq");
    if (!afterText.empty()) {
      auto v = safeUint(afterText);
      if (!v) return problemReply(400, "invalid_group_state_query", "afterControlSeq must be a JSON-safe integer.");
      after = *v;
    }
    const std::string limitText = r.QueryValue("limit");
    if (!limitText.empty()) {
      auto v = pageLimit(limitText);
      if (!v) return problemReply(400, "invalid_group_state_query", "limit must be between 1 and 100.");
      limit = *v;
    }
  }
  const std::string include = r.QueryValue("includeMembers");
  if (!include.empty() && include != "true" && include != "false") {
    return problemReply(400, "group_query_invalid", "includeMembers must be true or false.");
  }
  const bool includeMembers = include != "false";

  groupStateResultV1 body;
  body.descriptor = descriptor->first;
  body.descriptorHash = descriptor->second;
  if (self->Active) {
    auto page = controls.ListControlRecords(r.ctx, groupId, after, limit);
    if (!page) return writeGroupV2ControlProblem(page.error());
    body.head = homeHeadResponse(page->second);
    body.controls = storedControlResponses(page->first);
    body.hasMore = after + page->first.size() < page->second.ControlSeq;
    if (includeMembers) {
      auto members = controls.ListMembers(r.ctx, groupId, true);
      if (!members) return writeGroupV2ControlProblem(members.error());
      for (const auto& m : *members) body.members.push_back(memberProjectionResponse(m));
      body.membersComplete = true;
    } else {
      body.members.push_back(memberProjectionResponse(*self));
      auto ready = controls.CountReadyMembers(r.ctx, groupId);
      if (!ready) return writeGroupV2ControlProblem(ready.error());
      body.readyMemberCount = *ready;
    }
    auto leaves = controls.ListLeaveRequests(r.ctx, groupId);
    if (!leaves) return writeGroupV2ControlProblem(leaves.error());
    body.leaveRequests = *leaves;
    if (!includeMembers) {
      // The first member other than the caller that asks to leave, so that
      // a client can complete that leave without the full list.
      for (const auto& leave : *leaves) {
        if (leave.userPub == (*caller)->pub) continue;
        auto leaving = controls.GetMemberProjection(r.ctx, groupId, leave.userPub);
        if (!leaving) return writeGroupV2ControlProblem(leaving.error());
        body.members.push_back(memberProjectionResponse(*leaving));
        break;
      }
    }
  } else {
    const uint64_t removedAt = self->RemovedControlSeq;
    auto current = controls.GetHomeHead(r.ctx, groupId);
    if (!current) return writeGroupV2ControlProblem(current.error());
    auto removal = controls.GetControlRecord(r.ctx, groupId, removedAt);
    if (!removal) return writeGroupV2ControlProblem(removal.error());
    auto head = removedMemberRecoveryHead(*current, *removal, (*caller)->pub);
    if (!head) return writeGroupV2ControlProblem(head.error());
    body.head = homeHeadResponse(*head);
    if (after < removedAt) {
      const int n = static_cast<int>(std::min<uint64_t>(removedAt - after, static_cast<uint64_t>(limit)));
      auto page = controls.ListControlRecords(r.ctx, groupId, after, n);
      if (!page) return writeGroupV2ControlProblem(page.error());
      body.controls = storedControlResponses(page->first);
      body.hasMore = after + page->first.size() < removedAt;
    }
    body.membersComplete = includeMembers;
  }
  return writeBoundedGroupV2JSON(200, body, kReadAnswerLimit);
}

Response GroupV2Routes::handleGroupV2Members(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  auto caller = readViewOpening(r, ownerPub, 404, "Group V2 members are disabled on this relay.");
  if (!caller) return std::move(caller.error());
  ControlStore& controls = *o_.runtime->controls();
  auto self = controls.GetMemberProjection(r.ctx, groupId, (*caller)->pub);
  if (!self || !self->Active) {
    return problemReply(403, "group_state_unauthorized", "Only active group members can read the member projection.");
  }
  const std::string afterPub = r.QueryValue("afterPub");
  if (!afterPub.empty()) {
    auto canonical = unsea::CanonicalPublicKey(afterPub);
    if (!canonical || *canonical != afterPub) {
      return problemReply(400, "group_query_invalid", "Invalid member cursor.");
    }
  }
  int limit = 100;
  if (const std::string text = r.QueryValue("limit"); !text.empty()) {
    auto v = pageLimit(text);
    if (!v) return problemReply(400, "group_query_invalid", "Member limit must be 1-100.");
    limit = *v;
  }
  auto page = controls.ListMemberPage(r.ctx, groupId, afterPub, limit);
  if (!page) return writeGroupV2ControlProblem(page.error());
  if (const std::string text = r.QueryValue("controlSeq"); !text.empty()) {
    auto v = safeUint(text);
    if (!v) return problemReply(400, "group_query_invalid", "Invalid member control sequence.");
    if (*v != page->ControlSeq) {
      return problemReply(409, "group_members_changed", "Membership changed; restart member paging.");
    }
  }
  if (const std::string text = r.QueryValue("readyMemberCount"); !text.empty()) {
    auto v = safeUint(text);
    if (!v) return problemReply(400, "group_query_invalid", "Invalid ready member count.");
    if (static_cast<int64_t>(*v) != page->ReadyMemberCount) {
      return problemReply(409, "group_members_changed", "Ready membership changed; restart member paging.");
    }
  }
  groupMembersPageV1 body;
  body.groupId = std::string(groupId);
  for (const auto& m : page->Members) body.members.push_back(memberProjectionResponse(m));
  body.readyMemberCount = page->ReadyMemberCount;
  body.controlSeq = page->ControlSeq;
  body.nextAfterPub = page->NextAfterPub;
  body.hasMore = page->HasMore;
  return writeBoundedGroupV2JSON(200, body, kReadAnswerLimit);
}

Response GroupV2Routes::handleGroupV2Health(Request& r, std::string_view ownerPub, std::string_view groupId) const {
  auto caller = readViewOpening(r, ownerPub, 503, "Group health is unavailable.");
  if (!caller) return std::move(caller.error());
  ControlStore& controls = *o_.runtime->controls();
  auto head = controls.GetHomeHead(r.ctx, groupId);
  if (!head) return head.error().Is(ErrGroupNotFound) ? dataMissing() : writeGroupV2ControlProblem(head.error());
  if (head->RelaySet.primaryNodeId != o_.runtime->localNodeID()) {
    return problemReply(409, "group_home_mismatch", "This relay is not the group's Home.");
  }
  if (auto d = controls.GetDescriptor(r.ctx, groupId); !d) {
    return d.error().Is(ErrGroupNotFound) ? dataMissing() : writeGroupV2ControlProblem(d.error());
  }
  const std::string& user = (*caller)->pub;
  auto self = controls.GetMemberProjection(r.ctx, groupId, user);
  if (!self || !self->Active) {
    return problemReply(403, "group_state_unauthorized", "Only active group members can check group health.");
  }
  bool deviceReady = self->Ready && !head->Forked && !head->Closed;
  if (const std::string device = r.QueryValue("deviceId"); deviceReady && !device.empty()) {
    auto projection = controls.GetDeviceProjection(r.ctx, groupId, user, device);
    deviceReady = projection && projection->Active && projection->Ready;
  }

  const int64_t nowMs = (o_.clock ? o_.clock : base::DefaultClock())->NowMillis();
  bool routeReady = false;
  if (const auto& records = o_.runtime->records()) {
    auto key = mesh::dht::GroupDeliveryRouteKey(user);
    if (!key) return problemReply(503, "group_unavailable", "Group delivery readiness is unavailable.");
    auto read = records->Get(r.ctx, mesh::dht::kGroupDeliveryRouteRecordType, *key, mesh::fromUnixMilli(nowMs));
    if (!read) return problemReply(503, "group_unavailable", "Group delivery readiness is unavailable.");
    mesh::dht::GroupDeliveryRouteRecord route;
    if (read->Found && read->Set.current && read->Set.conflicts.empty() &&
        base::DecodeJSONStrict(read->Set.current->payload.text, route) && route.ownerPub == user &&
        route.expiresAt > nowMs && route.inboxes) {
      for (const auto& inbox : *route.inboxes) routeReady = routeReady || inbox.validUntil > nowMs;
    }
  }
  // The Home dispatcher must have ended a claim cycle within the last 30 s.
  bool dispatchReady = false;
  if (const auto& dispatcher = o_.runtime->homeDispatcher()) {
    const int64_t last = dispatcher->LastDispatchAt();
    dispatchReady = last > 0 && nowMs - last < 30000;
  }

  groupHealthV1 body;
  body.groupId = std::string(groupId);
  body.homeNodeId = o_.runtime->localNodeID();
  body.deliveryReady = deviceReady && routeReady && dispatchReady;
  return writeBoundedGroupV2JSON(200, body, kHealthAnswerLimit);
}

}  // namespace qel::groupv2
