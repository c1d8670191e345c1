#include "desktop/startup.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/appconfig.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

TEST(Startup, CommandLine) {
  // The first element stands for the program name, which parsing skips: a lone "--hidden" there
  // leaves Hidden false. With "--version" and "--hidden" together the size is 3, so only Hidden is
  // set.
  struct {
    std::vector<std::string> args;
    bool version, hidden;
  } cases[] = {
      {{"quorvalith-desktop"}, false, false},
      {{"quorvalith-desktop", "--version"}, true, false},
      {{"quorvalith-desktop", "--version", "--hidden"}, false, true},
      {{"quorvalith-desktop", "--hidden", "--version"}, false, true},
      {{"quorvalith-desktop", "x", "--hidden"}, false, true},
      {{"quorvalith-desktop", "--hidden=1", "-hidden", "--VERSION"}, false, false},
      {{"--hidden"}, false, false},
  };
  for (const auto& c : cases) {
    auto got = ParseCommandLine(c.args);
    EXPECT_EQ(got.PrintVersion, c.version) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(got.Hidden, c.hidden) << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_EQ(VersionLine("0.8.0"), "QuorValith 0.8.0\n");
}

TEST(Startup, Switches) {
  std::map<std::string, std::string> vars = {{"A", "1"},  {"B", "true"}, {"C", "yes"},
                                             {"D", "11"}, {"E", ""},     {"F", " 1"}};
  EnvLookup env = [&](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_TRUE(SwitchOn(env, "A"));
  // "G" is missing from the map, so the lookup gives nullopt; "E" is present but empty. Both must
  // read as off.
  for (const char* off : {"B", "C", "D", "E", "F", "G"}) EXPECT_FALSE(SwitchOn(env, off)) << off;
}

TEST(Startup, FirstRun) {
  testing::TempDir dir;
  const std::string cfg = (dir.Path() / "QuorValith/desktop.json").string();
  std::vector<std::string> logs;
  LogFn log = [&](const std::string& l) { logs.push_back(l); };
  int enabled = 0;
  auto enable = [&]() -> qv::Status {
    enabled++;
    return {};
  };

  // From a temporary place: nothing runs and nothing is written.
  firstRun(LocationFor(true), cfg, enable, log);
  EXPECT_EQ(enabled, 0);
  EXPECT_FALSE(std::filesystem::exists(cfg));

  // A failure is tried again next time.
  firstRun(
      LocationFor(false), cfg, [] { return qv::Status(Fail("no autostart folder")); }, log);
  EXPECT_FALSE(ReadAppConfig(cfg)->FirstRunDone);

  // The failure left FirstRunDone false, so the first call here runs enable and the second finds
  // it done, leaving the counter at 1.
  firstRun(LocationFor(false), cfg, enable, log);
  firstRun(LocationFor(false), cfg, enable, log);
  EXPECT_EQ(enabled, 1);
  EXPECT_TRUE(ReadAppConfig(cfg)->FirstRunDone);

  firstRun(LocationFor(false), Result<std::string>(Fail("no configuration folder")), enable, log);
  // Five calls leave three entries: the temporary place and the repeated run log nothing.
  EXPECT_EQ(logs,
            (std::vector<std::string>{"first run: no autostart folder", "start at login turned on",
                                      "first run: no configuration folder"}));
}

}  // namespace
}  // namespace qv::desktop
