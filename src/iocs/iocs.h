#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace qv::iocs {

// The indicator document "iocs.json" as read. A missing key leaves its field empty.
struct Raw {
  std::string Version;
  std::vector<std::string> LiteralSignatures;
  std::vector<std::string> XorKeys;
  std::vector<std::string> MarkerRegexes;
  std::string HistoryPayloadRegex;
  std::vector<std::string> BlockchainRPCHosts;
  std::vector<std::string> Wallets;
  std::vector<std::string> MaliciousIPs;
  std::vector<std::string> MaliciousHosts;
  std::vector<std::string> C2URLPaths;
  std::vector<std::string> TelegramIndicators;
  std::vector<std::string> FakeFontSHA256;
  std::vector<std::string> FakeFontNames;
  std::vector<std::string> ConfigFiles;
  std::vector<std::string> EntryFiles;
  std::vector<std::string> PropagationScripts;
  std::vector<std::string> GitignoreIOCs;
  std::map<std::string, std::vector<std::string>> CompromisedNPM;
  std::vector<std::string> CompromisedGo;
  std::vector<std::string> CompromisedPackagist;
  std::map<std::string, std::vector<std::string>> CompromisedPackagistVersions;
  std::vector<std::string> MaliciousFileSHA256;
  std::vector<std::string> RATDirNames;
  std::vector<std::string> RATServiceNames;
  std::vector<std::string> RATEnvKeys;
  std::vector<std::string> RATFiles;
  std::vector<std::string> ProcessRegexes;
  std::vector<std::string> ProcessKillRegexes;
  std::vector<std::string> ShellRegexes;
  std::vector<std::string> ScheduledTaskKeywords;
  std::vector<std::string> ScheduledTaskCritical;
  std::vector<std::string> CIEvasionHostnames;
  std::vector<std::string> TasksJSONLoaderKeywords;
  std::vector<std::string> DownloadExecRegexes;
  std::vector<std::string> ExecSinkRegexes;
  int64_t HiddenPaddingMin = 0;
  std::vector<std::string> WormFiles;
  std::vector<std::string> AICLIAbuseRegexes;
  // After Parse: the document's sets, or the built-in default when it had none.
  std::vector<std::vector<std::string>> SuspiciousDepSets;
  std::vector<std::string> ExfilRepoNames;
};

// Decodes the document into Raw; a syntax error or a value of the wrong type for a known
// key is an error. Unknown keys are ignored.
Result<Raw> DecodeRaw(std::string_view document);

using RegexPtr = std::unique_ptr<const RE2>;

// A set of texts looked up by string_view without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

class IOCs;
using IOCsPtr = std::shared_ptr<const IOCs>;

// The compiled indicator set. Built only by Parse and never changed afterwards, so one
// value is shared freely between threads; a newer set replaces it whole.
class IOCs : public Raw {
 public:
  std::string Source;  // the stored file's path, the download URL, or "bundled"
  RegexPtr Marker;     // all marker regexes as one case-insensitive expression
  std::vector<RegexPtr> Process, ProcessKill, Shell;
  TextSet FontHashes, FileHashes;
  std::vector<std::string> TronWallets;
  RegexPtr LoaderExt;
  std::vector<RegexPtr> DownloadExec;
  RegexPtr ExecSink;
  RegexPtr HiddenPad;
  std::vector<RegexPtr> AICLIAbuseRe;

  // True when any marker regex matches somewhere in text (case-insensitive).
  bool MatchMarker(std::string_view text) const;
  // MatchMarker, or any payload XOR key or literal signature as an exact substring.
  bool HasMarker(std::string_view text) const;
  // The first non-empty download-and-run match, or empty.
  std::string FindDownloadExec(std::string_view text) const;
  // The first non-empty AI command-line match, or empty.
  std::string FindAICLIAbuse(std::string_view text) const;
  bool IsWormFile(std::string_view name) const;
  // The first exfiltration repository pattern (as written) that matches name, or empty.
  std::string MatchExfilRepo(std::string_view name) const;

  // Exact, case-sensitive membership of a file's base name.
  bool IsConfig(std::string_view name) const;
  bool IsEntry(std::string_view name) const;
  bool IsFontName(std::string_view name) const;
  bool IsPropagation(std::string_view name) const;

  // One compiled marker regex with the facts the fast path uses.
  struct markerPattern {
    std::vector<std::string> words;  // lower-case ASCII words every match contains
    RegexPtr re;                     // the regex, case-insensitive
    std::string lead;                // the literal every match begins with, or empty
    RegexPtr anchored;               // matches only at the start of its text; set with lead
  };
  const std::vector<markerPattern>& MarkerPatterns() const { return markerPats_; }

 private:
  friend Result<IOCsPtr> Parse(std::string_view, std::string_view);
  IOCs() = default;

  std::vector<markerPattern> markerPats_;
  TextSet wormSet_, configSet_, entrySet_, fontNameSet_, propagationSet_;
};

// Validates and compiles an indicator document; source is recorded as IOCs::Source.
// The first fault, in a fixed order, is the error.
Result<IOCsPtr> Parse(std::string_view document, std::string_view source);

// The stored "iocs.json" of dataDir when its signature verifies, it parses and it is not
// older than the built-in copy; otherwise, silently, the built-in copy. Fails only when the
// built-in copy itself is unusable.
Result<IOCsPtr> Load(const std::string& dataDir);

// The indicator document built into the program.
std::string_view BuiltinJSON();

// True when version a is newer than b (dotted decimal numbers, missing parts count 0).
bool Newer(std::string_view a, std::string_view b);
// Four digits, two, two and one to six digits, dot-separated, the last above 0.
bool ValidDateVersion(std::string_view v);
// A lower-case domain name, optionally followed by "/" and a URL path, that is safe to block.
bool ValidHost(std::string_view text);
// A public IPv4 address in plain dotted form.
bool ValidIP(std::string_view text);

// The names (with all their subdomains) that are never blocked.
const std::vector<std::string>& NeverBlock();

// Regex compilation with the 500-byte limit: case-insensitive and case-sensitive.
Result<RegexPtr> compileCI(std::string_view t);
Result<RegexPtr> compileCS(std::string_view t);

// The required words and leading literal of a marker regex, from its pattern text.
struct MarkerFacts {
  std::vector<std::string> words;
  std::string lead;
};
MarkerFacts markerFacts(std::string_view pattern);

}  // namespace qv::iocs
