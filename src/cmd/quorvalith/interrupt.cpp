#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qv::cli {

namespace {

// The write end of the running context's pipe; the handler only writes one byte to it.
std::atomic<int> gWakeFd{-1};
struct sigaction gOld {};

constexpr char kInterrupt = 'i';
constexpr char kStop = 's';

void onInterrupt(int) {
  const int saved = errno;
  const int fd = gWakeFd.load();
  if (fd >= 0) {
    const char c = kInterrupt;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

InterruptContext::InterruptContext() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) return;
  gWakeFd.store(fds_[1]);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  installed_ = ::sigaction(SIGINT, &sa, &gOld) == 0;
  watch_ = std::thread([this] {
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(fds_[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kStop) return;
      ctx_.Cancel();
    }
  });
}

InterruptContext::~InterruptContext() {
  if (installed_) ::sigaction(SIGINT, &gOld, nullptr);
  gWakeFd.store(-1);
  if (watch_.joinable()) {
    const char c = kStop;
    (void)!::write(fds_[1], &c, 1);
    watch_.join();
  }
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

}  // namespace qv::cli
