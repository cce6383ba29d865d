// Planning of one accepted message into Home-signed batches per target
// Inbox, with the verified-route cache. Route resolution runs before the
// transaction; inside it only new batches are signed and written.

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/group_time.hpp"
#include "qel/groupv2/home/application_store.hpp"
#include "qel/groupv2/home/home_delivery_store.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/groupv2/transaction_retry.hpp"
#include "qel/mesh/dht/record_reader.hpp"

namespace qel::groupv2 {

namespace pg = base::pg;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using mesh::dht::DHTRecordSet;
using mesh::dht::GroupDeliveryRouteRecord;
using mesh::dht::UserRelayMailbox;

// One cache entry: a route that has passed the full verification, with the SHA-256 of the exact
// payload text it was decoded from. It is used only while nowMs is below validUntil and the DHT
// record still has the same bytes, so a republished route with other content is verified again.
struct HomeDeliveryStore::VerifiedRoute {
  GroupDeliveryRouteRecord record;
  std::string hash;
  base::Sha256Digest fingerprint{};
  int64_t validUntil = 0;
};

namespace {

constexpr std::string_view kRouteRecordType = "GroupDeliveryRouteRecordV1";
constexpr size_t kRoutePrefetchChunk = 100;
constexpr size_t kRouteCacheLimit = 16384;
constexpr int64_t kRouteCacheTTLMs = 30000;

constexpr std::string_view kReadHomeIdentitySQL =
    "SELECT primary_node_id, forked, closed FROM group_v2_home_heads WHERE group_id = $1";
// Locks the message row for the rest of the transaction and tells whether the body is already
// gone. The expiry pass locks the same row, so a plan and an expiry of one message cannot both be
// changing it.
constexpr std::string_view kLockMessageSQL =
    "SELECT ciphertext IS NULL FROM group_v2_messages WHERE group_id = $1 AND group_seq = $2 FOR UPDATE";
// FOR SHARE stops other transactions from changing a recipient's state until this plan ends, so a
// recipient seen as pending is still pending when its batch is written.
constexpr std::string_view kReadRecipientStatesSQL =
    "SELECT recipient_token, owner_pub, state FROM group_v2_message_recipients WHERE group_id = $1 AND group_seq = $2 "
    "ORDER BY recipient_token FOR SHARE";
constexpr std::string_view kReadRouteRefsSQL =
    "SELECT recipient_token, route_epoch, inbox_node_id, batch_id FROM group_v2_home_route_refs "
    "WHERE group_id = $1 AND group_seq = $2";

struct Target {
  UserRelayMailbox mailbox;
  std::vector<GroupDeliveryRecipient> recipients;
};

struct RecipientState {
  std::string owner;
  std::string state;
};

using RouteKey = std::tuple<std::string, int64_t, std::string>;  // token, epoch, inbox

}  // namespace

// The time is fixed once, before the retries, so each attempt judges expiry against the same
// instant. An attempt runs PlanOnce from the top, route resolution included, and overwrites
// result, so nothing from a failed attempt is returned.
Result<HomeDeliveryPlan> HomeDeliveryStore::Plan(const base::Context& ctx, std::string_view groupID, uint64_t groupSeq,
                                                 mesh::MeshTime now) {
  now = NowOr(now);
  Result<HomeDeliveryPlan> result = Fail(ErrHomeDeliveryNotInitialized);
  auto st = RetryPostgresTransaction(ctx, [&]() -> Status {
    result = PlanOnce(ctx, groupID, groupSeq, now);
    if (!result) return Fail(result.error());
    return base::Ok();
  });
  if (!st) return Fail(ClassifyHomeStoreError(st.error()));
  return result;
}

Status HomeDeliveryStore::RequireWritableHome(const base::Context& ctx, std::string_view groupID) {
  auto rows = db_->Query(ctx, kReadHomeIdentitySQL, {groupID});
  if (!rows) return Fail(rows.error().Wrap("read Group V2 Home identity"));
  if (rows->Empty()) return Fail(ErrGroupNotFound);
  auto row = (*rows)[0];
  if (row.Bool(1) || row.Bool(2) || row.Text(0) != home_.NodeID()) return Fail(ErrNotWritableHome);
  return base::Ok();
}

// Three outcomes: a route with its hash, an empty optional when the owner has no current record,
// or an error. With prefetched sets the map is the sole source, and a key absent from it counts as
// no route; without them each call does its own lookup.
Result<std::optional<std::pair<GroupDeliveryRouteRecord, std::string>>>
HomeDeliveryStore::ResolveRecipientRouteFromSets(const base::Context& ctx, std::string_view ownerPub,
                                                 const std::map<std::string, DHTRecordSet>* prefetched,
                                                 mesh::MeshTime now) {
  using Resolved = std::optional<std::pair<GroupDeliveryRouteRecord, std::string>>;
  std::string key = QEL_TRY(mesh::dht::GroupDeliveryRouteKey(ownerPub));
  DHTRecordSet set;
  bool found = false;
  if (prefetched) {
    if (auto it = prefetched->find(key); it != prefetched->end()) {
      set = it->second;
      found = true;
    }
  } else {
    auto read = routes_->Get(ctx, kRouteRecordType, key, now);
    if (!read) {
      // A degraded lookup is treated as not found, so the owner ends up unresolved and the rest of
      // the plan goes on; other read errors stop it.
      if (!base::Is(read.error(), mesh::dht::ErrDHTLookupDegraded)) return Fail(read.error());
    } else {
      set = std::move(read->set);
      found = read->found;
    }
  }
  if (!found || !set.current) return Resolved{};
  // Checked before the cache, so an owner with conflicting records gets no route even when an
  // earlier verified copy is still fresh.
  if (!set.conflicts.empty()) return Fail(ErrDeliveryRouteConflict);
  const mesh::dht::DHTRecord& record = *set.current;
  const base::Sha256Digest fingerprint = base::Sha256(record.payload.text);
  const int64_t nowMs = base::UnixMilli(now);
  {
    std::lock_guard lock(*routeMu_);
    if (auto it = verifiedRoutes_.find(std::string(ownerPub)); it != verifiedRoutes_.end()) {
      const VerifiedRoute& v = *it->second;
      // The cached route serves only for the identical record: same payload digest, value hash,
      // publisher and version. A hit skips decoding and validation but cannot outlive the route,
      // since validUntil never exceeds the route's own expiresAt.
      if (nowMs < v.validUntil && v.fingerprint == fingerprint && v.hash == record.valueHash &&
          record.publisher == ownerPub && record.version == v.record.routeEpoch) {
        return Resolved{std::make_pair(v.record, v.hash)};
      }
    }
  }
  GroupDeliveryRouteRecord route;
  QEL_CHECK(base::DecodeJSONStrict(record.payload.text, route), "decode Group V2 delivery route");
  if (route.ownerPub != ownerPub || record.publisher != ownerPub || record.version != route.routeEpoch) {
    return Fail("Group V2 delivery route identity binding is invalid");
  }
  QEL_CHECK(mesh::dht::ValidateGroupDeliveryRoute(ctx, route, {now, clockSkew_, endpointPolicy_}));
  std::string hash = QEL_TRY(unsea::DomainHashHex(mesh::dht::kGroupDeliveryRouteDomain,
                                                  static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(route)));
  if (hash != record.valueHash) return Fail("Group V2 delivery route record hash mismatch");
  // Cached until the earlier of the route's expiry and 30 seconds from now: at nowMs 1000000, a
  // route expiring at 1010000 is kept until 1010000, one expiring at 2000000 until 1030000.
  // Verification ran outside the mutex, so two threads may verify the same owner and the later
  // store wins.
  auto entry = std::make_shared<VerifiedRoute>(
      VerifiedRoute{route, hash, fingerprint, std::min(route.expiresAt, nowMs + kRouteCacheTTLMs)});
  {
    std::lock_guard lock(*routeMu_);
    if (verifiedRoutes_.size() >= kRouteCacheLimit) verifiedRoutes_ = {};
    verifiedRoutes_[std::string(ownerPub)] = std::move(entry);
  }
  return Resolved{std::make_pair(std::move(route), std::move(hash))};
}

// Works in two phases. First, outside the planning transaction, it reads the message, resolves
// routes and groups recipients by Inbox; then, under locks, it reads the states and refs, reuses
// or signs batches and queues them. An error before the commit leaves no new batch visible.
Result<HomeDeliveryPlan> HomeDeliveryStore::PlanOnce(const base::Context& ctx, std::string_view groupID,
                                                     uint64_t groupSeq, mesh::MeshTime now) {
  if (!db_ || !routes_) return Fail(ErrHomeDeliveryNotInitialized);
  const int64_t nowMs = base::UnixMilli(now);
  auto stored = ReadStoredApplication(ctx, *db_, groupID, groupSeq);
  if (!stored) {
    if (!base::Is(stored.error(), ErrApplicationBodyReleased)) return Fail(stored.error());
    QEL_CHECK(RequireReleasedHomeDeliveryTerminal(ctx, *db_, groupID, groupSeq));
    return HomeDeliveryPlan{};
  }
  // A message expiring at 5000 can be planned at 4999 but not at 5000, the same instant from which
  // the expiry pass may select it.
  if (nowMs >= stored->envelope.expiresAt) return Fail(ErrSealedBatchExpired);
  auto snapshot = QEL_TRY(ReadApplicationRecipientSnapshotsFiltered(ctx, *db_, groupID, groupSeq, true));
  QEL_CHECK(RequireWritableHome(ctx, groupID));

  // Left unset when the reader cannot read in batches, which makes the resolver look up owner by
  // owner. Otherwise keys go out 100 at a time, so 250 recipients take three reads of 100, 100 and
  // 50.
  std::optional<std::map<std::string, DHTRecordSet>> prefetched;
  if (auto* batchReader = dynamic_cast<mesh::dht::GroupDeliveryRouteBatchReader*>(routes_.get())) {
    prefetched.emplace();
    for (size_t at = 0; at < snapshot.size(); at += kRoutePrefetchChunk) {
      std::vector<std::string> keys;
      for (size_t i = at; i < std::min(snapshot.size(), at + kRoutePrefetchChunk); ++i) {
        keys.push_back(QEL_TRY(mesh::dht::GroupDeliveryRouteKey(snapshot[i].ownerPub)));
      }
      auto sets = QEL_TRY(batchReader->GetGroupDeliveryRoutes(ctx, keys, now), "read Group V2 route batch");
      prefetched->merge(sets);
    }
  }

  std::map<std::string, Target> targets;  // ascending Inbox node id
  std::vector<std::string> unresolved, conflicted, limited;
  for (const auto& recipient : snapshot) {
    auto resolved = ResolveRecipientRouteFromSets(ctx, recipient.ownerPub, prefetched ? &*prefetched : nullptr, now);
    if (!resolved) {
      // A conflict in one owner's route is that owner's alone to settle:
      // it waits, and nobody else does.
      if (base::Is(resolved.error(), ErrDeliveryRouteConflict)) {
        conflicted.push_back(recipient.ownerPub);
        continue;
      }
      return Fail(resolved.error().Wrap("resolve Group V2 route for recipient"));
    }
    if (!*resolved) {
      unresolved.push_back(recipient.ownerPub);
      continue;
    }
    const auto& [route, hash] = **resolved;
    std::vector<GroupDeliveryRecipientDevice> devices;
    devices.reserve(recipient.devices.size());
    for (const auto& d : recipient.devices) devices.push_back({d.deviceID, d.addedControlSeq});
    // A batch carries at most so many devices of one recipient: the first
    // device ids in byte order go, the same ones at every plan.
    const bool overLimit = devices.size() > kHomeBatchMaxRecipientDevices;
    if (overLimit) {
      std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.deviceId < b.deviceId; });
      devices.resize(kHomeBatchMaxRecipientDevices);
    }
    bool carried = false;
    for (const auto& inbox : route.inboxes.value_or(std::vector<UserRelayMailbox>{})) {
      if (inbox.validUntil <= nowMs) continue;
      auto [it, created] = targets.try_emplace(inbox.nodeId, Target{inbox, {}});
      Target& t = it->second;
      // One mailbox serves all recipients of an Inbox node: the lowest priority number wins, then
      // the smaller baseUrl. With priorities 10, 5 and 5 for the same node, the first 5 replaces
      // 10 and the second replaces it only if its URL sorts lower. The choice of priority and URL
      // thus does not depend on recipient order.
      if (!created && (inbox.priority < t.mailbox.priority ||
                       (inbox.priority == t.mailbox.priority && inbox.baseUrl < t.mailbox.baseUrl))) {
        t.mailbox = inbox;
      }
      GroupDeliveryRecipient r;
      r.recipientToken = recipient.recipientToken;
      r.ownerPub = recipient.ownerPub;
      r.routeEpoch = route.routeEpoch;
      r.routeRecordHash = hash;
      r.devices = devices;
      t.recipients.push_back(std::move(r));
      carried = true;
    }
    // A route whose mailboxes have all lapsed is as good as none, and such an owner is listed as
    // unresolved even when over the device limit.
    if (!carried) {
      unresolved.push_back(recipient.ownerPub);
    } else if (overLimit) {
      limited.push_back(recipient.ownerPub);
    }
  }
  for (auto* owners : {&unresolved, &conflicted, &limited}) std::sort(owners->begin(), owners->end());

  auto tx = QEL_TRY(db_->Begin(ctx, {pg::Isolation::ReadCommitted, false}), "begin Group V2 Home delivery plan");
  const std::string seqText = std::to_string(groupSeq);
  // Serialises planners of one message until the transaction ends, so two of them cannot both find
  // a ref missing and sign separate batches. The separators keep keys apart: without them group a1
  // with sequence 23 and group a12 with sequence 3 would both give a123.
  QEL_CHECK(tx.AdvisoryXactLockText(ctx, fmt::format("group-v2-home-plan\x1f{}\x1f{}", groupID, seqText), 0),
            "lock Group V2 Home delivery plan");
  {
    pg::Rows holder;
    auto row = tx.QueryRow(ctx, kLockMessageSQL, {groupID, static_cast<int64_t>(groupSeq)}, holder);
    if (!row) return Fail(row.error().Wrap("lock Group V2 Home planning message"));
    // The body may have been released between the unlocked read above and this lock, so the check
    // is repeated.
    if (row->Bool(0)) {
      QEL_CHECK(RequireReleasedHomeDeliveryTerminal(ctx, tx, groupID, groupSeq));
      return HomeDeliveryPlan{};
    }
  }

  // Each recipient's state (its row held FOR SHARE) and the batch already
  // planned for each of its routes.
  std::map<std::string, RecipientState> states;
  std::map<RouteKey, std::string> refs;
  {
    auto rows = QEL_TRY(tx.Query(ctx, kReadRecipientStatesSQL, {groupID, static_cast<int64_t>(groupSeq)}));
    for (int i = 0; i < rows.Size(); ++i) {
      states[std::string(rows[i].Text(0))] = {std::string(rows[i].Text(1)), std::string(rows[i].Text(2))};
    }
    auto refRows = QEL_TRY(tx.Query(ctx, kReadRouteRefsSQL, {groupID, static_cast<int64_t>(groupSeq)}));
    for (int i = 0; i < refRows.Size(); ++i) {
      if (refRows[i].Int(1) <= 0) return Fail(ErrHomeDeliveryInconsistent);
      refs[{std::string(refRows[i].Text(0)), refRows[i].Int(1), std::string(refRows[i].Text(2))}] =
          std::string(refRows[i].Text(3));
    }
  }

  // Batches by id, read or inserted in this transaction. Recipients sharing a batch cause one
  // read, and every id put into a batchSet has its entry here, which the at() below relies on.
  std::map<std::string, StoredHomeDeliveryBatch> loaded;
  std::map<std::string, StoredHomeDeliveryBatch> plan;
  for (auto& [inboxID, target] : targets) {
    std::sort(target.recipients.begin(), target.recipients.end(), [](const auto& a, const auto& b) {
      return std::tie(a.ownerPub, a.recipientToken) < std::tie(b.ownerPub, b.recipientToken);
    });
    // Covers all recipients of this target, not just the pending ones. The pointers here and in
    // toPack refer into target.recipients, which must not be sorted or resized from here on.
    std::map<std::string, const GroupDeliveryRecipient*> byToken;
    for (const auto& r : target.recipients) byToken[r.recipientToken] = &r;

    std::set<std::string> batchSet;
    std::vector<const GroupDeliveryRecipient*> toPack;
    for (const auto& r : target.recipients) {
      auto st = states.find(r.recipientToken);
      if (st == states.end() || st->second.owner != r.ownerPub) {
        return Fail("Group V2 Home recipient snapshot is missing");
      }
      if (st->second.state != "pending") continue;
      auto ref = refs.find({r.recipientToken, static_cast<int64_t>(r.routeEpoch), inboxID});
      if (ref == refs.end()) {
        toPack.push_back(&r);
        continue;
      }
      auto it = loaded.find(ref->second);
      if (it == loaded.end()) {
        auto batch = QEL_TRY(ReadStoredHomeDeliveryBatchTx(ctx, tx, ref->second));
        it = loaded.emplace(ref->second, std::move(batch)).first;
      }
      const StoredHomeDeliveryBatch& batch = it->second;
      if (batch.state != HomeDeliveryBatchState::kPending) {
        batchSet.insert(batch.batchID);
        continue;
      }
      // A pending batch is reused only if all its recipients still have the same route here.
      // Suppose it holds A and B, and B moves from epoch 4 to 5: B finds no ref for 5 and is
      // packed, the batch fails this test for A, and A is packed too, so both can share a new one.
      const bool intact = std::all_of(batch.batch.recipients.begin(), batch.batch.recipients.end(), [&](const auto& x) {
        auto cur = byToken.find(x.recipientToken);
        return cur != byToken.end() && cur->second->routeEpoch == x.routeEpoch &&
               cur->second->routeRecordHash == x.routeRecordHash;
      });
      if (intact) {
        batchSet.insert(batch.batchID);
      } else {
        toPack.push_back(&r);
      }
    }

    for (size_t at = 0; at < toPack.size(); at += kHomeBatchMaxRecipients) {
      GroupDeliveryBatchPayload payload;
      payload.groupId = std::string(groupID);
      payload.groupSeq = groupSeq;
      payload.controlSeq = stored->controlSeq;
      payload.messageId = stored->envelope.messageId;
      payload.targetInboxNodeId = inboxID;
      payload.senderCredential = stored->senderCredential;
      payload.envelope = stored->envelope;
      // The envelope is copied whole, so its previews are emptied first; the loop then adds back
      // those whose owner is in this slice.
      payload.envelope.encryptedPreviews.clear();
      payload.expiresAt = stored->envelope.expiresAt;
      for (size_t i = at; i < std::min(toPack.size(), at + kHomeBatchMaxRecipients); ++i) {
        payload.recipients.push_back(*toPack[i]);
        // Each batch carries only its own recipients' previews.
        if (auto p = stored->envelope.encryptedPreviews.find(toPack[i]->ownerPub);
            p != stored->envelope.encryptedPreviews.end()) {
          payload.envelope.encryptedPreviews.insert(*p);
        }
      }
      auto signedBatch = QEL_TRY(NewGroupDeliveryBatch(home_, std::move(payload)));
      auto inserted = QEL_TRY(InsertHomeDeliveryBatchTx(ctx, tx, signedBatch, nowMs));
      batchSet.insert(inserted.batchID);
      loaded[inserted.batchID] = std::move(inserted);
    }

    for (const auto& id : batchSet) {
      QEL_CHECK(EnsureHomeDeliveryOutboxTx(ctx, &tx, id, nowMs, target.mailbox));
      QEL_CHECK(SupersedeLowerRouteRefsTx(ctx, tx, id, nowMs));
      plan[id] = loaded.at(id);
    }
  }
  QEL_CHECK(tx.Commit(ctx), "commit Group V2 Home delivery plan");
  HomeDeliveryPlan out;
  for (auto& [id, batch] : plan) out.batches.push_back(std::move(batch));
  out.unresolvedOwners = std::move(unresolved);
  out.conflictedOwners = std::move(conflicted);
  out.deviceLimitedOwners = std::move(limited);
  return out;
}

}  // namespace qel::groupv2
