#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_home.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultFile = R"({
  "scan_roots": [],
  "exclude": [],
  "js_all": true,
  "deep": false,
  "quick_interval": 5,
  "process_watch_ms": 250,
  "full_interval": 21600,
  "ioc_update_interval": 86400,
  "realtime": true,
  "action": "quarantine",
  "auto_kill": true,
  "auto_clean": true,
  "prompt": true,
  "prompt_timeout": 180,
  "notify_desktop": true,
  "notify_sweeps": true,
  "notify_min_severity": "HIGH",
  "webhook_url": "",
  "webhook_min_severity": "HIGH",
  "block_c2": true,
  "ioc_update": true,
  "ioc_update_url": "",
  "report_keep": 60,
  "journal": true,
  "journal_min_severity": "WARNING",
  "journal_keep_mb": 100,
  "journal_keep_days": 365,
  "quarantine_keep_days": 90,
  "quarantine_keep_mb": 500,
  "clone_keep_days": 3,
  "clone_keep_mb": 2048,
  "auto_update": true,
  "update_channel": "stable",
  "update_interval": 21600,
  "update_api_url": "",
  "notify_mode": "",
  "managed_by": "",
  "app_path": ""
})";

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Read, NoFileGivesDefaultsAndSaveWritesEmptyLists) {
  testing::TempDir dir;
  auto [cfg, st] = Read(dir.Path().string());
  EXPECT_TRUE(st);
  EXPECT_EQ(cfg, Config{});
  auto [path, saved] = cfg.Save(dir.Path().string());
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(path, (dir.Path() / "config.json").string());
  EXPECT_EQ(testing::ReadFile(path), kDefaultFile);
}

TEST(Read, FileOverDefaults) {
  testing::TempDir dir;
  dir.Write("config.json", R"({"action": "ask"})");
  auto [cfg, st] = Read(dir.Path().string());
  EXPECT_TRUE(st);
  Config want;
  want.Action = "ask";
  EXPECT_EQ(cfg, want);
}

TEST(Read, DamagedFilesGiveUsableSettingsAndAnError) {
  struct Case {
    std::string name, text;
    std::function<void(Config&)> want;  // changes from the defaults that must survive
  } cases[] = {
      {"text for an integer", R"({"deep": true, "quick_interval": "5", "prompt_timeout": 30})",
       [](Config& c) {
         c.Deep = true;
         c.PromptTimeout = 30;
       }},
      {"fraction for an integer", R"({"quick_interval": 5.5, "action": "report"})",
       [](Config& c) { c.Action = "report"; }},
      {"integer out of range", R"({"report_keep": 9223372036854775808})", nullptr},
      {"number for a text", R"({"action": 1, "journal": false})",
       [](Config& c) { c.Journal = false; }},
      {"text for a bool", R"({"deep": "true", "exclude": ["/x"]})",
       [](Config& c) { c.Exclude = {"/x"}; }},
      {"list with a number", R"({"scan_roots": ["/a", 2]})", nullptr},
      {"object for a list", R"({"exclude": {}})", nullptr},
      {"text for optional bool", R"({"deps_online": "yes"})", nullptr},
      {"not JSON", R"({"action": "ask",)", nullptr},
      {"empty file", "", nullptr},
      {"a list, not an object", R"(["action"])", nullptr},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.Write("config.json", c.text);
    auto [cfg, st] = Read(dir.Path().string());
    EXPECT_FALSE(st) << c.name;
    Config want;
    if (c.want) c.want(want);
    EXPECT_EQ(cfg, want) << c.name;
  }
}

TEST(Read, UnreadableFileIsAnErrorWithDefaults) {
  testing::TempDir dir;
  fs::create_directory(dir.Path() / "config.json");
  auto [cfg, st] = Read(dir.Path().string());
  EXPECT_FALSE(st);
  EXPECT_EQ(cfg, Config{});
}

TEST(Decode, KeysMatchRegardlessOfCaseAndUnknownKeysAreDropped) {
  Config c;
  // "\u017f" is the long s, which folds to s.
  ASSERT_TRUE(Decode(R"({"ACTION":"delete","Auto_Kill":false,"\u017fcan_roots":["/r"],)"
                     R"("unknown":1,"quick_interval":1,"QUICK_INTERVAL":2})",
                     c));
  EXPECT_EQ(c.Action, "delete");
  EXPECT_FALSE(c.AutoKill);
  EXPECT_EQ(c.ScanRoots, std::vector<std::string>{"/r"});
  EXPECT_EQ(c.QuickInterval, 2);  // the later key wins
  EXPECT_EQ(Encode(c).find("unknown"), std::string::npos);
  // A top-level null changes nothing and is no error.
  Config d;
  EXPECT_TRUE(Decode("null", d));
  EXPECT_EQ(d, Config{});
}

TEST(Decode, NullsKeepValuesExceptListsAndConsent) {
  Config c;
  c.DepsOnline = true;
  ASSERT_TRUE(Decode(R"({"action":null,"deep":null,"report_keep":null,"exclude":null,)"
                     R"("deps_online":null})",
                     c));
  EXPECT_EQ(c.Action, "quarantine");
  EXPECT_EQ(c.ReportKeep, 60);
  EXPECT_FALSE(c.DepsOnline.has_value());
  EXPECT_TRUE(c.Exclude.empty());
  std::string file = Encode(c);
  EXPECT_NE(file.find("\"exclude\": null,"), std::string::npos);
  EXPECT_NE(file.find("\"scan_roots\": [],"), std::string::npos);
  EXPECT_EQ(file.find("deps_online"), std::string::npos);
  // Once the list gets entries it is written as a list again.
  c.Exclude = {"/tmp"};
  EXPECT_NE(Encode(c).find("\"exclude\": [\n    \"/tmp\"\n  ],"), std::string::npos);
}

TEST(Save, ConsentIsWrittenOnlyWhenSet) {
  testing::TempDir dir;
  dir.Write("config.json", R"({"deps_online": false})");
  auto [cfg, st] = Read(dir.Path().string());
  ASSERT_TRUE(st);
  ASSERT_TRUE(cfg.DepsOnline.has_value());
  EXPECT_FALSE(*cfg.DepsOnline);
  ASSERT_TRUE(cfg.Save(dir.Path().string()).second);
  std::string file = testing::ReadFile(dir.Path() / "config.json");
  EXPECT_NE(file.find(",\n  \"deps_online\": false\n}"), std::string::npos);
  EXPECT_EQ(file.back(), '}');

  testing::TempDir other;
  ASSERT_TRUE(Config{}.Save(other.Path().string()).second);
  auto [again, st2] = Read(other.Path().string());
  ASSERT_TRUE(st2);
  EXPECT_FALSE(again.DepsOnline.has_value());
  EXPECT_EQ(testing::ReadFile(other.Path() / "config.json").find("deps_online"), std::string::npos);
}

TEST(Save, EscapesMarkupAndRoundTrips) {
  testing::TempDir dir;
  Config c;
  c.WebhookURL = "https://h.example/x?a=1&b=<2>";
  c.ScanRoots = {"/a", "~/b"};
  c.DepsOnline = true;
  c.QuickInterval = -1;
  ASSERT_TRUE(c.Save(dir.Path().string()).second);
  std::string file = testing::ReadFile(dir.Path() / "config.json");
  EXPECT_NE(file.find(R"("webhook_url": "https://h.example/x?a=1\u0026b=\u003c2\u003e",)"),
            std::string::npos);
  auto [back, st] = Read(dir.Path().string());
  ASSERT_TRUE(st);
  EXPECT_EQ(back, c);
}

TEST(Save, CreatesPrivateFolderAndFile) {
  testing::TempDir dir;
  fs::path home = dir.Path() / "a" / "b";
  auto [path, st] = Config{}.Save(home.string());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(modeOf(dir.Path() / "a"), 0700u);
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  // Nothing but the file is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Save, FolderThatCannotBeMadeGivesNoPath) {
  testing::TempDir dir;
  dir.Write("file", "x");
  auto [path, st] = Config{}.Save((dir.Path() / "file" / "sub").string());
  EXPECT_FALSE(st);
  EXPECT_EQ(path, "");
}

TEST(Roots, KeepsExistingFoldersInOrder) {
  testing::TempHome home;
  fs::create_directories(home.Home() / "code");
  fs::create_directories(home.Root() / "real");
  fs::create_symlink(home.Root() / "real", home.Root() / "link");
  testing::TempDir scratch;
  auto file = scratch.Write("plain", "x");

  Config c;
  c.ScanRoots = {(home.Root() / "missing").string(), "~/code", (home.Root() / "link").string(),
                 file.string(), "~/code"};
  bool called = false;
  auto defaults = [&] {
    called = true;
    return std::vector<std::string>{};
  };
  EXPECT_EQ(c.Roots(defaults), (std::vector<std::string>{(home.Home() / "code").string(),
                                                         (home.Root() / "link").string(),
                                                         (home.Home() / "code").string()}));
  EXPECT_FALSE(called);

  Config empty;
  auto fromDefaults = empty.Roots([&] {
    return std::vector<std::string>{(home.Root() / "real").string(),
                                    (home.Root() / "gone").string()};
  });
  EXPECT_EQ(fromDefaults, std::vector<std::string>{(home.Root() / "real").string()});
}

TEST(SweepNotes, ModeDecidesThenTheSwitch) {
  struct Case {
    std::string mode;
    bool sweeps, want;
  } cases[] = {
      {"all", false, true}, {"problems", true, false}, {"", true, true},
      {"", false, false},   {"ALL", false, false},     {"other", true, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.NotifyMode = c.mode;
    cfg.NotifySweeps = c.sweeps;
    EXPECT_EQ(cfg.SweepNotes(), c.want) << c.mode << " " << c.sweeps;
  }
}

}  // namespace
}  // namespace qv::config
