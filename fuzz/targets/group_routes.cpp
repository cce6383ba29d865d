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
bool readBody(const Input& in, size_t limit, T& out) {
  base::http::Request r;
  r.method = "POST";
  r.headers.Set("Content-Type", in.contentType);
  r.body = in.body;
  auto problem = decodeGroupV2Request(r, limit, out);
  if (problem) {
    QEL_FUZZ_ASSERT(problem->status == 400 || problem->status == 413, std::to_string(problem->status));
    return false;
  }
  QEL_FUZZ_ASSERT(!in.body.empty() && in.body.size() <= limit, "accepted body");
  return true;
}

mesh::dht::RouteValidationOptions routeOptions() {
  mesh::dht::RouteValidationOptions o;
  o.Now = fuzz::Now();
  o.EndpointPolicy = fuzz::Policy();
  return o;
}

void submission(groupControlSubmissionRequestV1& req, bool resign) {
  if (resign) {
    fuzz::ResignControl(req.record);
    if (req.descriptor) fuzz::ResignDescriptor(*req.descriptor);
  }
  auto s = controlSubmission(req, fuzz::FixturePublicKey(), fuzz::kGroupID);
  if (!s) return;
  QEL_FUZZ_ASSERT(s->Record.actorPub == fuzz::FixturePublicKey() && s->Record.groupId == fuzz::kGroupID, "binding");
  if (!fuzz::Note("control record", ValidateGroupControlRecord(fuzz::Now(), {}, s->Record))) return;
  fuzz::Note("commit", ValidateControlMLSCommit(s->MLSCommit, s->Record));
  if (s->Descriptor) {
    fuzz::Note("descriptor",
               ValidateGroupDescriptorAuthority(*s->Descriptor, fuzz::FixturePublicKey(), fuzz::Now(), {}));
  }
  if (s->RelaySet) {
    auto ctx = base::Context::Background();
    fuzz::Note("relay set",
               mesh::dht::ValidateGroupRelaySet(ctx, fuzz::FixturePublicKey(), *s->RelaySet, routeOptions()));
  }
}

void create(const Input& in) {
  groupCreateRequestV1 req;
  if (!readBody(in, 2 * kMiB, req)) return;
  if (in.resign) fuzz::ResignDescriptor(req.descriptor);
  fuzz::Note("descriptor", ValidateGroupDescriptorAuthority(req.descriptor, fuzz::FixturePublicKey(), fuzz::Now(), {}));
  auto ctx = base::Context::Background();
  fuzz::Note("relay set",
             mesh::dht::ValidateGroupRelaySet(ctx, fuzz::FixturePublicKey(), req.relaySet, routeOptions()));
  (void)groupRelayRouteStatus(req.relaySet);
}

void control(const Input& in) {
  groupControlSubmissionRequestV1 req;
  if (readBody(in, 2 * kMiB, req)) submission(req, in.resign);
}

void relayLease(const Input& in) {
  groupRelayLeaseRequestV1 req;
  if (!readBody(in, 2 * kMiB, req)) return;
  auto ctx = base::Context::Background();
  if (!fuzz::Note("relay set",
                  mesh::dht::ValidateGroupRelaySet(ctx, fuzz::FixturePublicKey(), req.relaySet, routeOptions()))) {
    return;
  }
  fuzz::Note("lease credential",
             mesh::dht::validateGroupRelayLeaseCredential(ctx, fuzz::FixturePublicKey(), fuzz::Now(), {}, true,
                                                          req.relaySet, req.credential, fuzz::Policy()));
}

void join(const Input& in) {
  groupMembershipJoinRequestV1 req;
  if (!readBody(in, 8 * kMiB, req)) return;
  submission(req.control, in.resign);
  for (const auto& w : req.welcomes) fuzz::Note("welcome", ValidateGroupWelcomeEnvelope(fuzz::Now(), {}, w.envelope));
}

void welcome(const Input& in) {
  groupMembershipWelcomeRequestV1 req;
  if (!readBody(in, 8 * kMiB, req)) return;
  fuzz::Note("welcome", ValidateGroupWelcomeEnvelope(fuzz::Now(), {}, req.envelope));
}

void welcomeAck(const Input& in) {
  groupWelcomeAckRequestV1 req;
  readBody(in, 32 * kKiB, req);
}

void keyPackage(const Input& in) {
  groupKeyPackagePublishRequestV1 req;
  if (!readBody(in, 256 * kKiB, req)) return;
  if (in.resign) {
    fuzz::ResignCredential(req.credential);
    fuzz::ResignKeyPackage(req.keyPackage);
  }
  if (!fuzz::Note("credential", ValidateDeviceCredential(req.credential, fuzz::Now(), {}))) return;
  auto hash = DeviceCredentialRecordHash(req.credential);
  QEL_FUZZ_ASSERT(hash.has_value(), req.credential.deviceId);
  fuzz::Note("key package", ValidateGroupKeyPackage(fuzz::Now(), {}, req.keyPackage));
}

void credential(const Input& in) {
  DeviceCredentialRecord r;
  if (!readBody(in, 32 * kKiB, r)) return;
  if (in.resign) fuzz::ResignCredential(r);
  fuzz::Note("credential", ValidateDeviceCredential(r, fuzz::Now(), {}));
}

void revocation(const Input& in) {
  DeviceCredentialRevocationRecord r;
  if (!readBody(in, 32 * kKiB, r)) return;
  if (in.resign) fuzz::ResignRevocation(r);
  fuzz::Note("revocation", prepareDeviceCredentialRevocation(r, fuzz::Now(), {}));
}

void leave(const Input& in) {
  GroupLeaveRequest r;
  if (!readBody(in, 8 * kKiB, r)) return;
  if (in.resign) fuzz::ResignLeave(r);
  fuzz::Note("leave", ValidateGroupLeaveRequest(r));
}

void leaveClaim(const Input& in) {
  groupLeaveClaimRequestV1 req;
  readBody(in, 4 * kKiB, req);
}

void deliveryRoute(const Input& in) {
  mesh::dht::GroupDeliveryRouteRecord route;
  if (!readBody(in, 256 * kKiB, route)) return;
  auto ctx = base::Context::Background();
  fuzz::Note("delivery route", mesh::dht::ValidateGroupDeliveryRoute(ctx, route, routeOptions()));
}

// A client's application message with its hints, and the work the
// ingress queues for it. The device key is fixture key 1.
void clientSubmission(const Input& in) {
  groupClientSubmissionV1 req;
  if (!readBody(in, kMaxGroupTransitBytes, req)) return;
  if (in.resign) fuzz::ResignApplication(req.envelope, fuzz::FixtureKey(1).pub);
  if (!fuzz::Note("application", normalizeAndCheckApplicationEnvelope(fuzz::Now(), {}, req.envelope))) return;
  groupIngressWorkV1 work{1, req.envelope, req.relaySetHint, req.descriptorHint};
  auto binding = computeGroupIngressWorkBinding(work);
  if (!fuzz::Note("work binding", binding)) return;
  QEL_FUZZ_ASSERT(validGroupIngressNodeID(binding->TargetNodeID), binding->TargetNodeID);
  // The queued work reads back as itself.
  fuzz::RoundTrip(work);
}

// The Home's peer route: a submission with the relay set it was found by.
void homeSubmission(const Input& in) {
  groupHomeSubmissionV1 req;
  if (!readBody(in, kMaxGroupTransitBytes, req)) return;
  if (in.resign) fuzz::ResignApplication(req.envelope, fuzz::FixtureKey(1).pub);
  auto ctx = base::Context::Background();
  fuzz::Note("relay set",
             mesh::dht::ValidateGroupRelaySet(ctx, fuzz::FixturePublicKey(), req.relaySet, routeOptions()));
  fuzz::Note("application", normalizeAndCheckApplicationEnvelope(fuzz::Now(), {}, req.envelope));
}

// A Group peer call as the transit fallback carries it: the payload, then
// the envelope that would carry it from this relay to the target.
void peer(std::string_view path, std::string_view body, int targetKey) {
  const auto& remote = fuzz::FixtureKey(targetKey).identity;
  const auto& local = fuzz::FixtureKey(1 - targetKey).identity;
  mesh::RelayAdvertisement target;
  target.nodeId = remote.NodeID();
  target.serverPub = remote.ServerPub();
  const std::string_view method = path.starts_with(kGroupInboxTransportKeyPath) ? "GET" : "POST";
  auto wrapped = groupTransitPayloadForAuthenticatedRequest(method, path, body, target, fuzz::Now());
  if (!fuzz::Note("peer payload", wrapped) || !*wrapped) return;
  const auto& p = (*wrapped)->Payload;
  const int present = p.settlement.has_value() + p.clientOperation.has_value() + p.homeSubmission.has_value() +
                      p.inboxDelivery.has_value() + p.inboxTransportKey.has_value();
  QEL_FUZZ_ASSERT(present == 1, path);
  auto envelope = NewGroupTransitEnvelope(local, target.nodeId, target.serverPub, (*wrapped)->Kind, p, 8, fuzz::Now(),
                                          (*wrapped)->ExpiresAt);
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
    case 0: create(in); break;
    case 1: control(in); break;
    case 2: relayLease(in); break;
    case 3: join(in); break;
    case 4: welcome(in); break;
    case 5: welcomeAck(in); break;
    case 6: keyPackage(in); break;
    case 7: credential(in); break;
    case 8: revocation(in); break;
    case 9: leave(in); break;
    case 10: leaveClaim(in); break;
    case 11: deliveryRoute(in); break;
    case 12: clientSubmission(in); break;
    case 13: homeSubmission(in); break;
    default: peer(f.at(0), f.rest(1), in.resign ? 0 : 1); break;
  }
  return 0;
}
