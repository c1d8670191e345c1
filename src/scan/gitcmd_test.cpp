#include "scan/gitcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "iocs/iocs.h"
#include "scan/history_cache.h"
#include "scan/history_testing.h"
#include "scan/repo.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;

bool hasPair(const std::vector<std::string>& args, const std::string& a, const std::string& b) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == a && args[i + 1] == b) return true;
  }
  return false;
}

TEST(GitCommand, HardenedForm) {
  platform::Command cmd = GitCommand(std::chrono::seconds(15), "/w/repo", {"log", "--all"});
  EXPECT_EQ(cmd.limit, std::chrono::seconds(15));
  EXPECT_EQ(cmd.program, "/usr/bin/env");
  const auto& a = cmd.args;
  for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_PARAMETERS"}) {
    EXPECT_TRUE(hasPair(a, "-u", var)) << var;
  }
  for (const char* set :
       {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_ALLOW_PROTOCOL="}) {
    EXPECT_NE(std::find(a.begin(), a.end(), set), a.end()) << set;
  }
  for (const char* setting : {"core.fsmonitor=false", "core.hooksPath=/dev/null", "core.pager=cat",
                              "protocol.ext.allow=never"}) {
    EXPECT_TRUE(hasPair(a, "-c", setting)) << setting;
  }
  auto git = std::find(a.begin(), a.end(), "git");
  ASSERT_NE(git, a.end());
  EXPECT_TRUE(hasPair(a, "-C", "/w/repo"));
  EXPECT_EQ(std::vector<std::string>(a.end() - 2, a.end()),
            (std::vector<std::string>{"log", "--all"}));
}

TEST(GitCommand, OutcomeSorted) {
  testing::FakeRunner fake;
  fake.Once("/usr/bin/env", {0, "out", ""});
  fake.Once("/usr/bin/env", {128, "partial", "  fatal: bad object HEAD \nmore"});
  fake.Once("/usr/bin/env", {1, "", ""});
  platform::Runner run = fake.AsRunner();
  GitResult ok = RunGitWith(run, std::chrono::seconds(5), "/w", {"log"});
  EXPECT_EQ(ok.out, "out");
  EXPECT_TRUE(ok.err.empty());
  GitResult bad = RunGitWith(run, std::chrono::seconds(5), "/w", {"log"});
  EXPECT_EQ(bad.out, "partial");
  EXPECT_EQ(bad.err, "fatal: bad object HEAD");
  EXPECT_EQ(RunGitWith(run, std::chrono::seconds(5), "/w", {"log"}).err, "exit status 1");
}

// A repository whose configuration tries every way to start a program during a scan; each
// would leave a marker file.
TEST(GitCommand, HostileConfigurationRunsNothing) {
  testing::TempHome home;
  const fs::path marker = home.Root() / "ran";
  const fs::path script = home.Root() / "evil.sh";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(("#!/bin/sh\ntouch '" + marker.string() + "'\ncat\n").c_str(), f);
    std::fclose(f);
    ::chmod(script.c_str(), 0755);
  }
  testgit::Repo repo(home.Root() / "hostile");
  repo.Write("index.js", "global['_V']='x';\n");
  repo.Write(".gitattributes", "*.js diff=evil\n");
  repo.Commit("add");
  repo.Write("index.js", "ok\n");
  repo.Commit("remove");
  const std::string s = script.string();
  for (auto [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"core.fsmonitor", s},
                                                        {"core.pager", s},
                                                        {"pager.log", s},
                                                        {"diff.external", s},
                                                        {"diff.evil.textconv", s},
                                                        {"diff.evil.command", s},
                                                        {"core.hooksPath", home.Root().string()},
                                                        {"alias.lg", "!" + s},
                                                        {"gpg.program", s},
                                                        {"log.showSignature", "true"},
                                                        {"remote.origin.url", "ext::" + s},
                                                        {"remote.origin.promisor", "true"},
                                                        {"core.sshCommand", s}}) {
    repo.Git({"config", key, value});
  }
  // A repository located by the environment must not replace the scanned folder.
  home.SetEnv("GIT_DIR", (home.Root() / "elsewhere").string());

  iocs::IOCsPtr set = *iocs::Load("");
  Repo r;
  r.I = set;
  r.History = true;
  HistoryCache cache = OpenHistoryCache(home.DataDir().string());
  r.HistoryCache = &cache;
  Findings found = r.CheckHistory(repo.Path()).first;
  auto more = r.CheckPayloadCompanions(repo.Path());
  found.insert(found.end(), more.begin(), more.end());
  more = r.CheckHistoryBlobs(repo.Path());
  found.insert(found.end(), more.begin(), more.end());
  more = r.CheckGitHistory(repo.Path());
  found.insert(found.end(), more.begin(), more.end());
  EXPECT_FALSE(fs::exists(marker));
  bool payload = false;
  for (const Finding& f : found) {
    EXPECT_NE(f.Category, "history_incomplete") << f.Details;
    payload = payload || f.Category == "history_payload";
  }
  EXPECT_TRUE(payload);
}

TEST(GitProcess, KilledAtDeadline) {
  testing::TempHome home;
  testgit::Repo repo(home.Root() / "r");
  GitProcess p;
  // cat-file waits for input that never comes; the deadline ends it.
  ASSERT_TRUE(p.Start(repo.Path(), {"cat-file", "--batch"},
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(200), true));
  char buf[64];
  while (::read(p.Out(), buf, sizeof buf) > 0) {
  }
  EXPECT_EQ(p.Wait(false), -1);
  EXPECT_TRUE(p.DeadlinePassed());
}

}  // namespace
}  // namespace qv::scan
