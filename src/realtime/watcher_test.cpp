// The watcher on real temporary trees with the kernel's notifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "realtime/realtime.h"
#include "realtime/recorder_test.h"
#include "testing/temp_home.h"

namespace qv::realtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Recorder;

void writeFile(const fs::path& p, const std::string& text, bool append = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, append ? std::ios::app : std::ios::trunc) << text;
}

std::unique_ptr<Watcher> startOn(const std::vector<std::string>& roots, Recorder& rec,
                                 SkipFn skip = nullptr) {
  auto w = New(roots, std::move(skip), rec.Events(), rec.Logger());
  w->PollInterval = 200ms;
  w->Start();
  EXPECT_NE(w->Backend(30s), kModeStarting);
  return w;
}

struct Scenario {
  const char* name;
  std::function<void(const fs::path&root, const fs::path&out)> setup, action, then;
  std::vector<std::string> want, notWant, wantThen;
};

TEST(WatcherInotify, ChangesAreReportedUnderTheirNewNames) {
  const Scenario cases[] = {
      {"create",
       nullptr,
       [](auto& r, auto&) { writeFile(r / "new.js", "x"); },
       nullptr,
       {"new.js"},
       {},
       {}},
      {"write",
       [](auto& r, auto&) { writeFile(r / "old.js", "x"); },
       [](auto& r, auto&) { writeFile(r / "old.js", "more", true); },
       nullptr,
       {"old.js"},
       {},
       {}},
      {"rename into",
       [](auto&, auto& o) { writeFile(o / "in.js", "x"); },
       [](auto& r, auto& o) { fs::rename(o / "in.js", r / "in.js"); },
       nullptr,
       {"in.js"},
       {},
       {}},
      {"move within",
       [](auto& r, auto&) {
         writeFile(r / "a/m.js", "x");
         fs::create_directories(r / "b");
       },
       [](auto& r, auto&) { fs::rename(r / "a/m.js", r / "b/m.js"); },
       nullptr,
       {"b/m.js"},
       {"a/m.js"},
       {}},
      {"rename",
       [](auto& r, auto&) { writeFile(r / "r.js", "x"); },
       [](auto& r, auto&) { fs::rename(r / "r.js", r / "r2.js"); },
       nullptr,
       {"r2.js"},
       {"r.js"},
       {}},
      {"delete",
       [](auto& r, auto&) { writeFile(r / "d.js", "x"); },
       [](auto& r, auto&) { fs::remove(r / "d.js"); },
       nullptr,
       {},
       {"d.js"},
       {}},
      {"new subfolder and a file in it",
       nullptr,
       [](auto& r, auto&) { writeFile(r / "sub/deeper/x.js", "x"); },
       [](auto& r, auto&) { writeFile(r / "sub/deeper/y.js", "y"); },
       {"sub/deeper/x.js"},
       {},
       {"sub/deeper/y.js"}},
      {"folder with files moved in",
       [](auto&, auto& o) {
         writeFile(o / "pkg/b.js", "x");
         writeFile(o / "pkg/lib/a.js", "x");
       },
       [](auto& r, auto& o) { fs::rename(o / "pkg", r / "pkg"); },
       [](auto& r, auto&) { writeFile(r / "pkg/lib/c.js", "x"); },
       {"pkg/b.js", "pkg/lib/a.js"},
       {},
       {"pkg/lib/c.js"}},
      {"renamed folder reports under its new name",
       [](auto& r, auto&) { writeFile(r / "old/inner/x.js", "x"); },
       [](auto& r, auto&) { fs::rename(r / "old", r / "new"); },
       [](auto& r, auto&) { writeFile(r / "new/inner/y.js", "y"); },
       {"new/inner/x.js"},
       {"old/inner/x.js", "old/inner/y.js"},
       {"new/inner/y.js"}},
      {"deleted folder made again is watched again",
       [](auto& r, auto&) { writeFile(r / "gone/inner/f.js", "x"); },
       [](auto& r, auto&) {
         fs::remove_all(r / "gone");
         fs::create_directories(r / "gone/inner");
       },
       [](auto& r, auto&) { writeFile(r / "gone/inner/g.js", "x"); },
       {},
       {"gone/inner/f.js"},
       {"gone/inner/g.js"}},
      {"a FIFO named like source is reported without being opened",
       nullptr,
       [](auto& r, auto&) { ASSERT_EQ(::mkfifo((r / "evil.js").c_str(), 0600), 0); },
       nullptr,
       {"evil.js"},
       {},
       {}},
      {"a link into another tree is not followed",
       [](auto& r, auto& o) {
         fs::create_directories(o / "elsewhere");
         fs::create_directory_symlink(o / "elsewhere", r / "link");
       },
       [](auto&, auto& o) { writeFile(o / "elsewhere/secret.js", "x"); },
       nullptr,
       {},
       {"link/secret.js"},
       {}},
  };
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir t, outside;
    const fs::path root = t.Path();
    if (c.setup) c.setup(root, outside.Path());
    Recorder rec;
    auto w = startOn({root.string()}, rec);
    EXPECT_EQ(w->Backend(0s), kModeNotify);
    c.action(root, outside.Path());
    // Events are handled in order, so once the marker is in, everything before it is too.
    writeFile(root / "zz-marker-1", "m");
    ASSERT_TRUE(rec.WaitPath((root / "zz-marker-1").string()));
    if (c.then) {
      c.then(root, outside.Path());
      writeFile(root / "zz-marker-2", "m");
      ASSERT_TRUE(rec.WaitPath((root / "zz-marker-2").string()));
    }
    w->Stop();
    for (const auto& p : c.want) EXPECT_TRUE(rec.Reported((root / p).string())) << p;
    for (const auto& p : c.wantThen) EXPECT_TRUE(rec.Reported((root / p).string())) << p;
    for (const auto& p : c.notWant) EXPECT_FALSE(rec.Reported((root / p).string())) << p;
    for (const auto& p : rec.All()) {
      EXPECT_EQ(p.rfind(outside.Path().string(), 0), std::string::npos) << p;
    }
  }
}

TEST(WatcherInotify, BeyondMaxDirsFoldersArePolled) {
  qv::testing::TempDir t;
  const fs::path root = t.Path();
  for (const char* d : {"a", "b", "c", "d"}) fs::create_directories(root / d);
  Recorder rec;
  auto w = New({root.string()}, nullptr, rec.Events(), rec.Logger());
  w->PollInterval = 200ms;
  w->MaxDirs = 2;
  w->Start();
  EXPECT_EQ(w->Backend(30s), kModeNotifyPoll);
  EXPECT_TRUE(rec.WaitLog("realtime: watching"));
  EXPECT_THAT(rec.Logs(),
              ::testing::Contains("realtime: watching 2 directories under 1 roots, polling 3"));
  writeFile(root / "c/changed.js", "x");
  writeFile(root / "d/newdir/inner.js", "x");
  EXPECT_TRUE(rec.WaitPath((root / "c/changed.js").string()));
  EXPECT_TRUE(rec.WaitPath((root / "d/newdir/inner.js").string()));
  // A watched folder still reports through the kernel.
  writeFile(root / "a/w.js", "x");
  EXPECT_TRUE(rec.WaitPath((root / "a/w.js").string()));
  w->Stop();
  for (const auto& l : rec.Logs()) EXPECT_EQ(l.find("watch limit"), std::string::npos) << l;
}

TEST(WatcherInotify, SkippedFoldersStayOutButASkippedNameAsRootIsWatched) {
  qv::testing::TempDir t;
  const fs::path root = t.Path() / "node_modules";
  writeFile(root / "node_modules/dep/x.js", "x");
  writeFile(root / "src/a.js", "x");
  Recorder rec;
  auto w = startOn({root.string()}, rec, [](const std::string& n) { return n == "node_modules"; });
  EXPECT_TRUE(rec.WaitLog("realtime: watching 2 directories under 1 roots"));
  writeFile(root / "node_modules/dep/x.js", "changed", true);
  writeFile(root / "src/node_modules/new/y.js", "x");
  writeFile(root / "src/a.js", "changed", true);
  writeFile(root / "zz-marker", "m");
  ASSERT_TRUE(rec.WaitPath((root / "zz-marker").string()));
  w->Stop();
  EXPECT_TRUE(rec.Reported((root / "src/a.js").string()));
  EXPECT_FALSE(rec.Reported((root / "node_modules/dep/x.js").string()));
  EXPECT_FALSE(rec.Reported((root / "src/node_modules/new/y.js").string()));
}

TEST(WatcherInotify, ARootThatIsALinkToAFolderIsWatched) {
  qv::testing::TempDir t;
  fs::create_directories(t.Path() / "real/sub");
  fs::create_directory_symlink(t.Path() / "real", t.Path() / "alias");
  const fs::path root = t.Path() / "alias";
  Recorder rec;
  auto w = startOn({root.string()}, rec);
  EXPECT_EQ(w->Backend(0s), kModeNotify);
  EXPECT_TRUE(rec.WaitLog("realtime: watching 2 directories under 1 roots"));
  writeFile(root / "sub/x.js", "x");
  EXPECT_TRUE(rec.WaitPath((root / "sub/x.js").string()));
}

// Reads a kernel limit; 0 when it cannot be read.
long kernelLimit(const char* path) {
  long v = 0;
  std::ifstream(path) >> v;
  return v;
}

TEST(WatcherInotify, AForcedOverflowIsFollowedByARescan) {
  const long queue = kernelLimit("/proc/sys/fs/inotify/max_queued_events");
  if (queue <= 0 || queue > 200000) GTEST_SKIP() << "event queue of " << queue;
  qv::testing::TempDir t;
  const fs::path root = t.Path();
  fs::create_directories(root / "flood");
  Recorder rec;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool entered = false, open = false;
  auto events = rec.Events();
  auto w = New(
      {root.string()}, nullptr,
      [&](const std::vector<std::string>& paths) {
        {
          std::unique_lock<std::mutex> lk(gateMu);
          entered = true;
          gateCv.notify_all();
          gateCv.wait(lk, [&] { return open; });
        }
        events(paths);
      },
      rec.Logger());
  w->Start();
  ASSERT_EQ(w->Backend(30s), kModeNotify);
  writeFile(root / "first.js", "x");
  {
    std::unique_lock<std::mutex> lk(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lk, 20s, [&] { return entered; }));
  }
  // While the handler holds the worker, more files appear in a watched folder than the
  // kernel queues: only the rescan finds the last ones. The folder made last loses its
  // event too.
  const long n = queue + 500;
  for (long i = 0; i < n; ++i) {
    std::ofstream(root / "flood" / ("f" + std::to_string(i))) << "";
  }
  fs::create_directories(root / "late");
  {
    std::lock_guard<std::mutex> lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  const std::string last = (root / "flood" / ("f" + std::to_string(n - 1))).string();
  ASSERT_TRUE(rec.WaitPath(last));
  EXPECT_EQ(rec.All().size(), static_cast<size_t>(n + 1));
  // The folder found by the rescan is watched from then on.
  writeFile(root / "late/after.js", "x");
  EXPECT_TRUE(rec.WaitPath((root / "late/after.js").string()));
  w->Stop();
}

TEST(WatcherInotify, StopClosesEveryDescriptor) {
  qv::testing::TempDir t;
  fs::create_directories(t.Path() / "a/b");
  const int before = testing::OpenFds();
  {
    Recorder rec;
    auto w = startOn({t.Path().string()}, rec);
    writeFile(t.Path() / "a/b/x.js", "x");
    ASSERT_TRUE(rec.WaitPath((t.Path() / "a/b/x.js").string()));
    w->Stop();
    EXPECT_EQ(testing::OpenFds(), before);
    w->Stop();  // a second stop returns at once
  }
  EXPECT_EQ(testing::OpenFds(), before);
}

TEST(WatcherPolling, WithoutANotifierNewAndChangedFilesArePolled) {
  qv::testing::TempDir t;
  const fs::path root = t.Path();
  writeFile(root / "old.js", "x");
  writeFile(root / "del.js", "x");
  writeFile(root / "sub/kept.js", "x");
  const int before = testing::OpenFds();
  Recorder rec;
  auto w = New({root.string()}, nullptr, rec.Events(), rec.Logger());
  w->PollInterval = 200ms;
  w->NewNotifier = []() -> Result<std::unique_ptr<Notifier>> { return Fail("no notifier here"); };
  w->Start();
  EXPECT_EQ(w->Backend(30s), kModePoll);
  EXPECT_TRUE(rec.WaitLog("realtime: polling every 200ms"));
  EXPECT_EQ(rec.Logs().front(),
            "realtime: native watcher unavailable (no notifier here); falling back to polling");
  // Several polls pass over the unchanged tree without a batch.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(rec.Batches().empty());
  writeFile(root / "old.js", "longer", true);
  fs::remove(root / "del.js");
  writeFile(root / "sub/new.js", "x");
  EXPECT_TRUE(rec.WaitPath((root / "old.js").string()));
  EXPECT_TRUE(rec.WaitPath((root / "sub/new.js").string()));
  w->Stop();
  EXPECT_FALSE(rec.Reported((root / "del.js").string()));
  EXPECT_FALSE(rec.Reported((root / "sub/kept.js").string()));
  EXPECT_EQ(testing::OpenFds(), before);
}

}  // namespace
}  // namespace qv::realtime
