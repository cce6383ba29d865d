#pragma once

// Which relay set is current for a group: the one the DHT record store
// holds, verified against the group's authority projection, or a verified
// hint from the caller that is newer (which is then stored). Holds no state
// of its own; concurrent resolutions meet in the record store, whose write
// rule tells when another set got there first.
//
// With a network lookup, a relay that holds no usable set of the group
// (an Inbox of a member, the member's own relay) asks the DHT for it. For a
// group it knows the projection's owner decides as for a stored set. A
// group it has never met is learnt from the sets found: only when every
// one of them, from every relay that answered, was signed by one and the
// same publisher does that publisher become the group's owner here, and
// the newest set is stored; sets from two publishers answer as a conflict
// and teach nothing. A group's owner never changes afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/groupv2/control/authority_store.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/lookup.hpp"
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

// Where a relay learns a group's relay set when it holds none: a record
// lookup whose relay sets need only their own publisher's signature, and
// the projections a newly met group's owner is recorded in.
struct GroupRelaySetNetwork {
  std::shared_ptr<mesh::dht::DHTRecordNetworkLookup> lookup;
  std::shared_ptr<AuthorityStore> projections;
};

class GroupRelaySetResolver {
 public:
  // `validation` gives the skew and endpoint policy; each call's time
  // replaces its time. Without a network the resolver reads the store only.
  GroupRelaySetResolver(std::shared_ptr<mesh::dht::DHTRecordReader> reader,
                        std::shared_ptr<mesh::dht::DHTRecordWriter> writer,
                        std::shared_ptr<mesh::dht::GroupRelayAuthorityResolver> authority,
                        mesh::dht::RouteValidationOptions validation, GroupRelaySetNetwork network = {});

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
  // The set the network holds when nothing usable is stored here; stored
  // once chosen. ErrGroupRelaySetNotFound when no relay answered with one.
  base::Result<Candidate> Learn(const base::Context& ctx, std::string_view groupID, std::string_view key,
                                mesh::MeshTime now);

  std::shared_ptr<mesh::dht::DHTRecordReader> reader_;
  std::shared_ptr<mesh::dht::DHTRecordWriter> writer_;
  std::shared_ptr<mesh::dht::GroupRelayAuthorityResolver> authority_;
  mesh::dht::RouteValidationOptions validation_;
  GroupRelaySetNetwork network_;
};

}  // namespace qel::groupv2
