/*
 * Runs the profile store against a real PostgreSQL schema, covering retention, refused writes,
 * ownership, damaged rows and storage failures. Most checks write through the store and then read
 * the row's times directly with SQL, because Get reveals neither the boundary nor
 * last_referenced_at. Times are passed explicitly as offsets from kNow, so no test waits for a
 * real clock.
 */
#include "qel/mesh/identity/profile_store.hpp"

#include <gtest/gtest.h>

#include "qel/mesh/identity/identity_testing.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::mesh::identity {
namespace {

using namespace idtest;
using D = MeshProfileWriteDisposition;

class ProfileStorePgTest : public testsupport::SchemaTest {
 protected:
  // Tests count rows and update the table without a WHERE clause, so each must start with it
  // empty.
  void SetUp() override { ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mesh_profile_documents")); }

  // Returns retain_until and last_referenced_at, or -1 for both when the row cannot be read, which
  // matches no expected time.
  std::pair<int64_t, int64_t> Times(const std::string& cid) {
    base::pg::Rows holder;
    auto row = pool().QueryRow(
        ctx_, "SELECT retain_until, last_referenced_at FROM mesh_profile_documents WHERE profile_cid = $1", {cid},
        holder);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? std::pair{row->Int(0), row->Int(1)} : std::pair<int64_t, int64_t>{-1, -1};
  }
  // Separates absence from failure: an error fails the test, while an absent or expired row just
  // gives false.
  bool Readable(const std::string& cid, int64_t at) {
    auto got = store_.Get(ctx_, cid, At(at));
    EXPECT_TRUE(got) << got.error().Text();
    return got && got->has_value();
  }

  base::Context ctx_ = base::Context::Background();
  MeshProfileDocumentStore store_{PoolPtr(), std::make_shared<base::FakeClock>(kNow)};
  unsea::SigningIdentity owner_ = NewIdentity();
};

// Follows one document through an insert, a shorter write and a longer write, then checks the
// exact edge of its retention.
TEST_F(ProfileStorePgTest, WriteOnceDocumentsAndRetentionThatOnlyGrows) {
  const ProfileDocument doc = Profile(owner_);
  const std::string cid = CID(doc);
  auto first = store_.Put(ctx_, At(kNow), At(kNow + kDay), doc);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, (MeshProfileWriteResult{D::kInserted, cid}));
  EXPECT_EQ(Times(cid), (std::pair{kNow + kDay, kNow}));

  // An earlier boundary changes nothing, not even last_referenced_at.
  EXPECT_EQ(store_.Put(ctx_, At(kNow + 5), At(kNow + kHour), doc)->disposition, D::kDuplicate);
  EXPECT_EQ(Times(cid), (std::pair{kNow + kDay, kNow}));
  // A later one moves both.
  EXPECT_EQ(store_.Put(ctx_, At(kNow + 7), At(kNow + 2 * kDay), doc)->disposition, D::kDuplicate);
  EXPECT_EQ(Times(cid), (std::pair{kNow + 2 * kDay, kNow + 7}));

  // Readable up to the millisecond before the boundary, not at it.
  EXPECT_TRUE(Readable(cid, kNow + 2 * kDay - 1));
  EXPECT_FALSE(Readable(cid, kNow + 2 * kDay));
  // An unknown content id is an empty result and not an error.
  EXPECT_FALSE(Readable(std::string(64, 'a'), kNow));

  // A zero boundary is 35 days.
  const ProfileDocument other = Profile(owner_, "Bea");
  ASSERT_TRUE(store_.Put(ctx_, At(kNow), MeshTime{}, other));
  EXPECT_EQ(Times(CID(other)).first, kNow + 35 * kDay);
}

// Each refusal happens at a different stage of Put, and the final count shows that none of them
// left a row.
TEST_F(ProfileStorePgTest, RefusedWritesLeaveNothing) {
  const ProfileDocument doc = Profile(owner_);
  struct Case {
    const char* name;
    MeshTime now, until;
    ProfileDocument doc;
    std::string_view want;
  };
  ProfileDocument badSig = doc;
  // The name changes after signing, so the old signature no longer covers the payload.
  badSig.name = "Mallory";
  // Fits in canonical form (no escapes there) but not once "<" is stored as
  // \u003c.
  ProfileDocument escaped = Profile(owner_, "x");
  // An escaped "<" takes 6 bytes in place of 1, so the avatar alone grows from 4096 to 24576
  // bytes.
  escaped.avatar = std::string(4096, '<');
  escaped.link = std::string(2048, '&');
  // Signed again over the payload part, without the signature field, so that size is the one rule
  // this document breaks.
  escaped.signature = owner_.Sign(kProfileDocumentDomain, static_cast<const ProfileDocumentPayload&>(escaped)).value();
  ASSERT_TRUE(ValidateProfileDocument(escaped));
  const std::vector<Case> cases = {
      {"boundary not after now", At(kNow), At(kNow), doc, ErrProfileRetentionInvalid.text},
      {"bad signature", At(kNow), At(kNow + kDay), badSig, "invalid profile document signature"},
      {"escaping outgrows the limit", At(kNow), At(kNow + kDay), escaped, ErrProfileDocumentTooLarge.text},
  };
  for (const auto& c : cases) {
    auto got = store_.Put(ctx_, c.now, c.until, c.doc);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // Less than a millisecond after now: later than now, but the row's
  // boundary would equal stored_at, which the table refuses.
  auto tight = store_.Put(ctx_, At(kNow), At(kNow) + std::chrono::microseconds(500), doc);
  ASSERT_FALSE(tight);
  EXPECT_NE(tight.error().Text().find("check constraint"), std::string::npos) << tight.error().Text();

  base::pg::Rows holder;
  EXPECT_EQ(pool().QueryRow(ctx_, "SELECT count(*) FROM mesh_profile_documents", {}, holder)->Int(0), 0);
}

// Covers Retain's two refusals, then its power to bring back a row that Get no longer returns.
TEST_F(ProfileStorePgTest, RetainNeedsTheOwnerAndRevivesAnExpiredRow) {
  const ProfileDocument doc = Profile(owner_);
  const std::string cid = CID(doc);
  ASSERT_TRUE(store_.Put(ctx_, At(kNow), At(kNow + kHour), doc));

  auto wrongOwner = store_.Retain(ctx_, cid, NewIdentity().ServerPub(), At(kNow + kDay), At(kNow));
  ASSERT_FALSE(wrongOwner);
  EXPECT_TRUE(wrongOwner.error().Is(ErrProfileDocumentNotFound));
  // The refused call must not have touched last_referenced_at either.
  EXPECT_EQ(Times(cid), (std::pair{kNow + kHour, kNow}));
  EXPECT_TRUE(
      store_.Retain(ctx_, cid, owner_.ServerPub(), MeshTime{}, At(kNow)).error().Is(ErrProfileRetentionInvalid));

  // The boundary was one hour after kNow, so at two hours the row is still stored but unreadable.
  EXPECT_FALSE(Readable(cid, kNow + 2 * kHour));
  ASSERT_TRUE(store_.Retain(ctx_, cid, owner_.ServerPub(), At(kNow + kDay), At(kNow + 2 * kHour)));
  EXPECT_TRUE(Readable(cid, kNow + 2 * kHour));
  EXPECT_EQ(Times(cid), (std::pair{kNow + kDay, kNow + 2 * kHour}));
  // GREATEST: a shorter boundary never shortens.
  ASSERT_TRUE(store_.Retain(ctx_, cid, owner_.ServerPub(), At(kNow + kHour), At(kNow + 3 * kHour)));
  EXPECT_EQ(Times(cid).first, kNow + kDay);
}

// Damages the row in two ways that stop at different checks of ScanMeshProfileDocument.
TEST_F(ProfileStorePgTest, RowsThatDoNotReproduceTheirDocumentReadAsCorrupt) {
  const ProfileDocument doc = Profile(owner_);
  const std::string cid = CID(doc);
  ASSERT_TRUE(store_.Put(ctx_, At(kNow), At(kNow + kDay), doc));
  const std::string stranger = NewIdentity().ServerPub();
  // The document stays intact here, so it decodes and validates, and the comparison with the owner
  // column is what fails.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE mesh_profile_documents SET owner_pub = $1", {stranger}));
  auto got = store_.Get(ctx_, cid, At(kNow));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrStoredProfileCorrupt));
  EXPECT_EQ(got.error().Text(), "stored profile document is corrupt: metadata does not match signed document");

  // An empty object is well-formed JSON, so decoding passes and validation fails. The owner column
  // is still wrong, but that comparison comes later.
  ASSERT_TRUE(
      pool().Exec(ctx_, "UPDATE mesh_profile_documents SET document = convert_to('{}', 'UTF8'), document_bytes = 2"));
  got = store_.Get(ctx_, cid, At(kNow));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("stored profile document is corrupt: validate document: ", 0), 0u)
      << got.error().Text();
  // A write of the document over a corrupt row reports the corruption.
  auto put = store_.Put(ctx_, At(kNow), At(kNow + kDay), doc);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Is(ErrStoredProfileCorrupt));
}

TEST_F(ProfileStorePgTest, StorageFailuresAreErrorsNotAbsence) {
  MeshProfileDocumentStore failing(testsupport::FailingSchemaPool(), std::make_shared<base::FakeClock>(kNow));
  auto got = failing.Get(ctx_, std::string(64, 'a'), At(kNow));
  EXPECT_FALSE(got);
  auto retain = failing.Retain(ctx_, std::string(64, 'a'), owner_.ServerPub(), At(kNow + kDay), At(kNow));
  ASSERT_FALSE(retain);
  // A caller that took a storage failure for a missing document would draw the wrong conclusion,
  // so the codes must differ.
  EXPECT_FALSE(retain.error().Is(ErrProfileDocumentNotFound));
  // Without a pool the store can be built, but its operations refuse to run.
  MeshProfileDocumentStore none(nullptr);
  EXPECT_TRUE(none.Get(ctx_, "x", At(kNow)).error().Is(ErrProfileStoreNotInitialized));
}

}  // namespace
}  // namespace qel::mesh::identity
