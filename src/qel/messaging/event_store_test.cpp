#include "qel/messaging/event_store.hpp"

#include <gtest/gtest.h>

namespace qel::messaging {
namespace {

using base::Context;

// Records the statements it is given; answers every one with no rows.
class RecordingExecer final : public base::pg::Execer {
 public:
  struct Call {
    std::string sql;
    std::vector<std::string> args;
  };
  base::Result<base::pg::Rows> Query(const Context&, std::string_view sql, const base::pg::Params& params) override {
    Call c{std::string(sql), {}};
    for (const auto& p : params) c.args.push_back(p.is_null() ? "<null>" : p.text());
    calls.push_back(std::move(c));
    return base::pg::Rows();
  }
  std::vector<Call> calls;
};

TEST(EventStoreWaitersTest, NotifyMarksOneCoalescedWakeForEachWaiterOfTheOwner) {
  EventStore store(nullptr);
  EventWaiter a1, a2, b;
  store.AddWaiter("A", a1);
  store.AddWaiter("A", a2);
  EXPECT_EQ(store.AddWaiter("B", b), "B");
  EXPECT_EQ(store.WaiterCount("A"), 2u);
  EXPECT_EQ(store.WaitingOwners(), 2u);

  store.Notify("A");
  store.Notify("A");  // already marked: this one merges
  store.Notify("nobody");
  EXPECT_TRUE(store.TakeWake(a1));
  EXPECT_FALSE(store.TakeWake(a1));
  EXPECT_TRUE(store.TakeWake(a2));
  EXPECT_FALSE(store.WakePending(b));

  // A wake given while a waiter is between reads is kept for its next look.
  store.Notify("A");
  store.RemoveWaiter("A", a1);
  store.RemoveWaiter("A", a1);  // not registered any more: nothing happens
  store.RemoveWaiter("B", a2);  // another owner's waiter: nothing happens
  EXPECT_TRUE(store.WakePending(a1));
  EXPECT_EQ(store.WaiterCount("A"), 1u);
  EXPECT_EQ(store.WaiterCount("B"), 1u);

  EXPECT_TRUE(store.TakeWake(a2));
  store.RemoveWaiter("A", a2);
  store.RemoveWaiter("B", b);
  EXPECT_EQ(store.WaitingOwners(), 0u);  // an owner's entry goes with its last waiter
  store.Notify("A");
  EXPECT_FALSE(store.WakePending(a2));
}

// A parked poll's watch: called once per wake, at once when one is
// already marked, and never once the waiter is removed.
TEST(EventStoreWaitersTest, ArmedWakeIsCalledOnceAndNotAfterRemove) {
  EventStore store(nullptr);
  EventWaiter w;
  store.AddWaiter("A", w);
  int calls = 0;
  store.ArmWaiter(w, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
  store.Notify("A");
  store.Notify("A");
  EXPECT_EQ(calls, 1);
  store.ArmWaiter(w, [&] { ++calls; });  // still marked: at once
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(store.TakeWake(w));

  store.ArmWaiter(w, [&] { ++calls; });
  store.RemoveWaiter("A", w);
  store.Notify("A");
  EXPECT_EQ(calls, 2);
}

TEST(EventStoreWaitersTest, StoreWithoutPoolDoesNothingAndWakesNobody) {
  EventStore store(nullptr);
  EventWaiter q;
  store.AddWaiter("A", q);
  EXPECT_TRUE(store.Publish(Context::Background(), "A", "dm", "S", base::RawJSON{"{}"}));
  EXPECT_FALSE(store.WakePending(q));
  auto cur = store.CurrentCursor(base::Context::Background(), "A");
  ASSERT_TRUE(cur);
  EXPECT_EQ(*cur, 0);
  auto page = store.ListAfter(base::Context::Background(), "A", 42, 10);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->events.empty());
  EXPECT_EQ(page->nextCursor, 42);
}

TEST(PublishRelayEventTest, SkipsMissingPartsAndStoresEmptyDataAsObject) {
  const Context ctx = Context::Background();
  RecordingExecer exec;
  EXPECT_TRUE(PublishRelayEvent(ctx, nullptr, "A", "dm", "S", 1, "{}"));
  EXPECT_TRUE(PublishRelayEvent(ctx, &exec, "", "dm", "S", 1, "{}"));
  EXPECT_TRUE(PublishRelayEvent(ctx, &exec, "A", "", "S", 1, "{}"));
  EXPECT_TRUE(exec.calls.empty());

  EXPECT_TRUE(PublishRelayEvent(ctx, &exec, " A", "dm", "", 7, ""));
  EXPECT_TRUE(PublishRelayEvent(ctx, &exec, "A", "dm", "S", 8, R"({"id":"x"})"));
  ASSERT_EQ(exec.calls.size(), 2u);
  EXPECT_EQ(exec.calls[0].sql, kInsertRelayEventSQL);
  // Owner and kind are taken as given, not trimmed.
  EXPECT_EQ(exec.calls[0].args, (std::vector<std::string>{" A", "dm", "", "{}", "7"}));
  EXPECT_EQ(exec.calls[1].args, (std::vector<std::string>{"A", "dm", "S", R"({"id":"x"})", "8"}));

  // The store's transactional form wakes from the transaction's AfterCommit:
  // EventStorePgTest.TransactionalAppendIsReadableWhenTheWakeComes.
}

TEST(DecodeEventDataTest, ObjectMembersReencodedInByteOrderAnythingElseEmpty) {
  struct Case {
    std::string stored;
    std::string data;  // the encoded data member
  };
  const std::vector<Case> cases = {
      {"", "{}"},
      {"null", "{}"},
      {"[1, 2]", "{}"},
      {"\"text\"", "{}"},
      {"{not json", "{}"},
      {"{}", "{}"},
      // jsonb writes shorter keys first; the answer sorts by bytes, nested
      // objects included, and keeps 64-bit integers exact.
      {R"({"b": 1, "a": {"zz": true, "y": [1, "<&>"]}, "Z": 9007199254740993})",
       R"({"Z":9007199254740993,"a":{"y":[1,"\u003c\u0026\u003e"],"zz":true},"b":1})"},
  };
  for (const auto& c : cases) {
    auto out = base::EncodeJSON(DecodeEventData(c.stored));
    ASSERT_TRUE(out) << c.stored;
    EXPECT_EQ(*out, c.data) << c.stored;
  }
}

TEST(RelayEventJSONTest, MembersInWireOrderAndEmptyListNotNull) {
  RelayEvent ev{5, "dm", "S", 123, DecodeEventData(R"({"id":"m"})")};
  auto one = base::EncodeJSON(ev);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, R"({"cursor":5,"kind":"dm","scope":"S","createdAt":123,"data":{"id":"m"}})");
  auto list = base::EncodeJSON(EventListResponse{"ok", {}, 0});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, R"({"type":"ok","items":[],"nextCursor":0})");
}

}  // namespace
}  // namespace qel::messaging
