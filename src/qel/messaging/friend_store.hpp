#pragma once

// The older friend-request tables (friend_incoming, friend_outgoing,
// friend_receipts). Requests and decisions now travel as signed mesh
// controls; these tables are only read and deleted, and the accepted rows of
// friend_outgoing still say who counts as a friend for profile updates.
//
// No database error text reaches a caller: a failed list is empty and a
// failed delete is false. Stateless apart from the pool.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"

namespace qel::messaging {

struct FriendRequest {
  std::string ID;
  std::string FromPub;
  std::string FromEpub;
  std::string Message;
  int64_t CreatedAt = 0;
  bool operator==(const FriendRequest&) const = default;
};
QEL_JSON(FriendRequest, (ID, Name("id")), (FromPub, Name("fromPub")), (FromEpub, Name("fromEpub")),
         (Message, Name("message")), (CreatedAt, Name("createdAt")))

struct FriendOutgoing {
  std::string ID;
  std::string ToPub;
  std::string ToEpub;
  std::string SelfEpub;
  std::string Message;
  std::string Status;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool operator==(const FriendOutgoing&) const = default;
};
QEL_JSON(FriendOutgoing, (ID, Name("id")), (ToPub, Name("toPub")), (ToEpub, Name("toEpub")),
         (SelfEpub, Name("selfEpub")), (Message, Name("message")), (Status, Name("status")),
         (CreatedAt, Name("createdAt")), (UpdatedAt, Name("updatedAt")))

struct FriendReceipt {
  std::string ID;
  std::string FromPub;
  std::string FromEpub;
  std::string RequestID;
  int64_t CreatedAt = 0;
  bool operator==(const FriendReceipt&) const = default;
};
QEL_JSON(FriendReceipt, (ID, Name("id")), (FromPub, Name("fromPub")), (FromEpub, Name("fromEpub")),
         (RequestID, Name("requestId")), (CreatedAt, Name("createdAt")))

class FriendStore {
 public:
  // A null pool gives every operation its empty result. A database error
  // is returned, never taken for an empty list or a missing row.
  explicit FriendStore(std::shared_ptr<base::pg::Pool> db) : db_(std::move(db)) {}

  // Newest first: incoming requests and receipts by creation, outgoing
  // requests by their last change. Complete lists, no paging.
  base::Result<std::vector<FriendRequest>> ListIncoming(const base::Context& ctx, std::string_view owner) const;
  base::Result<std::vector<FriendOutgoing>> ListOutgoing(const base::Context& ctx, std::string_view owner) const;
  base::Result<std::vector<FriendReceipt>> ListReceipts(const base::Context& ctx, std::string_view owner) const;

  // True when a row went.
  base::Result<bool> DeleteIncoming(const base::Context& ctx, std::string_view owner, std::string_view id) const;
  base::Result<bool> DeleteOutgoing(const base::Context& ctx, std::string_view owner, std::string_view id) const;
  base::Result<bool> DeleteReceipt(const base::Context& ctx, std::string_view owner, std::string_view id) const;

  // Every peer with an accepted row in either direction, trimmed, once,
  // never the owner itself, in byte order.
  base::Result<std::vector<std::string>> ListAcceptedPeers(const base::Context& ctx, std::string_view owner) const;

 private:
  std::shared_ptr<base::pg::Pool> db_;
};

}  // namespace qel::messaging
