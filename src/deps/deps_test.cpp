#include "deps/deps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "deps/test_env.h"

namespace qv::deps {
namespace {

namespace fs = std::filesystem;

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

TEST(PackageJson, LeavesOutEmptyFieldsAndReadsBack) {
  Package p{"npm", "@scope/a", "1.0.0", Source::Public, false, false, "", ""};
  EXPECT_EQ(DumpJson(ToJson(p)),
            R"({"ecosystem":"npm","name":"@scope/a","version":"1.0.0","source":"public"})");
  Package q{"npm", "b", "2.0.0", Source::Private, true, true, "a", "npm.corp.example"};
  EXPECT_EQ(DumpJson(ToJson(q)),
            R"({"ecosystem":"npm","name":"b","version":"2.0.0","source":"private","dev":true,)"
            R"("direct":true,"via":"a","registry":"npm.corp.example"})");
  auto back = PackageFromJson(ToJson(q));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, q);
  auto odd = PackageFromJson(*ParseJson(R"({"name":"x","source":"PUBLIC"})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Source, Source::Unknown);
  EXPECT_FALSE(PackageFromJson(*ParseJson(R"({"name":3})")));
}

TEST(Getenv, IgnoresLetterCaseAndTakesFirstMatch) {
  TestFacts tf;
  tf.SetEnv(
      {"NOEQUALS", "Pip_Index_Url=https://a.example/simple", "PIP_INDEX_URL=second", "EMPTY="});
  EXPECT_EQ(getenv("PIP_INDEX_URL"), "https://a.example/simple");
  EXPECT_EQ(getenv("empty"), "");
  EXPECT_EQ(getenv("NOEQUALS"), "");
  EXPECT_EQ(getenv("MISSING"), "");
}

TEST(LockfileNames, Table) {
  struct Case {
    const char* name;
    bool lockfile;
    const char* ecosystem;
  } cases[] = {
      {"package-lock.json", true, "npm"},
      {"npm-shrinkwrap.json", true, "npm"},
      {"pnpm-lock.yaml", true, "npm"},
      {"yarn.lock", true, "npm"},
      {"bun.lock", true, "npm"},
      {"bun.lockb", true, "npm"},
      {"composer.lock", true, "Packagist"},
      {"uv.lock", true, "PyPI"},
      {"poetry.lock", true, "PyPI"},
      {"Pipfile.lock", true, "PyPI"},
      {"go.mod", true, "Go"},
      {"go.sum", true, "Go"},
      {"requirements.txt", true, "PyPI"},
      {"requirements-prod.txt", true, "PyPI"},
      {"requirements-dev.txt", true, "PyPI"},
      {"Package-Lock.json", false, ""},
      {"REQUIREMENTS.TXT", false, ""},
      {"requirements.in", false, ""},
      {"requirements.tx", false, ""},
      {"requirementstxt", false, ""},
      {"yarn.lock.bak", false, ""},
      {"", false, ""},
  };
  EXPECT_EQ(LockfileNames().size(), 12u);
  for (const auto& c : cases) {
    EXPECT_EQ(IsLockfileName(c.name), c.lockfile) << c.name;
    EXPECT_EQ(ecosystemOf(c.name), c.ecosystem) << c.name;
  }
}

TEST(ParseFile, NoLockfileNameReadsNothing) {
  TestFacts tf;
  auto path = tf.Write("proj/yarn.lock.bak", "garbage");
  EXPECT_FALSE(ParseFile(path).has_value());
}

TEST(ParseFile, UnreadableFilesSayWhy) {
  TestFacts tf;
  for (const char* name : {"package-lock.json", "yarn.lock", "pnpm-lock.yaml", "bun.lock"}) {
    auto missing = ParseFile((tf.Project() / name).string());
    ASSERT_TRUE(missing) << name;
    ASSERT_TRUE(missing->Err) << name;
    EXPECT_EQ(missing->Err->Text(), "cannot read file");
    EXPECT_EQ(missing->Ecosystem, "npm");
    EXPECT_EQ(missing->Path, (tf.Project() / name).string());
    EXPECT_TRUE(missing->Packages.empty());

    fs::create_directories(tf.Root() / "dirs" / name);
    auto dir = ParseFile((tf.Root() / "dirs" / name).string());
    ASSERT_TRUE(dir && dir->Err) << name;
    EXPECT_EQ(dir->Err->Text(), "cannot read file");
  }
}

TEST(ParseFile, BinaryBunLockfileIsSkipped) {
  TestFacts tf;
  auto path = tf.Write("proj/bun.lockb", std::string("\0\1\2", 3));
  auto lf = ParseFile(path);
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->Skipped, "bun.lockb is binary; run bun install --save-text-lockfile");
  EXPECT_EQ(lf->Ecosystem, "npm");
  EXPECT_FALSE(lf->Err);
  EXPECT_TRUE(lf->Packages.empty());
}

TEST(ParseDir, ReadsLockfilesInByteOrderAndIgnoresFolders) {
  TestFacts tf;
  tf.Write("proj/go.sum", "");
  tf.Write("proj/go.mod", "module example.com/m\n");
  tf.Write("proj/yarn.lock", "# yarn lockfile v1\n");
  tf.Write("proj/package-lock.json", "{}");
  tf.Write("proj/README.md", "x");
  fs::create_directories(tf.Project() / "pnpm-lock.yaml");
  auto lfs = ParseDir(tf.Project().string());
  std::vector<std::string> names;
  for (const auto& lf : lfs) names.push_back(BaseName(lf.Path));
  EXPECT_EQ(names,
            (std::vector<std::string>{"go.mod", "go.sum", "package-lock.json", "yarn.lock"}));
  EXPECT_EQ(lfs[0].Ecosystem, "Go");
  EXPECT_EQ(lfs[2].Path, (tf.Project() / "package-lock.json").string());
  EXPECT_FALSE(lfs[2].Err);
  EXPECT_TRUE(ParseDir((tf.Root() / "nowhere").string()).empty());
}

TEST(ParseDir, OnlyBinaryBunLockfile) {
  TestFacts tf;
  tf.Write("proj/bun.lockb", "x");
  auto lfs = ParseDir(tf.Project().string());
  ASSERT_EQ(lfs.size(), 1u);
  EXPECT_FALSE(lfs[0].Skipped.empty());
  EXPECT_TRUE(Find({tf.Root().string()}, {}, false) ==
              std::vector<std::string>{tf.Project().string()});
}

TEST(Find, WalksRootsSkipsFoldersAndSorts) {
  TestFacts tf;
  auto root = tf.Root() / "ws";
  tf.Write("ws/b/yarn.lock", "");
  tf.Write("ws/b/package-lock.json", "");
  tf.Write("ws/a/requirements-dev.txt", "");
  tf.Write("ws/node_modules/x/package-lock.json", "");
  tf.Write("ws/.git/y/go.mod", "");
  tf.Write("ws/c/vendor/z/composer.lock", "");
  tf.Write("ws/d/notes.txt", "");
  fs::create_directories(root / "e");
  fs::create_symlink(root / "b" / "yarn.lock", root / "e" / "yarn.lock");
  fs::create_directories(root / "f" / "go.mod");
  ASSERT_EQ(::mkfifo((root / "d" / "uv.lock").c_str(), 0600), 0);

  auto s = [&](const char* rel) { return (root / rel).string(); };
  EXPECT_EQ(Find({root.string()}, {}, false), (std::vector<std::string>{s("a"), s("b")}));
  EXPECT_EQ(Find({root.string()}, {}, true),
            (std::vector<std::string>{s("a"), s("b"), s("c/vendor/z"), s("node_modules/x")}));
  EXPECT_EQ(Find({root.string()}, {s("b")}, false), (std::vector<std::string>{s("a")}));
  EXPECT_TRUE(Find({root.string()}, {root.string()}, true).empty());
  // A root named like a skipped folder is still looked into.
  EXPECT_EQ(Find({s("node_modules"), s("a")}, {}, false),
            (std::vector<std::string>{s("a"), s("node_modules/x")}));
  EXPECT_TRUE(Find({s("missing")}, {}, true).empty());
}

TEST(Find, RootGivenAsLinkIsWalked) {
  TestFacts tf;
  tf.Write("real/p/yarn.lock", "");
  fs::create_directory_symlink(tf.Root() / "real", tf.Root() / "link");
  tf.Write("other/q/go.mod", "");
  fs::create_directory_symlink(tf.Root() / "other", tf.Root() / "link" / "inner");
  auto root = (tf.Root() / "link").string();
  EXPECT_EQ(Find({root}, {}, false), std::vector<std::string>{root + "/p"});
}

TEST(Find, DotGitRootIsEntered) {
  TestFacts tf;
  tf.Write("r/.git/go.sum", "");
  auto root = (tf.Root() / "r" / ".git").string();
  EXPECT_EQ(Find({root}, {}, false), std::vector<std::string>{root});
}

TEST(Dedupe, MergesByNameAndVersion) {
  auto pkg = [](const char* name, Source s, const char* reg, bool dev, bool direct) {
    Package p;
    p.Ecosystem = "npm";
    p.Name = name;
    p.Version = "1.0.0";
    p.Source = s;
    p.Registry = reg;
    p.Dev = dev;
    p.Direct = direct;
    return p;
  };
  struct Case {
    Package a, b;
    Source source;
    std::string registry;
    bool dev, direct;
  } cases[] = {
      {pkg("x", Source::Public, "", false, false),
       pkg("x", Source::Private, "r.example", false, false), Source::Private, "r.example", false,
       false},
      {pkg("x", Source::Private, "r.example", false, false),
       pkg("x", Source::Unknown, "", false, false), Source::Unknown, "", false, false},
      {pkg("x", Source::Private, "r.example", false, false),
       pkg("x", Source::Public, "", false, false), Source::Private, "r.example", false, false},
      {pkg("x", Source::Private, "", false, false),
       pkg("x", Source::Private, "late.example", false, false), Source::Private, "late.example",
       false, false},
      {pkg("x", Source::Public, "", false, true), pkg("x", Source::Public, "", false, false),
       Source::Public, "", false, true},
      {pkg("x", Source::Public, "", true, false), pkg("x", Source::Public, "", false, false),
       Source::Public, "", false, false},
      {pkg("x", Source::Public, "", true, false), pkg("x", Source::Public, "", true, true),
       Source::Public, "", true, true},
  };
  for (const auto& c : cases) {
    auto out = dedupePackages({c.a, pkg("other", Source::Public, "", false, false), c.b});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Name, "x");
    EXPECT_EQ(out[0].Source, c.source);
    EXPECT_EQ(out[0].Registry, c.registry);
    EXPECT_EQ(out[0].Dev, c.dev);
    EXPECT_EQ(out[0].Direct, c.direct);
  }
  Package v2 = pkg("x", Source::Public, "", false, false);
  v2.Version = "2.0.0";
  EXPECT_EQ(dedupePackages({pkg("x", Source::Public, "", false, false), v2}).size(), 2u);
}

TEST(Sort, ByNameThenVersionAsBytes) {
  std::vector<Package> pkgs(4);
  pkgs[0].Name = "b";
  pkgs[0].Version = "1.0.0";
  pkgs[1].Name = "a";
  pkgs[1].Version = "10.0.0";
  pkgs[2].Name = "a";
  pkgs[2].Version = "9.0.0";
  pkgs[3].Name = "@z/a";
  pkgs[3].Version = "1";
  sortPackages(pkgs);
  EXPECT_EQ(pkgs[0].Name, "@z/a");
  EXPECT_EQ(pkgs[1].Version, "10.0.0");
  EXPECT_EQ(pkgs[2].Version, "9.0.0");
  EXPECT_EQ(pkgs[3].Name, "b");
}

TEST(TextHelpers, UrlHost) {
  struct Case {
    const char* in;
    const char* host;
  } cases[] = {
      {"HTTPS://Registry.Example.COM:8443/npm/", "registry.example.com"},
      {"  http://a.example/x  ", "a.example"},
      {"https://user:pw@b.example/", "b.example"},
      {"https://[::1]:4873/", "::1"},
      {"git+ssh://git@github.com/a/b.git", ""},
      {"registry.example.com", ""},
      {"registry.example.com/path", ""},
      {"${NPM_REGISTRY}", ""},
      {"https://${HOST}/", ""},
      {"https:///path", ""},
      {"https://host:port/", ""},
      {"file:../x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.in), c.host) << c.in;
}

// Download addresses are read the way npm's URL parser reads them: a host that npm
// would not fetch from must never come out as the public registry, and an address the
// parsers could disagree on has no host at all.
TEST(TextHelpers, UrlHostFollowsTheFetchingParser) {
  struct Case {
    std::string in;
    const char* host;
  } cases[] = {
      // A backslash ends the authority for npm, other parsers reject it, and in a quoted
      // lockfile value it may begin an escape: no host.
      {R"(https://evil.example\@registry.npmjs.org/a/-/a-1.0.0.tgz)", ""},
      {R"(http://evil.example\@registry.npmjs.org/)", ""},
      {R"(HTTPS://Evil.Example\x@registry.npmjs.org/)", ""},
      {R"(https://u:p@evil.example\@registry.npmjs.org/)", ""},
      {R"(https://evil.example:8080\@registry.npmjs.org/)", ""},
      {R"(https://registry.npmjs.org\u002eevil.example/a.tgz)", ""},
      {R"(https://registry.npmjs.org\x2eevil.example/a.tgz)", ""},
      {R"(https://\evil.example/)", ""},
      {R"(https:\\evil.example/)", ""},
      {R"(https:/\evil.example/)", ""},
      {"https:evil.example/a.tgz", ""},
      {"https:///evil.example/a.tgz", ""},
      // The user part ends at the last "@" before the path, query or fragment.
      {"https://registry.npmjs.org@evil.example/", "evil.example"},
      {"https://a@b@evil.example/x@registry.npmjs.org", "evil.example"},
      {"https://evil.example?@registry.npmjs.org/", "evil.example"},
      {"https://evil.example#@registry.npmjs.org/", "evil.example"},
      {"https://@registry.npmjs.org/a", "registry.npmjs.org"},
      {"https://user@/a", ""},
      // Characters that one parser drops or maps and another keeps.
      {"https://registry.npmjs.org\t.evil.example/", ""},
      {"https://evil.example\n@registry.npmjs.org/", ""},
      {std::string("https://evil.example\0@registry.npmjs.org/", 41), ""},
      {"https://registry.npmjs.org\x7f/", ""},
      {"https://registry.npmjs.org /a", ""},
      {"https://reg istry.npmjs.org/", ""},
      {"https://registry%2Enpmjs%2Eorg/", ""},
      {"https://registry.npmjs.org%/", ""},
      {"https://registry.npmjs.org%zz/", ""},
      {"https://registry\xef\xbc\x8enpmjs.org/", ""},
      {"https://[::1%25eth0]/", ""},
      {"https://[registry.npmjs.org]/", ""},
      {"https://registry.npmjs.org:99999/", ""},
      {"https://registry.npmjs.org:-1/", ""},
      {"https://0x7f.1/", ""},
      {"https://registry.npmjs.org.1/", ""},
      {"https://:443/", ""},
      // Ordinary addresses.
      {"https://registry.npmjs.org/a/-/a-1.0.0.tgz", "registry.npmjs.org"},
      {"https://REGISTRY.NPMJS.ORG/a", "registry.npmjs.org"},
      {"https://registry.npmjs.org:443/a", "registry.npmjs.org"},
      {"https://registry.npmjs.org:/a", "registry.npmjs.org"},
      {"https://token:x-oauth@npm.corp.example:8443/a", "npm.corp.example"},
      {"https://npm.corp.example/a\\b", "npm.corp.example"},
      {"https://npm.corp.example/@scope/a/-/a-1.tgz", "npm.corp.example"},
      {"https://npm.corp.example?x=1", "npm.corp.example"},
      {"http://[2001:DB8::1]:8080/a", "2001:db8::1"},
      {"http://[::ffff:10.0.0.1]/a", "::ffff:10.0.0.1"},
      {"http://10.0.0.1:4873/", "10.0.0.1"},
      {"https://xn--nxasmq6b.example/", "xn--nxasmq6b.example"},
      {"https://npm_mirror.corp.example/", "npm_mirror.corp.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlHost(c.in), c.host) << c.in;
}

TEST(TextHelpers, SplitNameVersion) {
  std::string n, v;
  ASSERT_TRUE(splitNameVersion("@scope/pkg@1.2.3", n, v));
  EXPECT_EQ(n, "@scope/pkg");
  EXPECT_EQ(v, "1.2.3");
  ASSERT_TRUE(splitNameVersion("a@b@2", n, v));
  EXPECT_EQ(n, "a@b");
  EXPECT_EQ(v, "2");
  EXPECT_FALSE(splitNameVersion("@scope/pkg", n, v));
  EXPECT_FALSE(splitNameVersion("pkg@", n, v));
  EXPECT_FALSE(splitNameVersion("pkg", n, v));
}

TEST(TextHelpers, QuotesValuesAndLines) {
  EXPECT_EQ(unquote("  \"a b\"  "), "a b");
  EXPECT_EQ(unquote("'x'"), "x");
  EXPECT_EQ(unquote("\"x'"), "\"x'");
  EXPECT_EQ(unquote("\""), "\"");
  EXPECT_EQ(unquote("\"\"\"\""), "\"\"");
  EXPECT_EQ(unquote("\"a\\\"\""), "a\\\"");
  EXPECT_EQ(yamlValue(" 'word' # comment"), "word");
  EXPECT_EQ(yamlValue(" word # comment"), "word");
  EXPECT_EQ(yamlValue(" \"a # b\" # c"), "a # b");
  EXPECT_EQ(yamlValue(" \"open"), "\"open");
  EXPECT_EQ(yamlValue("a#b"), "a#b");
  EXPECT_EQ(dropPartialLine("one\ntwo"), "one\n");
  EXPECT_EQ(dropPartialLine("one\ntwo\n"), "one\ntwo\n");
  EXPECT_EQ(dropPartialLine("no newline"), "");
  EXPECT_EQ(dropPartialLine(""), "");
  std::map<std::string, int> m{{"b", 1}, {"B", 2}, {"a", 3}};
  EXPECT_EQ(sortedKeys(m), (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace qv::deps
