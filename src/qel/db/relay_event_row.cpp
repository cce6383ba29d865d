#include "qel/db/relay_event_row.hpp"

#include <fmt/format.h>

namespace qel::db {

std::string RelayEventInsertSQL(const RelayEventRowSQL& values, std::string_view separator) {
  return fmt::format("INSERT INTO relay_events (owner_pub, kind, scope, data, created_at){}VALUES ({}, {}, {}, {}, {})",
                     separator, values.ownerPub, values.kind, values.scope, values.data, values.createdAt);
}

}  // namespace qel::db
