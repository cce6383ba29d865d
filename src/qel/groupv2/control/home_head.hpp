#pragma once

// The Group Home head: the one row per group, kept only on the group's
// Home relay, that holds the group's position (last group sequence handed
// out, confirmed control sequence and MLS epoch, state head hash, owner,
// relay set, descriptor hash, forked and closed). Every operation that
// hands out a group sequence number or moves the control position reads
// the head with its row lock first, so the decisions of one group happen
// one at a time while different groups proceed in parallel.
//
// Order inside one transaction: readGroupHomeHead with the lock, the
// caller's checks, allocateGroupSequenceTx (at most once per accepted
// item), the caller's inserts, persistGroupHomeHeadTx when the control
// position changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/control/relay_set_projection.hpp"

namespace qel::groupv2 {

struct GroupHomeHead {
  std::string groupID;
  uint64_t lastGroupSeq = 0;
  uint64_t controlSeq = 0;
  uint64_t mlsEpoch = 0;
  std::string stateHeadHash;
  std::string ownerPub;
  RelaySetProjection relaySet;  // replicaNodeIds always present
  std::string descriptorHash;
  bool forked = false;
  bool closed = false;
  // Parked control records of the group; only GetHomeHead counts them.
  int64_t pendingCount = 0;
  bool operator==(const GroupHomeHead&) const = default;
};

// The head, or nothing when the group has no head here. With `lock` the
// row is read FOR UPDATE and stays locked until the caller's transaction
// ends. The query handle is the pool or an open transaction.
base::Result<std::optional<GroupHomeHead>> ReadGroupHomeHead(const base::Context& ctx, base::pg::Execer& db,
                                                             std::string_view groupID, bool lock);

// The same read for a caller that sends it with other statements in one
// round trip (Tx::Queue): the statement, then the reading of its rows.
std::string_view GroupHomeHeadSQL(bool lock);
base::Result<std::optional<GroupHomeHead>> GroupHomeHeadFromRows(const base::pg::Rows& rows);

// The next group sequence number (the first is 1), shared by accepted
// control records and application messages.
base::Result<uint64_t> AllocateGroupSequenceTx(const base::Context& ctx, base::pg::Execer& tx,
                                               std::string_view groupID);

// Every column but last_group_seq, from the head.
base::Status PersistGroupHomeHeadTx(const base::Context& ctx, base::pg::Execer& tx, int64_t updatedAtMs,
                                    const GroupHomeHead& head);

}  // namespace qel::groupv2
