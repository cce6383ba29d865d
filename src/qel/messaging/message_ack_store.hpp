#pragma once

// Acknowledgement of direct messages: deletes the acknowledged rows, leaves
// a tombstone (dm_ack_tombstones) that closes each message identity for
// good, and strips any copied content from the owner's "dm" events, all in
// one transaction. A message without a message id has no identity: it is
// deleted and leaves no tombstone.
//
// Locks: a batch takes the identity lock of every message it names (the
// same lock a send takes, so sends and acknowledgements of one identity
// never interleave) before it changes anything, in ascending order of the
// lock key text. Every batch uses that one order, so two batches naming the
// same identities in opposite orders wait for each other instead of
// deadlocking.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/clock.hpp"
#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/json/json.hpp"
#include "qel/base/pg/pg.hpp"
#include "qel/db/migrate.hpp"

namespace qel::messaging {

inline constexpr base::ErrorCode ErrAckMissingOwnerPub{"missing owner pub"};

// Names a message by its identity (sender and message id).
struct MessageAckTarget {
  std::string FromPub;
  std::string MessageId;
  bool operator==(const MessageAckTarget&) const = default;
};
QEL_JSON(MessageAckTarget, (FromPub, Name("fromPub")), (MessageId, Name("messageId")))

// Trimmed, empty ones dropped, duplicates dropped, first occurrence order.
std::vector<std::string> NormalizeAckIDs(const std::vector<std::string>& ids);
// Both members trimmed; a target with an empty member dropped; duplicate
// pairs dropped; first occurrence order.
std::vector<MessageAckTarget> NormalizeAckTargets(const std::vector<MessageAckTarget>& targets);

// Nothing when messageId is empty after trimming. An existing tombstone
// keeps its non-empty hash and takes the later acknowledgement time.
base::Status UpsertDMTombstone(const base::Context& ctx, base::pg::Execer& exec, std::string_view owner,
                               std::string_view fromPub, std::string_view messageId, std::string_view envelopeHash,
                               int64_t ackedAt);
// Removes the data members "item" and "payload" from the owner's "dm" and
// "dm_message" events that name the message by id, or by sender and
// message id. The events themselves stay.
base::Status RedactDMEvent(const base::Context& ctx, base::pg::Execer& exec, std::string_view owner,
                           std::string_view id, std::string_view fromPub, std::string_view messageId);

struct DMAckResult {
  int64_t deleted = 0;    // rows deleted
  int64_t confirmed = 0;  // distinct ids and targets processed
};

class MessageAckStore {
 public:
  // A null clock is the process clock.
  explicit MessageAckStore(std::shared_ptr<base::pg::Pool> db, std::shared_ptr<const base::Clock> clock = nullptr);

  // One transaction on ctx (callers pass a context the request cannot
  // cancel: the batch must finish once begun); any failure rolls the whole
  // batch back. Ids name stored rows of the owner; targets
  // name identities (a target whose message has not arrived writes no
  // tombstone).
  base::Result<DMAckResult> AckDM(const base::Context& ctx, std::string_view owner, const std::vector<std::string>& ids,
                                  const std::vector<MessageAckTarget>& targets) const;

 private:
  std::shared_ptr<base::pg::Pool> db_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace qel::messaging
