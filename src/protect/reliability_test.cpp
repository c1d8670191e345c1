#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/path.h"
#include "protect/test_util.h"

// Responses are killed with SIGKILL at random points; whatever the moment, the file's
// content must still be at its place or in the quarantine with a history line.
namespace qv::protect {
namespace {

using namespace testutil;
using Clock = std::chrono::steady_clock;

// What a file or folder holds, permissions left aside (quarantined copies are 0600).
std::string contents(const std::string& path) {
  std::string out;
  for (const auto& [rel, what] : Snapshot(path)) {
    out += rel + '\0' + (what[0] == 'F' ? "F" + what.substr(what.find(':')) : what) + '\n';
  }
  return out;
}

std::string randomText(std::mt19937& rng) {
  std::uniform_int_distribution<int> size(1000, 100000);
  std::string text(static_cast<size_t>(size(rng)), 'a');
  for (size_t i = 0; i < text.size(); i += 8) {
    uint64_t bits = rng();
    for (size_t k = i; k < i + 8 && k < text.size(); ++k, bits >>= 5) {
      text[k] = k % 80 == 79 ? '\n' : static_cast<char>('a' + bits % 26);
    }
  }
  return text;
}

enum class Kind { File, Payload, Folder };

struct Trial {
  testing::TempDir root;
  platform::Info info;
  std::string home, path, original, cleaned;
  std::string name;  // the scenario

  Trial(std::mt19937& rng, Kind kind, std::string scenario) : name(std::move(scenario)) {
    info.OS = "linux";
    home = (root.Path() / "home").string();
    if (kind == Kind::Folder) {
      for (const char* name : {"index.js", "lib/a.js", "lib/b.js"}) {
        root.Write(std::string("proj/pkg/") + name, randomText(rng));
      }
      fs::create_symlink("../index.js", root.Path() / "proj/pkg/lib/link.js");
      path = (root.Path() / "proj/pkg").string();
    } else {
      std::string text = randomText(rng);
      if (kind == Kind::Payload) {
        cleaned = contents(root.Write("cleaned", text + "\n").string());
        fs::remove(root.Path() / "cleaned");
        text += "\nglobal.x='SIG-2026';\n";
      }
      path = root.Write("proj/src/a.js", text).string();
    }
    original = contents(path);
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

// Names of ours left in the tree below root.
bool strayTemporary(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().find(".quorvalith-") != std::string::npos) return true;
  }
  return false;
}

// The original content is at the place or in a quarantined copy named by the history, once
// the next protector has started on the home (finishing what a kill left midway).
std::string check(const Trial& t) {
  auto next = t.protector();
  if (strayTemporary(t.root.Path() / "proj")) return "a temporary file is left in the tree";
  const std::string at = contents(t.path);
  const bool present = !at.empty();
  if (present && at != t.original && (t.cleaned.empty() || at != t.cleaned)) {
    return "the file at its place is damaged";
  }
  bool inQuarantine = false;
  for (const Entry& e : next->Entries()) {
    if (e.Original != t.path || e.Copy.empty()) continue;
    if (contents(e.Copy) == t.original) inQuarantine = true;
    // A line stands only for an action that took effect.
    if ((e.Type == "quarantine" || e.Type == "clean") && present && at == t.original &&
        !t.name.empty() && t.name != "restore") {
      return "a history line for an action that did not happen";
    }
  }
  if (present && at == t.original) return inQuarantine ? "both" : "in place";
  if (inQuarantine) return present ? "cleaned, original in quarantine" : "in quarantine";
  return "lost";
}

struct Scenario {
  std::string name;
  Kind kind;
  std::function<void(Trial&)> prepare;  // in this process, before the child starts
  std::function<void(Trial&)> act;      // in the child
};

TEST(Reliability, KilledResponsesNeverLoseTheFile) {
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);

  const std::vector<Scenario> scenarios = {
      {"quarantine", Kind::File, nullptr,
       [](Trial& t) {
         auto f = findingFor(t.path);
         t.protector()->Quarantine(f);
       }},
      {"quarantine folder", Kind::Folder, nullptr,
       [](Trial& t) {
         auto f = FileFinding(t.path, "malicious_package");
         t.protector()->Quarantine(f);
       }},
      {"clean", Kind::Payload, nullptr,
       [](Trial& t) {
         auto f = findingFor(t.path);
         t.protector()->Clean(f);
       }},
      {"restore", Kind::File,
       [](Trial& t) {
         auto f = findingFor(t.path);
         ASSERT_TRUE(t.protector()->Quarantine(f)) << f.Action;
       },
       [](Trial& t) { t.protector()->Restore(t.path); }},
  };
  constexpr int kTrialsEach = 30;
  // Far above the usual few seconds: the bound only stops a wedged run, so a loaded machine
  // still completes every trial.
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  int trials = 0;
  std::map<std::string, int> outcomes;
  for (const Scenario& s : scenarios) {
    // How long one undisturbed run takes sets the range of kill points.
    Clock::duration full{};
    {
      Trial t(rng, s.kind, s.name);
      if (s.prepare) s.prepare(t);
      full = runKilled([&] { s.act(t); }, Clock::duration(-1));
    }
    for (int i = 0; i < kTrialsEach && Clock::now() < deadline; ++i) {
      Trial t(rng, s.kind, s.name);
      if (s.prepare) s.prepare(t);
      std::uniform_int_distribution<int64_t> at(0, full.count() * 5 / 4);
      runKilled([&] { s.act(t); }, Clock::duration(at(rng)));
      const std::string outcome = check(t);
      EXPECT_NE(outcome, "lost") << s.name << " trial " << i;
      EXPECT_NE(outcome, "the file at its place is damaged") << s.name << " trial " << i;
      EXPECT_NE(outcome, "a temporary file is left in the tree") << s.name << " trial " << i;
      EXPECT_NE(outcome, "a history line for an action that did not happen")
          << s.name << " trial " << i;
      ++outcomes[s.name + ": " + outcome];
      ++trials;
    }
  }
  EXPECT_GE(trials, 100);
  for (const auto& [what, n] : outcomes) std::cout << "  " << what << ": " << n << "\n";
}

// Two protectors on one home, in two processes, respond to the same findings at the same
// time, as two guards would: each item is acted on once, with one history line, and is in
// place or restorable; no copy is left without its line and the history has no torn lines.
TEST(Reliability, TwoProcessesOnOneHomeActOnceOnEachItem) {
  testing::TempDir root;
  const std::string home = (root.Path() / "home").string();
  constexpr int kSamples = 60;
  std::vector<std::string> paths;
  for (int i = 0; i < kSamples; ++i) {
    paths.push_back(root.Write(fmt::format("proj/s{}/a.js", i), fmt::format("payload {}\n", i)));
  }
  auto respond = [&](unsigned seed) {
    platform::Info info;
    info.OS = "linux";
    auto p = New(info, TestIOCs(), home, nullptr, false);
    std::vector<findings::Finding> list;
    for (const auto& path : paths) list.push_back(FileFinding(path));
    std::shuffle(list.begin(), list.end(), std::mt19937(seed));
    p->Respond(list, false, true, nullptr);
  };
  std::vector<pid_t> kids;
  for (unsigned seed : {1u, 2u}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      respond(seed);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // A bound only against a wedged run.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (pid_t pid : kids) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  platform::Info info;
  auto p = New(info, TestIOCs(), home, nullptr, false);
  const auto entries = p->Entries();
  std::map<std::string, int> lines;
  std::set<std::string> copies;
  for (const Entry& e : entries) {
    ++lines[e.Original];
    copies.insert(e.Copy);
  }
  for (int i = 0; i < kSamples; ++i) {
    const std::string& path = paths[i];
    EXPECT_EQ(lines[path], 1) << path;
    if (fs::exists(path)) continue;
    auto e = p->RestorableEntry(path);
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(testing::ReadFile(e->Copy), fmt::format("payload {}\n", i));
  }
  // Every copy in the quarantine has its line.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p->QDir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it.depth() == 2) {
      EXPECT_TRUE(copies.count(it->path().string())) << it->path();
    }
  }
  EXPECT_EQ(testing::ReadFile(p->Index).find("\n\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::protect
