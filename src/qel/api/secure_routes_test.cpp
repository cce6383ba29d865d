/*
 * Calls the route handlers directly with hand-built requests, so no server, database or network is
 * needed. Post builds a request and, when given one, puts the client identity in its context,
 * which is how the secure handlers learn who is calling. FakeCredentials takes the place of
 * credential lookup and proof checking in the session test. Bodies are mostly compared as whole
 * strings, so key order, escaping and the closing newline are part of what the tests hold fixed.
 * The refusal tests also pin the order of the checks, by sending requests that would fail more
 * than one of them.
 */
#include "qel/api/secure_routes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qel/auth/client_verify.hpp"
#include "qel/base/json/json.hpp"

namespace qel::api {
namespace {

using base::http::Identity;
using base::http::kIdentityContextKey;
using base::http::Request;

// With a null id the context carries no identity at all, which the secure handlers answer with 401
// "missing_identity".
Request Post(std::string path, std::string body, const Identity* id = nullptr) {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  if (id) r.ctx = r.ctx.WithValue(kIdentityContextKey, *id);
  return r;
}

// Device credentials that answer from fixed values; the proof is valid when
// it names the payload's challenge and code hash.
class FakeCredentials final : public auth::DeviceCredentials {
 public:
  // Lower case on purpose: the session test sends 64 upper-case 'A's as the header and still
  // expects a match, so the handler has to compare the hashes without regard to case.
  std::string hash = std::string(64, 'a');
  // Read on every GetCurrent call, so a test can switch it on after the options already point at
  // this object.
  bool fail = false;
  base::Result<auth::CurrentDeviceCredential> GetCurrent(const base::Context&, std::string_view, std::string_view,
                                                         int64_t) const override {
    if (fail) return base::Fail("device credential was not found");
    return auth::CurrentDeviceCredential{hash, "device-pub"};
  }
  base::Status ValidateDeviceSessionProof(std::string_view proof, std::string_view,
                                          const auth::DeviceSessionProofPayload& p) const override {
    // For challenge id "cid" and code "code" the accepted proof is "cid:" followed by
    // DeviceSessionChallengeCodeHash("code"). A match therefore also shows that the handler put
    // the right id and code hash in the payload.
    if (proof != p.challengeId + ":" + p.challengeCodeHash)
      return base::Fail("device session proof signature is invalid");
    return base::Ok();
  }
  // A fixed instant keeps the results independent of the wall clock.
  int64_t CurrentTimeMillis() const override { return 1'700'000'000'000; }
};

TEST(Capabilities, FromMeshAndGroupState) {
  CapabilityInputs in;
  in.hasDatabase = true;
  // Every input except meshRuntimeLive is true here, so each false in the expected document can
  // only come from the missing live runtime.
  in.meshRouting = in.meshForwarding = in.profileProvider = in.groupHome = in.groupInbox = true;
  in.groupV2Runtime = in.groupV2Enabled = in.groupV2DeliveryEnabled = true;
  // No live mesh runtime: everything mesh and group is off.
  EXPECT_EQ(base::EncodeJSON(Capabilities(in)).value(),
            R"({"auth":true,"session":true,"events":true,"db":true,"meshIdentity":false,"meshRouting":false,)"
            R"("meshForwarding":false,"profileProvider":false,"groupV2Home":false,"groupV2Inbox":false})");
  in.meshRuntimeLive = true;
  ServiceCapabilities c = Capabilities(in);
  EXPECT_TRUE(c.MeshIdentity && c.MeshRouting && c.MeshForward && c.Profile && c.GroupV2Home && c.GroupV2Inbox);
  // The delivery flag alone takes away both group capabilities, while plain mesh routing stays on.
  in.groupV2DeliveryEnabled = false;
  c = Capabilities(in);
  EXPECT_TRUE(c.MeshRouting);
  EXPECT_FALSE(c.GroupV2Home || c.GroupV2Inbox);
  // The flag goes back on first, so that the absent runtime is the only reason left for
  // GroupV2Home to be false.
  in.groupV2DeliveryEnabled = true;
  in.groupV2Runtime = false;
  EXPECT_FALSE(Capabilities(in).GroupV2Home);
  in.hasDatabase = false;
  EXPECT_FALSE(Capabilities(in).Database);
}

TEST(PublicHealth, DocumentAndMethod) {
  Request r;
  r.method = "GET";
  r.path = "/healthz";
  CapabilityInputs in;
  in.hasDatabase = true;
  // The empty node id makes the "nodeId" key disappear from the body instead of appearing as an
  // empty string.
  auto resp = HandlePublicHealth(r, HealthValues{"PUB", "", Capabilities(in)});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(resp.body,
            R"({"ok":true,"service":"qelserver","serverPub":"PUB","schemaVersion":13,"capabilities":{"auth":true,)"
            R"("session":true,"events":true,"db":true,"meshIdentity":false,"meshRouting":false,)"
            R"("meshForwarding":false,"profileProvider":false,"groupV2Home":false,"groupV2Inbox":false}})"
            "\n");
  // With a node id the key sits between "serverPub" and "schemaVersion". Only that fragment is
  // searched for, as the rest of the document is compared in full above.
  auto withNode = HandlePublicHealth(r, HealthValues{"PUB", "node-1", {}});
  EXPECT_NE(withNode.body.find(R"("serverPub":"PUB","nodeId":"node-1","schemaVersion":13)"), std::string::npos);
  r.method = "POST";
  EXPECT_EQ(HandlePublicHealth(r, {}).status, 405);
  EXPECT_EQ(HandlePublicHealth(r, {}).body, "{\"error\":\"method_not_allowed\"}\n");
}

TEST(Echo, SecureAndOwnerEcho) {
  Request r = Post("/api/secure/echo", R"({"data":"a <b>"})");
  auto resp = HandleSecureEcho(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"type\":\"ok\",\"message\":\"verified\",\"data\":\"a \\u003cb\\u003e\"}\n");

  struct Case {
    std::string method, path, body;
    int status;
    std::string out;
  };
  // The owner is the segment after "/api/pub/", and segments after "echo" are ignored. The GET
  // case has an empty body too and still gets 405, so the method is checked before the body.
  const Case cases[] = {
      {"POST", "/api/pub/OWNER/echo/more/segments", R"({"data":"x"})", 200,
       R"({"type":"ok","message":"verified","data":"x","owner":"OWNER"})"},
      {"GET", "/api/pub/OWNER/echo", "", 405, R"({"error":"method_not_allowed"})"},
      {"POST", "/api/pub/OWNER/echo", "", 400, R"({"error":"bad_request","message":"empty request body"})"},
      {"POST", "/api/echo", R"({"data":"x"})", 400, R"({"error":"bad_request","message":"missing owner pub in path"})"},
      {"POST", "/api/pub/OWNER/echo", R"({"data":"x","more":1})", 400,
       R"({"error":"bad_request","message":"json: unknown field \"more\""})"},
  };
  for (const auto& c : cases) {
    Request pr = Post(c.path, c.body);
    pr.method = c.method;
    auto got = HandlePubEcho(pr);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.out + "\n") << c.path;
  }
  // The same order holds for the secure echo: an empty body is a 400 under POST but a 405 under
  // PUT.
  Request empty = Post("/api/secure/echo", "");
  EXPECT_EQ(HandleSecureEcho(empty).body, "{\"error\":\"bad_request\",\"message\":\"empty request body\"}\n");
  empty.method = "PUT";
  EXPECT_EQ(HandleSecureEcho(empty).status, 405);
}

TEST(SecureHealth, RefusalsBeforeTheDatabase) {
  Identity id{"P", false, false, {}, {}};
  // The pool is null and the health function is empty. Calling an empty std::function throws, so
  // the 503 below has to be decided before the handler asks for the health values.
  SecureRoutesOptions opts;
  Request r = Post("/api/secure/health", "");
  auto resp = HandleSecureHealth(r, opts);
  EXPECT_EQ(resp.status, 401);
  EXPECT_EQ(resp.body, "{\"error\":\"unauthorized\",\"message\":\"missing_identity\"}\n");
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-store");

  // The unknown field is reported although the pool is null as well, so the body is parsed before
  // the database is looked at.
  Request bad = Post("/api/secure/health", R"({"nonce":"n","x":1})", &id);
  EXPECT_EQ(HandleSecureHealth(bad, opts).body,
            "{\"error\":\"bad_request\",\"message\":\"json: unknown field \\\"x\\\"\"}\n");
  // Unlike the echo routes, an empty body is accepted here and the request gets as far as the
  // database check.
  Request ok = Post("/api/secure/health", "", &id);
  resp = HandleSecureHealth(ok, opts);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "{\"error\":\"service_unavailable\",\"message\":\"db not initialized\"}\n");
  // The 405 goes out without Cache-Control, while the 401 above carries "no-store".
  ok.method = "GET";
  resp = HandleSecureHealth(ok, opts);
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "");
}

TEST(SecureSession, RefusalsBeforeAnySessionIsMade) {
  FakeCredentials creds;
  SecureRoutesOptions none;  // no device credentials (the Group V2 runtime is absent)
  SecureRoutesOptions withCreds;
  // The options only borrow the pointer, so creds has to outlive every call made with withCreds.
  // Neither option set has a session store.
  withCreds.deviceCredentials = &creds;
  const Identity challenged{"P", false, false, {}, {}};
  const Identity bearer{"P", true, false, {}, {}};
  const std::string goodProof = "cid:" + auth::DeviceSessionChallengeCodeHash("code");

  struct Case {
    std::string name;
    const Identity* id;
    const SecureRoutesOptions* opts;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string message;
  };
  // A complete header set that passes every check. Each later refusal case removes or changes one
  // header, or swaps the identity or the options, so the message points to a single cause.
  const std::vector<std::pair<std::string, std::string>> full = {{"X-Qel-Device-Id", "phone-1"},
                                                                 {"X-Qel-Device-Credential-Hash", std::string(64, 'A')},
                                                                 {"X-Qel-Device-Proof", goodProof},
                                                                 {"X-Qel-Challenge-Id", "cid"},
                                                                 {"X-Qel-Code", "code"}};
  auto without = [&](std::string_view name) {
    auto h = full;
    std::erase_if(h, [&](const auto& f) { return f.first == name; });
    return h;
  };
  // Changes a header that is already in the set. A name that is not there leaves the set as it
  // was, and the case would then run with the full headers.
  auto with = [&](std::string_view name, std::string value) {
    auto h = full;
    for (auto& f : h) {
      if (f.first == name) f.second = value;
    }
    return h;
  };
  // A device header without a device id is a malformed request (400), while a device session that
  // cannot be proven is a 401. The bearer case sends the full set and is still refused, because a
  // session identity cannot stand in for a fresh challenge response.
  const Case cases[] = {
      {"no identity", nullptr, &withCreds, {}, 401, "missing_identity"},
      {"proof without device",
       &challenged,
       &withCreds,
       {{"X-Qel-Device-Proof", "p"}},
       400,
       "device session headers require X-Qel-Device-Id"},
      {"hash without device",
       &challenged,
       &withCreds,
       {{"X-Qel-Device-Credential-Hash", "h"}},
       400,
       "device session headers require X-Qel-Device-Id"},
      {"bearer upgrade", &bearer, &withCreds, full, 401, "device session upgrade requires a fresh challenge response"},
      {"no credentials", &challenged, &none, full, 401, "device credential verification is unavailable"},
      {"no proof", &challenged, &withCreds, without("X-Qel-Device-Proof"), 401, "device session proof is incomplete"},
      {"no code", &challenged, &withCreds, without("X-Qel-Code"), 401, "device session proof is incomplete"},
      {"other hash", &challenged, &withCreds, with("X-Qel-Device-Credential-Hash", std::string(64, 'b')), 401,
       "device credential is not current"},
      {"bad proof", &challenged, &withCreds, with("X-Qel-Device-Proof", "cid:other"), 401,
       "device session proof is invalid"},
      // Everything holds, but there is no session store: an internal error.
      {"no store", &challenged, &withCreds, full, 500, ""},
  };
  for (const auto& c : cases) {
    Request r = Post("/api/secure/session", "", c.id);
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    auto resp = HandleSecureSession(r, *c.opts);
    EXPECT_EQ(resp.status, c.status) << c.name;
    // The expected body follows from the status: 500 carries no message, 400 is "bad_request", and
    // whatever remains is taken as 401. A case with another status needs its own branch here.
    std::string want = c.status == 500   ? R"({"error":"internal_error"})"
                       : c.status == 400 ? R"({"error":"bad_request","message":")" + c.message + "\"}"
                                         : R"({"error":"unauthorized","message":")" + c.message + "\"}";
    EXPECT_EQ(resp.body, want + "\n") << c.name;
    EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-store") << c.name;
  }
  // The lookup now fails with its own text, "device credential was not found", but the client gets
  // the same answer as for a hash that does not match. The cause of the failure stays out of the
  // response.
  creds.fail = true;
  Request r = Post("/api/secure/session", "", &challenged);
  for (const auto& [k, v] : full) r.headers.Add(k, v);
  EXPECT_EQ(HandleSecureSession(r, withCreds).body,
            "{\"error\":\"unauthorized\",\"message\":\"device credential is not current\"}\n");
  // Here the 405 does carry "no-store", unlike the one from HandleSecureHealth.
  r.method = "GET";
  auto resp = HandleSecureSession(r, withCreds);
  EXPECT_EQ(resp.status, 405);
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace qel::api
