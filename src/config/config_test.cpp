#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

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

// A value JSON allows but no setting can hold costs only its own key: the user's other
// choices, "action": "report" above all, are still read.
TEST(Read, BadValueLeavesOnlyItsKeyAtTheDefault) {
  struct Case {
    std::string name, member;  // the member put between good ones
    bool wantError;
    std::function<void(Config&)> want;  // what the member itself leaves
  } cases[] = {
      {"number beyond double range", R"("quick_interval": 1e400)", true, nullptr},
      {"negative number beyond range", R"("full_interval": -1e400)", true, nullptr},
      {"beyond range for consent", R"("deps_online": 1e999)", true, nullptr},
      {"text that is not UTF-8", "\"update_channel\": \"be\xff\x74\x61\"", true, nullptr},
      {"list entry not UTF-8", "\"scan_roots\": [\"/a\", \"/\xc3\"]", true, nullptr},
      {"lone surrogate", R"("webhook_url": "https://h.example/\ud800")", true, nullptr},
      {"unknown key not UTF-8", "\"note\": \"\xff\"", false, nullptr},
      {"key not UTF-8", "\"act\xffion\": \"delete\"", false, nullptr},
      {"wrong kind", R"("prompt_timeout": "30")", true, nullptr},
      // Zero or below means off, no limit or the floor to the readers: kept as written.
      {"negative timeout", R"("prompt_timeout": -1)", false,
       [](Config& c) { c.PromptTimeout = -1; }},
      {"negative full interval", R"("full_interval": -21600)", false,
       [](Config& c) { c.FullInterval = -21600; }},
      {"negative report count", R"("report_keep": -3)", false,
       [](Config& c) { c.ReportKeep = -3; }},
      {"negative journal age", R"("journal_keep_days": -1)", false,
       [](Config& c) { c.JournalKeepDays = -1; }},
      {"negative quarantine size", R"("quarantine_keep_mb": -1)", false,
       [](Config& c) { c.QuarantineKeepMB = -1; }},
      {"negative tick", R"("quick_interval": -5)", false, [](Config& c) { c.QuickInterval = -5; }},
      {"negative update interval", R"("update_interval": -1)", false,
       [](Config& c) { c.UpdateInterval = -1; }},
      {"huge negative clone size", R"("clone_keep_mb": -9223372036854775807)", false,
       [](Config& c) { c.CloneKeepMB = -(int64_t{1} << 30); }},
      {"huge negative process watch", R"("process_watch_ms": -9223372036854775808)", false,
       [](Config& c) { c.ProcessWatchMS = -315360000000; }},
      // Too large: held to a bound that no time or size computation can overflow.
      {"huge timeout", R"("prompt_timeout": 9223372036854775807)", false,
       [](Config& c) { c.PromptTimeout = 86400; }},
      {"huge tick", R"("quick_interval": 9223372036854775807)", false,
       [](Config& c) { c.QuickInterval = 315360000; }},
      {"huge process watch", R"("process_watch_ms": 9223372036854775807)", false,
       [](Config& c) { c.ProcessWatchMS = 315360000000; }},
      {"huge full interval", R"("full_interval": 9223372036854775807)", false,
       [](Config& c) { c.FullInterval = 315360000; }},
      {"huge indicator interval", R"("ioc_update_interval": 4000000000000)", false,
       [](Config& c) { c.IOCUpdateInterval = 315360000; }},
      {"huge update interval", R"("update_interval": 9223372036854775807)", false,
       [](Config& c) { c.UpdateInterval = 315360000; }},
      {"huge report count", R"("report_keep": 9223372036854775807)", false,
       [](Config& c) { c.ReportKeep = 1000000; }},
      {"huge journal age", R"("journal_keep_days": 9223372036854775807)", false,
       [](Config& c) { c.JournalKeepDays = 3650; }},
      {"huge quarantine age", R"("quarantine_keep_days": 100000000000)", false,
       [](Config& c) { c.QuarantineKeepDays = 3650; }},
      {"huge clone age", R"("clone_keep_days": 9223372036854775807)", false,
       [](Config& c) { c.CloneKeepDays = 3650; }},
      {"huge journal size", R"("journal_keep_mb": 9223372036854775807)", false,
       [](Config& c) { c.JournalKeepMB = int64_t{1} << 30; }},
      {"huge quarantine size", R"("quarantine_keep_mb": 9223372036854775807)", false,
       [](Config& c) { c.QuarantineKeepMB = int64_t{1} << 30; }},
      {"huge clone size", R"("clone_keep_mb": 9223372036854775807)", false,
       [](Config& c) { c.CloneKeepMB = int64_t{1} << 30; }},
      // The ends of the ranges are kept as written.
      {"zero timeout", R"("prompt_timeout": 0)", false, [](Config& c) { c.PromptTimeout = 0; }},
      {"zero keeps", R"("report_keep": 0, "journal_keep_mb": 0, "quarantine_keep_days": 0)", false,
       [](Config& c) {
         c.ReportKeep = 0;
         c.JournalKeepMB = 0;
         c.QuarantineKeepDays = 0;
       }},
      {"largest timeout", R"("prompt_timeout": 86400)", false,
       [](Config& c) { c.PromptTimeout = 86400; }},
  };
  for (const auto& c : cases) {
    for (bool first : {true, false}) {
      std::string text = first ? "{" + c.member + R"(, "action": "report", "deep": true,)" +
                                     R"( "exclude": ["/x"], "journal_keep_days": 30})"
                               : R"({"action": "report", "deep": true, "exclude": ["/x"],)" +
                                     std::string(" ") + c.member + R"(, "journal_keep_days": 30})";
      if (c.member.find("journal_keep_days") != std::string::npos) {
        text = "{" + c.member + R"(, "action": "report", "deep": true, "exclude": ["/x"]})";
      }
      testing::TempDir dir;
      dir.Write("config.json", text);
      auto [cfg, st] = Read(dir.Path().string());
      EXPECT_EQ(!st, c.wantError) << c.name << (st ? "" : ": " + st.error().Text());
      Config want;
      want.Action = "report";
      want.Deep = true;
      want.Exclude = {"/x"};
      if (c.member.find("journal_keep_days") == std::string::npos) want.JournalKeepDays = 30;
      if (c.want) c.want(want);
      EXPECT_EQ(cfg, want) << c.name << (first ? " (first)" : " (later)");
    }
  }
}

TEST(Read, BadValueErrorNamesItsKey) {
  Config c;
  auto st = Decode(R"({"prompt_timeout": "30", "action": "ask"})", c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("\"prompt_timeout\""), std::string::npos) << st.error().Text();
  EXPECT_EQ(c.Action, "ask");
  st = Decode(R"({"quick_interval": 1e400})", c);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("\"quick_interval\""), std::string::npos) << st.error().Text();
}

// Only values are forgiven: a document that is not JSON still leaves every default.
TEST(Read, BrokenDocumentAroundABadValueKeepsAllDefaults) {
  const std::string texts[] = {
      "{\"action\": \"report\", \"deep\": 1e400",
      "{\"action\": \"report\", \"x\": \"\xff\",}",
      "{\"action\": \"report\", \"x\": \"\xff\"} x",
      "{\"action\": \"report\" \"x\": \"\xff\"}",
      "{\"action\": \"report\", \"x\": \"a\tb\xff\"}",
      "{\"action\": \"report\", \"x\": [1e400,]}",
      "{\"action\": \"report\", \"x\": 01, \"y\": \"\xff\"}",
      "{\"action\": \"report\", \"x\": \"\\q\xff\"}",
      "[\"\xff\"]",
      "\"\xff\"",
  };
  for (const auto& t : texts) {
    Config c;
    EXPECT_FALSE(Decode(t, c)) << t;
    EXPECT_EQ(c, Config{}) << t;
  }
  // A document nested deeper than the JSON reader follows is unreadable as a whole, also
  // when it holds an unusable value besides.
  for (std::string bad : {"", "\"x\": \"\xff\", "}) {
    std::string deep = "{\"action\": \"report\", " + bad + "\"y\": " + std::string(600, '[') +
                       std::string(600, ']') + "}";
    Config c;
    auto st = Decode(deep, c);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("nested too deeply"), std::string::npos) << st.error().Text();
    EXPECT_EQ(c, Config{});
  }
}

// A FIFO in place of the file must not wait for a writer.
TEST(Read, FifoGivesDefaultsAndAnErrorAtOnce) {
  testing::TempDir dir;
  fs::path fifo = dir.Path() / "config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return Read(dir.Path().string()); });
  if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer";
    // Let the stuck read go so the test can end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  auto [cfg, st] = pending.get();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(fifo.string()), std::string::npos) << st.error().Text();
  EXPECT_EQ(cfg, Config{});
}

TEST(Read, UnreadableFileIsAnErrorWithDefaults) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"larger than a settings file can be",
       [](const fs::path& p) {
         std::ofstream(p) << R"({"action": "report", "x": ")" << std::string(4 << 20, 'a')
                          << R"("})";
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    fs::path file = dir.Path() / "config.json";
    c.make(file);
    auto [cfg, st] = Read(dir.Path().string());
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().Text().find(file.string()), std::string::npos) << st.error().Text();
    EXPECT_EQ(cfg, Config{}) << c.name;
  }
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
  c.QuickInterval = 7;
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

TEST(KindOf, ExactKeysOnly) {
  const std::pair<std::string_view, std::optional<Kind>> cases[] = {
      {"scan_roots", Kind::List},
      {"realtime", Kind::Switch},
      {"full_interval", Kind::Number},
      {"webhook_url", Kind::Text},
      {"deps_online", Kind::OptionalSwitch},
      {"Deep", std::nullopt},
      {"nope", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(KindOf(key), want) << key;
}

}  // namespace
}  // namespace qv::config
