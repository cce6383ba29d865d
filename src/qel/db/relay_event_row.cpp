/*
 * Builds the text of INSERT statements for relay_events; the values are pasted in as SQL
 * expressions, unquoted and unescaped, so callers pass parameters, variables or finished literals.
 */
#include "qel/db/relay_event_row.hpp"

#include <fmt/format.h>

namespace qel::db {

namespace {

// Both format calls below list their arguments in this column order.
constexpr std::string_view kColumns = "INSERT INTO relay_events (owner_pub, kind, scope, data, created_at)";

}  // namespace

std::string RelayEventInsertSQL(const RelayEventRowSQL& values, std::string_view separator) {
  return fmt::format("{}{}VALUES ({}, {}, {}, {}, {})", kColumns, separator, values.ownerPub, values.kind, values.scope,
                     values.data, values.createdAt);
}

std::string RelayEventInsertSelectSQL(const RelayEventRowSQL& values, std::string_view from) {
  return fmt::format("{} SELECT {}, {}, {}, {}, {} FROM {}", kColumns, values.ownerPub, values.kind, values.scope,
                     values.data, values.createdAt, from);
}

}  // namespace qel::db
