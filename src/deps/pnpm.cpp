#include "deps/pnpm.h"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "deps/readers.h"
#include "deps/yarn.h"

namespace qv::deps {

std::string pnpmMajor(std::string_view version) {
  return std::string(version.substr(0, version.find('.')));
}

bool pnpmBefore5(std::string_view version) {
  std::string major = pnpmMajor(version);
  std::string_view digits = major;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 9) return digits.empty() || negative;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return true;
    n = n * 10 + (c - '0');
  }
  return negative || n < 5;
}

bool pnpmV5Key(std::string_view key, std::string& name, std::string& version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool scoped = key.starts_with('@');
  std::size_t vi = scoped ? 2 : 1;
  if (vi >= parts.size() || parts[0].empty()) return false;
  if (!scoped && parts.size() > 2 && parts[0].find('.') != std::string_view::npos) return false;
  std::string_view v = parts[vi].substr(0, parts[vi].find('_'));
  if (v.empty() || v.front() < '0' || v.front() > '9' || v.find(':') != std::string_view::npos) {
    return false;
  }
  std::string n;
  for (std::size_t i = 0; i < vi; ++i) {
    if (i > 0) n.push_back('/');
    n.append(parts[i]);
  }
  name = std::move(n);
  version = std::string(v);
  return true;
}

bool pnpmKey(std::string_view key, bool v5, std::string& name, std::string& version) {
  std::string k = unquote(key);
  std::string_view rest = k;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (v5) return pnpmV5Key(rest, name, version);
  rest = rest.substr(0, rest.find('('));
  std::string n, v;
  if (!splitNameVersion(rest, n, v)) return false;
  if (v.find_first_of(":/") != std::string::npos) return false;
  name = std::move(n);
  version = std::move(v);
  return true;
}

namespace {

std::size_t leadingSpaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool isDepSection(std::string_view key) {
  return key == "dependencies" || key == "devDependencies" || key == "optionalDependencies";
}

struct current {
  Package pkg;
  bool devSeen = false;
  bool dev = false;
  bool hostLike = false;
};

}  // namespace

pnpmResult parsePnpmLock(std::string_view text, const Registries& regs) {
  pnpmResult r;
  std::string section;     // top-level section
  std::string depSection;  // "" when none
  std::size_t depIndent = 0;
  std::optional<current> cur;
  std::set<std::string> prodNames, devNames;

  auto complete = [&] {
    if (!cur) return;
    if (cur->devSeen) cur->pkg.Dev = cur->dev;
    if (cur->hostLike) {
      cur->pkg.Source = Source::Unknown;
      cur->pkg.Registry.clear();
    }
    r.packages.push_back(std::move(cur->pkg));
    cur.reset();
  };

  for (std::string_view line : splitLines(text)) {
    std::string_view t = TrimAsciiSpace(line);
    if (t.empty() || t.front() == '#') continue;
    std::size_t indent = leadingSpaces(line);
    std::string_view key = t.substr(0, t.find(':'));
    std::string_view value =
        t.find(':') == std::string_view::npos ? std::string_view() : t.substr(t.find(':') + 1);

    if (indent == 0) {
      complete();
      section = std::string(key);
      if (key == "lockfileVersion") {
        r.version = unquote(yamlValue(value));
        depSection.clear();
      } else if (isDepSection(key)) {
        depSection = std::string(key);
        depIndent = 0;
      } else {
        depSection.clear();
      }
      continue;
    }

    if (section == "packages") {
      if (indent == 2) {
        complete();
        // A plain key may itself hold ":" (local-pkg@file:local-pkg:), so it ends at the
        // ":" that closes the line or at the first ": ".
        std::string_view k;
        if (t.front() == '"' || t.front() == '\'') {
          k = t.substr(0, t.rfind(t.front()) + 1);
        } else if (t.back() == ':') {
          k = t.substr(0, t.size() - 1);
        } else {
          k = t.substr(0, t.find(": "));
        }
        ++r.keys;
        std::string name, version;
        if (pnpmKey(k, pnpmMajor(r.version) == "5", name, version)) {
          cur.emplace();
          cur->pkg.Ecosystem = "npm";
          cur->pkg.Name = std::move(name);
          cur->pkg.Version = std::move(version);
          auto src = configuredSource(regs, cur->pkg.Name);
          cur->pkg.Source = src.Source;
          cur->pkg.Registry = src.Registry;
          const std::string& n = cur->pkg.Name;
          auto slash = n.find('/');
          cur->hostLike = slash != std::string::npos && !n.starts_with('@') &&
                          n.substr(0, slash).find('.') != std::string::npos;
        }
      } else if (indent == 4 && cur) {
        if (key == "dev") {
          cur->devSeen = true;
          cur->dev = TrimAsciiSpace(value) == "true";
        } else if (key == "resolution") {
          std::string tarball = inlineField(value, "tarball");
          if (!tarball.empty()) {
            auto src = npmSource(tarball);
            cur->pkg.Source = src.Source;
            cur->pkg.Registry = src.Registry;
          } else if (value.find("type:") != std::string_view::npos ||
                     TrimAsciiSpace(value).empty() ||
                     (value.find("integrity") == std::string_view::npos &&
                      value.find("directory") != std::string_view::npos)) {
            // A git, folder or other non-registry resolution, or one written as a
            // block that is not read here: where it comes from is not known.
            cur->pkg.Source = Source::Unknown;
            cur->pkg.Registry.clear();
          }
        }
      }
      continue;
    }

    if (section == "importers" || isDepSection(section)) {
      if (isDepSection(key)) {
        depSection = std::string(key);
        depIndent = indent;
        continue;
      }
      if (depSection.empty()) continue;
      if (indent <= depIndent) {
        depSection.clear();
      } else if (indent == depIndent + 2) {
        std::string name = unquote(key);
        (depSection == "devDependencies" ? devNames : prodNames).insert(std::move(name));
      }
    }
  }
  complete();

  for (auto& p : r.packages) {
    bool prod = prodNames.contains(p.Name), dev = devNames.contains(p.Name);
    p.Direct = prod || dev;
    if (!p.Dev && dev && !prod) p.Dev = true;
  }
  r.packages = dedupePackages(std::move(r.packages));
  return r;
}

Lockfile parsePnpmLockFile(const std::string& path) {
  auto data = readLimited(path, kLockfileLimit);
  if (!data) return cannotReadLockfile(path, "npm");
  return parsePnpmLockData(path, *data);
}

Lockfile parsePnpmLockData(const std::string& path, std::string_view data) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = "npm";
  std::string folder = DirName(path);
  auto r = parsePnpmLock(dropPartialLine(data), npmRegistries(folder));
  if (!r.version.empty() && pnpmBefore5(r.version)) {
    lf.Skipped = fmt::format(
        "pnpm-lock.yaml version {} is too old to read; run pnpm install with a newer pnpm",
        r.version);
    return lf;
  }
  if (!r.packages.empty() || r.keys == 0) {
    applyNpmSafetyRules(r.packages, folder, npmLogin(folder));
    lf.Packages = std::move(r.packages);
    return lf;
  }
  lf.Skipped = "no package in pnpm-lock.yaml could be read";
  return lf;
}

}  // namespace qv::deps
