#pragma once

// The guard's real-time file watcher: reports, about half a second after it happens, which
// files below the scan roots were created or changed. It knows nothing of scanning: it is
// given roots, a folder-name filter, a batch handler and a log function.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "realtime/notifier.h"
#include "realtime/walk.h"

namespace qv::realtime {

using Duration = std::chrono::nanoseconds;
using EventsFn = std::function<void(const std::vector<std::string>& paths)>;
using LogFn = std::function<void(const std::string& line)>;

// Mode words.
inline constexpr const char* kModeNotify = "fsnotify";
inline constexpr const char* kModeNotifyPoll = "fsnotify+poll";
inline constexpr const char* kModePoll = "poll";
inline constexpr const char* kModeStarting = "starting";

// Paths gathered after the first of a batch join it; the batch leaves this long after that
// first path.
inline constexpr std::chrono::milliseconds kBatchWindow{500};

class Watcher {
 public:
  std::vector<std::string> Roots;
  SkipFn Skip;
  EventsFn OnEvents;
  LogFn Log;
  // Period of all polling; zero or less is taken as 10 seconds.
  Duration PollInterval = std::chrono::seconds(10);
  // Most folders that get a native watch; the rest are polled.
  int MaxDirs = 50000;
  // Creates the native notifier; the kernel's unless replaced before Start.
  NotifierFactory NewNotifier = NewInotify;

  Watcher() = default;
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the worker and returns at once. A watcher is started once.
  void Start();
  // The mode word once settled, waiting at most `wait` for it; "starting" until then.
  std::string Backend(Duration wait);
  // Ends the worker and waits for it; afterwards no handler or log call runs or begins,
  // and every descriptor the watcher opened is closed. A second Stop returns at once.
  void Stop();

 private:
  struct notifyRun;

  void worker();
  Status runNotify();
  void runPoll();
  void emit(const std::vector<std::string>& paths);
  void emit(const std::string& path);
  bool isPending(const std::string& path);
  bool hasPending();
  void setBackend(const std::string& word);
  void flush();
  void log(const std::string& line);
  bool isRoot(const std::string& path) const;
  bool skipped(const std::string& name) const { return Skip && Skip(name); }
  // Waits until `done` or the timeout; true when done.
  bool waitDone(Duration timeout);

  std::mutex mu_;  // guards backend_ and pending_
  std::condition_variable readyCv_;
  std::string backend_;
  bool ready_ = false;
  std::unordered_set<std::string> pending_;

  std::atomic<bool> done_{false};
  int doneFd_ = -1;   // an eventfd made readable by Stop
  std::mutex runMu_;  // guards started_, worker_ and doneFd_ between Start and Stop
  bool started_ = false;
  std::thread worker_;
};

// A watcher of the roots with a poll interval of 10 seconds and at most 50000 natively
// watched folders; an absent log does nothing. Starts nothing.
std::unique_ptr<Watcher> New(std::vector<std::string> roots, SkipFn skip, EventsFn onEvents,
                             LogFn log);

}  // namespace qv::realtime
