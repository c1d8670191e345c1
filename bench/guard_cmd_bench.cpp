// The built program as a guard in a temporary home on a generated tree, threat-data and
// self-updates off: its first full sweep, the process at rest with its real watcher, the
// latency of GET /v1/status through the local API client, the time from writing a harmless
// attack sample to its alert on the API, and its exit code on a termination request.
//
//   guard_cmd_bench [folders] [rest-seconds]

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "localapi/client.h"
#include "testing/child.h"
#include "testing/temp_home.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits until cond holds, looking every step; false when it never did within limit.
bool within(std::chrono::milliseconds limit, std::chrono::milliseconds step,
            const std::function<bool()>& cond) {
  const auto end = Clock::now() + limit;
  while (true) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// The child's CPU time so far (user + system) in clock ticks; -1 when unreadable.
long long cpuTicks(pid_t pid) {
  const std::string stat = qv::testing::ReadFile(fmt::format("/proc/{}/stat", pid));
  // The command name may hold spaces and parentheses; the fields after it do not.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return in ? utime + stime : -1;
}

// The child's resident memory in MiB (VmRSS); negative when unreadable.
double rssMiB(pid_t pid) {
  std::istringstream in(qv::testing::ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;  // in kB
  }
  return -1;
}

// The journal events with this title, oldest first.
std::vector<qv::Json> journalEvents(const fs::path& home, std::string_view title) {
  std::istringstream lines(qv::testing::ReadFile(home / "journal.jsonl"));
  std::vector<qv::Json> out;
  for (std::string line; std::getline(lines, line);) {
    auto ev = qv::ParseJson(line);
    if (ev && ev->is_object() && ev->value("title", "") == title) out.push_back(std::move(*ev));
  }
  return out;
}

// The guard's own duration of its first full pass from guard.log ("... in 5.4s"); empty
// when not logged yet.
std::optional<double> loggedSweepSeconds(const fs::path& home) {
  std::istringstream lines(qv::testing::ReadFile(home / "guard.log"));
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("full pass: ");
    const auto in = line.rfind(" in ");
    if (at == std::string::npos || in == std::string::npos || in < at) continue;
    try {
      return std::stod(line.substr(in + 4));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rest = argc > 2 ? std::atoi(argv[2]) : 30;
  if (folders <= 0 || rest <= 0) {
    fmt::print(stderr, "usage: guard_cmd_bench [folders] [rest-seconds]\n");
    return 2;
  }

  // A temporary home, install and system folder, HOME and XDG_*, inherited by the child;
  // no desktop, dialog or session bus of the machine is reached.
  qv::testing::TempHome env;
  qv::testing::TempDir work;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "CI"}) {
    env.SetEnv(name, std::nullopt);
  }
  env.SetEnv("NO_COLOR", "1");
  env.SetEnv("TMPDIR", work.Path().string());
  const fs::path home = env.DataDir(), tree = work.Path() / "tree";
  fs::create_directories(home);

  auto t = Clock::now();
  for (int i = 0; i < folders; i++) {
    fs::path d = tree / fmt::format("g{:03}", i / 100) / fmt::format("p{:05}", i);
    fs::create_directories(d / "src");
    std::ofstream(d / "package.json")
        << fmt::format("{{\"name\":\"p{}\",\"version\":\"1.0.0\"}}", i);
    for (int f = 1; f < 10; f++) {
      std::ofstream(d / "src" / fmt::format("m{}.js", f))
          << fmt::format("export function f{}(a) {{ return a + {}; }}\n", f, f);
    }
  }
  fmt::print("tree: {} folders, {} files in {:.1f}s\n", folders, folders * 10, since(t));

  // Watch only the tree, download nothing, change nothing on the machine: report only,
  // no kill, no block, no dialogs or notices; the rest keeps its defaults.
  qv::config::Config cfg;
  cfg.ScanRoots = {tree.string()};
  cfg.IOCUpdate = false;
  cfg.AutoUpdate = false;
  cfg.Action = "report";
  cfg.AutoKill = false;
  cfg.BlockC2 = false;
  cfg.Prompt = false;
  cfg.NotifyDesktop = false;
  cfg.NotifySweeps = false;
  cfg.DepsOnline = false;
  if (auto [path, st] = cfg.Save(home.string()); !st) {
    fmt::print(stderr, "config not written: {}\n", st.error().Text());
    return 1;
  }

  const fs::path output = work.Path() / "guard.out";
  t = Clock::now();
  qv::testing::ChildProcess guard(QV_PROGRAM, {"guard"}, output);
  if (guard.pid() <= 0) {
    fmt::print(stderr, "{} did not start\n", QV_PROGRAM);
    return 1;
  }
  auto gone = [&] {
    fmt::print(stderr, "the guard ended early; its output:\n{}\nguard.log:\n{}\n",
               qv::testing::ReadFile(output), qv::testing::ReadFile(home / "guard.log"));
    return 1;
  };

  // The first full sweep ends with its journal event; the watcher starts after it.
  if (!within(30min, 20ms,
              [&] {
                return !guard.running() || !journalEvents(home, "full sweep finished").empty();
              }) ||
      !guard.running()) {
    return gone();
  }
  const double firstSweep = since(t);
  const auto own = loggedSweepSeconds(home);
  fmt::print("first sweep: {:.1f}s ({:.1f}s from the start of the program)\n",
             own.value_or(firstSweep), firstSweep);

  std::string mode;
  if (!within(5min, 20ms,
              [&] {
                for (const auto& ev : journalEvents(home, "real-time watcher started")) {
                  if (ev.contains("data") && ev["data"].is_object()) {
                    mode = ev["data"].value("backend", "");
                  }
                }
                return !guard.running() || !mode.empty();
              }) ||
      !guard.running()) {
    return gone();
  }
  fmt::print("watcher: {} after {:.1f}s\n", mode, since(t));

  std::this_thread::sleep_for(5s);
  const long long c0 = cpuTicks(guard.pid());
  const auto r0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(rest));
  const long long c1 = cpuTicks(guard.pid());
  const double wall = since(r0);
  const double rss = rssMiB(guard.pid());
  if (c0 < 0 || c1 < 0 || rss < 0 || !guard.running()) return gone();
  fmt::print(
      "at rest: {:.2f}% of one core over {:.0f}s, {:.1f} MiB resident\n",
      100.0 * static_cast<double>(c1 - c0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall, wall,
      rss);

  // The first request may wait for the status probes (service, firewall, editors).
  qv::localapi::Client client(home.string());
  std::vector<double> took;
  int failed = 0;
  for (int i = 0; i < 50; i++) {
    qv::Json status;
    const auto s = Clock::now();
    const auto ok = client.send(60s, "GET", "/v1/status", nullptr, &status);
    const auto d = Clock::now() - s;
    if (!ok) {
      if (failed++ == 0) fmt::print(stderr, "GET /v1/status: {}\n", ok.error().Text());
      continue;
    }
    took.push_back(ms(d));
  }
  if (took.size() < 2) {
    fmt::print("GET /v1/status: {} of 50 answered\n", took.size());
  } else {
    const double first = took.front();
    std::vector<double> later(took.begin() + 1, took.end());
    std::sort(later.begin(), later.end());
    fmt::print(
        "GET /v1/status: first {:.1f} ms, then min/median/max {:.2f}/{:.2f}/{:.2f} ms over {}{}\n",
        first, later.front(), later[later.size() / 2], later.back(), later.size(),
        failed ? fmt::format(" ({} failed)", failed) : "");
  }

  const fs::path sample = tree / "g000" / "p00000" / "src" / "x.js";
  auto alerted = [&] {
    qv::Json list;
    if (!client.send(10s, "GET", "/v1/alerts", nullptr, &list) || !list.is_array()) return false;
    for (const auto& a : list) {
      if (a.is_object() && a.value("path", "").ends_with("/g000/p00000/src/x.js")) return true;
    }
    return false;
  };
  const bool before = alerted();
  t = Clock::now();
  { std::ofstream(sample) << "fetch('https://npmjs.help/login');\n"; }
  const bool found = !before && within(30s, 5ms, alerted);
  if (found) {
    fmt::print("sample found: after {:.2f}s\n", since(t));
  } else {
    fmt::print("sample found: {} within 30s\n", before ? "alerted before it was written" : "no");
  }

  guard.terminate();
  const auto code = guard.wait(60s);
  if (code) {
    fmt::print("guard exit code: {}\n", *code);
  } else {
    fmt::print("guard exit code: none, still running after 60s (killed)\n");
  }
  return found && code == 0 ? 0 : 1;
}
