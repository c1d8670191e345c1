#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/json.h"
#include "guard/api.h"
#include "guard/guard.h"
#include "guard/guard_test_util.h"
#include "helpers/helpers.h"
#include "localapi/client.h"
#include "localapi/errors.h"
#include "localapi/transport.h"
#include "realtime/realtime.h"
#include "report/report.h"

namespace qv::guard {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Fixture;
namespace fs = std::filesystem;

iocs::IOCsPtr sampleSet() {
  auto doc = testing::ReadFile(testing::SourceDir() / "src/scan/testdata/filecheck/iocs.json");
  auto set = iocs::Parse(doc, "test");
  EXPECT_TRUE(set) << (set ? "" : set.error().Text());
  return set ? *set : nullptr;
}

struct LoopFixture : Fixture {
  testing::TempDir root;
  std::mutex fmu;
  std::vector<findings::Finding> handled;
  std::atomic<int> quick{0}, full{0};
  LoopFixture() {
    g->P.OS = "linux";
    g->DataDir = home();
    g->J.Dir = home();
    g->SetIOCs(sampleSet());
    g->Cfg.ScanRoots = {root.Path().string()};
    g->Cfg.Action = "report";
    g->Cfg.IOCUpdate = false;
    g->internal.clear();
    g->quickSystem = [this] {
      quick++;
      return std::vector<findings::Finding>{};
    };
    g->fullSystem = [this](bool) {
      full++;
      return std::vector<findings::Finding>{};
    };
    g->respond = [this](std::vector<findings::Finding>& list, bool, bool,
                        const protect::DecideFn&) {
      std::lock_guard lock(fmu);
      handled.insert(handled.end(), list.begin(), list.end());
      return std::vector<findings::Finding>{};
    };
  }
  bool found(const std::string& category) {
    std::lock_guard lock(fmu);
    for (const auto& f : handled) {
      if (f.Category == category) return true;
    }
    return false;
  }
  std::string journal() {
    return helpers::ReadBytes(home() + "/journal.jsonl", 1 << 20).value_or("");
  }
};

TEST(Loop, TickInterval) {
  struct Case {
    std::string os;
    int64_t quick;
    std::chrono::seconds want;
  } cases[] = {{"windows", 5, 15s},  {"windows", 60, 60s}, {"windows", 0, 15s},
               {"windows", -3, 15s}, {"linux", 1, 2s},     {"linux", 5, 5s}};
  for (const auto& c : cases) EXPECT_EQ(tickInterval(c.os, c.quick), c.want) << c.os << c.quick;
}

TEST(Loop, TicksRunAQuickPassOrADueSweepThenTheDueTasks) {
  LoopFixture fx;
  std::map<std::string, int> runs;
  int64_t appEvery = 0;
  fx.g->Hooks.Periodic = {
      {"hourly", [](const config::Config&) -> Duration { return 1h; },
       [&](Guard&) { runs["hourly"]++; }},
      {"off", [&](const config::Config&) -> Duration { return std::chrono::seconds(appEvery); },
       [&](Guard&) { runs["off"]++; }},
      {"boom", [](const config::Config&) -> Duration { return 1s; },
       [](Guard&) { throw std::runtime_error("task failed"); }},
  };
  std::map<std::string, TimePoint> lastRun;
  fx.g->tick(lastRun);  // never swept: a full sweep is due
  EXPECT_EQ(fx.full.load(), 1);
  EXPECT_EQ(fx.quick.load(), 0);
  EXPECT_EQ(runs["hourly"], 1);
  EXPECT_EQ(runs["off"], 0);
  EXPECT_NE(fx.journal().find("boom panicked"), std::string::npos);

  fx.clock.Advance(30s);
  appEvery = 10;
  fx.g->tick(lastRun);
  EXPECT_EQ(fx.full.load(), 1);
  EXPECT_EQ(fx.quick.load(), 1);
  EXPECT_EQ(runs["hourly"], 1);
  EXPECT_EQ(runs["off"], 1);

  // Due again but paused: a quick pass instead.
  fx.clock.Advance(7h);
  fx.g->Pause(15min);
  fx.g->tick(lastRun);
  EXPECT_EQ(fx.full.load(), 1);
  EXPECT_EQ(fx.quick.load(), 2);
  EXPECT_EQ(runs["hourly"], 2);
}

TEST(Loop, ThreatDataUpdatesFollowTheSettingAndTheLastCheck) {
  struct Case {
    bool on;
    std::string lastCheck;  // empty: no file
    int want;
  } cases[] = {{false, "", 0}, {true, "", 2}, {true, "garbage", 2}, {true, "now", 0}};
  for (const auto& c : cases) {
    LoopFixture fx;
    fx.g->Cfg.IOCUpdate = c.on;
    int calls = 0;
    auto fake = [&](const std::string&, const std::string&, const config::Config&) {
      calls++;
      return std::pair<bool, std::string>(false, "up to date");
    };
    fx.g->Hooks.UpdateIOCs = fake;
    fx.g->Hooks.UpdateMalpkgs = fake;
    if (!c.lastCheck.empty()) {
      std::string text = c.lastCheck;
      if (text == "now") {
        text = std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(fx.clock.Now().time_since_epoch())
                .count());
      }
      std::ofstream(fx.home() + "/ioc-last-check") << text << "\n";
    }
    fx.g->maybeUpdateIOCs();
    EXPECT_EQ(calls, c.want) << c.on << " " << c.lastCheck;
  }
}

TEST(Loop, ARecentReportAllowsALightStart) {
  struct Case {
    std::chrono::seconds age;
    int repos;
    bool recent;
  } cases[] = {{600s, 3, true}, {600s, 0, false}, {-60s, 3, false}, {1200s, 3, false}};
  for (const auto& c : cases) {
    LoopFixture fx;
    findings::Stats st;
    st.ReposScanned = c.repos;
    auto rep = report::New("1", "x", st, {});
    rep.Generated = report::LocalISO(Clock::to_time_t(fx.clock.Now() - c.age));
    ASSERT_TRUE(report::Save(fx.home(), rep, 5, "guard"));
    auto [age, recent] = fx.g->recentReport();
    EXPECT_EQ(recent, c.recent) << c.age.count() << " " << c.repos;
    if (c.recent) {
      fs::create_directories(fx.root.Path() / "app");
      std::ofstream(fx.root.Path() / "app" / "package.json") << "{}";
      fx.g->lightStart();
      EXPECT_EQ(fx.g->lastFullAt(), fx.clock.Now() - c.age);
      std::lock_guard lock(fx.g->mu);
      EXPECT_EQ(fx.g->repos.size(), 1u);
    }
  }
}

TEST(Loop, OnceModeSweepsAndReturns) {
  LoopFixture fx;
  fx.g->Once = true;
  bool api = false;
  fx.g->serveAPI = [&](Guard&) -> std::function<void()> {
    api = true;
    return [] {};
  };
  EXPECT_EQ(fx.g->Run(), 0);
  EXPECT_EQ(fx.full.load(), 1);
  EXPECT_FALSE(api);
  EXPECT_NE(fx.journal().find("guard started"), std::string::npos);
}

// Stopping while the desktop app's request waits for a confirmation: the stop is not held by
// the question, the request ends declined, and the user's answer after the stop changes
// nothing.
TEST(Loop, StopEndsAnOpenConfirmationAndDropsTheLateAnswer) {
  LoopFixture fx;
  fx.g->Once = false;
  fx.g->Cfg.ProcessWatchMS = 0;
  fx.g->serveAPI = [](Guard& g) { return serveAPI(g); };
  std::promise<void> asked;
  std::promise<Status> answer;
  auto answered = answer.get_future().share();
  std::atomic<int> questions{0};
  fx.g->Confirm = [&](auto&, auto&, auto&) -> Status {
    if (questions++ == 0) asked.set_value();
    return answered.get();  // the user is away from the screen
  };
  const std::string pauseFile = fx.g->pauseFile();
  auto run = std::async(std::launch::async, [&] { return fx.g->Run(); });
  ASSERT_TRUE(Eventually([&] { return fs::exists(localapi::Endpoint(fx.home())); }, 30000ms));
  auto request = std::async(std::launch::async, [&] {
    localapi::Client client(fx.home());
    Json body = Json{{"minutes", 60}};
    Json reply;
    return client.send(120s, "POST", "/v1/pause", &body, &reply);
  });
  // However the test ends, the user answers at last, so that nothing is left waiting.
  struct lateAnswer {
    std::promise<Status>& p;
    bool given = false;
    void give(Status s) {
      if (!given) p.set_value(std::move(s));
      given = true;
    }
    ~lateAnswer() { give(Fail(localapi::ErrDeclined)); }
  } late{answer};
  ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready);

  fx.g->Stop();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "the stop waited for the question";
  EXPECT_EQ(run.get(), 0);
  ASSERT_EQ(request.wait_for(30s), std::future_status::ready);
  auto st = request.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(localapi::ErrDeclined)) << st.error().Text();

  late.give(Status{});  // confirmed, after the stop
  fx.g.reset();         // waits for the question's task
  EXPECT_FALSE(fs::exists(pauseFile));
  EXPECT_EQ(questions.load(), 1);
  const std::string log = testing::ReadFile(fx.home() + "/guard.log");
  EXPECT_NE(log.find("guard stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("paused"), std::string::npos) << log;
}

// The whole guard on a temporary tree with the real watcher: a harmless attack sample
// written into a project is found, and a termination signal stops the guard.
TEST(Loop, EndToEndFindsAWrittenSampleAndStopsOnASignal) {
  // Every task of this test, the guard's included, leaves the signal to the guard's waiter.
  sigset_t sigs, old;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, &old);
  {
    LoopFixture fx;
    fx.g->Now = Clock::now;
    fx.g->Cfg.QuickInterval = 2;
    fx.g->Cfg.ProcessWatchMS = 0;
    fx.g->Once = false;
    fx.g->RescanWait = 100ms;
    fs::create_directories(fx.root.Path() / "app");
    std::ofstream(fx.root.Path() / "app" / "package.json") << "{}";
    fx.g->Hooks.StartRealtime = [](const std::vector<std::string>& roots, auto skip, auto batch,
                                   auto log) {
      std::shared_ptr<realtime::Watcher> w = realtime::New(roots, skip, batch, log);
      w->Start();
      std::string be = w->Backend(5s);
      return std::pair<std::string, Hooks::StopFn>(be, [w] { w->Stop(); });
    };
    auto done = std::async(std::launch::async, [&] { return fx.g->Run(); });
    ASSERT_TRUE(Eventually(
        [&] {
          std::lock_guard lock(fx.g->watchMu);
          return !fx.g->backend.empty() && fx.g->backend != realtime::kModeStarting;
        },
        20000ms));
    std::ofstream(fx.root.Path() / "app" / "util.js") << "const k = 'Xk9#vQ2!pL7zR4mT';\n";
    EXPECT_TRUE(Eventually([&] { return fx.found("xor_key"); }, 30000ms));
    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(done.get(), 0);
    EXPECT_NE(fx.journal().find("guard stopped"), std::string::npos);
  }
  // Nothing is left pending before the old mask comes back.
  timespec none{0, 0};
  while (sigtimedwait(&sigs, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace qv::guard
