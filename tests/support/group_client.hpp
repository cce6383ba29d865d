#pragma once

// A Group V2 client for end-to-end tests: a user with one device builds and
// signs what an app sends (device credential, key packages, delivery route,
// group genesis, membership controls with their MLS commits, Welcomes,
// leave requests, application messages, client operations) with the record
// types and signing domains of the server's own Group V2 libraries, and
// talks to relays over HTTP only, through a plain bearer session and a
// device-bound session per relay. The MLS payloads are opaque bytes here.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/groupv2/control/control_record.hpp"
#include "qel/groupv2/device_credential.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/membership/client_operation.hpp"
#include "qel/groupv2/membership/key_package.hpp"
#include "qel/groupv2/membership/welcome.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/signing.hpp"
#include "support/client/qel_client.hpp"

namespace qel::testsupport::groupclient {

int64_t NowMs();

// A relay as a client knows it: its advertised identity and where it listens.
struct RelayRef {
  std::string name;
  std::string nodeId;
  std::string serverPub;
  std::string baseUrl;
  RelayAddress address;

  static RelayRef Of(std::string name, const mesh::RelayAdvertisement& ad, RelayAddress address);
  mesh::dht::RelayLocation Location() const { return {nodeId, serverPub, baseUrl}; }
};

// One user with one device: the user's key signs the user's records, the
// device's key signs its messages and session proofs.
class GroupUser {
 public:
  static base::Result<GroupUser> Create(std::string deviceId);
  // Another device of the same user: a device key of its own, with its
  // credential signed by the user's key.
  base::Result<GroupUser> AnotherDevice(std::string deviceId) const;

  const std::string& Pub() const { return user_.ServerPub(); }
  const unsea::SigningIdentity& key() const { return user_; }
  const std::string& priv() const { return userPriv_; }
  const std::string& deviceId() const { return credential_.deviceId; }
  const groupv2::DeviceCredentialRecord& credential() const { return credential_; }
  const std::string& credentialHash() const { return credentialHash_; }

  // A key package of the device, holding the bytes "kp:<tag>".
  base::Result<groupv2::GroupKeyPackageRecord> KeyPackage(std::string_view tag) const;
  // The user's route naming the Group Inbox relay, then the others given, valid
  // for a day.
  base::Result<mesh::dht::GroupDeliveryRouteRecord> DeliveryRoute(uint64_t epoch, const RelayRef& inbox,
                                                                  const std::vector<RelayRef>& more = {}) const;
  base::Result<groupv2::GroupLeaveRequest> LeaveRequest(const std::string& groupId, uint64_t joinedControlSeq) const;
  // A message of the device at the group's current MLS epoch and head,
  // holding the bytes "mls:<text>", valid for a day.
  base::Result<groupv2::GroupApplicationEnvelope> Message(const std::string& groupId, const std::string& messageId,
                                                          const groupv2::groupHomeHeadV1& head,
                                                          std::string_view text) const;
  // The device's proof over a challenge (session login or operation).
  base::Result<std::string> DeviceProof(const std::string& challengeId, const std::string& code) const;

  // An operation run at `target` through `ingress`, valid for a minute;
  // device-bound when `asDevice`.
  base::Result<groupv2::ClientOperation> Operation(const RelayRef& ingress, const RelayRef& target,
                                                   std::string requestId, std::string method, std::string path,
                                                   std::string body, bool asDevice) const;

 private:
  unsea::SigningIdentity user_;
  std::string userPriv_;
  unsea::SigningIdentity device_;
  groupv2::DeviceCredentialRecord credential_;
  std::string credentialHash_;
};

// A user's two sessions on one relay. Paths are below
// /api/pub/{ownerPub}/groups/v2/.
class GroupSession {
 public:
  // Stores the device credential on the relay (PUT device-credentials as
  // the owner), then opens a bearer session and a device-bound session;
  // both send from `sourceIp` when it is given.
  static base::Result<std::unique_ptr<GroupSession>> Open(const GroupUser& user, const RelayRef& relay,
                                                          std::string sourceIp = "");

  base::Result<HttpResponse> AsUser(std::string_view method, std::string_view path, std::string_view body = {}) const;
  // With the device-bound session and its "X-Qel-Device-Id".
  base::Result<HttpResponse> AsDevice(std::string_view method, std::string_view path, std::string_view body = {}) const;
  // The bearer session's client (events, raw calls).
  const QelClient& client() const { return *user_; }
  const RelayRef& relay() const { return relay_; }

 private:
  GroupSession() = default;
  const GroupUser* owner_ = nullptr;
  RelayRef relay_;
  std::unique_ptr<QelClient> user_;
  std::unique_ptr<QelClient> device_;
};

// A new group owned by `owner` with `home` as its only relay, under a
// random id or the one given.
struct NewGroup {
  std::string groupId;
  groupv2::groupCreateRequestV1 request;
};
base::Result<NewGroup> GroupGenesis(const GroupUser& owner, const RelayRef& home, std::string groupId = "");

// A signed membership control (member_add, member_remove, member_leave)
// on top of `head`: the next control sequence, the next MLS epoch and an
// MLS commit of the bytes "mls-commit:<tag>".
base::Result<groupv2::groupControlSubmissionRequestV1> MembershipControl(
    const GroupUser& actor, const std::string& groupId, const groupv2::groupHomeHeadV1& head, std::string action,
    const std::string& targetPub, std::vector<std::string> targetDevices, std::string_view tag,
    const groupv2::GroupLeaveClaim* claim = nullptr);

// The atomic join that adds `newcomer`'s device with the key package: the
// member_add and one Welcome bound to it.
struct Join {
  groupv2::groupMembershipJoinRequestV1 request;
  groupv2::GroupWelcomeEnvelope welcome;
};
base::Result<Join> AddMember(const GroupUser& actor, const std::string& groupId, const groupv2::groupHomeHeadV1& head,
                             const GroupUser& newcomer, const groupv2::GroupKeyPackageRecord& keyPackage,
                             std::string_view tag);

// The atomic join that adds devices of one user ("member_add" for a user
// not yet in the group, "device_add" for more devices of a member), each
// with its key package: the control and one Welcome per device, in order.
struct DevicesJoin {
  groupv2::groupMembershipJoinRequestV1 request;
  std::vector<groupv2::GroupWelcomeEnvelope> welcomes;
};
base::Result<DevicesJoin> AddDevices(const GroupUser& actor, const std::string& groupId,
                                     const groupv2::groupHomeHeadV1& head, std::string action,
                                     const std::vector<const GroupUser*>& devices,
                                     const std::vector<groupv2::GroupKeyPackageRecord>& keyPackages,
                                     std::string_view tag);

// The acknowledgement of every delivery of a sync page.
groupv2::GroupDeliveryAckItem AckItemOf(const groupv2::GroupInboxApplicationDelivery& delivery);

// The problem code of an answer ("" when it has none).
std::string ProblemCode(const HttpResponse& resp);
// The relay answers the route as one it does not build.
bool Unbuilt(const HttpResponse& resp);

}  // namespace qel::testsupport::groupclient
