#include "deps/pnpm.h"

#include <gtest/gtest.h>

#include "deps/readers.h"
#include "deps/test_env.h"

namespace qv::deps {
namespace {

const Package* findPkg(const Lockfile& lf, std::string_view name, std::string_view version) {
  for (const auto& p : lf.Packages) {
    if (p.Name == name && p.Version == version) return &p;
  }
  return nullptr;
}

// pnpm 7, 8 and 9 wrote these for the fixture project (lockfile versions 5.4, 6.0, 9.0).
TEST(PnpmLock, RealLockfiles) {
  for (const char* fixture :
       {"pnpm/pnpm-lock.v5.yaml", "pnpm/pnpm-lock.v6.yaml", "pnpm/pnpm-lock.v9.yaml"}) {
    SCOPED_TRACE(fixture);
    TestFacts tf;
    auto path = tf.CopyFixture(fixture, "pnpm-lock.yaml");
    tf.Write("proj/.npmrc", "@corp:registry=https://npm.corp.example.com/\n");
    auto lf = *ParseFile(path);
    ASSERT_FALSE(lf.Err);
    ASSERT_TRUE(lf.Skipped.empty()) << lf.Skipped;
    EXPECT_EQ(lf.Packages.size(), 26u);
    // File order, not sorted.
    EXPECT_EQ(lf.Packages[0].Name, "@babel/code-frame");
    auto frame = findPkg(lf, "@babel/code-frame", "7.24.7");
    EXPECT_TRUE(frame->Direct);
    EXPECT_EQ(frame->Source, Source::Public);
    EXPECT_FALSE(findPkg(lf, "@babel/highlight", "7.25.9")->Direct);
    auto semver = findPkg(lf, "semver", "7.6.2");
    EXPECT_TRUE(semver->Direct && semver->Dev);
    EXPECT_FALSE(findPkg(lf, "chalk", "4.1.2")->Dev);
    // Every version of a declared name counts as direct.
    EXPECT_TRUE(findPkg(lf, "chalk", "2.4.2")->Direct);
    auto corp = findPkg(lf, "@corp/internal", "2.0.0");
    EXPECT_EQ(corp->Source, Source::Private);
    EXPECT_EQ(corp->Registry, "npm.corp.example.com");
    EXPECT_TRUE(corp->Direct);
    auto tool = findPkg(lf, "@corp/tool", "1.0.0");
    EXPECT_EQ(tool->Source, Source::Private);
    EXPECT_TRUE(tool->Dev && tool->Direct);
    EXPECT_TRUE(findPkg(lf, "left-pad", "1.3.0"));
    // Git and folder dependencies are no registry packages.
    EXPECT_FALSE(findPkg(lf, "gitdep", "1.0.0"));
    for (const auto& p : lf.Packages) EXPECT_NE(p.Name, "local-pkg");
  }
}

TEST(PnpmLock, VersionsAndSkips) {
  struct Case {
    std::string text;
    std::string skipped;
    std::size_t packages;
  } cases[] = {
      {"lockfileVersion: 4.0\npackages:\n  /a/1.0.0:\n    dev: false\n",
       "pnpm-lock.yaml version 4.0 is too old to read; run pnpm install with a newer pnpm", 0},
      {"lockfileVersion: 'x.1'\n",
       "pnpm-lock.yaml version x.1 is too old to read; run pnpm "
       "install with a newer pnpm",
       0},
      {"lockfileVersion: '5.4'\npackages:\n  /a/1.0.0:\n    dev: false\n", "", 1},
      {"lockfileVersion: 5.4\npackages:\n  /a/1.0.0_react@18.0.0:\n    dev: false\n", "", 1},
      {"lockfileVersion: '6.0'\npackages:\n  /a@1.0.0(react@18.0.0):\n    dev: false\n", "", 1},
      {"lockfileVersion: '6.0'\npackages:\n  weird:\n  /x:\n",
       "no package in pnpm-lock.yaml could be read", 0},
      {"lockfileVersion: '9.0'\nimporters:\n  .: {}\n", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    TestFacts tf;
    auto lf = *ParseFile(tf.Write("proj/pnpm-lock.yaml", c.text));
    EXPECT_EQ(lf.Skipped, c.skipped) << c.text;
    EXPECT_EQ(lf.Packages.size(), c.packages) << c.text;
    EXPECT_FALSE(lf.Err);
    if (c.packages == 1) {
      EXPECT_EQ(lf.Packages[0].Name, "a");
      EXPECT_EQ(lf.Packages[0].Version, "1.0.0");
    }
  }
}

TEST(PnpmLock, Resolutions) {
  TestFacts tf;
  auto lf = *ParseFile(
      tf.Write("proj/pnpm-lock.yaml",
               "lockfileVersion: '9.0'\n\npackages:\n\n"
               "  a@1.0.0:\n"
               "    resolution: {integrity: sha512-x, tarball: "
               "https://Npm.Corp.Example/a/-/a-1.0.0.tgz}\n\n"
               "  b@1.0.0:\n"
               "    resolution: {commit: abc, repo: https://x/b.git, type: git}\n\n"
               "  c@1.0.0:\n"
               "    resolution: {directory: ../c}\n\n"
               "  d@1.0.0:\n"
               "    resolution: {integrity: sha512-x}\n\n"
               "  e@1.0.0:\n"
               "    resolution:\n"
               "      tarball: https://npm.corp.example/e.tgz\n\n"
               "  registry.example.com/f@1.0.0:\n"
               "    resolution: {integrity: sha512-x}\n\n"
               "  g@1.0.0:\n"
               "    resolution: {tarball: https://registry.npmjs.org/g/-/g-1.0.0.tgz}\n"));
  ASSERT_EQ(lf.Packages.size(), 7u);
  EXPECT_EQ(lf.Packages[0].Source, Source::Private);
  EXPECT_EQ(lf.Packages[0].Registry, "npm.corp.example");
  EXPECT_EQ(lf.Packages[1].Source, Source::Unknown);
  EXPECT_EQ(lf.Packages[2].Source, Source::Unknown);
  EXPECT_EQ(lf.Packages[3].Source, Source::Public);
  // A resolution written as a block is not read: unknown rather than guessed.
  EXPECT_EQ(lf.Packages[4].Source, Source::Unknown);
  EXPECT_EQ(lf.Packages[5].Name, "registry.example.com/f");
  EXPECT_EQ(lf.Packages[5].Source, Source::Unknown);
  EXPECT_EQ(lf.Packages[6].Source, Source::Public);
}

TEST(PnpmLock, DevelopmentDeclarations) {
  TestFacts tf;
  auto lf = *ParseFile(tf.Write("proj/pnpm-lock.yaml",
                                "lockfileVersion: '6.0'\n\n"
                                "importers:\n\n"
                                "  .:\n"
                                "    dependencies:\n"
                                "      both:\n"
                                "        specifier: ^1\n"
                                "        version: 1.0.0\n"
                                "    devDependencies:\n"
                                "      onlydev:\n"
                                "        specifier: ^1\n"
                                "        version: 1.0.0\n"
                                "      both:\n"
                                "        specifier: ^1\n"
                                "        version: 1.0.0\n"
                                "  packages/w:\n"
                                "    optionalDependencies:\n"
                                "      '@s/opt': 1.0.0\n\n"
                                "packages:\n\n"
                                "  /onlydev@1.0.0:\n"
                                "    dev: false\n\n"
                                "  /both@1.0.0:\n"
                                "    dev: false\n\n"
                                "  /both@2.0.0:\n"
                                "    dev: true\n\n"
                                "  /@s/opt@1.0.0:\n"
                                "    resolution: {integrity: sha512-x}\n\n"
                                "  /other@1.0.0:\n"
                                "    dev: true\n"));
  ASSERT_EQ(lf.Packages.size(), 5u);
  auto onlydev = findPkg(lf, "onlydev", "1.0.0");
  EXPECT_TRUE(onlydev->Direct && onlydev->Dev);
  auto both = findPkg(lf, "both", "1.0.0");
  EXPECT_TRUE(both->Direct);
  EXPECT_FALSE(both->Dev);
  EXPECT_TRUE(findPkg(lf, "both", "2.0.0")->Dev);
  EXPECT_TRUE(findPkg(lf, "@s/opt", "1.0.0")->Direct);
  auto other = findPkg(lf, "other", "1.0.0");
  EXPECT_FALSE(other->Direct);
  EXPECT_TRUE(other->Dev);
}

TEST(PnpmLock, SettingsAndLogin) {
  TestFacts tf;
  auto path = tf.Write("proj/pnpm-lock.yaml",
                       "lockfileVersion: '9.0'\npackages:\n  '@s/a@1.0.0':\n"
                       "    resolution: {integrity: sha512-x}\n  b@1.0.0:\n"
                       "    resolution: {integrity: sha512-x}\n");
  tf.Write("proj/.npmrc", "//registry.npmjs.org/:_authToken=abc\n");
  auto lf = *ParseFile(path);
  EXPECT_EQ(lf.Packages[0].Source, Source::Unknown);
  EXPECT_EQ(lf.Packages[1].Source, Source::Public);
  tf.Write("proj/.npmrc", "registry=https://Mirror.Example/\n");
  lf = *ParseFile(path);
  EXPECT_EQ(lf.Packages[1].Source, Source::Private);
  EXPECT_EQ(lf.Packages[1].Registry, "mirror.example");
}

TEST(PnpmKeys, Forms) {
  struct Case {
    const char* key;
    bool v5;
    bool ok;
    const char* name;
    const char* version;
  } cases[] = {
      {"/a/1.0.0", true, true, "a", "1.0.0"},
      {"/@s/a/1.0.0_peer@2.0.0", true, true, "@s/a", "1.0.0"},
      {"'/@s/a/1.0.0'", true, true, "@s/a", "1.0.0"},
      {"registry.example.com/a/1.0.0", true, false, "", ""},
      {"github.com/x/y/abc", true, false, "", ""},
      {"/a/latest", true, false, "", ""},
      {"/a", true, false, "", ""},
      {"//1.0.0", true, false, "", ""},
      {"/a@1.0.0", false, true, "a", "1.0.0"},
      {"/@s/a@1.0.0(react@18.2.0)(b@1.0.0)", false, true, "@s/a", "1.0.0"},
      {"a@file:../a", false, false, "", ""},
      {"a@https://x.example/a.tgz", false, false, "", ""},
      {"@s/a", false, false, "", ""},
  };
  for (const auto& c : cases) {
    std::string name, version;
    EXPECT_EQ(pnpmKey(c.key, c.v5, name, version), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.key;
      EXPECT_EQ(version, c.version) << c.key;
    }
  }
  EXPECT_TRUE(pnpmBefore5("4.0"));
  EXPECT_TRUE(pnpmBefore5("v6"));
  EXPECT_FALSE(pnpmBefore5("5.4"));
  EXPECT_FALSE(pnpmBefore5("10"));
  EXPECT_EQ(pnpmMajor("6.0"), "6");
}

}  // namespace
}  // namespace qv::deps
