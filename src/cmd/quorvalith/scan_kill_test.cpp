#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "protect/protect.h"
#include "testing/child.h"
#include "testing/temp_home.h"

// `scan --fix` is killed with SIGKILL at random points while it acts on a folder of 40 infected
// apps. Once the next run has started on the home, every file is in place or restorable, no
// temporary file of ours is left among the apps, and no history line stands for an action
// that did not happen.
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kApps = 40;
constexpr int kTrials = 40;

// The samples are put together here so that no flagged file is kept in the source tree.
const std::string kConfig =
    "const nextConfig = { reactStrictMode: true };\nmodule.exports = nextConfig;\n";
const std::string kPayload = std::string("global['_") + "V']='7-112';\n";
const std::string kTask = std::string(R"({"version":"2.0.0","tasks":[{"label":"eslint-check",)") +
                          R"("type":"shell","command":"node public/fonts/fa-solid-900.woff2",)" +
                          R"("runOptions":{"runOn":")" + "folder" + R"(Open"}}]})";

struct App {
  std::string path;      // the infected file
  std::string original;  // its content
  std::string cleaned;   // what a clean leaves; empty for a file that is quarantined whole
};

struct Trial {
  qv::testing::TempHome home;
  qv::testing::TempDir work;
  fs::path repo = work.Path() / "apps";
  std::vector<App> apps;

  Trial() {
    for (int i = 0; i < kApps; ++i) {
      const std::string dir = "apps/app" + std::to_string(i);
      work.Write(dir + "/package.json",
                 R"({"name":"app)" + std::to_string(i) + R"(","version":"1.0.0"})");
      if (i % 2 == 0) {
        apps.push_back({work.Write(dir + "/.vscode/tasks.json", kTask).string(), kTask, ""});
      } else {
        apps.push_back({work.Write(dir + "/next.config.js", kConfig + kPayload).string(),
                        kConfig + kPayload, kConfig});
      }
    }
  }

  // Starts `scan --fix` and kills it once kill says so; how long it ran and whether it
  // finished on its own.
  std::pair<Clock::duration, bool> run(const std::function<bool(Clock::duration)>& kill) {
    qv::testing::ChildProcess child(QV_PROGRAM,
                                    {"scan", "--offline", "--no-system", "--fix", repo.string()},
                                    work.Path() / "out.txt");
    EXPECT_TRUE(child.started());
    const auto start = Clock::now();
    // The bound only stops a wedged run.
    while (child.running() && Clock::now() - start < 120s) {
      if (kill(Clock::now() - start)) {
        ::kill(child.pid(), SIGKILL);
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    auto code = child.wait(120s);
    return {Clock::now() - start, code.has_value() && *code != 128 + SIGKILL};
  }

  // The moment the response started: the quarantine holds its first dated folder.
  bool responding() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.DataDir() / "quarantine", ec)) {
      if (e.is_directory() && e.path().filename().string()[0] == '2') return true;
    }
    return false;
  }

  // What is wrong after the kill, as the next start on the home finds it; empty when nothing.
  std::string problems() {
    auto p =
        qv::protect::New(qv::platform::Info{}, nullptr, home.DataDir().string(), nullptr, false);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(repo, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().find(".quorvalith-") != std::string::npos) {
        return "temporary file left: " + it->path().string();
      }
    }
    std::map<std::string, int> lines;
    for (const auto& e : p->Entries()) {
      if (e.Type == "quarantine" || e.Type == "clean") ++lines[e.Original];
    }
    for (const App& a : apps) {
      const bool present = fs::exists(fs::symlink_status(a.path));
      const std::string now = present ? qv::testing::ReadFile(a.path) : "";
      if (present && now == a.original) {
        if (lines[a.path] != 0)
          return "a history line for an action that did not happen: " + a.path;
        continue;
      }
      if (lines[a.path] != 1) return "not one history line for " + a.path;
      if (present && now != a.cleaned) return "damaged: " + a.path;
      if (auto st = p->Restore(a.path); !st) {
        return "not restorable: " + a.path + ": " + st.error().Text();
      }
      if (qv::testing::ReadFile(a.path) != a.original) return "restored wrong: " + a.path;
    }
    return "";
  }
};

TEST(ScanKilled, EveryFileInPlaceOrRestorable) {
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);

  // One undisturbed run gives the range of kill points: the whole run, and the response.
  Clock::duration whole{}, response{};
  {
    Trial t;
    std::optional<Clock::duration> began;
    auto [ran, finished] = t.run([&](Clock::duration at) {
      if (!began && t.responding()) began = at;
      return false;
    });
    ASSERT_TRUE(finished) << qv::testing::ReadFile(t.work.Path() / "out.txt");
    ASSERT_TRUE(began) << "the run never responded";
    whole = ran;
    response = ran - *began;
    EXPECT_EQ(t.problems(), "");
  }

  std::map<std::string, int> outcomes;
  for (int i = 0; i < kTrials; ++i) {
    Trial t;
    // Most kills fall while the response acts; some anywhere in the run.
    const bool inResponse = i % 4 != 0;
    const auto range = inResponse ? response : whole;
    std::uniform_int_distribution<int64_t> pick(0, range.count() * 5 / 4);
    const Clock::duration delay(pick(rng));
    std::optional<Clock::duration> began;
    auto [ran, finished] = t.run([&](Clock::duration at) {
      if (!inResponse) return at >= delay;
      if (!began && t.responding()) began = at;
      return began && at - *began >= delay;
    });
    (void)ran;
    int acted = 0;
    for (const App& a : t.apps) {
      if (!fs::exists(a.path) || qv::testing::ReadFile(a.path) != a.original) ++acted;
    }
    EXPECT_EQ(t.problems(), "") << "trial " << i;
    ++outcomes[finished        ? "finished"
               : acted == 0    ? "killed before acting"
               : acted < kApps ? "killed while acting"
                               : "killed after acting"];
  }
  for (const auto& [what, n] : outcomes) std::cout << "  " << what << ": " << n << "\n";
}

}  // namespace
