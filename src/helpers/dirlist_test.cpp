#include "helpers/dirlist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/child.h"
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

// A folder whose listing takes several reads of the descriptor.
TEST(ListDirFd, ManyEntries) {
  testing::TempDir tmp;
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    want.push_back(fmt::format("file-with-a-rather-long-name-to-fill-the-listing-{:04}.js", i));
    tmp.Write(want.back(), "");
  }
  const int fd = ::open(tmp.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<DirEntry> got;
  ASSERT_TRUE(ListDirFd(fd, got));
  ::close(fd);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].Name, want[i]);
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

TEST(ListError, WhyAFolderCannotBeListed) {
  testing::TempDir tmp;
  tmp.Write("f", "x");
  fs::create_directory(tmp.Path() / "d");
  fs::create_directory_symlink(tmp.Path() / "d", tmp.Path() / "link");
  EXPECT_EQ(ListError((tmp.Path() / "d").string()), 0);
  EXPECT_EQ(ListError((tmp.Path() / "link").string()), 0);
  EXPECT_EQ(ListError((tmp.Path() / "f").string()), ENOTDIR);
  EXPECT_EQ(ListError((tmp.Path() / "missing").string()), ENOENT);
  ::chmod(tmp.Path().c_str(), 0711);
  ::chmod((tmp.Path() / "d").c_str(), 0700);
  const std::string d = (tmp.Path() / "d").string();
  auto r = testing::AsNobody([&](std::string&) { return ListError(d); });
  if (!r) GTEST_SKIP() << "cannot change users here";
  EXPECT_EQ(r->code, EACCES);
}

// Every name is answered as stat answers it: present files, folders, links into and out of
// the tree, absent names in present and absent folders, repeats and odd names.
TEST(NameLookup, AgreesWithStat) {
  testing::TempDir tmp, outside;
  const fs::path root = tmp.Path();
  tmp.Write("next.config.js", "x");
  tmp.Write("src/index.js", "x");
  tmp.Write(".vscode/tasks.json", "x");
  fs::create_directories(root / "public/fonts/dir.woff2");
  outside.Write("far.js", "x");
  fs::create_symlink(outside.Path() / "far.js", root / "app.js");
  fs::create_symlink(root / "gone", root / "main.js");
  fs::create_directory_symlink(outside.Path(), root / "lib");
  const std::vector<std::string> names = {"next.config.js",
                                          "vite.config.js",
                                          "src/index.js",
                                          "src/main.js",
                                          ".vscode/tasks.json",
                                          ".vscode/settings.json",
                                          "public/fonts/x.woff2",
                                          "public/fonts/dir.woff2",
                                          "static/fonts/x.woff2",
                                          "app.js",
                                          "main.js",
                                          "lib/far.js",
                                          "next.config.js",
                                          "src/../next.config.js",
                                          "/etc/hostname",
                                          "",
                                          "src//index.js"};
  NameLookup look(names);
  auto got = look.Stat(root.string());
  ASSERT_EQ(got.size(), names.size());
  for (size_t i = 0; i < names.size(); i++) {
    struct stat want {};
    bool ok = ::stat((root.string() + "/" + names[i]).c_str(), &want) == 0;
    if (names[i].empty()) ok = ::stat(root.c_str(), &want) == 0;
    ASSERT_EQ(got[i].has_value(), ok) << names[i];
    if (ok) {
      EXPECT_EQ(got[i]->st_ino, want.st_ino) << names[i];
      EXPECT_EQ(got[i]->st_mode, want.st_mode) << names[i];
    }
  }
  NameLookup two({"a.js", "src/b.js"});
  EXPECT_EQ(two.Stat((root / "absent").string())[1], std::nullopt);
}

// With a memo, a folder whose listing cannot have changed is not read again, yet every
// change shows: a file written in place, one added, one removed, a folder added below.
TEST(NameLookup, MemoSeesEveryChange) {
  testing::TempDir tmp;
  const fs::path root = tmp.Path();
  tmp.Write("index.js", "a");
  fs::create_directories(root / "src");
  NameLookup look({"index.js", "app.js", "src/main.js", ".vscode/tasks.json"});
  NameLookup::Memo memo;
  auto exists = [&](const std::vector<std::optional<struct stat>>& got) {
    std::vector<bool> out;
    for (const auto& g : got) out.push_back(g.has_value());
    return out;
  };
  EXPECT_EQ(exists(look.Stat(root.string(), &memo)),
            (std::vector<bool>{true, false, false, false}));
  // Listings of folders changed moments ago are not trusted; these have settled now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto before = look.Stat(root.string(), &memo);
  ASSERT_TRUE(before[0]);

  std::ofstream(root / "index.js", std::ios::app) << "more";
  auto grown = look.Stat(root.string(), &memo);
  ASSERT_TRUE(grown[0]);
  EXPECT_EQ(grown[0]->st_size, 5);

  tmp.Write("app.js", "x");
  tmp.Write("src/main.js", "x");
  tmp.Write(".vscode/tasks.json", "{}");
  EXPECT_EQ(exists(look.Stat(root.string(), &memo)), (std::vector<bool>{true, true, true, true}));
  fs::remove(root / "index.js");
  fs::remove(root / "src/main.js");
  EXPECT_EQ(exists(look.Stat(root.string(), &memo)), (std::vector<bool>{false, true, false, true}));
  fs::remove_all(root / ".vscode");
  EXPECT_EQ(exists(look.Stat(root.string(), &memo)),
            (std::vector<bool>{false, true, false, false}));
}

}  // namespace
}  // namespace qv::helpers
