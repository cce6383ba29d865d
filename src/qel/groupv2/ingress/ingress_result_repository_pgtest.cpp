/*
 * Runs the result repository against a real PostgreSQL schema and pins which repeated writes are
 * accepted, refused or recorded as conflicts. The tests start from one valid record, change a
 * field or two, and compare the returned error, the stored row and the conflict table. A fake
 * clock fixed at kNow makes the stored times exact. One test also alters a row behind the
 * repository's back and uses a closed pool to see how read failures are reported.
 */
#include "qel/groupv2/ingress/ingress_result_repository.hpp"

#include <gtest/gtest.h>

#include "qel/base/clock.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"
#include "support/db/schema_fixture.hpp"

namespace qel::groupv2 {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;

// The tests share one envelope id, so each begins with both tables emptied; a row left by an
// earlier test would turn a first Put into a repeat.
class IngressResultRepositoryPgTest : public testsupport::SchemaTest {
 protected:
  void SetUp() override {
    for (const char* table : {"group_v2_ingress_results", "mesh_ingress_outbox_conflicts"}) {
      auto r = pool().Exec(ctx_, std::string("DELETE FROM ") + table);
      ASSERT_TRUE(r) << r.error().Text();
    }
  }

  // Builds a record that passes validation once storedAt is filled in. The envelope id is fixed
  // while the two arguments vary the payload and ciphertext hashes, which are what Put uses to
  // tell a wire form from a foreign message.
  static GroupIngressDurableRecord Record(char payload = 'b', char ciphertext = 'd') {
    GroupIngressDurableRecord r;
    r.envelopeID = std::string(64, 'a');
    r.payloadHash = std::string(64, payload);
    r.groupID = std::string(64, 'c');
    r.senderDeviceID = "phone";
    r.messageID = "m-1";
    r.ciphertextHash = std::string(64, ciphertext);
    r.relayEpoch = 2;
    r.homeNodeID = std::string(64, 'e');
    // Filled by position: 7 is groupSeq and 2 is relayEpoch. The other values repeat the record's
    // own fields, because validation demands that they agree.
    r.result = {1, "home_durable", r.groupID, "phone", "m-1", r.ciphertextHash, 7, 2, r.homeNodeID, false, kNow - 10};
    r.messageCreatedAt = kNow - 1000;
    r.messageExpiresAt = kNow + 100000;
    r.durableAt = kNow - 10;
    return r;
  }

  struct ConflictRow {
    std::string existing;
    int64_t firstSeen = 0;
    int64_t lastSeen = 0;
    int64_t occurrences = 0;
  };
  // Ordering by incoming hash gives a stable sequence if a test leaves several conflict rows.
  std::vector<ConflictRow> Conflicts() {
    auto rows = pool().Query(ctx_,
                             "SELECT existing_payload_hash, first_seen_at, last_seen_at, occurrences FROM "
                             "mesh_ingress_outbox_conflicts ORDER BY incoming_payload_hash");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<ConflictRow> out;
    // EXPECT_TRUE does not stop the function, so the loop tests rows again before using it.
    for (int i = 0; rows && i < rows->Size(); ++i) {
      auto row = (*rows)[i];
      out.push_back({std::string(row.Text(0)), row.Int(1), row.Int(2), row.Int(3)});
    }
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  // Declared ahead of repo_, since members are initialised in declaration order and repo_ takes
  // this clock.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  SqlGroupIngressResultRepository repo_{PoolPtr(), clock_};
};

TEST_F(IngressResultRepositoryPgTest, PutGetAndEquivalentRepeats) {
  // An absent row is a successful result holding an empty optional, hence the two separate checks.
  auto none = repo_.Get(ctx_, std::string(64, 'a'));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(repo_.Put(ctx_, Record()));
  auto got = repo_.Get(ctx_, std::string(64, 'a'));
  ASSERT_TRUE(got && *got) << (got ? "not found" : got.error().Text());
  GroupIngressDurableRecord want = Record();
  want.storedAt = kNow;  // from the clock
  EXPECT_EQ(**got, want);

  // The Home's second answer differs only in idempotentReplay: accepted,
  // and the first row stays.
  GroupIngressDurableRecord replay = Record();
  replay.result.idempotentReplay = true;
  // A different time makes an overwrite visible: had the repeat replaced the row, storedAt would
  // read kNow + 5 in place of kNow.
  replay.storedAt = kNow + 5;
  ASSERT_TRUE(repo_.Put(ctx_, replay));
  EXPECT_EQ(**repo_.Get(ctx_, std::string(64, 'a')), want);

  // Another wire form of the message (signed again, another createdAt) that
  // reached the Home beside the first gets the same answer: accepted as the
  // message it is, no conflict evidence, the first row stays.
  GroupIngressDurableRecord copy = Record('f');
  // The payload hash 'f' is new but the ciphertext stays 'd', so the comparison sets aside the
  // payload hash, this shifted time and the replay flag, and finds the same answer.
  copy.messageCreatedAt += 5;
  copy.result.idempotentReplay = true;
  ASSERT_TRUE(repo_.Put(ctx_, copy));
  EXPECT_EQ(**repo_.Get(ctx_, std::string(64, 'a')), want);
  EXPECT_TRUE(Conflicts().empty());
}

// Covers both refusals of Put: a contradictory answer for the same message, which leaves no
// evidence, and a foreign ciphertext, which does.
TEST_F(IngressResultRepositoryPgTest, ConflictingResultsAreRefusedAndTheFirstStays) {
  ASSERT_TRUE(repo_.Put(ctx_, Record()));

  // The same message (same payload, or same ciphertext in another wire
  // form) with another group sequence: a contradiction, not evidence.
  for (char payload : {'b', 'f'}) {
    GroupIngressDurableRecord other = Record(payload);
    // With payload 'b' the payload hashes match, and with 'f' only the ciphertext hashes do;
    // either match is enough for the same-payload error.
    other.result.groupSeq = 8;
    auto same = repo_.Put(ctx_, other);
    ASSERT_FALSE(same);
    EXPECT_TRUE(same.error().Is(ErrGroupIngressResultSamePayloadConflict));
  }
  EXPECT_TRUE(Conflicts().empty());

  // Another ciphertext under the identity: evidence recorded, refused.
  GroupIngressDurableRecord foreign = Record('f', '9');
  // Put passes storedAt on as the time of the conflict, so the explicit values kNow + 1 and kNow +
  // 2 become the first and last sighting checked below.
  foreign.storedAt = kNow + 1;
  auto first = repo_.Put(ctx_, foreign);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(mesh::outbox::ErrIngressOutboxIdentityConflict));
  foreign.storedAt = kNow + 2;
  // The same foreign record again must raise the count of the one evidence row, not add a second
  // row.
  EXPECT_FALSE(repo_.Put(ctx_, foreign));
  auto conflicts = Conflicts();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].existing, std::string(64, 'b'));
  EXPECT_EQ(conflicts[0].firstSeen, kNow + 1);
  EXPECT_EQ(conflicts[0].lastSeen, kNow + 2);
  EXPECT_EQ(conflicts[0].occurrences, 2);

  auto kept = repo_.Get(ctx_, std::string(64, 'a'));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->payloadHash, std::string(64, 'b'));
  EXPECT_EQ((*kept)->result.groupSeq, 7u);
}

// Calls RecordConflict directly, first without a stored result, then with the stored hash, then
// with a foreign hash twice, and last with arguments that are refused before a transaction begins.
TEST_F(IngressResultRepositoryPgTest, RecordConflict) {
  const std::string id(64, 'a');
  auto missing = repo_.RecordConflict(ctx_, id, std::string(64, 'f'), base::FromUnixMilli(kNow));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrGroupIngressConflictWithoutResult));

  ASSERT_TRUE(repo_.Put(ctx_, Record()));
  EXPECT_TRUE(repo_.RecordConflict(ctx_, id, std::string(64, 'b'), base::FromUnixMilli(kNow)));
  EXPECT_TRUE(Conflicts().empty());  // the stored payload itself

  ASSERT_TRUE(repo_.RecordConflict(ctx_, id, std::string(64, 'f'), base::FromUnixMilli(kNow + 1)));
  ASSERT_TRUE(repo_.RecordConflict(ctx_, id, std::string(64, 'f'), base::FromUnixMilli(kNow + 9)));
  auto conflicts = Conflicts();
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].firstSeen, kNow + 1);
  EXPECT_EQ(conflicts[0].lastSeen, kNow + 9);
  EXPECT_EQ(conflicts[0].occurrences, 2);

  // Each case breaks one argument: an upper-case envelope id, a hash of one character, and a time
  // of 0. A stored result exists by now, so the error cannot stem from a missing row.
  for (auto [envelope, incoming, at] : std::vector<std::tuple<std::string, std::string, int64_t>>{
           {std::string(64, 'A'), std::string(64, 'f'), kNow}, {id, "f", kNow}, {id, std::string(64, 'f'), 0}}) {
    auto st = repo_.RecordConflict(ctx_, envelope, incoming, base::FromUnixMilli(at));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrGroupIngressConflictIdentity));
  }
}

TEST_F(IngressResultRepositoryPgTest, InvalidRecordsAndStoredRowsAreRefused) {
  struct Case {
    std::string name;
    std::function<void(GroupIngressDurableRecord&)> mutate;
    const base::ErrorCode* want;
  };
  // Where a field also appears in the result, the lifetime cases change both copies, so the bad
  // value is the record's only defect and not also a mismatch between the two. The last two cases
  // spoil the result alone, which the binding check must catch.
  const std::vector<Case> cases = {
      {"upper-case home", [](auto& r) { r.homeNodeID = std::string(64, 'E'); }, &ErrGroupIngressDurableIdentity},
      {"bad group", [](auto& r) { r.groupID = "g"; }, &ErrGroupIngressDurableGroupID},
      {"durable at expiry", [](auto& r) { r.durableAt = r.result.durableAt = r.messageExpiresAt; },
       &ErrGroupIngressDurableLifetime},
      {"epoch 0", [](auto& r) { r.relayEpoch = r.result.relayEpoch = 0; }, &ErrGroupIngressDurableLifetime},
      {"result of another message", [](auto& r) { r.result.messageId = "m-2"; }, &ErrGroupIngressDurableBinding},
      {"group sequence 0", [](auto& r) { r.result.groupSeq = 0; }, &ErrGroupIngressDurableBinding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh valid record each time, so one case's change does not carry over into
    // the next.
    GroupIngressDurableRecord r = Record();
    c.mutate(r);
    auto st = repo_.Put(ctx_, r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Text();
  }

  auto badID = repo_.Get(ctx_, "abc");
  ASSERT_FALSE(badID);
  EXPECT_TRUE(badID.error().Is(ErrGroupIngressResultEnvelopeID));

  // A stored row whose answer no longer matches its columns is an error,
  // never a result and never "not found".
  ASSERT_TRUE(repo_.Put(ctx_, Record()));
  // Only the JSON is altered; the columns stay valid. A groupSeq of 0 still decodes, so it is the
  // validation after decoding that has to refuse the row.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE group_v2_ingress_results SET result_json = jsonb_set(result_json, "
                          "'{groupSeq}', '0')"));
  auto tampered = repo_.Get(ctx_, std::string(64, 'a'));
  ASSERT_FALSE(tampered);
  // The full text pins the prefix too, which shows that the failure came from checking a stored
  // row and not from a Put.
  EXPECT_EQ(tampered.error().Text(),
            "validate stored Group ingress durable result: Group ingress durable result does not match its stored "
            "binding");

  SqlGroupIngressResultRepository closed(testsupport::ClosedPool(), clock_);
  auto unavailable = closed.Get(ctx_, std::string(64, 'a'));
  ASSERT_FALSE(unavailable);
  // The pool here is present but closed, so the error comes from the query and carries the read
  // prefix; a null pool would give the not-initialized error instead.
  EXPECT_TRUE(unavailable.error().Text().starts_with("read Group ingress durable result: "))
      << unavailable.error().Text();
}

}  // namespace
}  // namespace qel::groupv2
