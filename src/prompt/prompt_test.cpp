/*
 * Pins the message texts, the rule for a late OK and the reading of terminal answers without
 * showing a window. A recording function takes the place of the dialog, a counting clock supplies
 * the elapsed time, and string streams play the terminal. Two tests use the real defaults instead,
 * one with the display variables cleared and one with descriptor 0 replaced. Expected texts call
 * the findings functions for the threat name and the explanation, so the layout around those is
 * fixed here but not their wording.
 */
#include "prompt/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "findings/explain.h"
#include "findings/threat_name.h"
#include "testing/temp_home.h"
#include "testing/terminal.h"

namespace qv::prompt {
namespace {

using findings::Severity;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Has details but no evidence, so evidenceLines falls back to the details unless a test fills
// Meta.Evidence.
findings::Finding makeFinding() {
  findings::Finding f;
  f.Severity = Severity::Critical;
  f.Category = "obfuscated_code";
  f.Title = "Obfuscated loader";
  f.Path = "/r/src/a.js";
  f.Details = "A packed eval loader.";
  return f;
}

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  // Counts from 1, so the text of an entry tells its place: numbered(3) is e1, e2, e3.
  for (int i = 1; i <= n; i++) out.push_back("e" + std::to_string(i));
  return out;
}

TEST(EvidenceLines, FirstEightEntriesThenACount) {
  struct Case {
    int entries;
    std::string last;
    size_t size;
  };
  // The sizes include the heading: nine entries make 1 + 8 + 1 count line = 10, eight make 1 + 8 =
  // 9, and twelve make 10 again with a higher count.
  const Case cases[] = {{9, "  - ... 1 more", 10}, {8, "  - e8", 9}, {12, "  - ... 4 more", 10}};
  for (const auto& c : cases) {
    findings::Finding f = makeFinding();
    f.Meta.Evidence = numbered(c.entries);
    auto lines = evidenceLines(f);
    ASSERT_EQ(lines.size(), c.size) << c.entries;
    EXPECT_EQ(lines[0], "Evidence:");
    EXPECT_EQ(lines[1], "  - e1");
    EXPECT_EQ(lines.back(), c.last);
  }
}

TEST(EvidenceLines, EntriesAreCleaned) {
  findings::Finding f = makeFinding();
  // Only the escape byte itself is dropped, so the "[2J" after it stays as plain text. The
  // right-to-left override and the line ending go as well.
  f.Meta.Evidence = {"literal signature \"x\x1b[2J\u202E\"\r\n"};
  EXPECT_EQ(evidenceLines(f),
            (std::vector<std::string>{"Evidence:", "  - literal signature \"x[2J\""}));
}

TEST(EvidenceLines, DetailsWhenThereIsNoEvidence) {
  findings::Finding f = makeFinding();
  f.Details = "\n  first\n\n third\x07  \n\n";
  // The outer trim removes the blank lines at both ends and the spaces before "first". The empty
  // line in the middle and the space before "third" are inside the text and stay; the bell
  // character is cleaned away.
  EXPECT_EQ(evidenceLines(f), (std::vector<std::string>{"first", "", " third"}));
  // Details made of white space alone count as none, so not even an empty line comes back.
  f.Details = " \n\t ";
  EXPECT_TRUE(evidenceLines(f).empty());
}

TEST(BuildMessage, DeleteQuestion) {
  findings::Finding f = makeFinding();
  // Left in place, the override would make a display draw "gpj.js" backwards and show the name as
  // "evilsj.jpg".
  f.Path = "/r/evil\u202Egpj.js";
  f.Meta.Evidence = {"one", "two"};
  EXPECT_EQ(BuildMessage(f, "Delete the file"),
            "Threat: " + findings::ThreatName(f) +
                "\n"
                "File:   /r/evilgpj.js\n"
                "\n"
                "Why: " +
                findings::Why(f) +
                "\n"
                "\n"
                "Evidence:\n"
                "  - one\n"
                "  - two\n"
                "\n"
                "Delete the file?  This removes it permanently (a record is kept in "
                "~/.quorvalith/quarantine/index.jsonl).");
}

TEST(BuildMessage, QuarantineQuestionWithoutEvidence) {
  findings::Finding f = makeFinding();
  f.Details = "";
  // Without evidence and details, the three line feeds before the question are the end of the
  // "Why" line and two blank lines.
  EXPECT_EQ(BuildMessage(f, "Quarantine the file"),
            "Threat: " + findings::ThreatName(f) +
                "\nFile:   /r/src/a.js\n\nWhy: " + findings::Why(f) +
                "\n\n\n"
                "Quarantine the file?  The original is kept in ~/.quorvalith/quarantine and can "
                "be restored.");
}

TEST(QuarantinedMessage, Layout) {
  findings::Finding f = makeFinding();
  f.Action = "quarantined to /q/1";
  std::string explain;
  // Each explanation line brings its own line feed, so the single "\n" after explain in the
  // expected text is the blank line before the details.
  for (const auto& l : findings::Explain(f)) explain += l + "\n";
  EXPECT_EQ(QuarantinedMessage(f), "Threat: " + findings::ThreatName(f) +
                                       "\nFile:   /r/src/a.js\n\n"
                                       "The file was quarantined and can no longer run.\n\n" +
                                       explain +
                                       "\n"
                                       "A packed eval loader.\n"
                                       "\n"
                                       "Remove it permanently, or restore it and allow this exact "
                                       "file?");
}

// A clock that reads the start on its first call and start + elapsed afterwards.
Clock fakeClock(milliseconds elapsed) {
  auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  auto calls = std::make_shared<int>(0);
  // The first call returns start and later ones start + elapsed. The count sits behind a shared
  // pointer so that copies of the clock do not begin again at the first call.
  return [=] { return (*calls)++ == 0 ? start : start + elapsed; };
}

struct Shown {
  std::string title, text, ok, cancel;
  seconds limit{0};
};

// Returns a dialog that writes its arguments to shown and answers v. It keeps only the pointer, so
// shown must outlive the returned function.
QuestionFn answering(Verdict v, Shown* shown) {
  return [=](const std::string& title, const std::string& text, const std::string& ok,
             const std::string& cancel, seconds limit) {
    *shown = {title, text, ok, cancel, limit};
    return v;
  };
}

TEST(Dialog, LateOKIsATimeout) {
  struct Case {
    std::string answer;
    milliseconds elapsed;
    std::string want;
  };
  // The limit is 180 s, so 179500 ms is the first value that is too late and 179400 ms is still in
  // time. Of the answers, only "delete" may change: "keep" at 179900 ms stays "keep".
  const Case cases[] = {
      {"delete", milliseconds(179600), "timeout"},     {"delete", milliseconds(179500), "timeout"},
      {"delete", milliseconds(179400), "delete"},      {"delete", milliseconds(0), "delete"},
      {"keep", milliseconds(179900), "keep"},          {"timeout", milliseconds(180000), "timeout"},
      {"unavailable", milliseconds(0), "unavailable"},
  };
  for (const auto& c : cases) {
    Shown shown;
    Verdict v = DialogWith(answering(c.answer, &shown), fakeClock(c.elapsed), "T", "body", "Delete",
                           "Keep", seconds(180));
    EXPECT_EQ(v, c.want) << c.answer << " " << c.elapsed.count();
  }
}

TEST(Dialog, CleansTheTitleOnly) {
  Shown shown;
  DialogWith(answering("keep", &shown), fakeClock(milliseconds(0)), "a\u202Eb\x1b", "x\ty", "OK",
             "No", seconds(30));
  EXPECT_EQ(shown.title, "ab");
  // The tab survives because DialogWith hands the text on untouched, while the title loses its
  // override and escape characters.
  EXPECT_EQ(shown.text, "x\ty");
  EXPECT_EQ(shown.ok, "OK");
  EXPECT_EQ(shown.cancel, "No");
  EXPECT_EQ(shown.limit, seconds(30));
}

// Puts a question function in place for one test.
class SwapQuestion {
 public:
  // The old function is saved in the initialiser list, before the body overwrites the global.
  explicit SwapQuestion(QuestionFn fn) : saved_(QuestionDialog) { QuestionDialog = std::move(fn); }
  // Restoring in the destructor also covers a fatal assertion, which returns from the test early;
  // later tests would otherwise call a function that points to a dead Shown.
  ~SwapQuestion() { QuestionDialog = saved_; }

 private:
  QuestionFn saved_;
};

TEST(Ask, ShowsTheDecisionQuestion) {
  Shown shown;
  // Declared after shown and so destroyed before it, which means the global never holds a pointer
  // to a record that is gone.
  SwapQuestion swap(answering("delete", &shown));
  findings::Finding f = makeFinding();
  f.Severity = Severity::High;
  f.Title = "Loader\u202E in config";
  EXPECT_EQ(Ask(f, "Quarantine the file", seconds(180)), "delete");
  // Ask puts the raw title together; the override is gone because the call passes through
  // DialogWith.
  EXPECT_EQ(shown.title, "QuorValith: HIGH - Loader in config");
  EXPECT_EQ(shown.text, BuildMessage(f, "Quarantine the file"));
  EXPECT_EQ(shown.ok, "Quarantine the file");
  EXPECT_EQ(shown.cancel, "Keep");
  EXPECT_EQ(shown.limit, seconds(180));
}

TEST(AskQuarantined, ShowsRemoveOrRestore) {
  Shown shown;
  SwapQuestion swap(answering("keep", &shown));
  findings::Finding f = makeFinding();
  EXPECT_EQ(AskQuarantined(f, seconds(60)), "keep");
  EXPECT_EQ(shown.title, "QuorValith: threat quarantined - " + findings::ThreatName(f));
  EXPECT_EQ(shown.text, QuarantinedMessage(f));
  EXPECT_EQ(shown.ok, "Remove");
  EXPECT_EQ(shown.cancel, "Restore & allow");
  EXPECT_EQ(shown.limit, seconds(60));
}

TEST(Ask, DefaultDialogWithoutDisplayIsUnavailable) {
  // QuestionDialog and InfoDialog are not replaced here, so the native functions run. With both
  // display variables cleared they must give up without a box.
  testing::TempHome th;
  th.SetEnv("DISPLAY", std::nullopt);
  th.SetEnv("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(Ask(makeFinding(), "Delete the file", seconds(5)), "unavailable");
  EXPECT_FALSE(InfoDialog("t", "x", seconds(5)).has_value());
}

Verdict askWith(const std::string& input, std::string* written = nullptr, bool emoji = false,
                bool interactive = true) {
  std::istringstream in(input);
  std::ostringstream out;
  // Console holds references, so both streams have to live until the answer has been read.
  Console c{in, out, interactive, emoji};
  Verdict v = AskTerminalOn(c, makeFinding(), "Delete the file");
  if (written != nullptr) *written = out.str();
  return v;
}

TEST(AskTerminal, Answers) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Besides the plain answers: "yess" shows that words must match in full, "yes" without a line
  // feed is an incomplete line and no consent, and "d\nmore\n" shows that only the first line is
  // read.
  const Case cases[] = {
      {"d\n", "delete"},      {"D \n", "delete"},      {"yes\n", "delete"},
      {"remove\n", "delete"}, {"Y\r\n", "delete"},     {"  delete \n", "delete"},
      {"n\n", "keep"},        {"keep\n", "keep"},      {"k\n", "keep"},
      {"\n", "keep"},         {"yess\n", "keep"},      {"", "unavailable"},
      {"yes", "unavailable"}, {"d\nmore\n", "delete"},
  };
  for (const auto& c : cases) EXPECT_EQ(askWith(c.input), c.want) << c.input;
}

TEST(AskTerminal, WritesMessageAndPrompt) {
  std::string written;
  askWith("k\n", &written);
  EXPECT_EQ(written, "\n" + BuildMessage(makeFinding(), "Delete the file") +
                         "\n  [d] Delete the file / [k] keep > ");
  askWith("k\n", &written, true);
  // rfind with position 0 can match only at the very start, so a result of 0 means the output
  // begins with this prefix.
  EXPECT_EQ(written.rfind("\n\u26A0\uFE0F Threat: ", 0), 0u);
}

TEST(AskTerminal, NotATerminalWritesNothing) {
  // Starts as "x" so that the empty result proves askWith stored what was written, which was
  // nothing.
  std::string written = "x";
  EXPECT_EQ(askWith("yes\n", &written, false, false), "unavailable");
  EXPECT_EQ(written, "");
}

TEST(AskTerminal, EmptyLabelNeverTakesEnterForYes) {
  std::istringstream in("\n");
  std::ostringstream out;
  Console c{in, out, true, false};
  // The first letter of an empty label and a bare Enter are both "". Without the check for an
  // empty first letter they would compare equal and give "delete".
  EXPECT_EQ(AskTerminalOn(c, makeFinding(), ""), "keep");
}

// Neither a pipe nor /dev/null (a character device, as from cron or `< /dev/null`) is anyone
// to ask: nothing is written.
TEST(AskTerminal, NoTerminalOnStandardInputIsUnavailable) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A complete "yes" waits in the pipe, so code that read it without testing for a terminal would
  // answer "delete" and fail the test.
  ASSERT_EQ(write(fds[1], "yes\n", 4), 4);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  for (int fd : {fds[0], null}) {
    testing::SwapFd in(0, fd);
    std::ostringstream captured;
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    Verdict v = AskTerminal(makeFinding(), "Delete the file");
    // The old buffer goes back before captured is destroyed; otherwise std::cout would go on
    // writing to a dead buffer.
    std::cout.rdbuf(old);
    EXPECT_EQ(v, "unavailable") << fd;
    EXPECT_EQ(captured.str(), "") << fd;
  }
  close(null);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace qv::prompt
