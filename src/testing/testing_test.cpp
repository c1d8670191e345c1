/*
 * Tests the test helpers themselves: restoring the environment, scripted answers for commands,
 * renaming samples while copying, and running code as another user. The file cases build their
 * input in temporary folders and check the result on disk.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "testing/child.h"
#include "testing/fake_runner.h"
#include "testing/samples.h"
#include "testing/temp_home.h"

namespace qv::testing {
namespace {

TEST(TempHome, SetsAndRestoresTheEnvironment) {
  // An unset HOME counts as an empty string here and in the last check, so a null pointer never
  // reaches std::string.
  std::string before = getenv("HOME") ? getenv("HOME") : "";
  {
    TempHome h;
    EXPECT_EQ(getenv("HOME"), h.Home().string());
    EXPECT_EQ(getenv("QUORVALITH_HOME"), h.DataDir().string());
    EXPECT_STREQ(getenv("QUORVALITH_NO_BLOCK"), "1");
    EXPECT_TRUE(std::filesystem::is_directory(h.Home()));
  }
  EXPECT_EQ(getenv("HOME") ? getenv("HOME") : "", before);
}

TEST(FakeRunner, RecordsAndAnswersFromScript) {
  FakeRunner r;
  // The one-time answer serves the first git call; the standing answer below takes every git call
  // after it.
  r.Once("git", {0, "first", ""});
  r.On("git", {1, "", "later"});
  // The condition accepts exactly one argument, so the call with two matches no answer and gets
  // 127, the shell's code for a command not found.
  r.On("zenity", {5, "", ""}, [](const platform::Command& c) { return c.args.size() == 1; });
  auto run = r.AsRunner();
  EXPECT_EQ(run({.program = "git", .args = {"status"}}).out, "first");
  EXPECT_EQ(run({.program = "git", .args = {"log"}}).err, "later");
  EXPECT_EQ(run({.program = "zenity", .args = {"--info"}}).code, 5);
  EXPECT_EQ(run({.program = "zenity", .args = {"a", "b"}}).code, 127);
  EXPECT_EQ(r.Lines(),
            (std::vector<std::string>{"git status", "git log", "zenity --info", "zenity a b"}));
}

TEST(CopySamples, GivesSamplesTheirRealNames) {
  TempDir from, to;
  from.Write("a/index.js.inert", "sample");
  from.Write("a/b/notes.txt.inert", "notes");
  from.Write("a/plain.js", "plain");
  // A name that is only the suffix has nothing left once it is cut, so it must be copied
  // unchanged.
  from.Write("a/.inert", "only the suffix");
  // The contents of "a" land directly in "x", with no level named "a" between them.
  CopySamples(from.Path() / "a", to.Path() / "x");
  EXPECT_EQ(ReadFile(to.Path() / "x/index.js"), "sample");
  EXPECT_EQ(ReadFile(to.Path() / "x/b/notes.txt"), "notes");
  EXPECT_EQ(ReadFile(to.Path() / "x/plain.js"), "plain");
  EXPECT_EQ(ReadFile(to.Path() / "x/.inert"), "only the suffix");
  EXPECT_FALSE(std::filesystem::exists(to.Path() / "x/index.js.inert"));
  // A single file takes the name it is given.
  CopySamples(from.Path() / "a/index.js.inert", to.Path() / "y/cli.js");
  EXPECT_EQ(ReadFile(to.Path() / "y/cli.js"), "sample");
}

TEST(AsNobody, PermissionsHoldInTheChild) {
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0711);
  // The outer folder was made 0700 and is opened to 0711 so that another user can pass through it.
  // The inner one is then set to 0700, leaving it as the only barrier to the file.
  const auto locked = dir.Write("locked/file", "x").parent_path();
  ::chmod(locked.c_str(), 0700);
  auto r = AsNobody([&](std::string& out) {
    out = "uid " + std::to_string(::geteuid());
    struct stat st {};
    // The exit code is 0 when stat fails, so success here means that access was refused.
    return ::stat((locked / "file").c_str(), &st) == 0 ? 1 : 0;
  });
  if (!r) GTEST_SKIP() << "cannot change users here";
  EXPECT_EQ(r->code, 0);
  // 65534 is the customary user id of nobody on Linux.
  EXPECT_EQ(r->out, "uid 65534");
}

}  // namespace
}  // namespace qv::testing
