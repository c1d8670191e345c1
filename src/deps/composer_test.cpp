#include "deps/composer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "deps/lockfile_test_util.h"
#include "deps/readers.h"
#include "testing/temp_home.h"

namespace qv::deps {
namespace {

using ::testing::ElementsAre;
using testutil::Describe;

TEST(ComposerLock, PrivateRepositoryAndVCSPackage) {
  auto lf = parseComposerLockFile(testutil::Fixture("composer/app/composer.lock").string());
  EXPECT_EQ(lf.Ecosystem, "Packagist");
  EXPECT_THAT(
      Describe(lf),
      ElementsAre(
          "acme/billing-core 1.4.2 private repo.acme-corp.example direct",
          "acme/coding-standard 1.x-dev unknown dev", "acme/internal-sdk dev-main unknown direct",
          // same code host as the declared VCS repository, another project
          "acme/pdf-renderer 2.0.3 unknown", "guzzlehttp/guzzle 7.8.1 public direct",
          "monolog/monolog 3.5.0 public direct", "phpunit/phpunit 10.5.11 public dev direct",
          // locked for production and development: production wins
          "psr/log 3.0.0 public"));
}

TEST(ComposerLock, ReadsThroughDispatcher) {
  auto lf = ParseFile(testutil::Fixture("composer/app/composer.lock").string());
  ASSERT_TRUE(lf.has_value());
  EXPECT_EQ(lf->Packages.size(), 8u);
  EXPECT_FALSE(lf->Err.has_value());
}

constexpr const char* kPublicSource = "https://github.com/vendor/pkg.git";
constexpr const char* kPublicDist = "https://api.github.com/repos/vendor/pkg/zipball/abc";
constexpr const char* kPackagistNotify = "https://packagist.org/downloads/";

struct SourceCase {
  std::string name;
  std::string composerJSON = "";  // empty: no composer.json
  std::string version = "1.0.0";
  std::string sourceURL = kPublicSource;
  std::string distType = "zip";
  std::string distURL = kPublicDist;
  std::string notify = kPackagistNotify;
  std::string want = "";  // source[ registry]
};

std::string entryJSON(const SourceCase& c) {
  Json e = Json::object();
  e["name"] = "vendor/pkg";
  e["version"] = c.version;
  if (!c.sourceURL.empty()) e["source"] = {{"type", "git"}, {"url", c.sourceURL}};
  if (!c.distURL.empty() || !c.distType.empty())
    e["dist"] = {{"type", c.distType}, {"url", c.distURL}};
  if (!c.notify.empty()) e["notification-url"] = c.notify;
  Json doc = {{"packages", Json::array({e})}};
  return doc.dump();
}

// Test lists show the expected verdict, not the bytes of the case.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << "wants " << c.want; }

class ComposerSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ComposerSourceTest, Decides) {
  const auto& c = GetParam();
  qv::testing::TempDir dir;
  auto lock = dir.Write("composer.lock", entryJSON(c));
  if (!c.composerJSON.empty()) dir.Write("composer.json", c.composerJSON);
  auto lf = parseComposerLockFile(lock.string());
  ASSERT_FALSE(lf.Err.has_value()) << lf.Err->Text();
  ASSERT_EQ(lf.Packages.size(), 1u);
  const auto& p = lf.Packages[0];
  std::string got(MarshalText(p.Source));
  if (!p.Registry.empty()) got += " " + p.Registry;
  EXPECT_EQ(got, c.want);
}

std::string repos(const std::string& list) { return R"({"repositories": )" + list + "}"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposerSourceTest,
    ::testing::Values(
        SourceCase{.name = "PublicEverywhere", .want = "public"},
        SourceCase{.name = "DevBranch", .version = "dev-main", .want = "unknown"},
        SourceCase{.name = "DevSuffix", .version = "1.x-dev", .want = "unknown"},
        SourceCase{.name = "PathDist", .distType = "path", .want = "unknown"},
        SourceCase{.name = "UnexpandedDist",
                   .distURL = "https://${COMPOSER_MIRROR}/dist/pkg.zip",
                   .want = "unknown"},
        SourceCase{.name = "NoDist", .distType = "", .distURL = "", .want = "unknown"},
        SourceCase{.name = "NoNotification", .notify = "", .want = "unknown"},
        SourceCase{.name = "NoSourceRepository", .sourceURL = "", .want = "unknown"},
        SourceCase{.name = "NotificationWithoutHost", .notify = "/downloads/", .want = "unknown"},
        SourceCase{.name = "NotificationElsewhere",
                   .notify = "https://Satis.Example.COM:8443/downloads/",
                   .want = "private satis.example.com"},
        SourceCase{.name = "DistElsewhere",
                   .distURL = "https://mirror.example.net/dist/pkg.zip",
                   .want = "private mirror.example.net"},
        SourceCase{.name = "ComposerRepoOnDistHost",
                   .composerJSON = repos(R"([{"type":"composer","url":"https://api.github.com"}])"),
                   .want = "private api.github.com"},
        SourceCase{.name = "ComposerRepoOnSourceHost",
                   .composerJSON = repos(R"([{"type":"composer","url":"https://github.com/"}])"),
                   .want = "private github.com"},
        SourceCase{
            .name = "PackagistRepoPassedOver",
            .composerJSON = repos(R"([{"type":"composer","url":"https://repo.packagist.org"}])"),
            .want = "public"},
        SourceCase{.name = "ComposerRepoUnexpanded",
                   .composerJSON = repos(R"([{"type":"composer","url":"https://${HOST}"}])"),
                   .want = "unknown"},
        SourceCase{.name = "ComposerRepoElsewhere",
                   .composerJSON = repos(R"([{"type":"composer","url":"https://repo.example"}])"),
                   .want = "public"},
        SourceCase{
            .name = "VCSShortFormMatchesHTTPS",
            .composerJSON = repos(R"([{"type":"vcs","url":"git@github.com:Vendor/pkg.git"}])"),
            .want = "private github.com"},
        SourceCase{
            .name = "VCSSameHostOtherProject",
            .composerJSON = repos(R"([{"type":"git","url":"https://github.com/vendor/other"}])"),
            .want = "unknown"},
        SourceCase{
            .name = "VCSOnOtherHost",
            .composerJSON = repos(R"([{"type":"vcs","url":"https://git.example/vendor/pkg"}])"),
            .want = "public"},
        SourceCase{.name = "PathRepoPassedOver",
                   .composerJSON = repos(R"([{"type":"path","url":"../pkg"}])"),
                   .want = "public"},
        SourceCase{.name = "ArtifactRepo",
                   .composerJSON = repos(R"([{"type":"artifact","url":"./artifacts"}])"),
                   .want = "unknown"},
        SourceCase{.name = "PackageRepo",
                   .composerJSON = repos(R"([{"type":"package","package":{"name":"x/y"}}])"),
                   .want = "unknown"},
        SourceCase{.name = "RepoWithoutType",
                   .composerJSON = repos(R"([{"url":"https://repo.example"}])"),
                   .want = "unknown"},
        SourceCase{.name = "KeysIgnoreCase",
                   .composerJSON = repos(R"([{"TYPE":"composer","Url":"https://api.github.com"}])"),
                   .want = "private api.github.com"},
        SourceCase{
            .name = "EarlierRepoDecides",
            .composerJSON = repos(
                R"([{"type":"composer","url":"https://api.github.com"},{"type":"artifact"}])"),
            .want = "private api.github.com"},
        SourceCase{.name = "PackagistSwitchedOff",
                   .composerJSON = repos(R"({"packagist.org": false})"),
                   .want = "public"},
        SourceCase{
            .name = "RepositoriesObjectInKeyOrder",
            .composerJSON = repos(
                R"({"b": {"type":"artifact"}, "a": {"type":"composer","url":"https://github.com"}})"),
            .want = "private github.com"},
        SourceCase{
            .name = "RepositoriesString", .composerJSON = repos(R"("nope")"), .want = "unknown"},
        SourceCase{
            .name = "RepositoryNotObject", .composerJSON = repos(R"([true])"), .want = "unknown"},
        SourceCase{.name = "EmptyRepositoryDropped",
                   .composerJSON = repos(R"([{}, null])"),
                   .want = "public"},
        SourceCase{.name = "ComposerJSONMalformed", .composerJSON = "{", .want = "unknown"}),
    [](const auto& info) { return info.param.name; });

TEST(ComposerLock, DirectAndDevFromComposerJSON) {
  qv::testing::TempDir dir;
  dir.Write("composer.json", R"({"require": {"php": "^8.2", "vendor/a": "^1"},
                                 "require-dev": {"vendor/b": "^2"}})");
  auto lock = dir.Write("composer.lock", R"({
    "packages": [{"name": "vendor/a", "version": "v1.2.3"}, {"name": "vendor/c", "version": "1.0"},
                 {"name": "", "version": "1.0"}, {"name": "vendor/d", "version": ""}],
    "packages-dev": [{"name": "vendor/b", "version": "v"}, {"name": "vendor/e", "version": "vx"}]})");
  auto lf = parseComposerLockFile(lock.string());
  EXPECT_THAT(Describe(lf),
              ElementsAre("vendor/a 1.2.3 unknown direct", "vendor/b v unknown dev direct",
                          "vendor/c 1.0 unknown", "vendor/e vx unknown dev"));
}

TEST(ComposerLock, MalformedComposerJSONKeepsDirectNamesReadBeforeTheFault) {
  qv::testing::TempDir dir;
  dir.Write("composer.json", R"({"require": {"vendor/a": "^1"}, "require-dev": ["bad"]})");
  auto lock = dir.Write("composer.lock", R"({"packages": [{"name": "vendor/a", "version": "1.0",
      "source": {"url": "https://github.com/vendor/a.git"},
      "dist": {"type": "zip", "url": "https://api.github.com/x"},
      "notification-url": "https://packagist.org/downloads/"}]})");
  EXPECT_THAT(Describe(parseComposerLockFile(lock.string())),
              ElementsAre("vendor/a 1.0 unknown direct"));
}

TEST(ComposerLock, Failures) {
  qv::testing::TempDir dir;
  EXPECT_THAT(Describe(parseComposerLockFile((dir.Path() / "composer.lock").string())),
              ElementsAre("error: cannot read file"));
  struct {
    const char* text;
    bool fails;
  } cases[] = {
      {"{", true},
      {R"({"packages": {}})", true},
      {R"({"packages": [{"name": 5, "version": "1"}]})", true},
      {R"({"packages": [{"name": "a/b", "version": "1", "dist": "x"}]})", true},
      {"[]", true},
      {R"({"packages": []})", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto lock = dir.Write("composer.lock", c.text);
    auto lf = parseComposerLockFile(lock.string());
    EXPECT_EQ(lf.Err.has_value(), c.fails) << c.text;
    EXPECT_TRUE(lf.Packages.empty()) << c.text;
    EXPECT_EQ(lf.Path, lock.string());
    EXPECT_EQ(lf.Ecosystem, "Packagist");
  }
}

// A hostile document nested 300,000 levels deep is the file's error, not a crash.
TEST(ComposerLock, DeepNestingIsAnError) {
  const std::string deep =
      R"({"x":)" + std::string(300000, '[') + std::string(300000, ']') + R"(,"y":1})";
  qv::testing::TempDir dir;
  auto lock = dir.Write("composer.lock", deep);
  EXPECT_THAT(Describe(parseComposerLockFile(lock.string())),
              ElementsAre("error: nested too deeply"));
  // An unreadable composer.json leaves every package's source unknown.
  dir.Write("composer.json", deep);
  dir.Write("composer.lock", R"({"packages": [{"name": "vendor/a", "version": "1.0",
      "source": {"url": "https://github.com/vendor/a.git"},
      "dist": {"type": "zip", "url": "https://api.github.com/x"},
      "notification-url": "https://packagist.org/downloads/"}]})");
  EXPECT_THAT(Describe(parseComposerLockFile(lock.string())), ElementsAre("vendor/a 1.0 unknown"));
}

TEST(ComposerRepoURL, SplitAndNormalise) {
  struct {
    const char* url;
    const char* host;
    const char* path;
    const char* norm;
  } cases[] = {
      {"https://github.com/Vendor/Pkg.git", "github.com", "vendor/pkg", "github.com/vendor/pkg"},
      {"git@github.com:vendor/pkg.git", "github.com", "vendor/pkg", "github.com/vendor/pkg"},
      {" ssh://git@git.example:2222/team/pkg/ ", "git.example", "team/pkg", "git.example/team/pkg"},
      {"https://user:pw@host.example:8443/a", "host.example", "a", "host.example/a"},
      {"host.example", "host.example", "", ""},
      {"host.example:repo", "host.example", "repo", "host.example/repo"},
      {"../local/path", "..", "local/path", "../local/path"},
      {"https://x.example/.git", "x.example", "", ""},
      {"https://x.example/a.git", "x.example", "a", "x.example/a"},
  };
  for (const auto& c : cases) {
    auto [host, path] = splitRepoURL(c.url);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
    EXPECT_EQ(normRepoURL(c.url), c.norm) << c.url;
  }
}

}  // namespace
}  // namespace qv::deps
