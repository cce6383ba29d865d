/*
 * Reads and deletes the friend tables through fixed SQL that takes the owner as $1. The list
 * methods copy each row into a struct that owns its strings, then sort; the delete methods share
 * one helper that tells whether a row went. With a null pool each method returns its empty result
 * before touching the database, while a query error leaves through QEL_TRY, so callers can tell a
 * failure from having no rows.
 */
#include "qel/messaging/friend_store.hpp"

#include <algorithm>

#include "qel/config/env.hpp"

namespace qel::messaging {
namespace {

using base::pg::Params;

// The column order is a contract with the list methods, which read by position: a column added or
// moved here shifts the Text and Int indexes there.
constexpr std::string_view kListIncomingSQL = R"(SELECT id, from_pub, from_epub, message, created_at
  FROM friend_incoming WHERE owner_pub = $1 ORDER BY created_at DESC)";
constexpr std::string_view kListOutgoingSQL =
    R"(SELECT id, to_pub, to_epub, self_epub, message, status, created_at, updated_at
  FROM friend_outgoing WHERE owner_pub = $1 ORDER BY updated_at DESC)";
constexpr std::string_view kListReceiptsSQL = R"(SELECT id, from_pub, from_epub, request_id, created_at
  FROM friend_receipts WHERE owner_pub = $1 ORDER BY created_at DESC)";
// Matching the owner as well as the id keeps a caller who knows another owner's id from deleting
// that row.
constexpr std::string_view kDeleteIncomingSQL = "DELETE FROM friend_incoming WHERE owner_pub = $1 AND id = $2";
constexpr std::string_view kDeleteOutgoingSQL = "DELETE FROM friend_outgoing WHERE owner_pub = $1 AND id = $2";
constexpr std::string_view kDeleteReceiptSQL = "DELETE FROM friend_receipts WHERE owner_pub = $1 AND id = $2";
// Finds the owner on either side of a request. Two peers who accepted each other yield two rows,
// which ListAcceptedPeers merges.
constexpr std::string_view kAcceptedPeersSQL = R"(SELECT owner_pub, to_pub FROM friend_outgoing
 WHERE status = 'accepted' AND (owner_pub = $1 OR to_pub = $1))";

// The statement passed in must take the owner as $1 and the id as $2. False means that no row
// matched or that there is no pool; a database failure is an error instead.
base::Result<bool> DeleteRow(const std::shared_ptr<base::pg::Pool>& db, const base::Context& ctx, std::string_view sql,
                             std::string_view owner, std::string_view id) {
  if (!db) return false;
  int64_t n = QEL_TRY(db->Exec(ctx, sql, Params{owner, id}));
  return n > 0;
}

}  // namespace

base::Result<std::vector<FriendRequest>> FriendStore::ListIncoming(const base::Context& ctx,
                                                                   std::string_view owner) const {
  std::vector<FriendRequest> out;
  if (!db_) return out;
  auto rows = QEL_TRY(db_->Query(ctx, kListIncomingSQL, Params{owner}));
  for (int i = 0; i < rows.Size(); ++i) {
    auto r = rows[i];
    // Filled by position: the order of the struct's fields has to match the SELECT list.
    out.push_back(FriendRequest{std::string(r.Text(0)), std::string(r.Text(1)), std::string(r.Text(2)),
                                std::string(r.Text(3)), r.Int(4)});
  }
  // Keeps rows with equal times in the order the database returned them, an order the SQL leaves
  // open.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

base::Result<std::vector<FriendOutgoing>> FriendStore::ListOutgoing(const base::Context& ctx,
                                                                    std::string_view owner) const {
  std::vector<FriendOutgoing> out;
  if (!db_) return out;
  auto rows = QEL_TRY(db_->Query(ctx, kListOutgoingSQL, Params{owner}));
  for (int i = 0; i < rows.Size(); ++i) {
    auto r = rows[i];
    out.push_back(FriendOutgoing{std::string(r.Text(0)), std::string(r.Text(1)), std::string(r.Text(2)),
                                 std::string(r.Text(3)), std::string(r.Text(4)), std::string(r.Text(5)), r.Int(6),
                                 r.Int(7)});
  }
  // Sorts by the last change, not by creation, so an old request whose status changed recently
  // moves to the front.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

base::Result<std::vector<FriendReceipt>> FriendStore::ListReceipts(const base::Context& ctx,
                                                                   std::string_view owner) const {
  std::vector<FriendReceipt> out;
  if (!db_) return out;
  auto rows = QEL_TRY(db_->Query(ctx, kListReceiptsSQL, Params{owner}));
  for (int i = 0; i < rows.Size(); ++i) {
    auto r = rows[i];
    out.push_back(FriendReceipt{std::string(r.Text(0)), std::string(r.Text(1)), std::string(r.Text(2)),
                                std::string(r.Text(3)), r.Int(4)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

base::Result<bool> FriendStore::DeleteIncoming(const base::Context& ctx, std::string_view owner,
                                               std::string_view id) const {
  return DeleteRow(db_, ctx, kDeleteIncomingSQL, owner, id);
}

base::Result<bool> FriendStore::DeleteOutgoing(const base::Context& ctx, std::string_view owner,
                                               std::string_view id) const {
  return DeleteRow(db_, ctx, kDeleteOutgoingSQL, owner, id);
}

base::Result<bool> FriendStore::DeleteReceipt(const base::Context& ctx, std::string_view owner,
                                              std::string_view id) const {
  return DeleteRow(db_, ctx, kDeleteReceiptSQL, owner, id);
}

base::Result<std::vector<std::string>> FriendStore::ListAcceptedPeers(const base::Context& ctx,
                                                                      std::string_view owner) const {
  std::vector<std::string> out;
  // A blank owner has no peers and costs no query. Trimming serves this test only; the query gets
  // the owner as passed.
  if (!db_ || config::TrimSpace(owner).empty()) return out;
  auto rows = QEL_TRY(db_->Query(ctx, kAcceptedPeersSQL, Params{owner}));
  for (int i = 0; i < rows.Size(); ++i) {
    auto r = rows[i];
    // Takes the other side of the row: for owner A, both (A, B) and (B, A) give B. A row (A, A)
    // gives A itself and is dropped below.
    std::string_view peer = r.Text(0) == owner ? r.Text(1) : r.Text(0);
    peer = config::TrimSpace(peer);
    if (peer.empty() || peer == owner) continue;
    // Compares trimmed keys, so "B" and " B " count as one peer. The linear search makes the work
    // grow with the square of the number of peers.
    if (std::find(out.begin(), out.end(), peer) != out.end()) continue;
    out.emplace_back(peer);
  }
  // Sorting here gives byte order whatever the database's collation, and the query itself asks for
  // no order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qel::messaging
