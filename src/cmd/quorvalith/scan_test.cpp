#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/json.h"
#include "cli_fixture.h"
#include "journal/journal.h"
#include "platform/run.h"
#include "prompt/prompt.h"
#include "scan_cmd.h"
#include "testing/child.h"
#include "testing/terminal.h"

namespace {

using qv::cli::test::Cli;
using qv::cli::test::Outcome;
using qv::findings::Finding;
using qv::findings::Severity;
namespace fs = std::filesystem;

// Every file below root with its content, for before/after comparisons.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().string()] = qv::testing::ReadFile(e.path());
  }
  return out;
}

const char* const kInjected =
    "const nextConfig = { reactStrictMode: true };\nmodule.exports = nextConfig;\n"
    "global['_V']='7-112';\n";

Finding machineFinding(std::string category, Severity sev, std::string title) {
  Finding f;
  f.Category = std::move(category);
  f.Severity = sev;
  f.Title = std::move(title);
  return f;
}

TEST_F(Cli, InfectedFolderExitsOneAndCleanTwinZero) {
  const fs::path bad = infectedProject("bad");
  const fs::path good = cleanProject("good");
  const Outcome b = run({bad.string(), "--offline"});
  EXPECT_EQ(b.code, 1) << b.out;
  EXPECT_NE(b.out.find("[HIGH] Dev container downloads and runs code"), std::string::npos) << b.out;
  EXPECT_NE(b.out.find("Status:                        INFECTIONS DETECTED"), std::string::npos);
  const Outcome g = run({"scan", good.string(), "--offline"});
  EXPECT_EQ(g.code, 0) << g.out;
  EXPECT_NE(g.out.find("1 repositories scanned, none infected"), std::string::npos) << g.out;
  EXPECT_NE(g.out.find("No malicious processes, C2 connections, or RAT persistence found"),
            std::string::npos);
  EXPECT_EQ(fetches_, 0);
  EXPECT_EQ(systemRuns_, 2);
  EXPECT_TRUE(fs::exists(home_.DataDir() / "reports" / "latest.json"));
}

TEST_F(Cli, JsonReportParsesAndHoldsTheFinding) {
  const fs::path bad = infectedProject("bad");
  const std::string out = (work_.Path() / "r.json").string();
  const Outcome o = run({"scan", "--ci", "--offline", "--json", out, bad.string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("JSON report written to " + out), std::string::npos);
  auto doc = qv::ParseJson(qv::testing::ReadFile(out));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["version"], "0.8.0");
  EXPECT_EQ((*doc)["stats"]["high"], 1);
  EXPECT_EQ((*doc)["stats"]["scan_dirs"][0], bad.string());
  ASSERT_EQ((*doc)["findings"].size(), 1u);
  EXPECT_EQ((*doc)["findings"][0]["category"], "autorun_task") << (*doc)["findings"][0];
  EXPECT_FALSE(doc->contains("advisories"));
  // The banner is left out in CI form.
  EXPECT_EQ(o.out.find("Scan dirs"), std::string::npos);
}

TEST_F(Cli, JsonToAMissingFolderFailsAfterTheSummaryAndSavesNothing) {
  const fs::path good = cleanProject("good");
  const Outcome o = run({"scan", "--offline", "--json", "/nonexistent/qv/r.json", good.string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("SCAN SUMMARY"), std::string::npos);
  EXPECT_NE(o.out.find("  x Could not write JSON: "), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(home_.DataDir() / "reports"));
}

TEST_F(Cli, NothingScannedAndJournalEvents) {
  const Outcome o = run({"scan", "--no-repos", "--no-system"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("Nothing was scanned: no git repositories or projects found."),
            std::string::npos);
  EXPECT_EQ(o.out.find("REPOSITORY SCAN"), std::string::npos);
  const auto events = qv::journal::Read(home_.DataDir().string(), {});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Title, "scan started");
  EXPECT_EQ(events[1].Title, "scan finished");
  EXPECT_EQ(events[0].Sweep, events[1].Sweep);
  EXPECT_EQ(events[0].Sweep.size(), 15u);

  // The current folder without projects and without the machine scan is also nothing
  // scanned; with the machine scan it is a pass.
  fs::create_directories(work_.Path() / "empty");
  fs::current_path(work_.Path() / "empty");
  EXPECT_EQ(run({"scan", "--no-system", "--offline"}).code, 2);
  EXPECT_EQ(run({"--offline"}).code, 0);
  // --no-report switches the journal off too.
  const size_t had = qv::journal::Read(home_.DataDir().string(), {}).size();
  EXPECT_EQ(run({"scan", "--no-report", "--no-repos"}).code, 0);
  EXPECT_EQ(qv::journal::Read(home_.DataDir().string(), {}).size(), had);
}

TEST_F(Cli, DryRunAndNoPromptChangeNothingFixCleans) {
  work_.Write("app/package.json", R"({"name":"demo","version":"1.0.0"})");
  const fs::path cfg = work_.Write("app/next.config.js", kInjected);
  const fs::path app = cfg.parent_path();
  const auto before = tree(app);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"scan", "--offline", "--dry-run", app.string()},
           {"scan", "--offline", "--no-prompt", app.string()},
       }) {
    const Outcome o = run(args);
    EXPECT_EQ(o.code, 1) << args[2];
    EXPECT_EQ(tree(app), before) << args[2];
    EXPECT_EQ(o.out.find("RESPONSE") != std::string::npos, args[2] == "--dry-run") << args[2];
  }
  const Outcome fix = run({"scan", "--offline", "--fix", app.string()});
  EXPECT_EQ(fix.code, 1);
  EXPECT_NE(fix.out.find("Protection history: quorvalith history"), std::string::npos) << fix.out;
  EXPECT_EQ(qv::testing::ReadFile(cfg).find("_V"), std::string::npos);
}

// --fix with --no-prompt is the unattended form: it acts without asking.
TEST_F(Cli, FixWithNoPromptActsWithoutAsking) {
  work_.Write("app/package.json", R"({"name":"demo","version":"1.0.0"})");
  const fs::path cfg = work_.Write("app/next.config.js", kInjected);
  qv::cli::stdinIsTerminal = [] { return true; };
  const Outcome o = run({"scan", "--offline", "--no-prompt", "--fix", cfg.parent_path().string()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(asked_, 0);
  EXPECT_NE(o.out.find("RESPONSE"), std::string::npos) << o.out;
  EXPECT_EQ(qv::testing::ReadFile(cfg).find("_V"), std::string::npos);
}

TEST_F(Cli, GuiAsksWithoutATerminalAndJournalsTheAnswer) {
  work_.Write("app/package.json", R"({"name":"demo","version":"1.0.0"})");
  const fs::path cfg = work_.Write("app/next.config.js", kInjected);
  const auto saved = qv::prompt::QuestionDialog;
  int asked = 0;
  qv::prompt::QuestionDialog = [&](const std::string&, const std::string&, const std::string&,
                                   const std::string&, std::chrono::seconds) {
    ++asked;
    return std::string(qv::prompt::VerdictKeep);
  };
  const Outcome o = run({"scan", "--offline", "--gui", cfg.parent_path().string()});
  qv::prompt::QuestionDialog = saved;
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(qv::testing::ReadFile(cfg), kInjected);
  EXPECT_NE(o.out.find("Action: kept by user"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  i Nothing was changed.\n"), std::string::npos);
  qv::journal::Filter only;
  only.Kinds = {"decision"};
  const auto events = qv::journal::Read(home_.DataDir().string(), only);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "keep");
  EXPECT_EQ(events[0].Sev, "CRITICAL");
  EXPECT_TRUE(events[0].Note.starts_with("asked before acting: ")) << events[0].Note;
  EXPECT_EQ(events[0].Key,
            "config_injection|PolinRider signature in next.config.js|" + cfg.string());
}

TEST(StdinTerminal, OnlyATerminalCounts) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  {
    qv::testing::SwapFd in(0, null);
    EXPECT_FALSE(qv::cli::stdinTerminal());
  }
  ::close(null);
  qv::testing::PseudoTerminal pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal here";
  qv::testing::SwapFd in(0, pty.Terminal());
  EXPECT_TRUE(qv::cli::stdinTerminal());
}

// Run from cron or a script, with /dev/null on standard input, the program asks nobody:
// neither the consent to online look-ups, whose answer would be saved for good, nor what to
// do about a threat.
TEST_F(Cli, ProgramWithoutATerminalAsksNothingAndSavesNothing) {
  work_.Write("app/package.json", R"({"name":"demo","version":"1.0.0"})");
  const fs::path cfg = work_.Write("app/next.config.js", kInjected);
  // No list download is tried: nothing leaves the machine.
  const fs::path settings = home_.DataDir() / "config.json";
  std::ofstream(settings) << R"({"ioc_update": false})";
  const fs::path log = tmp_.Path() / "scan.txt";
  qv::testing::ChildProcess scan(QV_PROGRAM, {"scan", "--no-system", cfg.parent_path().string()},
                                 log);
  ASSERT_TRUE(scan.started());
  EXPECT_EQ(scan.wait(std::chrono::seconds(120)), 1) << scan.output();
  const std::string out = scan.output();
  EXPECT_NE(out.find("[INFECTED]"), std::string::npos) << out;
  EXPECT_EQ(out.find("Check your public packages"), std::string::npos) << out;
  EXPECT_EQ(out.find("keep >"), std::string::npos) << out;
  EXPECT_EQ(out.find("RESPONSE"), std::string::npos) << out;
  EXPECT_EQ(qv::testing::ReadFile(settings).find("deps_online"), std::string::npos);
  EXPECT_EQ(qv::testing::ReadFile(cfg), kInjected);
}

// A folder the user cannot read is never called clean: it is reported for review, counted by
// --strict like the other checks that could not finish, and with --no-system and nothing
// else read the scan ends with 2. The runs are made as the user nobody; root reads anything.
TEST_F(Cli, UnreadableFolderIsNeverCalledClean) {
  work_.Write("locked/proj/package.json", R"({"name":"demo","version":"1.0.0"})");
  const std::string locked = (work_.Path() / "locked").string();
  const std::string good = cleanProject("good").string();
  ::chmod(locked.c_str(), 0700);
  shareWithNobody();
  const std::vector<std::vector<std::string>> runs = {
      {"scan", "--no-system", "--offline", locked},
      {"scan", "--ci", "--offline", locked, good},
      {"scan", "--ci", "--offline", "--strict", locked, good},
  };
  const std::string sep = "\n=====\n";
  auto child = qv::testing::AsNobody([&](std::string& out) {
    for (const auto& args : runs) {
      const Outcome o = run(args);
      out += std::to_string(o.code) + "\n" + o.out + sep;
    }
    return 0;
  });
  if (!child) GTEST_SKIP() << "cannot change users here";
  std::vector<std::string> outs;
  for (size_t from = 0, at; (at = child->out.find(sep, from)) != std::string::npos;
       from = at + sep.size()) {
    outs.push_back(child->out.substr(from, at - from));
  }
  ASSERT_EQ(outs.size(), runs.size()) << child->out;
  for (const auto& o : outs) {
    EXPECT_NE(o.find("[REVIEW] " + locked + "\n  [WARNING] Folder could not be read\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("The folder could not be listed (Permission denied)"), std::string::npos);
  }
  EXPECT_TRUE(outs[0].starts_with("2\n")) << outs[0];
  EXPECT_EQ(outs[0].find("none infected"), std::string::npos) << outs[0];
  EXPECT_NE(outs[0].find("Nothing was scanned: no git repositories or projects found."),
            std::string::npos)
      << outs[0];
  EXPECT_TRUE(outs[1].starts_with("0\n")) << outs[1];
  EXPECT_NE(outs[1].find("1 repositories scanned, none infected"), std::string::npos) << outs[1];
  EXPECT_NE(outs[1].find("1 check(s) could not finish; the gate passes anyway."), std::string::npos)
      << outs[1];
  EXPECT_TRUE(outs[2].starts_with("2\n")) << outs[2];
  EXPECT_NE(outs[2].find("1 check(s) could not finish (see the warnings above)"), std::string::npos)
      << outs[2];
}

TEST_F(Cli, TheSameFolderInSeveralFormsIsScannedOnce) {
  const fs::path bad = infectedProject("bad");
  const std::string out = (work_.Path() / "r.json").string();
  const Outcome o = run({"scan", "--ci", "--offline", "--json", out, "bad", "./bad", "bad/",
                         bad.string(), "bad/../bad"});
  EXPECT_EQ(o.code, 1) << o.out;
  auto doc = qv::ParseJson(qv::testing::ReadFile(out));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["stats"]["repos_scanned"], 1);
  EXPECT_EQ((*doc)["stats"]["repos_infected"], 1);
  EXPECT_EQ((*doc)["stats"]["scan_dirs"], qv::Json::array({bad.string()}));
  EXPECT_EQ((*doc)["findings"].size(), 1u);
}

TEST_F(Cli, MachineFindingsRepeatsAndExitCodes) {
  const fs::path good = cleanProject("good");
  struct Case {
    std::vector<Finding> system;
    std::vector<std::string> extra;
    int code;
    std::string line;
  } cases[] = {
      {{machineFinding("system_check_incomplete", Severity::Warning, "Process list unreadable")},
       {"--ci"},
       0,
       "1 check(s) could not finish; the gate passes anyway. Add --strict to fail it instead."},
      {{machineFinding("system_check_incomplete", Severity::Warning, "Process list unreadable")},
       {"--strict"},
       2,
       "1 check(s) could not finish (see the warnings above), so this scan cannot vouch for "
       "everything (--strict)."},
      {{machineFinding("system_check_incomplete", Severity::Warning, "x"),
        machineFinding("c2_connection", Severity::High, "Live connection to a C2 host")},
       {"--strict"},
       1,
       "[HIGH] Live connection to a C2 host"},
  };
  for (const auto& c : cases) {
    system_ = c.system;
    std::vector<std::string> args = {"scan", "--offline", good.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = run(args);
    EXPECT_EQ(o.code, c.code) << c.line;
    EXPECT_NE(o.out.find(c.line), std::string::npos) << o.out;
  }
}

TEST_F(Cli, SystemFindingRepeatingARepositoryFindingCountsOnce) {
  const fs::path bad = infectedProject("bad");
  const std::string out = (work_.Path() / "r.json").string();
  ASSERT_EQ(run({"scan", "--ci", "--offline", "--json", out, bad.string()}).code, 1);
  auto first = qv::ParseJson(qv::testing::ReadFile(out));
  ASSERT_TRUE(first);
  auto dup = qv::findings::FindingFromJson((*first)["findings"][0]);
  ASSERT_TRUE(dup);
  system_ = {*dup};
  ASSERT_EQ(run({"scan", "--ci", "--offline", "--json", out, bad.string()}).code, 1);
  auto second = qv::ParseJson(qv::testing::ReadFile(out));
  EXPECT_EQ((*second)["stats"]["total_findings"], 1);
  // An infected repository forces the credential check of the machine scan.
  EXPECT_TRUE(forced_);
}

TEST_F(Cli, MalwareListIsFetchedUnlessOffline) {
  const fs::path good = cleanProject("good");
  const Outcome o = run({"scan", "--no-system", good.string()});
  EXPECT_EQ(fetches_, 1);
  EXPECT_NE(o.out.find("The malicious-package list could not be downloaded. Please check your "
                       "internet connection and try again."),
            std::string::npos);
  run({"scan", "--no-system", "--offline", good.string()});
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(asked_, 0);  // no terminal, no consent question
}

TEST_F(Cli, NoArgumentScansTheCurrentFolder) {
  infectedProject("bad");
  fs::current_path(work_.Path() / "bad");
  const Outcome o = run({});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.out.find("Dev container downloads and runs code"), std::string::npos);
}

// Copies the files git tracks in the source tree to dst; false when the source tree is no
// git checkout.
bool copyTrackedTree(const fs::path& dst) {
  const std::string src = qv::testing::SourceDir().string();
  const auto ls = qv::platform::RunCommand(
      {.limit = std::chrono::seconds(60), .program = "git", .args = {"-C", src, "ls-files", "-z"}});
  if (ls.code != 0) return false;
  for (size_t from = 0; from < ls.out.size();) {
    const size_t end = std::min(ls.out.find('\0', from), ls.out.size());
    const std::string rel = ls.out.substr(from, end - from);
    from = end + 1;
    const fs::path file = fs::path(src) / rel;
    std::error_code ec;
    if (rel.empty() || !fs::exists(fs::symlink_status(file, ec))) continue;  // deleted, not staged
    fs::create_directories((dst / rel).parent_path());
    fs::copy(file, dst / rel, fs::copy_options::copy_symlinks, ec);
  }
  return true;
}

// The project's own samples are stored in a form no scan reads as live: a fresh clone scans
// clean, so the guard of anyone who works on the project stays quiet.
TEST_F(Cli, TrackedSourceTreeScansClean) {
  const fs::path tree = work_.Path() / "quorvalith";
  if (!copyTrackedTree(tree)) GTEST_SKIP() << "the source tree is no git checkout";
  // A repository, as a clone is, so that the whole tree is scanned as one.
  ASSERT_EQ(qv::platform::RunCommand({.limit = std::chrono::seconds(60),
                                      .program = "git",
                                      .args = {"-C", tree.string(), "init", "-q"}})
                .code,
            0);
  const std::string out = (work_.Path() / "r.json").string();
  const Outcome o = run(
      {"scan", "--no-system", "--offline", "--no-prompt", "--ci", "--json", out, tree.string()});
  auto doc = qv::ParseJson(qv::testing::ReadFile(out));
  ASSERT_TRUE(doc) << o.out;
  for (const auto& f : (*doc)["findings"]) {
    const std::string sev = f["severity"].get<std::string>();
    EXPECT_TRUE(sev == "INFO" || sev == "WARNING")
        << sev << " " << f["category"] << ": " << f["title"] << " at " << f["path"];
  }
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_NE(o.out.find("1 repositories scanned, none infected"), std::string::npos) << o.out;
}

}  // namespace
