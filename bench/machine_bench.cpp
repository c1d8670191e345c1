// Times one machine scan of this computer and the matching of every running process, and
// prints every finding above INFO the scan reports.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "iocs/iocs.h"
#include "platform/platform.h"
#include "scan/system.h"
#include "scan/watch.h"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

iocs::IOCsPtr freshSet() {
  auto r = iocs::Parse(iocs::BuiltinJSON(), "bundled");
  if (!r) {
    fmt::print(stderr, "indicators: {}\n", r.error().Text());
    std::exit(1);
  }
  return *r;
}

}  // namespace

int main() {
  platform::Info info = platform::New();
  ui::UI quiet = ui::UI::New(false, true);
  scan::System sys;
  sys.P = &info;
  sys.UI = &quiet;
  sys.I = freshSet();

  auto t = Clock::now();
  auto found = sys.ScanAll(false);
  double scanMs = msSince(t);
  auto procs = info.Processes();
  fmt::print("machine scan: {:.1f} ms, {} processes, {} findings\n", scanMs, procs.size(),
             found.size());
  int above = 0;
  for (const auto& f : found) {
    if (f.Severity <= findings::Severity::Info) continue;
    ++above;
    fmt::print("  [{}] {} | {} | {}\n", findings::String(f.Severity), f.Category,
               ui::Clean(f.Title), ui::Clean(f.Path));
  }
  fmt::print("findings above INFO: {}\n", above);

  // Matching every running process once with a fresh indicator set (nothing cached), then
  // again with the clean ones remembered.
  sys.I = freshSet();
  t = Clock::now();
  for (const auto& p : procs) sys.matchProc(p.PID, p.PPID, p.Name, p.Cmd);
  double coldMs = msSince(t);
  t = Clock::now();
  for (const auto& p : procs) sys.matchProc(p.PID, p.PPID, p.Name, p.Cmd);
  fmt::print("matching {} processes: {:.2f} ms uncached, {:.3f} ms cached\n", procs.size(), coldMs,
             msSince(t));

  // 500 processes of typical command lines through the whole process check.
  std::vector<platform::Proc> many;
  const char* kinds[] = {"node /home/dev/proj{}/node_modules/.bin/vite --port {}",
                         "/usr/bin/python3 -m http.server {} --dir /srv/site{}",
                         "git log -G pattern{} -- :(exclude)vendor{}",
                         "bash -c cd /home/dev/work{} && make -j{}",
                         "/usr/lib/firefox/firefox -contentproc -childID {} -isForBrowser {}"};
  for (int i = 0; i < 500; ++i) {
    std::string cmd = fmt::format(fmt::runtime(kinds[i % 5]), i, i * 7);
    std::string name = cmd.substr(0, cmd.find(' '));
    name = name.substr(name.rfind('/') + 1);
    many.push_back({100000 + i, 1, name, cmd});
  }
  sys.I = freshSet();
  sys.procList = [&many]() -> Result<std::vector<platform::Proc>> { return many; };
  sys.connList = []() -> Result<std::vector<platform::Conn>> {
    return std::vector<platform::Conn>{};
  };
  t = Clock::now();
  sys.ScanAll(false);
  fmt::print("machine scan with 500 listed processes: {:.1f} ms\n", msSince(t));
  sys.I = freshSet();
  t = Clock::now();
  for (const auto& p : many) sys.matchProc(p.PID, p.PPID, p.Name, p.Cmd);
  fmt::print("matching 500 listed processes: {:.2f} ms uncached\n", msSince(t));

  // One process-watch step in which every process is new: the watch is primed on an empty
  // list, then steps over all running processes, and over 500 listed ones.
  auto watchStep = [&](scan::ProcWatch& w, const char* what) {
    auto fresh = std::make_shared<scan::System>(sys);
    fresh->I = freshSet();
    fresh->procList = nullptr;
    w.sys = [fresh] { return fresh; };
    w.list = []() -> Result<std::vector<platform::Proc>> { return std::vector<platform::Proc>{}; };
    auto pids = w.pids;
    w.pids = []() -> Result<std::vector<int>> { return std::vector<int>{}; };
    w.Step();  // primes with nothing known
    w.pids = pids;
    auto t0 = Clock::now();
    auto hits = w.Step();
    double firstMs = msSince(t0);
    t0 = Clock::now();
    w.Step();
    fmt::print(
        "process watch over {}: {:.2f} ms for the step that sees them all new ({} findings), "
        "{:.3f} ms for the next\n",
        what, firstMs, hits.size(), msSince(t0));
  };
  auto real = scan::NewProcWatch(&info, nullptr);
  size_t running = real->pids() ? real->pids()->size() : 0;
  watchStep(*real, fmt::format("{} running processes", running).c_str());
  std::map<int, platform::Proc> byPID;
  for (const auto& p : many) byPID[p.PID] = p;
  scan::ProcWatch listed;
  listed.now = [] { return std::chrono::system_clock::now(); };
  listed.pids = [&many]() -> Result<std::vector<int>> {
    std::vector<int> ids;
    for (const auto& p : many) ids.push_back(p.PID);
    return ids;
  };
  listed.info = [&byPID](int pid) -> Result<platform::Proc> { return byPID.at(pid); };
  watchStep(listed, "500 listed processes");
  return 0;
}
