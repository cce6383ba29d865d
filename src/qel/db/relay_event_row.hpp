#pragma once

// How a row of relay_events is appended: one column list and one order of
// its values for every statement that writes an event (the event store's
// insert, and the one-call send's database function), so the two cannot
// drift apart. The event store owns the append; the database function lives
// below it, hence the definition here.

#include <string>
#include <string_view>

namespace qel::db {

// The values of one event row as SQL expressions (parameters, variables or
// literals), one per column.
struct RelayEventRowSQL {
  std::string_view ownerPub;
  std::string_view kind;
  std::string_view scope;
  std::string_view data;
  std::string_view createdAt;
};

// "INSERT INTO relay_events (owner_pub, kind, scope, data, created_at)",
// then separator, then "VALUES (...)" with the values in the columns' order.
std::string RelayEventInsertSQL(const RelayEventRowSQL& values, std::string_view separator = " ");

// The same column list over "SELECT <values> FROM <from>": many rows in one
// statement, one per row of `from`.
std::string RelayEventInsertSelectSQL(const RelayEventRowSQL& values, std::string_view from);

}  // namespace qel::db
