/*
 * Answers reads of DHT records from the local store and, when a network lookup is needed, stores
 * the verified finds and reads the answer back. Resolve goes through a table of shared runs: the
 * first caller adds an entry and starts a detached thread, later callers wait on that entry, and
 * once finished it marks the key as recently checked. Get and Refresh look up in the caller's own
 * thread and leave the table alone. One mutex guards the table, its entries and the count of
 * running threads, which Close waits to see at zero.
 */
#include "qel/mesh/dht/record_reader.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// One shared run, guarded by Core::mu. The table, the thread and the waiters hold it by
// shared_ptr, so a waiter can still read the outcome after the entry was erased.
struct Resolution {
  bool done = false;
  MeshTime checkedAt{};  // set once a successful resolution has finished
  std::optional<Error> err;
  bool hasResolved = false;  // an earlier resolution of the key succeeded
  std::condition_variable cv;
};

// A time before checkedAt is not fresh either. With checkedAt at T, T + 9 s is fresh, while T + 10
// s and T - 1 ms are not.
bool Fresh(MeshTime now, MeshTime checkedAt) {
  const auto age = now - checkedAt;
  return age >= MeshTime::duration::zero() && age < kDHTResolutionFreshness;
}

}  // namespace

// Held by shared_ptr in the reader and in each resolution thread, so a thread that outlasts the
// destructor's five-second wait still has valid state.
struct DHTBackedRecordReader::Core {
  std::shared_ptr<DHTDurableRecordStore> local;
  std::shared_ptr<DHTRecordNetworkLookup> lookup;
  std::shared_ptr<const DHTRecordVerifier> verifier;
  std::shared_ptr<const base::Clock> clock;

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, std::shared_ptr<Resolution>> resolved;
  int running = 0;
  std::condition_variable idle;
  Context base = Context::Background().WithCancel();

  bool ready() const { return local && lookup && verifier; }
  MeshTime NowOr(MeshTime now) const {
    return now != MeshTime{} ? FromUnixMilli(UnixMilli(now)) : FromUnixMilli(clock->NowMillis());
  }

  // Records are written one by one, so when a later one fails, those before it stay stored.
  Result<DHTRecordRead> refresh(const Context& ctx, const std::string& type, const std::string& key, MeshTime now) {
    auto found = lookup->FindRecord(ctx, type, key, now);
    if (!found) return Fail(found.error().Wrap("perform exact DHT record lookup"));
    for (const DHTRecord& r : found->records) {
      if (r.recordType != type || r.key != key) return Fail(Error("DHT lookup returned a non-matching record"));
      QEL_CHECK(verifier->VerifyDHTRecord(ctx, r, now), "verify DHT lookup record");
      // The store's write rule decides what becomes current.
      auto written = local->PutVerifiedDHTRecord(ctx, r, now);
      if (!written) return Fail(written.error().Wrap("persist DHT lookup record"));
    }
    // The store may hold a newer record than the lookup brought, so the answer is read from there.
    DHTRecordRead read = QEL_TRY(local->Get(ctx, type, key, now));
    // Something found is answered even after a degraded lookup, and nothing found after a complete
    // one is a plain not found. Nothing found after a degraded lookup is an error, since the
    // record may exist all the same.
    if (read.found || !found->degraded) return read;
    return Fail(ErrDHTLookupDegraded);
  }

  // Waits for a resolution under the caller's context; then its error, or
  // the local set. Takes the lock unlocked and gives it back unlocked.
  Result<DHTRecordRead> Await(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Resolution>& e,
                              const Context& ctx, const std::string& type, const std::string& key, MeshTime now) {
    {
      // Registered before mu is taken because the callback locks mu itself. That lock keeps the
      // notify from falling between a waiter's test of stop and its sleep, where it would be lost.
      auto wake = ctx.OnCancel([this, e] {
        std::lock_guard g(mu);
        e->cv.notify_all();
      });
      lk.lock();
      auto stop = [&] { return e->done || ctx.Done(); };
      if (auto deadline = ctx.Deadline()) {
        e->cv.wait_until(lk, *deadline, stop);
      } else {
        e->cv.wait(lk, stop);
      }
      // A finished run wins over a caller cancelled at the same moment. The outcome is copied so
      // that mu can be released before the store is read.
      const bool done = e->done;
      std::optional<Error> err = e->err;
      lk.unlock();
      if (!done) return Fail(ctx.Err().value_or(Error(base::ErrDeadlineExceeded)));
      if (err) return Fail(*err);
    }
    return local->Get(ctx, type, key, now);
  }
};

DHTBackedRecordReader::DHTBackedRecordReader(std::shared_ptr<DHTDurableRecordStore> local,
                                             std::shared_ptr<DHTRecordNetworkLookup> lookup,
                                             std::shared_ptr<const DHTRecordVerifier> verifier,
                                             std::shared_ptr<const base::Clock> clock)
    : core_(std::make_shared<Core>()) {
  core_->local = std::move(local);
  core_->lookup = std::move(lookup);
  core_->verifier = std::move(verifier);
  core_->clock = clock ? std::move(clock) : base::DefaultClock();
}

DHTBackedRecordReader::~DHTBackedRecordReader() {
  (void)Close(Context::Background().WithTimeout(std::chrono::seconds(5)));
}

Status DHTBackedRecordReader::Close(const Context& ctx) {
  core_->base.Cancel();
  std::unique_lock lk(core_->mu);
  auto stop = [&] { return core_->running == 0; };
  if (auto deadline = ctx.Deadline()) {
    if (!core_->idle.wait_until(lk, *deadline, stop)) return Fail(base::ErrDeadlineExceeded);
  } else {
    core_->idle.wait(lk, stop);
  }
  return base::Ok();
}

size_t DHTBackedRecordReader::ResolutionCount() const {
  std::lock_guard lk(core_->mu);
  return core_->resolved.size();
}

Result<DHTRecordRead> DHTBackedRecordReader::Get(const Context& ctx, std::string_view recordType, std::string_view key,
                                                 MeshTime now) {
  if (!core_->ready()) return Fail(ErrDHTReaderNotInitialized);
  const MeshTime at = core_->NowOr(now);
  DHTRecordRead read = QEL_TRY(core_->local->Get(ctx, recordType, key, at));
  if (read.found) return read;
  return Refresh(ctx, recordType, key, at);
}

Result<DHTRecordRead> DHTBackedRecordReader::Refresh(const Context& ctx, std::string_view recordType,
                                                     std::string_view key, MeshTime now) {
  if (!core_->ready()) return Fail(ErrDHTReaderNotInitialized);
  return core_->refresh(ctx, std::string(recordType), std::string(key), core_->NowOr(now));
}

// Needs the store but no lookup or verifier. A zero now is not replaced by the clock; it lies
// before checkedAt and so gives not found.
Result<DHTRecordRead> DHTBackedRecordReader::GetResolved(const Context& ctx, std::string_view recordType,
                                                         std::string_view key, MeshTime now) {
  if (!core_->local) return Fail(ErrDHTReaderNotInitialized);
  bool resolvedNow = false;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->resolved.find(std::string(recordType) + ":" + std::string(key));
    resolvedNow = it != core_->resolved.end() && it->second->done && Fresh(now, it->second->checkedAt);
  }
  if (!resolvedNow) return DHTRecordRead{};
  return core_->local->Get(ctx, recordType, key, now);
}

Result<DHTRecordRead> DHTBackedRecordReader::GetPreviouslyResolved(const Context& ctx, std::string_view recordType,
                                                                   std::string_view key, MeshTime now) {
  if (!core_->ready()) return Fail(ErrDHTReaderNotInitialized);
  bool remembered = false;
  {
    std::lock_guard lk(core_->mu);
    auto it = core_->resolved.find(std::string(recordType) + ":" + std::string(key));
    // A finished entry counts whatever its age; one that is running again counts through
    // hasResolved.
    remembered = it != core_->resolved.end() && (it->second->done || it->second->hasResolved);
  }
  if (!remembered) return DHTRecordRead{};
  return core_->local->Get(ctx, recordType, key, now);
}

Result<DHTRecordRead> DHTBackedRecordReader::Resolve(const Context& ctx, std::string_view recordType,
                                                     std::string_view key, MeshTime now) {
  if (!core_->ready()) return Fail(ErrDHTReaderNotInitialized);
  const MeshTime at = core_->NowOr(now);
  const std::string type(recordType);
  const std::string k(key);
  const std::string id = type + ":" + k;
  std::shared_ptr<Core> c = core_;

  std::unique_lock lk(c->mu);
  bool remembered = false;
  if (auto it = c->resolved.find(id); it != c->resolved.end()) {
    std::shared_ptr<Resolution> e = it->second;
    if (!e->done) {
      lk.unlock();
      return c->Await(lk, e, ctx, type, k, at);
    }
    if (Fresh(at, e->checkedAt)) {
      lk.unlock();
      return c->local->Get(ctx, type, k, at);
    }
    c->resolved.erase(it);
    remembered = true;
  }
  if (c->resolved.size() >= kMaxDHTResolutions) {
    // Finished entries go even when still fresh, so those keys will be looked up again; running
    // ones stay because callers may be waiting on them.
    std::erase_if(c->resolved, [](const auto& entry) { return entry.second->done; });
    if (c->resolved.size() >= kMaxDHTResolutions) {
      lk.unlock();
      return c->refresh(ctx, type, k, at);  // not shared: the table is full of running ones
    }
  }
  auto e = std::make_shared<Resolution>();
  e->hasResolved = remembered;
  c->resolved[id] = e;
  // Counted before mu is released, so Close cannot see zero between the entry being added and the
  // thread starting.
  ++c->running;
  // The shared resolution keeps the first caller's values but none of its
  // cancellation: every caller waits for it under its own context.
  const Context own = ctx.Detached().WithCancel();
  lk.unlock();

  std::thread([c, e, id, type, k, at, own] {
    // Close cancels base, and this passes it on to the run, which Detached has cut off from the
    // caller's cancellation.
    auto relay = c->base.OnCancel([own] { own.Cancel(); });
    const Context bounded = own.WithTimeout(kDHTResolutionTimeout);
    const auto started = std::chrono::steady_clock::now();
    auto r = c->refresh(bounded, type, k, at);
    const auto took = std::chrono::steady_clock::now() - started;
    std::lock_guard g(c->mu);
    // The error, the check time and done change under one hold of mu, so a woken waiter sees a
    // complete outcome.
    e->err = r ? std::nullopt : std::optional<Error>(r.error());
    if (r && r->found) {
      // The caller's time plus the measured duration: a run asked for at T that took 3 s counts as
      // checked at T + 3 s and is fresh until T + 13 s.
      e->checkedAt = at + std::chrono::duration_cast<MeshTime::duration>(took);
    } else if (auto it = c->resolved.find(id); it != c->resolved.end() && it->second == e) {
      c->resolved.erase(it);  // a failed or empty resolution leaves no trace
    }
    e->done = true;
    e->cv.notify_all();
    --c->running;
    c->idle.notify_all();
  }).detach();

  return c->Await(lk, e, ctx, type, k, at);
}

Result<std::map<std::string, DHTRecordSet>> DHTBackedRecordReader::GetGroupDeliveryRoutes(
    const Context& ctx, const std::vector<std::string>& keys, MeshTime now) {
  if (!core_->local) return Fail(ErrDHTReaderNotInitialized);
  if (keys.size() > kMaxGroupDeliveryRouteBatch) return Fail(ErrGroupDeliveryRouteBatch);
  if (auto* batch = dynamic_cast<GroupDeliveryRouteBatchReader*>(core_->local.get())) {
    return batch->GetGroupDeliveryRoutes(ctx, keys, now);
  }
  std::map<std::string, DHTRecordSet> out;
  for (const std::string& k : keys) {
    DHTRecordRead read = QEL_TRY(core_->local->Get(ctx, kGroupDeliveryRouteRecordType, k, now));
    // Keys with nothing stored are left out of the map, so a caller recognises them by their
    // absence.
    if (read.found) out[k] = std::move(read.set);
  }
  return out;
}

}  // namespace qel::mesh::dht
