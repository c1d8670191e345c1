#include "scan/installed.h"

#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <unordered_set>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/trail.h"
#include "helpers/helpers.h"
#include "scan/repo_frame.h"

namespace qv::scan {

namespace {

// True when the path itself (not a link's target) is a folder.
bool realFolder(const std::string& path) {
  struct stat st {};
  NoteRead(path);
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.emplace_back(
        s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

// Lower case with every run of "-", "_" and "." made one "_", the form pip gives the
// dist-info folder names.
std::string pyNormal(std::string_view name) {
  std::string out;
  bool inRun = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!inRun) out.push_back('_');
      inRun = true;
      continue;
    }
    inRun = false;
    out.push_back(AsciiLower(c));
  }
  return out;
}

// A metadata file read only when it is a regular file itself: a link could lead out of the
// project.
std::optional<std::string> readOwnFile(const std::string& path, int64_t limit) {
  struct stat st {};
  NoteRead(path);
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return helpers::ReadBytes(path, limit);
}

std::string resolve(const std::string& path) {
  NoteRead(path);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : std::string();
}

struct npmWalk {
  const std::vector<std::string>& parts;
  int maxVisited;
  int visited = 0;
  std::vector<std::string> found;

  void visit(const std::string& dir, int depth) {
    if (depth > kNpmMaxDepth || visited >= maxVisited) return;
    // A node_modules that is a link is not descended into: it can lead anywhere.
    if (!realFolder(dir)) return;
    ++visited;
    std::string candidate = dir;
    for (const std::string& p : parts) candidate = JoinPath(candidate, p);
    struct stat st {};
    NoteRead(candidate);
    if (::lstat(candidate.c_str(), &st) == 0) found.push_back(candidate);
    for (const Entry& e : listFolder(dir)) {
      if (!e.IsDir || e.IsLink || e.Name == ".bin") continue;
      const std::string sub = JoinPath(dir, e.Name);
      if (e.Name.starts_with("@")) {
        for (const Entry& s : listFolder(sub)) {
          if (!s.IsDir || s.IsLink) continue;
          visit(JoinPath(JoinPath(sub, s.Name), "node_modules"), depth + 1);
        }
      } else {
        visit(JoinPath(sub, "node_modules"), depth + 1);
      }
    }
  }
};

}  // namespace

bool safeSegments(const std::vector<std::string>& parts) {
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == "..") return false;
    if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return false;
  }
  return true;
}

std::string realDirInside(const std::string& project, const std::string& candidate) {
  const std::string base = resolve(project);
  const std::string real = resolve(candidate);
  if (base.empty() || real.empty()) return "";
  struct stat st {};
  NoteRead(real);
  if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  const std::string prefix = base == "/" ? base : base + "/";
  if (real.size() <= prefix.size() || !real.starts_with(prefix)) return "";
  return real;
}

std::vector<std::string> npmCopies(const std::string& start, const std::vector<std::string>& parts,
                                   int maxVisited) {
  npmWalk w{parts, maxVisited};
  w.visit(start, 0);
  return std::move(w.found);
}

std::string npmVersion(const std::string& folder) {
  std::optional<std::string> text =
      readOwnFile(JoinPath(folder, "package.json"), kNpmManifestLimit);
  if (!text) return "";
  Result<Json> doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("version");
  if (it == doc->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool composerInstalled(const std::string& project, const deps::Package& pkg) {
  const std::string dir = realDirInside(project, JoinPath(JoinPath(project, "vendor"), "composer"));
  if (dir.empty()) return false;
  std::optional<std::string> text =
      readOwnFile(JoinPath(dir, "installed.json"), kComposerInstalledLimit);
  if (!text) return false;
  Result<Json> doc = ParseJson(*text);
  if (!doc) return false;
  const Json* list = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("packages");
    if (it != doc->end() && it->is_array()) list = &*it;
  } else if (doc->is_array()) {
    // Composer 1 wrote the bare array.
    list = &*doc;
  }
  if (list == nullptr) return false;
  const std::string name = AsciiLower(pkg.Name);
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    auto n = entry.find("name");
    auto v = entry.find("version");
    if (n == entry.end() || v == entry.end() || !n->is_string() || !v->is_string()) continue;
    const std::string& version = v->get_ref<const std::string&>();
    if (AsciiLower(n->get_ref<const std::string&>()) == name &&
        (version == pkg.Version || version == "v" + pkg.Version)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> siteDirs(const std::string& project) {
  std::vector<std::string> out;
  const std::string venv = JoinPath(project, ".venv");
  const std::string lib = JoinPath(venv, "lib");
  // The folder is listed and its names matched, so nothing in the project's own path is
  // ever read as a pattern; a .venv that leads out of the project is not listed.
  if (realDirInside(project, lib).empty()) {
    return {JoinPath(JoinPath(venv, "Lib"), "site-packages")};
  }
  for (const Entry& e : listFolder(lib)) {
    if (::fnmatch("python*", e.Name.c_str(), FNM_PERIOD) != 0) continue;
    const std::string site = JoinPath(JoinPath(lib, e.Name), "site-packages");
    struct stat st {};
    NoteRead(site);
    if (::stat(site.c_str(), &st) == 0) out.push_back(site);
  }
  out.push_back(JoinPath(JoinPath(venv, "Lib"), "site-packages"));
  return out;
}

std::string metadataVersionIn(std::string_view text) {
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (TrimAsciiSpace(line).empty()) break;
    if (line.starts_with("Version:")) return std::string(TrimAsciiSpace(line.substr(8)));
  }
  return "";
}

std::string pyMetadataVersion(const std::string& distDir) {
  std::optional<std::string> text = readOwnFile(JoinPath(distDir, "METADATA"), kPyMetadataLimit);
  return text ? metadataVersionIn(*text) : "";
}

std::vector<std::string> recordDirsIn(std::string_view text, std::string_view distName) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : split(text, '\n')) {
    std::string_view file = line.substr(0, line.find(','));
    while (!file.empty() && file.front() == '"') file.remove_prefix(1);
    while (!file.empty() && file.back() == '"') file.remove_suffix(1);
    size_t slash = file.find('/');
    if (slash == std::string_view::npos || slash + 1 >= file.size()) continue;
    std::string top(file.substr(0, slash));
    if (top == distName || top == "__pycache__" || seen.contains(top)) continue;
    if (!safeSegments({top})) continue;
    seen.insert(top);
    out.push_back(std::move(top));
  }
  return out;
}

std::vector<std::string> pyRecordDirs(const std::string& distDir) {
  std::optional<std::string> text = readOwnFile(JoinPath(distDir, "RECORD"), kPyRecordLimit);
  if (!text) return {};
  return recordDirsIn(*text, BaseName(distDir));
}

std::vector<std::string> pythonCopies(const std::string& project, const deps::Package& pkg) {
  std::vector<std::string> out;
  const std::string want = pyNormal(pkg.Name);
  if (!safeSegments({want}) || want.find_first_not_of('_') == std::string::npos) return out;
  const std::string version = AsciiLower(pkg.Version);
  for (const std::string& dir : siteDirs(project)) {
    const std::string site = realDirInside(project, dir);
    if (site.empty()) continue;
    for (const Entry& e : listFolder(site)) {
      if (!e.IsDir || e.IsLink) continue;
      const std::string lower = AsciiLower(e.Name);
      if (!lower.ends_with(".dist-info")) continue;
      std::string_view stem = std::string_view(e.Name).substr(0, e.Name.size() - 10);
      size_t dash = stem.find('-');
      if (dash == std::string_view::npos || pyNormal(stem.substr(0, dash)) != want) continue;
      const std::string dist = JoinPath(site, e.Name);
      if (AsciiLower(pyMetadataVersion(dist)) != version) continue;
      out.push_back(dist);
      for (const std::string& top : pyRecordDirs(dist)) out.push_back(JoinPath(site, top));
    }
  }
  return out;
}

std::vector<std::string> installedCopies(const std::string& project, const deps::Package& pkg) {
  std::vector<std::string> candidates;
  if (pkg.Ecosystem == "npm") {
    std::vector<std::string> parts = split(pkg.Name, '/');
    const size_t want = pkg.Name.starts_with("@") ? 2 : 1;
    if (parts.size() != want || !safeSegments(parts)) return {};
    // Each copy is resolved before its manifest is read, so nothing outside is opened.
    for (const std::string& c : npmCopies(JoinPath(project, "node_modules"), parts)) {
      std::string real = realDirInside(project, c);
      if (!real.empty() && npmVersion(real) == pkg.Version) candidates.push_back(std::move(real));
    }
  } else if (pkg.Ecosystem == "PyPI") {
    candidates = pythonCopies(project, pkg);
  } else if (pkg.Ecosystem == "Packagist") {
    std::vector<std::string> parts = split(AsciiLower(pkg.Name), '/');
    if (parts.size() != 2 || !safeSegments(parts) || !composerInstalled(project, pkg)) return {};
    candidates.push_back(JoinPath(JoinPath(JoinPath(project, "vendor"), parts[0]), parts[1]));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& c : candidates) {
    std::string real = realDirInside(project, c);
    if (real.empty() || !seen.insert(real).second) continue;
    out.push_back(std::move(real));
  }
  return out;
}

}  // namespace qv::scan
