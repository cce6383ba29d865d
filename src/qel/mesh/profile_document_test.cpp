/*
 * Exercises the profile rules with freshly generated keys, so no fixed signature or id is stored
 * here. Each test starts from one valid document, edits it, and compares the error text, where an
 * empty text means acceptance. Whether the edit happens before or after signing decides what is
 * tested: signed afterwards, a document reaches the member and size rules with a good signature;
 * left unsigned, it must fail on the signature.
 */
#include "qel/mesh/profile_document.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "qel/base/json/json.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh {
namespace {

// Maps success to an empty text, so one string comparison covers both accepted and refused cases.
std::string ErrText(const base::Status& st) { return st ? "" : st.error().Text(); }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

// n copies of a four-byte character.
std::string Wide(size_t n) {
  // Tells a character limit from a byte limit: Wide(256) is 1024 bytes long but counts as 256
  // characters.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\xF0\x9F\x98\x80";
  return out;
}

class ProfileDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = unsea::GenerateRandomPair();
    ASSERT_TRUE(pair.has_value());
    // One generated pair holds two key pairs; the second makes a separate identity, used both as
    // the encryption key and as a wrong signer.
    owner_ = *unsea::SigningIdentity::Create(pair->pub, pair->priv);
    other_ = *unsea::SigningIdentity::Create(pair->secondPub, pair->secondPriv);
  }

  // Signs whatever it is given, invalid members included. The document is taken by value, so the
  // caller's copy keeps its old signature.
  ProfileDocument Signed(ProfileDocument d) const {
    const ProfileDocumentPayload& p = d;
    d.signature = owner_.Sign(kProfileDocumentDomain, p).value_or("");
    return d;
  }

  ProfileDocument Valid() const {
    ProfileDocument d;
    d.version = 1;
    d.ownerPub = owner_.ServerPub();
    d.encryptionPub = other_.ServerPub();
    d.name = "Ada <&>";
    d.link = "https://example.com/ada";
    d.avatar = "";
    d.updatedAt = 1'700'000'000'000;
    return Signed(d);
  }

  unsea::SigningIdentity owner_;
  unsea::SigningIdentity other_;
};

TEST_F(ProfileDocumentTest, ValidDocumentAndContentID) {
  ProfileDocument d = Valid();
  ASSERT_TRUE(ValidateProfileDocument(d).has_value()) << ErrText(ValidateProfileDocument(d));

  auto cid = ProfileDocumentCID(d);
  ASSERT_TRUE(cid.has_value()) << ErrText(cid);
  EXPECT_EQ(*cid, *unsea::DomainHashHex("qel:mesh:profile-document-cid:v1", d));
  EXPECT_TRUE(ValidateProfileDocumentCID(*cid, d).has_value());
  // White space around the id is trimmed before the format check, while a change of case or a
  // missing digit below is not forgiven.
  EXPECT_TRUE(ValidateProfileDocumentCID(" " + *cid + "\n", d).has_value());

  std::string upper = *cid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ErrText(ValidateProfileDocumentCID(upper, d)), "profileCid must be lowercase SHA-256 hex");
  EXPECT_EQ(ErrText(ValidateProfileDocumentCID(cid->substr(1), d)), "profileCid must be lowercase SHA-256 hex");

  // Same payload, a second (equally valid) signature: another content id.
  ProfileDocument again = Signed(d);
  // Holds because signing the same payload twice gives different signatures; the id covers the
  // signature too, so it must differ.
  ASSERT_NE(again.signature, d.signature);
  ASSERT_TRUE(ValidateProfileDocument(again).has_value());
  EXPECT_NE(*ProfileDocumentCID(again), *cid);
  EXPECT_EQ(ErrText(ValidateProfileDocumentCID(*cid, again)), "profile document CID does not match its content");

  // Over the wire and back.
  ProfileDocument back;
  ASSERT_TRUE(unsea::DecodeStrictJSON(*base::EncodeJSON(d), back).has_value());
  EXPECT_EQ(back, d);
  EXPECT_EQ(*ProfileDocumentCID(back), *cid);
}

TEST_F(ProfileDocumentTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(ProfileDocument&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"version", [](ProfileDocument& d) { d.version = 2; }, "unsupported profile document version"},
      {"ownerPub", [](ProfileDocument& d) { d.ownerPub = " " + d.ownerPub; },
       "profile ownerPub must be a canonical P-256 public key"},
      {"encryptionPub", [](ProfileDocument& d) { d.encryptionPub = "x"; },
       "profile encryptionPub must be a canonical P-256 public key"},
      {"name of 256 wide characters", [](ProfileDocument& d) { d.name = Wide(256); }, ""},
      {"name of 257 wide characters", [](ProfileDocument& d) { d.name = Wide(257); },
       "profile name exceeds 256 characters"},
      {"name not UTF-8", [](ProfileDocument& d) { d.name = "a\xC3"; }, "profile name must be valid UTF-8"},
      {"link of 2048", [](ProfileDocument& d) { d.link = std::string(2048, 'l'); }, ""},
      {"link of 2049", [](ProfileDocument& d) { d.link = std::string(2049, 'l'); },
       "profile link exceeds 2048 characters"},
      {"avatar of 4097", [](ProfileDocument& d) { d.avatar = std::string(4097, 'a'); },
       "profile avatar exceeds 4096 characters"},
      {"avatar surrogate", [](ProfileDocument& d) { d.avatar = "\xED\xA0\x80"; }, "profile avatar must be valid UTF-8"},
      {"empty texts", [](ProfileDocument& d) { d.name = d.link = d.avatar = ""; }, ""},
      {"updatedAt -1", [](ProfileDocument& d) { d.updatedAt = -1; },
       "profile updatedAt must be a non-negative JSON-safe integer"},
      {"updatedAt 0", [](ProfileDocument& d) { d.updatedAt = 0; }, ""},
      {"updatedAt 2^53", [](ProfileDocument& d) { d.updatedAt = 9007199254740992; },
       "profile updatedAt must be a non-negative JSON-safe integer"},
      {"over 16384 bytes", [](ProfileDocument& d) { d.avatar = Wide(4096); },
       "profile document exceeds its encoded body limit"},
  };
  for (const auto& c : cases) {
    ProfileDocument d = Valid();
    c.edit(d);
    // Signing after the edit matters most for the oversized avatar: size is checked after the
    // signature, so a stale signature would hide the size error.
    EXPECT_EQ(ErrText(ValidateProfileDocument(Signed(d))), c.want) << c.name;
  }

  // Any member changed after signing, or a signature by another key.
  ProfileDocument d = Valid();
  d.updatedAt += 1;
  EXPECT_EQ(ErrText(ValidateProfileDocument(d)), "invalid profile document signature");
  // The same error must come from the id function, since it validates before it hashes.
  EXPECT_EQ(ErrText(ProfileDocumentCID(d)), "invalid profile document signature");
  d = Valid();
  // The owner's key is itself canonical, so this edit passes the key check and only the signature
  // can catch it.
  d.encryptionPub = owner_.ServerPub();
  EXPECT_EQ(ErrText(ValidateProfileDocument(d)), "invalid profile document signature");
  d = Valid();
  // A correct signature over the right payload, but ownerPub still names the first identity.
  d.signature = *other_.Sign(kProfileDocumentDomain, static_cast<const ProfileDocumentPayload&>(d));
  EXPECT_EQ(ErrText(ValidateProfileDocument(d)), "invalid profile document signature");
}

}  // namespace
}  // namespace qel::mesh
