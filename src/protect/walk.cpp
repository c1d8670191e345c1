#include "protect/walk.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"

namespace qv::protect {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why name in the open folder cannot be walked through.
Error refusal(int parent, const std::string& name, const std::string& shown, int err) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return pathError("open", shown, "is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return pathError("open", shown, "not a folder");
  }
  return SysError("open " + shown, err);
}

// A folder made by root in someone's tree belongs to whoever owns the folder it is in.
void ownLikeParent(int parent, int made) {
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::fstat(parent, &st) == 0) (void)::fchown(made, st.st_uid, st.st_gid);
}

}  // namespace

Result<Fd> OpenDirNoFollow(const std::string& dir, bool create, mode_t mode) {
  if (dir.empty() || dir.front() != '/')
    return Fail(pathError("open", dir, "not an absolute path"));
  Fd cur(::open("/", kDirFlags));
  if (!cur.Valid()) return Fail(SysError("open /", errno));
  std::string walked;
  const std::string clean = CleanPath(dir);
  size_t pos = 1;
  while (pos < clean.size()) {
    size_t slash = clean.find('/', pos);
    if (slash == std::string::npos) slash = clean.size();
    const std::string name = clean.substr(pos, slash - pos);
    pos = slash + 1;
    walked += "/" + name;
    Fd next(::openat(cur.Get(), name.c_str(), kDirFlags));
    if (!next.Valid() && errno == ENOENT && create) {
      if (::mkdirat(cur.Get(), name.c_str(), mode) == 0) {
        next.Reset(::openat(cur.Get(), name.c_str(), kDirFlags));
        if (next.Valid()) ownLikeParent(cur.Get(), next.Get());
      } else if (errno == EEXIST) {
        next.Reset(::openat(cur.Get(), name.c_str(), kDirFlags));
      } else {
        return Fail(SysError("mkdir " + walked, errno));
      }
    }
    if (!next.Valid()) return Fail(refusal(cur.Get(), name, walked, errno));
    cur = std::move(next);
  }
  return cur;
}

std::string FdPath(int dirFd, std::string_view name) {
  return fmt::format("/proc/self/fd/{}/{}", dirFd, name);
}

Result<std::string> RealPath(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return Fail(pathError("resolve", path, "not an absolute path"));
  }
  const std::string clean = CleanPath(path);
  const std::string base = BaseName(clean);
  if (clean == "/" || base == "..") return Fail(pathError("resolve", path, "not a file name"));
  char buf[PATH_MAX];
  if (::realpath(DirName(clean).c_str(), buf) == nullptr) {
    return Fail(SysError("resolve " + DirName(clean), errno));
  }
  const std::string dir(buf);
  return dir == "/" ? "/" + base : dir + "/" + base;
}

Result<Place> PlaceAt(const std::string& real, const std::string& shown, bool create) {
  const std::string clean = CleanPath(real);
  const std::string base = BaseName(clean);
  if (real.empty() || real.front() != '/' || clean == "/" || base == "..") {
    return Fail(pathError("open", shown, "not a file name"));
  }
  auto dir = OpenDirNoFollow(DirName(clean), create);
  if (!dir) return Fail(dir.error());
  Place p;
  p.dir = std::move(*dir);
  p.name = base;
  p.path = shown;
  p.real = clean;
  return p;
}

Result<Place> PlaceOf(const std::string& path) {
  auto real = RealPath(path);
  if (!real) return Fail(real.error());
  return PlaceAt(*real, path, false);
}

}  // namespace qv::protect
