/*
 * Picks the budget key of a request: a forwarding relay held in the context wins over the remote
 * address and multiplies the share by four.
 */
#include "qel/groupv2/caller_share.hpp"

#include <utility>

#include "qel/auth/client_ip.hpp"
#include "qel/base/http/caller.hpp"

namespace qel::groupv2 {

namespace {

constexpr base::ContextKey kForwardingRelayKey{"qel_group_forwarding_relay"};

}  // namespace

CallerShare CallerShareOf(const base::Context& ctx) {
  if (const auto* relay = ctx.Value<std::string>(kForwardingRelayKey); relay && !relay->empty()) {
    return {"relay:" + *relay, kForwardedShareScale};
  }
  const std::string address = base::http::RemoteAddressFromContext(ctx);
  // Without an address the key stays empty and the scale stays 1.
  if (address.empty()) return {};
  return {auth::ClientAddressGroup(address), 1};
}

base::Context WithForwardingRelay(const base::Context& ctx, std::string nodeID) {
  return ctx.WithValue(kForwardingRelayKey, std::move(nodeID));
}

}  // namespace qel::groupv2
