/*
 * Repeats the app's install run for a guard when a State calls for it, at most once per object,
 * and turns a failure into a log line and a sentence for the user. Consider makes the quick tests
 * on the caller's thread; onceTask then runs the slow part, where run compares versions, calls
 * Adopt and hands an error to OnFail. The refresher also keeps marks in desktop.json, so its
 * decision outlasts the process.
 */
#include "desktop/adopt.h"

#include "desktop/appconfig.h"
#include "desktop/cli.h"
#include "desktop/errors.h"
#include "update/release.h"

namespace qv::desktop {

namespace {

// A text field of the guard's status; empty when missing or not a text.
std::string statusText(const State& s, const char* key) {
  if (!s.Status || !s.Status->is_object()) return "";
  auto it = s.Status->find(key);
  return it != s.Status->end() && it->is_string() ? it->get<std::string>() : "";
}

bool bundledUsable(std::string_view guard, std::string_view bundled) {
  return validVersion(guard) && validVersion(bundled) && !update::IsWithdrawn(bundled);
}

}  // namespace

Error GuardRefreshFailed(Error err, bool willRetry) {
  Error e("refresh guard", err);
  e.SetRecord(GuardRefreshError{std::move(err), willRetry});
  return e;
}

bool ShouldAdopt(std::string_view appVersion, const EnvLookup& env) {
  if (IsTestBuild(appVersion)) return false;
  const EnvLookup lookup = env ? env : ProcessEnv();
  return lookup("QUORVALITH_DESKTOP_NO_ADOPT").value_or("") != "1";
}

// Differs from NeedsGuardRefresh only for equal versions: 0.8.0 against 0.8.0 may be taken over
// but needs no refresh.
bool AdoptAllowed(std::string_view guard, std::string_view bundled) {
  return bundledUsable(guard, bundled) &&
         (update::IsWithdrawn(guard) || update::CompareVersions(guard, bundled) <= 0);
}

bool NeedsGuardRefresh(std::string_view guard, std::string_view bundled) {
  return bundledUsable(guard, bundled) &&
         (update::IsWithdrawn(guard) || update::CompareVersions(bundled, guard) > 0);
}

std::string GuardRefreshText(const Error& e) {
  // Tested before the refresh record, because a refresh failure wraps its cause and a temporary
  // location must stay silent there too.
  if (As<ErrTemporaryLocation>(e) != nullptr) return "";
  const auto* failed = As<GuardRefreshError>(e);
  if (failed == nullptr) return FriendlyError(e);
  if (failed->WillRetry) {
    return "QuorValith couldn't update its background guard. It will try again next time.";
  }
  return "QuorValith couldn't update its background guard. Please reinstall the app.";
}

bool onceTask::Start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (tried_.exchange(true)) return false;
  // Set before the thread exists, so the other worker's Busy test sees the run as soon as Start
  // returns.
  running_ = true;
  thread_ = std::thread([this, fn = std::move(fn)] {
    fn();
    running_ = false;
  });
  return true;
}

void onceTask::Wait() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  // Joined after the lock is released, so a Start during the run gets its false at once.
  if (t.joinable()) t.join();
}

bool Adopter::Consider(const Context& ctx, const State& s) {
  if (!s.Connected || task_.Tried()) return false;
  const std::string guard = statusText(s, "guard_version");
  if (guard.empty() || statusText(s, "managed_by") == "app") return false;
  if (!ShouldAdopt(Version, Env)) return false;
  // The refresher's run decides nothing for good: a later State looks again.
  if (Busy && Busy()) return false;
  // The run outlives this call, so ctx and guard are copied. Using this is sound because task_ is
  // the last member: it is destroyed first and joins the thread while the functions above it still
  // exist.
  return task_.Start([this, ctx, guard] {
    if (auto st = run(ctx, guard); !st && OnFail) OnFail(st.error());
  });
}

Status Adopter::run(const Context& ctx, const std::string& guardVersion) const {
  if (Bundled) {
    auto bundled = Bundled(ctx);
    if (!bundled) return Fail(bundled.error());
    if (!AdoptAllowed(guardVersion, *bundled)) {
      return Fail(Error(ErrGuardNewer, fmt::format("{} (guard {}, bundled {})", ErrGuardNewer.text,
                                                   guardVersion, *bundled)));
    }
  }
  return Adopt(ctx);
}

bool GuardRefresher::Consider(const Context& ctx, const State& s) {
  if (!s.Connected || task_.Tried()) return false;
  const std::string guard = statusText(s, "guard_version");
  if (guard.empty() || !ShouldAdopt(Version, Env)) return false;
  if (Busy && Busy()) return false;
  return task_.Start([this, ctx, guard] {
    if (auto st = run(ctx, guard); !st && OnFail) OnFail(st.error());
  });
}

Status GuardRefresher::run(const Context& ctx, const std::string& guardVersion) const {
  auto cfg = ReadAppConfig(ConfigPath);
  if (!cfg) return Fail(cfg.error());
  if (cfg->RefreshedFor == Version) return {};
  // Nothing is recorded before the console program answers, so the next start tries again.
  auto bundled = Bundled(ctx);
  if (!bundled) return Fail(bundled.error());
  // Marked as handled before the install, so an app that dies halfway does not repeat it at each
  // start. The mark is also set when no refresh turns out to be needed.
  if (auto st = updateAppConfig(ConfigPath, [this](AppConfig& c) { c.RefreshedFor = Version; });
      !st) {
    return st;
  }
  if (!NeedsGuardRefresh(guardVersion, *bundled)) return {};
  auto installed = Adopt(ctx);
  if (installed) return {};
  // For version 0.9.0, the first failure finds no retry mark, clears RefreshedFor and sets
  // RefreshRetryFor to 0.9.0. A failure at the next start finds that mark, leaves RefreshedFor set
  // and ends the attempts.
  const bool willRetry = cfg->RefreshRetryFor != Version;
  if (willRetry) {
    auto st = updateAppConfig(ConfigPath, [this](AppConfig& c) {
      if (c.RefreshedFor == Version) c.RefreshedFor.clear();
      c.RefreshRetryFor = Version;
    });
    if (!st) {
      // The retry could not be recorded, so RefreshedFor still names this version and the next
      // start would skip it; hence false.
      return Fail(GuardRefreshFailed(
          Error(fmt::format("{}\n{}", installed.error().Text(), st.error().Text())), false));
    }
  }
  return Fail(GuardRefreshFailed(installed.error(), willRetry));
}

FailFn AdoptFailHandler(std::function<void(const std::string&)> log,
                        std::function<void(const std::string&)> setLastError) {
  // Called on the worker's thread while Running() is still true, so log and setLastError must cope
  // with that thread.
  return [log = std::move(log), setLastError = std::move(setLastError)](const Error& e) {
    if (log) log(fmt::format("take over guard: {}", e.Text()));
    if (!e.Is(ErrGuardNewer) && setLastError) setLastError(std::string(kAdoptFailedText));
  };
}

FailFn RefreshFailHandler(std::function<void(const std::string&)> log,
                          std::function<void(const std::string&)> setLastError) {
  return [log = std::move(log), setLastError = std::move(setLastError)](const Error& e) {
    if (log) log(fmt::format("refresh guard after app update: {}", e.Text()));
    const std::string text = GuardRefreshText(e);
    if (!text.empty() && setLastError) setLastError(text);
  };
}

}  // namespace qv::desktop
