#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "feedback/feedback.h"
#include "platform/run.h"
#include "testing/temp_home.h"

namespace qv::feedback {
namespace {

namespace fs = std::filesystem;

struct ZipEntry {
  std::string name;
  std::string content;
  zip_int32_t method = -1;
};

std::vector<ZipEntry> readZip(const std::string& path) {
  std::vector<ZipEntry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    ZipEntry e{st.name, std::string(st.size, '\0'), static_cast<zip_int32_t>(st.comp_method)};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f != nullptr) {
      zip_fread(f, e.content.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(TailLines, KeepsTheLastLines) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    size_t n;
    std::string want;
  } cases[] = {
      {"short file", "a\nb\n", 5, "a\nb\n"},
      {"cut to the last two", "a\nb\nc\n", 2, "b\nc\n"},
      {"trailing line feeds collapse", "a\nb\n\n\n", 1, "b\n"},
      {"no final line feed", "a\nb", 1, "b\n"},
      {"empty file", "", 3, "\n"},
  };
  for (const Case& c : cases) {
    auto p = dir.Write(c.name, c.content);
    EXPECT_EQ(tailLines(p.string(), c.n), c.want) << c.name;
  }
  EXPECT_EQ(tailLines((dir.Path() / "missing").string(), 3), "");
  auto big = dir.Write("guard.log", numbered(1, 5000));
  EXPECT_EQ(tailLines(big.string(), 2000), numbered(3001, 5000));
}

TEST(Readme, HasTheFixedLayout) {
  testing::TempHome home;
  home.SetEnv("TZ", "UTC");
  ::tzset();
  auto t = journal::ParseTime("2026-12-05T14:03:09Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(readme(*t, *t, 7, true),
            "QuorValith feedback bundle, created 2026-12-05T14:03:09Z\n\n"
            "Period: since 2026-12-05 14:03\n"
            "Events: 7\n"
            "Redacted: true (home folder -> ~, user and host names removed, token-shaped "
            "strings masked)\n\n"
            "journal.jsonl      every finding, action, decision, sweep, update and error in "
            "the period\n"
            "guard.log          the last 2000 lines of the guard's log\n"
            "latest-report.json the most recent full scan report\n"
            "config.json        settings (the webhook URL and any secrets masked)\n"
            "summary.txt        version, system and protection status\n");
}

class BundleTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  std::string dir_ = home_.DataDir().string();
  std::string zip_ = (home_.Root() / "out.zip").string();

  void writeEvent(const std::string& title) {
    journal::Journal j;
    j.Dir = dir_;
    journal::Event e;
    e.Kind = "finding";
    e.Sev = "CRITICAL";
    e.Title = title;
    e.Path = home_.Home().string() + "/proj/index.js";
    j.Write(e);
  }
};

TEST_F(BundleTest, HoldsTheSixEntriesInOrderRedacted) {
  const std::string token = "gh" + std::string("p_") + std::string(36, 'a');
  writeEvent("loader " + token);
  writeEvent("second");
  fs::create_directories(home_.DataDir() / "reports");
  std::ofstream(home_.DataDir() / "guard.log") << numbered(1, 5000);
  std::ofstream(home_.DataDir() / "reports" / "latest.json") << "{\"host\":\"devbox\"}\n";

  Redactor r{home_.Home().string(), "alice", "devbox"};
  auto b = WriteBundle(zip_, dir_, "version 1 on devbox, user alice\n",
                       "{\n  \"webhook_url\": \"https://hooks.example/T000/B000/XXXX\"\n}", &r,
                       journal::kZeroTime);
  ASSERT_TRUE(b) << b.error().Text();
  const std::vector<std::string> want = {"README.txt", "summary.txt",        "journal.jsonl",
                                         "guard.log",  "latest-report.json", "config.json"};
  EXPECT_EQ(b->Files, want);
  EXPECT_EQ(b->Events, 2);
  EXPECT_EQ(b->Path, zip_);

  struct stat st {};
  ASSERT_EQ(::stat(zip_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto entries = readZip(zip_);
  ASSERT_EQ(names(entries), want);
  std::map<std::string, std::string> content;
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    content[e.name] = e.content;
  }
  EXPECT_NE(content["README.txt"].find("Redacted: true"), std::string::npos);
  EXPECT_EQ(content["summary.txt"], "version 1 on <host>, user <user>\n");
  EXPECT_EQ(content["journal.jsonl"].find(token), std::string::npos);
  EXPECT_NE(content["journal.jsonl"].find("loader <redacted>"), std::string::npos);
  EXPECT_NE(content["journal.jsonl"].find("\"path\":\"~/proj/index.js\""), std::string::npos);
  EXPECT_EQ(content["guard.log"], numbered(3001, 5000));
  EXPECT_EQ(content["latest-report.json"], "{\"host\":\"<host>\"}\n");
  EXPECT_EQ(content["config.json"], "{\n  \"webhook_url\": \"<redacted>\"\n}");
}

TEST_F(BundleTest, LeavesOutMissingEntries) {
  writeEvent("one");
  auto b = WriteBundle(zip_, dir_, "summary\n", "{}", nullptr, journal::kZeroTime);
  ASSERT_TRUE(b) << b.error().Text();
  const std::vector<std::string> want = {"README.txt", "summary.txt", "journal.jsonl",
                                         "config.json"};
  EXPECT_EQ(b->Files, want);
  auto entries = readZip(zip_);
  EXPECT_EQ(names(entries), want);
  EXPECT_NE(entries[0].content.find("Redacted: false"), std::string::npos);
}

TEST_F(BundleTest, CountsOnlyEventsSinceTheTime) {
  writeEvent("old");
  auto b = WriteBundle(zip_, dir_, "", "", nullptr, journal::Clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->Events, 0);
  const std::vector<std::string> want = {"README.txt"};
  EXPECT_EQ(b->Files, want);
}

TEST_F(BundleTest, FailsWhenTheZipCannotBeCreated) {
  auto b = WriteBundle((home_.Root() / "no" / "such" / "x.zip").string(), dir_, "s", "c", nullptr,
                       journal::kZeroTime);
  EXPECT_FALSE(b);
}

TEST_F(BundleTest, OpensWithUnzip) {
  if (::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip is not installed";
  writeEvent("one");
  ASSERT_TRUE(WriteBundle(zip_, dir_, "summary\n", "{}", nullptr, journal::kZeroTime));
  platform::Command cmd;
  cmd.program = "/usr/bin/unzip";
  cmd.args = {"-l", zip_};
  cmd.limit = std::chrono::seconds(30);
  auto r = platform::RunCommand(cmd);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* n : {"README.txt", "summary.txt", "journal.jsonl", "config.json"}) {
    EXPECT_NE(r.out.find(n), std::string::npos) << n;
  }
}

}  // namespace
}  // namespace qv::feedback
