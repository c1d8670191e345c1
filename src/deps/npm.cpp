#include "deps/npm.h"

#include <unordered_map>

#include "deps/npmrc.h"
#include "deps/readers.h"

namespace qv::deps {

namespace {

constexpr std::string_view kNodeModules = "node_modules/";

std::vector<std::string> keysOf(const JsonDoc* obj) {
  std::vector<std::string> keys;
  if (obj == nullptr) return keys;
  for (auto it = obj->begin(); it != obj->end(); ++it) keys.push_back(it.key());
  return keys;  // already in byte order
}

std::size_t countOf(std::string_view s, std::string_view sub) {
  std::size_t n = 0;
  for (auto pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size())) {
    ++n;
  }
  return n;
}

}  // namespace

bool npmAlias(std::string_view version, std::string& name, std::string& target) {
  if (!version.starts_with("npm:")) return false;
  std::string_view rest = version.substr(4);
  auto at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  name = std::string(rest.substr(0, at));
  target = std::string(rest.substr(at + 1));
  return true;
}

std::set<std::string> npmFromPackages(const JsonDoc& packages, npmNodes& nodes, JsonFields& f) {
  std::set<std::string> declared;
  for (auto it = packages.begin(); it != packages.end(); ++it) {
    const std::string& key = it.key();
    const JsonDoc& entry = it.value();
    if (key.size() > kMaxInstallPath) {
      f.setError(std::string(kPathTooLong));
      break;
    }
    std::string where = "packages[" + key + "]";
    if (!f.isObject(entry, where) || entry.is_null()) continue;
    if (key.empty()) {
      for (const char* field :
           {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies"}) {
        for (auto& k : keysOf(f.object(entry, field, where))) declared.insert(std::move(k));
      }
      continue;
    }
    npmNode n;
    std::string name = f.text(entry, "name", where);
    n.version = f.text(entry, "version", where);
    n.resolved = f.text(entry, "resolved", where);
    n.dev = f.flag(entry, "dev", where);
    bool link = f.flag(entry, "link", where);
    auto deps = keysOf(f.object(entry, "dependencies", where));
    auto opt = keysOf(f.object(entry, "optionalDependencies", where));
    f.object(entry, "devDependencies", where);
    f.object(entry, "peerDependencies", where);
    if (link) continue;
    auto pos = key.rfind(kNodeModules);
    if (pos == std::string::npos) continue;
    n.slot = key.substr(pos + kNodeModules.size());
    if (n.slot.empty() || n.version.empty()) continue;
    n.name = name.empty() ? n.slot : name;
    n.requiredNames = std::move(deps);
    n.requiredNames.insert(n.requiredNames.end(), opt.begin(), opt.end());
    std::sort(n.requiredNames.begin(), n.requiredNames.end());
    n.requiredNames.erase(std::unique(n.requiredNames.begin(), n.requiredNames.end()),
                          n.requiredNames.end());
    nodes[key] = std::move(n);
  }
  return declared;
}

namespace {

// Visits the tree with a stack of its own: nesting depth comes from the file and must
// not become call depth.
void visitTree(const JsonDoc& top, npmNodes& nodes, std::set<std::string>& required,
               JsonFields& f) {
  std::vector<std::pair<const JsonDoc*, std::string>> pending{{&top, ""}};
  while (!pending.empty()) {
    auto [level, prefix] = std::move(pending.back());
    pending.pop_back();
    for (auto it = level->begin(); it != level->end(); ++it) {
      const JsonDoc& entry = it.value();
      std::string path = prefix + std::string(kNodeModules) + it.key();
      if (path.size() > kMaxInstallPath) {
        f.setError(std::string(kPathTooLong));
        return;
      }
      if (!f.isObject(entry, path) || entry.is_null()) continue;
      npmNode n;
      n.version = f.text(entry, "version", path);
      n.resolved = f.text(entry, "resolved", path);
      n.dev = f.flag(entry, "dev", path);
      auto reqs = keysOf(f.object(entry, "requires", path));
      const JsonDoc* nested = f.object(entry, "dependencies", path);
      if (n.version.empty()) continue;
      n.name = it.key();
      n.slot = it.key();
      std::string target, targetVersion;
      if (npmAlias(n.version, target, targetVersion)) {
        n.name = target;
        n.version = targetVersion;
      }
      for (const auto& r : reqs) required.insert(r);
      n.requiredNames = std::move(reqs);
      nodes[path] = std::move(n);
      if (nested != nullptr) pending.emplace_back(nested, path + "/");
    }
  }
}

}  // namespace

std::set<std::string> npmFromTree(const JsonDoc& deps, npmNodes& nodes, JsonFields& f) {
  std::set<std::string> required;
  visitTree(deps, nodes, required, f);
  std::set<std::string> declared;
  for (auto it = deps.begin(); it != deps.end(); ++it) {
    if (!required.contains(it.key())) declared.insert(it.key());
  }
  return declared;
}

namespace {

// The module lookup over any set of install paths: the nearest node_modules folder
// above the path that holds the name, then the top one.
template <typename Has>
std::string resolveWith(const Has& has, const std::string& path, const std::string& name) {
  constexpr std::string_view kSep = "/node_modules/";
  std::string candidate;
  std::string_view cur = path;
  while (true) {
    candidate.assign(cur).append(kSep).append(name);
    if (has(candidate)) return candidate;
    auto pos = cur.rfind(kSep);
    if (pos == std::string_view::npos) break;
    cur = cur.substr(0, pos);
  }
  candidate.assign(kNodeModules).append(name);
  if (has(candidate)) return candidate;
  return "";
}

}  // namespace

std::string npmResolve(const npmNodes& nodes, const std::string& path, const std::string& name) {
  return resolveWith([&](const std::string& p) { return nodes.contains(p); }, path, name);
}

std::vector<Package> npmFlatten(const npmNodes& nodes, const std::set<std::string>& declared) {
  std::set<std::string> direct;
  for (const auto& [path, n] : nodes) {
    if (declared.contains(n.slot) && countOf(path, kNodeModules) == 1) direct.insert(path);
  }
  // Install paths as indices in byte order, with every required name resolved once;
  // the walks below then only follow these edges.
  std::vector<const std::string*> paths;
  std::unordered_map<std::string_view, int> indexOf;
  indexOf.reserve(nodes.size());
  for (const auto& [path, n] : nodes) {
    indexOf.emplace(path, static_cast<int>(paths.size()));
    paths.push_back(&path);
  }
  std::vector<std::vector<int>> edges(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (const auto& req : nodes.at(*paths[i]).requiredNames) {
      std::string found =
          resolveWith([&](const std::string& p) { return indexOf.contains(p); }, *paths[i], req);
      if (!found.empty()) edges[i].push_back(indexOf.at(found));
    }
  }
  // One breadth-first walk per direct path, in path order, over a visited set they all
  // share: whatever an earlier walk met, and all that lies beyond it, already has its
  // Via from an earlier direct dependency, so each path is walked once in total.
  std::vector<const std::string*> via(paths.size(), nullptr);
  std::vector<bool> met(paths.size(), false);
  std::vector<int> queue;
  queue.reserve(paths.size());
  for (const auto& start : direct) {
    int s0 = indexOf.at(start);
    if (met[s0]) continue;
    const std::string& viaName = nodes.at(start).name;
    met[s0] = true;
    queue.assign(1, s0);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      for (int next : edges[queue[head]]) {
        if (met[next]) continue;
        met[next] = true;
        if (!direct.contains(*paths[next])) via[next] = &viaName;
        queue.push_back(next);
      }
    }
  }

  std::vector<Package> out;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& [path, n] : nodes) {
    Package p;
    p.Ecosystem = "npm";
    p.Name = n.name;
    p.Version = n.version;
    auto src = npmSource(n.resolved);
    p.Source = src.Source;
    p.Registry = src.Registry;
    p.Dev = n.dev;
    p.Direct = direct.contains(path);
    if (const std::string* v = via[indexOf.at(path)]) p.Via = *v;
    auto key = std::make_pair(p.Name, p.Version);
    auto found = index.find(key);
    if (found == index.end()) {
      index.emplace(std::move(key), out.size());
      out.push_back(std::move(p));
      continue;
    }
    Package& kept = out[found->second];
    kept.Dev = kept.Dev && p.Dev;
    kept.Direct = kept.Direct || p.Direct;
    if (kept.Via.empty()) kept.Via = p.Via;
    if (kept.Source == Source::Unknown) {
      kept.Source = p.Source;
      kept.Registry = p.Registry;
    }
  }
  sortPackages(out);
  for (auto& p : out) {
    if (p.Direct) p.Via.clear();
  }
  return out;
}

Lockfile parseNPMLockFile(const std::string& path) {
  auto data = readLimited(path, kLockfileLimit);
  if (!data) return cannotReadLockfile(path, "npm");
  return parseNPMLock(path, *data);
}

Lockfile parseNPMLock(const std::string& path, std::string_view data) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = "npm";
  JsonDoc doc;
  try {
    doc = JsonDoc::parse(data.begin(), data.end());
  } catch (const JsonDoc::exception& e) {
    lf.Err = Error(e.what());
    return lf;
  }
  JsonFields f;
  npmNodes nodes;
  std::set<std::string> declared;
  if (f.isObject(doc, "lockfile") && doc.is_object()) {
    const JsonDoc* packages = f.object(doc, "packages", "lockfile");
    const JsonDoc* tree = f.object(doc, "dependencies", "lockfile");
    if (packages != nullptr && !packages->empty()) {
      declared = npmFromPackages(*packages, nodes, f);
    } else if (tree != nullptr) {
      declared = npmFromTree(*tree, nodes, f);
    }
  }
  if (f.error()) {
    lf.Err = Error(*f.error());
    return lf;
  }
  auto pkgs = npmFlatten(nodes, declared);
  std::string folder = dirName(path);
  applyNpmSafetyRules(pkgs, folder, npmLogin(folder));
  lf.Packages = std::move(pkgs);
  return lf;
}

}  // namespace qv::deps
