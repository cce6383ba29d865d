#pragma once

// Client routes of the direct-message mailbox under
// /api/pub/{ownerPub}/dm/: the owner lists, tests and deletes messages of
// its own mailbox, acknowledges them in batches, and sends a message to
// another user of this relay.
//
// Only signed ciphertext is accepted: the sender's P-256 signature over a
// fixed projection of the encrypted payload must hold. A send stores the
// message, appends the recipient's "dm" event and queues a push candidate
// in one transaction; the event log and the push outbox wake the
// recipient's long-polls and the push worker from its AfterCommit.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/json/json.hpp"
#include "qel/messaging/dm_store.hpp"
#include "qel/messaging/event_publisher.hpp"
#include "qel/messaging/friend_routes.hpp"
#include "qel/messaging/message_ack_store.hpp"
#include "qel/messaging/push_outbox.hpp"

namespace qel::messaging {

// The signature domain of a direct message's ciphertext projection and the
// one algorithm name accepted.
inline constexpr std::string_view kDMCiphertextSignatureDomain = "qel:mesh:ciphertext:v1";
inline constexpr std::string_view kDMCiphertextSigAlg = "p256-sha256-ciphertext-v1";
// Ids and targets one acknowledgement batch may name.
inline constexpr size_t kMaxDMAckTargets = 500;
// Lifetime of a direct message's push candidate.
inline constexpr int64_t kDMPushCandidateTTLMs = 24 * 60 * 60 * 1000;

// What the send route needs of the push outbox: queue a candidate inside
// the send's transaction (false without error when the recipient has not
// authorized this relay or it is queued already), and wake the push worker
// once that transaction commits.
class PushCandidateEnqueuer {
 public:
  virtual ~PushCandidateEnqueuer() = default;
  // Whether the recipient's push route authorizes this relay, read before
  // the send's transaction.
  virtual base::Result<bool> RouteAuthorized(const base::Context& ctx, std::string_view ownerPub) const = 0;
  // Checks the candidate and queues it in the send's transaction (it goes
  // with the commit); the worker is woken once that commits.
  virtual base::Status QueueTx(base::pg::Tx& tx, int64_t expiresAtMs, const PushNotifyCandidate& candidate) const = 0;
};

struct DMSendBody {
  std::string toPub;
  DMPayload payload;
};
QEL_JSON(DMSendBody, toPub, payload)

struct DMAckBody {
  std::vector<std::string> ids;
  std::vector<MessageAckTarget> messages;
};
QEL_JSON(DMAckBody, ids, (messages, OmitEmpty))

struct DMSendResponse {
  std::string type = "ok";
  DMMessage item;
};
QEL_JSON(DMSendResponse, type, item)

// nextAfter is the millisecond createdAt of the last listed message. The
// cursor with that message's id, nextCursor, is what lets the next page
// start right after it even when more messages share that millisecond.
struct DMListResponse {
  std::string type = "ok";
  std::optional<std::vector<DMMessage>> items;  // null when there are none
  int64_t nextAfter = 0;
  std::string nextCursor;
};
QEL_JSON(DMListResponse, type, items, (nextAfter, OmitEmpty), (nextCursor, OmitEmpty))

struct DMCheckResponse {
  std::string type = "ok";
  bool exists = false;
};
QEL_JSON(DMCheckResponse, type, exists)

struct DMDeleteResponse {
  std::string type = "ok";
  std::string message = "deleted";
};
QEL_JSON(DMDeleteResponse, type, message)

struct DMAckResponse {
  std::string type = "ok";
  int64_t count = 0;
  int64_t confirmed = 0;
};
QEL_JSON(DMAckResponse, type, count, confirmed)

// The value whose signature a send carries; built by the relay from the
// request, never sent as such.
struct DMCiphertextProjection {
  int64_t version = 1;
  std::string fromPub;
  std::string toPub;
  std::string ciphertext;
  std::string iv;
  std::string sender;
  int64_t timestamp = 0;
  std::string messageId;
};
QEL_JSON(DMCiphertextProjection, version, fromPub, toPub, ciphertext, iv, sender, timestamp, messageId)

// fromPub is the path's owner (the verified caller); toPub exactly as sent.
DMCiphertextProjection DmCiphertextProjection(std::string_view fromPub, std::string_view toPub,
                                              const DMPayload& payload);

// The "after" parameter of the listing: "<ms>" (every message after that
// millisecond) or "<ms>:<id>" (the messages after that one); surrounding
// white space ignored. Anything else, or a millisecond of 0 or less, lists
// the first page (nullopt).
std::optional<DMListCursor> ParseDMListCursor(std::string_view text);
// "<ms>:<id>", or "<ms>" for a cursor without an id.
std::string FormatDMListCursor(const DMListCursor& cursor);

// The push candidate of a sent message (the payload as sent, previews
// included).
PushNotifyCandidate DmPushCandidate(const DMMessage& stored, const DMPayload& sent);

// The hub members the routes use; borrowed, they must outlive the call.
struct DMRouteDeps {
  const DMStore* dms = nullptr;
  const MessageAckStore* acks = nullptr;
  RelayEventPublisher* events = nullptr;
  const PushCandidateEnqueuer* push = nullptr;  // null: the hub has no push outbox
  base::http::SocialAdmission admit;            // empty: everything admitted
};

// segments: the path segments after "dm", empty ones kept. The caller is
// the verified identity of the request context.
// A send whose recipient already has kMailboxSendsInFlight sends running
// answers a park: it waits in the recipient's line without a thread.
base::http::Reply HandleDM(const base::http::Request& r, std::string_view ownerPub,
                           std::span<const std::string> segments, const DMRouteDeps& deps);

}  // namespace qel::messaging
