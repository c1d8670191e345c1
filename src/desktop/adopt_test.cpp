/*
 * Checks the version rules, the failure sentences and both workers, with the install run and the
 * bundled version replaced by counting functions. The worker tests call Consider with a made-up
 * State, then Wait, and only then read what the worker thread left behind. The refresh tests
 * imitate several app starts by building a new GuardRefresher over the same desktop.json, so the
 * file alone carries the outcome from one start to the next.
 */
#include "desktop/adopt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "desktop/appconfig.h"
#include "desktop/errors.h"
#include "desktop/fake_env.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds on the zero status, so the status has its usual keys and only the two that the workers
// read are replaced. An empty managedBy stands for a guard the app does not manage.
State connected(const std::string& guard, const std::string& managedBy = "") {
  State s;
  s.Connected = true;
  Json status = *State::ZeroStatus();
  status["guard_version"] = guard;
  status["managed_by"] = managedBy;
  s.Status = std::make_shared<const Json>(std::move(status));
  return s;
}

TEST(ShouldAdopt, ReleaseBuildsUnlessSwitchedOff) {
  EXPECT_TRUE(ShouldAdopt("0.8.0", FakeEnv({})));
  EXPECT_FALSE(ShouldAdopt("dev", FakeEnv({})));
  EXPECT_FALSE(ShouldAdopt("", FakeEnv({})));
  EXPECT_FALSE(ShouldAdopt("0.8.0", FakeEnv({{"QUORVALITH_DESKTOP_NO_ADOPT", "1"}})));
  // Near misses of the switch: a value other than exactly "1", even the empty one, leaves adoption
  // on.
  for (const char* v : {"true", "yes", "11", "0", ""}) {
    EXPECT_TRUE(ShouldAdopt("0.8.0", FakeEnv({{"QUORVALITH_DESKTOP_NO_ADOPT", v}}))) << v;
  }
}

TEST(VersionRules, TakeOverAndRefresh) {
  // Each row gives the guard's version, the bundled one and the expected answers for take-over and
  // refresh. 6.0.0 serves as a withdrawn version: as the guard it allows both although its number
  // is higher than 0.8.0, and as the bundled program it forbids both. The equal pair is the row
  // where a take-over is allowed without a refresh being needed.
  struct Case {
    std::string guard, bundled;
    bool adopt, refresh;
  } cases[] = {
      {"0.8.0", "0.8.0", true, false},     {"0.7.0", "0.8.0", true, true},
      {"0.9.0", "0.8.0", false, false},    {"6.0.0", "0.8.0", true, true},
      {"v0.8.0", "0.8.1", true, true},     {"dev", "0.8.0", false, false},
      {"", "0.8.0", false, false},         {"0.7.0", "dev", false, false},
      {"0.7.0", "6.0.0", false, false},    {"0.7.0", "", false, false},
      {"0.8.0-rc.1", "0.8.0", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdoptAllowed(c.guard, c.bundled), c.adopt) << c.guard << " / " << c.bundled;
    EXPECT_EQ(NeedsGuardRefresh(c.guard, c.bundled), c.refresh) << c.guard << " / " << c.bundled;
  }
}

TEST(GuardRefreshText, ByKindOfFailure) {
  EXPECT_EQ(GuardRefreshText(TemporaryLocationError("move it")), "");
  // The temporary location is recognised through a wrapping error as well.
  EXPECT_EQ(GuardRefreshText(Wrap("setup", TemporaryLocationError("move it"))), "");
  EXPECT_EQ(
      GuardRefreshText(GuardRefreshFailed(InstallFailed("out", Error("exit status 1")), true)),
      "QuorValith couldn't update its background guard. It will try again next time.");
  EXPECT_EQ(GuardRefreshText(GuardRefreshFailed(Error("exit status 1"), false)),
            "QuorValith couldn't update its background guard. Please reinstall the app.");
  EXPECT_EQ(GuardRefreshText(Error(ErrCLIMissing)),
            "QuorValith's helper program is missing. Please reinstall the app.");
  // The wrapper puts its prefix before the cause's text, yet the cause can still be found with Is.
  Error e = GuardRefreshFailed(Error(ErrCLIInUse), true);
  EXPECT_EQ(e.Text(), "refresh guard: bundled quorvalith program is in use");
  EXPECT_TRUE(e.Is(ErrCLIInUse));
}

// Records the calls of the workers' functions.
struct Calls {
  // Guards the counters while a worker runs. The tests read them without it, which is sound only
  // after Wait has joined the thread.
  std::mutex mu;
  int adopted = 0, asked = 0;
  std::vector<std::string> failures;
  Status adoptResult;
  Result<std::string> bundled = std::string("0.8.0");

  // The returned functions keep a pointer to this object, so a Calls must be declared before the
  // worker that uses it and outlive it.
  AdoptFn adopt() {
    return [this](const Context&) {
      std::lock_guard lock(mu);
      ++adopted;
      return adoptResult;
    };
  }
  BundledFn version() {
    return [this](const Context&) {
      std::lock_guard lock(mu);
      ++asked;
      return bundled;
    };
  }
  FailFn fail() {
    return [this](const Error& e) {
      std::lock_guard lock(mu);
      failures.push_back(e.Text());
    };
  }
};

TEST(Adopter, DecidesOncePerRunOnAConnectedForeignGuard) {
  Calls calls;
  Adopter a;
  a.Version = "0.8.0";
  a.Env = FakeEnv({});
  a.Adopt = calls.adopt();
  a.Bundled = calls.version();
  a.OnFail = calls.fail();
  // Captured by reference below, so the test can switch the other worker on and off between calls.
  bool busy = false;
  a.Busy = [&busy] { return busy; };

  State off = connected("0.8.0");
  off.Connected = false;
  EXPECT_FALSE(a.Consider(Context(), off));
  EXPECT_FALSE(a.Consider(Context(), connected("")));
  // Already managed by the app, so there is nothing to take over; the refresher has no such test.
  EXPECT_FALSE(a.Consider(Context(), connected("0.8.0", "app")));
  busy = true;
  EXPECT_FALSE(a.Consider(Context(), connected("0.8.0")));  // not marked tried
  busy = false;
  EXPECT_TRUE(a.Consider(Context(), connected("0.8.0")));
  a.Wait();
  EXPECT_FALSE(a.Running());
  EXPECT_EQ(calls.asked, 1);
  EXPECT_EQ(calls.adopted, 1);
  EXPECT_TRUE(calls.failures.empty());
  // Once per run, whatever happens later.
  EXPECT_FALSE(a.Consider(Context(), connected("0.7.0")));
}

TEST(Adopter, TestBuildsAndTheSwitchNeverStart) {
  Calls calls;
  for (auto [version, vars] :
       {std::pair<std::string, std::map<std::string, std::string>>{"dev", {}},
        {"0.8.0", {{"QUORVALITH_DESKTOP_NO_ADOPT", "1"}}}}) {
    // Both workers are destroyed at the end of each pass, and that joins any thread they started.
    // The count after the loop would therefore include a run begun by mistake.
    Adopter a;
    a.Version = version;
    a.Env = FakeEnv(vars);
    a.Adopt = calls.adopt();
    EXPECT_FALSE(a.Consider(Context(), connected("0.8.0")));
    GuardRefresher r;
    r.Version = version;
    r.Env = FakeEnv(vars);
    r.Adopt = calls.adopt();
    r.Bundled = calls.version();
    EXPECT_FALSE(r.Consider(Context(), connected("0.8.0")));
  }
  EXPECT_EQ(calls.adopted, 0);
}

TEST(Adopter, ANewerGuardIsLeftAloneAndOnlyLogged) {
  Calls calls;
  calls.bundled = std::string("0.8.0");
  std::vector<std::string> logged, lastErrors;
  Adopter a;
  a.Version = "0.8.0";
  a.Env = FakeEnv({});
  a.Adopt = calls.adopt();
  a.Bundled = calls.version();
  a.OnFail = AdoptFailHandler([&](const std::string& l) { logged.push_back(l); },
                              [&](const std::string& t) { lastErrors.push_back(t); });
  // Consider returns true although nothing gets installed: the versions are compared later, on the
  // worker's thread, where 0.9.0 against 0.8.0 ends in ErrGuardNewer.
  ASSERT_TRUE(a.Consider(Context(), connected("0.9.0")));
  a.Wait();
  EXPECT_EQ(calls.adopted, 0);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "take over guard: the running guard is newer than the bundled program "
                        "(guard 0.9.0, bundled 0.8.0)"}));
  EXPECT_TRUE(lastErrors.empty());

  // Any other failure tells the user.
  Calls failing;
  failing.adoptResult = Fail(InstallFailed("boom", Error("exit status 1")));
  Adopter b;
  b.Version = "0.8.0";
  b.Env = FakeEnv({});
  b.Adopt = failing.adopt();  // no Bundled: no version test
  // The copied handler writes to the same two lists, which is why the log is checked by its last
  // entry below.
  b.OnFail = a.OnFail;
  ASSERT_TRUE(b.Consider(Context(), connected("6.0.0")));
  b.Wait();
  EXPECT_EQ(failing.adopted, 1);
  EXPECT_EQ(failing.asked, 0);
  EXPECT_EQ(logged.back(), "take over guard: install failed: exit status 1");
  EXPECT_EQ(lastErrors, std::vector<std::string>{
                            "QuorValith couldn't take over updates. It will try again next time."});
}

class RefreshTest : public ::testing::Test {
 protected:
  // One app start: a fresh refresher over the same desktop.json.
  std::vector<std::string> start(Calls& calls, const State& s = connected("0.8.0")) {
    // A new object has no try behind it, so only the marks in desktop.json can hold this start
    // back.
    GuardRefresher r;
    r.Version = "0.9.0";
    r.ConfigPath = path_;
    r.Env = FakeEnv({});
    r.Bundled = calls.version();
    r.Adopt = calls.adopt();
    std::vector<std::string> texts;
    r.OnFail = RefreshFailHandler([](const std::string&) {},
                                  [&texts](const std::string& t) { texts.push_back(t); });
    EXPECT_TRUE(r.Consider(Context(), s));
    // Needed before texts is returned: the worker appends to it, and the wait in r's destructor
    // would come only after the result was taken.
    r.Wait();
    EXPECT_FALSE(r.Consider(Context(), s));  // once per run
    return texts;
  }
  AppConfig config() const { return *ReadAppConfig(path_); }

  testing::TempDir td_;
  // Must follow td_, whose path it uses. The QuorValith folder does not exist yet, so the first
  // write has to create it.
  std::string path_ = (td_.Path() / "QuorValith" / "desktop.json").string();
};

TEST_F(RefreshTest, AFailedRefreshIsTriedOnceMoreAtTheNextStart) {
  Calls calls;
  calls.bundled = std::string("0.9.0");
  calls.adoptResult = Fail(InstallFailed("no luck", Error("exit status 1")));

  auto texts = start(calls);
  EXPECT_EQ(calls.adopted, 1);
  EXPECT_EQ(texts, std::vector<std::string>{
                       "QuorValith couldn't update its background guard. It will try again next "
                       "time."});
  // The first failure took the handled mark back and left the retry mark, which lets the second
  // start through.
  EXPECT_EQ(config().RefreshedFor, "");
  EXPECT_EQ(config().RefreshRetryFor, "0.9.0");

  texts = start(calls);
  EXPECT_EQ(calls.adopted, 2);
  EXPECT_EQ(texts, std::vector<std::string>{
                       "QuorValith couldn't update its background guard. Please reinstall the "
                       "app."});
  // With the retry used up, the handled mark from before the install stays, and the third start
  // ends on it.
  EXPECT_EQ(config().RefreshedFor, "0.9.0");
  EXPECT_EQ(config().RefreshRetryFor, "0.9.0");

  // Handled for this version: the third start asks nothing.
  const int asked = calls.asked;
  texts = start(calls);
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(calls.asked, asked);
  EXPECT_EQ(calls.adopted, 2);
}

TEST_F(RefreshTest, ARefreshOnlyWhenTheBundledProgramIsNewer) {
  Calls calls;
  // Equal to the guard's version, so nothing is installed, but app version 0.9.0 is still marked
  // as handled.
  calls.bundled = std::string("0.8.0");
  // An app-managed guard is refreshed by version as well.
  EXPECT_TRUE(start(calls, connected("0.8.0", "app")).empty());
  EXPECT_EQ(calls.adopted, 0);
  EXPECT_EQ(config().RefreshedFor, "0.9.0");

  // Forgets that mark; otherwise the next start would end before comparing 0.8.0 with 0.9.0.
  fs::remove(path_);
  calls.bundled = std::string("0.9.0");
  EXPECT_TRUE(start(calls, connected("0.8.0", "app")).empty());
  EXPECT_EQ(calls.adopted, 1);
  EXPECT_EQ(config().RefreshedFor, "0.9.0");
}

TEST_F(RefreshTest, NothingIsRecordedWithoutTheBundledVersionOrTheSettings) {
  Calls calls;
  calls.bundled = Fail(Error(ErrCLIMissing));
  auto texts = start(calls);
  EXPECT_EQ(texts, std::vector<std::string>{
                       "QuorValith's helper program is missing. Please reinstall the app."});
  // The bundled version is asked for before the first write, so its failure leaves no file and the
  // next start tries again.
  EXPECT_FALSE(fs::exists(path_));

  // No earlier write created the folder, so the test makes it before placing the broken file.
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_) << "{broken";
  calls.bundled = std::string("0.9.0");
  start(calls);
  EXPECT_EQ(calls.asked, 1);  // the read error ended the task first
  // A file that cannot be parsed is left as it is, not replaced by defaults.
  EXPECT_EQ(testing::ReadFile(path_), "{broken");
}

TEST(Workers, NeverRunTogether) {
  testing::TempDir td;
  // Holds the take-over open until the test lets it go, so the overlap does not depend on timing.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Adopter a;
  GuardRefresher r;
  a.Version = r.Version = "0.9.0";
  a.Env = r.Env = FakeEnv({});
  a.Adopt = [released](const Context&) -> Status {
    released.wait();
    return {};
  };
  // Each worker asks the other's Running(), the wiring that keeps them apart.
  a.Busy = [&r] { return r.Running(); };
  int refreshed = 0;
  r.ConfigPath = (td.Path() / "desktop.json").string();
  r.Bundled = [](const Context&) -> Result<std::string> { return std::string("0.9.0"); };
  r.Adopt = [&refreshed](const Context&) -> Status {
    ++refreshed;
    return {};
  };
  r.Busy = [&a] { return a.Running(); };

  ASSERT_TRUE(a.Consider(Context(), connected("0.8.0")));
  EXPECT_TRUE(a.Running());
  // Refused because of Busy, which does not use up the refresher's single try; the same call
  // succeeds once the take-over has ended.
  EXPECT_FALSE(r.Consider(Context(), connected("0.8.0")));
  release.set_value();
  a.Wait();
  EXPECT_TRUE(r.Consider(Context(), connected("0.8.0")));
  r.Wait();
  EXPECT_EQ(refreshed, 1);
}

}  // namespace
}  // namespace qv::desktop
