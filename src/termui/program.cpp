#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "termui/style.h"
#include "termui/termui.h"
#include "termui/text.h"

namespace qv::termui {

Cmd Cmd::Run(std::function<Msg()> f) {
  Cmd c;
  c.kind_ = Kind::Run;
  c.fn_ = std::move(f);
  return c;
}

Cmd Cmd::Tick(std::chrono::milliseconds after, std::function<Msg()> f) {
  Cmd c;
  c.kind_ = Kind::Tick;
  c.after_ = after;
  c.fn_ = std::move(f);
  return c;
}

Cmd Cmd::Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds)
    if (c) kept.push_back(std::move(c));
  if (kept.empty()) return {};
  if (kept.size() == 1) return std::move(kept.front());
  Cmd c;
  c.kind_ = Kind::Batch;
  c.cmds_ = std::move(kept);
  return c;
}

Cmd Cmd::Quit() {
  Cmd c;
  c.kind_ = Kind::Quit;
  return c;
}

std::pair<int, int> TerminalSize(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {0, 0};
  return {ws.ws_col, ws.ws_row};
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Signals reach the loop through this pipe; one loop runs at a time.
int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(sig);
  if (gSignalPipe[1] >= 0) (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd p {
          fd, POLLOUT, 0
        };
        (void)::poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void drain(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

bool pipeNonBlocking(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  return true;
}

// The terminal in raw mode on the alternate screen for the life of the object.
class Screen {
 public:
  Screen(int in, int out) : in_(in), out_(out) {}
  Status Enter() {
    if (::tcgetattr(in_, &saved_) != 0) {
      return Fail(fmt::format("the terminal cannot be used: {}", std::strerror(errno)));
    }
    struct termios raw = saved_;
    ::cfmakeraw(&raw);  // ISIG goes too: Ctrl-C arrives as a key
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_, TCSANOW, &raw) != 0) {
      return Fail(fmt::format("the terminal cannot be used: {}", std::strerror(errno)));
    }
    entered_ = true;
    // Alternate screen, cursor hidden, bracketed paste on, screen cleared.
    writeAll(out_, "\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[H\x1b[2J");
    return {};
  }
  void Leave() {
    if (!entered_) return;
    entered_ = false;
    writeAll(out_, "\x1b[0m\x1b[?2004l\x1b[?25h\x1b[?1049l");
    (void)::tcsetattr(in_, TCSAFLUSH, &saved_);
  }
  ~Screen() { Leave(); }

 private:
  int in_, out_;
  struct termios saved_ {};
  bool entered_ = false;
};

// The handlers of the loop's signals for the life of the object, the old ones after.
class SignalGuard {
 public:
  static constexpr int kSignals[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  Status Install() {
    if (!pipeNonBlocking(gSignalPipe))
      return Fail("signal pipe: " + std::string(std::strerror(errno)));
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(kSignals[i], &sa, &old_[i]);
    }
    installed_ = true;
    return {};
  }
  ~SignalGuard() {
    if (!installed_) return;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
    gSignalPipe[0] = gSignalPipe[1] = -1;
  }

 private:
  struct sigaction old_[std::size(kSignals)]{};
  bool installed_ = false;
};

std::string signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return fmt::format("signal {}", sig);
  }
}

}  // namespace

// Messages from command threads. Shared with the threads, so one that finishes after the
// loop has ended drops its message into a closed inbox instead of freed memory.
struct Program::Inbox {
  std::mutex mu;
  std::deque<Msg> msgs;
  bool closed = false;
  int wake[2] = {-1, -1};
  std::atomic<int> running{0};

  ~Inbox() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
  void push(Msg m) {
    std::lock_guard lock(mu);
    if (closed) return;
    msgs.push_back(std::move(m));
    const char b = 1;
    (void)!::write(wake[1], &b, 1);
  }
  std::deque<Msg> take() {
    std::lock_guard lock(mu);
    return std::exchange(msgs, {});
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    msgs.clear();
  }
};

Program::Program(Model& m, Options o) : m_(m), o_(o), inbox_(std::make_shared<Inbox>()) {}

Program::~Program() { inbox_->close(); }

int Program::Unfinished() const { return inbox_->running.load(); }

Status Program::Run() {
  if (!::isatty(o_.in)) return Fail("the terminal cannot be used: standard input is no terminal");
  if (!pipeNonBlocking(inbox_->wake)) return Fail("pipe: " + std::string(std::strerror(errno)));
  SignalGuard signals;
  if (auto st = signals.Install(); !st) return st;
  Screen screen(o_.in, o_.out);
  if (auto st = screen.Enter(); !st) return st;

  struct Timer {
    SteadyClock::time_point at;
    std::function<Msg()> fn;
  };
  std::vector<Timer> timers;
  bool quit = false;
  std::optional<Error> failure;
  int cols = 0, rows = 0;
  std::tie(cols, rows) = TerminalSize(o_.out);
  std::string last;
  bool force = true;

  std::function<void(const Cmd&)> exec = [&](const Cmd& c) {
    switch (c.kind()) {
      case Cmd::Kind::None:
        return;
      case Cmd::Kind::Quit:
        quit = true;
        return;
      case Cmd::Kind::Batch:
        for (const auto& sub : c.cmds()) exec(sub);
        return;
      case Cmd::Kind::Tick:
        timers.push_back({SteadyClock::now() + c.after(), c.fn()});
        return;
      case Cmd::Kind::Run: {
        auto inbox = inbox_;
        auto fn = c.fn();
        ++inbox->running;
        std::thread([inbox, fn = std::move(fn)] {
          try {
            Msg m = fn();
            if (m.has_value()) inbox->push(std::move(m));
          } catch (...) {
            // A failing command has no message to give.
          }
          --inbox->running;
        }).detach();
        return;
      }
    }
  };

  auto render = [&] {
    const std::string frame = m_.View();
    if (frame == last && !force) return true;
    last = frame;
    force = false;
    std::string out = "\x1b[H";
    const auto lines = SplitLines(frame);
    const size_t shown =
        rows > 0 ? std::min(lines.size(), static_cast<size_t>(rows)) : lines.size();
    for (size_t i = 0; i < shown; ++i) {
      const std::string line = cols > 0 ? Truncate(lines[i], cols) : lines[i];
      out += line;
      out += kReset;
      // At the last column the cursor waits to wrap, and erasing would take that column.
      if (cols <= 0 || Width(line) < cols) out += "\x1b[K";
      if (i + 1 < shown) out += "\r\n";
    }
    out += "\x1b[J";
    return writeAll(o_.out, out);
  };

  auto deliver = [&](const Msg& m) { exec(m_.Update(m)); };

  exec(m_.Init());
  deliver(WindowSizeMsg{cols, rows});
  if (!render()) failure = Error("the terminal went away");

  std::string pending;
  // While unused input waits for the rest of its sequence: when it is taken as it is.
  bool holding = false;
  SteadyClock::time_point flushAt{};
  try {
    while (!quit && !failure) {
      auto now = SteadyClock::now();
      auto next = now + std::chrono::seconds(1);
      for (const auto& t : timers) next = std::min(next, t.at);
      if (holding) next = std::min(next, flushAt);
      const int wait = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
      struct pollfd fds[3] = {
          {o_.in, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}, {inbox_->wake[0], POLLIN, 0}};
      const int n = ::poll(fds, 3, wait);
      if (n < 0 && errno != EINTR) {
        failure = Error(fmt::format("poll: {}", std::strerror(errno)));
        break;
      }
      bool changed = false;
      if (n > 0 && (fds[1].revents & POLLIN)) {
        unsigned char sigs[64];
        const ssize_t got = ::read(gSignalPipe[0], sigs, sizeof sigs);
        for (ssize_t i = 0; i < got; ++i) {
          if (sigs[i] == SIGWINCH) {
            std::tie(cols, rows) = TerminalSize(o_.out);
            force = true;
            deliver(WindowSizeMsg{cols, rows});
            changed = true;
          } else {
            failure = Error("stopped by " + signalName(sigs[i]));
          }
        }
      }
      if (failure) break;
      if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        const ssize_t got = ::read(o_.in, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          failure = Error("the terminal went away");
          break;
        }
        if (got > 0) {
          pending.append(buf, static_cast<size_t>(got));
          // A paste too long to keep is cut here rather than held without end.
          const bool huge = pending.size() > (1u << 20);
          const Decoded d = DecodeKeys(pending, huge);
          pending.erase(0, d.used);
          for (const auto& k : d.keys) {
            deliver(KeyMsg{k});
            changed = true;
            if (quit) break;
          }
          holding = false;
          if (!pending.empty()) {
            holding = true;
            flushAt = SteadyClock::now() +
                      (PasteStarted(pending) ? std::chrono::milliseconds(1000) : o_.escWait);
          }
        }
      }
      if (quit) break;
      if (holding && SteadyClock::now() >= flushAt) {
        const Decoded d = DecodeKeys(pending, true);
        pending.clear();
        holding = false;
        for (const auto& k : d.keys) {
          deliver(KeyMsg{k});
          changed = true;
          if (quit) break;
        }
      }
      if (quit) break;
      if (n > 0 && (fds[2].revents & POLLIN)) {
        drain(inbox_->wake[0]);
        for (auto& m : inbox_->take()) {
          deliver(m);
          changed = true;
          if (quit) break;
        }
      }
      if (quit) break;
      now = SteadyClock::now();
      std::vector<Timer> due;
      for (auto it = timers.begin(); it != timers.end();) {
        if (it->at <= now) {
          due.push_back(std::move(*it));
          it = timers.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& t : due) {
        deliver(t.fn());
        changed = true;
        if (quit) break;
      }
      if (changed && !quit && !render()) failure = Error("the terminal went away");
    }
  } catch (const std::exception& e) {
    failure = Error(std::string("the screens failed: ") + e.what());
  }
  inbox_->close();
  screen.Leave();
  if (failure) return Fail(*failure);
  return {};
}

}  // namespace qv::termui
