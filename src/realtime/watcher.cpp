#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include "base/duration.h"
#include "base/path.h"
#include "realtime/realtime.h"

namespace qv::realtime {

namespace {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Files changed this long before the last delivery are reported again after lost events.
constexpr auto kRescanSlack = std::chrono::seconds(2);

int timeoutMs(Steady::time_point deadline) {
  auto left = deadline - Steady::now();
  if (left <= Steady::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Removes dir and every folder below it.
void dropUnder(std::set<std::string>& dirs, const std::string& dir) {
  dirs.erase(dir);
  // Every name that begins with dir + "/" sorts before dir + "0" ('0' follows '/').
  auto first = dirs.lower_bound(dir + "/");
  auto last = dirs.lower_bound(dir + "0");
  dirs.erase(first, last);
}

}  // namespace

// The state of one native run; it belongs to the worker alone.
struct Watcher::notifyRun {
  notifyRun(Watcher& watcher, Notifier& notifier) : w(watcher), n(notifier) {}

  Watcher& w;
  Notifier& n;
  std::set<std::string> watched;
  std::set<std::string> polled;
  bool limitHit = false;
  Snapshot prevPolled;
  bool armed = false;
  Steady::time_point batchAt{};
  Wall::time_point reference{};

  void add(const std::string& dir, bool followLink) {
    if (watched.count(dir) != 0 || polled.count(dir) != 0) return;
    if (!limitHit && static_cast<int64_t>(watched.size()) < w.MaxDirs) {
      Status st = n.Add(dir, followLink);
      if (st) {
        watched.insert(dir);
        return;
      }
      if (!st.error().Is(ErrWatchLimit)) return;
      limitHit = true;
      w.log("realtime: the system watch limit was reached (" + st.error().Text() +
            "); the remaining folders are polled every " + FormatDuration(w.PollInterval));
    }
    polled.insert(dir);
  }

  // Adds every folder of the tree and reports its files.
  void addTree(const std::string& dir) {
    Walk(dir, w.Skip, false, [&](const std::string& folder, const std::vector<std::string>& files) {
      add(folder, false);
      w.emit(files);
      return true;
    });
  }

  std::vector<std::string> polledList() const { return {polled.begin(), polled.end()}; }

  void armIfNeeded() {
    if (!armed && w.hasPending()) {
      batchAt = Steady::now() + kBatchWindow;
      armed = true;
    }
  }

  void pollFolders() {
    for (const std::string& dir : polledList()) {
      for (const DirEntry& e : ListDir(dir, w.isRoot(dir))) {
        if (!e.IsDir || w.skipped(e.Name)) continue;
        std::string child = JoinPath(dir, e.Name);
        if (watched.count(child) != 0 || polled.count(child) != 0) continue;
        addTree(child);
      }
    }
    Snapshot next = SnapshotDirs(polledList(), w.Roots);
    w.emit(Changed(prevPolled, next));
    prevPolled = std::move(next);
  }

  // Events were lost: files changed since shortly before the last delivery are reported.
  // Folders that appeared meanwhile are watched, and folders that are gone are forgotten,
  // so that later changes in them are not missed.
  void rescan() {
    const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              (reference - kRescanSlack).time_since_epoch())
                              .count();
    std::set<std::string> seen;
    for (const std::string& root : w.Roots) {
      Walk(root, w.Skip, true,
           [&](const std::string& folder, const std::vector<std::string>& files) {
             seen.insert(folder);
             add(folder, folder == root);
             for (const std::string& f : files) {
               struct stat st {};
               if (::stat(f.c_str(), &st) != 0) continue;
               int64_t mod =
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
               if (mod > since) w.emit(f);
             }
             return true;
           });
    }
    for (auto* dirs : {&watched, &polled}) {
      for (auto it = dirs->begin(); it != dirs->end();) {
        it = seen.count(*it) != 0 ? std::next(it) : dirs->erase(it);
      }
    }
  }

  void onEvent(const std::string& path, uint32_t ops) {
    if (ops & (OpRemove | OpRename)) {
      dropUnder(watched, path);
      dropUnder(polled, path);
    }
    if ((ops & (OpCreate | OpWrite | OpRename | OpChmod)) == 0) return;
    // A path already waiting for its batch costs no disk access.
    if ((ops & (OpWrite | OpChmod)) != 0 && w.isPending(path)) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;  // gone again, or the old name of a move
    if (S_ISDIR(st.st_mode)) {
      if ((ops & OpCreate) != 0 && (w.isRoot(path) || !w.skipped(BaseName(path)))) addTree(path);
      return;
    }
    w.emit(path);
  }

  // Handles what the notifier has; false when its streams closed.
  bool readNotifier() {
    for (NotifyItem& item : n.Read()) {
      switch (item.What) {
        case NotifyItem::Event:
          onEvent(item.Path, item.Ops);
          break;
        case NotifyItem::Overflow:
          rescan();
          break;
        case NotifyItem::Failure:
          break;
        case NotifyItem::Closed:
          return false;
      }
    }
    return true;
  }

  void loop() {
    auto nextPoll = Steady::now() + w.PollInterval;
    reference = Wall::now();
    while (!w.done_.load()) {
      auto now = Steady::now();
      if (armed && now >= batchAt) {
        reference = Wall::now();
        w.flush();
        armed = w.hasPending();
        if (armed) batchAt = Steady::now() + kBatchWindow;
      }
      if (now >= nextPoll) {
        nextPoll += w.PollInterval;
        if (nextPoll <= now) nextPoll = now + w.PollInterval;
        if (!polled.empty()) {
          pollFolders();
          armIfNeeded();
        }
      }
      auto deadline = armed ? std::min(nextPoll, batchAt) : nextPoll;
      struct pollfd fds[2] = {{w.doneFd_, POLLIN, 0}, {n.Fd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, timeoutMs(deadline));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        if (!readNotifier()) return;
        armIfNeeded();
      }
    }
  }
};

Watcher::~Watcher() { Stop(); }

void Watcher::Start() {
  std::lock_guard<std::mutex> lk(runMu_);
  if (started_) return;
  started_ = true;
  // A period of zero or less would poll without pause.
  if (PollInterval <= Duration::zero()) PollInterval = std::chrono::seconds(10);
  doneFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done_.load() && doneFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(doneFd_, &one, sizeof one);
  }
  worker_ = std::thread([this] { worker(); });
}

void Watcher::Stop() {
  done_.store(true);
  std::lock_guard<std::mutex> lk(runMu_);
  if (doneFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(doneFd_, &one, sizeof one);
  }
  // A handler that stops its own watcher cannot wait for itself; the worker ends after it.
  if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) return;
  if (worker_.joinable()) worker_.join();
  if (doneFd_ >= 0) ::close(doneFd_);
  doneFd_ = -1;
}

std::string Watcher::Backend(Duration wait) {
  std::unique_lock<std::mutex> lk(mu_);
  readyCv_.wait_for(lk, wait, [this] { return ready_; });
  return backend_.empty() ? kModeStarting : backend_;
}

void Watcher::worker() {
  try {
    Status st = runNotify();
    if (!st) {
      log("realtime: native watcher unavailable (" + st.error().Text() +
          "); falling back to polling");
      runPoll();
    }
  } catch (const std::exception& e) {
    log(std::string("realtime: watcher ended: ") + e.what());
  }
}

Status Watcher::runNotify() {
  auto made = NewNotifier ? NewNotifier() : NewInotify();
  if (!made) return Fail(made.error());
  std::unique_ptr<Notifier> n = std::move(*made);
  if (!n) return Fail("no notifier");
  notifyRun r(*this, *n);
  for (const std::string& root : Roots) {
    Walk(root, Skip, true, [&](const std::string& folder, const std::vector<std::string>&) {
      r.add(folder, folder == root);
      return true;
    });
  }
  // The first snapshot comes before the mode is announced, so that nothing changed after
  // a caller saw the mode can be taken for the state at start.
  r.prevPolled = SnapshotDirs(r.polledList(), Roots);
  if (r.polled.empty()) {
    setBackend(kModeNotify);
  } else {
    setBackend(r.watched.empty() ? kModePoll : kModeNotifyPoll);
  }
  std::string line = "realtime: watching " + std::to_string(r.watched.size()) +
                     " directories under " + std::to_string(Roots.size()) + " roots";
  if (!r.polled.empty()) line += ", polling " + std::to_string(r.polled.size());
  log(line);
  r.loop();
  n->Close();
  return {};
}

void Watcher::runPoll() {
  Snapshot prev = SnapshotTrees(Roots, Skip);
  setBackend(kModePoll);
  log("realtime: polling every " + FormatDuration(PollInterval));
  auto next = Steady::now() + PollInterval;
  while (!waitDone(next - Steady::now())) {
    next += PollInterval;
    if (next <= Steady::now()) next = Steady::now() + PollInterval;
    Snapshot snap = SnapshotTrees(Roots, Skip);
    emit(Changed(prev, snap));
    flush();
    prev = std::move(snap);
  }
}

bool Watcher::waitDone(Duration timeout) {
  if (done_.load()) return true;
  auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout);
  struct pollfd fd = {doneFd_, POLLIN, 0};
  while (!done_.load()) {
    int rc = ::poll(&fd, 1, timeoutMs(deadline));
    if (rc == 0) return done_.load();
    if (rc < 0 && errno != EINTR) return done_.load();
    if (rc > 0) break;
  }
  return true;
}

void Watcher::emit(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  pending_.insert(paths.begin(), paths.end());
}

void Watcher::emit(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  pending_.insert(path);
}

bool Watcher::isPending(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  return pending_.count(path) != 0;
}

bool Watcher::hasPending() {
  std::lock_guard<std::mutex> lk(mu_);
  return !pending_.empty();
}

void Watcher::setBackend(const std::string& word) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    backend_ = word;
    ready_ = true;
  }
  readyCv_.notify_all();
}

void Watcher::flush() {
  std::vector<std::string> batch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (pending_.empty()) return;
    batch.assign(pending_.begin(), pending_.end());
    pending_.clear();
  }
  try {
    if (OnEvents) OnEvents(batch);
  } catch (...) {
    log("realtime handler error");
  }
}

void Watcher::log(const std::string& line) {
  try {
    if (Log) Log(line);
  } catch (...) {
    // The log function's own failure is no reason to stop watching.
  }
}

bool Watcher::isRoot(const std::string& path) const {
  return std::find(Roots.begin(), Roots.end(), path) != Roots.end();
}

std::unique_ptr<Watcher> New(std::vector<std::string> roots, SkipFn skip, EventsFn onEvents,
                             LogFn log) {
  auto w = std::make_unique<Watcher>();
  w->Roots = std::move(roots);
  w->Skip = std::move(skip);
  w->OnEvents = std::move(onEvents);
  w->Log = log ? std::move(log) : LogFn([](const std::string&) {});
  return w;
}

}  // namespace qv::realtime
