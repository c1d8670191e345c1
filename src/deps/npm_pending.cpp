// The npm-family readers while they are being written.

#include "deps/readers.h"

namespace qv::deps {

namespace {
// Each reader below returns this same result: the given path, the ecosystem "npm", an empty
// package list and kNotSupported in Err. The readers that are also handed the file's text leave
// that parameter unnamed and ignore it, so the content, even when empty or malformed, cannot
// change the outcome.
Lockfile pendingNpm(const std::string& path) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = "npm";
  lf.Err = Error(std::string(kNotSupported));
  return lf;
}
}  // namespace

Lockfile parseNPMLockFile(const std::string& path) { return pendingNpm(path); }
Lockfile parseNPMLock(const std::string& path, std::string_view) { return pendingNpm(path); }
Lockfile parseYarnLockFile(const std::string& path) { return pendingNpm(path); }
Lockfile parseYarnLock(const std::string& path, std::string_view) { return pendingNpm(path); }
Lockfile parsePnpmLockFile(const std::string& path) { return pendingNpm(path); }
Lockfile parsePnpmLockData(const std::string& path, std::string_view) { return pendingNpm(path); }
Lockfile parseBunLockFile(const std::string& path) { return pendingNpm(path); }
Lockfile parseBunLock(const std::string& path, std::string_view) { return pendingNpm(path); }

}  // namespace qv::deps
