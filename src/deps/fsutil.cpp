#include "deps/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "deps/deps.h"

namespace qv::deps {

std::optional<std::string> readLimited(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buf{};
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) return std::nullopt;  // the file grew while it was read
  return out;
}

std::vector<DirEntry> listDir(const std::string& dir, bool* ok) {
  std::vector<DirEntry> out;
  if (ok != nullptr) *ok = false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    de.isDir = type == DT_DIR;
    de.isRegular = type == DT_REG;
    out.push_back(std::move(de));
  }
  ::closedir(d);
  if (ok != nullptr) *ok = true;
  return out;
}

bool isSkipDir(std::string_view name) {
  static constexpr std::array<std::string_view, 32> kSkip = {
      "node_modules",  ".git",           ".hg",         ".svn",          "vendor",
      "__pycache__",   ".venv",          "venv",        "dist",          "build",
      ".next",         ".nuxt",          ".cache",      "target",        ".gradle",
      ".idea",         ".quorvalith",    ".draskovine", "google-chrome", "chromium",
      "BraveSoftware", "microsoft-edge", "Google",      "Mozilla",       "firefox",
      "Extensions",    "Service Worker", "Cache",       "Code Cache",    "GPUCache",
      "IndexedDB",     "Local Storage"};
  for (auto s : kSkip) {
    if (s == name) return true;
  }
  return false;
}

namespace {

std::string cleanPath(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  auto c = std::filesystem::weakly_canonical(abs, ec);
  if (ec) c = abs.lexically_normal();
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool isUnder(const std::string& path, const std::vector<std::string>& roots) {
  if (roots.empty()) return false;
  std::string p = cleanPath(path);
  for (const auto& r : roots) {
    if (r.empty()) continue;
    std::string root = cleanPath(r);
    if (p == root) return true;
    if (p.size() > root.size() && p.starts_with(root) && (root == "/" || p[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

StatResult statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return StatResult::Present;
  if (errno == ENOENT || errno == ENOTDIR) return StatResult::Missing;
  return StatResult::Failed;
}

}  // namespace qv::deps
