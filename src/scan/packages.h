#pragma once

// Package manifest and lockfile checks: poisoned releases named by the indicator set,
// packages on the malicious-package list with their installed copies, look-alikes of
// private packages, and install scripts that download and run code. The checks that need
// the scanner are members of Repo (packages.cpp); the pure steps are here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deps/deps.h"
#include "findings/findings.h"
#include "helpers/helpers.h"
#include "iocs/iocs.h"
#include "malpkgs/malpkgs.h"

namespace qv::scan {

// The public npm registry under its two host names and three public mirrors.
inline const helpers::NameSet publicNpmRegistries{"registry.npmjs.org", "registry.yarnpkg.com",
                                                  "registry.npmmirror.com",
                                                  "registry.npm.taobao.org", "r.cnpmjs.org"};

// The npm scripts that run on install, in the order they are checked.
inline const helpers::NameSet lifecycleScripts{"preinstall", "install", "postinstall", "prepare",
                                               "prepublish"};

// Read limits of the manifests.
inline constexpr int64_t kPackageJSONLimit = 5LL << 20;
inline constexpr int64_t kComposerJSONLimit = 5LL << 20;
inline constexpr int64_t kComposerLockLimit = 20LL << 20;

// The listed version that a locked version hits, as it is reported: "*" gives "any", an
// equal version itself, a version ending in "-" or "." any version beginning with it.
std::optional<std::string> badVersion(const std::vector<std::string>& listed,
                                      std::string_view version);

// Whether a listed version occurs in a range or constraint text as a whole version: not
// inside a longer number or name ("1.0.1" is not in "1.0.10" or "21.0.1"), though a "v"
// just before it is allowed. A listed prefix (ending in "-" or ".") needs only its start
// bounded. With fold, letter case is ignored.
bool versionInText(std::string_view text, std::string_view listed, bool fold = false);

// Whether a package.json range of the named package may resolve to one of its listed
// versions: one satisfies the range, or some version with a listed prefix ("4.2.") may. A
// text that is not a semver range, an "npm:" alias of another package, and a name listed
// without versions all may.
bool rangeMayTakeListed(std::string_view name, std::string_view range,
                        const std::vector<std::string>& listed);

// Whether two Composer versions or branch names are the same, ignoring letter case and one
// leading "v" on either.
bool sameComposerVersion(std::string_view a, std::string_view b);

// Whether a Packagist package's version is on the indicator set's versions table.
bool packagistVersionHit(const iocs::IOCs& I, const deps::Package& pkg);

// The scope of an npm name ("@corp" of "@corp/x"), or empty.
std::string npmScope(std::string_view name);

// Whether a lifecycle script looks like a loader (node -e, curl, fonts, eval, ...).
bool suspiciousScript(std::string_view script);

// The poisoned-release findings of one locked package.
std::vector<findings::Finding> compromised(const iocs::IOCs& I, const deps::Lockfile& lf,
                                           const deps::Package& pkg);

// The warning for a listed name that did not come from public; every lockfile text is
// cleaned for display.
findings::Finding listedNameWarning(const deps::Lockfile& lf, const deps::Package& pkg,
                                    std::string_view id);

// The findings of a package on the malicious-package list; with offerRemove, also its
// installed copies in the lockfile's folder (never for a guessed listing).
std::vector<findings::Finding> malwareFindings(const deps::Lockfile& lf, const deps::Package& pkg,
                                               std::string_view id, bool guessed, bool offerRemove);

// malwareFindings for a release known to be malware (not guessed).
std::vector<findings::Finding> MalwareFindings(std::string_view id, bool offerRemove,
                                               const deps::Lockfile& lf, const deps::Package& pkg);

// The list's findings for one locked package; a Go version "v1.2.3" also matches "1.2.3".
std::vector<findings::Finding> malicious(const malpkgs::List& list, bool offerRemove,
                                         const deps::Lockfile& lf, const deps::Package& pkg);

// Look-alikes in an npm lockfile: public packages under a scope that the project otherwise
// takes from its private registry.
std::vector<findings::Finding> dependencyConfusion(const deps::Lockfile& lf);

}  // namespace qv::scan
