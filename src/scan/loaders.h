#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::scan {

// One git configuration entry: key is the lower-case section, the subsection as written and
// the lower-case variable name joined by "."; value as written, outer double quotes removed.
struct cfgEntry {
  std::string key;
  std::string value;

  bool operator==(const cfgEntry&) const = default;
};

// The entries of a git configuration text in file order. Includes are not followed,
// continuation lines are not joined and escapes are left as written.
std::vector<cfgEntry> parseGitConfig(std::string_view text);

// Whether git runs the key's value as a command, and whether only a value beginning with
// "!" is a shell command (bangOnly: aliases and credential helpers).
std::pair<bool, bool> execKey(std::string_view key);

// The folder that holds a repository's config file and hooks folder: root/.git, or for a
// worktree or submodule whose .git is a file, the folder its "gitdir: " line names (or that
// folder's "commondir"). Only files are read; nothing of the repository runs.
std::string gitCommonDir(const std::string& root);

// The script inside dir that a lifecycle command starts with node, or empty when the command
// starts none or the script lies outside dir.
std::string lifecycleFile(const std::string& dir, std::string_view command);

}  // namespace qv::scan
