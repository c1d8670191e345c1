#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "service/service.h"

namespace qv::service {

namespace {

constexpr int64_t kMaxStartupFile = 4 * 1024 * 1024;

std::string linkDir(const Manager& m) {
  if (m.System) return m.P.SysRoot + std::string(DirName(kSystemLink));
  return m.P.Join({m.P.Home, ".local", "bin"});
}

std::string linkTarget(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

bool onPath(const std::string& dir) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  const std::string want = CleanPath(dir);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && CleanPath(entry) == want) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

Status appendText(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int e = errno;
      ::close(fd);
      return Fail(SysError("write " + path, e));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return Fail(SysError("close " + path, errno));
  return {};
}

// The link line of LinkCLI, "" when the link is already right.
std::string placeLink(const std::string& link, const std::string& exe, bool dryRun) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) return "kept " + link + ": it is not a link";
    if (linkTarget(link) == exe) return "";
  }
  if (dryRun) return "would link " + link + " -> " + exe;
  if (auto mk = MkdirAll(DirName(link), 0755); !mk) {
    return "could not link " + link + ": " + mk.error().Text();
  }
  // Made beside and renamed over, so the command is never missing.
  const std::string tmp = link + ".new";
  ::unlink(tmp.c_str());
  if (::symlink(exe.c_str(), tmp.c_str()) != 0) {
    return "could not link " + link + ": " + SysError("symlink " + tmp, errno).Text();
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return "could not link " + link + ": " + SysError("rename " + tmp, e).Text();
  }
  return "linked " + link + " -> " + exe;
}

// The shell start-up files that may get the PATH line; the first is created when missing.
std::vector<std::string> startupFiles(const platform::Info& p) {
  return p.IsMac() ? std::vector<std::string>{".zshrc", ".zprofile", ".bash_profile"}
                   : std::vector<std::string>{".zshrc", ".bashrc", ".profile"};
}

}  // namespace

std::string Manager::LinkCLI(bool dryRun) const {
  if (P.IsWindows()) return AddUserPath(Env.get(), P.InstallDir(), dryRun);
  if (!P.IsLinux() && !P.IsMac()) return "unsupported platform " + P.OS;
  const std::string dir = linkDir(*this);
  std::vector<std::string> lines;
  if (auto l = placeLink(JoinPath(dir, "quorvalith"), Exe(), dryRun); !l.empty()) {
    lines.push_back(l);
  }
  if (System || onPath(dir)) return Join(lines, "\n");

  // The first file is created when missing; the others are edited only when present.
  std::vector<std::string> names = startupFiles(P);
  std::vector<std::string> added;
  std::vector<std::string> failed;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string file = JoinPath(P.Home, names[i]);
    std::string text;
    if (auto r = helpers::ReadWhole(file, kMaxStartupFile); r) {
      text = *r;
    } else if (i != 0 || ::access(file.c_str(), F_OK) == 0) {
      // Missing, or present but unreadable or huge: left alone.
      if (::access(file.c_str(), F_OK) == 0) failed.push_back("~/" + names[i]);
      continue;
    }
    std::string updated = WithPathLine(text);
    if (updated.size() == text.size()) continue;
    if (!dryRun) {
      if (auto a = appendText(file, std::string_view(updated).substr(text.size())); !a) {
        failed.push_back("~/" + names[i]);
        continue;
      }
    }
    added.push_back("~/" + names[i]);
  }
  if (!added.empty()) {
    lines.push_back(std::string(dryRun ? "would add" : "added") + " ~/.local/bin to PATH in " +
                    Join(added, ", "));
  }
  if (!failed.empty())
    lines.push_back("could not add ~/.local/bin to PATH in " + Join(failed, ", "));
  return Join(lines, "\n");
}

std::string Manager::RemovePathLines() const {
  if (System || (!P.IsLinux() && !P.IsMac())) return "";
  std::vector<std::string> changed, failed;
  for (const auto& name : startupFiles(P)) {
    const std::string file = JoinPath(P.Home, name);
    auto text = helpers::ReadWhole(file, kMaxStartupFile);
    if (!text || text->find(kPathLine) == std::string::npos) continue;
    const std::string updated = WithoutPathLine(*text);
    if (updated == *text) continue;
    // A start-up file kept elsewhere and linked here is changed where it lies.
    std::error_code ec;
    const std::string target = std::filesystem::canonical(file, ec).string();
    struct stat st {};
    if (ec || ::stat(target.c_str(), &st) != 0 ||
        !atomicfile::WriteMode(target, updated, st.st_mode & 07777)) {
      failed.push_back("~/" + name);
      continue;
    }
    changed.push_back("~/" + name);
  }
  std::vector<std::string> lines;
  if (!changed.empty()) lines.push_back("removed the PATH line from " + Join(changed, ", "));
  if (!failed.empty()) lines.push_back("could not remove the PATH line from " + Join(failed, ", "));
  return Join(lines, "\n");
}

std::string Manager::UnlinkCLI() const {
  if (P.IsWindows()) return RemoveUserPath(Env.get(), P.InstallDir());
  if (!P.IsLinux() && !P.IsMac()) return "";
  const std::string link = JoinPath(linkDir(*this), "quorvalith");
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) return "";
  if (!S_ISLNK(st.st_mode)) return "left " + link + ": it is not a link";
  if (linkTarget(link) != Exe()) return "left " + link + ": it does not point at " + Exe();
  if (::unlink(link.c_str()) != 0) {
    return "could not remove " + link + ": " + SysError("unlink", errno).Text();
  }
  return "removed " + link;
}

}  // namespace qv::service
