/*
 * Works out which registry npm packages come from and when a package may be called public.
 * Settings are gathered from the global, user and project npmrc files and then the environment, as
 * one list in which later entries win. From that list come the registry per scope and whether a
 * login for the public registry exists. Separate functions classify a host or a resolved address,
 * and the rules applied afterwards only ever turn Public into Unknown.
 */
#include "deps/npmrc.h"

#include <climits>
#include <cstdlib>

#include "base/trail.h"
#include "deps/fsutil.h"

namespace qv::deps {

bool isPublicNpmHost(std::string_view host) {
  std::string h = AsciiLower(host);
  return h == kNpmRegistryHost || h == kYarnRegistryHost;
}

// Maps npm_config_ variables, in any letter case, to setting names: NPM_CONFIG_USERCONFIG becomes
// "userconfig". When two variables give the same key, the later one in the environment wins.
std::map<std::string, std::string> npmEnv() {
  constexpr std::string_view kPrefix = "npm_config_";
  std::map<std::string, std::string> out;
  for (const auto& entry : Facts().Environ()) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(entry).substr(0, eq);
    if (name.size() <= kPrefix.size() || !EqualFoldAscii(name.substr(0, kPrefix.size()), kPrefix)) {
      continue;
    }
    std::string key = AsciiLower(name.substr(kPrefix.size()));
    // Starts at 1 to keep a leading underscore, so NPM_CONFIG__AUTH yields "_auth" and not
    // "-auth".
    for (std::size_t i = 1; i < key.size(); ++i) {
      if (key[i] == '_') key[i] = '-';
    }
    out[key] = entry.substr(eq + 1);
  }
  return out;
}

// Returns the settings in file order with duplicates kept, so callers decide which wins. A file
// that cannot be read gives an empty list, just like an empty file; npmrcUnreadable tells the two
// apart.
std::vector<SettingPair> npmrcLines(const std::string& path) {
  std::vector<SettingPair> out;
  auto data = readLimited(path, kSettingsLimit);
  if (!data) return out;
  std::string_view text = *data;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = TrimAsciiSpace(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Stepping past size() ends the loop after a last line that has no newline.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Splits at the first "=", so a value may itself contain or end in "=", as base64 text does.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimAsciiSpace(line.substr(0, eq));
    std::string_view value = TrimAsciiSpace(line.substr(eq + 1));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

namespace {

std::string resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  NoteRead(path);
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

}  // namespace

// An empty result means that no global file is known, and callers skip it.
std::string npmGlobalConfig(const std::map<std::string, std::string>& env,
                            const std::string& userPath) {
  std::map<std::string, std::string> conf;
  if (!userPath.empty()) {
    for (auto& [k, v] : npmrcLines(userPath)) conf[k] = v;
  }
  // Environment settings are laid over those of the user file, so they win for both "globalconfig"
  // and "prefix".
  for (const auto& [k, v] : env) conf[k] = v;
  if (auto it = conf.find("globalconfig"); it != conf.end() && !it->second.empty()) {
    return it->second;
  }
  std::string prefix;
  if (auto it = conf.find("prefix"); it != conf.end()) prefix = it->second;
  if (prefix.empty()) prefix = getenv("PREFIX");
  if (prefix.empty()) {
    auto node = Facts().LookNode();
    if (!node || node->empty()) return "";
    // On Linux and macOS npm's prefix is the folder above the one holding node
    // (/usr for /usr/bin/node); on Windows node sits in the prefix itself.
    prefix = DirName(DirName(resolveLinks(*node)));
  }
  return JoinPath(JoinPath(prefix, "etc"), "npmrc");
}

NpmrcPaths npmrcPaths(const std::string& folder, const std::map<std::string, std::string>& env) {
  NpmrcPaths p;
  std::string defUser;
  if (auto home = Facts().HomeDir(); home && !home->empty()) defUser = JoinPath(*home, ".npmrc");
  auto it = env.find("userconfig");
  // User has to be settled before Global, since npmGlobalConfig reads the user file for the
  // location of the global one.
  p.User = it != env.end() && !it->second.empty() ? it->second : defUser;
  p.Global = npmGlobalConfig(env, p.User);
  p.Project = JoinPath(folder, ".npmrc");
  return p;
}

std::vector<SettingPair> npmrcPairs(const std::string& folder) {
  auto env = npmEnv();
  auto paths = npmrcPaths(folder, env);
  std::vector<SettingPair> out;
  // Runs from lowest to highest precedence, with the environment added last; npmRegistries relies
  // on this order.
  for (const auto* path : {&paths.Global, &paths.User, &paths.Project}) {
    if (path->empty()) continue;
    auto pairs = npmrcLines(*path);
    out.insert(out.end(), std::make_move_iterator(pairs.begin()),
               std::make_move_iterator(pairs.end()));
  }
  for (const auto& [k, v] : env) out.emplace_back(k, v);
  return out;
}

// Maps a scope such as "@corp" to its registry host, with "" as the key of the default registry. A
// later setting replaces an earlier one. A value that has no host or still contains "${" is stored
// as kUnresolved rather than dropped, so it also replaces an earlier usable one.
Registries npmRegistries(const std::string& folder) {
  constexpr std::string_view kSuffix = ":registry";
  Registries regs;
  for (const auto& [key, value] : npmrcPairs(folder)) {
    std::string scope;
    if (key == "registry") {
      scope = "";
    } else if (key.size() > kSuffix.size() && key.front() == '@' && key.ends_with(kSuffix)) {
      scope = key.substr(0, key.size() - kSuffix.size());
    } else {
      continue;
    }
    std::string host = urlHost(value);
    regs[scope] =
        !host.empty() && value.find("${") == std::string::npos ? host : std::string(kUnresolved);
  }
  return regs;
}

bool isPublicLoginKey(std::string_view key) {
  std::string k = AsciiLower(key);
  // npmEnv has turned inner underscores into dashes, so both spellings are folded together before
  // the comparison.
  for (char& c : k) {
    if (c == '-') c = '_';
  }
  std::string setting = k;
  std::string host;
  bool hasHost = false;
  if (k.starts_with("//")) {
    // The last colon separates the setting, because the host may carry a port:
    // "//host:8080/:_password" gives "_password" and, once path and port are cut, "host".
    auto colon = k.rfind(':');
    if (colon == std::string::npos || colon < 2) return false;
    setting = k.substr(colon + 1);
    host = k.substr(2, colon - 2);
    if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
    if (auto c = host.find(':'); c != std::string::npos) host.resize(c);
    hasHost = true;
  }
  static constexpr std::string_view kLogin[] = {"_auth",    "_authtoken", "_password",
                                                "username", "keyfile",    "certfile"};
  bool login = false;
  for (auto s : kLogin) login = login || setting == s;
  if (!login) return false;
  // A login setting that names no host counts as one for the public registry.
  return !hasHost || isPublicNpmHost(host);
}

// Looks at every pair rather than the winning one, so an empty value later in the list does not
// cancel an earlier login.
bool npmLogin(const std::string& folder) {
  for (const auto& [key, value] : npmrcPairs(folder)) {
    if (!value.empty() && isPublicLoginKey(key)) return true;
  }
  return false;
}

// A missing file is normal and counts as readable. Only a failed status check or a present file
// that cannot be read gives true.
bool npmrcUnreadable(const std::string& folder) {
  auto paths = npmrcPaths(folder, npmEnv());
  for (const auto* path : {&paths.Global, &paths.User, &paths.Project}) {
    if (path->empty()) continue;
    switch (statPath(*path)) {
      case StatResult::Missing:
        break;
      case StatResult::Failed:
        return true;
      case StatResult::Present:
        if (!readLimited(*path, kSettingsLimit)) return true;
        break;
    }
  }
  return false;
}

// An unread file could name another registry or a login, so Public can no longer be claimed.
// Private and Unknown packages stay as they are.
void hideIfNpmrcUnreadable(std::vector<Package>& pkgs, const std::string& folder) {
  if (!npmrcUnreadable(folder)) return;
  for (auto& p : pkgs) {
    if (p.Source == Source::Public) {
      p.Source = Source::Unknown;
      p.Registry.clear();
    }
  }
}

void hideScopedIfLogin(std::vector<Package>& pkgs, bool login) {
  if (!login) return;
  for (auto& p : pkgs) {
    if (p.Source == Source::Public && !scopeOf(p.Name).empty()) {
      p.Source = Source::Unknown;
      p.Registry.clear();
    }
  }
}

// Both rules only move Public to Unknown, so their order does not affect the result.
void applyNpmSafetyRules(std::vector<Package>& pkgs, const std::string& folder, bool login) {
  hideScopedIfLogin(pkgs, login);
  hideIfNpmrcUnreadable(pkgs, folder);
}

std::string scopeOf(std::string_view name) {
  if (name.size() < 2 || name.front() != '@') return "";
  auto slash = name.find('/', 1);
  if (slash == std::string_view::npos) return "";
  return std::string(name.substr(0, slash));
}

SourceHost hostSource(std::string_view host) {
  if (host == kUnresolved) return {};
  std::string h = AsciiLower(host);
  if (isPublicNpmHost(h)) return {Source::Public, ""};
  return {Source::Private, h};
}

// The scope's own registry comes first, then the default, then the public one. A scope whose entry
// is unresolved does not fall back to the default.
SourceHost configuredSource(const Registries& regs, std::string_view name) {
  std::string scope = scopeOf(name);
  if (!scope.empty()) {
    if (auto it = regs.find(scope); it != regs.end()) return hostSource(it->second);
  }
  if (auto it = regs.find(""); it != regs.end()) return hostSource(it->second);
  return {Source::Public, ""};
}

SourceHost npmSource(std::string_view address) {
  auto u = parseURL(address);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty()) return {};
  return hostSource(u->Host);
}

SourceHost npmSourceCache::Of(std::string_view address) {
  // Only http and https addresses get a host; for them the host ends at the first of
  // "/?#\\" after "://".
  const size_t start = address.find("://");
  if (start == std::string_view::npos) return npmSource(address);
  const size_t end = address.find_first_of("/?#\\", start + 3);
  const size_t cut = end == std::string_view::npos ? address.size() : end + 1;
  // Only the origin is passed on to npmSource, so spaces and control characters in the remainder
  // have to be refused here, before the cache could answer.
  for (char c : address.substr(cut)) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return {};
  }
  const std::string_view origin = address.substr(0, cut);
  for (auto it = known_.rbegin(); it != known_.rend(); ++it) {
    if (it->first == origin) return it->second;
  }
  SourceHost s = npmSource(origin);
  // A lockfile names a handful of origins; a hostile one naming thousands still costs no
  // more than classifying each address.
  if (known_.size() < 64) known_.emplace_back(origin, s);
  return s;
}

}  // namespace qv::deps
