#include "deps/npm.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "deps/npmrc.h"
#include "deps/readers.h"

namespace qv::deps {

namespace {

constexpr std::string_view kNodeModules = "node_modules/";

// The keys of an object member, in the document's order; a member of another kind is
// an error and gives none.
void keysOf(JsonFields& f, JsonValue v, const JsonPlace& where, std::string_view key,
            std::vector<std::string_view>& keys) {
  keys.clear();
  if (auto obj = f.object(v, where, key)) {
    for (auto field : *obj) keys.push_back(field.key);
  }
}

std::size_t countOf(std::string_view s, std::string_view sub) {
  std::size_t n = 0;
  for (auto pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size())) {
    ++n;
  }
  return n;
}

}  // namespace

bool npmAlias(std::string_view version, std::string_view& name, std::string_view& target) {
  if (!version.starts_with("npm:")) return false;
  std::string_view rest = version.substr(4);
  auto at = rest.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  name = rest.substr(0, at);
  target = rest.substr(at + 1);
  return true;
}

npmNames npmFromPackages(JsonObject packages, npmNodes& nodes, JsonFields& f) {
  npmNames declared;
  // A member named twice counts as its last copy, as a decoder into a record reads it.
  std::vector<std::string_view> deps, opt, dev, peer;
  for (auto member : packages) {
    std::string_view key = member.key;
    if (key.size() > kMaxInstallPath) {
      f.setError(std::string(kPathTooLong));
      break;
    }
    JsonPlace where{"packages[", key, "]"};
    auto entry = f.asObject(member.value, where);
    if (!entry) continue;
    deps.clear();
    opt.clear();
    dev.clear();
    peer.clear();
    std::string_view name, version, resolved;
    bool isDev = false, link = false;
    const bool root = key.empty();  // the project itself: only what it depends on
    for (auto field : *entry) {
      std::string_view k = field.key;
      if (root && !k.ends_with("ependencies")) continue;
      if (k == "name") {
        name = f.text(field.value, where, k);
      } else if (k == "version") {
        version = f.text(field.value, where, k);
      } else if (k == "resolved") {
        resolved = f.text(field.value, where, k);
      } else if (k == "dev") {
        isDev = f.flag(field.value, where, k);
      } else if (k == "link") {
        link = f.flag(field.value, where, k);
      } else if (k == "dependencies") {
        keysOf(f, field.value, where, k, deps);
      } else if (k == "optionalDependencies") {
        keysOf(f, field.value, where, k, opt);
      } else if (k == "devDependencies") {
        keysOf(f, field.value, where, k, dev);
      } else if (k == "peerDependencies") {
        keysOf(f, field.value, where, k, peer);
      }
    }
    if (root) {
      for (const auto* names : {&deps, &dev, &opt, &peer})
        declared.insert(names->begin(), names->end());
      continue;
    }
    if (link) continue;
    auto pos = key.rfind(kNodeModules);
    if (pos == std::string_view::npos) continue;
    std::string_view slot = key.substr(pos + kNodeModules.size());
    if (slot.empty() || version.empty()) continue;
    npmNode n;
    n.slot = slot;
    n.name = name.empty() ? slot : name;
    n.version = version;
    n.resolved = resolved;
    n.dev = isDev;
    n.requiredNames.reserve(deps.size() + opt.size());
    n.requiredNames.assign(deps.begin(), deps.end());
    n.requiredNames.insert(n.requiredNames.end(), opt.begin(), opt.end());
    std::sort(n.requiredNames.begin(), n.requiredNames.end());
    n.requiredNames.erase(std::unique(n.requiredNames.begin(), n.requiredNames.end()),
                          n.requiredNames.end());
    // npm writes the map in byte order, so the end is the usual place.
    nodes.insert_or_assign(nodes.end(), std::string(key), std::move(n));
  }
  return declared;
}

namespace {

// Visits the tree with a stack of its own: nesting depth comes from the file and must
// not become call depth.
void visitTree(JsonObject top, npmNodes& nodes, npmNames& required, JsonFields& f) {
  std::vector<std::pair<JsonObject, std::string>> pending{{top, ""}};
  std::vector<std::string_view> reqs;
  while (!pending.empty()) {
    auto [level, prefix] = std::move(pending.back());
    pending.pop_back();
    for (auto member : level) {
      std::string_view key = member.key;
      std::string path = prefix;
      path.append(kNodeModules).append(key);
      if (path.size() > kMaxInstallPath) {
        f.setError(std::string(kPathTooLong));
        return;
      }
      JsonPlace where{path};
      auto entry = f.asObject(member.value, where);
      if (!entry) continue;
      reqs.clear();
      std::string_view version, resolved;
      bool isDev = false;
      std::optional<JsonObject> nested;
      for (auto field : *entry) {
        std::string_view k = field.key;
        if (k == "version") {
          version = f.text(field.value, where, k);
        } else if (k == "resolved") {
          resolved = f.text(field.value, where, k);
        } else if (k == "dev") {
          isDev = f.flag(field.value, where, k);
        } else if (k == "requires") {
          keysOf(f, field.value, where, k, reqs);
        } else if (k == "dependencies") {
          nested = f.object(field.value, where, k);
        }
      }
      if (version.empty()) continue;
      npmNode n;
      n.version = version;
      n.resolved = resolved;
      n.dev = isDev;
      n.name = key;
      n.slot = key;
      std::string_view target, targetVersion;
      if (npmAlias(n.version, target, targetVersion)) {
        n.name = target;
        n.version = targetVersion;
      }
      std::sort(reqs.begin(), reqs.end());
      reqs.erase(std::unique(reqs.begin(), reqs.end()), reqs.end());
      for (auto r : reqs) required.emplace(r);
      n.requiredNames.assign(reqs.begin(), reqs.end());
      if (nested) pending.emplace_back(*nested, path + "/");
      nodes.insert_or_assign(std::move(path), std::move(n));
    }
  }
}

}  // namespace

npmNames npmFromTree(JsonObject deps, npmNodes& nodes, JsonFields& f) {
  npmNames required;
  visitTree(deps, nodes, required, f);
  npmNames declared;
  for (auto member : deps) {
    if (!required.contains(member.key)) declared.emplace(member.key);
  }
  return declared;
}

namespace {

// The module lookup over any set of install paths: the nearest node_modules folder
// above the path that holds the name, then the top one.
// candidate is the caller's buffer, left holding the path found.
template <typename Has>
bool resolveInto(const Has& has, std::string_view path, std::string_view name,
                 std::string& candidate) {
  constexpr std::string_view kSep = "/node_modules/";
  std::string_view cur = path;
  while (true) {
    candidate.assign(cur).append(kSep).append(name);
    if (has(candidate)) return true;
    auto pos = cur.rfind(kSep);
    if (pos == std::string_view::npos) break;
    cur = cur.substr(0, pos);
  }
  candidate.assign(kNodeModules).append(name);
  return has(candidate);
}

}  // namespace

std::string npmResolve(const npmNodes& nodes, const std::string& path, const std::string& name) {
  std::string found;
  if (!resolveInto([&](const std::string& p) { return nodes.contains(p); }, path, name, found)) {
    return "";
  }
  return found;
}

namespace {

struct idHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& id) const {
    std::size_t h = std::hash<std::string_view>()(id.first);
    return h ^
           (std::hash<std::string_view>()(id.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// The install paths by the folder that holds them: "F/node_modules/N" is found by F's
// number and N, "node_modules/N" by N, so that the module look-up hashes each required name
// once and builds no candidate path. A required name that itself holds "node_modules/" is
// looked up by its whole candidate path.
class installFolders {
 public:
  explicit installFolders(const std::vector<const std::string*>& paths) : n_(paths.size()) {
    whole_.reserve(n_);
    below_.reserve(n_);
    parent_.resize(n_, -1);
    for (std::size_t i = 0; i < n_; ++i) whole_.emplace(*paths[i], static_cast<int>(i));
    for (std::size_t i = 0; i < n_; ++i) {
      const std::string_view p = *paths[i];
      const int at = static_cast<int>(i);
      if (const std::size_t q = p.rfind(kSep); q != std::string_view::npos) {
        parent_[i] = folder(p.substr(0, q));
        below_.emplace(keyOf(parent_[i], p.substr(q + kSep.size())), at);
      } else if (p.starts_with(kNodeModules)) {
        top_.emplace(p.substr(kNodeModules.size()), at);
      }
    }
  }

  // The index of the path that npmResolve gives for name from the path at index i, or -1.
  int Resolve(std::size_t i, std::string_view path, std::string_view name,
              std::string& candidate) const {
    if (name.find(kNodeModules) != std::string_view::npos) {
      int found = -1;
      auto has = [&](const std::string& c) {
        auto it = whole_.find(c);
        if (it == whole_.end()) return false;
        found = it->second;
        return true;
      };
      return resolveInto(has, path, name, candidate) ? found : -1;
    }
    // The candidates of resolveInto in the same order: the path itself as a folder, then
    // each folder it lies in, cut at "/node_modules/", then the top.
    const std::size_t h = std::hash<std::string_view>()(name);
    for (int f = static_cast<int>(i); f >= 0; f = parent_[static_cast<std::size_t>(f)]) {
      if (auto it = below_.find(keyOf(f, name, h)); it != below_.end()) return it->second;
    }
    auto it = top_.find(name);
    return it == top_.end() ? -1 : it->second;
  }

 private:
  static constexpr std::string_view kSep = "/node_modules/";
  struct key {
    int folder;
    std::string_view name;
    std::size_t hash;
    bool operator==(const key& o) const { return folder == o.folder && name == o.name; }
  };
  struct keyHash {
    std::size_t operator()(const key& k) const { return k.hash; }
  };
  static key keyOf(int folder, std::string_view name, std::size_t nameHash) {
    return {folder, name, nameHash ^ (static_cast<std::size_t>(folder) * 0x9e3779b97f4a7c15ULL)};
  }
  static key keyOf(int folder, std::string_view name) {
    return keyOf(folder, name, std::hash<std::string_view>()(name));
  }

  // The number of a folder: an install path's own index, or a number past them for a folder
  // that is no install path, made with its parent's on first sight.
  int folder(std::string_view text) {
    if (auto it = whole_.find(text); it != whole_.end()) return it->second;
    if (auto it = others_.find(text); it != others_.end()) return it->second;
    const std::size_t q = text.rfind(kSep);
    const int parent = q == std::string_view::npos ? -1 : folder(text.substr(0, q));
    const int id = static_cast<int>(parent_.size());
    parent_.push_back(parent);
    others_.emplace(text, id);
    return id;
  }

  std::size_t n_;
  std::unordered_map<std::string_view, int> whole_, top_, others_;
  std::unordered_map<key, int, keyHash> below_;
  std::vector<int> parent_;  // per folder: the folder it lies in, -1 for none
};

}  // namespace

std::vector<Package> npmFlatten(const npmNodes& nodes, const npmNames& declared) {
  // Install paths as indices in byte order, with every required name resolved once;
  // the walks below then only follow these edges.
  std::vector<const std::string*> paths;
  std::vector<const npmNode*> byIndex;
  paths.reserve(nodes.size());
  byIndex.reserve(nodes.size());
  std::vector<bool> direct;
  direct.reserve(nodes.size());
  for (const auto& [path, n] : nodes) {
    paths.push_back(&path);
    byIndex.push_back(&n);
    direct.push_back(countOf(path, kNodeModules) == 1 && declared.contains(n.slot));
  }
  const installFolders where(paths);
  // The edges of path i are edges[firstEdge[i]] up to edges[firstEdge[i + 1]].
  std::vector<int> edges;
  std::vector<std::size_t> firstEdge(paths.size() + 1, 0);
  std::string candidate;  // one buffer for the rare whole candidate paths
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (std::string_view req : byIndex[i]->requiredNames) {
      if (int at = where.Resolve(i, *paths[i], req, candidate); at >= 0) edges.push_back(at);
    }
    firstEdge[i + 1] = edges.size();
  }

  // One breadth-first walk per direct path, in path order, over a visited set they all
  // share: whatever an earlier walk met, and all that lies beyond it, already has its
  // Via from an earlier direct dependency, so each path is walked once in total.
  std::vector<const std::string_view*> via(paths.size(), nullptr);
  std::vector<bool> met(paths.size(), false);
  std::vector<int> queue;
  queue.reserve(paths.size());
  for (std::size_t s0 = 0; s0 < paths.size(); ++s0) {
    if (!direct[s0] || met[s0]) continue;
    const std::string_view& viaName = byIndex[s0]->name;
    met[s0] = true;
    queue.assign(1, static_cast<int>(s0));
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const auto from = static_cast<std::size_t>(queue[head]);
      for (std::size_t e = firstEdge[from]; e < firstEdge[from + 1]; ++e) {
        const int next = edges[e];
        if (met[next]) continue;
        met[next] = true;
        if (!direct[next]) via[next] = &viaName;
        queue.push_back(next);
      }
    }
  }

  std::vector<Package> out;
  out.reserve(paths.size());
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, idHash> index;
  index.reserve(paths.size());
  npmSourceCache sources;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const npmNode& n = *byIndex[i];
    auto [at, fresh] = index.try_emplace({n.name, n.version}, out.size());
    if (fresh) {
      auto src = sources.Of(n.resolved);
      Package& p = out.emplace_back();
      p.Ecosystem = "npm";
      p.Name = n.name;
      p.Version = n.version;
      p.Source = src.Source;
      p.Registry = std::move(src.Registry);
      p.Dev = n.dev;
      p.Direct = direct[i];
      if (via[i] != nullptr) p.Via = *via[i];
      continue;
    }
    Package& kept = out[at->second];
    kept.Dev = kept.Dev && n.dev;
    kept.Direct = kept.Direct || direct[i];
    if (kept.Via.empty() && via[i] != nullptr) kept.Via = *via[i];
    if (kept.Source == Source::Unknown) {
      auto src = sources.Of(n.resolved);
      kept.Source = src.Source;
      kept.Registry = std::move(src.Registry);
    }
  }
  // Sorted by name, then version, as sortPackages does; ordering indices first moves
  // each package only once.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Package& x = out[a];
    const Package& y = out[b];
    int c = x.Name.compare(y.Name);
    return c != 0 ? c < 0 : x.Version < y.Version;
  });
  std::vector<Package> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) {
    Package& p = sorted.emplace_back(std::move(out[i]));
    if (p.Direct) p.Via.clear();
  }
  return sorted;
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
  JsonDecoder decoder;
  auto doc = decoder.Parse(data);
  if (!doc) {
    lf.Err = doc.error();
    return lf;
  }
  JsonFields f;
  npmNodes nodes;
  npmNames declared;
  const JsonPlace top{"lockfile"};
  if (auto obj = f.asObject(*doc, top)) {
    std::optional<JsonObject> packages, tree;
    for (auto field : *obj) {
      if (field.key == "packages") {
        packages = f.object(field.value, top, field.key);
      } else if (field.key == "dependencies") {
        tree = f.object(field.value, top, field.key);
      }
    }
    if (packages && packages->begin() != packages->end()) {
      declared = npmFromPackages(*packages, nodes, f);
    } else if (tree) {
      declared = npmFromTree(*tree, nodes, f);
    }
  }
  if (f.error()) {
    lf.Err = Error(*f.error());
    return lf;
  }
  auto pkgs = npmFlatten(nodes, declared);
  std::string folder = DirName(path);
  applyNpmSafetyRules(pkgs, folder, npmLogin(folder));
  lf.Packages = std::move(pkgs);
  return lf;
}

}  // namespace qv::deps
