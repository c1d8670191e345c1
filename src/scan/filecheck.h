#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "findings/findings.h"
#include "helpers/helpers.h"
#include "iocs/iocs.h"

namespace qv::scan {

// File roles of the per-file checks.
enum fileRole : int { roleConfig = 0, roleEntry = 1, roleRootScript = 2, roleScript = 3 };

// The content checks a role can get.
enum check : int {
  checkSignatures = 0,
  checkSizeAndLines = 1,
  checkObfuscation = 2,
  checkHiddenCode = 3,
  checkInvisible = 4,
  checkEntryHook = 5,
};

// The checks of each role, in the order they run.
inline const std::array<std::vector<int>, 4> roleChecks{{
    {checkSignatures, checkSizeAndLines, checkObfuscation, checkHiddenCode, checkInvisible},
    {checkEntryHook, checkSignatures, checkObfuscation, checkHiddenCode, checkInvisible},
    {checkEntryHook, checkSignatures, checkObfuscation, checkHiddenCode, checkInvisible},
    {checkEntryHook, checkSignatures, checkHiddenCode, checkInvisible},
}};

// Files whose presence makes a folder a project.
inline const helpers::NameSet projectMarkers{"package.json", "go.mod", "composer.json"};

// Extensions of the files examined for off-screen, obfuscated and invisible code.
inline const helpers::NameSet scriptExtensions{
    ".js", ".mjs",  ".cjs", ".ts",  ".tsx", ".jsx", ".mts", ".cts",  ".php", ".py",
    ".sh", ".bash", ".zsh", ".bat", ".cmd", ".ps1", ".vbs", ".html", ".htm"};

// The role of a file relative to a repository folder.
int roleFor(const std::string& path, const std::string& root, const iocs::IOCs& I);
// The folder that counts as the repository of a single file, climbing from the file's folder
// no further than root (the scanner's Root).
std::string repoRootOf(const std::string& path, const std::string& root);
// Whether the folder holds a project marker file.
bool isProjectDir(const std::string& dir);

// Attaches the evidence lines of text (at most 12) to a finding and lists six of them in
// its details.
findings::Finding withEvidence(findings::Finding f, std::string_view text, const iocs::IOCs& I);

// Whether the address occurs in text as a whole address (not inside a longer number).
bool containsIP(std::string_view text, std::string_view address);
// Whether Python code reads a blockchain transaction, decodes its hex data and runs it.
bool pyRunsChainCode(std::string_view text);
// Whether PHP code runs inline Node.js code through the shell.
bool phpRunsNode(std::string_view text);

// An execution-sink match as shown in a finding: trimmed, without trailing " ,)]".
std::string sinkName(std::string_view text);

// A run of at least 12 invisible or zero-width code points.
struct invisibleRun {
  size_t start = 0;  // byte offsets of the run
  size_t end = 0;
  size_t runes = 0;  // its length in code points
};
// The runs in text order, at most max of them.
std::vector<invisibleRun> invisibleRuns(std::string_view text, size_t max);

}  // namespace qv::scan
