/*
 * Checks the totals, filters and history lookups on hand-made values, then runs whole sessions
 * against real git repositories in a temporary folder. The run tests share a fixture that offers
 * three repositories: one clean, one with a marked file on dev, and one whose address leads
 * nowhere. Events are collected through the callback, so their order can be compared with the
 * results that Run returns. Listing is tested against a small HTTP server on this computer, and
 * failing connections against a closed port.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "base/strings.h"
#include "ghclean/ghclean.h"
#include "platform/run.h"
#include "testing/git.h"
#include "testing/loopback.h"
#include "testing/temp_home.h"

namespace qv::ghclean {
namespace {

namespace fs = std::filesystem;
using remediate::Branch;
using remediate::Result;

Branch br(std::string name, std::string status, bool resumed = false, std::string err = "") {
  Branch b;
  b.Name = std::move(name);
  b.Status = std::move(status);
  b.Resumed = resumed;
  b.Error = std::move(err);
  return b;
}

Result res(std::string repo, std::vector<Branch> branches, std::string err = "") {
  Result r;
  r.Repo = std::move(repo);
  r.Branches = std::move(branches);
  r.Error = std::move(err);
  return r;
}

// Each row gives the results of a run, whether it was applied, and the whole Summary expected from
// them, so a number that should have stayed zero is caught as well.
TEST(Summarize, CountsListsAndExitCode) {
  struct Case {
    std::string name;
    std::vector<Result> results;
    bool apply;
    Summary want;
    int pushedNow, exit;
  };
  Summary none;
  Summary cleanOnly;
  cleanOnly.Repos = 1;
  cleanOnly.Clean = 2;
  Summary dry;
  dry.Repos = 1;
  dry.Clean = 1;
  dry.Infected = 1;
  // The same branches as in the dry run, yet the exit code expected is 0, because infected
  // branches fail a run only when nothing was to be changed.
  Summary applied = dry;
  applied.Apply = true;
  // Pushed is fix and new, and fix was resumed, so PushedEarlier is 1 and PushedNow 2 - 1 = 1.
  // Earlier counts fix and ok. Failed is main in b/x and dev in a/y. The clean branch of c/z is
  // left out because its repository has an error, and the unknown status "weird" counts nowhere.
  Summary mixed;
  mixed.Apply = true;
  mixed.Repos = 3;
  mixed.Pushed = 2;
  mixed.Earlier = 2;
  mixed.PushedEarlier = 1;
  mixed.Clean = 1;
  mixed.Manual = 1;
  mixed.Failed = 2;
  mixed.Errors = 1;
  // Sorted by text, so a/y comes first although the results start with b/x.
  mixed.FailedList = {"a/y @ dev: refused", "b/x @ main: boom", "c/z: clone failed: no"};
  mixed.ManualList = {"b/x @ review"};
  Case cases[] = {
      {"empty", {}, false, none, 0, 0},
      {"clean", {res("o/r", {br("main", "clean"), br("dev", "clean")})}, false, cleanOnly, 0, 0},
      {"dry run finds one",
       {res("o/r", {br("main", "clean"), br("dev", "infected")})},
       false,
       dry,
       0,
       1},
      {"same totals applied",
       {res("o/r", {br("main", "clean"), br("dev", "infected")})},
       true,
       applied,
       0,
       0},
      {"mixed",
       {res("b/x", {br("main", "error", false, "boom"), br("fix", "pushed", true),
                    br("review", "manual"), br("ok", "clean", true), br("odd", "weird")}),
        res("a/y", {br("dev", "push-failed", false, "refused"), br("new", "pushed")}),
        res("c/z", {br("ignored", "clean")}, "clone failed: no")},
       true,
       mixed,
       1,
       1},
  };
  for (const auto& c : cases) {
    const Summary s = Summarize(c.results, c.apply);
    EXPECT_EQ(s, c.want) << c.name;
    EXPECT_EQ(s.PushedNow(), c.pushedNow) << c.name;
    EXPECT_EQ(s.ExitCode(), c.exit) << c.name;
  }
}

// Results and repositories are matched by position, not by name. o/b brings two infected branches
// and o/c one, which makes 3; the branch in state "error" adds nothing.
TEST(Infected, PicksTheRepositoriesWithInfectedBranches) {
  std::vector<github::Repo> repos(3);
  repos[0].FullName = "o/a";
  repos[1].FullName = "o/b";
  repos[2].FullName = "o/c";
  std::vector<Result> results = {
      res("o/a", {br("main", "clean")}),
      res("o/b", {br("x", "infected"), br("y", "infected")}),
      res("o/c", {br("main", "infected"), br("e", "error")}),
  };
  auto [picked, n] = Infected(repos, results);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].FullName, "o/b");
  EXPECT_EQ(picked[1].FullName, "o/c");
  EXPECT_EQ(n, 3);
  // A result with no repository at its position is ignored.
  results.push_back(res("o/d", {br("main", "infected")}));
  EXPECT_EQ(Infected(repos, results).second, 3);
}

TEST(APIHost, HostAndPortOrThePublicAPI) {
  struct Case {
    std::string api, want;
  } cases[] = {{"", "api.github.com"},
               {"not an address", "api.github.com"},
               {"https://", "api.github.com"},
               {"https://ghe.example/api/v3", "ghe.example"},
               {"http://127.0.0.1:8080/api", "127.0.0.1:8080"},
               {"https://GHE.Example:8443", "ghe.example:8443"}};
  for (const auto& c : cases) EXPECT_EQ(APIHost(c.api), c.want) << c.api;
}

TEST(ProgressTotals, SumsEveryRow) {
  std::vector<remediate::Progress> rows = {{"h/a/b", 2, 1, 0, "", "", ""},
                                           {"h/c/d", 0, 0, 3, "", "", ""}};
  // Clean, pushed and manual are added over the rows: 2 + 1 + 0 and 0 + 0 + 3 make 6 branches in 2
  // repositories.
  EXPECT_EQ(ProgressTotals(rows), (std::pair<int, int>{6, 2}));
  EXPECT_EQ(ProgressTotals({}), (std::pair<int, int>{0, 0}));
}

// Two branches of one repository are recorded under a host with a port, and a third under the
// public API. The lookup must join the first two into one entry, leave the third out, and return
// the name without the host and in lower case.
TEST(RepoHistory, OnlyThisHostsRecordsByLowerCaseName) {
  qv::testing::TempHome home;
  remediate::State st = remediate::LoadState(home.DataDir().string());
  Branch clean = br("main", "clean");
  clean.SHA = "abc";
  Branch pushed = br("dev", "pushed");
  pushed.SHA = "def";
  st.record("ghe.example:8443/Owner/Repo", "iv", "1", clean);
  st.record("ghe.example:8443/Owner/Repo", "iv", "1", pushed);
  st.record("api.github.com/Other/One", "iv", "1", clean);
  auto h = RepoHistory(st, "https://ghe.example:8443/api/v3");
  ASSERT_EQ(h.size(), 1u);
  ASSERT_TRUE(h.count("owner/repo"));
  EXPECT_EQ(h["owner/repo"].Clean, 1);
  EXPECT_EQ(h["owner/repo"].Pushed, 1);
  EXPECT_FALSE(h["owner/repo"].Last.empty());

  Session s;
  s.API = "https://ghe.example:8443/api/v3";
  s.State = &st;
  github::Repo r;
  r.FullName = "Owner/Repo";
  // The name is given in the case it was recorded in, since Forget builds its key from FullName
  // unchanged.
  s.Forget({r});
  EXPECT_TRUE(RepoHistory(st, s.API).empty());
  // An empty address means the public API, whose record must survive forgetting a repository of
  // another host.
  EXPECT_EQ(RepoHistory(st, "").size(), 1u);
  Session noStore;
  noStore.Forget({r});  // nothing to do, nothing fails
}

TEST(ListRepos, FiltersForksArchivedAndOwners) {
  qv::testing::LoopbackServer srv;
  auto one = [](std::string full, bool fork, bool archived) {
    const std::string owner = full.substr(0, full.find('/'));
    // Doubled braces are fmt's way to write one brace, and its true and false for a bool are valid
    // JSON as they stand.
    return fmt::format(
        R"({{"full_name":"{}","name":"x","owner":{{"login":"{}"}},"fork":{},"archived":{},)"
        R"("permissions":{{"push":true}}}})",
        full, owner, fork, archived);
  };
  srv.Server().Get("/user/repos", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("[" + one("my-org/a", false, false) + "," + one("my-org/fork", true, false) +
                        "," + one("my-org/old", false, true) + "," + one("else/b", false, false) +
                        "]",
                    "application/json");
  });
  srv.Start();
  const github::Client c = github::New("t", srv.URL());
  Context ctx;
  // The server lists four repositories, so hidden is always four less those wanted. Owners match
  // in any case: "My-Org" finds my-org, "ELSE" finds else, and "nobody" simply matches none.
  struct Case {
    std::vector<std::string> owners;
    bool forks, archived;
    std::vector<std::string> want;
    int hidden;
  } cases[] = {
      {{}, false, false, {"my-org/a", "else/b"}, 2},
      {{"My-Org"}, false, false, {"my-org/a"}, 3},
      {{"My-Org"}, true, true, {"my-org/a", "my-org/fork", "my-org/old"}, 1},
      {{"nobody", "ELSE"}, false, true, {"else/b"}, 3},
  };
  for (const auto& cs : cases) {
    auto r = ListRepos(ctx, c, cs.owners, cs.forks, cs.archived);
    ASSERT_TRUE(r) << r.error().Text();
    std::vector<std::string> names;
    for (const auto& x : r->Repos) names.push_back(x.FullName);
    EXPECT_EQ(names, cs.want);
    EXPECT_EQ(r->Hidden, cs.hidden);
  }
  const github::Client down =
      github::New("t", "http://127.0.0.1:" + std::to_string(qv::testing::ClosedPort()));
  auto failed = ListRepos(ctx, down, {}, false, false);
  // A listing that cannot be fetched must come back as an error; an empty list would look like an
  // account without repositories.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(helpers::ErrConnect)) << failed.error().Text();
}

// Bare repositories on this computer stand in for GitHub's: one clean, one with a harmless
// sample of a worm's propagation script on a branch.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.Root() / "tmp");
    // Temporary folders made during a run land below the test's own root.
    home_.SetEnv("TMPDIR", (home_.Root() / "tmp").string());
    auto r = iocs::Load("");
    ASSERT_TRUE(r.has_value());
    ioc_ = *r;
    // The fixture takes the first name of this list for its sample, and front() on an empty list
    // is undefined, so the set-up stops here.
    ASSERT_FALSE(ioc_->PropagationScripts.empty());
    repos_.push_back(bare("o/clean", false));
    repos_.push_back(bare("o/infected", true));
    github::Repo gone;
    gone.FullName = "o/gone";
    // Nothing exists at this path, so the clone fails and the run has a repository-level error to
    // carry.
    gone.CloneURL = (home_.Root() / "missing.git").string();
    gone.DefaultBranch = "main";
    repos_.push_back(gone);
    s_.API = "http://127.0.0.1:1";
    s_.Version = "9.9.9";
    s_.P = platform::New();
    s_.I = ioc_;
    s_.DataDir = home_.DataDir().string();
  }

  // Commits in a work folder and pushes to a bare repository whose path then serves as the clone
  // address. The push names main, so the first branch has to be called that.
  github::Repo bare(const std::string& full, bool infected) {
    const std::string name = full.substr(full.find('/') + 1);
    const std::string remote = (home_.Root() / (name + ".git")).string();
    const std::string work = (home_.Root() / ("work-" + name)).string();
    fs::create_directories(work);
    qv::testing::Git(home_.Root().string(), {"init", "--quiet", "--bare", remote});
    qv::testing::Git(work, {"init", "--quiet"});
    std::ofstream(JoinPath(work, "README.md")) << "hello\n";
    qv::testing::Git(work, {"add", "-A"});
    qv::testing::Git(work, {"commit", "--quiet", "-m", "start"});
    std::vector<std::string> push = {"push", "--quiet", "origin", "main"};
    if (infected) {
      qv::testing::Git(work, {"checkout", "--quiet", "-b", "dev"});
      // The name comes from the loaded list, so the sample follows the list when it changes. The
      // file goes on dev alone, which leaves main clean and gives one infected branch.
      std::ofstream(JoinPath(work, ioc_->PropagationScripts.front())) << "#!/bin/sh\necho x\n";
      qv::testing::Git(work, {"add", "-A"});
      qv::testing::Git(work, {"commit", "--quiet", "-m", "tool"});
      qv::testing::Git(work, {"checkout", "--quiet", "main"});
      push.push_back("dev");
    }
    qv::testing::Git(work, {"remote", "add", "origin", remote});
    qv::testing::Git(work, push);
    github::Repo r;
    r.FullName = full;
    r.Owner = "o";
    r.Name = name;
    r.CloneURL = remote;
    r.DefaultBranch = "main";
    r.Push = true;
    return r;
  }

  // Log events are passed over, so the order can be checked without fixing how many messages a run
  // writes.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (std::holds_alternative<RepoStarted>(e)) out.push_back("started");
      if (std::holds_alternative<RepoDone>(e)) out.push_back("done");
      if (std::holds_alternative<BranchDone>(e)) out.push_back("branch");
    }
    return out;
  }

  qv::testing::TempHome home_;
  iocs::IOCsPtr ioc_;
  std::vector<github::Repo> repos_;
  Session s_;
  std::vector<Event> events_;
  Context ctx_;
};

TEST_F(RunTest, EventsComeInOrderAndFailuresStayInTheResults) {
  remediate::State st = remediate::LoadState(home_.DataDir().string());
  // The session keeps only the address, so st has to live through both runs. The second run finds
  // the progress of the first in it.
  s_.State = &st;
  auto results = s_.Run(ctx_, repos_, false, [&](const Event& e) { events_.push_back(e); });
  ASSERT_EQ(results.size(), 3u);
  // The last pair has no branch between started and done: a clone that fails still sends both, and
  // the run goes on to its end.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"started", "branch", "done", "started", "branch",
                                               "branch", "done", "started", "done"}));
  const auto& first = std::get<RepoStarted>(events_[0]);
  EXPECT_EQ(first.Index, 0);
  EXPECT_EQ(first.Total, 3);
  EXPECT_EQ(first.Repo.FullName, "o/clean");
  std::vector<std::string> branchRepos;
  for (const auto& e : events_)
    if (auto* b = std::get_if<BranchDone>(&e))
      branchRepos.push_back(b->Repo + " " + b->Branch.Name);
  // main is the default branch and comes before dev, although dev would sort first.
  EXPECT_EQ(branchRepos,
            (std::vector<std::string>{"o/clean main", "o/infected main", "o/infected dev"}));
  EXPECT_TRUE(std::any_of(events_.begin(), events_.end(), [](const Event& e) {
    auto* l = std::get_if<Log>(&e);
    return l && l->Msg == "cloning o/infected";
  }));
  EXPECT_EQ(results[1].Counts()[1], 1);
  EXPECT_TRUE(results[2].Error.starts_with("clone failed: ")) << results[2].Error;
  const Summary sum = Summarize(results, false);
  // The missing repository is the one error and the one line in FailedList. The infected branch
  // shows in Infected alone, and either of the two makes the exit code 1.
  EXPECT_EQ(sum.Errors, 1);
  EXPECT_EQ(sum.Infected, 1);
  EXPECT_EQ(sum.FailedList.size(), 1u);
  EXPECT_EQ(sum.ExitCode(), 1);
  // Progress is recorded under the API's host and port.
  auto h = RepoHistory(st, s_.API);
  EXPECT_EQ(h.count("o/clean"), 1u);
  // Only main counts as clean in the record; the infected dev does not.
  EXPECT_EQ(h["o/infected"].Clean, 1);
  EXPECT_EQ(st.Progress().front().Repo, "127.0.0.1:1/o/clean");

  // Nothing changed: the second run takes every finished branch over.
  events_.clear();
  auto again = s_.Run(ctx_, {repos_[0]}, false, [&](const Event& e) { events_.push_back(e); });
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(again[0].Branches);
  EXPECT_TRUE(again[0].Branches->at(0).Resumed);
  EXPECT_EQ(Summarize(again, false).Earlier, 1);
}

TEST_F(RunTest, CancellingStopsAfterTheRepositoryUnderWay) {
  std::vector<github::Repo> five = {repos_[0], repos_[1], repos_[0], repos_[1], repos_[0]};
  // Cancels from inside the callback as the second repository is announced, before work on it
  // begins. Run looks at the context after RepoDone, so that repository still yields a result and
  // its closing event, and the other three are not started.
  auto results = s_.Run(ctx_, five, false, [&](const Event& e) {
    events_.push_back(e);
    if (auto* st = std::get_if<RepoStarted>(&e); st && st->Index == 1) ctx_.Cancel();
  });
  ASSERT_EQ(results.size(), 2u);
  int started = 0, done = 0;
  for (const auto& e : events_) {
    started += std::holds_alternative<RepoStarted>(e);
    done += std::holds_alternative<RepoDone>(e);
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(done, 2);
  // The repository hit by the cancel is the infected one, and a run cut short there must not end
  // like a clean one.
  EXPECT_NE(Summarize(results, false).ExitCode(), 0);
}

TEST_F(RunTest, EmptyListSendsNothing) {
  auto results = s_.Run(ctx_, {}, true, [&](const Event& e) { events_.push_back(e); });
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(Summarize(results, true).ExitCode(), 0);
  // An absent receiver is allowed.
  EXPECT_EQ(s_.Run(ctx_, {repos_[0]}, false, nullptr).size(), 1u);
}

}  // namespace
}  // namespace qv::ghclean
