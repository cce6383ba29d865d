/*
 * A relay identity is built here with its own key and signed advertisement, then used to hand an
 * Inbox relay delivery batches signed with that key. Two reads supply the input: a member's route
 * record goes into the signed batch, and the Inbox's transport key seals it. The sealed JSON is
 * then posted to the same relay. Reads report failure through an error out-parameter, while a post
 * returns the transport's outcome unchanged. Nothing is cached between calls, so whoever wants to
 * reuse a route, key or batch must keep it.
 */
#include "support/group_forger.hpp"

#include <chrono>

#include "qel/base/json/json.hpp"
#include "qel/base/random.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"

namespace qel::testsupport::groupclient {

namespace {

using namespace std::chrono_literals;

// Each request takes a fresh context, so the 60 seconds apply per request: the three requests of a
// full Deliver do not share one minute.
base::Context Ctx() { return base::Context::Background().WithTimeout(60s); }

template <class T>
std::string JSON(const T& v) {
  return base::EncodeJSON(v).value();
}

}  // namespace

// The order matters: the key signs the advertisement, and the direct client needs both the key and
// the finished advertisement.
Forger Forger::Make(const std::string& url, RelayAddress address, const base::http::EndpointPolicy& policy) {
  auto pair = unsea::GenerateRandomPair().value();
  Forger f;
  f.key = unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
  mesh::RelayAdvertisementPayload ap;
  ap.scope = "public";
  ap.endpoints = {{url, "http", 10}};
  ap.capabilities.catalogMode = "full";
  ap.capabilities.meshRouting = true;
  ap.capabilities.groupHome = true;
  ap.capabilities.protocols = {std::string(mesh::kMeshProtocolV1)};
  ap.seq = 1;
  // Dating the issue a minute back keeps the advertisement from looking future-dated to a relay
  // whose clock runs slightly behind. With the expiry a day ahead of now, the window spans
  // 86,460,000 ms.
  ap.issuedAt = NowMs() - 60'000;
  ap.expiresAt = NowMs() + 86'400'000;
  f.ad = mesh::NewRelayAdvertisement(f.key, ap).value();
  mesh::transport::DirectClientOptions options;
  options.endpointPolicy = policy;
  // The lambda holds its own copy, so it stays valid when the Forger is moved or copied, but a
  // later change to `ad` does not reach the client.
  options.localAdvertisement = [ad = f.ad] { return ad; };
  f.direct = mesh::transport::DirectClient::Create(f.key, options).value();
  f.ref = RelayRef{"F", f.key.NodeID(), f.key.ServerPub(), url, address};
  return f;
}

// `err` must not be null; it is written only on failure and left untouched on success.
std::optional<mesh::dht::DHTRecord> Forger::Route(const mesh::transport::ForwardTarget& to, const GroupUser& member,
                                                  std::optional<base::Error>* err) const {
  mesh::dht::DHTFindRecordRequestV1 find{1, std::string(mesh::dht::kGroupDeliveryRouteRecordType),
                                         mesh::dht::GroupDeliveryRouteKey(member.Pub()).value(), 1, 1};
  auto found = direct->PostAuthenticatedJSON(Ctx(), to, "/api/mesh/v1/dht/find-record", JSON(find), 1 << 20);
  if (found.err) {
    *err = found.err;
    return std::nullopt;
  }
  mesh::dht::DHTFindRecordResponseV1 routes;
  if (!base::DecodeJSONStrict(found.result.body, routes)) {
    *err = base::Error("undecodable find-record answer: " + found.result.body);
    return std::nullopt;
  }
  // An absent list and an empty one both count as having no route, so front() below always has an
  // element.
  if (!routes.records || routes.records->empty()) {
    *err = base::Error("no route of the member");
    return std::nullopt;
  }
  return routes.records->front();
}

std::optional<groupv2::GroupInboxTransportKey> Forger::TransportKey(const mesh::transport::ForwardTarget& to,
                                                                    std::optional<base::Error>* err) const {
  auto fetched = direct->GetAuthenticatedJSON(
      Ctx(), to, "/api/mesh/v1/groups/inbox-transport-key?nodeId=" + to.advertisement.nodeId, 32768);
  if (fetched.err) {
    *err = fetched.err;
    return std::nullopt;
  }
  groupv2::GroupInboxTransportKey transport;
  if (!base::DecodeJSONStrict(fetched.result.body, transport)) {
    *err = base::Error("undecodable transport key: " + fetched.result.body);
    return std::nullopt;
  }
  return transport;
}

groupv2::GroupDeliveryBatch Forger::Sign(const mesh::transport::ForwardTarget& to,
                                         const std::vector<std::pair<const GroupUser*, mesh::dht::DHTRecord>>& members,
                                         const groupv2::GroupApplicationEnvelope& e, uint64_t seq, uint64_t controlSeq,
                                         const GroupUser& sender, const std::vector<std::string>& tokens,
                                         int devices) const {
  groupv2::GroupDeliveryBatchPayload p;
  p.groupId = e.groupId;
  p.groupSeq = seq;
  p.controlSeq = controlSeq;
  p.messageId = e.messageId;
  p.targetInboxNodeId = to.advertisement.nodeId;
  // Tokens pair with members by index. With three members and one token, the first gets tokens[0]
  // and the other two get random ones; surplus tokens are ignored.
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [member, route] = members[i];
    std::vector<groupv2::GroupDeliveryRecipientDevice> ds;
    // With `devices` 0 only the member's real device is listed and the loop below does not run.
    // With 2, every member gets "d0" and "d1" instead of its real device.
    if (devices == 0) ds.push_back({member->deviceId(), controlSeq});
    for (int d = 0; d < devices; ++d) ds.push_back({"d" + std::to_string(d), controlSeq});
    p.recipients.push_back({i < tokens.size() ? tokens[i] : base::RandomToken(*base::DefaultRandom(), 16).value(),
                            member->Pub(), route.version, route.valueHash, std::move(ds)});
  }
  p.senderCredential = sender.credential();
  p.envelope = e;
  // The batch expires together with the envelope it carries.
  p.expiresAt = e.expiresAt;
  return groupv2::NewGroupDeliveryBatch(key, p).value();
}

// Sealing draws on the current time and fresh randomness, so to repeat identical bytes keep the
// returned string and Post it again.
std::string Forger::Seal(const groupv2::GroupInboxTransportKey& transport,
                         const groupv2::GroupDeliveryBatch& batch) const {
  return JSON(
      groupv2::SealGroupDeliveryBatch(transport, batch, mesh::FromUnixMilli(NowMs()), {}, *base::DefaultRandom())
          .value());
}

mesh::transport::AuthenticatedJSONOutcome Forger::Post(const mesh::transport::ForwardTarget& to,
                                                       const std::string& sealed) const {
  return direct->PostAuthenticatedJSON(Ctx(), to, "/api/mesh/v1/groups/deliver", sealed, 32768);
}

mesh::transport::AuthenticatedJSONOutcome Forger::Send(const mesh::transport::ForwardTarget& to,
                                                       const groupv2::GroupInboxTransportKey& transport,
                                                       const groupv2::GroupDeliveryBatch& batch) const {
  return Post(to, Seal(transport, batch));
}

// No tokens are passed on, so each call signs a batch with new random ones. To repeat one batch,
// call Sign once and Send its result twice.
mesh::transport::AuthenticatedJSONOutcome Forger::Hand(
    const mesh::transport::ForwardTarget& to, const groupv2::GroupInboxTransportKey& transport,
    const std::vector<std::pair<const GroupUser*, mesh::dht::DHTRecord>>& members,
    const groupv2::GroupApplicationEnvelope& e, uint64_t seq, uint64_t controlSeq, const GroupUser& sender) const {
  return Send(to, transport, Sign(to, members, e, seq, controlSeq, sender));
}

mesh::transport::AuthenticatedJSONOutcome Forger::Deliver(const mesh::RelayAdvertisement& inbox,
                                                          const GroupUser& member,
                                                          const groupv2::GroupApplicationEnvelope& e, uint64_t seq,
                                                          uint64_t controlSeq, const GroupUser& sender) const {
  const mesh::transport::ForwardTarget to{inbox, ""};
  // Returned only when a read fails, carrying the error that read stored; a failed route read also
  // skips the key request.
  mesh::transport::AuthenticatedJSONOutcome failed;
  auto route = Route(to, member, &failed.err);
  if (!route) return failed;
  auto transport = TransportKey(to, &failed.err);
  if (!transport) return failed;
  return Hand(to, *transport, {{&member, *route}}, e, seq, controlSeq, sender);
}

}  // namespace qel::testsupport::groupclient
