/*
 * Checks the npm lockfile reader from end to end and its path lookup and alias helpers on their
 * own. Most tests write or copy a lockfile into a TestFacts folder, run ParseFile on it, and
 * compare name, version, Direct, Dev, Via and Source of the resulting packages. Fixtures cover the
 * three lockfile layouts, while inline JSON isolates single rules such as nesting, links, aliases,
 * limits and decode errors. Several checks index into Packages directly and so depend on the list
 * being sorted by name and then version.
 */
#include "deps/npm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deps/readers.h"
#include "deps/test_env.h"

namespace qv::deps {
namespace {

// Returns a pointer into lf.Packages, so the lockfile must outlive it and must not be changed
// meanwhile. Null means that no package has both this name and this version; callers that
// dereference the result at once rely on the package being there.
const Package* findPkg(const Lockfile& lf, std::string_view name, std::string_view version) {
  for (const auto& p : lf.Packages) {
    if (p.Name == name && p.Version == version) return &p;
  }
  return nullptr;
}

// Every call writes the same proj/package-lock.json, so a second call within one test replaces the
// first text. Files written beside it beforehand, such as an .npmrc, stay in place and take part
// in the parse. If ParseFile yields nothing, the failure is recorded and an empty Lockfile keeps
// the test running.
Lockfile parseText(const TestFacts& tf, const std::string& json) {
  auto path = tf.Write("proj/package-lock.json", json);
  auto lf = ParseFile(path);
  EXPECT_TRUE(lf);
  return lf ? *lf : Lockfile{};
}

// The lockfile an npm install of the fixture project wrote, in each lockfile layout.
TEST(NpmLock, RealLockfiles) {
  // Both layouts must give identical results, so one set of expectations runs over each. A fresh
  // TestFacts per round keeps the copies apart.
  for (const char* fixture : {"npm/package-lock.v3.json", "npm/package-lock.v2.json"}) {
    TestFacts tf;
    auto lf = *ParseFile(tf.CopyFixture(fixture, "package-lock.json"));
    ASSERT_FALSE(lf.Err) << fixture << ": " << lf.Err->Text();
    EXPECT_EQ(lf.Ecosystem, "npm");
    EXPECT_EQ(lf.Packages.size(), 26u) << fixture;
    // Strictly ascending by name, then version, which also proves that no name and version pair
    // appears twice. Starting at 1 keeps i - 1 in range.
    for (std::size_t i = 1; i < lf.Packages.size(); ++i) {
      const auto& a = lf.Packages[i - 1];
      const auto& b = lf.Packages[i];
      EXPECT_TRUE(a.Name < b.Name || (a.Name == b.Name && a.Version < b.Version));
    }
    auto frame = findPkg(lf, "@babel/code-frame", "7.24.7");
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->Direct);
    EXPECT_EQ(frame->Source, Source::Public);
    EXPECT_EQ(frame->Via, "");
    // An indirect package carries in Via the direct dependency that leads to it, not its immediate
    // parent. That is why chalk 2.4.2, one step further down, also names @babel/code-frame rather
    // than @babel/highlight.
    auto highlight = findPkg(lf, "@babel/highlight", "7.25.9");
    ASSERT_TRUE(highlight);
    EXPECT_FALSE(highlight->Direct);
    EXPECT_EQ(highlight->Via, "@babel/code-frame");
    // chalk 2 sits below @babel/highlight; chalk 4 is declared.
    EXPECT_EQ(findPkg(lf, "chalk", "2.4.2")->Via, "@babel/code-frame");
    EXPECT_TRUE(findPkg(lf, "chalk", "4.1.2")->Direct);
    EXPECT_EQ(findPkg(lf, "supports-color", "7.2.0")->Via, "chalk");
    auto semver = findPkg(lf, "semver", "7.6.2");
    // Development dependencies of the root count as declared too, so Dev and Direct can both be
    // set.
    EXPECT_TRUE(semver->Dev && semver->Direct);
    // The alias slot my-alias holds left-pad.
    auto alias = findPkg(lf, "left-pad", "1.3.0");
    ASSERT_TRUE(alias);
    EXPECT_TRUE(alias->Direct);
    // The folder name of an alias must not surface as a package of its own.
    EXPECT_FALSE(findPkg(lf, "my-alias", "1.3.0"));
    // Tarball address on the public registry.
    EXPECT_EQ(findPkg(lf, "is-number", "7.0.0")->Source, Source::Public);
    auto corp = findPkg(lf, "@corp/internal", "2.0.0");
    EXPECT_EQ(corp->Source, Source::Private);
    EXPECT_EQ(corp->Registry, "npm.corp.example.com");
    EXPECT_EQ(findPkg(lf, "ms", "2.1.2")->Via, "@corp/internal");
    auto git = findPkg(lf, "gitdep", "1.0.0");
    // An address that is not plain http or https says nothing about a registry, so the source
    // stays Unknown. Being declared is a separate matter, and Direct is still set.
    EXPECT_EQ(git->Source, Source::Unknown);
    EXPECT_TRUE(git->Direct);
    // The file: dependency is a link to a workspace folder; its own ms is read.
    EXPECT_FALSE(findPkg(lf, "local-pkg", "1.0.0"));
    EXPECT_EQ(findPkg(lf, "ms", "2.1.3")->Source, Source::Public);
  }
}

TEST(NpmLock, RealVersionOneLockfile) {
  TestFacts tf;
  // The copy gets the other accepted file name, so this also checks that npm-shrinkwrap.json
  // reaches the npm reader.
  auto lf = *ParseFile(tf.CopyFixture("npm/package-lock.v1.json", "npm-shrinkwrap.json"));
  ASSERT_FALSE(lf.Err);
  auto alias = findPkg(lf, "left-pad", "1.3.0");
  ASSERT_TRUE(alias);
  EXPECT_TRUE(alias->Direct);
  EXPECT_EQ(alias->Source, Source::Public);
  // Required by @babel/highlight, so not declared even though it is at the top.
  auto highlight = findPkg(lf, "@babel/highlight", "7.25.9");
  EXPECT_FALSE(highlight->Direct);
  EXPECT_EQ(highlight->Via, "@babel/code-frame");
  EXPECT_EQ(findPkg(lf, "@corp/internal", "2.0.0")->Registry, "npm.corp.example.com");
  // A git dependency's version is its address: nothing tells where it comes from.
  for (const auto& p : lf.Packages) {
    // These two are looked up by name alone, because in this layout their version field holds an
    // address or a file: text instead of a number.
    if (p.Name == "gitdep" || p.Name == "local-pkg") {
      EXPECT_EQ(p.Source, Source::Unknown);
    }
  }
  EXPECT_TRUE(findPkg(lf, "semver", "7.6.2")->Dev);
}

std::vector<std::string> viaOf(const Lockfile& lf) {
  std::vector<std::string> out;
  for (const auto& p : lf.Packages) {
    out.push_back(p.Name + "@" + p.Version + (p.Via.empty() ? "" : " < " + p.Via));
  }
  return out;
}

// The Via of every package of the real lockfiles, as the walk per direct dependency
// worked it out.
TEST(NpmLock, ViaOfRealLockfiles) {
  // Expected for both layouts that have a "packages" map. A line without "<" has an empty Via,
  // which here is the case for the packages the root declares.
  const std::vector<std::string> layered = {
      "@babel/code-frame@7.24.7",
      "@babel/helper-validator-identifier@7.29.20 < @babel/code-frame",
      "@babel/highlight@7.25.9 < @babel/code-frame",
      "@corp/internal@2.0.0",
      "ansi-styles@3.2.1 < @babel/code-frame",
      "ansi-styles@4.3.0 < chalk",
      "chalk@2.4.2 < @babel/code-frame",
      "chalk@4.1.2",
      "color-convert@1.9.3 < @babel/code-frame",
      "color-convert@2.0.1 < chalk",
      "color-name@1.1.3 < @babel/code-frame",
      "color-name@1.1.4 < chalk",
      "debug@4.3.4",
      "escape-string-regexp@1.0.5 < @babel/code-frame",
      "gitdep@1.0.0",
      "has-flag@3.0.0 < @babel/code-frame",
      "has-flag@4.0.0 < chalk",
      "is-number@7.0.0",
      "js-tokens@4.0.0 < @babel/code-frame",
      "left-pad@1.3.0",
      "ms@2.1.2 < @corp/internal",
      "ms@2.1.3",
      "picocolors@1.1.1 < @babel/code-frame",
      "semver@7.6.2",
      "supports-color@5.5.0 < @babel/code-frame",
      "supports-color@7.2.0 < chalk",
  };
  const std::vector<std::string> tree = {
      "@babel/code-frame@7.24.7",
      "@babel/helper-validator-identifier@7.29.20 < @babel/code-frame",
      "@babel/highlight@7.25.9 < @babel/code-frame",
      "@corp/internal@2.0.0",
      "ansi-styles@3.2.1 < @babel/code-frame",
      "ansi-styles@4.3.0",
      "chalk@2.4.2 < @babel/code-frame",
      "chalk@4.1.2",
      "color-convert@1.9.3 < @babel/code-frame",
      "color-convert@2.0.1",
      "color-name@1.1.3 < @babel/code-frame",
      "color-name@1.1.4",
      "debug@4.3.4",
      "escape-string-regexp@1.0.5 < @babel/code-frame",
      "gitdep@git+ssh://git@github.com/example/gitdep.git#0123456789abcdef0123456789abcdef01234567",
      "has-flag@3.0.0 < @babel/code-frame",
      "has-flag@4.0.0",
      "is-number@https://registry.npmjs.org/is-number/-/is-number-7.0.0.tgz",
      "js-tokens@4.0.0 < @babel/code-frame",
      "left-pad@1.3.0",
      "local-pkg@file:local-pkg",
      "ms@2.1.2 < @corp/internal",
      "ms@2.1.3 < local-pkg",
      "picocolors@1.1.1 < @babel/code-frame",
      "semver@7.6.2",
      "supports-color@5.5.0 < @babel/code-frame",
      "supports-color@7.2.0",
  };
  // Pointers let the two newer layouts share one list. Both lists live until the end of the test,
  // so the pointers stay valid through the loop.
  const std::pair<const char*, const std::vector<std::string>*> cases[] = {
      {"npm/package-lock.v1.json", &tree},
      {"npm/package-lock.v2.json", &layered},
      {"npm/package-lock.v3.json", &layered},
  };
  for (const auto& [fixture, want] : cases) {
    TestFacts tf;
    auto lf = *ParseFile(tf.CopyFixture(fixture, "package-lock.json"));
    ASSERT_FALSE(lf.Err) << fixture;
    EXPECT_EQ(viaOf(lf), *want) << fixture;
  }
}

// Many direct dependencies that share one large subtree, which leads back to all but
// the last of them: each package of the subtree goes to the first direct dependency in
// path order, and one nested copy below the last direct dependency goes to that one.
TEST(NpmLock, ViaWithManyDirectDependenciesSharingASubtree) {
  // Walking the whole subtree again from each direct dependency would visit about 1000 times 2000
  // nodes, so these sizes make such a walk costly as well as checking its answer.
  constexpr int kDirect = 1000, kShared = 1000;
  std::string json = R"({"packages":{"":{"dependencies":{)";
  // The zero padding makes text order equal number order, d0002 before d0010, so "first in path
  // order" is d0000.
  for (int i = 0; i < kDirect; ++i) json += fmt::format(R"({}"d{:04}":"1")", i ? "," : "", i);
  json += "}}";
  for (int i = 0; i < kDirect; ++i) {
    // Each direct dependency requires hub. Only d0999 also requires own, whose sole copy is nested
    // below it.
    json +=
        fmt::format(R"(,"node_modules/d{:04}":{{"version":"1.0.0","dependencies":{{"hub":"1")", i);
    if (i == kDirect - 1) json += R"(,"own":"1")";
    json += "}}";
  }
  json += R"(,"node_modules/hub":{"version":"1.0.0","dependencies":{)";
  for (int i = 0; i < kShared; ++i) json += fmt::format(R"({}"s{:04}":"1")", i ? "," : "", i);
  // The bound stops one short, so hub leads back to d0000 through d0998 but not to d0999.
  for (int i = 0; i + 1 < kDirect; ++i) json += fmt::format(R"(,"d{:04}":"1")", i);
  json += "}}";
  // The shared packages also form a chain, s0000 requiring s0001 and so on to s0999, which
  // requires nothing. A walk therefore meets each of them both straight from hub and through its
  // predecessor.
  for (int i = 0; i < kShared; ++i) {
    json += fmt::format(R"(,"node_modules/s{:04}":{{"version":"1.0.0")", i);
    if (i + 1 < kShared) json += fmt::format(R"(,"dependencies":{{"s{:04}":"1"}})", i + 1);
    json += "}";
  }
  // The six closing braces at the end are format escapes for three: they end the entry for own,
  // the packages map and the document.
  json += fmt::format(R"(,"node_modules/d{:04}/node_modules/own":{{"version":"1.0.0"}}}}}})",
                      kDirect - 1);
  TestFacts tf;
  auto lf = parseText(tf, json);
  ASSERT_FALSE(lf.Err) << lf.Err->Text();
  // 1000 direct, 1000 shared, hub and own make 2002.
  ASSERT_EQ(lf.Packages.size(), static_cast<std::size_t>(kDirect + kShared + 2));
  for (const auto& p : lf.Packages) {
    // Being reachable through hub must not give a declared package a Via.
    if (p.Name.starts_with("d")) {
      EXPECT_TRUE(p.Direct && p.Via.empty()) << p.Name;
    } else if (p.Name == "own") {
      EXPECT_EQ(p.Via, fmt::format("d{:04}", kDirect - 1));
    } else {
      EXPECT_EQ(p.Via, "d0000") << p.Name;
    }
  }
}

TEST(NpmLock, DirectDevAndVia) {
  TestFacts tf;
  // The root declares a, b2, c and my-alias, plus b for development. The remaining entries each
  // try one rule: nested and duplicate copies, a link, a workspace folder outside node_modules,
  // and an entry with no version.
  auto lf = parseText(tf, R"({"lockfileVersion":3,"packages":{
    "":{"dependencies":{"a":"1","b2":"1","c":"1","my-alias":"npm:t@1"},"devDependencies":{"b":"1"}},
    "node_modules/a":{"version":"1.0.0","resolved":"https://registry.npmjs.org/a/-/a-1.0.0.tgz",
                      "dependencies":{"c":"1","d":"1"}},
    "node_modules/b":{"version":"1.0.0","dev":true,"dependencies":{"d":"1"},
                      "devDependencies":{"z":"1"},"peerDependencies":{"y":"1"}},
    "node_modules/b2":{"version":"1.0.0","optionalDependencies":{"e":"1"}},
    "node_modules/d":{"version":"1.0.0","dev":true},
    "node_modules/e":{"version":"1.0.0"},
    "node_modules/y":{"version":"1.0.0"},
    "node_modules/z":{"version":"1.0.0"},
    "node_modules/a/node_modules/c":{"version":"2.0.0","dev":true},
    "node_modules/c":{"version":"2.0.0"},
    "node_modules/my-alias":{"name":"t","version":"1.0.0"},
    "node_modules/ws":{"version":"1.0.0","link":true},
    "packages/ws":{"version":"1.0.0"},
    "node_modules/noversion":{}
  }})");
  ASSERT_FALSE(lf.Err);
  // Returns a copy, or an empty Package when the lookup fails, so a missing package shows up as
  // failed checks rather than a null dereference.
  auto get = [&](const char* n, const char* v) {
    auto p = findPkg(lf, n, v);
    EXPECT_TRUE(p) << n;
    return p ? *p : Package{};
  };
  EXPECT_TRUE(get("a", "1.0.0").Direct);
  EXPECT_EQ(get("a", "1.0.0").Source, Source::Public);
  EXPECT_TRUE(get("b", "1.0.0").Direct);
  EXPECT_TRUE(get("b", "1.0.0").Dev);
  // d is reached from a and from b: a's path sorts first.
  EXPECT_EQ(get("d", "1.0.0").Via, "a");
  // Dev comes from the entry's own flag. It is not worked out from who requires the package, as a
  // is no development package and requires d as well.
  EXPECT_TRUE(get("d", "1.0.0").Dev);
  // Optional dependencies are followed like ordinary ones.
  EXPECT_EQ(get("e", "1.0.0").Via, "b2");
  // Development and peer dependencies of a package are not followed.
  EXPECT_EQ(get("y", "1.0.0").Via, "");
  EXPECT_EQ(get("z", "1.0.0").Via, "");
  // c 2.0.0 installed twice, one copy development only and nested: one package, not
  // development, direct through the top copy.
  auto c = get("c", "2.0.0");
  EXPECT_FALSE(c.Dev);
  EXPECT_TRUE(c.Direct);
  EXPECT_EQ(c.Via, "");
  // The root names the folder my-alias, not t, so declared names are matched against the folder
  // and the result is reported under the package behind it.
  EXPECT_TRUE(get("t", "1.0.0").Direct);
  EXPECT_FALSE(findPkg(lf, "ws", "1.0.0"));
  EXPECT_FALSE(findPkg(lf, "noversion", ""));
  // The nine are a, b, b2, c, d, e, t, y and z. Two copies of c merge into one, and ws and
  // noversion add nothing.
  EXPECT_EQ(lf.Packages.size(), 9u);
  // Without a resolved address there is no evidence of a public origin, so the source is left
  // Unknown.
  EXPECT_EQ(get("b", "1.0.0").Source, Source::Unknown);
}

TEST(NpmLock, NestedCopyIsNeverDirect) {
  TestFacts tf;
  // The root declares c, yet the only copy sits below a. Direct needs a copy at the top level, so
  // c is attributed to a instead.
  auto lf = parseText(tf, R"({"packages":{"":{"dependencies":{"a":"1","c":"1"}},
    "node_modules/a":{"version":"1.0.0","dependencies":{"c":"1"}},
    "node_modules/a/node_modules/c":{"version":"3.0.0"}}})");
  ASSERT_EQ(lf.Packages.size(), 2u);
  EXPECT_EQ(lf.Packages[1].Name, "c");
  EXPECT_FALSE(lf.Packages[1].Direct);
  EXPECT_EQ(lf.Packages[1].Via, "a");
}

// Required names resolve from folders that are no install path (a workspace), through
// nested copies, and by a name that itself holds "node_modules/", as npmResolve would.
TEST(NpmLock, RequiredNamesResolveLikeTheModuleLookUp) {
  TestFacts tf;
  // From the root, a leads to the nested b 2.0.0 and on to y 5.0.0, while w leads to the top c
  // 3.0.0 and on to d 6.0.0. The copies below packages/w resolve among themselves first, so c
  // 1.0.0 would get d 4.0.0, but nothing declared reaches that folder.
  auto lf = parseText(tf, R"({"packages":{"":{"dependencies":{"a":"1","w":"1"}},
    "node_modules/a":{"version":"1.0.0","dependencies":{"b":"1"}},
    "node_modules/a/node_modules/b":{"version":"2.0.0","dependencies":{"x/node_modules/y":"1"}},
    "node_modules/a/node_modules/b/node_modules/x/node_modules/y":{"version":"5.0.0"},
    "node_modules/b":{"version":"1.0.0"},
    "node_modules/w":{"version":"1.0.0","dependencies":{"c":"1"}},
    "packages/w/node_modules/c":{"version":"1.0.0","dependencies":{"b":"1","d":"1"}},
    "packages/w/node_modules/d":{"version":"4.0.0"},
    "node_modules/c":{"version":"3.0.0","dependencies":{"d":"1"}},
    "node_modules/d":{"version":"6.0.0"}}})");
  ASSERT_FALSE(lf.Err);
  // "missing" keeps an absent package apart from one that is present with an empty Via, which the
  // last three checks depend on.
  auto via = [&](const std::string& name, const std::string& version) {
    const Package* p = findPkg(lf, name, version);
    return p == nullptr ? std::string("missing") : p->Via;
  };
  EXPECT_EQ(via("b", "2.0.0"), "a");
  // The package name is what follows the last "node_modules/" of the install path, so the required
  // name "x/node_modules/y" finds the entry but the package is called y.
  EXPECT_EQ(via("x/node_modules/y", "5.0.0"), "missing");
  EXPECT_EQ(via("y", "5.0.0"), "a");
  EXPECT_EQ(via("c", "3.0.0"), "w");
  EXPECT_EQ(via("d", "6.0.0"), "w");
  // Only a workspace package reaches these: no direct dependency leads to them.
  EXPECT_EQ(via("c", "1.0.0"), "");
  EXPECT_EQ(via("d", "4.0.0"), "");
  EXPECT_EQ(via("b", "1.0.0"), "");
}

TEST(NpmLock, EmptyPackagesFallsBackToTree) {
  TestFacts tf;
  // An empty "packages" map counts as absent and the "dependencies" tree is read. The entry nov
  // has no version, so it is left out together with x below it, which leaves four packages.
  auto lf = parseText(tf, R"({"lockfileVersion":1,"packages":{},"dependencies":{
    "a":{"version":"1.0.0","resolved":"https://npm.corp.example/a.tgz","requires":{"b":"1"},
         "dependencies":{"b":{"version":"2.0.0","dev":true}}},
    "b":{"version":"1.0.0"},
    "al":{"version":"npm:@s/target@3.0.0"},
    "nov":{"dependencies":{"x":{"version":"1.0.0"}}}}})");
  ASSERT_FALSE(lf.Err);
  ASSERT_EQ(lf.Packages.size(), 4u);
  EXPECT_EQ(lf.Packages[0].Name, "@s/target");
  EXPECT_EQ(lf.Packages[0].Version, "3.0.0");
  // No package requires the folder name al, so the entry counts as declared although it is
  // reported as @s/target.
  EXPECT_TRUE(lf.Packages[0].Direct);
  EXPECT_EQ(lf.Packages[1].Name, "a");
  EXPECT_TRUE(lf.Packages[1].Direct);
  EXPECT_EQ(lf.Packages[1].Source, Source::Private);
  EXPECT_EQ(lf.Packages[1].Registry, "npm.corp.example");
  // Top-level b is required by a, so it is not declared.
  EXPECT_EQ(lf.Packages[2].Version, "1.0.0");
  // The rule goes by name: a's requirement resolves to its nested 2.0.0, yet that is enough to
  // keep the top-level 1.0.0 from counting as declared.
  EXPECT_FALSE(lf.Packages[2].Direct);
  EXPECT_EQ(lf.Packages[3].Version, "2.0.0");
  EXPECT_EQ(lf.Packages[3].Via, "a");
  EXPECT_TRUE(lf.Packages[3].Dev);
}

TEST(NpmLock, InstallPathsLongerThanAnyRealPathAreRefused) {
  TestFacts tf;
  // Builds depth levels of packages that all have the same name. Each level opens two objects, so
  // the JSON nesting is twice the depth plus two: 402 for 200 levels, still below the nesting
  // limit of 512.
  auto nested = [](int depth, const std::string& name) {
    std::string json = R"({"dependencies":)";
    for (int i = 0; i < depth; ++i)
      json += R"({")" + name + R"(":{"version":"1.0.0","dependencies":)";
    json += "{}";
    for (int i = 0; i < depth; ++i) json += "}}";
    return json + "}";
  };
  auto ok = parseText(tf, nested(200, "a"));  // 3000 bytes of path
  ASSERT_FALSE(ok.Err);
  // All 200 copies share one name and version and merge into a single package, direct because of
  // the top copy.
  ASSERT_EQ(ok.Packages.size(), 1u);
  EXPECT_TRUE(ok.Packages[0].Direct);
  // Each folder adds 113 bytes and each further one a slash, so 40 levels make 113 + 39 * 114 =
  // 4559 bytes. The JSON is only 82 levels deep, so the path limit is what refuses it.
  auto longNames = parseText(tf, nested(40, std::string(100, 'a')));
  ASSERT_TRUE(longNames.Err);
  EXPECT_EQ(longNames.Err->Text(), "install path longer than 4096 bytes");
  EXPECT_TRUE(longNames.Packages.empty());
  // This breaks both limits, and the nesting error is the one reported.
  auto deep = parseText(tf, nested(5000, "a"));
  ASSERT_TRUE(deep.Err);
  EXPECT_EQ(deep.Err->Text(), "nested too deeply");

  // 14 + 299 * 15 = 4499 bytes in a single key, which shows that the flat map is held to the same
  // path limit as the tree.
  std::string key;
  for (int i = 0; i < 300; ++i) key += i == 0 ? "node_modules/a" : "/node_modules/a";
  auto flat = parseText(tf, R"({"packages":{")" + key + R"(":{"version":"1.0.0"}}})");
  ASSERT_TRUE(flat.Err);
  EXPECT_EQ(flat.Err->Text(), "install path longer than 4096 bytes");
}

// Nesting deeper than 512 levels is refused before anything walks it; up to 512 reads.
TEST(NpmLock, DeepNestingIsAnError) {
  auto brackets = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The outer object counts as a level, so 512 brackets inside it make 513 and fail, while 511
  // make 512 and pass. The deep values sit under members named x, which are no package data, so
  // nesting counts in them as well.
  struct Case {
    std::string name, json, err;
  } cases[] = {
      {"member then sibling", R"({"x":)" + brackets(300000) + R"(,"y":1})", "nested too deeply"},
      {"in an entry",
       R"({"packages":{"node_modules/a":{"version":"1","x":)" + brackets(300000) + "}}}",
       "nested too deeply"},
      {"513 levels", R"({"x":)" + brackets(512) + "}", "nested too deeply"},
      {"512 levels", R"({"x":)" + brackets(511) + "}", ""},
  };
  TestFacts tf;
  for (const auto& c : cases) {
    auto lf = parseText(tf, c.json);
    EXPECT_EQ(lf.Err ? lf.Err->Text() : "", c.err) << c.name;
    EXPECT_TRUE(lf.Packages.empty()) << c.name;
  }
}

TEST(NpmLock, DecodeErrorsAndEmptyResults) {
  TestFacts tf;
  constexpr const char* kAny = "*";  // the decoder's own message
  // The table mixes three outcomes: malformed text, including trailing characters and a byte that
  // is not valid UTF-8; a well-formed value of the wrong type, reported with its place; and input
  // that is simply empty. Null counts as absent, for a version and for the whole document. The
  // root entry's numeric version causes no error.
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {"{", kAny},
      {"", kAny},
      {R"({"packages":{"node_modules/a":{"version":"1.0.0"}}} x)", kAny},
      {"{\"packages\":{\"node_modules/a\":{\"version\":\"1\xff\"}}}", kAny},
      {"[1]", "cannot decode array into lockfile of type object"},
      {R"({"packages":{"node_modules/a":{"version":1}}})",
       "cannot decode number into packages[node_modules/a].version of type string"},
      {R"({"packages":{"node_modules/a":{"version":"1","dev":"yes"}}})",
       "cannot decode string into packages[node_modules/a].dev of type bool"},
      {R"({"packages":{"node_modules/a":true}})",
       "cannot decode boolean into packages[node_modules/a] of type object"},
      {R"({"packages":[]})", "cannot decode array into lockfile.packages of type object"},
      {R"({"dependencies":{"a":{"version":"1","requires":["b"]}}})",
       "cannot decode array into node_modules/a.requires of type object"},
      {R"({"packages":{"":{"version":5,"dependencies":{}}}})", ""},
      {"{}", ""},
      {"null", ""},
      {R"({"packages":{"node_modules/a":{"version":null}}})", ""},
  };
  for (const auto& c : cases) {
    auto lf = parseText(tf, c.json);
    EXPECT_TRUE(lf.Packages.empty()) << c.json;
    if (c.err == kAny) {
      // Only the presence of a message is checked, so the decoder's wording is free to change.
      EXPECT_TRUE(lf.Err && !lf.Err->Text().empty()) << c.json;
    } else {
      EXPECT_EQ(lf.Err ? lf.Err->Text() : "", c.err) << c.json;
    }
  }
}

TEST(NpmLock, LoginHidesScopedPublicPackages) {
  TestFacts tf;
  // The token line belongs to the public registry and lies in the lockfile's own folder. With a
  // login, a scoped package may be a private one on that registry, so @s/a loses its Public mark
  // while the unscoped b keeps it.
  tf.Write("proj/.npmrc", "//registry.npmjs.org/:_authToken=abc\n");
  auto lf = parseText(tf, R"({"packages":{"":{"dependencies":{"@s/a":"1","b":"1"}},
    "node_modules/@s/a":{"version":"1.0.0","resolved":"https://registry.npmjs.org/@s/a/-/a-1.0.0.tgz"},
    "node_modules/b":{"version":"1.0.0","resolved":"https://registry.npmjs.org/b/-/b-1.0.0.tgz"}}})");
  ASSERT_EQ(lf.Packages.size(), 2u);
  EXPECT_EQ(lf.Packages[0].Source, Source::Unknown);
  EXPECT_EQ(lf.Packages[1].Source, Source::Public);
}

TEST(NpmResolve, NodeModuleLookup) {
  npmNodes nodes;
  // Only the keys matter to the lookup, so the nodes stay empty.
  nodes["node_modules/a"] = {};
  nodes["node_modules/a/node_modules/b"] = {};
  nodes["node_modules/c"] = {};
  nodes["node_modules/a/node_modules/b/node_modules/c"] = {};
  EXPECT_EQ(npmResolve(nodes, "node_modules/a", "b"), "node_modules/a/node_modules/b");
  EXPECT_EQ(npmResolve(nodes, "node_modules/a/node_modules/b", "c"),
            "node_modules/a/node_modules/b/node_modules/c");
  // The lookup starts below the requiring package and moves outwards: there is no c under
  // node_modules/a, so the top-level one is found.
  EXPECT_EQ(npmResolve(nodes, "node_modules/a", "c"), "node_modules/c");
  EXPECT_EQ(npmResolve(nodes, "node_modules/a/node_modules/b", "a"), "node_modules/a");
  EXPECT_EQ(npmResolve(nodes, "node_modules/a", "missing"), "");
  std::string_view name, version;
  EXPECT_TRUE(npmAlias("npm:@s/t@1.2.3", name, version));
  EXPECT_EQ(name, "@s/t");
  EXPECT_EQ(version, "1.2.3");
  EXPECT_FALSE(npmAlias("npm:@s/t", name, version));
  EXPECT_FALSE(npmAlias("1.2.3", name, version));
}

}  // namespace
}  // namespace qv::deps
