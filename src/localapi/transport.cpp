#include "localapi/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/path.h"
#include "helpers/helpers.h"
#include "localapi/errors.h"

namespace qv::localapi {
namespace {

std::string homeKey(const std::string& home) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(home, ec);
  return CleanPath(ec ? home : abs.string());
}

std::string guardFolder(const std::string& home) { return JoinPath(homeKey(home), "guard"); }

constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

qv::Status fillAddress(const std::string& path, sockaddr_un* addr) {
  if (path.size() > kMaxSocketPath) return Fail(Errorf("socket path too long: {}", path));
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return {};
}

Error notOwner(const std::string& what) {
  return Error(ErrNotOwner, fmt::format("{}: {}", ErrNotOwner.text, what));
}

// The folder that holds the socket must be a real folder of ours that no one else can
// write to, or another user could swap the socket.
qv::Status checkFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("dial unix " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(notOwner(dir + " is not a folder"));
  if (st.st_uid != ::geteuid()) return Fail(notOwner(dir + " belongs to another user"));
  if ((st.st_mode & 022) != 0) return Fail(notOwner(dir + " is writable by others"));
  return {};
}

// The short fallback's folder lies in a folder that everyone may write to: only a folder of
// ours that no one else can enter is used.
std::string shortFolder() {
  return JoinPath(ShortSocketRoot, fmt::format("quorvalith-{}", ::geteuid()));
}

qv::Status checkPrivateFolder(const std::string& dir) {
  if (auto ok = checkFolder(dir); !ok) return ok;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("dial unix " + dir, errno));
  if ((st.st_mode & 077) != 0) return Fail(notOwner(dir + " is not private (mode 0700)"));
  return {};
}

// The check for the folder a socket lies in: the short fallback's must be private.
qv::Status checkSocketFolder(const std::string& dir) {
  return dir == shortFolder() ? checkPrivateFolder(dir) : checkFolder(dir);
}

qv::Status checkSocketFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("dial unix " + path, errno));
  if (!S_ISSOCK(st.st_mode)) return Fail(notOwner(path + " is not a socket"));
  if (st.st_uid != ::geteuid()) return Fail(notOwner(path + " belongs to another user"));
  if ((st.st_mode & 022) != 0) return Fail(notOwner(path + " is writable by others"));
  return {};
}

}  // namespace

std::string FolderDigest(const std::string& home) {
  return helpers::SHA256Hex(homeKey(home)).substr(0, 12);
}

std::string ShortSocketRoot = "/tmp";

std::string Endpoint(const std::string& home) {
  std::string path = JoinPath(guardFolder(home), "api.sock");
  if (path.size() <= kMaxSocketPath) return path;
  const std::string digest = FolderDigest(home);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    path = JoinPath(CleanPath(runtime), fmt::format("quorvalith-{}-{}.sock", ::geteuid(), digest));
    if (path.size() <= kMaxSocketPath) return path;
  }
  return JoinPath(shortFolder(), digest + ".sock");
}

Listener::Listener(Listener&& o) noexcept { *this = std::move(o); }

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    lockFd_ = std::exchange(o.lockFd_, -1);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

Listener::~Listener() { Close(); }

int Listener::Release() { return std::exchange(fd_, -1); }

void Listener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // The socket file is removed only while the lock is still ours.
  if (lockFd_ >= 0) {
    if (!path_.empty()) ::unlink(path_.c_str());
    ::close(std::exchange(lockFd_, -1));
  }
  path_.clear();
}

Result<Listener> Listen(const std::string& home) {
  const std::string guard = guardFolder(home);
  if (auto ok = MkdirAll(guard, 0700); !ok) return Fail(Wrap("local API", ok.error()));
  struct stat st {};
  if (::lstat(guard.c_str(), &st) != 0) return Fail(SysError("local API: " + guard, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(notOwner(guard + " is not a folder of this user"));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(guard.c_str(), 0700) != 0) {
    return Fail(SysError("local API: chmod " + guard, errno));
  }

  Listener l;
  const std::string lockPath = JoinPath(guard, "api.lock");
  l.lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (l.lockFd_ < 0) return Fail(SysError("local API: open " + lockPath, errno));
  if (::flock(l.lockFd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return Fail(Error(ErrAnotherGuard, fmt::format("{} ({} is held by another process)",
                                                     ErrAnotherGuard.text, lockPath)));
    }
    return Fail(SysError("local API: lock " + lockPath, err));
  }

  const std::string path = Endpoint(home);
  const std::string dir = DirName(path);
  if (dir == shortFolder()) {
    // Made here when missing; one that exists already must be ours and private.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(SysError("local API: mkdir " + dir, errno));
    }
  }
  if (dir != guard) {
    if (auto ok = checkSocketFolder(dir); !ok) return Fail(Wrap("local API", ok.error()));
  }
  sockaddr_un addr{};
  if (auto ok = fillAddress(path, &addr); !ok) return Fail(Wrap("local API", ok.error()));
  // Holding the lock, any socket left at the path is a dead guard's.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("local API: {} is not a socket", path));
    if (::unlink(path.c_str()) != 0) return Fail(SysError("local API: remove " + path, errno));
  }
  l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd_ < 0) return Fail(SysError("local API: socket", errno));
  if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysError("local API: bind " + path, errno));
  }
  l.path_ = path;
  if (::chmod(path.c_str(), 0600) != 0) return Fail(SysError("local API: chmod " + path, errno));
  if (::listen(l.fd_, SOMAXCONN) != 0) return Fail(SysError("local API: listen", errno));
  return l;
}

Result<uid_t> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(SysError("peer credentials", errno));
  }
  return cred.uid;
}

qv::Status verifyServerOwner(int fd) {
  auto uid = PeerUID(fd);
  if (!uid) return Fail(notOwner(uid.error().Text()));
  if (*uid != ::geteuid()) return Fail(ErrNotOwner);
  return {};
}

Result<int> Dial(const std::string& home, Deadline deadline) {
  const std::string path = Endpoint(home);
  if (auto ok = checkSocketFolder(DirName(path)); !ok) return Fail(ok.error());
  if (auto ok = checkSocketFile(path); !ok) return Fail(ok.error());
  sockaddr_un addr{};
  if (auto ok = fillAddress(path, &addr); !ok) return Fail(ok.error());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError("dial unix " + path, errno));
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    // A full backlog: the guard is busy, not gone.
    if (err == EAGAIN && (!deadline || std::chrono::steady_clock::now() < *deadline)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::close(fd);
    if (err == EAGAIN) return Fail(Errorf("dial unix {}: time limit reached", path));
    return Fail(SysError("dial unix " + path, err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (auto ok = verifyServerOwner(fd); !ok) {
    ::close(fd);
    return Fail(ok.error());
  }
  return fd;
}

}  // namespace qv::localapi
