#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "base/path.h"
#include "protect/test_util.h"

// Responses are killed with SIGKILL at random points; whatever the moment, the file's
// content must still be at its place or in the quarantine with a history line.
namespace qv::protect {
namespace {

using namespace testutil;
using Clock = std::chrono::steady_clock;

struct Trial {
  testing::TempDir root;
  platform::Info info;
  std::string home, path, original;

  Trial(std::mt19937& rng, bool payload) {
    info.OS = "linux";
    home = (root.Path() / "home").string();
    std::uniform_int_distribution<int> size(1000, 200000);
    std::string text(static_cast<size_t>(size(rng)), 'a');
    for (size_t i = 0; i < text.size(); i += 8) {
      uint64_t bits = rng();
      for (size_t k = i; k < i + 8 && k < text.size(); ++k, bits >>= 5) {
        text[k] = k % 80 == 79 ? '\n' : static_cast<char>('a' + bits % 26);
      }
    }
    if (payload) text += "\nglobal.x='SIG-2026';\n";
    original = text;
    path = root.Write("proj/src/a.js", text).string();
  }
  std::unique_ptr<Protector> protector() const {
    return New(info, TestIOCs(), home, nullptr, false);
  }
};

findings::Finding findingFor(const std::string& path) {
  findings::Finding f = FileFinding(path);
  f.Meta.Cleanable = true;
  return f;
}

// Runs op in a child, killed after delay (or left to finish when delay is negative);
// returns how long it ran.
Clock::duration runKilled(const std::function<void()>& op, Clock::duration delay) {
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    op();
    ::_exit(0);
  }
  if (delay >= Clock::duration::zero()) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return Clock::now() - start;
}

// The original content is at the place or in a quarantined copy named by the history.
std::string check(const Trial& t, const std::string& cleaned) {
  std::string at;
  const bool present = fs::exists(t.path);
  if (present) {
    at = testing::ReadFile(t.path);
    if (at != t.original && at != cleaned) return "the file at its place is damaged";
  }
  bool inQuarantine = false;
  for (const Entry& e : t.protector()->Entries()) {
    if (e.Original == t.path && !e.Copy.empty() && testing::ReadFile(e.Copy) == t.original) {
      inQuarantine = true;
    }
  }
  if (present && at == t.original) return inQuarantine ? "both" : "in place";
  if (inQuarantine) return present ? "cleaned, original in quarantine" : "in quarantine";
  return "lost";
}

struct Scenario {
  std::string name;
  bool payload;
  std::function<void(Trial&)> prepare;  // in this process, before the child starts
  std::function<void(Trial&)> act;      // in the child
};

TEST(Reliability, KilledResponsesNeverLoseTheFile) {
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);

  const std::vector<Scenario> scenarios = {
      {"quarantine", false, nullptr,
       [](Trial& t) {
         auto f = findingFor(t.path);
         t.protector()->Quarantine(f);
       }},
      {"clean", true, nullptr,
       [](Trial& t) {
         auto f = findingFor(t.path);
         t.protector()->Clean(f);
       }},
      {"restore", false,
       [](Trial& t) {
         auto f = findingFor(t.path);
         ASSERT_TRUE(t.protector()->Quarantine(f)) << f.Action;
       },
       [](Trial& t) { t.protector()->Restore(t.path); }},
  };
  constexpr int kTrialsEach = 40;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  int trials = 0;
  std::map<std::string, int> outcomes;
  for (const Scenario& s : scenarios) {
    // How long one undisturbed run takes sets the range of kill points.
    Clock::duration full{};
    {
      Trial t(rng, s.payload);
      if (s.prepare) s.prepare(t);
      full = runKilled([&] { s.act(t); }, Clock::duration(-1));
    }
    for (int i = 0; i < kTrialsEach && Clock::now() < deadline; ++i) {
      Trial t(rng, s.payload);
      if (s.prepare) s.prepare(t);
      const std::string cleaned =
          s.payload ? cutHead(t.original, static_cast<int64_t>(t.original.rfind("global"))) : "";
      std::uniform_int_distribution<int64_t> at(0, full.count() * 5 / 4);
      runKilled([&] { s.act(t); }, Clock::duration(at(rng)));
      const std::string outcome = check(t, cleaned);
      EXPECT_NE(outcome, "lost") << s.name << " trial " << i;
      EXPECT_NE(outcome, "the file at its place is damaged") << s.name << " trial " << i;
      ++outcomes[s.name + ": " + outcome];
      ++trials;
    }
  }
  EXPECT_GE(trials, 100);
  for (const auto& [what, n] : outcomes) std::cout << "  " << what << ": " << n << "\n";
}

}  // namespace
}  // namespace qv::protect
