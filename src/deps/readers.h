#pragma once

// One reader per lockfile format. Each takes the lockfile path as given, reads it (and
// any neighbour settings files it needs) with readLimited, and always returns a
// Lockfile with Path and Ecosystem set. Process facts (environment, home folder, node,
// pip's global files) come only from Facts(). The "...Data" forms take the contents
// already read, for tests and for callers that hold the bytes.

#include <string>
#include <string_view>
#include <vector>

#include "deps/deps.h"

namespace qv::deps {

// ---- npm family (npm.cpp, yarn.cpp, pnpm.cpp, bun.cpp) --------------------------
Lockfile parseNPMLockFile(const std::string& path);  // package-lock.json, npm-shrinkwrap.json
Lockfile parseNPMLock(const std::string& path, std::string_view data);
Lockfile parseYarnLockFile(const std::string& path);
Lockfile parseYarnLock(const std::string& path, std::string_view data);
Lockfile parsePnpmLockFile(const std::string& path);
Lockfile parsePnpmLockData(const std::string& path, std::string_view data);
Lockfile parseBunLockFile(const std::string& path);
Lockfile parseBunLock(const std::string& path, std::string_view data);

// ---- Composer, Go, Python, requirements -----------------------------------------
// Neighbour files (composer.json, go.work and its go.mod files, the Go environment
// file, pyproject.toml, included requirements files, pip.conf/pip.ini) are read by
// the reader itself with readLimited, relative to the lockfile's folder.
Lockfile parseComposerLockFile(const std::string& path);
Lockfile parseComposerLock(const std::string& path, std::string_view data);
Lockfile parseGoModFile(const std::string& path);
Lockfile parseGoSumFile(const std::string& path);
Lockfile parseUvLockFile(const std::string& path);
Lockfile parseUvLock(const std::string& path, std::string_view data);
Lockfile parsePoetryLockFile(const std::string& path);
Lockfile parsePoetryLock(const std::string& path, std::string_view data);
Lockfile parsePipfileLockFile(const std::string& path);
Lockfile parsePipfileLock(const std::string& path, std::string_view data);
Lockfile parseRequirementsFile(const std::string& path);
Lockfile parseRequirements(const std::string& path, std::string_view data);

// pip's configuration files named by the system, the user and the environment, in
// the order pip reads them; the default of ProcessFacts::PipGlobalConfigFiles.
std::vector<std::string> pipConfigPaths();

}  // namespace qv::deps
