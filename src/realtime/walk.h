#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "helpers/dirlist.h"

namespace qv::realtime {

// What a snapshot records of one file.
struct Stamp {
  int64_t Mod = 0;  // modification time, nanoseconds since 1970
  int64_t Size = 0;
  bool operator==(const Stamp&) const = default;
};

// A file's full path to its stamp.
using Snapshot = std::unordered_map<std::string, Stamp>;

// True: the folder with this bare name, and everything below it, is not entered.
using SkipFn = std::function<bool(const std::string& name)>;
// Called once per folder entered with the folder's path and the full paths of its entries
// that are not folders; false ends the walk.
using VisitFn =
    std::function<bool(const std::string& folder, const std::vector<std::string>& files)>;

// One entry of a folder listing; links are never taken for what they point to.
using DirEntry = helpers::DirEntry;

// The entries of a folder sorted by name; empty when it cannot be listed. followLink is
// set only for a root the user named.
std::vector<DirEntry> ListDir(const std::string& dir, bool followLink);

// Walks a tree folder by folder, names in lexical order, never following links below the
// root. Unreadable entries are passed over; a folder that cannot be listed has no files.
// A folder below the root is not entered when skip refuses its bare name. A root that is
// missing or no folder gives no visit; followRoot lets a root that is a link to a folder
// be walked.
void Walk(const std::string& root, const SkipFn& skip, bool followRoot, const VisitFn& visit);

// Every file of the trees, its status read following links; files that cannot be read
// are left out.
Snapshot SnapshotTrees(const std::vector<std::string>& roots, const SkipFn& skip);

// The entries that are not folders directly inside each folder, from their own status
// (links not followed). Sub-folders are not entered. A folder that is one of roots may be
// a link to a folder.
Snapshot SnapshotDirs(const std::vector<std::string>& folders,
                      const std::vector<std::string>& roots);

// The files of next that are missing from prev or whose time or size differ, sorted.
std::vector<std::string> Changed(const Snapshot& prev, const Snapshot& next);

}  // namespace qv::realtime
