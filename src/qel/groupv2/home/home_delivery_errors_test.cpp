/*
 * Checks that marking a store failure as transient adds an identity without changing its text,
 * both for database errors built from bare SQLSTATEs and for errors that carry none. The table
 * runs both ways, so a refused row or a settlement conflict must come back unmarked.
 */
#include "qel/groupv2/home/home_delivery_errors.hpp"

#include <gtest/gtest.h>

#include "qel/base/pg/pg.hpp"

namespace qel::groupv2 {
namespace {

base::Error ServerError(std::string sqlstate) {
  return base::Error("ERROR: x (SQLSTATE " + sqlstate + ")").WithDetail(base::pg::DbErrorDetail{sqlstate, "", "x"});
}

TEST(HomeStoreErrorTest, TransientFailuresAreMarkedAndKeepTheirText) {
  struct Case {
    base::Error err;
    bool transient;
  };
  const Case cases[] = {
      {ServerError("40001").Wrap("commit Group V2 application message"), true},
      {ServerError("57P01").Wrap("begin Group V2 Home settlement"), true},
      {base::Error(base::pg::ErrPoolClosed).Wrap("insert Group V2 application message"), true},
      // A refused row says "insert" too, but no retry will change it.
      {ServerError("23514").Wrap("insert Group V2 application recipient snapshot"), false},
      {ServerError("22003").Wrap("insert Group V2 Home delivery batch"), false},
      {base::Error(ErrSettlementConflict), false},
      {base::Error("a query that is no database failure"), false},
  };
  for (const auto& c : cases) {
    base::Error got = ClassifyHomeStoreError(c.err);
    EXPECT_EQ(got.Is(ErrHomeStoreUnavailable), c.transient) << c.err.Text();
    EXPECT_EQ(got.Text(), c.err.Text());
  }
  // The mark has to survive a later Wrap, and the database detail must stay reachable beneath it,
  // so a caller can still read the SQLSTATE after classification.
  const base::Error marked = ClassifyHomeStoreError(ServerError("40P01"));
  EXPECT_TRUE(marked.Wrap("outer").Is(ErrHomeStoreUnavailable));
  EXPECT_NE(marked.As<base::pg::DbErrorDetail>(), nullptr);
}

}  // namespace
}  // namespace qel::groupv2
