// A guard on a generated tree in a temporary home, threat-data updates off: two full sweeps
// (the second one served by the clean-file cache), the guard at rest with its real watcher,
// and the time from writing a harmless attack sample to its finding.
//
//   guard_bench [folders] [files-per-folder] [rest-seconds]
//   guard_bench --tree DIR [rest-seconds]     (an existing tree as the one root, left as is)

#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "guard/guard.h"
#include "iocs/iocs.h"
#include "realtime/realtime.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::guard::Guard;

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double rssMiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, rss = 0;
  in >> pages >> rss;
  return rss * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

double heapMiB() { return static_cast<double>(mallinfo2().uordblks) / (1024 * 1024); }

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string given;
  if (argc > 2 && std::string_view(argv[1]) == "--tree") {
    given = argv[2];
    argv += 2;
    argc -= 2;
  }
  int folders = given.empty() && argc > 1 ? std::atoi(argv[1]) : 10000;
  int perFolder = given.empty() && argc > 2 ? std::atoi(argv[2]) : 10;
  int rest = argc > (given.empty() ? 3 : 1) ? std::atoi(argv[given.empty() ? 3 : 1]) : 20;

  // The memory settings the guard command runs with.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);

  char tmpl[] = "/tmp/guard-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path home = root / "qvhome", tree = given.empty() ? root / "tree" : fs::path(given);
  fs::create_directories(home);
  setenv("QUORVALITH_HOME", home.c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);

  auto t = std::chrono::steady_clock::now();
  for (int i = 0; given.empty() && i < folders; i++) {
    fs::path d = tree / fmt::format("g{:03}", i / 100) / fmt::format("p{:05}", i);
    fs::create_directories(d / "src");
    std::ofstream(d / "package.json")
        << fmt::format("{{\"name\":\"p{}\",\"version\":\"1.0.0\"}}", i);
    for (int f = 1; f < perFolder; f++) {
      std::ofstream(d / "src" / fmt::format("m{}.js", f))
          << fmt::format("export function f{}(a) {{ return a + {}; }}\n", f, f);
    }
  }
  ::sync();  // the tree's writes reach the disk before anything is measured
  if (given.empty()) {
    fmt::print("tree: {} folders, {} files in {:.1f}s\n", folders, folders * perFolder, since(t));
  } else {
    fmt::print("tree: {}\n", given);
  }

  auto set = qv::iocs::Parse(std::string(qv::iocs::BuiltinJSON()), "bench");
  if (!set) {
    fmt::print("indicators: {}\n", set.error().Text());
    return 1;
  }
  auto g = qv::guard::NewBare(home.string());
  g->DataDir = home.string();
  g->SetIOCs(*set);
  g->UI.Quiet = true;
  g->Cfg.ScanRoots = {tree.string()};
  g->Cfg.IOCUpdate = false;
  g->Cfg.Action = "report";
  g->Once = true;
  std::atomic<double> machine{0};
  g->fullSystem = [&](bool) {
    machine = 0;  // the machine check is measured by machine_bench
    return std::vector<qv::findings::Finding>{};
  };
  std::atomic<bool> found{false};
  std::atomic<size_t> handed{0};  // findings of the current sweep
  const std::string sampleName = given.empty() ? "/x.js" : "/quorvalith-bench-sample.js";
  g->respond = [&](std::vector<qv::findings::Finding>& list, bool, bool,
                   const qv::protect::DecideFn&) {
    handed += list.size();
    for (const auto& f : list) {
      if (f.Path.ends_with(sampleName)) found = true;
    }
    return std::vector<qv::findings::Finding>{};
  };

  // The walk alone: discovering every project folder under the root.
  t = std::chrono::steady_clock::now();
  size_t found_folders = g->discover().size();
  fmt::print("discovery walk: {} folders in {:.2f}s\n", found_folders, since(t));

  double sweep[2], cpu[2];
  size_t findings[2];
  for (int i = 0; i < 2; i++) {
    t = std::chrono::steady_clock::now();
    double c = cpuSeconds();
    handed = 0;
    g->FullPass();
    sweep[i] = since(t);
    cpu[i] = cpuSeconds() - c;
    findings[i] = handed;
  }
  fmt::print(
      "full sweep (repositories; machine check stubbed): first {:.2f}s, second {:.2f}s "
      "({:.1f}%), {:.1f} MiB resident after ({:.1f} MiB heap in use); processor time {:.2f}s "
      "and {:.2f}s\n",
      sweep[0], sweep[1], 100 * sweep[1] / sweep[0], rssMiB(), heapMiB(), cpu[0], cpu[1]);
  // A folder passed over on the second sweep was clean; both sweeps find the same.
  fmt::print("findings: first sweep {}, second {}\n", findings[0], findings[1]);

  // A third sweep with this machine's real check (read only: the action is "report" and
  // nothing is handed to a responder), for the whole-sweep figure.
  g->fullSystem = nullptr;
  t = std::chrono::steady_clock::now();
  g->FullPass();
  fmt::print("whole sweep with the machine check (cache warm): {:.2f}s\n", since(t));

  malloc_trim(0);  // as the guard's loop does after each full pass

  // The guard at rest with the real watcher; the loop's start-up sweep is cut short by
  // the recent report of the second sweep.
  g->Once = false;
  g->Cfg.ProcessWatchMS = 250;
  g->quickSystem = [] { return std::vector<qv::findings::Finding>{}; };
  g->Hooks.StartRealtime = [](const std::vector<std::string>& roots, auto skip, auto batch,
                              auto log) {
    std::shared_ptr<qv::realtime::Watcher> w = qv::realtime::New(roots, skip, batch, log);
    w->Start();
    std::string be = w->Backend(30s);
    return std::pair<std::string, qv::guard::Hooks::StopFn>(be, [w] { w->Stop(); });
  };
  auto run = std::async(std::launch::async, [&] { return g->Run(); });
  for (int i = 0; i < 600; i++) {
    std::string be;
    {
      std::lock_guard lock(g->watchMu);
      be = g->backend;
    }
    if (!be.empty() && be != qv::realtime::kModeStarting) {
      fmt::print("watcher: {}\n", be);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(3s);
  double c0 = cpuSeconds();
  t = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(rest));
  double wall = since(t);
  fmt::print(
      "at rest: {:.2f}% of one core over {:.0f}s, {:.1f} MiB resident ({:.1f} MiB heap in use)\n",
      100 * (cpuSeconds() - c0) / wall, wall, rssMiB(), heapMiB());

  // In a given tree the sample goes to its top and is removed again at the end.
  fs::path sample =
      given.empty() ? tree / "g000" / "p00000" / "src" / "x.js" : tree / sampleName.substr(1);
  t = std::chrono::steady_clock::now();
  { std::ofstream(sample) << "fetch('https://npmjs.help/login');\n"; }
  while (!found && since(t) < 30) std::this_thread::sleep_for(2ms);
  fmt::print("sample found: {} after {:.3f}s\n", found.load(), since(t));

  g->Stop();
  run.wait();
  if (!given.empty()) fs::remove(sample);
  fs::remove_all(root);
  return 0;
}
