#pragma once

// The one table of answers to the refusals of the Home's application door
// (home_intake.hpp), for each road a message comes by: the submit route and
// a transit envelope answer with a problem (or hand the failure to the
// relay-set or application mapper), and this relay's own ingress meets the
// refusal as it would meet a remote Home's answer, or keeps the failure as
// it is. The roads answer some refusals in different words, never from
// different tables.

#include <cstdint>
#include <string>

#include "qel/base/error.hpp"
#include "qel/groupv2/home/home_intake.hpp"
#include "qel/mesh/dht/group_records.hpp"

namespace qel::groupv2 {

enum class GroupHomeRefusalMapper {
  kNone,             // the answer is the fields below, or the failure as it is
  kRelayResolution,  // the routes' relay-set resolution mapper
  kApplication,      // the routes' application mapper
};

struct GroupHomeRefusal {
  // 0 with a code: no HTTP answer, the code of the retryable failure the
  // ingress meets; 0 without a code: the failure stands as it is.
  int status = 0;
  std::string code;
  std::string message;
  int64_t retryAfterMs = 0;
  // A 409 that carries the group's current relay set (status 409, no code
  // of its own: the answer's problem says "group_route_stale").
  const mesh::dht::GroupRelaySetRecord* currentRelaySet = nullptr;
  GroupHomeRefusalMapper mapper = GroupHomeRefusalMapper::kNone;
};

GroupHomeRefusal GroupHomeIntakeRefusal(const base::Error& err, GroupHomeRoad road);

}  // namespace qel::groupv2
