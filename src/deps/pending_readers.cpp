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

}  // namespace qv::deps
