#include "helpers/gzip.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::helpers {
namespace {

TEST(Gzip, RoundTrips) {
  const std::string big(200000, 'x');
  for (const std::string& text : {std::string(), std::string("hello\n"), big}) {
    for (int level : {kGzipDefaultLevel, 1, 9}) {
      auto packed = Gzip(text, level);
      ASSERT_TRUE(packed) << level;
      ASSERT_GE(packed->size(), 2u);
      EXPECT_EQ(packed->substr(0, 2), "\x1f\x8b");
      auto back = Gunzip(*packed, 1 << 20);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, text);
    }
  }
}

TEST(Gzip, MembersFollowOneAnother) {
  auto a = Gzip("first ");
  auto b = Gzip("second");
  ASSERT_TRUE(a && b);
  auto both = Gunzip(*a + *b, 100);
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(*both, "first second");
}

TEST(Gzip, StopsOneByteAfterTheLimit) {
  auto packed = Gzip(std::string(1000, 'a'));
  ASSERT_TRUE(packed);
  auto out = Gunzip(*packed, 10);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::string(11, 'a'));
}

TEST(Gzip, Errors) {
  std::string good = *Gzip("some text that compresses");
  std::string badSum = good;
  badSum[badSum.size() - 5] ^= 1;  // the CRC-32 in the trailer
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", "EOF"},
      {"not gzip", "plain text", "gzip: invalid header"},
      {"one byte of a header", "\x1f", "unexpected EOF"},
      {"cut off", good.substr(0, good.size() - 4), "unexpected EOF"},
      {"bad checksum", badSum, "gzip: invalid checksum"},
      {"junk after a member", good + "junk", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto out = Gunzip(c.in, 1 << 20);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::helpers
