#include "base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

inline constexpr Sentinel ErrTest{"test sentinel"};

TEST(Error, TextJoinsTheCauseChain) {
  Error inner("connection refused");
  Error outer = Wrap("download failed", Wrap("fetch index", inner));
  EXPECT_EQ(outer.Text(), "download failed: fetch index: connection refused");
  EXPECT_EQ(fmt::format("{}", outer), outer.Text());
  EXPECT_EQ(Wrap("", inner).Text(), "connection refused");
}

TEST(Error, IsFindsASentinelAnywhereInTheChain) {
  Error e = Wrap("load", Wrap("read", Error(ErrNotFound)));
  EXPECT_TRUE(e.Is(ErrNotFound));
  EXPECT_FALSE(e.Is(ErrTest));
  EXPECT_EQ(e.Text(), "load: read: not found");
  Error own(ErrTest, "custom words");
  EXPECT_TRUE(Is(own, ErrTest));
  EXPECT_EQ(own.Text(), "custom words");
}

struct Location {
  std::string message;
};
struct Install {
  std::string output;
};

TEST(Error, RecordsAreFoundThroughTheChainByType) {
  Error located = Error("keep it somewhere else").SetRecord(Location{"keep it somewhere else"});
  Error wrapped = Wrap("enable", Wrap("write", located));
  ASSERT_NE(As<Location>(wrapped), nullptr);
  EXPECT_EQ(As<Location>(wrapped)->message, "keep it somewhere else");
  EXPECT_EQ(As<Install>(wrapped), nullptr);
  EXPECT_EQ(wrapped.Text(), "enable: write: keep it somewhere else");

  // The nearest record of a type wins, and copies share it.
  Error outer = Error("install failed", wrapped).SetRecord(Install{"last lines"});
  Error copy = outer;
  EXPECT_EQ(As<Install>(copy)->output, "last lines");
  EXPECT_EQ(As<Location>(copy)->message, "keep it somewhere else");
  EXPECT_EQ(outer.Record<Location>(), nullptr);
  EXPECT_FALSE(copy.Is(ErrTest));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    if (x % 2) return Fail(Errorf("odd number {}", x));
    return x / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Text(), "odd number 3");
  EXPECT_EQ(SysError("open x", ENOENT).Text(), "open x: No such file or directory");
}

}  // namespace
}  // namespace qv
