#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "guard/guard.h"
#include "guard/guard_test_util.h"
#include "helpers/helpers.h"

namespace qv::guard {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Fixture;
namespace fs = std::filesystem;

// Records which files the guard rescanned.
struct Scans {
  std::mutex mu;
  std::vector<std::string> files;
  size_t Count() {
    std::lock_guard lock(mu);
    return files.size();
  }
  bool Has(const std::string& f) {
    std::lock_guard lock(mu);
    return std::find(files.begin(), files.end(), f) != files.end();
  }
};

struct LiveFixture : Fixture {
  testing::TempDir proj;
  std::shared_ptr<Scans> scans = std::make_shared<Scans>();
  LiveFixture() {
    g->P.OS = "linux";
    g->DataDir = home();
    g->RetryWait = 5ms;
    g->RescanWait = 400ms;
    auto s = scans;
    g->scanFiles = [s](const std::vector<std::string>& files) {
      std::lock_guard lock(s->mu);
      s->files.insert(s->files.end(), files.begin(), files.end());
      return std::vector<findings::Finding>{};
    };
  }
  std::string file(const std::string& rel, const std::string& text = "x") {
    auto p = proj.Path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
};

TEST(Live, InterestingFiles) {
  LiveFixture fx;
  struct Case {
    std::string path;
    bool deep;
    bool want;
  } cases[] = {
      {"/p/app/requirements-dev.txt", false, true},
      {"/p/app/node_modules/x/package-lock.json", false, false},
      {"/p/app/node_modules/x/package-lock.json", true, true},
      {"/p/app/vendor/go.sum", false, false},
      {"/p/app/image.PNG", false, true},
      {"/p/app/notes.docx", false, false},
      {"/p/app/.vscode/tasks.json", false, true},
      {"/p/app/tasks.json", false, true},  // a .json file is text
      {"/p/app/.husky/pre-commit", false, true},
      {"/p/app/Makefile", false, false},
      {fx.home() + "/journal.jsonl", false, false},
      {"/p/excluded/a.js", false, false},
  };
  for (const auto& c : cases) {
    fx.g->Cfg.Deep = c.deep;
    fx.g->Cfg.Exclude = {"/p/excluded"};
    EXPECT_EQ(fx.g->interesting(c.path), c.want) << c.path << " deep=" << c.deep;
  }
}

TEST(Live, SkipDirAllowsDependencyFoldersOnlyWhenDeep) {
  LiveFixture fx;
  EXPECT_TRUE(fx.g->SkipDir("node_modules"));
  EXPECT_FALSE(fx.g->SkipDir("src"));
  fx.g->Cfg.Deep = true;
  EXPECT_FALSE(fx.g->SkipDir("node_modules"));
  EXPECT_FALSE(fx.g->SkipDir("vendor"));
}

TEST(Live, ABurstOfEventsCostsOneRescanAtOnceAndOneDeferred) {
  LiveFixture fx;
  auto f = fx.file("app/index.js");
  for (int i = 0; i < 10; i++) fx.g->OnEvents({f});
  EXPECT_EQ(fx.scans->Count(), 1u);
  {
    std::lock_guard lock(fx.g->mu);
    EXPECT_TRUE(fx.g->later[f]);
  }
  ASSERT_TRUE(Eventually([&] { return fx.scans->Count() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fx.scans->Count(), 2u);
  std::lock_guard lock(fx.g->mu);
  EXPECT_EQ(fx.g->later.count(f), 0u);
}

TEST(Live, FoldersAndUninterestingFilesAreNotScanned) {
  LiveFixture fx;
  auto doc = fx.file("app/notes.docx");
  fx.g->OnEvents({doc, (fx.proj.Path() / "app").string(), fx.proj.Path().string() + "/gone.js"});
  EXPECT_EQ(fx.scans->Count(), 0u);
}

TEST(Live, AFifoNamedLikeAScriptNeverHangsAndIsNeverScanned) {
  LiveFixture fx;
  fs::create_directories(fx.proj.Path() / "app");
  auto fifo = (fx.proj.Path() / "app" / "x.js").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fx.g->OnEvents({fifo});
  std::this_thread::sleep_for(100ms);  // the retries, 5 ms apart, are over by now
  EXPECT_EQ(fx.scans->Count(), 0u);
}

TEST(Live, AFileThatCannotBeOpenedAtFirstIsRescannedOnARetry) {
  LiveFixture fx;
  fx.g->RetryWait = 200ms;
  fs::create_directories(fx.proj.Path() / "app");
  auto p = (fx.proj.Path() / "app" / "late.js").string();
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  fx.g->OnEvents({p});
  EXPECT_EQ(fx.scans->Count(), 0u);
  fs::remove(p);
  std::ofstream(p) << "ok";
  EXPECT_TRUE(Eventually([&] { return fx.scans->Has(p); }));
}

TEST(Live, EventsWhilePausedAreDropped) {
  LiveFixture fx;
  auto f = fx.file("app/a.js");
  fx.g->Pause(60min);
  fx.g->OnEvents({f});
  EXPECT_EQ(fx.scans->Count(), 0u);
  fx.g->Resume();
  fx.g->OnEvents({f});
  EXPECT_EQ(fx.scans->Count(), 1u);
}

Json readPause(const Fixture& fx) {
  auto text = helpers::ReadBytes(fx.g->pauseFile(), 4096);
  if (!text) return nullptr;
  return ParseJson(*text).value_or(nullptr);
}

TEST(Pause, SurvivesARestartAndEndsWithItsFile) {
  Fixture fx;
  auto end = fx.g->Pause(60min);
  int64_t until = std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count();
  EXPECT_EQ(readPause(fx)["until"], until);

  auto again = NewBare(fx.home());
  again->Now = [&] { return fx.clock.Now(); };
  again->Notifier.Notice = [](const std::string&, const std::string&) -> Status { return {}; };
  again->loadPause();
  EXPECT_EQ(again->PausedUntil(), end);

  fx.clock.Advance(61min);
  EXPECT_EQ(again->PausedUntil(), TimePoint{});
  EXPECT_FALSE(fs::exists(fx.g->pauseFile()));
}

TEST(Pause, AFarAwayEndIsIgnoredAndRemoved) {
  Fixture fx;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(fx.clock.Now().time_since_epoch()).count();
  Json j = Json::object();
  j["until"] = now + 5 * 3600;
  fx.g->saveJSON(fx.g->pauseFile(), j);
  fx.g->loadPause();
  EXPECT_EQ(fx.g->PausedUntil(), TimePoint{});
  EXPECT_FALSE(fs::exists(fx.g->pauseFile()));
}

TEST(Pause, AnEndNoClockCanHoldIsIgnored) {
  for (const char* doc : {R"({"until":1e300})", R"({"until":-1e300})", R"({"until":1.5})"}) {
    Fixture fx;
    std::filesystem::create_directories(std::filesystem::path(fx.g->pauseFile()).parent_path());
    std::ofstream(fx.g->pauseFile()) << doc;
    fx.g->loadPause();
    EXPECT_EQ(fx.g->PausedUntil(), TimePoint{}) << doc;
  }
}

TEST(Pause, ResumeWhenNotPausedRemovesAStrayFileAndPublishesNothing) {
  Fixture fx;
  auto [q, cancel] = fx.g->Events->Subscribe();
  fx.g->saveJSON(fx.g->pauseFile(), Json::object());
  fx.g->Resume();
  EXPECT_FALSE(fs::exists(fx.g->pauseFile()));
  EXPECT_TRUE(testutil::Drain(*q).empty());

  fx.g->Pause(15min);
  fx.g->Resume();
  auto types = testutil::Types(testutil::Drain(*q));
  EXPECT_EQ(std::count(types.begin(), types.end(), "status"), 2);
}

// A watcher factory that records starts and stops in order.
struct Watchers {
  std::mutex mu;
  std::vector<std::string> log;
  int n = 0;
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
};

void fakeWatcher(Guard& g, std::shared_ptr<Watchers> w) {
  g.Hooks.StartRealtime = [w](const std::vector<std::string>&, auto, auto, auto) {
    std::lock_guard lock(w->mu);
    int id = ++w->n;
    w->log.push_back(fmt::format("start{}", id));
    return std::pair<std::string, Hooks::StopFn>("fsnotify", [w, id] {
      std::lock_guard lock(w->mu);
      w->log.push_back(fmt::format("stop{}", id));
    });
  };
}

TEST(Realtime, ARestartStartsTheNewWatcherBeforeStoppingTheOld) {
  LiveFixture fx;
  fx.g->Cfg.ScanRoots = {fx.proj.Path().string()};
  auto w = std::make_shared<Watchers>();
  fakeWatcher(*fx.g, w);
  fx.g->startRealtime();
  fx.g->startRealtime();  // one runs already
  fx.g->restartRealtime();
  fx.g->stopRealtime();
  EXPECT_EQ(w->Log(), (std::vector<std::string>{"start1", "start2", "stop1", "stop2"}));
  std::lock_guard lock(fx.g->watchMu);
  EXPECT_EQ(fx.g->backend, "");
}

TEST(Realtime, NoWatcherWhenSwitchedOff) {
  LiveFixture fx;
  fx.g->Cfg.ScanRoots = {fx.proj.Path().string()};
  fx.g->Cfg.Realtime = false;
  auto w = std::make_shared<Watchers>();
  fakeWatcher(*fx.g, w);
  fx.g->startRealtime();
  EXPECT_TRUE(w->Log().empty());
}

TEST(Realtime, RestartRequestsAreLimitedToOneEveryThirtySeconds) {
  LiveFixture fx;
  fx.g->Cfg.ScanRoots = {fx.proj.Path().string()};
  auto w = std::make_shared<Watchers>();
  fakeWatcher(*fx.g, w);
  fx.g->requestRealtimeRestart();
  EXPECT_EQ(w->Log().size(), 1u);
  fx.clock.Advance(10s);
  fx.g->requestRealtimeRestart();  // due in 20 s
  fx.g->requestRealtimeRestart();  // absorbed
  EXPECT_EQ(w->Log().size(), 1u);
  {
    std::lock_guard lock(fx.g->rsMu);
    EXPECT_TRUE(fx.g->restartPending);
  }
  fx.g->Stop();  // the pending restart ends with the guard
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(fx.g->rsMu);
    return !fx.g->restartPending;
  }));
  fx.g->stopRealtime();
  EXPECT_EQ(w->Log(), (std::vector<std::string>{"start1", "stop1"}));
}

}  // namespace
}  // namespace qv::guard
