#pragma once

// The device scope that Inbox sync and acknowledgement work on.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/pg/pg.hpp"

namespace qel::groupv2 {

struct GroupInboxDeviceScope {
  std::string ownerPub;  // canonical
  std::string deviceID;  // trimmed
  std::string groupID;   // as passed
};

// The owner key in canonical form ("invalid Group Inbox ownerPub"), the
// device id trimmed and checked, the group id checked and kept as written.
base::Result<GroupInboxDeviceScope> NormalizeGroupInboxDeviceScope(std::string_view ownerPub, std::string_view deviceID,
                                                                   std::string_view groupID);

// The control sequence of the Home's body at the cursor: (0, found) for
// cursor 0, (0, not found) when no body of that Home holds that groupSeq.
base::Result<std::pair<int64_t, bool>> ReadGroupInboxCursorControlSeq(const base::Context& ctx, base::pg::Execer& db,
                                                                      std::string_view groupID,
                                                                      std::string_view homeNodeID, uint64_t afterSeq);

}  // namespace qel::groupv2
