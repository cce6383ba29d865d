#pragma once

// The Inbox's check of a Group delivery batch before it is stored: every
// recipient must be authorised by its owner's current signed group delivery
// route, which must be the route the Home used (same epoch and record
// hash) and must list this relay's node id and key with an unexpired
// entry. A route that is missing, in conflict, older than the batch's or
// whose entry for this relay ended is looked up in the DHT once per
// recipient when the reader can refresh. Failures are MeshMailboxRouteError
// values, so every road into the Inbox answers them alike.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/mesh/delivery/mailbox_route.hpp"
#include "qel/mesh/dht/record_store.hpp"

namespace qel::groupv2 {

// The relay's reader of delivery routes, one at a time with its DHT
// refresh, joined to the record store's read of every route of a batch in
// one call: what the Inbox's roads hand the check as their one reader.
class GroupInboxRouteReader final : public mesh::delivery::MeshUserRouteReader,
                                    public mesh::dht::GroupDeliveryRouteBatchReader {
 public:
  GroupInboxRouteReader(std::shared_ptr<mesh::delivery::MeshUserRouteReader> routes,
                        std::shared_ptr<mesh::dht::GroupDeliveryRouteBatchReader> batch)
      : routes_(std::move(routes)), batch_(std::move(batch)) {}
  const std::shared_ptr<mesh::delivery::MeshUserRouteReader>& routes() const { return routes_; }
  base::Result<mesh::dht::DHTRecordRead> Get(const base::Context& ctx, std::string_view recordType,
                                             std::string_view key, mesh::MeshTime now) override {
    return routes_->Get(ctx, recordType, key, now);
  }
  bool offersRefresh() const override { return routes_->offersRefresh(); }
  base::Result<mesh::dht::DHTRecordRead> GetResolved(const base::Context& ctx, std::string_view recordType,
                                                     std::string_view key, mesh::MeshTime now) override {
    return routes_->GetResolved(ctx, recordType, key, now);
  }
  base::Result<mesh::dht::DHTRecordRead> Resolve(const base::Context& ctx, std::string_view recordType,
                                                 std::string_view key, mesh::MeshTime now) override {
    return routes_->Resolve(ctx, recordType, key, now);
  }
  base::Result<mesh::dht::DHTRecordRead> Refresh(const base::Context& ctx, std::string_view recordType,
                                                 std::string_view key, mesh::MeshTime now) override {
    return routes_->Refresh(ctx, recordType, key, now);
  }
  base::Result<std::map<std::string, mesh::dht::DHTRecordSet>> GetGroupDeliveryRoutes(
      const base::Context& ctx, const std::vector<std::string>& keys, mesh::MeshTime now) override {
    return batch_->GetGroupDeliveryRoutes(ctx, keys, now);
  }

 private:
  std::shared_ptr<mesh::delivery::MeshUserRouteReader> routes_;
  std::shared_ptr<mesh::dht::GroupDeliveryRouteBatchReader> batch_;
};

// `batchReader`, when given (or when `reader` offers it), reads every
// recipient's route in one call.
base::Status AuthorizeGroupInboxDeliveryRoutes(const base::Context& ctx, mesh::delivery::MeshUserRouteReader* reader,
                                               mesh::dht::GroupDeliveryRouteBatchReader* batchReader,
                                               std::string_view inboxNodeID, std::string_view inboxServerPub,
                                               const GroupDeliveryBatch& batch,
                                               const base::http::EndpointPolicy& policy, mesh::MeshTime now);

// The check bound to one reader and this relay, as the Home dispatcher's
// local Inbox shortcut and the deliver routes hold it. The reader must
// outlive the check; a null batch reader reads route by route.
std::function<base::Status(const base::Context&, const GroupDeliveryBatch&, mesh::MeshTime)> groupInboxRouteCheck(
    std::shared_ptr<mesh::delivery::MeshUserRouteReader> reader,
    std::shared_ptr<mesh::dht::GroupDeliveryRouteBatchReader> batchReader, std::string inboxNodeID,
    std::string inboxServerPub, base::http::EndpointPolicy policy);

}  // namespace qel::groupv2
