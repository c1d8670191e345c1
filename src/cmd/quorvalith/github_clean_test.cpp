#include "github_clean.h"

#include <gtest/gtest.h>

#include <iostream>

#include "base/strings.h"
#include "cli_fixture.h"
#include "ghclean/ghclean.h"
#include "testing/fake_github.h"

namespace qv::cli::test {
namespace {

using remediate::Branch;
using remediate::Result;

const char* kToken = "ghp_FAKEtokenForTests0123456789abcdefXYZ";

// Standard input read from text for the life of the object.
class Input {
 public:
  explicit Input(const std::string& text) : in_(text), old_(std::cin.rdbuf(in_.rdbuf())) {}
  ~Input() {
    std::cin.rdbuf(old_);
    std::cin.clear();
  }

 private:
  std::istringstream in_;
  std::streambuf* old_;
};

ui::UI plain(std::ostringstream& out) { return ui::UI::New(false, false, out, false); }

TEST(ParseSelection, Table) {
  struct Case {
    std::string text;
    int n;
    std::vector<int> want;
    std::string err;
  } cases[] = {
      {"2,2 1", 3, {2, 1}, ""},
      {" 3 , 1-2 ", 3, {3, 1, 2}, ""},
      {"2-3,1-3", 3, {2, 3, 1}, ""},
      {"3-1", 3, {}, R"(bad range "3-1")"},
      {"0", 3, {}, "0 is not in 1..3"},
      {"-2", 3, {}, R"(bad range "-2")"},
      {"x", 3, {}, R"("x" is not a number)"},
      {",, ,", 3, {}, "nothing selected"},
      {"", 3, {}, "nothing selected"},
      {"1\t2", 3, {}, R"("1\t2" is not a number)"},
      {"4-6", 5, {}, "6 is not in 1..5"},
      {"1- 2", 3, {}, R"(bad range "1-")"},
      {"+2", 3, {2}, ""},
      {"1-99999999999999999999", 3, {}, R"(bad range "1-99999999999999999999")"},
  };
  for (const auto& c : cases) {
    auto r = parseSelection(c.text, c.n);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err) << c.text;
    }
  }
}

github::Repo ghRepo(std::string full, std::string branch, bool priv = false, bool fork = false,
                    bool archived = false) {
  github::Repo r;
  r.FullName = std::move(full);
  r.DefaultBranch = std::move(branch);
  r.Private = priv;
  r.Fork = fork;
  r.Archived = archived;
  return r;
}

TEST(Printing, RepoListAndTags) {
  std::ostringstream out;
  ui::UI u = plain(out);
  printRepoList(u, {ghRepo("octo/a", "main"), ghRepo("octo/longer-name", "develop", true, true),
                    ghRepo("o/z\x1b[2J", "trunk", false, false, true)});
  EXPECT_EQ(out.str(),
            "\n"
            "----------------------------------------------------------------------\n"
            "  REPOSITORIES\n"
            "----------------------------------------------------------------------\n"
            "    1  octo/a            main       \n"
            "    2  octo/longer-name  develop    private, fork\n"
            "    3  o/z[2J            trunk      archived\n");
  EXPECT_EQ(ghclean::RepoTag(ghRepo("a/b", "m", true, true, true)), "private, fork, archived");
}

findings::Finding finding(Severity sev, std::string title, std::string path,
                          std::string remediation = "", std::string category = "x",
                          std::string details = "") {
  findings::Finding f;
  f.Severity = sev;
  f.Title = std::move(title);
  f.Path = std::move(path);
  f.Remediation = std::move(remediation);
  f.Category = std::move(category);
  f.Details = std::move(details);
  return f;
}

TEST(Printing, ResultOfEveryStatus) {
  auto b = [](std::string name, std::string status) {
    Branch x;
    x.Name = std::move(name);
    x.Status = std::move(status);
    return x;
  };
  Branch rc = b("old-clean", "clean");
  rc.Resumed = true;
  rc.CheckedAt = "2026-12-16T14:52:03+01:00";
  rc.Findings = {finding(Severity::Warning, "never shown", "x")};
  Branch rp = b("old-fix", "pushed");
  rp.Resumed = true;
  rp.CheckedAt = "2026-12-16T09:05:00Z";
  rp.Commit = "abc1234";
  Branch manual = b("review", "manual");
  manual.Findings = {finding(Severity::High, "Suspicious hook", ".husky/pre-commit"),
                     finding(Severity::Warning, "Odd setting", ".vscode/settings.json",
                             "Line one\n   line two  \n\n"),
                     finding(Severity::Info, "quiet", "y")};
  Branch rm = manual;
  rm.Name = "old-review";
  rm.Resumed = true;
  Branch pushed = b("fixed", "pushed");
  pushed.Fixed = {"a.js: payload stripped", "b.bat: deleted"};
  pushed.Commit = "def5678";
  Branch inf = b("dev", "infected");
  inf.Fixed = {"auto-push.bat: deleted"};
  inf.Findings = {finding(Severity::Critical, "Worm script", "auto-push.bat")};
  Branch pf = b("main", "push-failed");
  pf.Error = "remote: protected\x1b[31m";
  Branch er = b("weird\x1b]0;x\x07", "error");
  er.Error = "git worktree: boom";

  Result r;
  r.Repo = "o/r";
  r.Branches = {rc, rp, manual, rm, pushed, inf, pf, er};
  r.History = {finding(Severity::High, "Payload in history", "abc:x.js"),
               finding(Severity::Warning, "History not fully read", "", "", "history_incomplete",
                       "stopped after 60s")};
  std::ostringstream out;
  ui::UI u = plain(out);
  printResult(u, r);
  EXPECT_EQ(out.str(),
            "    old-clean                      clean, unchanged since verified 2026-12-16 14:52\n"
            "    old-fix                        fixed earlier (2026-12-16 09:05, pushed abc1234), "
            "unchanged since\n"
            "    review                         needs review  3 finding(s) QuorValith does not "
            "auto-fix\n"
            "      ! Suspicious hook  .husky/pre-commit\n"
            "      note: Odd setting\n"
            "            Line one\n"
            "            line two\n"
            "    old-review                     needs review  3 finding(s) QuorValith does not "
            "auto-fix\n"
            "      ! Suspicious hook  .husky/pre-commit\n"
            "      note: Odd setting\n"
            "            Line one\n"
            "            line two\n"
            "    fixed                          fixed  2 file(s), pushed def5678\n"
            "      - a.js: payload stripped\n"
            "      - b.bat: deleted\n"
            "    dev                            INFECTED  1 file(s) would be fixed\n"
            "      - auto-push.bat: deleted\n"
            "    main                           fixed locally, PUSH FAILED: remote: protected[31m\n"
            "    weird]0;x                      error: git worktree: boom\n"
            "    history: Payload in history\n"
            "    history: History not fully read\n"
            "            stopped after 60s\n");

  // A repository error is all that is shown.
  r.Error = "clone failed: git clone: exit status 128";
  std::ostringstream only;
  ui::UI v = plain(only);
  printResult(v, r);
  EXPECT_EQ(only.str(), "  x clone failed: git clone: exit status 128\n");
}

TEST(Printing, SummaryAndAdvice) {
  auto branch = [](std::string name, std::string status, bool resumed = false) {
    Branch b;
    b.Name = std::move(name);
    b.Status = std::move(status);
    b.Resumed = resumed;
    if (b.Status == "error") b.Error = "boom";
    return b;
  };
  Result a;
  a.Repo = "b/x";
  a.Branches = {branch("main", "pushed", true), branch("dev", "pushed"),
                branch("old", "clean", true), branch("r", "manual"), branch("e", "error")};
  Result failed;
  failed.Repo = "a/y";
  failed.Error = "no branches matched";
  const std::string rule(70, '-');
  const std::string head = "\n" + rule + "\n  SUMMARY\n" + rule + "\n";
  {
    std::ostringstream out;
    ui::UI u = plain(out);
    EXPECT_EQ(summarize(u, {a, failed}, true, 12.4), 1);
    EXPECT_EQ(out.str(),
              head +
                  "  Repositories:            2\n"
                  "  Branches clean:          1\n"
                  "  Branches fixed+pushed:   2 (1 in earlier runs)\n"
                  "  Verified by earlier runs: 2 of the branches above, unchanged since\n"
                  "  Failed:                  2\n"
                  "    x a/y: no branches matched\n"
                  "    x b/x @ e: boom\n"
                  "  Need manual review:      1\n"
                  "    ! b/x @ r\n"
                  "  Duration:                12s\n"
                  "\n"
                  "  + Pushed fixes. Now: rotate this token and every secret those repos or their "
                  "CI could read,\n"
                  "      review GitHub > Settings > Applications and Deploy keys, and ask "
                  "collaborators to git pull.\n"
                  "  i Quarantined originals: quorvalith history\n"
                  "  i Protected branches: allow the push temporarily or open a PR from a clean "
                  "branch. Archived repos must be unarchived first.\n");
  }
  {
    Result dry;
    dry.Repo = "o/r";
    dry.Branches = {branch("main", "clean"), branch("dev", "infected"),
                    branch("fix", "pushed", true)};
    std::ostringstream out;
    ui::UI u = plain(out);
    EXPECT_EQ(summarize(u, {dry}, false, 0.6), 1);
    EXPECT_EQ(out.str(),
              head +
                  "  Repositories:            1\n"
                  "  Branches clean:          1\n"
                  "  Branches infected:       1\n"
                  "  Branches fixed+pushed:   1 (1 in earlier runs)\n"
                  "  Verified by earlier runs: 1 of the branches above, unchanged since\n"
                  "  Duration:                1s\n"
                  "\n"
                  "  ! Dry run. Re-run with --apply to commit and push these fixes. The "
                  "downloaded repositories are kept, so nothing is cloned twice.\n");
  }
  {
    std::ostringstream out;
    ui::UI u = plain(out);
    EXPECT_EQ(summarize(u, {}, false, 0), 0);
    EXPECT_EQ(out.str(), head +
                             "  Repositories:            0\n"
                             "  Branches clean:          0\n"
                             "  Branches infected:       0\n"
                             "  Duration:                0s\n"
                             "\n");
  }
}

TEST_F(Cli, ProgressPrinting) {
  remediate::State st = remediate::LoadState(home_.DataDir().string());
  const std::string rule(70, '-');
  const std::string head = "\n" + rule + "\n  GITHUB CLEAN PROGRESS\n" + rule + "\n";
  {
    std::ostringstream out;
    ui::UI u = plain(out);
    printProgress(u, st);
    EXPECT_EQ(out.str(),
              head + "  Nothing is remembered yet. A run records every branch it finishes.\n");
  }
  Branch clean;
  clean.Name = "main";
  clean.Status = "clean";
  clean.SHA = "aaa";
  Branch manual = clean;
  manual.Name = "dev";
  manual.Status = "manual";
  st.record("api.github.com/octo/hello", "iv", "1", clean);
  st.record("api.github.com/octo/hello", "iv", "1", manual);
  st.record("127.0.0.1:9/o/x", "iv", "1", clean);
  fs::create_directories(st.clonePath("127.0.0.1:9/o/x"));
  work_.Write("blob", std::string(3 << 20, 'x'));
  fs::copy_file(work_.Path() / "blob", fs::path(st.clonePath("127.0.0.1:9/o/x")) / "blob");
  std::ostringstream out;
  ui::UI u = plain(out);
  printProgress(u, st);
  std::string text = out.str();
  // The check times are now; keep the shape.
  const std::string today = st.Progress().front().Last.substr(0, 10);
  for (size_t at; (at = text.find(today)) != std::string::npos;) text.replace(at, 16, "<time>");
  EXPECT_EQ(text, head +
                      "  repository                  clean  fixed review  last verified\n"
                      "  127.0.0.1:9/o/x                 1      0      0  <time>\n"
                      "  api.github.com/octo/hello       1      0      1  <time>\n"
                      "\n"
                      "  2 repositories, 3 branches verified: 2 clean, 0 fixed and pushed, 1 need "
                      "manual review.\n"
                      "  A branch is checked again when its tip commit changes, or when QuorValith "
                      "or its indicators are updated.\n"
                      "  1 repositories with branches still to fix are kept on disk for --apply (3 "
                      "MB); removed after a few days (clone_keep_days) or by --fresh.\n"
                      "  quorvalith github-clean --fresh   forget this and check everything\n");
}

TEST_F(Cli, QuestionsAskOnlyAtATerminal) {
  std::ostringstream out;
  ui::UI u = plain(out);
  {
    Input in("y\n2\n");
    SetStreams(&out, nullptr, false);
    EXPECT_FALSE(confirmFix(u, "Fix?"));
    EXPECT_FALSE(askRunMode(u));
    SetStreams(nullptr, nullptr, false);
    EXPECT_EQ(out.str(), "");
  }
  stdinIsTerminal = [] { return true; };
  struct Case {
    std::string input;
    bool fix, mode;
  } cases[] = {{" YES \n", true, false}, {"y\n", true, false}, {"n\n", false, false},
               {" 2 \n", false, true},   {"", false, false},   {"1\n", false, false}};
  for (const auto& c : cases) {
    {
      Input in(c.input);
      std::ostringstream q;
      SetStreams(&q, nullptr, false);
      EXPECT_EQ(confirmFix(u, "Fix and push these 1 branches in 1 repositories now?"), c.fix)
          << c.input;
      SetStreams(nullptr, nullptr, false);
      EXPECT_EQ(q.str(), "\n  Fix and push these 1 branches in 1 repositories now? [y/N] ");
    }
    {
      Input in(c.input);
      std::ostringstream q;
      SetStreams(&q, nullptr, false);
      EXPECT_EQ(askRunMode(u), c.mode) << c.input;
      SetStreams(nullptr, nullptr, false);
      EXPECT_EQ(q.str(),
                "\n  What should this run do?\n"
                "    1) Dry run: check every branch and change nothing (default)\n"
                "    2) Remove the infection and push the fixes (one normal commit per branch, no "
                "force-push)\n"
                "  Choose 1 or 2: ");
    }
  }
}

TEST_F(Cli, SelectionPrompt) {
  const std::vector<github::Repo> repos = {ghRepo("o/a", "main"), ghRepo("o/b", "main"),
                                           ghRepo("o/c", "main")};
  std::ostringstream out;
  ui::UI u = plain(out);
  auto names = [](const std::vector<github::Repo>& list) {
    std::vector<std::string> n;
    for (const auto& r : list) n.push_back(r.FullName);
    return n;
  };
  auto pick = [&](const std::string& input) {
    Input in(input);
    out.str("");
    SetStreams(&out, nullptr, false);
    auto r = selectRepos(repos, u);
    SetStreams(nullptr, nullptr, false);
    return r;
  };
  auto piped = pick("1\n");
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().Text(),
            "--select needs an interactive terminal; use --repo owner/name instead");
  EXPECT_EQ(out.str(), "");

  stdinIsTerminal = [] { return true; };
  auto all = pick("  ALL \n");
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"o/a", "o/b", "o/c"}));
  EXPECT_NE(out.str().find("  Pick repositories to clean, first ones first. Examples: 3   1,4,2   "
                           "5-9   all   q\n  Select: "),
            std::string::npos);
  auto none = pick("Q\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto retry = pick("4\n3,1\n");
  ASSERT_TRUE(retry);
  EXPECT_EQ(names(*retry), (std::vector<std::string>{"o/c", "o/a"}));
  EXPECT_NE(out.str().find("  ! 4 is not in 1..3\n  Select: "), std::string::npos) << out.str();
  auto ended = pick("x\n");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "no selection");
  auto partial = pick("2");
  ASSERT_TRUE(partial);
  EXPECT_EQ(names(*partial), std::vector<std::string>{"o/b"});
}

TEST(HideOptionValue, OverwritesTheTokenInTheProgramsArguments) {
  std::vector<std::string> words = {
      "quorvalith", "github-clean",  "--token", "sekrit",  "-token=sekrit", "--repo",
      "sekrit",     "--token=other", "--",      "--token", "sekrit"};
  std::vector<std::vector<char>> mem;
  std::vector<char*> argv;
  for (const auto& w : words) {
    mem.emplace_back(w.begin(), w.end());
    mem.back().push_back('\0');
  }
  for (auto& m : mem) argv.push_back(m.data());
  SetProgramArgs(static_cast<int>(argv.size()), argv.data());
  HideOptionValue("token", "sekrit");
  std::vector<std::string> after;
  for (char* a : argv) after.emplace_back(a);
  SetProgramArgs(0, nullptr);
  EXPECT_EQ(after, (std::vector<std::string>{"quorvalith", "github-clean", "--token", "xxxxxx",
                                             "-token=xxxxxx", "--repo", "sekrit", "--token=other",
                                             "--", "--token", "xxxxxx"}));
}

// The command against a fake GitHub whose clone addresses are bare repositories here.
class GhClean : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    auto I = iocs::Load("");
    ASSERT_TRUE(I);
    sample_ = (*I)->PropagationScripts.front();
    const fs::path repos = home_.Root() / "remote";
    fs::create_directories(repos);
    alpha_ = qv::testing::MakeBareRepo(repos, "alpha", {{"dev", {{"src/a.js", "let a = 1;\n"}}}});
    beta_ = qv::testing::MakeBareRepo(
        repos, "beta", {{"dev", {{sample_, "@echo off\r\ngit push --all\r\n"}}}, {"docs", {}}});
    gamma_ = qv::testing::MakeBareRepo(repos, "gamma", {});
    gh_.Add({"octo/alpha", alpha_});
    gh_.Add({"octo/beta", beta_});
    gh_.Add({"octo/gamma", gamma_});
    gh_.Add({"octo/readonly", gamma_, "main", false});
    gh_.Add({"octo/fork", gamma_, "main", true, false, true});
    gh_.Start();
    home_.SetEnv("GITHUB_TOKEN", kToken);
    home_.SetEnv("GH_TOKEN", std::nullopt);
  }

  std::string refs() {
    std::string all;
    for (const auto& r : {alpha_, beta_, gamma_}) {
      all += qv::testing::Git(r, {"for-each-ref", "--format=%(objectname) %(refname)"});
    }
    return all;
  }
  Outcome clean(std::vector<std::string> extra) {
    std::vector<std::string> args = {"github-clean", "--api", gh_.URL()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  Json json(const fs::path& p) {
    auto j = ParseJson(qv::testing::ReadFile(p));
    EXPECT_TRUE(j) << p;
    return j ? *j : Json();
  }
  std::string journal() { return qv::testing::ReadFile(home_.DataDir() / "journal.jsonl"); }

  qv::testing::FakeGitHub gh_{kToken, "octo", 2};
  std::string sample_, alpha_, beta_, gamma_;
};

TEST_F(GhClean, DryRunThenApplyThenResume) {
  const std::string before = refs();
  const fs::path report = work_.Path() / "out" / "result.json";
  const Outcome dry = clean({"--ci", "--json", report.string()});
  EXPECT_EQ(dry.code, 1) << dry.out;
  EXPECT_EQ(refs(), before);
  EXPECT_NE(dry.out.find("  i Authenticated as octo\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  i 1 repos hidden by filters (forks, archived, --owner); use "
                         "--include-forks / --include-archived\n"),
            std::string::npos);
  EXPECT_NE(dry.out.find("  [1/3] octo/alpha\n"), std::string::npos);
  EXPECT_NE(dry.out.find("    dev                            INFECTED  1 file(s) would be fixed\n"
                         "      - " +
                         sample_ + ": deleted\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("  Branches infected:       1\n"), std::string::npos);
  EXPECT_EQ(dry.out.find("QuorValith v"), std::string::npos);  // no banner in CI mode
  EXPECT_EQ(dry.out.find("  > "), std::string::npos);          // nor progress lines
  EXPECT_NE(dry.out.find("  i JSON written to " + report.string() + "\n"), std::string::npos);
  EXPECT_EQ(fs::status(report).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string reportText = qv::testing::ReadFile(report);
  EXPECT_FALSE(reportText.ends_with("\n"));
  EXPECT_TRUE(
      reportText.starts_with("{\n  \"version\": \"0.8.0\",\n  \"user\": \"octo\",\n  "
                             "\"apply\": false,\n  \"started\": \""));
  Json j = json(report);
  ASSERT_EQ(j["results"].size(), 3u);
  EXPECT_EQ(j["results"][1]["repo"], "octo/beta");

  const Outcome apply = clean({"--ci", "--apply"});
  EXPECT_EQ(apply.code, 0) << apply.out;
  EXPECT_NE(apply.out.find("fixed  1 file(s), pushed "), std::string::npos) << apply.out;
  // One ordinary commit on the infected branch, nothing else moved.
  EXPECT_EQ(qv::testing::Git(beta_, {"rev-list", "--count", "dev"}), "3\n");
  EXPECT_EQ(qv::testing::Git(beta_, {"ls-tree", "-r", "--name-only", "dev"}), "README.md\n");
  std::string after = refs();
  std::string expected = before;
  const std::string oldDev = qv::testing::Git(beta_, {"rev-parse", "dev~1"});
  const std::string newDev = qv::testing::Git(beta_, {"rev-parse", "dev"});
  expected.replace(expected.find(oldDev.substr(0, 40)), 40, newDev.substr(0, 40));
  EXPECT_EQ(after, expected);

  const fs::path again = work_.Path() / "again.json";
  const Outcome resume = clean({"--ci", "--json", again.string()});
  EXPECT_EQ(resume.code, 0) << resume.out;
  EXPECT_NE(resume.out.find("  i Resuming: 6 branches in 3 repositories were verified by earlier "
                            "runs. Only branches that changed since, or were not finished, are "
                            "checked. --fresh checks everything.\n"),
            std::string::npos)
      << resume.out;
  int branches = 0;
  const Json resumed = json(again);
  for (const auto& r : resumed["results"]) {
    for (const auto& b : r["branches"]) {
      ++branches;
      EXPECT_EQ(b.value("resumed", false), true) << b.dump();
    }
  }
  EXPECT_EQ(branches, 6);
  EXPECT_NE(resume.out.find("fixed earlier ("), std::string::npos);
  EXPECT_EQ(refs(), after);

  // The token never left its origin and never shows.
  for (const auto& s : gh_.Requests()) EXPECT_EQ(s.Auth, std::string("Bearer ") + kToken);
  for (const std::string& text :
       {dry.out, apply.out, resume.out, reportText, journal(), qv::testing::ReadFile(again)}) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
  }
  EXPECT_NE(journal().find("octo/beta @ dev: pushed"), std::string::npos);

  // --fresh forgets it all and checks every branch again.
  const Outcome fresh = clean({"--ci", "--fresh", "--repo", "octo/gamma"});
  EXPECT_EQ(fresh.code, 0);
  EXPECT_NE(
      fresh.out.find("  i --fresh: earlier progress is forgotten, every branch is checked.\n"),
      std::string::npos);
  EXPECT_NE(fresh.out.find("    main                           clean\n"), std::string::npos);
}

TEST_F(GhClean, ProgressNeedsNoTokenGitOrNetwork) {
  ASSERT_EQ(clean({"--ci", "--repo", "octo/alpha"}).code, 0);
  gh_.Stop();
  home_.SetEnv("GITHUB_TOKEN", std::nullopt);
  home_.SetEnv("PATH", (home_.Root() / "nothing").string());
  const Outcome o = clean({"--progress", "--ci"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_NE(
      o.out.find(fmt::format("  127.0.0.1:{}/octo/alpha       2      0      0  ", gh_.Port())),
      std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  1 repositories, 2 branches verified: 2 clean, 0 fixed and pushed, 0 "
                       "need manual review.\n"),
            std::string::npos);
}

TEST_F(GhClean, PickingRepositories) {
  const Outcome two = clean({"--ci", "--repo", "octo/gamma", "--repo", "octo/alpha"});
  EXPECT_EQ(two.code, 0) << two.out;
  EXPECT_LT(two.out.find("[1/2] octo/gamma"), two.out.find("[2/2] octo/alpha"));
  EXPECT_EQ(two.out.find("hidden by filters"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      {{"--ci", "--repo", "octo/alpha", "--repo", "octo/readonly"},
       2,
       "  x the token cannot push to octo/readonly\n"},
      {{"--ci", "--repo", "noslash"}, 2, "  x repository must be owner/name, got \"noslash\"\n"},
      {{"--ci", "--repo", "octo/missing"},
       2,
       "  x not found (404): " + gh_.URL() +
           "/repos/octo/missing. The token may lack access to it\n"},
      {{"--ci", "--select"},
       2,
       "  x --select needs an interactive terminal; use --repo owner/name instead\n"},
      {{"--ci", "--owner", "nobody"}, 0, "  ! No repositories selected.\n"},
  };
  for (const auto& c : cases) {
    const std::string before = refs();
    const Outcome o = clean(c.args);
    EXPECT_EQ(o.code, c.code) << c.args.back();
    EXPECT_NE(o.out.find(c.line), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("GITHUB CLEAN"), std::string::npos) << c.args.back();
  }

  const Outcome list = clean({"--ci", "--select", "--list", "--include-forks"});
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("  REPOSITORIES\n"), std::string::npos);
  EXPECT_NE(list.out.find("    4  octo/fork   main       fork\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("hidden by filters"), std::string::npos);

  stdinIsTerminal = [] { return true; };
  Input in("q\n");
  const Outcome quit = clean({"--ci", "--select"});
  EXPECT_EQ(quit.code, 0);
  EXPECT_NE(quit.out.find("  ! No repositories selected.\n"), std::string::npos);
}

TEST_F(GhClean, FixNowOfferRunsASecondPassOverTheInfectedOnly) {
  stdinIsTerminal = [] { return true; };
  int modeAsked = 0;
  std::string offered;
  askRunMode = [&](ui::UI&) {
    ++modeAsked;
    return false;
  };
  confirmFix = [&](ui::UI&, const std::string& q) {
    offered = q;
    return true;
  };
  const fs::path report = work_.Path() / "r.json";
  const Outcome o = clean({"--json", report.string()});
  askRunMode = [](ui::UI&) { return false; };
  confirmFix = [](ui::UI&, const std::string&) { return false; };
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(modeAsked, 1);
  EXPECT_EQ(offered, "Fix and push these 1 branches in 1 repositories now?");
  EXPECT_NE(o.out.find("QuorValith v0.8.0"), std::string::npos);  // the banner
  EXPECT_NE(o.out.find("  APPLY: fixes are committed and pushed to the infected branches found "
                       "above.\n"),
            std::string::npos);
  Json j = json(report);
  EXPECT_EQ(j["apply"], true);
  ASSERT_EQ(j["results"].size(), 1u);
  EXPECT_EQ(j["results"][0]["repo"], "octo/beta");
  EXPECT_EQ(qv::testing::Git(beta_, {"rev-list", "--count", "dev"}), "3\n");
}

TEST_F(GhClean, BadInput) {
  // An API address that could send the token in the clear is refused before any request.
  const Outcome api = run({"github-clean", "--api", "http://api.github.example", "--ci"});
  EXPECT_EQ(api.code, 2);
  EXPECT_TRUE(
      api.err.starts_with("invalid value \"http://api.github.example\" for flag -api: must "
                          "be https, or http on a loopback host\n"))
      << api.err;
  EXPECT_TRUE(gh_.Requests().empty());

  // A rejected token, malformed and oversize listings, a repository name with escapes.
  home_.SetEnv("GITHUB_TOKEN", "wrong");
  Outcome o = clean({"--ci"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("  i Using token from $GITHUB_TOKEN\n"), std::string::npos);
  EXPECT_NE(o.out.find("  x GitHub rejected the token (401). Check that it is valid and not "
                       "expired\n"),
            std::string::npos);
  home_.SetEnv("GITHUB_TOKEN", kToken);

  gh_.Override("/user/repos", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[{\"full_name\":", "application/json");
  });
  o = clean({"--ci"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("  x GitHub returned unexpected JSON for " + gh_.URL() + "/user/repos?"),
            std::string::npos)
      << o.out;

  gh_.Override("/user/repos", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[" + std::string(33 << 20, ' ') + "]", "application/json");
  });
  o = clean({"--ci"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("  x GitHub returned unexpected JSON for "), std::string::npos) << o.out;

  gh_.Override("/user/repos", [this](const httplib::Request&, httplib::Response& res) {
    qv::testing::FakeGitHub::Repo evil{"octo/\x1b]0;owned\x07\x1b[2Jevil", gamma_};
    res.set_header("Link", "<" + gh_.URL() + "/user/repos?page=1>; rel=\"prev\"");
    res.set_content("[" + qv::testing::FakeGitHub::RepoJSON(evil).dump() + "]", "application/json");
  });
  o = clean({"--ci", "--list"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(o.out.find('\x07'), std::string::npos);
  EXPECT_NE(o.out.find("octo/]0;owned[2Jevil"), std::string::npos) << o.out;
}

TEST_F(GhClean, DamagedProgressAndUnwritableJSON) {
  ASSERT_EQ(clean({"--ci", "--repo", "octo/alpha"}).code, 0);
  const fs::path state = home_.DataDir() / "github-clean-state.json";
  const std::string kept = qv::testing::ReadFile(state);
  ASSERT_FALSE(kept.empty());

  work_.Write("blocker", "x");
  const Outcome o = clean(
      {"--ci", "--repo", "octo/beta", "--json", (work_.Path() / "blocker" / "r.json").string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("  SUMMARY\n"), std::string::npos);
  EXPECT_NE(o.out.find("  x Could not write JSON: "), std::string::npos) << o.out;
  EXPECT_LT(o.out.find("  SUMMARY\n"), o.out.find("Could not write JSON"));
  // Finished branches' progress is still there: alpha's, and beta's clean ones.
  const Outcome shown = clean({"--progress", "--ci"});
  EXPECT_NE(shown.out.find("/octo/alpha       2      0      0"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("/octo/beta        2      0      0"), std::string::npos) << shown.out;

  std::ofstream(state) << "{\"repos\": {broken";
  const Outcome damaged = clean({"--ci", "--repo", "octo/alpha"});
  EXPECT_EQ(damaged.code, 0) << damaged.out;
  EXPECT_EQ(damaged.out.find("Resuming:"), std::string::npos);
  EXPECT_NE(damaged.out.find("    main                           clean\n"), std::string::npos);
}

TEST_F(GhClean, WormRepositoryWarning) {
  gh_.Add({"octo/shai-hulud-migration", gamma_});
  gh_.Add({"other/shai-hulud", gamma_});
  const Outcome o =
      clean({"--ci", "--repo", "octo/shai-hulud-migration", "--repo", "other/shai-hulud"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_NE(o.out.find("  ! octo/shai-hulud-migration looks like a repository a worm creates in "
                       "your account to publish stolen data (matches shai-hulud*). If you did not "
                       "create it, your tokens were probably stolen: rotate them and review it at "
                       "https://github.example/octo/shai-hulud-migration\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("other/shai-hulud looks like"), std::string::npos);
  EXPECT_NE(o.out.find("[1/2] octo/shai-hulud-migration"), std::string::npos);
}

TEST_F(GhClean, TokenFromStandardInputAndNoToken) {
  home_.SetEnv("GITHUB_TOKEN", std::nullopt);
  home_.SetEnv("PATH", "/usr/bin:/bin");
  {
    Input in(std::string("  ") + kToken + "  \n");
    const Outcome o = clean({"--ci", "--token-stdin", "--list"});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_NE(o.out.find("  i Authenticated as octo\n"), std::string::npos);
  }
  {
    Input in("");
    const Outcome o = clean({"--ci", "--token-stdin"});
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.out.find("  x No token. Pass --token, set GITHUB_TOKEN, pipe it with "
                         "--token-stdin, or log in with `gh auth login`.\n"
                         "  i Fine-grained token: Repository permissions > Contents: Read and "
                         "write, on the repos to clean.\n"
                         "  i Classic token: scope `repo`.\n"),
              std::string::npos)
        << o.out;
  }
  home_.SetEnv("PATH", (home_.Root() / "nothing").string());
  const Outcome noGit = clean({"--ci", "--token", kToken});
  EXPECT_EQ(noGit.code, 2);
  EXPECT_NE(noGit.out.find("  x git is not installed or not on PATH\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::cli::test
