/*
 * Exercises the desktop app's configuration file against a real temporary folder, along with a few
 * small rules that sit beside it: detecting the guard, recognising tray errors and choosing the
 * app id. The file tests share a fixture whose path lies two folders deep, and they judge results
 * by what is on disk afterwards: text, mode, inode and folder contents. The functions under test
 * take the path as an argument, so the user's own configuration is not touched. Result and status
 * values convert to true on success, so EXPECT_TRUE on one means no error.
 */
#include "desktop/appconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/fake_env.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits, so the result compares directly with an octal mode such as 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class AppConfigFile : public ::testing::Test {
 protected:
  // The two folders below the temporary one are not created here; write or the code under test has
  // to make them, which lets the first-run test check the mode of a new folder.
  std::string path() const {
    return (dir_.Path() / "cfg" / "QuorValith" / "desktop.json").string();
  }
  std::string read() const { return testing::ReadFile(path()); }
  // Replaces any earlier content. The stream is a temporary, closed at the end of its statement,
  // so the text is on disk when this returns.
  void write(const std::string& text) const {
    fs::create_directories(fs::path(path()).parent_path());
    std::ofstream(path()) << text;
  }
  testing::TempDir dir_;
};

TEST(AppConfigPath, ConfigurationFolderRules) {
  EXPECT_EQ(AppConfigPath(FakeEnv({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}})).value(),
            "/x/cfg/QuorValith/desktop.json");
  EXPECT_EQ(AppConfigPath(FakeEnv({{"HOME", "/home/u"}})).value(),
            "/home/u/.config/QuorValith/desktop.json");
  // An empty variable counts as unset and falls through to $HOME.
  EXPECT_EQ(AppConfigPath(FakeEnv({{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}})).value(),
            "/home/u/.config/QuorValith/desktop.json");
  EXPECT_EQ(AppConfigPath(FakeEnv({{"XDG_CONFIG_HOME", "rel/cfg"}})).error().Text(),
            "path in $XDG_CONFIG_HOME is relative");
  EXPECT_EQ(AppConfigPath(FakeEnv({})).error().Text(),
            "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST_F(AppConfigFile, FirstRunOnANewMachine) {
  // Shared by both FirstRun calls below, so a count still at 1 at the end proves the second call
  // skipped the action.
  int runs = 0;
  auto out = FirstRun(path(), [&] {
    ++runs;
    return qv::Status{};
  });
  // Ran tells whether the action was called and Err how the whole thing ended; a skipped run is
  // therefore Ran false with a successful Err, as the second call shows.
  EXPECT_TRUE(out.Ran);
  EXPECT_TRUE(out.Err);
  EXPECT_EQ(runs, 1);
  // The only key written is first_run_done; the file is private in a private folder.
  EXPECT_EQ(read(), "{\n  \"first_run_done\": true\n}\n");
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(modeOf(fs::path(path()).parent_path()), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path()).parent_path()),
                          fs::directory_iterator{}),
            1);  // no temporary file left

  // Done once: the action is not called again.
  out = FirstRun(path(), [&] {
    ++runs;
    return qv::Status{};
  });
  EXPECT_FALSE(out.Ran);
  EXPECT_TRUE(out.Err);
  EXPECT_EQ(runs, 1);
}

TEST_F(AppConfigFile, FirstRunFailuresChangeNothing) {
  // A failing action: tried again next time.
  auto out = FirstRun(path(), [] { return qv::Status(Fail("autostart: denied")); });
  // The action did run, so Ran is true, but its failure keeps first_run_done from being recorded:
  // no file appears, and the next start finds nothing that says it is done.
  EXPECT_TRUE(out.Ran);
  EXPECT_EQ(out.Err.error().Text(), "autostart: denied");
  EXPECT_FALSE(fs::exists(path()));

  // A broken file: its error, the action never runs, the file stays as it was.
  for (const std::string broken : {"{not json", R"({"first_run_done": "yes"})", "[1]"}) {
    // Three ways to be broken: text that is not JSON, a flag of the wrong type, and valid JSON
    // that is not an object. None may be taken for an empty configuration, because saving defaults
    // would wipe what the user has.
    SCOPED_TRACE(broken);
    write(broken);
    bool ran = false;
    out = FirstRun(path(), [&] {
      ran = true;
      return qv::Status{};
    });
    EXPECT_FALSE(out.Ran);
    EXPECT_FALSE(out.Err);
    EXPECT_FALSE(ran);
    EXPECT_EQ(read(), broken);
    // The version note changes the same file and must refuse it just as FirstRun does.
    EXPECT_FALSE(NoteAppVersion(path(), "1.0.0"));
    EXPECT_EQ(read(), broken);
  }

  // A file where the configuration folder should be: an error, and nothing runs.
  testing::TempDir other;
  other.Write("file", "x");
  const std::string blocked = (other.Path() / "file" / "QuorValith" / "desktop.json").string();
  bool ran = false;
  out = FirstRun(blocked, [&] {
    ran = true;
    return qv::Status{};
  });
  EXPECT_FALSE(out.Ran);
  EXPECT_FALSE(out.Err);
  EXPECT_FALSE(ran);
  EXPECT_EQ(testing::ReadFile(other.Path() / "file"), "x");
}

TEST_F(AppConfigFile, ReadWriteAndVersionNote) {
  // A missing file reads as the defaults, not as an error, and fields without a value are left out
  // of the JSON.
  EXPECT_EQ(ToJson(ReadAppConfig(path()).value()), (Json{{"first_run_done", false}}));

  // An unknown key and a null value are both accepted on reading.
  write(
      R"({"other": [1], "refreshed_for": "1.1.0", "last_version": null, "first_run_done": true})");
  auto c = ReadAppConfig(path());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->FirstRunDone);
  EXPECT_EQ(c->RefreshedFor, "1.1.0");

  ASSERT_TRUE(NoteAppVersion(path(), "1.2.0"));
  // The rewrite keeps the fields it knows, so refreshed_for survives, while the unknown "other" is
  // dropped.
  EXPECT_EQ(read(),
            "{\n  \"first_run_done\": true,\n  \"last_version\": \"1.2.0\",\n  \"refreshed_for\": "
            "\"1.1.0\"\n}\n");
  // The same version again writes nothing (a write would put a new file in place).
  struct stat before {
  }, after{};
  ::stat(path().c_str(), &before);
  EXPECT_TRUE(NoteAppVersion(path(), "1.2.0"));
  ::stat(path().c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A new version must change the inode, which also shows that the comparison above would have
  // noticed a write.
  ASSERT_TRUE(NoteAppVersion(path(), "1.3.0"));
  ::stat(path().c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino);

  // Changes from several threads all land.
  std::vector<std::thread> ts;
  // Each thread appends one digit in a read-change-write of the whole file. If two of them read
  // the same text, one digit would be lost and the size would end below 8. The order of the digits
  // depends on scheduling, so only the length is checked; it also catches an update whose dropped
  // result was an error.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([this, i] {
      (void)updateAppConfig(path(), [i](AppConfig& c) { c.RefreshRetryFor += std::to_string(i); });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ReadAppConfig(path())->RefreshRetryFor.size(), 8u);
}

TEST_F(AppConfigFile, RemoveLeftoversTriesBothSteps) {
  write("{}");
  // Only the first action counts itself, which is why the last check expects 1.
  int offs = 0;
  EXPECT_TRUE(RemoveAppLeftovers(path(), [&] {
    ++offs;
    return qv::Status{};
  }));
  EXPECT_FALSE(fs::exists(path()));
  // Already gone is fine; a failing turn-off is reported and the file still removed.
  write("{}");
  auto r = RemoveAppLeftovers(path(), [] { return qv::Status(Fail("autostart: remove x: busy")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "autostart: remove x: busy");
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_TRUE(RemoveAppLeftovers(path(), [] { return qv::Status{}; }));
  EXPECT_EQ(offs, 1);
}

TEST(GuardProbe, SocketOrServiceStatus) {
  testing::TempDir dir;
  const std::string sock = (dir.Path() / "api.sock").string();
  // An existing socket path is enough, whatever the status says. Without one the status text
  // decides: "not installed" with or without surrounding space, "unknown" and empty text mean no,
  // while other texts such as "active" mean yes. The last row leaves the status function unset.
  const struct {
    bool socket;
    std::optional<std::string> status;
    bool installed;
  } cases[] = {
      {true, "not installed", true},     {false, " not installed \n", false},
      {false, "unknown", false},         {false, "", false},
      {false, "startup launcher", true}, {false, "active", true},
      {false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the file of the row before; the error_code form keeps a missing file from throwing.
    fs::remove(sock, ec);
    // A plain file will do, since the probe needs no listener behind the path.
    if (c.socket) dir.Write("api.sock", "");
    GuardProbe p{sock, nullptr};
    if (c.status) p.ServiceStatus = [s = *c.status] { return s; };
    EXPECT_EQ(p.Installed(), c.installed) << c.socket << " " << c.status.value_or("<none>");
  }
  EXPECT_FALSE(GuardProbe{}.Installed());
  auto probe = NewGuardProbe((dir.Path() / "qvhome").string());
  EXPECT_EQ(probe.SocketPath, (dir.Path() / "qvhome" / "guard" / "api.sock").string());
  EXPECT_TRUE(static_cast<bool>(probe.ServiceStatus));
}

TEST(TrayFailed, OnlyTheTrayErrors) {
  // The text must begin with "systray error: " and also name a known start-up failure. The last
  // three rows each break one half: no prefix, another failure, and a prefix that is not at the
  // start.
  const struct {
    std::string text;
    bool failed;
  } cases[] = {
      {"systray error: failed to connect to DBus", true},
      {"systray error: failed to register: name taken", true},
      {"systray error: could not start: failed to export status notifier item", true},
      {"failed to connect to DBus", false},
      {"systray error: icon too big", false},
      {"tray: systray error: failed to connect to DBus", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TrayFailed(Error(c.text)), c.failed) << c.text;
}

TEST(AppID, TestBuildsHaveTheirOwn) {
  // Passed to AutostartPath, the two ids give different entry files, so a test build does not
  // overwrite the entry of a release.
  EXPECT_EQ(AppID("1.4.2"), "com.quorvalith.desktop");
  EXPECT_EQ(AppID(""), "com.quorvalith.desktop.dev");
  EXPECT_EQ(AppID("dev"), "com.quorvalith.desktop.dev");
  EXPECT_TRUE(IsTestBuild("dev"));
  EXPECT_FALSE(IsTestBuild("0.8.0"));
}

}  // namespace
}  // namespace qv::desktop
