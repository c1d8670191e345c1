#pragma once

// Lockfile readers: every locked package of a project with where it comes from.
// A reader answers "unknown" whenever it cannot be sure, so that only packages known
// to come from a public registry are ever looked up outside the machine.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"

namespace qv::deps {

// Where a locked package is fetched from.
enum class Source : int { Unknown = 0, Public = 1, Private = 2 };

// "public", "private", or "unknown" for every other value.
std::string_view MarshalText(Source s);
// "public" and "private" exactly; anything else, the empty text included, is unknown.
Source UnmarshalText(std::string_view text);

struct Package {
  std::string Ecosystem;  // "npm", "Packagist", "PyPI" or "Go"
  std::string Name;
  std::string Version;
  deps::Source Source = deps::Source::Unknown;
  bool Dev = false;
  bool Direct = false;
  std::string Via;       // npm lockfiles: a direct dependency through which it is installed
  std::string Registry;  // lower-case host of a private registry

  bool operator==(const Package&) const = default;
};

// JSON form: ecosystem, name, version, source, then dev, direct, via, registry only
// when set.
Json ToJson(const Package& p);
Result<Package> PackageFromJson(const Json& j);

// The outcome of reading one lockfile: exactly one of Err, Skipped or Packages.
struct Lockfile {
  std::string Path;
  std::string Ecosystem;
  std::vector<Package> Packages;
  std::optional<Error> Err;
  std::string Skipped;
};

// Base name to ecosystem of every lockfile name (requirements*.txt aside).
const std::map<std::string, std::string, std::less<>>& LockfileNames();

bool IsLockfileName(std::string_view base);

// Reads one lockfile; nullopt (nothing read) when the base name is no lockfile name.
std::optional<Lockfile> ParseFile(const std::string& path);

// Every lockfile directly inside the folder, in byte order of the file names.
std::vector<Lockfile> ParseDir(const std::string& dir);

// A root folder that could not be listed, and the system's words for why.
struct UnreadFolder {
  std::string Path;
  std::string Reason;
};

// Folders under the roots that directly hold a lockfile, each once, sorted. Roots that are
// folders but cannot be listed go to unread, when given, in the order of the roots.
std::vector<std::string> Find(const std::vector<std::string>& roots,
                              const std::vector<std::string>& exclude, bool all,
                              std::vector<UnreadFolder>* unread = nullptr);

// ---- Process facts -------------------------------------------------------------
// The readers see the process only through these values, which the program sets once
// at start-up; tests replace them with ScopedFacts.
struct ProcessFacts {
  // The environment as NAME=value texts, in the process's order.
  std::function<std::vector<std::string>()> Environ;
  // The user's home folder.
  std::function<Result<std::string>()> HomeDir;
  // Path of the program "node" found on the search path.
  std::function<Result<std::string>()> LookNode;
  // pip's global configuration files, in the order pip reads them.
  std::function<std::vector<std::string>()> PipGlobalConfigFiles;
};

// The real process: environ, $HOME (or the password database), a PATH search for
// node, and pipConfigPaths().
ProcessFacts RealProcessFacts();
const ProcessFacts& Facts();
void SetFacts(ProcessFacts facts);

// Replaces the process facts for its lifetime (tests). Members left empty fall back
// to harmless values: no environment, no home, no node, no pip files.
class ScopedFacts {
 public:
  explicit ScopedFacts(ProcessFacts facts);
  ~ScopedFacts();
  ScopedFacts(const ScopedFacts&) = delete;
  ScopedFacts& operator=(const ScopedFacts&) = delete;

 private:
  ProcessFacts saved_;
};

// ---- Shared by the readers (module-internal) -----------------------------------

inline constexpr std::size_t kLockfileLimit = 50u << 20;  // 52,428,800 bytes
inline constexpr std::size_t kSettingsLimit = 1u << 20;   // 1,048,576 bytes

inline constexpr std::string_view kCannotRead = "cannot read file";
inline constexpr std::string_view kNotSupported = "not supported yet";

// Bounded read: follows links, regular files only; nullopt when missing, unreadable,
// not a regular file or larger than limit. An empty file gives "".
std::optional<std::string> readLimited(const std::string& path, std::size_t limit);

// The outcome of a lockfile that could not be read: Err "cannot read file", no packages.
Lockfile cannotReadLockfile(const std::string& path, std::string_view ecosystem);

// The ecosystem of a lockfile base name, "PyPI" for requirements*.txt, else "".
std::string ecosystemOf(std::string_view base);

// Merges packages with equal (Name, Version), keeping the first position.
std::vector<Package> dedupePackages(std::vector<Package> pkgs);
// Sorts by Name, then Version, as bytes.
void sortPackages(std::vector<Package>& pkgs);

template <typename Map>
std::vector<std::string> sortedKeys(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.emplace_back(kv.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A URL split the way the readers need it. Host is lower-case, without port and
// without the brackets of an IPv6 address.
struct URLParts {
  std::string Scheme;  // lower-case
  std::string Host;
  std::string Port;
  std::string Path;
  bool HasAuthority = false;  // "//" followed the scheme
};
// nullopt when the text is no valid URL (bad scheme, control characters, bad host or
// port).
std::optional<URLParts> parseURL(std::string_view text);

// Host of an http or https address (trimmed, lower-case, no port), else "".
std::string urlHost(std::string_view text);

// "name@version" split at the last "@"; fails with no "@", "@" first or last.
bool splitNameVersion(std::string_view text, std::string& name, std::string& version);

// Trims white space and removes one pair of enclosing matching quotes.
std::string unquote(std::string_view text);

// The value part of "key: value": quoted text up to its closing quote, else cut at " #".
std::string yamlValue(std::string_view text);

// The text without an unterminated last line.
std::string_view dropPartialLine(std::string_view text);

// The value of an environment variable from Facts().Environ, name compared ignoring
// letter case; "" when absent.
std::string getenv(std::string_view name);

// Small text helpers.
std::vector<std::string_view> splitLines(std::string_view text);  // at "\n", "\r" dropped

}  // namespace qv::deps
