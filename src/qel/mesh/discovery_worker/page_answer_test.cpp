/*
 * Runs both page checkers over tables of cases. A case starts from a valid page, changes one
 * aspect of the request or the answer, and is encoded to JSON before the check, so decoding is
 * covered too. Results of both checkers are reduced to an Outcome, which lets one comparison serve
 * the two tables.
 */
#include "qel/mesh/discovery_worker/page_answer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qel/base/json/json.hpp"

namespace qel::mesh::discovery {
namespace {

// With a digit or a to f this is a valid lowercase hex id, and ids sort by that character: Id('1')
// is before Id('2').
std::string Id(char c) { return std::string(64, c); }

// The node id is enough, as CheckDiscoveryPage reads no other member of an item.
RelayAdvertisement Ad(char c) {
  RelayAdvertisement a;
  a.nodeId = Id(c);
  return a;
}

// An error, or how many items the store may use and the error after them.
struct Outcome {
  std::string error;
  size_t usable = 0;
  std::string failure;
};

// The member pointer selects the count, which is called `ordered` in one result type and `valid`
// in the other.
template <class Checked>
Outcome OutcomeOf(const base::Result<Checked>& r, size_t Checked::*usable) {
  // A refused page counts as zero usable items with no later failure, so such cases need to list
  // just the error text.
  if (!r) return {r.error().Text(), 0, ""};
  return {"", (*r).*usable, r->failure ? r->failure->Text() : ""};
}

// The case name goes into the message because the checks run in a loop and the line number would
// not tell cases apart.
void ExpectOutcome(const Outcome& got, const Outcome& want, const std::string& name) {
  EXPECT_EQ(got.error, want.error) << name;
  EXPECT_EQ(got.usable, want.usable) << name;
  EXPECT_EQ(got.failure, want.failure) << name;
}

TEST(DiscoveryPageAnswerTest, CatalogPageHeaderItemsAndContinuation) {
  // Generation 7 is the reference point: a request with `since` 8 finds it too old, and a pinned
  // request notices a move to 8.
  const CatalogSnapshotRef snapshot{std::string(32, 'a'), 7};
  struct Case {
    std::string name;
    std::function<void(DiscoveryPageRequest&, sync::CatalogPageResponse&)> change;
    Outcome want;
  } cases[] = {
      {"ordered last page", [](auto&, auto&) {}, {"", 3, ""}},
      {"ordered with a continuation",
       [](auto&, auto& r) {
         r.hasMore = true;
         // Continuing from the last item's id is the normal form, and it lies ahead of the empty
         // starting position.
         r.nextAfter = Id('3');
       },
       {"", 3, ""}},
      // The items before the first one out of order are still used.
      {"out of order",
       [](auto&, auto& r) {
         // 1 and 3 pass, then 2 is not greater than 3, so the count stops at two.
         r.items = {Ad('1'), Ad('3'), Ad('2')};
       },
       {"", 2, "discovery page is not strictly ordered"}},
      {"repeated",
       [](auto&, auto& r) {
         r.items = {Ad('1'), Ad('1')};
       },
       {"", 1, "discovery page is not strictly ordered"}},
      {"not after the request's place",
       [](auto& q, auto&) { q.after = Id('1'); },
       {"", 0, "discovery page is not strictly ordered"}},
      // A broken continuation fails the page after all its items.
      {"continuation not ahead",
       [](auto& q, auto& r) {
         // Id('0') is before the three items, so they pass and the failure comes from the
         // continuation alone, which equals the starting position.
         q.after = Id('0');
         r.hasMore = true;
         r.nextAfter = Id('0');
       },
       {"", 3, "invalid discovery page continuation"}},
      {"continuation not hex",
       [](auto&, auto& r) {
         r.hasMore = true;
         // "F" sorts after the empty position, so this gets past the ordering test and fails on
         // the lowercase rule.
         r.nextAfter = std::string(64, 'F');
       },
       {"", 3, "invalid discovery page continuation"}},
      {"version", [](auto&, auto& r) { r.version = 2; }, {"invalid discovery page"}},
      {"older than the delta's base", [](auto& q, auto&) { q.since = 8; }, {"invalid discovery page"}},
      {"too many items",
       [](auto&, auto& r) { r.items.resize(kMaxDiscoveryPageItems + 1, Ad('9')); },
       {"invalid discovery page"}},
      {"pinned snapshot moved",
       [&](auto& q, auto& r) {
         q.expected = snapshot;
         // A nonzero time switches the pin on; the times agree here, leaving the generation as the
         // difference.
         q.snapshotAt = r.snapshotAt;
         r.snapshot.generation = 8;
       },
       {"discovery snapshot changed unexpectedly"}},
      {"pinned at another time",
       [&](auto& q, auto& r) {
         q.expected = snapshot;
         // The snapshot matches and the time is one millisecond off, which is enough to refuse the
         // page.
         q.snapshotAt = r.snapshotAt - 1;
       },
       {"discovery snapshot changed unexpectedly"}},
  };
  for (const auto& c : cases) {
    DiscoveryPageRequest request;
    request.version = 1;
    // Built anew for each case, so one case's change does not reach the next. The default is an
    // unpinned request and a last page of three ordered items.
    sync::CatalogPageResponse r{1, "catalog_page", snapshot, 1'700'000'000'000, {Ad('1'), Ad('2'), Ad('3')}, "", false};
    c.change(request, r);
    auto checked = CheckDiscoveryPage(*base::EncodeJSON(r), request);
    ExpectOutcome(OutcomeOf(checked, &CheckedDiscoveryPage::ordered), c.want, c.name);
  }
  // Answers are decoded strictly.
  EXPECT_FALSE(CheckDiscoveryPage(R"({"version":1,"type":"catalog_page","extra":1})", DiscoveryPageRequest{1}));
}

// The base page holds ids 1 and 2. An appended uppercase id sorts after both, so it fails on the
// hex rule and not on order; an appended id 1 fails on order. Nine endpoints on the second item
// leave one valid item.
TEST(DiscoveryPageAnswerTest, LegacyPageAndItems) {
  auto item = [](std::string nodeId, size_t endpoints = 1) {
    return discoveryURLItem{std::move(nodeId), std::vector<std::string>(endpoints, "https://r.example.com"), 1};
  };
  struct Case {
    std::string name;
    std::function<void(discoveryURLPage&)> change;
    Outcome want;
  } cases[] = {
      {"ordered", [](auto&) {}, {"", 2, ""}},
      {"no items", [](auto& p) { p.items.reset(); }, {"", 0, ""}},
      {"uppercase id",
       [&](auto& p) { p.items->push_back(item(std::string(64, 'F'))); },
       {"", 2, "invalid legacy discovery item"}},
      {"out of order", [&](auto& p) { p.items->push_back(item(Id('1'))); }, {"", 2, "invalid legacy discovery item"}},
      {"too many endpoints",
       [&](auto& p) { (*p.items)[1] = item(Id('2'), kMaxLegacyItemEndpoints + 1); },
       {"", 1, "invalid legacy discovery item"}},
      {"type", [](auto& p) { p.type = "error"; }, {"invalid legacy discovery page"}},
      {"more without a cursor", [](auto& p) { p.hasMore = true; }, {"invalid legacy discovery page"}},
      {"the cursor it was asked with",
       [](auto& p) {
         p.hasMore = true;
         // Matches the cursor passed to the checker in the loop below.
         p.nextCursor = "sent";
       },
       {"invalid legacy discovery page"}},
      {"cursor too long",
       [](auto& p) {
         p.hasMore = true;
         // One character over the limit, 4097 in all.
         p.nextCursor = std::string(kMaxLegacyCursorChars + 1, 'c');
       },
       {"invalid legacy discovery page"}},
  };
  for (const auto& c : cases) {
    discoveryURLPage page{"ok", std::vector<discoveryURLItem>{item(Id('1')), item(Id('2'))}, "", false, false};
    c.change(page);
    auto checked = CheckLegacyDiscoveryPage(*base::EncodeJSON(page), "sent");
    ExpectOutcome(OutcomeOf(checked, &CheckedLegacyDiscoveryPage::valid), c.want, c.name);
  }
  // The listing is read leniently: members it does not know are ignored.
  auto lenient = CheckLegacyDiscoveryPage(R"({"type":"ok","generatedAt":5,"items":[]})", "");
  // Stops the test here on an error, since the next line reads the result's value.
  ASSERT_TRUE(lenient) << lenient.error().Text();
  EXPECT_EQ(lenient->valid, 0u);
}

}  // namespace
}  // namespace qel::mesh::discovery
