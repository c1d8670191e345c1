#include "realtime/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "testing/temp_home.h"

namespace qv::realtime {
namespace {

namespace fs = std::filesystem;

// Every visit as folder -> its files, in visit order.
std::vector<std::pair<std::string, std::vector<std::string>>> visits(const std::string& root,
                                                                     const SkipFn& skip,
                                                                     bool followRoot = true) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  Walk(root, skip, followRoot, [&](const std::string& d, const std::vector<std::string>& files) {
    out.emplace_back(d, files);
    return true;
  });
  return out;
}

TEST(Walk, LexicalOrderSkipsAndNeverFollowsLinksBelowTheRoot) {
  qv::testing::TempDir outside;
  outside.Write("secret/inner.js", "x");
  qv::testing::TempDir t;
  const std::string r = t.Path().string();
  t.Write("b/z.js", "1");
  t.Write("b/a.js", "1");
  t.Write("a/c/deep.js", "1");
  t.Write("node_modules/pkg/index.js", "1");
  t.Write("top.txt", "1");
  fs::create_directory_symlink(outside.Path(), t.Path() / "link");
  ASSERT_EQ(::mkfifo((t.Path() / "pipe.js").c_str(), 0600), 0);

  auto got = visits(r, [](const std::string& name) { return name == "node_modules"; });
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {r, {r + "/link", r + "/pipe.js", r + "/top.txt"}},
      {r + "/a", {}},
      {r + "/a/c", {r + "/a/c/deep.js"}},
      {r + "/b", {r + "/b/a.js", r + "/b/z.js"}},
  };
  EXPECT_EQ(got, want);
}

TEST(Walk, RootsThatAreMissingFilesOrLinks) {
  qv::testing::TempDir t;
  t.Write("real/f.js", "1");
  t.Write("plain.txt", "1");
  fs::create_directory_symlink(t.Path() / "real", t.Path() / "alias");
  const std::string base = t.Path().string();

  EXPECT_TRUE(visits(base + "/missing", nullptr).empty());
  EXPECT_TRUE(visits(base + "/plain.txt", nullptr).empty());
  // A root the user named may be a link to a folder; any other start is not followed.
  auto followed = visits(base + "/alias", nullptr, true);
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].second, std::vector<std::string>{base + "/alias/f.js"});
  EXPECT_TRUE(visits(base + "/alias", nullptr, false).empty());
  // The skip filter is never asked about the root itself.
  EXPECT_EQ(visits(base + "/real", [](const std::string&) { return true; }).size(), 1u);
}

TEST(Walk, FalseFromTheVisitEndsTheWalk) {
  qv::testing::TempDir t;
  t.Write("a/1", "");
  t.Write("b/2", "");
  int n = 0;
  Walk(t.Path().string(), nullptr, true, [&](const std::string&, const std::vector<std::string>&) {
    ++n;
    return n < 2;
  });
  EXPECT_EQ(n, 2);
}

TEST(Snapshot, TreesFollowLinksAndDirsDoNot) {
  qv::testing::TempDir t;
  auto f = t.Write("sub/f.js", "12345");
  t.Write("sub/inner/g.js", "1");
  fs::create_symlink(f, t.Path() / "sub" / "l.js");
  fs::create_symlink(t.Path() / "nowhere", t.Path() / "sub" / "dangling.js");
  const std::string sub = (t.Path() / "sub").string();

  Snapshot trees = SnapshotTrees({t.Path().string()}, nullptr);
  EXPECT_EQ(trees.size(), 3u);  // f.js, l.js (its target's status), inner/g.js
  EXPECT_EQ(trees.at(sub + "/l.js").Size, 5);
  EXPECT_EQ(trees.count(sub + "/dangling.js"), 0u);

  Snapshot dirs = SnapshotDirs({sub}, {});
  EXPECT_EQ(dirs.size(), 3u);  // f.js, l.js and dangling.js as links; no sub-folder
  EXPECT_EQ(dirs.at(sub + "/f.js").Size, 5);
  EXPECT_NE(dirs.at(sub + "/l.js").Size, 5);
  EXPECT_EQ(dirs.count(sub + "/inner/g.js"), 0u);

  auto skipped =
      SnapshotTrees({t.Path().string()}, [](const std::string& n) { return n == "inner"; });
  EXPECT_EQ(skipped.count(sub + "/inner/g.js"), 0u);
}

TEST(Snapshot, ChangedReportsNewAndDifferentFilesButNotDeletions) {
  Snapshot prev = {
      {"/r/same", {1, 1}}, {"/r/time", {1, 1}}, {"/r/size", {1, 1}}, {"/r/gone", {1, 1}}};
  Snapshot next = {
      {"/r/same", {1, 1}}, {"/r/time", {2, 1}}, {"/r/size", {1, 2}}, {"/r/new", {1, 1}}};
  EXPECT_EQ(Changed(prev, next), (std::vector<std::string>{"/r/new", "/r/size", "/r/time"}));
  EXPECT_TRUE(Changed(next, next).empty());
}

}  // namespace
}  // namespace qv::realtime
