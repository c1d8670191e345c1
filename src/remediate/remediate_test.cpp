#include "remediate/remediate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/path.h"
#include "base/strings.h"
#include "journal/journal.h"
#include "platform/run.h"
#include "testing/git.h"
#include "testing/temp_home.h"

namespace qv::remediate {
namespace {

namespace fs = std::filesystem;
using findings::Finding;
using findings::Severity;

const char* kToken = "ghp_FAKEtoken0123456789abcdef";

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = iocs::Load("");
    ASSERT_TRUE(r.has_value());
    ioc = *r;
    ASSERT_FALSE(ioc->PropagationScripts.empty());
    bad = ioc->PropagationScripts.front();
    remote = (home.Root() / "remote.git").string();
    work = (home.Root() / "work").string();
    fs::create_directories(work);
    qv::testing::Git(home.Root().string(), {"init", "--quiet", "--bare", remote});
    qv::testing::Git(work, {"init", "--quiet"});
    write("README.md", "hello\n");
    qv::testing::Git(work, {"add", "-A"});
    qv::testing::Git(work, {"commit", "--quiet", "-m", "start"});
    qv::testing::Git(work, {"checkout", "--quiet", "-b", "infected"});
    write(bad, "#!/bin/sh\necho rewrite\n");
    qv::testing::Git(work, {"add", "-A"});
    qv::testing::Git(work, {"commit", "--quiet", "-m", "tool"});
    qv::testing::Git(work, {"checkout", "--quiet", "main"});
    qv::testing::Git(work, {"remote", "add", "origin", remote});
    qv::testing::Git(work, {"push", "--quiet", "origin", "main", "infected"});
    checkHistory = [](scan::Repo&, const std::string&) {
      return std::pair<std::vector<Finding>, bool>{{}, false};
    };
  }
  void TearDown() override {
    checkHistory = [](scan::Repo& r, const std::string& f) { return r.CheckHistory(f); };
  }
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(JoinPath(work, rel)) << text;
  }
  std::string refs() {
    return qv::testing::Git(remote, {"for-each-ref", "--format=%(objectname) %(refname)"});
  }

  Remediator make(bool apply, State* st = nullptr) {
    Options o;
    o.Apply = apply;
    o.Version = "1.2.3";
    o.Token = kToken;
    o.AskPass = "/bin/false";
    o.Host = "api.example.test";
    o.WorkDir = (home.Root() / "work-tmp").string();
    o.State = st;
    o.Log = [this](const std::string& s) { log += s + "\n"; };
    o.OnBranch = [this](const std::string&, Branch b) { seen.push_back(b.Name); };
    Remediator r = New(platform::Info{}, ioc, home.DataDir().string(), o);
    r.P.OS = "linux";
    r.Journal = &jr;
    jr.Dir = home.DataDir().string();
    return r;
  }

  testing::TempHome home;
  iocs::IOCsPtr ioc;
  std::string bad, remote, work, log;
  std::vector<std::string> seen;
  journal::Journal jr;
};

TEST_F(RepairTest, ApplyPushesFixCommitOnInfectedBranchOnly) {
  const std::string before = refs();
  Remediator r = make(true);
  Result res = r.Run(Context{}, "owner/name", remote, "main");
  ASSERT_TRUE(res.Error.empty()) << res.Error;
  ASSERT_TRUE(res.Branches);
  ASSERT_EQ(res.Branches->size(), 2u);
  EXPECT_EQ((*res.Branches)[0].Name, "main");  // the default branch first
  EXPECT_EQ((*res.Branches)[0].Status, "clean");
  const Branch& b = (*res.Branches)[1];
  EXPECT_EQ(b.Status, "pushed") << b.Error;
  ASSERT_EQ(b.Fixed.size(), 1u);
  EXPECT_EQ(b.Fixed[0], bad + ": deleted");
  EXPECT_EQ(b.Findings.at(0).Path, bad);
  EXPECT_FALSE(b.Commit.empty());
  EXPECT_EQ(b.SHA, TrimAsciiSpace(qv::testing::Git(remote, {"rev-parse", "refs/heads/infected"})));
  // The fix is an ordinary commit on top of the branch, authored as the program.
  std::string logText =
      qv::testing::Git(remote, {"log", "-1", "--format=%an <%ae>%n%B", "infected"});
  EXPECT_NE(logText.find(std::string("QuorValith <") + fallbackEmail + ">"), std::string::npos);
  EXPECT_NE(logText.find("QuorValith 1.2.3 cleaned branch infected:"), std::string::npos);
  EXPECT_EQ(qv::testing::Git(remote, {"ls-tree", "--name-only", "infected"}), "README.md\n");
  EXPECT_EQ(qv::testing::Git(remote, {"rev-list", "--count", "infected"}), "3\n");
  // main was not touched; the temporary clone is gone.
  EXPECT_NE(refs(), before);
  EXPECT_EQ(qv::testing::Git(remote, {"rev-parse", "main"}),
            qv::testing::Git(work, {"rev-parse", "main"}));
  EXPECT_TRUE(fs::is_empty(home.Root() / "work-tmp"));
  EXPECT_EQ(seen, (std::vector<std::string>{"main", "infected"}));
}

TEST_F(RepairTest, DryRunLeavesEveryRefUnchanged) {
  const std::string before = refs();
  // The real history pass on the bare clone.
  checkHistory = [](scan::Repo& r, const std::string& f) { return r.CheckHistory(f); };
  Remediator r = make(false);
  Result res = r.Run(Context{}, "owner/name", remote, "main");
  ASSERT_TRUE(res.Branches);
  ASSERT_EQ(res.Branches->size(), 2u);
  EXPECT_EQ((*res.Branches)[1].Status, "infected");
  EXPECT_EQ((*res.Branches)[1].Fixed, std::vector<std::string>{bad + ": deleted"});
  EXPECT_EQ(refs(), before);
  auto counts = res.Counts();
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 1);
  for (const auto& f : res.History) EXPECT_NE(f.Category, "history_incomplete") << f.Details;
  // The protector's history lines of a dry run say so.
  EXPECT_NE(
      testing::ReadFile(home.DataDir() / "quarantine" / "index.jsonl").find("\"dry_run\":true"),
      std::string::npos);
}

TEST_F(RepairTest, InterruptedRunResumesWhereItStopped) {
  State st = LoadState(home.DataDir().string());
  {
    Remediator r = make(false, &st);
    Context ctx;
    // Cancelled after the first branch: the second is left for the next run.
    r.Opts.OnBranch = [&](const std::string&, Branch) { ctx.Cancel(); };
    Result res = r.Run(ctx, "owner/name", remote, "main");
    ASSERT_TRUE(res.Branches);
    EXPECT_EQ((*res.Branches)[0].Status, "clean");
    EXPECT_EQ((*res.Branches)[1].Status, "error");
    EXPECT_EQ((*res.Branches)[1].Error, "context canceled");
  }
  State again = LoadState(home.DataDir().string());
  ASSERT_EQ(again.Progress().size(), 1u);
  EXPECT_EQ(again.Progress()[0].Clean, 1);
  // The second run takes main from the state and checks only the other branch.
  Remediator r = make(true, &again);
  Result res = r.Run(Context{}, "owner/name", remote, "main");
  ASSERT_TRUE(res.Branches);
  EXPECT_TRUE((*res.Branches)[0].Resumed);
  EXPECT_FALSE((*res.Branches)[0].CheckedAt.empty());
  EXPECT_EQ((*res.Branches)[1].Status, "pushed");
  EXPECT_FALSE((*res.Branches)[1].Resumed);
  // A third run finds nothing moved: every branch resumed, no clone.
  log.clear();
  Remediator r3 = make(true, &again);
  Result res3 = r3.Run(Context{}, "owner/name", remote, "main");
  ASSERT_TRUE(res3.Branches);
  for (const auto& b : *res3.Branches) EXPECT_TRUE(b.Resumed) << b.Name;
  EXPECT_EQ(log.find("cloning"), std::string::npos) << log;
  // A new program version forgets what was recorded.
  Remediator r4 = make(false, &again);
  r4.Opts.Version = "1.2.4";
  Result res4 = r4.Run(Context{}, "owner/name", remote, "main");
  for (const auto& b : *res4.Branches) EXPECT_FALSE(b.Resumed) << b.Name;
}

TEST_F(RepairTest, TokenNeverShows) {
  // A failing push whose remote refuses: its error output and every other text is masked.
  Remediator r = make(true);
  const std::string url = remote + "/" + kToken;  // a path that does not exist
  Result res = r.Run(Context{}, "owner/name", url, "main");
  EXPECT_NE(res.Error.find("clone failed: "), std::string::npos);
  EXPECT_EQ(res.Error.find(kToken), std::string::npos) << res.Error;
  EXPECT_NE(res.Error.find("***"), std::string::npos) << res.Error;

  State st = LoadState(home.DataDir().string());
  Remediator ok = make(true, &st);
  Result good = ok.Run(Context{}, "owner/name", remote, "main");
  std::string everything = DumpJson(ToJson(res)) + DumpJson(ToJson(good)) + log +
                           testing::ReadFile(home.DataDir() / "journal.jsonl") +
                           testing::ReadFile(home.DataDir() / "github-clean-state.json") +
                           testing::ReadFile(home.DataDir() / "quarantine" / "index.jsonl");
  EXPECT_EQ(everything.find(kToken), std::string::npos);
  EXPECT_NE(everything.find("github-clean"), std::string::npos);
}

TEST_F(RepairTest, PushRaceKeepsCommitAndCloneForTheNextRun) {
  State st = LoadState(home.DataDir().string());
  Remediator r = make(true, &st);
  // Someone pushes to the branch while it is being checked: our push is refused.
  r.Opts.Log = [this](const std::string& s) {
    log += s + "\n";
    if (s != "owner/name @ infected") return;
    qv::testing::Git(work, {"checkout", "--quiet", "infected"});
    write("other.txt", "x\n");
    qv::testing::Git(work, {"add", "-A"});
    qv::testing::Git(work, {"commit", "--quiet", "-m", "other"});
    qv::testing::Git(work, {"push", "--quiet", "origin", "infected"});
    qv::testing::Git(work, {"checkout", "--quiet", "main"});
  };
  Result res = r.Run(Context{}, "owner/name", remote, "main");
  ASSERT_TRUE(res.Branches);
  const Branch& b = (*res.Branches)[1];
  EXPECT_EQ(b.Status, "push-failed");
  EXPECT_FALSE(b.Commit.empty());
  EXPECT_NE(b.Error.find("git push: "), std::string::npos) << b.Error;
  const std::string kept = st.clonePath("api.example.test/owner/name");
  EXPECT_TRUE(fs::exists(kept + "/repo.git/HEAD"));
  EXPECT_FALSE(fs::exists(kept + "/wt"));
  // The next run refreshes the kept copy instead of cloning and fixes the new tip.
  log.clear();
  Remediator again = make(true, &st);
  Result res2 = again.Run(Context{}, "owner/name", remote, "main");
  EXPECT_NE(log.find("updating the kept copy of owner/name"), std::string::npos) << log;
  EXPECT_EQ(log.find("cloning"), std::string::npos) << log;
  EXPECT_EQ((*res2.Branches)[1].Status, "pushed");
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(RepairTest, CancellationStopsTheGitCallUnderWay) {
  // An ssh "transport" that never answers; it marks when it has started.
  const fs::path started = home.Root() / "started";
  const fs::path slow = home.Root() / "slow-ssh";
  std::ofstream(slow) << "#!/bin/sh\n: > '" << started.string() << "'\nexec sleep 60\n";
  fs::permissions(slow, fs::perms::owner_all);
  Remediator r = make(true);
  r.Opts.SSHCommand = slow.string();
  Context ctx;
  std::atomic<bool> over{false};
  std::thread canceller([&] {
    while (!fs::exists(started) && !over)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  Result res = r.Run(ctx, "owner/name", "ssh://git.example.test/owner/name.git", "main");
  over = true;
  canceller.join();
  EXPECT_EQ(res.Error, "clone failed: git clone: timed out after 20m0s");
  EXPECT_FALSE(res.Branches);
  EXPECT_NE(DumpJson(ToJson(res)).find("\"branches\":null"), std::string::npos);
}

TEST(GitRun, TokenReachesGitOnlyThroughTheEnvironment) {
  Options o;
  o.Token = kToken;
  o.AskPass = "/usr/local/bin/quorvalith";
  Remediator r = New(platform::Info{}, nullptr, "", o);
  platform::Command got;
  r.P.runner = [&](const platform::Command& c) {
    got = c;
    return platform::RunResult{128, "", std::string("fatal: bad ") + kToken + "\n"};
  };
  GitOut g = r.git(Context{}, "/x", std::chrono::seconds(30), {"ls-remote", "--heads", "--", "u"});
  ASSERT_TRUE(g.err);
  EXPECT_EQ(*g.err, "git ls-remote: fatal: bad ***");
  for (const auto& a : got.args) EXPECT_EQ(a.find(kToken), std::string::npos) << a;
  auto has = [&](const std::string& e) {
    return std::find(got.env.begin(), got.env.end(), e) != got.env.end();
  };
  EXPECT_TRUE(has(std::string("QUORVALITH_GIT_TOKEN=") + kToken));
  EXPECT_TRUE(has("GIT_ASKPASS=/usr/local/bin/quorvalith"));
  EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
  // Nothing set through the environment is dropped again on the way to git.
  for (size_t i = 0; i + 1 < got.args.size(); ++i) {
    if (got.args[i] != "-u") continue;
    for (const auto& e : got.env) EXPECT_NE(e.substr(0, e.find('=')), got.args[i + 1]);
  }
  for (const char* want : {"core.hooksPath=/dev/null", "core.fsmonitor=false",
                           "protocol.ext.allow=never", "credential.helper="}) {
    EXPECT_NE(std::find(got.args.begin(), got.args.end(), want), got.args.end()) << want;
  }
}

TEST(Pure, ParseTips) {
  auto t = parseTips(
      " a1\trefs/heads/main\nb2\trefs/heads/x/y\nc3\trefs/tags/v1\nnosep\n"
      "d4\trefs/heads/\ne5\trefs/heads/main\n",
      '\t');
  EXPECT_EQ(t, (std::map<std::string, std::string>{{"main", "e5"}, {"x/y", "b2"}}));
}

TEST(Pure, SelectBranches) {
  std::map<std::string, std::string> tips{
      {"feature/a", "1"}, {"feature/a/b", "2"}, {"main", "3"}, {"b", "4"}, {"[x", "5"}};
  struct Case {
    std::vector<std::string> pats;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"main", "[x", "b", "feature/a", "feature/a/b"}},
      {{"feature/*"}, {"feature/a"}},
      {{"[x"}, {"[x"}},
      {{"m?in", "[^m]"}, {"main", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(selectBranches(tips, c.pats, "main"), c.want);
}

TEST(Pure, ShortAction) {
  struct Case {
    const char* action;
    const char* want;
  } cases[] = {
      {"quarantined to /q/x", "deleted"},
      {"would have: whole file quarantined (x)", "deleted"},
      {"removed 2 line(s)", "entries removed"},
      {"removed payload at 10", "payload stripped"},
      {"", "no action"},
      {"deleted (original kept)", "deleted"},
      {" (original", " (original"},
  };
  for (const auto& c : cases) {
    Finding f;
    f.Action = c.action;
    EXPECT_EQ(shortAction(f), c.want) << c.action;
  }
}

TEST(Pure, TextsAndLimits) {
  EXPECT_EQ(limitText(std::chrono::seconds(120)), "2m0s");
  EXPECT_EQ(limitText(std::chrono::seconds(1200)), "20m0s");
  EXPECT_EQ(limitText(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(lastLines("\n a\nb\nc\nd \n", 3), "b | c | d");
  EXPECT_EQ(parseAuthor(" Ann <ann@x.org> "),
            (std::pair<std::string, std::string>{"Ann", "ann@x.org"}));
  EXPECT_EQ(parseAuthor("Ann"), (std::pair<std::string, std::string>{"Ann", fallbackEmail}));
  EXPECT_EQ(parseAuthor("<a@b>").second, fallbackEmail);
  EXPECT_EQ(urlHost("https://x-access-token@GitHub.com:443/o/r.git"), "github.com");
  EXPECT_EQ(urlHost("git@github.com:o/r.git"), "github.com");
  EXPECT_EQ(urlHost("/tmp/remote.git"), "");
  EXPECT_EQ(rel("/w/t/a/b.js", "/w/t"), "a/b.js");
  EXPECT_EQ(rel("/elsewhere/b.js", "/w/t"), "/elsewhere/b.js");
  Finding f;
  f.Path = "/w/t/x";
  f.Details = "see /w/t/x and /w/t/y";
  EXPECT_EQ(relFinding(f, "/w/t").Details, "see x and y");
}

TEST(Pure, Fixable) {
  Finding f;
  f.Severity = Severity::Critical;
  f.Path = "/p";
  EXPECT_FALSE(fixable(f));
  f.Category = "persistence_cron";
  EXPECT_TRUE(fixable(f));
  f.Category = "x";
  f.Meta.Cleanable = true;
  EXPECT_TRUE(fixable(f));
  f.Severity = Severity::High;
  EXPECT_FALSE(fixable(f));
}

}  // namespace
}  // namespace qv::remediate
