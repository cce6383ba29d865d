#pragma once

// Which relay set is current for a group: the one the DHT record store
// holds, verified against the group's authority projection, or a verified
// hint from the caller that is newer (which is then stored). Holds no state
// of its own; concurrent resolutions meet in the record store, whose write
// rule tells when another set got there first.
//
// It never asks the network and never learns an owner: a projection exists
// only where the group's control chain is (its Home), so elsewhere nothing
// resolves and which Home serves a member is the member's own word
// (member_home_store.hpp). A relay set published by whoever spoke first
// decides nothing here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/groupv2/control/authority_store.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/record_store.hpp"
#include "qel/mesh/dht/record_verifier.hpp"

namespace qel::groupv2 {

enum class GroupRelaySetSource { kDHT, kHint };
// "dht", "hint".
std::string_view GroupRelaySetSourceToWire(GroupRelaySetSource s);

enum class GroupRelaySetHintStatus { kAbsent, kInvalid, kStale, kCurrent, kAccepted };
// "absent", "invalid", "stale", "current", "accepted".
std::string_view GroupRelaySetHintStatusToWire(GroupRelaySetHintStatus s);

struct GroupRelaySetResolution {
  mesh::dht::GroupRelaySetRecord record;
  std::string recordHash;
  // The set's validUntil and its lease never limit a resolution.
  int64_t effectiveValidUntil = 0;
  GroupRelaySetSource source = GroupRelaySetSource::kDHT;
  GroupRelaySetHintStatus hintStatus = GroupRelaySetHintStatus::kAbsent;
  bool operator==(const GroupRelaySetResolution&) const = default;
};

class GroupRelaySetResolver {
 public:
  // `validation` gives the skew and endpoint policy; each call's time
  // replaces its time.
  GroupRelaySetResolver(std::shared_ptr<mesh::dht::DHTRecordReader> reader,
                        std::shared_ptr<mesh::dht::DHTRecordWriter> writer,
                        std::shared_ptr<mesh::dht::GroupRelayAuthorityResolver> authority,
                        mesh::dht::RouteValidationOptions validation);

  // A zero time is the current time.
  base::Result<GroupRelaySetResolution> Resolve(const base::Context& ctx, std::string_view groupID,
                                                const std::optional<mesh::dht::GroupRelaySetRecord>& hint,
                                                mesh::MeshTime now);

 private:
  struct Candidate {
    mesh::dht::GroupRelaySetRecord set;
    mesh::dht::DHTRecord record;  // rebuilt for the set
  };

  base::Result<Candidate> PrepareStoredCandidate(const base::Context& ctx, std::string_view groupID,
                                                 std::string_view key, const mesh::dht::DHTRecord& stored,
                                                 mesh::MeshTime now);
  base::Result<Candidate> PreparePayloadCandidate(const base::Context& ctx, const mesh::dht::GroupRelaySetRecord& hint,
                                                  mesh::MeshTime now);
  mesh::dht::RouteValidationOptions OptionsAt(mesh::MeshTime now) const;

  std::shared_ptr<mesh::dht::DHTRecordReader> reader_;
  std::shared_ptr<mesh::dht::DHTRecordWriter> writer_;
  std::shared_ptr<mesh::dht::GroupRelayAuthorityResolver> authority_;
  mesh::dht::RouteValidationOptions validation_;
};

}  // namespace qel::groupv2
