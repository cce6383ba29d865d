/*
 * Stores per-owner items and one profile row per owner in PostgreSQL through parameterized
 * statements. The type name decides the path: an ordinary type gets a random id for each new item,
 * while the two singleton types are upserted under one fixed id. A push route write also has its
 * JSON read for an update time, which is compared with the stored row before the upsert, so a
 * stale write leaves the table alone and answers with the stored value. The pool pointer may be
 * null and is tested before any statement runs, and database errors go back to the caller as
 * results.
 */
#include "qel/messaging/user_data_store.hpp"

#include <algorithm>

#include "qel/base/text.hpp"
#include "qel/config/env.hpp"

namespace qel::messaging {
namespace {

using base::pg::Params;

constexpr std::string_view kListTypesSQL = "SELECT DISTINCT type FROM user_data WHERE pub = $1 ORDER BY type ASC";
// PostgreSQL puts nulls first in a descending sort, so without NULLS LAST a row with no update
// time would hide one that has a time. The id is not filtered, so the newest row of the type wins
// whatever its id.
constexpr std::string_view kListSingletonSQL =
    "SELECT id, value FROM user_data WHERE pub = $1 AND type = $2 ORDER BY updated_at DESC NULLS LAST LIMIT 1";
constexpr std::string_view kListItemsSQL =
    "SELECT id, value FROM user_data WHERE pub = $1 AND type = $2 ORDER BY id ASC";
// octet_length of a stored text reads its size from the header: the values
// are not fetched or decompressed.
constexpr std::string_view kListItemsBytesSQL =
    "SELECT COALESCE(SUM(octet_length(id) + octet_length(value)), 0)::BIGINT FROM user_data WHERE pub = $1 AND type = "
    "$2";
// There is no conflict clause here: the upsert below relies on (pub, type, id) being unique, so an
// id drawn twice makes this insert fail instead of overwriting an item.
constexpr std::string_view kInsertItemSQL = "INSERT INTO user_data (pub, type, id, value) VALUES ($1, $2, $3, $4)";
constexpr std::string_view kReadSingletonSQL =
    "SELECT id, value, updated_at FROM user_data WHERE pub = $1 AND type = $2 AND id = $3";
// updated_at is overwritten even when the new one is null. A push route write without a time
// therefore clears the stored time, and the next write with a time is accepted.
constexpr std::string_view kUpsertSingletonSQL = R"(INSERT INTO user_data (pub, type, id, value, updated_at)
VALUES ($1, $2, $3, $4, $5)
ON CONFLICT (pub, type, id) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at)";
// The value comes first in this parameter list, unlike in the other statements on this table.
// updated_at is not touched, which suits ordinary types; singletons are updated through the
// upsert.
constexpr std::string_view kUpdateItemSQL = "UPDATE user_data SET value = $1 WHERE pub = $2 AND type = $3 AND id = $4";
constexpr std::string_view kDeleteItemSQL = "DELETE FROM user_data WHERE pub = $1 AND type = $2 AND id = $3";
constexpr std::string_view kGetItemSQL = "SELECT id, value FROM user_data WHERE pub = $1 AND type = $2 AND id = $3";
constexpr std::string_view kGetProfileSQL = "SELECT name, link, avatar FROM user_profiles WHERE pub = $1";
constexpr std::string_view kSetProfileSQL = R"(INSERT INTO user_profiles (pub, name, link, avatar)
VALUES ($1, $2, $3, $4)
ON CONFLICT (pub) DO UPDATE SET name = EXCLUDED.name, link = EXCLUDED.link, avatar = EXCLUDED.avatar)";

// Folds only A to Z, so bytes outside ASCII must match exactly. The size test keeps b[i] in range.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The snapshot decode: the whole text must be one valid value; a null value
// decodes to nothing; a member whose name folds to "updatedAt" must hold an
// int64 (null leaves it as it was), the last one wins.
std::optional<PushRouteSnapshot> DecodePushRouteSnapshot(std::string_view text) {
  {
    // A first pass checks the text as a whole, because the member loop below returns at the
    // closing brace and would not notice what follows it: {"updatedAt":5} {} is refused here.
    base::JsonReader probe(text);
    if (!probe.SkipValue() || !base::EnsureJSONEOF(probe)) return std::nullopt;
  }
  base::JsonReader r(text);
  PushRouteSnapshot out;
  base::JsonKind kind;
  if (!r.Peek(kind)) return std::nullopt;
  // The default snapshot has updatedAt 0, which ParsePushRouteUpdatedAt then reports as no time.
  if (kind == base::JsonKind::kNull) return out;
  if (kind != base::JsonKind::kObject || !r.BeginObject()) return std::nullopt;
  std::string key;
  for (bool first = true;; first = false) {
    bool more = false;
    if (!r.NextMember(first, &key, more)) return std::nullopt;
    if (!more) return out;
    if (!AsciiEqualFold(key, "updatedAt")) {
      if (!r.SkipValue()) return std::nullopt;
      continue;
    }
    if (!r.Peek(kind)) return std::nullopt;
    // The null must still be consumed to reach the next member. An earlier number survives it: 5
    // followed by a duplicate null member stays 5.
    if (kind == base::JsonKind::kNull) {
      if (!r.ReadNull()) return std::nullopt;
      continue;
    }
    if (kind != base::JsonKind::kNumber) return std::nullopt;
    std::string_view lit;
    if (!r.ReadNumber(lit)) return std::nullopt;
    // A fraction such as 1.5 or a number too large for int64 fails the whole decode, even if an
    // earlier duplicate was valid.
    auto v = base::ParseInt64(lit);
    if (!v) return std::nullopt;
    out.updatedAt = *v;
  }
}

// Zero stands for "no update time" in this code and becomes SQL null, so a later read gives
// nullopt and the row never makes another write stale.
base::pg::Param NullIfZero(int64_t v) { return v == 0 ? base::pg::Param() : base::pg::Param(v); }

base::pg::Param SingletonUpdatedAtValue(std::string_view type, int64_t u) {
  return IsOrderedSingletonUserDataType(type) ? NullIfZero(u) : base::pg::Param();
}

}  // namespace

bool IsDeviceRegistryType(std::string_view type) { return config::TrimSpace(type) == kDeviceRegistryType; }
bool IsPushRouteType(std::string_view type) { return config::TrimSpace(type) == kPushRouteType; }
bool IsSingletonUserDataType(std::string_view type) { return IsDeviceRegistryType(type) || IsPushRouteType(type); }
// An ordered type must also be a singleton: CreateItem asks about order only after ordinary types
// have returned.
bool IsOrderedSingletonUserDataType(std::string_view type) { return IsPushRouteType(type); }
std::string NormalizeType(std::string_view type) { return std::string(config::TrimSpace(type)); }

std::optional<int64_t> ParsePushRouteUpdatedAt(std::string_view value) {
  auto snap = DecodePushRouteSnapshot(value);
  if (!snap || snap->updatedAt <= 0) return std::nullopt;
  return snap->updatedAt;
}

// The type is tested first, so a device registry value is never parsed. A push route value that
// cannot be read gives 0 as well; it is not refused, only stored without a time.
int64_t ParseSingletonUpdatedAt(std::string_view type, std::string_view value) {
  if (!IsOrderedSingletonUserDataType(type)) return 0;
  return ParsePushRouteUpdatedAt(value).value_or(0);
}

bool KeepExistingOrderedSingleton(bool exists, std::optional<int64_t> storedUpdatedAt, int64_t u) {
  return exists && storedUpdatedAt.has_value() && u > 0 && *storedUpdatedAt >= u;
}

// A null random is replaced here because CreateItem dereferences random_ without a test. A null db
// is kept, and the methods answer for it one by one.
UserDataStore::UserDataStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::RandomSource> random)
    : db_(std::move(db)), random_(random ? std::move(random) : base::DefaultRandom()) {}

base::Result<std::vector<std::string>> UserDataStore::ListTypes(const base::Context& ctx,
                                                                std::string_view owner) const {
  std::vector<std::string> out;
  if (!db_) return out;
  auto rows = QEL_TRY(db_->Query(ctx, kListTypesSQL, Params{owner}));
  for (int i = 0; i < rows.Size(); ++i) out.emplace_back(rows[i].Text(0));
  return out;
}

// order_ holds row numbers, so sorting moves ints and leaves the result rows in place. A singleton
// listing keeps the query's order; its LIMIT 1 allows one row at most.
UserDataItemRows::UserDataItemRows(base::pg::Rows rows, bool singleton) : rows_(std::move(rows)) {
  order_.resize(static_cast<size_t>(rows_.Size()));
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int>(i);
  if (singleton) return;
  // Byte order whatever the database collation.
  std::sort(order_.begin(), order_.end(), [this](int a, int b) { return rows_[a].Text(0) < rows_[b].Text(0); });
}

base::Result<UserDataItemRows> UserDataStore::ListItemRows(const base::Context& ctx, std::string_view owner,
                                                           std::string_view type) const {
  if (!db_) return UserDataItemRows();
  // Classification trims the type, but the statement is bound to the type as passed, so only rows
  // stored under that same spelling are found. NormalizeType gives the trimmed form.
  bool singleton = IsSingletonUserDataType(type);
  auto rows = QEL_TRY(db_->Query(ctx, singleton ? kListSingletonSQL : kListItemsSQL, Params{owner, type}));
  return UserDataItemRows(std::move(rows), singleton);
}

base::Result<std::vector<UserDataItem>> UserDataStore::ListItems(const base::Context& ctx, std::string_view owner,
                                                                 std::string_view type) const {
  // The views from Id and value point into rows, which is destroyed on return, hence the string
  // copies.
  auto rows = QEL_TRY(ListItemRows(ctx, owner, type));
  std::vector<UserDataItem> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    out.push_back(UserDataItem{std::string(rows.Id(i)), std::string(rows.value(i))});
  return out;
}

base::Result<int64_t> UserDataStore::ListItemsBytes(const base::Context& ctx, std::string_view owner,
                                                    std::string_view type) const {
  if (!db_) return int64_t{0};
  base::pg::Rows holder;
  // An aggregate without GROUP BY gives one row even when nothing matches, and COALESCE turns its
  // null sum into 0. An item with id "latest" and a 10-byte value counts as 16.
  auto row = QEL_TRY(db_->QueryRow(ctx, kListItemsBytesSQL, Params{owner, type}, holder));
  return row.Int(0);
}

base::Result<UserDataItem> UserDataStore::CreateItem(const base::Context& ctx, std::string_view owner,
                                                     std::string_view type, std::string_view value) const {
  if (!db_) return base::Fail(ErrUserDataDBNotInitialized);
  if (!IsSingletonUserDataType(type)) {
    std::string id = QEL_TRY(base::RandomToken(*random_, 16));
    // The id is bound before the next line moves it into the result; moving it earlier would
    // insert an emptied string.
    QEL_CHECK(db_->Exec(ctx, kInsertItemSQL, Params{owner, type, id, value}));
    return UserDataItem{std::move(id), std::string(value)};
  }
  // u is 0 for a device registry and for a push route value without a usable time. Such a write
  // skips the staleness rule and stores a null time.
  int64_t u = ParseSingletonUpdatedAt(type, value);
  if (IsOrderedSingletonUserDataType(type)) {
    auto rows = QEL_TRY(db_->Query(ctx, kReadSingletonSQL, Params{owner, type, kSingletonItemID}));
    if (!rows.Empty()) {
      auto row = rows[0];
      // Column 2 is updated_at and may be null, hence OptInt. With 200 stored, a write carrying
      // 150 returns the stored pair and never reaches the upsert.
      if (KeepExistingOrderedSingleton(true, row.OptInt(2), u)) {
        // A stale write: the newer stored value answers as if written.
        return UserDataItem{std::string(row.Text(0)), std::string(row.Text(1))};
      }
    }
  }
  QEL_CHECK(db_->Exec(ctx, kUpsertSingletonSQL,
                      Params{owner, type, kSingletonItemID, value, SingletonUpdatedAtValue(type, u)}));
  return UserDataItem{std::string(kSingletonItemID), std::string(value)};
}

base::Result<std::optional<UserDataItem>> UserDataStore::UpdateItem(const base::Context& ctx, std::string_view owner,
                                                                    std::string_view type, std::string_view id,
                                                                    std::string_view value) const {
  // This test comes before the singleton branch, so a null pool gives nullopt here for singleton
  // types too, although CreateItem itself would fail.
  if (!db_) return std::optional<UserDataItem>();
  // The id is ignored and a missing row is created, so success always carries an item. For a stale
  // push route write that item holds the stored value, not the one passed in.
  if (IsSingletonUserDataType(type)) return std::optional<UserDataItem>(QEL_TRY(CreateItem(ctx, owner, type, value)));
  int64_t n = QEL_TRY(db_->Exec(ctx, kUpdateItemSQL, Params{value, owner, type, id}));
  if (n < 1) return std::optional<UserDataItem>();
  return std::optional<UserDataItem>(UserDataItem{std::string(id), std::string(value)});
}

// Singleton types have no branch of their own here: their row goes only when the caller passes its
// actual id.
base::Result<bool> UserDataStore::DeleteItem(const base::Context& ctx, std::string_view owner, std::string_view type,
                                             std::string_view id) const {
  if (!db_) return false;
  int64_t n = QEL_TRY(db_->Exec(ctx, kDeleteItemSQL, Params{owner, type, id}));
  return n > 0;
}

base::Result<std::optional<UserDataItem>> UserDataStore::GetItem(const base::Context& ctx, std::string_view owner,
                                                                 std::string_view type, std::string_view id) const {
  if (!db_) return base::Fail(ErrUserDataDBNotInitialized);
  auto rows = QEL_TRY(db_->Query(ctx, kGetItemSQL, Params{owner, type, id}));
  if (rows.Empty()) return std::optional<UserDataItem>();
  auto row = rows[0];
  return std::optional<UserDataItem>(UserDataItem{std::string(row.Text(0)), std::string(row.Text(1))});
}

base::Result<UserProfile> UserDataStore::GetProfile(const base::Context& ctx, std::string_view owner) const {
  if (!db_) return UserProfile{};
  auto rows = QEL_TRY(db_->Query(ctx, kGetProfileSQL, Params{owner}));
  // A missing row and a row of three empty texts give the same answer, so callers cannot tell them
  // apart.
  if (rows.Empty()) return UserProfile{};
  auto row = rows[0];
  return UserProfile{std::string(row.Text(0)), std::string(row.Text(1)), std::string(row.Text(2))};
}

// An empty argument clears its column. To change one field, pass the other two as GetProfile
// returned them.
base::Result<UserProfile> UserDataStore::SetProfile(const base::Context& ctx, std::string_view owner,
                                                    std::string_view name, std::string_view link,
                                                    std::string_view avatar) const {
  if (!db_) return base::Fail(ErrUserDataDBNotInitialized);
  QEL_CHECK(db_->Exec(ctx, kSetProfileSQL, Params{owner, name, link, avatar}));
  return UserProfile{std::string(name), std::string(link), std::string(avatar)};
}

}  // namespace qel::messaging
