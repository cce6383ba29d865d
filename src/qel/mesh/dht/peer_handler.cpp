/*
 * Serves the DHT peer routes through one shared template, Serve, to which each Handle method gives
 * its operation name, validators and service call. The checks on a request run in a fixed order
 * and the first failure ends it, so the service sees only decoded requests that passed their
 * validator. Service errors and answers that break the protocol both end in
 * WriteMeshDHTServiceError, which picks the status and a fixed text. The object's own fields are
 * set once in Create; the changing state lies in the shared service and limiter.
 */
#include "qel/mesh/dht/peer_handler.hpp"

#include <charconv>
#include <map>

#include "qel/base/http/caller.hpp"
#include "qel/base/http/problem.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/text.hpp"
#include "qel/mesh/mesh_request.hpp"
#include "qel/mesh/peers/peer_routes.hpp"

namespace qel::mesh::dht {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using base::http::ErrRequestBodyTooLarge;
using base::http::Request;
using base::http::Response;

namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Every reply built in this file passes through here, directly or by way of Problem, so a new
// reply path has to do the same to stay uncached.
Response NoStore(Response r) {
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

Response Problem(int status, std::string_view code, std::string_view message, int64_t retryAfterMs = 0) {
  return NoStore(base::http::ProblemReply(status, code, message, retryAfterMs));
}

// The body within the route's limit: the request has been read whole by
// the peer wrapper, so only the declared and the real length are judged.
Result<std::string_view> ReadMeshDHTBody(const Request& request) {
  // Tested before the empty check, so a request flagged as too large whose body is empty is
  // answered with 413 and not with 400.
  if (request.bodyTooLarge) return Fail(ErrRequestBodyTooLarge);
  if (auto declared = request.headers.Find("Content-Length")) {
    // A Content-Length that does not parse is passed over, and the real size below decides. A
    // declared 524288 passes, while 524289 is refused even when the body itself is short.
    auto n = base::ParseUint64(base::TrimOWS(*declared));
    if (n && *n > kMaxDHTRequestBodyBytes) {
      return Fail(ErrRequestBodyTooLarge);
    }
  }
  if (request.body.empty()) return Fail(Error("DHT request body is empty"));
  if (request.body.size() > kMaxDHTRequestBodyBytes) return Fail(ErrRequestBodyTooLarge);
  // The view points into request.body, so it holds only while the request is alive and its body
  // unchanged; Serve decodes it before returning.
  return std::string_view(request.body);
}

// The relay the peer wrapper authenticated, from the request context.
std::optional<std::string> AuthenticatedPeerNodeID(const Request& r) {
  if (const AuthenticatedMeshPeer* peer = MeshPeerFromContext(r)) return peer->nodeID;
  return std::nullopt;
}

}  // namespace

// Refuses what would only fail later, request by request: with a malformed localNodeID, for
// example, the store response validator would turn down each acknowledgement.
Result<std::shared_ptr<MeshDHTHandler>> MeshDHTHandler::Create(std::shared_ptr<MeshDHTService> service,
                                                               std::string localNodeID,
                                                               std::shared_ptr<base::KeyedLimiter> limiter,
                                                               std::shared_ptr<const base::Clock> clock,
                                                               MeshPeerNodeIDFn callingPeer) {
  if (!service) return Fail(Error("mesh DHT handler requires a service"));
  if (!ValidateDHTKey(localNodeID)) return Fail(Error("mesh DHT handler local nodeId is invalid"));
  if (!limiter) return Fail(Error("mesh DHT handler requires a rate limiter"));
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<MeshDHTHandler> h(new MeshDHTHandler());
  h->service_ = std::move(service);
  h->localNodeID_ = std::move(localNodeID);
  h->limiter_ = std::move(limiter);
  h->clock_ = clock ? std::move(clock) : base::DefaultClock();
  h->callingPeer_ = callingPeer ? std::move(callingPeer) : MeshPeerNodeIDFn(AuthenticatedPeerNodeID);
  return h;
}

// Matches with Is and not by text, so an error wrapped on its way up still finds its reply. The
// error's own text is not sent. The 422 and 409 replies suggest no retry, while each 503 suggests
// 1000 ms.
Response MeshDHTHandler::WriteMeshDHTServiceError(const Error& err) {
  if (err.Is(ErrGroupRelayAuthorityUnavailable)) {
    return Problem(503, "dht_group_authority_unavailable", "Group relay authority cannot currently be verified.", 1000);
  }
  if (err.Is(ErrDHTRecordRejected)) {
    return Problem(422, "dht_record_rejected", "The DHT record failed protocol verification.");
  }
  if (err.Is(ErrDHTRecordStale)) {
    return Problem(409, "dht_record_stale", "A newer DHT record is already durable on this node.");
  }
  // Its own code, so that the calling relay can tell its share here is
  // full from a passing failure.
  if (err.Is(ErrDHTStorageQuotaFull)) {
    return Problem(503, "dht_storage_full", "This relay keeps no more DHT records for the calling relay.", 1000);
  }
  // Shares its code with the fallback below; only the message tells an unfinished request from a
  // failing service.
  if (err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded)) {
    return Problem(503, "mesh_dht_unavailable", "The DHT request did not complete.", 1000);
  }
  return Problem(503, "mesh_dht_unavailable", "The DHT service is temporarily unavailable.", 1000);
}

// The Handle methods name Req and Resp explicitly, because the compiler cannot deduce them from
// lambdas passed as std::function parameters.
template <class Req, class Resp>
Response MeshDHTHandler::Serve(
    Request& request, std::string_view operation, std::string_view invalidMessage,
    Status (*validateRequest)(const Req&),
    const std::function<Result<Resp>(const base::Context&, const std::string&, const Req&, MeshTime)>& call,
    const std::function<Status(const Req&, const Resp&)>& validateResponse) const {
  if (request.method != "POST") {
    Response r;
    r.status = 405;
    r.headers.Set("Content-Type", kJSONContentType);
    r.body = "{\"error\":\"method_not_allowed\"}\n";
    return NoStore(std::move(r));
  }
  // Settled before the rate limit, because the limiter key contains the relay's id.
  std::optional<std::string> peer = callingPeer_ ? callingPeer_(request) : std::nullopt;
  if (!peer) return Problem(401, "peer_unauthorized", "An authenticated mesh peer session is required.");
  if (!service_ || !limiter_ || !clock_) {
    return Problem(404, "mesh_dht_unavailable", "DHT routing is not enabled on this server.");
  }
  // The key joins operation and relay, as in "dht:find-node:" plus the id, so each pair has its
  // own budget. The limiter is asked before the content type and body are looked at, so malformed
  // requests draw on the budget too.
  if (!limiter_->Allow("dht:" + std::string(operation) + ":" + *peer, FromUnixMilli(clock_->NowMillis()))) {
    Response r = Problem(429, "rate_limited", "Retry the DHT request later.", 1000);
    // The same delay as the 1000 ms in the body, given in seconds. No other reply here sets this
    // header.
    r.headers.Set("Retry-After", "1");
    return r;
  }
  // The one place where an error's own text goes to the caller; the other replies use fixed
  // messages.
  if (auto st = RequireMeshForwardJSON(request); !st) return Problem(400, "invalid_content_type", st.error().Text());

  auto body = ReadMeshDHTBody(request);
  if (!body) {
    if (body.error().Is(ErrRequestBodyTooLarge)) {
      return Problem(413, "payload_too_large", "The DHT request exceeds the protocol body limit.");
    }
    return Problem(400, "invalid_dht_request", "The DHT request body is invalid.");
  }
  Req decoded;
  // Strict decoding refuses unknown members and a second value after the first, but lets trailing
  // spaces pass.
  if (!unsea::DecodeStrictJSON(*body, decoded))
    return Problem(400, "invalid_dht_request", "The DHT request JSON is invalid.");
  if (!validateRequest(decoded)) return Problem(400, "invalid_dht_request", invalidMessage);

  const MeshTime now = FromUnixMilli(clock_->NowMillis());
  auto result = call(request.ctx, *peer, decoded, now);
  if (!result) return WriteMeshDHTServiceError(result.error());
  // Our own answer is held to the rules the caller will apply to it.
  if (auto st = validateResponse(decoded, *result); !st) {
    // Joined with ErrDHTLocalDataInvalid to mark the fault as lying in this node's data and not in
    // the request.
    return WriteMeshDHTServiceError(Error::Join({Error(ErrDHTLocalDataInvalid), st.error()}));
  }
  auto encoded = base::EncodeJSON(*result);
  if (!encoded) return WriteMeshDHTServiceError(Error::Join({Error(ErrDHTLocalDataInvalid), encoded.error()}));
  // Measured on the encoded text, since that is what goes out. There is no retry delay, because
  // only smaller limits in the request help.
  if (encoded->size() > kMaxDHTResponseBytes) {
    return Problem(413, "dht_response_too_large", "Reduce the requested DHT result limits and retry.");
  }
  Response r;
  r.status = 200;
  r.headers.Set("Content-Type", kJSONContentType);
  r.body = std::move(*encoded);
  return NoStore(std::move(r));
}

Response MeshDHTHandler::HandleFindNode(Request& request) const {
  return Serve<DHTFindNodeRequestV1, DHTFindNodeResponseV1>(
      request, "find-node", "The DHT find-node request is invalid.", &ValidateDHTFindNodeRequestV1,
      [this](const base::Context& ctx, const std::string&, const DHTFindNodeRequestV1& req, MeshTime now) {
        return service_->FindNode(ctx, req, now);
      },
      [](const DHTFindNodeRequestV1& req, const DHTFindNodeResponseV1& resp) {
        // The arguments change places: Serve passes the request first, the protocol validators
        // take the response first.
        return ValidateDHTFindNodeResponseV1(resp, req);
      });
}

Response MeshDHTHandler::HandleFindRecord(Request& request) const {
  return Serve<DHTFindRecordRequestV1, DHTFindRecordResponseV1>(
      request, "find-record", "The DHT find-record request is invalid.", &ValidateDHTFindRecordRequestV1,
      [this](const base::Context& ctx, const std::string&, const DHTFindRecordRequestV1& req, MeshTime now) {
        return service_->FindRecord(ctx, req, now);
      },
      [](const DHTFindRecordRequestV1& req, const DHTFindRecordResponseV1& resp) {
        return ValidateDHTFindRecordResponseV1(resp, req);
      });
}

Response MeshDHTHandler::HandleStoreRecord(Request& request) const {
  return Serve<DHTStoreRecordRequestV1, DHTStoreRecordResponseV1>(
      request, "store-record", "The DHT store-record request is invalid.", &ValidateDHTStoreRecordRequestV1,
      [this](const base::Context& ctx, const std::string& peer, const DHTStoreRecordRequestV1& req, MeshTime now) {
        // Unlike the two lookups, a store passes on who is calling: the relay id from the session
        // and the remote address from the context.
        return service_->StoreRecord(ctx, req, DHTStoreCaller{peer, base::http::RemoteAddressFromContext(ctx)}, now);
      },
      [this](const DHTStoreRecordRequestV1& req, const DHTStoreRecordResponseV1& resp) {
        // The acknowledgement must name this node, which is why this lambda captures the handler
        // for localNodeID_.
        return ValidateDHTStoreRecordResponseV1(resp, req, localNodeID_);
      });
}

}  // namespace qel::mesh::dht
