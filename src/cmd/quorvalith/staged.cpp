#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "scan/gitcmd.h"
#include "scan/repo.h"
#include "staged_cmd.h"

namespace qv::cli {

using findings::Finding;
using findings::Severity;

namespace {

// Every git call of the check is bounded, so a hung git cannot hold a commit forever.
constexpr auto kGitLimit = std::chrono::minutes(5);
constexpr const char* kNoVerify = "To commit without the check once: git commit --no-verify";

struct GitOutcome {
  bool ok = false;
  std::string out;
  std::string err;  // gitErr's text when !ok
};

// git as the scanners run it, but reading the index git gave this hook: during
// "commit -a" or a commit of named paths that is a temporary index, not .git/index.
GitOutcome git(const std::string& folder, const std::vector<std::string>& args) {
  platform::Command cmd = scan::GitCommand(kGitLimit, folder, args);
  if (const char* idx = std::getenv("GIT_INDEX_FILE"); idx && *idx) {
    std::string path = idx;
    if (path[0] != '/') {
      char buf[PATH_MAX];
      if (::getcwd(buf, sizeof buf)) path = JoinClean(buf, path);
    }
    auto at = std::find(cmd.args.begin(), cmd.args.end(), "git");
    cmd.args.insert(at, "GIT_INDEX_FILE=" + path);
  }
  const platform::RunResult r = platform::RunCommand(cmd);
  GitOutcome g;
  if (r.code == 0) {
    g.ok = true;
    g.out = r.out;
    return g;
  }
  g.err = scan::firstErrLine(
      r.err, r.code < 0 ? "git did not finish" : fmt::format("exit status {}", r.code));
  return g;
}

// Reads a blob whole through a pipe; the captured output of an ordinary run is capped
// below the largest content the check scans.
Result<std::string> readBlob(const std::string& top, const std::string& hash, int64_t size) {
  scan::GitProcess p;
  const auto deadline = std::chrono::steady_clock::now() + kGitLimit;
  if (auto st = p.Start(top, {"cat-file", "blob", hash}, deadline, false); !st) {
    return Fail(st.error());
  }
  std::string data;
  data.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(p.Out(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > size) break;
  }
  const int code = p.Wait(static_cast<int64_t>(data.size()) > size);
  if (code != 0 || static_cast<int64_t>(data.size()) != size) {
    return Fail(p.ErrLine(fmt::format("exit status {}", code)));
  }
  return data;
}

Status writeCopy(const std::string& root, const std::string& rel, std::string_view data) {
  const std::string path = JoinPath(root, rel);
  if (auto st = MkdirAll(DirName(path), 0700); !st) return st;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail(SysError("write " + path, e));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ::close(fd) == 0 ? Status{} : Fail(SysError("close " + path, errno));
}

struct StagingFolder {
  std::string path;
  ~StagingFolder() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

}  // namespace

bool safeStagedPath(std::string_view path) {
  if (path.empty() || path[0] == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<std::optional<std::string>> stagedBlob(const std::string& top, const std::string& path) {
  auto sz = git(top, {"cat-file", "-s", ":" + path});
  if (!sz.ok) return Fail(sz.err);
  const std::string_view text = TrimAsciiSpace(sz.out);
  // An answer that is not a number counts as 0; growth stops past the limit.
  int64_t size = 0;
  bool number = !text.empty();
  for (char ch : text) {
    if (ch < '0' || ch > '9') {
      number = false;
      break;
    }
    if (size <= kStagedLimit) size = size * 10 + (ch - '0');
  }
  if (!number) size = 0;
  if (size > kStagedLimit) return std::optional<std::string>{};
  auto hash = git(top, {"rev-parse", ":" + path});
  if (!hash.ok) return Fail(hash.err);
  auto blob = readBlob(top, std::string(TrimAsciiSpace(hash.out)), size);
  if (!blob) return Fail(blob.error());
  return std::optional<std::string>(std::move(*blob));
}

int cmdCheckStaged(const std::vector<std::string>&) {
  auto c = MustCtx();
  if (!c) return 2;
  ui::UI ui = NewUI(true, false);

  auto topRun = git(".", {"rev-parse", "--show-toplevel"});
  if (!topRun.ok) {
    ui.Err("Commit blocked: this is not a git repository QuorValith can read (" + topRun.err +
           ").");
    ui.Info(kNoVerify);
    return 1;
  }
  const std::string top(TrimAsciiSpace(topRun.out));
  auto list = git(top, {"diff", "--cached", "--name-only", "-z", "--diff-filter=ACMR"});
  if (!list.ok) {
    ui.Err("Commit blocked: the staged files could not be listed (" + list.err + ").");
    ui.Info(kNoVerify);
    return 1;
  }
  std::vector<std::string> paths;
  for (size_t start = 0; start < list.out.size();) {
    size_t end = list.out.find('\0', start);
    if (end == std::string::npos) end = list.out.size();
    if (end > start) paths.push_back(list.out.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& p : paths) {
    if (!safeStagedPath(p)) {
      ui.Err("Commit blocked: the staged path " + Quote(p) + " leaves the repository.");
      ui.Info(kNoVerify);
      return 1;
    }
  }

  scan::Repo work = scan::NewRepo(top, &ui, c->I);
  StagingFolder staging;
  {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = JoinPath(tmp && *tmp ? tmp : "/tmp", "quorvalith-staged-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ui.Err("Commit blocked: " + SysError("mkdtemp", errno).Text());
      return 1;
    }
    staging.path = tmpl;
  }
  scan::Repo copies = scan::NewRepo(staging.path, &ui, c->I);

  std::vector<Finding> kept;
  for (const auto& rel : paths) {
    for (auto& f : work.ScanFile(JoinPath(top, rel))) {
      if (f.Severity >= Severity::High) kept.push_back(std::move(f));
    }
    auto blob = stagedBlob(top, rel);
    if (!blob) {
      ui.Err("Commit blocked: the staged version of " + rel + " could not be read (" +
             blob.error().Text() + ").");
      ui.Info(kNoVerify);
      return 1;
    }
    if (!*blob) continue;
    if (!writeCopy(staging.path, rel, **blob)) continue;
    const std::string prefix = staging.path + "/";
    for (auto& f : copies.ScanFile(JoinPath(staging.path, rel))) {
      if (f.Severity < Severity::High) continue;
      if (f.Path == staging.path || f.Path.starts_with(prefix)) f.Path = rel + " (staged)";
      kept.push_back(std::move(f));
    }
  }
  for (const auto& f : kept) ui.Finding(f);
  if (kept.empty()) return 0;
  ui.Err("Commit blocked: malware indicators in staged files.");
  return 1;
}

void registerCheckStaged() {
  Commands().push_back(
      {"check-staged", "pre-commit hook helper: scan staged files", cmdCheckStaged});
}

}  // namespace qv::cli
