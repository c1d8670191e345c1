// Readers that are not wired yet: each says so instead of returning an empty list.

#include "deps/readers.h"

namespace qv::deps {

namespace {

Lockfile pending(const std::string& path, const char* ecosystem) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = ecosystem;
  lf.Err = Error(std::string(kNotSupported));
  return lf;
}

}  // namespace

Lockfile parseGoModFile(const std::string& path) { return pending(path, "Go"); }
Lockfile parseGoSumFile(const std::string& path) { return pending(path, "Go"); }
Lockfile parseRequirementsFile(const std::string& path) { return pending(path, "PyPI"); }
Lockfile parseRequirements(const std::string& path, std::string_view) {
  return pending(path, "PyPI");
}
std::vector<std::string> pipConfigPaths() { return {}; }

}  // namespace qv::deps
