#pragma once

// The client delivery routes' records and the rules tests reach directly:
// the backfill answer, the answer to a submission, and fitting a sync page
// to its answer limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/base/http/http_message.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/inbox/inbox_store.hpp"
#include "qel/groupv2/ingress/ingress_records.hpp"

namespace qel::groupv2 {

struct groupDeliveryAckRequestV1 {
  int64_t version = 0;  // 1
  std::vector<GroupDeliveryAckItem> items;
};
QEL_JSON(groupDeliveryAckRequestV1, version, items)

struct groupApplicationBackfillItemV1 {
  std::string deliveryId;  // "home-backfill:<groupId>:<groupSeq>"
  uint64_t groupSeq = 0;
  GroupApplicationEnvelope envelope;
};
QEL_JSON(groupApplicationBackfillItemV1, deliveryId, groupSeq, envelope)

struct groupApplicationBackfillResultV1 {
  int64_t version = 1;
  std::string groupId;
  std::string deviceId;
  uint64_t startSeq = 0;
  uint64_t endSeq = 0;
  std::vector<groupApplicationBackfillItemV1> items;
  std::vector<uint64_t> controlGroupSeqs;  // ascending
  bool hasMore = false;
  int64_t generatedAt = 0;  // Unix ms
};
QEL_JSON(groupApplicationBackfillResultV1, version, groupId, deviceId, startSeq, endSeq, items, controlGroupSeqs,
         hasMore, generatedAt)

// 200 with the durable result, 202 with the queued one and Retry-After in
// whole seconds (at least 1), 503 when the ingress gave both or neither.
base::http::Response WriteGroupSubmissionAnswer(const GroupIngressSubmissionResult& result);

// Cuts a sync page whose encoding exceeds `limit` bytes to what fits, so
// that a page of large ciphertexts never fails on every retry. Items after
// the cursor keep their order and go first (they advance the cursor): a cut
// among them sets hasMore, moves nextAfterSeq to the last kept item and
// drops a gap found beyond the cut. Pending deliveries before the cursor
// take the room left. False when not even one delivery fits.
bool FitGroupInboxSyncPage(GroupInboxSyncResult& page, size_t limit);

}  // namespace qel::groupv2
