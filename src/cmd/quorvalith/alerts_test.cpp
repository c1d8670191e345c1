/*
 * Tests the alerts command from its arguments to its output, along with DialogLock and clip. The
 * fixture replaces the native dialog with a function that records what would be shown and can act
 * as if there were no display. Tests write alerts.log themselves with alertLine and writeLog, run
 * the command and compare text, recorded dialogs and the lock file.
 */
#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>

#include "base/json.h"
#include "cli_fixture.h"
#include "prompt/prompt.h"
#include "protection_cmd.h"
#include "reviewed/reviewed.h"

namespace qv::cli::test {
namespace {

// Builds one log record on one line; JSON escaping keeps line breaks inside a title or path from
// splitting it. An empty path or response is left out, so the list falls back to the action
// "quarantined".
std::string alertLine(const std::string& ts, const std::string& sev, const std::string& title,
                      const std::string& path, const std::string& response = "") {
  Json j = Json::object();
  j["ts"] = ts;
  j["context"] = "guard";
  j["why"] = "because " + title;
  if (!response.empty()) j["response"] = response;
  j["severity"] = sev;
  j["category"] = "loader";
  j["title"] = title;
  if (!path.empty()) j["path"] = path;
  j["action"] = "quarantined";
  return DumpJson(j) + "\n";
}

class Alerts : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    // InfoDialog is a global, so the real one is kept here and put back in TearDown for the tests
    // that follow.
    saved_ = prompt::InfoDialog;
    prompt::InfoDialog = [this](const std::string& title, const std::string& text,
                                std::chrono::seconds limit) -> Status {
      // Recorded before the display check, so a failed attempt is listed too. The form is title,
      // seconds and text with bars between them.
      dialogs_.push_back(title + "|" + std::to_string(limit.count()) + "|" + text);
      if (!display_) return Fail("no display");
      return {};
    };
    // The log and the lock are written straight into this folder, and ofstream does not create
    // folders.
    fs::create_directories(home_.DataDir());
  }
  void TearDown() override {
    prompt::InfoDialog = saved_;
    Cli::TearDown();
  }
  void writeLog(const std::string& text) const {
    // Opening truncates, so each call replaces the whole log.
    std::ofstream(home_.DataDir() / "alerts.log") << text;
  }
  fs::path lock() const { return home_.DataDir() / "alerts-dialog.lock"; }

  prompt::InfoFn saved_;
  std::vector<std::string> dialogs_;
  bool display_ = true;
};

TEST_F(Alerts, TerminalListAndReviewedMarks) {
  // There is no alerts.log yet, and that reads as no alerts rather than as an error.
  EXPECT_EQ(run({"alerts"}).out,
            "No alerts yet. The guard writes one here for every HIGH or CRITICAL finding.\n");
  // The line that is not JSON must be skipped without losing the record after it.
  writeLog(alertLine("2026-12-01T10:00:00", "HIGH", "Bad hook", "/p/.git/hooks/pre-commit") +
           "not json\n" + alertLine("2026-12-02T11:00:00", "INFO", "Note", "", "kept"));
  auto o = run({"alerts", "--last", "0"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out,
            "2026-12-01 10:00:00  [HIGH]  HIGH\n"
            "      Bad hook\n"
            "      /p/.git/hooks/pre-commit\n"
            "      why: because Bad hook\n"
            "      response: quarantined\n"
            "\n"
            "2026-12-02 11:00:00  [INFO]  INFO\n"
            "      Note\n"
            "      why: because Note\n"
            "      response: kept\n"
            "\n"
            "quorvalith history   # restore / allow / remove quarantined files\n"
            "quorvalith alerts --reviewed   # mark them all as reviewed\n");

  // Marked locally (no guard answers), then shown as reviewed without the hint.
  auto m = run({"alerts", "--reviewed", "--json"});
  EXPECT_EQ(m.code, 0);
  // --reviewed wins over --json, so this is plain text. Only the HIGH alert is counted, as INFO
  // needs no review.
  EXPECT_EQ(m.out,
            "Marked 1 alert(s) as reviewed:\n"
            "  [HIGH] Bad hook  /p/.git/hooks/pre-commit\n"
            "They stay in `quorvalith alerts`. A threat that is still there is found again at "
            "the next full check\n(about every 6 hours) and then counts as to review again.\n");
  auto again = run({"alerts", "--last", "1"});
  // Only the INFO alert is in view here, and it does not bring up the hint.
  EXPECT_EQ(again.out.find("--reviewed"), std::string::npos);
  EXPECT_EQ(run({"alerts", "--last", "2"}).out.find("HIGH  (reviewed)\n") != std::string::npos,
            true);
  EXPECT_EQ(run({"alerts", "--reviewed"}).out, "Nothing to review.\n");
  // A new alert about the same key after the mark is open again.
  writeLog(alertLine("2999-01-01T00:00:00", "HIGH", "Bad hook", "/p/.git/hooks/pre-commit"));
  EXPECT_NE(run({"alerts"}).out.find("--reviewed"), std::string::npos);
}

TEST_F(Alerts, TextsFromScannedTreesAreShownEscaped) {
  // The escape byte and the line break pass through the JSON log and come back as real characters.
  // Printed raw, the path would start a line that looks like a log entry of its own.
  writeLog(alertLine("2026-12-01T10:00:00", "HIGH", "Bad\x1b[2J hook",
                     "/p/x\n2026-12-01 10:00:00 guard stopped/\x1b[31mred.js"));
  auto o = run({"alerts", "--last", "0"});
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("      Bad\\x1b[2J hook\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("      /p/x\\n2026-12-01 10:00:00 guard stopped/\\x1b[31mred.js\n"),
            std::string::npos)
      << o.out;
  auto m = run({"alerts", "--reviewed"});
  EXPECT_EQ(m.out.find('\x1b'), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("  [HIGH] Bad\\x1b[2J hook  /p/x\\n2026"), std::string::npos) << m.out;
}

TEST_F(Alerts, JsonKeepsTheRecords) {
  // --json wins over --gui, so no dialog is recorded, here or in the run below.
  EXPECT_EQ(run({"alerts", "--json", "--gui"}).out, "null\n");
  writeLog(alertLine("2026-12-01T10:00:00", "HIGH", "<x>", "/p/a.js"));
  auto o = run({"alerts", "--json", "--gui"});
  EXPECT_TRUE(dialogs_.empty());
  auto j = ParseJson(o.out);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), 1u);
  EXPECT_EQ((*j)[0]["title"], "<x>");
  EXPECT_NE(o.out.find("\\u003cx\\u003e"), std::string::npos);
}

TEST_F(Alerts, DialogShowsTheNewestFour) {
  std::string log;
  for (int i = 1; i <= 5; ++i) {
    // The fifth alert is the newest and the only CRITICAL one, so it has to head the dialog with a
    // threat name after its severity.
    log += alertLine(fmt::format("2026-12-0{}T10:00:00", i), i == 5 ? "CRITICAL" : "HIGH",
                     "alert " + std::to_string(i), "/p/" + std::to_string(i) + ".js");
  }
  writeLog(log);
  auto o = run({"alerts", "--gui"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  ASSERT_EQ(dialogs_.size(), 1u);
  const std::string& d = dialogs_[0];
  EXPECT_TRUE(d.starts_with("QuorValith alerts|120|2026-12-05 10:00:00  [CRITICAL]  ")) << d;
  // Alert 2 is the fourth and last one shown, which leaves one earlier. It has no response, so its
  // reason stands in that place.
  EXPECT_NE(d.find("alert 2\n/p/2.js\nbecause alert 2\n\n... and 1 earlier alert(s).\n"
                   "All of them, with the full reasons: open Terminal and run  quorvalith alerts\n"
                   "Restore or allow a file:  quorvalith history"),
            std::string::npos)
      << d;
  EXPECT_EQ(d.find("alert 1\n"), std::string::npos);
  // The lock must be gone after the dialog closes, and below also after the fallback to the list.
  EXPECT_FALSE(fs::exists(lock()));

  // No display: the terminal list instead.
  display_ = false;
  EXPECT_NE(run({"alerts", "--gui"}).out.find("alert 5"), std::string::npos);
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(Alerts, DialogLockAge) {
  std::ofstream(lock()) << "1\n";
  const time_t now = ::time(nullptr);
  struct Case {
    int age;
    bool taken;
  } cases[] = {{149, false}, {150, true}};
  for (const auto& c : cases) {
    std::ofstream(lock()) << "1\n";
    struct utimbuf t {
      now - c.age, now - c.age
    };
    // Sets the file's age exactly, as Take gets the same now and does not read the clock itself.
    ASSERT_EQ(::utime(lock().c_str(), &t), 0);
    {
      DialogLock l;
      EXPECT_EQ(l.Take(home_.DataDir().string(), now), c.taken) << c.age;
      if (c.taken) {
        // The old content "1" is gone, which shows that the file was made anew by this process.
        EXPECT_EQ(qv::testing::ReadFile(lock()), std::to_string(::getpid()) + "\n");
      }
    }
    // Looks after the block, when the destructor has run: a taken lock is removed, a refused one
    // stays for its owner.
    EXPECT_EQ(fs::exists(lock()), !c.taken) << c.age;
  }
  std::ofstream(lock()) << "1\n";
  // With a fresh lock the command prints nothing and opens no dialog.
  EXPECT_EQ(run({"alerts", "--gui"}).out, "");
  EXPECT_TRUE(dialogs_.empty());
}

TEST(Clip, CountsCodePoints) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"  a \n\t b  ", 10, "a b"},
      {std::string(96, 'x'), 96, std::string(96, 'x')},
      {std::string(200, 'x'), 96, std::string(95, 'x') + "…"},
      {"ééééé", 4, "ééé…"},
  };
  // The last case has five letters of two bytes each; with n = 4 three of them and the ellipsis
  // remain, so the cut counts letters and not bytes.
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.n), c.want) << c.in;
}

}  // namespace
}  // namespace qv::cli::test
