#include "update/release.h"

#include <gtest/gtest.h>

#include "trust/test_keys.h"

namespace qv::update {
namespace {

TEST(CompareVersions, OrdersSemanticVersions) {
  struct Case {
    std::string a, b;
    int want;
  };
  for (const Case& tc : {
           Case{"v1.2.3", "1.2.3", 0},
           Case{"1.2.3", "1.2.3-rc.1", 1},
           Case{"1.2.3-rc.2", "1.2.3-rc.10", -1},
           Case{"1.2.3-alpha", "1.2.3-1", 1},
           Case{"1.2.3-rc", "1.2.3-rc.1", -1},
           Case{"1.2", "1.2.0", 0},
           Case{"1.2.3+build7", "1.2.3", 0},
           Case{"1.10.0", "1.9.9", 1},
           Case{"2", "1.99.99", 1},
           Case{"1.x.3", "1.0.3", 0},
           Case{"1.2.3.9", "1.2.3", 0},
           Case{"1.2.3-beta", "1.2.3-alpha", 1},
           Case{"1.2.3-rc.99999999999999999999", "1.2.3-rc.100", 1},
           Case{"vv1.0.0", "1.0.0", -1},
           Case{"1.2.3-rc.1+a", "1.2.3-rc.1+b", 0},
       }) {
    EXPECT_EQ(CompareVersions(tc.a, tc.b), tc.want) << tc.a << " vs " << tc.b;
    EXPECT_EQ(CompareVersions(tc.b, tc.a), -tc.want) << tc.b << " vs " << tc.a;
  }
}

TEST(IsWithdrawn, LooksAtTheCoreOnly) {
  for (const std::string v : {"6.0.0", "v6.0.0", "6.0.0-beta+x", "v6.0.0-rc.1+abc"}) {
    EXPECT_TRUE(IsWithdrawn(v)) << v;
  }
  for (const std::string v : {"6.0.1", "6.0", "16.0.0", ""}) EXPECT_FALSE(IsWithdrawn(v)) << v;
}

TEST(ParseReleases, ReadsAnArrayOrOneObject) {
  auto list = ParseReleases(R"([
    {"tag_name":"v1.3.0","draft":false,"prerelease":true,"assets":[
      {"name":"checksums.txt","browser_download_url":"https://h/c","size":120}]},
    {"tag_name":"v1.2.0","unknown":{"x":1}}])");
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Tag, "v1.3.0");
  EXPECT_TRUE((*list)[0].Prerelease);
  ASSERT_NE((*list)[0].Asset("checksums.txt"), nullptr);
  EXPECT_EQ((*list)[0].Asset("checksums.txt")->Size, 120);
  EXPECT_EQ((*list)[0].Asset("checksums"), nullptr);
  EXPECT_EQ((*list)[1].Version(), "1.2.0");

  auto one = ParseReleases(R"({"tag_name":"v2.0.0","assets":null})");
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Version(), "2.0.0");

  for (const std::string bad :
       {"{not json", R"({"tag_name":5})", R"([{"draft":"yes"}])", R"({"assets":[{"size":1.5}]})"}) {
    auto r = ParseReleases(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text().rfind("releases API: ", 0), 0u) << r.error().Text();
  }
}

Release rel(std::string tag, bool pre = false, bool draft = false) {
  Release r;
  r.Tag = std::move(tag);
  r.Prerelease = pre;
  r.Draft = draft;
  return r;
}

TEST(NewestRelease, SkipsWhatMayNotBeInstalled) {
  const std::vector<Release> feed = {rel("v1.5.0", true), rel("v1.4.0"), rel("v1.9.0", false, true),
                                     rel("v6.0.0"),       rel(""),       rel("v1.4.0+second"),
                                     rel("v1.1.0")};
  auto stable = NewestRelease(feed, "1.2.0", false);
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->Tag, "v1.4.0");  // the first of two equal versions

  auto beta = NewestRelease(feed, "1.2.0", true);
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->Tag, "v1.5.0");

  auto skipped =
      NewestRelease(feed, "1.2.0", true, [](const Release& r) { return r.Version() == "1.5.0"; });
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Tag, "v1.4.0");

  EXPECT_FALSE(NewestRelease(feed, "1.5.0", true));
  EXPECT_FALSE(NewestRelease({}, "1.0.0", true));
}

TEST(ChecksumFor, MatchesTwoFieldLinesOnly) {
  const std::string sums =
      "ABCDEF  quorvalith-linux-amd64\n"
      "111 *quorvalith-linux-arm64\r\n"
      "222 three fields\n"
      "333 quorvalith-linux-amd64\n"
      "\n"
      "444 release-v1.2.3\n";
  struct Case {
    std::string name;
    std::string want;  // empty: no entry
  };
  for (const Case& tc :
       {Case{"quorvalith-linux-amd64", "abcdef"}, Case{"quorvalith-linux-arm64", "111"},
        Case{"fields", ""}, Case{"three", ""}, Case{"release-v1.2.3", "444"}, Case{"*x", ""}}) {
    auto got = ChecksumFor(sums, tc.name);
    if (tc.want.empty()) {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().Text(), "checksums.txt has no entry for " + tc.name);
    } else {
      ASSERT_TRUE(got) << tc.name;
      EXPECT_EQ(*got, tc.want) << tc.name;
    }
  }
}

TEST(VerifyMarker, NeedsTheReleaseLine) {
  const std::string sums = "aa quorvalith-linux-amd64\nanything release-v1.2.3\n";
  EXPECT_TRUE(VerifyMarker(sums, "v1.2.3"));
  EXPECT_TRUE(VerifyMarker(sums, "1.2.3"));
  auto other = VerifyMarker(sums, "v1.2.4");
  ASSERT_FALSE(other);
  EXPECT_EQ(
      other.error().Text(),
      "checksums.txt is not for version 1.2.4: checksums.txt has no entry for release-v1.2.4");
}

TEST(VerifySignature, NeedsAKeyThatSignedTheText) {
  trust::testing::KeyPair signer, other;
  const std::string sums = "abc  quorvalith-linux-amd64\n";
  const std::string sig = signer.SignBase64(sums);
  EXPECT_TRUE(VerifySignature(sums, sig, {other.PublicBase64(), signer.PublicBase64()}));
  auto noKey = VerifySignature(sums, sig, {});
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Text(), "no signing key is built into this version; refusing to update");
  auto wrong = VerifySignature(sums, sig, {other.PublicBase64()});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "checksums.txt signature does not match any trusted key");
  EXPECT_FALSE(VerifySignature(sums + " ", sig, {signer.PublicBase64()}));
}

TEST(AssetName, AddsExeOnWindowsOnly) {
  EXPECT_EQ(AssetName("linux", "amd64"), "quorvalith-linux-amd64");
  EXPECT_EQ(AssetName("windows", "amd64"), "quorvalith-windows-amd64.exe");
  EXPECT_EQ(AssetName("darwin", "arm64"), "quorvalith-darwin-arm64");
}

}  // namespace
}  // namespace qv::update
