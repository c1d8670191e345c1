#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "guard/guard.h"
#include "guard/guard_test_util.h"
#include "helpers/helpers.h"
#include "localapi/errors.h"

namespace qv::guard {
namespace {

using testutil::Fixture;
namespace fs = std::filesystem;

struct SettingsFixture : Fixture {
  testing::TempDir a, b;
  std::vector<std::string> asked;
  bool accept = true;
  SettingsFixture() {
    g->DataDir = home();
    g->P.OS = "linux";
    g->Cfg.ScanRoots = {A()};
    g->Confirm = [this](const std::string& title, const std::string&,
                        const std::string&) -> Status {
      asked.push_back(title);
      if (accept) return {};
      return Fail(Error("declined"));
    };
  }
  std::string A() const { return a.Path().string(); }
  std::string B() const { return b.Path().string(); }
  config::Config saved() { return config::Read(home()).first; }
};

TEST(Settings, Helpers) {
  EXPECT_TRUE(sameSet({"/a", "/b", "/a"}, {"/b", "/a"}));
  EXPECT_FALSE(sameSet({"/a"}, {"/A"}));
  EXPECT_EQ(cleanRoots({"/x//y/./z/", "/x/../w"}), (std::vector<std::string>{"/x/y/z", "/w"}));
  platform::Info p;
  p.Home = "/home/someone";
  EXPECT_TRUE(wholeFolder("/", p));
  EXPECT_TRUE(wholeFolder("/home/someone", p));
  EXPECT_FALSE(wholeFolder("/home/someone/src", p));
}

TEST(Settings, InvalidValuesAreRefused) {
  SettingsFixture fx;
  struct Case {
    localapi::SettingsPatch patch;
  } cases[] = {
      {{std::string("loud"), std::nullopt}},
      {{std::nullopt, std::vector<std::string>{"relative/dir"}}},
      {{std::nullopt, std::vector<std::string>{fx.A() + "/missing"}}},
  };
  for (const auto& c : cases) {
    auto r = fx.g->PatchSettings(c.patch);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(localapi::ErrInvalid));
  }
  EXPECT_FALSE(fs::exists(fx.home() + "/config.json"));
}

TEST(Settings, AnAddedFolderIsSavedAndApplied) {
  SettingsFixture fx;
  auto r = fx.g->PatchSettings({std::string("problems"), std::vector<std::string>{fx.A(), fx.B()}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ScanRoots, (std::vector<std::string>{fx.A(), fx.B()}));
  EXPECT_TRUE(fx.asked.empty());
  EXPECT_EQ(fx.saved().ScanRoots, (std::vector<std::string>{fx.A(), fx.B()}));
  EXPECT_EQ(fx.saved().NotifyMode, "problems");
  EXPECT_EQ(fx.g->Cfg.NotifyMode, "problems");
}

TEST(Settings, RemovingAFolderNeedsConfirmation) {
  SettingsFixture fx;
  fx.g->Cfg.ScanRoots = {fx.A(), fx.B()};
  fx.accept = false;
  auto r = fx.g->PatchSettings({std::nullopt, std::vector<std::string>{fx.A()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(fx.asked, (std::vector<std::string>{"QuorValith: stop watching folders?"}));
  EXPECT_FALSE(fs::exists(fx.home() + "/config.json"));
  fx.accept = true;
  r = fx.g->PatchSettings({std::nullopt, std::vector<std::string>{fx.A()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(fx.g->Cfg.ScanRoots, (std::vector<std::string>{fx.A()}));
}

TEST(Settings, TheSameValuesSaveNothing) {
  SettingsFixture fx;
  auto r = fx.g->PatchSettings({std::string(""), std::vector<std::string>{fx.A() + "/"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ScanRoots, (std::vector<std::string>{fx.A()}));
  EXPECT_FALSE(fs::exists(fx.home() + "/config.json"));
}

TEST(Settings, AnUnreadableConfigIsKeptAsideAndTheRunningSettingsWritten) {
  SettingsFixture fx;
  std::ofstream(fx.home() + "/config.json") << "{not json";
  auto r = fx.g->PatchSettings({std::string("all"), std::nullopt});
  ASSERT_TRUE(r);
  int kept = 0;
  for (const auto& e : fs::directory_iterator(fx.home())) {
    kept += e.path().filename().string().starts_with("config.json.broken-");
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(fx.saved().NotifyMode, "all");
}

TEST(AppWatch, AGoneAppHandsUpdatesBackToTheGuard) {
  SettingsFixture fx;
  fx.g->Cfg.ManagedBy = "app";
  fx.g->Cfg.AutoUpdate = false;
  fx.g->Cfg.AppPath = fx.A() + "/QuorValith.app";
  std::ofstream(fx.g->Cfg.AppPath) << "app";
  watchAppRemoved(*fx.g);
  EXPECT_EQ(fx.g->Cfg.ManagedBy, "app");
  fs::remove(fx.g->Cfg.AppPath);
  watchAppRemoved(*fx.g);
  EXPECT_EQ(fx.g->Cfg.ManagedBy, "");
  EXPECT_TRUE(fx.g->Cfg.AutoUpdate);
  EXPECT_TRUE(fx.saved().AutoUpdate);
  EXPECT_EQ(fx.saved().AppPath, "");
}

}  // namespace
}  // namespace qv::guard
