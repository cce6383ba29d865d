/*
 * Keeps the set of relays known to be reachable. Reached adds a relay and returns true just on
 * that change; Failed removes it when the code means no contact, which arms the next true. One
 * mutex covers both.
 */
#include "qel/groupv2/delivery/group_peer_reachability.hpp"

#include <algorithm>
#include <array>

namespace qel::groupv2 {

namespace {

// Bounds the set: past it every relay counts as newly reached once more,
// which costs one extra look at its rows.
constexpr size_t kMaxTrackedRelays = 4096;

}  // namespace

bool GroupPeerUnreachableCode(std::string_view code) {
  static constexpr std::array<std::string_view, 10> kCodes = {
      "target_unreachable",          "target_timeout",
      "target_unavailable",          "target_identity_unavailable",
      "transport_key_fetch_failed",  "group_delivery_transport_failed",
      "settlement_transport_failed", "multihop_unavailable",
      "multihop_no_closer_peer",     "multihop_route_unavailable"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

void GroupPeerReachability::Failed(std::string_view nodeID, std::string_view code) {
  // A refusal proves that the relay answered, so it stays in the set.
  if (!GroupPeerUnreachableCode(code)) return;
  std::lock_guard lock(mu_);
  reached_.erase(std::string(nodeID));
}

bool GroupPeerReachability::Reached(std::string_view nodeID) {
  if (nodeID.empty()) return false;
  std::lock_guard lock(mu_);
  if (reached_.contains(std::string(nodeID))) return false;
  // Clearing before the insert keeps the relay just reached tracked.
  if (reached_.size() >= kMaxTrackedRelays) reached_.clear();
  reached_.insert(std::string(nodeID));
  return true;
}

}  // namespace qel::groupv2
