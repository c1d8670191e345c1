#include "realtime/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/nanos.h"
#include "base/path.h"

namespace qv::realtime {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// Lists an open folder; the descriptor stays open for the caller.
std::vector<DirEntry> listFd(int fd) {
  std::vector<DirEntry> out;
  if (!helpers::ListDirFd(fd, out)) out.clear();
  return out;
}

int openDir(const std::string& dir, bool followLink) {
  return ::open(dir.c_str(), kDirFlags | (followLink ? 0 : O_NOFOLLOW));
}

struct walker {
  const SkipFn& skip;
  const VisitFn& visit;
  bool stopped = false;

  // fd is the open folder at path; it is closed by the caller.
  void walk(int fd, const std::string& path) {
    std::vector<DirEntry> entries = listFd(fd);
    std::vector<std::string> files;
    for (const DirEntry& e : entries) {
      if (!e.IsDir) files.push_back(JoinPath(path, e.Name));
    }
    if (!visit(path, files)) {
      stopped = true;
      return;
    }
    for (const DirEntry& e : entries) {
      if (stopped) return;
      if (!e.IsDir || (skip && skip(e.Name))) continue;
      std::string child = JoinPath(path, e.Name);
      // Paths longer than the system takes cannot be watched or reported.
      if (child.size() >= PATH_MAX) continue;
      // Opened relative to the parent and refused when it is a link, so a folder swapped
      // for a link meanwhile does not lead into another tree.
      UniqueFd sub(::openat(fd, e.Name.c_str(), kDirFlags | O_NOFOLLOW));
      if (sub.Get() < 0) continue;
      walk(sub.Get(), child);
    }
  }
};

}  // namespace

std::vector<DirEntry> ListDir(const std::string& dir, bool followLink) {
  UniqueFd fd(openDir(dir, followLink));
  if (fd.Get() < 0) return {};
  return listFd(fd.Get());
}

void Walk(const std::string& root, const SkipFn& skip, bool followRoot, const VisitFn& visit) {
  UniqueFd fd(openDir(root, followRoot));
  if (fd.Get() < 0) return;
  walker w{skip, visit};
  w.walk(fd.Get(), root);
}

Snapshot SnapshotTrees(const std::vector<std::string>& roots, const SkipFn& skip) {
  Snapshot snap;
  for (const std::string& root : roots) {
    Walk(root, skip, true, [&](const std::string&, const std::vector<std::string>& files) {
      for (const std::string& f : files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) snap[f] = {Nanos(st.st_mtim), st.st_size};
      }
      return true;
    });
  }
  return snap;
}

Snapshot SnapshotDirs(const std::vector<std::string>& folders,
                      const std::vector<std::string>& roots) {
  Snapshot snap;
  for (const std::string& dir : folders) {
    bool isRoot = std::find(roots.begin(), roots.end(), dir) != roots.end();
    UniqueFd fd(openDir(dir, isRoot));
    if (fd.Get() < 0) continue;
    for (const DirEntry& e : listFd(fd.Get())) {
      if (e.IsDir) continue;
      struct stat st {};
      if (::fstatat(fd.Get(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      snap[JoinPath(dir, e.Name)] = {Nanos(st.st_mtim), st.st_size};
    }
  }
  return snap;
}

std::vector<std::string> Changed(const Snapshot& prev, const Snapshot& next) {
  std::vector<std::string> out;
  for (const auto& [path, stamp] : next) {
    auto it = prev.find(path);
    if (it == prev.end() || !(it->second == stamp)) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::realtime
