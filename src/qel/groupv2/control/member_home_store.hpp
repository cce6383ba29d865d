#pragma once

// Which relay is a group's Home for one member, at a relay that serves the
// member. Outside its Home a relay never learns a group's Home for all: a
// client's hints, a relay set in the DHT, a batch from another relay or a
// group created elsewhere under the same id would otherwise let whoever
// spoke first redirect every member. The Home is decided per member, from
// that member's own traffic, strongest first:
//   - "member": the member's own verified request through this relay named
//     it (a client operation that its Home answered, a submission whose
//     hints hold together); the member's newest claim replaces an older one;
//   - this relay, for a member of a group whose control chain it holds;
//   - "delivery": the first Home whose batch for the group was taken here
//     for the member. It never replaces a row.
// A group id alone names nothing: two groups that share an id on two Homes
// each keep their own members.
//
// Rows are bounded: a member's claims hold at most kGroupMemberHomesPerMember
// rows (its least recently renewed go first), a delivery row is written only
// with the batch that makes it, and a row neither renewed nor backed by
// anything the Inbox holds for its member for kGroupMemberHomeIdleMs is
// purged with the Inbox's retention.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/mesh/dht/group_records.hpp"

namespace qel::groupv2 {

// The Inbox's horizon: nothing it holds for a member lives longer.
inline constexpr int64_t kGroupMemberHomeIdleMs = 3024000000;
inline constexpr int64_t kGroupMemberHomesPerMember = 4096;
// A claim that names what is stored already rewrites its row at most this
// often, to keep it from the purge.
inline constexpr int64_t kGroupMemberHomeRenewMs = 86400000;

inline constexpr base::ErrorCode ErrGroupMemberHomeStoreNotInitialized{"Group member Home store is not initialized"};
inline constexpr base::ErrorCode ErrGroupMemberHomeInvalid{"Group member Home binding is invalid"};
inline constexpr base::ErrorCode ErrStoredGroupMemberHome{"stored Group member Home binding is invalid"};

enum class GroupMemberHomeSource { kMember, kLocal, kDelivery };
// "member", "local", "delivery".
std::string_view GroupMemberHomeSourceToWire(GroupMemberHomeSource s);

struct GroupMemberHome {
  mesh::dht::RelayLocation home;  // the base URL may be empty
  // The relay set the member's traffic last brought from that Home.
  std::optional<mesh::dht::GroupRelaySetRecord> relaySet;
  GroupMemberHomeSource source = GroupMemberHomeSource::kMember;
  int64_t updatedAt = 0;  // 0 for this relay's own members
};

// The Home node id of each owner at this relay for the group, by the rule
// above; owners with none are left out. The handle is the pool or a
// transaction.
base::Result<std::map<std::string, std::string>> ReadGroupMemberHomeNodes(const base::Context& ctx,
                                                                          base::pg::Execer& db,
                                                                          std::string_view groupID,
                                                                          const std::vector<std::string>& owners,
                                                                          std::string_view localNodeID);

// In the transaction that takes a batch from `home` for the owners, queued
// with its next round trip: each owner with no Home here gets a "delivery"
// row naming it, then every owner's Home node is read as above.
struct QueuedGroupDeliveryHomes {
  base::pg::Queued bind, renew, read;
};
base::Result<QueuedGroupDeliveryHomes> QueueGroupDeliveryHomes(base::pg::Tx& tx, std::string_view groupID,
                                                               const mesh::dht::RelayLocation& home,
                                                               const std::vector<std::string>& owners,
                                                               std::string_view localNodeID, int64_t nowMs);
base::Result<std::map<std::string, std::string>> TakeGroupDeliveryHomes(const base::Context& ctx, base::pg::Tx& tx,
                                                                        const QueuedGroupDeliveryHomes& q);

// Rows idle since nowMs - kGroupMemberHomeIdleMs whose member has no
// pending delivery and no tombstone here, at most `limit`.
base::Result<int64_t> PurgeIdleGroupMemberHomesTx(const base::Context& ctx, base::pg::Execer& tx, int64_t nowMs,
                                                  int limit);

// What the ingress and the client routes use of the store.
class GroupMemberHomes {
 public:
  virtual ~GroupMemberHomes() = default;

  // The member's Home by the rule above; none when nothing names one.
  virtual base::Result<std::optional<GroupMemberHome>> Get(const base::Context& ctx, std::string_view groupID,
                                                           std::string_view memberPub) = 0;

  // The member's own claim that `home` is the group's Home. A relay set,
  // when given, must name that Home; of it and the one held for the same
  // Home the newer is kept.
  virtual base::Status BindMember(const base::Context& ctx, std::string_view groupID, std::string_view memberPub,
                                  const mesh::dht::RelayLocation& home,
                                  const std::optional<mesh::dht::GroupRelaySetRecord>& relaySet, int64_t nowMs) = 0;

  // A set the member's bound Home gave as its current one, kept when the
  // member's claim still names its primary and it is not older than the
  // one held.
  virtual base::Status KeepRelaySet(const base::Context& ctx, std::string_view groupID, std::string_view memberPub,
                                    const mesh::dht::GroupRelaySetRecord& relaySet, int64_t nowMs) = 0;
};

class GroupMemberHomeStore final : public GroupMemberHomes {
 public:
  // A null pool makes every operation fail as not initialized.
  GroupMemberHomeStore(std::shared_ptr<base::pg::Pool> db, std::string localNodeID, std::string localServerPub);

  base::Result<std::optional<GroupMemberHome>> Get(const base::Context& ctx, std::string_view groupID,
                                                   std::string_view memberPub) override;
  base::Status BindMember(const base::Context& ctx, std::string_view groupID, std::string_view memberPub,
                          const mesh::dht::RelayLocation& home,
                          const std::optional<mesh::dht::GroupRelaySetRecord>& relaySet, int64_t nowMs) override;
  base::Status KeepRelaySet(const base::Context& ctx, std::string_view groupID, std::string_view memberPub,
                            const mesh::dht::GroupRelaySetRecord& relaySet, int64_t nowMs) override;

 private:
  base::Status Write(const base::Context& ctx, std::string_view groupID, std::string_view memberPub,
                     const mesh::dht::RelayLocation& home, const std::optional<mesh::dht::GroupRelaySetRecord>& set,
                     bool claim, int64_t nowMs);

  std::shared_ptr<base::pg::Pool> db_;
  std::string localNodeID_;
  std::string localServerPub_;
};

}  // namespace qel::groupv2
