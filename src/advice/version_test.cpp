#include "advice/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qv::advice {
namespace {

// Each list is strictly ascending; every pair is checked both ways.
void ExpectAscending(int (*compare)(std::string_view, std::string_view),
                     const std::vector<std::string>& versions) {
  for (size_t i = 0; i < versions.size(); ++i) {
    for (size_t j = 0; j < versions.size(); ++j) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare(versions[i], versions[j]), want) << versions[i] << " vs " << versions[j];
    }
  }
}

TEST(LeadingNums, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string in;
    std::vector<std::int64_t> nums;
    std::string rest;
  } cases[] = {
      {"1.2.3", {1, 2, 3}, ""},
      {"1.2.3-rc.1", {1, 2, 3}, "-rc.1"},
      {"10.0a1", {10, 0}, "a1"},
      {"1..2", {1}, "..2"},
      {"1.2.", {1, 2}, "."},
      {"v1.2", {}, "v1.2"},
      {"", {}, ""},
      {"99999999999999999999999.1", {kMax, 1}, ""},
  };
  for (const auto& c : cases) {
    LeadingNums got = leadingNums(c.in);
    EXPECT_EQ(got.nums, c.nums) << c.in;
    EXPECT_EQ(got.rest, c.rest) << c.in;
  }
}

TEST(Semver, SplitTable) {
  struct Case {
    std::string in;
    std::vector<std::int64_t> nums;
    std::string pre;
  } cases[] = {
      {" v1.2.3-beta.1+build.7 ", {1, 2, 3}, "beta.1"},
      {"V2.0", {2, 0}, ""},
      {"vV3", {3}, ""},
      {"1.0.0--x", {1, 0, 0}, "-x"},
      {"latest", {}, "latest"},
  };
  for (const auto& c : cases) {
    Semver got = splitSemver(c.in);
    EXPECT_EQ(got.nums, c.nums) << c.in;
    EXPECT_EQ(got.pre, c.pre) << c.in;
  }
}

TEST(Semver, Order) {
  ExpectAscending(compareSemver,
                  {"0.9", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2",
                   "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.10.0", "2.0.0-0", "2.0.0",
                   "2.0.0.99999999999999999999999999"});
}

TEST(Semver, EqualForms) {
  for (const char* v : {"1.2.0", "v1.2.0+build.5", "1.2", " 1.2.0.0 "}) {
    EXPECT_EQ(compareSemver("1.2", v), 0) << v;
  }
  EXPECT_EQ(compareSemver("1.0.0-rc.01", "1.0.0-rc.1"), 0);
  EXPECT_EQ(compareSemver("garbage", "0"), -1);  // pre-release text sorts below its release
  EXPECT_EQ(compareSemver("", "0.0.0"), 0);
}

TEST(Composer, Order) {
  ExpectAscending(compareComposer,
                  {"dev-main", "0.9", "1.0.0-dev", "1.0.0-alpha1", "1.0.0-alpha2", "1.0.0-beta2",
                   "1.0.0-RC1", "1.0.0", "1.0.0-patch1", "1.0.0-p2", "v1.0.1", "1.1"});
}

TEST(Composer, ParseTable) {
  struct Case {
    std::string in;
    std::vector<std::int64_t> nums;
    int stability;
    std::int64_t number;
  } cases[] = {
      {"1.0.0-RC1", {1, 0, 0}, 3, 1},    {"v2.1.0-beta.3", {2, 1, 0}, 2, 3},
      {"1.0.0-stable", {1, 0, 0}, 4, 0}, {"1.0.0_pl", {1, 0, 0}, 5, 0},
      {"dev-feature/x", {}, 0, 0},       {"3.0+build", {3, 0}, 4, 0},
      {"1.2.x-dev", {1, 2}, 4, 0},  // "x" is no stability word
  };
  for (const auto& c : cases) {
    ComposerVersion got = parseComposer(c.in);
    EXPECT_EQ(got.nums, c.nums) << c.in;
    EXPECT_EQ(got.stability, c.stability) << c.in;
    EXPECT_EQ(got.stabilityNum, c.number) << c.in;
  }
  EXPECT_EQ(compareComposer("1.0", "1.0.0"), 0);
  EXPECT_EQ(compareComposer("1.0.0-RC1", "1.0.0rc1"), 0);
}

TEST(PEP440, Order) {
  ExpectAscending(comparePEP440,
                  {"0.9", "1.0.dev1", "1.0a1.dev1", "1.0a1", "1.0b2", "1.0rc1", "1.0",
                   "1.0.post1.dev1", "1.0.post1", "1.0-2", "1.1.dev0", "1.1", "1!0.5"});
}

TEST(PEP440, ParseTable) {
  struct Case {
    std::string in;
    PEP440Version want;
  } cases[] = {
      {"1.0", {0, {1, 0}, 3, 0, -1, -1}},
      {"V2!1.0rc3+local.1", {2, {1, 0}, 2, 3, -1, -1}},
      {"x!1.0", {0, {1, 0}, 3, 0, -1, -1}},
      {"1.0.preview2", {0, {1, 0}, 2, 2, -1, -1}},
      {"1.0-1", {0, {1, 0}, 3, 0, 1, -1}},
      {"1.0.rev", {0, {1, 0}, 3, 0, 0, -1}},
      {"1.0.dev", {0, {1, 0}, -1, 0, -1, 0}},
      {"1.0a2.dev3", {0, {1, 0}, 0, 2, -1, 3}},
      {"1.0.post2.dev3", {0, {1, 0}, 3, 0, 2, 3}},
      {"1.0.foo5.b1", {0, {1, 0}, 1, 1, -1, -1}},  // an unknown word is skipped
      {"1.0*b1", {0, {1, 0}, 3, 0, -1, -1}},       // parsing stops at "*"
  };
  for (const auto& c : cases) {
    PEP440Version got = parsePEP440(c.in);
    EXPECT_EQ(got.epoch, c.want.epoch) << c.in;
    EXPECT_EQ(got.release, c.want.release) << c.in;
    EXPECT_EQ(got.preKind, c.want.preKind) << c.in;
    EXPECT_EQ(got.preNum, c.want.preNum) << c.in;
    EXPECT_EQ(got.post, c.want.post) << c.in;
    EXPECT_EQ(got.dev, c.want.dev) << c.in;
  }
  EXPECT_EQ(comparePEP440("1.0", "1.0.0+local"), 0);
  EXPECT_EQ(comparePEP440("1.0ALPHA1", "1.0a1"), 0);
}

TEST(CompareVersions, PicksTheEcosystemOrder) {
  struct Case {
    std::string eco, a, b;
    int want;
  } cases[] = {
      {"PyPI", "1.0.dev1", "1.0a1", -1},     // PEP 440: dev below pre-releases
      {"npm", "1.0.0-dev1", "1.0.0-a1", 1},  // semver: by bytes
      {"Packagist", "1.0.0-patch1", "1.0.0", 1}, {"Go", "v1.0.0-patch1", "v1.0.0", -1},
      {"crates.io", "1.2", "1.10", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.eco, c.a, c.b), c.want) << c.eco << " " << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace qv::advice
