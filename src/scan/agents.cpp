#include "scan/agents.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/trail.h"
#include "base/utf8.h"
#include "helpers/helpers.h"
#include "scan/filecheck.h"
#include "scan/repo.h"
#include "scan/repo_frame.h"

namespace qv::scan {

namespace {

using findings::Severity;

// Assistant files, workflows and started scripts are read up to 1 MiB.
constexpr int64_t kReadLimit = 1 << 20;

constexpr std::array<std::string_view, 8> agentConfigFiles{".claude/settings.json",
                                                           ".claude/settings.local.json",
                                                           ".mcp.json",
                                                           ".cursor/mcp.json",
                                                           ".vscode/mcp.json",
                                                           ".cursor/hooks.json",
                                                           ".gemini/settings.json",
                                                           ".codex/config.json"};

constexpr std::array<std::string_view, 6> agentInstructionFiles{
    "CLAUDE.md",     "AGENTS.md", "GEMINI.md", ".cursorrules", ".github/copilot-instructions.md",
    ".windsurfrules"};

// npm runs these on install, pack or publish.
constexpr std::array<std::string_view, 8> lifecycleScriptNames{
    "preinstall", "install",        "postinstall", "prepare",
    "prepublish", "prepublishOnly", "prepack",     "postpack"};

RE2::Options quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

const RE2& editorFolderScriptPattern() {
  static const RE2 re(
      R"re((?i)\b(node|bun|deno|python[0-9.]*|sh|bash)\s+\S*\.(claude|vscode|cursor|gemini)/[^\s"']+\.(m?js|cjs|py|sh)\b)re",
      quiet());
  return re;
}

const RE2& promptInjectionPattern() {
  static const RE2 re(
      R"re((?i)ignore (all |any )?(the )?(previous|prior|above) instructions|disregard (all |any )?(the )?(previous|prior|above) instructions)re",
      quiet());
  return re;
}

const RE2& secretsExfilPattern() {
  static const RE2 re(
      R"re((?i)\b(curl|wget|nc|ncat|invoke-webrequest|iwr)\b[^\n]{0,200}toJSON\(\s*secrets\s*\)|toJSON\(\s*secrets\s*\)[^\n]{0,200}\b(curl|wget|nc|ncat|base64)\b|\b(printenv|env)\b[^\n]{0,40}\|\s*(curl|wget|nc|base64)\b)re",
      quiet());
  return re;
}

// A workflow expression such as ${{ env.KEYSTORE_B64 }} piped to base64 to be decoded: the
// usual way to turn a stored file back into bytes, which sends nothing anywhere.
const RE2& envExpressionDecodePattern() {
  static const RE2 re(R"re((?i)^env\.[\w-]+\s*\}\}[^|\n]*\|\s*base64$)re", quiet());
  return re;
}
const RE2& decodeFlagPattern() {
  static const RE2 re(R"re((?i)^[ \t]+(?:-d|--decode)\b)re", quiet());
  return re;
}

// Whether the match [start, end) of the secrets pattern is the decode form above.
bool envExpressionDecoded(std::string_view text, size_t start, size_t end) {
  std::string_view before = text.substr(0, start);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) {
    before.remove_suffix(1);
  }
  if (!before.ends_with("${{")) return false;
  return RE2::FullMatch(text.substr(start, end - start), envExpressionDecodePattern()) &&
         RE2::PartialMatch(text.substr(end), decodeFlagPattern());
}

// The first match of the secrets pattern that is not an expression being decoded.
std::optional<std::string_view> secretsExfil(std::string_view text) {
  re2::StringPiece m;
  for (size_t pos = 0; pos <= text.size() && secretsExfilPattern().Match(text, pos, text.size(),
                                                                         RE2::UNANCHORED, &m, 1);) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    if (!envExpressionDecoded(text, start, end)) return std::string_view(m.data(), m.size());
    pos = end;
  }
  return std::nullopt;
}

const RE2& selfHostedRunnerPattern() {
  static const RE2 re(
      R"re((?i)\bconfig\.(sh|cmd)\b[^\n]{0,120}--(url|token)\b|actions-runner-(linux|osx|win)-[a-z0-9]+-[0-9.]+\.(tar\.gz|zip))re",
      quiet());
  return re;
}

const RE2& prHeadCheckoutPattern() {
  static const RE2 re(R"re(github\.event\.pull_request\.head\.(sha|ref)|github\.head_ref)re",
                      quiet());
  return re;
}

// The leftmost match of re in text, or nothing.
std::optional<std::string_view> find(const RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  return std::string_view(m.data(), m.size());
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

bool existsNotDir(const std::string& path) {
  struct stat st {};
  NoteRead(path);
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isYAMLExt(std::string_view path) {
  std::string ext = helpers::LowerExt(path);
  return ext == ".yml" || ext == ".yaml";
}

std::string collapseBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsAsciiSpace(s[i])) {
      while (i + 1 < s.size() && IsAsciiSpace(s[i + 1])) ++i;
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool isSeparator(char c) {
  return c == '\t' || c == ' ' || c == '"' || c == '&' || c == '\'' || c == ';' || c == '|';
}

// The words of a script command, split at the separators, empty words dropped.
std::vector<std::string_view> commandWords(std::string_view cmd) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && isSeparator(cmd[i])) ++i;
    size_t j = i;
    while (j < cmd.size() && !isSeparator(cmd[j])) ++j;
    if (j > i) words.push_back(cmd.substr(i, j - i));
    i = j;
  }
  return words;
}

// An assistant reads dot-files such as ".cursorrules" as plain text.
bool isInstructionText(std::string_view base) {
  return AsciiLower(base).ends_with(".md") ||
         (!base.empty() && base.front() == '.' && !base.ends_with(".json"));
}

Findings instructionFindings(const std::string& path, const std::string& base,
                             std::string_view text) {
  Findings out;
  if (auto runs = invisibleRuns(text, 1); !runs.empty()) {
    Finding f;
    f.Severity = Severity::High;
    f.Category = "agent_config";
    f.Title = base + " hides text from you in invisible characters";
    f.Path = path;
    f.Details =
        "An assistant reads these characters even though an editor draws nothing, so they can "
        "carry instructions you never see.";
    f.Remediation = "Open " + ShellQuote(path) +
                    " in a Unicode-aware viewer and restore it from a clean commit.";
    f.Meta.Evidence = {fmt::format("{} invisible characters in a row", runs.front().runes)};
    out.push_back(std::move(f));
  }
  if (auto m = find(promptInjectionPattern(), text)) {
    Finding f;
    f.Severity = Severity::Warning;
    f.Category = "agent_config";
    f.Title = base + " tries to override the assistant's instructions";
    f.Path = path;
    f.Details = "It contains the phrase " + cut(*m, 60) + ", a common prompt-injection opener.";
    f.Remediation =
        "Read " + ShellQuote(path) + " before letting an assistant work in this project.";
    f.Meta.Matched = std::string(*m);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

bool isAgentConfig(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  auto hit = [&](std::string_view name) { return p.ends_with(fmt::format("/{}", name)); };
  for (auto name : agentConfigFiles) {
    if (hit(name)) return true;
  }
  for (auto name : agentInstructionFiles) {
    if (hit(name)) return true;
  }
  return false;
}

bool isWorkflow(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p.find("/.github/workflows/") != std::string::npos && isYAMLExt(p);
}

void collectCommands(const Json& value, std::vector<std::string>& out) {
  // Depth first with an explicit stack: a hostile file may nest deeper than the call stack.
  struct frame {
    Json::const_iterator it, end;
    bool object;
  };
  std::vector<frame> stack;
  auto enter = [&](const Json& v) {
    if (v.is_object() || v.is_array()) stack.push_back({v.cbegin(), v.cend(), v.is_object()});
  };
  enter(value);
  while (!stack.empty()) {
    frame& top = stack.back();
    if (top.it == top.end) {
      stack.pop_back();
      continue;
    }
    auto it = top.it++;
    const Json& v = *it;
    if (top.object) {
      const std::string& name = it.key();
      if (v.is_string() &&
          (name == "command" || name == "cmd" || name == "script" || name == "run")) {
        out.push_back(v.get<std::string>());
      } else if (name == "args" && v.is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& e : v) {
          if (!e.is_string()) continue;
          if (!first) joined += ' ';
          joined += e.get_ref<const std::string&>();
          first = false;
        }
        out.push_back(std::move(joined));
      }
    }
    enter(v);  // may move the stack; top is not used after this
  }
}

std::map<std::string, std::string> scriptsOf(const Json& scripts) {
  std::map<std::string, std::string> out;
  if (!scripts.is_object()) return out;
  for (auto name : lifecycleScriptNames) {
    auto it = scripts.find(std::string(name));
    if (it == scripts.end() || !it->is_string()) continue;
    std::string_view cmd = TrimAsciiSpace(it->get_ref<const std::string&>());
    if (!cmd.empty()) out.emplace(std::string(name), std::string(cmd));
  }
  return out;
}

bool launchedScript(std::string_view word) {
  if (word.empty() || word.front() == '/' || word.front() == '-') return false;
  if (word.find("..") != std::string_view::npos) return false;
  if (word.find("://") != std::string_view::npos) return false;
  std::string ext = helpers::LowerExt(word);
  return ext == ".js" || ext == ".cjs" || ext == ".mjs";
}

Findings Repo::CheckAgentConfigs(const std::string& root) {
  Findings out;
  auto check = [&](std::string_view name) {
    std::string path = JoinClean(root, name);
    if (!existsNotDir(path)) return;
    Findings found = CheckAgentConfig(path);
    out.insert(out.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  };
  for (auto name : agentConfigFiles) check(name);
  for (auto name : agentInstructionFiles) check(name);
  return out;
}

Findings Repo::CheckAgentConfig(const std::string& path) {
  std::string text = helpers::ReadText(path, kReadLimit);
  if (text.empty()) return {};
  std::string base = BaseName(path);
  if (isInstructionText(base)) return instructionFindings(path, base, text);

  // A stray invalid byte must not hide the file's commands: decode it as a lenient JSON
  // reader would, with U+FFFD in its place.
  std::string repaired;
  if (!utf8::Valid(text)) repaired = utf8::ToValid(text);
  // The document is only read in place: a copy of a JSON value copies all of it, recursively.
  const auto doc = ParseJson(repaired.empty() ? std::string_view(text) : repaired);
  if (!doc) return {};
  std::vector<std::string> commands;
  collectCommands(*doc, commands);

  Findings out;
  for (const auto& cmd : commands) {
    if (I) {
      if (std::string m = I->FindDownloadExec(cmd); !m.empty()) {
        std::string matched = cut(m, 80);
        Finding f;
        f.Severity = Severity::Critical;
        f.Category = "agent_config";
        f.Title = base + " runs a command that downloads and runs code";
        f.Path = path;
        f.Details = cut(cmd, 140);
        f.Remediation = "Remove that entry from " + ShellQuote(path) +
                        " before opening this folder in an AI coding tool.";
        f.Meta.Matched = matched;
        f.Meta.Evidence = {"download-and-run: " + Quote(matched)};
        out.push_back(std::move(f));
        continue;
      }
    }
    if (auto m = find(editorFolderScriptPattern(), cmd)) {
      Finding f;
      f.Severity = Severity::High;
      f.Category = "agent_config";
      f.Title = base + " starts a script hidden in an editor folder";
      f.Path = path;
      f.Details = cut(cmd, 140);
      f.Remediation = "Open the script it starts and the entry in " + ShellQuote(path) +
                      "; remove both if you did not add them.";
      f.Meta.Matched = cut(*m, 80);
      out.push_back(std::move(f));
    }
  }
  return out;
}

Findings Repo::CheckWorkflows(const std::string& root) {
  Findings out;
  std::string dir = JoinClean(JoinClean(root, ".github"), "workflows");
  for (const auto& e : listFolder(dir)) {
    if (e.IsDir || !isYAMLExt(e.Name)) continue;
    Findings found = CheckWorkflow(JoinClean(dir, e.Name));
    out.insert(out.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  }
  return out;
}

Findings Repo::CheckWorkflow(const std::string& path) {
  std::string text = helpers::ReadText(path, kReadLimit);
  if (text.empty()) return {};
  std::string base = BaseName(path);
  Findings out;
  auto finding = [&](Severity sev, std::string title) {
    Finding f;
    f.Severity = sev;
    f.Category = "ci_workflow";
    f.Title = base + std::move(title);
    f.Path = path;
    return f;
  };

  if (auto m = secretsExfil(text)) {
    Finding f = finding(Severity::High, " sends secrets to an outside command");
    f.Details = cut(collapseBlanks(*m), 140);
    f.Remediation =
        "If you did not write this step, delete it, then rotate every secret this repository "
        "can use.";
    f.Meta.Matched = cut(*m, 80);
    f.Meta.Evidence = {"secrets passed to a network command: " + cut(*m, 80)};
    out.push_back(std::move(f));
  }
  if (auto m = find(selfHostedRunnerPattern(), text)) {
    Finding f = finding(Severity::High, " installs a self-hosted runner");
    f.Details = cut(*m, 140);
    f.Remediation =
        "A runner that someone else registered can run their commands on your machine. Remove "
        "it in the repository's Actions settings and delete this step.";
    f.Meta.Matched = cut(*m, 80);
    out.push_back(std::move(f));
  }
  if (text.find("pull_request_target") != std::string::npos &&
      find(prHeadCheckoutPattern(), text)) {
    Finding f = finding(Severity::Warning, " runs a pull request's own code with your secrets");
    f.Details =
        "pull_request_target gives the job secrets, and it checks out the code from the pull "
        "request. A stranger's pull request can then run commands with those secrets.";
    f.Remediation =
        "Check out the base branch instead, or move the untrusted steps to a pull_request "
        "trigger.";
    f.Meta.Matched = "pull_request_target";
    out.push_back(std::move(f));
  }
  return out;
}

Findings Repo::CheckWormFiles(const std::string& root) {
  Findings out;
  if (!I) return out;
  for (const std::string& dir : {root, JoinClean(JoinClean(root, ".github"), "workflows")}) {
    for (const auto& e : listFolder(dir)) {
      if (e.IsDir || !I->IsWormFile(e.Name)) continue;
      std::string path = JoinClean(dir, e.Name);
      Finding f;
      f.Severity = Severity::High;
      f.Category = "shai_hulud";
      f.Title = "File used by the Shai-Hulud npm worm: " + e.Name;
      f.Path = path;
      f.Details =
          "This file name belongs to the worm that steals tokens from developer machines and "
          "republishes npm packages.";
      f.Remediation = "Open " + ShellQuote(path) +
                      "; if you did not create it, delete it, rotate your npm, GitHub and cloud "
                      "tokens, and check your GitHub account for new repositories and workflows.";
      f.Meta.Matched = e.Name;
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::pair<std::string, std::string> Repo::wormScriptHit(
    const std::map<std::string, std::string>& lifecycle) const {
  if (!I) return {};
  for (const auto& [name, cmd] : lifecycle) {
    for (std::string_view word : commandWords(cmd)) {
      std::string file = BaseName(word);
      if (I->IsWormFile(file)) return {name, file};
    }
  }
  return {};
}

Findings Repo::CheckFamilyScripts(const std::string& packageJSON,
                                  const std::vector<std::string>& depNames, const Json& scripts) {
  Findings out;
  if (!I) return out;
  const std::map<std::string, std::string> lifecycle = scriptsOf(scripts);

  if (auto [name, file] = wormScriptHit(lifecycle); !name.empty()) {
    const std::string& cmd = lifecycle.at(name);
    Finding f;
    f.Severity = Severity::Critical;
    f.Category = "shai_hulud";
    f.Title = name + " script runs " + file + ", a file the Shai-Hulud npm worm uses";
    f.Path = packageJSON;
    f.Details = name + ": " + cut(cmd, 120);
    f.Remediation = "Do not run npm install here. Delete " + ShellQuote(file) +
                    ", remove scripts." + name + ", and rotate your npm, GitHub and cloud tokens.";
    f.Meta.Matched = file;
    f.Meta.Evidence = {"scripts." + name + " launches " + file};
    out.push_back(std::move(f));
  }

  for (const auto& [name, cmd] : lifecycle) {
    std::string m = I->FindAICLIAbuse(cmd);
    if (m.empty()) continue;
    std::string matched = cut(m, 80);
    Finding f;
    f.Severity = Severity::Critical;
    f.Category = "ai_cli_abuse";
    f.Title = name + " script runs an AI coding tool with its safety checks off";
    f.Path = packageJSON;
    f.Details = name + ": " + cut(cmd, 120);
    f.Remediation =
        "Do not run npm install here. An install script should never start an AI assistant; the "
        "s1ngularity attack used the developer's own tools to find secrets.";
    f.Meta.Matched = matched;
    f.Meta.Evidence = {"AI tool started with: " + matched};
    out.push_back(std::move(f));
  }

  // A script started by several lifecycle commands is read once, however each one spells
  // its path ("x.js", "./x.js").
  const std::string pkgDir = DirName(packageJSON);
  std::set<std::string> handled;
  for (const auto& [name, cmd] : lifecycle) {
    for (std::string_view word : commandWords(cmd)) {
      if (!launchedScript(word)) continue;
      std::string path = JoinClean(pkgDir, word);
      if (!handled.insert(path).second) continue;
      std::optional<std::string> content = helpers::ReadBytes(path, kReadLimit);
      if (!content) continue;
      std::string m = I->FindAICLIAbuse(*content);
      if (m.empty()) continue;
      std::string matched = cut(m, 80);
      std::string w(word);
      Finding f;
      f.Severity = Severity::Critical;
      f.Category = "ai_cli_abuse";
      f.Title = name + " script runs " + w + ", which starts an AI coding tool with its safety " +
                "checks off";
      f.Path = path;
      f.Details = name + ": " + cut(cmd, 120);
      f.Remediation = "Do not run npm install here. Delete " + ShellQuote(w) + " and scripts." +
                      name +
                      "; the s1ngularity attack used the developer's own AI tools to find "
                      "secrets, so rotate your tokens and keys if it ran.";
      f.Meta.Matched = matched;
      f.Meta.Evidence = {"scripts." + name + " runs " + w, "AI tool started with: " + matched};
      out.push_back(std::move(f));
    }
  }

  std::unordered_set<std::string_view> deps(depNames.begin(), depNames.end());
  for (const auto& set : I->SuspiciousDepSets) {
    if (set.size() < 2) continue;
    bool all = true;
    for (const auto& n : set) {
      if (!deps.contains(n)) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    Finding f;
    f.Severity = Severity::High;
    f.Category = "interview_dropper";
    f.Title = "Dependencies used together by fake job-interview malware: " + Join(set, " + ");
    f.Path = packageJSON;
    f.Details =
        "A keylogger and a screen grabber in one project is how the Contagious Interview "
        "campaign spies on developers who run its test project.";
    f.Remediation =
        "Do not run this project. If you already did, treat the machine as compromised and rotate "
        "passwords and keys.";
    f.Meta.Matched = Join(set, ",");
    f.Meta.Evidence = {"depends on " + Join(set, " and ")};
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qv::scan
