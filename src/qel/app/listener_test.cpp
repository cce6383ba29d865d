#include "qel/app/listener.hpp"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

using base::http::Listener;

TEST(PickAvailableListener, TakesTheNextFreePort) {
  auto taken = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().Text();
  int port = taken->Port();
  auto got = PickAvailableListener("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(got) << got.error().Text();
  int chosen = got->listener.Port();
  EXPECT_GT(chosen, port);
  EXPECT_LE(chosen, port + 19);
  EXPECT_EQ(got->address, "127.0.0.1:" + std::to_string(chosen));
}

TEST(PickAvailableListener, TwentyTakenPortsGiveTheLastError) {
  auto first = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  int port = first->Port();
  if (port + 19 > 65535) GTEST_SKIP() << "ephemeral port too close to the top";
  std::vector<Listener> held;
  for (int p = port + 1; p <= port + 19; ++p) {
    // A port we cannot bind is held by someone else: taken all the same.
    if (auto l = Listener::Listen("127.0.0.1:" + std::to_string(p))) held.push_back(std::move(*l));
  }
  auto got = PickAvailableListener("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("127.0.0.1:" + std::to_string(port + 19)), std::string::npos) << got.error().Text();
}

TEST(PickAvailableListener, AddressWithoutPortIsOneAttempt) {
  auto got = PickAvailableListener("8980");
  ASSERT_FALSE(got);
  auto direct = Listener::Listen("8980");
  ASSERT_FALSE(direct);
  EXPECT_EQ(got.error().Text(), direct.error().Text());
}

TEST(PickAvailableListener, EphemeralAndServiceNamesPassThrough) {
  auto got = PickAvailableListener("127.0.0.1:0");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->address, "127.0.0.1:0");
  EXPECT_GT(got->listener.Port(), 0);
}

}  // namespace
}  // namespace qel::app
