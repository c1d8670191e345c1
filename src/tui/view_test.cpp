// Golden frames of every screen at 80×24 before any window-size message, the report at 80
// and 73 columns, one frame with its style codes, and the width rule at many sizes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "termui/text.h"
#include "test_util.h"
#include "testing/temp_home.h"

namespace qv::tui::test {
namespace {

using ghclean::Account;

// The frame without style codes and without the spaces at the ends of lines.
std::string plain(const std::string& frame) {
  // Style codes go first and trailing spaces second, because a space can stand before a reset code
  // and would not be at the end of the line until the code is gone.
  std::string out;
  for (const auto& l : termui::SplitLines(termui::Strip(frame))) {
    std::string line = l;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The last line gets a line break too, which is why the expected raw strings end with one
    // before the closing parenthesis.
    out += line + "\n";
  }
  return out;
}

// Shared setup of the frame tests. GoogleTest builds a new object for each test, so what one test
// puts into f_ does not reach the next.
class Frames : public ::testing::Test {
 protected:
  // The fixed home makes the clone path predictable: /home/me/src/api is drawn as ~/src/api
  // whoever runs the test.
  void SetUp() override { home_.SetEnv("HOME", "/home/me"); }

  // Signed in as octo with $GITHUB_TOKEN, the list loaded.
  model listed() {
    // The account carries no login of its own; octo comes from looking up token t1 in logins. With
    // a single account the model goes on to the repository list by itself, while two accounts stop
    // at the choice, as in AccountListWithAnError.
    f_.accounts = {Account{"", "$GITHUB_TOKEN", "t1", ""}};
    f_.logins = {{"t1", "octo"}};
    // One repository of each kind: private, plain, fork and archived. The last two are hidden
    // until f and r are pressed, yet they count in the totals, so the list shows two rows under "1
    // of 4 selected".
    f_.repos = {repo("octo/website", true), repo("octo/api"), repo("octo/tools", false, true),
                repo("octo/old", false, false, true)};
    f_.local = {{"octo/api", "/home/me/src/api"}};
    // The three numbers add up to the branch count of the row: 2 + 1 + 0 gives "3 branches", and
    // the 1 in the second place makes it "fixed".
    f_.history = {{"octo/website", {2, 1, 0, "2026-05-01T09:05:00Z"}}};
    // The model keeps reading from f_ after this call: reported() fills in an outcome later and
    // the check still finds it. The fixture therefore has to outlive the model returned here.
    model m = newModel(f_.be());
    settle(m, m.Init());
    return m;
  }
  // A check of website and api: website clean, api with two infected branches and a
  // manual one; the report shown.
  model reported() {
    model m = listed();
    // No outcome is set for octo/website, so it gets the fake's default result with one clean
    // branch. Together with main of octo/api that makes the 2 in the clean tile.
    f_.outcome["octo/api"] = result(
        "octo/api", {branch("main", "clean"), branch("dev", "infected", {".vscode/tasks.json"}),
                     branch("feat", "infected", {"a.js", "b.js"}), branch("old", "manual")});
    // A reference into the stored outcome, so that the findings added below are part of what the
    // check returns. Index 3 is the branch "old"; adding a branch before it in the list would move
    // it.
    remediate::Branch& manual = (*f_.outcome["octo/api"].Branches)[3];
    findings::Finding high;
    high.Severity = findings::Severity::High;
    high.Title = "Obfuscated loader";
    high.Path = "lib/x.js";
    findings::Finding warning = high;
    warning.Severity = findings::Severity::Warning;
    warning.Title = "Only a warning";
    manual.Findings = {high, warning};
    // The cursor starts on octo/website: space selects it, down moves to octo/api and the second
    // space selects that one. The outcome has to be in place before the enter that follows, since
    // that starts the check.
    press(m, {"space", "down", "space"});
    settle(m, m.Update(keyMsg("enter")));
    return m;
  }

  // Compares the text first and then measures the raw frame. The text comparison drops trailing
  // spaces, so a line padded past column 80 would show up in the width check alone.
  void expectFrame(model& m, const std::string& want) {
    const std::string frame = m.View();
    EXPECT_EQ(plain(frame), want) << plain(frame);
    for (const auto& l : termui::SplitLines(frame)) EXPECT_LE(termui::Width(l), 80) << l;
    // No window size has been sent in these tests, so the screens have to keep to 24 lines by
    // default.
    EXPECT_LE(termui::SplitLines(frame).size(), 24u);
  }

  qv::testing::TempHome home_;
  // Times are drawn in local time. With the zone held at UTC, 2026-05-01T09:05:00Z reads "1 May
  // 09:05" on any computer.
  qv::testing::LocalTimeUTC utc_;
  Fake f_;
};

TEST_F(Frames, SignInWhileLooking) {
  // Init is not run here, so no account has been looked up yet and the title line has no account
  // part.
  model m = newModel(f_.be());
  expectFrame(m, R"(   QuorValith   GitHub clean
  1 Sign in  »  2 Choose  »  3 Check  »  4 Review  »  5 Fix
────────────────────────────────────────────────────────────────────────────────

  Sign in to GitHub

  | Looking for a GitHub login...

────────────────────────────────────────────────────────────────────────────────
  ctrl+c quit
)");
}

TEST_F(Frames, AccountListWithAnError) {
  Fake g;
  g.accounts = {Account{"", "$GITHUB_TOKEN", "t1", ""}, Account{"octocat", "gh login", "t2", ""}};
  model m = newModel(g.be());
  settle(m, m.Init());
  // Set by hand rather than through a failed sign-in. With its icon and indent the first line
  // reaches column 77 after "(401"; the next word and its space need 14 more, which makes 91, so
  // the message wraps and goes on at the indent of two.
  m.err = "The token from $GITHUB_TOKEN did not work: GitHub rejected the token (401 Unauthorized)";
  expectFrame(m, R"(   QuorValith   GitHub clean
  1 Sign in  »  2 Choose  »  3 Check  »  4 Review  »  5 Fix
────────────────────────────────────────────────────────────────────────────────

  Sign in to GitHub

  x The token from $GITHUB_TOKEN did not work: GitHub rejected the token (401
  Unauthorized)

  Which account's repositories do you want to check?

  > token from $GITHUB_TOKEN  $GITHUB_TOKEN
    octocat                   gh login
    Use another token         paste it on the next screen

  Another account? Log it in with `gh auth login`, or choose Use another token.

────────────────────────────────────────────────────────────────────────────────
  up/down move · enter choose · q quit
)");
}

TEST_F(Frames, TokenField) {
  // With no account to offer, Init leads straight to the token field. There is no account list to
  // return to, so esc quits here.
  Fake g;
  model m = newModel(g.be());
  settle(m, m.Init());
  expectFrame(m, R"(   QuorValith   GitHub clean
  1 Sign in  »  2 Choose  »  3 Check  »  4 Review  »  5 Fix
────────────────────────────────────────────────────────────────────────────────

  Sign in to GitHub

  QuorValith needs a GitHub token to read and fix your repositories.
  It is used for this run only and is never written to disk.

  How to create one:
    1. Open https://github.com/settings/personal-access-tokens/new
    2. Repository access: the repositories to clean, or all of them
    3. Repository permissions > Contents: Read and write
    4. Generate the token, copy it, paste it here and press Enter

  Token: paste the token here

────────────────────────────────────────────────────────────────────────────────
  enter sign in · esc quit
)");
}

TEST_F(Frames, RepositoriesPlainAndWithStyleCodes) {
  model m = listed();
  // Selects the second row, so the frame has a row with the cursor and a tick and a row with
  // neither.
  press(m, {"down", "space"});
  expectFrame(m, R"(   QuorValith   GitHub clean                      account octo · $GITHUB_TOKEN
  1 Sign in  »  2 Choose  »  3 Check  »  4 Review  »  5 Fix
────────────────────────────────────────────────────────────────────────────────

  Choose the repositories to check   1 of 4 selected
  1 verified by earlier runs, 3 not checked yet.

    [ ] octo/website  private      fixed · 3 branches · 1 May 09:05
  > [x] octo/api      local clone  not checked yet

  On this computer: ~/src/api

────────────────────────────────────────────────────────────────────────────────
  up/down move · space select · a all · n none · l local clones
  u not checked yet · c recheck from scratch · / filter · f show forks
  r show archived · s switch account · enter check · q quit
)");
  // Trailing spaces are kept here: the codes are compared exactly.
  std::string frame = m.View() + "\n";
  // Pins what plain() hides. The title line is 28 columns on the left, 22 spaces, 28 columns of
  // account text and 2 blank columns, 80 in all. Names are padded to the longest one (12 columns)
  // and tags to "local clone" (11), with the padding inside the style codes, so moving a pad
  // outside a code fails here even though the screen looks the same.
  EXPECT_EQ(
      frame,
      "  \x1b[1;30;46m QuorValith \x1b[0m  \x1b[1mGitHub clean\x1b[0m                      "
      "\x1b[2maccount \x1b[0m\x1b[1mocto\x1b[0m\x1b[2m · $GITHUB_TOKEN\x1b[0m  \n"
      "  \x1b[1;32m1 Sign in\x1b[0m\x1b[2m  »  \x1b[0m\x1b[1;4;36m2 Choose\x1b[0m\x1b[2m  »  "
      "\x1b[0m\x1b[2m3 Check\x1b[0m\x1b[2m  »  \x1b[0m\x1b[2m4 Review\x1b[0m\x1b[2m  »  "
      "\x1b[0m\x1b[2m5 Fix\x1b[0m\n"
      "\x1b[2m────────────────────────────────────────────────────────────────────────────────\x1b["
      "0m\n"
      "\n"
      "  \x1b[1mChoose the repositories to check\x1b[0m   \x1b[1;36m1 of 4 selected\x1b[0m\n"
      "  \x1b[2m1 verified by earlier runs, 3 not checked yet.\x1b[0m\n"
      "\n"
      "    \x1b[2m[ ]\x1b[0m octo/website  \x1b[2mprivate    \x1b[0m  "
      "\x1b[1;32mfixed\x1b[0m\x1b[2m · 3 branches · 1 May 09:05\x1b[0m\n"
      "  \x1b[1;36m> \x1b[0m\x1b[1;32m[x]\x1b[0m \x1b[1mocto/api    \x1b[0m  \x1b[2mlocal "
      "clone\x1b[0m  \x1b[2mnot checked yet\x1b[0m\n"
      "\n"
      "  \x1b[2mOn this computer: ~/src/api\x1b[0m\n"
      "\n"
      "\x1b[2m────────────────────────────────────────────────────────────────────────────────\x1b["
      "0m\n"
      "  \x1b[1;36mup/down\x1b[0m \x1b[2mmove\x1b[0m\x1b[2m · \x1b[0m\x1b[1;36mspace\x1b[0m "
      "\x1b[2mselect\x1b[0m\x1b[2m · \x1b[0m\x1b[1;36ma\x1b[0m \x1b[2mall\x1b[0m\x1b[2m · "
      "\x1b[0m\x1b[1;36mn\x1b[0m \x1b[2mnone\x1b[0m\x1b[2m · \x1b[0m\x1b[1;36ml\x1b[0m "
      "\x1b[2mlocal clones\x1b[0m\n"
      "  \x1b[1;36mu\x1b[0m \x1b[2mnot checked yet\x1b[0m\x1b[2m · \x1b[0m\x1b[1;36mc\x1b[0m "
      "\x1b[2mrecheck from scratch\x1b[0m\x1b[2m · \x1b[0m\x1b[1;36m/\x1b[0m "
      "\x1b[2mfilter\x1b[0m\x1b[2m · \x1b[0m\x1b[1;36mf\x1b[0m \x1b[2mshow forks\x1b[0m\n"
      "  \x1b[1;36mr\x1b[0m \x1b[2mshow archived\x1b[0m\x1b[2m · \x1b[0m\x1b[1;36ms\x1b[0m "
      "\x1b[2mswitch account\x1b[0m\x1b[2m · \x1b[0m\x1b[1;36menter\x1b[0m "
      "\x1b[2mcheck\x1b[0m\x1b[2m · \x1b[0m\x1b[1;36mq\x1b[0m \x1b[2mquit\x1b[0m\n");
}

TEST_F(Frames, RunWithOneRepositoryDoneOneUnderWayAndOneWaiting) {
  model m = listed();
  const Cmd pass = m.startPass(false, {repo("octo/website"), repo("octo/api"), repo("octo/docs")});
  settle(m, pass);  // the fake pass is over; its rows are drawn from the events below
  // Settling the pass has moved the model on, so the screen and the rows are put back by hand
  // before the events are played. Without that the frame would show how the fake pass ended.
  m.scr = scrRun;
  m.rows = {row{repo("octo/website")}, row{repo("octo/api")}, row{repo("octo/docs")}};
  // Start and current time are both fixed, 75 seconds apart, so that the elapsed time reads 1:15
  // on every run.
  m.started = model::Clock::time_point{};
  m.now = [] { return model::Clock::time_point{} + std::chrono::seconds(75); };
  // The first number is the index from 0 and the second the number of repositories. The bar counts
  // finished repositories: one of three fills 8 of its 24 cells and gives 33%, although the second
  // is already under way.
  m.event(ghclean::RepoStarted{0, 3, repo("octo/website")});
  m.event(ghclean::BranchDone{"octo/website", branch("main", "clean")});
  // The result supplies the text of the finished row. It is not added on top of the branch events
  // in the totals: counting both would give 2 clean and 2 infected, where the frame has 1 and 1.
  m.event(ghclean::RepoDone{
      result("octo/website", {branch("main", "clean"), branch("dev", "infected")})});
  m.event(ghclean::RepoStarted{1, 3, repo("octo/api")});
  m.event(ghclean::BranchDone{"octo/api", branch("main", "infected")});
  // The log line is drawn in the row of the repository under way, after its number of finished
  // branches.
  m.event(ghclean::Log{"checking octo/api @ dev"});
  expectFrame(m, R"(   QuorValith   GitHub clean                      account octo · $GITHUB_TOKEN
  1 Sign in  »  2 Choose  »  3 Check  »  4 Review  »  5 Fix
────────────────────────────────────────────────────────────────────────────────

  Checking 3 repositories. Nothing is changed.

  ████████░░░░░░░░░░░░░░░░  1/3   33%  1:15
  Branches so far: 1 clean · 1 infected · 0 need review · 0 failed

  ! octo/website  1 clean, 1 INFECTED
  | octo/api      1 branch done   > checking octo/api @ dev
  . octo/docs     waiting

────────────────────────────────────────────────────────────────────────────────
  q stop (progress is saved)
)");
}

// The row of tiles takes 74 columns with its indent, so it fits here. The line about octo/api @
// old is exactly 80 columns wide, which makes this frame sensitive to a single extra column.
TEST_F(Frames, ReportAt80ColumnsHasTiles) {
  model m = reported();
  expectFrame(m, R"(   QuorValith   GitHub clean                      account octo · $GITHUB_TOKEN
  1 Sign in  »  2 Choose  »  3 Check  »  4 Review  »  5 Fix
────────────────────────────────────────────────────────────────────────────────

  Check finished

  ┌────────────────┐┌─────────┐┌────────────┐┌───────────────┐┌──────────┐
  │       2        ││    2    ││     2      ││       1       ││    0     │
  │  repositories  ││  clean  ││  infected  ││  need review  ││  failed  │
  └────────────────┘└─────────┘└────────────┘└───────────────┘└──────────┘

  ! octo/api @ dev  INFECTED, 1 file would be fixed
      - .vscode/tasks.json

  ! octo/api @ feat  INFECTED, 2 files would be fixed
      - a.js
      - b.js

  ! octo/api @ old  needs review: findings QuorValith does not fix automatically
      ! Obfuscated loader  lib/x.js

────────────────────────────────────────────────────────────────────────────────
  up/down scroll · enter fix and push · b back to the list
  q quit without changing anything
)");
}

TEST_F(Frames, ReportAt73ColumnsHasTheList) {
  model m = reported();
  // One column less than the five tiles need, so the counts become a plain list. The list has no
  // line for the 0 failed, while the tiles do show it. Long lines are cut, not wrapped: the
  // 80-column review line ends in "automa".
  m.w = 73;
  const std::string frame = m.View();
  EXPECT_EQ(plain(frame), R"(   QuorValith   GitHub clean               account octo · $GITHUB_TOKEN
  1 Sign in  »  2 Choose  »  3 Check  »  4 Review  »  5 Fix
─────────────────────────────────────────────────────────────────────────

  Check finished

  Repositories:               2
  Branches clean:             2
  Branches infected:          2
  Need manual review:         1

  ! octo/api @ dev  INFECTED, 1 file would be fixed
      - .vscode/tasks.json

  ! octo/api @ feat  INFECTED, 2 files would be fixed
      - a.js
      - b.js

  ! octo/api @ old  needs review: findings QuorValith does not fix automa
      ! Obfuscated loader  lib/x.js

─────────────────────────────────────────────────────────────────────────
  up/down scroll · enter fix and push · b back to the list
  q quit without changing anything
)");
  // expectFrame measures against 80, so the narrower limit is checked here.
  for (const auto& l : termui::SplitLines(frame)) EXPECT_LE(termui::Width(l), 73) << l;
}

TEST_F(Frames, Confirm) {
  model m = reported();
  // Enter on a report with infected branches asks first. The question counts dev and feat; the
  // branch that needs review is not part of the fix, hence 2 branches in 1 repository.
  press(m, {"enter"});
  expectFrame(m, R"(   QuorValith   GitHub clean                      account octo · $GITHUB_TOKEN
  1 Sign in  »  2 Choose  »  3 Check  »  4 Review  »  5 Fix
────────────────────────────────────────────────────────────────────────────────

  ┌────────────────────────────────────────────────────────────────────────┐
  │                                                                        │
  │  Fix and push 2 branches in 1 repository?                              │
  │                                                                        │
  │  Each infected branch gets one normal commit, "security: remove        │
  │  malware", and that commit is pushed to GitHub as octo.                │
  │  History is not rewritten and nothing is force-pushed.                 │
  │  The original files are kept in quarantine on this computer.           │
  │                                                                        │
  └────────────────────────────────────────────────────────────────────────┘

────────────────────────────────────────────────────────────────────────────────
  y fix and push · n go back
)");
}

TEST_F(Frames, FixReport) {
  model m = reported();
  // The fix runs over octo/api alone, as octo/website had nothing to fix. Its clean branch drops
  // out of the count, so the clean tile goes from 2 to 1 and the two infected branches turn into
  // fixed ones. The branch "old" stays as it was.
  press(m, {"enter", "y"});
  expectFrame(m, R"(   QuorValith   GitHub clean                      account octo · $GITHUB_TOKEN
  1 Sign in  »  2 Choose  »  3 Check  »  4 Review  »  5 Fix
────────────────────────────────────────────────────────────────────────────────

  Fix finished

  ┌────────────────┐┌─────────┐┌─────────┐┌───────────────┐┌──────────┐
  │       1        ││    1    ││    2    ││       1       ││    0     │
  │  repositories  ││  clean  ││  fixed  ││  need review  ││  failed  │
  └────────────────┘└─────────┘└─────────┘└───────────────┘└──────────┘

  + octo/api @ dev  fixed 1 file, pushed abc1234
      - .vscode/tasks.json

  + octo/api @ feat  fixed 2 files, pushed abc1234
      - a.js
      - b.js

  ! octo/api @ old  needs review: findings QuorValith does not fix automatically
      ! Obfuscated loader  lib/x.js

────────────────────────────────────────────────────────────────────────────────
  up/down scroll · b back to the list · s switch account · enter quit
)");
}

TEST(Helpers, PluralWindowClockWhenTilde) {
  EXPECT_EQ(plural(1, "branch", "branches"), "1 branch");
  EXPECT_EQ(plural(0, "branch", "branches"), "0 branches");
  EXPECT_EQ(plural(3, "file", "files"), "3 files");
  // The arguments are cursor, number of rows and page size; the result is the first row and the
  // row after the last, both from 0. The page stays at the top while the cursor fits: with 11 rows
  // a cursor at 10 is still on the first page. At 14 the start moves to 14 - 11 + 1 = 4.
  EXPECT_EQ(window(0, 40, 11), std::make_pair(0, 11));
  EXPECT_EQ(window(10, 40, 11), std::make_pair(0, 11));
  EXPECT_EQ(window(14, 40, 11), std::make_pair(4, 15));  // the 15th: rows 5 to 15
  // A list shorter than the page ends at its own length, so callers can index up to the second
  // number.
  EXPECT_EQ(window(2, 3, 11), std::make_pair(0, 3));
  EXPECT_EQ(clock(std::chrono::seconds(7)), "0:07");
  // Minutes run on past 59 instead of turning into hours. Parts of a second are cut off, not
  // rounded: 61.999 seconds read 1:01.
  EXPECT_EQ(clock(std::chrono::minutes(75)), "75:00");
  EXPECT_EQ(clock(std::chrono::milliseconds(61999)), "1:01");

  qv::testing::LocalTimeUTC utc;
  EXPECT_EQ(when("2026-05-01T09:05:00Z"), "1 May 09:05");
  // The offset is applied before the zone: 23:59:59 at +01:00 is 22:59:59 in UTC.
  EXPECT_EQ(when("2026-12-24T23:59:59+01:00"), "24 Dec 22:59");
  // Text that is no time comes back instead of an error. A short one is returned as it is; one
  // with the shape of a time but an impossible month keeps its first 16 characters, with a space
  // for the T.
  EXPECT_EQ(when("yesterday"), "yesterday");
  EXPECT_EQ(when("2026-13-45T10:11:12 and more"), "2026-13-45 10:11");

  // These tests do not use the fixture, so they set up their own home.
  qv::testing::TempHome home;
  home.SetEnv("HOME", "/home/me");
  EXPECT_EQ(tilde("/home/me/src/api"), "~/src/api");
  // The home directory has to match up to a slash. A bare prefix test would turn /home/meadow/x
  // into ~adow/x. The home directory itself has nothing after it and stays unshortened.
  EXPECT_EQ(tilde("/home/meadow/x"), "/home/meadow/x");
  EXPECT_EQ(tilde("/home/me"), "/home/me");
  EXPECT_EQ(tilde("/srv/x"), "/srv/x");
  EXPECT_EQ(accountName(Account{"", "gh login", "t", ""}), "token from gh login");
  EXPECT_EQ(accountName(Account{"octo", "gh login", "t", ""}), "octo");
  // Width 0 still draws one dash here, while tiles() below takes 0 to mean 80 columns.
  EXPECT_EQ(termui::Strip(rule(0)), "─");
}

TEST(Helpers, KeyHints) {
  const std::string hint = "up/down move · enter choose · q quit";
  EXPECT_EQ(wrapKeys(hint, 100), std::vector<std::string>{hint});
  // The first two hints and the separator take 12 + 3 + 12 = 27 columns, so this is an exact fit;
  // at 26 they would have to part. The separator at a break is dropped.
  EXPECT_EQ(wrapKeys(hint, 27),
            (std::vector<std::string>{"up/down move · enter choose", "q quit"}));
  // Breaks fall between hints and not inside one. A hint wider than the limit stays whole on a
  // line of its own, so cutting it is left to the caller.
  EXPECT_EQ(wrapKeys(hint, 5),
            (std::vector<std::string>{"up/down move", "enter choose", "q quit"}));
  // The first word of a hint is the key and the rest its meaning, which is why "sign in" is faint
  // as a whole. The trailing space does not reach the output.
  EXPECT_EQ(styleKeys("enter sign in · esc back "),
            "\x1b[1;36menter\x1b[0m \x1b[2msign in\x1b[0m\x1b[2m · \x1b[0m\x1b[1;36mesc\x1b[0m "
            "\x1b[2mback\x1b[0m");
}

TEST(Helpers, ResultTextIconsAndCounts) {
  // The icon follows the worst branch: a failed push outranks an infected branch, which outranks a
  // clean one. Counts of 0 are left out of the text, and a branch in state "pushed" counts as
  // fixed, "push-failed" as failed.
  struct Case {
    remediate::Result r;
    std::string icon, text;
  } cases[] = {
      {result("a/b", {branch("m", "clean"), branch("d", "clean"), branch("x", "infected")}),
       "\x1b[1;31m!\x1b[0m", "2 clean, \x1b[1;31m1 INFECTED\x1b[0m"},
      {result("a/b", {branch("m", "pushed"), branch("x", "manual")}), "\x1b[1;33m!\x1b[0m",
       "\x1b[1;32m1 fixed\x1b[0m, \x1b[1;33m1 need review\x1b[0m"},
      {result("a/b", {branch("m", "push-failed"), branch("x", "infected")}), "\x1b[1;31mx\x1b[0m",
       "\x1b[1;31m1 INFECTED\x1b[0m, \x1b[1;31m1 failed\x1b[0m"},
      {result("a/b", {branch("m", "clean")}), "\x1b[1;32m+\x1b[0m", "1 clean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resultText(c.r), std::make_pair(c.icon, c.text));
  }
  // An error of the whole repository replaces the counts. The escape byte is removed from it, but
  // the printable "[2J" after it stays as plain text.
  remediate::Result failed = result("a/b", {});
  failed.Error = "clone failed: \x1b[2Jgone";
  EXPECT_EQ(resultText(failed),
            std::make_pair(std::string("\x1b[1;31mx\x1b[0m"),
                           std::string("\x1b[1;31mclone failed: [2Jgone\x1b[0m")));
}

TEST(Helpers, TilesFitOrGiveNothing) {
  const auto& s = St();
  // A tile is its label plus 6 columns, two for the border and two of padding on either side. The
  // five labels give 18 + 11 + 14 + 17 + 12 = 72, and the indent of two makes 74, the smallest
  // width that holds them.
  const std::vector<tile> five = {{"repositories", 2, s.bold},
                                  {"clean", 2, s.good},
                                  {"infected", 2, s.bad},
                                  {"need review", 0, s.warn},
                                  {"failed", 0, s.bad}};
  EXPECT_EQ(tiles(74, five).size(), 4u);
  // It is the whole row or nothing: an empty result tells the caller to draw the list instead.
  EXPECT_TRUE(tiles(73, five).empty());
  EXPECT_EQ(tiles(0, five).size(), 4u);  // 80 before a window size
  const auto one = tiles(80, {{"clean", 3, s.good}, {"failed", 0, s.bad}});
  ASSERT_EQ(one.size(), 4u);
  // The border takes the count's colour; a count of 0 is faint and its border plain.
  EXPECT_EQ(one[0], "  \x1b[32m┌─────────┐\x1b[0m┌──────────┐");
  // The count is centred inside the border. In the 9 columns of "clean" that is 4 on both sides;
  // in the 10 of "failed" the odd space goes to the right, 4 and 5.
  EXPECT_EQ(
      one[1],
      "  \x1b[32m│\x1b[0m    \x1b[1;32m3\x1b[0m    \x1b[32m│\x1b[0m│    \x1b[2m0\x1b[0m     │");
}

// Same setup under another name. These tests look for single pieces of a frame, so a change
// elsewhere on the screen does not break them.
class Views : public Frames {};

TEST_F(Views, RepositoryHintsFollowTheTogglesAndTheAccount) {
  model m = listed();
  // Draws the screen anew at each call, so every check sees the keys pressed and the fields set
  // before it.
  auto hints = [&] { return plain(m.View()); };
  EXPECT_NE(hints().find("f show forks"), std::string::npos);
  EXPECT_NE(hints().find("r show archived"), std::string::npos);
  EXPECT_EQ(hints().find("+ add a repository"), std::string::npos);
  press(m, {"f"});
  EXPECT_NE(hints().find("f hide forks"), std::string::npos);
  EXPECT_NE(hints().find("r show archived"), std::string::npos);
  m.me.SSHHost = "github-work";
  // Wide enough for the hints to stay on one line. At 80 columns a break could fall inside the
  // text searched for.
  m.w = 300;
  EXPECT_NE(hints().find("· + add a repository · s switch account ·"), std::string::npos);
  EXPECT_NE(hints().find("SSH cannot list private repositories that are not on this computer."),
            std::string::npos);
  // From here keys go to the filter field, and the hints change with it. The prompt is found
  // without its trailing space because plain() removes it.
  press(m, {"/"});
  EXPECT_NE(hints().find("  type to filter · enter keep · esc clear\n"), std::string::npos);
  EXPECT_NE(hints().find("\n  Filter:\n"), std::string::npos);
  press(m, {"esc", "+"});
  EXPECT_NE(hints().find("  enter add · esc cancel\n"), std::string::npos);
  EXPECT_NE(hints().find("\n  Add owner/name:\n"), std::string::npos);
}

TEST_F(Views, TagsOriginsAndEarlierRuns) {
  model m = listed();
  m.w = 120;
  m.forks = m.archived = true;
  // This puts "public" in front of the fork tag. "public, fork" is then the longest tag at 12
  // columns, and the other rows are padded to it, hence 7 spaces after "private" (5 of padding and
  // 2 between columns).
  m.from = {{"octo/tools", "public"}};
  // 1 + 0 + 1 gives 2 branches, and the 1 in the third place makes the row "needs review". Such a
  // repository still counts as verified, so the total goes up to 2.
  m.history["octo/api"] = {1, 0, 1, "2026-05-02T10:00:00Z"};
  const std::string f = plain(m.View());
  EXPECT_NE(f.find("  > [ ] octo/website  private       fixed · 3 branches · 1 May 09:05\n"),
            std::string::npos)
      << f;
  EXPECT_NE(f.find("    [ ] octo/api      local clone   needs review · 2 branches · 2 May 10:00\n"),
            std::string::npos)
      << f;
  EXPECT_NE(f.find("    [ ] octo/tools    public, fork  not checked yet\n"), std::string::npos)
      << f;
  EXPECT_NE(f.find("    [ ] octo/old      archived      not checked yet\n"), std::string::npos)
      << f;
  EXPECT_NE(f.find("  2 verified by earlier runs, 2 not checked yet.\n"), std::string::npos);
}

TEST_F(Views, FortyRepositoriesPageAroundTheCursor) {
  model m = listed();
  m.all.clear();
  // Two digits keep the names from being part of one another: "octo/r1" would also be found inside
  // "octo/r11".
  for (int i = 1; i <= 40; ++i) m.all.push_back(repo(fmt::format("octo/r{:02}", i)));
  m.history.clear();
  m.local.clear();
  std::string f = plain(m.View());
  EXPECT_NE(f.find("octo/r11"), std::string::npos);
  EXPECT_EQ(f.find("octo/r12"), std::string::npos);
  EXPECT_NE(f.find("    showing 1-11 of 40\n"), std::string::npos);
  // Row 15, counted from 1. The page of 11 starts at 14 - 11 + 1 = 4, so rows 5 to 15 are shown
  // with the cursor on the last.
  m.cur = 14;
  f = plain(m.View());
  EXPECT_EQ(f.find("octo/r04"), std::string::npos);
  EXPECT_NE(f.find("octo/r05"), std::string::npos);
  EXPECT_NE(f.find("  > [ ] octo/r15"), std::string::npos);
  EXPECT_NE(f.find("    showing 5-15 of 40\n"), std::string::npos);
  m.filter.SetValue("zzz");
  EXPECT_NE(plain(m.View()).find("  Nothing matches.\n"), std::string::npos);
  // The filter still holds "zzz", but an empty list gets its own message: the reason is then the
  // account, not the filter.
  m.all.clear();
  EXPECT_NE(plain(m.View()).find("  This token cannot push to any repository.\n"),
            std::string::npos);
  m.me.SSHHost = "github-work";
  // The message takes 84 columns with its indent and would be cut at 80.
  m.w = 120;
  EXPECT_NE(
      plain(m.View()).find(
          "  No repository of this account was found on this computer or among its public ones.\n"),
      std::string::npos);
}

TEST_F(Views, TheAccountPartOfTheTitleGoesWholeWhenItDoesNotFit) {
  model m = listed();
  // 28 columns on the left, 30 on the right: two spaces between them at least.
  m.w = 59;
  // At 59 columns the account part is one short of the 28 + 2 + 30 it needs. The 30 includes the
  // two blank columns at the right edge, which plain() removes from the line at 60.
  EXPECT_EQ(termui::SplitLines(plain(m.View()))[0], "   QuorValith   GitHub clean");
  m.w = 60;
  EXPECT_EQ(termui::SplitLines(plain(m.View()))[0],
            "   QuorValith   GitHub clean  account octo · $GITHUB_TOKEN");
}

TEST_F(Views, LongLinesWrapOnSignInAndAreCutElsewhere) {
  Fake g;
  model m = newModel(g.be());
  settle(m, m.Init());
  m.w = 40;
  std::string f = plain(m.View());
  EXPECT_NE(f.find("  QuorValith needs a GitHub token to\n  read and fix your repositories.\n"),
            std::string::npos)
      << f;
  // The address has no space to break at, so it is split after 38 characters, what 40 columns
  // leave beside the indent. It starts on a new line instead of filling up the one with "Open".
  EXPECT_NE(f.find("    1. Open\n  https://github.com/settings/personal-a\n  ccess-tokens/new\n"),
            std::string::npos)
      << f;
  model r = listed();
  r.w = 40;
  f = plain(r.View());
  // Outside the sign-in screen the same width cuts the line: 2 + 32 + 3 columns leave room for
  // three characters of "0 of 4 selected".
  EXPECT_NE(f.find("\n  Choose the repositories to check   0 o\n"), std::string::npos) << f;
}

TEST_F(Views, RunPageFollowsTheRepositoryUnderWay) {
  model m = listed();
  m.scr = scrRun;
  // The rows are made by hand and no pass is running, so the page depends just on the fields set
  // below.
  for (int i = 1; i <= 10; ++i) m.rows.push_back(row{repo(fmt::format("octo/r{:02}", i))});
  m.h = 24;
  auto shown = [&] {
    const std::string f = plain(m.View());
    std::vector<int> out;
    for (int i = 1; i <= 10; ++i)
      if (f.find(fmt::format("octo/r{:02}", i)) != std::string::npos) out.push_back(i);
    return out;
  };
  m.at = 3;
  EXPECT_EQ(shown(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // This is the ninth of ten rows, and the page of 8 goes one row past it. A page ending on the
  // row under way would show 2 to 9 and hide what comes next.
  m.at = 8;
  EXPECT_EQ(shown(), (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
  m.stopping = true;
  const std::string f = plain(m.View());
  EXPECT_NE(f.find("  Stopping. What is finished stays saved; the next run continues from here.\n"),
            std::string::npos);
  EXPECT_NE(f.find("  ctrl+c quit now\n"), std::string::npos);
  m.apply = true;
  m.todoBranches = 1;
  EXPECT_NE(plain(m.View()).find("  Fixing and pushing 1 branch in 10 repositories.\n"),
            std::string::npos);
}

TEST_F(Views, ClosingLinesOfReports) {
  model m = listed();
  // Selects octo/website alone, which has no outcome set and comes back clean. With nothing to
  // fix, enter quits instead of leading to the confirmation, and a report this short has no scroll
  // hint.
  press(m, {"space"});
  settle(m, m.Update(keyMsg("enter")));
  std::string f = plain(m.View());
  EXPECT_NE(f.find("  No malware was found in these repositories.\n"), std::string::npos) << f;
  EXPECT_NE(f.find("  b back to the list · s switch account · enter quit\n"), std::string::npos);
  EXPECT_EQ(f.find("up/down scroll"), std::string::npos);

  // A fix whose every push was made by an earlier run.
  m.apply = true;
  remediate::Branch earlier = branch("dev", "pushed");
  // A push taken over from an earlier run is counted in one line and not listed as a fix of this
  // run, nor does it bring up the next steps that follow a fresh push.
  earlier.Resumed = true;
  m.report({result("octo/website", {earlier})});
  f = plain(m.View());
  EXPECT_EQ(f.find("The fixes are pushed. Now:"), std::string::npos) << f;
  EXPECT_EQ(f.find("octo/website @ dev"), std::string::npos);
  EXPECT_NE(f.find("  1 of the fixed branches were fixed in earlier runs.\n"), std::string::npos);

  remediate::Result broken = result("octo/api", {});
  broken.Error = "clone failed: exit status 128";
  remediate::Branch refused = branch("main", "push-failed", {"x.js"});
  refused.Error = "protected branch";
  findings::Finding hist;
  hist.Title = "Payload in an old commit";
  remediate::Result withHistory = result("octo/website", {refused});
  withHistory.History = {hist};
  // The advice on protected branches takes 82 columns with its indent and would be cut at 80.
  m.w = 120;
  m.report({withHistory, broken});
  f = plain(m.View());
  // The order is part of the check: branches with their files, then findings in the history, then
  // repositories that failed as a whole, then the advice. A refused push still lists its files,
  // because the fix was made locally.
  EXPECT_NE(
      f.find("  x octo/website @ main  fixed here, but GitHub refused the push: protected branch\n"
             "      - x.js\n\n"
             "  history octo/website: Payload in an old commit\n\n"
             "  x octo/api: clone failed: exit status 128\n\n"
             "  Protected branches: allow the push temporarily or open a PR from a clean branch.\n"
             "  Archived repositories must be unarchived first.\n"),
      std::string::npos)
      << f;
}

// Text from outside cannot move the cursor or hide lines: the only escape sequences of a
// frame are the screens' own style codes.
TEST_F(Views, OutsideTextLosesItsControlCharacters) {
  f_.accounts = {Account{"", "$GITHUB_TOKEN", "t1", ""}};
  f_.logins = {{"t1", "oc\x1b]0;x\ato"}};
  // The literal is in two pieces because a hex escape takes in every hex digit that follows:
  // written together, the 3 and 1 would become part of it.
  f_.repos = {repo("octo/\x1b[2J\x1b[Hevil\r\n"), repo("octo/\x9b"
                                                       "31mred")};
  model m = newModel(f_.be());
  settle(m, m.Init());
  press(m, {"a"});
  // The key is the name exactly as given to repo() above, control characters included.
  f_.outcome["octo/\x1b[2J\x1b[Hevil\r\n"] =
      result("x", {branch("m\x1b[1A", "infected", {"\x1b[8mhidden"})});
  settle(m, m.Update(keyMsg("enter")));
  m.logLine = "\x1b[5mblink";
  // One model is drawn on four screens by switching the field, so the same outside text passes
  // through each of them.
  for (screen s : {scrRepos, scrRun, scrReport, scrConfirm}) {
    m.scr = s;
    const std::string f = m.View();
    for (size_t i = 0; i < f.size(); ++i) {
      // char may be signed, and the bytes of box-drawing characters would then be negative and
      // fail the comparison with 0x20.
      const auto c = static_cast<unsigned char>(f[i]);
      if (c == 0x1b) {
        const size_t n = termui::EscapeLength(f, i);
        const std::string seq = f.substr(i, n);
        // Accepts a style code and nothing else: after the bracket come digits and semicolons, and
        // the first other character has to be the final m. In a 7-byte code such as bold cyan that
        // is index 6, size - 1. A sequence that moves the cursor or clears the screen ends in
        // another letter and fails.
        EXPECT_TRUE(seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm' &&
                    seq.find_first_not_of("0123456789;", 2) == seq.size() - 1)
            << ::testing::PrintToString(seq);
        // The loop adds the last 1 itself.
        i += n - 1;
        continue;
      }
      EXPECT_TRUE(c >= 0x20 || c == '\n') << static_cast<int>(c);
    }
  }
}

// From 40 columns up no line of any screen is wider than the terminal; below that nothing
// breaks.
TEST_F(Views, EveryScreenFitsItsWidth) {
  f_.accounts = {Account{"", "$GITHUB_TOKEN", "t1", ""}, Account{"octo", "gh login", "t2", ""}};
  f_.logins = {{"t1", "octo"}};
  // Names that strain the width rule in different ways: far too long, characters two columns wide,
  // and combining accents that take no column of their own. Counting bytes or code points would
  // give the wrong width for the last two.
  f_.repos = {repo("octo/" + std::string(300, 'w')), repo("octo/日本語のリポジトリ"),
              repo("octo/e\u0301te\u0301"), repo("octo/api")};
  f_.local = {{"octo/api", "/home/me/" + std::string(200, 'd')}};
  model m = newModel(f_.be());
  settle(m, m.Init());
  // Each entry is a copy of the model at that moment, so one walk through the program gives every
  // screen to be measured later at many sizes.
  std::vector<model> shots;
  shots.push_back(m);  // account list
  m.err = std::string(150, 'e') + " " + std::string(30, 'f');
  shots.push_back(m);
  // Two steps down is the entry after the two accounts, the one for another token.
  press(m, {"down", "down", "enter"});
  typeText(m, std::string(10000, 't'));
  shots.push_back(m);  // token field with a long paste
  // Leaves the token field, goes back up to the first account and signs in with t1, which loads
  // the list.
  press(m, {"esc", "up", "up", "enter"});
  press(m, {"/"});
  typeText(m, std::string(500, 'x'));
  shots.push_back(m);
  // Esc clears the filter, which matched nothing. No repository is selected, so enter brings up a
  // hint and stays on the list.
  press(m, {"esc", "c", "enter"});
  shots.push_back(m);  // list with recheck and the hint
  press(m, {"down", "down", "down"});
  shots.push_back(m);  // the local clone line
  f_.outcome["octo/api"] =
      result("octo/api", {branch(std::string(200, 'b'), "infected", {std::string(300, 'p')})});
  press(m, {"a"});
  settle(m, m.Update(keyMsg("enter")));
  ASSERT_EQ(m.scr, scrReport);
  shots.push_back(m);  // report
  press(m, {"enter"});
  shots.push_back(m);  // confirm
  // The pass is started on a copy, so m stays on the confirmation.
  model run = m;
  run.startPass(true, m.todo);
  run.event(ghclean::RepoStarted{0, 1, m.todo[0]});
  run.event(ghclean::Log{std::string(400, 'l')});
  shots.push_back(run);
  for (auto& shot : shots) {
    for (int w : {200, 120, 80, 73, 60, 41, 40}) {
      for (int h : {60, 24, 10}) {
        // Sent as a message, the way a terminal reports its size, instead of setting the fields as
        // the tests above do.
        shot.Update(termui::WindowSizeMsg{w, h});
        for (const auto& l : termui::SplitLines(shot.View())) {
          EXPECT_LE(termui::Width(l), w)
              << "screen " << shot.scr << " at " << w << "x" << h << ": " << termui::Strip(l);
        }
      }
    }
    // Below 40 columns lines may be too wide. These sizes check that drawing gets through and
    // gives some output even with one column.
    for (int w : {20, 10, 1}) {
      shot.Update(termui::WindowSizeMsg{w, 6});
      EXPECT_FALSE(shot.View().empty());
    }
  }
  // The command returned by startPass was not run, so the events of that pass are read to their
  // end here, while the fixture's fake still exists.
  settle(run, model::waitFor(run.events));
}

}  // namespace
}  // namespace qv::tui::test
