#include "deps/bun.h"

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

TEST(BunLock, RealLockfile) {
  TestFacts tf;
  auto path = tf.CopyFixture("bun/bun.lock.inert", "bun.lock");
  auto lf = *ParseFile(path);
  ASSERT_FALSE(lf.Err) << lf.Err->Text();
  EXPECT_EQ(lf.Packages.size(), 25u);
  for (std::size_t i = 1; i < lf.Packages.size(); ++i) {
    EXPECT_LE(lf.Packages[i - 1].Name, lf.Packages[i].Name);
  }
  auto frame = findPkg(lf, "@babel/code-frame", "7.24.7");
  EXPECT_TRUE(frame->Direct);
  EXPECT_FALSE(frame->Dev);
  EXPECT_EQ(frame->Source, Source::Public);
  EXPECT_FALSE(findPkg(lf, "chalk", "2.4.2")->Direct);  // nested key
  auto semver = findPkg(lf, "semver", "7.6.2");
  EXPECT_TRUE(semver->Direct && semver->Dev);
  // The alias key my-alias is declared; the package behind it is left-pad.
  EXPECT_TRUE(findPkg(lf, "left-pad", "1.3.0")->Direct);
  auto tool = findPkg(lf, "@corp/tool", "1.0.0");
  EXPECT_EQ(tool->Source, Source::Private);
  EXPECT_EQ(tool->Registry, "npm.corp.example.com");
  // No settings: the configured default registry is the public one.
  EXPECT_EQ(findPkg(lf, "@corp/internal", "2.0.0")->Source, Source::Public);
  for (const auto& p : lf.Packages) {
    EXPECT_NE(p.Name, "gitdep");
    EXPECT_NE(p.Name, "local-pkg");
    EXPECT_NE(p.Name, "is-number");
  }

  tf.Write("proj/.npmrc", "@corp:registry=https://npm.corp.example.com/\n");
  lf = *ParseFile(path);
  EXPECT_EQ(findPkg(lf, "@corp/internal", "2.0.0")->Source, Source::Private);
}

TEST(BunLock, DecodeErrorsAndSafetyRules) {
  TestFacts tf;
  auto path = tf.Write("proj/bun.lock", "{\"packages\": {\"a\": [\"a@1.0.0\",], }");
  auto lf = *ParseFile(path);
  ASSERT_TRUE(lf.Err);
  EXPECT_TRUE(lf.Packages.empty());
  tf.Write("proj/bun.lock", "{\"packages\": {\"a\": \"a@1.0.0\"}}");
  EXPECT_TRUE(ParseFile(path)->Err);
  tf.Write("proj/bun.lock", "{\"workspaces\": {\"\": {\"dependencies\": []}}}");
  EXPECT_TRUE(ParseFile(path)->Err);

  tf.Write(
      "proj/bun.lock",
      "{\"workspaces\": {\"\": {\"dependencies\": {\"@s/a\": \"1\"}},\n"
      " \"w\": {\"optionalDependencies\": {\"b\": \"1\"}, \"devDependencies\": {\"b\": \"1\"}}},\n"
      " \"packages\": {\n"
      "  \"@s/a\": [\"@s/a@1.0.0\", \"\", {}, \"sha\"],\n"
      "  \"b\": [\"b@2.0.0\", \"https://registry.npmjs.org/b/-/b-2.0.0.tgz\"],\n"
      "  \"c\": [\"c@workspace:packages/c\"],\n"
      "  \"d\": [],\n"
      "  \"e\": [42],\n"
      "  \"f\": [\"f@1.0.0\", 7],\n"
      " },\n}\n");
  tf.Write("proj/.npmrc", "_authToken=x\n");
  lf = *ParseFile(path);
  ASSERT_FALSE(lf.Err) << lf.Err->Text();
  ASSERT_EQ(lf.Packages.size(), 3u);
  EXPECT_EQ(lf.Packages[0].Name, "@s/a");
  EXPECT_EQ(lf.Packages[0].Source, Source::Unknown);  // logged in: scoped packages hidden
  EXPECT_TRUE(lf.Packages[0].Direct);
  EXPECT_EQ(lf.Packages[1].Name, "b");
  EXPECT_EQ(lf.Packages[1].Source, Source::Public);
  EXPECT_TRUE(lf.Packages[1].Direct);
  EXPECT_FALSE(lf.Packages[1].Dev);  // also an optional dependency
  EXPECT_EQ(lf.Packages[2].Name, "f");
  EXPECT_EQ(lf.Packages[2].Source, Source::Public);
}

TEST(BunLock, DeepNestingIsAnError) {
  TestFacts tf;
  auto brackets = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto path = tf.Write("proj/bun.lock", R"({"x":)" + brackets(300000) + R"(,"y":1,})");
  auto lf = *ParseFile(path);
  ASSERT_TRUE(lf.Err);
  EXPECT_EQ(lf.Err->Text(), "nested too deeply");
  tf.Write("proj/bun.lock", R"({"x":)" + brackets(511) + R"(,"packages":{"a":["a@1.0.0"],},})");
  lf = *ParseFile(path);
  ASSERT_FALSE(lf.Err) << lf.Err->Text();
  EXPECT_EQ(lf.Packages.size(), 1u);
}

// Packages are taken in byte order of their keys, and of a key written twice the last
// copy counts, whatever order the file has.
TEST(BunLock, KeyOrderAndRepeatedKeys) {
  TestFacts tf;
  auto path = tf.Write("proj/bun.lock", R"({"packages": {
    "z": ["a@1.0.0", "https://npm.one.example/a.tgz"],
    "b": ["b@1.0.0"], "b": ["b@2.0.0"],
    "a": ["a@1.0.0", "https://npm.two.example/a.tgz"]}})");
  auto lf = *ParseFile(path);
  ASSERT_FALSE(lf.Err) << lf.Err->Text();
  ASSERT_EQ(lf.Packages.size(), 2u);
  EXPECT_EQ(lf.Packages[0].Registry, "npm.two.example");
  EXPECT_EQ(lf.Packages[1].Version, "2.0.0");
}

TEST(BunLock, StripTrailingCommas) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{\"a\": [1, 2, ], }", "{\"a\": [1, 2 ] }"},
      {"{\"a\": \",}\", \"b\": \",]\"}", "{\"a\": \",}\", \"b\": \",]\"}"},
      {"[\"x\\\",]\",]", "[\"x\\\",]\"]"},
      {"[\"x\\\\\",]", "[\"x\\\\\"]"},
      {"[1,\n\t\r ]", "[1\n\t\r ]"},
      {"[1, 2", "[1, 2"},
      {"[1,   ", "[1,   "},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTrailingCommas(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::deps
