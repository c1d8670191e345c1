// go.mod and go.sum: Go modules, public only when the Go tool fetches them through the
// public module proxy and checksum database and no private pattern claims them.

#include "deps/gomod.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/strings.h"
#include "base/trail.h"
#include "base/utf8.h"
#include "deps/fsutil.h"
#include "deps/readers.h"
#include "helpers/pathmatch.h"

namespace qv::deps {

namespace {

constexpr std::size_t kGoLimit = 20u << 20;  // 20,971,520 bytes
constexpr std::chrono::milliseconds kGoEnvLimit{500};
// Asked in this order; the answers come back one per line.
constexpr std::array<std::string_view, 5> kGoEnvNames = {"GOPROXY", "GOPRIVATE", "GONOPROXY",
                                                         "GONOSUMDB", "GOSUMDB"};

std::mutex& processMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<goSettings>& processSlot() {
  static std::shared_ptr<goSettings> slot;
  return slot;
}

Lockfile goLockfile(const std::string& path) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = "Go";
  return lf;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. The
// loop still runs when start equals the size, to yield the piece after a final separator. The
// pieces point into the text of s.
std::vector<std::string_view> splitAny(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto p = s.find_first_of(seps, start);
    out.push_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Lines split at "\n" with a trailing "\r" removed, the last (possibly empty) one kept.
std::vector<std::string_view> rawLines(std::string_view text) {
  auto lines = splitAny(text, "\n");
  for (auto& l : lines)
    if (l.ends_with('\r')) l.remove_suffix(1);
  return lines;
}

// One directive of go.mod or go.work after the block rule.
struct directive {
  std::string verb;
  std::vector<std::string> args;
  bool indirect = false;
};

// Applies the block rule; open is set when the text ends inside a block.
std::vector<directive> directives(std::string_view text, bool& open) {
  std::vector<directive> out;
  std::string block;
  bool inBlock = false;
  for (auto line : rawLines(text)) {
    auto [fields, indirect] = goFields(line);
    if (fields.empty()) continue;
    if (inBlock) {
      if (fields[0] == ")") {
        inBlock = false;
        continue;
      }
      out.push_back({block, std::move(fields), indirect});
      continue;
    }
    // Two fields ending in "(" open a block. "require (" followed by "a.example/m v1.0.0" yields
    // the verb "require" with two arguments, the same result as the one-line form.
    if (fields.size() == 2 && fields[1] == "(") {
      inBlock = true;
      block = fields[0];
      continue;
    }
    directive d{fields[0], {}, indirect};
    d.args.assign(fields.begin() + 1, fields.end());
    out.push_back(std::move(d));
  }
  open = inBlock;
  return out;
}

// The user's configuration folder as Go finds it.
std::optional<std::string> userConfigDir() {
  std::string xdg = getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    // A relative value makes the folder undeterminable; the home folder is not tried instead.
    if (!std::filesystem::path(xdg).is_absolute()) return std::nullopt;
    return xdg;
  }
  auto home = Facts().HomeDir();
  if (!home || home->empty()) return std::nullopt;
  return JoinPath(*home, ".config");
}

std::string absPath(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return (ec ? std::filesystem::path(p) : abs).lexically_normal().string();
}

bool isDirectory(const std::string& p) {
  NoteRead(p);
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// A PATH search that never uses relative entries, so a "go" planted in the working
// folder is not run.
std::optional<std::string> lookGoOnPath() {
  std::string path = getenv("PATH");
  for (auto dir : splitAny(path, ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string cand = JoinPath(dir, "go");
    struct stat st {};
    NoteRead(cand);
    // A folder may carry the execute bit too, hence the regular-file test. stat follows links, so
    // a link to the tool is accepted.
    if (::stat(cand.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return std::nullopt;
}

// Where the Go environment file is: "" when GOENV is "off", nullopt when it cannot be told.
std::optional<std::string> goEnvFilePath() {
  std::string file = getenv("GOENV");
  if (file == "off") return "";
  if (file.empty()) {
    auto dir = userConfigDir();
    if (!dir) return std::nullopt;
    file = JoinPath(JoinPath(*dir, "go"), "env");
  }
  return file;
}

}  // namespace

bool goPolicy::matchesPrivate(std::string_view modulePath) const {
  auto elems = splitAny(modulePath, "/");
  for (const auto& pat : privatePatterns) {
    std::size_t n = static_cast<std::size_t>(std::count(pat.begin(), pat.end(), '/')) + 1;
    bool malformed = false;
    // A broken pattern could have been meant for any module: private.
    helpers::PathMatch(pat, "", &malformed);
    // This comes before the length test, so "a/b/c/[" claims even the one-element path "x".
    if (malformed) return true;
    if (elems.size() < n) continue;
    std::string prefix;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) prefix += '/';
      prefix += elems[i];
    }
    if (helpers::PathMatch(pat, prefix, &malformed) || malformed) return true;
  }
  return false;
}

GoTool RealGoTool() {
  GoTool t;
  t.lookGo = lookGoOnPath;
  t.run = platform::RunCommand;
  return t;
}

// A missing tool, a non-zero exit code or a wrong number of lines returns early and leaves
// answers_ empty. The once flag counts that as done, so the tool is not asked again. After
// call_once returns nothing writes answers_, so the reference can be read without a lock.
const std::optional<goAnswers>& goSettings::answers() {
  std::call_once(askOnce_, [this] {
    if (!tool_.lookGo || !tool_.run) return;
    auto goPath = tool_.lookGo();
    if (!goPath) return;
    platform::Command cmd;
    cmd.program = *goPath;
    cmd.args = {"env"};
    for (auto n : kGoEnvNames) cmd.args.emplace_back(n);
    // The runner has no working-folder option, so the query runs in the current folder;
    // GOWORK=off and GOTOOLCHAIN=local keep a go.work or toolchain line there from mattering.
    cmd.env = {"GOTOOLCHAIN=local", "GOFLAGS=", "GOWORK=off"};
    cmd.limit = kGoEnvLimit;
    auto res = tool_.run(cmd);
    // The tool's answers come from its environment file as well.
    if (auto file = goEnvFilePath(); file && !file->empty()) NoteRead(*file);
    if (res.code != 0) return;
    std::string_view out = res.out;
    // One line feed goes, not all of them, because trailing answers may be empty: "direct" with
    // five line feeds must still split into five lines.
    if (out.ends_with('\n')) out.remove_suffix(1);
    auto lines = splitAny(out, "\n");
    if (lines.size() != kGoEnvNames.size()) return;
    goAnswers a;
    for (std::size_t i = 0; i < lines.size(); ++i)
      a[std::string(kGoEnvNames[i])] = std::string(TrimAsciiSpace(lines[i]));
    answers_ = std::move(a);
  });
  return answers_;
}

// Asks three sources in order: a non-empty process variable, the tool's answers, then the
// environment file. Once the tool has answered, the file is not consulted, even for an empty
// answer.
std::pair<std::string, bool> goSettings::realGoEnv(std::string_view name) {
  if (auto v = getenv(name); !v.empty()) return {v, true};
  if (const auto& a = answers()) {
    auto it = a->find(name);
    return {it == a->end() ? "" : it->second, true};
  }
  return goEnvFile(name);
}

goPolicy goSettings::policy() {
  // The lock is held while the policy is built, so concurrent first callers wait for one build.
  // realGoEnv and answers do not take mu_, which keeps this from deadlocking.
  std::lock_guard<std::mutex> lock(mu_);
  if (!policy_) {
    // Every later caller depends on what building the policy read, so it is kept and noted
    // again each time.
    Trail read;
    {
      TrailScope scope(&read);
      policy_ = readGoPolicy(*this);
    }
    policyRead_ = read.Take();
  }
  if (Noting()) {
    for (const std::string& p : policyRead_) NoteRead(p);
  }
  return *policy_;
}

// Returning shared ownership keeps the settings alive for a caller while a ScopedGoTool swaps the
// slot.
std::shared_ptr<goSettings> processGoSettings() {
  std::lock_guard<std::mutex> lock(processMu());
  auto& slot = processSlot();
  if (!slot) slot = std::make_shared<goSettings>(RealGoTool());
  return slot;
}

ScopedGoTool::ScopedGoTool(GoTool tool) {
  std::lock_guard<std::mutex> lock(processMu());
  // This is null when nothing has used the settings yet; the destructor then puts null back and
  // the next processGoSettings call makes real ones.
  saved_ = processSlot();
  processSlot() = std::make_shared<goSettings>(std::move(tool));
}

ScopedGoTool::~ScopedGoTool() {
  std::lock_guard<std::mutex> lock(processMu());
  processSlot() = std::move(saved_);
}

// The flag tells an empty value from an unknown one. A file switched off or missing gives "" and
// true; one that cannot be located or read gives "" and false.
std::pair<std::string, bool> goEnvFile(std::string_view name) {
  const std::optional<std::string> path = goEnvFilePath();
  if (!path) return {"", false};
  if (path->empty()) return {"", true};
  const std::string& file = *path;
  if (statPath(file) == StatResult::Missing) return {"", true};
  auto data = readLimited(file, kGoLimit);
  if (!data) return {"", false};
  std::string value;
  for (auto line : rawLines(*data)) {
    std::string_view t = TrimAsciiSpace(line);
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    // Later lines override earlier ones, and the name must match exactly, letter case included.
    if (t.substr(0, eq) == name) value = std::string(t.substr(eq + 1));
  }
  return {value, true};
}

// Sets proxyUnknown when a setting cannot be determined or names something other than the public
// proxy or checksum database; nothing here clears it again. The three private lists are merged in
// order, duplicates included.
goPolicy readGoPolicy(goSettings& settings) {
  goPolicy p;
  if (auto [proxy, ok] = settings.realGoEnv("GOPROXY"); !ok) {
    p.proxyUnknown = true;
  } else {
    for (auto item : splitAny(TrimAsciiSpace(proxy), ",|")) {
      if (item.empty()) continue;
      item = TrimAsciiSpace(item);
      if (item == "direct") continue;
      if (urlHost(item) != kGoProxyHost) p.proxyUnknown = true;
    }
  }
  if (auto [sumdb, ok] = settings.realGoEnv("GOSUMDB"); !ok) {
    p.proxyUnknown = true;
  } else if (auto t = TrimAsciiSpace(sumdb); !t.empty() && t != kGoSumDB) {
    p.proxyUnknown = true;
  }
  for (auto name : {"GOPRIVATE", "GONOPROXY", "GONOSUMDB"}) {
    auto [value, ok] = settings.realGoEnv(name);
    if (!ok) p.proxyUnknown = true;
    for (auto item : splitAny(value, ",")) {
      item = TrimAsciiSpace(item);
      if (!item.empty()) p.privatePatterns.emplace_back(item);
    }
  }
  return p;
}

// A GOWORK value other than "off" is returned unchecked. Otherwise the search climbs from dir to
// the root and the nearest go.work that is not a folder wins; "" means no workspace.
std::string findGoWork(const std::string& dir) {
  std::string gowork = getenv("GOWORK");
  if (!gowork.empty()) return gowork == "off" ? "" : gowork;
  std::filesystem::path d = absPath(dir);
  while (true) {
    std::string cand = (d / "go.work").string();
    if (statPath(cand) == StatResult::Present && !isDirectory(cand)) return cand;
    if (!d.has_parent_path() || d.parent_path() == d) return "";
    d = d.parent_path();
  }
}

std::pair<std::set<std::string, std::less<>>, bool> goWorkspace(const std::string& dir) {
  std::set<std::string, std::less<>> local;
  const std::string work = findGoWork(dir);
  if (work.empty()) return {local, true};
  auto data = readLimited(work, kGoLimit);
  if (!data) return {{}, false};
  bool readable = true;
  bool open = false;
  for (const auto& d : directives(*data, open)) {
    if (d.verb == "use" && !d.args.empty()) {
      std::string folder = d.args[0];
      if (!std::filesystem::path(folder).is_absolute()) folder = JoinPath(DirName(work), folder);
      std::string mod = goModulePath(JoinPath(folder, "go.mod"));
      // An empty name covers both an unreadable go.mod and one without a module line. Either way a
      // locally built module stays unnamed, so the whole result counts as unreadable.
      if (mod.empty()) {
        readable = false;
      } else {
        local.insert(mod);
      }
    } else if (d.verb == "replace" && !d.args.empty()) {
      local.insert(d.args[0]);
    }
  }
  if (open) readable = false;
  return {local, readable};
}

std::string goModulePath(const std::string& goModPath) {
  auto data = readLimited(goModPath, kGoLimit).value_or("");
  for (auto line : rawLines(data)) {
    auto [fields, indirect] = goFields(line);
    if (fields.size() == 2 && fields[0] == "module") return fields[1];
  }
  return "";
}

// The comment is examined and cut off before the rest is split, so a line holding only a comment
// has no fields. The word is searched as a substring, which lets "indirectly" count as well.
std::pair<std::vector<std::string>, bool> goFields(std::string_view line) {
  bool indirect = false;
  if (auto c = line.find("//"); c != std::string_view::npos) {
    indirect = line.substr(c).find("indirect") != std::string_view::npos;
    line = line.substr(0, c);
  }
  std::vector<std::string> fields;
  for (auto f : SplitFields(line)) fields.push_back(unquote(f));
  return {fields, indirect};
}

// Dots need a slash or backslash after them unless they stand alone, so ".x" and "..." are not
// local.
bool isLocalPath(std::string_view t) {
  return t.starts_with("./") || t.starts_with("../") || t.starts_with("/") ||
         t.starts_with(".\\") || t.starts_with("..\\") || t == "." || t == "..";
}

// Adds the workspace of dir to a copy of the process-wide policy, so modules local to one folder
// do not leak into the answers for another.
goPolicy goPolicyFor(const std::string& dir) {
  goPolicy p = processGoSettings()->policy();
  auto [local, ok] = goWorkspace(dir);
  p.local = std::move(local);
  if (!ok) p.proxyUnknown = true;
  return p;
}

namespace {

// Unknown is tested first: a workspace module that also matches a private pattern comes out
// unknown, not private.
Source moduleSource(const goPolicy& policy, const std::string& path) {
  if (policy.proxyUnknown || policy.local.contains(path)) return Source::Unknown;
  if (policy.matchesPrivate(path)) return Source::Private;
  return Source::Public;
}

struct goReplace {
  std::string version, newPath, newVer;
};

}  // namespace

// Collects requirements and replacements first and combines them afterwards, since a replace line
// may stand before or after the require line it affects.
std::vector<Package> parseGoMod(std::string_view text, const goPolicy& policy) {
  struct req {
    std::string name, version;
    bool direct;
  };
  std::vector<req> reqs;
  std::map<std::string, std::vector<goReplace>, std::less<>> replaces;
  bool open = false;
  for (const auto& d : directives(text, open)) {
    if (d.verb == "require" && d.args.size() >= 2) {
      reqs.push_back({d.args[0], d.args[1], !d.indirect});
    } else if (d.verb == "replace") {
      std::size_t arrow = d.args.size();
      for (std::size_t i = 0; i < d.args.size(); ++i)
        if (d.args[i] == "=>") arrow = i;
      if (arrow == d.args.size() || arrow == 0 || arrow + 1 == d.args.size()) continue;
      goReplace r;
      // In "example.com/x v1.0.0 => example.com/y v1.1.0" the arrow has index 2, so index 1 is a
      // version that limits the replacement.
      if (arrow == 2) r.version = d.args[1];
      r.newPath = d.args[arrow + 1];
      if (arrow + 2 < d.args.size()) r.newVer = d.args[arrow + 2];
      replaces[d.args[0]].push_back(std::move(r));
    }
  }
  std::vector<Package> pkgs;
  for (const auto& r : reqs) {
    Package p;
    p.Ecosystem = "Go";
    p.Name = r.name;
    p.Version = r.version;
    p.Direct = r.direct;
    bool decided = false;
    if (policy.local.contains(r.name)) {
      p.Source = Source::Unknown;
      decided = true;
    } else if (auto it = replaces.find(r.name); it != replaces.end()) {
      for (const auto& rep : it->second) {
        if (!rep.version.empty() && rep.version != r.version) continue;
        if (rep.newVer.empty() || isLocalPath(rep.newPath)) {
          p.Source = Source::Unknown;
          decided = true;
          break;
        }
        // The loop goes on, so a later match overrides this one: chain => chain2 v2.0.0 followed
        // by chain v1.0.0 => chain3 v3.0.0 ends at chain3. Matching keeps using the required
        // version.
        p.Name = rep.newPath;
        p.Version = rep.newVer;
      }
    }
    // The name after replacement is judged, so a public module replaced by a private fork becomes
    // private.
    if (!decided) p.Source = moduleSource(policy, p.Name);
    // A require block that never closes may have lost lines that change everything.
    if (open) p.Source = Source::Unknown;
    pkgs.push_back(std::move(p));
  }
  pkgs = dedupePackages(std::move(pkgs));
  sortPackages(pkgs);
  return pkgs;
}

Lockfile parseGoModFile(const std::string& path) {
  Lockfile lf = goLockfile(path);
  auto data = readLimited(path, kGoLimit);
  if (!data) {
    lf.Err = Error(std::string(kCannotRead));
    return lf;
  }
  std::string_view text = dropPartialLine(*data);
  lf.Packages = parseGoMod(text, goPolicyFor(DirName(path)));
  return lf;
}

Lockfile parseGoSumFile(const std::string& path) {
  Lockfile lf = goLockfile(path);
  // This is decided before go.sum is opened, so an unreadable go.sum beside a go.mod is skipped
  // too and gives no error.
  if (statPath(JoinPath(DirName(path), "go.mod")) == StatResult::Present) {
    lf.Skipped = "read through go.mod";
    return lf;
  }
  auto data = readLimited(path, kGoLimit);
  if (!data) {
    lf.Err = Error(std::string(kCannotRead));
    return lf;
  }
  const goPolicy policy = goPolicyFor(DirName(path));
  std::vector<Package> pkgs;
  for (auto line : rawLines(dropPartialLine(*data))) {
    auto f = SplitFields(line);
    // A version ending in "/go.mod" carries the checksum of the go.mod file alone, not of the
    // module's code.
    if (f.size() != 3 || f[1].ends_with("/go.mod")) continue;
    Package p;
    p.Ecosystem = "Go";
    p.Name = f[0];
    p.Version = f[1];
    p.Source = moduleSource(policy, p.Name);
    pkgs.push_back(std::move(p));
  }
  pkgs = dedupePackages(std::move(pkgs));
  sortPackages(pkgs);
  lf.Packages = std::move(pkgs);
  return lf;
}

}  // namespace qv::deps
