/*
 * Checks the path functions against tables of inputs and exact results, then runs AbsPath and
 * MkdirAll against a temporary folder. The table tests do not touch the file system. The others
 * compare real folders, permission bits and full error texts.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_home.h"

namespace qv {
namespace {

// "a\b/../c" gives "c" because the backslash does not split the name, so ".." removes "a\b" as one
// element.
TEST(Path, CleanPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../../b", "../b"},
      {"./", "."},         {"a/b/..", "a"},
      {"a\\b/../c", "c"},  {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// Doubled separators and ".." must survive here, unlike in JoinClean.
TEST(Path, JoinPath) {
  struct Case {
    std::string dir, name, out;
  } cases[] = {
      {"", "a", "a"},          {"/", "a", "/a"},          {"d", "a", "d/a"},
      {"d/", "a", "d/a"},      {"d//", "a", "d//a"},      {"d", "", "d/"},
      {"d", "../a", "d/../a"}, {"C:\\x", "a", "C:\\x/a"}, {"d", "a/b", "d/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.out) << c.dir << " + " << c.name;
}

TEST(Path, JoinClean) {
  struct Case {
    std::string a, b, out;
  } cases[] = {
      {"", "", ""},
      {"", "a", "a"},
      {"a", "", "a"},
      {"/", "a", "/a"},
      {"a/", "/b", "a/b"},
      {"a/x", "../b", "a/b"},
      {"/r", "./.git", "/r/.git"},
      {"", "../a/", "../a"},
      {"/r", "../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinClean(c.a, c.b), c.out) << c.a << " + " << c.b;
}

TEST(Path, BaseName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"a", "a"},
      {"a/b", "b"},
      {"a/b/", "b"},
      {"/a//", "a"},
      {"a/.", "."},
      {".", "."},
      {"a/..", ".."},
      {"C:\\x\\y.ps1", "C:\\x\\y.ps1"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.in), c.out) << c.in;
}

// A trailing separator counts here, so "a/b/" gives "a/b", whereas BaseName ignores it and gives
// "b".
TEST(Path, DirName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},       {"a", "."},      {"/", "/"},    {"/a", "/"},
      {"a/b", "a"},    {"a/b/", "a/b"}, {"a//b", "a"}, {"/a/./b/c", "/a/b"},
      {"a/../b", "."}, {"./a", "."},    {"//a", "/"},  {"C:\\x\\y", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.in), c.out) << c.in;
}

// Stores the permission bits without the file type, so they compare directly with a value such as
// 0700. On failure mode is left untouched.
bool isDir(const std::string& p, mode_t* mode = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (mode != nullptr) *mode = st.st_mode & 07777;
  return true;
}

TEST(Path, AbsPath) {
  testing::TempDir t;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(t.Path());
  // Read back after the change, because the system may report the folder under another spelling
  // than t.Path() when a symbolic link is involved.
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(AbsPath("x/../y/"), here + "/y");
  EXPECT_EQ(AbsPath("./a"), here + "/a");
  EXPECT_EQ(AbsPath("."), here);
  EXPECT_EQ(AbsPath("/a//b/./c"), "/a/b/c");
  EXPECT_EQ(AbsPath(""), "");
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  // The checks above are EXPECTs, which do not return early and skip this.
  std::filesystem::current_path(saved);
}

TEST(Path, MkdirAllCreatesParentsWithTheMode) {
  testing::TempDir tmp;
  const std::string root = tmp.Path().string();
  // The doubled and trailing slashes check that the parent search does not trip over empty
  // elements.
  const std::string deep = root + "/a/b//c/";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  for (const std::string& d : {root + "/a", root + "/a/b", root + "/a/b/c"}) {
    mode_t mode = 0;
    EXPECT_TRUE(isDir(d, &mode)) << d;
    EXPECT_EQ(mode, 0700) << d;
  }
  // Already there is no error.
  EXPECT_TRUE(MkdirAll(root + "/a/b", 0755));
  // The root is found by the first stat, so no mkdir is tried.
  EXPECT_TRUE(MkdirAll("/", 0700));
}

// For "f/sub/deeper" the recursion climbs until stat succeeds on the plain file, and so the error
// names the file and not the path asked for. The empty path has no parent and fails in mkdir
// itself.
TEST(Path, MkdirAllErrors) {
  testing::TempDir tmp;
  const std::string file = tmp.Write("f", "x").string();
  struct Case {
    std::string dir, want;
  } cases[] = {
      {file, "mkdir " + file + ": Not a directory"},
      {file + "/sub/deeper", "mkdir " + file + ": Not a directory"},
      {"", "mkdir : No such file or directory"},
  };
  for (const auto& c : cases) {
    auto st = MkdirAll(c.dir, 0700);
    ASSERT_FALSE(st) << c.dir;
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace qv
