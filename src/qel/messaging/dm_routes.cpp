#include "qel/messaging/dm_routes.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "qel/base/diagnostics.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/text.hpp"
#include "qel/config/env.hpp"
#include "qel/messaging/event_routes.hpp"
#include "qel/messaging/push_protocol.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::messaging {
namespace {

using base::http::BadRequest;
using base::http::ErrorReply;
using base::http::Identity;
using base::http::IdentityFromContext;
using base::http::MethodNotAllowed;
using base::http::NotFoundJSON;
using base::http::ReadJSON;
using base::http::Reply;
using base::http::Request;
using base::http::Response;
using base::http::StoreFailure;
using base::http::Unauthorized;
using base::http::WriteJSON;
using Steady = std::chrono::steady_clock;

constexpr int kDefaultDMListLimit = 20;

// The bare 409 of a message id that already names other content.
struct DMConflictBody {
  std::string error = "message_id_conflict";
};
QEL_JSON(DMConflictBody, error)

// Parsed at 64 bits like every integer query: a limit beyond 32 bits is a
// large limit (clamped), not a bad one (the default).
int ParseLimit(std::string_view text) {
  const int64_t limit = ParseIntQuery(text, kDefaultDMListLimit);
  if (limit <= 0) return kDefaultDMListLimit;
  return limit > kDMListMaxLimit ? kDMListMaxLimit : static_cast<int>(limit);
}

double ElapsedMillis(Steady::time_point since) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - since).count();
  return static_cast<double>(us) / 1000.0;
}

Response OwnerMismatch() { return Unauthorized("owner_pub_mismatch"); }

Response HandleDMList(const Request& r, std::string_view owner, const DMRouteDeps& deps) {
  const auto start = Steady::now();
  std::optional<DMListCursor> after = ParseDMListCursor(r.QueryValue("after"));
  int limit = ParseLimit(r.QueryValue("limit"));
  auto listed = after ? deps.dms->ListAfter(r.ctx, owner, *after, limit) : deps.dms->ListPage(r.ctx, owner, limit);
  // A failed read is never an empty mailbox.
  if (!listed) return StoreFailure(listed.error());
  std::vector<DMMessage> items = std::move(*listed);

  DMListResponse resp;
  if (!items.empty()) {
    const DMMessage& last = items.back();
    resp.nextAfter = last.CreatedAt;
    resp.nextCursor = FormatDMListCursor({last.CreatedAt, last.ID});
  } else if (after) {
    resp.nextAfter = after->createdAt;
    resp.nextCursor = FormatDMListCursor(*after);
  }
  if (base::DiagnosticsEnabled()) {
    for (const auto& m : items) {
      base::DiagnosticFields f;
      f["messageId"] = m.MessageID;
      f["elapsedMs"] = ElapsedMillis(start);
      f["count"] = static_cast<int64_t>(items.size());
      base::Diagnostic("message_mailbox_listed", f);
    }
  }
  if (!items.empty()) resp.items = std::move(items);
  return WriteJSON(200, resp);
}

Response RetryableMailboxFull() {
  Response resp =
      base::http::ProblemReply(429, "mailbox_quota_exceeded", "The destination mailbox is temporarily full.", 1000);
  resp.headers.Set("Retry-After", "1");
  return resp;
}

// How a failed send answers.
Response SendFailure(const base::Error& err) {
  if (err.Is(ErrMessageIDConflict)) return WriteJSON(409, DMConflictBody{});
  if (err.Is(ErrDestinationMailboxQuotaExceeded)) return RetryableMailboxFull();
  return ErrorReply(err);
}

// A signed send: what the client sent (previews included) and its place in
// the recipient's line.
struct DMSendRequest {
  std::string owner;
  DMSendBody body;
  DMRouteDeps deps;
  MailboxSendTurn turn;
};

// Stores the message once the send holds its place in the line.
Response StoreDM(const Request& r, const DMSendRequest& s) {
  // Previews only feed the push candidate: they are never stored.
  const DMPayload& sent = s.body.payload;
  DMPayload stored = sent;
  stored.EncryptedPreview.reset();
  stored.PushPreview.reset();

  const DMRouteDeps& deps = s.deps;
  const int64_t now = deps.dms->clock().NowMillis();
  // The write must finish once begun: no request cancellation. The event
  // and the push candidate wake their readers once the send commits.
  const base::Context ctx = r.ctx.Detached();
  DMStore::SendOptions send;
  send.dmEvent = deps.events;
  send.turn = &s.turn;
  if (deps.push != nullptr) {
    // The route is read first, so that the candidate only needs queueing:
    // it then goes with the message and the commit, in one round trip.
    // Whether the recipient has a push route does not matter; an error does.
    auto authorized = deps.push->RouteAuthorized(ctx, s.body.toPub);
    if (!authorized) return SendFailure(authorized.error());
    if (*authorized) {
      send.afterInsert = [&](base::pg::Tx& tx, const DMMessage& m) -> base::Status {
        return deps.push->QueueTx(tx, now + kDMPushCandidateTTLMs, DmPushCandidate(m, sent));
      };
    }
  }
  auto result = deps.dms->send(ctx, s.owner, s.body.toPub, stored, send);
  if (!result) return SendFailure(result.error());
  return WriteJSON(200, DMSendResponse{"ok", std::move(*result->message)});
}

// A send whose recipient's places are all taken waits parked, without a
// thread, and runs (first in the worker pool's line) once its place is
// there. A wait has no end of its own: the park's deadline only looks again.
Reply WaitForTurn(std::shared_ptr<DMSendRequest> s) {
  constexpr auto kLookAgainAfter = std::chrono::seconds(60);
  const MailboxSendTurn* turn = &s->turn;  // alive with the continuation
  return Reply::Wait(base::http::Park{
      [turn](std::function<void()> wake) { return turn->watch(std::move(wake)); },
      Steady::now() + kLookAgainAfter,
      [s](Request& r, base::http::WakeReason why) -> Reply {
        // The client went or the server is closing: nothing was written, and
        // the place passes on when the send is dropped.
        if (why == base::http::WakeReason::kCanceled) {
          return StoreFailure(r.ctx.Err().value_or(base::Error(base::ErrCanceled)));
        }
        if (!s->turn.Ready()) return WaitForTurn(s);
        return StoreDM(r, *s);
      },
  });
}

Reply HandleDMSend(const Request& r, std::string_view owner, const DMRouteDeps& deps) {
  DMSendBody body;
  if (auto st = ReadJSON(r, body); !st) return BadRequest(st.error());
  if (body.payload.SigAlg != kDMCiphertextSigAlg) {
    return base::http::ProblemReply(426, "encrypted_payload_upgrade_required",
                                    "New deliveries require ciphertext signatures. Upgrade the client.");
  }
  if (!unsea::VerifySignature(kDMCiphertextSignatureDomain, DmCiphertextProjection(owner, body.toPub, body.payload),
                              body.payload.Signature, owner)) {
    return base::http::ProblemReply(422, "invalid_ciphertext_signature",
                                    "The encrypted payload failed signature validation.");
  }
  auto turn = deps.dms->QueueSend(owner, body.toPub, body.payload);
  if (!turn) return SendFailure(turn.error());
  auto s = std::make_shared<DMSendRequest>(DMSendRequest{std::string(owner), std::move(body), deps, std::move(*turn)});
  if (!s->turn.Ready()) return WaitForTurn(std::move(s));
  return StoreDM(r, *s);
}

Response HandleDMAck(const Request& r, std::string_view owner, const DMRouteDeps& deps) {
  DMAckBody body;
  if (auto st = ReadJSON(r, body); !st) return BadRequest(st.error());
  if (body.ids.size() + body.messages.size() > kMaxDMAckTargets) return BadRequest("too many ack targets");
  const auto start = Steady::now();
  auto result = deps.acks->AckDM(r.ctx.Detached(), owner, body.ids, body.messages);
  if (base::DiagnosticsEnabled()) {
    for (const auto& t : body.messages) {
      base::DiagnosticFields f;
      f["messageId"] = t.MessageId;
      f["ok"] = result.has_value();
      f["elapsedMs"] = ElapsedMillis(start);
      base::Diagnostic("message_ack_committed", f);
    }
  }
  if (!result) return StoreFailure(result.error());
  return WriteJSON(200, DMAckResponse{"ok", result->deleted, result->confirmed});
}

Response HandleDMMessage(const Request& r, std::string_view owner, std::string_view rawID, const DMRouteDeps& deps) {
  const std::string id(config::TrimSpace(rawID));
  if (r.method == "GET") {
    if (id.empty()) return BadRequest("missing id");
    auto exists = deps.dms->Exists(r.ctx, owner, id);
    if (!exists) return StoreFailure(exists.error());
    return WriteJSON(200, DMCheckResponse{"ok", *exists});
  }
  if (r.method == "DELETE") {
    if (id.empty()) return BadRequest("missing id");
    auto result = deps.acks->AckDM(r.ctx.Detached(), owner, {id}, {});
    if (!result) return StoreFailure(result.error());
    if (result->deleted == 0) return NotFoundJSON();
    return WriteJSON(200, DMDeleteResponse{});
  }
  return MethodNotAllowed();
}

}  // namespace

DMCiphertextProjection DmCiphertextProjection(std::string_view fromPub, std::string_view toPub, const DMPayload& p) {
  return DMCiphertextProjection{1,
                                std::string(fromPub),
                                std::string(toPub),
                                p.Ciphertext,
                                p.IV,
                                p.Sender,
                                p.Timestamp,
                                std::string(config::TrimSpace(p.MessageId))};
}

std::optional<DMListCursor> ParseDMListCursor(std::string_view text) {
  text = config::TrimSpace(text);
  DMListCursor c;
  std::string_view millis = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    millis = text.substr(0, colon);
    c.id = std::string(text.substr(colon + 1));
    if (c.id.empty()) return std::nullopt;
  }
  auto ms = base::ParseInt64(millis);
  if (!ms || *ms <= 0) return std::nullopt;
  c.createdAt = *ms;
  return c;
}

std::string FormatDMListCursor(const DMListCursor& c) {
  std::string out = std::to_string(c.createdAt);
  if (!c.id.empty()) out += ":" + c.id;
  return out;
}

PushNotifyCandidate DmPushCandidate(const DMMessage& stored, const DMPayload& sent) {
  PushNotifyCandidate c;
  c.OwnerPub = stored.ToPub;
  c.FromPub = stored.FromPub;
  c.EventType = PushEventTypeForPayload("dm_message", "dm", sent.PushPreview);
  c.MessageID = std::string(config::TrimSpace(sent.MessageId));
  if (c.MessageID.empty()) c.MessageID = stored.ID;
  c.DedupeKey = c.EventType + ":" + stored.ToPub + ":" + stored.FromPub + ":" + c.MessageID;
  c.EncryptedPreview = sent.EncryptedPreview;
  if (IsCallInvitePreview(sent.PushPreview)) c.Preview = sent.PushPreview;
  return c;
}

Reply HandleDM(const Request& r, std::string_view ownerPub, std::span<const std::string> segments,
               const DMRouteDeps& deps) {
  if (segments.empty()) return NotFoundJSON();
  const Identity* caller = IdentityFromContext(r);
  if (caller == nullptr || caller->pub != ownerPub) return OwnerMismatch();
  if (deps.admit) {
    std::vector<std::string> keys{"owner:" + std::string(ownerPub)};
    if (auto refused = deps.admit(r, "legacy-dm", LegacySocialBodyBytes(r), keys)) return std::move(*refused);
  }

  if (segments[0] == "messages") {
    if (segments.size() == 1) {
      if (r.method == "GET") return HandleDMList(r, ownerPub, deps);
      if (r.method == "POST") return HandleDMSend(r, ownerPub, deps);
      return MethodNotAllowed();
    }
    if (segments.size() == 2) return HandleDMMessage(r, ownerPub, segments[1], deps);
    return NotFoundJSON();
  }
  if (segments[0] == "acks" && segments.size() == 1) {
    if (r.method == "POST") return HandleDMAck(r, ownerPub, deps);
    return MethodNotAllowed();
  }
  return NotFoundJSON();
}

}  // namespace qel::messaging
