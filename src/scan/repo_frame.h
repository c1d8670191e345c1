#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "helpers/helpers.h"
#include "scan/filecheck.h"
#include "scan/repo.h"
#include "ui/ui.h"

namespace qv::scan {

// Generic categories that a stronger finding on the same file already covers.
inline const helpers::NameSet weakCategories{"autorun_task", "download_exec",   "install_script",
                                             "hidden_code",  "obfuscated_code", "invisible_code"};

// Deeper folders are not entered; real trees never come close.
inline constexpr int kMaxWalkDepth = 120;
// The full-tree pass leaves bigger files to the config and entry file checks.
inline constexpr int64_t kMaxTreeFileSize = 8LL * 1024 * 1024;

// Whether a walk leaves out the folder at path, depth levels below its start.
bool leftOut(const Repo& r, const std::string& path, int depth);
// Whether a walk enters an entry of a listed folder: a folder, not a link, not a skipped one.
bool entersFolder(const Repo& r, const Entry& e);
// Opens the folder rel below the open folder top, one name at a time and refusing links on
// the way, as a walk does; -1 when it cannot.
int openBelow(int top, const std::string& rel);

// walkDirs with the folder's open descriptor handed to the visitor as well, for status
// queries relative to it; the descriptor is valid only while the visitor runs.
using FolderVisitor =
    std::function<bool(const std::string& dir, int fd, const std::vector<Entry>& entries)>;
void walkFolders(const Repo& r, const FolderVisitor& visit);

// Called for each file that a folder scan checks by content, with its role and size.
using ContentFileFunc = std::function<void(const std::string& path, int role, int64_t size)>;
// The files a folder scan of dir reads by content, in scan order: the indicator set's
// config files, its entry files, then (with JSAll) every text or code file of the tree
// not already named, at most 8 MiB.
void eachContentFile(const Repo& r, const std::string& dir, const ContentFileFunc& fn);

// Drops each weak finding whose path also carries a stronger or equal finding of a
// specific category; everything else keeps its order.
Findings suppressWeak(Findings list);
// True when a finding is HIGH or above and is not about the git history.
bool infectedNow(const Findings& list);

// The verdict of one scanned folder.
enum class verdict { none, infected, pastInfected, review, clean };
verdict verdictOf(const Findings& list, bool verbose);
// Prints the verdict line of a folder and, unless it is clean, every finding.
void printVerdict(ui::UI& ui, verdict v, const std::string& dir, const Findings& list);

// Which single-file rule decides for a path: 1 editor tasks, 2 editor settings,
// 3 propagation script, 4 agent configuration, 5 worm file, 6 CI workflow, 7 husky hook,
// 8 setup.py, 9 dev container, 10 asset, 11 content check.
int singleFileRule(const std::string& path, const iocs::IOCs& I);

// The entries of a folder sorted by name, links reported as links and never followed;
// empty when the folder cannot be listed.
std::vector<Entry> listFolder(const std::string& dir);

}  // namespace qv::scan
