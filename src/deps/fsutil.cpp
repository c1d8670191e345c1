/*
 * Lists folders, probes paths and reads bounded files for the dependency code, over POSIX calls
 * and the helpers. listDir and statPath report a path to NoteRead before they touch it, so a path
 * that turns out missing is noted too.
 */
#include "deps/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/trail.h"
#include "deps/deps.h"
#include "helpers/helpers.h"

namespace qv::deps {

std::optional<std::string> readLimited(const std::string& path, std::size_t limit) {
  return helpers::ReadBytes(path, static_cast<int64_t>(limit));
}

std::vector<DirEntry> listDir(const std::string& dir, bool* ok) {
  std::vector<DirEntry> out;
  if (ok != nullptr) *ok = false;
  NoteRead(dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = std::string(name);
    unsigned char type = e->d_type;
    // Some file systems leave d_type unset, so the entry is looked up through the folder's
    // descriptor. Links are not followed and stay neither folder nor regular file, as does an
    // entry whose lookup fails.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      NoteRead(dir, name);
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

bool isSkipDir(std::string_view name) { return helpers::SkipDirs.contains(name); }

bool isUnder(const std::string& path, const std::vector<std::string>& roots) {
  return helpers::IsUnder(path, roots);
}

StatResult statPath(const std::string& path) {
  struct stat st {};
  NoteRead(path);
  if (::stat(path.c_str(), &st) == 0) return StatResult::Present;
  // ENOTDIR means a parent is no folder, so nothing can exist there; EACCES, for one, ends as
  // Failed.
  if (errno == ENOENT || errno == ENOTDIR) return StatResult::Missing;
  return StatResult::Failed;
}

}  // namespace qv::deps
