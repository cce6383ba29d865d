// The client delivery routes' own rules: the answer to a submission and
// fitting a sync page to its answer limit.

#include "qel/groupv2/routes/group_v2_client_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/json/json.hpp"

namespace qel::groupv2 {
namespace {

using base::http::Response;

// A result must hold exactly one of its two parts: a durable one answers 200, a queued one 202,
// and both or neither 503. The Retry-After header counts whole seconds, rounded down but at least
// 1, so 2500 ms gives "2" while 400 ms and 0 ms give "1".
TEST(GroupSubmissionAnswerTest, DurableQueuedOrInvalid) {
  groupHomeDurableResultV1 durable;
  durable.version = 1;
  durable.disposition = "home_durable";
  auto queued = [](int64_t retryAfterMs) {
    groupIngressQueuedResultV1 q;
    q.version = 1;
    q.disposition = "queued";
    q.retryAfterMs = retryAfterMs;
    return q;
  };
  struct Case {
    std::string name;
    GroupIngressSubmissionResult result;
    int status;
    std::string retryAfter;  // empty: no header
  };
  const std::vector<Case> cases = {
      {"durable", {durable, std::nullopt}, 200, ""},
      {"queued 400 ms", {std::nullopt, queued(400)}, 202, "1"},
      {"queued 1000 ms", {std::nullopt, queued(1000)}, 202, "1"},
      {"queued 2500 ms", {std::nullopt, queued(2500)}, 202, "2"},
      {"queued without a delay", {std::nullopt, queued(0)}, 202, "1"},
      {"both", {durable, queued(1000)}, 503, ""},
      {"neither", {}, 503, ""},
  };
  for (const auto& c : cases) {
    Response w = WriteGroupSubmissionAnswer(c.result);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.headers.Get("Retry-After"), c.retryAfter) << c.name;
    if (c.status == 503) {
      // The refusal carries its delay only in the body, as retryAfterMs; the case's empty
      // retryAfter checks that no header repeats it. Its body ends in a newline, which the 200 and
      // 202 bodies must not have.
      EXPECT_EQ(w.body, R"({"code":"group_ingress_unavailable","message":"The Group ingress returned an invalid )"
                        R"(durable state.","retryAfterMs":1000})"
                        "\n")
          << c.name;
      continue;
    }
    EXPECT_FALSE(w.body.ends_with("\n")) << c.name;
    EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store") << c.name;
  }
}

// The sequence number also goes into the message ID, so its digit count affects the encoded size
// twice. Deliveries compared by size need numbers of the same length.
GroupInboxApplicationDelivery Delivery(uint64_t seq, size_t cipherBytes) {
  GroupInboxApplicationDelivery d;
  d.deliveryId = std::string(64, 'a');
  d.groupSeq = seq;
  d.envelope.version = 2;
  d.envelope.messageId = "m-" + std::to_string(seq);
  d.envelope.ciphertext = std::string(cipherBytes, 'c');
  return d;
}

// Items 11..18 after the cursor 10 (two digits each, so sizes add up
// exactly), two pending before the cursor, and a gap beyond the items.
GroupInboxSyncResult Page() {
  GroupInboxSyncResult p;
  p.groupId = "g";
  p.deviceId = "phone";
  p.afterSeq = 10;
  // Each item's ciphertext is twice as long as a pending delivery's, so giving up one item can
  // make room for a pending one.
  for (uint64_t s = 11; s <= 18; ++s) p.items.push_back(Delivery(s, 1000));
  p.pendingBeforeCursor = {Delivery(3, 500), Delivery(4, 500)};
  p.gaps = {{19, 20}};
  p.homeBackfillPending = true;
  p.nextAfterSeq = 18;
  p.generatedAt = 1;
  return p;
}

size_t Size(const GroupInboxSyncResult& p) { return base::EncodeJSON(p).value().size(); }

// The page cut after `items` items with `before` pending ones.
GroupInboxSyncResult Cut(size_t items, size_t before) {
  // Builds the expected page independently of the code under test. Cut(3, 0) keeps 11 to 13, moves
  // the cursor to 13 and sets hasMore, while Cut(8, 0) leaves cursor 18, the gap and the backfill
  // flag alone. A cut needs at least one item, because the cursor is read from the last one kept,
  // and `before` may be at most 2.
  GroupInboxSyncResult p = Page();
  if (items < p.items.size()) {
    p.items.resize(items);
    p.nextAfterSeq = p.items.back().groupSeq;
    p.gaps.clear();
    p.homeBackfillPending = false;
    p.hasMore = true;
  }
  p.pendingBeforeCursor.resize(before);
  return p;
}

TEST(GroupInboxSyncPageFitTest, CutsAtTheLimitAndKeepsTheCursorHonest) {
  const GroupInboxSyncResult full = Page();
  struct Case {
    std::string name;
    size_t limit;
    size_t items;
    size_t before;
  };
  // Items go before pending deliveries: the pending ones are dropped first, and items are cut only
  // when all eight do not fit without them. One byte under three items loses the third, and the
  // space it frees then takes one pending delivery.
  const std::vector<Case> cases = {
      {"fits whole", Size(full), 8, 2},
      {"one byte short drops a pending one", Size(full) - 1, 8, 1},
      {"room for the items only", Size(Cut(8, 0)), 8, 0},
      {"exactly three items", Size(Cut(3, 0)), 3, 0},
      {"one byte less: two items and a pending one", Size(Cut(3, 0)) - 1, 2, 1},
      {"three items and a pending one", Size(Cut(3, 1)), 3, 1},
      {"one item", Size(Cut(1, 0)), 1, 0},
  };
  for (const auto& c : cases) {
    GroupInboxSyncResult p = Page();
    ASSERT_TRUE(FitGroupInboxSyncPage(p, c.limit)) << c.name;
    // Comparing the encoded pages checks every encoded field at once, including the cursor, the
    // gaps and the flags, not just the two counts.
    EXPECT_EQ(base::EncodeJSON(p).value(), base::EncodeJSON(Cut(c.items, c.before)).value()) << c.name;
    EXPECT_LE(Size(p), c.limit) << c.name;
  }
  // A cut page ends at its last item and reports more; the gap beyond it
  // is found again from the new cursor.
  GroupInboxSyncResult cut = Page();
  ASSERT_TRUE(FitGroupInboxSyncPage(cut, Size(Cut(3, 0))));
  EXPECT_EQ(cut.nextAfterSeq, 13u);
  EXPECT_TRUE(cut.hasMore);
  EXPECT_TRUE(cut.gaps.empty());
  EXPECT_FALSE(cut.homeBackfillPending);
}

TEST(GroupInboxSyncPageFitTest, EveryLimitGivesTheLargestPageThatFits) {
  const size_t smallest = Size(Cut(1, 0));
  // An item encodes to more than 1000 bytes, so steps of 97 try several limits between one item
  // count and the next.
  for (size_t limit = smallest; limit <= Size(Page()); limit += 97) {
    GroupInboxSyncResult p = Page();
    ASSERT_TRUE(FitGroupInboxSyncPage(p, limit)) << limit;
    ASSERT_LE(Size(p), limit) << limit;
    const size_t items = p.items.size(), before = p.pendingBeforeCursor.size();
    // The page is largest in two stages: one more item must not fit even with no pending delivery,
    // and then one more pending delivery must not fit beside the chosen items.
    if (items < 8) {
      EXPECT_GT(Size(Cut(items + 1, 0)), limit) << limit;
    }
    if (before < 2) {
      EXPECT_GT(Size(Cut(items, before + 1)), limit) << limit;
    }
  }
}

TEST(GroupInboxSyncPageFitTest, ADeliveryLargerThanTheLimitDoesNotFit) {
  GroupInboxSyncResult items = Page();
  EXPECT_FALSE(FitGroupInboxSyncPage(items, Size(Cut(1, 0)) - 1));
  // With nothing after the cursor the pending ones must fit one at least.
  GroupInboxSyncResult before = Page();
  // The cursor goes back to 10, the page's own afterSeq, since without items nothing moves it
  // forward.
  before.items.clear();
  before.gaps.clear();
  before.nextAfterSeq = 10;
  GroupInboxSyncResult one = before;
  one.pendingBeforeCursor.resize(1);
  // The fit changes the page it is given, so the failing attempt works on a copy and leaves
  // `before` whole for the next one.
  GroupInboxSyncResult tooSmall = before;
  EXPECT_FALSE(FitGroupInboxSyncPage(tooSmall, Size(one) - 1));
  ASSERT_TRUE(FitGroupInboxSyncPage(before, Size(one)));
  EXPECT_EQ(before.pendingBeforeCursor.size(), 1u);
}

}  // namespace
}  // namespace qel::groupv2
