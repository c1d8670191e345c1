#include "deps/yarn.h"

#include <gtest/gtest.h>

#include "deps/npmrc.h"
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

const char* kBerryHead = "__metadata:\n  version: 8\n  cacheKey: 10c0\n\n";

TEST(YarnClassic, RealLockfile) {
  TestFacts tf;
  auto lf = *ParseFile(tf.CopyFixture("yarn/yarn-v1.lock", "yarn.lock"));
  ASSERT_FALSE(lf.Err);
  EXPECT_EQ(lf.Ecosystem, "npm");
  // File order, duplicates merged, nothing marked direct.
  ASSERT_FALSE(lf.Packages.empty());
  EXPECT_EQ(lf.Packages[0].Name, "@babel/code-frame");
  for (const auto& p : lf.Packages) {
    EXPECT_FALSE(p.Direct || p.Dev || !p.Via.empty()) << p.Name;
  }
  EXPECT_EQ(findPkg(lf, "chalk", "4.1.2")->Source, Source::Public);
  EXPECT_EQ(findPkg(lf, "left-pad", "1.3.0")->Source, Source::Public);  // alias target
  EXPECT_FALSE(findPkg(lf, "my-alias", "1.3.0"));
  EXPECT_EQ(findPkg(lf, "is-number", "7.0.0")->Source, Source::Public);
  EXPECT_EQ(findPkg(lf, "local-pkg", "1.0.0")->Source, Source::Unknown);  // no address
  EXPECT_EQ(findPkg(lf, "gitdep", "1.0.0")->Source, Source::Unknown);
  auto corp = findPkg(lf, "@corp/internal", "2.0.0");
  EXPECT_EQ(corp->Source, Source::Private);
  EXPECT_EQ(corp->Registry, "npm.corp.example.com");
}

TEST(YarnClassic, EntriesAndMerges) {
  TestFacts tf;
  auto path = tf.Write("proj/yarn.lock",
                       "# yarn lockfile v1\n\n"
                       "a@^1.0.0, a@^1.1.0:\n"
                       "  version \"1.2.0\"\n"
                       "  resolved \"https://registry.yarnpkg.com/a/-/a-1.2.0.tgz#abc\"\n"
                       "  dependencies:\n"
                       "    version \"9.9.9\"\n\n"
                       "\"a@~1.2.0\":\n"
                       "  version \"1.2.0\"\n"
                       "  resolved \"https://mirror.example/a/-/a-1.2.0.tgz\"\n\n"
                       "b@1:\n"
                       "  resolved \"https://registry.yarnpkg.com/b/-/b-1.0.0.tgz\"\n\n"
                       "\"@s/c@npm:@t/d@^2\":\n"
                       "  version \"2.0.0\"\n"
                       "  resolved \"https://registry.npmjs.org/@t/d/-/d-2.0.0.tgz\"\n\n"
                       "half@1:\n  version \"1.0.0\"\n  resolved \"https://x.example/h");
  auto lf = *ParseFile(path);
  ASSERT_EQ(lf.Packages.size(), 3u);
  EXPECT_EQ(lf.Packages[0].Name, "a");
  EXPECT_EQ(lf.Packages[0].Version, "1.2.0");
  EXPECT_EQ(lf.Packages[0].Source, Source::Private);
  EXPECT_EQ(lf.Packages[0].Registry, "mirror.example");
  EXPECT_EQ(lf.Packages[1].Name, "@t/d");
  EXPECT_EQ(lf.Packages[1].Source, Source::Public);
  // The cut last line is dropped, so its address is not half read.
  EXPECT_EQ(lf.Packages[2].Name, "half");
  EXPECT_EQ(lf.Packages[2].Source, Source::Unknown);
}

// Keys and values written in quotes read as Yarn reads them: quoted values of the
// classic format are JSON strings with their escapes.
TEST(YarnClassic, QuotedKeysAndEscapes) {
  TestFacts tf;
  auto lf = *ParseFile(tf.CopyFixture("yarn/yarn-v1-quoted-keys.lock", "yarn.lock"));
  ASSERT_FALSE(lf.Err);
  std::vector<std::string> got;
  for (const auto& p : lf.Packages)
    got.push_back(fmt::format("{} {} {} {}", p.Name, p.Version, MarshalText(p.Source), p.Registry));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "quoted-keys 1.2.3 public ",
                     "plain 2.0.0 public ",
                     "escaped 1.0.0 private registry.npmjs.org.evil.example",
                     "hidden-host 1.0.0 unknown ",
                 }));
}

TEST(YarnBerry, QuotedKeys) {
  TestFacts tf;
  auto lf = *ParseFile(tf.CopyFixture("yarn/yarn-berry-quoted-keys.lock", "yarn.lock"));
  ASSERT_FALSE(lf.Err);
  ASSERT_EQ(lf.Packages.size(), 2u);
  EXPECT_EQ(lf.Packages[0].Name, "quoted-keys");
  EXPECT_EQ(lf.Packages[0].Version, "1.2.3");
  EXPECT_EQ(lf.Packages[0].Source, Source::Public);
  EXPECT_EQ(lf.Packages[1].Name, "plain");
}

TEST(YarnBerry, RealLockfileWithoutSettings) {
  TestFacts tf;
  auto lf = *ParseFile(tf.CopyFixture("yarn/yarn-berry.lock", "yarn.lock"));
  ASSERT_FALSE(lf.Err);
  EXPECT_EQ(findPkg(lf, "chalk", "4.1.2")->Source, Source::Public);
  EXPECT_EQ(findPkg(lf, "left-pad", "1.3.0")->Source, Source::Public);
  // Workspaces, file:, web addresses, git and patches are no registry packages.
  EXPECT_FALSE(findPkg(lf, "fixture-app", "0.0.0-use.local"));
  EXPECT_FALSE(findPkg(lf, "local-pkg", "1.0.0"));
  EXPECT_FALSE(findPkg(lf, "is-number", "7.0.0"));
  EXPECT_FALSE(findPkg(lf, "gitdep", "1.0.0"));
  int leftPads = 0;
  for (const auto& p : lf.Packages) leftPads += p.Name == "left-pad";
  EXPECT_EQ(leftPads, 1);
  EXPECT_EQ(findPkg(lf, "@corp/internal", "2.0.0")->Source, Source::Public);
}

TEST(YarnBerry, RegistrySettings) {
  TestFacts tf;
  auto lockPath = tf.CopyFixture("yarn/yarn-berry.lock", "yarn.lock");
  tf.Write("home/.yarnrc.yml", "npmRegistryServer: \"https://home.example\"\n");
  auto lf = *ParseFile(lockPath);
  EXPECT_EQ(findPkg(lf, "chalk", "4.1.2")->Registry, "home.example");

  // The project's file comes after the home folder's.
  tf.Write("proj/.yarnrc.yml",
           "# settings\nnpmRegistryServer: https://Yarn.Corp.Example/  # mirror\n"
           "npmScopes:\n"
           "  corp:\n"
           "    npmRegistryServer: \"https://npm.corp.example.com\"\n"
           "  \"@babel\":\n"
           "    npmAlwaysAuth: true\n"
           "enableTelemetry: false\n");
  lf = *ParseFile(lockPath);
  auto chalk = findPkg(lf, "chalk", "4.1.2");
  EXPECT_EQ(chalk->Source, Source::Private);
  EXPECT_EQ(chalk->Registry, "yarn.corp.example");
  auto corp = findPkg(lf, "@corp/internal", "2.0.0");
  EXPECT_EQ(corp->Source, Source::Private);
  EXPECT_EQ(corp->Registry, "npm.corp.example.com");
  // A scope named without an address: unknown.
  EXPECT_EQ(findPkg(lf, "@babel/code-frame", "7.24.7")->Source, Source::Unknown);

  tf.AddEnv("YARN_NPM_REGISTRY_SERVER=https://registry.yarnpkg.com");
  lf = *ParseFile(lockPath);
  EXPECT_EQ(findPkg(lf, "chalk", "4.1.2")->Source, Source::Public);
}

TEST(YarnBerry, UnclearScopesAndLogin) {
  TestFacts tf;
  auto lockPath = tf.CopyFixture("yarn/yarn-berry.lock", "yarn.lock");
  tf.SetEnv({"yarn_npm_scopes=anything"});
  auto lf = *ParseFile(lockPath);
  EXPECT_EQ(findPkg(lf, "@corp/internal", "2.0.0")->Source, Source::Unknown);
  EXPECT_EQ(findPkg(lf, "chalk", "4.1.2")->Source, Source::Public);

  tf.SetEnv({});
  tf.Write("proj/.yarnrc.yml",
           "npmScopes:\n  corp:\n    npmRegistryServer: \"https://registry.npmjs.org\"\n"
           "npmRegistries:\n  \"//npm.example\":\n    npmAuthToken: \"${TOKEN}\"\n");
  lf = *ParseFile(lockPath);
  EXPECT_EQ(findPkg(lf, "@corp/internal", "2.0.0")->Source, Source::Unknown);
  EXPECT_EQ(findPkg(lf, "@babel/code-frame", "7.24.7")->Source, Source::Unknown);
  EXPECT_EQ(findPkg(lf, "chalk", "4.1.2")->Source, Source::Public);
}

TEST(Yarnrc, ScopeForms) {
  struct Case {
    std::string file;
    std::string scope;  // looked up with hostFor("@corp/x")
    std::string host;
    bool unclear;
  } cases[] = {
      {"npmScopes:\n  \"@corp\":\n    npmRegistryServer: https://a.example\n", "@corp", "a.example",
       false},
      {"npmScopes:\n  corp: { npmRegistryServer: 'https://b.example', npmAlwaysAuth: true }\n",
       "@corp", "b.example", false},
      {"npmScopes:\n  corp: other\n", "@corp", std::string(kUnresolved), true},
      {"npmScopes: { corp: { npmRegistryServer: x } }\n", "", std::string(kUnresolved), true},
      {"npmScopes: {}\n", "", "registry.yarnpkg.com", false},
      {"npmScopes:\n    corp:\n      npmRegistryServer: https://c.example\n  late: {}\n", "@corp",
       "c.example", true},
      {"npmScopes:\n  corp:\n\tnpmRegistryServer: https://d.example\n", "@corp",
       std::string(kUnresolved), true},
      {"npmScopes:\n  corp:\n    npmPublishRegistry: https://e.example\n      "
       "npmRegistryServer: https://f.example\n",
       "@corp", std::string(kUnresolved), false},
      {"npmScopes:\n  corp:\n    npmRegistryServer: \"https://${HOST}\"\n", "@corp",
       std::string(kUnresolved), false},
  };
  for (const auto& c : cases) {
    TestFacts tf;
    auto path = tf.Write("proj/.yarnrc.yml", c.file);
    yarnrc rc;
    readYarnrcFile(path, rc);
    EXPECT_EQ(rc.scopesUnclear, c.unclear) << c.file;
    EXPECT_EQ(rc.scopes.contains("@corp"), !c.scope.empty()) << c.file;
    EXPECT_EQ(rc.hostFor("@corp/x"), c.host) << c.file;
  }
}

TEST(Yarnrc, LoginAnywhereAndEnvironment) {
  TestFacts tf;
  auto path = tf.Write("proj/.yarnrc.yml", "npmAuthToken: \"\"\n");
  yarnrc rc;
  readYarnrcFile(path, rc);
  EXPECT_FALSE(rc.login);
  tf.Write("proj/.yarnrc.yml", "npmScopes:\n  corp:\n    npmAuthIdent: \"me:pw\"\n");
  readYarnrcFile(path, rc);
  EXPECT_TRUE(rc.login);

  TestFacts tf2;
  tf2.SetEnv({"YARN_NPM_AUTH_TOKEN=t"});
  EXPECT_TRUE(readYarnrc(tf2.Project().string()).login);
  EXPECT_EQ(inlineField("{ a: 1, npmRegistryServer: \"https://x\" }", "npmRegistryServer"),
            "https://x");
  EXPECT_EQ(inlineField("{a: 1}", "b"), "");
}

TEST(YarnBerry, LoginHidesScopedPackages) {
  TestFacts tf;
  auto lockPath = tf.Write("proj/yarn.lock", std::string(kBerryHead) +
                                                 "\"@s/a@npm:^1\":\n"
                                                 "  version: 1.0.0\n"
                                                 "  resolution: \"@s/a@npm:1.0.0\"\n\n"
                                                 "\"b@npm:^1\":\n"
                                                 "  version: 1.0.0\n"
                                                 "  resolution: \"b@npm:1.0.0\"\n\n"
                                                 "\"c@npm:^1\":\n"
                                                 "  resolution: \"c@npm:^1.0.0\"\n");
  tf.Write("home/.yarnrc.yml", "npmRegistries:\n  //registry.yarnpkg.com:\n    npmAuthToken: x\n");
  auto lf = *ParseFile(lockPath);
  ASSERT_EQ(lf.Packages.size(), 2u);
  EXPECT_EQ(lf.Packages[0].Source, Source::Unknown);
  EXPECT_EQ(lf.Packages[1].Source, Source::Public);
}

TEST(YarnDescriptors, NameAndRange) {
  std::string name, range;
  ASSERT_TRUE(cutDescriptor("@s/a@npm:^1", name, range));
  EXPECT_EQ(name, "@s/a");
  EXPECT_EQ(range, "npm:^1");
  EXPECT_FALSE(cutDescriptor("@s/a", name, range));
  EXPECT_EQ(yarnDescriptorName("x@npm:@t/y@^2"), "@t/y");
  EXPECT_EQ(yarnDescriptorName("x@npm:^2"), "x");
  EXPECT_EQ(yarnDescriptorName("nodescriptor"), "");
}

}  // namespace
}  // namespace qv::deps
