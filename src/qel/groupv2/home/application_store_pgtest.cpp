/*
 * Runs message intake and read-back against a PostgreSQL database, checking both the returned
 * results and the rows they leave. The fixture supplies one owner with a ready device and a head
 * that has handed out sequence 4, so the first message stored in a test takes 5. Tests reach
 * closed, released or inactive states by changing rows directly, and sign an envelope again once
 * they have changed what it says. The concurrent tests race real threads and, where submitters
 * queue on a lock, require the retry counter to stay at zero.
 */
#include "qel/groupv2/home/application_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "qel/groupv2/home/home_pgtest_fixture.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "support/wait_until.hpp"

namespace qel::groupv2::hometest {
namespace {

// Two fills give previews of one sender that differ in a single field, enough to tell whose
// preview an answer carries.
EncryptedNotificationPreviewV1 Preview(const SigningIdentity& sender, char fill = 'A') {
  return EncryptedNotificationPreviewV1{1, std::string(22, fill), "AAAAAAAAAAAAAAAA", sender.ServerPub()};
}

class ApplicationStorePgTest : public HomePgTest {};

// The steps share one stored row and build on each other: store, repeat, forge, conflict, release.
// Moving one changes the counts and times that later ones expect.
TEST_F(ApplicationStorePgTest, ResubmissionsAreDuplicatesOrQuarantinedConflicts) {
  GroupApplicationEnvelope first = Application(owner, device);
  first.encryptedPreviews[owner.ServerPub()] = Preview(owner);
  SignApplication(first, device);
  auto accepted = Submit(first);
  ASSERT_TRUE(accepted) << ErrText(accepted);
  EXPECT_EQ(accepted->disposition, ApplicationAcceptDisposition::kAccepted);
  EXPECT_EQ(accepted->groupSeq, 5u);  // the head had handed out 4
  EXPECT_EQ(accepted->acceptedAt, kNow);

  // The same envelope, and a re-signed one with other previews and another
  // createdAt: duplicates that answer with the stored envelope.
  clock->Advance(kMinute);
  GroupApplicationEnvelope resigned = Application(owner, device, "mls-application-message", kNow);
  resigned.encryptedPreviews[owner.ServerPub()] = Preview(owner, 'Q');
  // The second submission carries the 'Q' preview yet gets back the first envelope, so the answer
  // is read from the store and not echoed. The clock is a minute on, but acceptedAt stays at the
  // original kNow.
  for (const auto& e : {first, resigned}) {
    auto dup = Submit(e);
    ASSERT_TRUE(dup) << ErrText(dup);
    EXPECT_EQ(dup->disposition, ApplicationAcceptDisposition::kDuplicate);
    EXPECT_EQ(dup->groupSeq, 5u);
    EXPECT_EQ(dup->acceptedAt, kNow);
    EXPECT_EQ(dup->envelope, first);
  }
  auto stored = applications.Get(ctx, kGroup, 5);
  ASSERT_TRUE(stored) << ErrText(stored);
  EXPECT_EQ(stored->envelope, first);
  EXPECT_EQ(stored->controlSeq, kHeadControlSeq);

  // Same ciphertext with a signature that does not verify.
  GroupApplicationEnvelope forged = resigned;
  // The ciphertext is still the stored one, so only the signature sets this apart from a true
  // resubmission. A duplicate is therefore answered only after its signature has been checked.
  SignApplication(forged, NewIdentity());
  EXPECT_TRUE(Failed(Submit(forged), ErrApplicationReplaySignature));

  // Another ciphertext under the same identity, twice: one row, counted.
  GroupApplicationEnvelope other = Application(owner, device, "other-mls-bytes");
  // The clock stands at kNow plus one minute, so the two attempts land at plus two and plus three.
  // That leaves one row with occurrences 2 and one minute between its first and last detection.
  for (int i = 0; i < 2; ++i) {
    clock->Advance(kMinute);
    auto conflict = Submit(other);
    ASSERT_TRUE(Failed(conflict, ErrMessageIdentityConflict)) << ErrText(conflict);
    // The refusal still names the sequence of the message that owns the identity, carried as the
    // error's detail.
    const auto* detail = base::As<ApplicationAcceptResult>(conflict.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->disposition, ApplicationAcceptDisposition::kConflict);
    EXPECT_EQ(detail->groupSeq, 5u);
  }
  // The row is there although both submissions failed, so an attempt that ends in a conflict has
  // to commit its quarantine record instead of rolling it back.
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_message_identity_conflicts"), 1);
  EXPECT_EQ(Scalar("SELECT occurrences FROM group_v2_message_identity_conflicts"), 2);
  EXPECT_EQ(Scalar("SELECT last_detected_at - first_detected_at FROM group_v2_message_identity_conflicts"), kMinute);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_messages"), 1);

  // After the body is released: same hash is a duplicate with the submitted
  // envelope; another is a conflict from the stored hashes.
  Exec("UPDATE group_v2_messages SET ciphertext = NULL, body_cleared_at = $1", {kNow});
  // With the ciphertext gone there is no whole envelope left to return, so the submitted one comes
  // back, this time with its 'Q' preview.
  auto released = Submit(resigned);
  ASSERT_TRUE(released) << ErrText(released);
  EXPECT_EQ(released->disposition, ApplicationAcceptDisposition::kDuplicate);
  EXPECT_EQ(released->envelope, resigned);
  // This is a third content under the same identity, so it adds a second quarantine row; the
  // repeats of the earlier one were only counted.
  EXPECT_TRUE(Failed(Submit(Application(owner, device, "third")), ErrMessageIdentityConflict));
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_message_identity_conflicts"), 2);
  EXPECT_TRUE(Failed(applications.Get(ctx, kGroup, 5), ErrApplicationBodyReleased));
}

// Of six devices three must be left in the snapshot: the owner's phone and tablet and the member's
// laptop. "unready" fails on its own flag, while "old" is ready but belongs to an inactive member,
// so both conditions are needed. The removed user must not appear even as a recipient without
// devices.
TEST_F(ApplicationStorePgTest, SnapshotsEveryActiveReadyDeviceOfActiveMembers) {
  SigningIdentity member = NewIdentity(), removed = NewIdentity();
  AddDevice(owner, "tablet", 2);
  AddDevice(owner, "unready", 3, /*ready=*/false);
  AddMember(member);
  AddDevice(member, "laptop", 4);
  AddMember(removed, /*active=*/false);
  AddDevice(removed, "old", 1);

  auto accepted = Submit(Application(owner, device));
  ASSERT_TRUE(accepted) << ErrText(accepted);
  auto snapshots = applications.RecipientSnapshots(ctx, kGroup, accepted->groupSeq);
  ASSERT_TRUE(snapshots) << ErrText(snapshots);
  ASSERT_EQ(snapshots->size(), 2u);
  // Collects the tokens to show that the two recipients of one message do not share one.
  std::set<std::string> tokens;
  for (const auto& s : *snapshots) {
    EXPECT_TRUE(IsCanonicalToken128(s.recipientToken)) << s.recipientToken;
    tokens.insert(s.recipientToken);
    if (s.ownerPub == owner.ServerPub()) {
      // The comparison depends on order: devices come back sorted by id, with the control sequence
      // at which each was added.
      EXPECT_EQ(s.devices, (std::vector<ApplicationRecipientDeviceSnapshot>{{"phone", 0}, {"tablet", 2}}));
    } else {
      EXPECT_EQ(s.ownerPub, member.ServerPub());
      EXPECT_EQ(s.devices, (std::vector<ApplicationRecipientDeviceSnapshot>{{"laptop", 4}}));
    }
  }
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_message_recipient_devices WHERE state = 'pending'"), 3);
}

TEST_F(ApplicationStorePgTest, CreationTimeAheadOfTheHomeIsStoredWithOrderedRowTimes) {
  // The envelope check admits a createdAt up to the skew ahead; the rows
  // keep created_at <= updated_at by taking the Home's time.
  auto accepted = Submit(Application(owner, device, "ahead", kNow + 4 * kMinute));
  ASSERT_TRUE(accepted) << ErrText(accepted);
  // The message row keeps the sender's time, four minutes ahead. Had the recipient rows copied it
  // while updated_at took the Home's kNow, created_at would be the later of the two.
  EXPECT_EQ(Scalar("SELECT created_at FROM group_v2_messages"), kNow + 4 * kMinute);
  // The count is 1 because the owner is the only member here.
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM group_v2_message_recipients WHERE created_at = $1 AND updated_at = $1", {kNow}), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_message_recipient_devices WHERE created_at <= updated_at"), 1);
}

// Each case starts from a submission that would be accepted and spoils one thing, so the expected
// error can only come from that change. A refusal must also leave no message and use up no
// sequence.
TEST_F(ApplicationStorePgTest, RefusesStaleRoutesStatesAndSenders) {
  // The change receives both the fixture, for edits to rows, and the envelope, for edits to its
  // fields. A case that gives no relay epoch uses 1, the one the Home route is writable under.
  struct Case {
    std::string name;
    std::function<void(HomePgTest&, GroupApplicationEnvelope&)> change;
    const base::ErrorCode& want;
    uint64_t relayEpoch = 1;
  };
  const std::vector<Case> cases = {
      {"older relay epoch", [](auto&, auto&) {}, ErrApplicationRouteNotWritable, 2},
      {"stale MLS epoch", [](auto&, auto& e) { e.mlsEpoch = 2; }, ErrApplicationEpochStale},
      {"stale head", [](auto&, auto& e) { e.stateHeadHash = base::Sha256Hex("old-head"); }, ErrApplicationHeadStale},
      {"closed", [](auto& t, auto&) { t.Exec("UPDATE group_v2_home_heads SET closed = true"); }, ErrGroupClosed},
      {"forked", [](auto& t, auto&) { t.Exec("UPDATE group_v2_home_heads SET forked = true"); },
       ErrApplicationProgressHalted},
      {"device not ready", [](auto& t, auto&) { t.Exec("UPDATE group_v2_member_devices SET ready = false"); },
       ErrApplicationSenderInactive},
      {"member removed",
       [](auto& t, auto&) { t.Exec("UPDATE group_v2_members SET active = false, removed_control_seq = 1"); },
       ErrApplicationSenderInactive},
      {"no credential", [](auto& t, auto&) { t.Exec("DELETE FROM group_v2_device_credentials"); },
       ErrDeviceCredentialNotFound},
      {"no group", [](auto& t, auto&) { t.Exec("DELETE FROM group_v2_home_heads"); }, ErrGroupNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases edit or delete shared rows, so the fixture is set up afresh for each; otherwise a
    // closed group would also decide the cases after it.
    SetUp();
    GroupApplicationEnvelope e = Application(owner, device);
    c.change(*this, e);
    // Signing comes after the change, or an edited epoch or head hash would be refused for its
    // signature instead of for being stale.
    SignApplication(e, device);
    auto r = applications.AcceptAtHome(ctx, e, home.NodeID(), c.relayEpoch, {});
    EXPECT_TRUE(Failed(r, c.want)) << ErrText(r);
    EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_messages"), 0);
    // The case that deletes the head leaves no row to read, and the added SELECT 4 then supplies
    // the expected value.
    EXPECT_EQ(Scalar("SELECT last_group_seq FROM group_v2_home_heads UNION ALL SELECT 4 LIMIT 1"), 4);
  }
  // The last case has left the group without a head, yet the error is about the route and not
  // ErrGroupNotFound: an empty node id is refused before the head is looked up.
  EXPECT_TRUE(
      Failed(applications.AcceptAtHome(ctx, Application(owner, device), "", 1, {}), ErrApplicationRouteInvalid));
}

// A closed or forked group and an inactive sender would each refuse a new message. A known one is
// still answered, so the identity must be looked up before those checks, and a sender that missed
// the first answer can ask again.
TEST_F(ApplicationStorePgTest, KnownMessagesStayDuplicatesAfterTheGroupCloses) {
  ASSERT_TRUE(Submit(Application(owner, device)));
  Exec("UPDATE group_v2_home_heads SET closed = true, forked = true");
  Exec("UPDATE group_v2_members SET active = false, removed_control_seq = 1");
  auto dup = Submit(Application(owner, device));
  ASSERT_TRUE(dup) << ErrText(dup);
  EXPECT_EQ(dup->disposition, ApplicationAcceptDisposition::kDuplicate);
}

TEST_F(ApplicationStorePgTest, ListPagesHeldMessagesOnly) {
  for (const char* id : {"m-1", "m-2", "m-3", "m-4"}) {
    GroupApplicationEnvelope e = Application(owner, device, std::string("bytes-") + id);
    // Both the id and the ciphertext vary: under a shared id the second message would be a
    // conflict and take no sequence.
    e.messageId = id;
    SignApplication(e, device);
    ASSERT_TRUE(Submit(e));  // 5, 6, 7, 8
  }
  Exec("UPDATE group_v2_messages SET ciphertext = NULL, body_cleared_at = $1 WHERE group_seq = 6", {kNow});
  // With 6 released, 5, 7 and 8 are still held. A limit of 2 gives 5 and 7, and hasMore stands for
  // 8. The released row takes no place in the page, and a range that runs past the last message is
  // no error.
  auto page = applications.List(ctx, kGroup, 1, 10, 2);
  ASSERT_TRUE(page) << ErrText(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].groupSeq, 5u);
  EXPECT_EQ(page->items[1].groupSeq, 7u);
  EXPECT_TRUE(page->hasMore);
  // One refusal for each bound: a first sequence of zero, a last below the first, and a limit one
  // above the maximum.
  EXPECT_EQ(ErrText(applications.List(ctx, kGroup, 0, 10, 2)), "application backfill sequence range is invalid");
  EXPECT_EQ(ErrText(applications.List(ctx, kGroup, 5, 4, 2)), "application backfill sequence range is invalid");
  EXPECT_EQ(ErrText(applications.List(ctx, kGroup, 1, 10, 51)), "application backfill limit must be between 1 and 50");
}

// Settlements release bodies while members read backfill: a page holds
// what was held when it was read, and never fails on a release between
// its listing and its reads.
TEST_F(ApplicationStorePgTest, ListReadsOneSnapshotWhileBodiesAreReleased) {
  // Sequences 5 to 44 are 40 messages, under the page limit of 50, so each listing spans the whole
  // range being released.
  constexpr uint64_t kFirst = 5, kLast = 44;
  for (uint64_t seq = kFirst; seq <= kLast; ++seq) {
    GroupApplicationEnvelope e = Application(owner, device, "bytes-" + std::to_string(seq));
    e.messageId = "r-" + std::to_string(seq);
    SignApplication(e, device);
    ASSERT_TRUE(Submit(e));
  }
  // Declared before the thread that sets it. A failed ASSERT returns early, and the jthread then
  // joins while the flag still exists.
  std::atomic<bool> done{false};
  // The countdown ends when seq reaches 4. With a kFirst of 0 the unsigned counter would wrap and
  // never stop.
  std::jthread releaser([&] {
    // Highest first, so that a page read in ascending order meets them late.
    for (uint64_t seq = kLast; seq >= kFirst; --seq) {
      Exec("UPDATE group_v2_messages SET ciphertext = NULL, body_cleared_at = $1 WHERE group_seq = $2",
           {kNow, static_cast<int64_t>(seq)});
    }
    done = true;
  });
  int pages = 0;
  while (!done) {
    auto page = applications.List(ctx, kGroup, kFirst, kLast, 50);
    ASSERT_TRUE(page) << "after " << pages << " pages: " << ErrText(page);
    // How many items a page holds depends on the race and is not checked. Messages were stored in
    // order from 5, so "r-N" must sit at sequence N, which shows that each item is a matching row.
    for (const auto& item : page->items) EXPECT_EQ(item.envelope.messageId, "r-" + std::to_string(item.groupSeq));
    ++pages;
  }
  releaser.join();
  // Every body is released by now: a range whose rows hold no bodies is an empty page and not a
  // failure.
  auto empty = applications.List(ctx, kGroup, kFirst, kLast, 50);
  ASSERT_TRUE(empty) << ErrText(empty);
  EXPECT_TRUE(empty->items.empty());
}

// Submitters to one group queue on its head: none fails with a
// serialization error and comes round again, each message takes the next
// sequence, and every message keeps its whole recipient snapshot.
TEST_F(ApplicationStorePgTest, ConcurrentSubmittersQueueOnTheHeadWithoutRetries) {
  // The second member gives each message two recipients with one device each, so 40 messages must
  // leave 80 rows in both recipient tables.
  SigningIdentity member = NewIdentity();
  AddMember(member);
  AddDevice(member, "laptop", 4);
  constexpr int kSenders = 8, kEach = 5;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<base::Result<ApplicationAcceptResult>>> results(kSenders);
  std::atomic<int> ready{0};
  {
    // The inner scope ends by joining every sender, so the results are read only after the last
    // write.
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        std::vector<GroupApplicationEnvelope> mine;
        for (int k = 0; k < kEach; ++k) {
          const std::string n = std::to_string(i) + "-" + std::to_string(k);
          GroupApplicationEnvelope e = Application(owner, device, "bytes-" + n);
          e.messageId = "c-" + n;
          SignApplication(e, device);
          mine.push_back(std::move(e));
        }
        // Envelopes are built and signed first; the threads then spin until all eight are ready,
        // so that the submissions overlap.
        ++ready;
        while (ready < kSenders) std::this_thread::yield();
        for (const auto& e : mine) results[i].push_back(Submit(e));
      });
    }
  }
  std::set<uint64_t> seqs;
  for (const auto& mine : results) {
    // Sequences must rise within one sender, while senders may interleave in any way.
    uint64_t last = 0;
    for (const auto& r : mine) {
      ASSERT_TRUE(r) << ErrText(r);
      EXPECT_EQ(r->disposition, ApplicationAcceptDisposition::kAccepted);
      EXPECT_GT(r->groupSeq, last);  // one sender's messages in its order
      last = r->groupSeq;
      seqs.insert(r->groupSeq);
    }
  }
  EXPECT_EQ(applications.RetriedAttempts(), 0);
  constexpr int kAll = kSenders * kEach;
  // Forty distinct sequences with 5 as the lowest and 44 as the highest leave no room for a gap.
  ASSERT_EQ(seqs.size(), static_cast<size_t>(kAll));
  EXPECT_EQ(*seqs.begin(), 5u);
  EXPECT_EQ(*seqs.rbegin(), 4u + kAll);
  EXPECT_EQ(Scalar("SELECT last_group_seq FROM group_v2_home_heads"), 4 + kAll);
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM group_v2_messages WHERE control_seq = $1", {static_cast<int64_t>(kHeadControlSeq)}),
      kAll);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_message_recipients"), 2 * kAll);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_message_recipient_devices"), 2 * kAll);
}

// Repeats of one message racing each other: the identity lock lets the
// first store it and the others find it, without a retry.
TEST_F(ApplicationStorePgTest, ConcurrentRepeatsOfOneMessageStoreItOnce) {
  constexpr int kRepeats = 6;
  const GroupApplicationEnvelope e = Application(owner, device);
  // Every slot starts as a failure, so a thread that stored no result would fail the checks below.
  std::vector<base::Result<ApplicationAcceptResult>> results(kRepeats, base::Fail(base::Error("not run")));
  {
    std::vector<std::jthread> repeats;
    for (int i = 0; i < kRepeats; ++i) repeats.emplace_back([&, i] { results[i] = Submit(e); });
  }
  int accepted = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << ErrText(r);
    // Adds 0 or 1 per result. Any of the six may be the one that stores the message.
    accepted += r->disposition == ApplicationAcceptDisposition::kAccepted;
    EXPECT_EQ(r->groupSeq, 5u);
    EXPECT_EQ(r->envelope, e);
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(applications.RetriedAttempts(), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_messages"), 1);
  // The five duplicates took no sequence, or the head would stand above 5.
  EXPECT_EQ(Scalar("SELECT last_group_seq FROM group_v2_home_heads"), 5);
}

// A submitter that waits on the head while a control record moves it
// decides on the head as that record left it.
TEST_F(ApplicationStorePgTest, AQueuedSubmitterDecidesOnTheHeadItWaitedFor) {
  auto control = pool().Begin(ctx, {base::pg::Isolation::ReadCommitted, false});
  ASSERT_TRUE(control) << control.error().Text();
  // The lock must be held before the submitter starts, or the submission could finish on the old
  // head.
  ASSERT_TRUE(control->Query(ctx, "SELECT 1 FROM group_v2_home_heads WHERE group_id = $1 FOR UPDATE", {kGroup}));
  base::Result<ApplicationAcceptResult> queued = base::Fail(base::Error("not run"));
  std::jthread submitter([&] { queued = Submit(Application(owner, device)); });
  // Waits until another session is really blocked on a statement that names the head table;
  // committing sooner could let the submitter miss the wait altogether. The counting query
  // contains the same name but is not itself waiting on a lock, so it does not count itself.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
               "AND query LIKE "
               "'%group_v2_home_heads%'") == 1;
  }));
  // The queued envelope was built for the epoch before this one. Under read committed PostgreSQL
  // gives the waiter the row as committed, so it sees epoch 4 and is refused without a
  // serialization failure.
  ASSERT_TRUE(control->Exec(ctx, "UPDATE group_v2_home_heads SET mls_epoch = 4, last_group_seq = 5"));
  ASSERT_TRUE(control->Commit(ctx));
  submitter.join();
  EXPECT_TRUE(Failed(queued, ErrApplicationEpochStale)) << ErrText(queued);
  EXPECT_EQ(applications.RetriedAttempts(), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM group_v2_messages"), 0);
}

TEST_F(ApplicationStorePgTest, AStorageFailureIsMarkedTransient) {
  // The envelope and route are good, so the failure comes from the pool. Both the intake and a
  // plain read must report it as the same error.
  ApplicationStore broken(testsupport::FailingSchemaPool(), {}, clock);
  auto r = broken.AcceptAtHome(ctx, Application(owner, device), home.NodeID(), 1, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrHomeStoreUnavailable)) << r.error().Text();
  EXPECT_TRUE(Failed(broken.Get(ctx, kGroup, 5), ErrHomeStoreUnavailable));
}

}  // namespace
}  // namespace qel::groupv2::hometest
