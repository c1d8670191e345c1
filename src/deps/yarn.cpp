#include "deps/yarn.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/json.h"
#include "deps/npmrc.h"
#include "deps/readers.h"

namespace qv::deps {

namespace {

std::size_t leadingSpaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool isBlank(std::string_view line) { return TrimAsciiSpace(line).empty(); }

// A value as Yarn reads it: a double-quoted value is a JSON string, escapes decoded;
// anything else loses one pair of enclosing quotes.
std::string yarnValue(std::string_view text) {
  std::string_view t = TrimAsciiSpace(text);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"' &&
      t.find('\\') != std::string_view::npos) {
    if (auto j = ParseJson(t); j && j->is_string()) return j->get<std::string>();
  }
  return unquote(t);
}

}  // namespace

std::vector<yarnEntry> yarnEntries(std::string_view text) {
  std::vector<yarnEntry> entries;
  bool open = false;
  for (std::string_view line : splitLines(text)) {
    if (isBlank(line) || line.front() == '#') continue;
    if (line.front() == ' ') {
      if (!open || leadingSpaces(line) != 2) continue;
      std::string_view t = TrimAsciiSpace(line);
      auto cut = t.find(' ');
      if (cut == std::string_view::npos) cut = t.find(':');
      if (cut == std::string_view::npos) continue;
      std::string_view rawKey = t.substr(0, cut);
      if (rawKey.ends_with(':')) rawKey.remove_suffix(1);
      const std::string key = yarnValue(rawKey);
      std::string value = yarnValue(t.substr(cut + 1));
      yarnEntry& e = entries.back();
      if (key == "version") {
        e.version = std::move(value);
      } else if (key == "resolved") {
        e.resolved = std::move(value);
      } else if (key == "resolution") {
        e.resolution = std::move(value);
      }
      continue;
    }
    open = false;
    if (line.ends_with(':') && line != "__metadata:") {
      std::string_view header = line.substr(0, line.size() - 1);
      if (auto comma = header.find(", "); comma != std::string_view::npos) {
        header = header.substr(0, comma);
      }
      yarnEntry e;
      e.header = yarnValue(header);
      entries.push_back(std::move(e));
      open = true;
    }
  }
  return entries;
}

bool cutDescriptor(std::string_view descriptor, std::string& name, std::string& range) {
  if (descriptor.size() < 2) return false;
  auto at = descriptor.find('@', 1);
  if (at == std::string_view::npos) return false;
  name = std::string(descriptor.substr(0, at));
  range = std::string(descriptor.substr(at + 1));
  return true;
}

std::string yarnDescriptorName(std::string_view descriptor) {
  std::string name, range;
  if (!cutDescriptor(descriptor, name, range)) return "";
  if (range.starts_with("npm:")) {
    std::string target, version;
    if (splitNameVersion(std::string_view(range).substr(4), target, version)) return target;
  }
  return name;
}

std::vector<Package> yarnV1Packages(const std::vector<yarnEntry>& entries) {
  std::vector<Package> out;
  for (const auto& e : entries) {
    if (e.version.empty() || e.header.empty()) continue;
    std::string name = yarnDescriptorName(e.header);
    if (name.empty()) continue;
    Package p;
    p.Ecosystem = "npm";
    p.Name = std::move(name);
    p.Version = e.version;
    auto src = npmSource(e.resolved);
    p.Source = src.Source;
    p.Registry = src.Registry;
    out.push_back(std::move(p));
  }
  return dedupePackages(std::move(out));
}

std::vector<Package> yarnBerryPackages(const std::vector<yarnEntry>& entries, const yarnrc& rc) {
  std::vector<Package> out;
  for (const auto& e : entries) {
    std::string name, range;
    if (!cutDescriptor(e.resolution, name, range) || !range.starts_with("npm:")) continue;
    std::string rest = range.substr(4);
    std::string aliasName, aliasVersion, version;
    if (splitNameVersion(rest, aliasName, aliasVersion)) {
      name = std::move(aliasName);
      version = std::move(aliasVersion);
    } else {
      version = std::move(rest);
    }
    if (version.empty() || version.find_first_of("^~<>=* ") != std::string::npos) continue;
    Package p;
    p.Ecosystem = "npm";
    p.Name = std::move(name);
    p.Version = std::move(version);
    auto src = hostSource(rc.hostFor(p.Name));
    p.Source = src.Source;
    p.Registry = src.Registry;
    out.push_back(std::move(p));
  }
  return dedupePackages(std::move(out));
}

std::string inlineField(std::string_view text, std::string_view key) {
  std::string_view t = TrimAsciiSpace(text);
  while (!t.empty() && (t.front() == '{' || t.front() == '}')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '{' || t.back() == '}')) t.remove_suffix(1);
  while (true) {
    auto sep = t.find(", ");
    std::string_view part = t.substr(0, sep);
    auto colon = part.find(':');
    if (colon != std::string_view::npos && TrimAsciiSpace(part.substr(0, colon)) == key) {
      return unquote(part.substr(colon + 1));
    }
    if (sep == std::string_view::npos) break;
    t.remove_prefix(sep + 2);
  }
  return "";
}

void readYarnrcFile(const std::string& path, yarnrc& rc) {
  auto data = readLimited(path, kSettingsLimit);
  if (!data) return;
  bool inScopes = false;
  std::size_t scopeLevel = 0, settingLevel = 0;
  std::string current;
  for (std::string_view line : splitLines(*data)) {
    std::string_view t = TrimAsciiSpace(line);
    if (t.empty() || t.front() == '#') continue;
    std::size_t indent = leadingSpaces(line);
    if (inScopes && indent < line.size() && line[indent] == '\t') {
      rc.scopesUnclear = true;
      continue;
    }
    auto colon = t.find(':');
    std::string key = unquote(t.substr(0, colon));
    std::string value = colon == std::string_view::npos ? "" : yamlValue(t.substr(colon + 1));
    if ((key == "npmAuthToken" || key == "npmAuthIdent") && !value.empty()) rc.login = true;

    if (indent == 0) {
      inScopes = false;
      scopeLevel = 0;
      current.clear();
      if (key == "npmRegistryServer") {
        rc.server = value;
      } else if (key == "npmScopes") {
        if (!value.empty() && value != "{}") {
          rc.scopesUnclear = true;
        } else {
          inScopes = true;
        }
      }
      continue;
    }
    if (!inScopes) continue;
    if (scopeLevel == 0) scopeLevel = indent;
    if (indent == scopeLevel) {
      std::string_view bare = key;
      if (bare.starts_with('@')) bare.remove_prefix(1);
      current = fmt::format("@{}", bare);
      settingLevel = 0;
      std::string& addr = rc.scopes[current];
      addr.clear();
      if (value.starts_with('{')) {
        addr = inlineField(value, "npmRegistryServer");
      } else if (!value.empty()) {
        rc.scopesUnclear = true;
      }
    } else if (indent < scopeLevel) {
      rc.scopesUnclear = true;
    } else if (!current.empty()) {
      if (settingLevel == 0) settingLevel = indent;
      if (indent == settingLevel && key == "npmRegistryServer") rc.scopes[current] = value;
    }
  }
}

yarnrc readYarnrc(const std::string& folder) {
  yarnrc rc;
  if (auto home = Facts().HomeDir(); home && !home->empty()) {
    readYarnrcFile(JoinPath(*home, ".yarnrc.yml"), rc);
  }
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(folder, ec);
  if (ec) abs = folder;
  abs = abs.lexically_normal();
  std::vector<std::filesystem::path> chain;
  for (auto p = abs; !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    readYarnrcFile((*it / ".yarnrc.yml").string(), rc);
  }
  if (auto v = getenv("YARN_NPM_REGISTRY_SERVER"); !v.empty()) rc.server = v;
  if (!getenv("YARN_NPM_SCOPES").empty()) rc.scopesUnclear = true;
  if (!getenv("YARN_NPM_AUTH_TOKEN").empty() || !getenv("YARN_NPM_AUTH_IDENT").empty()) {
    rc.login = true;
  }
  return rc;
}

namespace {

std::string resolvedHost(std::string_view address) {
  std::string host = urlHost(address);
  if (host.empty() || address.find("${") != std::string_view::npos) {
    return std::string(kUnresolved);
  }
  return host;
}

}  // namespace

std::string yarnrc::hostFor(std::string_view name) const {
  std::string scope = scopeOf(name);
  if (!scope.empty()) {
    if (auto it = scopes.find(scope); it != scopes.end()) return resolvedHost(it->second);
    if (scopesUnclear) return std::string(kUnresolved);
  }
  if (server.empty()) return std::string(kYarnRegistryHost);
  return resolvedHost(server);
}

Lockfile parseYarnLockFile(const std::string& path) {
  auto data = readLimited(path, kLockfileLimit);
  if (!data) return cannotReadLockfile(path, "npm");
  return parseYarnLock(path, *data);
}

Lockfile parseYarnLock(const std::string& path, std::string_view data) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = "npm";
  std::string_view text = dropPartialLine(data);
  auto entries = yarnEntries(text);
  std::string folder = DirName(path);
  bool berry =
      text.starts_with("__metadata:") || text.find("\n__metadata:") != std::string_view::npos;
  std::vector<Package> pkgs;
  bool login = false;
  if (berry) {
    yarnrc rc = readYarnrc(folder);
    pkgs = yarnBerryPackages(entries, rc);
    login = rc.login || npmLogin(folder);
  } else {
    pkgs = yarnV1Packages(entries);
    login = npmLogin(folder);
  }
  applyNpmSafetyRules(pkgs, folder, login);
  lf.Packages = std::move(pkgs);
  return lf;
}

}  // namespace qv::deps
