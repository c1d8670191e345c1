#pragma once

#include <string_view>

#include "base/error.h"

namespace qv {

// Writes all of data to fd, going on after short writes and interruptions; the error is
// SysError(what, errno) (only the system's text when what is empty).
Status WriteAll(int fd, std::string_view data, std::string_view what = "write");

// An open file descriptor owned by one object and closed with it (or on Reset/Close), so
// no early return leaks one. Moving hands the descriptor over; copying is not allowed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and takes fd.
  void Reset(int fd = -1);
  void Close() { Reset(); }
  // Gives up ownership: the caller closes the descriptor.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace qv
