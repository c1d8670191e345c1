#include "report/report.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "cli_fixture.h"
#include "platform/platform.h"
#include "protection_cmd.h"
#include "testing/fake_runner.h"

namespace qv::cli::test {
namespace {

TEST(DisplayPath, ShortensAndMasks) {
  const feedback::Redactor r{.Home = "C:\\Users\\dev"};
  const feedback::Redactor unix{.Home = "/home/dev/"};
  struct Case {
    const feedback::Redactor* r;
    std::string path, root, want;
  } cases[] = {
      {&r, "C:\\Users\\dev\\src\\app\\lib\\x.js", "", "~/.../app/lib/x.js"},
      {&r, "C:\\Users\\dev\\x.js", "", "~/x.js"},
      {&r, "D:\\w\\a.js", "", "/D:/w/a.js"},
      {&r, "D:\\w\\b\\c\\a.js", "", "/.../b/c/a.js"},
      {&r, "D:\\proj\\src\\deep\\er\\x.js", "D:\\proj", "proj/src/deep/er/x.js"},
      {&r, "D:\\proj", "D:\\proj\\", "proj"},
      {&unix, "/home/dev", "", "~/"},
      {&unix, "/home/developer/a/b/c/d.js", "", "/.../b/c/d.js"},
      {&unix, "/srv/mail/ann@example.com/x", "", "/.../mail/<email>/x"},
      {&unix, "/", "/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayPath(*c.r, c.path, c.root), c.want) << c.path;
}

TEST(ReportClean, MasksAndCuts) {
  const feedback::Redactor r{.Home = "/home/dev"};
  std::string words;
  while (words.size() < 500) words += "abc ";
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  fetch(\n\t 'x')  ", "fetch( 'x')"},
      {"key " + std::string(40, 'A'), "key <redacted>"},
      {"mail ann.lee+x@mail.example.co.uk now", "mail <email> now"},
      {"cat /home/dev/.npmrc", "cat ~/.npmrc"},
      {words, words.substr(0, 160) + "..."},
      {accents, accents.substr(0, 320) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(reportClean(r, c.in), c.want) << c.in;
}

TEST(ReportGuard, States) {
  EXPECT_EQ(reportGuardText(false, 0, false), "not running");
  EXPECT_EQ(reportGuardText(true, 61.9, true), "running (last seen 61s ago)");
  EXPECT_EQ(reportGuardText(true, 2 * 3600 + 3 * 60 + 20, false), "stopped (last seen 2h3m0s ago)");
  EXPECT_EQ(reportGuardText(true, 45 * 60 + 10, false), "stopped (last seen 45m0s ago)");
}

// The summary asks the service manager and the network block; both get fakes.
class ReportCmd : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    savedManager_ = newManager;
    savedBlocker_ = newBlocker;
    fake_.Default = {0, "", ""};
    newManager = [this](const Ctx& c) {
      platform::Info p = c.P;
      p.runner = fake_.AsRunner();
      p.SysRoot = (home_.Root() / "sys").string();
      return service::New(p, c.DataDir);
    };
    newBlocker = [this](const platform::Info& p, iocs::IOCsPtr I, ui::UI* u) {
      protect::NetBlocker nb;
      nb.P = p;
      nb.P.runner = fake_.AsRunner();
      nb.I = I;
      nb.UI = u;
      nb.HostsPath = (home_.Root() / "hosts").string();
      nb.UnitDir = (home_.Root() / "units").string();
      nb.LookPath = [](const std::string&) { return std::string(); };
      nb.IsAdmin = [] { return false; };
      return nb;
    };
  }
  void TearDown() override {
    newManager = savedManager_;
    newBlocker = savedBlocker_;
    Cli::TearDown();
  }
  qv::testing::FakeRunner fake_;
  decltype(newManager) savedManager_;
  decltype(newBlocker) savedBlocker_;
  void saveReport(const std::vector<Finding>& list) const {
    auto rep = qv::report::New("0.8.0", "x", {}, list);
    ASSERT_TRUE(qv::report::Save(home_.DataDir().string(), rep, 0, "full"));
  }
};

TEST_F(ReportCmd, NothingIdentifyingIsShown) {
  const platform::Info p = platform::New();
  const std::string home = home_.Home().string();
  const std::string token = "ghp_" + std::string(36, 'Z');
  const std::string user = std::getenv("USER") ? std::getenv("USER") : "root";
  Finding f;
  f.Severity = Severity::Critical;
  f.Category = "loader";
  f.Title = "Loader on " + p.Hostname + " by " + user;
  f.Path = home + "/code/app/src/lib/x.js";
  f.Meta.Matched = "token=" + token + " ann@example.com " + home + "/.npmrc";
  std::vector<Finding> list(25, f);
  for (int i = 0; i < 25; ++i) list[i].Title += " " + std::to_string(i);
  saveReport(list);
  auto o = run({"report"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.find(home), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(token.substr(0, 12)), std::string::npos);
  EXPECT_EQ(o.out.find("ann@example.com"), std::string::npos);
  if (p.Hostname.size() > 2) {
    EXPECT_EQ(o.out.find(p.Hostname), std::string::npos);
  }
  EXPECT_EQ(o.out.find(" by " + user), std::string::npos);
  EXPECT_NE(o.out.find("Findings: 25\n"), std::string::npos);
  EXPECT_NE(o.out.find("\n20. [CRITICAL] "), std::string::npos);
  EXPECT_EQ(o.out.find("\n21. "), std::string::npos);
  EXPECT_NE(o.out.find("\n... and 5 more not shown\n"), std::string::npos);
  EXPECT_NE(o.out.find("   File: ~/.../src/lib/x.js\n"), std::string::npos) << o.out;
  EXPECT_TRUE(
      o.out.starts_with("QuorValith report\n=================\nProgram version: 0.8.0\n"
                        "System: linux/"));
  EXPECT_NE(o.out.find("Guard: not running\nScanned: last scan, "), std::string::npos);
}

TEST_F(ReportCmd, ArgumentsAndOutput) {
  auto two = run({"report", "a", "b"});
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.err, "Give one file or folder, or none to use the last scan.\n");
  auto missing = run({"report", "no/such"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "Cannot find no/such\n");

  auto none = run({"report"});
  EXPECT_NE(none.out.find("Scanned: no scan on this device yet\n\nFindings: 0\n"),
            std::string::npos);

  const fs::path dir = infectedProject("proj");
  auto o = run({"report", "--out", "r.txt", "proj"});
  EXPECT_EQ(o.code, 0) << o.err;
  const std::string text = qv::testing::ReadFile(work_.Path() / "r.txt");
  EXPECT_NE(text.find("Scanned: proj (scanned again just now)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   File: proj/.devcontainer/devcontainer.json\n"), std::string::npos)
      << text;
  EXPECT_NE(o.out.find("Report written: " + (work_.Path() / "r.txt").string()), std::string::npos);
  EXPECT_EQ(fs::status(work_.Path() / "r.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto bad = run({"report", "--out", "nowhere/r.txt"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("Could not write the report: ")) << bad.err;
}

TEST_F(ReportCmd, FeedbackBundleAndFalsePositive) {
  auto fp = run({"feedback", "--false-positive", "lib/x.js", "--note", "our build script"});
  EXPECT_EQ(fp.code, 0);
  const std::string abs = (work_.Path() / "lib/x.js").string();
  EXPECT_EQ(fp.out,
            "  + Recorded. It is included in the next feedback bundle.\n"
            "  i To also restore the file and stop flagging it:  quorvalith history --allow " +
                abs + "\n");
  const std::string journal = qv::testing::ReadFile(home_.DataDir() / "journal.jsonl");
  EXPECT_NE(journal.find("\"kind\":\"feedback\""), std::string::npos) << journal;
  EXPECT_NE(journal.find("\"path\":\"" + abs + "\""), std::string::npos);
  EXPECT_NE(journal.find("\"note\":\"our build script\""), std::string::npos);
  EXPECT_FALSE(fs::exists(work_.Path() / "lib"));

  fs::create_directories(home_.DataDir());
  std::ofstream(home_.DataDir() / "config.json")
      << R"({"webhook_url": "https://hooks.example.com/services/T000/B000/)" << std::string(24, 'x')
      << R"(", "scan_roots": [")" << home_.Home().string() << R"(/code"]})";
  auto b = run({"feedback", "--out", "b.zip", "--days", "30"});
  EXPECT_EQ(b.code, 0) << b.out << b.err;
  EXPECT_NE(b.out.find("events from the last 30 days; files: README.txt, summary.txt"),
            std::string::npos)
      << b.out;
  EXPECT_NE(b.out.find("      Redacted: home folder shown as ~"), std::string::npos);
  auto listing = platform::RunCommand(platform::Command{
      .limit = std::chrono::seconds(30), .program = "unzip", .args = {"-l", "b.zip"}});
  EXPECT_EQ(listing.code, 0) << listing.err;
  EXPECT_NE(listing.out.find("summary.txt"), std::string::npos);
  EXPECT_NE(listing.out.find("config.json"), std::string::npos);
  auto summary = platform::RunCommand(platform::Command{.limit = std::chrono::seconds(30),
                                                        .program = "unzip",
                                                        .args = {"-p", "b.zip", "summary.txt"}});
  EXPECT_NE(summary.out.find("\nguard: no heartbeat\n"), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("\npolicy: action=quarantine auto_kill=true prompt=true deep=false "
                             "realtime=true\n"),
            std::string::npos);
  auto cfg = platform::RunCommand(platform::Command{.limit = std::chrono::seconds(30),
                                                    .program = "unzip",
                                                    .args = {"-p", "b.zip", "config.json"}});
  EXPECT_EQ(cfg.out.find(home_.Home().string()), std::string::npos) << cfg.out;
  EXPECT_EQ(cfg.out.find(std::string(24, 'x')), std::string::npos) << cfg.out;

  auto raw = run({"feedback", "--out", "raw.zip", "--no-redact"});
  EXPECT_NE(raw.out.find("! Not redacted: paths, user and host names are included."),
            std::string::npos);
  auto bad = run({"feedback", "--out", "nowhere/b.zip"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.out.find("Could not write the bundle: "), std::string::npos);
}

}  // namespace
}  // namespace qv::cli::test
