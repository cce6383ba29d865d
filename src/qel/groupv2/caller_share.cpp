#include "qel/groupv2/caller_share.hpp"

#include "qel/auth/client_ip.hpp"
#include "qel/base/http/caller.hpp"

namespace qel::groupv2 {

std::string CallerAddressShareKey(const base::Context& ctx) {
  const std::string address = base::http::RemoteAddressFromContext(ctx);
  if (address.empty()) return address;
  return auth::ClientAddressGroup(address);
}

}  // namespace qel::groupv2
