#include "scan/layout.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/trail.h"
#include "helpers/helpers.h"
#include "helpers/heuristics.h"
#include "scan/repo.h"

namespace qv::scan {

namespace {

using findings::Severity;

constexpr int64_t kPropagationLimit = 1LL << 20;
constexpr int64_t kEditorFileLimit = 5LL << 20;
constexpr int64_t kAssetTextLimit = 2LL << 20;
constexpr size_t kLoaderShown = 60;
constexpr size_t kKeywordLines = 4;
constexpr int kAssetEvidence = 6;

// What the history-rewriting script needs to forge and push its commits.
constexpr std::array<std::string_view, 4> kPropagationMarkers{"--amend", "GIT_COMMITTER_DATE",
                                                              "--force", "--no-verify"};

// Hidden with the orchestrator rather than reported as an artefact of its own.
constexpr std::string_view kBranchStructure = "branch_structure.json";

constexpr std::array<std::string_view, 3> kSettingsCompanions{
    "\"terminal.integrated.hideOnStartup\"", "\"runOn\": \"folderOpen\"", "\"debug.openDebug\""};

constexpr std::array<std::string_view, 5> kSecretsFiles{".env", ".env.local", ".env.production",
                                                        ".env.development", ".env.staging"};

constexpr std::string_view kFolderOpenDetails =
    "runOptions.runOn=folderOpen executes the moment the folder opens in VS Code/Cursor/GitHub "
    "Desktop.\n";
constexpr std::string_view kAutorunRemediationTail =
    " unless you wrote it.\n  In VS Code turn off task.allowAutomaticTasks (Settings, search for "
    "automatic tasks).";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Any kind of entry, links followed (a dangling link is not there).
bool exists(const std::string& path) {
  struct stat st {};
  NoteRead(path);
  return ::stat(path.c_str(), &st) == 0;
}

// Any kind of entry, the link itself included.
bool entryExists(const std::string& path) {
  struct stat st {};
  NoteRead(path);
  return ::lstat(path.c_str(), &st) == 0;
}

bool isNonFolder(const std::string& path) {
  struct stat st {};
  NoteRead(path);
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Finding makeFinding(Severity sev, std::string_view category, std::string title,
                    const std::string& path, std::string details, std::string remediation) {
  Finding f;
  f.Severity = sev;
  f.Category = std::string(category);
  f.Title = std::move(title);
  f.Path = path;
  f.Details = std::move(details);
  f.Remediation = std::move(remediation);
  return f;
}

bool matches(std::string_view text, const RE2& re) {
  return re.Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

}  // namespace

std::unique_ptr<const RE2> lineRe(std::string_view name, bool slashOK) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // A carriage return before the line feed is the line end of a file saved on Windows.
  std::string pattern = "(?m)^[ \\t]*";
  if (slashOK) pattern += "/?";
  pattern += RE2::QuoteMeta(name);
  pattern += "[ \\t]*\\r?$";
  return std::make_unique<const RE2>(pattern, opts);
}

Findings Repo::CheckPropagation(const std::string& dir) {
  Findings out;
  if (!I) return out;

  for (const auto& name : I->PropagationScripts) {
    // An empty name would name the folder itself.
    if (name.empty()) continue;
    std::string path = JoinPath(dir, name);
    if (!exists(path)) continue;
    std::vector<std::string> evidence{
        fmt::format("file name {} is the PolinRider git-rewrite orchestrator", Quote(name))};
    std::string text = helpers::ReadText(path, kPropagationLimit);
    for (auto marker : kPropagationMarkers) {
      if (contains(text, marker)) evidence.push_back(fmt::format("contains {}", Quote(marker)));
    }
    Finding f = makeFinding(
        Severity::Critical, "propagation_script", "Propagation script: " + name, path,
        "Rewrites git history with forged GIT_COMMITTER_DATE and force-pushes.",
        "Delete " + ShellQuote(path) + ". Then audit every branch this repo pushed to.");
    f.Meta.Quarantine = true;
    f.Meta.Evidence = std::move(evidence);
    out.push_back(std::move(f));
  }

  std::string ignorePath = JoinPath(dir, ".gitignore");
  std::string ignore = helpers::ReadText(ignorePath, kPropagationLimit);
  if (ignore.empty()) return out;

  std::vector<std::string> stripped;
  std::vector<std::string> hidden;
  for (const auto& name : I->PropagationScripts) {
    if (name.empty()) continue;
    if (matches(ignore, *lineRe(name, false))) stripped.push_back(name);
  }
  if (entryExists(JoinPath(dir, ".git"))) {
    for (const auto& entry : I->GitignoreIOCs) {
      // An empty entry would match every blank line.
      if (entry.empty() || !matches(ignore, *lineRe(entry, true))) continue;
      (entry == kBranchStructure ? stripped : hidden).push_back(entry);
    }
  }

  if (!stripped.empty()) {
    std::vector<std::string> entries = stripped;
    entries.insert(entries.end(), hidden.begin(), hidden.end());
    std::string listed = Join(entries, ", ");
    Finding f = makeFinding(
        Severity::Critical, "gitignore_tampering", ".gitignore hides PolinRider files: " + listed,
        ignorePath,
        "PolinRider adds its orchestrator and artefacts to .gitignore so they never show in git "
        "status.",
        "Remove these entries from " + ShellQuote(ignorePath) + ", then run: git status --ignored");
    f.Meta.Cleanable = true;
    f.Meta.StripLines = entries;
    for (const auto& e : entries) f.Meta.Evidence.push_back(".gitignore entry " + e);
    f.Meta.Matched = std::move(listed);
    out.push_back(std::move(f));
    return out;
  }
  for (const auto& entry : hidden) {
    out.push_back(makeFinding(
        Severity::High, "gitignore_tampering", ".gitignore hides " + entry, ignorePath,
        "PolinRider ignores its own artefacts (and .gitignore itself) to hide the tampering.",
        fmt::format("Remove {} from {}, then run: git status --ignored", ShellQuote(entry),
                    ShellQuote(ignorePath))));
  }
  return out;
}

Findings Repo::CheckVSCodeTasks(const std::string& dir) {
  if (!I) return {};
  std::string path = JoinPath(dir, ".vscode/tasks.json");
  std::string text = helpers::ReadText(path, kEditorFileLimit);
  if (text.empty()) return {};

  std::vector<std::string> hosts;
  for (const auto& h : I->MaliciousHosts) {
    if (!h.empty() && contains(text, h)) hosts.push_back(h);
  }

  if (contains(text, "folderOpen")) {
    std::string loader;
    if (I->LoaderExt) {
      re2::StringPiece m;
      if (I->LoaderExt->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) {
        loader = std::string(m.data(), m.size());
      }
    }
    std::vector<std::string> keywords;
    for (const auto& k : I->TasksJSONLoaderKeywords) {
      // An empty keyword would be found in every task file.
      if (!k.empty() && contains(text, k)) keywords.push_back(k);
    }
    std::string remediation = "Delete " + ShellQuote(path) + std::string(kAutorunRemediationTail);

    if (!loader.empty() || !hosts.empty() || !keywords.empty()) {
      Finding f = makeFinding(
          Severity::Critical, "vscode_autorun", "VS Code folderOpen autorun task", path,
          std::string(kFolderOpenDetails) +
              "Task body references a loader/font/shell/C2 host: this is the PolinRider stage-1 "
              "entry point.",
          std::move(remediation));
      f.Meta.Quarantine = true;
      auto& ev = f.Meta.Evidence;
      ev.push_back("\"runOn\": \"folderOpen\" (runs when the folder is opened)");
      if (!loader.empty()) {
        ev.push_back(fmt::format("node executes a non-script file: {}",
                                 Quote(std::string_view(loader).substr(0, kLoaderShown))));
      }
      for (const auto& h : hosts) ev.push_back("C2 host " + h);
      for (size_t i = 0; i < keywords.size() && i < kKeywordLines; ++i) {
        ev.push_back(fmt::format("loader keyword {}", Quote(keywords[i])));
      }
      if (contains(text, "\"reveal\": \"never\"") || contains(text, "\"echo\": false")) {
        ev.push_back("terminal output hidden (reveal: never / echo: false)");
      }
      return {std::move(f)};
    }

    if (auto download = autorunDownload(path, text)) return {std::move(*download)};
    return {makeFinding(Severity::High, "vscode_autorun", "VS Code folderOpen autorun task", path,
                        std::string(kFolderOpenDetails) +
                            "No obvious loader in the task body, but folderOpen autorun is itself "
                            "the PolinRider signature.",
                        std::move(remediation))};
  }

  if (!hosts.empty()) {
    Finding f = makeFinding(
        Severity::Critical, "vscode_autorun", "VS Code task references PolinRider C2 host", path,
        "tasks.json downloads from a known stage-1 host.", "Delete " + ShellQuote(path) + ".");
    f.Meta.Quarantine = true;
    for (const auto& h : hosts) f.Meta.Evidence.push_back("C2 host " + h);
    return {std::move(f)};
  }
  return {};
}

Findings Repo::CheckVSCodeSettings(const std::string& dir) {
  static const RE2 autoTasks(R"("task\.allowAutomaticTasks"\s*:\s*(true|"on"))", [] {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }());

  std::string path = JoinPath(dir, ".vscode/settings.json");
  std::string text = helpers::ReadText(path, kEditorFileLimit);
  if (text.empty() || !matches(text, autoTasks)) return {};

  std::vector<std::string> companions;
  for (auto c : kSettingsCompanions) {
    if (contains(text, c)) companions.emplace_back(c);
  }
  std::string details =
      "task.allowAutomaticTasks suppresses the 'allow automatic tasks?' prompt, so a folderOpen "
      "task runs silently.";
  if (!companions.empty()) details += "\nAlso sets: " + Join(companions, ", ");

  if (companions.size() < 2) {
    return {makeFinding(
        Severity::High, "vscode_autorun", "VS Code settings force automatic tasks on", path,
        std::move(details),
        "Remove task.allowAutomaticTasks from " + ShellQuote(path) + " unless you added it.")};
  }
  Finding f = makeFinding(
      Severity::Critical, "vscode_autorun", "VS Code settings are the PolinRider autorun template",
      path,
      details +
          "\nThis combination is dropped next to the malicious tasks.json; it has no purpose once "
          "that file is gone.",
      "Delete " + ShellQuote(path) + " (recreate your own settings afterwards if you had any).");
  f.Meta.Quarantine = true;
  f.Meta.Evidence.push_back("\"task.allowAutomaticTasks\": true");
  for (const auto& c : companions) {
    f.Meta.Evidence.push_back(c + " (hides or auto-runs the stage-1 task)");
  }
  return {std::move(f)};
}

std::optional<Finding> Repo::assetFinding(const std::string& path) {
  if (!I) return std::nullopt;
  const std::string base = BaseName(path);
  const std::string ext = helpers::LowerExt(path);
  const bool fontName = I->IsFontName(base);
  const bool dict = helpers::DictExts.contains(ext);

  std::string category = "disguised_payload";
  std::string kind = dict ? "Dictionary" : "Image";
  if (helpers::FontExts.contains(ext) || (fontName && !dict)) {
    category = "fake_font_loader";
    kind = "Font";
  }

  // With no published hashes the file is not read for one.
  const std::string digest = I->FontHashes.empty() ? "" : helpers::SHA256(path);
  if (!digest.empty() && I->FontHashes.contains(digest)) {
    Finding f =
        makeFinding(Severity::Critical, category, "PolinRider loader (hash match): " + base, path,
                    "SHA-256 " + digest + " matches a confirmed PolinRider font-disguised loader.",
                    "Delete " + ShellQuote(path) +
                        ". Search the repo for what references it (tasks.json, "
                        "package.json scripts).");
    f.Meta.Quarantine = true;
    f.Meta.Evidence.push_back("SHA-256 " + digest.substr(0, 16) +
                              "... is a confirmed PolinRider loader");
    return f;
  }

  helpers::Asset verdict = helpers::AssetVerdict(path, I->Marker.get());
  const std::string bare = ext.empty() ? ext : ext.substr(1);
  if (verdict.Verdict == "code") {
    Finding f = makeFinding(
        Severity::Critical, category, kind + " file contains code: " + base, path,
        fmt::format("Has a {} extension but the content is {}, not {} data.", ext, verdict.Reason,
                    bare),
        fmt::format("Delete {} and find what loads it (grep -r {} .vscode package.json).",
                    ShellQuote(path), ShellQuote(base)));
    f.Meta.Quarantine = true;
    f.Meta.Evidence.push_back(fmt::format("{} extension but no {} magic bytes; content is {}", ext,
                                          bare, verdict.Reason));
    std::string text = helpers::ReadText(path, kAssetTextLimit);
    for (auto& line : helpers::Evidence(text, *I, kAssetEvidence)) {
      f.Meta.Evidence.push_back(std::move(line));
    }
    return f;
  }
  if (verdict.Verdict == "text") {
    return makeFinding(
        fontName ? Severity::High : Severity::Warning, category,
        kind + " file is not binary: " + base, path,
        fmt::format("Has a {} extension but the content is {}.", ext, verdict.Reason),
        "Run: file " + ShellQuote(path) +
            "  then open it in a text editor and check what it contains.");
  }
  if (verdict.Verdict == "unknown" && fontName) {
    return makeFinding(Severity::Warning, category,
                       "Unverifiable font with PolinRider filename: " + base, path,
                       "Name matches the campaign loader but header is inconclusive.",
                       "Run: file " + ShellQuote(path));
  }
  return std::nullopt;
}

Findings Repo::CheckDisguisedAssets(const std::string& dir) {
  Findings out;
  if (!I) return out;
  walkerFor(dir).walkDirs([&](const std::string& folder, const std::vector<Entry>& entries) {
    for (const auto& e : entries) {
      if (e.IsDir) continue;
      std::string ext = helpers::LowerExt(e.Name);
      if (!helpers::AssetMagic.contains(ext) && !helpers::DictExts.contains(ext) &&
          !I->IsFontName(e.Name)) {
        continue;
      }
      ++FilesChecked;
      if (auto f = assetFinding(JoinPath(folder, e.Name))) out.push_back(std::move(*f));
    }
    return true;
  });
  return out;
}

Findings Repo::CheckEnvFiles(const std::string& dir) {
  Findings out;
  for (auto name : kSecretsFiles) {
    std::string path = JoinPath(dir, name);
    if (!isNonFolder(path)) continue;
    out.push_back(makeFinding(Severity::Warning, "credential_exposure",
                              "Secrets file present in infected repo: " + std::string(name), path,
                              "The payload reads process.env; every value here should be treated "
                              "as leaked.",
                              "Rotate every secret in " + ShellQuote(path) + "."));
  }
  return out;
}

}  // namespace qv::scan
