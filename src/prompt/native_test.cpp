/*
 * Checks the zenity question and information boxes without opening a window: a fake runner returns
 * a chosen exit code and error text, and a fake clock decides how long the box seems to have been
 * open. The tests pin how code, error text and elapsed time together become a verdict or a Status,
 * which arguments reach zenity, and which close descriptor goes with each command. The fixture
 * sets an X display and no Wayland one; tests about displays change that before they ask.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "prompt/prompt.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::prompt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Clock fakeClock(milliseconds elapsed) {
  // With elapsed = 10 ms the first call gives start and later calls give start + 10 ms, so code
  // that reads the clock before and after the box measures exactly 10 ms.
  auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // The counter is shared because copying a std::function copies its lambda; every copy of the
  // clock must go on with the same count.
  auto calls = std::make_shared<int>(0);
  return [=] { return (*calls)++ == 0 ? start : start + elapsed; };
}

bool has(const std::vector<std::string>& args, const std::string& a) {
  // Compares whole arguments, so "--timeout=18" does not match "--timeout=180"; the position in
  // the list does not matter.
  return std::find(args.begin(), args.end(), a) != args.end();
}

class Native : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both display variables are fixed here so that the results do not depend on the session the
    // tests run in.
    home_.SetEnv("DISPLAY", ":0");
    home_.SetEnv("WAYLAND_DISPLAY", std::nullopt);
  }
  testing::TempHome home_;
  testing::FakeRunner runner_;
};

TEST_F(Native, QuestionOutcomes) {
  struct Case {
    int code;
    std::string err;
    milliseconds elapsed;
    std::string want;
  };
  // Exit code 1 alone does not settle the answer: it is "keep" after 1000 ms, "timeout" at 180000
  // ms and "unavailable" when the error text says the display cannot be opened. Other error text,
  // like the Gtk message, must not spoil a cancel.
  const Case cases[] = {
      {0, "", milliseconds(1000), "delete"},
      {1, "Gtk-Message: mapped without a transient parent\n", milliseconds(1000), "keep"},
      {5, "", milliseconds(180000), "timeout"},
      // Killed at the runner's limit, or any failure once the deadline has passed.
      {-1, "", milliseconds(190000), "timeout"},
      {1, "", milliseconds(180000), "timeout"},
      {127, "zenity: No such file or directory", milliseconds(0), "unavailable"},
      {1, "(zenity:12): Gtk-WARNING **: cannot open display: :0\n", milliseconds(10),
       "unavailable"},
      {-1, "", milliseconds(10), "unavailable"},
      {255, "", milliseconds(10), "unavailable"},
  };
  for (const auto& c : cases) {
    // A new runner for each case, so that no prepared answer or recorded call carries over.
    testing::FakeRunner run;
    run.On("zenity", {c.code, "", c.err});
    Verdict v = nativeDialogWith(run.AsRunner(), fakeClock(c.elapsed), "T", "body", "Delete",
                                 "Keep", seconds(180));
    EXPECT_EQ(v, c.want) << c.code << " " << c.err << " " << c.elapsed.count();
  }
}

TEST_F(Native, QuestionArguments) {
  runner_.On("zenity", {1, "", ""});
  nativeDialogWith(runner_.AsRunner(), fakeClock(milliseconds(0)), "QuorValith: HIGH - x",
                   "Threat: <b>&\n$(rm -rf ~)", "Quarantine the file", "Keep", seconds(180));
  auto calls = runner_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& cmd = calls[0];
  EXPECT_EQ(cmd.program, "zenity");
  EXPECT_EQ(cmd.args[0], "--question");
  // The body must arrive as one argument with its tag, line feed and shell characters unchanged;
  // --no-markup makes zenity show the tag as plain text.
  for (const std::string a :
       {"--title=QuorValith: HIGH - x", "--text=Threat: <b>&\n$(rm -rf ~)",
        "--ok-label=Quarantine the file", "--cancel-label=Keep", "--default-cancel",
        "--icon-name=dialog-warning", "--no-markup", "--width=620", "--timeout=180", "--modal"}) {
    EXPECT_TRUE(has(cmd.args, a)) << a;
  }
  // zenity closes the box at the limit; the runner only stops one that hangs.
  EXPECT_GT(cmd.limit, milliseconds(180000));
}

TEST_F(Native, DialogsOfAScopeCarryItsCloseDescriptor) {
  // Code -1 after 10 ms of a 60 s limit is a box stopped early, not one that ran out of time.
  runner_.On("zenity", {-1, "", ""});
  auto ask = [&] {
    return nativeDialogWith(runner_.AsRunner(), fakeClock(milliseconds(10)), "T", "x", "OK", "Keep",
                            seconds(60));
  };
  ask();
  {
    CloseOn outer(7);
    ask();
    {
      CloseOn inner(9);
      EXPECT_EQ(ask(), "unavailable");  // closed before its time: nobody answered
      (void)nativeInfoWith(runner_.AsRunner(), fakeClock(milliseconds(0)), "T", "x", seconds(5));
    }
    ask();
  }
  ask();
  std::vector<int> fds;
  for (const auto& c : runner_.Calls()) fds.push_back(c.cancelFd);
  // In call order: -1 before any scope, 7 in the outer one, 9 for both the question and the
  // information box in the inner one, 7 again once the inner scope ends, and -1 after the outer.
  EXPECT_EQ(fds, (std::vector<int>{-1, 7, 9, 9, 7, -1}));
  EXPECT_EQ(CloseOn::Current(), -1);
}

TEST_F(Native, NoDisplayRunsNothing) {
  // An empty DISPLAY counts as no display, and SetUp has already taken the Wayland variable away.
  home_.SetEnv("DISPLAY", "");
  EXPECT_EQ(nativeDialogWith(runner_.AsRunner(), fakeClock(milliseconds(0)), "T", "x", "OK", "Keep",
                             seconds(10)),
            "unavailable");
  EXPECT_FALSE(nativeInfoWith(runner_.AsRunner(), fakeClock(milliseconds(0)), "T", "x", seconds(10))
                   .has_value());
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(Native, WaylandAloneIsADisplay) {
  // With DISPLAY gone, only the Wayland variable can let the question through.
  home_.SetEnv("DISPLAY", std::nullopt);
  home_.SetEnv("WAYLAND_DISPLAY", "wayland-0");
  runner_.On("zenity", {0, "", ""});
  EXPECT_EQ(nativeDialogWith(runner_.AsRunner(), fakeClock(milliseconds(0)), "T", "x", "OK", "Keep",
                             seconds(10)),
            "delete");
}

TEST_F(Native, WithoutZenityIsUnavailable) {
  // The fake answers 127, as the runner does for a program that is not on PATH.
  EXPECT_EQ(nativeDialogWith(runner_.AsRunner(), fakeClock(milliseconds(0)), "T", "x", "OK", "Keep",
                             seconds(10)),
            "unavailable");
  auto st = nativeInfoWith(runner_.AsRunner(), fakeClock(milliseconds(0)), "T", "x", seconds(10));
  ASSERT_FALSE(st.has_value());
  // Code 127 is reported as "not found" and not in the "exited with" form that other codes get.
  EXPECT_EQ(st.error().Text(), "information box: zenity: not found");
}

TEST_F(Native, InfoOutcomes) {
  struct Case {
    int code;
    std::string err;
    milliseconds elapsed;
    bool ok;
  };
  // A box that was shown is a success however it was closed, by button, cancel or its own timeout.
  // Code -1 depends on the clock: with a 30 s limit it is fine at 31000 ms and an error at 10 ms.
  const Case cases[] = {
      {0, "", milliseconds(10), true},   {5, "", milliseconds(30000), true},
      {1, "", milliseconds(10), true},   {-1, "", milliseconds(31000), true},
      {-1, "", milliseconds(10), false}, {1, "cannot open display: :0", milliseconds(10), false},
  };
  for (const auto& c : cases) {
    testing::FakeRunner run;
    run.On("zenity", {c.code, "", c.err});
    auto st = nativeInfoWith(run.AsRunner(), fakeClock(c.elapsed), "Alerts", "3 new", seconds(30));
    EXPECT_EQ(st.has_value(), c.ok) << c.code << " " << c.err;
  }
}

TEST_F(Native, InfoArguments) {
  runner_.On("zenity", {0, "", ""});
  ASSERT_TRUE(
      nativeInfoWith(runner_.AsRunner(), fakeClock(milliseconds(0)), "Alerts", "3 new", seconds(30))
          .has_value());
  auto calls = runner_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], "--info");
  for (const std::string a : {"--title=Alerts", "--text=3 new", "--icon-name=dialog-information",
                              "--no-markup", "--width=620", "--timeout=30"}) {
    EXPECT_TRUE(has(calls[0].args, a)) << a;
  }
}

TEST_F(Native, FailedInfoSaysWhy) {
  runner_.On("zenity", {3, "", "bad option\n"});
  auto st = nativeInfoWith(runner_.AsRunner(), fakeClock(milliseconds(0)), "T", "x", seconds(30));
  ASSERT_FALSE(st.has_value());
  // The line feed that ends zenity's error text must not reach the message.
  EXPECT_EQ(st.error().Text(), "information box: zenity exited with 3: bad option");
}

}  // namespace
}  // namespace qv::prompt
