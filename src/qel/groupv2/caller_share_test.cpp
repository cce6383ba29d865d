#include "qel/groupv2/caller_share.hpp"

#include <gtest/gtest.h>

#include "qel/base/http/caller.hpp"

namespace qel::groupv2 {
namespace {

// A client is its address; an operation another relay forwards is that
// relay's, with its larger share, whatever address the call came from.
TEST(CallerShareTest, AddressOrForwardingRelay) {
  const base::Context none = base::Context::Background();
  EXPECT_EQ(CallerShareOf(none).key, "");

  const base::Context client =
      none.WithValue(base::http::kRemoteAddressContextKey, std::string("2001:db8:1:2:aaaa::7"));
  EXPECT_EQ(CallerShareOf(client).key, "2001:db8:1:2::/64");
  EXPECT_EQ(CallerShareOf(client).Of(128), 128);

  const base::Context forwarded = WithForwardingRelay(client, std::string(64, 'a'));
  EXPECT_EQ(CallerShareOf(forwarded).key, "relay:" + std::string(64, 'a'));
  EXPECT_EQ(CallerShareOf(forwarded).Of(128), 128 * kForwardedShareScale);
}

}  // namespace
}  // namespace qel::groupv2
