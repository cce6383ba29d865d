/*
 * Builders make correctly signed input, and the fakes keep their state in public members, so a
 * test can inject failures, replace rows and inspect calls. Both stores hide expired rows when
 * reading but do not delete them. All route writes go through MemoryRoutes::Put, either directly
 * from a test or after PutUserRelayRoute has prepared the record. The stores lock around each
 * call, while a test that touches the members directly takes no lock.
 */
#pragma once

// Test helpers of user identities (included by tests only): signed profile
// documents and routes, an in-memory profile store and route store with the
// record store's write rule, and a replicator that answers as told.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/mesh/identity/identity_runtime.hpp"

namespace qel::mesh::identity::idtest {

using namespace dht::dhttest;

// The default name contains characters that some JSON encoders escape, so a hash or signature made
// over differently encoded text would not match.
inline ProfileDocument Profile(const unsea::SigningIdentity& owner, std::string name = "Ada <&>",
                               int64_t updatedAt = kNow) {
  // One encryption key for the whole test run, so two calls with the same arguments produce the
  // same payload and therefore the same CID.
  static const unsea::SigningIdentity enc = NewIdentity();
  ProfileDocument d;
  d.version = 1;
  d.ownerPub = owner.ServerPub();
  d.encryptionPub = enc.ServerPub();
  d.name = std::move(name);
  d.link = "https://example.com/ada";
  d.updatedAt = updatedAt;
  // Signing comes last because it covers the fields set above. The cast narrows the document to
  // its payload, which leaves the signature field out.
  d.signature = owner.Sign(kProfileDocumentDomain, static_cast<const ProfileDocumentPayload&>(d)).value();
  return d;
}

inline std::string CID(const ProfileDocument& d) { return ProfileDocumentCID(d).value(); }

// A signed route of the given mailboxes naming the profile (or none).
inline dht::UserRelayRouteRecord SignedRoute(const unsea::SigningIdentity& owner, uint64_t epoch,
                                             std::vector<dht::UserRelayMailbox> mailboxes, std::string cid = "",
                                             int64_t expiresAt = kNow + kDay) {
  auto r = Route(owner, epoch, std::move(mailboxes), kNow - kMinute, expiresAt);
  // Must be set before Sign, or the signature would not cover the CID.
  r.profileCid = std::move(cid);
  Sign(r, owner);
  return r;
}

class MemoryProfiles final : public MeshProfileDocumentRepository {
 public:
  base::Result<std::optional<ProfileDocument>> Get(const base::Context&, std::string_view cid, MeshTime now) override {
    std::lock_guard lock(mu);
    // Counted before the failure switch, so failed reads show up in gets as well.
    ++gets;
    if (failGet) return base::Fail(base::Error("profile store offline"));
    auto it = rows.find(std::string(cid));
    // A row whose retainUntil equals now is already gone for readers. It stays in the map, where
    // Put or Retain can still extend it.
    if (it == rows.end() || it->second.retainUntil <= UnixMilli(now)) return std::optional<ProfileDocument>();
    return std::optional<ProfileDocument>(it->second.document);
  }
  base::Result<MeshProfileWriteResult> Put(const base::Context&, MeshTime now, MeshTime retainUntil,
                                           const ProfileDocument& doc) override {
    std::lock_guard lock(mu);
    const std::string cid = QEL_TRY(ProfileDocumentCID(doc));
    // A zero time stands for the default retention, counted from now.
    if (retainUntil == MeshTime{}) retainUntil = now + kProfileDefaultRetention;
    // An existing row keeps its document, and its retention can only grow: a row held until 100
    // stays at 100 when it is put again with 50.
    auto [it, inserted] = rows.try_emplace(cid, StoredMeshProfileDocument{doc, UnixMilli(retainUntil)});
    if (!inserted) it->second.retainUntil = std::max(it->second.retainUntil, UnixMilli(retainUntil));
    return MeshProfileWriteResult{
        inserted ? MeshProfileWriteDisposition::kInserted : MeshProfileWriteDisposition::kDuplicate, cid};
  }
  base::Status Retain(const base::Context&, std::string_view cid, std::string_view owner, MeshTime retainUntil,
                      MeshTime) override {
    std::lock_guard lock(mu);
    if (failRetain) return base::Fail(base::Error("connection reset"));
    auto it = rows.find(std::string(cid));
    // A document of another owner gives the same error as an absent one.
    if (it == rows.end() || it->second.document.ownerPub != owner) return base::Fail(ErrProfileDocumentNotFound);
    it->second.retainUntil = std::max(it->second.retainUntil, UnixMilli(retainUntil));
    return base::Ok();
  }
  // Overwrites without any rule, so unlike Put it can shorten the retention or file a document
  // under a CID that is not its own.
  void Store(const std::string& cid, const ProfileDocument& doc, int64_t retainUntil = kNow + kDay) {
    std::lock_guard lock(mu);
    rows[cid] = {doc, retainUntil};
  }

  std::mutex mu;
  std::map<std::string, StoredMeshProfileDocument> rows;
  int gets = 0;
  bool failGet = false;
  bool failRetain = false;
};

// The record store's write rule over one current record and its
// same-version conflicts per key.
class MemoryRoutes final : public MeshUserRouteWriter, public dht::DHTRecordReader {
 public:
  // Looks up by key alone and ignores the argument before it.
  base::Result<dht::DHTRecordRead> Get(const base::Context&, std::string_view, std::string_view key,
                                       MeshTime now) override {
    std::lock_guard lock(mu);
    ++reads;
    // A countdown, not a switch: with 2, the next two reads fail and the third works again.
    if (failReads > 0) {
      --failReads;
      return base::Fail(base::Error("record store offline"));
    }
    dht::DHTRecordRead out;
    auto it = sets.find(std::string(key));
    // An expired current record hides the whole set, conflicts included, and found stays false.
    if (it == sets.end() || !it->second.current || it->second.current->expiresAt <= UnixMilli(now)) return out;
    out.set = it->second;
    out.found = true;
    return out;
  }
  base::Result<dht::DHTRecordWriteResult> PutUserRelayRoute(const base::Context& ctx,
                                                            const dht::UserRelayRouteRecord& route,
                                                            const dht::DHTRecordPutOptions& options) override {
    // Takes no lock here, since Put locks the same non-recursive mutex. A route that cannot be
    // prepared returns its error before the store is touched.
    auto record = QEL_TRY(dht::PrepareUserRelayRoute(ctx, route, options.validation));
    return Put(record);
  }
  // With version 5 stored, version 4 is stale, 5 with the same hash is a duplicate, 5 with another
  // hash is a conflict, and 6 replaces it.
  dht::DHTRecordWriteResult Put(const dht::DHTRecord& record) {
    std::lock_guard lock(mu);
    auto& set = sets[record.key];
    using D = dht::DHTRecordWriteDisposition;
    D d = D::kInserted;
    if (set.current) {
      if (record.version < set.current->version) {
        d = D::kStale;
      } else if (record.version == set.current->version) {
        if (record.valueHash == set.current->valueHash) {
          d = D::kDuplicate;
        } else {
          // The first record stays current. The same rival put twice is listed twice.
          set.conflicts.push_back(record);
          d = D::kConflict;
        }
      } else {
        set.current = record;
        // Conflicts belong to the version just replaced, so they go with it.
        set.conflicts.clear();
        d = D::kUpdated;
      }
    } else {
      set.current = record;
    }
    // Reports the record that is current after the write, so a stale or conflicting writer learns
    // the winning version and hash. current is set on every path to this point.
    return {d, set.current->version, set.current->valueHash};
  }

  std::mutex mu;
  std::map<std::string, dht::DHTRecordSet> sets;
  int reads = 0;
  int failReads = 0;
};

class ScriptedReplicator final : public dht::DHTReplicationExecutor {
 public:
  dht::DHTReplicationOutcome Replicate(const base::Context&, const dht::DHTRecord& record, bool, MeshTime) override {
    // Recorded whatever the scripted outcome is. There is no lock, so calls must not overlap.
    replicated.push_back(record);
    return outcome;
  }
  dht::DHTReplicationOutcome outcome;
  std::vector<dht::DHTRecord> replicated;
};

class RecordingQueue final : public dht::DHTReplicationQueue {
 public:
  base::Status Enqueue(const base::Context&, const dht::DHTRecord& record, MeshTime) override {
    queued.push_back(record);
    return base::Ok();
  }
  // Hands out no jobs, so enqueued records stay in queued for the test to inspect.
  base::Result<std::vector<dht::DHTReplicationJob>> Claim(const base::Context&, std::string_view,
                                                          std::chrono::nanoseconds, int64_t, MeshTime) override {
    return std::vector<dht::DHTReplicationJob>{};
  }
  base::Status Complete(const base::Context&, const dht::DHTReplicationLease&) override { return base::Ok(); }
  base::Status Fail(const base::Context&, const dht::DHTReplicationLease&, std::string_view, MeshTime) override {
    return base::Ok();
  }
  std::vector<dht::DHTRecord> queued;
};

}  // namespace qel::mesh::identity::idtest
