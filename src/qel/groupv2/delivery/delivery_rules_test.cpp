#include "qel/groupv2/delivery/delivery_rules.hpp"

#include <gtest/gtest.h>

#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"

namespace qel::groupv2 {
namespace {

// Each store failure named by the planning code table gets its code, also
// when wrapped; a failure that only carries one of those texts does not.
TEST(GroupHomePlanningErrorCode, NamedFailuresThroughWrapping) {
  struct Case {
    base::Error err;
    std::string code;
  };
  const Case cases[] = {
      {base::Error(ErrDeliveryRouteConflict).Wrap("plan"), "route_conflict"},
      {base::Error(ErrDeliveryRouteUnresolved).Wrap("plan").Wrap("message 3"), "route_unresolved"},
      {base::Error(ErrNotWritableHome), "home_identity_mismatch"},
      {base::Error(ErrSealedBatchExpired).Wrap("seal"), "group_object_expired"},
      {base::Error("Group V2 delivery route is unresolved"), "group_planning_failed"},
      {base::Error("database went away"), "group_planning_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupHomePlanningErrorCode(c.err), c.code) << c.err.Text();
}

}  // namespace
}  // namespace qel::groupv2
