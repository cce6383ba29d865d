#pragma once

// Typed user data items and plain profiles (tables user_data and
// user_profiles). Items are opaque texts grouped by a type name the owner
// chooses; two type names are singletons that keep one current value under
// the id "latest". Of "push_route_v1" the store reads only "updatedAt", which
// orders its writes; it never validates a value.
//
// Stateless apart from the pool; safe for concurrent use. No statement takes
// a lock: two concurrent push route writes can both pass the staleness test
// and the later upsert wins.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/base/random.hpp"

namespace qel::messaging {

inline constexpr std::string_view kDeviceRegistryType = "device_registry_v1";
inline constexpr std::string_view kPushRouteType = "push_route_v1";
// The one id of a singleton type.
inline constexpr std::string_view kSingletonItemID = "latest";

inline constexpr base::ErrorCode ErrUserDataDBNotInitialized{"db not initialized"};

struct UserDataItem {
  std::string ID;
  std::string Value;
  bool operator==(const UserDataItem&) const = default;
};
QEL_JSON(UserDataItem, (ID, Name("id")), (Value, Name("value")))

struct UserProfile {
  std::string Name;
  std::string Link;
  std::string Avatar;
  bool operator==(const UserProfile&) const = default;
};
QEL_JSON(UserProfile, (Name, Name("name")), (Link, Name("link")), (Avatar, Name("avatar")))

// What the store reads of a push route value.
struct PushRouteSnapshot {
  int64_t updatedAt = 0;
};

// Type names compare exactly after trimming.
bool IsDeviceRegistryType(std::string_view type);
bool IsPushRouteType(std::string_view type);
bool IsSingletonUserDataType(std::string_view type);
bool IsOrderedSingletonUserDataType(std::string_view type);
// The type trimmed of surrounding white space.
std::string NormalizeType(std::string_view type);

// "updatedAt" of a push route value (member name matched without regard to
// letter case, other members ignored); nullopt when the value is not an
// object, the member is missing or not an int64, or it is zero or negative.
std::optional<int64_t> ParsePushRouteUpdatedAt(std::string_view value);
// The update time of a singleton write; 0 when it has none.
int64_t ParseSingletonUpdatedAt(std::string_view type, std::string_view value);
// A stored row with a known update time at or past u > 0 makes the write stale.
bool KeepExistingOrderedSingleton(bool exists, std::optional<int64_t> storedUpdatedAt, int64_t u);

// A listing as read: the ids and values stay in the database's result and
// are handed out in byte order of the ids, so an answer can be encoded from
// them without a copy of each value.
class UserDataItemRows {
 public:
  UserDataItemRows() = default;
  UserDataItemRows(base::pg::Rows rows, bool singleton);
  size_t size() const { return order_.size(); }
  std::string_view Id(size_t i) const { return rows_[order_[i]].Text(0); }
  std::string_view value(size_t i) const { return rows_[order_[i]].Text(1); }

 private:
  base::pg::Rows rows_;
  std::vector<int> order_;
};

class UserDataStore {
 public:
  // A null pool gives every operation its empty result (createItem,
  // getItem and setProfile fail with "db not initialized"). A database error
  // is returned, never taken for an empty list or a missing item.
  explicit UserDataStore(std::shared_ptr<base::pg::Pool> db,
                         std::shared_ptr<const base::RandomSource> random = nullptr);

  // Distinct type names in the database's order.
  base::Result<std::vector<std::string>> ListTypes(const base::Context& ctx, std::string_view owner) const;
  // A singleton type gives at most one item; other types every item, in byte
  // order of their ids.
  base::Result<std::vector<UserDataItem>> ListItems(const base::Context& ctx, std::string_view owner,
                                                    std::string_view type) const;
  // The same listing, without copying the values out of the result.
  base::Result<UserDataItemRows> ListItemRows(const base::Context& ctx, std::string_view owner,
                                              std::string_view type) const;
  // Bytes of the ids and values that listItems would give, summed by the
  // database without reading the values (0 without a pool).
  base::Result<int64_t> ListItemsBytes(const base::Context& ctx, std::string_view owner, std::string_view type) const;
  base::Result<UserDataItem> CreateItem(const base::Context& ctx, std::string_view owner, std::string_view type,
                                        std::string_view value) const;
  // The item, or nullopt when there is none. A singleton type writes its
  // one row whatever the id.
  base::Result<std::optional<UserDataItem>> UpdateItem(const base::Context& ctx, std::string_view owner,
                                                       std::string_view type, std::string_view id,
                                                       std::string_view value) const;
  // True when a row went.
  base::Result<bool> DeleteItem(const base::Context& ctx, std::string_view owner, std::string_view type,
                                std::string_view id) const;
  // A missing item is nullopt; a failed read an error (push delivery
  // retries it). Without a pool: "db not initialized".
  base::Result<std::optional<UserDataItem>> GetItem(const base::Context& ctx, std::string_view owner,
                                                    std::string_view type, std::string_view id) const;
  // No row gives the empty profile.
  base::Result<UserProfile> GetProfile(const base::Context& ctx, std::string_view owner) const;
  // Replaces all three fields and gives back what was written.
  base::Result<UserProfile> SetProfile(const base::Context& ctx, std::string_view owner, std::string_view name,
                                       std::string_view link, std::string_view avatar) const;

 private:
  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::RandomSource> random_;
};

}  // namespace qel::messaging
