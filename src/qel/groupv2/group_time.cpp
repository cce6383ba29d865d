/*
 * Settles the skew and the current time for Group V2 checks.
 */
#include "qel/groupv2/group_time.hpp"

#include "qel/mesh/dht/user_relay_route.hpp"

namespace qel::groupv2 {

std::chrono::nanoseconds GroupClockSkew(std::chrono::nanoseconds skew) { return mesh::dht::RouteClockSkew(skew); }

int64_t SkewMillis(std::chrono::nanoseconds skew) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(skew).count();
}

mesh::MeshTime GroupNowOr(mesh::MeshTime now, const base::Clock& clock) {
  // A zero time is read from the caller's clock, so a test clock decides what "now" means.
  if (now == mesh::MeshTime{}) return mesh::FromUnixMilli(clock.NowMillis());
  return mesh::MeshNowOr(now);
}

}  // namespace qel::groupv2
