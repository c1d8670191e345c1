/*
 * Takes an update from the release feed to a new running process. Check stores what the feed
 * offers, Install downloads that release over Target, and Restart stores a request before calling
 * Quit; the process's entry then collects the request with TakeRestart and passes it to
 * ExecRestart. The pending release and the restart request are guarded by the mutex, but the
 * public fields are read without it, so they must be set before threads share the object.
 */
#include "desktop/appupdate.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/fd.h"
#include "desktop/appconfig.h"
#include "desktop/location.h"
#include "platform/platform.h"

namespace qv::desktop {

namespace {

Status execv(const std::string& path, const std::vector<std::string>& argv) {
  // The system call wants writable, null-terminated pointers. Those in args point into store,
  // which must not change before the call.
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (std::string& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv(path.c_str(), args.data());
  return Fail(SysError("exec " + path, errno));
}

}  // namespace

std::string selfUpdateTarget(std::string_view os, const std::string& exe, const EnvLookup& env) {
  if (exe.empty()) return "";
  const EnvLookup lookup = env ? env : ProcessEnv();
  if (os == "windows") return exe;
  if (os == "darwin") {
    const std::string p = StableAppPath(exe, lookup, os).Path;
    return p.ends_with(".app") ? p : "";
  }
  if (os == "linux") {
    // Only when the stable path is the AppImage the executable was mounted from.
    const std::string p = StableAppPath(exe, lookup, os).Path;
    const std::string appImage = lookup("APPIMAGE").value_or("");
    std::error_code ec;
    // An executable inside the mounted image resolves to a path other than p, so the image is the
    // target. When the executable is the image file itself the two are equal and there is no
    // target; a path that cannot be resolved gives none either.
    const auto resolved = std::filesystem::canonical(exe, ec);
    const bool inside = !ec && resolved.string() != p;
    return !appImage.empty() && p == appImage && inside ? p : "";
  }
  return "";
}

std::string SelfUpdateTarget(const std::string& exe) {
  return selfUpdateTarget(platform::New().OS, exe, ProcessEnv());
}

std::string updateTarget() {
  const std::string exe = platform::Exe();
  return exe.empty() ? "" : SelfUpdateTarget(exe);
}

bool updatesOn(std::string_view version) { return !IsTestBuild(version); }

Result<std::optional<DesktopRelease>> AppUpdater::Check(const Context& ctx) {
  auto found = Releases.Latest(ctx, Current, OS, Arch);
  // A failed check keeps the earlier pending release, whereas a successful check that finds
  // nothing clears it. The lock is taken only after the network request, so Pending does not wait
  // for it.
  if (!found) return found;
  std::lock_guard lock(mu_);
  pending_ = *found;
  return found;
}

std::optional<DesktopRelease> AppUpdater::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

Status AppUpdater::Install(const Context& ctx, const ProgressFn& progress) {
  // Works on a copy, so the lock is free during the download and a Check meanwhile cannot swap the
  // release being installed.
  const std::optional<DesktopRelease> rel = Pending();
  if (!rel) return Fail(ErrNoPendingRelease);
  if (Target.empty()) return Fail("this app cannot replace itself");
  return atomicfile::WriteWith(Target, 0755, [&](int fd, const std::string&) {
    return Releases.DownloadVerified(
        ctx, *rel, [fd](std::string_view p) { return WriteAll(fd, p); }, progress);
  });
}

Status AppUpdater::Restart() {
  if (Target.empty() || ::access(Target.c_str(), X_OK) != 0) {
    return Fail(Errorf("{} cannot be run", Target.empty() ? "the app" : Target));
  }
  RestartRequest r;
  r.Path = Target;
  r.Argv.push_back(Target);
  r.Argv.insert(r.Argv.end(), Args.begin(), Args.end());
  {
    // The request must be stored before Quit, and the lock released, because a Quit that reached
    // TakeRestart on this thread would deadlock.
    std::lock_guard lock(mu_);
    restart_ = std::move(r);
  }
  if (Quit) Quit();
  return {};
}

std::optional<RestartRequest> AppUpdater::TakeRestart() {
  std::lock_guard lock(mu_);
  std::optional<RestartRequest> r = std::move(restart_);
  // A moved-from optional still holds a value; without the reset a second call would return an
  // emptied request.
  restart_.reset();
  return r;
}

std::unique_ptr<AppUpdater> NewAppUpdater(std::string_view version, std::vector<std::string> args,
                                          std::function<void()> quit) {
  if (!updatesOn(version)) return nullptr;
  auto u = std::make_unique<AppUpdater>();
  const platform::Info info = platform::New();
  u->Current = std::string(version);
  u->OS = info.OS;
  u->Arch = info.Arch;
  u->Target = updateTarget();
  u->Args = std::move(args);
  u->Quit = std::move(quit);
  return u;
}

Status ExecRestart(const RestartRequest& r, const ExecFn& exec) {
  return exec ? exec(r.Path, r.Argv) : execv(r.Path, r.Argv);
}

}  // namespace qv::desktop
