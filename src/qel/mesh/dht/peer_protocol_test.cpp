/*
 * Pins down what the DHT peer protocol's validators accept and the exact error text for what they
 * refuse, along with the JSON form of an empty peer list and of an acknowledgement. Most cases
 * start from a value that passes and change one thing, so the expected text shows which check
 * answered. Where a value breaks two rules at once, the expected text also fixes the order of the
 * checks. Requests are built first, because a response is only valid relative to the request it
 * answers.
 */
#include "qel/mesh/dht/peer_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;

// Success becomes the empty string, so an expected "" means that the validator accepted the value.
std::string Text(const base::Status& st) { return st ? "" : st.error().Text(); }

// Each call signs with a new identity, so two calls give advertisements with different nodeIds. A
// duplicate therefore has to be made by reusing one value.
RelayAdvertisement Ad(bool routing = true, std::vector<std::string> protocols = {"qel-mesh/1"}) {
  return SignedAd(NewIdentity(), "relay.example.com", 1, routing, std::move(protocols));
}

TEST(DHTPeerProtocol, KeysAndRequests) {
  // One character short, one too long, the right length with an uppercase letter, and a valid key
  // followed by a space: neither case nor whitespace is normalised.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A", std::string(64, 'a') + " "}) {
    EXPECT_EQ(Text(ValidateDHTKey(bad)), "DHT key must contain 64 lowercase hexadecimal characters") << bad;
  }
  const std::string key(64, 'b');
  // Limits are inclusive at both ends: 256 passes here, while 0 and 257 below fall just outside.
  EXPECT_EQ(Text(ValidateDHTFindNodeRequestV1({1, key, 256})), "");
  EXPECT_EQ(Text(ValidateDHTFindNodeRequestV1({2, key, 1})), "unsupported DHT peer protocol version 2");
  EXPECT_EQ(Text(ValidateDHTFindNodeRequestV1({1, key, 0})), "limit must be between 1 and 256");
  EXPECT_EQ(Text(ValidateDHTFindNodeRequestV1({1, key, 257})), "limit must be between 1 and 256");
  // The key error is wrapped with the name of the field, so a caller can tell which part of the
  // request was wrong.
  EXPECT_EQ(Text(ValidateDHTFindNodeRequestV1({1, "B", 1})),
            "invalid targetKey: DHT key must contain 64 lowercase hexadecimal characters");
  EXPECT_EQ(Text(ValidateDHTFindRecordRequestV1({1, "UserRelayRouteRecordV1", key, 1, 64})), "");
  EXPECT_EQ(Text(ValidateDHTFindRecordRequestV1({1, "UserRelayRouteRecordV1", key, 1, 65})),
            "recordLimit must be between 1 and 64");
  EXPECT_EQ(Text(ValidateDHTFindRecordRequestV1({1, "Other", key, 1, 1})), "unsupported DHT record type");
  EXPECT_EQ(Text(ValidateDHTFindRecordRequestV1({1, "UserRelayRouteRecordV1", key, 300, 1})),
            "peerLimit must be between 1 and 256");
}

TEST(DHTPeerProtocol, FindResponses) {
  const std::string key(64, 'c');
  // With a limit of 2, the answer of two peers passes and the one of three fails on its count
  // alone.
  const DHTFindNodeRequestV1 req{1, key, 2};
  const RelayAdvertisement a = Ad(), b = Ad(), c = Ad();
  EXPECT_EQ(Text(ValidateDHTFindNodeResponseV1(NewDHTFindNodeResponseV1({{a}, {b}}), req)), "");
  EXPECT_EQ(base::EncodeJSON(NewDHTFindNodeResponseV1({})).value(),
            R"({"version":1,"type":"dht_find_node","peers":[]})");
  // A list that is null or absent decodes without error but leaves the optional empty, so it is
  // the validator that must refuse it. An empty list, as encoded above, stays distinct from both.
  DHTFindNodeResponseV1 nulled;
  ASSERT_TRUE(unsea::DecodeStrictJSON(R"({"version":1,"type":"dht_find_node","peers":null})", nulled));
  EXPECT_EQ(Text(ValidateDHTFindNodeResponseV1(nulled, req)), "DHT find-node peers must be a JSON array");
  DHTFindNodeResponseV1 missing;
  ASSERT_TRUE(unsea::DecodeStrictJSON(R"({"version":1,"type":"dht_find_node"})", missing));
  EXPECT_EQ(Text(ValidateDHTFindNodeResponseV1(missing, req)), "DHT find-node peers must be a JSON array");
  EXPECT_EQ(Text(ValidateDHTFindNodeResponseV1(NewDHTFindNodeResponseV1({{a}, {b}, {c}}), req)),
            "DHT find-node response exceeds the requested peer limit");
  // Two entries fit the limit of 2, so the count check passes and the repeated nodeId is what gets
  // reported.
  EXPECT_EQ(Text(ValidateDHTFindNodeResponseV1(NewDHTFindNodeResponseV1({{a}, {a}}), req)),
            "DHT peer response contains a duplicate nodeId");
  RelayAdvertisement unsigned_ = a;
  unsigned_.signature.clear();
  EXPECT_EQ(Text(ValidateDHTFindNodeResponseV1(NewDHTFindNodeResponseV1({{unsigned_}}), req)),
            "DHT peer advertisement signature is required");
  EXPECT_EQ(Text(ValidateDHTFindNodeResponseV1(NewDHTFindNodeResponseV1({{Ad(false)}}), req)),
            "DHT peer advertisement lacks compatible mesh routing");
  // Only the nodeId is taken from b; the public key and signature remain those of a. The mismatch
  // between nodeId and key must be the error reported.
  RelayAdvertisement foreign = a;
  foreign.nodeId = b.nodeId;
  EXPECT_EQ(Text(ValidateDHTFindNodeResponseV1(NewDHTFindNodeResponseV1({{foreign}}), req)),
            "invalid DHT peer identity: nodeId does not match serverPub");
  DHTFindNodeResponseV1 wrongType = NewDHTFindNodeResponseV1({});
  wrongType.type = "dht_find_record";
  EXPECT_EQ(Text(ValidateDHTFindNodeResponseV1(wrongType, req)), "DHT find-node response type is invalid");

  // Records: of the asked type and key, within the limit, no pair twice.
  unsea::SigningIdentity owner = NewIdentity(), relay = NewIdentity();
  auto route = Route(owner, 3, {Mailbox(relay, "relay.example.com", kNow + kHour)});
  Sign(route, owner);
  DHTRecord record = PrepareUserRelayRoute(base::Context::Background(), route, RouteOptions()).value();
  // The request copies its type and key from the prepared record, so the unchanged record matches,
  // and its record limit is 1.
  const DHTFindRecordRequestV1 rreq{1, record.recordType, record.key, 5, 1};
  // The truncated flag is compatible with an answer that fills the limit exactly.
  EXPECT_EQ(Text(ValidateDHTFindRecordResponseV1(NewDHTFindRecordResponseV1({}, {record}, true), rreq)), "");
  EXPECT_EQ(Text(ValidateDHTFindRecordResponseV1(NewDHTFindRecordResponseV1({}, {record, record}, false), rreq)),
            "DHT find-record response exceeds the requested record limit");
  // The same pair of identical records failed on the limit of 1 above. Raising it to 2 lets the
  // count pass and exposes the duplicate check.
  DHTFindRecordRequestV1 two = rreq;
  two.recordLimit = 2;
  EXPECT_EQ(Text(ValidateDHTFindRecordResponseV1(NewDHTFindRecordResponseV1({}, {record, record}, false), two)),
            "DHT find-record response contains a duplicate record");
  // The new key is well formed, so the refusal comes from comparing it with the requested key.
  DHTRecord other = record;
  other.key = std::string(64, 'd');
  EXPECT_EQ(Text(ValidateDHTFindRecordResponseV1(NewDHTFindRecordResponseV1({}, {other}, false), rreq)),
            "DHT find-record response returned a non-matching record");
  // Type and key still match the request, so this reaches the check of the record itself, where
  // version 0 is out of range.
  DHTRecord broken = record;
  broken.version = 0;
  EXPECT_EQ(Text(ValidateDHTFindRecordResponseV1(NewDHTFindRecordResponseV1({}, {broken}, false), rreq)),
            "invalid DHT response record: DHT record version must be a positive JSON-safe integer");
  // Peers are present as an empty list and only records is missing: one absent list is enough for
  // refusal.
  DHTFindRecordResponseV1 noRecords;
  ASSERT_TRUE(
      unsea::DecodeStrictJSON(R"({"version":1,"type":"dht_find_record","peers":[],"truncated":false})", noRecords));
  EXPECT_EQ(Text(ValidateDHTFindRecordResponseV1(noRecords, rreq)),
            "DHT find-record peers and records must be JSON arrays");
}

TEST(DHTPeerProtocol, StoreAcknowledgements) {
  unsea::SigningIdentity owner = NewIdentity(), relay = NewIdentity();
  auto route = Route(owner, 3, {Mailbox(relay, "relay.example.com", kNow + kHour)});
  Sign(route, owner);
  DHTRecord record = PrepareUserRelayRoute(base::Context::Background(), route, RouteOptions()).value();
  const DHTStoreRecordRequestV1 req{1, record};
  const std::string node(64, 'e');
  // Everything but the node id and the durable flag is copied from the record, which is what the
  // validator compares. The empty lease-state hash matches because this record carries none.
  DHTStoreAck ack{node, record.recordType, record.key, record.valueHash, record.version, "", true};
  EXPECT_EQ(Text(ValidateDHTStoreRecordResponseV1(NewDHTStoreRecordResponseV1(ack), req, node)), "");
  // The acknowledgement omits an empty lease-state hash.
  EXPECT_EQ(base::EncodeJSON(ack).value().find("groupRelayLeaseStateHash"), std::string::npos);

  struct Case {
    std::string name;
    std::function<void(DHTStoreAck&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not durable", [](auto& a) { a.durable = false; }, "DHT store acknowledgement is not durable"},
      {"other node", [](auto& a) { a.nodeId = std::string(64, 'f'); },
       "DHT store acknowledgement nodeId does not match the target peer"},
      {"other version", [](auto& a) { a.version += 1; }, "DHT store acknowledgement does not match the stored record"},
      {"lease hash", [](auto& a) { a.groupRelayLeaseStateHash = std::string(64, '1'); },
       "DHT store acknowledgement does not match the stored record"},
  };
  // Each case changes its own copy of the valid acknowledgement, so changes do not add up from one
  // case to the next.
  for (const auto& c : cases) {
    DHTStoreAck a = ack;
    c.change(a);
    EXPECT_EQ(Text(ValidateDHTStoreRecordResponseV1(NewDHTStoreRecordResponseV1(a), req, node)), c.want) << c.name;
  }
  // The expected node id is itself checked as a key, so "x" gives its own error instead of a
  // mismatch with the acknowledgement.
  EXPECT_EQ(Text(ValidateDHTStoreRecordResponseV1(NewDHTStoreRecordResponseV1(ack), req, "x")),
            "expected DHT store nodeId is invalid");
}

}  // namespace
}  // namespace qel::mesh::dht
