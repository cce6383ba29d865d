#pragma once

// The relay set as Home heads and descriptors hold it: the relay epoch, the
// Home's node id and the replicas' node ids.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json/json_bind.hpp"

namespace qel::groupv2 {

struct RelaySetProjection {
  uint64_t relayEpoch = 0;
  std::string primaryNodeId;
  // A descriptor must carry the list, possibly empty: absent and empty differ.
  std::optional<std::vector<std::string>> replicaNodeIds;
  bool operator==(const RelaySetProjection&) const = default;

  const std::vector<std::string>& Replicas() const {
    static const std::vector<std::string> kNone;
    return replicaNodeIds ? *replicaNodeIds : kNone;
  }
};
QEL_JSON(RelaySetProjection, relayEpoch, primaryNodeId, replicaNodeIds)

}  // namespace qel::groupv2
