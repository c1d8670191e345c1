#pragma once

// pip requirements files: pinned packages, and the index they would be installed from
// according to the file's options, the files that include it, pip's environment
// variables and pip's configuration files.

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deps/deps.h"

namespace qv::deps {

// The index verdict for one requirements file.
struct reqOptions {
  Source source = Source::Public;
  std::string registry;
  bool unknown = false;            // once set, the verdict is unknown whatever source says
  std::set<std::string> included;  // cleaned paths of every file followed by -r or -c

  // Folds another verdict in: a private index once seen is never taken back by a public
  // one, and two different private indexes make the verdict unknown.
  void combine(const reqOptions& other);
  void apply(std::string_view line, const std::string& base, int depth);
  void applyPipConfigFile(const std::string& path);
  void applyPipIndex(std::string_view setting);
};

std::vector<std::string> requirementLines(std::string_view text);

// The value of the first of the options the line gives, and whether one is given.
std::pair<std::string, bool> optionValue(std::string_view line,
                                         std::initializer_list<std::string_view> names);

// Folders searched for including files and virtual environments: the file's own
// folder, then its parents up to a repository root, short of the home folder or the
// file-system root.
std::vector<std::string> foldersUp(const std::string& path);

reqOptions includingOptions(const std::string& path);
reqOptions includersIn(const std::string& dir, const std::string& included);
reqOptions pipSettings(const std::string& path);

// pip.conf and pip.ini of virtual environments near the file, and whether a folder could
// not be examined.
std::pair<std::vector<std::string>, bool> venvConfigPaths(const std::string& path);

bool pipTrue(std::string_view setting);

// Whether a requirement line pins one version ("name[extras] == version"); fills name
// and version.
bool matchPin(std::string_view line, std::string& name, std::string& version);

}  // namespace qv::deps
