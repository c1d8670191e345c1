/*
 * Turns the path of an executable into one that outlives the current run, plus a message for the
 * user when that place is temporary. StableAppPath picks a rule by system name, and each rule
 * starts from the path with links resolved. CurrentLocation supplies this system's name and hands
 * the resulting flag to LocationFor; RunningLocation feeds it the program's own path.
 */
#include "desktop/location.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "platform/platform.h"

namespace qv::desktop {
namespace {

// exe with links resolved; unchanged when that fails.
std::string resolve(const std::string& exe) {
  // The error_code form reports a missing file through ec instead of throwing.
  std::error_code ec;
  auto p = std::filesystem::canonical(exe, ec);
  return ec ? exe : p.string();
}

// The slash put after root keeps "/x/tm" from matching "/x/tmp/a"; root itself does not count as
// under root.
bool under(std::string path, std::string root) {
  std::replace(path.begin(), path.end(), '\\', '/');
  std::replace(root.begin(), root.end(), '\\', '/');
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  // An empty root would otherwise become "/" and match every absolute path.
  if (root.empty()) return false;
  return path.starts_with(root + "/");
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

StablePath linuxPath(const std::string& exe, const EnvLookup& env) {
  const std::string appImage = env("APPIMAGE").value_or("");
  const std::string appDir = env("APPDIR").value_or("");
  const std::string resolved = resolve(exe);
  // Child processes inherit both variables, so they count only when exe itself lies inside
  // $APPDIR.
  if (!appImage.empty() && !appDir.empty() && under(resolved, CleanPath(appDir)) &&
      regularFile(appImage)) {
    std::string tmp = env("TMPDIR").value_or("");
    if (tmp.empty()) tmp = "/tmp";
    return {appImage, under(appImage, tmp) || under(appImage, "/tmp")};
  }
  return {resolved, false};
}

StablePath macPath(const std::string& exe) {
  std::string p = resolve(exe);
  const std::string macos = DirName(p);
  const std::string contents = DirName(macos);
  const std::string bundle = DirName(contents);
  // All three names must fit: "/x/Contents/MacOS/q" has no ".app" above Contents and stays as it
  // is.
  if (BaseName(macos) == "MacOS" && BaseName(contents) == "Contents" && bundle.ends_with(".app")) {
    p = bundle;
  }
  return {p, p.find("/AppTranslocation/") != std::string::npos || p.starts_with("/Volumes/")};
}

}  // namespace

Json ToJson(const AppLocation& l) {
  return Json{{"temporary", l.Temporary}, {"message", l.Message}};
}

StablePath StableAppPath(const std::string& exe, const EnvLookup& env, std::string_view os) {
  if (os == "linux") return linuxPath(exe, env);
  if (os == "darwin") return macPath(exe);
  return {resolve(exe), false};
}

AppLocation LocationFor(bool temporary) {
  if (!temporary) return {};
  return {true, std::string(kTemporaryLocationMessage)};
}

CurrentPlace CurrentLocation(const std::string& exe, const EnvLookup& env) {
  StablePath s = StableAppPath(exe, env, platform::New().OS);
  return {s.Path, LocationFor(s.Temporary)};
}

AppLocation RunningLocation() {
  const std::string exe = platform::Exe();
  if (exe.empty()) return {};
  return CurrentLocation(exe).Location;
}

}  // namespace qv::desktop
