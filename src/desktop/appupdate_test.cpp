/*
 * Runs the updater against a fake release site and a temporary folder laid out like a mounted
 * AppImage, so a real file gets replaced but no process does. The updater tests serve a feed, wire
 * an AppUpdater through setup, and then check the image's bytes, its folder and the stored restart
 * request. One test follows a good update to the end, one serves six bad releases that must leave
 * the image alone, and one covers having nothing to install or run.
 */
#include "desktop/appupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "desktop/fake_env.h"
#include "desktop/fake_releases.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// An app run from an AppImage: the image file in a folder of its own, and the mounted
// folder (APPDIR) holding the executable.
struct FakeAppImage {
  // Members are initialised in this order, and each later one needs those before it: the files are
  // written into dir, and vars holds the path of image.
  qv::testing::TempDir dir;
  fs::path image = dir.Write("apps/QuorValith-x86_64.AppImage", "old app");
  fs::path exe = dir.Write("mount/usr/bin/quorvalith-desktop", "inside");
  EnvLookup vars =
      FakeEnv({{"APPIMAGE", image.string()}, {"APPDIR", (dir.Path() / "mount").string()}});
  // Restart refuses a target without execute permission, so the image needs the bit from the
  // start.
  FakeAppImage() { fs::permissions(image, fs::perms(0755)); }
};

TEST(SelfUpdateTarget, OnlyAnAppImageReplacesItselfOnLinux) {
  FakeAppImage app;
  EXPECT_EQ(selfUpdateTarget("linux", app.exe.string(), app.vars), app.image.string());
  // Run from anywhere else: no target, the page offers the download instead.
  EXPECT_EQ(selfUpdateTarget("linux", app.exe.string(), FakeEnv({})), "");
  // Here the executable is the image file itself and not a program inside it, so there is no
  // mounted copy to replace.
  EXPECT_EQ(selfUpdateTarget("linux", app.image.string(), app.vars), "");
  EXPECT_EQ(selfUpdateTarget("linux", "", app.vars), "");
  // APPIMAGE names a file that does not exist, which also leaves no target.
  EXPECT_EQ(selfUpdateTarget("linux", app.exe.string(),
                             FakeEnv({{"APPIMAGE", (app.dir.Path() / "gone").string()},
                                      {"APPDIR", (app.dir.Path() / "mount").string()}})),
            "");

  EXPECT_EQ(selfUpdateTarget("windows", "C:\\QuorValith\\QuorValith.exe", FakeEnv({})),
            "C:\\QuorValith\\QuorValith.exe");
  const fs::path mac = app.dir.Write("QuorValith.app/Contents/MacOS/QuorValith", "mac");
  EXPECT_EQ(selfUpdateTarget("darwin", mac.string(), FakeEnv({})),
            (app.dir.Path() / "QuorValith.app").string());
  // The executable lies outside any ".app" bundle.
  EXPECT_EQ(selfUpdateTarget("darwin", app.exe.string(), FakeEnv({})), "");
  EXPECT_EQ(selfUpdateTarget("freebsd", app.exe.string(), FakeEnv({})), "");

  EXPECT_TRUE(updatesOn("0.8.0"));
  EXPECT_FALSE(updatesOn("dev"));
  EXPECT_FALSE(updatesOn(""));
  EXPECT_EQ(NewAppUpdater("dev", {}, nullptr), nullptr);
  EXPECT_NE(NewAppUpdater("0.8.0", {}, nullptr), nullptr);
}

class AppUpdaterTest : public ::testing::Test, public ReleaseSite {
 protected:
  // Fills the caller's object in place, because the mutex inside it rules out copying or moving.
  // Target comes from the real rule, so these tests also depend on the AppImage being recognised.
  void setup(AppUpdater& u) {
    u.Releases = feed();
    u.Current = "0.8.0";
    u.OS = "linux";
    u.Arch = "amd64";
    u.Target = selfUpdateTarget("linux", app.exe.string(), app.vars);
    u.Args = {"--hidden"};
    u.Quit = [this] { ++quits; };
  }

  FakeAppImage app;
  int quits = 0;
};

TEST_F(AppUpdaterTest, AVerifiedUpdateReplacesTheAppImageAndRestartsWithTheSameArguments) {
  const std::string fresh(300000, 'n');
  ServeFeed(Json::array({Publish("0.9.0", fresh)}));
  AppUpdater u;
  setup(u);
  ASSERT_TRUE(CanSelfUpdate(u.Target));

  auto found = u.Check(Context());
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  ASSERT_TRUE(u.Pending().has_value());
  EXPECT_EQ(u.Pending()->Version, "0.9.0");

  std::vector<std::pair<int64_t, int64_t>> progress;
  auto st = u.Install(Context(), [&](int64_t d, int64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(st) << st.error().Text();
  // Comparing inside EXPECT_TRUE keeps a failure from printing 300000 bytes.
  EXPECT_TRUE(qv::testing::ReadFile(app.image) == fresh);
  EXPECT_EQ(fs::status(app.image).permissions() & fs::perms::all, fs::perms(0755));
  // The image alone in its folder shows that the temporary file used by the install is gone.
  EXPECT_EQ(names(app.image.parent_path()), std::vector<std::string>{"QuorValith-x86_64.AppImage"});
  ASSERT_FALSE(progress.empty());
  // The callback gets the bytes done and the total, and the last report has to reach the full
  // size.
  EXPECT_EQ(progress.back(), std::make_pair(int64_t{300000}, int64_t{300000}));

  ASSERT_TRUE(u.Restart());
  EXPECT_EQ(quits, 1);
  auto req = u.TakeRestart();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Path, app.image.string());
  EXPECT_EQ(req->Argv, (std::vector<std::string>{app.image.string(), "--hidden"}));
  // The first TakeRestart emptied the request, so a restart cannot happen twice.
  EXPECT_FALSE(u.TakeRestart().has_value());

  std::string execPath;
  std::vector<std::string> execArgs;
  // Records the call in place of the default, which would replace the test process.
  auto ex = ExecRestart(*req, [&](const std::string& p, const std::vector<std::string>& a) {
    execPath = p;
    execArgs = a;
    return Status{};
  });
  EXPECT_TRUE(ex);
  EXPECT_EQ(execPath, app.image.string());
  EXPECT_EQ(execArgs, req->Argv);
}

TEST_F(AppUpdaterTest, EveryRefusalLeavesTheAppImageAsItWas) {
  // Each case serves a release with one defect. notVerified tells whether the failure must be
  // ErrNotVerified: wrong content, a missing marker line and a foreign key are, while a size that
  // does not match or a signature that cannot be fetched is some other error.
  struct Case {
    std::string name;
    std::function<void()> serve;
    bool notVerified;
  } cases[] = {
      {"flipped byte",
       [&] {
         // The file is swapped after publishing for one that is also ten bytes long, so its size
         // cannot give the change away.
         ServeFeed(Json::array({Publish("0.9.0", "0123456789")}));
         host.Put("/v0.9.0/QuorValith-x86_64.AppImage", "0123456788");
       },
       true},
      {"no marker line", [&] { ServeFeed(Json::array({Publish("0.9.0", "0123456789", false)})); },
       true},
      {"short by one byte",
       [&] {
         // Nine bytes are served while the feed announces ten.
         Json r = Publish("0.9.0", "012345678");
         r["assets"][0]["size"] = 10;
         ServeFeed(Json::array({r}));
       },
       false},
      {"another key",
       [&] {
         // Static, so the address handed to Publish stays valid after this function returns.
         static trust::testing::KeyPair stranger;
         ServeFeed(Json::array({Publish("0.9.0", "0123456789", true, &stranger)}));
       },
       true},
      {"one byte too many",
       [&] {
         // Eleven bytes are served while the feed announces ten.
         Json r = Publish("0.9.0", "0123456789A");
         r["assets"][0]["size"] = 10;
         ServeFeed(Json::array({r}));
       },
       false},
      {"signature gone",
       [&] {
         ServeFeed(Json::array({Publish("0.9.0", "0123456789")}));
         host.SetStatus("/v0.9.0/checksums.txt.sig", 404);
       },
       false},
  };
  for (const auto& c : cases) {
    c.serve();
    // A new updater for each case carries no pending release over. The image is shared by all
    // cases, so damage done by one would show in the later ones too.
    AppUpdater u;
    setup(u);
    auto found = u.Check(Context());
    // The check succeeds even for a bad release; it is the install that must refuse.
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto st = u.Install(Context(), nullptr);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Is(ErrNotVerified), c.notVerified) << c.name << ": " << st.error().Text();
    EXPECT_EQ(qv::testing::ReadFile(app.image), "old app") << c.name;
    EXPECT_EQ(names(app.image.parent_path()),
              std::vector<std::string>{"QuorValith-x86_64.AppImage"})
        << c.name;
  }
}

TEST_F(AppUpdaterTest, NothingPendingOrNothingToRun) {
  ServeFeed(Json::array());
  AppUpdater u;
  setup(u);
  // Before any check there is nothing to install; after a check that found nothing, the answer is
  // the same.
  auto none = u.Install(Context(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoPendingRelease));
  auto found = u.Check(Context());
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  EXPECT_TRUE(u.Install(Context(), nullptr).error().Is(ErrNoPendingRelease));

  // With no execute bit at all, access with X_OK fails even for root.
  fs::permissions(app.image, fs::perms(0644));
  auto st = u.Restart();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("cannot be run"));
  // The refusal comes before the request is stored and before Quit, so the app keeps running.
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(u.TakeRestart().has_value());
}

}  // namespace
}  // namespace qv::desktop
