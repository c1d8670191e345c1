// The process check and the process matching it shares with the process watch.
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "helpers/record.h"
#include "scan/system.h"

namespace qv::scan {

namespace {

const helpers::NameSet gitPatternOptions{"-G", "-S", "--grep", "-e", "--author", "--committer"};
const helpers::NameSet sandboxLaunchers{"bwrap", "flatpak", "flatpak-bwrap", "xdg-dbus-proxy"};

const RE2& sandboxBindRe() {
  static const RE2 re(R"(\s--(?:ro-|dev-)?bind(?:-try)?(?:-data)?\s+\S+\s+\S+)");
  return re;
}
const RE2& sandboxOtherRe() {
  static const RE2 re(
      R"(\s--(?:symlink\s+\S+\s+\S+|(?:tmpfs|dir|chdir|file|ro-bind-data|seccomp|dbus-fd)\s+\S+|(?:filesystem|persist)=\S+))");
  return re;
}
const RE2& appImageMountRe() {
  static const RE2 re(R"(^/tmp/\.mount_[A-Za-z0-9_.-]+/)");
  return re;
}

std::string joinWords(const std::vector<std::string_view>& ws) {
  std::string out;
  for (std::string_view w : ws) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

// The name as the launcher and git tests see it: ".exe" (in exactly that case) removed,
// then lower-cased.
std::string launcherName(std::string_view name) {
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".exe") name.remove_suffix(4);
  return AsciiLower(name);
}

bool firstMatch(const RE2& re, std::string_view text, std::string& out) {
  re2::StringPiece m;
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return false;
  out = std::string(m);
  return true;
}

bool sameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return !path.empty() && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Mount points escape blanks and backslashes as a backslash and three octal digits.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string> genuineGitPaths = {
    "/usr/bin/git",
    "/usr/local/bin/git",
    "/bin/git",
    "/usr/libexec/git-core/git",
    "/usr/lib/git-core/git",
    "/opt/homebrew/bin/git",
    "/opt/local/bin/git",
    "/Library/Developer/CommandLineTools/usr/bin/git",
    "/Applications/Xcode.app/Contents/Developer/usr/bin/git",
    "C:\\Program Files\\Git\\cmd\\git.exe",
    "C:\\Program Files\\Git\\bin\\git.exe",
    "C:\\Program Files\\Git\\mingw64\\bin\\git.exe",
    "C:\\Program Files (x86)\\Git\\cmd\\git.exe",
    "C:\\Program Files (x86)\\Git\\bin\\git.exe",
    "C:\\Program Files (x86)\\Git\\mingw32\\bin\\git.exe",
};

procVerdictCache procVerdicts;

bool procVerdictCache::has(const iocs::IOCsPtr& set, const std::string& key) const {
  std::lock_guard lock(mu_);
  return set && set_ == set && keys_.count(key) != 0;
}

void procVerdictCache::add(const iocs::IOCsPtr& set, const std::string& key) {
  std::lock_guard lock(mu_);
  if (set_ != set || keys_.size() >= kLimit) {
    keys_.clear();
    set_ = set;
  }
  keys_.insert(key);
}

size_t procVerdictCache::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

bool mountIsFuse(std::string_view text, std::string_view folder) {
  constexpr size_t kMaxLine = 64 * 1024;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.size() > kMaxLine) return false;  // the table is not read past an overlong line
    size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    auto before = SplitFields(line.substr(0, sep));
    auto after = SplitFields(line.substr(sep + 3));
    if (before.size() < 5 || after.empty()) continue;
    if (unescapeMount(before[4]) != folder) continue;
    if (after[0] == "fuse" || after[0].substr(0, 5) == "fuse.") return true;
  }
  return false;
}

std::function<bool(const std::string&)> isFuseMount = [](const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  return mountIsFuse(ss.str(), folder);
};

std::string stripAppImageMount(std::string_view cmd) {
  std::string m;
  if (!firstMatch(appImageMountRe(), cmd, m)) return std::string(cmd);
  if (!isFuseMount || !isFuseMount(m.substr(0, m.size() - 1))) return std::string(cmd);
  std::string out;
  size_t i = 0;
  while (true) {
    size_t at = cmd.find(m, i);
    if (at == std::string_view::npos) break;
    out.append(cmd.substr(i, at - i));
    out += "<appimage>/";
    i = at + m.size();
  }
  out.append(cmd.substr(i));
  return out;
}

std::string stripSandboxMounts(std::string_view name, std::string_view cmd) {
  std::string s(cmd);
  if (!sandboxLaunchers.contains(launcherName(name))) return s;
  RE2::GlobalReplace(&s, sandboxBindRe(), " ");
  RE2::GlobalReplace(&s, sandboxOtherRe(), " ");
  return s;
}

std::string stripGitPatterns(std::string_view name, std::string_view cmd) {
  if (launcherName(name) != "git") return std::string(cmd);
  std::vector<std::string_view> kept;
  bool skipping = false;
  for (std::string_view w : SplitFields(cmd)) {
    if (skipping) {
      if (w.front() != '-') continue;
      skipping = false;
    }
    if (gitPatternOptions.contains(w)) {
      kept.push_back(w);
      skipping = true;
      continue;
    }
    size_t eq = w.find('=');
    if (eq != std::string_view::npos && eq > 0 && gitPatternOptions.contains(w.substr(0, eq))) {
      kept.push_back(w.substr(0, eq));
      continue;
    }
    if (w.size() >= 3 && (w.substr(0, 2) == "-G" || w.substr(0, 2) == "-S")) {
      kept.push_back(w.substr(0, 2));
      continue;
    }
    kept.push_back(w);
  }
  return joinWords(kept);
}

std::string normaliseCmd(std::string_view name, std::string_view cmd) {
  return stripGitPatterns(name, stripSandboxMounts(name, stripAppImageMount(cmd)));
}

bool isGitName(std::string_view name) {
  std::string n = AsciiLower(name);
  if (n.size() >= 4 && n.substr(n.size() - 4) == ".exe") n.resize(n.size() - 4);
  return n == "git";
}

std::string stripGitPathspecs(std::string_view cmd) {
  auto ws = SplitFields(cmd);
  size_t dd = ws.size();
  for (size_t i = ws.size(); i-- > 0;) {
    if (ws[i] == "--") {
      dd = i;
      break;
    }
  }
  if (dd == ws.size()) return std::string(cmd);
  for (size_t i = dd + 1; i < ws.size(); ++i) {
    if (ws[i].find_first_of("\"'`") != std::string_view::npos) return std::string(cmd);
  }
  std::vector<std::string_view> kept(ws.begin(), ws.begin() + static_cast<long>(dd) + 1);
  bool dropped = false;
  for (size_t i = dd + 1; i < ws.size(); ++i) {
    if (ws[i].substr(0, 2) == ":(") {
      dropped = true;
    } else {
      kept.push_back(ws[i]);
    }
  }
  return dropped ? joinWords(kept) : std::string(cmd);
}

std::string shownMatch(const RE2& re, std::string_view name, std::string_view cmd) {
  std::string m;
  if (isGitName(name)) {
    std::string stripped = stripGitPathspecs(cmd);
    if (firstMatch(re, stripped, m)) return m;
  }
  firstMatch(re, cmd, m);
  return m;
}

std::set<int> ownProcessTree(const std::vector<platform::Proc>& list, int self,
                             const System::OwnTest& test) {
  std::set<int> own{self};
  std::multimap<int, int> children;
  for (const platform::Proc& p : list) {
    if (p.PID != self && test && test(p.PID, p.PPID, p.Name, p.Cmd)) own.insert(p.PID);
    children.emplace(p.PPID, p.PID);
  }
  std::vector<int> todo(own.begin(), own.end());
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(pid);
    for (auto it = b; it != e; ++it) {
      if (own.insert(it->second).second) todo.push_back(it->second);
    }
  }
  return own;
}

std::string System::exeOf(int pid) const {
  if (exe) return exe(pid);
  return P ? P->ProcExe(pid) : std::string();
}

platform::ProcIO System::procIOOf(int pid) const {
  if (procIO) return procIO(pid);
  return P ? P->ProcIO(pid) : platform::ProcIO{};
}

std::vector<platform::Conn> System::liveConns() const {
  if (conns) return conns();
  return P ? P->Connections() : std::vector<platform::Conn>{};
}

int64_t System::startedOf(int pid) const {
  if (started) return started(pid);
  return P ? P->ProcStarted(pid) : 0;
}

Result<std::vector<platform::Proc>> System::listProcs() const {
  if (procList) return procList();
  if (!P) return Fail("no platform record");
  return P->ProcessList();
}

// Only this program's own executable counts: the same file as the running binary, or the
// exact path of an installed copy: the install folder's, the system copy, or any copy the
// installer recorded. A name, a command line or a file dropped beside an installed copy is
// not enough.
System::OwnTest System::isOwnProgram() const {
  const bool fold = os() == "windows" || os() == "darwin";
  auto norm = [fold](std::string_view p) {
    std::string s = CleanPath(p);
    return fold ? AsciiLower(s) : s;
  };
  std::string self = ownExe.empty() ? platform::Exe() : ownExe;
  std::set<std::string> paths;
  if (!self.empty()) paths.insert(norm(self));
  if (P) {
    paths.insert(norm(P->Join({P->InstallDir(), P->ExeName()})));
    if (!P->IsWindows()) {
      paths.insert(norm(P->SysRoot + std::string(platform::kSystemExe)));
    }
    // A scan started from another recorded copy runs git with indicator patterns too.
    for (const auto& copy : helpers::RecordedCopies(P->DataDir())) paths.insert(norm(copy));
  }
  struct stat selfStat {};
  bool haveSelf = !self.empty() && ::stat(self.c_str(), &selfStat) == 0;
  return [this, paths, norm, selfStat, haveSelf](int pid, int, std::string_view name,
                                                 std::string_view cmd) {
    std::string text = AsciiLower(fmt::format("{} {}", name, cmd));
    if (text.find("quorvalith") == std::string::npos) return false;
    std::string path = exeOf(pid);
    if (path.empty()) return false;
    if (paths.count(norm(path)) != 0) return true;
    return haveSelf && sameFile(selfStat, path);
  };
}

std::pair<const RE2*, const RE2*> System::matchProcess(std::string_view name,
                                                       std::string_view cmd) const {
  if (!I) return {nullptr, nullptr};
  std::string key = fmt::format("{}{}{}", name, '\0', cmd);
  if (procVerdicts.has(I, key)) return {nullptr, nullptr};
  std::string text = normaliseCmd(name, cmd);
  const RE2* ind = nullptr;
  const RE2* kill = nullptr;
  for (const auto& re : I->Process) {
    if (re && RE2::PartialMatch(text, *re)) {
      ind = re.get();
      break;
    }
  }
  for (const auto& re : I->ProcessKill) {
    if (re && RE2::PartialMatch(text, *re)) {
      kill = re.get();
      break;
    }
  }
  // A match is never remembered, so it is found again at every check.
  if (ind == nullptr) procVerdicts.add(I, key);
  return {ind, kill};
}

std::pair<const RE2*, const RE2*> System::matchProc(int pid, int, std::string_view name,
                                                    std::string_view cmd) const {
  auto first = matchProcess(name, cmd);
  if (first.first != nullptr && isGitName(name)) {
    std::string stripped = stripGitPathspecs(cmd);
    if (stripped != cmd && isRealGit(pid)) return matchProcess(name, stripped);
  }
  return first;
}

bool System::isRealGit(int pid) const {
  std::string path = exeOf(pid);
  if (path.empty()) return false;
  size_t slash = os() == "windows" ? path.find_last_of("/\\") : path.rfind('/');
  std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (!isGitName(base)) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::vector<std::string> cands = genuineGitPaths;
  if (std::string found = platform::LookPath("git"); !found.empty()) cands.push_back(found);
  if (const char* lad = std::getenv("LOCALAPPDATA"); lad != nullptr && *lad != '\0' && P) {
    for (const char* rel : {"cmd/git.exe", "bin/git.exe", "mingw64/bin/git.exe"}) {
      cands.push_back(P->Join({lad, "Programs", "Git", rel}));
    }
  }
  for (const std::string& c : cands) {
    if (sameFile(st, c)) return true;
  }
  return false;
}

findings::Finding processFinding(int pid, int, std::string_view name, std::string_view cmd,
                                 const RE2* indicator, const RE2* kill, bool windows) {
  std::string killCmd =
      windows ? fmt::format("taskkill /PID {} /F", pid) : fmt::format("kill -9 {}", pid);
  std::string norm = normaliseCmd(name, cmd);
  std::string shown = indicator ? shownMatch(*indicator, name, norm) : std::string();
  std::string pattern = indicator ? indicator->pattern() : std::string();
  findings::Finding f;
  f.Meta.Evidence.push_back(fmt::format("command line contains {} (indicator /{}/)",
                                        Quote(firstBytes(shown, 80)), firstBytes(pattern, 60)));
  std::string killShown;
  if (kill != nullptr) {
    killShown = shownMatch(*kill, name, norm);
    f.Meta.Evidence.push_back(
        fmt::format("strict kill marker {} present (/{}/): confirmed payload, auto-killed",
                    Quote(firstBytes(killShown, 80)), firstBytes(kill->pattern(), 60)));
  } else {
    f.Meta.Evidence.push_back("no strict kill marker: broad indicator only, not auto-killed");
  }
  f.Meta.Evidence.push_back(fmt::format("pid {} ({})", pid, name));
  f.Meta.Evidence.push_back(fmt::format("cmd: {}", firstBytes(cmd, 160)));
  f.Severity = findings::Severity::Critical;
  f.Category = "malicious_process";
  f.Title = fmt::format("Malicious process running: PID {} ({})", pid, name);
  f.Details = fmt::format("Pattern: {}\nCmd: {}", firstBytes(pattern, 50), firstBytes(cmd, 200));
  f.Remediation = killCmd + "\n  Then find its parent and persistence (see persistence findings).";
  f.Meta.PID = pid;
  f.Meta.Kill = kill != nullptr;
  f.Meta.Cmd = std::string(firstBytes(cmd, 500));
  f.Meta.Matched = kill != nullptr ? killShown : shown;
  return f;
}

MachineFindings System::CheckProcesses() {
  progress("Checking running processes");
  const int self = static_cast<int>(getpid());
  auto list = listProcs();
  MachineFindings out;
  if (!list) {
    out.push_back(incompleteFinding("running processes", list.error().Text()));
    auto pending = takePendingSources();
    out.insert(out.end(), pending.begin(), pending.end());
    return out;
  }
  std::set<int> own = ownProcessTree(*list, self, isOwnProgram());
  const bool windows = os() == "windows";
  std::vector<platform::Proc> candidates;
  for (const platform::Proc& p : *list) {
    if (own.count(p.PID) != 0) continue;
    auto [ind, kill] = matchProc(p.PID, p.PPID, p.Name, p.Cmd);
    if (ind != nullptr) {
      out.push_back(processFinding(p.PID, p.PPID, p.Name, p.Cmd, ind, kill, windows));
    } else if (nodeREPLProc(p)) {
      candidates.push_back(p);
    }
  }
  if (!candidates.empty()) {
    auto hidden = checkHiddenNode(candidates, *list);
    out.insert(out.end(), hidden.begin(), hidden.end());
  }
  auto pending = takePendingSources();
  out.insert(out.end(), pending.begin(), pending.end());
  return out;
}

}  // namespace qv::scan
