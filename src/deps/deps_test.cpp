#include "deps/deps.h"

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace qv::deps {
namespace {

TEST(SourceText, RoundTrip) {
  EXPECT_EQ(MarshalText(Source::Public), "public");
  EXPECT_EQ(MarshalText(Source::Private), "private");
  EXPECT_EQ(MarshalText(Source::Unknown), "unknown");
  EXPECT_EQ(MarshalText(static_cast<Source>(7)), "unknown");
  EXPECT_EQ(UnmarshalText("public"), Source::Public);
  EXPECT_EQ(UnmarshalText("private"), Source::Private);
  EXPECT_EQ(UnmarshalText("Public"), Source::Unknown);
  EXPECT_EQ(UnmarshalText(""), Source::Unknown);
}

}  // namespace
}  // namespace qv::deps
