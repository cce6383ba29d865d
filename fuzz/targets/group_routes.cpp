// The request bodies of the Group V2 routes, read as the routes read them
// (content type, declared and actual size against the route's bound,
// strict decoding) and then put through the checks each route makes before
// it touches a store; and the bodies of the Group peer routes as the
// transit fallback wraps them into a transit envelope.
//
// First byte: the low six bits pick the route (modulo 15); bit 6 signs
// the records in the body again with the fixture keys they name; bit 7
// takes the Content-Type from the first line and the body from the rest
// (otherwise "application/json" and the whole input). The path owner is
// fixture key 0 and the group the fixture group. For the peer routes the
// first line is the path and the rest the body; the target relay is
// fixture key 1 (with bit 6, fixture key 0) and this relay the other one.

#include "fuzz/fuzz_support.hpp"
#include "fuzz/group_fixture.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/ingress/group_transit.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"
#include "qel/groupv2/routes/group_v2_request.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"

namespace {

using namespace qel;
using namespace qel::groupv2;

struct Input {
  std::string contentType;
  std::string body;
  bool resign = false;
};

// The body as the route reads it, or nothing when the route answers a
// problem instead.
template <class T>
bool ReadBody(const Input& in, size_t limit, T& out) {
  base::http::Request r;
  r.method = "POST";
  r.headers.Set("Content-Type", in.contentType);
  r.body = in.body;
  auto problem = DecodeGroupV2Request(r, limit, out);
  if (problem) {
    QEL_FUZZ_ASSERT(problem->status == 400 || problem->status == 413, std::to_string(problem->status));
    return false;
  }
  QEL_FUZZ_ASSERT(!in.body.empty() && in.body.size() <= limit, "accepted body");
  return true;
}

mesh::dht::RouteValidationOptions RouteOptions() {
  mesh::dht::RouteValidationOptions o;
  o.now = fuzz::Now();
  o.endpointPolicy = fuzz::Policy();
  return o;
}

void Submission(groupControlSubmissionRequestV1& req, bool resign) {
  if (resign) {
    fuzz::ResignControl(req.record);
    if (req.descriptor) fuzz::ResignDescriptor(*req.descriptor);
  }
  auto s = controlSubmission(req, fuzz::FixturePublicKey(), fuzz::kGroupID);
  if (!s) return;
  QEL_FUZZ_ASSERT(s->record.actorPub == fuzz::FixturePublicKey() && s->record.groupId == fuzz::kGroupID, "binding");
  if (!fuzz::Note("control record", ValidateGroupControlRecord(fuzz::Now(), {}, s->record))) return;
  fuzz::Note("commit", ValidateControlMLSCommit(s->mlsCommit, s->record));
  if (s->descriptor) {
    fuzz::Note("descriptor",
               ValidateGroupDescriptorAuthority(*s->descriptor, fuzz::FixturePublicKey(), fuzz::Now(), {}));
  }
  if (s->relaySet) {
    auto ctx = base::Context::Background();
    fuzz::Note("relay set",
               mesh::dht::ValidateGroupRelaySet(ctx, fuzz::FixturePublicKey(), *s->relaySet, RouteOptions()));
  }
}

void Create(const Input& in) {
  groupCreateRequestV1 req;
  if (!ReadBody(in, 2 * kMiB, req)) return;
  if (in.resign) fuzz::ResignDescriptor(req.descriptor);
  fuzz::Note("descriptor", ValidateGroupDescriptorAuthority(req.descriptor, fuzz::FixturePublicKey(), fuzz::Now(), {}));
  auto ctx = base::Context::Background();
  fuzz::Note("relay set",
             mesh::dht::ValidateGroupRelaySet(ctx, fuzz::FixturePublicKey(), req.relaySet, RouteOptions()));
  (void)GroupRelayRouteStatus(req.relaySet);
}

void Control(const Input& in) {
  groupControlSubmissionRequestV1 req;
  if (ReadBody(in, 2 * kMiB, req)) Submission(req, in.resign);
}

void RelayLease(const Input& in) {
  groupRelayLeaseRequestV1 req;
  if (!ReadBody(in, 2 * kMiB, req)) return;
  auto ctx = base::Context::Background();
  if (!fuzz::Note("relay set",
                  mesh::dht::ValidateGroupRelaySet(ctx, fuzz::FixturePublicKey(), req.relaySet, RouteOptions()))) {
    return;
  }
  fuzz::Note("lease credential",
             mesh::dht::ValidateGroupRelayLeaseCredential(ctx, fuzz::FixturePublicKey(), fuzz::Now(), {}, true,
                                                          req.relaySet, req.credential, fuzz::Policy()));
}

void join(const Input& in) {
  groupMembershipJoinRequestV1 req;
  if (!ReadBody(in, 8 * kMiB, req)) return;
  Submission(req.control, in.resign);
  for (const auto& w : req.welcomes) fuzz::Note("welcome", ValidateGroupWelcomeEnvelope(fuzz::Now(), {}, w.envelope));
}

void Welcome(const Input& in) {
  groupMembershipWelcomeRequestV1 req;
  if (!ReadBody(in, 8 * kMiB, req)) return;
  fuzz::Note("welcome", ValidateGroupWelcomeEnvelope(fuzz::Now(), {}, req.envelope));
}

void WelcomeAck(const Input& in) {
  groupWelcomeAckRequestV1 req;
  ReadBody(in, 32 * kKiB, req);
}

void KeyPackage(const Input& in) {
  groupKeyPackagePublishRequestV1 req;
  if (!ReadBody(in, 256 * kKiB, req)) return;
  if (in.resign) {
    fuzz::ResignCredential(req.credential);
    fuzz::ResignKeyPackage(req.keyPackage);
  }
  if (!fuzz::Note("credential", ValidateDeviceCredential(req.credential, fuzz::Now(), {}))) return;
  auto hash = DeviceCredentialRecordHash(req.credential);
  QEL_FUZZ_ASSERT(hash.has_value(), req.credential.deviceId);
  fuzz::Note("key package", ValidateGroupKeyPackage(fuzz::Now(), {}, req.keyPackage));
}

void Credential(const Input& in) {
  DeviceCredentialRecord r;
  if (!ReadBody(in, 32 * kKiB, r)) return;
  if (in.resign) fuzz::ResignCredential(r);
  fuzz::Note("credential", ValidateDeviceCredential(r, fuzz::Now(), {}));
}

void Revocation(const Input& in) {
  DeviceCredentialRevocationRecord r;
  if (!ReadBody(in, 32 * kKiB, r)) return;
  if (in.resign) fuzz::ResignRevocation(r);
  fuzz::Note("revocation", PrepareDeviceCredentialRevocation(r, fuzz::Now(), {}));
}

void Leave(const Input& in) {
  GroupLeaveRequest r;
  if (!ReadBody(in, 8 * kKiB, r)) return;
  if (in.resign) fuzz::ResignLeave(r);
  fuzz::Note("leave", ValidateGroupLeaveRequest(r));
}

void LeaveClaim(const Input& in) {
  groupLeaveClaimRequestV1 req;
  ReadBody(in, 4 * kKiB, req);
}

void DeliveryRoute(const Input& in) {
  mesh::dht::GroupDeliveryRouteRecord route;
  if (!ReadBody(in, 256 * kKiB, route)) return;
  auto ctx = base::Context::Background();
  fuzz::Note("delivery route", mesh::dht::ValidateGroupDeliveryRoute(ctx, route, RouteOptions()));
}

// A client's application message with its hints, and the work the
// ingress queues for it. The device key is fixture key 1.
void ClientSubmission(const Input& in) {
  groupClientSubmissionV1 req;
  if (!ReadBody(in, kMaxGroupTransitBytes, req)) return;
  if (in.resign) fuzz::ResignApplication(req.envelope, fuzz::FixtureKey(1).pub);
  if (!fuzz::Note("application", NormalizeAndCheckApplicationEnvelope(fuzz::Now(), {}, req.envelope))) return;
  groupIngressWorkV1 work{1, req.envelope, req.relaySetHint, req.descriptorHint};
  auto binding = ComputeGroupIngressWorkBinding(work);
  if (!fuzz::Note("work binding", binding)) return;
  QEL_FUZZ_ASSERT(ValidGroupIngressNodeID(binding->targetNodeID), binding->targetNodeID);
  // The queued work reads back as itself.
  fuzz::RoundTrip(work);
}

// The Home's peer route: a submission with the relay set it was found by.
void HomeSubmission(const Input& in) {
  groupHomeSubmissionV1 req;
  if (!ReadBody(in, kMaxGroupTransitBytes, req)) return;
  if (in.resign) fuzz::ResignApplication(req.envelope, fuzz::FixtureKey(1).pub);
  auto ctx = base::Context::Background();
  fuzz::Note("relay set",
             mesh::dht::ValidateGroupRelaySet(ctx, fuzz::FixturePublicKey(), req.relaySet, RouteOptions()));
  fuzz::Note("application", NormalizeAndCheckApplicationEnvelope(fuzz::Now(), {}, req.envelope));
}

// A Group peer call as the transit fallback carries it: the payload, then
// the envelope that would carry it from this relay to the target.
void Peer(std::string_view path, std::string_view body, int targetKey) {
  const auto& remote = fuzz::FixtureKey(targetKey).identity;
  const auto& local = fuzz::FixtureKey(1 - targetKey).identity;
  mesh::RelayAdvertisement target;
  target.nodeId = remote.NodeID();
  target.serverPub = remote.ServerPub();
  const std::string_view method = path.starts_with(kGroupInboxTransportKeyPath) ? "GET" : "POST";
  auto wrapped = GroupTransitPayloadForAuthenticatedRequest(method, path, body, target, fuzz::Now());
  if (!fuzz::Note("peer payload", wrapped) || !*wrapped) return;
  const auto& p = (*wrapped)->payload;
  const int present = p.settlement.has_value() + p.clientOperation.has_value() + p.homeSubmission.has_value() +
                      p.inboxDelivery.has_value() + p.inboxTransportKey.has_value();
  QEL_FUZZ_ASSERT(present == 1, path);
  auto envelope = NewGroupTransitEnvelope(local, target.nodeId, target.serverPub, (*wrapped)->kind, p, 8, fuzz::Now(),
                                          (*wrapped)->expiresAt);
  if (!fuzz::Note("transit envelope", envelope)) return;
  auto checked = ValidateGroupTransitEnvelope(*envelope, fuzz::Now(), {}, {}, 8);
  QEL_FUZZ_ASSERT(checked.has_value(), checked ? "" : checked.error().Text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string_view text = fuzz::AsText(data + 1, size - 1);
  fuzz::Fields f(text);
  Input in;
  in.resign = (selector & 0x40) != 0;
  if (selector & 0x80) {
    in.contentType = std::string(f.at(0));
    in.body = std::string(f.rest(1));
  } else {
    in.contentType = "application/json";
    in.body = std::string(text);
  }
  switch ((selector & 0x3f) % 15) {
    case 0: Create(in); break;
    case 1: Control(in); break;
    case 2: RelayLease(in); break;
    case 3: join(in); break;
    case 4: Welcome(in); break;
    case 5: WelcomeAck(in); break;
    case 6: KeyPackage(in); break;
    case 7: Credential(in); break;
    case 8: Revocation(in); break;
    case 9: Leave(in); break;
    case 10: LeaveClaim(in); break;
    case 11: DeliveryRoute(in); break;
    case 12: ClientSubmission(in); break;
    case 13: HomeSubmission(in); break;
    default: Peer(f.at(0), f.rest(1), in.resign ? 0 : 1); break;
  }
  return 0;
}
