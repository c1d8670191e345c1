#include "base/checked.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace qv {
namespace {

TEST(SatAdd, StopsAtTheLimits) {
  EXPECT_EQ(SatAdd(2, 3), 5);
  EXPECT_EQ(SatAdd(INT_MAX, 1), INT_MAX);
  EXPECT_EQ(SatAdd(INT_MAX - 1, INT_MAX), INT_MAX);
  EXPECT_EQ(SatAdd(INT_MIN, -1), INT_MIN);
  EXPECT_EQ(SatAdd(INT_MAX, -1), INT_MAX - 1);
  EXPECT_EQ(SatAdd<int64_t>(INT64_MAX, 5), INT64_MAX);
}

}  // namespace
}  // namespace qv
