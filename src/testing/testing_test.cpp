#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::testing {
namespace {

TEST(TempHome, SetsAndRestoresTheEnvironment) {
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
  r.Once("git", {0, "first", ""});
  r.On("git", {1, "", "later"});
  r.On("zenity", {5, "", ""}, [](const platform::Command& c) { return c.args.size() == 1; });
  auto run = r.AsRunner();
  EXPECT_EQ(run({.program = "git", .args = {"status"}}).out, "first");
  EXPECT_EQ(run({.program = "git", .args = {"log"}}).err, "later");
  EXPECT_EQ(run({.program = "zenity", .args = {"--info"}}).code, 5);
  EXPECT_EQ(run({.program = "zenity", .args = {"a", "b"}}).code, 127);
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"git status", "git log", "zenity --info",
                                                 "zenity a b"}));
}

}  // namespace
}  // namespace qv::testing
