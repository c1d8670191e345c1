#include "deps/bun.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "deps/jsondecode.h"
#include "deps/npmrc.h"
#include "deps/readers.h"

namespace qv::deps {

std::string stripTrailingCommas(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == ',') {
      std::size_t j = i + 1;
      while (j < data.size() &&
             (data[j] == ' ' || data[j] == '\t' || data[j] == '\r' || data[j] == '\n')) {
        ++j;
      }
      if (j < data.size() && (data[j] == '}' || data[j] == ']')) continue;
    }
    out.push_back(c);
  }
  return out;
}

Lockfile parseBunLockFile(const std::string& path) {
  auto data = readLimited(path, kLockfileLimit);
  if (!data) return cannotReadLockfile(path, "npm");
  return parseBunLock(path, *data);
}

namespace {

struct bunEntry {
  std::string_view key;
  JsonValue value;
};

// The package entries in byte order of their keys; of a key written twice the last
// copy counts.
std::vector<bunEntry> entriesByKey(JsonObject packages) {
  std::vector<bunEntry> entries;
  for (auto member : packages) entries.push_back({member.key, member.value});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const bunEntry& a, const bunEntry& b) { return a.key < b.key; });
  std::vector<bunEntry> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    out.push_back(entries[i]);
  }
  return out;
}

}  // namespace

Lockfile parseBunLock(const std::string& path, std::string_view data) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = "npm";
  JsonDecoder decoder;
  auto doc = decoder.Parse(stripTrailingCommas(data));
  if (!doc) {
    lf.Err = doc.error();
    return lf;
  }
  JsonFields f;
  std::set<std::string_view> prodNames, devNames;
  std::vector<bunEntry> packages;
  const JsonPlace top{"bun.lock"};
  if (auto obj = f.asObject(*doc, top)) {
    std::optional<JsonObject> workspaces, packageMap;
    for (auto field : *obj) {
      if (field.key == "workspaces") {
        workspaces = f.object(field.value, top, field.key);
      } else if (field.key == "packages") {
        packageMap = f.object(field.value, top, field.key);
      }
    }
    if (workspaces) {
      for (auto ws : *workspaces) {
        JsonPlace where{"workspaces[", ws.key, "]"};
        auto wsObj = f.asObject(ws.value, where);
        if (!wsObj) continue;
        for (auto field : *wsObj) {
          std::string_view k = field.key;
          bool dev = k == "devDependencies";
          if (!dev && k != "dependencies" && k != "optionalDependencies") continue;
          auto deps = f.object(field.value, where, k);
          if (!deps) continue;
          auto& names = dev ? devNames : prodNames;
          for (auto d : *deps) names.insert(d.key);
        }
      }
    }
    if (packageMap) {
      packages = entriesByKey(*packageMap);
      for (const auto& e : packages) {
        if (!e.value.is_array() && !e.value.is_null()) {
          lf.Err = Error("cannot decode " + std::string(jsonTypeName(e.value)) + " into packages[" +
                         std::string(e.key) + "] of type array");
          return lf;
        }
      }
    }
  }
  if (f.error()) {
    lf.Err = Error(*f.error());
    return lf;
  }
  std::string folder = DirName(path);
  Registries regs = npmRegistries(folder);
  std::vector<Package> pkgs;
  pkgs.reserve(packages.size());
  for (const auto& e : packages) {
    JsonArray arr;
    if (e.value.get(arr) != simdjson::SUCCESS || arr.size() == 0) continue;
    std::string_view ident, resolved;
    if (arr.at(0).get(ident) != simdjson::SUCCESS) continue;
    std::string name, version;
    if (!splitNameVersion(ident, name, version)) continue;
    if (version.find_first_of(":/") != std::string::npos) continue;
    Package p;
    p.Ecosystem = "npm";
    p.Name = std::move(name);
    p.Version = std::move(version);
    SourceHost src;
    if (arr.size() > 1 && arr.at(1).get(resolved) == simdjson::SUCCESS && !resolved.empty()) {
      src = npmSource(resolved);
    } else {
      src = configuredSource(regs, p.Name);
    }
    p.Source = src.Source;
    p.Registry = src.Registry;
    bool prod = prodNames.contains(e.key), dev = devNames.contains(e.key);
    p.Direct = prod || dev;
    p.Dev = dev && !prod;
    pkgs.push_back(std::move(p));
  }
  pkgs = dedupePackages(std::move(pkgs));
  sortPackages(pkgs);
  applyNpmSafetyRules(pkgs, folder, npmLogin(folder));
  lf.Packages = std::move(pkgs);
  return lf;
}

}  // namespace qv::deps
