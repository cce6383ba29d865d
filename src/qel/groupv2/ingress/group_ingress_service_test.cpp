/*
 * Runs the group ingress service against in-memory fakes and checks the three ways a submission
 * can end: a durable Home result, a queued outbox row, or an error. Submit tests drive both the
 * Home in this process (the intake fake) and a remote Home (the peer fake), and read the outbox
 * and result maps to see what was kept. DeliverOutbox tests first let a Submit fail to resolve the
 * Home, then hand the resulting row back to the service as a worker would. The fakes are shared
 * with the service by pointer, so a test can change a failure or a route between two calls without
 * rebuilding it. The last part checks the error classifiers directly, without a service.
 */
#include "qel/groupv2/ingress/group_ingress_service.hpp"

#include <gtest/gtest.h>

#include <map>

#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/home_testing.hpp"
#include "qel/groupv2/ingress/ingress_testing.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/mesh/dht/record_reader.hpp"
#include "qel/mesh/outbox/outbox_model.hpp"

namespace qel::groupv2 {
namespace {

using namespace hometest;
using namespace ingresstest;
using base::Error;
using mesh::dht::GroupRelaySetRecord;
using mesh::outbox::OutboxEntry;
using mesh::outbox::OutboxState;
using mesh::transport::ForwardClassification;
using mesh::transport::ForwardError;
using mesh::transport::OutboxDeliveryError;

// ---- fakes ----

struct FakeOutbox final : mesh::outbox::OutboxEnqueuer {
  // Rows are keyed by envelope id alone. A repeated id returns kDuplicate with the row already
  // held, ignoring the new payload and expiry, so the service gets to see the state and creation
  // time of the earlier row.
  base::Result<mesh::outbox::OutboxEnqueueResult> Enqueue(const base::Context&,
                                                          const mesh::outbox::OutboxEnqueueRequest& r) override {
    auto it = rows.find(r.envelopeID);
    if (it != rows.end())
      return mesh::outbox::OutboxEnqueueResult{mesh::outbox::OutboxEnqueueDisposition::kDuplicate, it->second};
    // The state is not set here: a new row keeps the default of OutboxEntry until a test edits it
    // in the map.
    OutboxEntry e;
    e.envelopeID = r.envelopeID;
    e.payloadHash = r.payloadHash;
    e.targetType = r.targetType;
    e.targetNodeID = r.targetNodeID;
    e.payload = r.payload;
    e.expiresAt = r.expiresAt;
    e.createdAt = base::FromUnixMilli(createdAt);
    rows[r.envelopeID] = e;
    return mesh::outbox::OutboxEnqueueResult{mesh::outbox::OutboxEnqueueDisposition::kInserted, e};
  }
  std::map<std::string, OutboxEntry> rows;
  // Differs from the fake clock's kNow on purpose: a queuedAt of kNow - 5 can only have come from
  // the row, not from the service's clock.
  int64_t createdAt = kNow - 5;
};

// Keeps durable results by envelope id. Conflicts are only counted, since the tests care whether
// one was recorded and not about its details.
struct FakeResults final : GroupIngressResultRepository {
  base::Result<std::optional<GroupIngressDurableRecord>> Get(const base::Context&, std::string_view id) override {
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return std::optional<GroupIngressDurableRecord>();
    return std::optional<GroupIngressDurableRecord>(it->second);
  }
  base::Status Put(const base::Context&, const GroupIngressDurableRecord& r) override {
    // Fails before anything is stored, so a set putFailure stands for a Home answer that was
    // obtained but could not be saved.
    if (putFailure) return base::Fail(*putFailure);
    // Runs the real record validation, so each test that stores a result also checks that the
    // service built a well-formed record.
    if (auto st = ValidateGroupIngressDurableRecord(r); !st) return st;
    // emplace leaves an existing row alone: the first result stored under an id stays, and a later
    // Put for it still reports success.
    rows.emplace(r.envelopeID, r);
    return base::Ok();
  }
  base::Status RecordConflict(const base::Context&, std::string_view, std::string_view, mesh::MeshTime) override {
    ++conflicts;
    return base::Ok();
  }
  std::map<std::string, GroupIngressDurableRecord> rows;
  std::optional<Error> putFailure;
  int conflicts = 0;
};

// Builds the relay-set entry for an identity. The host name is derived from the first eight
// characters of the node id, so different identities normally get different endpoints.
mesh::dht::RelayLocation Location(const SigningIdentity& id) {
  return {id.NodeID(), id.ServerPub(), "https://" + id.NodeID().substr(0, 8) + ".example"};
}

// Starts each test with a working route: one valid device credential, a relay set at epoch 2 whose
// primary is home_, and an advertisement for remote_ that claims the Home capability. Since home_
// is also the service's local node, Submit goes to the in-process intake unless a test calls
// UseHome(remote_).
class GroupIngressServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    credentials_->credentials = {Credential(owner_, device_)};
    relaySets_->record.version = 1;
    relaySets_->record.groupId = std::string(kFixedGroupID);
    relaySets_->record.relayEpoch = 2;
    UseHome(home_);
    remoteAd_.nodeId = remote_.NodeID();
    remoteAd_.serverPub = remote_.ServerPub();
    remoteAd_.capabilities.groupHome = true;
    advertisements_->ad = remoteAd_;
    service_ = Build();
  }

  // Hands the service the same fake objects the fixture holds, so later changes to them are seen
  // by the running service.
  std::shared_ptr<GroupIngressService> Build() {
    GroupIngressServiceOptions o;
    o.outbox = outbox_;
    o.results = results_;
    o.relaySets = relaySets_;
    o.advertisements = advertisements_;
    o.client = peer_;
    o.credentials = credentials_;
    o.applications = intake_;
    // Notes the record type asked for and then fails. Submissions that trigger a refresh must
    // still end as queued, which shows that a failed refresh does not fail the submission.
    o.routeRefresh = [this](const base::Context&, std::string_view type, std::string_view,
                            mesh::MeshTime) -> base::Result<mesh::dht::DHTRecordRead> {
      refreshed_.push_back(std::string(type));
      return base::Fail("no lookup in tests");
    };
    o.localNodeID = home_.NodeID();
    o.localServerPub = home_.ServerPub();
    o.now = clock_;
    return GroupIngressService::Create(std::move(o)).value();
  }

  // Changes only the primary; version, group and epoch stay. Moving the Home this way therefore
  // does not look like a newer route.
  void UseHome(const SigningIdentity& id) { relaySets_->record.primary = Location(id); }

  groupClientSubmissionV1 Submission(GroupApplicationEnvelope e) { return {1, std::move(e), {}, {}, {}, {}}; }

  // Calls as owner_ for the fixed group. A test with another caller or group has to use
  // service_->Submit directly.
  base::Result<GroupIngressSubmissionResult> Submit(const GroupApplicationEnvelope& e) {
    return service_->Submit(ctx_, owner_.ServerPub(), kFixedGroupID, Submission(e));
  }

  // An answer that matches the route from SetUp: epoch 2 and remote_ as the Home. Sequence 9
  // differs from the 7 given by the in-process intake, so the two sources can't be confused.
  groupHomeDurableResultV1 RemoteResult(const GroupApplicationEnvelope& e, bool replay = false) {
    return {1, "home_durable",   e.groupId, e.senderDeviceId, e.messageId, e.ciphertextHash, 9,
            2, remote_.NodeID(), replay,    kNow - 50};
  }
  // Sets a transport success with the given status and body, answered by the relay in remoteAd_.
  // The empty second member means no forward error.
  void RemoteAnswers(int status, const std::string& body) {
    peer_->outcome = {{status, body, remoteAd_}, std::nullopt};
  }

  // Gives "" for success and "(none)" for an error that carries no OutboxDeliveryError, so a
  // failed expectation tells the two apart.
  static std::string CodeOf(const base::Status& st) {
    if (st) return "";
    const auto* d = st.error().As<OutboxDeliveryError>();
    return d ? d->code : "(none)";
  }
  // False also covers success and errors without delivery details. A false value means "retryable"
  // only next to a CodeOf check that names a delivery code.
  static bool PermanentOf(const base::Status& st) {
    const auto* d = st ? nullptr : st.error().As<OutboxDeliveryError>();
    return d && d->permanent;
  }

  base::Context ctx_ = base::Context::Background();
  SigningIdentity owner_ = FixedOwner();
  SigningIdentity device_ = FixedDevice();
  SigningIdentity home_ = FixedHome();
  // Plays the second relay, the remote Home.
  SigningIdentity remote_ = FixedInbox();
  mesh::RelayAdvertisement remoteAd_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  std::shared_ptr<FakeOutbox> outbox_ = std::make_shared<FakeOutbox>();
  std::shared_ptr<FakeResults> results_ = std::make_shared<FakeResults>();
  std::shared_ptr<FakeRelaySets> relaySets_ = std::make_shared<FakeRelaySets>();
  std::shared_ptr<FakeAdvertisements> advertisements_ = std::make_shared<FakeAdvertisements>();
  std::shared_ptr<FakePeer> peer_ = std::make_shared<FakePeer>();
  std::shared_ptr<FakeCredentials> credentials_ = std::make_shared<FakeCredentials>();
  std::shared_ptr<FakeIntake> intake_ = std::make_shared<FakeIntake>();
  std::vector<std::string> refreshed_;
  // Declared last, so it is destroyed first, while refreshed_, which its routeRefresh callback
  // writes to, still exists.
  std::shared_ptr<GroupIngressService> service_;
};

// ---- Submit ----

TEST_F(GroupIngressServiceTest, InProcessHomeStoresTheResultAndReplaysItWithoutTheHome) {
  auto e = Application(owner_, device_);
  auto first = Submit(e);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->durable);
  EXPECT_FALSE(first->queued);
  // Sequence 7 and the time kNow - 100 come from the intake fake; epoch 2 and the node id match
  // the route set up for home_.
  EXPECT_EQ(*first->durable, (groupHomeDurableResultV1{1, "home_durable", e.groupId, "phone", "m-1", e.ciphertextHash,
                                                       7, 2, home_.NodeID(), false, kNow - 100}));
  EXPECT_EQ(results_->rows.size(), 1u);

  // Later submissions, even re-signed at another time (same ciphertext),
  // replay the stored answer unchanged.
  clock_->Advance(kMinute);
  auto again = Submit(e);
  // Signed at a different time but with the same ciphertext as e, so it must map to the same
  // stored result instead of counting as a conflict.
  auto resigned = Application(owner_, device_, "mls-application-message", kNow - 2 * kMinute);
  auto third = Submit(resigned);
  ASSERT_TRUE(again && third);
  EXPECT_EQ(*again->durable, *first->durable);
  EXPECT_EQ(*third->durable, *first->durable);
  // One call for three submissions: the second and third were answered from the result store.
  // Their replay flag also stays false, as in the first answer.
  EXPECT_EQ(intake_->calls, 1);
  EXPECT_EQ(results_->conflicts, 0);
}

TEST_F(GroupIngressServiceTest, AnotherCiphertextUnderAStoredIdentityIsAConflict) {
  ASSERT_TRUE(Submit(Application(owner_, device_)));
  auto other = Submit(Application(owner_, device_, "another-mls-message"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(mesh::outbox::ErrIngressOutboxIdentityConflict));
  // The conflict is found from the stored result and recorded there; the Home is not asked a
  // second time, as the call count of 1 shows.
  EXPECT_EQ(results_->conflicts, 1);
  EXPECT_EQ(intake_->calls, 1);
}

TEST_F(GroupIngressServiceTest, RemoteHomeAnswerIsCheckedAndStored) {
  UseHome(remote_);
  auto e = Application(owner_, device_);
  // The remote says this is a replay. That flag has to come through unchanged in the result even
  // though this relay sees the message for the first time.
  RemoteAnswers(201, base::EncodeJSON(RemoteResult(e, true)).value());
  auto r = Submit(e);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->durable);
  EXPECT_EQ(*r->durable, RemoteResult(e, true));
  EXPECT_EQ(peer_->lastPath, "/api/mesh/v1/groups/submit");
  EXPECT_EQ(intake_->calls, 0);
  EXPECT_EQ(results_->rows.size(), 1u);
}

// Covers remote outcomes that may pass later. Each must leave one outbox row, no result, and a
// queue reason; only reasons that point at a wrong or missing route also ask for a refresh.
TEST_F(GroupIngressServiceTest, RetryableRemoteFailuresAreQueued) {
  UseHome(remote_);
  auto e = Application(owner_, device_);
  auto wrongEpoch = RemoteResult(e);
  // The resolved set is at epoch 2, so an otherwise valid answer for epoch 3 must not be accepted
  // as durable.
  wrongEpoch.relayEpoch = 3;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
    bool refreshed;
  };
  std::vector<Case> cases = {
      {"202 answer", [&] { RemoteAnswers(202, base::EncodeJSON(RemoteResult(e)).value()); }, "home_unreachable", false},
      {"answer for another epoch", [&] { RemoteAnswers(200, base::EncodeJSON(wrongEpoch).value()); },
       "home_unreachable", false},
      {"answer from another relay",
       [&] {
         RemoteAnswers(200, base::EncodeJSON(RemoteResult(e)).value());
         // The body still names remote_ as the Home, but the relay that answered is now home_. The
         // body alone is not enough to accept the result.
         peer_->outcome.result.advertisement.nodeId = home_.NodeID();
       },
       "home_unreachable", false},
      {"409 group_route_stale",
       [&] {
         peer_->outcome = {{}, ForwardError{ForwardClassification::kRetryable, "group_route_stale", 409}.ToError()};
       },
       "route_refresh", true},
      {"404 group_unavailable",
       [&] {
         // The transport calls this permanent, yet the submission is queued: the code
         // group_unavailable outweighs the classification, because another route may still serve
         // the group.
         peer_->outcome = {{}, ForwardError{ForwardClassification::kPermanent, "group_unavailable", 404}.ToError()};
       },
       "route_refresh", true},
      {"peer session",
       [&] {
         peer_->outcome = {{}, ForwardError{ForwardClassification::kRetryable, "peer_unauthorized", 401}.ToError()};
       },
       "peer_session_unavailable", false},
      {"no advertisement", [&] { advertisements_->ad.reset(); }, "route_refresh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case submits the same envelope and so the same envelope id. A row left over from the
    // case before would come back as a duplicate, with the old relay-set hint and no new insert.
    outbox_->rows.clear();
    refreshed_.clear();
    // Undoes the case that removes the advertisement. The peer outcome is not reset, so that case
    // still has the peer_unauthorized error set; its route_refresh reason shows that the missing
    // advertisement decided the outcome.
    advertisements_->ad = remoteAd_;
    c.arrange();
    auto r = Submit(e);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->queued);
    EXPECT_EQ(r->queued->queueReason, c.reason);
    EXPECT_EQ(r->queued->retryAfterMs, 1000);
    // Taken from the outbox row, kNow - 5, and not from the clock, which stands at kNow.
    EXPECT_EQ(r->queued->queuedAt, outbox_->createdAt);
    EXPECT_EQ(r->queued->observedRelayEpoch, 2u);
    EXPECT_EQ(r->queued->observedHomeNodeId, remote_.NodeID());
    EXPECT_EQ(refreshed_.size(), c.refreshed ? 1u : 0u);
    ASSERT_EQ(outbox_->rows.size(), 1u);
    const OutboxEntry& row = outbox_->rows.begin()->second;
    EXPECT_EQ(row.targetType, "group_home_route");
    // The row is addressed to the key of the group's relay set, not to remote_. That key depends
    // only on the group id, so the row stays valid when the group moves to another Home.
    EXPECT_EQ(row.targetNodeID, mesh::dht::GroupRelaySetKey(kFixedGroupID).value());
    groupIngressWorkV1 work;
    ASSERT_TRUE(unsea::DecodeStrictJSON(row.payload, work));
    ASSERT_TRUE(work.relaySetHint);  // the set this attempt resolved
    EXPECT_EQ(*work.relaySetHint, relaySets_->record);
  }
  // results_ is not cleared between cases, so this one check covers them all.
  EXPECT_TRUE(results_->rows.empty());
}

TEST_F(GroupIngressServiceTest, UnresolvedHomeQueuesWithoutObservationAndRepeatsKeepTheRow) {
  relaySets_->failure = Error(ErrGroupRelaySetNotFound).Wrap("resolve");
  auto e = Application(owner_, device_);
  auto r = Submit(e);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->queued);
  // Compares the exact JSON to show that the observed epoch and Home node id are left out
  // altogether when no relay set was resolved, instead of appearing as zero or empty.
  EXPECT_EQ(base::EncodeJSON(*r->queued).value(),
            fmt::format(R"({{"version":1,"disposition":"queued","groupId":"{}","senderDeviceId":"phone",)"
                        R"("messageId":"m-1","ciphertextHash":"{}","queueReason":"home_unresolved",)"
                        R"("retryAfterMs":1000,"queuedAt":{}}})",
                        e.groupId, e.ciphertextHash, kNow - 5));
  EXPECT_EQ(refreshed_, std::vector<std::string>{"GroupRelaySetRecordV1"});

  outbox_->createdAt = kNow + 99;  // a new row would show it
  auto again = Submit(e);
  ASSERT_TRUE(again && again->queued);
  // The repeat answers with the time of the existing row, kNow - 5; a fresh row would have given
  // kNow + 99.
  EXPECT_EQ(again->queued->queuedAt, kNow - 5);
  EXPECT_EQ(outbox_->rows.size(), 1u);
}

// Once a row has ended, submitting the same message again must report that end instead of claiming
// it is still queued.
TEST_F(GroupIngressServiceTest, EndedRowsAnswerWithTheirState) {
  relaySets_->failure = Error(ErrGroupRelaySetNotFound);
  auto e = Application(owner_, device_);
  ASSERT_TRUE(Submit(e));
  // A reference into the fake's map: edits here are what the next Enqueue returns as the duplicate
  // row.
  OutboxEntry& row = outbox_->rows.begin()->second;

  row.state = OutboxState::kDeadLetter;
  row.lastErrorCode = "group_sender_unauthorized";
  auto dead = Submit(e);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().Is(ErrGroupIngressTerminal));
  EXPECT_EQ(dead.error().Text(), "Group ingress work reached a permanent terminal state: group_sender_unauthorized");

  // lastErrorCode is still set from the dead-letter step, but an expired row answers with its own
  // error.
  row.state = OutboxState::kExpired;
  auto expired = Submit(e);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(mesh::outbox::ErrIngressOutboxEntryExpired));
}

TEST_F(GroupIngressServiceTest, PermanentFailuresAreReturnedAndNothingIsQueued) {
  auto e = Application(owner_, device_);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // Null where the test only requires a failure with nothing stored and names no particular
    // error.
    const base::ErrorCode* want;
  };
  std::vector<Case> cases = {
      {"other ciphertext at the Home", [&] { intake_->failure = Error(ErrMessageIdentityConflict); },
       &ErrMessageIdentityConflict},
      {"sender no longer active", [&] { intake_->failure = Error(ErrApplicationSenderInactive); },
       &ErrApplicationSenderInactive},
      {"remote refuses the sender even as retryable",
       [&] {
         UseHome(remote_);
         peer_->outcome = {{},
                           ForwardError{ForwardClassification::kRetryable, "group_sender_unauthorized", 403}.ToError()};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns to the in-process Home, since the last case moves the route to remote_.
    UseHome(home_);
    c.arrange();
    auto r = Submit(e);
    ASSERT_FALSE(r);
    if (c.want) {
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
    }
    EXPECT_TRUE(outbox_->rows.empty());
    EXPECT_TRUE(results_->rows.empty());
  }
}

// The Home in this process that takes no writes, or whose route moved while
// it was taking the message, is an unreachable Home: queued for another
// attempt under the set this attempt resolved, without a route refresh.
TEST_F(GroupIngressServiceTest, RefusalsOfTheHomeInThisProcessAreQueuedAsAnUnreachableHome) {
  auto e = Application(owner_, device_);
  auto current = relaySets_->record;
  // The newer set is carried only inside the refusal; the relay-set fake keeps serving epoch 2.
  // The expected epoch of 2 in the answer and in the queued hint shows that the set from the error
  // is not adopted.
  current.relayEpoch = 3;
  struct Case {
    std::string name;
    Error refusal;
    std::string reason;
    uint64_t observedEpoch;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"takes no Home writes", Error(ErrGroupHomeWritesDisabled), "home_unreachable", 2, false},
      {"changed while accepting", WrapCoded(ErrGroupHomeRouteChanged, Error(ErrApplicationRouteNotWritable)),
       "home_unreachable", 2, false},
      // The door found a newer set when the store refused the route.
      {"a newer route", GroupHomeRouteStale(current, Error(ErrApplicationRouteNotWritable)), "home_unreachable", 2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outbox_->rows.clear();
    refreshed_.clear();
    intake_->failure = c.refusal;
    auto queued = Submit(e);
    ASSERT_TRUE(queued && queued->queued) << (queued ? "" : queued.error().Text());
    EXPECT_EQ(queued->queued->queueReason, c.reason);
    EXPECT_EQ(queued->queued->observedRelayEpoch, c.observedEpoch);
    EXPECT_EQ(refreshed_.empty(), !c.refreshed);
    ASSERT_EQ(outbox_->rows.size(), 1u);
    groupIngressWorkV1 work;
    ASSERT_TRUE(unsea::DecodeStrictJSON(outbox_->rows.begin()->second.payload, work));
    ASSERT_TRUE(work.relaySetHint);
    EXPECT_EQ(work.relaySetHint->relayEpoch, c.observedEpoch);
  }
}

// Each case breaks one thing in an otherwise valid submission and expects a specific error.
// Mismatches of version, group or caller are identity errors, while malformed hints are request
// errors.
TEST_F(GroupIngressServiceTest, RequestChecks) {
  auto e = Application(owner_, device_);
  auto stranger = IdentityOfByte(0x66);
  struct Case {
    std::string name;
    // The caller key and path group are passed by reference as well, because some checks compare
    // them with the envelope and not just the submission body.
    std::function<void(groupClientSubmissionV1&, std::string& owner, std::string& group)> mutate;
    const base::ErrorCode* want;
  };
  std::vector<Case> cases = {
      {"version 2", [](auto& s, auto&, auto&) { s.version = 2; }, &ErrGroupIngressIdentityMismatch},
      {"other group in the path", [](auto&, auto&, auto& g) { g = std::string(43, 'B'); },
       &ErrGroupIngressIdentityMismatch},
      {"other caller", [&](auto&, auto& o, auto&) { o = stranger.ServerPub(); }, &ErrGroupIngressIdentityMismatch},
      {"knownRelayEpoch 0", [](auto& s, auto&, auto&) { s.knownRelayEpoch = 0; }, &ErrGroupIngressRequestInvalid},
      {"upper-case knownHomeNodeId",
       [&](auto& s, auto&, auto&) {
         s.knownHomeNodeId = home_.NodeID();
         // The cast to unsigned char is required: toupper is undefined for negative char values.
         for (char& c : s.knownHomeNodeId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       &ErrGroupIngressRequestInvalid},
      {"hint of another group",
       [&](auto& s, auto&, auto&) {
         // A copy of the set the resolver serves, changed only in its group, so the group is the
         // sole reason for the refusal.
         s.relaySetHint = relaySets_->record;
         s.relaySetHint->groupId = std::string(43, 'B');
       },
       &ErrGroupIngressRequestInvalid},
      {"descriptor hint alone", [](auto& s, auto&, auto&) { s.descriptorHint = GroupDescriptor{}; },
       &ErrGroupIngressRequestInvalid},
      {"revoked device", [&](auto&, auto&, auto&) { credentials_->credentials.clear(); }, &ErrDeviceCredentialRevoked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored before every case because the revoked-device case empties the list.
    credentials_->credentials = {Credential(owner_, device_)};
    auto s = Submission(e);
    std::string owner = owner_.ServerPub();
    std::string group(kFixedGroupID);
    c.mutate(s, owner, group);
    auto r = service_->Submit(ctx_, owner, group, s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
  }
  credentials_->credentials = {Credential(owner_, device_)};
  // The descriptor hint without a relay-set hint says so.
  auto s = Submission(e);
  s.descriptorHint = GroupDescriptor{};
  EXPECT_EQ(service_->Submit(ctx_, owner_.ServerPub(), kFixedGroupID, s).error().Text(),
            "Group ingress request is invalid: descriptorHint requires relaySetHint");
  // Valid hints change nothing.
  s = Submission(e);
  s.knownRelayEpoch = 2;
  s.knownHomeNodeId = home_.NodeID();
  auto ok = service_->Submit(ctx_, owner_.ServerPub(), kFixedGroupID, s);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->durable);
  // Exactly one call in the whole test: none of the refused submissions above reached the Home.
  EXPECT_EQ(intake_->calls, 1);
}

// Two members whose devices share a device-id text send the same message
// id: each keeps its own queued row and result.
TEST_F(GroupIngressServiceTest, TheSendersKeyIsPartOfTheLocalIdentity) {
  auto other = IdentityOfByte(0x67);
  auto otherDevice = IdentityOfByte(0x68);
  auto mine = Application(owner_, device_);
  auto theirs = Application(other, otherDevice);
  auto a = ComputeGroupIngressWorkBinding({1, mine, {}, {}}).value();
  auto b = ComputeGroupIngressWorkBinding({1, theirs, {}, {}}).value();
  // Different sender keys give different identities, which keeps rows and results apart. The
  // target stays equal because both messages belong to the same group.
  EXPECT_NE(a.identity, b.identity);
  EXPECT_EQ(a.targetNodeID, b.targetNodeID);

  // Both devices need a credential here, or the second submission would be refused as revoked
  // before the identities matter.
  credentials_->credentials = {Credential(owner_, device_), Credential(other, otherDevice)};
  ASSERT_TRUE(Submit(mine));
  // Goes to the service directly because the Submit helper always names owner_ as the caller.
  auto r = service_->Submit(ctx_, other.ServerPub(), kFixedGroupID, Submission(theirs));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(results_->rows.size(), 2u);
  EXPECT_EQ(results_->conflicts, 0);
  EXPECT_EQ(intake_->calls, 2);
}

// ---- DeliverOutbox ----

TEST_F(GroupIngressServiceTest, DeliverOutboxRepeatsUntilTheResultIsDurable) {
  // With no relay set to be found, Submit leaves a queued row, which is the input DeliverOutbox
  // needs.
  relaySets_->failure = Error(ErrGroupRelaySetNotFound);
  auto e = Application(owner_, device_);
  ASSERT_TRUE(Submit(e));
  // A copy, so the service gets the row as it was queued on each delivery attempt.
  const OutboxEntry row = outbox_->rows.begin()->second;

  auto unresolved = service_->DeliverOutbox(ctx_, row);
  EXPECT_EQ(CodeOf(unresolved), "group_home_unresolved");
  EXPECT_FALSE(PermanentOf(unresolved));

  relaySets_->failure.reset();
  // The Home now accepts the message but its answer can't be saved. The row has to stay retryable,
  // since no durable result exists here yet.
  results_->putFailure = Error("connection lost");
  auto unstored = service_->DeliverOutbox(ctx_, row);
  EXPECT_EQ(CodeOf(unstored), "group_home_result_store_failed");
  EXPECT_FALSE(PermanentOf(unstored));

  results_->putFailure.reset();
  auto delivered = service_->DeliverOutbox(ctx_, row);
  ASSERT_TRUE(delivered) << delivered.error().Text();
  // Two calls: one in the attempt whose result could not be stored and one in this attempt. The
  // unresolved attempt never got as far as the Home.
  EXPECT_EQ(intake_->calls, 2);
  EXPECT_EQ(results_->rows.size(), 1u);
  // The second Home answer was a duplicate: the stored result says so.
  EXPECT_TRUE(results_->rows.begin()->second.result.idempotentReplay);

  // Once durable: neither road calls the Home again.
  EXPECT_TRUE(service_->DeliverOutbox(ctx_, row));
  auto replay = Submit(e);
  ASSERT_TRUE(replay && replay->durable);
  EXPECT_EQ(replay->durable->groupSeq, 7u);
  EXPECT_EQ(intake_->calls, 2);
}

// Checks that damaged rows end permanently. The relay set stays unresolvable during the loop, so
// getting these codes and not group_home_unresolved shows that the row is checked before any route
// is looked up.
TEST_F(GroupIngressServiceTest, DeliverOutboxEndsRowsThatCannotSucceed) {
  relaySets_->failure = Error(ErrGroupRelaySetNotFound);
  auto e = Application(owner_, device_);
  ASSERT_TRUE(Submit(e));
  const OutboxEntry row = outbox_->rows.begin()->second;

  struct Case {
    std::string name;
    std::function<void(OutboxEntry&)> mutate;
    std::string code;
  };
  std::vector<Case> cases = {
      {"other target type", [](OutboxEntry& r) { r.targetType = "mailbox"; }, "group_ingress_target_invalid"},
      {"payload not a work record", [](OutboxEntry& r) { r.payload = "{}x"; }, "group_ingress_payload_invalid"},
      {"other envelope id", [](OutboxEntry& r) { r.envelopeID = std::string(64, 'a'); },
       "group_ingress_binding_invalid"},
      {"other payload hash", [](OutboxEntry& r) { r.payloadHash = std::string(64, 'a'); },
       "group_ingress_binding_invalid"},
      {"other target", [](OutboxEntry& r) { r.targetNodeID = std::string(64, 'a'); }, "group_ingress_binding_invalid"},
      {"other expiry", [](OutboxEntry& r) { r.expiresAt += std::chrono::milliseconds(1); },
       "group_ingress_binding_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxEntry changed = row;
    c.mutate(changed);
    auto st = service_->DeliverOutbox(ctx_, changed);
    EXPECT_EQ(CodeOf(st), c.code);
    EXPECT_TRUE(PermanentOf(st));
  }

  // From here the unchanged row reaches the Home, so the remaining outcomes come from the intake's
  // answer.
  relaySets_->failure.reset();
  intake_->failure = Error(ErrMessageIdentityConflict);
  auto conflict = service_->DeliverOutbox(ctx_, row);
  EXPECT_EQ(CodeOf(conflict), "group_message_conflict");
  EXPECT_TRUE(PermanentOf(conflict));

  // A deadline is left to the worker, never a dead letter.
  intake_->failure = Error(base::ErrDeadlineExceeded);
  auto cut = service_->DeliverOutbox(ctx_, row);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::ErrDeadlineExceeded));
  // No delivery error is attached, so nothing marks the row as permanent and no delivery code is
  // set.
  EXPECT_EQ(cut.error().As<OutboxDeliveryError>(), nullptr);
}

// ---- classification ----

TEST(GroupIngressClassificationTest, FailuresAreToldApartByIdentity) {
  // Wraps the forward error once more, so the classifiers must find it by type beneath the outer
  // text. The status is 0, which leaves only the classification and code to decide.
  auto forward = [](ForwardClassification c, std::string code) {
    return ForwardError{c, std::move(code), 0}.ToError().Wrap("post");
  };
  // The reason is what a queued submitter is told, the code is what the outbox row gets. A reason
  // is expected for permanent failures too; there it is home_unreachable, the fallback.
  struct Case {
    std::string name;
    Error err;
    bool retryable;
    std::string reason;
    std::string code;
  };
  // Known errors and forward codes come first, then failures known only by their text. A forward
  // code is kept as the delivery code, and some codes override the transport's classification:
  // group_state_stale is permanent although it was sent as retryable. Text never selects a special
  // reason: "open Peer Session: refused" is retryable but gives home_unreachable, while the code
  // peer_session_expired gives peer_session_unavailable.
  const std::vector<Case> cases = {
      {"relay set not found", Error(ErrGroupRelaySetNotFound).Wrap("resolve"), true, "home_unresolved",
       "group_home_unresolved"},
      {"same-epoch conflict", Error(ErrGroupRelaySetConflict), true, "route_refresh", "group_route_refresh"},
      {"changed while resolving", Error(ErrGroupRelaySetChanged), true, "route_refresh", "group_route_refresh"},
      {"no authority", Error(ErrAuthorityNotFound), true, "home_unresolved", "group_authority_unresolved"},
      {"Home storage unavailable",
       Error::Coded(ErrHomeStoreUnavailable, "begin Group V2 application: connection refused").Wrap("accept"), true,
       "home_unreachable", "group_home_delivery_failed"},
      {"not a writable Home route", Error(ErrApplicationRouteNotWritable), true, "home_unreachable",
       "group_home_delivery_failed"},
      {"advertisement lookup", Error::Coded(ErrGroupHomeAdvertisement, "resolve Group Home advertisement: x"), true,
       "home_unreachable", "group_home_delivery_failed"},
      {"retryable forward", forward(ForwardClassification::kRetryable, "target_unavailable"), true, "home_unreachable",
       "target_unavailable"},
      {"permanent forward", forward(ForwardClassification::kPermanent, "target_forbidden"), false, "home_unreachable",
       "target_forbidden"},
      {"never-retryable code", forward(ForwardClassification::kRetryable, "group_state_stale"), false,
       "home_unreachable", "group_state_stale"},
      {"peer session code", forward(ForwardClassification::kRetryable, "peer_session_expired"), true,
       "peer_session_unavailable", "peer_session_expired"},
      {"identity mismatch", forward(ForwardClassification::kRetryable, "group_home_identity_mismatch"), true,
       "route_refresh", "group_home_identity_mismatch"},
      {"message conflict", Error(ErrMessageIdentityConflict), false, "home_unreachable", "group_message_conflict"},
      {"revoked sender", Error(ErrDeviceCredentialRevoked), false, "home_unreachable", "group_sender_unauthorized"},
      // A failure known only by its text passes when the text names a
      // passing cause, and only then.
      {"relay set resolved through the DHT", Error("resolve group relay set through DHT: check record: bad"), true,
       "home_unreachable", "group_home_delivery_failed"},
      {"peer session in the text", Error("open Peer Session: refused"), true, "home_unreachable",
       "group_home_delivery_failed"},
      {"timeout in the text", Error("read answer: Timeout"), true, "home_unreachable", "group_home_delivery_failed"},
      {"temporarily in the text", Error("store temporarily full"), true, "home_unreachable",
       "group_home_delivery_failed"},
      {"text naming no passing cause", Error("envelope signature does not verify"), false, "home_unreachable",
       "group_home_delivery_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GroupIngressAttemptRetryable(c.err), c.retryable);
    EXPECT_EQ(GroupIngressQueueReason(c.err), c.reason);
    Error classified = ClassifyGroupIngressOutboxError(c.err);
    const auto* d = classified.As<OutboxDeliveryError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->code, c.code);
    // Submit and the outbox must agree: a failure that is worth queueing may not be marked
    // permanent on delivery, and the other way round.
    EXPECT_EQ(d->permanent, !c.retryable);
  }
}

}  // namespace
}  // namespace qel::groupv2
