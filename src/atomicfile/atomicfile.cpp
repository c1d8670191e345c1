#include "atomicfile/atomicfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/path.h"

namespace qv::atomicfile {

namespace {

uint32_t randomNumber() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint32_t>(::getpid()) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&v));
  }
  return v;
}

// Creates a new file named base + ".tmp-" + a random number in dir.
Result<std::pair<int, std::string>> createTemp(const std::string& dir, const std::string& base) {
  int lastErr = 0;
  std::string name;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = dir + "/" + base + ".tmp-" + std::to_string(randomNumber());
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, name);
    lastErr = errno;
    if (lastErr != EEXIST) break;
  }
  return Fail(SysError("open " + name, lastErr));
}

constexpr time_t kStaleAfter = 60;  // seconds; a live writer touches its file more often

// The base of a name made by createTemp; nothing for any other name.
std::optional<std::string_view> tempBase(std::string_view name) {
  size_t i = name.rfind(".tmp-");
  if (i == std::string_view::npos || i == 0) return std::nullopt;
  std::string_view digits = name.substr(i + 5);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return name.substr(0, i);
}

void removeStale(const std::string& dir, const std::function<bool(std::string_view)>& baseOk) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uid_t me = ::geteuid();
  while (struct dirent* e = ::readdir(d)) {
    auto base = tempBase(e->d_name);
    if (!base || !baseOk(*base)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (now.tv_sec - st.st_mtim.tv_sec <= kStaleAfter) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

void RemoveStaleTemps(const std::string& dir, const std::string& basePattern) {
  removeStale(dir, [&basePattern](std::string_view base) {
    return ::fnmatch(basePattern.c_str(), std::string(base).c_str(), 0) == 0;
  });
}

Status WriteMode(const std::string& path, std::string_view data, mode_t mode) {
  return WriteWith(path, mode, [data](int fd, const std::string& tmpName) {
    return WriteAll(fd, data, "write " + tmpName);
  });
}

Status WriteWith(const std::string& path, mode_t mode,
                 const std::function<Status(int fd, const std::string& tmpName)>& fill) {
  const std::string dir = DirName(path);
  if (auto s = MkdirAll(dir, 0700); !s) return s;
  const std::string base = BaseName(path);
  removeStale(dir, [&base](std::string_view b) { return b == base; });

  auto tmp = createTemp(dir, base);
  if (!tmp) return Fail(tmp.error());
  auto [fd, tmpName] = *tmp;

  Status result = fill(fd, tmpName);
  if (result && ::fsync(fd) != 0) result = Fail(SysError("sync " + tmpName, errno));
  if (::close(fd) != 0 && result) result = Fail(SysError("close " + tmpName, errno));
  if (result && ::chmod(tmpName.c_str(), mode) != 0) {
    result = Fail(SysError("chmod " + tmpName, errno));
  }
  if (result && ::rename(tmpName.c_str(), path.c_str()) != 0) {
    result = Fail(SysError("rename " + tmpName + " " + path, errno));
  }
  if (!result) {
    ::unlink(tmpName.c_str());
    return result;
  }

  // Make the rename itself durable; a failure here does not undo the replacement.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace qv::atomicfile
