// Writes the seed corpora under fuzz/corpus/: valid records of every kind,
// signed by the fixture keys and fresh at the targets' fixed time, the
// published JSON canonicalisation and ECDSA vectors, and the edge cases the
// unit tests use. Signatures carry a random nonce, so a run rewrites the
// signed seeds with new bytes; run it (scripts/fuzz --seeds) when a record
// format changes, and commit the result.
//
// usage: fuzz_seedgen CORPUS_DIR VECTORS_DIR

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/group_fixture.hpp"
#include "fuzz/peer_fixture.hpp"
#include "fuzz/targets/json_records.hpp"
#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/groupv2/ingress/group_transit.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"
#include "qel/groupv2/membership/device_session_proof.hpp"
#include "qel/groupv2/membership/welcome.hpp"
#include "qel/groupv2/routes/group_v2_wire.hpp"
#include "qel/mesh/catalog/catalog_cursor.hpp"
#include "qel/mesh/catalog/catalog_merkle.hpp"
#include "qel/mesh/delivery_receipt.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/dht/group_relay_lease.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/discovery/bootstrap.hpp"
#include "qel/mesh/discovery_worker/page_answer.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/identity/identity_server.hpp"
#include "qel/mesh/identity/profile_query.hpp"
#include "qel/mesh/profile_document.hpp"
#include "qel/mesh/sync/catalog_protocol.hpp"
#include "qel/mesh/sync/gossip.hpp"
#include "qel/unsea/unsea.hpp"

namespace fs = std::filesystem;
using namespace qel;

namespace {

fs::path gCorpus;
constexpr int64_t kNow = fuzz::kNowMs;
constexpr int64_t kHour = 3'600'000;

template <class T>
T Must(base::Result<T> r, std::string_view step) {
  if (!r) fuzz::Violation(step, r.error().Text());
  return std::move(*r);
}

template <class T>
std::string Json(const T& v) {
  return Must(base::EncodeJSON(v), "encode");
}

void put(std::string_view target, std::string_view name, std::string_view bytes) {
  fs::path dir = gCorpus / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string With(uint8_t selector, std::string_view body) {
  std::string s(1, static_cast<char>(selector));
  s += body;
  return s;
}

std::string Lines(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) {
    if (!s.empty()) s += '\n';
    s += p;
  }
  return s;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string B64(size_t n, uint8_t fill) { return base::Base64URLEncode(std::string(n, static_cast<char>(fill))); }

const fuzz::FixtureKeys& K0() { return fuzz::FixtureKey(0); }
const fuzz::FixtureKeys& K1() { return fuzz::FixtureKey(1); }

// ---- JSON ----

void JsonSeeds(const fs::path& vectors) {
  for (const auto& entry : fs::directory_iterator(vectors / "jcs" / "input")) {
    std::string text = ReadFile(entry.path());
    std::string name = "jcs-" + entry.path().stem().string();
    put("json_strict", name, text);
    put("json_plain", name, text);
    put("json_canonical", name, text);
  }
  fuzz::Record r;
  r.version = 1;
  r.text = "caf\xc3\xa9 <&> \xe2\x80\xa8";
  r.items = {{"a", -5, 18446744073709551615ULL, true, std::vector<std::string>{"x", ""}}, {"b", 0, 0, false, {}}};
  r.one = fuzz::Inner{"one", 9007199254740991, 1, false, std::vector<std::string>{}};
  r.counts = {{"z", 1}, {"a", -9223372036854775807LL - 1}};
  r.raw = base::RawJSON{"{\"k\":[1,2.5e10,null,true]}"};
  r.ratio = -0.000123;
  r.grid = {{1, 2}, {}, {3}};
  std::string record = Json(r);
  fuzz::Scalars s{{-1, 0, 9223372036854775807LL},
                  {0, 18446744073709551615ULL},
                  {0.1, 1e300, -5e-324},
                  {"\\u0000", "\xf0\x9f\x98\x80"},
                  {true, false}};
  std::string scalars = Json(s);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"record", record},
      {"scalars", scalars},
      {"escapes", R"({"text":"\ud83d\ude00 \u00e9 \" \\ \/ \b\f\n\r\t \ud800","version":1})"},
      {"duplicate-key", R"({"version":1,"version":2})"},
      {"bom", "\xef\xbb\xbf{\"version\":1}"},
      {"invalid-utf8", "{\"text\":\"\xc0\xaf\"}"},
      {"deep", std::string(17, '[') + std::string(17, ']')},
      {"trailing-value", "{\"version\":1} {}"},
      {"trailing-garbage", "{\"version\":1} x"},
      {"numbers", R"({"ints":[-0,1e2,9223372036854775808,-9223372036854775809],"reals":[1E400,-1e-400,0.0]})"},
      {"unknown-member", R"({"version":1,"extra":{"a":[1]}})"},
      {"wrong-type", R"({"version":"1","items":{}})"},
  };
  for (const auto& [name, text] : cases) {
    put("json_strict", name, text);
    put("json_plain", name, text);
    put("json_canonical", name, text);
  }
  for (double v : {0.0, -0.0, 1e21, 1e-7, 5e-324, 0.1, 9007199254740993.0, 1.7976931348623157e308, 123456789.125}) {
    std::string bytes = "N";
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    char name[32];
    std::snprintf(name, sizeof name, "es6-%g", v);
    put("json_canonical", name, bytes);
  }
}

// ---- byte texts and keys ----

void TextSeeds(const fs::path& vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"plain", "aGVsbG8"},
      {"spare-bits", "aGVsbG9"},
      {"padded", "aGVsbG8="},
      {"line-breaks", "aGVs\r\nbG8"},
      {"std-alphabet", "ab+/"},
      {"hex", "00ff10Ab"},
      {"odd-hex", "abc"},
      {"control", std::string("\x01\x7f\xff\n\t", 5)},
      {"key", K0().pub},
  };
  for (const auto& [name, text] : cases) put("base64url", name, text);

  std::string message = "hello, relay";
  auto digest = base::Sha256(message);
  std::string sig = Must(unsea::SignP256SHA256Digest(std::span<const uint8_t>(digest), K0().priv), "sign");
  auto sealed = Must(unsea::EncryptMessageWithMeta("sealed text", K0().pub), "seal");
  put("keys", "valid", Lines({K0().pub, K0().priv, sig, message, sealed.ciphertext, sealed.iv}));
  put("keys", "sealed-by-other", Lines({sealed.sender, K1().priv, sig, message, sealed.ciphertext, sealed.iv}));
  put("keys", "spaced-key", Lines({" " + K0().pub + "\t", K0().priv, sig, message}));
  put("keys", "mismatched-pair", Lines({K1().pub, K0().priv, sig, "caf\xc3\xa9 e\xcc\x81"}));

  // Public ECDSA P-256 vectors: key, signature and message in this system's
  // text forms.
  auto doc = boost::json::parse(ReadFile(vectors / "wycheproof" / "ecdsa_secp256r1_sha256_p1363_test.json"));
  int written = 0;
  for (const auto& group : doc.at("testGroups").as_array()) {
    auto point = Must(base::HexDecode(std::string(group.at("publicKey").at("uncompressed").as_string())), "hex key");
    std::string pub = unsea::internal::PubToJWK(std::span<const uint8_t>(point));
    for (const auto& test : group.at("tests").as_array()) {
      if (written >= 24) break;
      auto msg = Must(base::HexDecode(std::string(test.at("msg").as_string())), "hex msg");
      auto raw = Must(base::HexDecode(std::string(test.at("sig").as_string())), "hex sig");
      std::string name = "wycheproof-" + std::to_string(test.at("tcId").as_int64());
      put("keys", name,
          Lines({pub, "", base::Base64URLEncode(std::span<const uint8_t>(raw)),
                 std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size())}));
      ++written;
    }
    if (written >= 24) break;
  }
}

// ---- mesh records ----

void AdvertisementSeeds(const fuzz::PeerFixture& peers) {
  put("relay_advertisement", "initiator", With(0, Json(peers.initiatorAd)));
  put("relay_advertisement", "responder-resign", With(8, Json(peers.responderAd)));
  mesh::RelayAdvertisementPayload p = peers.initiatorAd;
  p.scope = "local-development";
  p.endpoints = {{"http://127.0.0.1:8980", "", 1}, {"https://[::1]:443/", "https", 2}};
  // A local-development relay publishes no routable capability.
  p.capabilities = {};
  p.capabilities.catalogMode = "full";
  p.capabilities.protocols = {"qel-mesh/1", "qel-group/2"};
  auto local = Must(mesh::NewRelayAdvertisement(K0().identity, p), "local advertisement");
  put("relay_advertisement", "local-development", With(7, Json(local)));
}

mesh::MeshEnvelope Envelope(std::string_view sigAlg, bool preview) {
  mesh::MeshEnvelope e;
  e.version = 1;
  e.kind = "dm";
  e.fromPub = K0().pub;
  e.toPub = K1().pub;
  e.createdAt = kNow - 60'000;
  e.expiresAt = kNow + kHour;
  e.messageId = "msg-1";
  e.payload = {B64(48, 0x5a), B64(12, 0x01), K1().pub, kNow - 60'000, "msg-1", "", std::string(sigAlg)};
  if (preview) e.encryptedPreview = mesh::MeshEncryptedPreview{1, B64(40, 0x33), B64(12, 0x02), K1().pub};
  if (sigAlg == "p256-sha256-ciphertext-v1") {
    e.payload.signature =
        Must(K0().identity.Sign(mesh::kMeshCiphertextDomain, mesh::MeshCiphertextSignatureDocumentOf(e)), "ct sig");
  } else {
    // Only the form is checked under plain p256-sha256: any low-S signature.
    auto digest = base::Sha256(std::string_view("sealed"));
    e.payload.signature = Must(unsea::SignP256SHA256Digest(std::span<const uint8_t>(digest), K0().priv), "payload sig");
  }
  e.envelopeId = Must(mesh::MeshEnvelopeContentRecordHash(e), "envelope id");
  e.senderSignature =
      Must(K0().identity.Sign(mesh::kMeshEnvelopeDomain, mesh::MeshEnvelopeSigningProjectionOf(e)), "sender sig");
  e.transit = {K1().identity.NodeID(), 7, 4, 3, {std::string(64, 'a')}};
  return e;
}

void EnvelopeSeeds() {
  auto a = Envelope("p256-sha256-ciphertext-v1", false);
  auto b = Envelope("p256-sha256", true);
  put("envelope", "ciphertext-signed", With(0, Json(a)));
  put("envelope", "preview-fixup", With(2 | (8 << 2), Json(b)));
  const mesh::MeshEnvelopeContent& content = a;
  put("envelope", "content", With(1, Json(content)));

  mesh::DestinationDeliveryRequest req;
  req.envelope = a;
  req.identity = {a.envelopeId, "dm", K0().identity.NodeID()};
  req.payloadHash = a.envelopeId;
  req.expiresAt = mesh::FromUnixMilli(a.expiresAt);
  auto receipt = Must(mesh::NewDeliveryReceipt(K0().identity, std::string(64, 'e'), req, fuzz::Now()), "receipt");
  put("delivery_receipt", "valid", With(0, Json(receipt)));
  put("delivery_receipt", "resign", With(1, Must(mesh::EncodeDeliveryReceipt(receipt), "receipt encode")));
}

mesh::ProfileDocument Profile() {
  mesh::ProfileDocument d;
  d.version = 1;
  d.ownerPub = K0().pub;
  d.encryptionPub = K1().pub;
  d.name = "Ada \xf0\x9f\x98\x80";
  d.link = "https://example.com/ada";
  d.avatar = "data:image/png;base64,AAAA";
  d.updatedAt = kNow - 1000;
  const mesh::ProfileDocumentPayload& payload = d;
  d.signature = Must(K0().identity.Sign(mesh::kProfileDocumentDomain, payload), "profile sig");
  return d;
}

void ProfileSeeds() {
  mesh::ProfileDocument d = Profile();
  std::string cid = Must(mesh::ProfileDocumentCID(d), "profile cid");
  put("profile_document", "valid", With(0, cid + "\n" + Json(d)));
  put("profile_document", "spaced-cid", With(0, " " + cid + " \n" + Json(d)));
  put("profile_document", "resign", With(1, "\n" + Json(d)));
}

void RouteSeeds() {
  mesh::dht::UserRelayRouteRecord r;
  r.version = 1;
  r.ownerPub = K0().pub;
  r.routeEpoch = 3;
  r.mailboxes = std::vector<mesh::dht::UserRelayMailbox>{
      {K1().identity.NodeID(), K1().pub, "https://responder.example", 10, kNow + kHour}};
  r.profileCid = std::string(64, 'c');
  r.issuedAt = kNow - 1000;
  r.expiresAt = kNow + kHour;
  r.signature =
      Must(K0().identity.Sign(mesh::dht::kUserRelayRouteDomain, mesh::dht::userRelayRoutePayload(r)), "route");
  put("user_relay_route", "valid", With(0, Json(r)));
  r.mailboxes = std::vector<mesh::dht::UserRelayMailbox>{};
  r.profileCid.clear();
  put("user_relay_route", "empty-resign", With(8, Json(r)));
  r.mailboxes.reset();
  put("user_relay_route", "null-mailboxes", With(8, Json(r)));
}

void DhtSeeds(const fuzz::PeerFixture& peers) {
  namespace dht = mesh::dht;
  auto ctx = base::Context::Background();
  dht::RouteValidationOptions options;
  options.now = fuzz::Now();
  options.endpointPolicy = fuzz::Policy();

  // A user route and its envelope.
  dht::UserRelayRouteRecord route =
      dht::dhttest::Route(K0().identity, 4, {dht::dhttest::Mailbox(K1().identity, "responder.example", kNow + kHour)});
  dht::dhttest::Sign(route, K0().identity);
  auto userRecord = Must(dht::PrepareUserRelayRoute(ctx, route, options), "user route record");
  put("dht_record", "user-route-record", With(0, Json(userRecord)));
  put("dht_record", "user-route", With(1, Json(route)));

  // A group delivery route.
  dht::GroupDeliveryRouteRecord delivery;
  delivery.version = 1;
  delivery.ownerPub = K0().pub;
  delivery.routeEpoch = 2;
  delivery.inboxes =
      std::vector<dht::UserRelayMailbox>{dht::dhttest::Mailbox(K1().identity, "responder.example", kNow + kHour)};
  delivery.issuedAt = kNow - 1000;
  delivery.expiresAt = kNow + kHour;
  delivery.signature = Must(
      K0().identity.Sign(dht::kGroupDeliveryRouteDomain, static_cast<const dht::GroupDeliveryRoutePayload&>(delivery)),
      "delivery route sig");
  put("dht_record", "delivery-route", With(2, Json(delivery)));
  put("dht_record", "delivery-route-record",
      With(0, Json(Must(dht::PrepareGroupDeliveryRoute(ctx, delivery, options), "delivery route record"))));

  // A group relay set, its lease state, and both in one envelope.
  std::string group(64, 'b');
  auto set = dht::dhttest::RelaySet(K0().identity, group, 3, K1().identity,
                                    {dht::dhttest::Location(K0().identity, "replica.example.com")});
  put("dht_record", "relay-set", With(3, Json(set)));
  put("dht_record", "relay-set-record",
      With(0, Json(Must(dht::PrepareGroupRelaySetWithLeaseState(ctx, std::nullopt, K0().pub, set, options),
                        "relay set record"))));
  auto credential = dht::dhttest::Credential(K0().identity, set, kNow - 1000, kNow + 2 * kHour);
  auto renewal =
      Must(dht::NewGroupRelayRenewal(K1().identity, fuzz::Now(), set, credential, kNow + kHour + 1000), "renewal");
  auto revoked = dht::dhttest::Credential(K0().identity, set, kNow - 2000, kNow + 3 * kHour);
  auto revocation = dht::dhttest::Revocation(K0().identity, revoked, kNow - 500);
  auto state =
      Must(dht::NewGroupRelayLeaseState({{credential, renewal, std::nullopt}, {revoked, std::nullopt, revocation}}),
           "lease state");
  put("dht_record", "lease-state", With(4, Json(set) + "\n" + Json(state)));
  auto leased = Must(dht::PrepareGroupRelaySetWithLeaseState(ctx, state, K0().pub, set, options), "leased set record");
  put("dht_record", "leased-set-record", With(0, Json(leased)));

  // The peer protocol.
  dht::DHTFindNodeRequestV1 findNode{1, userRecord.key, 8};
  dht::DHTFindRecordRequestV1 findRecord{1, std::string(dht::kUserRelayRouteRecordType), userRecord.key, 8, 4};
  dht::DHTStoreRecordRequestV1 store{1, leased};
  put("dht_peer_protocol", "find-node-request", With(0, Json(findNode)));
  put("dht_peer_protocol", "find-record-request", With(1, Json(findRecord)));
  put("dht_peer_protocol", "store-request", With(2, Json(store)));
  std::vector<dht::DHTPeerCandidate> candidates = {{peers.initiatorAd}, {peers.responderAd}};
  put("dht_peer_protocol", "find-node-answer",
      With(3, Json(findNode) + "\n" + Json(dht::NewDHTFindNodeResponseV1(candidates))));
  put("dht_peer_protocol", "find-record-answer",
      With(4, Json(findRecord) + "\n" + Json(dht::NewDHTFindRecordResponseV1(candidates, {userRecord}, false))));
  dht::DHTStoreAck ack{K1().identity.NodeID(),
                       leased.recordType,
                       leased.key,
                       leased.valueHash,
                       leased.version,
                       leased.groupRelayLeaseStateHash,
                       true};
  put("dht_peer_protocol", "store-answer", With(5, Json(store) + "\n" + Json(dht::NewDHTStoreRecordResponseV1(ack))));
}

void PeerSeeds(const fuzz::PeerFixture& peers) {
  put("peer_handshake", "challenge-request", With(0, Json(peers.challengeRequest)));
  put("peer_handshake", "session-request", With(1, Json(peers.sessionRequest)));
  put("peer_handshake", "challenge", With(2, Json(peers.challenge)));
  put("peer_handshake", "grant", With(3, Json(peers.grant)));
  put("peer_handshake", "challenge-request-resign", With(4, Json(peers.challengeRequest)));
  put("peer_handshake", "grant-resign", With(7, Json(peers.grant)));

  std::string body = R"({"version":1})";
  std::string target = "/api/mesh/v1/dht/find-node";
  auto creds = Must(mesh::NewMeshRequestCredentials(K0().identity, peers.grant, "POST", target, body, fuzz::Now(),
                                                    mesh::peertest::Random(9), "req-1"),
                    "credentials");
  std::string fields = Lines({"Bearer " + creds.sessionToken, std::to_string(creds.timestamp), creds.sessionID,
                              creds.nonce, creds.requestID, creds.signature, "POST", target, "", body});
  put("peer_request_headers", "valid", With(0, fields));
  put("peer_request_headers", "resign-query",
      With(1, Lines({"Bearer " + creds.sessionToken, std::to_string(creds.timestamp), creds.sessionID, creds.nonce,
                     creds.requestID, creds.signature, "GET", "/api/mesh/v1/catalog/a%20b", "x=1&y", ""})));
  put("peer_request_headers", "missing-bearer", With(0, Lines({"Basic abc", "12x", "", "", "", "", "POST", "/"})));
}

void CatalogSeeds(const fuzz::PeerFixture& peers) {
  using namespace mesh::sync;
  const std::string instance = "0123456789abcdef0123456789abcdef";
  std::vector<mesh::CatalogInventoryEntry> entries;
  for (const auto* ad : {&peers.initiatorAd, &peers.responderAd}) {
    entries.push_back(Must(mesh::CatalogInventoryEntryFromAdvertisement(*ad), "entry"));
  }
  auto tree = Must(mesh::CatalogMerkleTree::Create(entries, 2), "tree");
  auto summary = Must(mesh::NewCatalogSyncSummary(instance, 5, tree), "summary");
  CatalogSummaryResponseV1 sr{1, "catalog_summary", kNow, summary};
  std::string summaryLine = Json(sr);
  mesh::CatalogSnapshotRef ref{instance, 5};

  put("catalog_sync", "summary-request", With(0, Json(CatalogSummaryRequestV1{1})));
  put("catalog_sync", "prefixes-request", With(1, Json(CatalogPrefixesRequestV1{1, kNow, ref, "0"})));
  put("catalog_sync", "inventory-request",
      With(2, Json(CatalogInventoryRequestV1{1, kNow, ref, "01", entries[0].nodeId, 50})));
  std::vector<mesh::CatalogRecordRequest> requests = {{entries[0], "missing"}, {entries[1], "newer"}};
  put("catalog_sync", "advertisements-request", With(3, Json(CatalogAdvertisementsRequestV1{1, kNow, ref, requests})));
  put("catalog_sync", "summary-response", With(4, summaryLine));
  auto set = Must(mesh::NewCatalogPrefixSummarySet(instance, 5, tree, ""), "prefix set");
  put("catalog_sync", "prefixes-response",
      With(5, summaryLine + "\n" + Json(CatalogPrefixesResponseV1{1, "catalog_prefixes", set})));
  std::string leaf = Must(mesh::CatalogNodePrefix(entries[0].nodeId, 2), "leaf");
  auto inv = Must(NewCatalogInventorySet(instance, 5, tree, leaf, 0), "inventory");
  mesh::CatalogSyncInventoryPage page{inv.snapshot, inv.summary, inv.entries, "", false};
  put("catalog_sync", "inventory-response",
      With(6,
           summaryLine + "\n" + Json(CatalogInventoryResponseV1{1, "catalog_inventory", InventoryPageToWire(page)})));
  put("catalog_sync", "advertisements-response",
      With(7, Json(CatalogAdvertisementsResponseV1{1, "catalog_advertisements", {ref, {peers.initiatorAd}}})));
  put("catalog_sync", "page-request", With(8, Json(CatalogPageRequest{1, ref, kNow, 3, entries[0].nodeId})));
  put("catalog_sync", "page-response",
      With(9, Json(CatalogPageResponse{1, "catalog_page", ref, kNow, {peers.responderAd}, entries[1].nodeId, true})));
  put("catalog_sync", "texts", With(10, Lines({entries[0].nodeId, "0110", entries[0].recordHash})));

  // Gossip.
  std::string seed = Must(EncodeGossipRoundSeed(std::vector<uint8_t>(kGossipSeedBytes, 3)), "seed");
  GossipExchangeRequestV1 ex{1, seed, 16, entries};
  put("gossip", "exchange-request", With(0, Json(ex)));
  put("gossip", "exchange-response",
      With(1, Json(ex) + "\n" + Json(GossipExchangeResponseV1{1, "catalog_gossip_exchange", entries})));
  GossipAdvertisementsRequestV1 pull{1, requests};
  put("gossip", "advertisements-request", With(2, Json(pull)));
  put("gossip", "advertisements-response",
      With(3, Json(pull) + "\n" +
                  Json(GossipAdvertisementsResponseV1{
                      1, "catalog_gossip_advertisements", {peers.initiatorAd, peers.responderAd}})));
  put("gossip", "texts", With(4, Lines({seed, entries[0].nodeId})));

  // Cursors.
  auto codec = Must(mesh::CatalogCursorCodec::Create(K0().identity.NodeID(), instance,
                                                     base::AsBytes("fuzz cursor secret, not a real one"),
                                                     std::chrono::minutes(10), std::chrono::hours(24 * 30)),
                    "codec");
  std::string pageToken = Must(codec.EncodePage({"delta", 9, 4, kNow - 1000, entries[1].nodeId}), "page token");
  std::string versionToken = Must(codec.EncodeVersion(9, fuzz::Now() - std::chrono::seconds(5)), "version token");
  put("catalog_cursor", "page-token", With(0, pageToken));
  put("catalog_cursor", "version-token", With(0, " " + versionToken + "\n"));
  put("catalog_cursor", "padded", With(0, pageToken + "="));
  auto payloadOf = [](const std::string& token) {
    auto bytes = Must(base::Base64URLDecode(token.substr(0, token.find('.'))), "payload");
    return std::string(bytes.begin(), bytes.end());
  };
  put("catalog_cursor", "page-payload", With(1, payloadOf(pageToken)));
  put("catalog_cursor", "version-payload", With(1, payloadOf(versionToken)));

  // Bootstrap documents.
  mesh::discovery::bootstrapWireDocument doc;
  doc.version = 1;
  doc.generatedAt = kNow - 1000;
  doc.expiresAt = kNow + kHour;
  doc.relays = {base::RawJSON{Json(peers.initiatorAd)}, base::RawJSON{Json(peers.responderAd)}};
  put("bootstrap", "two-relays", With(0, Json(doc)));
  doc.relays.clear();
  put("bootstrap", "empty-local", With(8, Json(doc)));
}

// A provider's catalog pages and legacy listing as the crawl reads them:
// the first line is the crawl's request (or the cursor it sent).
void DiscoveryPageSeeds(const fuzz::PeerFixture& peers) {
  using namespace mesh::discovery;
  std::vector<mesh::RelayAdvertisement> ads = {peers.initiatorAd, peers.responderAd};
  std::sort(ads.begin(), ads.end(), [](const auto& a, const auto& b) { return a.nodeId < b.nodeId; });
  const mesh::CatalogSnapshotRef ref{"0123456789abcdef0123456789abcdef", 7};
  const std::string target = "discovery_page";

  DiscoveryPageRequest first{1};
  mesh::sync::CatalogPageResponse page{1, "catalog_page", ref, kNow - 5, {ads[0]}, ads[0].nodeId, true};
  put(target, "snapshot-first", With(0, Json(first) + "\n" + Json(page)));
  put(target, "snapshot-first-resign", With(16, Json(first) + "\n" + Json(page)));

  DiscoveryPageRequest pinned{1, ref, kNow - 5, 0, ads[0].nodeId};
  page.items = {ads[1]};
  page.hasMore = false;
  page.nextAfter.clear();
  put(target, "snapshot-last", With(0, Json(pinned) + "\n" + Json(page)));

  DiscoveryPageRequest delta{1, mesh::CatalogSnapshotRef{ref.instanceId, 0}, 0, 7, ""};
  page.snapshot.generation = 9;
  page.items = ads;
  put(target, "delta", With(2, Json(delta) + "\n" + Json(page)));
  page.items = {ads[1], ads[0]};
  put(target, "delta-unordered", With(0, Json(delta) + "\n" + Json(page)));

  discoveryURLPage legacy{"ok", std::vector<discoveryURLItem>{}, "next page+1", true, false};
  legacy.items->push_back({ads[0].nodeId, std::vector<std::string>{"https://relay.example.com:8443"}, 1});
  put(target, "legacy-first", With(1, "\n" + Json(legacy)));
  legacy.items = std::vector<discoveryURLItem>{
      {ads[0].nodeId, std::vector<std::string>{"https://l1.example.com", "https://l2.example.com"}, 4},
      {ads[1].nodeId, std::nullopt, 1}};
  legacy.hasMore = false;
  legacy.nextCursor.clear();
  put(target, "legacy-last", With(1, "next page+1\n" + Json(legacy)));
  put(target, "legacy-reset",
      With(1, std::string("next page+1\n") + R"({"type":"ok","snapshotResetRequired":true,"extra":[]})"));
}

// A relay URL from a client or the status page, and the identity answer of
// the relay behind it.
void IdentitySeeds() {
  mesh::RelayAdvertisementPayload p;
  p.scope = "public";
  p.endpoints = {{"https://relay.example", "", 10}};
  p.capabilities.clientMailbox = true;
  p.capabilities.meshRouting = true;
  p.capabilities.profileProvider = true;
  p.capabilities.catalogMode = "full";
  p.capabilities.protocols = {"qel-mesh/1"};
  p.seq = 4;
  p.issuedAt = kNow - 60'000;
  p.expiresAt = kNow + 24 * kHour;
  const std::string ad = Json(Must(mesh::NewRelayAdvertisement(K1().identity, p), "identity advertisement"));
  const std::string url = "https://relay.example";
  const std::string request = R"({"version":1,"relayUrl":")" + url + R"("})";
  const std::string probe =
      R"({"version":1,"relayUrl":")" + url + R"(","expectedNodeId":")" + K1().identity.NodeID() + R"("})";
  const std::string_view js = "application/json";
  put("relay_identity", "discover", With(0, Lines({url, "", js, "", ad})));
  put("relay_identity", "discover-charset-resign",
      With(32, Lines({url + "/", "", "Application/JSON; charset=\"utf-8\"", "identity", ad})));
  put("relay_identity", "status-import", With(1 << 3, Lines({request, js, js, "", ad})));
  put("relay_identity", "status-probe", With(2 << 3, Lines({probe, "application/json; charset=utf-8", js, "", ad})));
  put("relay_identity", "relay-hint", With(3 << 3, Lines({request, js, js, "", ad})));
  put("relay_identity", "relay-hint-unavailable", With((3 << 3) | 64, Lines({request, js, js, "", "{}"})));
}

// Error answers of another relay to a relay call.
void AnswerSeeds() {
  auto answer = [](int status, std::initializer_list<std::string_view> fields) {
    std::string s{static_cast<char>(status & 0xff), static_cast<char>(status >> 8)};
    return s + Lines(fields);
  };
  const std::string_view problem = R"({"code":"target_unavailable","message":"busy","retryAfterMs":5000})";
  put("relay_answer", "problem-seconds", answer(503, {"120", "application/problem+json", "", problem}));
  put("relay_answer", "imf-date", answer(429, {"Tue, 14 Nov 2023 23:00:00 GMT", "application/json", "", problem}));
  put("relay_answer", "rfc850-nested-problem",
      answer(409, {"Tuesday, 14-Nov-23 23:00:00 GMT", "application/json; charset=utf-8", "",
                   R"({"problem":{"code":"route_stale","message":"stale"},"other":1})"}));
  put("relay_answer", "asctime-no-store", answer(302, {"Tue Nov 14 23:00:00 2023", "", "private, no-store", ""}));
  put("relay_answer", "not-found", answer(404, {}));
}

// Profile queries of the origin (key 0) for a mailbox relay (key 1), as
// sent and after one hop.
void ProfileQuerySeeds() {
  mesh::dht::UserRelayMailbox target{K1().identity.NodeID(), K1().pub, "https://responder.example", 10, kNow + kHour};
  auto q = Must(mesh::identity::NewProfileQuery(K0().identity, K0().pub, 4, target, std::string(64, 'c'),
                                                fuzz::Now() - std::chrono::seconds(1)),
                "profile query");
  put("profile_query", "fresh", With(8, Json(q)));
  auto hop = Must(mesh::identity::AdvanceProfileQuery(K0().identity.NodeID(), q), "profile query hop");
  put("profile_query", "one-hop", With(8, Json(hop)));
  hop.remainingHops = 9;
  put("profile_query", "budget-resign", With(64 | 8, Json(hop)));
}

// A mailbox relay (key 1) receiving for a user (key 0): the user's route
// naming it at that epoch, as a DHT record.
mesh::dht::DHTRecord MailboxRoute(uint64_t epoch, std::string profileCid = {}) {
  namespace dht = mesh::dht;
  dht::UserRelayRouteRecord route = dht::dhttest::Route(
      K0().identity, epoch, {dht::dhttest::Mailbox(K1().identity, "responder.example", kNow + kHour)});
  route.profileCid = std::move(profileCid);
  dht::dhttest::Sign(route, K0().identity);
  dht::RouteValidationOptions options;
  options.now = fuzz::Now();
  options.endpointPolicy = fuzz::Policy();
  return Must(dht::PrepareUserRelayRoute(base::Context::Background(), route, options), "mailbox route record");
}

void DeliverySeeds() {
  auto dm = Envelope("p256-sha256-ciphertext-v1", false);
  put("mailbox_delivery", "dm", With(0, Json(dm)));
  put("mailbox_delivery", "dm-preview-resign", With(1, Json(Envelope("p256-sha256", true))));
  for (std::string_view kind : {"friend_request", "friend_receipt", "friend_reject", "friend_cancel"}) {
    auto e = Envelope("p256-sha256-ciphertext-v1", false);
    e.kind = std::string(kind);
    fuzz::ResignEnvelope(e);
    put("mailbox_delivery", std::string(kind), With(0, Json(e)));
  }
  const std::string item = R"({"kind":"friend_request","fromPub":")" + K1().pub +
                           R"(","messageId":"msg-1","envelopeId":")" + std::string(64, 'e') + R"("})";
  const std::string other = R"({"kind":"friend_cancel","fromPub":")" + K1().pub +
                            R"(","messageId":"msg-0","envelopeId":")" + std::string(64, 'f') + R"("})";
  put("mailbox_delivery", "ack", With(2, R"({"items":[)" + item + "," + other + "," + item + "]}"));

  // The route authorises key 1 at epoch 7, the envelope's.
  auto e = Envelope("p256-sha256-ciphertext-v1", false);
  e.toPub = K0().pub;
  const std::string current = Json(MailboxRoute(7));
  put("mailbox_route", "current", With(0, Lines({current, "", Json(e)})));
  put("mailbox_route", "current-resign", With(1, Lines({current, "", Json(e)})));
  put("mailbox_route", "refreshed", With(2, Lines({Json(MailboxRoute(6)), current, Json(e)})));
  put("mailbox_route", "conflict-refreshed", With(2 | 4, Lines({current, current, Json(e)})));
  put("mailbox_route", "unresolved", With(2, "\n\n" + Json(e)));
}

// A user (key 0) publishing at and resolved through a mailbox relay (key 1).
void UserIdentitySeeds() {
  namespace dht = mesh::dht;
  namespace identity = mesh::identity;
  mesh::ProfileDocument d = Profile();
  const std::string cid = Must(mesh::ProfileDocumentCID(d), "profile cid");
  const dht::DHTRecord stored = MailboxRoute(5, cid);
  dht::UserRelayRouteRecord route;
  if (!fuzz::DecodeStrict(MailboxRoute(6, cid).payload.text, route)) fuzz::Violation("route decode");
  const std::string publication = Json(identity::meshIdentityPublishRequestV1{1, d, route});
  put("identity", "publish", With(0, publication));
  put("identity", "publish-over-stored", With(0, Lines({publication, Json(stored)})));
  put("identity", "publish-resign", With(4, Lines({publication, Json(stored)})));
  const std::string answer = Json(identity::ProfileReadResponse{1, cid, d});
  put("identity", "provider-answer", With(1, Lines({cid, answer})));
  put("identity", "provider-answer-resign", With(5, "\n" + answer));
  put("identity", "stored-route", With(2, Json(stored)));
  put("identity", "stored-route-resign", With(6, Json(stored)));
  put("identity", "texts",
      With(3, Lines({std::string(identity::kProfileByCIDRoute) + cid,
                     R"({"version":1,"ownerPubs":[")" + K0().pub + R"(",")" + K1().pub + R"("]})"})));
}

void UrlSeeds() {
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0, "https://relay.example.com"},
      {0, "https://Relay.Example.COM:443/"},
      {1, "http://relay.example.com:8080"},
      {0, "https://93.184.216.34:8443"},
      {2, "https://10.0.0.1"},
      {4, "https://127.0.0.1:8980"},
      {7, "http://[::1]:8980/"},
      {0, "https://[2001:db8::1]"},
      {0, "https://[fe80::1%25eth0]"},
      {0, "https://user:pass@relay.example.com"},
      {0, "https://relay.example.com/path?q=1#f"},
      {0, "https://xn--nxasmq6b.example"},
      {0, "ftp://relay.example.com"},
      {7, "http://localhost"},
      {0, "::ffff:192.0.2.1"},
      {0, "192.168.001.1"},
  };
  int i = 0;
  for (const auto& [flags, url] : cases) put("endpoint_url", "case-" + std::to_string(i++), With(flags, url));
}

// ---- Group V2 ----
// Fixture key 0 is the owner, the user and the relay that starts a
// transit; fixture key 1 is the owner's device, the Home and the Inbox.

namespace gv2 = groupv2;

constexpr int64_t kMinuteMs = 60'000;
constexpr uint8_t kResign = 0x80;

struct GroupRecords {
  gv2::GroupDescriptor descriptor;
  gv2::GroupControlRecord memberAdd;
  std::string commit;
  gv2::GroupControlRecord roleSet;
  gv2::GroupControlRecord close;
  gv2::GroupLeaveRequest leave;
  gv2::DeviceCredentialRecord credential;
  std::string credentialHash;
  gv2::DeviceCredentialRevocationRecord revocation;
  gv2::GroupKeyPackageRecord keyPackage;
  gv2::GroupWelcomeEnvelope welcome;
  gv2::GroupApplicationEnvelope application;
  gv2::GroupDeliveryBatch batch;
  std::string batchId;
  gv2::SealedGroupDeliveryBatch sealed;
  gv2::GroupDeliverySettlement settlement;
  mesh::dht::GroupRelaySetRecord relaySet;
};

GroupRecords groupRecords() {
  using namespace gv2;
  const auto& owner = K0().identity;
  const auto& device = K1().identity;
  GroupRecords g;

  auto& d = g.descriptor;
  d.version = 2;
  d.groupId = std::string(fuzz::kGroupID);
  d.ownerPub = owner.ServerPub();
  d.adminPubs = std::vector<std::string>{};
  d.mlsCipherSuite = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
  d.relaySet.relayEpoch = 1;
  d.relaySet.primaryNodeId = device.NodeID();
  d.relaySet.replicaNodeIds = std::vector<std::string>{};
  d.stateHeadHash = std::string(kGenesisStateHeadHash);
  d.createdAt = kNow - kMinuteMs;
  d.signatures = {{owner.ServerPub(),
                   Must(owner.Sign(kGroupDescriptorDomain, static_cast<const GroupDescriptorPayload&>(d)), "desc")}};
  const std::string descriptorHash = Must(GroupDescriptorHash(d), "descriptor hash");

  auto control = [&](uint64_t seq, std::string action) {
    GroupControlRecord r;
    r.version = 1;
    r.groupId = std::string(fuzz::kGroupID);
    r.controlSeq = seq;
    r.previousHash = std::string(kGenesisStateHeadHash);
    r.action = std::move(action);
    r.actorPub = owner.ServerPub();
    r.createdAt = kNow - kMinuteMs;
    return r;
  };
  auto signControl = [&](GroupControlRecord& r) {
    r.signature = Must(owner.Sign(kGroupControlRecordDomain, static_cast<const GroupControlPayload&>(r)), "control");
  };
  g.commit = "mls-commit:add";
  g.memberAdd = control(1, "member_add");
  g.memberAdd.targetUserPub = device.ServerPub();
  g.memberAdd.targetDeviceIds = std::vector<std::string>{"phone"};
  g.memberAdd.mlsCommitHash = base::Sha256Hex(g.commit);
  g.memberAdd.resultingMlsEpoch = 1;
  signControl(g.memberAdd);
  g.roleSet = control(2, "role_set");
  g.roleSet.targetUserPub = device.ServerPub();
  g.roleSet.targetRole = "admin";
  signControl(g.roleSet);
  g.close = control(3, "group_close");
  signControl(g.close);

  g.leave.version = 1;
  g.leave.groupId = std::string(fuzz::kGroupID);
  g.leave.userPub = owner.ServerPub();
  g.leave.joinedControlSeq = 1;
  g.leave.createdAt = kNow - kMinuteMs;
  g.leave.signature = Must(owner.Sign(kGroupLeaveRequestDomain, static_cast<const GroupLeavePayload&>(g.leave)), "lv");

  auto& c = g.credential;
  c.version = 1;
  c.ownerPub = owner.ServerPub();
  c.deviceId = "phone";
  c.credentialEpoch = 1;
  c.deviceSigningPub = device.ServerPub();
  c.mlsCredentialHash = base::Sha256Hex("mls-credential");
  c.issuedAt = kNow - kHour;
  c.expiresAt = kNow + 24 * kHour;
  c.signature = Must(owner.Sign(kDeviceCredentialDomain, static_cast<const DeviceCredentialPayload&>(c)), "cred");
  g.credentialHash = Must(DeviceCredentialRecordHash(c), "credential hash");

  auto& rv = g.revocation;
  rv.version = 1;
  rv.ownerPub = owner.ServerPub();
  rv.deviceId = c.deviceId;
  rv.credentialEpoch = 1;
  rv.credentialRecordHash = g.credentialHash;
  rv.revokedAt = kNow - kMinuteMs;
  rv.signature = Must(
      owner.Sign(kDeviceCredentialRevocationDomain, static_cast<const DeviceCredentialRevocationPayload&>(rv)), "rev");

  const std::string kpBytes = "kp:phone";
  auto& kp = g.keyPackage;
  kp.version = 1;
  kp.ownerPub = owner.ServerPub();
  kp.deviceId = "phone";
  kp.deviceCredentialHash = g.credentialHash;
  kp.keyPackageRef = B64(16, 0x42);
  kp.keyPackage = base::Base64URLEncode(kpBytes);
  kp.keyPackageHash = base::Sha256Hex(kpBytes);
  kp.issuedAt = kNow - kMinuteMs;
  kp.expiresAt = kNow + 24 * kHour;
  kp.signature = Must(owner.Sign(kGroupKeyPackageDomain, static_cast<const GroupKeyPackagePayload&>(kp)), "kp");

  const std::string welcomeBytes = "welcome:phone";
  const std::string addHash = Must(GroupControlRecordHash(g.memberAdd), "control hash");
  auto& w = g.welcome;
  w.version = 1;
  w.groupId = std::string(fuzz::kGroupID);
  w.recipientPub = device.ServerPub();
  w.recipientDeviceId = "phone";
  w.keyPackageRef = kp.keyPackageRef;
  w.controlRecordHash = addHash;
  w.mlsEpoch = 1;
  w.stateHeadHash = addHash;
  w.welcome = base::Base64URLEncode(welcomeBytes);
  w.welcomeHash = base::Sha256Hex(welcomeBytes);
  w.createdAt = kNow - kMinuteMs;
  w.expiresAt = kNow + 24 * kHour;

  const std::string mls = "mls-application-message";
  auto& e = g.application;
  e.version = 2;
  e.groupId = std::string(fuzz::kGroupID);
  e.messageId = "m-1";
  e.senderPub = owner.ServerPub();
  e.senderDeviceId = "phone";
  e.mlsEpoch = 3;
  e.stateHeadHash = base::Sha256Hex("state-head");
  e.contentType = "application/mls";
  e.ciphertext = base::Base64URLEncode(mls);
  e.ciphertextHash = base::Sha256Hex(mls);
  e.createdAt = kNow - kMinuteMs;
  e.expiresAt = kNow + 24 * kHour;
  e.senderSignature =
      Must(device.Sign(kGroupApplicationEnvelopeDomain, static_cast<const GroupApplicationPayload&>(e)), "app");

  // The Home (fixture key 0) sends to the Inbox of fixture key 1.
  GroupDeliveryBatchPayload bp;
  bp.groupId = e.groupId;
  bp.groupSeq = 7;
  bp.controlSeq = 4;
  bp.messageId = e.messageId;
  bp.targetInboxNodeId = device.NodeID();
  GroupDeliveryRecipient recipient;
  recipient.recipientToken = B64(16, 0x01);
  recipient.ownerPub = device.ServerPub();
  recipient.routeEpoch = 2;
  recipient.routeRecordHash = base::Sha256Hex("route");
  recipient.devices = {{"laptop", 1}, {"tablet", 4}};
  bp.recipients = {recipient};
  bp.senderCredential = c;
  bp.envelope = e;
  bp.expiresAt = e.expiresAt;
  g.batch = Must(NewGroupDeliveryBatch(owner, bp), "batch");
  g.batchId = Must(GroupDeliveryBatchID(g.batch), "batch id");
  g.sealed = Must(
      SealGroupDeliveryBatch(fuzz::FixtureTransportKey().record, g.batch, fuzz::Now(), {}, fuzz::ConstantRandom(0x77)),
      "sealed batch");

  GroupDeliverySettlementPayload sp;
  sp.batchId = g.batchId;
  sp.homeNodeId = owner.NodeID();
  sp.settlementSeq = 1;
  sp.terminalRecipients = {{recipient.recipientToken, "processed"}};
  sp.settledAt = kNow - 1000;
  sp.expiresAt = e.expiresAt;
  g.settlement = Must(NewGroupDeliverySettlement(device, sp), "settlement");

  g.relaySet = mesh::dht::dhttest::RelaySet(owner, std::string(fuzz::kGroupID), 1, device);
  return g;
}

struct GroupOperation {
  gv2::ClientOperation operation;
  gv2::SealedClientOperation sealed;
  gv2::ClientOperationResult result;
};

// A user's operation (fixture key 0, also the ingress) run at the Home of
// fixture key 1; with a device, its session proof binds it.
GroupOperation groupOperation(const GroupRecords& g, bool withDevice) {
  using namespace gv2;
  GroupOperation out;
  auto& p = out.operation.payload;
  p.version = 1;
  p.ownerPub = K0().pub;
  p.ingressServerPub = K0().pub;
  p.target = mesh::dht::dhttest::Location(K1().identity, "home.example.com");
  p.requestId = withDevice ? "req-device" : "req-1";
  p.method = withDevice ? "POST" : "GET";
  p.path = std::string(fuzz::kGroupID) + (withDevice ? "/control" : "/state?after=3");
  p.body = withDevice ? Json(g.close) : "";
  p.issuedAt = kNow - 1000;
  p.expiresAt = kNow + kMinuteMs;
  if (withDevice) {
    p.deviceId = "phone";
    p.credentialHash = g.credentialHash;
    DeviceSessionProofPayload proof{
        1, K0().pub, "phone", g.credentialHash, "req-device", Must(ClientOperationRequestHash(p), "request hash")};
    out.operation.deviceProof = Must(K1().identity.Sign(kDeviceSessionProofDomain, proof), "proof");
  }
  out.operation.signature = Must(K0().identity.Sign(kClientOperationDomain, p), "operation");
  out.sealed = Must(SealClientOperation(K0().pub, out.operation), "seal operation");
  out.result = Must(NewClientOperationResult(K1().identity, out.sealed, {200, R"({"version":1})"}), "result");
  return out;
}

void GroupSeeds() {
  using namespace gv2;
  const GroupRecords g = groupRecords();
  const auto& origin = K0().identity;
  const auto& target = K1().identity;

  put("group_control", "descriptor", With(0, Json(g.descriptor)));
  put("group_control", "descriptor-resign", With(kResign, Json(g.descriptor)));
  put("group_control", "member-add", With(1, Lines({Json(g.memberAdd), g.commit})));
  put("group_control", "member-add-resign", With(1 | kResign, Lines({Json(g.memberAdd), g.commit})));
  put("group_control", "role-set", With(1, Json(g.roleSet)));
  put("group_control", "group-close-resign", With(1 | kResign, Json(g.close)));
  put("group_control", "leave", With(2, Json(g.leave)));
  put("group_control", "leave-resign", With(2 | kResign, Json(g.leave)));

  DeviceSessionProofPayload proof{1, K0().pub, "phone", g.credentialHash, "challenge-1", base::Sha256Hex("code")};
  const std::string proofSig = Must(K1().identity.Sign(kDeviceSessionProofDomain, proof), "proof");
  put("group_membership", "credential", With(0, Json(g.credential)));
  put("group_membership", "credential-resign", With(kResign, Json(g.credential)));
  put("group_membership", "revocation", With(1, Json(g.revocation)));
  put("group_membership", "revocation-resign", With(1 | kResign, Json(g.revocation)));
  put("group_membership", "session-proof", With(2, Lines({Json(proof), proofSig})));
  put("group_membership", "session-proof-resign", With(2 | kResign, Lines({Json(proof), proofSig})));
  put("group_membership", "key-package", With(3, Json(g.keyPackage)));
  put("group_membership", "key-package-resign", With(3 | kResign, Json(g.keyPackage)));
  put("group_membership", "welcome", With(4, Json(g.welcome)));

  for (bool device : {false, true}) {
    const GroupOperation op = groupOperation(g, device);
    const std::string tag = device ? "-device" : "";
    put("group_operation", "operation" + tag, With(0, Json(op.operation)));
    put("group_operation", "operation-resign" + tag, With(kResign, Json(op.operation)));
    put("group_operation", "sealed" + tag, With(1, Json(op.sealed)));
    put("group_operation", "result" + tag, With(2, Lines({Json(op.sealed), Json(op.result)})));
    put("group_operation", "result-resign" + tag, With(2 | kResign, Lines({Json(op.sealed), Json(op.result)})));
  }

  GroupHomeDurableReceiptPayload hp;
  hp.groupId = g.application.groupId;
  hp.senderDeviceId = g.application.senderDeviceId;
  hp.messageId = g.application.messageId;
  hp.ciphertextHash = g.application.ciphertextHash;
  hp.groupSeq = 7;
  hp.relayEpoch = 1;
  hp.durableAt = kNow - 1000;
  hp.expiresAt = g.application.expiresAt;
  const auto homeReceipt = Must(NewGroupHomeDurableReceipt(target, hp), "home receipt");
  GroupInboxDurableReceiptPayload ip;
  ip.batchId = g.batchId;
  ip.homeNodeId = origin.NodeID();
  ip.recipientCount = 1;
  ip.durableAt = kNow - 1000;
  ip.expiresAt = g.sealed.expiresAt;
  const auto inboxReceipt = Must(NewGroupInboxDurableReceipt(target, ip), "inbox receipt");
  const auto& transportKey = fuzz::FixtureTransportKey().record;

  put("group_delivery", "application", With(0, Lines({Json(g.credential), Json(g.application)})));
  put("group_delivery", "application-resign", With(kResign, Lines({Json(g.credential), Json(g.application)})));
  put("group_delivery", "home-receipt", With(1, Lines({Json(homeReceipt), Json(g.application)})));
  put("group_delivery", "home-receipt-resign", With(1 | kResign, Json(homeReceipt)));
  put("group_delivery", "inbox-receipt", With(2, Json(inboxReceipt)));
  put("group_delivery", "inbox-receipt-resign", With(2 | kResign, Json(inboxReceipt)));
  put("group_delivery", "batch", With(3, Json(g.batch)));
  put("group_delivery", "batch-resign", With(3 | kResign, Json(g.batch)));
  put("group_delivery", "sealed-batch", With(4, Json(g.sealed)));
  put("group_delivery", "settlement", With(5, Json(g.settlement)));
  put("group_delivery", "settlement-resign", With(5 | kResign, Json(g.settlement)));
  put("group_delivery", "transport-key", With(6, Json(transportKey)));
  put("group_delivery", "transport-key-resign", With(6 | kResign, Json(transportKey)));

  // One envelope of each kind from fixture key 0 to fixture key 1, with the
  // receipt the target answers.
  const GroupOperation op = groupOperation(g, false);
  auto transit = [&](GroupTransitKind kind, GroupTransitPayload payload, int64_t expiresAt,
                     const unsea::SigningIdentity& from = K0().identity,
                     const unsea::SigningIdentity& to = K1().identity) {
    return Must(NewGroupTransitEnvelope(from, to.NodeID(), to.ServerPub(), kind, std::move(payload), 4,
                                        mesh::FromUnixMilli(kNow - kMinuteMs), mesh::FromUnixMilli(expiresAt)),
                "transit");
  };
  GroupTransitPayload payload;
  payload.settlement = g.settlement;
  // A settlement goes back from the Inbox to the Home.
  auto settlementEnvelope =
      transit(GroupTransitKind::kDeliverySettlement, payload, g.settlement.expiresAt, target, origin);
  auto settlementReceipt = Must(NewGroupSettlementReceipt(origin, fuzz::Now(), settlementEnvelope,
                                                          {g.batchId, g.settlement.inboxNodeId, 1,
                                                           HomeSettlementDisposition::kApplied, false, kNow - 500}),
                                "settlement receipt");
  payload = {};
  payload.homeSubmission = GroupHomeSubmission{1, g.relaySet, g.application};
  auto submitEnvelope = transit(GroupTransitKind::kHomeSubmission, payload, g.application.expiresAt);
  payload = {};
  payload.inboxDelivery = g.sealed;
  auto deliverEnvelope = transit(GroupTransitKind::kInboxDelivery, payload, g.sealed.expiresAt);
  payload = {};
  payload.clientOperation = op.sealed;
  auto operationEnvelope = transit(GroupTransitKind::kClientOperation, payload, op.sealed.expiresAt);
  payload = {};
  payload.inboxTransportKey = GroupInboxTransportKeyRequestV1{1, target.NodeID()};
  auto keyEnvelope = transit(GroupTransitKind::kInboxTransportKey, payload, kNow + kHour);
  auto advanced = Must(AdvanceGroupTransitEnvelope(base::Sha256Hex("relay on the way"), settlementEnvelope), "hop");

  put("group_transit", "settlement", With(8, Lines({Json(settlementEnvelope), Json(settlementReceipt)})));
  put("group_transit", "settlement-resign", With(8 | 0xc0, Lines({Json(settlementEnvelope), Json(settlementReceipt)})));
  put("group_transit", "settlement-advanced", With(8, Lines({Json(advanced), Json(settlementReceipt)})));
  put("group_transit", "home-submission", With(8, Lines({Json(submitEnvelope), Json(homeReceipt)})));
  put("group_transit", "home-submission-resign", With(8 | 0xc0, Lines({Json(submitEnvelope), Json(homeReceipt)})));
  put("group_transit", "inbox-delivery", With(8, Lines({Json(deliverEnvelope), Json(inboxReceipt)})));
  put("group_transit", "inbox-delivery-resign", With(8 | 0xc0, Lines({Json(deliverEnvelope), Json(inboxReceipt)})));
  put("group_transit", "client-operation", With(8, Lines({Json(operationEnvelope), Json(op.result)})));
  put("group_transit", "client-operation-resign", With(8 | 0xc0, Lines({Json(operationEnvelope), Json(op.result)})));
  put("group_transit", "transport-key", With(8, Lines({Json(keyEnvelope), Json(transportKey)})));

  // Route bodies, by the route's number in the target.
  auto route = [&](std::string_view name, uint8_t n, const std::string& body) {
    put("group_routes", name, With(n, body));
    put("group_routes", std::string(name) + "-resign", With(n | 0x40, body));
  };
  groupCreateRequestV1 create{1, g.descriptor, g.relaySet, std::nullopt, "phone"};
  groupControlSubmissionRequestV1 add{1, g.memberAdd, base::Base64URLEncode(g.commit), std::nullopt, std::nullopt};
  groupControlSubmissionRequestV1 close{1, g.close, "", std::nullopt, std::nullopt};
  auto leaseCredential = mesh::dht::dhttest::Credential(origin, g.relaySet, kNow - 1000, kNow + 2 * kHour);
  groupRelayLeaseRequestV1 lease{1, g.relaySet, leaseCredential};
  groupMembershipJoinRequestV1 join{1, add, {{g.welcome, "reservation-1"}}};
  groupKeyPackagePublishRequestV1 publish{1, g.credential, g.keyPackage};
  mesh::dht::GroupDeliveryRouteRecord delivery;
  delivery.version = 1;
  delivery.ownerPub = K0().pub;
  delivery.routeEpoch = 2;
  delivery.inboxes =
      std::vector<mesh::dht::UserRelayMailbox>{mesh::dht::dhttest::Mailbox(target, "inbox.example", kNow + kHour)};
  delivery.issuedAt = kNow - 1000;
  delivery.expiresAt = kNow + kHour;
  delivery.signature = Must(origin.Sign(mesh::dht::kGroupDeliveryRouteDomain,
                                        static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(delivery)),
                            "delivery route");
  route("create", 0, Json(create));
  route("control", 1, Json(close));
  route("relay-lease", 2, Json(lease));
  route("join", 3, Json(join));
  route("welcome", 4, Json(groupMembershipWelcomeRequestV1{g.welcome, ""}));
  put("group_routes", "welcome-ack", With(5, Json(groupWelcomeAckRequestV1{1, g.welcome.welcomeHash})));
  route("key-package", 6, Json(publish));
  route("credential", 7, Json(g.credential));
  route("revocation", 8, Json(g.revocation));
  route("leave", 9, Json(g.leave));
  put("group_routes", "leave-claim", With(10, Json(groupLeaveClaimRequestV1{K1().pub, std::string(64, 'a')})));
  put("group_routes", "delivery-route", With(11, Json(delivery)));
  route("client-submission", 12,
        Json(groupClientSubmissionV1{1, g.application, 1, K1().identity.NodeID(), g.relaySet, g.descriptor}));
  route("home-submission", 13, Json(groupHomeSubmissionV1{1, g.relaySet, g.application}));
  put("group_routes", "content-type", With(0x80 | 7, Lines({"application/json; charset=UTF-8", Json(g.credential)})));
  put("group_routes", "peer-settlement", With(14 | 0x40, Lines({kGroupSettlementsPath, Json(g.settlement)})));
  put("group_routes", "peer-operation", With(14, Lines({kGroupOperationsPath, Json(op.sealed)})));
  put("group_routes", "peer-submit",
      With(14, Lines({kGroupHomeSubmitPath, Json(GroupHomeSubmission{1, g.relaySet, g.application})})));
  put("group_routes", "peer-deliver", With(14, Lines({kGroupDeliverPath, Json(g.sealed)})));
  put("group_routes", "peer-transport-key",
      With(14, std::string(kGroupInboxTransportKeyPath) + "?nodeId=" + target.NodeID()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR VECTORS_DIR\n", argv[0]);
    return 2;
  }
  gCorpus = argv[1];
  fs::path vectors = argv[2];
  const auto& peers = fuzz::Peers();
  JsonSeeds(vectors);
  TextSeeds(vectors);
  AdvertisementSeeds(peers);
  EnvelopeSeeds();
  ProfileSeeds();
  RouteSeeds();
  DhtSeeds(peers);
  PeerSeeds(peers);
  CatalogSeeds(peers);
  DiscoveryPageSeeds(peers);
  UrlSeeds();
  IdentitySeeds();
  AnswerSeeds();
  ProfileQuerySeeds();
  DeliverySeeds();
  UserIdentitySeeds();
  GroupSeeds();
  std::printf("seeds written to %s\n", gCorpus.c_str());
  return 0;
}
