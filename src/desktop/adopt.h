#pragma once

// Bringing a running guard under the app's care by repeating the install run: the Adopter
// takes over a guard the app does not manage yet (once per app run, only when the app's
// console program is not older than the guard); the GuardRefresher reinstalls the guard
// after the app itself was updated (once per app version, with one more try at the next
// start when the install fails). Both decide on each State and work on a thread of their
// own, never while the other runs.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "desktop/env.h"
#include "desktop/state.h"

namespace qv::desktop {

inline constexpr Sentinel ErrGuardNewer{"the running guard is newer than the bundled program"};

// The record of a failed refresh: its cause and whether the next app start tries again.
struct GuardRefreshError {
  Error Err;
  bool WillRetry = false;
};
// "refresh guard: " followed by err's text; the error wraps err and carries the record.
Error GuardRefreshFailed(Error err, bool willRetry);

// False for a test build (version empty or "dev") and when QUORVALITH_DESKTOP_NO_ADOPT is
// exactly "1".
bool ShouldAdopt(std::string_view appVersion, const EnvLookup& env);

// Both versions valid, the bundled one not withdrawn, and the guard's withdrawn or not
// newer than the bundled one.
bool AdoptAllowed(std::string_view guard, std::string_view bundled);
// Both versions valid, the bundled one not withdrawn, and the guard's withdrawn or older
// than the bundled one.
bool NeedsGuardRefresh(std::string_view guard, std::string_view bundled);

// The sentence for a failed refresh: nothing for a temporary place; the will-try-again or
// reinstall sentence for a refresh failure; FriendlyError for anything else.
std::string GuardRefreshText(const Error& e);

using AdoptFn = std::function<Status(const Context&)>;
using BundledFn = std::function<Result<std::string>(const Context&)>;
using FailFn = std::function<void(const Error&)>;
using BusyFn = std::function<bool()>;

// One run on a thread of its own, started at most once and waited for when the object goes.
class onceTask {
 public:
  onceTask() = default;
  onceTask(const onceTask&) = delete;
  onceTask& operator=(const onceTask&) = delete;
  ~onceTask() { Wait(); }

  bool Tried() const { return tried_.load(); }
  bool Running() const { return running_.load(); }
  // Starts fn unless a run was started before; true when it started it.
  bool Start(std::function<void()> fn);
  // Waits until a started run has ended.
  void Wait();

 private:
  std::mutex mu_;
  std::atomic<bool> tried_{false};
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class Adopter {
 public:
  std::string Version;  // the app's
  EnvLookup Env;        // none: the process environment
  AdoptFn Adopt;        // required
  BundledFn Bundled;    // none: the version test is skipped
  FailFn OnFail;
  BusyFn Busy;  // true while the refresher runs

  // Starts the take-over for a connected guard not managed by the app, once per app run;
  // true when it started it. A take-over under way is waited for when the object goes.
  bool Consider(const Context& ctx, const State& s);
  bool Running() const { return task_.Running(); }
  // Waits until a started task has ended.
  void Wait() { task_.Wait(); }

 private:
  Status run(const Context& ctx, const std::string& guardVersion) const;

  onceTask task_;
};

class GuardRefresher {
 public:
  std::string Version;     // the app's
  std::string ConfigPath;  // "desktop.json"
  EnvLookup Env;           // none: the process environment
  BundledFn Bundled;       // required
  AdoptFn Adopt;           // required
  BusyFn Busy;             // true while the take-over runs
  FailFn OnFail;

  // Starts the refresh for a connected guard, once per app run (managed or not); true
  // when it started it.
  bool Consider(const Context& ctx, const State& s);
  bool Running() const { return task_.Running(); }
  void Wait() { task_.Wait(); }

 private:
  Status run(const Context& ctx, const std::string& guardVersion) const;

  onceTask task_;
};

// The failure handlers the app gives the two workers: log a line ("take over guard: <e>",
// "refresh guard after app update: <e>") and set the State's last error, except for a
// guard newer than the bundled program (take-over) or an empty GuardRefreshText (refresh).
FailFn AdoptFailHandler(std::function<void(const std::string&)> log,
                        std::function<void(const std::string&)> setLastError);
FailFn RefreshFailHandler(std::function<void(const std::string&)> log,
                          std::function<void(const std::string&)> setLastError);

inline constexpr std::string_view kAdoptFailedText =
    "QuorValith couldn't take over updates. It will try again next time.";

}  // namespace qv::desktop
