// requirements*.txt: pinned PyPI packages, all with the index verdict of the whole file.

#include "deps/requirements.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "base/trail.h"
#include "deps/fsutil.h"
#include "deps/python.h"
#include "deps/readers.h"

namespace qv::deps {

namespace {

// Includes are followed five levels deep; deeper ones (and cycles) give unknown.
constexpr int kMaxIncludeDepth = 5;
constexpr std::array<std::string_view, 4> kVenvNames = {".venv", "venv", "env", ".env"};

std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string absClean(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return cleanPath(ec ? p : abs.string());
}

std::string parentOf(const std::string& dir) {
  return cleanPath(std::filesystem::path(dir).parent_path().string());
}

bool isRoot(const std::string& dir) { return dir == "/"; }

enum class Look { Missing, Present, Failed };

// File information without following a link at the last element.
Look lookNoFollow(const std::string& path) {
  struct stat st {};
  NoteRead(path);
  if (::lstat(path.c_str(), &st) == 0) return Look::Present;
  if (errno == ENOENT || errno == ENOTDIR) return Look::Missing;
  return Look::Failed;
}

bool isShortOption(std::string_view name) {
  return name == "-i" || name == "-r" || name == "-c" || name == "-f";
}

bool isPinSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::vector<std::string_view> optionLines(const std::vector<std::string>& lines) {
  std::vector<std::string_view> out;
  for (const auto& l : lines)
    if (l.starts_with('-')) out.push_back(l);
  return out;
}

}  // namespace

std::optional<std::string> readRequirementsText(const std::string& path) {
  return readLimited(path, kLockfileLimit);
}

bool matchPin(std::string_view s, std::string& name, std::string& version) {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && isPinSpace(s[i])) ++i;
  };
  if (i >= s.size() || !isAlnum(s[i])) return false;
  std::size_t nameStart = i++;
  while (i < s.size() && (isAlnum(s[i]) || s[i] == '.' || s[i] == '_' || s[i] == '-')) ++i;
  std::size_t nameEnd = i;
  skipSpace();
  if (i < s.size() && s[i] == '[') {
    auto close = s.find(']', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
    skipSpace();
  }
  if (s.substr(i, 2) != "==") return false;
  i += 2;
  skipSpace();
  if (i >= s.size() || !isAlnum(s[i])) return false;
  std::size_t verStart = i++;
  while (i < s.size() &&
         (isAlnum(s[i]) || s[i] == '.' || s[i] == '_' || s[i] == '+' || s[i] == '!' || s[i] == '-'))
    ++i;
  if (i != s.size()) return false;
  name = std::string(s.substr(nameStart, nameEnd - nameStart));
  version = std::string(s.substr(verStart));
  return true;
}

std::vector<std::string> requirementLines(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t.push_back(text[i]);
  }
  std::string joined;
  joined.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\n') {
      joined.push_back(' ');
      ++i;
      continue;
    }
    joined.push_back(t[i]);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto nl = joined.find('\n', start);
    std::string_view line = std::string_view(joined).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? joined.size() + 1 : nl + 1;
    line = TrimAsciiSpace(line);
    if (auto c = line.find(" #"); c != std::string_view::npos)
      line = TrimAsciiSpace(line.substr(0, c));
    if (line.empty() || line.starts_with('#')) continue;
    out.emplace_back(line);
  }
  return out;
}

std::pair<std::string, bool> optionValue(std::string_view line,
                                         std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!line.starts_with(name)) continue;
    std::string_view rest = line.substr(name.size());
    if (!isShortOption(name) && !rest.empty() && rest[0] != ' ' && rest[0] != '\t' &&
        rest[0] != '=')
      continue;
    if (rest.starts_with('=')) rest.remove_prefix(1);
    return {unquote(rest), true};
  }
  return {"", false};
}

void reqOptions::combine(const reqOptions& other) {
  if (other.unknown) unknown = true;
  if (other.source == Source::Private) {
    if (source == Source::Private && registry != other.registry) unknown = true;
    source = Source::Private;
    registry = other.registry;
  }
}

void reqOptions::follow(const reqOptions& effect) {
  if (effect.source == Source::Private) {
    source = Source::Private;
    registry = effect.registry;
  }
  if (effect.unknown) unknown = true;
  included.insert(effect.included.begin(), effect.included.end());
}

void reqOptions::apply(std::string_view line, const std::string& base, int depth,
                       includeCache& cache) {
  if (auto [url, given] = optionValue(line, {"--index-url", "-i"}); given) {
    indexInfo info = pypiSource(url);
    if (info.src == Source::Private) {
      source = Source::Private;
      registry = info.reg;
    } else if (info.src == Source::Unknown) {
      unknown = true;
    }
    return;
  }
  if (auto [file, given] = optionValue(line, {"-r", "--requirement", "-c", "--constraint"});
      given) {
    std::string p = std::filesystem::path(file).is_absolute() ? file : JoinPath(base, file);
    p = cleanPath(p);
    included.insert(p);
    auto key = std::make_pair(p, depth);
    auto it = cache.outcomes.find(key);
    if (it == cache.outcomes.end()) {
      reqOptions effect;
      std::optional<std::string> text;
      if (depth < kMaxIncludeDepth && p.find("${") == std::string::npos)
        text = readRequirementsText(p);
      if (!text) {
        effect.unknown = true;
      } else {
        const std::string dir = DirName(p);
        const auto lines = requirementLines(*text);
        for (auto l : optionLines(lines)) effect.apply(l, dir, depth + 1, cache);
      }
      it = cache.outcomes.emplace(std::move(key), std::move(effect)).first;
    }
    follow(it->second);
    return;
  }
  if (optionValue(line, {"--extra-index-url"}).second ||
      optionValue(line, {"--find-links", "-f"}).second || line == "--no-index") {
    unknown = true;
  }
}

void reqOptions::applyPipIndex(std::string_view setting) {
  std::string_view t = TrimAsciiSpace(setting);
  auto end = t.find_first_of(" \t\n\r\v\f");
  indexInfo info = pypiSource(t.substr(0, end));
  if (info.src == Source::Unknown) {
    unknown = true;
  } else if (info.src == Source::Private) {
    reqOptions b;
    b.source = Source::Private;
    b.registry = info.reg;
    combine(b);
  }
}

void reqOptions::applyPipConfigFile(const std::string& path) {
  struct stat st {};
  NoteRead(path);
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) unknown = true;
    return;
  }
  auto data = readLimited(path, kSettingsLimit);
  if (!data) {
    unknown = true;
    return;
  }
  for (auto line : splitLines(*data)) {
    std::string_view t = TrimAsciiSpace(line);
    if (t.empty() || t.starts_with('#') || t.starts_with(';') || t.starts_with('[')) continue;
    if (line.starts_with(' ') || line.starts_with('\t')) continue;  // continued value
    auto cut = t.find_first_of("=:");
    if (cut == std::string_view::npos) continue;
    std::string key = AsciiLower(TrimAsciiSpace(t.substr(0, cut)));
    for (auto& c : key)
      if (c == '_') c = '-';
    std::string_view value = TrimAsciiSpace(t.substr(cut + 1));
    if (key == "no-index") {
      if (pipTrue(value)) unknown = true;
    } else if (key == "index-url") {
      if (value.empty()) {
        unknown = true;
      } else {
        applyPipIndex(value);
      }
    } else if (key == "find-links" || key == "extra-index-url") {
      unknown = true;
    }
  }
}

bool pipTrue(std::string_view setting) {
  std::string s = AsciiLower(TrimAsciiSpace(setting));
  return !(s.empty() || s == "0" || s == "f" || s == "n" || s == "no" || s == "off" ||
           s == "false");
}

std::vector<std::string> foldersUp(const std::string& path) {
  std::string home;
  if (auto h = Facts().HomeDir(); h && !h->empty()) home = absClean(*h);
  std::vector<std::string> out;
  std::string dir = DirName(absClean(path));
  dir = cleanPath(dir);
  while (true) {
    out.push_back(dir);
    if (isRoot(dir) || lookNoFollow(JoinPath(dir, ".git")) == Look::Present) break;
    std::string parent = parentOf(dir);
    if (parent == dir || isRoot(parent) || (!home.empty() && parent == home)) break;
    dir = parent;
  }
  return out;
}

reqOptions includersIn(const std::string& dir, const std::string& included, includeCache& cache) {
  reqOptions result;
  bool ok = false;
  auto entries = listDir(dir, &ok);
  if (!ok) {
    result.unknown = true;
    return result;
  }
  for (const auto& e : entries) {
    if (e.isDir) continue;
    if (!e.name.ends_with(".txt") && !e.name.ends_with(".in")) continue;
    const std::string p = cleanPath(JoinPath(dir, e.name));
    if (p == included) continue;
    auto text = readRequirementsText(p);
    if (!text) {
      result.unknown = true;
      continue;
    }
    reqOptions v;
    const auto lines = requirementLines(*text);
    for (auto l : optionLines(lines)) v.apply(l, dir, 0, cache);
    if (v.included.contains(included)) result.combine(v);
  }
  return result;
}

reqOptions includingOptions(const std::string& path, includeCache& cache) {
  const std::string self = absClean(path);
  reqOptions v;
  for (const auto& dir : foldersUp(self)) v.combine(includersIn(dir, self, cache));
  return v;
}

std::pair<std::vector<std::string>, bool> venvConfigPaths(const std::string& path) {
  std::vector<std::string> out;
  bool fault = false;
  for (const auto& dir : foldersUp(path)) {
    for (auto name : kVenvNames) {
      const std::string venv = JoinPath(dir, name);
      Look l = lookNoFollow(venv);
      if (l == Look::Failed) fault = true;
      if (l != Look::Present) continue;
      l = lookNoFollow(JoinPath(venv, "pyvenv.cfg"));
      if (l == Look::Failed) fault = true;
      if (l != Look::Present) continue;
      out.push_back(JoinPath(venv, "pip.conf"));
      out.push_back(JoinPath(venv, "pip.ini"));
    }
  }
  return {out, fault};
}

std::vector<std::string> pipConfigPaths() {
  std::vector<std::string> out = {"/etc/pip.conf", "/Library/Application Support/pip/pip.conf"};
  std::string xdgDirs = getenv("XDG_CONFIG_DIRS");
  if (xdgDirs.empty()) xdgDirs = "/etc/xdg";
  std::size_t start = 0;
  while (start <= xdgDirs.size()) {
    auto sep = xdgDirs.find(':', start);
    std::string entry =
        xdgDirs.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    start = sep == std::string::npos ? xdgDirs.size() + 1 : sep + 1;
    if (!entry.empty()) out.push_back(JoinPath(JoinPath(entry, "pip"), "pip.conf"));
  }
  if (auto v = getenv("ProgramData"); !v.empty()) out.push_back(JoinPath(v, "pip/pip.ini"));
  if (auto h = Facts().HomeDir(); h && !h->empty()) {
    out.push_back(JoinPath(*h, ".config/pip/pip.conf"));
    out.push_back(JoinPath(*h, ".pip/pip.conf"));
    out.push_back(JoinPath(*h, "pip/pip.ini"));
    out.push_back(JoinPath(*h, "Library/Application Support/pip/pip.conf"));
  }
  if (auto v = getenv("XDG_CONFIG_HOME"); !v.empty()) out.push_back(JoinPath(v, "pip/pip.conf"));
  if (auto v = getenv("APPDATA"); !v.empty()) out.push_back(JoinPath(v, "pip/pip.ini"));
  if (auto v = getenv("VIRTUAL_ENV"); !v.empty()) {
    out.push_back(JoinPath(v, "pip.conf"));
    out.push_back(JoinPath(v, "pip.ini"));
  }
  if (auto v = getenv("PIP_CONFIG_FILE"); !v.empty()) out.push_back(v);
  return out;
}

reqOptions pipSettings(const std::string& path) {
  reqOptions v;
  if (auto idx = getenv("PIP_INDEX_URL"); !idx.empty()) v.applyPipIndex(idx);
  if (!getenv("PIP_EXTRA_INDEX_URL").empty() || !getenv("PIP_FIND_LINKS").empty() ||
      pipTrue(getenv("PIP_NO_INDEX")))
    v.unknown = true;
  if (getenv("PIP_CONFIG_FILE") == "NUL") return v;
  auto [venvFiles, fault] = venvConfigPaths(path);
  if (fault) v.unknown = true;
  if (const auto& global = Facts().PipGlobalConfigFiles)
    for (const auto& f : global()) v.applyPipConfigFile(f);
  for (const auto& f : venvFiles) v.applyPipConfigFile(f);
  return v;
}

Lockfile parseRequirements(const std::string& path, std::string_view data) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = "PyPI";
  const bool dev = AsciiLower(BaseName(path)).find("dev") != std::string::npos;
  reqOptions verdict;
  includeCache cache;
  std::vector<Package> pkgs;
  const std::string base = DirName(path);
  for (const auto& line : requirementLines(data)) {
    if (line.starts_with('-')) {
      verdict.apply(line, base, 0, cache);
      continue;
    }
    std::string_view req = line;
    if (auto c = req.find(';'); c != std::string_view::npos) req = TrimAsciiSpace(req.substr(0, c));
    if (auto c = req.find(" --"); c != std::string_view::npos)
      req = TrimAsciiSpace(req.substr(0, c));
    Package p;
    if (!matchPin(req, p.Name, p.Version)) continue;
    p.Ecosystem = "PyPI";
    p.Dev = dev;
    pkgs.push_back(std::move(p));
  }
  verdict.combine(includingOptions(path, cache));
  verdict.combine(pipSettings(path));
  for (auto& p : pkgs) {
    if (verdict.unknown) {
      p.Source = Source::Unknown;
    } else {
      p.Source = verdict.source;
      if (verdict.source == Source::Private) p.Registry = verdict.registry;
    }
  }
  pkgs = dedupePackages(std::move(pkgs));
  sortPackages(pkgs);
  lf.Packages = std::move(pkgs);
  return lf;
}

Lockfile parseRequirementsFile(const std::string& path) {
  auto text = readRequirementsText(path);
  if (!text) return cannotReadLockfile(path, "PyPI");
  return parseRequirements(path, *text);
}

}  // namespace qv::deps
