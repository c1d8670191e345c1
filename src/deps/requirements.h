#pragma once

// pip requirements files: pinned packages, and the index they would be installed from
// according to the file's options, the files that include it, pip's environment
// variables and pip's configuration files.

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deps/deps.h"

namespace qv::deps {

struct includeCache;

// The index verdict for one requirements file.
struct reqOptions {
  Source source = Source::Public;
  std::string registry;
  bool unknown = false;            // once set, the verdict is unknown whatever source says
  std::set<std::string> included;  // cleaned paths of every file followed by -r or -c

  // Folds another verdict in: a private index once seen is never taken back by a public
  // one, and two different private indexes make the verdict unknown.
  void combine(const reqOptions& other);
  // Takes in what an included file's option lines did to a fresh verdict, as if they
  // stood here: its private index replaces ours, its doubts and includes add up.
  void follow(const reqOptions& effect);
  void apply(std::string_view line, const std::string& base, int depth, includeCache& cache);
  void applyPipConfigFile(const std::string& path);
  void applyPipIndex(std::string_view setting);
};

// What following one included file from one include depth does to a verdict, kept for
// the rest of one read: a file that names itself, or files that name each other, are
// then followed once per depth instead of once per path through the includes.
struct includeCache {
  std::map<std::pair<std::string, int>, reqOptions> outcomes;
};

// A requirements file read whole: pip reads an unterminated last line too.
std::optional<std::string> readRequirementsText(const std::string& path);

std::vector<std::string> requirementLines(std::string_view text);

// The value of the first of the options the line gives, and whether one is given.
std::pair<std::string, bool> optionValue(std::string_view line,
                                         std::initializer_list<std::string_view> names);

// Folders searched for including files and virtual environments: the file's own
// folder, then its parents up to a repository root, short of the home folder or the
// file-system root.
std::vector<std::string> foldersUp(const std::string& path);

reqOptions includingOptions(const std::string& path, includeCache& cache);
reqOptions includersIn(const std::string& dir, const std::string& included, includeCache& cache);
reqOptions pipSettings(const std::string& path);

// pip.conf and pip.ini of virtual environments near the file, and whether a folder could
// not be examined.
std::pair<std::vector<std::string>, bool> venvConfigPaths(const std::string& path);

bool pipTrue(std::string_view setting);

// Whether a requirement line pins one version ("name[extras] == version"); fills name
// and version.
bool matchPin(std::string_view line, std::string& name, std::string& version);

}  // namespace qv::deps
