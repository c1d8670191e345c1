#include "helpers/dirlist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_home.h"

namespace qv::helpers {
namespace {

namespace fs = std::filesystem;

TEST(ListDirFd, SortedWithKinds) {
  testing::TempDir tmp;
  const fs::path root = tmp.Path();
  fs::create_directory(root / "b-dir");
  tmp.Write("a.txt", "x");
  tmp.Write("C.js", "x");
  fs::create_directory_symlink(root / "b-dir", root / "d-link");
  ::mkfifo((root / "fifo").c_str(), 0600);

  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Want {
    std::string name;
    bool dir, link;
  };
  const std::vector<Want> want = {
      {"C.js", false, false},  {"a.txt", false, false}, {"b-dir", true, false},
      {"d-link", false, true}, {"fifo", false, false},
  };
  // Listed twice through the same descriptor: the second listing is whole too.
  for (int round = 0; round < 2; ++round) {
    std::vector<DirEntry> got;
    ASSERT_TRUE(ListDirFd(fd, got));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].Name, want[i].name);
      EXPECT_EQ(got[i].IsDir, want[i].dir) << want[i].name;
      EXPECT_EQ(got[i].IsLink, want[i].link) << want[i].name;
    }
  }
  ::close(fd);
}

TEST(ListDirFd, NotAFolder) {
  testing::TempDir tmp;
  tmp.Write("f", "x");
  const int fd = ::open((tmp.Path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<DirEntry> got{{"stale", false, false}};
  EXPECT_FALSE(ListDirFd(fd, got));
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(ListDirFd(-1, got));
  ::close(fd);
}

}  // namespace
}  // namespace qv::helpers
