// Hidden interactive Node.js shells: candidates, why they are detached, the finding, and
// the project scans that look for what started them.
#include "scan/hiddenrt.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "scan/repo.h"

namespace qv::scan {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const helpers::NameSet nodeNames{"node", "nodejs", "node.exe", "nodejs.exe"};
const helpers::NameSet nodeValueFlags{"-r",
                                      "--require",
                                      "--import",
                                      "--loader",
                                      "--experimental-loader",
                                      "-C",
                                      "--conditions",
                                      "--title",
                                      "--input-type",
                                      "--env-file",
                                      "--max-old-space-size",
                                      "--stack-size",
                                      "--inspect-port"};
const helpers::NameSet adoptingInits{"systemd", "launchd", "init"};
const std::vector<std::string> sourceMarkers{
    "package.json", "pyproject.toml", "setup.py", "requirements.txt",
    "conftest.py",  "composer.json",  "go.mod"};

constexpr auto kHarmlessFor = 120s;
constexpr auto kClaimFor = std::chrono::hours(6);

struct replKey {
  int pid;
  int ppid;
  std::string cmd;
  auto operator<=>(const replKey&) const = default;
};

struct {
  std::mutex mu;
  std::map<replKey, Clock::time_point> seen;
} replCache;

struct {
  std::mutex mu;
  std::map<std::string, Clock::time_point> claims;
} sourceClaims;

struct {
  std::mutex mu;
  MachineFindings list;
} pendingSources;

// One background scan runs at a time; the count covers queued and running ones.
struct {
  std::mutex slot;
  std::mutex mu;
  std::condition_variable idle;
  int outstanding = 0;
} sourceScans;

bool replRecent(const replKey& k) {
  std::lock_guard lock(replCache.mu);
  auto it = replCache.seen.find(k);
  return it != replCache.seen.end() && hiddenClock() - it->second < kHarmlessFor;
}

void replRemember(const replKey& k) {
  std::lock_guard lock(replCache.mu);
  auto now = hiddenClock();
  std::erase_if(replCache.seen, [now](const auto& e) { return now - e.second >= kHarmlessFor; });
  replCache.seen[k] = now;
}

std::string withoutExe(std::string name) {
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool isRuntimeName(const std::string& n) {
  return nodeNames.contains(n) || n.starts_with("python") || n == "py";
}

bool hasEntry(const std::string& dir, std::string_view name) {
  struct stat st {};
  return ::lstat(JoinPath(dir, name).c_str(), &st) == 0;
}

}  // namespace

std::function<std::chrono::steady_clock::time_point()> hiddenClock = [] { return Clock::now(); };

std::pair<std::string, std::string> argv0(std::string_view cmd) {
  cmd = TrimAsciiSpace(cmd);
  if (!cmd.empty() && cmd.front() == '"') {
    size_t close = cmd.find('"', 1);
    if (close != std::string_view::npos) {
      return {std::string(cmd.substr(1, close - 1)), std::string(cmd.substr(close + 1))};
    }
  }
  size_t sp = cmd.find(' ');
  if (sp == std::string_view::npos) return {std::string(cmd), ""};
  return {std::string(cmd.substr(0, sp)), std::string(cmd.substr(sp + 1))};
}

std::string progName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return AsciiLower(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool System::nodeREPLProc(const platform::Proc& p) const {
  auto [prog, rest] = argv0(p.Cmd);
  std::string args;
  if (nodeNames.contains(progName(prog))) {
    args = rest;
  } else if (nodeNames.contains(AsciiLower(p.Name))) {
    // An unquoted program path with blanks in it: the arguments follow "node.exe ".
    size_t at = AsciiLower(p.Cmd).find("node.exe ");
    if (at == std::string::npos) return false;
    args = p.Cmd.substr(at + 9);
  } else {
    return false;
  }
  bool interactive = false;
  bool valueNext = false;
  for (std::string_view w : SplitFields(args)) {
    if (valueNext) {
      valueNext = false;
      continue;
    }
    if (w.front() != '-') return false;  // a script or argument is present
    if (w == "-i" || w == "--interactive") interactive = true;
    if (nodeValueFlags.contains(w)) valueNext = true;
  }
  return interactive;
}

bool runtimeParent(const platform::Proc& p) {
  return isRuntimeName(withoutExe(progName(p.Name))) ||
         isRuntimeName(withoutExe(progName(argv0(p.Cmd).first)));
}

std::optional<detachment> detachedReason(const platform::Proc& cand, const ProcIndex& byPID,
                                         bool sessionLeader) {
  auto parent = byPID.find(cand.PPID);
  if (cand.PPID <= 1 || parent == byPID.end()) {
    return detachment{"its parent has exited and the system adopted it", true};
  }
  const platform::Proc& pp = *parent->second;
  if (std::string n = progName(pp.Name); adoptingInits.contains(n)) {
    return detachment{fmt::format("its parent has exited and {} adopted it", n), true};
  }
  if (runtimeParent(pp)) {
    return detachment{fmt::format("it was started by another script runtime (PID {}, {})", pp.PID,
                                  progName(pp.Name)),
                      false};
  }
  if (sessionLeader)
    return detachment{"it started its own session, cut off from any terminal", false};
  return std::nullopt;
}

std::optional<findings::Finding> hiddenNodeFinding(const platform::Proc& cand,
                                                   const ProcIndex& byPID, bool windows,
                                                   const platform::ProcIO& io) {
  auto why = detachedReason(cand, byPID, io.SessionLeader);
  if (!why) return std::nullopt;
  findings::Finding f;
  auto& ev = f.Meta.Evidence;
  ev.push_back(fmt::format(
      "started as `{}`: the interactive Node.js shell, with no script on its command line",
      TrimAsciiSpace(firstBytes(cand.Cmd, 60))));
  if (io.Known) {
    if (io.TTY || (io.Stdin != "pipe" && io.Stdin != "socket")) return std::nullopt;
    ev.push_back("no terminal attached, so no person is typing into it");
    ev.push_back(fmt::format(
        "its standard input is a {} from another program, so the code it runs never appears "
        "in a process list",
        io.Stdin));
    f.Severity = findings::Severity::Critical;
  } else {
    if (!windows) return std::nullopt;
    ev.push_back("Windows has no terminal to check, so QuorValith alerts but does not stop it");
    f.Severity = findings::Severity::High;
  }
  ev.push_back(why->reason);
  if (io.Known && !why->adopted) {
    ev.push_back(fmt::format(
        "its parent (PID {}) is still running, so QuorValith alerts but does not stop it: tools "
        "such as test runners drive a shell this way too",
        cand.PPID));
    f.Severity = findings::Severity::High;
  }
  f.Meta.Kill = io.Known && why->adopted;
  if (!io.Cwd.empty()) ev.push_back("started in " + io.Cwd);
  std::string killCmd =
      windows ? fmt::format("taskkill /PID {} /F", cand.PID) : fmt::format("kill -9 {}", cand.PID);
  f.Category = "hidden_node";
  f.Title = fmt::format("Hidden Node.js process running: PID {} (node -i)", cand.PID);
  f.Details =
      "A Node.js shell is running with no window or terminal and reads its code from another "
      "program, the way the PolinRider loader runs its next stage.";
  if (!io.Cwd.empty()) f.Details += "\nStarted in: " + io.Cwd;
  f.Remediation = killCmd +
                  "\n  Then delete the file that started it (see the findings for the folder "
                  "above) and replace the tokens and keys on this device.";
  f.Meta.PID = cand.PID;
  f.Meta.Cmd = std::string(firstBytes(cand.Cmd, 500));
  f.Meta.Matched = "node -i (detached, no terminal)";
  return f;
}

MachineFindings System::checkHiddenNode(const std::vector<platform::Proc>& candidates,
                                        const std::vector<platform::Proc>& all) {
  ProcIndex byPID;
  for (const platform::Proc& p : all) byPID.emplace(p.PID, &p);
  const bool windows = os() == "windows";
  MachineFindings out, causes;
  std::optional<std::vector<platform::Conn>> live;
  for (const platform::Proc& c : candidates) {
    replKey key{c.PID, c.PPID, c.Cmd};
    if (replRecent(key)) continue;
    platform::ProcIO io = procIOOf(c.PID);
    auto found = hiddenNodeFinding(c, byPID, windows, io);
    if (!found) {
      replRemember(key);
      continue;
    }
    findings::Finding& f = *found;
    if (!live) live = liveConns();
    for (const platform::Conn& conn : *live) {
      if (conn.PID != c.PID) continue;
      std::string line = fmt::format("connected to {}:{}", conn.IP, conn.Port);
      if (I && std::find(I->MaliciousIPs.begin(), I->MaliciousIPs.end(), conn.IP) !=
                   I->MaliciousIPs.end()) {
        line += ", a known PolinRider server";
      }
      f.Meta.Evidence.push_back(line);
      line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
      f.Details += "\n" + line;
    }
    f.Meta.Started = startedOf(c.PID);
    std::string home = P ? P->Home : std::string();
    if (auto root = sourceRoot(io.Cwd, home); root && claimSource(*root)) {
      if (WaitForSource) {
        std::set<std::string> used;
        for (findings::Finding& s : scanSource(*root, UI, I)) {
          if (!s.Path.empty() && used.insert(s.Path).second) {
            f.Meta.Evidence.push_back(fmt::format("likely cause: {} ({})", s.Title, s.Path));
            f.Details += fmt::format("\nLikely cause: {} ({})", s.Path, s.Title);
          }
          causes.push_back(std::move(s));
        }
      } else {
        f.Details += fmt::format(
            "\nQuorValith is checking {} for the file that started it; what it finds follows as "
            "its own alert.",
            *root);
        scanSourceInBackground(*root, I);
      }
    }
    out.push_back(std::move(f));
  }
  out.insert(out.end(), std::make_move_iterator(causes.begin()),
             std::make_move_iterator(causes.end()));
  return out;
}

MachineFindings System::takePendingSources() {
  std::lock_guard lock(pendingSources.mu);
  MachineFindings out;
  out.swap(pendingSources.list);
  return out;
}

std::pair<std::string, bool> projectRoot(const std::string& folder) {
  std::string dir = folder;
  for (int i = 0; i < 8; ++i) {
    if (hasEntry(dir, ".git")) return {dir, true};
    std::string up = DirName(dir);
    if (up == dir) break;
    dir = up;
  }
  return {folder, false};
}

std::optional<std::string> sourceRoot(const std::string& cwd, const std::string& home) {
  if (cwd.empty()) return std::nullopt;
  auto [cand, git] = projectRoot(cwd);
  std::error_code ec;
  if (!fs::is_directory(cand, ec) || DirName(cand) == CleanPath(cand)) return std::nullopt;
  std::string tmp = fs::temp_directory_path(ec).string();
  if (ec) tmp.clear();
  for (const std::string& other : {home, tmp}) {
    if (other.empty()) continue;
    fs::path rel = fs::path(CleanPath(other)).lexically_relative(CleanPath(cand));
    if (rel.empty()) continue;  // no relative path: it cannot be inside
    if (*rel.begin() != "..") return std::nullopt;
  }
  if (git) return cand;
  for (const std::string& m : sourceMarkers) {
    if (hasEntry(cand, m)) return cand;
  }
  return std::nullopt;
}

bool claimSource(const std::string& folder) {
  std::lock_guard lock(sourceClaims.mu);
  auto now = hiddenClock();
  std::erase_if(sourceClaims.claims, [now](const auto& e) { return now - e.second > kClaimFor; });
  return sourceClaims.claims.emplace(folder, now).second;
}

void releaseSource(const std::string& folder) {
  std::lock_guard lock(sourceClaims.mu);
  sourceClaims.claims.erase(folder);
}

MachineFindings scanSource(const std::string& folder, ui::UI* ui, const iocs::IOCsPtr& set) {
  ui::UI quiet = ui::UI::New(false, true);
  Repo repo = NewRepo(folder, ui != nullptr ? ui : &quiet, set);
  MachineFindings out;
  for (findings::Finding& f : repo.ScanRepo(folder, false)) {
    if (f.Severity >= findings::Severity::High) out.push_back(std::move(f));
  }
  return out;
}

void scanSourceInBackground(const std::string& folder, iocs::IOCsPtr set) {
  {
    std::lock_guard lock(sourceScans.mu);
    ++sourceScans.outstanding;
  }
  std::thread([folder, set = std::move(set)] {
    {
      std::lock_guard slot(sourceScans.slot);
      try {
        // Its own quiet printer: progress lines from a background task would break into
        // whatever the terminal shows, and the caller's printer may be gone by then.
        MachineFindings found = scanSource(folder, nullptr, set);
        std::lock_guard lock(pendingSources.mu);
        pendingSources.list.insert(pendingSources.list.end(),
                                   std::make_move_iterator(found.begin()),
                                   std::make_move_iterator(found.end()));
      } catch (...) {
        // A later hidden shell may then scan the folder again.
        releaseSource(folder);
      }
    }
    std::lock_guard lock(sourceScans.mu);
    --sourceScans.outstanding;
    sourceScans.idle.notify_all();
  }).detach();
}

void waitSourceScans() {
  std::unique_lock lock(sourceScans.mu);
  sourceScans.idle.wait(lock, [] { return sourceScans.outstanding == 0; });
}

void resetHiddenState() {
  waitSourceScans();
  {
    std::lock_guard lock(replCache.mu);
    replCache.seen.clear();
  }
  {
    std::lock_guard lock(sourceClaims.mu);
    sourceClaims.claims.clear();
  }
  std::lock_guard lock(pendingSources.mu);
  pendingSources.list.clear();
}

}  // namespace qv::scan
