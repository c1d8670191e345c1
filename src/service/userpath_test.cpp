#include <gtest/gtest.h>

#include "service/service.h"
#include "testing/temp_home.h"

namespace qv::service {
namespace {

// The registry value in memory, counting writes and broadcasts.
struct FakeEnvironment : UserEnvironment {
  UserPath value;
  std::string readError;
  std::string writeError;
  int writes = 0;
  int broadcasts = 0;

  Result<UserPath> Read() override {
    if (!readError.empty()) return Fail(readError);
    return value;
  }
  ::qv::Status Write(const std::string& data, PathKind kind) override {
    if (!writeError.empty()) return Fail(writeError);
    value = {data, kind, true};
    ++writes;
    return {};
  }
  void Broadcast() override { ++broadcasts; }
};

const std::string kFolder = R"(C:\Users\ann\AppData\Local\Programs\QuorValith)";

UserPath sz(std::string data) { return {std::move(data), PathKind::String, true}; }
UserPath expand(std::string data) { return {std::move(data), PathKind::Expand, true}; }

TEST(SplitPath, DropsEmptyEntriesOnly) {
  EXPECT_EQ(SplitPath(R"(C:\a;;C:\b;)"), (std::vector<std::string>{R"(C:\a)", R"(C:\b)"}));
  EXPECT_EQ(SplitPath(" C:\\a ;\"C:\\b\""), (std::vector<std::string>{" C:\\a ", "\"C:\\b\""}));
  EXPECT_TRUE(SplitPath(";;").empty());
}

TEST(SamePath, TrailingBackslashesAndCase) {
  EXPECT_TRUE(SamePath(R"(c:\users\ANN\appdata\local\programs\quorvalith\\)", kFolder));
  EXPECT_FALSE(SamePath(R"(%LOCALAPPDATA%\Programs\QuorValith)", kFolder));
  EXPECT_FALSE(SamePath("C:/Users/ann/AppData/Local/Programs/QuorValith", kFolder));
}

TEST(AddUserPath, Cases) {
  struct Case {
    std::string name;
    UserPath before;
    bool dryRun;
    std::string message;
    UserPath after;
    int writes;
  };
  const std::string added =
      "added " + kFolder + " to your user PATH (open a new terminal to use 'quorvalith')";
  const std::vector<Case> cases = {
      {"empty entries go", sz(R"(C:\a;;C:\b;)"), false, added, sz(R"(C:\a;C:\b;)" + kFolder), 1},
      {"present but for case", expand(R"(C:\a;c:\USERS\ann\appdata\local\programs\quorvalith\)"),
       false, kFolder + " is on your user PATH",
       expand(R"(C:\a;c:\USERS\ann\appdata\local\programs\quorvalith\)"), 0},
      {"variable reference is not the folder", expand(R"(%LOCALAPPDATA%\Programs\QuorValith)"),
       false, added, expand(R"(%LOCALAPPDATA%\Programs\QuorValith;)" + kFolder), 1},
      {"missing value", UserPath{}, false, added, expand(kFolder), 1},
      {"dry run", sz(R"(C:\a)"), true, "would add " + kFolder + " to your user PATH", sz(R"(C:\a)"),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnvironment env;
    env.value = c.before;
    EXPECT_EQ(AddUserPath(&env, kFolder, c.dryRun), c.message);
    EXPECT_EQ(env.value.data, c.after.data);
    EXPECT_EQ(env.value.kind, c.after.kind);
    EXPECT_EQ(env.writes, c.writes);
    EXPECT_EQ(env.broadcasts, c.writes);
  }
}

TEST(AddUserPath, Failures) {
  FakeEnvironment env;
  env.readError = "value of kind REG_DWORD";
  EXPECT_EQ(AddUserPath(&env, kFolder, false),
            "could not read the user PATH: value of kind REG_DWORD");
  env.readError.clear();
  env.writeError = "Access is denied.";
  EXPECT_EQ(AddUserPath(&env, kFolder, false), "could not update the user PATH: Access is denied.");
  EXPECT_EQ(env.broadcasts, 0);
  EXPECT_EQ(AddUserPath(nullptr, kFolder, false),
            "could not read the user PATH: the registry cannot be reached");
}

TEST(RemoveUserPath, EveryEqualEntryGoesAndNothingIsWrittenWithoutOne) {
  FakeEnvironment env;
  env.value = sz(kFolder + R"(;C:\a;)" + kFolder + "\\");
  EXPECT_EQ(RemoveUserPath(&env, kFolder), "removed " + kFolder + " from your user PATH");
  EXPECT_EQ(env.value.data, R"(C:\a)");
  EXPECT_EQ(env.value.kind, PathKind::String);
  EXPECT_EQ(env.broadcasts, 1);
  EXPECT_EQ(RemoveUserPath(&env, kFolder), "");
  EXPECT_EQ(env.writes, 1);
  EXPECT_EQ(env.broadcasts, 1);
}

TEST(RemoveUserPath, ThroughTheManager) {
  testing::TempHome home;
  home.SetEnv("QUORVALITH_INSTALL_DIR", kFolder);
  platform::Info p;
  p.OS = "windows";
  p.Home = home.Home().string();
  Manager m = New(p, home.DataDir().string());
  auto env = std::make_shared<FakeEnvironment>();
  m.Env = env;
  EXPECT_EQ(m.LinkCLI(false),
            "added " + kFolder + " to your user PATH (open a new terminal to use 'quorvalith')");
  EXPECT_EQ(env->value.data, kFolder);
  EXPECT_EQ(m.UnlinkCLI(), "removed " + kFolder + " from your user PATH");
  EXPECT_EQ(env->value.data, "");
}

}  // namespace
}  // namespace qv::service
