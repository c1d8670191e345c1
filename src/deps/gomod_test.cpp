/*
 * Checks how Go modules end up public, private or unknown, from single helpers up to whole go.mod
 * and go.sum files. The GoTest fixture swaps the process-wide Go settings for ones answered by a
 * fake tool and replaces the process environment, so results do not hang on the machine's own
 * settings. The scopes have to be in place before a policy is asked for, because goSettings keeps
 * the first one it builds. Two tests go further: one runs a shell script through the real runner,
 * the other the real Go tool where there is one.
 */
#include "deps/gomod.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "deps/lockfile_test_util.h"
#include "deps/readers.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::deps {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Describe;

// Five answers, one per line, in the order the query names the settings: the proxy, three empty
// private lists and the checksum database.
constexpr const char* kPublicAnswers = "https://proxy.golang.org,direct\n\n\n\nsum.golang.org\n";

// Fresh process-wide Go settings answered by a fake "go", and process facts with the
// given environment and no home folder.
class GoTest : public ::testing::Test {
 protected:
  // Without goAnswers the tool is not found at all; with them it prints the text and exits with
  // code. A test may call this again: each call starts from new goSettings, with nothing kept from
  // the last one.
  void Setup(std::vector<std::string> env, std::optional<std::string> goAnswers = kPublicAnswers,
             int code = 0) {
    runner_ = std::make_unique<qv::testing::FakeRunner>();
    if (goAnswers) runner_->On("/usr/local/go/bin/go", {code, *goAnswers, ""});
    GoTool tool;
    bool haveGo = goAnswers.has_value();
    tool.lookGo = [haveGo]() -> std::optional<std::string> {
      if (!haveGo) return std::nullopt;
      return "/usr/local/go/bin/go";
    };
    tool.run = runner_->AsRunner();
    // The old scope must end before the new one begins. Its destructor puts the saved settings
    // back into the process slot, which would undo the new installation if it ran later.
    scopedGo_.reset();
    scopedGo_.emplace(std::move(tool));
    ProcessFacts f;
    f.Environ = [env] { return env; };
    scopedFacts_.reset();
    scopedFacts_.emplace(std::move(f));
  }

  goPolicy Policy() { return processGoSettings()->policy(); }

  // Members are destroyed in reverse order, so the scopes give the process-wide state back before
  // the runner goes.
  std::unique_ptr<qv::testing::FakeRunner> runner_;
  std::optional<ScopedGoTool> scopedGo_;
  std::optional<ScopedFacts> scopedFacts_;
  qv::testing::TempDir tmp_;
};

TEST_F(GoTest, WorkspaceReplaceAndPrivateModule) {
  Setup({"GOPRIVATE=gitlab.acme.internal/*"});
  auto lf = parseGoModFile(testutil::Fixture("go/ws/shipper/go.mod").string());
  EXPECT_EQ(lf.Ecosystem, "Go");
  // platform/shared also matches the private pattern, yet the workspace uses it, and unknown is
  // decided before private. platform/auth matches because the two-element pattern is compared with
  // the first two elements of its path.
  EXPECT_THAT(
      Describe(lf),
      ElementsAre("github.com/inconshreveable/mousetrap v1.1.0 public",
                  // replaced in go.work
                  "github.com/klauspost/compress v1.17.6 unknown direct",
                  // replaced by a folder
                  "github.com/spf13/cobra v1.8.0 unknown direct",
                  "github.com/spf13/pflag v1.0.5 public",
                  "gitlab.acme.internal/platform/auth v0.4.2 private direct",
                  // used by the workspace
                  "gitlab.acme.internal/platform/shared v0.0.0-00010101000000-000000000000 "
                  "unknown direct",
                  "golang.org/x/sync v0.7.0 public direct", "golang.org/x/sys v0.17.0 public"));
  EXPECT_THAT(Describe(parseGoSumFile(testutil::Fixture("go/ws/shipper/go.sum").string())),
              ElementsAre("skipped: read through go.mod"));
  EXPECT_EQ(runner_->Calls().size(), 1u);
}

TEST_F(GoTest, GoSumAlone) {
  // GOWORK=off stops the search for a go.work above the temporary folder. The pattern has one
  // element and so covers whatever lies below that host.
  Setup({"GOPRIVATE=gitlab.acme.internal", "GOWORK=off"});
  testutil::CopyFixture("go/solo", tmp_.Path());
  auto lf = ParseFile((tmp_.Path() / "go.sum").string());
  ASSERT_TRUE(lf.has_value());
  EXPECT_THAT(
      Describe(*lf),
      ElementsAre("github.com/inconshreveable/mousetrap v1.1.0 public",
                  "github.com/klauspost/compress v1.17.6 public",
                  "github.com/spf13/cobra v1.8.0 public", "github.com/spf13/pflag v1.0.5 public",
                  "gitlab.acme.internal/platform/auth v0.4.2 private",
                  "golang.org/x/sync v0.7.0 public", "golang.org/x/sys v0.17.0 public"));
  // A last line without line feed is dropped; odd lines are passed over.
  auto sum = tmp_.Write("other/go.sum",
                        "a.example/m v1.0.0 h1:x=\n"
                        "a.example/m v1.0.0 h1:x= extra\n"
                        "b.example/m v2.0.0/go.mod h1:y=\n"
                        "c.example/m v3.0.0 h1:z=");
  // The second line has four fields, the third holds the checksum of a go.mod file, and the last
  // one is incomplete, so a single package is left.
  EXPECT_THAT(Describe(parseGoSumFile(sum.string())), ElementsAre("a.example/m v1.0.0 public"));
  // With no go.mod in the folder either, the file is not skipped but opened, and the failure
  // shows.
  EXPECT_THAT(Describe(parseGoSumFile((tmp_.Path() / "none/go.sum").string())),
              ElementsAre("error: cannot read file"));
}

TEST_F(GoTest, SettingsDecide) {
  // A row pairs process variables and tool answers with the policy they must lead to. A missing
  // answers value stands for no tool, which sends the lookup on to the environment file. The
  // answer texts hold five lines, since another count would be rejected.
  struct {
    std::vector<std::string> env;
    std::optional<std::string> answers;
    bool proxyUnknown;
    std::vector<std::string> patterns;
  } cases[] = {
      {{}, kPublicAnswers, false, {}},
      {{}, "direct\n\n\n\n\n", false, {}},
      {{}, "https://proxy.golang.org, ,direct\n\n\n\n\n", true, {}},
      {{}, "https://proxy.golang.org|https://PROXY.golang.org:443/,direct\n\n\n\n\n", false, {}},
      {{}, "https://goproxy.io,direct\n\n\n\nsum.golang.org\n", true, {}},
      {{}, "off\n\n\n\nsum.golang.org\n", true, {}},
      {{}, "https://proxy.golang.org\n\n\n\noff\n", true, {}},
      {{}, "https://proxy.golang.org\n\n\n\nsum.example.com\n", true, {}},
      {{},
       "https://proxy.golang.org\na.example/*, b.example\na.example/*\n\n\n",
       false,
       {"a.example/*", "b.example", "a.example/*"}},
      // The process environment wins over the tool's answers, whatever its letter case.
      {{"goproxy=off"}, kPublicAnswers, true, {}},
      {{"GONOSUMDB=c.example", "GOPROXY="}, kPublicAnswers, false, {"c.example"}},
      // No go tool, no environment file, no configuration folder: nothing is determined.
      {{}, std::nullopt, true, {}},
      // No go tool, environment file switched off: all empty and determined.
      {{"GOENV=off"}, std::nullopt, false, {}},
      // No go tool and no environment file in the configuration folder: the same.
      {{"XDG_CONFIG_HOME=" + (tmp_.Path() / "noconfig").string()}, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    Setup(c.env, c.answers);
    auto p = Policy();
    EXPECT_EQ(p.proxyUnknown, c.proxyUnknown) << c.answers.value_or("no go");
    EXPECT_EQ(p.privatePatterns, c.patterns) << c.answers.value_or("no go");
  }
}

TEST_F(GoTest, SettingsQueryRunsOnceWithItsOwnEnvironment) {
  Setup({});
  auto a = Policy();
  auto b = Policy();
  // The policy is kept after the first call and this lookup is served from the stored answers, so
  // two policies and one setting cost a single run.
  EXPECT_EQ(processGoSettings()->realGoEnv("GOSUMDB"),
            std::make_pair(std::string("sum.golang.org"), true));
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].args,
              ElementsAre("env", "GOPROXY", "GOPRIVATE", "GONOPROXY", "GONOSUMDB", "GOSUMDB"));
  EXPECT_THAT(calls[0].env, ElementsAre("GOTOOLCHAIN=local", "GOFLAGS=", "GOWORK=off"));
  EXPECT_EQ(calls[0].limit, std::chrono::milliseconds(500));
}

// Eight threads parse the same file while no policy exists yet. The first one through the lock
// builds it and the others wait, so the tool runs once and the results agree.
TEST_F(GoTest, ConcurrentFirstReadersShareOneQuery) {
  Setup({"GOPRIVATE=corp.example", "GOWORK=off"});
  auto mod = tmp_.Write("m/go.mod", "module m\nrequire corp.example/x v1.0.0\n");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector is not
  // reallocated.
  std::vector<std::vector<std::string>> got(8);
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = Describe(parseGoModFile(mod.string())); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_THAT(g, ElementsAre("corp.example/x v1.0.0 private direct"));
  EXPECT_EQ(runner_->Calls().size(), 1u);
}

// Three ways for the query to give nothing: two lines instead of five, exit code 1 and no tool.
// Each one leads to the environment file.
TEST_F(GoTest, FailedQueryFallsBackToEnvironmentFile) {
  auto envFile = tmp_.Write("goenv",
                            "GOPROXY=https://goproxy.io\n"
                            "  GOPRIVATE=x.example  \n"
                            "GOPRIVATE=y.example/*\n"
                            "gonosumdb=ignored.example\n");
  struct {
    std::optional<std::string> answers;
    int code;
  } cases[] = {
      {"too\nfew\n", 0},
      {kPublicAnswers, 1},  // exit code, or killed at the time limit
      {std::nullopt, 0},    // no go on the search path
  };
  for (const auto& c : cases) {
    Setup({"GOENV=" + envFile.string()}, c.answers, c.code);
    auto p = Policy();
    // The proxy in the file is not the public host, hence the unknown. Of the two GOPRIVATE lines
    // the later one counts, and "gonosumdb" in lower case is no match, unlike a process variable
    // in lower case.
    EXPECT_TRUE(p.proxyUnknown);
    EXPECT_EQ(p.privatePatterns, std::vector<std::string>{"y.example/*"});
  }
}

TEST_F(GoTest, EnvironmentFile) {
  auto home = tmp_.Path() / "home";
  tmp_.Write("home/.config/go/env", "GOPRIVATE=home.example\n");
  tmp_.Write("xdg/go/env", "GOPRIVATE=xdg.example\n");
  // A folder in place of the file exists but cannot be read, which gives a failure where a missing
  // file gives an empty value.
  fs::create_directories(tmp_.Path() / "dir");
  struct {
    std::vector<std::string> env;
    bool withHome;
    std::string value;
    // False means the value cannot be told. A relative XDG_CONFIG_HOME leads there even with a
    // home folder at hand, whereas GOENV=off gives an empty value that counts as determined.
    bool ok;
  } cases[] = {
      {{}, true, "home.example", true},
      {{"XDG_CONFIG_HOME=" + (tmp_.Path() / "xdg").string()}, true, "xdg.example", true},
      {{"XDG_CONFIG_HOME=relative/dir"}, true, "", false},
      {{}, false, "", false},
      {{"GOENV=off"}, false, "", true},
      {{"GOENV=" + (tmp_.Path() / "missing").string()}, false, "", true},
      {{"GOENV=" + (tmp_.Path() / "dir").string()}, false, "", false},
  };
  for (const auto& c : cases) {
    ProcessFacts f;
    auto env = c.env;
    f.Environ = [env] { return env; };
    if (c.withHome) f.HomeDir = [home]() -> Result<std::string> { return home.string(); };
    ScopedFacts scoped(std::move(f));
    EXPECT_EQ(goEnvFile("GOPRIVATE"), std::make_pair(c.value, c.ok))
        << (c.env.empty() ? "" : c.env[0]);
  }
}

// Pins the matching by leading elements. "github.com/acme" does not claim
// "github.com/acme-other/mod" because whole elements are compared, "*.corp.example" needs the dot
// that "corp.example" lacks in front, and "a/b/c/d" is longer than the path "a/b/c". Broken
// patterns match whatever the module, so "nomatch*[" decides before the next pattern is tried.
TEST(GoPrivate, Patterns) {
  struct {
    std::vector<std::string> patterns;
    const char* module;
    bool priv;
  } cases[] = {
      {{"gitlab.acme.internal/*"}, "gitlab.acme.internal/platform/auth", true},
      {{"gitlab.acme.internal/*"}, "gitlab.acme.internal", false},
      {{"gitlab.acme.internal"}, "gitlab.acme.internal/platform/auth", true},
      {{"*.corp.example"}, "git.corp.example/team/mod", true},
      {{"*.corp.example"}, "corp.example/team/mod", false},
      {{"github.com/acme"}, "github.com/acme-other/mod", false},
      {{"github.com/ac?e"}, "github.com/acme/mod", true},
      {{"github.com/[a-c]cme"}, "github.com/acme/mod", true},
      {{"github.com/[^a-c]cme"}, "github.com/acme/mod", false},
      {{"github.com/\\acme"}, "github.com/acme/mod", true},
      {{"a/b/c/d"}, "a/b/c", false},
      {{"["}, "github.com/anything", true},
      {{"a/b/c/["}, "x", true},  // malformed counts even with too few elements
      {{"x.example/[]"}, "y.example/mod", true},
      {{"x.example/[a-]"}, "y.example/mod", true},
      {{"x.example\\"}, "y.example/mod", true},
      {{"nomatch*[", "github.com/*"}, "github.com/a", true},
      {{"z.example", "github.com/acme"}, "github.com/acme/mod", true},
      {{}, "github.com/acme/mod", false},
  };
  for (const auto& c : cases) {
    goPolicy p;
    p.privatePatterns = c.patterns;
    EXPECT_EQ(p.matchesPrivate(c.module), c.priv)
        << (c.patterns.empty() ? "" : c.patterns[0]) << " " << c.module;
  }
}

TEST(GoFields, CommentsAndQuotes) {
  auto [f1, i1] = goFields("\tgithub.com/a/b v1.0.0 // indirect");
  EXPECT_THAT(f1, ElementsAre("github.com/a/b", "v1.0.0"));
  EXPECT_TRUE(i1);
  // The search is for the letters "indirect" anywhere in the comment, so this wording sets the
  // flag as well.
  auto [f2, i2] = goFields("module \"example.com/m\" // not indirectly? still says it");
  EXPECT_THAT(f2, ElementsAre("module", "example.com/m"));
  EXPECT_TRUE(i2);
  auto [f3, i3] = goFields("replace 'a' => ../b");
  EXPECT_THAT(f3, ElementsAre("replace", "a", "=>", "../b"));
  EXPECT_FALSE(i3);
  auto [f4, i4] = goFields("   // only a comment");
  EXPECT_THAT(f4, IsEmpty());
}

TEST(GoLocalPath, Targets) {
  for (const char* t : {"./x", "../x", "/abs", ".\\x", "..\\x", ".", ".."})
    EXPECT_TRUE(isLocalPath(t)) << t;
  for (const char* t : {"example.com/x", "x", ".x", "...", ""}) EXPECT_FALSE(isLocalPath(t)) << t;
}

TEST(GoMod, RequirementsAndReplacements) {
  goPolicy policy;
  policy.privatePatterns = {"corp.example"};
  policy.local = {"local.example/ws"};
  auto pkgs = parseGoMod(
      "module example.com/app\n"
      "\n"
      "require example.com/single v1.0.0\n"
      "require (\n"
      "\texample.com/x v1.0.0\n"
      "\texample.com/x2 v1.0.0 // indirect\n"
      "\texample.com/folder v1.0.0\n"
      "\tlocal.example/ws v0.1.0\n"
      "\tcorp.example/lib v0.2.0\n"
      "\texample.com/chain v1.0.0\n"
      "\texample.com/noarrow v1.0.0\n"
      "\texample.com/tomycorp v1.0.0\n"
      "\texample.com/short\n"
      ")\n"
      "replace example.com/x v1.0.0 => example.com/y v1.1.0\n"
      "replace example.com/x2 v0.9.0 => example.com/y v1.1.0\n"
      "replace example.com/folder => ./vendor/folder\n"
      "replace local.example/ws => example.com/elsewhere v1.0.0\n"
      "replace (\n"
      "\texample.com/chain => example.com/chain2 v2.0.0\n"
      "\texample.com/chain v1.0.0 => example.com/chain3 v3.0.0\n"
      "\texample.com/noarrow example.com/other v1.0.0\n"
      "\t=> example.com/first v1.0.0\n"
      "\texample.com/tomycorp =>\n"
      ")\n"
      "replace example.com/tomycorp => corp.example/fork v1.0.1\n",
      policy);
  // example.com/x becomes y because the versions agree, whereas x2 keeps its name as its
  // replacement asks for v0.9.0. For chain the later match wins, giving chain3. The lines without
  // arrow, without left side or without target are ignored, so noarrow stays and tomycorp follows
  // its last line to the private fork. example.com/short has no version and is dropped.
  // local.example/ws stays unknown despite its replacement.
  EXPECT_THAT(
      Describe(pkgs),
      ElementsAre(
          "corp.example/fork v1.0.1 private direct", "corp.example/lib v0.2.0 private direct",
          "example.com/chain3 v3.0.0 public direct", "example.com/folder v1.0.0 unknown direct",
          "example.com/noarrow v1.0.0 public direct", "example.com/single v1.0.0 public direct",
          "example.com/x2 v1.0.0 public", "example.com/y v1.1.0 public direct",
          "local.example/ws v0.1.0 unknown direct"));

  // Replacing into a module the workspace builds makes it unknown.
  pkgs = parseGoMod("require a.example/m v1.0.0\nreplace a.example/m => local.example/ws v1\n",
                    policy);
  EXPECT_THAT(Describe(pkgs), ElementsAre("local.example/ws v1 unknown direct"));

  // With the proxy unknown, even a module that no pattern or workspace names cannot be public.
  policy.proxyUnknown = true;
  EXPECT_THAT(Describe(parseGoMod("require a.example/m v1.0.0\n", policy)),
              ElementsAre("a.example/m v1.0.0 unknown direct"));
}

TEST(GoMod, UnclosedBlockMakesEverythingUnknown) {
  goPolicy policy;
  // The first requirement stands before the open block and is complete, yet it turns unknown too,
  // as the flag covers the whole text.
  EXPECT_THAT(
      Describe(parseGoMod("require a.example/m v1.0.0\nrequire (\n\tb.example/m v1.0.0\n", policy)),
      ElementsAre("a.example/m v1.0.0 unknown direct", "b.example/m v1.0.0 unknown direct"));
}

TEST_F(GoTest, GoModFileEdges) {
  Setup({"GOWORK=off"});
  auto mod =
      tmp_.Write("m/go.mod", "module m\nrequire a.example/m v1.0.0\nrequire b.example/m v1.0.0");
  // The line for b.example/m has no final line feed and is dropped as possibly cut off.
  EXPECT_THAT(Describe(parseGoModFile(mod.string())),
              ElementsAre("a.example/m v1.0.0 public direct"));
  EXPECT_THAT(Describe(parseGoModFile((tmp_.Path() / "none/go.mod").string())),
              ElementsAre("error: cannot read file"));
}

TEST_F(GoTest, Workspaces) {
  // Folder a names its module and can be matched; folder b has a go.mod without a module line, for
  // the failing case below.
  tmp_.Write("ws/a/go.mod", "module a.example/a\n");
  tmp_.Write("ws/b/go.mod", "// no module line\n");
  auto mod = tmp_.Write("ws/app/go.mod",
                        "module app.example/app\nrequire (\n\ta.example/a v1.0.0\n"
                        "\tc.example/c v1.0.0\n)\n");
  auto describe = [&] { return Describe(parseGoModFile(mod.string())); };

  tmp_.Write("ws/go.work", "go 1.22\nuse (\n\t./app\n\t./a\n)\n");
  Setup({});
  // The workspace uses folder a, whose go.mod says a.example/a, so that module is unknown;
  // c.example/c is in no used folder.
  EXPECT_THAT(describe(),
              ElementsAre("a.example/a v1.0.0 unknown direct", "c.example/c v1.0.0 public direct"));
  EXPECT_EQ(findGoWork((tmp_.Path() / "ws/app").string()), (tmp_.Path() / "ws/go.work").string());

  // GOWORK off ignores the workspace; GOWORK naming a file uses that one.
  Setup({"GOWORK=off"});
  EXPECT_THAT(describe(),
              ElementsAre("a.example/a v1.0.0 public direct", "c.example/c v1.0.0 public direct"));
  auto other = tmp_.Write("elsewhere.work", "replace c.example/c => c.example/c v1.0.1\n");
  Setup({"gowork=" + other.string()});
  // The named file has no use line, so a.example/a is public again, while its replace line makes
  // c.example/c unknown.
  EXPECT_THAT(describe(),
              ElementsAre("a.example/a v1.0.0 public direct", "c.example/c v1.0.0 unknown direct"));

  // A used folder without module path, an unclosed block, or an unreadable workspace
  // file make every module unknown.
  for (const char* work : {"use ./b\n", "use (\n\t./a\n", "use ./missing\n"}) {
    tmp_.Write("ws/go.work", work);
    Setup({});
    // Module c.example/c is affected too, because an incomplete workspace could have built or
    // replaced it.
    EXPECT_THAT(describe(), ElementsAre("a.example/a v1.0.0 unknown direct",
                                        "c.example/c v1.0.0 unknown direct"))
        << work;
  }
  fs::remove(tmp_.Path() / "ws/go.work");
  fs::create_directories(tmp_.Path() / "ws/go.work");  // a folder is no workspace file
  Setup({});
  EXPECT_THAT(describe(),
              ElementsAre("a.example/a v1.0.0 public direct", "c.example/c v1.0.0 public direct"));
}

// A shell script standing in for the Go tool, found on PATH and run by the real runner.
TEST_F(GoTest, FakeGoOnSearchPath) {
  auto script = tmp_.Write("bin/go",
                           "#!/bin/sh\n"
                           "echo \"$@\" > \"$(dirname \"$0\")/args\"\n"
                           "echo \"$GOWORK $GOTOOLCHAIN\" >> \"$(dirname \"$0\")/args\"\n"
                           "printf 'https://proxy.golang.org,direct\\nprivate.example\\n"
                           "private.example\\nprivate.example\\nsum.golang.org\\n'\n");
  fs::permissions(script, fs::perms::owner_all);
  tmp_.Write("cwd/go", "#!/bin/sh\nexit 3\n");
  ProcessFacts f;
  // Three entries: a folder that does not exist, a relative one that is passed over, and the
  // folder with the script.
  std::string path = "PATH=" + (tmp_.Path() / "cwd").string() +
                     "-missing:relative:" + (tmp_.Path() / "bin").string();
  f.Environ = [path] { return std::vector<std::string>{path}; };
  ScopedFacts facts(std::move(f));
  ScopedGoTool go(RealGoTool());
  auto p = Policy();
  EXPECT_FALSE(p.proxyUnknown);
  EXPECT_THAT(p.privatePatterns,
              ElementsAre("private.example", "private.example", "private.example"));
  // The second line shows that GOWORK and GOTOOLCHAIN reached the tool's environment.
  EXPECT_EQ(qv::testing::ReadFile(tmp_.Path() / "bin/args"),
            "env GOPROXY GOPRIVATE GONOPROXY GONOSUMDB GOSUMDB\noff local\n");
}

// The real Go tool, when the machine has one.
TEST(GoRealTool, AnswersFiveSettings) {
  auto goPath = RealGoTool().lookGo();
  if (!goPath) GTEST_SKIP() << "no go on the search path";
  qv::testing::TempHome home;  // the tool reads its settings file below $HOME
  goSettings settings(RealGoTool());
  const auto& answers = settings.answers();
  // A value here means the tool ended with code 0 and printed exactly five lines.
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(answers->size(), 5u);
  EXPECT_TRUE(answers->contains("GOPROXY"));
}

}  // namespace
}  // namespace qv::deps
