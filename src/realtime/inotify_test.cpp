#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>

#include "realtime/notifier.h"
#include "testing/temp_home.h"

namespace qv::realtime {
namespace {

namespace fs = std::filesystem;

// Reads until an item with this path arrives or nothing more comes for a while.
std::vector<NotifyItem> readUntil(Notifier& n, const std::string& path) {
  std::vector<NotifyItem> all;
  for (int i = 0; i < 100; ++i) {
    struct pollfd fd = {n.Fd(), POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    for (auto& item : n.Read()) all.push_back(std::move(item));
    for (const auto& item : all) {
      if (item.Path == path) return all;
    }
  }
  return all;
}

uint32_t opsFor(const std::vector<NotifyItem>& items, const std::string& path) {
  uint32_t ops = 0;
  for (const auto& item : items) {
    if (item.What == NotifyItem::Event && item.Path == path) ops |= item.Ops;
  }
  return ops;
}

TEST(Inotify, WatchesFoldersOnlyAndFollowsALinkOnlyWhenAsked) {
  qv::testing::TempDir t;
  auto file = t.Write("dir/f.js", "x");
  fs::create_directory_symlink(t.Path() / "dir", t.Path() / "link");
  auto made = NewInotify();
  ASSERT_TRUE(made) << made.error().Text();
  Notifier& n = **made;
  EXPECT_TRUE(n.Add((t.Path() / "dir").string(), false));
  EXPECT_FALSE(n.Add(file.string(), false));
  EXPECT_FALSE(n.Add((t.Path() / "link").string(), false));
  EXPECT_TRUE(n.Add((t.Path() / "link").string(), true));
  Status missing = n.Add((t.Path() / "missing").string(), false);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrWatchLimit));
  n.Close();
  EXPECT_EQ(n.Fd(), -1);
  EXPECT_FALSE(n.Add((t.Path() / "dir").string(), false));
}

TEST(Inotify, EventsCarryFullPathsAndTheirOperations) {
  qv::testing::TempDir t;
  const std::string dir = (t.Path() / "dir").string();
  fs::create_directories(dir);
  t.Write("dir/old.js", "x");
  auto made = NewInotify();
  ASSERT_TRUE(made);
  Notifier& n = **made;
  ASSERT_TRUE(n.Add(dir, false));

  std::ofstream(dir + "/new.js") << "x";
  fs::rename(dir + "/old.js", dir + "/moved.js");
  fs::permissions(dir + "/moved.js", fs::perms::owner_read);
  fs::remove(dir + "/new.js");
  std::ofstream(dir + "/zz") << "";
  auto items = readUntil(n, dir + "/zz");
  EXPECT_EQ(opsFor(items, dir + "/new.js"), OpCreate | OpWrite | OpRemove);
  EXPECT_EQ(opsFor(items, dir + "/old.js"), OpRename);
  EXPECT_EQ(opsFor(items, dir + "/moved.js"), OpCreate | OpChmod);

  // A watched folder that goes away reports its own removal.
  fs::remove_all(dir);
  items = readUntil(n, dir);
  EXPECT_NE(opsFor(items, dir) & OpRemove, 0u);
}

}  // namespace
}  // namespace qv::realtime
