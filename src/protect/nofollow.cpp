#include "protect/nofollow.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "base/fd.h"
#include "base/path.h"
#include "protect/walk.h"

namespace qv::protect {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 64 * 1024;

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

}  // namespace

Error pathError(std::string_view op, std::string_view path, std::string_view text) {
  return Error(fmt::format("{} {}: {}", op, path, text));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  if (!sameObject(a, b)) return false;
  if (!S_ISREG(a.st_mode)) return true;
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string randomSuffix() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    // Only the name's uniqueness rests on this; creation is exclusive anyway.
    uint64_t v = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(::time(nullptr));
    std::memcpy(b, &v, sizeof b);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat " + path, errno));
  return st;
}

uint32_t fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_mode & 0777;
}

Result<Fd> openNoFollow(const std::string& path, struct stat* out) {
  auto st = lstatPath(path);
  if (!st) return Fail(st.error());
  if (S_ISLNK(st->st_mode)) return Fail(pathError("open", path, "is a symlink"));
  // Devices and FIFOs are never opened: opening some of them has effects of its own.
  if (!S_ISREG(st->st_mode)) return Fail(pathError("open", path, "not a regular file"));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("open " + path, errno));
  struct stat now {};
  if (::fstat(fd.Get(), &now) != 0) return Fail(SysError("stat " + path, errno));
  // Something else may have been put at the path between the two looks.
  if (!S_ISREG(now.st_mode) || !sameObject(now, *st)) {
    return Fail(pathError("open", path, "not a regular file"));
  }
  if (out != nullptr) *out = now;
  return fd;
}

Result<ReadResult> readNoFollow(const std::string& path, int64_t limit) {
  ReadResult r;
  auto fd = openNoFollow(path, &r.st);
  if (!fd) return Fail(fd.error());
  if (r.st.st_size > limit) return Fail(pathError("read", path, "file too large"));
  std::string buf(kChunk, '\0');
  while (true) {
    ssize_t n = ::read(fd->Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read " + path, errno));
    }
    if (n == 0) break;
    r.data.append(buf.data(), static_cast<size_t>(n));
    if (static_cast<int64_t>(r.data.size()) > limit) {
      return Fail(pathError("read", path, "file too large"));
    }
  }
  return r;
}

Status writeNew(const std::string& dst, std::string_view data, mode_t mode) {
  if (auto s = MkdirAll(DirName(dst), 0700); !s) return s;
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Valid()) return Fail(SysError("create " + dst, errno));
  Status s = WriteAll(out.Get(), data, "");
  if (s && ::fchmod(out.Get(), mode) != 0) s = Fail(SysError("chmod " + dst, errno));
  if (s && ::fsync(out.Get()) != 0) s = Fail(SysError("sync " + dst, errno));
  if (::close(out.Release()) != 0 && s) s = Fail(SysError("close " + dst, errno));
  if (!s) {
    ::unlink(dst.c_str());
    return Fail(Wrap("write " + dst, s.error()));
  }
  return {};
}

Status copyFile(const std::string& from, const std::string& dst, mode_t mode, struct stat* src) {
  if (auto s = MkdirAll(DirName(dst), 0700); !s) return s;
  struct stat st {};
  auto in = openNoFollow(from, &st);
  if (!in) {
    auto l = lstatPath(from);
    if (l && !S_ISLNK(l->st_mode)) return Fail(pathError("copy", from, "not a regular file"));
    return Fail(in.error());
  }
  const mode_t perm = 0600 | (mode & 0300);
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out.Valid()) return Fail(SysError("create " + dst, errno));
  Status s;
  std::string buf(kChunk, '\0');
  while (s) {
    ssize_t n = ::read(in->Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      s = Fail(SysError("read " + from, errno));
      break;
    }
    if (n == 0) break;
    if (auto w = WriteAll(out.Get(), std::string_view(buf.data(), static_cast<size_t>(n)), "");
        !w) {
      s = Fail(Wrap("write " + dst, w.error()));
    }
  }
  if (s && ::fchmod(out.Get(), perm) != 0) s = Fail(SysError("chmod " + dst, errno));
  if (s && ::fsync(out.Get()) != 0) s = Fail(SysError("sync " + dst, errno));
  if (::close(out.Release()) != 0 && s) s = Fail(SysError("close " + dst, errno));
  if (!s) {
    ::unlink(dst.c_str());
    return s;
  }
  if (src != nullptr) *src = st;
  return {};
}

Status copyTree(const std::string& from, const std::string& dst, struct stat* top) {
  auto st = lstatPath(from);
  if (!st) return Fail(st.error());
  if (top != nullptr) *top = *st;
  auto copyLink = [](const std::string& src, const std::string& to) -> Status {
    std::error_code ec;
    fs::path target = fs::read_symlink(src, ec);
    if (ec) return Fail(pathError("readlink", src, ec.message()));
    if (auto s = MkdirAll(DirName(to), 0700); !s) return s;
    if (::symlink(target.c_str(), to.c_str()) != 0) return Fail(SysError("symlink " + to, errno));
    return {};
  };
  if (S_ISLNK(st->st_mode)) return copyLink(from, dst);
  if (!S_ISDIR(st->st_mode)) return copyFile(from, dst, st->st_mode, top);
  if (auto s = MkdirAll(dst, 0700); !s) return s;
  std::error_code ec;
  // The iterator never descends through a link to a folder.
  fs::recursive_directory_iterator it(from, ec);
  if (ec) return Fail(pathError("open", from, ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(pathError("walk", from, ec.message()));
    const std::string src = it->path().string();
    std::string rel = src.substr(from.size());
    if (rel.empty() || rel.front() != '/') rel.insert(rel.begin(), '/');
    const std::string to = dst + rel;
    struct stat es {};
    if (::lstat(src.c_str(), &es) != 0) return Fail(SysError("lstat " + src, errno));
    if (S_ISDIR(es.st_mode)) {
      if (auto s = MkdirAll(to, 0700); !s) return s;
    } else if (S_ISLNK(es.st_mode)) {
      if (auto s = copyLink(src, to); !s) return s;
    } else if (auto s = copyFile(src, to, es.st_mode); !s) {
      return s;
    }
  }
  if (ec) return Fail(pathError("walk", from, ec.message()));
  return {};
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(pathError("remove", path, ec.message()));
  return {};
}

std::string TempName() { return ".quorvalith-" + randomSuffix(); }

Status renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Fail(SysError("rename " + from, errno));
  // A file system without the flag: look first, then rename.
  struct stat st {};
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail(SysError("rename " + from, EEXIST));
  }
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) {
    return Fail(SysError("rename " + from, errno));
  }
  return {};
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

Status removeChecked(const Place& p, const struct stat& expect, const std::string& aside) {
  const int dir = p.dir.Get();
  if (auto s = renameNoReplaceAt(dir, p.name, dir, aside); !s) {
    return Fail(pathError("remove", p.path, s.error().Text()));
  }
  struct stat now {};
  if (::fstatat(dir, aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, expect)) {
    (void)renameNoReplaceAt(dir, aside, dir, p.name);
    return Fail(pathError("remove", p.path, "it changed before it could be removed"));
  }
  std::error_code ec;
  fs::remove_all(p.at(aside), ec);
  if (ec) {
    // What is left goes back under its own name rather than hide under a strange one.
    (void)renameNoReplaceAt(dir, aside, dir, p.name);
    return Fail(pathError("remove", p.path, ec.message()));
  }
  return {};
}

Status removeChecked(const std::string& path, const struct stat& expect) {
  auto p = PlaceOf(path);
  if (!p) return Fail(pathError("remove", path, p.error().Text()));
  return removeChecked(*p, expect, TempName());
}

Status replaceFile(const Place& p, std::string_view data, const struct stat& st,
                   const std::string& temp) {
  const int dir = p.dir.Get();
  const char* name = p.name.c_str();
  auto changed = [&] {
    return Fail(pathError("replace", p.path, "the file changed while it was being cleaned"));
  };
  struct stat cur {};
  if (::fstatat(dir, name, &cur, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("lstat " + p.path, errno));
  }
  if (!S_ISREG(cur.st_mode) || !sameFile(cur, st)) return changed();
  Fd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Valid()) return Fail(SysError("create " + JoinPath(DirName(p.path), temp), errno));
  Status s = WriteAll(out.Get(), data, "");
  // The new content keeps the file's owner, also when root writes it.
  if (s && ::geteuid() == 0 && ::fchown(out.Get(), st.st_uid, st.st_gid) != 0) {
    s = Fail(SysError("chown " + temp, errno));
  }
  if (s && ::fchmod(out.Get(), st.st_mode & 0777) != 0) s = Fail(SysError("chmod " + temp, errno));
  if (s && ::fsync(out.Get()) != 0) s = Fail(SysError("sync " + temp, errno));
  out = Fd();
  if (!s) {
    ::unlinkat(dir, temp.c_str(), 0);
    return Fail(Wrap("write " + JoinPath(DirName(p.path), temp), s.error()));
  }
  // Exchange, then look at what came out: the file read is the one replaced, or it goes back.
  if (::renameat2(dir, temp.c_str(), dir, name, RENAME_EXCHANGE) == 0) {
    struct stat old {};
    if (::fstatat(dir, temp.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(old, st)) {
      if (::renameat2(dir, temp.c_str(), dir, name, RENAME_EXCHANGE) == 0) {
        ::unlinkat(dir, temp.c_str(), 0);
      }
      return changed();
    }
    ::unlinkat(dir, temp.c_str(), 0);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    int e = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return Fail(SysError("rename " + temp, e));
  }
  if (::fstatat(dir, name, &cur, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(cur.st_mode) ||
      !sameFile(cur, st)) {
    ::unlinkat(dir, temp.c_str(), 0);
    return changed();
  }
  if (::renameat(dir, temp.c_str(), dir, name) != 0) {
    int e = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return Fail(SysError("rename " + temp, e));
  }
  return {};
}

Status replaceFile(const std::string& path, std::string_view data, const struct stat& st) {
  auto p = PlaceOf(path);
  if (!p) return Fail(p.error());
  return replaceFile(*p, data, st, TempName());
}

bool sameContent(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  auto fa = openNoFollow(a, &sa);
  auto fb = openNoFollow(b, &sb);
  if (!fa || !fb || sa.st_size != sb.st_size) return false;
  std::string ba(kChunk, '\0'), bb(kChunk, '\0');
  while (true) {
    ssize_t na = ::read(fa->Get(), ba.data(), ba.size());
    if (na < 0) return false;
    size_t got = 0;
    while (got < static_cast<size_t>(na)) {
      ssize_t nb = ::read(fb->Get(), bb.data() + got, static_cast<size_t>(na) - got);
      if (nb <= 0) return false;
      got += static_cast<size_t>(nb);
    }
    if (na == 0) {
      char c;
      return ::read(fb->Get(), &c, 1) == 0;
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

bool sameTree(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return false;
  if (S_ISREG(sa.st_mode)) return sameContent(a, b);
  std::error_code ec;
  if (S_ISLNK(sa.st_mode)) {
    auto ta = fs::read_symlink(a, ec);
    if (ec) return false;
    auto tb = fs::read_symlink(b, ec);
    return !ec && ta == tb;
  }
  if (!S_ISDIR(sa.st_mode)) return false;
  auto names = [&ec](const std::string& dir) {
    std::set<std::string> out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(it->path().filename().string());
    }
    return out;
  };
  const auto na = names(a);
  if (ec) return false;
  const auto nb = names(b);
  if (ec || na != nb) return false;
  for (const auto& n : na) {
    if (!sameTree(a + "/" + n, b + "/" + n)) return false;
  }
  return true;
}

}  // namespace qv::protect
