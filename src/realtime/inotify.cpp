#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <unordered_map>

#include "base/path.h"
#include "realtime/notifier.h"

namespace qv::realtime {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF |
                           IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= OpCreate;
  if (mask & IN_MODIFY) ops |= OpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_UNMOUNT)) ops |= OpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= OpRename;
  if (mask & IN_ATTRIB) ops |= OpChmod;
  return ops;
}

class inotifyNotifier : public Notifier {
 public:
  explicit inotifyNotifier(int fd) : fd_(fd) {}
  ~inotifyNotifier() override { Close(); }

  Status Add(const std::string& dir, bool followLink) override {
    if (fd_ < 0) return Fail("inotify closed");
    uint32_t mask = kMask | (followLink ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
    if (wd < 0) {
      int e = errno;
      Error err = SysError("inotify_add_watch " + dir, e);
      if (e == ENOSPC || e == EMFILE || e == ENFILE) return Fail(Error(ErrWatchLimit, err.Text()));
      return Fail(std::move(err));
    }
    // A folder watched before under another name (it was moved) keeps its watch.
    paths_[wd] = dir;
    return {};
  }

  int Fd() const override { return fd_; }

  std::vector<NotifyItem> Read() override {
    std::vector<NotifyItem> out;
    if (fd_ < 0) return out;
    alignas(struct inotify_event) char buf[64 * 1024];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        out.push_back({NotifyItem::Failure, "", 0, SysError("read inotify", errno)});
      }
      return out;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        out.push_back({NotifyItem::Overflow, "", 0, Error("inotify queue overflow")});
        continue;
      }
      auto it = paths_.find(ev->wd);
      if (it == paths_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        paths_.erase(it);
        continue;
      }
      uint32_t ops = opsOf(ev->mask);
      if (ops == 0) continue;
      std::string path = ev->len > 0 ? JoinPath(it->second, std::string(ev->name)) : it->second;
      out.push_back({NotifyItem::Event, std::move(path), ops, {}});
    }
    return out;
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    paths_.clear();
  }

 private:
  int fd_;
  std::unordered_map<int, std::string> paths_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> NewInotify() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(SysError("inotify_init1", errno));
  return std::unique_ptr<Notifier>(new inotifyNotifier(fd));
}

}  // namespace qv::realtime
