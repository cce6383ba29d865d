/*
 * Builds signed Group V2 records and requests for tests and sends them to a relay as a user or as
 * one of the user's devices. A GroupUser holds a user key, a device key and the credential that
 * ties them together; GroupSession::Open stores that credential on a relay and opens both
 * sessions. GroupGenesis makes the first request of a group, and the membership builders extend
 * whatever head the caller passes in. Records are filled first and signed afterwards, so a field
 * changed after signing needs a new signature and new hashes. MLS data is labelled text, sent
 * base64url-encoded but hashed as raw bytes.
 */
#include "support/group_client.hpp"

#include <span>
#include <tuple>
#include <utility>

#include "qel/base/base64.hpp"
#include "qel/base/clock.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/random.hpp"
#include "qel/groupv2/control/group_descriptor.hpp"
#include "qel/groupv2/control/leave_request.hpp"
#include "qel/groupv2/membership/device_session_proof.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::testsupport::groupclient {

using namespace groupv2;
using base::Result;

namespace {

// 86,400,000 ms, the lifetime from now given to the expiring records here; client operations get
// one minute instead.
constexpr int64_t kDayMs = 24 * 3600'000;

std::string Bytes64(std::string_view bytes) { return base::Base64URLEncode(bytes); }

// A fresh key pair as an identity, and its private key text.
Result<std::pair<unsea::SigningIdentity, std::string>> FreshIdentity() {
  // The private key text is returned beside the identity because QelClient::WithKeys, used in
  // GroupSession::Open, takes the key as text.
  auto pair = QEL_TRY(unsea::GenerateRandomPair());
  auto id = QEL_TRY(unsea::SigningIdentity::Create(pair.pub, pair.priv));
  return std::pair{std::move(id), pair.priv};
}

// The path is relative and has no leading slash: pub "P" and path "device-credentials/d1" give
// "/api/pub/P/groups/v2/device-credentials/d1". Nothing is escaped here.
std::string GroupPath(std::string_view pub, std::string_view path) {
  return "/api/pub/" + std::string(pub) + "/groups/v2/" + std::string(path);
}

// A request without a body carries no Content-Type.
HeaderList JSONHeaders(std::string_view body) {
  if (body.empty()) return {};
  return {{"Content-Type", "application/json"}};
}

}  // namespace

int64_t NowMs() { return base::DefaultClock()->NowMillis(); }

// The first advertised endpoint becomes the base URL; at(0) throws when the advertisement has
// none.
RelayRef RelayRef::Of(std::string name, const mesh::RelayAdvertisement& ad, RelayAddress address) {
  return RelayRef{std::move(name), ad.nodeId, ad.serverPub, ad.endpoints.at(0).url, std::move(address)};
}

Result<GroupUser> GroupUser::Create(std::string deviceId) {
  GroupUser u;
  std::tie(u.user_, u.userPriv_) = QEL_TRY(FreshIdentity());
  // The device's private key text is dropped, since the device key is used here just for signing;
  // HTTP sessions log in with the user's keys.
  u.device_ = QEL_TRY(FreshIdentity()).first;
  const int64_t now = NowMs();
  DeviceCredentialRecord& c = u.credential_;
  c.version = 1;
  c.ownerPub = u.user_.ServerPub();
  c.deviceId = std::move(deviceId);
  c.credentialEpoch = 1;
  c.deviceSigningPub = u.device_.ServerPub();
  c.mlsCredentialHash = base::Sha256Hex("mls-credential:" + c.ownerPub + ":" + c.deviceId);
  c.issuedAt = now - 60'000;
  c.expiresAt = now + kDayMs;
  // The cast passes the payload part of the record to Sign, so the payload fields must have their
  // final values by now.
  c.signature = QEL_TRY(u.user_.Sign(kDeviceCredentialDomain, static_cast<const DeviceCredentialPayload&>(c)));
  // Taken after the signature is in place, so the hash is that of the finished record. Key
  // packages, device proofs and device operations quote it.
  u.credentialHash_ = QEL_TRY(DeviceCredentialRecordHash(c));
  return u;
}

// Copies this user and replaces the device key, device id and what derives from them. The user
// key, credential epoch and validity times stay the same, so both credentials belong to one owner;
// the copy must be signed and hashed again because its payload changed.
Result<GroupUser> GroupUser::AnotherDevice(std::string deviceId) const {
  GroupUser u = *this;
  u.device_ = QEL_TRY(FreshIdentity()).first;
  DeviceCredentialRecord& c = u.credential_;
  c.deviceId = std::move(deviceId);
  c.deviceSigningPub = u.device_.ServerPub();
  c.mlsCredentialHash = base::Sha256Hex("mls-credential:" + c.ownerPub + ":" + c.deviceId);
  c.signature = QEL_TRY(u.user_.Sign(kDeviceCredentialDomain, static_cast<const DeviceCredentialPayload&>(c)));
  u.credentialHash_ = QEL_TRY(DeviceCredentialRecordHash(c));
  return u;
}

Result<GroupKeyPackageRecord> GroupUser::KeyPackage(std::string_view tag) const {
  const std::string bytes = "kp:" + std::string(tag);
  // The ref is the first 16 bytes of this digest, so the same user and tag give the same ref on
  // each call. The device id is not part of it: two devices of one user need different tags to get
  // different refs.
  const auto digest = base::Sha256("ref:" + Pub() + ":" + std::string(tag));
  const int64_t now = NowMs();
  GroupKeyPackageRecord r;
  r.version = 1;
  r.ownerPub = Pub();
  r.deviceId = deviceId();
  r.deviceCredentialHash = credentialHash_;
  r.keyPackageRef = base::Base64URLEncode(std::span<const uint8_t>(digest.data(), 16));
  r.keyPackage = Bytes64(bytes);
  // The hash covers the raw bytes, not the base64url text in keyPackage.
  r.keyPackageHash = base::Sha256Hex(bytes);
  r.issuedAt = now - 60'000;
  r.expiresAt = now + kDayMs;
  r.signature = QEL_TRY(user_.Sign(kGroupKeyPackageDomain, static_cast<const GroupKeyPackagePayload&>(r)));
  return r;
}

Result<mesh::dht::GroupDeliveryRouteRecord> GroupUser::DeliveryRoute(uint64_t epoch, const RelayRef& inbox,
                                                                     const std::vector<RelayRef>& more) const {
  const int64_t now = NowMs();
  mesh::dht::GroupDeliveryRouteRecord r;
  r.version = 1;
  r.ownerPub = Pub();
  r.routeEpoch = epoch;
  // The list must be assigned before the loop, which appends through it. The entries expire at the
  // same moment as the route itself.
  r.inboxes =
      std::vector<mesh::dht::UserRelayMailbox>{{inbox.nodeId, inbox.serverPub, inbox.baseUrl, 10, now + kDayMs}};
  for (const RelayRef& other : more)
    r.inboxes->push_back({other.nodeId, other.serverPub, other.baseUrl, 20, now + kDayMs});
  r.issuedAt = now - 1000;
  r.expiresAt = now + kDayMs;
  r.signature = QEL_TRY(
      user_.Sign(mesh::dht::kGroupDeliveryRouteDomain, static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(r)));
  return r;
}

// Signed with the user key, not the device key. The finished request can travel inside a control
// record through the claim argument of MembershipControl.
Result<GroupLeaveRequest> GroupUser::LeaveRequest(const std::string& groupId, uint64_t joinedControlSeq) const {
  GroupLeaveRequest r;
  r.version = 1;
  r.groupId = groupId;
  r.userPub = Pub();
  r.joinedControlSeq = joinedControlSeq;
  r.createdAt = NowMs() - 1000;
  r.signature = QEL_TRY(user_.Sign(kGroupLeaveRequestDomain, static_cast<const GroupLeavePayload&>(r)));
  return r;
}

// Binds the text to the epoch and state hash of the given head, so passing an older head builds a
// message for that earlier state. Unlike the user's records, the envelope is signed with the
// device key, and senderDeviceId names that device.
Result<GroupApplicationEnvelope> GroupUser::Message(const std::string& groupId, const std::string& messageId,
                                                    const groupHomeHeadV1& head, std::string_view text) const {
  const std::string bytes = "mls:" + std::string(text);
  const int64_t now = NowMs();
  GroupApplicationEnvelope e;
  e.version = 2;
  e.groupId = groupId;
  e.messageId = messageId;
  e.senderPub = Pub();
  e.senderDeviceId = deviceId();
  e.mlsEpoch = head.mlsEpoch;
  e.stateHeadHash = head.stateHeadHash;
  e.contentType = std::string(kApplicationContentType);
  e.ciphertext = Bytes64(bytes);
  e.ciphertextHash = base::Sha256Hex(bytes);
  e.createdAt = now - 1000;
  e.expiresAt = now + kDayMs;
  e.senderSignature =
      QEL_TRY(device_.Sign(kGroupApplicationEnvelopeDomain, static_cast<const GroupApplicationPayload&>(e)));
  return e;
}

// The signature covers the challenge id and a hash of the code, not the code itself, together with
// the credential hash. This ties the proof to one challenge and one credential.
Result<std::string> GroupUser::DeviceProof(const std::string& challengeId, const std::string& code) const {
  const DeviceSessionProofPayload proof{
      1, Pub(), deviceId(), credentialHash_, challengeId, DeviceSessionChallengeCodeHash(code)};
  return device_.Sign(kDeviceSessionProofDomain, proof);
}

// Wraps a request that one relay, the ingress, takes in for another, the target. The user signs
// the whole payload, including method, path and body, so none of them can be changed afterwards
// without signing again.
Result<ClientOperation> GroupUser::Operation(const RelayRef& ingress, const RelayRef& target, std::string requestId,
                                             std::string method, std::string path, std::string body,
                                             bool asDevice) const {
  const int64_t now = NowMs();
  ClientOperation op;
  ClientOperationPayload& p = op.payload;
  p.version = 1;
  p.ownerPub = Pub();
  p.ingressServerPub = ingress.serverPub;
  p.target = target.Location();
  p.requestId = std::move(requestId);
  p.method = std::move(method);
  p.path = std::move(path);
  p.body = std::move(body);
  // The device fields are part of the payload the user signs, so they must be set before the Sign
  // call below.
  if (asDevice) {
    p.deviceId = deviceId();
    p.credentialHash = credentialHash_;
  }
  // Dating the start one second back and the end one minute ahead gives a window of 61 seconds.
  p.issuedAt = now - 1000;
  p.expiresAt = now + 60'000;
  op.signature = QEL_TRY(user_.Sign(kClientOperationDomain, p));
  if (asDevice) {
    // The device proves the operation itself: its request hash is the
    // challenge and the code.
    const std::string hash = QEL_TRY(ClientOperationRequestHash(p));
    op.deviceProof = QEL_TRY(DeviceProof(hash, hash));
  }
  return op;
}

// The session keeps a pointer to user, so the GroupUser must outlive it and must not be moved
// meanwhile. The order matters: the user session uploads the credential, and the device session
// then quotes that credential's hash.
Result<std::unique_ptr<GroupSession>> GroupSession::Open(const GroupUser& user, const RelayRef& relay,
                                                         std::string sourceIp) {
  auto s = std::unique_ptr<GroupSession>(new GroupSession());
  s->owner_ = &user;
  s->relay_ = relay;
  // sourceIp is copied here because the device client below still needs it; the second use moves
  // it.
  s->user_ = QEL_TRY(QelClient::WithKeys(relay.address, user.Pub(), user.priv(), sourceIp));
  QEL_CHECK(s->user_->OpenSession(), "user session on " + relay.name);

  const std::string credential = QEL_TRY(base::EncodeJSON(user.credential()));
  auto stored = QEL_TRY(s->AsUser("PUT", "device-credentials/" + user.deviceId(), credential));
  // Just 200 counts as stored; another status ends Open with the relay's answer in the error.
  if (stored.status != 200) {
    return base::Fail("device credential on " + relay.name + ": " + std::to_string(stored.status) + " " + stored.body);
  }

  // The device-bound session: the owner answers a fresh challenge and the
  // device signs over it.
  s->device_ = QEL_TRY(QelClient::WithKeys(relay.address, user.Pub(), user.priv(), std::move(sourceIp)));
  // The first POST carries no proof and brings back a challenge. The second goes to the same path
  // and answers it with the challenge id, the code and the device's signature in headers.
  HttpResponse challenge = QEL_TRY(s->device_->Raw("POST", "/api/secure/session"));
  auto [challengeId, code] = QEL_TRY(s->device_->OpenChallenge(challenge));
  const std::string proof = QEL_TRY(user.DeviceProof(challengeId, code));
  HttpResponse made = QEL_TRY(s->device_->Raw("POST", "/api/secure/session", {},
                                              {{"X-Qel-Challenge-Id", challengeId},
                                               {"X-Qel-Code", code},
                                               {"X-Qel-Device-Id", user.deviceId()},
                                               {"X-Qel-Device-Credential-Hash", user.credentialHash()},
                                               {"X-Qel-Device-Proof", proof}}));
  WireSession session = QEL_TRY(DecodeAnswer<WireSession>(made), "device session on " + relay.name);
  // Without this token the later AsDevice calls would not run in the session just made.
  s->device_->UseToken(session.token);
  return s;
}

Result<HttpResponse> GroupSession::AsUser(std::string_view method, std::string_view path, std::string_view body) const {
  return user_->Call(method, GroupPath(owner_->Pub(), path), body, JSONHeaders(body));
}

// Uses the device client and names the device in a header on each request, with or without a body.
Result<HttpResponse> GroupSession::AsDevice(std::string_view method, std::string_view path,
                                            std::string_view body) const {
  HeaderList h = JSONHeaders(body);
  h.emplace_back("X-Qel-Device-Id", owner_->deviceId());
  return device_->Raw(method, GroupPath(owner_->Pub(), path), body, std::move(h));
}

// Builds the request that creates a group with its owner as sole member of the admin side and one
// relay as home. The descriptor and the relay set are signed separately by the owner and must
// agree on group id, relay epoch, primary relay and state hash.
Result<NewGroup> GroupGenesis(const GroupUser& owner, const RelayRef& home, std::string groupId) {
  const int64_t now = NowMs();
  NewGroup g;
  // An empty groupId asks for a random one; a given id lets a test choose it.
  g.groupId = groupId.empty() ? QEL_TRY(base::RandomHex(*base::DefaultRandom(), 32)) : std::move(groupId);
  GroupDescriptor& d = g.request.descriptor;
  d.version = 2;
  d.groupId = g.groupId;
  d.ownerPub = owner.Pub();
  // Admins here and replicas below are given as explicit empty lists.
  d.adminPubs = std::vector<std::string>{};
  d.mlsCipherSuite = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
  d.relaySet.relayEpoch = 1;
  d.relaySet.primaryNodeId = home.nodeId;
  d.relaySet.replicaNodeIds = std::vector<std::string>{};
  d.stateHeadHash = std::string(kGenesisStateHeadHash);
  d.createdAt = now - 60'000;
  // Sign runs while the right-hand side is built, before the signature list is assigned.
  d.signatures = {
      {owner.Pub(), QEL_TRY(owner.key().Sign(kGroupDescriptorDomain, static_cast<const GroupDescriptorPayload&>(d)))}};

  mesh::dht::GroupRelaySetRecord& set = g.request.relaySet;
  set.version = 1;
  set.groupId = g.groupId;
  set.relayEpoch = 1;
  set.primary = home.Location();
  set.replicas = std::vector<mesh::dht::RelayLocation>{};
  set.validUntil = now + kDayMs;
  // Copied from the descriptor, so the relay set starts from the same genesis hash.
  set.previousStateHeadHash = d.stateHeadHash;
  set.signatures = {{owner.Pub(), QEL_TRY(owner.key().Sign(mesh::dht::kGroupRelaySetDomain,
                                                           static_cast<const mesh::dht::GroupRelaySetPayload&>(set)))}};
  g.request.version = 1;
  g.request.ownerDeviceId = owner.deviceId();
  return g;
}

// Builds the control record that follows head. With head at controlSeq 4 and mlsEpoch 4, the
// record gets sequence 5 and resulting epoch 5, and its previousHash is the head's state hash. Two
// records built from the same head therefore claim the same sequence number, so a caller adding
// several in a row must pass the updated head each time.
Result<groupControlSubmissionRequestV1> MembershipControl(const GroupUser& actor, const std::string& groupId,
                                                          const groupHomeHeadV1& head, std::string action,
                                                          const std::string& targetPub,
                                                          std::vector<std::string> targetDevices, std::string_view tag,
                                                          const GroupLeaveClaim* claim) {
  const std::string commit = "mls-commit:" + std::string(tag);
  groupControlSubmissionRequestV1 s;
  s.version = 1;
  GroupControlRecord& r = s.record;
  r.version = 1;
  r.groupId = groupId;
  r.controlSeq = head.controlSeq + 1;
  r.previousHash = head.stateHeadHash;
  r.action = std::move(action);
  r.actorPub = actor.Pub();
  r.targetUserPub = targetPub;
  r.targetDeviceIds = std::move(targetDevices);
  // A null claim leaves both leave fields unset; otherwise the member's signed request and the
  // claim token go in before the actor signs.
  if (claim) {
    r.leaveRequest = claim->request;
    r.leaveClaim = claim->token;
  }
  // The signed record holds the hash of the commit, while the commit bytes travel beside it in the
  // submission. Changing one without the other breaks the match.
  r.mlsCommitHash = base::Sha256Hex(commit);
  r.resultingMlsEpoch = head.mlsEpoch + 1;
  r.createdAt = NowMs() - 1000;
  r.signature = QEL_TRY(actor.key().Sign(kGroupControlRecordDomain, static_cast<const GroupControlPayload&>(r)));
  s.mlsCommit = Bytes64(commit);
  return s;
}

// A Welcome to one device for the control record `recordHash`; its bytes
// stand in for the sealed MLS Welcome.
static GroupWelcomeEnvelope WelcomeFor(const std::string& groupId, const GroupUser& recipient,
                                       const std::string& deviceID, const GroupKeyPackageRecord& keyPackage,
                                       const groupControlSubmissionRequestV1& control, const std::string& recordHash,
                                       const std::string& bytes, int64_t now) {
  GroupWelcomeEnvelope w;
  w.version = 1;
  w.groupId = groupId;
  w.recipientPub = recipient.Pub();
  w.recipientDeviceId = deviceID;
  w.keyPackageRef = keyPackage.keyPackageRef;
  // The same hash is used as controlRecordHash and as stateHeadHash, because the new record is
  // itself the group's head once applied.
  w.controlRecordHash = recordHash;
  w.mlsEpoch = control.record.resultingMlsEpoch;
  w.stateHeadHash = recordHash;
  w.welcome = Bytes64(bytes);
  w.welcomeHash = base::Sha256Hex(bytes);
  w.createdAt = now - 1000;
  w.expiresAt = now + kDayMs;
  return w;
}

Result<Join> AddMember(const GroupUser& actor, const std::string& groupId, const groupHomeHeadV1& head,
                       const GroupUser& newcomer, const GroupKeyPackageRecord& keyPackage, std::string_view tag) {
  Join j;
  auto control =
      QEL_TRY(MembershipControl(actor, groupId, head, "member_add", newcomer.Pub(), {newcomer.deviceId()}, tag));
  // The hash needs the signed record, and the Welcome needs both the hash and the record, so
  // control is moved into the request after they are built.
  const std::string recordHash = QEL_TRY(GroupControlRecordHash(control.record));
  j.welcome = WelcomeFor(groupId, newcomer, newcomer.deviceId(), keyPackage, control, recordHash,
                         "welcome:" + std::string(tag), NowMs());
  j.request.version = 1;
  j.request.control = std::move(control);
  j.request.welcomes = {{j.welcome, ""}};
  return j;
}

// Adds several devices with one control record and one commit, then builds a Welcome per device.
// The record names a single target user, taken from the first device, so the devices must all
// belong to that user. Entry i of devices goes with entry i of keyPackages.
Result<DevicesJoin> AddDevices(const GroupUser& actor, const std::string& groupId, const groupHomeHeadV1& head,
                               std::string action, const std::vector<const GroupUser*>& devices,
                               const std::vector<GroupKeyPackageRecord>& keyPackages, std::string_view tag) {
  // The empty check also protects the read of devices[0] below.
  if (devices.empty() || devices.size() != keyPackages.size()) return base::Fail("one key package per device");
  std::vector<std::string> ids;
  for (const GroupUser* d : devices) ids.push_back(d->deviceId());
  DevicesJoin j;
  auto control = QEL_TRY(MembershipControl(actor, groupId, head, std::move(action), devices[0]->Pub(), ids, tag));
  const std::string recordHash = QEL_TRY(GroupControlRecordHash(control.record));
  const int64_t now = NowMs();
  j.request.version = 1;
  for (size_t i = 0; i < devices.size(); ++i) {
    // The device id is added to the bytes so that the Welcomes differ: tag "t" and device "d1"
    // give "welcome:t:d1".
    GroupWelcomeEnvelope w = WelcomeFor(groupId, *devices[i], ids[i], keyPackages[i], control, recordHash,
                                        "welcome:" + std::string(tag) + ":" + ids[i], now);
    j.request.welcomes.push_back({w, ""});
    j.welcomes.push_back(std::move(w));
  }
  // Moved after the loop, since WelcomeFor reads the record's epoch on each pass.
  j.request.control = std::move(control);
  return j;
}

// Names the delivery by id and group sequence, and its content by message id and ciphertext hash.
GroupDeliveryAckItem AckItemOf(const GroupInboxApplicationDelivery& d) {
  return {d.deliveryId, d.groupSeq, d.envelope.messageId, d.envelope.ciphertextHash};
}

// Finds the code by text search, without parsing the JSON, so a space after the colon gives "".
// The 8 is the length of the searched key: in {"code":"not_found"} the match is at 1, the value
// starts at 9 and the closing quote at 18, which leaves 9 characters.
std::string ProblemCode(const HttpResponse& resp) {
  const size_t at = resp.body.find("\"code\":\"");
  if (at == std::string::npos) return "";
  const size_t from = at + 8;
  return resp.body.substr(from, resp.body.find('"', from) - from);
}

// Both parts are needed: a 404 with a different code, or with none, does not count.
bool Unbuilt(const HttpResponse& resp) { return resp.status == 404 && ProblemCode(resp) == "not_found"; }

}  // namespace qel::testsupport::groupclient
