#include "journal/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "findings/explain.h"
#include "testing/temp_home.h"

namespace qv::journal {
namespace {

namespace fs = std::filesystem;
using findings::Severity;

// A fixture whose environment (TZ included) is restored, and tzset re-run, at the end.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("UTC"); }
  void TearDown() override {
    holder_.reset();
    ::tzset();
  }

  void SetZone(const std::string& tz) {
    home_.SetEnv("TZ", tz);
    ::tzset();
  }
  std::string Dir() const { return home_.DataDir().string(); }

  std::unique_ptr<testing::TempHome> holder_ = std::make_unique<testing::TempHome>();
  testing::TempHome& home_ = *holder_;
};

TimePoint localTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return Clock::from_time_t(::mktime(&tm));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string gunzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "";
  std::string out;
  char buf[4096];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::gzclose(gz);
  return out;
}

void writeGzip(const std::string& path, const std::string& content) {
  gzFile gz = ::gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(::gzwrite(gz, content.data(), static_cast<unsigned>(content.size())),
            static_cast<int>(content.size()));
  ASSERT_EQ(::gzclose(gz), Z_OK);
}

std::string line(const std::string& kind, const std::string& note,
                 const std::string& ts = "2026-12-11T10:00:00Z") {
  return R"({"ts":")" + ts + R"(","kind":")" + kind + R"(","note":")" + note + "\"}\n";
}

std::vector<std::string> notes(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Note);
  return out;
}

TEST_F(JournalTest, EventJsonKeepsOrderAndLeavesOutEmptyKeys) {
  Event e;
  e.TS = "2026-12-05T14:03:09Z";
  e.Kind = "action";
  e.Title = "<b> & co";
  e.PID = 42;
  e.OK = false;
  e.Evidence = {"one"};
  e.Data = Json::object();
  e.Data["zeta"] = 1;
  e.Data["alpha"] = Json{{"y", 1}, {"b", 2}};
  EXPECT_EQ(DumpJson(ToJson(e), {.escapeHtml = true}),
            R"({"ts":"2026-12-05T14:03:09Z","kind":"action","title":"\u003cb\u003e \u0026 co",)"
            R"("pid":42,"ok":false,"evidence":["one"],"data":{"alpha":{"b":2,"y":1},"zeta":1}})");

  Event bare;
  EXPECT_EQ(DumpJson(ToJson(bare)), R"({"ts":"","kind":""})");

  auto back = EventFromJson(ToJson(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Title, e.Title);
  EXPECT_EQ(back->PID, 42);
  EXPECT_EQ(back->OK, std::optional<bool>(false));
  EXPECT_EQ(back->Evidence, e.Evidence);
  EXPECT_EQ(back->Data["alpha"]["b"], 2);
}

TEST_F(JournalTest, EventFromJsonRejectsWrongKinds) {
  const char* bad[] = {R"({"kind":"x","pid":"12"})",
                       R"({"kind":"x","pid":1.5})",
                       R"({"kind":3})",
                       R"({"kind":"x","ok":"yes"})",
                       R"({"kind":"x","evidence":"a"})",
                       R"({"kind":"x","data":[1]})",
                       R"([1,2])"};
  for (const char* text : bad) {
    auto j = ParseJson(text);
    ASSERT_TRUE(j) << text;
    EXPECT_FALSE(EventFromJson(*j)) << text;
  }
  auto ok = EventFromJson(*ParseJson(R"({"kind":"x","title":null,"extra":{"a":1},"pid":-3})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->PID, -3);
  EXPECT_EQ(ok->Title, "");
}

TEST_F(JournalTest, TimeFormatsAndParses) {
  const TimePoint t = Clock::from_time_t(1796479389);  // 2026-12-05 14:03:09 UTC
  EXPECT_EQ(FormatTime(t), "2026-12-05T14:03:09Z");
  SetZone("XXX-5:30");
  EXPECT_EQ(FormatTime(t), "2026-12-05T19:33:09+05:30");
  SetZone("YYY3");
  EXPECT_EQ(FormatTime(t), "2026-12-05T11:03:09-03:00");

  struct Case {
    std::string text;
    std::optional<TimePoint> want;
  } cases[] = {
      {"2026-12-05T14:03:09Z", t},
      {"2026-12-05T19:33:09+05:30", t},
      {"2026-12-05T11:03:09-03:00", t},
      {"2026-12-05T14:03:09.5Z", t + std::chrono::milliseconds(500)},
      {"2026-12-05 14:03:09Z", std::nullopt},
      {"2026-12-05T14:03:09", std::nullopt},
      {"2026-02-30T14:03:09Z", std::nullopt},
      {"2026-12-05T24:00:00Z", std::nullopt},
      {"2026-12-05T14:03:09Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text), c.want) << c.text;

  Event e;
  e.TS = "garbage";
  EXPECT_EQ(e.Time(), kZeroTime);
  e.TS = "0001-01-01T00:00:00Z";
  EXPECT_EQ(e.Time(), kZeroTime);
}

TEST_F(JournalTest, TimesOutsideTheClockHaveFixedText) {
  SetZone("XXX-5:30");
  auto far = ParseTime("0000-01-01T00:00:00-23:59");
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(*far, kZeroTime);
  struct Case {
    TimePoint t;
    std::string want;
  } cases[] = {
      {kZeroTime, "0001-01-01T00:00:00Z"},
      {*far, "0001-01-01T00:00:00Z"},
      {TimePoint::min() + std::chrono::nanoseconds(1), "0001-01-01T00:00:00Z"},
      {TimePoint::max(), "9999-12-31T23:59:59Z"},
      {TimePoint::max() - std::chrono::nanoseconds(1), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t), c.want);
  // The fixed texts read back as the same ends.
  EXPECT_EQ(ParseTime("0001-01-01T00:00:00Z"), kZeroTime);
  EXPECT_EQ(ParseTime("9999-12-31T23:59:59Z"), TimePoint::max());
}

TEST_F(JournalTest, WriteFillsMissingFieldsOnly) {
  Journal j;
  j.Dir = (home_.DataDir() / "new").string();
  j.Ver = "1.2.3";
  j.IOCs = "2026.12.01";
  Event e;
  e.Kind = "sweep";
  e.Note = "first";
  j.Write(e);
  EXPECT_TRUE(e.TS.empty());  // the caller's event is untouched
  Event kept;
  kept.Kind = "update";
  kept.TS = "2026-12-05T14:03:09Z";
  kept.Ver = "0.9";
  kept.IOCs = "old";
  j.Write(kept);

  const fs::path file = home_.DataDir() / "new" / "journal.jsonl";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto events = Read(j.Dir, {});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Ver, "1.2.3");
  EXPECT_EQ(events[0].IOCs, "2026.12.01");
  EXPECT_TRUE(ParseTime(events[0].TS).has_value()) << events[0].TS;
  EXPECT_EQ(events[1].TS, "2026-12-05T14:03:09Z");
  EXPECT_EQ(events[1].Ver, "0.9");
  EXPECT_EQ(events[1].IOCs, "old");
}

TEST_F(JournalTest, DisabledOrFolderlessJournalWritesNothing) {
  Event e;
  e.Kind = "sweep";
  Journal off;
  off.Dir = Dir();
  off.Disabled = true;
  off.Write(e);
  Journal nowhere;
  nowhere.Write(e);
  EXPECT_FALSE(Exists(Dir()));

  // An unwritable journal drops events without failing.
  fs::create_directories(home_.DataDir() / "journal.jsonl");
  Journal blocked;
  blocked.Dir = Dir();
  blocked.Write(e);
  EXPECT_TRUE(Read(Dir(), {}).empty());
}

TEST_F(JournalTest, RotationPutsTheLineThatReachedTheLimitIntoTheArchive) {
  const std::string firstNote(90 - line("sweep", "").size(), 'a');
  const std::string first = line("sweep", firstNote);
  ASSERT_EQ(first.size(), 90u);
  {
    std::FILE* f = std::fopen((home_.DataDir() / "journal.jsonl").c_str(), "w");
    std::fputs(first.c_str(), f);
    std::fclose(f);
  }
  Journal j;
  j.Dir = Dir();
  j.MaxSize = 100;
  Event e;
  e.Kind = "k";
  e.TS = "t";
  e.Note = "second";
  j.Write(e);

  EXPECT_FALSE(fs::exists(home_.DataDir() / "journal.jsonl"));
  auto archives = Archives(Dir());
  ASSERT_EQ(archives.size(), 1u);
  const std::string name = fs::path(archives[0]).filename().string();
  EXPECT_TRUE(name.starts_with("journal-")) << name;
  EXPECT_TRUE(name.ends_with(".jsonl.gz")) << name;
  EXPECT_EQ(name.size(), std::string("journal-20261205-140309123.jsonl.gz").size());
  auto content = lines(gunzip(archives[0]));
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[1], R"({"ts":"t","kind":"k","note":"second"})");

  e.Note = "third";
  j.Write(e);
  EXPECT_EQ(notes(Read(Dir(), {})), std::vector<std::string>{"third"});
  EXPECT_EQ(notes(Read(Dir(), {.Archives = true})),
            (std::vector<std::string>{firstNote, "second", "third"}));
}

TEST_F(JournalTest, RotationsWithinOneMillisecondKeepEveryArchive) {
  const std::string path = (home_.DataDir() / "journal.jsonl").string();
  const TimePoint now = localTime(2026, 12, 5, 14, 3, 9) + std::chrono::milliseconds(123);
  for (const char* note : {"one", "two", "three"}) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(line("sweep", note).c_str(), f);
    std::fclose(f);
    internal::ArchiveAt(path, now);
  }
  auto archives = Archives(Dir());
  ASSERT_EQ(archives.size(), 3u);
  EXPECT_EQ(fs::path(archives[0]).filename(), "journal-20261205-140309123.jsonl.gz");
  EXPECT_EQ(fs::path(archives[1]).filename(), "journal-20261205-140309124.jsonl.gz");
  EXPECT_EQ(notes(Read(Dir(), {.Archives = true})),
            (std::vector<std::string>{"one", "two", "three"}));

  // A plain archive left by a failed compression also keeps its name.
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(line("sweep", "four").c_str(), f);
  std::fclose(f);
  const std::string plain = (home_.DataDir() / "journal-20261205-140309126.jsonl").string();
  f = std::fopen(plain.c_str(), "w");
  std::fputs(line("sweep", "plain").c_str(), f);
  std::fclose(f);
  internal::ArchiveAt(path, now);
  EXPECT_EQ(notes(Read(Dir(), {.Archives = true})),
            (std::vector<std::string>{"one", "two", "three", "plain", "four"}));
}

TEST_F(JournalTest, OpenLockedHoldsTheWriterLock) {
  const std::string log = (home_.DataDir() / "alerts.log").string();
  const std::string link = (home_.DataDir() / "link.log").string();
  ASSERT_EQ(::symlink(log.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    int flags;
    bool opens;
  } cases[] = {
      {log, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, true},
      {link, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, false},
      {(home_.DataDir() / "none" / "x.log").string(), O_RDWR | O_APPEND | O_CREAT, false},
  };
  for (const auto& c : cases) {
    const int fd = OpenLocked(c.path, c.flags, 0600);
    EXPECT_EQ(fd >= 0, c.opens) << c.path;
    if (fd < 0) continue;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Another writer waits for the lock while this one holds it.
    const int other = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << c.path;
    ::close(fd);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << c.path;
    ::close(other);
  }
}

TEST_F(JournalTest, RotateFileArchivesLogsAtTheLimit) {
  const fs::path log = home_.DataDir() / "alerts.log";
  RotateFile(log.string(), 10);  // missing: nothing happens
  EXPECT_TRUE(fs::is_empty(home_.DataDir()));

  {
    std::FILE* f = std::fopen(log.c_str(), "w");
    std::fputs("123456789", f);
    std::fclose(f);
  }
  RotateFile(log.string(), 10);
  EXPECT_TRUE(fs::exists(log));
  RotateFile(log.string(), 0);
  EXPECT_TRUE(fs::exists(log));
  {
    std::FILE* f = std::fopen(log.c_str(), "a");
    std::fputs("0", f);
    std::fclose(f);
  }
  RotateFile(log.string(), 10);
  EXPECT_FALSE(fs::exists(log));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home_.DataDir())) {
    names.push_back(e.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("alerts-") && names[0].ends_with(".log.gz")) << names[0];
  EXPECT_EQ(names[0].size(), std::string("alerts-20261205-140309123.log.gz").size());
  EXPECT_EQ(gunzip((home_.DataDir() / names[0]).string()), "1234567890");
}

TEST_F(JournalTest, FindingEvents) {
  Journal j;
  j.Dir = Dir();
  j.MinSeverity = Severity::Warning;

  findings::Finding info;
  info.Severity = Severity::Info;
  info.Category = "suspicious_file";
  info.Title = "info";
  j.Finding("scan", "s1", info, "");
  EXPECT_FALSE(Exists(Dir()));

  findings::Finding f;
  f.Severity = Severity::High;
  f.Category = "c2_connection";
  f.Title = "Connection to a known command server";
  f.Meta.PID = 4242;
  f.Meta.Cmd = "node evil.js";
  f.Meta.Evidence = {"\"1.2.3.4\" in connection list"};
  f.Meta.Matched = "1.2.3.4";
  j.Finding("guard", "quick-7", f, "PolinRider");
  const findings::Finding high = f;

  f.Severity = Severity::Critical;
  f.Action = "killed PID 4242";
  j.Finding("guard", "quick-7", f, "PolinRider");

  auto events = Read(Dir(), {});
  ASSERT_EQ(events.size(), 2u);
  const Event& e = events[0];
  EXPECT_EQ(e.Kind, "finding");
  EXPECT_EQ(e.Ctx, "guard");
  EXPECT_EQ(e.Sev, "HIGH");
  EXPECT_EQ(e.Category, "c2_connection");
  EXPECT_EQ(e.Threat, "PolinRider");
  EXPECT_EQ(e.PID, 4242);
  EXPECT_EQ(e.Cmd, "node evil.js");
  EXPECT_EQ(e.Matched, findings::Because(high));
  EXPECT_EQ(e.Why, findings::Why(high));
  EXPECT_TRUE(e.Response.empty());
  EXPECT_TRUE(e.Action.empty());
  EXPECT_EQ(e.Evidence, f.Meta.Evidence);
  EXPECT_EQ(e.Sweep, "quick-7");
  EXPECT_EQ(e.Key, f.Key());

  EXPECT_EQ(events[1].Sev, "CRITICAL");
  EXPECT_EQ(events[1].Action, "killed PID 4242");
  EXPECT_EQ(events[1].Response, findings::WhyAction(f));
  EXPECT_FALSE(events[1].Response.empty());
}

TEST_F(JournalTest, FilterSelectsEvents) {
  std::string text;
  text += R"({"ts":"2026-12-11T10:00:00Z","kind":"finding","sev":"high","note":"high"})"
          "\n";
  text += R"({"ts":"2026-12-11T10:00:00Z","kind":"finding","sev":"CRITICAL","note":"crit"})"
          "\n";
  text += R"({"ts":"2026-12-11T10:00:00Z","kind":"finding","sev":"severe","note":"unknown"})"
          "\n";
  text += R"({"ts":"2026-12-11T10:00:00Z","kind":"finding","sev":"warning","note":"warn"})"
          "\n";
  text += R"({"ts":"2026-12-09T10:00:00Z","kind":"action","note":"old",)"
          R"("path":"/srv/App/x.js"})"
          "\n";
  text += R"({"ts":"bad","kind":"sweep","title":"Nightly SWEEP","note":"badts"})"
          "\n";
  text += R"({"kind":"guard","cmd":"node /tmp/Loader.js","note":"nots"})"
          "\n";
  std::FILE* f = std::fopen((home_.DataDir() / "journal.jsonl").c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);

  const TimePoint dec10 = localTime(2026, 12, 10, 0, 0, 0);
  struct Case {
    std::string name;
    Filter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"all", {}, {"high", "crit", "unknown", "warn", "old", "badts", "nots"}},
      {"minsev", {.MinSev = Severity::High}, {"high", "crit", "unknown"}},
      {"kinds", {.Kinds = {"action", "guard"}}, {"old", "nots"}},
      {"since", {.Since = dec10}, {"high", "crit", "unknown", "warn"}},
      {"text path", {.Text = "app/X"}, {"old"}},
      {"text title", {.Text = "sweep"}, {"badts"}},
      {"text cmd", {.Text = "loader"}, {"nots"}},
      {"text none", {.Text = "nothing"}, {}},
      {"combined", {.Kinds = {"finding"}, .MinSev = Severity::Critical}, {"crit"}},
  };
  for (const auto& c : cases) EXPECT_EQ(notes(Read(Dir(), c.filter)), c.want) << c.name;
}

TEST_F(JournalTest, ReadSkipsBadInputAndStopsAtOverlongLine) {
  std::string text = line("sweep", "one");
  text += "not json\n";
  text += "\n";
  text += R"({"ts":"x","note":"no kind"})"
          "\n";
  text += R"({"kind":"sweep","pid":"bad","note":"wrong type"})"
          "\n";
  text += R"({"kind":"sweep","note":"crlf"})"
          "\r\n";
  text += line("sweep", std::string(4 * 1024 * 1024, 'z'));
  text += line("sweep", "after");
  std::FILE* f = std::fopen((home_.DataDir() / "journal.jsonl").c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  EXPECT_EQ(notes(Read(Dir(), {})), (std::vector<std::string>{"one", "crlf"}));

  // A line just under the limit is read, and so is a last line without a line feed.
  std::string big = std::string(R"({"kind":"sweep","note":")");
  big += std::string(4 * 1024 * 1024 - 1 - big.size() - 2, 'y') + "\"}";
  ASSERT_EQ(big.size(), 4u * 1024 * 1024 - 1);
  f = std::fopen((home_.DataDir() / "journal.jsonl").c_str(), "w");
  std::fputs((big + "\n" + R"({"kind":"sweep","note":"last"})").c_str(), f);
  std::fclose(f);
  auto events = Read(Dir(), {});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Note, "last");
}

TEST_F(JournalTest, TornLineDoesNotSwallowTheNextEvent) {
  // A writer killed in the middle of its line leaves no line feed behind.
  const std::string torn = line("sweep", "torn");
  const std::vector<std::string> lost = {"next", "after"};
  const std::vector<std::string> kept = {"torn", "next", "after"};
  struct Case {
    size_t cut;
    std::vector<std::string> want;
  } cases[] = {{1, lost}, {torn.size() / 2, lost}, {torn.size() - 1, kept}};
  for (const auto& c : cases) {
    const std::string path = Dir() + "/journal.jsonl";
    fs::remove(path);
    {
      std::FILE* f = std::fopen(path.c_str(), "w");
      std::fwrite(torn.data(), 1, c.cut, f);
      std::fclose(f);
    }
    Journal j;
    j.Dir = Dir();
    Event e;
    e.Kind = "sweep";
    e.Note = "next";
    j.Write(e);
    e.Note = "after";
    j.Write(e);
    EXPECT_EQ(notes(Read(Dir(), {})), c.want) << c.cut;
  }
}

TEST_F(JournalTest, DeeplyNestedLineIsThatLinesError) {
  std::string text = line("sweep", "before");
  text += R"({"kind":"sweep","note":"deep","data":{"x":)" + std::string(150000, '[') +
          std::string(150000, ']') + "}}\n";
  text += line("sweep", "after");
  std::FILE* f = std::fopen((home_.DataDir() / "journal.jsonl").c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  EXPECT_EQ(notes(Read(Dir(), {})), (std::vector<std::string>{"before", "after"}));
}

TEST_F(JournalTest, TemporaryArchivesAreNeverRead) {
  // What a rotation killed while compressing leaves behind, whole or cut short.
  const std::string dir = Dir();
  writeGzip(dir + "/journal-20261201-100000000.jsonl.gz.tmp-12345", line("sweep", "temp"));
  std::FILE* f = std::fopen((dir + "/journal-20261202-100000000.jsonl.gz.tmp-777").c_str(), "w");
  std::fputs("\x1f\x8b", f);
  std::fclose(f);
  EXPECT_FALSE(Exists(dir));
  EXPECT_TRUE(Archives(dir).empty());
  EXPECT_TRUE(Read(dir, {.Archives = true}).empty());
}

TEST_F(JournalTest, CompressionLeavesTheFileUnlockedAndNoTemporaryFile) {
  const std::string path = Dir() + "/journal.jsonl";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(line("sweep", "one").c_str(), f);
    std::fclose(f);
  }
  std::vector<std::string> seen;
  internal::SetBeforeCompress([&](const std::string& plain) {
    seen.push_back(plain);
    // Writers waiting on the lock of the file moved away are not kept waiting.
    int fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the archive is still locked";
    ::close(fd);
    EXPECT_FALSE(fs::exists(path));
  });
  Journal j;
  j.Dir = Dir();
  j.MaxSize = 10;
  Event e;
  e.Kind = "sweep";
  e.Note = "two";
  j.Write(e);
  internal::SetBeforeCompress(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> names;
  for (const auto& d : fs::directory_iterator(Dir())) names.push_back(d.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], fs::path(seen[0]).filename().string() + ".gz");
  EXPECT_EQ(notes(Read(Dir(), {.Archives = true})), (std::vector<std::string>{"one", "two"}));
}

TEST_F(JournalTest, ReadArchivesInOrderAndSkipsBadGzip) {
  const std::string dir = Dir();
  writeGzip(dir + "/journal-20261201-100000000.jsonl.gz", line("sweep", "oldest"));
  // The same archive both plain and compressed is read once, from the plain file.
  writeGzip(dir + "/journal-20261202-100000000.jsonl.gz", line("sweep", "half-gz"));
  std::FILE* f = std::fopen((dir + "/journal-20261202-100000000.jsonl").c_str(), "w");
  std::fputs(line("sweep", "plain").c_str(), f);
  std::fclose(f);
  f = std::fopen((dir + "/journal-20261203-100000000.jsonl.gz").c_str(), "w");
  std::fputs(line("sweep", "not gzip").c_str(), f);
  std::fclose(f);
  // Two gzip members one after another read as one stream.
  writeGzip(dir + "/journal-20261204-100000000.jsonl.gz", line("sweep", "m1"));
  {
    std::string second = dir + "/m2.gz";
    writeGzip(second, line("sweep", "m2"));
    std::string a = testing::ReadFile(dir + "/journal-20261204-100000000.jsonl.gz");
    std::string b = testing::ReadFile(second);
    fs::remove(second);
    f = std::fopen((dir + "/journal-20261204-100000000.jsonl.gz").c_str(), "w");
    std::fwrite(a.data(), 1, a.size(), f);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
  f = std::fopen((dir + "/journal.jsonl").c_str(), "w");
  std::fputs(line("sweep", "current").c_str(), f);
  std::fclose(f);

  EXPECT_EQ(Archives(dir).size(), 4u);
  EXPECT_EQ(notes(Read(dir, {.Archives = true})),
            (std::vector<std::string>{"oldest", "plain", "m1", "m2", "current"}));
  EXPECT_EQ(notes(Read(dir, {})), std::vector<std::string>{"current"});
}

TEST_F(JournalTest, ReadSinceSkipsArchivesByStamp) {
  SetZone("XXX-1");
  const std::string dir = Dir();
  // Events inside are recent, so only the stamp decides.
  for (const char* name : {"journal-20261207-235959000.jsonl", "journal-20261208-120000000.jsonl",
                           "journal-nostamp.jsonl"}) {
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
    std::fputs(line("sweep", name).c_str(), f);
    std::fclose(f);
  }
  Filter filter{.Since = localTime(2026, 12, 10, 0, 0, 0), .Archives = true};
  EXPECT_EQ(notes(Read(dir, filter)), (std::vector<std::string>{"journal-20261208-120000000.jsonl",
                                                                "journal-nostamp.jsonl"}));
  EXPECT_EQ(internal::ArchiveStamp(dir + "/journal-20261208-120000000.jsonl.gz"),
            localTime(2026, 12, 8, 12, 0, 0));
  EXPECT_EQ(internal::ArchiveStamp("journal-20261308-120000000.jsonl"), std::nullopt);
  EXPECT_EQ(internal::ArchiveStamp("journal-2026120.jsonl"), std::nullopt);
}

TEST_F(JournalTest, ExistsAndArchives) {
  const std::string dir = Dir();
  EXPECT_FALSE(Exists(dir));
  EXPECT_FALSE(Exists(dir + "/missing"));
  std::FILE* f = std::fopen((dir + "/journal-20261201-100000000.jsonl.gz").c_str(), "w");
  std::fclose(f);
  EXPECT_TRUE(Exists(dir));
  f = std::fopen((dir + "/journal-20261201-100000000.jsonl").c_str(), "w");
  std::fclose(f);
  f = std::fopen((dir + "/other.jsonl").c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(Archives(dir), std::vector<std::string>{dir + "/journal-20261201-100000000.jsonl"});
}

TEST_F(JournalTest, PruneRemovesOldestArchivesFirst) {
  const std::string dir = Dir();
  const TimePoint now = localTime(2026, 12, 20, 12, 0, 0);
  const char* names[] = {"journal-20261201-100000000.jsonl.gz",
                         "journal-20261210-100000000.jsonl.gz",
                         "journal-20261219-100000000.jsonl.gz"};
  std::vector<int64_t> sizes;
  for (const char* n : names) {
    writeGzip(dir + "/" + n, line("a", "1") + line("a", "2") + line("a", "3"));
    sizes.push_back(static_cast<int64_t>(fs::file_size(dir + "/" + n)));
  }
  const int64_t total = sizes[0] + sizes[1] + sizes[2];
  using std::chrono::hours;

  PruneResult none = Prune(dir, 0, {}, false, now);
  EXPECT_EQ(none.Files, 0);
  EXPECT_EQ(Archives(dir).size(), 3u);

  PruneResult dry = Prune(dir, 1, {}, true, now);
  EXPECT_EQ(dry.Files, 3);
  EXPECT_EQ(dry.Bytes, total);
  EXPECT_EQ(dry.Events, 9);
  EXPECT_EQ(Archives(dir).size(), 3u);

  // Over 10 days old: only the first; the second is 10 days and 2 hours old.
  PruneResult byAge = Prune(dir, 0, hours(24 * 10 + 3), true, now);
  EXPECT_EQ(byAge.Files, 1);
  byAge = Prune(dir, 0, hours(24 * 10), true, now);
  EXPECT_EQ(byAge.Files, 2);

  // Bytes: remove until the rest fits.
  PruneResult bySize = Prune(dir, sizes[2] + sizes[1], {}, false, now);
  EXPECT_EQ(bySize.Files, 1);
  EXPECT_EQ(bySize.Bytes, sizes[0]);
  EXPECT_EQ(bySize.Events, 3);
  auto left = Archives(dir);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(fs::path(left[0]).filename(), names[1]);
}

TEST_F(JournalTest, PruneStopsAtAnArchiveItCannotDelete) {
  const std::string dir = Dir();
  // A folder matching the archive names cannot be removed by unlink.
  fs::create_directories(dir + "/journal-20261201-100000000.jsonl.gz/x");
  writeGzip(dir + "/journal-20261202-100000000.jsonl.gz", line("a", "1"));
  PruneResult r = Prune(dir, 0, std::chrono::hours(1), false, localTime(2026, 12, 20, 0, 0, 0));
  EXPECT_EQ(r.Files, 0);
  EXPECT_TRUE(fs::exists(dir + "/journal-20261202-100000000.jsonl.gz"));
}

TEST_F(JournalTest, KeepNewest) {
  const std::string dir = Dir();
  for (const char* n : {"guard-20261201-100000000.log.gz", "guard-20261202-100000000.log.gz",
                        "guard-20261203-100000000.log.gz", "alerts-20261201-100000000.log.gz"}) {
    std::FILE* f = std::fopen((dir + "/" + n).c_str(), "w");
    std::fputs("12345", f);
    std::fclose(f);
  }
  fs::create_directories(dir + "/guard-20261130-000000000.log.gz");

  KeepResult none = KeepNewest(dir, "guard-*.log.gz", 10, false);
  EXPECT_EQ(none.Files, 0);

  KeepResult dry = KeepNewest(dir, "guard-*.log.gz", 1, true);
  EXPECT_EQ(dry.Files, 2);  // the folder is skipped
  EXPECT_EQ(dry.Bytes, 10);
  EXPECT_TRUE(fs::exists(dir + "/guard-20261201-100000000.log.gz"));

  KeepResult real = KeepNewest(dir, "guard-*.log.gz", 1, false);
  EXPECT_EQ(real.Files, 2);
  EXPECT_FALSE(fs::exists(dir + "/guard-20261202-100000000.log.gz"));
  EXPECT_TRUE(fs::exists(dir + "/guard-20261203-100000000.log.gz"));
  EXPECT_TRUE(fs::exists(dir + "/alerts-20261201-100000000.log.gz"));
}

TEST_F(JournalTest, WriterWaitsForAnotherProcessRotation) {
  // Another process holds the journal's lock while it moves the file away; our line must
  // land in the new journal, not in the file being archived.
  const std::string path = Dir() + "/journal.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ASSERT_EQ(::write(fd, "{\"kind\":\"old\"}\n", 15), 15);
  std::thread writer([&] {
    Journal j;
    j.Dir = Dir();
    Event e;
    e.Kind = "new";
    j.Write(e);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string moved = Dir() + "/moved.jsonl";
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  ::close(fd);
  writer.join();
  EXPECT_EQ(testing::ReadFile(moved), "{\"kind\":\"old\"}\n");
  auto events = Read(Dir(), {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "new");
}

// Writers with separate journal values stand for the command line and the guard.
void writeMany(const std::string& dir, const std::string& who, int count) {
  Journal j;
  j.Dir = dir;
  j.MaxSize = 4096;
  for (int i = 0; i < count; ++i) {
    Event e;
    e.Kind = "guard";
    e.Note = who + "-" + std::to_string(i);
    e.Title = std::string(static_cast<size_t>(i % 97), 'w');
    j.Write(e);
  }
}

void expectAllWhole(const std::string& dir, const std::vector<std::string>& who, int count) {
  auto events = Read(dir, {.Archives = true});
  std::set<std::string> seen;
  for (const auto& e : events) seen.insert(e.Note);
  EXPECT_EQ(seen.size(), events.size());
  for (const auto& w : who) {
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(seen.count(w + "-" + std::to_string(i))) << w << "-" << i;
    }
  }
  // Every line of every file decodes: none was torn or interleaved.
  std::vector<std::string> files = Archives(dir);
  files.push_back(dir + "/journal.jsonl");
  for (const auto& file : files) {
    std::string content = file.ends_with(".gz") ? gunzip(file) : testing::ReadFile(file);
    for (const auto& l : lines(content)) EXPECT_TRUE(ParseJson(l)) << file << ": " << l;
  }
}

TEST_F(JournalTest, ConcurrentWritersInThreadsKeepWholeLines) {
  const std::string dir = Dir();
  std::thread a(writeMany, dir, "a", 400);
  std::thread b(writeMany, dir, "b", 400);
  a.join();
  b.join();
  EXPECT_GT(Archives(dir).size(), 5u);
  expectAllWhole(dir, {"a", "b"}, 400);
}

TEST_F(JournalTest, ConcurrentWritersInTwoProcessesKeepWholeLines) {
  const std::string dir = Dir();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writeMany(dir, "child", 300);
    ::_exit(0);
  }
  writeMany(dir, "parent", 300);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  expectAllWhole(dir, {"child", "parent"}, 300);
}

// A full disk cuts a write short; the file limit of a child process stands in for it.
TEST_F(JournalTest, AWriteCutShortLeavesNoTornLine) {
  const std::string dir = Dir();
  Journal first;
  first.Dir = dir;
  Event e;
  e.Kind = "sweep";
  e.Note = "before";
  first.Write(e);
  const auto size = fs::file_size(dir + "/journal.jsonl");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      static_cast<rlim_t>(size + 40), static_cast<rlim_t>(size + 40)
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    Journal j;
    j.Dir = dir;
    Event big;
    big.Kind = "sweep";
    big.Note = std::string(200, 'x');
    j.Write(big);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fs::file_size(dir + "/journal.jsonl"), size);
  e.Note = "after";
  first.Write(e);
  EXPECT_EQ(notes(Read(dir, {})), (std::vector<std::string>{"before", "after"}));
}

}  // namespace
}  // namespace qv::journal
