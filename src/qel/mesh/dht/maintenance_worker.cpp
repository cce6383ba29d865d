#include "qel/mesh/dht/maintenance_worker.hpp"

#include "qel/base/base64.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/dht/peer_protocol.hpp"

namespace qel::mesh::dht {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

Result<std::string> randomDHTMaintenanceTarget() { return base::RandomHex(*base::DefaultRandom(), 32); }

DHTMaintenanceWorker::DHTMaintenanceWorker(std::shared_ptr<DHTRoutingRefresh> refresh,
                                           std::shared_ptr<DHTNodeFinder> lookup, DHTMaintenanceWorkerOptions o)
    : refresh_(std::move(refresh)),
      lookup_(std::move(lookup)),
      interval_(o.Interval > 0ns ? o.Interval : std::chrono::nanoseconds(kDefaultDHTMaintenanceInterval)),
      initialDelay_(o.InitialDelay),
      now_(o.Now ? std::move(o.Now) : base::DefaultClock()),
      target_(o.Target ? std::move(o.Target) : randomDHTMaintenanceTarget),
      onError_(std::move(o.OnError)) {}

Status DHTMaintenanceWorker::round(const Context& ctx, MeshTime now) {
  if (auto refreshed = refresh_->Refresh(ctx, now); !refreshed) {
    return Fail(refreshed.error().Wrap("refresh DHT routing table from catalog"));
  }
  std::string target = QEL_TRY(target_(), "create DHT maintenance target");
  QEL_CHECK(ValidateDHTKey(target), "invalid DHT maintenance target");
  // A degraded or limited lookup is no failure of the round.
  auto found = lookup_->FindNode(ctx, target, now);
  if (!found) return Fail(found.error().Wrap("refresh DHT neighborhood"));
  return base::Ok();
}

Status DHTMaintenanceWorker::Run(const Context& ctx) {
  if (!refresh_ || !lookup_ || !now_ || !target_) return Fail(ErrDHTMaintenanceNotInitialized);
  std::chrono::nanoseconds pause = initialDelay_;
  while (true) {
    if (pause > 0ns && !ctx.SleepFor(std::chrono::duration_cast<Context::Duration>(pause))) break;
    if (ctx.Done()) break;
    auto st = round(ctx, fromUnixMilli(now_->NowMillis()));
    // A round cut short by shutdown is not worth a line; an expired
    // deadline is.
    if (!st && onError_ && !st.error().Is(base::ErrCanceled)) onError_(st.error());
    if (ctx.Done()) break;
    pause = interval_;
  }
  return Fail(ctx.Err().value_or(Error(base::ErrCanceled)));
}

}  // namespace qel::mesh::dht
