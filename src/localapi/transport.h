#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace qv::localapi {

// The local API runs on a Unix socket that only the same user can reach: "api.sock" in the
// home folder's "guard" folder (0700, socket 0600), held for the guard's life through an
// exclusive lock on "guard/api.lock". Both ends check the other's user id.

// The socket path for a home folder: <home>/guard/api.sock, or, when that is too long for
// a socket address, $XDG_RUNTIME_DIR/quorvalith-<uid>-<12 hex of SHA-256 of the home>.sock,
// or, without a runtime folder or when that is too long as well, the short fallback
// /tmp/quorvalith-<uid>/<12 hex>.sock. The home is made absolute (unchanged when that
// fails) and cleaned first. Server and client derive it alike; never fails.
std::string Endpoint(const std::string& home);

// The folder below which the short fallback's folder lies; "/tmp" unless a test moves it.
extern std::string ShortSocketRoot;

// The first 12 lower-case hex digits of the SHA-256 of the absolute, cleaned home folder.
std::string FolderDigest(const std::string& home);

// Listener owns the listening socket and the lock; closing it removes the socket file.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Releases the descriptor to a new owner (the server); the lock stays here.
  int Release();
  void Close();

 private:
  friend Result<Listener> Listen(const std::string& home);
  int fd_ = -1;
  int lockFd_ = -1;
  std::string path_;
};

// Takes the lock (ErrAnotherGuard when another process holds it), makes the guard folder
// private and binds a fresh socket of mode 0600 at Endpoint(home).
Result<Listener> Listen(const std::string& home);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Connects to the guard for home: the socket and its folder must be ours and not writable
// by group or others, and the process serving it must run as this user; otherwise the
// error matches ErrNotOwner and nothing is written. A full backlog is retried every 10 ms
// until the deadline. The result is a connected descriptor the caller owns.
Result<int> Dial(const std::string& home, Deadline deadline = std::nullopt);

// The user id of the process at the other end of a connected Unix socket.
Result<uid_t> PeerUID(int fd);

// Success when the serving process runs as this user (ErrNotOwner otherwise).
qv::Status verifyServerOwner(int fd);

}  // namespace qv::localapi
