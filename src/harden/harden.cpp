/*
 * Changes developer tool settings on disk so that opening a project, installing a package or
 * committing is less likely to run unwanted code. Each change reads the current file first, stops
 * if that read fails for a reason other than a missing file, works out the new text in memory and
 * only then writes. Settings and rc files go through one helper that follows links and keeps
 * permissions, while the git hook is put in place by renames that can be rolled back. A dry run
 * takes the same decisions and returns before writing.
 */
#include "harden/harden.h"

#include <dirent.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/strings.h"
#include "helpers/helpers.h"

namespace qv::harden {

namespace fs = std::filesystem;

namespace {

// Settings and rc files larger than this are not ours to rewrite.
constexpr int64_t kFileLimit = 16LL * 1024 * 1024;
constexpr size_t kBackupsKept = 2;

// Uses lstat, so a dangling link counts as present. PreCommit relies on this to avoid renaming
// over a link whose target is missing.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A settings file kept as a link (a dotfiles checkout) is written through the link.
std::string writeTarget(const std::string& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    // weakly_canonical accepts a target that does not exist yet, so a dangling link still resolves
    // to the place it names. On an error the path itself is used.
    auto real = fs::weakly_canonical(path, ec);
    if (!ec) return real.string();
  }
  return path;
}

// Permission bits of the existing file, including setuid, setgid and sticky, or the fallback when
// it cannot be examined.
mode_t modeOr(const std::string& path, mode_t fallback) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : fallback;
}

// The mode is taken from the resolved target, so a settings file at 0600 stays 0600 after an edit.
// The fallback matters mainly for new files.
Status writeKeepMode(const std::string& path, std::string_view data, mode_t fallback) {
  std::string target = writeTarget(path);
  return atomicfile::WriteMode(target, data, modeOr(target, fallback));
}

// Deletes the oldest backups of path and keeps the newest kBackupsKept. Only names with both the
// prefix and the ".bak" ending are candidates, so other files in the folder are not touched.
void pruneBackups(const std::string& path) {
  std::string dir = DirName(path), prefix = BaseName(path) + ".quorvalith-";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.starts_with(prefix) && n.ends_with(".bak")) names.emplace_back(n);
    }
    ::closedir(d);
  }
  if (names.size() <= kBackupsKept) return;
  // Orders by the time in the name rather than by file times, which copying or restoring a folder
  // can change.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return bakTime(a) < bakTime(b); });
  // With five backups, i runs over 0, 1 and 2, which leaves the last two. Adding on the left
  // avoids an unsigned subtraction.
  for (size_t i = 0; i + kBackupsKept < names.size(); ++i) {
    ::unlink(JoinPath(dir, names[i]).c_str());
  }
}

// The three patterns serve different steps: this one detects the setting, npmAny removes it
// whatever its value before a new line is added, and npmTrue removes only the value NPM writes.
// Each is compiled once, on first use.
const RE2& npmSet() {
  static const RE2 re(R"((?m)^\s*ignore-scripts\s*=\s*true\s*$)");
  return re;
}
const RE2& npmAny() {
  static const RE2 re(R"((?m)^\s*ignore-scripts\s*=.*\n?)");
  return re;
}
const RE2& npmTrue() {
  static const RE2 re(R"((?m)^\s*ignore-scripts\s*=\s*true\s*\n?)");
  return re;
}

// An unset variable and an empty one both give an empty string, so callers need a single test.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::function<int64_t()> nowUnix = [] {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
};

const std::vector<std::pair<std::string, Json>>& EditorSettings() {
  static const std::vector<std::pair<std::string, Json>> list{
      {"task.allowAutomaticTasks", "off"},
      {"security.workspace.trust.enabled", true},
      {"security.workspace.trust.startupPrompt", "always"},
      {"security.workspace.trust.untrustedFiles", "prompt"},
      {"security.workspace.trust.emptyWindow", false},
      {"git.openRepositoryInParentFolders", "prompt"},
  };
  return list;
}

// Collects the settings that differ, edits them into the original text and writes the result. An
// empty set returns with changed still false and no write, so running it twice is harmless to the
// file and its backups.
Result<EditorResult> Editor(const std::string& path, bool dryRun) {
  std::string text;
  if (auto r = helpers::ReadWhole(path, kFileLimit)) {
    text = std::move(*r);
  } else if (!r.error().Is(ErrNotFound)) {
    // Only a missing file may count as empty. Going on after another read error would replace
    // settings that were never seen.
    return Fail(r.error());
  }
  if (TrimAsciiSpace(text).empty()) text = "{}";

  // The blanked copy is only for parsing. The edit further down works on the original text, which
  // is how comments survive.
  auto plain = standardJSON(text);
  Result<Json> decoded = plain ? ParseJson(*plain) : Result<Json>(Fail(plain.error()));
  if (!decoded) {
    return Fail(fmt::format("could not parse {} ({}); set task.allowAutomaticTasks=off by hand",
                            path, decoded.error().Text()));
  }
  if (!decoded->is_object()) return Fail(fmt::format("{} is not a JSON object", path));

  EditorResult res;
  std::vector<std::pair<std::string, Json>> set;
  for (const auto& [key, want] : EditorSettings()) {
    auto it = decoded->find(key);
    bool present = it != decoded->end();
    // A setting that already has the wanted value is left out of both the edit and the reported
    // lines.
    if (present && plainText(*it) == plainText(want)) continue;
    set.emplace_back(key, want);
    res.lines.push_back(
        fmt::format("{}: {} -> {}", key, present ? plainText(*it) : "<unset>", plainText(want)));
  }
  if (set.empty()) return res;
  auto out = editJSONC(text, set);
  if (!out) return Fail(fmt::format("could not edit {} ({})", path, out.error().Text()));
  res.changed = true;
  // Placed after the edit, so a dry run also reports a file that cannot be edited, and returns the
  // same lines as a real run.
  if (dryRun) return res;

  if (auto s = MkdirAll(DirName(path), 0755); !s) return Fail(s.error());
  // A missing or blank file was turned into "{}" above, which is 2 bytes long and holds nothing
  // worth a backup.
  if (text.size() > 2) {
    std::string bak = fmt::format("{}.quorvalith-{}.bak", path, nowUnix());
    (void)atomicfile::WriteMode(bak, text, 0600);
    pruneBackups(path);
  }
  if (auto s = writeKeepMode(path, *out, 0644); !s) return Fail(s.error());
  return res;
}

// Reads the file the same way as Editor, with blank text taken as an empty object, so a blank file
// gives "<unset>" and not a parse error.
std::string EditorStatus(const std::string& path) {
  auto text = helpers::ReadBytes(path, kFileLimit);
  if (!text) return "<no settings.json>";
  std::string t = TrimAsciiSpace(*text).empty() ? "{}" : *text;
  auto plain = standardJSON(t);
  if (!plain) return "<parse error>";
  auto j = ParseJson(*plain);
  if (!j || !j->is_object()) return "<parse error>";
  auto it = j->find("task.allowAutomaticTasks");
  if (it == j->end()) return "<unset>";
  return plainText(*it);
}

namespace {

// The whole rc file; a missing one is empty. Any other failure is the caller's to report: a
// file that was not read whole must never be written over.
Result<std::string> readRC(const std::string& path) {
  auto r = helpers::ReadWhole(path, kFileLimit);
  if (!r && r.error().Is(ErrNotFound)) return std::string();
  if (!r) return Fail(Wrap("not changed", r.error()));
  return r;
}

}  // namespace

// Drops every existing ignore-scripts line and appends one set to true. For example, "registry=x"
// followed by "ignore-scripts=false" becomes "registry=x" followed by "ignore-scripts=true". A
// result of false covers both an unchanged file and a failure; the message tells them apart.
Outcome NPM(const std::string& home, bool dryRun) {
  std::string path = JoinPath(home, ".npmrc");
  auto read = readRC(path);
  if (!read) return {false, read.error().Text()};
  std::string text = std::move(*read);
  if (RE2::PartialMatch(text, npmSet())) return {false, "already set"};
  RE2::GlobalReplace(&text, npmAny(), "");
  // Ends the remaining text with exactly one newline. Without it, a last line lacking a newline
  // would run together with the new setting.
  if (!TrimAsciiSpace(text).empty()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text += '\n';
  }
  text += "ignore-scripts=true\n";
  if (!dryRun) {
    if (auto s = writeKeepMode(path, text, 0600); !s) return {false, s.error().Text()};
  }
  return {true,
          "ignore-scripts=true written (run `npm install --ignore-scripts=false` for packages "
          "that need it)"};
}

// Removes only lines that set the value to true, so an ignore-scripts=false put there by the user
// stays. The rest of the file is kept, even if that leaves it empty.
Result<bool> UndoNPM(const std::string& home) {
  std::string path = JoinPath(home, ".npmrc");
  auto text = readRC(path);
  if (!text) return Fail(text.error());
  std::string next = *text;
  RE2::GlobalReplace(&next, npmTrue(), "");
  // Comparing the texts avoids a write when nothing matched, which also means a missing file is
  // not created.
  if (next == *text) return false;
  if (auto st = writeKeepMode(path, next, 0600); !st) return Fail(st.error());
  return true;
}

// isOurs compares whole lines with this text. If it changes, hooks installed with the old wording
// are taken for foreign ones and get moved aside and chained.
const std::string_view kHookMarker =
    "# QuorValith pre-commit hook: refuse to commit files with malware indicators.";

// A failed check exits 1, which makes git refuse the commit. If the program is not on the PATH,
// the hook exits 0 and commits go on as before.
std::string hookText() {
  return fmt::format(
      "#!/bin/sh\n{}\nif command -v quorvalith >/dev/null 2>&1; then\n"
      "  quorvalith check-staged || exit 1\nfi\nexit 0\n",
      kHookMarker);
}

// For a repository that already had a hook. The last line uses exec, so the old hook gets the same
// arguments and its exit status decides the commit once the check has passed. The file name there
// must match the one PreCommit moves the old hook to.
std::string chainHookText() {
  return fmt::format(
      "#!/bin/sh\n{}\nif command -v quorvalith >/dev/null 2>&1; then\n"
      "  quorvalith check-staged || exit 1\nfi\n"
      "exec \"$(dirname \"$0\")/pre-commit.pre-quorvalith\" \"$@\"\n",
      kHookMarker);
}

// Scans the configuration line by line and keeps the last hooksPath in a core section, as git lets
// later values override earlier ones. An empty value is returned as an empty string, distinct from
// nothing found.
std::optional<std::string> hooksPathOf(std::string_view config) {
  std::optional<std::string> found;
  bool inCore = false;
  size_t pos = 0;
  while (pos < config.size()) {
    size_t nl = config.find('\n', pos);
    std::string_view line =
        TrimAsciiSpace(config.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    pos = nl == std::string_view::npos ? config.size() : nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t end = line.find(']');
      std::string section =
          AsciiLower(TrimAsciiSpace(line.substr(1, end == std::string_view::npos ? end : end - 1)));
      // Compares the whole header, so a subsection such as [core "x"] does not count as core.
      inCore = section == "core";
      if (end == std::string_view::npos) continue;
      // Git allows a setting on the same line as its section header, so for "[core] hooksPath = x"
      // the rest of the line is parsed as well.
      line = TrimAsciiSpace(line.substr(end + 1));
      if (line.empty()) continue;
    }
    if (!inCore) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Git treats variable names as case-insensitive, so the key is lowered before comparing.
    if (AsciiLower(TrimAsciiSpace(line.substr(0, eq))) != "hookspath") continue;
    std::string_view v = TrimAsciiSpace(line.substr(eq + 1));
    std::string value;
    bool quoted = false;
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      // Quotes are dropped from the value but protect # and ; inside them: "a#b" in quotes gives
      // a#b, while the same text without quotes stops at a.
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        value += n == 't' ? '\t' : n == 'n' ? '\n' : n;
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value += c;
      }
    }
    found = std::string(TrimAsciiSpace(value));
  }
  return found;
}

namespace {

// core.hooksPath as git would take it for repo: from the repository's configuration, else
// from the user's; nothing when neither sets it.
std::optional<std::string> configuredHooksPath(const std::string& repo, const std::string& gitDir) {
  // The order is the precedence, since the loop below returns at the first file with a value that
  // is not empty.
  std::vector<std::string> configs{JoinPath(gitDir, "config")};
  // When set, this variable replaces both of the user's usual files, so neither of them is added.
  if (std::string g = envOr("GIT_CONFIG_GLOBAL"); !g.empty()) {
    configs.push_back(g);
  } else if (std::string home = envOr("HOME"); !home.empty()) {
    configs.push_back(JoinPath(home, ".gitconfig"));
    std::string xdg = envOr("XDG_CONFIG_HOME");
    configs.push_back(JoinPath(xdg.empty() ? JoinPath(home, ".config") : xdg, "git/config"));
  }
  for (const auto& c : configs) {
    auto text = helpers::ReadBytes(c, kFileLimit);
    if (!text) continue;
    auto hp = hooksPathOf(*text);
    if (!hp || hp->empty()) continue;
    std::string p = *hp;
    // Expands the home folder: with HOME=/home/u, "~/hooks" becomes "/home/u/hooks". A path that
    // is still relative is then taken from the repository's root.
    if (p == "~" || p.starts_with("~/")) p = envOr("HOME") + p.substr(1);
    if (!p.starts_with("/")) p = JoinPath(repo, p);
    return CleanPath(p);
  }
  return std::nullopt;
}

// Looks for the marker as a complete line anywhere in the hook. A trailing carriage return is
// ignored, so a hook saved with Windows line endings is still recognised, as is a marker on a last
// line without a newline.
bool isOurs(std::string_view hook) {
  size_t pos = 0;
  while (pos < hook.size()) {
    size_t nl = hook.find('\n', pos);
    std::string_view line = hook.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == kHookMarker) return true;
    pos = nl == std::string_view::npos ? hook.size() : nl + 1;
  }
  return false;
}

}  // namespace

// Every refusal is decided before the dry-run return, and nothing is written until after it. From
// there the new hook goes to a temporary name in the same folder, so a single rename can put it in
// place.
Outcome PreCommit(const std::string& repo, bool dryRun) {
  std::string gitDir = JoinPath(repo, ".git");
  if (!isDir(JoinPath(gitDir, "hooks")) || !isDir(gitDir)) {
    return {false, repo + " is not a git repository"};
  }
  const std::string dir = JoinPath(gitDir, "hooks");
  // Git runs no hook from .git/hooks then, and the folder it names is the user's own (shared
  // by every repository) or part of the work tree: neither is ours to write into.
  if (auto hp = configuredHooksPath(repo, gitDir)) {
    return {false, fmt::format("core.hooksPath is set to {}, so git does not run hooks from {}; "
                               "nothing was installed",
                               *hp, dir)};
  }
  std::string hook = JoinPath(dir, "pre-commit");
  std::string aside = JoinPath(dir, "pre-commit.pre-quorvalith");
  bool foreign = exists(hook);
  if (foreign) {
    auto text = helpers::ReadWhole(hook, kFileLimit);
    // A hook that cannot be read cannot be checked for the marker, so it is not moved.
    if (!text) return {false, "the pre-commit hook there was left alone: " + text.error().Text()};
    if (isOurs(*text)) return {false, "already installed"};
  }
  if (dryRun) return {true, "installed " + hook};

  // The new hook is complete on disk before the old one moves, and the old one moves back
  // when the new one cannot take its place.
  std::string tmp = JoinPath(dir, ".pre-commit.quorvalith-new");
  // The text depends on foreign: the chaining version would fail in a repository with no earlier
  // hook, as it runs a file that would not exist. Mode 0755 matters because git skips hooks that
  // are not executable.
  if (auto s = atomicfile::WriteMode(tmp, foreign ? chainHookText() : hookText(), 0755); !s) {
    return {false, s.error().Text()};
  }
  if (foreign) {
    // rename replaces an existing target silently, so the name has to be freed before the current
    // hook moves there.
    if (exists(aside)) {
      // An older hook kept aside by an earlier install stays, under a dated name.
      std::string keep = fmt::format("{}.{}", aside, nowUnix());
      if (::rename(aside.c_str(), keep.c_str()) != 0) {
        // errno is saved before unlink, which may overwrite it, so the message names the failure
        // of the rename. The same holds for the two renames below.
        int e = errno;
        ::unlink(tmp.c_str());
        return {false, SysError("rename " + aside, e).Text()};
      }
    }
    if (::rename(hook.c_str(), aside.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return {false, SysError("rename " + hook, e).Text()};
    }
  }
  if (::rename(tmp.c_str(), hook.c_str()) != 0) {
    int e = errno;
    // Puts the user's hook back under its own name, so a failed install does not leave the
    // repository without it.
    if (foreign) ::rename(aside.c_str(), hook.c_str());
    ::unlink(tmp.c_str());
    return {false, SysError("rename " + tmp, e).Text()};
  }
  return {true, "installed " + hook};
}

}  // namespace qv::harden
