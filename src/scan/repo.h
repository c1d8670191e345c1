#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/trail.h"
#include "deps/deps.h"
#include "findings/findings.h"
#include "helpers/dirlist.h"
#include "helpers/helpers.h"
#include "iocs/iocs.h"
#include "malpkgs/malpkgs.h"
#include "scan/clean_cache.h"
#include "scan/folder_cache.h"
#include "scan/history.h"
#include "scan/history_cache.h"
#include "ui/ui.h"

namespace qv::scan {

using findings::Finding;
using Findings = std::vector<Finding>;

// One entry of a folder listing, as the listing reports it (links are not followed).
using Entry = helpers::DirEntry;

// Visitor of walkDirs: gets a folder and its entries, returns whether to descend.
using Visitor = std::function<bool(const std::string& dir, const std::vector<Entry>& entries)>;
using ProgressFunc = std::function<void(int done, int total, const std::string& folder)>;

struct ScanAllResult {
  Findings Found;
  int Total = 0;
  int Infected = 0;
};

// Repo scans the repositories and projects under one root. It belongs to the caller that
// made it and is used from one thread at a time. A folder scan spreads its file checks and
// its tree-wide detectors over worker threads, each working on its own copy of the scanner
// whose counters are added back at the end; the indicator set and the package list are
// shared read-only, the clean-file cache locks itself, and UI and OnProgress are only ever
// called from the caller's thread. The findings are those of a scan on one thread.
class Repo {
 public:
  std::string Root;
  ui::UI* UI = nullptr;
  iocs::IOCsPtr I;
  bool JSAll = false;
  bool Deep = false;
  bool History = false;
  bool Verbose = false;
  scan::CleanFiles* CleanFiles = nullptr;      // may be absent
  scan::HistoryCache* HistoryCache = nullptr;  // may be absent
  // Folders found clean before, passed over while nothing their scan read has changed; the
  // git history checks of a repository run every time. May be absent.
  scan::FolderResults* Folders = nullptr;
  // How long before a scan the last change it saw must lie for its result to be kept: file
  // times come from a coarse clock, so a later change can carry the same time.
  int64_t FolderSettleNanos = 2'000'000'000;
  int64_t FoldersPassed = 0;  // folders passed over because their kept result still held
  std::vector<std::string> Exclude{};
  int64_t FilesChecked = 0;
  int64_t PastInfected = 0;
  bool RootAsProject = false;
  ProgressFunc OnProgress{};
  std::shared_ptr<const malpkgs::List> Mal{};  // may be absent
  bool OfferRemove = false;
  int Threads = 0;  // threads of a folder scan; 0 takes the processors online

  // The config and entry names of I, looked up together below each folder; made on first
  // use and remade when the indicator set changes.
  const helpers::NameLookup& contentNames() const;

  // Discovery, folder and file scans (repo.cpp).
  void walkDirs(const Visitor& visit) const;
  std::pair<std::vector<std::string>, std::vector<std::string>> Discover() const;
  Findings ScanRepo(const std::string& dir, bool isGit);
  Findings ScanFile(const std::string& path);
  ScanAllResult ScanAll(const std::vector<std::string>& repos,
                        const std::vector<std::string>& projects);
  // A scanner for another folder that walks like this one (same Deep and Exclude).
  Repo walkerFor(const std::string& root) const;
  // Tells, on several threads at once, which of dirs are unchanged since their clean scan was
  // kept in Folders, and walks the others for what their scan will keep, so that ScanRepo
  // needs neither. Each call replaces the answers of the one before.
  void PrepareFolders(const std::vector<std::string>& dirs);

  // Per-file checks (filecheck.cpp).
  // known: the file's status when the caller already has it for a regular file; open: the
  // file itself, opened and not yet read, whose content is then read from it.
  Findings checkFile(const std::string& path, int role, const struct stat* known = nullptr,
                     const helpers::File* open = nullptr);
  Findings checkContent(const std::string& path, int role, const struct stat& info,
                        const helpers::File* open = nullptr);
  Findings signaturesIn(const std::string& path, std::string_view text);
  Findings sizeAndLinesIn(const std::string& path, std::string_view text, int64_t size);
  Findings entryHookIn(const std::string& path, std::string_view text);
  Findings invisibleCodeIn(const std::string& path, std::string_view text);
  Findings obfuscationIn(const std::string& path, std::string_view text);
  Findings hiddenCodeIn(const std::string& path, std::string_view text);
  Findings CheckObfuscation(const std::string& path);

  // Repository layout detectors (layout.cpp).
  Findings CheckPropagation(const std::string& dir);
  Findings CheckVSCodeTasks(const std::string& dir);
  Findings CheckVSCodeSettings(const std::string& dir);
  std::optional<Finding> assetFinding(const std::string& path);
  Findings CheckDisguisedAssets(const std::string& dir);
  Findings CheckEnvFiles(const std::string& dir);

  // Loader, hook and build-script detectors (loaders.cpp).
  std::optional<Finding> hookFinding(const std::string& path, const std::string& label);
  // Files that resolve outside every folder of within (when given) are passed over.
  Findings hookDir(const std::string& dir, const std::string& labelPrefix,
                   const std::vector<std::string>& within = {});
  Findings CheckHusky(const std::string& root);
  Findings CheckGitHooks(const std::string& root);
  Findings CheckGitConfig(const std::string& root);
  bool gitConfigRunsCode(const std::string& key, const std::string& value) const;
  std::optional<Finding> autorunDownload(const std::string& path, std::string_view text);
  Findings CheckSetupPy(const std::string& root);
  Findings CheckDevcontainer(const std::string& root);

  // AI-agent configuration, CI workflows and worm families (agents.cpp).
  Findings CheckAgentConfigs(const std::string& root);
  Findings CheckAgentConfig(const std::string& path);
  Findings CheckWorkflows(const std::string& root);
  Findings CheckWorkflow(const std::string& path);
  Findings CheckWormFiles(const std::string& root);
  Findings CheckFamilyScripts(const std::string& packageJSON,
                              const std::vector<std::string>& depNames, const Json& scripts);
  std::pair<std::string, std::string> wormScriptHit(
      const std::map<std::string, std::string>& lifecycle) const;

  // Git history checks (history.cpp, history_objects.cpp).
  HistoryReport historyPass(const std::string& folder);
  HistoryReport historyReport(const std::string& folder);
  Finding historyIncompleteWith(const std::string& folder, const std::string& details) const;
  Findings payloadCompanionFindings(const std::string& folder, const HistoryReport& report);
  // The payload finding and, when the pass did not finish, the incomplete finding; the flag
  // tells which.
  std::pair<Findings, bool> CheckHistory(const std::string& folder);
  Findings CheckPayloadCompanions(const std::string& folder);
  Findings CheckHistoryBlobs(const std::string& folder);
  Findings CheckGitHistory(const std::string& folder);

  // Package manifest and lockfile checks (packages.cpp).
  Findings CheckPackages(const std::string& root);
  Findings checkLockfile(const deps::Lockfile& lf);
  Findings CheckPackageJSON(const std::string& dir);
  Findings checkComposerJSON(const std::string& dir);
  Findings checkComposerVersions(const std::string& dir);

 private:
  // What PrepareFolders found of a folder: the files a kept scan checked when it still
  // holds, else the folder's shape for the scan to keep.
  struct prepared {
    std::optional<int64_t> files;
    std::optional<FolderShape> shape;
  };
  // PrepareFolders' answer for dir, or the same looked up now with a walk on threads threads
  // (0: as many as there are processors).
  prepared prepare(const std::string& dir, int threads);
  // Whether dir's kept result still holds, else its shape; Folders already in use.
  prepared look(const std::string& dir, int threads) const;
  // What else than the files a kept result depends on.
  std::string settingsKey() const;
  // Keeps the result of dir's scan, begun at started (nanoseconds), when it was clean and
  // nothing it read changed from shortly before its shape was taken or, outside the walk,
  // before the scan began; forgets any earlier one otherwise.
  void keep(const std::string& dir, bool clean, int64_t started, const FolderShape& shape,
            Trail& trail, int64_t files);

  // PrepareFolders' answers by folder; shared, not copied, by the copies of a folder scan.
  std::shared_ptr<std::unordered_map<std::string, prepared>> prepared_;
  mutable std::shared_ptr<const helpers::NameLookup> contentNames_;
  mutable iocs::IOCsPtr contentNamesOf_;
};

// A scanner for root with the printer and indicator set given and the full-tree pass on.
Repo NewRepo(const std::string& root, ui::UI* ui, iocs::IOCsPtr I);

}  // namespace qv::scan
