// uv.lock, poetry.lock and Pipfile.lock: PyPI packages and the index each comes from.

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "base/trail.h"
#include "deps/fsutil.h"
#include "deps/json_members.h"
#include "deps/python.h"
#include "deps/readers.h"

namespace qv::deps {

namespace {

constexpr std::size_t kPythonLimit = 50u << 20;

// The public index: its web host, its older web host and its file host.
constexpr std::array<std::string_view, 3> kPyPIHosts = {"pypi.org", "pypi.python.org",
                                                        "files.pythonhosted.org"};

Lockfile pythonLockfile(const std::string& path) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = "PyPI";
  return lf;
}

Lockfile cannotRead(const std::string& path) { return cannotReadLockfile(path, "PyPI"); }

Package pypiPackage() {
  Package p;
  p.Ecosystem = "PyPI";
  return p;
}

void finish(Lockfile& lf, std::vector<Package> pkgs) {
  pkgs = dedupePackages(std::move(pkgs));
  sortPackages(pkgs);
  lf.Packages = std::move(pkgs);
}

void setIndex(Package& p, const indexInfo& info) {
  p.Source = info.src;
  p.Registry = info.src == Source::Private ? info.reg : "";
}

// "==1.2.3" gives "1.2.3"; ranges, wildcards and lists give nothing.
std::optional<std::string> exactPin(std::string_view v) {
  if (!v.starts_with("==") || v.size() < 3) return std::nullopt;
  v.remove_prefix(2);
  if (v.find_first_of("*,<>= ") != std::string_view::npos) return std::nullopt;
  return std::string(v);
}

}  // namespace

indexInfo pypiSource(std::string_view url) {
  std::string host = urlHost(url);
  if (host.empty() || url.find("${") != std::string_view::npos) return {};
  for (auto h : kPyPIHosts)
    if (h == host) return {Source::Public, ""};
  return {Source::Private, host};
}

std::optional<std::string> readPython(const std::string& path) {
  auto data = readLimited(path, kPythonLimit);
  if (!data) return std::nullopt;
  data->resize(dropPartialLine(*data).size());
  return data;
}

namespace {

// Where a TOML line starts: at the top level, or inside a value begun on an earlier
// line (a multi-line string, or an array or inline table not yet closed).
struct tomlScan {
  enum class Str { None, MultiBasic, MultiLiteral } str = Str::None;
  int depth = 0;  // open "[" and "{" of values

  bool topLevel() const { return str == Str::None && depth == 0; }

  // Follows one line (without its line feed). Single-line strings and comments end
  // with the line; a string left open at the line end is invalid TOML and closed here.
  void line(std::string_view s) {
    std::size_t i = 0;
    auto closeMulti = [&](char q) {
      while (i < s.size()) {
        if (q == '"' && s[i] == '\\') {
          i += 2;
          continue;
        }
        if (s.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''")) {
          i += 3;
          // Up to two more quotes belong to the text before the closing three.
          for (int extra = 0; extra < 2 && i < s.size() && s[i] == q; ++extra) ++i;
          str = Str::None;
          return;
        }
        ++i;
      }
    };
    if (str == Str::MultiBasic) closeMulti('"');
    if (str == Str::MultiLiteral) closeMulti('\'');
    while (i < s.size() && str == Str::None) {
      char c = s[i];
      if (c == '#') return;
      if (c == '"' || c == '\'') {
        if (s.substr(i + 1, 2) == std::string_view(c == '"' ? "\"\"" : "''")) {
          i += 3;
          str = c == '"' ? Str::MultiBasic : Str::MultiLiteral;
          closeMulti(c);
          continue;
        }
        for (++i; i < s.size() && s[i] != c; ++i)
          if (c == '"' && s[i] == '\\') ++i;
        ++i;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth > 0) --depth;
      ++i;
    }
  }
};

// A key written in quotes is the same key to a TOML reader.
std::string tomlKey(std::string_view k) {
  if (k.size() >= 2 && (k.front() == '"' || k.front() == '\'') && k.back() == k.front() &&
      k.substr(1, k.size() - 2).find_first_of("\"'\\") == std::string_view::npos)
    k = k.substr(1, k.size() - 2);
  return std::string(k);
}

}  // namespace

std::vector<tomlEntry> tomlEntries(std::string_view text) {
  std::vector<tomlEntry> out;
  std::string header;
  tomlScan scan;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool top = scan.topLevel();
    if (!top || line.empty() || line[0] != '[') scan.line(line);
    if (!top || line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t' || line[0] == '#') continue;
    if (line[0] == '[') {
      std::string_view t = TrimAsciiSpace(line);
      tomlEntry e;
      e.array = t.starts_with("[[");
      if (auto h = t.find('#'); h != std::string_view::npos) t = t.substr(0, h);
      auto b = t.find_first_not_of("[] \t");
      t = b == std::string_view::npos ? std::string_view()
                                      : t.substr(b, t.find_last_not_of("[] \t") - b + 1);
      header = std::string(TrimAsciiSpace(t));
      e.header = header;
      out.push_back(std::move(e));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    tomlEntry e;
    e.header = header;
    e.key = tomlKey(TrimAsciiSpace(line.substr(0, eq)));
    e.val = std::string(TrimAsciiSpace(line.substr(eq + 1)));
    out.push_back(std::move(e));
  }
  return out;
}

std::pair<std::string, std::string> tomlInlineFirst(std::string_view val) {
  std::string_view t = TrimAsciiSpace(val);
  if (t.starts_with('{')) t.remove_prefix(1);
  if (t.ends_with('}')) t.remove_suffix(1);
  t = TrimAsciiSpace(t);
  if (auto c = t.find(", "); c != std::string_view::npos) t = t.substr(0, c);
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return {};
  return {std::string(TrimAsciiSpace(t.substr(0, eq))), yamlValue(t.substr(eq + 1))};
}

bool poetryPrimarySource(const std::string& dir) {
  const std::string path = JoinPath(dir, "pyproject.toml");
  std::error_code ec;
  NoteRead(path);
  if (!std::filesystem::exists(std::filesystem::status(path, ec)) || ec) return false;
  auto text = readPython(path);
  if (!text) return true;
  for (const auto& e : tomlEntries(*text)) {
    if (e.header != "tool.poetry.source") continue;
    if (e.key == "priority") {
      std::string v = AsciiLower(yamlValue(e.val));
      if (v == "primary" || v == "default") return true;
    }
    if (e.key == "default" && yamlValue(e.val) == "true") return true;
  }
  return false;
}

Lockfile parseUvLock(const std::string& path, std::string_view data) {
  Lockfile lf = pythonLockfile(path);
  std::vector<Package> pkgs;
  std::optional<Package> open;
  auto close = [&] {
    if (open && !open->Name.empty() && !open->Version.empty()) pkgs.push_back(std::move(*open));
    open.reset();
  };
  for (const auto& e : tomlEntries(data)) {
    if (e.key.empty()) {
      close();
      if (e.array && e.header == "package") open = pypiPackage();
      continue;
    }
    if (!open || e.header != "package") continue;
    if (e.key == "name") {
      open->Name = yamlValue(e.val);
    } else if (e.key == "version") {
      open->Version = yamlValue(e.val);
    } else if (e.key == "source") {
      // Folders, editable and virtual projects, git and direct URLs stay unknown.
      auto [k, v] = tomlInlineFirst(e.val);
      setIndex(*open, k == "registry" ? pypiSource(v) : indexInfo{});
    }
  }
  close();
  finish(lf, std::move(pkgs));
  return lf;
}

Lockfile parseUvLockFile(const std::string& path) {
  auto text = readPython(path);
  if (!text) return cannotRead(path);
  return parseUvLock(path, *text);
}

namespace {

struct poetryOpen {
  Package pkg;
  bool hasSourceTable = false;
  std::string url, type;
};

}  // namespace

Lockfile parsePoetryLock(const std::string& path, std::string_view data) {
  Lockfile lf = pythonLockfile(path);
  // A project whose pyproject.toml names another primary index leaves the origin of
  // packages without a source table open.
  const Source defaultSource =
      poetryPrimarySource(DirName(path)) ? Source::Unknown : Source::Public;
  std::vector<Package> pkgs;
  std::optional<poetryOpen> open;
  bool metadata = false;
  auto close = [&] {
    if (!open) return;
    if (!open->pkg.Name.empty() && !open->pkg.Version.empty()) {
      if (open->hasSourceTable)
        setIndex(open->pkg, open->type == "legacy" ? pypiSource(open->url) : indexInfo{});
      pkgs.push_back(std::move(open->pkg));
    }
    open.reset();
  };
  for (const auto& e : tomlEntries(data)) {
    if (e.key.empty()) {
      if (e.array && e.header == "package") {
        close();
        open.emplace();
        open->pkg = pypiPackage();
        open->pkg.Source = defaultSource;
      } else if (e.header == "package.source") {
        if (open) open->hasSourceTable = true;
      } else if (e.header == "metadata") {
        close();
        metadata = true;
      }
      continue;
    }
    if (!open) continue;
    if (e.header == "package") {
      if (e.key == "name") {
        open->pkg.Name = yamlValue(e.val);
      } else if (e.key == "version") {
        open->pkg.Version = yamlValue(e.val);
      } else if (e.key == "groups") {
        if (e.val.find("\"main\"") == std::string::npos &&
            e.val.find("'main'") == std::string::npos)
          open->pkg.Dev = true;
      } else if (e.key == "category") {
        open->pkg.Dev = yamlValue(e.val) == "dev";
      }
    } else if (e.header == "package.source") {
      if (e.key == "url") open->url = yamlValue(e.val);
      if (e.key == "type") open->type = yamlValue(e.val);
    }
  }
  // A file cut before its metadata may have lost the last package's source table.
  if (!metadata && open) {
    open->pkg.Source = Source::Unknown;
    open->pkg.Registry.clear();
  }
  close();
  finish(lf, std::move(pkgs));
  return lf;
}

Lockfile parsePoetryLockFile(const std::string& path) {
  auto text = readPython(path);
  if (!text) return cannotRead(path);
  return parsePoetryLock(path, *text);
}

Lockfile parsePipfileLock(const std::string& path, std::string_view data) {
  Lockfile lf = pythonLockfile(path);
  auto doc = ParseJson(data);
  if (!doc) {
    lf.Err = doc.error();
    return lf;
  }
  auto fail = [&](Error e) {
    lf.Err = std::move(e);
    return lf;
  };
  if (!doc->is_object() && !doc->is_null())
    return fail(
        Errorf("json: cannot decode a lockfile of kind {} into an object", doc->type_name()));

  std::map<std::string, indexInfo> sources;
  bool anySource = false, allPublic = true;
  if (const Json* meta = jsonMember(*doc, "_meta", false); meta && !meta->is_null()) {
    if (!meta->is_object())
      return fail(Errorf("json: cannot decode _meta of kind {} into an object", meta->type_name()));
    if (const Json* srcs = jsonMember(*meta, "sources", false); srcs && !srcs->is_null()) {
      if (!srcs->is_array())
        return fail(
            Errorf("json: cannot decode sources of kind {} into an array", srcs->type_name()));
      for (const auto& s : *srcs) {
        if (!s.is_object() && !s.is_null())
          return fail(
              Errorf("json: cannot decode a source of kind {} into an object", s.type_name()));
        auto name = jsonText(s, "name", true);
        auto url = jsonText(s, "url", true);
        if (!name) return fail(name.error());
        if (!url) return fail(url.error());
        indexInfo info = pypiSource(*url);
        sources[*name] = info;
        anySource = true;
        if (info.src != Source::Public) allPublic = false;
      }
    }
  }
  const bool defaultPublic = anySource && allPublic;

  struct entry {
    std::string name, version, index;
  };
  auto section = [&](std::string_view key) -> Result<std::vector<entry>> {
    std::vector<entry> out;
    const Json* sec = jsonMember(*doc, key, false);
    if (sec == nullptr || sec->is_null()) return out;
    if (!sec->is_object())
      return Fail(
          Errorf("json: cannot decode {} of kind {} into an object", key, sec->type_name()));
    for (auto it = sec->begin(); it != sec->end(); ++it) {
      const Json& v = it.value();
      if (!v.is_object() && !v.is_null())
        return Fail(Errorf("json: cannot decode package {} of kind {} into an object", it.key(),
                           v.type_name()));
      auto version = jsonText(v, "version");
      auto index = jsonText(v, "index");
      if (!version) return Fail(version.error());
      if (!index) return Fail(index.error());
      out.push_back({it.key(), *version, *index});
    }
    std::sort(out.begin(), out.end(),
              [](const entry& a, const entry& b) { return a.name < b.name; });
    return out;
  };
  auto prod = section("default");
  if (!prod) return fail(prod.error());
  auto dev = section("develop");
  if (!dev) return fail(dev.error());

  std::vector<Package> pkgs;
  auto add = [&](const std::vector<entry>& entries, bool isDev) {
    for (const auto& e : entries) {
      auto version = exactPin(e.version);
      if (!version) continue;
      Package p = pypiPackage();
      p.Name = e.name;
      p.Version = *version;
      p.Dev = isDev;
      if (!e.index.empty()) {
        auto it = sources.find(e.index);
        setIndex(p, it == sources.end() ? indexInfo{} : it->second);
      } else {
        p.Source = defaultPublic ? Source::Public : Source::Unknown;
      }
      pkgs.push_back(std::move(p));
    }
  };
  add(*prod, false);
  add(*dev, true);
  finish(lf, std::move(pkgs));
  return lf;
}

Lockfile parsePipfileLockFile(const std::string& path) {
  auto data = readLimited(path, kPythonLimit);
  if (!data) return cannotRead(path);
  return parsePipfileLock(path, *data);
}

}  // namespace qv::deps
