#include "report/report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "base/duration.h"
#include "base/fd.h"
#include "base/path.h"
#include "guard/guard.h"
#include "protection_cmd.h"
#include "scan/repo.h"

namespace qv::cli {

namespace {

// An e-mail address: the longest run at each place.
const RE2& emailRE() {
  static const RE2 re("[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+");
  return re;
}

const RE2& tokenRE() {
  static const RE2 re("[A-Za-z0-9+/_=-]{32,}");
  return re;
}

std::string currentUser() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
  return found->pw_name ? found->pw_name : "";
}

std::string slashes(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch == '\\') ch = '/';
  return out;
}

std::string dropTrailingSlash(std::string s) {
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string lastElement(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty()) return ".";
  if (r == "/") return "/";
  const auto slash = r.rfind('/');
  return slash == std::string::npos ? r : r.substr(slash + 1);
}

std::string evidenceOf(const findings::Finding& f) {
  if (!f.Meta.Matched.empty()) return f.Meta.Matched;
  if (!f.Meta.Evidence.empty()) return f.Meta.Evidence.front();
  return "";
}

std::vector<findings::Finding> rescanOne(const Ctx& c, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  ui::UI quiet = ui::UI::New(true, true);
  scan::Repo r = scan::NewRepo(path, &quiet, c.I);
  r.JSAll = true;
  r.Exclude = c.Cfg.Exclude;
  r.RootAsProject = true;
  if (!S_ISDIR(st.st_mode)) return r.ScanFile(path);
  return r.ScanAll({}, {}).Found;
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
  return JoinClean(cwd, p);
}

// The file replaced in place with mode 0600; a missing folder is an error, not made.
Status writePrivate(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.Get() < 0) return Fail(SysError("open " + path, errno));
  if (::fchmod(fd.Get(), 0600) != 0) return Fail(SysError("chmod " + path, errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd.Get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(SysError("write " + path, errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int cmdReport(const std::vector<std::string>& args) {
  std::string out;
  FlagSet fs("report", "[--out FILE] [PATH]");
  fs.String("out", &out, "write the report to `FILE` instead of printing it");
  auto pos = ParseInterspersed(fs, args);
  if (!pos) return 2;
  if (pos->size() > 1) {
    Err() << Mark("err") << "Give one file or folder, or none to use the last scan.\n";
    return 2;
  }
  auto c = MustCtx();
  if (!c) return 2;
  std::string path;
  if (!pos->empty()) {
    path = absolute(pos->front());
    if (path.empty()) {
      Err() << Mark("err") << "cannot find the current folder\n";
      return 2;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      Err() << Mark("err") << "Cannot find " << pos->front() << "\n";
      return 2;
    }
  }
  const std::string text = buildReport(*c, path);
  if (out.empty()) {
    Out() << text;
    return 0;
  }
  const std::string abs = absolute(out);
  if (auto st = writePrivate(abs, text); !st) {
    Err() << Mark("err") << "Could not write the report: " << st.error().Text() << "\n";
    return 2;
  }
  ui::UI u = NewUI(false, false);
  u.OK("Report written: " + abs);
  u.Info("Nothing was sent anywhere. Read it, then paste it into: " + std::string(kNewIssueURL));
  return 0;
}

}  // namespace

feedback::Redactor redactorFor(const std::string& home, const std::string& host) {
  return feedback::Redactor{.Home = home, .User = currentUser(), .Host = host};
}

std::string pathClean(const feedback::Redactor& r, std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, emailRE(), "<email>");
  return r.Text(s);
}

std::string reportClean(const feedback::Redactor& r, std::string_view evidence) {
  std::string s;
  for (size_t i = 0; i < evidence.size();) {
    while (i < evidence.size() && std::isspace(static_cast<unsigned char>(evidence[i]))) ++i;
    size_t j = i;
    while (j < evidence.size() && !std::isspace(static_cast<unsigned char>(evidence[j]))) ++j;
    if (j > i) {
      if (!s.empty()) s += ' ';
      s.append(evidence.substr(i, j - i));
    }
    i = j;
  }
  RE2::GlobalReplace(&s, tokenRE(), "<redacted>");
  RE2::GlobalReplace(&s, emailRE(), "<email>");
  s = r.Text(s);
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == 160) return s.substr(0, i) + "...";
    ++count;
  }
  return s;
}

std::string displayPath(const feedback::Redactor& r, std::string_view pathIn,
                        std::string_view rootIn) {
  const std::string path = slashes(pathIn);
  if (!rootIn.empty()) {
    std::string root = slashes(rootIn);
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    if (path == root) return pathClean(r, lastElement(root));
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
      return pathClean(r, lastElement(root) + path.substr(root.size()));
    }
  }
  std::string rest = path, prefix = "/";
  const std::string home = r.Home.empty() ? "" : dropTrailingSlash(slashes(r.Home));
  if (!home.empty() && (path == home || (path.starts_with(home) && path.size() > home.size() &&
                                         path[home.size()] == '/'))) {
    rest = path.substr(home.size());
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    prefix = "~/";
  } else if (!rest.empty() && rest[0] == '/') {
    rest.erase(0, 1);
  }
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t slash = rest.find('/', from);
    parts.push_back(rest.substr(from, slash == std::string::npos ? slash : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (parts.size() > 3) {
    parts.erase(parts.begin(), parts.end() - 3);
    prefix += ".../";
  }
  return pathClean(r, prefix + Join(parts, "/"));
}

std::string reportGuardText(bool found, double ageSeconds, bool fresh) {
  if (!found) return "not running";
  if (fresh) {
    return fmt::format("running (last seen {}s ago)", static_cast<int64_t>(ageSeconds));
  }
  const int64_t minutes = static_cast<int64_t>(std::llround(ageSeconds / 60.0));
  return "stopped (last seen " + FormatDuration(std::chrono::minutes(minutes)) + " ago)";
}

std::string buildReport(const Ctx& c, const std::string& path) {
  const feedback::Redactor r = redactorFor(c.P.Home, c.P.Hostname);
  std::string o;
  o += "QuorValith report\n=================\n";
  o += fmt::format("Program version: {}\n", kVersion);
  o += fmt::format("System: {}/{}\n", c.P.OS, c.P.Arch);
  o += fmt::format("Threat list: {}\n", c.I ? c.I->Version : "");
  const auto hb = guard::ReadHeartbeat(c.DataDir);
  o += fmt::format("Guard: {}\n", reportGuardText(hb.HB.has_value(), hb.Age.count(), hb.Fresh));
  std::vector<findings::Finding> list;
  if (!path.empty()) {
    o += fmt::format("Scanned: {} (scanned again just now)\n", displayPath(r, path, path));
    list = rescanOne(c, path);
  } else if (auto rep = report::Latest(c.DataDir); rep) {
    o += fmt::format("Scanned: last scan, {}\n", rep->Generated);
    list = rep->Findings;
  } else {
    o += "Scanned: no scan on this device yet\n";
  }
  o += fmt::format("\nFindings: {}\n", list.size());
  for (size_t i = 0; i < list.size() && i < 20; ++i) {
    const auto& f = list[i];
    o += fmt::format("\n{}. [{}] {}\n", i + 1, findings::String(f.Severity), r.Text(f.Title));
    o += fmt::format("   Category: {}\n", r.Text(f.Category));
    if (!f.Path.empty()) o += fmt::format("   File: {}\n", displayPath(r, f.Path, path));
    if (std::string ev = evidenceOf(f); !ev.empty()) {
      o += fmt::format("   Evidence: {}\n", reportClean(r, ev));
    }
  }
  if (list.size() > 20) o += fmt::format("\n... and {} more not shown\n", list.size() - 20);
  o += "\nRedacted: your home folder is shown as ~, user and host names, email addresses and\n"
       "token-shaped strings are removed. No file contents beyond the evidence lines and no\n"
       "environment variables are included. Nothing was sent anywhere.\n";
  o += fmt::format("\nPaste this into a new issue: {}\n", kNewIssueURL);
  return o;
}

void registerReport() {
  Commands().push_back(
      {"report", "print a redacted report to paste into a bug or false-positive issue", cmdReport});
}

}  // namespace qv::cli
