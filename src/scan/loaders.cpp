#include "scan/loaders.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/trail.h"
#include "helpers/helpers.h"
#include "helpers/heuristics.h"
#include "scan/repo.h"
#include "scan/repo_frame.h"

namespace qv::scan {

namespace {

constexpr int64_t kHookLimit = 1 << 20;
constexpr int64_t kGitConfigLimit = 1 << 20;
constexpr int64_t kSetupPyLimit = 2 << 20;
constexpr int64_t kDevcontainerLimit = 2 << 20;
// A ".git" file or "commondir" file holds one path.
constexpr int64_t kGitPointerLimit = 8192;
constexpr size_t kMatchCut = 80;
constexpr size_t kTextCut = 200;

// Keys (first and last part of the key) whose values git runs as commands.
const helpers::NameSet gitExecKeys{"core.fsmonitor",
                                   "core.sshcommand",
                                   "core.pager",
                                   "core.editor",
                                   "core.askpass",
                                   "core.gitproxy",
                                   "diff.external",
                                   "sequence.editor",
                                   "uploadpack.packobjectshook",
                                   "receive.procreceiverefs",
                                   "gpg.program",
                                   "credential.helper",
                                   "mergetool.cmd",
                                   "difftool.cmd",
                                   "filter.clean",
                                   "filter.smudge",
                                   "filter.process",
                                   "textconv.cmd",
                                   "diff.textconv"};

// core.fsmonitor values that turn the built-in monitor on or off rather than name a program.
const helpers::NameSet harmlessFsmonitorValues{"true", "false", "builtin", "1",   "0",
                                               "yes",  "no",    "on",      "off", ""};

RE2::Options reOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

const RE2& hooksPathRe() {
  static const RE2 re(R"((?im)^\s*hookspath\s*=\s*(.+?)\s*$)", reOptions());
  return re;
}

const RE2& setupPyExecRe() {
  static const RE2 re(
      R"re((?i)\bexec\s*\(\s*(base64|zlib|codecs|marshal|bytes\.fromhex|__import__\s*\(\s*['"](base64|zlib|codecs|marshal))|\bexec\s*\([^\n]{0,120}\burlopen\b|\burlopen\s*\([^\n]{0,200}\)\s*\.read\(\)[^\n]{0,80}\bexec\b)re",
      reOptions());
  return re;
}

const RE2& nodeScriptRe() {
  static const RE2 re(R"re(\bnode\s+(?:--[a-z-]+\s+)*["']?([^\s"'&|;]+\.[cm]?js)\b)re",
                      reOptions());
  return re;
}

const RE2& gitSectionRe() {
  static const RE2 re(R"re(^\[\s*([A-Za-z0-9.-]+)(?:\s+"((?:[^"\\]|\\.)*)")?\s*\]\s*(.*)$)re",
                      reOptions());
  return re;
}

const RE2& gitKeyRe() {
  static const RE2 re(R"(^([A-Za-z][A-Za-z0-9-]*)\s*(?:=\s*(.*))?$)", reOptions());
  return re;
}

// Values that start an interpreter on inline code, a script host, a download tool, a
// decoder, or a file in a temporary or hosting location. The hosting suffix is the
// serverless host the interview-project loaders fetch their second stage from.
const RE2& gitValueRunsCodeRe() {
  static const RE2 re(
      R"re((?i)(\b(node|nodejs|bun|deno)(\.exe)?\s+(-e|--eval|-p)\b|\b(powershell|pwsh)(\.exe)?\b|\bcmd(\.exe)?\s+/c\b|\b(mshta|wscript|cscript|certutil|bitsadmin)(\.exe)?\b|\b(curl|wget)\b|\b(eval|atob)\s*\(|\bbase64\s+(-d|--decode)|/tmp/|/dev/shm/|%temp%|\\appdata\\|\.woff2?\b|\.vercel\.app\b|\.vbs\b))re",
      reOptions());
  return re;
}

const RE2& fsmonitorScriptRe() {
  static const RE2 re(R"((?i)node|\.js|\.woff|curl|wget|powershell)", reOptions());
  return re;
}

std::string_view trimAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::string_view firstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

bool isAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The file's text when it is a regular file of 1 to limit bytes, else empty. The size is
// looked at before opening: pseudo files such as those under /proc report size 0 and some
// of them block a reader, and an empty file yields nothing anyway.
std::string readNonEmpty(const std::string& path, int64_t limit) {
  struct stat st {};
  NoteRead(path);
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return "";
  return helpers::ReadText(path, limit);
}

// The first match of re in text, or empty.
std::string firstMatch(const RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return "";
  return std::string(m);
}

// A Git LFS filter: the command word is git-lfs (bare or as a path without blanks) and
// nothing else is chained onto it. Git hands filter values to the shell, so
// "git-lfs ...; curl ... | sh" or "node x.js git-lfs" are judged like any other value.
bool isGitLFS(std::string_view value) {
  static const RE2 re(R"re((?i)^["']?(?:[^"'\s]*[/\\])?git-lfs(?:\.exe)?["']?(?:\s|$))re",
                      reOptions());
  return RE2::PartialMatch(value, re) && value.find_first_of(";&|`$<>\n") == std::string_view::npos;
}

// A credential helper given as an absolute path is run as written (with its arguments), not
// as "git credential-<name>".
bool isAbsoluteHelper(std::string_view v) {
  if (isAbsolute(v)) return true;
  return v.size() > 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
         (v[2] == '/' || v[2] == '\\');
}

}  // namespace

std::vector<cfgEntry> parseGitConfig(std::string_view text) {
  std::vector<cfgEntry> out;
  std::string section, subsection;
  bool inSection = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimAsciiSpace(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    std::string name, sub, rest;
    if (RE2::FullMatch(line, gitSectionRe(), &name, &sub, &rest)) {
      section = AsciiLower(name);
      subsection = sub;
      inSection = true;
      // A key written on the header line belongs to the new section.
      line = TrimAsciiSpace(rest);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    }
    std::string var;
    re2::StringPiece value;
    if (!RE2::FullMatch(line, gitKeyRe(), &var, &value) || !inSection) continue;
    cfgEntry e;
    e.key = section + ".";
    if (!subsection.empty()) e.key += subsection + ".";
    e.key += AsciiLower(var);
    e.value =
        std::string(trimAny(TrimAsciiSpace(std::string_view(value.data(), value.size())), "\""));
    out.push_back(std::move(e));
  }
  return out;
}

std::pair<bool, bool> execKey(std::string_view key) {
  size_t dot = key.find('.');
  std::string_view first = key.substr(0, dot);
  if (first == "alias" && dot != std::string_view::npos) return {true, true};
  std::string_view last = key.substr(key.rfind('.') + 1);
  std::string joined = std::string(first) + "." + std::string(last);
  if (gitExecKeys.contains(joined)) return {true, first == "credential"};
  return {false, false};
}

namespace {

// Whether dir is a git folder: one that holds a HEAD file.
bool isGitFolder(const std::string& dir) {
  struct stat st {};
  const std::string head = JoinClean(dir, "HEAD");
  NoteRead(head);
  return ::stat(head.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string gitCommonDir(const std::string& root) {
  std::string dotGit = JoinClean(root, ".git");
  struct stat st {};
  NoteRead(dotGit);
  if (::stat(dotGit.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return dotGit;
  // Worktrees and submodules: ".git" is a file "gitdir: <path>", relative to its folder.
  const std::string pointer = readNonEmpty(dotGit, kGitPointerLimit);
  std::string_view text = TrimAsciiSpace(pointer);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text.starts_with(kPrefix)) return dotGit;
  std::string_view target = TrimAsciiSpace(firstLine(text.substr(kPrefix.size())));
  if (target.empty()) return dotGit;
  std::string gitDir = isAbsolute(target) ? CleanPath(target) : JoinClean(root, target);
  // A pointer anywhere else would lend this repository another folder's hooks.
  if (!isGitFolder(gitDir)) return dotGit;
  // A linked worktree keeps config and hooks in the main repository's folder.
  std::string commonText = readNonEmpty(JoinClean(gitDir, "commondir"), kGitPointerLimit);
  std::string_view common = TrimAsciiSpace(firstLine(commonText));
  if (common.empty()) return gitDir;
  std::string commonDir = isAbsolute(common) ? CleanPath(common) : JoinClean(gitDir, common);
  return isGitFolder(commonDir) ? commonDir : gitDir;
}

std::string lifecycleFile(const std::string& dir, std::string_view command) {
  std::string script;
  if (!RE2::PartialMatch(command, nodeScriptRe(), &script)) return "";
  std::string base = CleanPath(dir);
  // An absolute script path is the script itself, not a name under the package folder.
  std::string p = isAbsolute(script) ? CleanPath(script) : JoinClean(base, script);
  std::string prefix = base == "/" ? base : base + "/";
  if (p.size() <= prefix.size() || !p.starts_with(prefix)) return "";
  return p;
}

std::optional<Finding> Repo::hookFinding(const std::string& path, const std::string& label) {
  if (!I) return std::nullopt;
  std::string text = readNonEmpty(path, kHookLimit);
  if (text.empty()) return std::nullopt;

  bool malicious = I->LoaderExt && RE2::PartialMatch(text, *I->LoaderExt);
  malicious = malicious || I->HasMarker(text);
  for (const auto& host : I->MaliciousHosts) {
    if (malicious) break;
    malicious = !host.empty() && text.find(host) != std::string::npos;
  }
  Finding f;
  f.Severity = findings::Severity::Critical;
  f.Path = path;
  f.Meta.Quarantine = true;
  if (malicious) {
    f.Category = "git_hook";
    f.Title = "Malicious git hook: " + label;
    f.Details = cut(text, kTextCut);
    f.Remediation = "Delete " + ShellQuote(path);
    f.Meta.Evidence = helpers::Evidence(text, *I, 6);
    return f;
  }
  std::string m = I->FindDownloadExec(text);
  if (m.empty()) return std::nullopt;
  m = cut(m, kMatchCut);
  f.Category = "download_exec";
  f.Title = "Git hook downloads and runs code: " + label;
  f.Details = "This hook runs on git commands and fetches code from the internet to execute it.";
  f.Remediation = "Delete " + ShellQuote(path) + " unless you wrote it.";
  f.Meta.Matched = m;
  f.Meta.Evidence = {"download-and-run: " + Quote(m)};
  return f;
}

Findings Repo::hookDir(const std::string& dir, const std::string& labelPrefix,
                       const std::vector<std::string>& within) {
  Findings out;
  for (const auto& e : listFolder(dir)) {
    if (e.IsDir || e.Name.ends_with(".sample")) continue;
    const std::string path = JoinClean(dir, e.Name);
    // A hook that resolves to a file elsewhere is not this repository's to judge: the
    // finding would set a stranger's file for quarantine.
    if (!within.empty() && !helpers::IsUnder(path, within)) continue;
    if (auto f = hookFinding(path, labelPrefix + e.Name)) out.push_back(std::move(*f));
  }
  return out;
}

Findings Repo::CheckHusky(const std::string& root) {
  const std::string common = gitCommonDir(root);
  const std::vector<std::string> own{root, common};
  const std::string husky = JoinClean(root, ".husky");
  Findings out = hookDir(husky, ".husky/", own);

  const std::string configPath = JoinClean(common, "config");
  std::string config = readNonEmpty(configPath, kGitConfigLimit);
  std::string value;
  if (config.empty() || !RE2::PartialMatch(config, hooksPathRe(), &value)) return out;
  std::string_view v = trimAny(value, "\"'");
  // An empty setting names no folder.
  if (v.empty()) return out;
  std::string hooks = isAbsolute(v) ? std::string(v) : JoinClean(root, v);
  if (hooks == husky || hooks == JoinClean(root, ".git/hooks") ||
      hooks == JoinClean(common, "hooks")) {
    return out;
  }
  if (helpers::IsUnder(hooks, own)) {
    for (auto& f : hookDir(hooks, "core.hooksPath ", own)) out.push_back(std::move(f));
    return out;
  }
  // A hooks folder outside the repository is the setting's doing: the setting is reported,
  // and the files there, which belong to someone else, are left where they are.
  if (hookDir(hooks, "core.hooksPath ").empty()) return out;
  const std::string key = "core.hookspath";
  Finding f;
  f.Severity = findings::Severity::Critical;
  f.Category = "git_hook";
  f.Title = "git setting " + key + " runs a command";
  f.Path = configPath;
  f.Details = key + " = " + cut(v, kTextCut);
  f.Remediation = "git -C " + ShellQuote(root) + " config --unset-all " + ShellQuote(key);
  out.push_back(std::move(f));
  return out;
}

Findings Repo::CheckGitHooks(const std::string& root) {
  const std::string common = gitCommonDir(root);
  Findings out = hookDir(JoinClean(common, "hooks"), "", {root, common});
  for (auto& f : CheckGitConfig(root)) out.push_back(std::move(f));
  return out;
}

Findings Repo::CheckGitConfig(const std::string& root) {
  Findings out;
  const std::string path = JoinClean(gitCommonDir(root), "config");
  std::string text = readNonEmpty(path, kGitConfigLimit);
  if (text.empty()) return out;
  for (const auto& e : parseGitConfig(text)) {
    auto [runs, bangOnly] = execKey(e.key);
    if (!runs || e.value.empty()) continue;
    const bool fsmonitor = e.key == "core.fsmonitor";
    if (fsmonitor && harmlessFsmonitorValues.contains(AsciiLower(e.value))) continue;
    if (bangOnly && e.value.front() != '!') {
      const bool credential = e.key.starts_with("credential.");
      if (!credential || !isAbsoluteHelper(e.value)) continue;
    }
    if (isGitLFS(e.value)) continue;
    if (!gitConfigRunsCode(e.key, e.value)) continue;
    Finding f;
    f.Severity = findings::Severity::Critical;
    f.Category = "git_hook";
    f.Title = fsmonitor ? "core.fsmonitor runs a script on every git command"
                        : "git setting " + e.key + " runs a command";
    f.Path = path;
    f.Details = e.key + " = " + cut(e.value, kTextCut);
    f.Remediation = "git -C " + ShellQuote(root) + " config --unset-all " + ShellQuote(e.key);
    out.push_back(std::move(f));
  }
  return out;
}

bool Repo::gitConfigRunsCode(const std::string& key, const std::string& value) const {
  if (RE2::PartialMatch(value, gitValueRunsCodeRe())) return true;
  if (I && !I->FindDownloadExec(value).empty()) return true;
  return key == "core.fsmonitor" && RE2::PartialMatch(value, fsmonitorScriptRe());
}

std::optional<Finding> Repo::autorunDownload(const std::string& path, std::string_view text) {
  if (!I) return std::nullopt;
  std::string m = I->FindDownloadExec(text);
  if (m.empty()) return std::nullopt;
  m = cut(m, kMatchCut);
  Finding f;
  f.Severity = findings::Severity::Critical;
  f.Category = "autorun_task";
  f.Title = "VS Code task downloads and runs code when the folder opens";
  f.Path = path;
  f.Details =
      "runOptions.runOn=folderOpen runs this task the moment the folder is opened, and the task "
      "fetches code from the internet to execute it.";
  f.Remediation = "Delete " + ShellQuote(path) +
                  " unless you wrote it.\n  In VS Code turn off task.allowAutomaticTasks "
                  "(Settings, search for automatic tasks).";
  f.Meta.Quarantine = true;
  f.Meta.Matched = m;
  f.Meta.Evidence = {R"("runOn": "folderOpen" (runs when the folder is opened))",
                     "download-and-run: " + Quote(m)};
  if (text.find(R"("reveal": "never")") != std::string_view::npos ||
      text.find(R"("echo": false)") != std::string_view::npos) {
    f.Meta.Evidence.push_back("terminal output hidden (reveal: never / echo: false)");
  }
  return f;
}

Findings Repo::CheckSetupPy(const std::string& root) {
  if (!I) return {};
  const std::string path = JoinClean(root, "setup.py");
  std::string text = readNonEmpty(path, kSetupPyLimit);
  if (text.empty()) return {};
  std::string m = I->FindDownloadExec(text);
  if (m.empty()) m = firstMatch(setupPyExecRe(), text);
  if (m.empty()) return {};
  m = cut(m, kMatchCut);
  Finding f;
  f.Severity = findings::Severity::High;
  f.Category = "install_script";
  f.Title = "setup.py downloads or unpacks code and runs it";
  f.Path = path;
  f.Details = "setup.py runs on pip install; this one executes code it downloads or decodes.";
  f.Remediation = "Do not install this package until " + ShellQuote(path) +
                  " is reviewed; pip install --no-build-isolation does not prevent it.";
  f.Meta.Matched = m;
  f.Meta.Evidence = {"runs downloaded or decoded code: " + Quote(m)};
  return {f};
}

Findings Repo::CheckDevcontainer(const std::string& root) {
  Findings out;
  if (!I) return out;
  for (const std::string& path : {JoinClean(root, ".devcontainer/devcontainer.json"),
                                  JoinClean(root, ".devcontainer.json")}) {
    std::string text = readNonEmpty(path, kDevcontainerLimit);
    if (text.empty()) continue;
    std::string m = I->FindDownloadExec(text);
    if (m.empty()) continue;
    m = cut(m, kMatchCut);
    Finding f;
    f.Severity = findings::Severity::High;
    f.Category = "autorun_task";
    f.Title = "Dev container downloads and runs code";
    f.Path = path;
    f.Details =
        "Opening the folder in a dev container runs its commands (initializeCommand runs on this "
        "computer); one fetches code to execute.";
    f.Remediation = "Review " + ShellQuote(path) + " before reopening the folder in a container.";
    f.Meta.Matched = m;
    f.Meta.Evidence = {"download-and-run: " + Quote(m)};
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qv::scan
