// The watcher with a notifier driven by the test, for what the kernel cannot be made to do
// on demand.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "realtime/fake_notifier_test.h"
#include "realtime/realtime.h"
#include "realtime/recorder_test.h"
#include "testing/temp_home.h"

namespace qv::realtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeNotifier;
using testing::Recorder;
using ::testing::UnorderedElementsAre;

struct Fixture {
  qv::testing::TempDir t;
  std::string root = t.Path().string();
  std::shared_ptr<FakeNotifier::State> fake = std::make_shared<FakeNotifier::State>();
  Recorder rec;
  std::unique_ptr<Watcher> w;

  std::string P(const std::string& rel) const { return root + "/" + rel; }
  void Start(SkipFn skip = nullptr) {
    w = New({root}, std::move(skip), rec.Events(), rec.Logger());
    w->NewNotifier = FakeNotifier::Factory(fake);
    w->Start();
  }
  // Pushes a marker event and waits until it has been delivered; everything pushed before
  // it has been handled by then.
  void Sync(const std::string& name = "zz-marker") {
    t.Write(name, "m");
    fake->PushEvent(P(name), OpCreate);
    ASSERT_TRUE(rec.WaitPath(P(name)));
  }
};

TEST(WatcherFake, WritesToOneFileGiveOneBatchWithThePathOnce) {
  Fixture f;
  f.t.Write("a.js", "x");
  f.Start();
  ASSERT_EQ(f.w->Backend(30s), kModeNotify);
  std::vector<std::pair<std::string, uint32_t>> ten(10, {f.P("a.js"), OpWrite});
  ten[0].second = OpCreate;
  f.fake->PushEvents(ten);
  ASSERT_TRUE(f.rec.WaitPath(f.P("a.js")));
  EXPECT_THAT(f.rec.Batches(), ElementsAre(ElementsAre(f.P("a.js"))));
}

TEST(WatcherFake, PathsGatheredMeanwhileJoinTheBatchAndLaterOnesGoIntoTheNext) {
  Fixture f;
  for (const char* n : {"a.js", "b.js", "c.js"}) f.t.Write(n, "x");
  f.Start();
  ASSERT_EQ(f.w->Backend(30s), kModeNotify);
  f.fake->PushEvent(f.P("a.js"), OpWrite);
  f.fake->PushEvent(f.P("b.js"), OpChmod);
  ASSERT_TRUE(f.rec.WaitPath(f.P("a.js")));
  f.fake->PushEvent(f.P("c.js"), OpCreate);
  ASSERT_TRUE(f.rec.WaitPath(f.P("c.js")));
  EXPECT_THAT(f.rec.Batches(), ElementsAre(UnorderedElementsAre(f.P("a.js"), f.P("b.js")),
                                           ElementsAre(f.P("c.js"))));
}

TEST(WatcherFake, TheSystemWatchLimitMovesTheRestToPolling) {
  const int errs[] = {ENOSPC, EMFILE, ENFILE};
  for (int e : errs) {
    for (int allowed : {2, 0}) {
      SCOPED_TRACE(fmt::format("errno {} after {} watches", e, allowed));
      Fixture f;
      for (const char* d : {"a", "b", "c", "d"}) fs::create_directories(f.t.Path() / d);
      int calls = 0;
      const std::string text = SysError("inotify_add_watch x", e).Text();
      f.fake->onAdd = [&](const std::string&) -> Status {
        if (++calls <= allowed) return {};
        return Fail(Error(ErrWatchLimit, text));
      };
      f.Start();
      EXPECT_EQ(f.w->Backend(30s), allowed > 0 ? kModeNotifyPoll : kModePoll);
      ASSERT_TRUE(f.rec.WaitLog("realtime: watching"));
      f.w->Stop();
      EXPECT_EQ(calls, allowed + 1);  // after the limit no folder is offered again
      EXPECT_THAT(f.rec.Logs(),
                  ElementsAre("realtime: the system watch limit was reached (" + text +
                                  "); the remaining folders are polled every 10s",
                              fmt::format("realtime: watching {} directories under 1 roots, "
                                          "polling {}",
                                          allowed, 5 - allowed)));
    }
  }
}

TEST(WatcherFake, AFolderThatCannotBeWatchedForAnotherReasonIsLeftOut) {
  Fixture f;
  for (const char* d : {"a", "b/inner", "c"}) fs::create_directories(f.t.Path() / d);
  f.fake->onAdd = [&](const std::string& dir) -> Status {
    if (dir == f.P("b")) return Fail("permission denied");
    return {};
  };
  f.Start();
  EXPECT_EQ(f.w->Backend(30s), kModeNotify);
  ASSERT_TRUE(f.rec.WaitLog("realtime: watching"));
  EXPECT_THAT(f.rec.Logs(), ElementsAre("realtime: watching 4 directories under 1 roots"));
}

TEST(WatcherFake, AnOverflowReportsRecentFilesAndWatchesNewFolders) {
  Fixture f;
  auto old = f.t.Write("old.js", "x");
  f.t.Write("gone/f.js", "x");
  struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  f.Start();
  ASSERT_EQ(f.w->Backend(30s), kModeNotify);
  // While events were lost a folder appeared and another went away.
  f.t.Write("later/x.js", "x");
  f.t.Write("fresh.js", "x");
  fs::remove_all(f.t.Path() / "gone");
  f.fake->Push({NotifyItem::Overflow, "", 0, Error("queue overflow")});
  f.Sync();
  EXPECT_TRUE(f.rec.Reported(f.P("later/x.js")));
  EXPECT_TRUE(f.rec.Reported(f.P("fresh.js")));
  EXPECT_FALSE(f.rec.Reported(f.P("old.js")));
  EXPECT_THAT(f.fake->Added(), Contains(f.P("later")));
  // The folder that went away was forgotten, so its return is watched again.
  f.t.Write("gone/g.js", "x");
  f.fake->PushEvent(f.P("gone"), OpCreate);
  f.Sync("zz-marker-2");
  auto added = f.fake->Added();
  EXPECT_EQ(std::count(added.begin(), added.end(), f.P("gone")), 2);
  EXPECT_TRUE(f.rec.Reported(f.P("gone/g.js")));
}

TEST(WatcherFake, RemovedOrRenamedFoldersAreForgottenWithEverythingBelow) {
  for (uint32_t op : {OpRemove, OpRename}) {
    Fixture f;
    fs::create_directories(f.t.Path() / "a/b");
    fs::create_directories(f.t.Path() / "ab");
    f.Start();
    ASSERT_EQ(f.w->Backend(30s), kModeNotify);
    f.fake->PushEvent(f.P("a"), op);
    // The same folders appear again (a folder made anew under the same name).
    f.fake->PushEvent(f.P("a"), OpCreate);
    f.fake->PushEvent(f.P("ab"), OpCreate);
    f.Sync();
    auto added = f.fake->Added();
    EXPECT_EQ(std::count(added.begin(), added.end(), f.P("a")), 2);
    EXPECT_EQ(std::count(added.begin(), added.end(), f.P("a/b")), 2);
    EXPECT_EQ(std::count(added.begin(), added.end(), f.P("ab")), 1);  // not below "a"
  }
}

TEST(WatcherFake, EventsThatReportNothing) {
  Fixture f;
  fs::create_directories(f.t.Path() / "dir");
  f.t.Write("removed.js", "x");
  f.Start([](const std::string& n) { return n == "node_modules"; });
  ASSERT_EQ(f.w->Backend(30s), kModeNotify);
  f.t.Write("node_modules/x.js", "x");
  f.fake->PushEvent(f.P("gone.js"), OpCreate);       // gone by the time it is handled
  f.fake->PushEvent(f.P("removed.js"), OpRemove);    // deletions are not reported
  f.fake->PushEvent(f.P("dir"), OpWrite | OpChmod);  // a folder event other than create
  f.fake->PushEvent(f.P("node_modules"), OpCreate);  // refused by the filter
  f.fake->Push({NotifyItem::Failure, "", 0, Error("some error")});
  f.Sync();
  EXPECT_THAT(f.rec.All(), ElementsAre(f.P("zz-marker")));
  EXPECT_THAT(f.fake->Added(), UnorderedElementsAre(f.root, f.P("dir")));
}

TEST(WatcherFake, AFailingHandlerIsLoggedAndLaterBatchesStillArrive) {
  Fixture f;
  f.t.Write("a.js", "x");
  f.t.Write("b.js", "x");
  int calls = 0;
  auto events = f.rec.Events();
  f.w = New(
      {f.root}, nullptr,
      [&](const std::vector<std::string>& paths) {
        ++calls;
        events(paths);
        throw std::runtime_error("boom");
      },
      f.rec.Logger());
  f.w->NewNotifier = FakeNotifier::Factory(f.fake);
  f.w->Start();
  ASSERT_EQ(f.w->Backend(30s), kModeNotify);
  f.fake->PushEvent(f.P("a.js"), OpWrite);
  ASSERT_TRUE(f.rec.WaitPath(f.P("a.js")));
  f.fake->PushEvent(f.P("b.js"), OpWrite);
  ASSERT_TRUE(f.rec.WaitPath(f.P("b.js")));
  f.w->Stop();
  EXPECT_EQ(calls, 2);
  auto logs = f.rec.Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "realtime handler error"), 2);
}

TEST(WatcherFake, BackendAnswersStartingUntilTheStartUpWalkEnds) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  f.fake->onAdd = [&](const std::string&) -> Status {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
    return {};
  };
  f.Start();
  EXPECT_EQ(f.w->Backend(50ms), kModeStarting);
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(f.w->Backend(30s), kModeNotify);
}

TEST(WatcherFake, ClosedStreamsEndTheWorkerAndTheModeStays) {
  Fixture f;
  f.Start();
  ASSERT_EQ(f.w->Backend(30s), kModeNotify);
  f.fake->Push({NotifyItem::Closed, "", 0, {}});
  // The worker closes the notifier on its way out, without being stopped.
  for (int i = 0; i < 2000 && !f.fake->Closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(f.fake->Closed());
  EXPECT_EQ(f.w->Backend(0s), kModeNotify);
  f.w->Stop();
}

TEST(WatcherFake, StopEndsEverything) {
  {
    // Stopped before it started, and stopped twice.
    Fixture f;
    f.w = New({f.root}, nullptr, nullptr, nullptr);
    f.w->Stop();
    f.w->Stop();
    EXPECT_EQ(f.w->Backend(0s), kModeStarting);
  }
  Fixture f;
  f.t.Write("a.js", "x");
  const int before = testing::OpenFds();
  f.Start();
  ASSERT_EQ(f.w->Backend(30s), kModeNotify);
  f.fake->PushEvent(f.P("a.js"), OpWrite);
  f.w->Stop();
  EXPECT_TRUE(f.fake->Closed());
  EXPECT_EQ(testing::OpenFds(), before);
  const size_t batches = f.rec.Batches().size();
  f.fake->PushEvent(f.P("a.js"), OpWrite);
  EXPECT_FALSE(f.rec.WaitFor([&] { return false; }, 700ms));
  EXPECT_EQ(f.rec.Batches().size(), batches);
}

TEST(WatcherFake, NoRootsIsTheNativeModeWithNothingWatched) {
  Recorder rec;
  auto fake = std::make_shared<FakeNotifier::State>();
  auto w = New({}, nullptr, rec.Events(), rec.Logger());
  w->NewNotifier = FakeNotifier::Factory(fake);
  w->Start();
  EXPECT_EQ(w->Backend(30s), kModeNotify);
  ASSERT_TRUE(rec.WaitLog("realtime: watching"));
  EXPECT_THAT(rec.Logs(), ElementsAre("realtime: watching 0 directories under 0 roots"));
}

TEST(WatcherFake, APollIntervalOfZeroIsTakenAsTenSeconds) {
  Recorder rec;
  auto w = New({}, nullptr, rec.Events(), rec.Logger());
  w->PollInterval = 0s;
  w->NewNotifier = []() -> Result<std::unique_ptr<Notifier>> { return Fail("none"); };
  w->Start();
  EXPECT_EQ(w->Backend(30s), kModePoll);
  ASSERT_TRUE(rec.WaitLog("realtime: polling"));
  EXPECT_THAT(rec.Logs(), Contains("realtime: polling every 10s"));
}

}  // namespace
}  // namespace qv::realtime
