#pragma once

// Git history checks: payload commits found by a pickaxe search, files added with them,
// every stored file version read from the object store, and reflog and commit-date
// traces of rewritten history. The parsers here are pure; the checks are Repo methods.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "findings/findings.h"
#include "iocs/iocs.h"

namespace qv::scan {

// One commit found by the history pass.
struct HistoryCommit {
  std::string Hash;  // abbreviated, as git prints it
  std::string Date;  // author date, "2026-12-05"
  std::string Subject;
  bool operator==(const HistoryCommit&) const = default;
};

// The history pass's result; Incomplete is empty when the pass finished, else the reason.
struct HistoryReport {
  std::vector<HistoryCommit> Commits;
  std::string Incomplete;
  bool operator==(const HistoryReport&) const = default;
};

Json ToJson(const HistoryReport& r);
// Reads the JSON form; anything malformed gives an error.
Result<HistoryReport> HistoryReportFromJson(const Json& j);

inline constexpr std::chrono::seconds kHistoryLimit{60};
inline constexpr std::chrono::seconds kHistoryLimitFull{1200};
inline constexpr std::chrono::seconds kCompanionShowLimit{30};
inline constexpr std::chrono::seconds kFingerprintLimit{15};
inline constexpr std::chrono::seconds kTamperLimit{15};
inline constexpr std::chrono::seconds kObjectScanLimit{1200};
inline constexpr int kHistoryMaxCommits = 1000;
inline constexpr size_t kObjectScanMaxIds = 400000;
inline constexpr int64_t kObjectScanMaxBlob = 1 << 20;

// "20 minutes" for whole minutes (at least one), else "45 seconds".
std::string limitText(std::chrono::seconds limit);
// True when git said the folder is not a repository.
bool notARepo(std::string_view err);
// The history-failure sentence built from a git error.
std::string gitFailure(std::string_view err);
// 400000 as "400,000".
std::string commas(int64_t n);
// The pathspecs of the files that can hold payloads, sorted, without repeats.
std::vector<std::string> historyPathspecs(const iocs::IOCs& set);
// The git arguments of the history pass (after the repository folder).
std::vector<std::string> historyPassArgs(const iocs::IOCs& set);
// "hash|date|subject" lines; others are ignored.
std::vector<HistoryCommit> parseHistoryLines(std::string_view out);
// Whether the object scan leaves a git path ("/"-separated) unread.
bool historySkip(std::string_view path);
// The folder's last element, for the titles that name a repository ("this repository's"
// for a bare clone folder named "repo.git").
std::string historyRepoName(const std::string& folder);

// The "history_payload" finding of a history report: none without commits.
std::vector<findings::Finding> historyPayloadFindings(const std::string& folder,
                                                      const HistoryReport& report);

// Counts of `git reflog --all` output: the words are looked for only in each entry's
// action ("commit (amend)", "fetch origin: forced-update"), never in commit subjects.
struct ReflogCounts {
  int amends = 0;
  int forceRefs = 0;  // "forced-update" and "force" counted apart, so one update gives 2
};
ReflogCounts countReflog(std::string_view out);

// Notes on commits whose committer date is set back more than 7 days before the author
// date, from "%H|%at|%ct|%s" lines.
std::vector<std::string> backdatedNotes(std::string_view out);

}  // namespace qv::scan
