#pragma once

// package-lock.json and npm-shrinkwrap.json: both the flat "packages" map and the
// nested "dependencies" tree of the first lockfile version.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deps/deps.h"
#include "deps/jsondecode.h"

namespace qv::deps {

// No install path can be longer than a path the system can open; a lockfile that names
// one is not read, since building and resolving such paths grows with their square.
inline constexpr std::size_t kMaxInstallPath = 4096;
inline constexpr std::string_view kPathTooLong = "install path longer than 4096 bytes";

// One installed copy of a package, keyed by its install path. The texts are views of the
// decoded document, which outlives the nodes.
struct npmNode {
  std::string_view name;  // for an alias, the package behind it
  std::string_view version;
  std::string_view resolved;
  std::string_view slot;  // folder name under node_modules/
  bool dev = false;
  std::vector<std::string_view> requiredNames;  // sorted
};

using npmNodes = std::map<std::string, npmNode>;
using npmNames = std::set<std::string, std::less<>>;

npmNames npmFromPackages(JsonObject packages, npmNodes& nodes, JsonFields& f);
npmNames npmFromTree(JsonObject deps, npmNodes& nodes, JsonFields& f);
std::string npmResolve(const npmNodes& nodes, const std::string& path, const std::string& name);
std::vector<Package> npmFlatten(const npmNodes& nodes, const npmNames& declared);
// The package and version behind an alias version ("npm:@s/t@1.2.3"), as views of it.
bool npmAlias(std::string_view version, std::string_view& name, std::string_view& target);

}  // namespace qv::deps
