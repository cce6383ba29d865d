#pragma once

// What other relays' Homes make this Inbox keep, as the admission of a
// batch reads it (inbox_store.hpp says what is counted and why). The
// counts are the folded totals plus the changes the triggers logged since
// the last fold, read in one statement.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"

namespace qel::groupv2 {

struct InboxUsageCount {
  int64_t entries = 0;
  int64_t bytes = 0;
};

struct InboxUsage {
  InboxUsageCount all, source, group;
  std::map<std::string, InboxUsageCount> sourceMember, member;  // by member key
};

// What a batch would add: the bytes of a body it stores or restores, and
// the device deliveries of each new recipient.
struct InboxCharge {
  int64_t bytes = 0;
  std::vector<std::pair<std::string, int64_t>> recipients;  // member key, devices
  int64_t Entries() const;
};

// Within bounds when nothing is added, or when neither the whole nor the
// address (a non-empty source) nor its group passes its bound and at least
// one new recipient stays within both of its member bounds.
bool InboxBatchWithinBounds(const InboxUsage& usage, const GroupInboxBounds& bounds, bool countedSource,
                            const InboxCharge& charge);

// The usage of every bound a batch from `source` for the group and members
// touches, queued with the transaction's next round trip.
base::pg::Queued QueueInboxUsage(base::pg::Tx& tx, std::string_view source, std::string_view groupID,
                                 const std::vector<std::string>& members);
base::Result<InboxUsage> TakeInboxUsage(const base::Context& ctx, base::pg::Tx& tx, const base::pg::Queued& queued);

// The calling address a batch counts against ('' for a caller without a
// counted address: loopback, a trusted proxy, no request).
std::string InboxSource(const base::Context& ctx);

}  // namespace qel::groupv2
