#include "qel/app/settings.hpp"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

TEST(RedactDatabaseAddresses, HidesPasswordsOfConfiguredDSNs) {
  const std::string dsns[] = {" postgres://app:hunter22@db.example/app ",
                              "host=/tmp user=postgres password=rootpw dbname=postgres"};
  std::string text = RedactDatabaseAddresses(
      "open postgres://app:hunter22@db.example/app: refused; super host=/tmp user=postgres password=rootpw "
      "dbname=postgres",
      dsns);
  EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
  EXPECT_EQ(text.find("rootpw"), std::string::npos) << text;
  EXPECT_NE(text.find("db.example/app"), std::string::npos) << text;
  EXPECT_EQ(RedactDatabaseAddresses("no address here", dsns), "no address here");
}

}  // namespace
}  // namespace qel::app
