#pragma once

// Composer lockfiles: the pieces the reader is built from, exposed for its tests.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deps/deps.h"

namespace qv::deps {

struct composerRepo {
  std::string Type;
  std::string URL;
};

// What composer.json says about a project.
struct composerSettings {
  std::vector<composerRepo> repos;
  std::set<std::string, std::less<>> direct;
  bool unreadable = false;

  struct Verdict {
    deps::Source source = deps::Source::Unknown;
    std::string registry;
    bool decided = false;
  };
  // What the declared repositories say about one package.
  Verdict repoSource(std::string_view name, std::string_view version, std::string_view sourceURL,
                     std::string_view distType, std::string_view distURL,
                     std::string_view notificationURL) const;
};

composerSettings readComposerJSON(const std::string& dir);

std::pair<Source, std::string> composerSource(const composerSettings& s, std::string_view name,
                                              std::string_view version, std::string_view sourceURL,
                                              std::string_view distType, std::string_view distURL,
                                              std::string_view notificationURL);

// Host and path of a repository URL, in its https form or its short user@host:path form.
std::pair<std::string, std::string> splitRepoURL(std::string_view url);
// "host/path", or "" when either is empty.
std::string normRepoURL(std::string_view url);

}  // namespace qv::deps
