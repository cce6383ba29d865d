/*
 * Answers the session, echo and health routes. Verification happens before these handlers and
 * leaves the caller's identity in the request context, where the session and secure health routes
 * look it up. Session issue has two paths: one for the owner key alone, and one bound to a device,
 * which must hold the current credential and prove its part in the challenge. Stores, clock and
 * health values come in through SecureRoutesOptions, and the handlers keep nothing between
 * requests.
 */
#include "qel/api/secure_routes.hpp"

#include <cctype>
#include <chrono>
#include <string_view>

#include "qel/auth/client_verify.hpp"
#include "qel/base/http/json_writers.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/text.hpp"
#include "qel/config/env.hpp"
#include "qel/db/schema.hpp"

namespace qel::api {
namespace {

using base::http::AppendServerTiming;
using base::http::AuthDurationFromContext;
using base::http::BadRequest;
using base::http::ExtractOwnerPubFromPath;
using base::http::Identity;
using base::http::IdentityFromContext;
using base::http::InternalError;
using base::http::MethodNotAllowed;
using base::http::ReadJSON;
using base::http::Request;
using base::http::Response;
using base::http::ServiceUnavailable;
using base::http::Unauthorized;
using base::http::WriteJSON;

struct SessionResponse {
  std::string type = "ok";
  std::string token;
  int64_t expiresAt = 0;
};
QEL_JSON(SessionResponse, type, token, expiresAt)

struct SecureEchoBody {
  std::string data;
};
QEL_JSON(SecureEchoBody, data)

struct SecureEchoResponse {
  std::string type = "ok";
  std::string message = "verified";
  std::string data;
};
QEL_JSON(SecureEchoResponse, type, message, data)

struct PubEchoBody {
  std::string data;
};
QEL_JSON(PubEchoBody, data)

struct PubEchoResponse {
  std::string type = "ok";
  std::string message = "verified";
  std::string data;
  std::string owner;
};
QEL_JSON(PubEchoResponse, type, message, data, owner)

struct SecureHealthRequest {
  std::string nonce;
};
QEL_JSON(SecureHealthRequest, nonce)

struct SecureHealthResponse {
  std::string type = "ok";
  std::string service = "qelserver";
  std::string status = "verified";
  std::string nonce;
  int64_t timestamp = 0;
  std::string serverPub;
  std::string nodeId;
  int64_t schemaVersion = db::kSchemaVersion;
  ServiceCapabilities capabilities;
};
// An empty nonce or nodeId is left out of the JSON altogether, so a client has to cope with the
// field being absent.
QEL_JSON(SecureHealthResponse, type, service, status, (nonce, OmitEmpty), timestamp, serverPub, (nodeId, OmitEmpty),
         schemaVersion, capabilities)

struct PublicHealthResponse {
  bool ok = true;
  std::string service = "qelserver";
  std::string serverPub;
  std::string nodeId;
  int64_t schemaVersion = db::kSchemaVersion;
  ServiceCapabilities capabilities;
};
QEL_JSON(PublicHealthResponse, ok, service, serverPub, (nodeId, OmitEmpty), schemaVersion, capabilities)

constexpr auto kHealthPingTimeout = std::chrono::seconds(2);

// Trimming makes a header of blanks count as empty, which the checks for missing fields rely on.
std::string TrimmedHeader(const Request& r, std::string_view name) {
  return std::string(config::TrimSpace(r.headers.Get(name)));
}

// An identity without a public key is treated like none at all, so callers need only one null
// check.
const Identity* VerifiedCaller(const Request& r) {
  const Identity* id = IdentityFromContext(r);
  return id && !id->pub.empty() ? id : nullptr;
}

// Without a health callback the answer still goes out, with an empty key and node ID and default
// capabilities.
HealthValues healthValues(const SecureRoutesOptions& opts) { return opts.health ? opts.health() : HealthValues{}; }

// The session answer's header fields: never cached, and the "auth" stage
// (verification time) ahead of any stage of the handler.
Response SessionAnswer(const Request& r, Response resp) {
  resp.headers.Set("Cache-Control", "no-store");
  if (auto d = AuthDurationFromContext(r.ctx)) {
    AppendServerTiming(resp, "auth", *d);
  }
  return resp;
}

}  // namespace

// The mesh entries are filled in only while the mesh runtime is live, and the group entries need
// three more flags on top. With groupHome set but groupV2Enabled off, for example, GroupV2Home
// keeps its default, so a client is not told of a feature that cannot run.
ServiceCapabilities Capabilities(const CapabilityInputs& in) {
  ServiceCapabilities c;
  c.Auth = true;
  c.Session = true;
  c.Events = true;
  c.Database = in.hasDatabase;
  if (in.meshRuntimeLive) {
    c.MeshIdentity = true;
    c.MeshRouting = in.meshRouting;
    c.MeshForward = in.meshForwarding;
    c.Profile = in.profileProvider;
    if (in.groupV2Runtime && in.groupV2Enabled && in.groupV2DeliveryEnabled) {
      c.GroupV2Home = in.groupHome;
      c.GroupV2Inbox = in.groupInbox;
    }
  }
  return c;
}

Response HandleSecureSession(Request& r, const SecureRoutesOptions& opts) {
  // Taken on entry, so the "session_store" stage reported at the end also covers the header and
  // credential checks.
  const auto start = std::chrono::steady_clock::now();
  if (r.method != "POST") return SessionAnswer(r, MethodNotAllowed());
  const Identity* id = VerifiedCaller(r);
  if (!id) return SessionAnswer(r, Unauthorized("missing_identity"));

  const std::string deviceID = TrimmedHeader(r, "X-Qel-Device-Id");
  // The hash is compared exactly with the stored one further down; lower-casing lets a client send
  // it in capitals.
  const std::string credentialHash = base::ToLowerASCII(TrimmedHeader(r, "X-Qel-Device-Credential-Hash"));
  const std::string proof = TrimmedHeader(r, "X-Qel-Device-Proof");

  // Starts out as a failure: if no session store is set, neither path below replaces it and the
  // answer is a 500.
  base::Result<auth::SessionGrant> grant = base::Fail(db::ErrDBNotInitialized);
  if (deviceID.empty()) {
    // Device headers without a device ID are refused and not ignored, so a client that meant to
    // get a device session does not end up with a plain one.
    if (!credentialHash.empty() || !proof.empty()) {
      return SessionAnswer(r, BadRequest("device session headers require X-Qel-Device-Id"));
    }
    if (opts.sessions) grant = opts.sessions->CreateBound(r.ctx, id->pub, "", "");
  } else {
    // The owner key proved itself by the challenge this very request
    // answered; the device proves it took part in that challenge.
    if (id->sessionBound) {
      return SessionAnswer(r, Unauthorized("device session upgrade requires a fresh challenge response"));
    }
    if (!opts.deviceCredentials) {
      return SessionAnswer(r, Unauthorized("device credential verification is unavailable"));
    }
    const std::string challengeID = TrimmedHeader(r, "X-Qel-Challenge-Id");
    const std::string code = TrimmedHeader(r, "X-Qel-Code");
    if (credentialHash.empty() || proof.empty() || challengeID.empty() || code.empty()) {
      return SessionAnswer(r, Unauthorized("device session proof is incomplete"));
    }
    const int64_t now = opts.deviceCredentials->CurrentTimeMillis();
    auto current = opts.deviceCredentials->GetCurrent(r.ctx, id->pub, deviceID, now);
    // A failed lookup and a hash that differs get the same answer, so the caller does not learn
    // which it was.
    if (!current || current->credentialHash != credentialHash) {
      return SessionAnswer(r, Unauthorized("device credential is not current"));
    }
    // The payload is put together again from the verified key and the stored hash, along with the
    // challenge this request answered. A proof made for another owner, device, credential or
    // challenge therefore does not match. The code itself goes in only as a hash.
    auth::DeviceSessionProofPayload payload{
        1, id->pub, deviceID, current->credentialHash, challengeID, auth::DeviceSessionChallengeCodeHash(code)};
    if (!opts.deviceCredentials->ValidateDeviceSessionProof(proof, current->deviceSigningPub, payload)) {
      return SessionAnswer(r, Unauthorized("device session proof is invalid"));
    }
    if (opts.sessions) grant = opts.sessions->CreateDeviceBound(r.ctx, id->pub, deviceID, current->credentialHash);
  }
  if (!grant) return SessionAnswer(r, InternalError());

  // SessionAnswer adds the "auth" stage first, so the store stage has to be appended after it to
  // keep that order.
  Response resp = SessionAnswer(r, WriteJSON(200, SessionResponse{"ok", grant->token, grant->expiresAt}));
  AppendServerTiming(resp, "session_store", std::chrono::steady_clock::now() - start);
  return resp;
}

Response HandleSecureEcho(Request& r) {
  if (r.method != "POST") return MethodNotAllowed();
  SecureEchoBody body;
  if (auto st = ReadJSON(r, body); !st) return BadRequest(st.error());
  return WriteJSON(200, SecureEchoResponse{"ok", "verified", body.data});
}

Response HandlePubEcho(Request& r) {
  if (r.method != "POST") return MethodNotAllowed();
  std::string owner = ExtractOwnerPubFromPath(r.path);
  if (owner.empty()) return BadRequest("missing owner pub in path");
  PubEchoBody body;
  if (auto st = ReadJSON(r, body); !st) return BadRequest(st.error());
  // Verification has made sure a POST here comes from the owner.
  return WriteJSON(200, PubEchoResponse{"ok", "verified", body.data, owner});
}

Response HandleSecureHealth(Request& r, const SecureRoutesOptions& opts) {
  if (r.method != "POST") return MethodNotAllowed();
  auto noStore = [](Response resp) {
    resp.headers.Set("Cache-Control", "no-store");
    return resp;
  };
  if (!VerifiedCaller(r)) return noStore(Unauthorized("missing_identity"));
  SecureHealthRequest req;
  // An empty body is allowed and leaves the nonce empty; any other read error is a 400.
  if (auto st = ReadJSON(r, req); !st && !st.error().Is(base::ErrEmptyRequestBody)) {
    return noStore(BadRequest(st.error()));
  }
  if (!opts.db) return noStore(ServiceUnavailable(base::Error(db::ErrDBNotInitialized)));
  // The ping gets at most two seconds, so a database that hangs turns into a 503 instead of
  // holding the health check open.
  if (auto st = opts.db->Ping(r.ctx.WithTimeout(kHealthPingTimeout)); !st) {
    return noStore(ServiceUnavailable(st.error()));
  }
  HealthValues values = healthValues(opts);
  const base::Clock& clock = opts.clock ? *opts.clock : *base::DefaultClock();
  SecureHealthResponse out;
  // The nonce is sent back so that the caller can match the answer to its request; one made of
  // blanks is trimmed to nothing and left out.
  out.nonce = std::string(config::TrimSpace(req.nonce));
  out.timestamp = clock.NowMillis();
  out.serverPub = values.serverPub;
  out.nodeId = values.nodeId;
  out.capabilities = values.capabilities;
  return noStore(WriteJSON(200, out));
}

// Needs neither an identity nor the database: ok says that the server answers, not that its
// storage works. The caller passes the values in ready-made.
Response HandlePublicHealth(const Request& r, const HealthValues& values) {
  if (r.method != "GET") return MethodNotAllowed();
  PublicHealthResponse out;
  out.serverPub = values.serverPub;
  out.nodeId = values.nodeId;
  out.capabilities = values.capabilities;
  Response resp = WriteJSON(200, out);
  resp.headers.Set("Cache-Control", "no-store");
  return resp;
}

}  // namespace qel::api
