/*
 * Checks, without a database, the two steps that protect a stored transport private key: deriving
 * the key-encryption key from configured secrets, and sealing the private key under it. The first
 * test pins the derivation and the precedence of its two inputs. The second seals one key pair for
 * a node id and key id, then opens it with the same inputs and with each input changed in turn.
 */
#include "qel/groupv2/home/inbox_transport_key_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/groupv2/home/home_testing.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;

std::string Hex(std::span<const uint8_t> bytes) { return base::HexEncode(bytes); }

TEST(GroupTransportKEK, DerivedFromTheDedicatedSecretElseTheServiceKeySecret) {
  EXPECT_FALSE(DeriveGroupTransportKEK("", "").has_value());
  auto dedicated = DeriveGroupTransportKEK("transport secret", "");
  auto service = DeriveGroupTransportKEK("", "service secret");
  // With both secrets set the first one wins outright. The result must equal the key derived from
  // it alone, so adding the second secret later leaves stored keys readable.
  auto both = DeriveGroupTransportKEK("transport secret", "service secret");
  ASSERT_TRUE(dedicated && service && both);
  // Pinned (checked against an independent HKDF): stored keys become
  // unreadable if the derivation ever changes.
  EXPECT_EQ(Hex(dedicated->Bytes()), "4b51c7f79a9a7fe076bcaac2223f69fdd531c74049b5330877f3d6009fe3860d");
  EXPECT_EQ(Hex(service->Bytes()), "8b0f2c020ee4b134b659fc2349ebdc6c567eca4f612cb017ba6cd3b2c60bd971");
  EXPECT_EQ(Hex(both->Bytes()), Hex(dedicated->Bytes()));
  // One text in either setting gives two keys: each source has its label.
  EXPECT_NE(Hex(DeriveGroupTransportKEK("same", "")->Bytes()), Hex(DeriveGroupTransportKEK("", "same")->Bytes()));
}

TEST(GroupTransportKEK, SealedPrivateKeyOpensOnlyInItsRowUnderItsKey) {
  const GroupTransportKEK kek = *DeriveGroupTransportKEK("transport secret", "");
  const GroupInboxTransportKeyPair pair = TransportKey(FixedInbox());
  const std::string node = FixedInbox().NodeID();
  const std::string id = pair.record.keyId;
  // A constant random source makes the sealed bytes the same on each run.
  std::vector<uint8_t> sealed = SealTransportPrivateKey(kek, node, id, pair.privateKey, ConstantRandom(7)).value();
  // Within the column's 40 to 1024 bytes, and not the key itself.
  EXPECT_EQ(sealed.size(), 61u);
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), pair.privateKey.Bytes().begin(), pair.privateKey.Bytes().end()),
            sealed.end());
  auto opened = OpenTransportPrivateKey(kek, node, id, sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->PublicKey(), pair.privateKey.PublicKey());

  const GroupTransportKEK other = *DeriveGroupTransportKEK("other secret", "");
  std::vector<uint8_t> truncated(sealed.begin(), sealed.end() - 1);
  // The first byte marks the format, so a value of 2 must be refused even though the rest of the
  // sealed bytes are intact.
  std::vector<uint8_t> unknownFormat = sealed;
  unknownFormat[0] = 2;
  // Each entry changes one input and keeps the others right: key id, node id, key-encryption key,
  // length, format byte. All five give the same error and text, so a caller cannot tell from them
  // which input was wrong.
  for (const auto& r :
       {OpenTransportPrivateKey(kek, node, Token(0x01), sealed),
        OpenTransportPrivateKey(kek, FixedHome().NodeID(), id, sealed),
        OpenTransportPrivateKey(other, node, id, sealed), OpenTransportPrivateKey(kek, node, id, truncated),
        OpenTransportPrivateKey(kek, node, id, unknownFormat)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTransportPrivateKeyUnreadable));
    EXPECT_EQ(r.error().Text(), "Group Inbox transport private key cannot be decrypted");
  }
}

}  // namespace
}  // namespace qel::groupv2
