/*
 * Checks how a route's response is captured as the inner answer of an operation, at and just past
 * the size limit.
 */
#include "qel/groupv2/routes/group_v2_operation.hpp"

#include <gtest/gtest.h>

namespace qel::groupv2 {
namespace {

// The inner answer is kept up to 8 MiB, status and body as written.
using base::http::Response;

TEST(GroupOperationCapture, BoundAndStatus) {
  Response exact;
  // A status of 0 is kept as 200.
  exact.status = 0;
  exact.body.assign(kGroupOperationCaptureLimit, 'x');
  auto kept = CaptureGroupOperationResponse(exact);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body.size(), kGroupOperationCaptureLimit);

  Response over;
  over.status = 404;
  // One byte past the limit is an error; the body is not cut short.
  over.body.assign(kGroupOperationCaptureLimit + 1, 'x');
  auto refused = CaptureGroupOperationResponse(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Group operation response exceeds limit");

  Response problem;
  problem.status = 409;
  problem.body = "{}";
  EXPECT_EQ(CaptureGroupOperationResponse(problem).value(), (ClientOperationResponse{409, "{}"}));
}

}  // namespace
}  // namespace qel::groupv2
