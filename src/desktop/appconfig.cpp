/*
 * Reads and writes the app's desktop.json and answers a few small questions about the installed
 * guard, the tray and the app's identifier. Changes go through updateAppConfig or FirstRun, which
 * hold one lock from the read to the write so that no update in this process is lost.
 * ReadAppConfig and WriteAppConfig take no lock themselves, since both are called with it held.
 */
#include "desktop/appconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "localapi/transport.h"
#include "platform/platform.h"
#include "service/service.h"

namespace qv::desktop {
namespace {

// Every change of desktop.json in this process goes through this lock.
std::mutex appConfigMu;

constexpr int64_t kMaxAppConfig = 1 << 20;

Result<std::string> optionalString(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(JsonKindError(key, "string", *it));
  return it->get<std::string>();
}

}  // namespace

// Builds the object anew, so keys this record does not know vanish at the next write. A cleared
// text is left out and reads back as empty.
Json ToJson(const AppConfig& c) {
  Json j{{"first_run_done", c.FirstRunDone}};
  if (!c.LastVersion.empty()) j["last_version"] = c.LastVersion;
  if (!c.RefreshedFor.empty()) j["refreshed_for"] = c.RefreshedFor;
  if (!c.RefreshRetryFor.empty()) j["refresh_retry_for"] = c.RefreshRetryFor;
  return j;
}

Result<AppConfig> AppConfigFromJson(const Json& j) {
  AppConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) {
    return Fail(Errorf("json: cannot read {} into a record of type AppConfig", JsonKindName(j)));
  }
  if (auto it = j.find("first_run_done"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(JsonKindError("first_run_done", "bool", *it));
    c.FirstRunDone = it->get<bool>();
  }
  // The two arrays are paired by position; a new text field needs an entry in both and a higher
  // loop bound.
  std::string* texts[] = {&c.LastVersion, &c.RefreshedFor, &c.RefreshRetryFor};
  const char* keys[] = {"last_version", "refreshed_for", "refresh_retry_for"};
  for (int i = 0; i < 3; ++i) {
    auto v = optionalString(j, keys[i]);
    if (!v) return Fail(v.error());
    *texts[i] = std::move(*v);
  }
  return c;
}

Result<std::string> AppConfigPath(const EnvLookup& env) {
  auto dir = UserConfigDir(env);
  if (!dir) return Fail(dir.error());
  return JoinPath(JoinPath(*dir, "QuorValith"), "desktop.json");
}

Result<AppConfig> ReadAppConfig(const std::string& path) {
  auto data = helpers::ReadWhole(path, kMaxAppConfig);
  if (!data) {
    // Only a missing file counts as defaults. Other errors are passed on, so updateAppConfig never
    // replaces a file it could not read.
    if (data.error().Is(ErrNotFound)) return AppConfig{};
    return Fail(data.error());
  }
  auto j = ParseJson(*data);
  if (!j) return Fail(Wrap(path, j.error()));
  auto c = AppConfigFromJson(*j);
  if (!c) return Fail(Wrap(path, c.error()));
  return c;
}

qv::Status WriteAppConfig(const std::string& path, const AppConfig& c) {
  return atomicfile::WriteMode(path, DumpJson(ToJson(c), JsonStyle{.indent = 2}) + "\n", 0600);
}

qv::Status updateAppConfig(const std::string& path, const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(appConfigMu);
  auto c = ReadAppConfig(path);
  if (!c) return Fail(c.error());
  // Runs under a lock that is not recursive, so change must not call updateAppConfig,
  // NoteAppVersion or FirstRun.
  change(*c);
  return WriteAppConfig(path, *c);
}

qv::Status NoteAppVersion(const std::string& path, const std::string& version) {
  // Saves a write when the version is unchanged. A read error falls through to updateAppConfig,
  // which reads again and reports it.
  if (auto c = ReadAppConfig(path); c && c->LastVersion == version) return {};
  return updateAppConfig(path, [&version](AppConfig& c) { c.LastVersion = version; });
}

FirstRunOutcome FirstRun(const std::string& path, const std::function<qv::Status()>& action) {
  std::lock_guard lock(appConfigMu);
  auto c = ReadAppConfig(path);
  if (!c) return {false, Fail(c.error())};
  if (c->FirstRunDone) return {false, {}};
  // The action runs with the lock held, so it must not change the settings through this file's
  // functions.
  if (auto ok = action(); !ok) return {true, ok};
  c->FirstRunDone = true;
  // If this write fails, the first run stays unrecorded and the next start repeats the action,
  // which must therefore bear repeating.
  return {true, WriteAppConfig(path, *c)};
}

qv::Status RemoveAppLeftovers(const std::string& path, const std::function<qv::Status()>& turnOff) {
  std::vector<std::string> failures;
  if (auto ok = turnOff(); !ok) failures.push_back(ok.error().Text());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    failures.push_back(SysError("remove " + path, errno).Text());
  }
  if (failures.empty()) return {};
  return Fail(Join(failures, "\n"));
}

bool GuardProbe::Installed() const {
  if (!SocketPath.empty()) {
    struct stat st {};
    if (::stat(SocketPath.c_str(), &st) == 0) return true;
  }
  if (ServiceStatus) {
    const std::string status = ServiceStatus();
    // The view looks into status, which has to stay alive until the comparison. For example,
    // "unknown\n" trims to "unknown" and means not installed, while "stopped" would count as
    // installed.
    std::string_view s = TrimAsciiSpace(status);
    return !(s.empty() || s == "not installed" || s == "unknown");
  }
  return false;
}

GuardProbe NewGuardProbe(const std::string& dataDir) {
  return GuardProbe{localapi::Endpoint(dataDir),
                    [dataDir] { return service::New(platform::New(), dataDir).Status(); }};
}

bool TrayFailed(const Error& e) {
  const std::string text = e.Text();
  if (!text.starts_with("systray error:")) return false;
  // The prefix alone is not enough: "systray error: failed to register: x" counts, "systray error:
  // x" does not.
  for (const char* part :
       {"failed to register:", "failed to connect to DBus", "failed to export status notifier"}) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

bool IsTestBuild(std::string_view version) { return version.empty() || version == "dev"; }

// The suffix gives a test build its own identity beside a release: "dev" yields
// com.quorvalith.desktop.dev.
std::string AppID(std::string_view version) {
  std::string id = "com.quorvalith.desktop";
  if (IsTestBuild(version)) id += ".dev";
  return id;
}

}  // namespace qv::desktop
