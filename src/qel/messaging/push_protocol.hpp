#pragma once

// The relay's side of the push protocol. An owner publishes a push route
// (user data "push_route_v1"/"latest"): which push relay service holds its
// devices, an opaque notification key hash, a master switch and relay
// grants, each signed by the owner, that let one relay notify through that
// service until a given time. For each claimed outbox candidate the relay
// builds one notify request, signs two or three hand-built texts of it with
// its service key and POSTs it to {pushBaseUrl}/api/relay/notify.
//
// The push base URL is the owner's own data, so every call goes through the
// endpoint policy's client: no loopback, private or link-local target, no
// redirect followed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/random.hpp"
#include "qel/messaging/push_outbox.hpp"
#include "qel/messaging/user_data_store.hpp"

namespace qel::messaging {

inline constexpr base::ErrorCode ErrUnsupportedPushRouteVersion{"unsupported push route version"};
inline constexpr base::ErrorCode ErrInvalidPushRoute{"invalid push route"};
inline constexpr base::ErrorCode ErrInvalidPushCandidate{"invalid push candidate"};
inline constexpr base::ErrorCode ErrMissingPushBaseURL{"missing pushBaseUrl"};
inline constexpr base::ErrorCode ErrPushNotifyNotAccepted{"qelpush notify not accepted"};
// Our own: delivery cannot be judged without these, so the row is retried.
inline constexpr base::ErrorCode ErrPushDeliveryUnconfigured{"push delivery is not configured"};

// The notify call's overall time limit.
inline constexpr std::chrono::milliseconds kPushNotifyTimeout{5'000};
// Answer bytes read; the rest is ignored.
inline constexpr size_t kPushNotifyResponseReadBytes = 4096;

struct RelayGrantV1 {
  int64_t Version = 0;
  std::string RelayBaseURL;
  std::string RelayServerPub;
  std::string PushBaseURL;
  std::string PushServerPub;
  std::string OwnerPub;
  std::string NotificationKeyHash;
  int64_t ExpiresAt = 0;
  std::string Sig;
  bool operator==(const RelayGrantV1&) const = default;
};
QEL_JSON(RelayGrantV1, (Version, Name("version")), (RelayBaseURL, Name("relayBaseUrl")),
         (RelayServerPub, Name("relayServerPub")), (PushBaseURL, Name("pushBaseUrl")),
         (PushServerPub, Name("pushServerPub")), (OwnerPub, Name("ownerPub")),
         (NotificationKeyHash, Name("notificationKeyHash")), (ExpiresAt, Name("expiresAt")), (Sig, Name("sig")))

struct PushRouteV1 {
  int64_t Version = 0;
  std::string OwnerPub;
  std::string NotificationKeyHash;
  std::string PushBaseURL;
  std::string PushServerPub;
  std::vector<std::string> TransportHints;
  bool GlobalEnabled = false;
  int64_t UpdatedAt = 0;
  std::vector<RelayGrantV1> RelayGrants;
};
QEL_JSON(PushRouteV1, (Version, Name("version")), (OwnerPub, Name("ownerPub")),
         (NotificationKeyHash, Name("notificationKeyHash")), (PushBaseURL, Name("pushBaseUrl")),
         (PushServerPub, Name("pushServerPub")), (TransportHints, Name("transportHints")),
         (GlobalEnabled, Name("globalEnabled")), (UpdatedAt, Name("updatedAt")), (RelayGrants, Name("relayGrants")))

struct RelayNotifyMetadata {
  std::string ConversationType;
  std::string MessageID;
  std::string GroupPub;
  std::string GroupLabel;
  std::string SenderLabel;
  std::string SenderAvatar;
  std::string MessagePreview;
  std::optional<EncryptedPreviewV1> EncryptedPreview;
  std::string CallID;
  std::string CallMediaType;
  std::string CallScope;
  std::string CallTitle;
  std::string CallSignalURL;
  std::string CallFromEpub;
  int64_t CallExpiresAt = 0;
};
QEL_JSON(RelayNotifyMetadata, (ConversationType, Name("conversationType")), (MessageID, Name("messageId")),
         (GroupPub, Name("groupPub"), OmitEmpty), (GroupLabel, Name("groupLabel"), OmitEmpty),
         (SenderLabel, Name("senderLabel"), OmitEmpty), (SenderAvatar, Name("senderAvatar"), OmitEmpty),
         (MessagePreview, Name("messagePreview"), OmitEmpty), (EncryptedPreview, Name("encryptedPreview"), OmitEmpty),
         (CallID, Name("callId"), OmitEmpty), (CallMediaType, Name("callMediaType"), OmitEmpty),
         (CallScope, Name("callScope"), OmitEmpty), (CallTitle, Name("callTitle"), OmitEmpty),
         (CallSignalURL, Name("callSignalRelayUrl"), OmitEmpty), (CallFromEpub, Name("callFromEpub"), OmitEmpty),
         (CallExpiresAt, Name("callExpiresAt"), OmitEmpty))

struct RelayNotifyRequest {
  int64_t Version = 1;
  std::string OwnerPub;
  std::string NotificationKeyHash;
  std::string FromPub;
  std::string RelayBaseURL;
  std::string RelayServerPub;
  std::string EventType;
  std::string DedupeKey;
  int64_t Timestamp = 0;
  std::string Nonce;
  RelayGrantV1 RelayGrant;
  RelayNotifyMetadata Metadata;
  std::string RelaySignature;
  std::string RelaySignatureV2;
  std::string RelaySignatureV3;
};
QEL_JSON(RelayNotifyRequest, (Version, Name("version")), (OwnerPub, Name("ownerPub")),
         (NotificationKeyHash, Name("notificationKeyHash")), (FromPub, Name("fromPub")),
         (RelayBaseURL, Name("relayBaseUrl")), (RelayServerPub, Name("relayServerPub")), (EventType, Name("eventType")),
         (DedupeKey, Name("dedupeKey")), (Timestamp, Name("ts")), (Nonce, Name("nonce")),
         (RelayGrant, Name("relayGrant")), (Metadata, Name("metadata")), (RelaySignature, Name("relaySignature")),
         (RelaySignatureV2, Name("relaySignatureV2"), OmitEmpty),
         (RelaySignatureV3, Name("relaySignatureV3"), OmitEmpty))

struct PushNotifyRelayResponse {
  std::string type;
  bool accepted = false;
  bool deduped = false;
  int64_t deliveredDevices = 0;
  int64_t voipSkippedDevices = 0;
  std::string error;
  std::string message;
};

// Decoding with member names matched without regard to letter case (an
// exact match first), unknown members ignored, a null value leaving a member
// as it is.
base::Status DecodePushRouteJSON(std::string_view text, PushRouteV1& out);
base::Status DecodePushNotifyRelayResponse(std::string_view text, PushNotifyRelayResponse& out);

base::Result<PushRouteV1> ParsePushRouteV1(std::string_view text);
// Trimmed, then every trailing "/" removed.
std::string NormalizeBaseURL(std::string_view url);
// False for a base URL with a query, a fragment or user info: the notify
// path must land on the service, not where the route's owner points it.
bool IsPushServiceBaseURL(std::string_view base);
// The first grant, in list order, that covers serverPub at nowMs and carries
// the owner's valid signature; its version 0 is given back as 1.
std::optional<RelayGrantV1> MatchRelayGrantForServer(std::string_view serverPub, int64_t nowMs,
                                                     const PushRouteV1& route);

// The texts that are signed (one line each, members always written).
std::string RelayGrantSignPayload(const RelayGrantV1& grant);
std::string RelayNotifySignPayload(const RelayNotifyRequest& request);
std::string RelayNotifySignPayloadV2(const RelayNotifyRequest& request);
std::string RelayNotifySignPayloadV3(const RelayNotifyRequest& request);
std::string EncryptedPreviewSignJSON(const std::optional<EncryptedPreviewV1>& preview);

// ": " and the first non-empty of the trimmed message, error and body, or
// nothing.
std::string NotifyResponseSuffix(std::string_view rawBody, const PushNotifyRelayResponse& response);
// 18 random bytes as unpadded base64url; strconvTimeNonce when the source
// fails.
std::string NextNonce(const base::RandomSource& random);
// "nonce_" and the local time in RFC 3339 with nanoseconds, ":" as "_".
std::string StrconvTimeNonce();
// 12 lowercase hex digits of SHA-256 of the trimmed text: how owner and
// dedupe keys appear in logs.
std::string ShortLogHash(std::string_view text);
// "<code> <reason>" as a status line names it.
std::string PushStatusLine(int status);

bool IsCallInvitePreview(const std::optional<PushPreview>& preview);
std::string PushEventTypeForPayload(std::string_view eventType, std::string_view conversationType,
                                    const std::optional<PushPreview>& preview);
std::string NormalizeCallScope(std::string_view callScope, std::string_view conversationType);

struct PushDeliveryOptions {
  std::shared_ptr<const base::Clock> clock;          // null: the process clock
  std::shared_ptr<const base::RandomSource> random;  // null: the process generator
};

// deliverPushCandidate and its helpers, over the hub's user data store,
// service key pair and policy-bound push client. Safe for concurrent use.
class PushDelivery {
 public:
  // client: the hub's push client, made with newPushHTTPClient.
  PushDelivery(std::shared_ptr<const UserDataStore> userData, std::string servicePub, std::string servicePriv,
               base::http::PolicyHTTPClient client, PushDeliveryOptions opts = {});

  // Success finishes the candidate (also when the owner has no route, turned
  // it off or granted this relay nothing); an error asks for a retry.
  base::Status DeliverPushCandidate(const base::Context& ctx, const PushNotifyCandidate& candidate) const;
  base::Result<PushNotifyRelayResponse> PostPushNotify(const base::Context& ctx, std::string_view pushBaseUrl,
                                                       const RelayNotifyRequest& request) const;
  // matchRelayGrantForServer with this relay's key and the time now.
  std::optional<RelayGrantV1> MatchRelayGrant(const PushRouteV1& route) const;

  // The outbox's delivery operation bound to this object.
  PushDeliverFn DeliverFn() const;

 private:
  std::shared_ptr<const UserDataStore> userData_;
  std::string servicePub_;
  std::string servicePriv_;
  base::http::PolicyHTTPClient client_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::RandomSource> random_;
};

// The push client: the policy's client with the 5 s limit.
base::http::PolicyHTTPClient NewPushHTTPClient(const base::http::EndpointPolicy& policy);

}  // namespace qel::messaging
