/*
 * Opens a pseudo-terminal of a set width and temporarily redirects a descriptor with dup and dup2.
 * The descriptors are released or restored by the destructors.
 */
#include "testing/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qv::testing {

PseudoTerminal::PseudoTerminal(unsigned short columns) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // An early return leaves terminal_ at -1, so ok() is false; the destructor still closes master_
  // if it was opened.
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  const char* name = ::ptsname(master_);
  if (name == nullptr) return;
  terminal_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0) return;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = columns;
  ::ioctl(terminal_, TIOCSWINSZ, &ws);
}

PseudoTerminal::~PseudoTerminal() {
  if (terminal_ >= 0) ::close(terminal_);
  if (master_ >= 0) ::close(master_);
}

SwapFd::SwapFd(int target, int with) : target_(target), saved_(::dup(target)) {
  ::dup2(with, target_);
}

SwapFd::~SwapFd() {
  // dup gives -1 when the target was not open, and closing the target brings that state back.
  if (saved_ >= 0) {
    ::dup2(saved_, target_);
    ::close(saved_);
  } else {
    ::close(target_);
  }
}

}  // namespace qv::testing
