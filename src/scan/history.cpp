#include "scan/history.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "findings/findings.h"
#include "helpers/helpers.h"
#include "helpers/heuristics.h"
#include "scan/gitcmd.h"
#include "scan/history_cache.h"
#include "scan/repo.h"

namespace qv::scan {

namespace {

using findings::Severity;

constexpr int kMaxListedCommits = 10;
constexpr size_t kMaxCompanionFindings = 3;
constexpr size_t kMaxCompanionFiles = 25;

constexpr std::string_view kOldVersionsNote =
    "These old versions cannot run by themselves. They come back only if someone checks out an "
    "old commit (git checkout, git bisect, git revert, or a build from an old tag or branch), "
    "and a fresh clone still downloads them. Do not build or run old commits of this "
    "repository.";

// Splits at sep into at most n parts, the last keeping any further separators.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    parts.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  parts.push_back(s);
  return parts;
}

std::vector<std::string_view> lines(std::string_view out) {
  std::vector<std::string_view> ls;
  out = TrimAsciiSpace(out);
  if (out.empty()) return ls;
  while (true) {
    size_t i = out.find('\n');
    ls.push_back(out.substr(0, i));
    if (i == std::string_view::npos) break;
    out.remove_prefix(i + 1);
  }
  return ls;
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

size_t countOf(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t i = hay.find(needle); i != std::string_view::npos;
       i = hay.find(needle, i + needle.size())) {
    ++n;
  }
  return n;
}

bool parseInt(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  bool neg = s.front() == '-';
  if (neg || s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  return true;
}

std::string utcDate(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

Json ToJson(const HistoryReport& r) {
  Json j = Json::object();
  if (r.Commits.empty()) {
    j["Commits"] = nullptr;
  } else {
    Json list = Json::array();
    for (const HistoryCommit& c : r.Commits) {
      Json o = Json::object();
      o["Hash"] = c.Hash;
      o["Date"] = c.Date;
      o["Subject"] = c.Subject;
      list.push_back(std::move(o));
    }
    j["Commits"] = std::move(list);
  }
  j["Incomplete"] = r.Incomplete;
  return j;
}

Result<HistoryReport> HistoryReportFromJson(const Json& j) {
  if (!j.is_object()) return Fail(JsonKindError("report", "HistoryReport", j));
  HistoryReport r;
  auto text = [](const Json& o, const char* key, std::string& into) -> Status {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(JsonKindError(key, "string", *it));
    into = it->get<std::string>();
    return {};
  };
  if (auto it = j.find("Commits"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(JsonKindError("Commits", "[]HistoryCommit", *it));
    for (const Json& c : *it) {
      if (!c.is_object()) return Fail(JsonKindError("Commits", "HistoryCommit", c));
      HistoryCommit hc;
      for (auto [key, into] : {std::pair{"Hash", &hc.Hash}, std::pair{"Date", &hc.Date},
                               std::pair{"Subject", &hc.Subject}}) {
        if (auto st = text(c, key, *into); !st) return Fail(st.error());
      }
      r.Commits.push_back(std::move(hc));
    }
  }
  if (auto st = text(j, "Incomplete", r.Incomplete); !st) return Fail(st.error());
  return r;
}

std::string limitText(std::chrono::seconds limit) {
  const int64_t s = limit.count();
  if (s >= 60 && s % 60 == 0) return fmt::format("{} minutes", s / 60);
  return fmt::format("{} seconds", s);
}

bool notARepo(std::string_view err) { return err.find("not a git repository") != err.npos; }

std::string gitFailure(std::string_view err) {
  std::string_view line = TrimAsciiSpace(err.substr(0, err.find('\n')));
  return fmt::format("git could not read this repository's history ({})",
                     line.empty() ? err : line);
}

std::string commas(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

std::vector<std::string> historyPathspecs(const iocs::IOCs& set) {
  std::set<std::string> specs;
  for (const std::string& e : helpers::TextExts) specs.insert(":(glob,icase)**/*" + e);
  for (const std::string& e : helpers::FontExts) specs.insert(":(glob,icase)**/*" + e);
  specs.insert(":(glob,icase)**/*.dict");
  specs.insert(":(glob,icase)**/*.go");
  for (const auto* list : {&set.FakeFontNames, &set.ConfigFiles, &set.EntryFiles}) {
    for (const std::string& name : *list) specs.insert(":(glob,icase)**/" + name);
  }
  return {specs.begin(), specs.end()};
}

std::vector<HistoryCommit> parseHistoryLines(std::string_view out) {
  std::vector<HistoryCommit> commits;
  for (std::string_view line : lines(out)) {
    std::vector<std::string_view> p = splitN(line, '|', 3);
    if (p.size() != 3) continue;
    commits.push_back({std::string(p[0]), std::string(p[1]), std::string(p[2])});
  }
  return commits;
}

bool historySkip(std::string_view path) {
  static const helpers::NameSet skipNames{"go.sum",           "bun.lock",      "bun.lockb",
                                          "yarn.lock",        "composer.lock", "pnpm-lock.yaml",
                                          "package-lock.json"};
  static const helpers::NameSet skipExts{".gz",  ".jpeg", ".svg", ".ttf", ".tgz", ".zip",
                                         ".otf", ".pdf",  ".png", ".mp3", ".mp4", ".map",
                                         ".mov", ".ico",  ".jpg", ".eot", ".gif"};
  size_t slash = path.rfind('/');
  std::string_view last = slash == path.npos ? path : path.substr(slash + 1);
  if (skipNames.contains(AsciiLower(last))) return true;
  std::string full = "/" + std::string(path);
  if (full.find("/node_modules/") != std::string::npos ||
      full.find("/vendor/") != std::string::npos) {
    return true;
  }
  size_t dot = last.rfind('.');
  return dot != last.npos && skipExts.contains(AsciiLower(last.substr(dot)));
}

std::string historyRepoName(const std::string& folder) {
  std::string base = BaseName(folder);
  return base == "repo.git" ? "this repository's" : base;
}

ReflogCounts countReflog(std::string_view out) {
  ReflogCounts c;
  std::string text = AsciiLower(out);
  for (std::string_view line : lines(text)) {
    // "<hash> <ref>@{n}: <action>: <message>"; a ref name never holds ": ".
    size_t sel = line.find(": ");
    if (sel == line.npos) continue;
    std::string_view msg = line.substr(sel + 2);
    size_t colon = msg.find(": ");
    std::string_view action = msg.substr(0, colon);
    std::string_view rest = colon == msg.npos ? std::string_view{} : msg.substr(colon + 2);
    std::string words(action);
    // fetch and pull put the update's kind after the command, where other actions put a
    // commit subject.
    if ((action.starts_with("fetch") || action.starts_with("pull")) && rest == "forced-update") {
      words += " forced-update";
    }
    c.amends += static_cast<int>(countOf(words, "amend"));
    c.forceRefs += static_cast<int>(countOf(words, "forced-update") + countOf(words, "force"));
  }
  return c;
}

std::vector<std::string> backdatedNotes(std::string_view out) {
  constexpr int64_t kTolerance = 604800;
  std::vector<std::string> notes;
  for (std::string_view line : lines(out)) {
    std::vector<std::string_view> p = splitN(line, '|', 4);
    if (p.size() != 4) continue;
    int64_t at = 0, ct = 0;
    if (!parseInt(p[1], at) || !parseInt(p[2], ct) || p[0].size() < 10) continue;
    if (ct < at - kTolerance) {
      notes.push_back(fmt::format("{} committer date {} is before author date {}", cut(p[0], 10),
                                  utcDate(ct), utcDate(at)));
    }
  }
  return notes;
}

std::vector<std::string> historyPassArgs(const iocs::IOCs& set) {
  std::vector<std::string> args{"-c",
                                "core.quotepath=off",
                                "log",
                                "--all",
                                "--full-history",
                                "-n",
                                std::to_string(kHistoryMaxCommits),
                                "--text",
                                "--no-textconv",
                                "--no-ext-diff",
                                "-E",
                                "-G",
                                set.HistoryPayloadRegex,
                                "--format=%h|%ad|%s",
                                "--date=short",
                                "--"};
  for (std::string& p : historyPathspecs(set)) args.push_back(std::move(p));
  return args;
}

// The pass itself: one pickaxe search of all refs for the history pattern.
HistoryReport Repo::historyPass(const std::string& folder) {
  HistoryReport r;
  if (!I) return r;
  const std::chrono::seconds limit = History ? kHistoryLimitFull : kHistoryLimit;
  GitResult g = runGit(limit, folder, historyPassArgs(*I));
  r.Commits = parseHistoryLines(g.out);
  if (g.timedOut) {
    r.Incomplete = "git did not finish within " + limitText(limit);
  } else if (!g.err.empty() && !notARepo(g.err)) {
    r.Incomplete = gitFailure(g.err);
  }
  return r;
}

HistoryReport Repo::historyReport(const std::string& folder) {
  if (HistoryCache == nullptr || !I) return historyPass(folder);
  std::string fp = refsFingerprint(folder);
  if (auto hit = HistoryCache->Get(folder, fp, I->Version)) return *hit;
  HistoryReport r = historyPass(folder);
  HistoryCache->Put(folder, fp, I->Version, r);
  return r;
}

Findings historyPayloadFindings(const std::string& folder, const HistoryReport& report) {
  if (report.Commits.empty()) return {};
  std::vector<std::string> ls;
  for (size_t i = 0; i < report.Commits.size() && i < kMaxListedCommits; ++i) {
    const HistoryCommit& c = report.Commits[i];
    ls.push_back(c.Hash + " " + c.Date + " " + cut(c.Subject, 60));
  }
  if (report.Commits.size() > kMaxListedCommits) ls.emplace_back("...");
  Finding f;
  f.Severity = Severity::Warning;
  f.Category = "history_payload";
  f.Title = fmt::format("{} commit(s) in {} history touch malware code", report.Commits.size(),
                        historyRepoName(folder));
  f.Path = JoinPath(folder, ".git");
  f.Details = fmt::format("{}", fmt::join(ls, "\n"));
  f.Details +=
      "\nCheck each one: commit messages are often decoys that add the loader rather "
      "than remove it.\n";
  f.Details += kOldVersionsNote;
  f.Remediation = "git -C " + ShellQuote(folder) +
                  " show --stat <commit>   # then audit every branch that contains it";
  return {std::move(f)};
}

Finding Repo::historyIncompleteWith(const std::string& folder, const std::string& details) const {
  Finding f;
  f.Severity = Severity::Warning;
  f.Category = "history_incomplete";
  f.Title = "History check incomplete for " + historyRepoName(folder);
  f.Path = JoinPath(folder, ".git");
  f.Details = details;
  if (History || details.find("git could not read this repository's history") != details.npos) {
    f.Remediation =
        "Run the scan again when this device is less busy, or check the repository with git "
        "directly: git -C " +
        ShellQuote(folder) + " log --all";
  } else {
    f.Remediation = "quorvalith scan --history " + ShellQuote(folder) +
                    "   # reads every file version, without the 60-second limit";
  }
  return f;
}

std::pair<Findings, bool> Repo::CheckHistory(const std::string& folder) {
  HistoryReport r = historyReport(folder);
  Findings out = historyPayloadFindings(folder, r);
  if (r.Incomplete.empty()) return {std::move(out), false};
  out.push_back(historyIncompleteWith(
      folder, r.Incomplete + ": old commits in this repository were not checked."));
  return {std::move(out), true};
}

Findings Repo::CheckPayloadCompanions(const std::string& folder) {
  return payloadCompanionFindings(folder, historyReport(folder));
}

Findings Repo::payloadCompanionFindings(const std::string& folder, const HistoryReport& report) {
  if (report.Commits.empty() || !I) return {};
  const std::chrono::seconds limit = History ? kHistoryLimitFull : kHistoryLimit;
  std::vector<std::string> args{"-c",
                                "core.quotepath=off",
                                "log",
                                "--no-walk=unsorted",
                                "--diff-filter=A",
                                "--text",
                                "--no-textconv",
                                "--no-ext-diff",
                                "-E",
                                "-G",
                                I->HistoryPayloadRegex,
                                "--format=%h|%ad|%s",
                                "--date=short"};
  for (const HistoryCommit& c : report.Commits) args.push_back(c.Hash);
  args.emplace_back("--");
  for (std::string& p : historyPathspecs(*I)) args.push_back(std::move(p));
  GitResult listed = runGit(limit, folder, args);

  Findings out;
  constexpr std::string_view kNotChecked =
      ": the companion files of the payload commits were not checked.";
  if (listed.timedOut) {
    out.push_back(historyIncompleteWith(
        folder, "git did not finish listing the files added with the payload within " +
                    limitText(limit) + std::string(kNotChecked)));
  } else if (!listed.err.empty() && !notARepo(listed.err)) {
    out.push_back(historyIncompleteWith(folder, gitFailure(listed.err) + std::string(kNotChecked)));
  }

  bool showTimedOut = false;
  std::string showErr;
  std::set<std::string, std::less<>> handled;
  for (std::string_view line : lines(listed.out)) {
    std::vector<std::string_view> p = splitN(line, '|', 3);
    if (p.size() != 3 || handled.contains(p[0])) continue;
    if (out.size() >= kMaxCompanionFindings) break;
    const std::string hash(p[0]);
    handled.insert(hash);
    GitResult shown = runGit(kCompanionShowLimit, folder,
                             {"show", "-z", "--no-textconv", "--no-ext-diff",
                              "--format=", "--name-only", "--diff-filter=A", hash});
    if (shown.timedOut) {
      showTimedOut = true;
    } else if (!shown.err.empty() && showErr.empty()) {
      showErr = shown.err;
    }
    std::vector<std::string> files;
    std::map<std::string, int> perFolder;
    bool allowlisted = false;
    std::string_view rest = shown.out;
    while (!rest.empty() && !allowlisted) {
      size_t nul = rest.find('\0');
      std::string_view piece = rest.substr(0, nul);
      rest = nul == rest.npos ? std::string_view{} : rest.substr(nul + 1);
      while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
      if (piece.empty()) continue;
      const std::string full = JoinPath(folder, piece);
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (helpers::IsAllowlisted(full, *I)) {
        allowlisted = true;
        break;
      }
      files.emplace_back(piece);
      size_t slash = piece.rfind('/');
      perFolder[slash == piece.npos ? "." : std::string(piece.substr(0, slash))]++;
    }
    if (allowlisted || files.empty()) continue;

    std::vector<std::string> fileLines;
    for (size_t i = 0; i < files.size() && i < kMaxCompanionFiles; ++i) {
      fileLines.push_back("  " + files[i]);
    }
    if (files.size() > kMaxCompanionFiles) {
      fileLines.push_back(fmt::format("... and {} more", files.size() - kMaxCompanionFiles));
    }
    std::vector<std::string> busy;  // std::map keeps them in byte order
    for (const auto& [dir, n] : perFolder) {
      if (n > 2 && dir != ".") busy.push_back(dir + "/");
    }
    Finding f;
    f.Severity = Severity::Warning;
    f.Category = "payload_companions";
    f.Path = JoinPath(folder, ".git");
    f.Title = fmt::format(
        "{} file(s) still present were added by commit {} together with PolinRider payload",
        files.size(), hash);
    f.Details = fmt::format(
        "Commit {} ({}) {} added:\n{}\nPolinRider amends your latest commit, so some of these may "
        "be yours.",
        hash, p[1], Quote(cut(p[2], 50)), fmt::join(fileLines, "\n"));
    if (busy.empty()) {
      f.Remediation = "Review each file; delete the ones you did not add.";
    } else {
      f.Remediation = fmt::format(
          "Check these folders against what you wrote (git show --stat {} lists the commit). "
          "Remove only what you did not add, never your own source: {}\n  Then review the "
          "remaining files.",
          hash, fmt::join(busy, " "));
    }
    out.push_back(std::move(f));
  }
  if (showTimedOut) {
    out.push_back(historyIncompleteWith(
        folder,
        "git did not finish listing the files added with the payload within 30 seconds: some "
        "companion files were not checked."));
  }
  if (!showErr.empty()) {
    out.push_back(historyIncompleteWith(
        folder, gitFailure(showErr) + ": some companion files were not checked."));
  }
  return out;
}

}  // namespace qv::scan
