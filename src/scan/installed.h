#pragma once

// Installed copies of one locked package inside a project: npm folders under
// node_modules, Python distributions in the project's virtual environment and Composer
// packages under vendor. Names come from lockfiles, so every part is checked before it
// becomes a path element, and only folders that resolve strictly inside the project count.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "deps/deps.h"

namespace qv::scan {

// Read limits of the metadata files.
inline constexpr int64_t kNpmManifestLimit = 1LL << 20;
inline constexpr int64_t kComposerInstalledLimit = 50LL << 20;
inline constexpr int64_t kPyMetadataLimit = 1LL << 20;
inline constexpr int64_t kPyRecordLimit = 10LL << 20;
// Bounds of the nested node_modules search.
inline constexpr int kNpmMaxDepth = 16;
inline constexpr int kNpmMaxVisited = 20000;

// The real folders (links resolved) inside the project that hold exactly the locked version
// of the package, each once, in the order found.
std::vector<std::string> installedCopies(const std::string& project, const deps::Package& pkg);

// Every existing folder named by the name parts below start and below each nested
// node_modules folder under it, whatever version it holds.
std::vector<std::string> npmCopies(const std::string& start, const std::vector<std::string>& parts,
                                   int maxVisited = kNpmMaxVisited);
// The "version" of the folder's package.json, or empty.
std::string npmVersion(const std::string& folder);
// Whether vendor/composer/installed.json lists the package at its locked version.
bool composerInstalled(const std::string& project, const deps::Package& pkg);
// The dist-info folders of the locked version and the top-level folders their RECORD lists.
std::vector<std::string> pythonCopies(const std::string& project, const deps::Package& pkg);
// The site-packages folders of the project's .venv, POSIX layouts first, then the Windows one.
std::vector<std::string> siteDirs(const std::string& project);
// The "Version:" header of the dist-info folder's METADATA, or empty.
std::string pyMetadataVersion(const std::string& distDir);
// The top-level folders that the dist-info folder's RECORD lists, in order of first mention.
std::vector<std::string> pyRecordDirs(const std::string& distDir);
// Parsers behind the two above, on file text.
std::string metadataVersionIn(std::string_view text);
std::vector<std::string> recordDirsIn(std::string_view text, std::string_view distName);

// Whether every part can become one path element: not empty, not "." or "..", and free of
// backslash, colon and NUL.
bool safeSegments(const std::vector<std::string>& parts);
// The candidate with links resolved when it is a folder strictly inside the project (also
// resolved); otherwise empty.
std::string realDirInside(const std::string& project, const std::string& candidate);

}  // namespace qv::scan
