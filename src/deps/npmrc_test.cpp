#include "deps/npmrc.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "deps/test_env.h"

namespace qv::deps {
namespace {

namespace fs = std::filesystem;

SourceHost sourceOf(const TestFacts& tf, const char* name) {
  return configuredSource(npmRegistries(tf.Project().string()), name);
}

TEST(NpmEnv, ConvertsNames) {
  TestFacts tf;
  tf.SetEnv({"npm_config_strict_ssl=false", "NPM_CONFIG__AUTHTOKEN=t", "npm_config_=x",
             "npm_config_@corp:registry=https://r.example/", "Npm_Config_Registry=first",
             "npm_config_registry=second", "OTHER=1", "npm_config_noequals"});
  auto env = npmEnv();
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"@corp:registry", "https://r.example/"},
                                                     {"_authtoken", "t"},
                                                     {"registry", "second"},
                                                     {"strict-ssl", "false"}}));
}

TEST(NpmrcLines, ReadsPairsAndSkipsComments) {
  TestFacts tf;
  auto path = tf.Write("proj/.npmrc",
                       "# comment\n; other\n\n  registry = \"https://r.example/\"  \n"
                       "noequals\n@a:registry='https://a.example/'\nkey=va=lue\n");
  EXPECT_EQ(npmrcLines(path), (std::vector<SettingPair>{{"registry", "https://r.example/"},
                                                        {"@a:registry", "https://a.example/"},
                                                        {"key", "va=lue"}}));
  EXPECT_TRUE(npmrcLines((tf.Root() / "none").string()).empty());
}

TEST(ConfiguredSource, ProjectRegistryAndOverrides) {
  TestFacts tf;
  EXPECT_EQ(sourceOf(tf, "left-pad").Source, Source::Public);

  tf.Write("proj/.npmrc", "registry=https://NPM.Corp.Example:8443/repo/\n");
  auto s = sourceOf(tf, "left-pad");
  EXPECT_EQ(s.Source, Source::Private);
  EXPECT_EQ(s.Registry, "npm.corp.example");
  EXPECT_EQ(sourceOf(tf, "@x/y").Registry, "npm.corp.example");

  // The user's file comes before the project's; the environment comes last.
  tf.Write("home/.npmrc", "registry=https://user.example/\n");
  EXPECT_EQ(sourceOf(tf, "left-pad").Registry, "npm.corp.example");
  tf.AddEnv("npm_config_registry=https://registry.npmjs.org/");
  EXPECT_EQ(sourceOf(tf, "left-pad").Source, Source::Public);
  EXPECT_EQ(sourceOf(tf, "left-pad").Registry, "");
}

TEST(ConfiguredSource, ScopeRegistry) {
  TestFacts tf;
  tf.Write("proj/.npmrc", "@corp:registry=https://npm.corp.example/\n");
  auto scoped = sourceOf(tf, "@corp/internal");
  EXPECT_EQ(scoped.Source, Source::Private);
  EXPECT_EQ(scoped.Registry, "npm.corp.example");
  EXPECT_EQ(sourceOf(tf, "@other/pkg").Source, Source::Public);
  EXPECT_EQ(sourceOf(tf, "plain").Source, Source::Public);
}

TEST(ConfiguredSource, UnresolvableRegistriesAreUnknown) {
  const char* values[] = {"https://${NPM_HOST}/", "${REGISTRY}", "npm.corp.example",
                          "git+ssh://x.example/", "https://registry.npmjs.org/${X}"};
  for (const char* v : values) {
    TestFacts tf;
    tf.Write("proj/.npmrc", std::string("registry=") + v + "\n@s:registry=" + v + "\n");
    auto regs = npmRegistries(tf.Project().string());
    EXPECT_EQ(regs[""], kUnresolved) << v;
    EXPECT_EQ(configuredSource(regs, "a").Source, Source::Unknown) << v;
    EXPECT_EQ(configuredSource(regs, "@s/a").Source, Source::Unknown) << v;
    EXPECT_EQ(configuredSource(regs, "@s/a").Registry, "") << v;
  }
}

TEST(NpmLogin, PublicRegistryLoginKeys) {
  struct Case {
    std::string line;
    bool login;
  } cases[] = {
      {"//registry.npmjs.org/:_authToken=abc", true},
      {"//REGISTRY.NPMJS.ORG:443/path/:_authToken=abc", true},
      {"//registry.yarnpkg.com/:_password=abc", true},
      {"_auth=dXNlcjpwYXNz", true},
      {"username=me", true},
      {"cert-file=/x.pem", false},
      {"certfile=/x.pem", true},
      {"//npm.corp.example/:_authToken=abc", false},
      {"//registry.npmjs.org/:_authToken=", false},
      {"//registry.npmjs.org/:always-auth=true", false},
      {"email=me@example.com", false},
  };
  for (const auto& c : cases) {
    TestFacts tf;
    tf.Write("proj/.npmrc", c.line + "\n");
    EXPECT_EQ(npmLogin(tf.Project().string()), c.login) << c.line;
  }
  EXPECT_TRUE(isPublicLoginKey("KeyFile"));
  EXPECT_FALSE(isPublicLoginKey("//registry.npmjs.org"));
}

TEST(NpmLogin, FromEnvironmentAndHidesScopedPackages) {
  TestFacts tf;
  EXPECT_FALSE(npmLogin(tf.Project().string()));
  tf.AddEnv("npm_config__authToken=secret");
  EXPECT_TRUE(npmLogin(tf.Project().string()));

  std::vector<Package> pkgs(3);
  pkgs[0].Name = "@scope/a";
  pkgs[0].Source = Source::Public;
  pkgs[1].Name = "plain";
  pkgs[1].Source = Source::Public;
  pkgs[2].Name = "@scope/b";
  pkgs[2].Source = Source::Private;
  pkgs[2].Registry = "r.example";
  hideScopedIfLogin(pkgs, true);
  EXPECT_EQ(pkgs[0].Source, Source::Unknown);
  EXPECT_EQ(pkgs[1].Source, Source::Public);
  EXPECT_EQ(pkgs[2].Source, Source::Private);
  EXPECT_EQ(pkgs[2].Registry, "r.example");
}

TEST(NpmrcUnreadable, FolderOrOversizedFileHidesPublicPackages) {
  for (int kind = 0; kind < 3; ++kind) {
    TestFacts tf;
    if (kind == 0) fs::create_directories(tf.Project() / ".npmrc");
    if (kind == 1) tf.Write("home/.npmrc", std::string(kSettingsLimit + 1, '#'));
    if (kind == 2) tf.Write("proj/.npmrc", "");
    std::vector<Package> pkgs(2);
    pkgs[0].Source = Source::Public;
    pkgs[1].Source = Source::Private;
    pkgs[1].Registry = "r.example";
    hideIfNpmrcUnreadable(pkgs, tf.Project().string());
    EXPECT_EQ(pkgs[0].Source, kind == 2 ? Source::Public : Source::Unknown) << kind;
    EXPECT_EQ(pkgs[1].Source, Source::Private);
  }
}

TEST(NpmrcPaths, GlobalFileFromNodePrefixAndSettings) {
  TestFacts tf;
  auto env = npmEnv();
  // Without node, prefix, globalconfig or PREFIX only the user and project files count.
  auto p = npmrcPaths(tf.Project().string(), env);
  EXPECT_EQ(p.Global, "");
  EXPECT_EQ(p.User, (tf.Home() / ".npmrc").string());
  EXPECT_EQ(p.Project, (tf.Project() / ".npmrc").string());

  // node at <prefix>/bin/node, reached through a link: the global file is
  // <prefix>/etc/npmrc of the real location.
  tf.Write("nodejs/bin/node", "");
  fs::create_directories(tf.Root() / "links");
  fs::create_symlink(tf.Root() / "nodejs" / "bin" / "node", tf.Root() / "links" / "node");
  tf.SetNode((tf.Root() / "links" / "node").string());
  EXPECT_EQ(npmrcPaths(tf.Project().string(), env).Global,
            (fs::canonical(tf.Root()) / "nodejs" / "etc" / "npmrc").string());
  tf.Write("nodejs/etc/npmrc", "@g:registry=https://global.example/\n");
  EXPECT_EQ(sourceOf(tf, "@g/x").Registry, "global.example");

  tf.SetEnv({"PREFIX=/opt/p"});
  EXPECT_EQ(npmrcPaths(tf.Project().string(), npmEnv()).Global, "/opt/p/etc/npmrc");
  tf.Write("home/.npmrc", "prefix=/from/user\n");
  EXPECT_EQ(npmrcPaths(tf.Project().string(), npmEnv()).Global, "/from/user/etc/npmrc");
  tf.SetEnv({"npm_config_globalconfig=/g/npmrc", "npm_config_userconfig=/u/npmrc"});
  auto q = npmrcPaths(tf.Project().string(), npmEnv());
  EXPECT_EQ(q.Global, "/g/npmrc");
  EXPECT_EQ(q.User, "/u/npmrc");

  tf.SetEnv({});
  tf.SetHomeKnown(false);
  EXPECT_EQ(npmrcPaths(tf.Project().string(), npmEnv()).User, "");
}

TEST(NpmSource, DownloadAddresses) {
  struct Case {
    const char* url;
    Source source;
    const char* registry;
  } cases[] = {
      {"https://registry.npmjs.org/a/-/a-1.0.0.tgz", Source::Public, ""},
      {"https://REGISTRY.NPMJS.ORG/a/-/a-1.0.0.tgz", Source::Public, ""},
      {"http://registry.yarnpkg.com/a/-/a-1.0.0.tgz", Source::Public, ""},
      {"https://npm.Corp.Example:4873/a/-/a-1.0.0.tgz", Source::Private, "npm.corp.example"},
      {"https://sub.registry.npmjs.org/a.tgz", Source::Private, "sub.registry.npmjs.org"},
      {"", Source::Unknown, ""},
      {"git+ssh://git@github.com/a/b.git#abc", Source::Unknown, ""},
      {"file:../local", Source::Unknown, ""},
      {"/a/-/a-1.0.0.tgz", Source::Unknown, ""},
  };
  for (const auto& c : cases) {
    auto s = npmSource(c.url);
    EXPECT_EQ(s.Source, c.source) << c.url;
    EXPECT_EQ(s.Registry, c.registry) << c.url;
  }
  // One cache over many addresses answers as npmSource does for each, whatever came before.
  const std::vector<std::string> addresses{
      "https://registry.npmjs.org/a/-/a-1.0.0.tgz",
      "https://registry.npmjs.org/b/-/b 1.0.0.tgz",
      "https://registry.npmjs.org/c/-/c-1.0.0.tgz\x7f",
      "https://registry.npmjs.org",
      "https://registry.npmjs.org?x",
      "https://registry.npmjs.org#x/y",
      "https://registry.npmjs.org\\evil.example/a.tgz",
      "https://npm.corp.example:4873/a.tgz",
      "https://npm.corp.example:99999/a.tgz",
      "https://user@npm.corp.example/a.tgz",
      "https://u/x@npm.corp.example/a.tgz",
      "HTTPS://Registry.NPMJS.org/a.tgz",
      "https:///a.tgz",
      "ftp://registry.npmjs.org/a.tgz",
      "x:y://registry.npmjs.org/a.tgz",
      "git+ssh://git@github.com/a/b.git#abc",
      "file:../local",
      "",
  };
  npmSourceCache cache;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& a : addresses) {
      SourceHost want = npmSource(a), got = cache.Of(a);
      EXPECT_EQ(got.Source, want.Source) << a;
      EXPECT_EQ(got.Registry, want.Registry) << a;
    }
  }
  EXPECT_EQ(hostSource(kUnresolved).Source, Source::Unknown);
  EXPECT_EQ(scopeOf("@a/b"), "@a");
  EXPECT_EQ(scopeOf("@a"), "");
  EXPECT_EQ(scopeOf("a/b"), "");
}

}  // namespace
}  // namespace qv::deps
