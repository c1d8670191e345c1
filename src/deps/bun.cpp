#include "deps/bun.h"

#include <set>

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

Lockfile parseBunLock(const std::string& path, std::string_view data) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = "npm";
  JsonDoc doc;
  try {
    std::string cleaned = stripTrailingCommas(data);
    doc = JsonDoc::parse(cleaned);
  } catch (const JsonDoc::exception& e) {
    lf.Err = Error(e.what());
    return lf;
  }
  JsonFields f;
  std::set<std::string> prodNames, devNames;
  const JsonDoc* packages = nullptr;
  if (f.isObject(doc, "bun.lock") && doc.is_object()) {
    if (const JsonDoc* ws = f.object(doc, "workspaces", "bun.lock")) {
      for (auto it = ws->begin(); it != ws->end(); ++it) {
        std::string where = "workspaces[" + it.key() + "]";
        if (!f.isObject(it.value(), where) || it.value().is_null()) continue;
        for (const char* field : {"dependencies", "optionalDependencies", "devDependencies"}) {
          const JsonDoc* deps = f.object(it.value(), field, where);
          if (deps == nullptr) continue;
          auto& names = std::string_view(field) == "devDependencies" ? devNames : prodNames;
          for (auto d = deps->begin(); d != deps->end(); ++d) names.insert(d.key());
        }
      }
    }
    packages = f.object(doc, "packages", "bun.lock");
    if (packages != nullptr) {
      for (auto it = packages->begin(); it != packages->end(); ++it) {
        if (!it.value().is_array() && !it.value().is_null()) {
          lf.Err = Error("cannot decode " + std::string(it.value().type_name()) +
                         " into packages[" + it.key() + "] of type array");
          return lf;
        }
      }
    }
  }
  if (f.error()) {
    lf.Err = Error(*f.error());
    return lf;
  }
  std::string folder = dirName(path);
  Registries regs = npmRegistries(folder);
  std::vector<Package> pkgs;
  if (packages != nullptr) {
    for (auto it = packages->begin(); it != packages->end(); ++it) {  // keys in byte order
      const JsonDoc& arr = it.value();
      if (!arr.is_array() || arr.empty() || !arr[0].is_string()) continue;
      std::string name, version;
      if (!splitNameVersion(arr[0].get<std::string>(), name, version)) continue;
      if (version.find_first_of(":/") != std::string::npos) continue;
      Package p;
      p.Ecosystem = "npm";
      p.Name = std::move(name);
      p.Version = std::move(version);
      SourceHost src = configuredSource(regs, p.Name);
      if (arr.size() > 1 && arr[1].is_string() && !arr[1].get<std::string>().empty()) {
        src = npmSource(arr[1].get<std::string>());
      }
      p.Source = src.Source;
      p.Registry = src.Registry;
      bool prod = prodNames.contains(it.key()), dev = devNames.contains(it.key());
      p.Direct = prod || dev;
      p.Dev = dev && !prod;
      pkgs.push_back(std::move(p));
    }
  }
  pkgs = dedupePackages(std::move(pkgs));
  sortPackages(pkgs);
  applyNpmSafetyRules(pkgs, folder, npmLogin(folder));
  lf.Packages = std::move(pkgs);
  return lf;
}

}  // namespace qv::deps
