/*
 * Connects the delivery loops to the real peer client and finds the advertisement of a call's
 * target. The adapter passes calls through unchanged. The resolver reads the catalog, runs a node
 * lookup on a miss and reads the catalog again, since the lookup's findings arrive there.
 */
#include "qel/groupv2/delivery/group_relay_client.hpp"

namespace qel::groupv2 {

namespace {

class DirectClientAdapter final : public GroupAuthenticatedJSONClient {
 public:
  explicit DirectClientAdapter(std::shared_ptr<mesh::transport::DirectClient> c) : client_(std::move(c)) {}
  mesh::transport::AuthenticatedJSONOutcome PostAuthenticatedJSON(const base::Context& ctx,
                                                                  const mesh::transport::ForwardTarget& target,
                                                                  std::string_view path, std::string_view body,
                                                                  int64_t answerLimit) override {
    return client_->PostAuthenticatedJSON(ctx, target, path, body, answerLimit);
  }
  mesh::transport::AuthenticatedJSONOutcome GetAuthenticatedJSON(const base::Context& ctx,
                                                                 const mesh::transport::ForwardTarget& target,
                                                                 std::string_view pathWithQuery,
                                                                 int64_t answerLimit) override {
    return client_->GetAuthenticatedJSON(ctx, target, pathWithQuery, answerLimit);
  }

 private:
  std::shared_ptr<mesh::transport::DirectClient> client_;
};

}  // namespace

std::shared_ptr<GroupAuthenticatedJSONClient> GroupDirectClient(std::shared_ptr<mesh::transport::DirectClient> client) {
  // Null stays null, so a caller can test for a missing client; an adapter around null would crash
  // at its first call.
  if (!client) return nullptr;
  return std::make_shared<DirectClientAdapter>(std::move(client));
}

base::Result<std::optional<mesh::RelayAdvertisement>> GroupSettlementAdvertisementResolver::ResolveAdvertisement(
    const base::Context& ctx, const mesh::outbox::AdvertisementResolutionRequest& request) {
  if (!catalog_) return base::Fail(ErrGroupSettlementResolverNotInitialized);
  auto first = catalog_->ResolveAdvertisement(ctx, request);
  // Both a catalog error and a found advertisement end here; just a successful empty read goes on
  // to the lookup.
  if (!first || *first) return first;
  if (!lookup_) return std::optional<mesh::RelayAdvertisement>();
  // The outcome is held back, because even a failed lookup may have admitted the target to the
  // catalog.
  auto looked = lookup_->FindNode(ctx, request.targetNodeID, request.now);
  auto second = catalog_->ResolveAdvertisement(ctx, request);
  if (!second || *second) return second;
  // The lookup's failure counts once the second read is empty too; a lookup that succeeded without
  // the target gives an empty result instead.
  if (!looked) return base::Fail(looked.error().Wrap("resolve Group Home through DHT"));
  return std::optional<mesh::RelayAdvertisement>();
}

}  // namespace qel::groupv2
