/*
 * Checks which path is reported for an executable and when it counts as temporary. The Linux rule
 * runs against real files, a real link and a faked environment, because it resolves links and
 * looks at the file type. The rules of the other systems run on path text alone, with the system
 * name passed in, so they can be tested on any host. The last test follows the flag through to the
 * JSON record and the running program.
 */
#include "desktop/location.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/fake_env.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

TEST(StableAppPath, LinuxAppImageRule) {
  // The root must lie outside /tmp: the rule treats an AppImage under /tmp as temporary whatever
  // $TMPDIR says, so the rows that expect false would fail there.
  testing::OutsideTempDir d;
  if (d.Path().empty()) GTEST_SKIP() << "no writable folder outside the temporary folders";
  const std::string root = d.Path().string();
  const std::string mount = root + "/mnt/.mount_QuorVa1";
  const std::string exe = d.Write("mnt/.mount_QuorVa1/usr/bin/quorvalith-desktop", "").string();
  const std::string image = d.Write("home/Apps/QuorValith.AppImage", "").string();
  const std::string tmpImage = d.Write("tmp/QuorValith.AppImage", "").string();
  // A folder with the name of an AppImage, to show that the file type decides and not the name.
  fs::create_directories(root + "/home/folder.AppImage");
  fs::create_symlink(exe, root + "/link");

  // The rows change one condition at a time. With TMPDIR at root + "/tm", the image in root +
  // "/tmp" is not temporary, since the match needs a slash after the root. When a condition on the
  // two AppImage variables fails, the expected path falls back to exe.
  const struct {
    std::string name;
    std::string exe;
    std::map<std::string, std::string> env;
    std::string path;
    bool temporary;
  } cases[] = {
      {"plain program", exe, {}, exe, false},
      {"links resolved", root + "/link", {}, exe, false},
      {"AppImage kept at home", exe, {{"APPIMAGE", image}, {"APPDIR", mount}}, image, false},
      {"AppImage in the temporary folder",
       exe,
       {{"APPIMAGE", tmpImage}, {"APPDIR", mount}, {"TMPDIR", root + "/tmp"}},
       tmpImage,
       true},
      {"temporary root with a trailing slash",
       exe,
       {{"APPIMAGE", tmpImage}, {"APPDIR", mount + "/"}, {"TMPDIR", root + "/tmp/"}},
       tmpImage,
       true},
      {"a root that is only a prefix of a name",
       exe,
       {{"APPIMAGE", tmpImage}, {"APPDIR", mount}, {"TMPDIR", root + "/tm"}},
       tmpImage,
       false},
      {"APPDIR unclean", exe, {{"APPIMAGE", image}, {"APPDIR", mount + "/x/.."}}, image, false},
      {"only APPIMAGE", exe, {{"APPIMAGE", image}}, exe, false},
      {"program outside APPDIR",
       exe,
       {{"APPIMAGE", image}, {"APPDIR", root + "/other"}},
       exe,
       false},
      {"APPIMAGE missing",
       exe,
       {{"APPIMAGE", root + "/gone.AppImage"}, {"APPDIR", mount}},
       exe,
       false},
      {"APPIMAGE a folder",
       exe,
       {{"APPIMAGE", root + "/home/folder.AppImage"}, {"APPDIR", mount}},
       exe,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = StableAppPath(c.exe, FakeEnv(c.env), "linux");
    EXPECT_EQ(got.Path, c.path);
    EXPECT_EQ(got.Temporary, c.temporary);
  }

  // /tmp counts whatever TMPDIR says.
  if (root.starts_with("/tmp/")) {
    auto got = StableAppPath(
        exe, FakeEnv({{"APPIMAGE", tmpImage}, {"APPDIR", mount}, {"TMPDIR", "/var/elsewhere"}}),
        "linux");
    EXPECT_TRUE(got.Temporary);
  }
}

// These paths are not expected to exist, so resolving fails and hands them back unchanged. That
// leaves the text rules: the bundle is cut out on "darwin", and "windows" never reports a
// temporary place.
TEST(StableAppPath, OtherSystems) {
  const struct {
    std::string os;
    std::string exe;
    std::string path;
    bool temporary;
  } cases[] = {
      {"darwin", "/Applications/QuorValith.app/Contents/MacOS/QuorValith",
       "/Applications/QuorValith.app", false},
      {"darwin", "/private/var/folders/x/T/AppTranslocation/A1/d/QuorValith.app/Contents/MacOS/q",
       "/private/var/folders/x/T/AppTranslocation/A1/d/QuorValith.app", true},
      {"darwin", "/Volumes/QuorValith/QuorValith.app/Contents/MacOS/QuorValith",
       "/Volumes/QuorValith/QuorValith.app", true},
      {"darwin", "/usr/local/bin/quorvalith-desktop", "/usr/local/bin/quorvalith-desktop", false},
      {"darwin", "/x/Contents/MacOS/q", "/x/Contents/MacOS/q", false},
      {"windows", "/tmp/QuorValith.exe", "/tmp/QuorValith.exe", false},
  };
  for (const auto& c : cases) {
    // TMPDIR is set to show that it plays no part here; the "windows" row lies in /tmp and still
    // expects false.
    auto got = StableAppPath(c.exe, FakeEnv({{"TMPDIR", "/tmp"}}), c.os);
    EXPECT_EQ(got.Path, c.path) << c.exe;
    EXPECT_EQ(got.Temporary, c.temporary) << c.exe;
  }
}

TEST(Location, MessageOnlyWhenTemporary) {
  EXPECT_EQ(ToJson(LocationFor(false)), (Json{{"temporary", false}, {"message", ""}}));
  EXPECT_EQ(ToJson(LocationFor(true)),
            (Json{{"temporary", true},
                  {"message",
                   "Keep the QuorValith file somewhere permanent, like your home folder, then open "
                   "it from there."}}));
  // A plain program in a temporary folder is not temporary on Linux, where the flag can be set
  // only for an AppImage.
  testing::TempDir d;
  const std::string exe = d.Write("bin/app", "").string();
  auto place = CurrentLocation(exe, FakeEnv({}));
  EXPECT_EQ(place.Path, exe);
  EXPECT_FALSE(place.Location.Temporary);
  EXPECT_FALSE(RunningLocation().Temporary);  // the test program itself
}

}  // namespace
}  // namespace qv::desktop
