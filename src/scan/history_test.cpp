#include "scan/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "iocs/iocs.h"
#include "scan/gitcmd.h"
#include "scan/history_cache.h"
#include "scan/history_testing.h"
#include "scan/repo.h"
#include "testing/temp_home.h"

namespace qv::scan {
namespace {

using findings::Severity;

iocs::IOCsPtr builtinSet() {
  static iocs::IOCsPtr set = [] {
    auto r = iocs::Load("");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }();
  return set;
}

Repo scanner(bool history = false) {
  Repo r;
  r.I = builtinSet();
  r.History = history;
  return r;
}

std::vector<std::string> categories(const Findings& list) {
  std::vector<std::string> out;
  for (const Finding& f : list) out.push_back(f.Category);
  return out;
}

// Puts a runner in place of runGit for one test and restores the real one.
class swapRunGit {
 public:
  explicit swapRunGit(GitRunner r) : saved_(runGit) { runGit = std::move(r); }
  ~swapRunGit() { runGit = saved_; }

 private:
  GitRunner saved_;
};

TEST(HistoryText, LimitsAndNumbers) {
  struct {
    int secs;
    std::string want;
  } limits[] = {{60, "1 minutes"}, {1200, "20 minutes"}, {45, "45 seconds"}, {90, "90 seconds"}};
  for (const auto& c : limits) EXPECT_EQ(limitText(std::chrono::seconds(c.secs)), c.want);
  struct {
    int64_t n;
    std::string want;
  } nums[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {400000, "400,000"}, {1234567, "1,234,567"}};
  for (const auto& c : nums) EXPECT_EQ(commas(c.n), c.want);
  EXPECT_EQ(gitFailure("  fatal: bad object  \nmore"),
            "git could not read this repository's history (fatal: bad object)");
  EXPECT_EQ(gitFailure("\nsecond"), "git could not read this repository's history (\nsecond)");
  EXPECT_TRUE(notARepo("fatal: not a git repository (or any of the parent directories): .git"));
  EXPECT_FALSE(notARepo("fatal: bad revision"));
}

TEST(HistoryText, CommitLines) {
  auto got = parseHistoryLines(
      "\n abc1234|2026-01-02|add a|b|c\nnot a commit\nx|y\ndef5678|2026-01-03|\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (HistoryCommit{"abc1234", "2026-01-02", "add a|b|c"}));
  EXPECT_EQ(got[1], (HistoryCommit{"def5678", "2026-01-03", ""}));
}

TEST(HistoryText, SkippedPaths) {
  struct {
    std::string path;
    bool skip;
  } cases[] = {{"node_modules/x/index.js", true},
               {"a/vendor/lib.php", true},
               {"img/logo.PNG", true},
               {"sub/package-lock.json", true},
               {"Yarn.lock", true},
               {"fonts/a.woff2", false},
               {"src/index.js", false},
               {"Vendor/x.js", false},
               {"node_modules_x/a.js", false},
               {"a.min.js.map", true}};
  for (const auto& c : cases) EXPECT_EQ(historySkip(c.path), c.skip) << c.path;
}

TEST(HistoryText, ReflogCounts) {
  struct {
    std::string name, out;
    int amends, force;
  } cases[] = {
      {"two amends", "a1 refs/heads/main@{0}: commit (amend): x\na2 HEAD@{1}: commit (amend): y\n",
       2, 0},
      {"three amends",
       "a1 HEAD@{0}: commit (amend): x\na2 HEAD@{1}: commit (amend): y\na3 HEAD@{2}: commit "
       "(amend): z",
       3, 0},
      {"forced update counts twice", "b1 refs/remotes/origin/main@{0}: fetch origin: forced-update",
       0, 2},
      {"words in subjects",
       "c1 HEAD@{0}: commit: enforce amendment rules\nc2 HEAD@{1}: commit: "
       "forced-update docs\nc3 HEAD@{2}: commit (merge): Amend force",
       0, 0},
      {"ordinary",
       "d1 HEAD@{0}: checkout: moving from main to dev\nd2 HEAD@{1}: commit (initial): x", 0, 0},
  };
  for (const auto& c : cases) {
    ReflogCounts got = countReflog(c.out);
    EXPECT_EQ(got.amends, c.amends) << c.name;
    EXPECT_EQ(got.forceRefs, c.force) << c.name;
  }
}

TEST(HistoryText, BackdatedNotes) {
  const int64_t at = 1767225600;  // 2026-01-01
  auto line = [&](int64_t ct) {
    return "0123456789abcdef|" + std::to_string(at) + "|" + std::to_string(ct) + "|subject\n";
  };
  EXPECT_TRUE(backdatedNotes(line(at - 604800)).empty());
  EXPECT_EQ(backdatedNotes(line(at - 604801)),
            std::vector<std::string>{
                "0123456789 committer date 2025-12-24 is before author date 2026-01-01"});
  EXPECT_TRUE(backdatedNotes("short|1|0|x\nabcdefabcdef|x|0|y\nabcdefabcdef|5").empty());
}

TEST(HistoryText, Pathspecs) {
  auto specs = historyPathspecs(*builtinSet());
  EXPECT_TRUE(std::is_sorted(specs.begin(), specs.end()));
  EXPECT_EQ(std::adjacent_find(specs.begin(), specs.end()), specs.end());
  for (const char* want :
       {":(glob,icase)**/*.js", ":(glob,icase)**/*.woff2", ":(glob,icase)**/*.dict",
        ":(glob,icase)**/*.go", ":(glob,icase)**/next.config.js", ":(glob,icase)**/src/index.js"}) {
    EXPECT_NE(std::find(specs.begin(), specs.end(), want), specs.end()) << want;
  }
}

TEST(HistoryFindings, PayloadListsTenCommits) {
  HistoryReport r;
  for (int i = 0; i < 11; ++i) {
    r.Commits.push_back({"h" + std::to_string(i), "2026-01-01", std::string(70, 's')});
  }
  Findings got = historyPayloadFindings("/src/my app", r);
  ASSERT_EQ(got.size(), 1u);
  const Finding& f = got[0];
  EXPECT_EQ(f.Severity, Severity::Warning);
  EXPECT_EQ(f.Category, "history_payload");
  EXPECT_EQ(f.Title, "11 commit(s) in my app history touch malware code");
  EXPECT_EQ(f.Path, "/src/my app/.git");
  EXPECT_EQ(f.Details.substr(0, f.Details.find('\n')), "h0 2026-01-01 " + std::string(60, 's'));
  EXPECT_NE(f.Details.find("h9 "), std::string::npos);
  EXPECT_EQ(f.Details.find("h10 "), std::string::npos);
  EXPECT_NE(f.Details.find("\n...\nCheck each one"), std::string::npos);
  EXPECT_EQ(
      f.Remediation,
      "git -C '/src/my app' show --stat <commit>   # then audit every branch that contains it");
  EXPECT_TRUE(historyPayloadFindings("/src/a", HistoryReport{}).empty());
  EXPECT_EQ(historyPayloadFindings("/tmp/x/repo.git", r)[0].Title,
            "11 commit(s) in this repository's history touch malware code");
}

TEST(HistoryFindings, TimedOutPassIsIncomplete) {
  swapRunGit fake([](auto, const std::string&, const std::vector<std::string>&) {
    GitResult g;
    g.out = "abc1234|2026-01-02|add loader\n";
    g.timedOut = true;
    return g;
  });
  struct {
    bool history;
    std::string details, remedy;
  } cases[] = {
      {false,
       "git did not finish within 1 minutes: old commits in this repository were not checked.",
       "quorvalith scan --history '/w/it'\\''s repo'   # reads every file version, without the "
       "60-second limit"},
      {true,
       "git did not finish within 20 minutes: old commits in this repository were not checked.",
       "Run the scan again when this device is less busy, or check the repository with git "
       "directly: git -C '/w/it'\\''s repo' log --all"},
  };
  for (const auto& c : cases) {
    Repo r = scanner(c.history);
    auto [found, incomplete] = r.CheckHistory("/w/it's repo");
    EXPECT_TRUE(incomplete);
    ASSERT_EQ(categories(found),
              (std::vector<std::string>{"history_payload", "history_incomplete"}));
    EXPECT_EQ(found[1].Details, c.details);
    EXPECT_EQ(found[1].Remediation, c.remedy);
    EXPECT_EQ(found[1].Title, "History check incomplete for it's repo");
  }
}

TEST(HistoryFindings, FailuresAndFoldersThatAreNoRepository) {
  std::string err;
  swapRunGit fake([&](auto, const std::string&, const std::vector<std::string>&) {
    return GitResult{"", false, err};
  });
  Repo r = scanner();
  err = "fatal: not a git repository (or any of the parent directories): .git";
  EXPECT_EQ(r.historyPass("/w/x"), HistoryReport{});
  err = "fatal: your current branch appears to be broken";
  EXPECT_EQ(r.historyPass("/w/x").Incomplete,
            "git could not read this repository's history (fatal: your current branch appears to "
            "be broken)");
}

TEST(HistoryFindings, CompanionListingFailures) {
  swapRunGit fake([](auto, const std::string&, const std::vector<std::string>& args) {
    GitResult g;
    if (std::find(args.begin(), args.end(), "--no-walk=unsorted") != args.end()) {
      g.out = "h1|2026-01-01|one\nh2|2026-01-02|two\nh1|2026-01-01|one\n";
    } else if (args.back() == "h1") {
      g.timedOut = true;
    } else {
      g.err = "fatal: bad object h2";
    }
    return g;
  });
  HistoryReport r{{{"h1", "2026-01-01", "one"}, {"h2", "2026-01-02", "two"}}, ""};
  Findings got = scanner().payloadCompanionFindings("/w/app", r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Details,
            "git did not finish listing the files added with the payload within 30 seconds: some "
            "companion files were not checked.");
  EXPECT_EQ(got[1].Details,
            "git could not read this repository's history (fatal: bad object h2): some companion "
            "files were not checked.");
  EXPECT_TRUE(scanner().payloadCompanionFindings("/w/app", HistoryReport{}).empty());
}

// A repository where a loader was committed with three helper files and then taken out
// again, and its twin with the same files and no loader.
struct payloadRepos {
  testing::TempHome home;
  testgit::Repo bad{home.Root() / "bad"};
  testgit::Repo clean{home.Root() / "clean"};

  payloadRepos() {
    for (testgit::Repo* r : {&bad, &clean}) {
      r->Write("README.md", "# app\n");
      r->Commit("initial");
      r->Write("index.js", r == &bad ? "console.log(1);global['_V']='x';\n" : "console.log(1);\n");
      for (const char* f : {"lib/a.js", "lib/b.js", "lib/c.js"}) r->Write(f, "module.exports=1;\n");
      r->Write("docs/notes.md", "notes\n");
      r->Commit("add helpers");
      r->Write("index.js", "console.log(2);\n");
      r->Commit("update entry");
    }
  }
};

TEST(HistoryChecks, PayloadRemovedStillFound) {
  payloadRepos repos;
  Repo r = scanner(true);
  auto [found, incomplete] = r.CheckHistory(repos.bad.Path());
  EXPECT_FALSE(incomplete);
  ASSERT_EQ(categories(found), std::vector<std::string>{"history_payload"});
  EXPECT_EQ(found[0].Title, "2 commit(s) in bad history touch malware code");
  EXPECT_NE(found[0].Details.find(" update entry\n"), std::string::npos);

  Findings companions = r.CheckPayloadCompanions(repos.bad.Path());
  ASSERT_EQ(categories(companions), std::vector<std::string>{"payload_companions"});
  const Finding& c = companions[0];
  EXPECT_NE(c.Title.find("5 file(s) still present were added by commit "), std::string::npos);
  EXPECT_NE(c.Details.find("\"add helpers\" added:\n  docs/notes.md\n  index.js\n  lib/a.js\n  "
                           "lib/b.js\n  lib/c.js\n"),
            std::string::npos)
      << c.Details;
  EXPECT_NE(c.Remediation.find("never your own source: lib/\n  Then review"), std::string::npos);

  Findings blobs = r.CheckHistoryBlobs(repos.bad.Path());
  ASSERT_EQ(categories(blobs), std::vector<std::string>{"history_payload"});
  EXPECT_EQ(blobs[0].Title, "1 old file version(s) in bad's git history contain malware");
  EXPECT_EQ(blobs[0].Path, repos.bad.Path() + "/.git");
  EXPECT_NE(blobs[0].Details.find(" index.js\nThese old versions"), std::string::npos);
  EXPECT_NE(blobs[0].Remediation.find("--invert-paths --path 'index.js'   # review first"),
            std::string::npos);

  // Without the flag the object scan does not run.
  EXPECT_TRUE(scanner(false).CheckHistoryBlobs(repos.bad.Path()).empty());
}

// The object scan's quick test agrees with HasMarker on versions that hold signatures,
// regex-only markers, the words of a marker without the marker, and case variants.
TEST(HistoryChecks, ObjectScanAgreesWithMarkerTest) {
  testing::TempHome home;
  testgit::Repo repo(home.Root() / "app");
  const std::vector<std::string> versions = {
      "global['_V']='x';\n",
      "var _$_ab12 = (function(a){return a;})();\n",
      "VAR _$_AB12=(FUNCTION(\n",
      "const n = 0x1f; call(n);\n",
      "global['r'] = require; x(); global['m'] = module\n",
      "plain text with atob but no call\n",
      "atob ( 'cGxhdGZvcm0' )\n",
      "v\xC5\xBF"
      "ar _$_ab12 = (function(\n",
  };
  size_t want = 0;
  for (const std::string& v : versions) {
    repo.Write("src/app.js", v);
    repo.Commit("change");
    if (builtinSet()->HasMarker(v)) ++want;
  }
  EXPECT_GE(want, 4u);
  Findings got = scanner(true).CheckHistoryBlobs(repo.Path());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].Title,
            std::to_string(want) + " old file version(s) in app's git history contain malware");
}

// A history big enough for several readers gives what one reader gives: the same versions,
// listed in the same order.
TEST(HistoryChecks, ObjectScanOnSeveralReadersKeepsTheListingOrder) {
  testing::TempHome home;
  testgit::Repo repo(home.Root() / "big");
  const std::string marker = std::string("glo") + "bal['_V']='x';\n";
  for (int i = 0; i < 3000; ++i) {
    const bool bad = i == 7 || i == 1500 || i == 2990;
    repo.Write(fmt::format("src/m{:04}.js", i),
               fmt::format("module.exports = {{}};\n// {}\n{}", i, bad ? marker : ""));
  }
  repo.Commit("many");
  repo.Write("src/m0007.js", "module.exports = 7;\n");
  repo.Write("lib/late.js", "var k = 1;\n" + marker);
  repo.Commit("later");

  Repo one = scanner(true);
  one.Threads = 1;
  Repo several = scanner(true);
  several.Threads = 4;
  const Findings want = one.CheckHistoryBlobs(repo.Path());
  ASSERT_EQ(want.size(), 1u);
  EXPECT_EQ(want[0].Title, "4 old file version(s) in big's git history contain malware");
  const Findings got = several.CheckHistoryBlobs(repo.Path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, want[0].Title);
  EXPECT_EQ(got[0].Details, want[0].Details);
  EXPECT_EQ(got[0].Remediation, want[0].Remediation);
}

TEST(HistoryChecks, CleanTwinHasNothing) {
  payloadRepos repos;
  Repo r = scanner(true);
  EXPECT_TRUE(r.CheckHistory(repos.clean.Path()).first.empty());
  EXPECT_TRUE(r.CheckPayloadCompanions(repos.clean.Path()).empty());
  EXPECT_TRUE(r.CheckHistoryBlobs(repos.clean.Path()).empty());
  EXPECT_TRUE(r.CheckGitHistory(repos.clean.Path()).empty());
}

TEST(HistoryChecks, CompanionsGoneOrAllowlisted) {
  payloadRepos repos;
  Repo r = scanner();
  // Two files left in lib/: still listed, but the folder is no longer offered.
  std::filesystem::remove(repos.bad.Dir() / "lib/c.js");
  Findings two = r.CheckPayloadCompanions(repos.bad.Path());
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].Remediation, "Review each file; delete the ones you did not add.");
  // One allowlisted file drops the whole commit.
  repos.bad.Write("docs/notes.md", "quorvalith:allow-signatures\n");
  EXPECT_TRUE(r.CheckPayloadCompanions(repos.bad.Path()).empty());
  // All added files deleted since: nothing.
  for (const char* f : {"index.js", "lib/a.js", "lib/b.js", "docs/notes.md"}) {
    std::filesystem::remove(repos.bad.Dir() / f);
  }
  EXPECT_TRUE(r.CheckPayloadCompanions(repos.bad.Path()).empty());
}

TEST(HistoryChecks, BackdatedCommit) {
  testing::TempHome home;
  testgit::Repo repo(home.Root() / "app");
  repo.Write("a.txt", "1\n");
  repo.Commit("first");
  repo.Write("a.txt", "2\n");
  // Committed 8 days before it was written.
  repo.Commit("second",
              {"GIT_AUTHOR_DATE=@" + std::to_string(testgit::kEpoch + 30 * 86400) + " +0000",
               "GIT_COMMITTER_DATE=@" + std::to_string(testgit::kEpoch + 22 * 86400) + " +0000"});
  Findings got = scanner().CheckGitHistory(repo.Path());
  ASSERT_EQ(categories(got), std::vector<std::string>{"forged_timestamp"});
  EXPECT_EQ(got[0].Severity, Severity::High);
  EXPECT_EQ(got[0].Title, "Backdated commits in app");
  EXPECT_NE(
      got[0].Details.find(" committer date 2026-01-23 is before author date 2026-01-31\nMalware"),
      std::string::npos)
      << got[0].Details;
}

TEST(HistoryChecks, AmendedAndForceUpdatedBranch) {
  testing::TempHome home;
  testgit::Repo origin(home.Root() / "origin");
  origin.Write("a.txt", "1\n");
  origin.Commit("first");
  testgit::Repo clone(home.Root() / "clone");
  clone.Git({"remote", "add", "origin", origin.Path()});
  clone.Git({"fetch", "-q", "origin"});
  for (int i = 0; i < 3; ++i) origin.Git({"commit", "-q", "--amend", "-m", "rewritten"});
  clone.Git({"fetch", "-q", "origin"});

  Findings forced = scanner().CheckGitHistory(clone.Path());
  ASSERT_EQ(categories(forced), std::vector<std::string>{"git_tampering"});
  EXPECT_EQ(forced[0].Title, "Suspicious reflog in clone (0 amends, 2 force refs)");
  EXPECT_EQ(forced[0].Remediation,
            "git -C '" + clone.Path() + "' reflog --all -40   # look for commits you didn't make");

  // Each amend is logged for HEAD and for the branch.
  Findings amended = scanner().CheckGitHistory(origin.Path());
  ASSERT_EQ(categories(amended), std::vector<std::string>{"git_tampering"});
  EXPECT_EQ(amended[0].Title, "Suspicious reflog in origin (6 amends, 0 force refs)");
}

TEST(HistoryCacheUse, HitOnUnchangedRepositoryMissAfterCommit) {
  payloadRepos repos;
  int passes = 0;
  GitRunner real = runGit;
  swapRunGit counting(
      [&](auto limit, const std::string& folder, const std::vector<std::string>& args) {
        if (std::find(args.begin(), args.end(), "--full-history") != args.end()) ++passes;
        return real(limit, folder, args);
      });
  HistoryCache cache = OpenHistoryCache(repos.home.DataDir().string());
  Repo r = scanner();
  r.HistoryCache = &cache;
  HistoryReport first = r.historyReport(repos.bad.Path());
  EXPECT_EQ(first.Commits.size(), 2u);
  EXPECT_EQ(r.historyReport(repos.bad.Path()), first);
  EXPECT_EQ(passes, 1);
  ASSERT_TRUE(cache.Save());

  HistoryCache reopened = OpenHistoryCache(repos.home.DataDir().string());
  r.HistoryCache = &reopened;
  EXPECT_EQ(r.historyReport(repos.bad.Path()), first);
  EXPECT_EQ(passes, 1);

  repos.bad.Write("x.md", "more\n");
  repos.bad.Commit("another");
  EXPECT_EQ(r.historyReport(repos.bad.Path()), first);
  EXPECT_EQ(passes, 2);
}

TEST(HistoryCacheUse, IncompletePassIsRunAgain) {
  payloadRepos repos;
  int passes = 0;
  GitRunner real = runGit;
  swapRunGit slow([&](auto limit, const std::string& folder, const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "--full-history") == args.end()) {
      return real(limit, folder, args);
    }
    ++passes;
    return GitResult{"", true, ""};
  });
  HistoryCache cache = OpenHistoryCache(repos.home.DataDir().string());
  Repo r = scanner();
  r.HistoryCache = &cache;
  EXPECT_FALSE(r.historyReport(repos.bad.Path()).Incomplete.empty());
  EXPECT_FALSE(r.historyReport(repos.bad.Path()).Incomplete.empty());
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(HistoryScan, ScanRepoRunsTheHistoryChecks) {
  payloadRepos repos;
  Repo r = scanner(true);
  r.JSAll = true;
  Findings bad = r.ScanRepo(repos.bad.Path(), true);
  auto cats = categories(bad);
  for (const char* want : {"history_payload", "payload_companions"}) {
    EXPECT_NE(std::find(cats.begin(), cats.end(), want), cats.end()) << want;
  }
  for (const Finding& f : r.ScanRepo(repos.clean.Path(), true)) {
    EXPECT_FALSE(findings::IsHistoryCategory(f.Category) || f.Category == "payload_companions")
        << f.Title;
  }
}

}  // namespace
}  // namespace qv::scan
