/*
 * Exercises client operations from signing to the opened answer. The fixture builds one valid
 * operation from fixed identities and kNow; two tables then vary its route or its fields and
 * compare the error text, with an empty text meaning acceptance. The owner's signature covers the
 * payload, so a payload changed after the last Sign call must be signed again before the rule
 * under test can be reached. The last test seals an operation to its target, opens it, answers it
 * and checks that the answer is bound to that one request.
 */
#include "qel/groupv2/membership/client_operation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/groupv2/membership/membership_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace membershiptest;

// Paths in these tests start with this id and carry no leading slash; a row of the route table
// shows a leading slash refused as a bad group id.
const std::string kGroup(kFixedGroupID);

// Keeps the private key string beside the identity, because signing goes through the identity
// while the open functions take the string.
struct KeyPair {
  std::string priv;
  SigningIdentity id;
};
// The keys differ on each call, so nothing built from them can be compared with a golden.
KeyPair NewKeyPair() {
  auto pair = unsea::GenerateRandomPair().value();
  return {pair.priv, SigningIdentity::Create(pair.pub, pair.priv).value()};
}

// The owner signs the operation, the ingress is the server it names for the reply, and home is its
// target.
class ClientOperationTest : public ::testing::Test {
 protected:
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity ingress_ = FixedAdmin();
  SigningIdentity home_ = FixedHome();

  // The payload has to be complete before Sign runs at the end. A test that changes the returned
  // payload must call Sign again, or validation meets an outdated signature.
  ClientOperation Op(std::string path = kGroup + "/sync", std::string method = "GET", std::string body = "") {
    ClientOperation op;
    ClientOperationPayload& p = op.payload;
    p.version = 1;
    p.ownerPub = owner_.ServerPub();
    p.ingressServerPub = ingress_.ServerPub();
    p.target = mesh::dht::RelayLocation{home_.NodeID(), home_.ServerPub(), "https://home.example"};
    // Shows the accepted kinds of character: letters, underscore, digit and hyphen. A full stop is
    // refused in the mutation table.
    p.requestId = "req_1-A";
    p.method = std::move(method);
    p.path = std::move(path);
    p.body = std::move(body);
    p.issuedAt = kNow;
    // A lifetime of 60,000 ms, half of the longest one the mutation table accepts.
    p.expiresAt = kNow + 60'000;
    Sign(op);
    return op;
  }
  // Signs the payload alone. The device proof sits beside the payload, so setting it does not
  // outdate the signature.
  void Sign(ClientOperation& op) { op.signature = owner_.Sign(kClientOperationDomain, op.payload).value(); }
  // Validates as if the time were nowMs, which keeps the result independent of the machine's
  // clock.
  std::string Check(const ClientOperation& op, int64_t nowMs = kNow) {
    return Text(ValidateClientOperation(At(nowMs), op));
  }
};

// The first golden is taken over the payload that Op builds by default, so a changed default
// there, such as the path or the lifetime, moves it.
TEST_F(ClientOperationTest, RequestHashAndResultSigningInputMatchTheirGoldens) {
  // Computed once from the fixed keys and times, and kept.
  EXPECT_EQ(ClientOperationRequestHash(Op().payload).value(),
            "926567086f03d167dd622ec360e6808613b80b94251a273d3a91a0bc8ca22a34");
  // Nothing is decrypted in this test, so the request hash, ciphertext and iv need only be fixed
  // text.
  ClientOperationResultPayload result{
      std::string(64, 'a'), home_.NodeID(), ingress_.ServerPub(), kNow + 60'000,
      unsea::EncryptedMessageWithMeta{"Y2lwaGVy", "aXYtaXYtaXYtaXYt", owner_.ServerPub(), kNow}};
  EXPECT_EQ(unsea::DomainHashHex(kClientOperationResultDomain, result).value(),
            "a1e5a66f8e1e32a8ccf82a83c2a186d647b516001394a0ce0a7db1327ce4da15");
  // Pins the encoded text itself: the order of the keys, no spaces, and the timestamp as a plain
  // number of milliseconds.
  EXPECT_EQ(base::EncodeJSON(result.encrypted).value(),
            R"({"ciphertext":"Y2lwaGVy","iv":"aXYtaXYtaXYtaXYt","sender":")" + owner_.ServerPub() +
                R"(","timestamp":1700000000000})");
}

// Each row is judged twice, by the route function alone and by full validation, and both must give
// the same text. That also shows full validation passing the route's own error on unchanged.
TEST_F(ClientOperationTest, AllowedRoutesAndRefusedPaths) {
  struct Case {
    std::string path;
    std::string method;
    std::string want;
    // Last and with a default, so rows without a body can leave it out. A body counts in the
    // match: GET on sync passes without one and is refused as unsupported with "{}".
    std::string body = "";
  };
  const std::string g = kGroup;
  // Also the answer for device paths that do not have exactly two parts: with a third part, or an
  // escaped slash in the device id, the path is refused with this text and not as unsupported.
  const std::string groupIDError = "groupId must be canonical 32-byte base64url or lowercase hexadecimal";
  // The rows tell three refusals apart: a malformed path, a first part that is no group id, and a
  // well-formed path whose method, tail or body matches no route. Methods are compared with case,
  // so "get" is refused.
  const std::vector<Case> cases = {
      // The fifteen routes an operation may run.
      {"device-credentials/phone", "PUT", ""},
      {g, "PUT", "", "{}"},
      {g + "/acks", "POST", "", "{}"},
      {g + "/joins", "POST", "", "{}"},
      {g + "/control", "POST", "", "{}"},
      {g + "/leave", "PUT", ""},
      {g + "/leave", "POST", ""},
      {g + "/sync?after=3", "GET", ""},
      {g + "/state", "GET", ""},
      {g + "/health", "GET", ""},
      {g + "/members", "GET", ""},
      {g + "/messages", "GET", ""},
      {g + "/relay-lease", "GET", ""},
      {g + "/relay-lease", "PUT", ""},
      {g + "/key-packages?targetPub=a&deviceId=b", "GET", ""},
      {g + "/key-packages", "POST", ""},
      {g + "/welcomes/AAAA", "GET", ""},
      {g + "/welcomes/AAAA/ack", "POST", ""},
      {std::string(64, 'a') + "/state", "GET", ""},
      // Paths that do not parse as a plain request path.
      {g + "/../sync", "GET", "invalid Group operation path"},
      {g + "/%2e%2e/sync", "GET", "invalid Group operation path"},
      {g + "/%2E%2E/sync", "GET", "invalid Group operation path"},
      {g + "/sync#frag", "GET", "invalid Group operation path"},
      {g + "\\sync", "GET", "invalid Group operation path"},
      {g + "/%25", "GET", "invalid Group operation path"},
      {g + "/sync%", "GET", "invalid Group operation path"},
      {g + "/sync%zz", "GET", "invalid Group operation path"},
      {g + "/sy\nnc", "GET", "invalid Group operation path"},
      {g + "/" + std::string(8192, 'a'), "GET", "invalid Group operation path"},
      // Routes and methods outside the table.
      {g + "/sync", "GET", "unsupported Group operation", "{}"},
      {g + "/messages", "POST", "unsupported Group operation", "{}"},
      {g + "/sync", "get", "unsupported Group operation"},
      {g, "DELETE", "unsupported Group operation"},
      {g + "/welcomes/AAAA/nack", "POST", "unsupported Group operation"},
      {g + "/welcomes", "GET", "unsupported Group operation"},
      {g + "/sync/", "GET", "unsupported Group operation"},
      {"device-credentials/phone", "POST", "unsupported Group operation"},
      {"device-credentials/a!b", "PUT", "unsupported Group operation"},
      {"device-credentials/a%2Fb", "PUT", groupIDError},
      {"device-credentials/phone/revocations", "POST", groupIDError},
      {"operations", "POST", groupIDError},
      {"home-identity", "POST", groupIDError},
      {"delivery-route", "PUT", groupIDError},
      {"/" + g + "/sync", "GET", groupIDError},
  };
  for (const Case& c : cases) {
    // Op signs each row's own path, method and body, so a refusal comes from the route and not
    // from the signature.
    ClientOperation op = Op(c.path, c.method, c.body);
    EXPECT_EQ(Text(ClientOperationRoute(op.payload)), c.want) << c.method << " " << c.path;
    EXPECT_EQ(Check(op), c.want) << c.method << " " << c.path;
  }
  // Success also returns the path split at its slashes with the group id first, here four parts,
  // so a caller can pick them by position.
  EXPECT_EQ(ClientOperationRoute(Op(g + "/welcomes/AAAA/ack", "POST").payload).value(),
            (std::vector<std::string>{g, "welcomes", "AAAA", "ack"}));
}

// Each case breaks one rule of an otherwise valid operation, or sits exactly on a limit that must
// still pass.
TEST_F(ClientOperationTest, OperationMutationsAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(ClientOperation&)> mutate;
    std::string want;
    // True signs again after the mutation, so the broken rule is what refuses. False keeps the
    // signature the mutation wrote, for the case that tests the signature itself.
    bool resign = true;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"version 2", [](auto& op) { op.payload.version = 2; }, "invalid Group client operation"},
      {"request id with a full stop", [](auto& op) { op.payload.requestId = "a.b"; }, "invalid Group client operation"},
      {"request id of 129 characters", [](auto& op) { op.payload.requestId = std::string(129, 'r'); },
       "invalid Group client operation"},
      {"issued 30 s ahead",
       [](auto& op) {
         // Exactly 30,000 ms ahead is the last accepted issue time; the next row adds 1 ms and is
         // refused. The expiry is kept later than the issue time.
         op.payload.issuedAt = kNow + 30'000;
         op.payload.expiresAt = kNow + 60'000;
       },
       ""},
      {"issued 30 s and 1 ms ahead", [](auto& op) { op.payload.issuedAt = kNow + 30'001; },
       "invalid Group client operation"},
      {"negative issue time", [](auto& op) { op.payload.issuedAt = -1; }, "invalid Group client operation"},
      {"a lifetime of exactly two minutes",
       [](auto& op) {
         // 60,000 ms before now plus 60,000 ms after it makes 120,000 ms, the longest lifetime
         // accepted.
         op.payload.issuedAt = kNow - 60'000;
         op.payload.expiresAt = kNow + 60'000;
       },
       ""},
      {"a lifetime a millisecond longer",
       [](auto& op) {
         // One millisecond earlier makes the lifetime 120,001 ms, while the expiry still lies
         // ahead of now.
         op.payload.issuedAt = kNow - 60'001;
         op.payload.expiresAt = kNow + 60'000;
       },
       "invalid Group client operation"},
      {"expired at now",
       [](auto& op) {
         // The lifetime is still a positive 1 ms, so the refusal comes from the expiry being equal
         // to now: an operation is valid strictly before expiresAt.
         op.payload.expiresAt = kNow;
         op.payload.issuedAt = kNow - 1;
       },
       "invalid Group client operation"},
      {"body that is not JSON",
       [](auto& op) {
         // The method and path are set to a route that takes a body, so the broken JSON is the
         // fault and not an unexpected body.
         op.payload.method = "PUT";
         op.payload.path = kGroup;
         op.payload.body = "{";
       },
       "invalid Group client operation"},
      {"body of two values",
       [](auto& op) {
         op.payload.method = "PUT";
         op.payload.path = kGroup;
         // Each number is valid JSON alone; the body must hold exactly one value.
         op.payload.body = "1 2";
       },
       "invalid Group client operation"},
      {"body beyond 8 MiB",
       [](auto& op) {
         op.payload.method = "PUT";
         op.payload.path = kGroup;
         // 8,388,607 letters and two quotes make 8,388,609 bytes, one more than 8 MiB. The text is
         // a valid JSON string, so its size is the one thing wrong.
         op.payload.body = "\"" + std::string(8'388'607, 'b') + "\"";
       },
       "invalid Group client operation"},
      {"target node id of another key", [&](auto& op) { op.payload.target.nodeId = owner_.NodeID(); },
       "nodeId does not match serverPub"},
      {"ingress key with a space", [](auto& op) { op.payload.ingressServerPub += " "; },
       "invalid Group operation ingress identity"},
      {"device binding",
       [](auto& op) {
         // Device id, credential hash and proof are accepted together or not at all; the following
         // rows break one of them at a time. The content of the proof is not judged by this
         // validation.
         op.payload.deviceId = "phone";
         op.payload.credentialHash = std::string(64, 'a');
         op.deviceProof = "proof";
       },
       ""},
      {"device without a proof",
       [](auto& op) {
         op.payload.deviceId = "phone";
         op.payload.credentialHash = std::string(64, 'a');
       },
       "invalid device operation binding"},
      {"device with a capital credential hash",
       [](auto& op) {
         op.payload.deviceId = "phone";
         // Capitals are refused and not lowered, since the payload is taken as it was signed.
         op.payload.credentialHash = std::string(64, 'A');
         op.deviceProof = "proof";
       },
       "invalid device operation binding"},
      {"device id with a slash",
       [](auto& op) {
         op.payload.deviceId = "a/b";
         op.payload.credentialHash = std::string(64, 'a');
         op.deviceProof = "proof";
       },
       "invalid device operation binding"},
      {"proof without a device", [](auto& op) { op.deviceProof = "proof"; }, "unexpected device proof"},
      {"credential hash without a device", [](auto& op) { op.payload.credentialHash = std::string(64, 'a'); },
       "unexpected device proof"},
      {"signed by the ingress",
       [&](auto& op) { op.signature = ingress_.Sign(kClientOperationDomain, op.payload).value(); },
       "invalid Group operation user signature", false},
  };
  for (const Case& c : cases) {
    // A fresh operation for each case keeps one mutation from leaking into the next.
    ClientOperation op = Op();
    c.mutate(op);
    if (c.resign) Sign(op);
    EXPECT_EQ(Check(op), c.want) << c.name;
  }
}

// Follows one request and its answer through both directions, with a third key pair that must not
// be able to open or answer it.
TEST_F(ClientOperationTest, SealOpenAndAnswerRoundTrip) {
  KeyPair target = NewKeyPair();
  KeyPair ingress = NewKeyPair();
  KeyPair stranger = NewKeyPair();
  ClientOperation op = Op(kGroup + "/joins", "POST", R"({"version":1})");
  op.payload.target = mesh::dht::RelayLocation{target.id.NodeID(), target.id.ServerPub(), "https://t.example"};
  op.payload.ingressServerPub = ingress.id.ServerPub();
  // Op signed the fixed target and ingress; both have been replaced since, so that signature no
  // longer fits.
  Sign(op);
  // Stops the test here on failure, as the steps below unwrap results that need a valid operation.
  ASSERT_EQ(Check(op), "");

  // The key given to the seal function must be the ingress the owner signed for; another server's
  // key is refused.
  EXPECT_EQ(Text(SealClientOperation(stranger.id.ServerPub(), op)), "Group operation ingress mismatch");
  SealedClientOperation sealed = SealClientOperation(ingress.id.ServerPub(), op).value();
  // These fields can be read without opening the record, so the ingress can route it and later
  // match the answer to it.
  EXPECT_EQ(sealed.requestHash, ClientOperationRequestHash(op.payload).value());
  EXPECT_EQ(sealed.targetNodeId, target.id.NodeID());
  EXPECT_EQ(sealed.targetServerPub, target.id.ServerPub());
  EXPECT_EQ(sealed.replyServerPub, ingress.id.ServerPub());
  EXPECT_EQ(sealed.expiresAt, op.payload.expiresAt);
  // The sealed record travels as JSON and opens only with the target's key.
  SealedClientOperation wire;
  ASSERT_TRUE(unsea::DecodeStrictJSON(base::EncodeJSON(sealed).value(), wire));
  EXPECT_EQ(OpenSealedClientOperation(wire, target.priv).value(), op);
  EXPECT_FALSE(OpenSealedClientOperation(wire, stranger.priv));

  // A refusal by the target is an ordinary response: its status and body travel inside the
  // encrypted result, not as an error of the call.
  const ClientOperationResponse response{409, R"({"code":"group_state_conflict"})"};
  ClientOperationResult result = NewClientOperationResult(target.id, sealed, response).value();
  EXPECT_EQ(Text(ValidateClientOperationResult(result, sealed, At(kNow))), "");
  EXPECT_EQ(OpenClientOperationResult(result, ingress.priv).value(), response);
  // The result is encrypted for the ingress, so even the target that made it cannot open it with
  // its own key.
  EXPECT_FALSE(OpenClientOperationResult(result, target.priv));

  // Every breach of the binding reads the same.
  const std::string refused = "invalid Group operation result signature or binding";
  SealedClientOperation other = sealed;
  // The target signs this result correctly, but for another request hash, so it must not pass as
  // the answer to the original record.
  other.requestHash = std::string(64, 'f');
  EXPECT_EQ(Text(ValidateClientOperationResult(NewClientOperationResult(target.id, other, response).value(), sealed,
                                               At(kNow))),
            refused);
  // Here the request hash is right and the signer is not the target named in the sealed record.
  EXPECT_EQ(Text(ValidateClientOperationResult(NewClientOperationResult(stranger.id, sealed, response).value(), sealed,
                                               At(kNow))),
            refused);
  // An untouched result is refused once the time reaches expiresAt, the same edge as for the
  // operation.
  EXPECT_EQ(Text(ValidateClientOperationResult(result, sealed, At(sealed.expiresAt))), refused);
  ClientOperationResult altered = result;
  // Changing the reply key after signing breaks the signature as well as the match with the sealed
  // record.
  altered.payload.replyServerPub = stranger.id.ServerPub();
  EXPECT_EQ(Text(ValidateClientOperationResult(altered, sealed, At(kNow))), refused);
}

}  // namespace
}  // namespace qel::groupv2
