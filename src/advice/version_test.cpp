#include "advice/version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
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

TEST(NpmRange, VersionsInside) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0.0 - 2.0.0", "1.2.3"},
      {"1.2.3-pre+asdf - 2.4.3-pre+asdf", "1.2.3-pre.2"},
      {"1.2.3-pre+asdf - 2.4.3-pre+asdf", "2.4.3-alpha"},
      {"1.2.3+asdf - 2.4.3+asdf", "1.2.3"},
      {"x - 1.0.0", "0.9.7"},
      {"1.x - x", "1.9.7"},
      {"1.2 - 2", "2.99.0"},
      {"1.0.0", "1.0.0"},
      {"=v1.0.0", "1.0.0"},
      {"", "1.0.0"},
      {"  ", "1.0.0"},
      {"*", "1.2.3"},
      {"x", "1.2.3"},
      {">=*", "0.2.4"},
      {"||", "1.3.4"},
      {"1.2.3 ||", "9.0.0"},
      {">=1.0.0", "1.0.0"},
      {">1.0.0", "1.0.1"},
      {"<=2.0.0", "2.0.0"},
      {"<2.0.0", "1.9999.9999"},
      {">= 1.0.0", "1.0.0"},
      {"<    2.0.0", "0.2.9"},
      {">=0.1.97", "v0.1.97"},
      {"0.1.20 || 1.2.4", "1.2.4"},
      {">=0.2.3 || <0.0.1", "0.0.0"},
      {"2.x.x", "2.1.3"},
      {"1.2.x || 2.x", "2.1.3"},
      {"2.*.*", "2.1.3"},
      {"2", "2.1.2"},
      {"2.3", "2.3.1"},
      {"~0.0.1", "0.0.2"},
      {"~x", "0.0.9"},
      {"~2", "2.0.9"},
      {"~2.4", "2.4.5"},
      {"~>3.2.1", "3.2.2"},
      {"~> 1", "1.2.3"},
      {"~ 1.0.3", "1.0.12"},
      {"~v0.5.4-pre", "0.5.4"},
      {"=0.7.x", "0.7.2"},
      {"<=0.7.x", "0.7.2"},
      {">=0.7.x", "0.7.2"},
      {"<=7.x", "7.9.9"},
      {"~1.2.1 >=1.2.3 1.2.3", "1.2.3"},
      {">=1.2.1 >=1.2.3", "1.2.3"},
      {"^1.2.3", "1.8.1"},
      {"^1.2.3+build", "1.3.0"},
      {"^ 1.2.3", "1.2.3"},
      {"^0.1.2", "0.1.9"},
      {"^0.1", "0.1.2"},
      {"^0.0.1", "0.0.1"},
      {"^0.0", "0.0.7"},
      {"^1.2 ^1", "1.4.2"},
      {"^x", "1.2.3"},
      {"^1.2.3-alpha", "1.2.3-pre"},
      {"^0.0.1-alpha", "0.0.1-beta"},
      {"^0.1.1-alpha", "0.1.1-beta"},
      {"01.2.3", "1.2.3"},
      {"^4.4.0", "4.4.2"},
      {"4.x || >=6.0.0 <7", "6.9.0"},
  };
  for (const auto& [range, version] : cases) {
    bool parsed = false;
    EXPECT_TRUE(SatisfiesNpmRange(range, version, &parsed)) << range << " " << version;
    EXPECT_TRUE(parsed) << range;
  }
}

TEST(NpmRange, VersionsOutside) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.0.0 - 2.0.0", "2.2.3"},
      {"1.2.3+asdf - 2.4.3+asdf", "1.2.3-pre.2"},
      {"1.2 - 2", "3.0.0-0"},
      {"1.0.0", "1.0.1"},
      {">=1.0.0", "0.1.0"},
      {">1.0.0", "1.0.0"},
      {"<=2.0.0", "2.0.1"},
      {"<2.0.0", "2.0.0"},
      {">=0.2.3 || <0.0.1", "0.2.2"},
      {"2.x.x", "3.1.3"},
      {"1.2.x || 2.x", "1.1.3"},
      {"2.3", "2.4.1"},
      {"~0.0.1", "0.1.0"},
      {"~2.4", "2.5.0"},
      {"~>3.2.1", "3.3.2"},
      {"~1", "2.0.0"},
      {"<1", "1.0.0"},
      {">1", "2.0.0-beta"},
      {">1.2", "1.2.8"},
      {">1.2", "1.3.0-beta"},
      {"<0.7.x", "0.7.2"},
      {"=0.7.x", "0.7.0-asdf"},
      {">=0.7.x", "0.7.0-asdf"},
      {"<=1.2.3", "1.2.3-beta"},
      {"=1.2.3", "1.2.3-beta"},
      {"^1.2.3", "1.2.3-pre"},
      {"^1.2.3", "1.2.4-pre"},
      {"^1.2.3", "2.0.0-alpha"},
      {"^1.2.3", "1.2.2"},
      {"^1.2", "1.1.9"},
      {"^0.1.2", "0.2.0"},
      {"^0.0.1", "0.0.2"},
      {"^0.1.1-alpha", "0.1.2-beta"},
      {"~v0.5.4-beta", "0.5.4-alpha"},
      {"*", "1.2.3-foo"},
      {"<*", "1.0.0"},
      {">x", "1.0.0"},
      {"^4.1.2", "5.6.1"},
      {"^3.0.0", "2.0.1"},
  };
  for (const auto& [range, version] : cases) {
    bool parsed = false;
    EXPECT_FALSE(SatisfiesNpmRange(range, version, &parsed)) << range << " " << version;
    EXPECT_TRUE(parsed) << range;
  }
}

TEST(NpmRange, TextsThatAreNoRange) {
  for (const char* range : {"latest",
                            "next",
                            "git+https://example.test/a/b.git",
                            "github:a/b",
                            "a/b#v1.2.3",
                            "file:../x",
                            "npm:chalk@^4.1.2",
                            "workspace:*",
                            "link:../x",
                            "https://example.test/b.tgz",
                            "1.2.3 foo",
                            ">=",
                            "^",
                            "1.2.3 -",
                            "1.2.3 - ",
                            "- 1.2.3",
                            "1.2.3.4",
                            "1.2.3-",
                            "1.2-beta",
                            "1.2.3 |",
                            "1 || latest",
                            ">=1.2.3 - 2",
                            "9007199254740992"}) {
    bool parsed = true;
    EXPECT_FALSE(SatisfiesNpmRange(range, "1.2.3", &parsed)) << range;
    EXPECT_FALSE(parsed) << range;
  }
  for (const char* version : {"", "1.2", "*", "latest", "4.2.", "1.2.3-"}) {
    bool parsed = true;
    EXPECT_FALSE(SatisfiesNpmRange("*", version, &parsed)) << version;
    EXPECT_FALSE(parsed) << version;
  }
  EXPECT_TRUE(SatisfiesNpmRange("9007199254740991", "9007199254740991.0.0"));
}

TEST(NpmRange, Prefixes) {
  struct Case {
    std::string range, prefix;
    bool may;
  } cases[] = {
      {"^4.1.0", "4.2.", true},        {"4.x", "4.2.", true},
      {"4.2.0 - 4.2.3", "4.2.", true}, {"*", "4.2.", true},
      {"<=4.2.0", "4.2.", true},       {"^4.3.0", "4.2.", false},
      {"~4.1.0", "4.2.", false},       {"<4.2.0-0", "4.2.", false},
      {"<4.2.0", "4.2.", true},  // its pre-releases are left in, though npm skips them
      {"4.1.9 || >=5", "4.2.", false}, {">=5", "4.", false},
      {"^4.9.9", "4.", true},          {"1.0.0-beta.2", "1.0.0-", true},
      {"^1.0.0", "1.0.0-", false},     {"^0.9.0 || 1.0.0-rc.1", "1.0.0-", true},
      {"^1.0.0-rc.1", "1.0.0-", true}, {"^1.0.0-rc.1", "1.0.1-", false},
  };
  for (const auto& c : cases) {
    bool parsed = false;
    EXPECT_EQ(NpmRangeMayMatchPrefix(c.range, c.prefix, &parsed), c.may)
        << c.range << " " << c.prefix;
    EXPECT_TRUE(parsed) << c.range << " " << c.prefix;
  }
  // Texts not understood may match.
  for (const auto& [range, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"latest", "4.2."}, {"^4", "4.2.3."}, {"^4", "4-"}, {"^4", "4.2"}, {"^4", "v4."}}) {
    bool parsed = true;
    EXPECT_TRUE(NpmRangeMayMatchPrefix(range, prefix, &parsed)) << range << " " << prefix;
    EXPECT_FALSE(parsed) << range << " " << prefix;
  }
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
