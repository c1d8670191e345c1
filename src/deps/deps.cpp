#include "deps/deps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/trail.h"
#include "deps/fsutil.h"
#include "deps/readers.h"
#include "helpers/dirlist.h"

extern char** environ;  // NOLINT

namespace qv::deps {

// ---- Source and Package ----------------------------------------------------------

std::string_view MarshalText(Source s) {
  switch (s) {
    case Source::Public:
      return "public";
    case Source::Private:
      return "private";
    default:
      return "unknown";
  }
}

Source UnmarshalText(std::string_view text) {
  if (text == "public") return Source::Public;
  if (text == "private") return Source::Private;
  return Source::Unknown;
}

Json ToJson(const Package& p) {
  Json j = Json::object();
  j["ecosystem"] = p.Ecosystem;
  j["name"] = p.Name;
  j["version"] = p.Version;
  j["source"] = std::string(MarshalText(p.Source));
  if (p.Dev) j["dev"] = true;
  if (p.Direct) j["direct"] = true;
  if (!p.Via.empty()) j["via"] = p.Via;
  if (!p.Registry.empty()) j["registry"] = p.Registry;
  return j;
}

Result<Package> PackageFromJson(const Json& j) {
  if (!j.is_object()) return Fail("package is not a JSON object");
  Package p;
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(Errorf("package field {} is not a text", key));
    out = it->get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return Fail(Errorf("package field {} is not a truth value", key));
    out = it->get<bool>();
    return {};
  };
  std::string source;
  for (auto st : {text("ecosystem", p.Ecosystem), text("name", p.Name), text("version", p.Version),
                  text("source", source), flag("dev", p.Dev), flag("direct", p.Direct),
                  text("via", p.Via), text("registry", p.Registry)}) {
    if (!st) return Fail(st.error());
  }
  p.Source = UnmarshalText(source);
  return p;
}

// ---- Lockfile names --------------------------------------------------------------

const std::map<std::string, std::string, std::less<>>& LockfileNames() {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"package-lock.json", "npm"},
      {"npm-shrinkwrap.json", "npm"},
      {"pnpm-lock.yaml", "npm"},
      {"yarn.lock", "npm"},
      {"bun.lock", "npm"},
      {"bun.lockb", "npm"},
      {"composer.lock", "Packagist"},
      {"uv.lock", "PyPI"},
      {"poetry.lock", "PyPI"},
      {"Pipfile.lock", "PyPI"},
      {"go.mod", "Go"},
      {"go.sum", "Go"},
  };
  return names;
}

namespace {

constexpr std::string_view kReqPrefix = "requirements";
constexpr std::string_view kReqSuffix = ".txt";

bool isRequirementsName(std::string_view base) {
  return base.size() >= kReqPrefix.size() + kReqSuffix.size() && base.starts_with(kReqPrefix) &&
         base.ends_with(kReqSuffix);
}

using Reader = Lockfile (*)(const std::string&);

const std::map<std::string, Reader, std::less<>>& readerTable() {
  static const std::map<std::string, Reader, std::less<>> readers = {
      {"package-lock.json", parseNPMLockFile},
      {"npm-shrinkwrap.json", parseNPMLockFile},
      {"pnpm-lock.yaml", parsePnpmLockFile},
      {"yarn.lock", parseYarnLockFile},
      {"bun.lock", parseBunLockFile},
      {"composer.lock", parseComposerLockFile},
      {"uv.lock", parseUvLockFile},
      {"poetry.lock", parsePoetryLockFile},
      {"Pipfile.lock", parsePipfileLockFile},
      {"go.mod", parseGoModFile},
      {"go.sum", parseGoSumFile},
  };
  return readers;
}

}  // namespace

bool IsLockfileName(std::string_view base) {
  const auto& names = LockfileNames();
  return names.find(base) != names.end() || isRequirementsName(base);
}

Lockfile cannotReadLockfile(const std::string& path, std::string_view ecosystem) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = std::string(ecosystem);
  lf.Err = Error(std::string(kCannotRead));
  return lf;
}

std::string ecosystemOf(std::string_view base) {
  const auto& names = LockfileNames();
  if (auto it = names.find(base); it != names.end()) return it->second;
  if (isRequirementsName(base)) return "PyPI";
  return "";
}

std::optional<Lockfile> ParseFile(const std::string& path) {
  std::string base = BaseName(path);
  if (!IsLockfileName(base)) return std::nullopt;
  if (base == "bun.lockb") {
    Lockfile lf;
    lf.Path = path;
    lf.Ecosystem = "npm";
    lf.Skipped = "bun.lockb is binary; run bun install --save-text-lockfile";
    return lf;
  }
  const auto& readers = readerTable();
  if (auto it = readers.find(base); it != readers.end()) return it->second(path);
  if (isRequirementsName(base)) return parseRequirementsFile(path);
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = ecosystemOf(base);
  lf.Skipped = std::string(kNotSupported);
  return lf;
}

std::vector<Lockfile> ParseDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : listDir(dir)) {
    if (e.isDir) continue;
    if (IsLockfileName(e.name)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<Lockfile> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    if (auto lf = ParseFile(JoinPath(dir, n))) out.push_back(std::move(*lf));
  }
  return out;
}

namespace {

bool isVcsDir(std::string_view name) { return name == ".git" || name == ".hg" || name == ".svn"; }

void walkFind(const std::string& dir, bool isRoot, const std::vector<std::string>& exclude,
              bool all, std::set<std::string>& found) {
  if (!isRoot) {
    std::string name = BaseName(dir);
    if (isVcsDir(name)) return;
    if (!all && isSkipDir(name)) return;
  }
  if (isUnder(dir, exclude)) return;
  bool ok = false;
  auto entries = listDir(dir, &ok);
  if (!ok) return;
  for (const auto& e : entries) {
    std::string p = JoinPath(dir, e.name);
    if (e.isDir) {
      walkFind(p, false, exclude, all, found);
    } else if (e.isRegular && IsLockfileName(e.name)) {
      found.insert(dir);
    }
  }
}

}  // namespace

std::vector<std::string> Find(const std::vector<std::string>& roots,
                              const std::vector<std::string>& exclude, bool all,
                              std::vector<UnreadFolder>* unread) {
  std::set<std::string> found;
  for (const auto& root : roots) {
    // A root given as a link to a folder is walked (the user named it); links met
    // below the root are never followed.
    struct stat st {};
    NoteRead(root);
    if (::stat(root.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A root that cannot be listed is named, never taken for one without lockfiles.
      if (const int err = helpers::ListError(root); err != 0 && !isUnder(root, exclude)) {
        if (unread != nullptr) unread->push_back({root, SysError("", err).Text()});
        continue;
      }
      walkFind(root, true, exclude, all, found);
    } else if (S_ISREG(st.st_mode) && IsLockfileName(BaseName(root))) {
      found.insert(DirName(root));
    }
  }
  return {found.begin(), found.end()};
}

// ---- Merge and order -------------------------------------------------------------

namespace {

int restrictiveness(Source s) {
  switch (s) {
    case Source::Public:
      return 0;
    case Source::Private:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

std::vector<Package> dedupePackages(std::vector<Package> pkgs) {
  std::vector<Package> out;
  out.reserve(pkgs.size());
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (auto& p : pkgs) {
    auto key = std::make_pair(p.Name, p.Version);
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(std::move(key), out.size());
      out.push_back(std::move(p));
      continue;
    }
    Package& kept = out[it->second];
    kept.Direct = kept.Direct || p.Direct;
    kept.Dev = kept.Dev && p.Dev;
    int rn = restrictiveness(p.Source), rk = restrictiveness(kept.Source);
    if (rn > rk || (rn == rk && kept.Registry.empty())) {
      kept.Source = p.Source;
      kept.Registry = p.Registry;
    }
  }
  return out;
}

void sortPackages(std::vector<Package>& pkgs) {
  std::sort(pkgs.begin(), pkgs.end(), [](const Package& a, const Package& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Version < b.Version;
  });
}

// ---- Text helpers ----------------------------------------------------------------

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Schemes whose authority a browser-style parser also ends at a backslash.
bool isSpecialScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// "1.2.3.4" with four decimal parts of 0 to 255 and no leading zeros.
bool isPlainIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || !allDigits(part)) return false;
    if (part.size() > 1 && part.front() == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// A host whose last label is a number is an IPv4 address to a browser-style parser,
// which also reads octal, hexadecimal and shortened forms ("0x7f.1"); only the plain
// dotted form means the same to every parser.
bool endsInNumber(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (allDigits(last)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!isHexDigit(c)) return false;
    return true;
  }
  return false;
}

bool isIPv6Text(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  for (char c : s) {
    if (!isHexDigit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

}  // namespace

// Package managers fetch with browser-style (WHATWG) URL parsing, while other tools
// read the same text differently. Where they could disagree on the host (control
// characters, spaces, backslashes before the path, percent-escapes or non-ASCII in the
// host, odd slashes, numeric host forms), the text is rejected, so that no reader takes
// a host that the fetching program would not contact.
std::optional<URLParts> parseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts u;
  std::string_view rest = text;
  // A scheme is letters first, then letters, digits, "+", "-", "."; it ends at ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      u.Scheme = AsciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  const bool special = isSpecialScheme(u.Scheme);
  auto endsAuthority = [&](char c) {
    return c == '/' || c == '?' || c == '#' || (special && c == '\\');
  };
  // Anything but exactly two slashes before the host is read as a host by one parser
  // and as a path by another.
  if (special && u.Scheme != "file" &&
      (rest.size() < 3 || !rest.starts_with("//") || rest[2] == '/' || rest[2] == '\\'))
    return std::nullopt;
  if (!rest.starts_with("//")) {
    auto cut = rest.find_first_of("?#");
    u.Path = std::string(rest.substr(0, cut));
    return u;
  }
  u.HasAuthority = true;
  rest.remove_prefix(2);
  std::size_t end = 0;
  while (end < rest.size() && !endsAuthority(rest[end])) ++end;
  // A browser-style parser ends the host at a backslash, others reject it, and in
  // quoted lockfile values it may start an escape that the package manager decodes
  // ("\u002e"): the host cannot be told.
  if (end < rest.size() && rest[end] == '\\') return std::nullopt;
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = rest.substr(end);
  tail = tail.substr(0, tail.find_first_of("?#"));
  u.Path = std::string(tail);
  if (special)
    for (auto& c : u.Path)
      if (c == '\\') c = '/';
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    host = host.substr(1, close - 1);
    if (!isIPv6Text(host)) return std::nullopt;
  } else {
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (char c : host) {
      if (!isHostChar(c)) return std::nullopt;
    }
    if (endsInNumber(host) && !isPlainIPv4(host)) return std::nullopt;
  }
  if (!allDigits(port) || port.size() > 5) return std::nullopt;
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return std::nullopt;
  if (special && u.Scheme != "file" && host.empty()) return std::nullopt;
  u.Host = AsciiLower(host);
  u.Port = std::string(port);
  return u;
}

std::string urlHost(std::string_view text) {
  auto u = parseURL(TrimAsciiSpace(text));
  if (!u) return "";
  if (u->Scheme != "http" && u->Scheme != "https") return "";
  return u->Host;
}

bool splitNameVersion(std::string_view text, std::string& name, std::string& version) {
  auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  name = std::string(text.substr(0, at));
  version = std::string(text.substr(at + 1));
  return true;
}

std::string unquote(std::string_view text) {
  std::string_view t = TrimAsciiSpace(text);
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    t = t.substr(1, t.size() - 2);
  }
  return std::string(t);
}

std::string yamlValue(std::string_view text) {
  std::string_view t = TrimAsciiSpace(text);
  if (!t.empty() && (t.front() == '"' || t.front() == '\'')) {
    auto close = t.find(t.front(), 1);
    if (close == std::string_view::npos) return std::string(t);
    return std::string(t.substr(1, close - 1));
  }
  if (auto c = t.find(" #"); c != std::string_view::npos) t = t.substr(0, c);
  return std::string(TrimAsciiSpace(t));
}

std::string_view dropPartialLine(std::string_view text) {
  if (text.empty() || text.back() == '\n') return text;
  auto nl = text.rfind('\n');
  if (nl == std::string_view::npos) return text.substr(0, 0);
  return text.substr(0, nl + 1);
}

std::string getenv(std::string_view name) {
  const auto& env = Facts().Environ;
  if (!env) return "";
  for (const auto& entry : env()) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (EqualFoldAscii(std::string_view(entry).substr(0, eq), name)) return entry.substr(eq + 1);
  }
  return "";
}

// ---- Process facts ---------------------------------------------------------------

namespace {

std::vector<std::string> realEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> realHomeDir() {
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::string(home);
}

// A PATH search like a shell's, except that relative entries (the current folder
// among them) are never used: a "node" planted in the working folder is not ours.
Result<std::string> realLookNode() {
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::string_view rest = path == nullptr ? "" : path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = JoinPath(dir, "node");
      struct stat st {};
      NoteRead(candidate);
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Fail("exec: \"node\": executable file not found in $PATH");
}

std::mutex& factsMu() {
  static std::mutex mu;
  return mu;
}

ProcessFacts& factsSlot() {
  static ProcessFacts facts = RealProcessFacts();
  return facts;
}

ProcessFacts withFallbacks(ProcessFacts f) {
  if (!f.Environ) f.Environ = [] { return std::vector<std::string>{}; };
  if (!f.HomeDir) f.HomeDir = []() -> Result<std::string> { return Fail("no home folder"); };
  if (!f.LookNode) f.LookNode = []() -> Result<std::string> { return Fail("no node"); };
  if (!f.PipGlobalConfigFiles) f.PipGlobalConfigFiles = [] { return std::vector<std::string>{}; };
  return f;
}

}  // namespace

ProcessFacts RealProcessFacts() {
  ProcessFacts f;
  f.Environ = realEnviron;
  f.HomeDir = realHomeDir;
  f.LookNode = realLookNode;
  f.PipGlobalConfigFiles = pipConfigPaths;
  return f;
}

const ProcessFacts& Facts() {
  std::lock_guard<std::mutex> lock(factsMu());
  return factsSlot();
}

void SetFacts(ProcessFacts facts) {
  std::lock_guard<std::mutex> lock(factsMu());
  factsSlot() = withFallbacks(std::move(facts));
}

ScopedFacts::ScopedFacts(ProcessFacts facts) : saved_(Facts()) { SetFacts(std::move(facts)); }
ScopedFacts::~ScopedFacts() { SetFacts(std::move(saved_)); }

}  // namespace qv::deps
