#pragma once

// File-system access of the dependency module: folder listings, the skip-folder set
// and the excluded-path test used by discovery.

#include <string>
#include <string_view>
#include <vector>

namespace qv::deps {

struct DirEntry {
  std::string name;
  bool isDir = false;      // a folder itself, not a link to one
  bool isRegular = false;  // a regular file, not a link, device, pipe or socket
};

// The entries of a folder in no particular order; *ok is false when it cannot be listed.
std::vector<DirEntry> listDir(const std::string& dir, bool* ok = nullptr);

// Folder names that discovery does not enter below a root unless asked to.
bool isSkipDir(std::string_view name);

// True when path equals or lies inside one of the roots.
bool isUnder(const std::string& path, const std::vector<std::string>& roots);

// How a path looks: missing (ENOENT or ENOTDIR), present, or failing otherwise.
enum class StatResult { Missing, Present, Failed };
StatResult statPath(const std::string& path);

}  // namespace qv::deps
