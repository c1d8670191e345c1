/*
 * Runs real shell scripts to check what the runners answer and what they leave behind. The text
 * helpers come first, since later tests use lastLines to work out the expected answers. The runner
 * tests then cover exit codes, signals, timeouts, log rights and the memory fallback. Two of them
 * start background processes and read their process ids from a file, to tell a run that ended by
 * itself from one that was cancelled.
 */
#include "desktop/runcmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/quote.h"
#include "testing/child.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A shell script with mode 0755.
std::string script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir.Write(name, "#!/bin/sh\n" + body + "\n");
  // The script is started directly as a program, which needs the execute bit.
  fs::permissions(p, fs::perms(0755));
  return p.string();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  return st.st_mode & 07777;
}

TEST(MemTail, KeepsTheLastBytesAndTakesEveryWrite) {
  memTail t;
  EXPECT_EQ(t.Write("abc"), 3u);
  EXPECT_EQ(t.Bytes(), "abc");
  // Ten bytes more than the buffer holds; Write must still report all of them as taken.
  const std::string big(kTailBytes + 10, 'x');
  EXPECT_EQ(t.Write(big), big.size());
  EXPECT_EQ(t.Bytes(), std::string(kTailBytes, 'x'));
  EXPECT_EQ(t.Write("END"), 3u);
  const std::string kept = t.Bytes();
  EXPECT_EQ(kept.size(), kTailBytes);
  // The "x" before "END" shows that the small write pushed out three old bytes and not the whole
  // buffer.
  EXPECT_EQ(kept.substr(kept.size() - 4), "xEND");
}

TEST(LastLines, TrailingLineEndsGoFirst) {
  // Only line ends at the very end are removed: asking for 5 lines of "a\r\nb\r\n" keeps the inner
  // "\r\n". A blank line counts as a line, so the last 2 of "a\n\nb" are "\nb".
  struct Case {
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc"},    {"a\nb\nc\r\n\r\n", 2, "b\nc"}, {"a\r\nb\r\n", 1, "b"},
      {"a\r\nb\r\n", 5, "a\r\nb"}, {"only", 20, "only"},           {"", 20, ""},
      {"\n\n\r\n", 20, ""},        {"a\n\nb", 2, "\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLines(c.text, c.n), c.want) << Quote(c.text);
}

TEST(TailFile, ReadsOnlyTheLastBytesOfALargeLog) {
  testing::TempDir td;
  std::string text;
  // Each line takes 51 bytes, so the text has 255000 bytes and the tail holds about 1285 lines,
  // far more than the 20 asked for first.
  for (int i = 0; i < 5000; ++i) text += fmt::format("line {:04} {}\n", i, std::string(40, '.'));
  ASSERT_GT(text.size(), kTailBytes);
  const auto p = td.Write("setup.log", text);
  const std::string tail = tailFile(p.string(), 20);
  EXPECT_EQ(tail, lastLines(text, 20));
  // More lines asked for than the last 64 KiB hold: only lines from there.
  const std::string many = tailFile(p.string(), 100000);
  EXPECT_LE(many.size(), kTailBytes);
  EXPECT_THAT(many, HasSubstr("line 4999"));
  EXPECT_THAT(many, ::testing::Not(HasSubstr("line 0000")));
  EXPECT_EQ(tailFile((td.Path() / "missing.log").string(), 20), "");
}

TEST(RunCmd, ErrorsReadLikeTheRunEnded) {
  testing::TempDir td;
  Context ctx;
  struct Case {
    std::string body, want;  // want empty: success
  } cases[] = {
      {"echo fine", ""},
      {"exit 3", "exit status 3"},
      {"kill -9 $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    platform::Command cmd;
    cmd.program = script(td, "s.sh", c.body);
    auto st = runCmd(ctx, cmd);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.body << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.body;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
  // A program that cannot be started has no exit status; the error has to carry the reason the
  // start failed.
  platform::Command missing;
  missing.program = (td.Path() / "missing").string();
  auto st = runCmd(ctx, missing);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("No such file or directory"));

  platform::Command hang;
  hang.program = script(td, "hang.sh", "sleep 30");
  // The script would sleep for 30 seconds, so the error must name the deadline and not the signal
  // used to end it.
  st = runCmd(ctx.WithTimeout(200ms), hang);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().Text();
  Context cancelled;
  // Cancelled before the run begins, which must read as a cancellation and not as a deadline.
  cancelled.Cancel();
  st = runCmd(cancelled, hang);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().Text();
}

TEST(LogRunner, TheLogIsTruncatedPrivateAndAnswersTheLastLines) {
  testing::TempDir td;
  const fs::path log = td.Path() / "cfg" / "QuorValith" / "setup.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "an older run\n";
  // Opening an existing file leaves its rights alone, so the 0600 expected below can only come
  // from the explicit chmod.
  fs::permissions(log, fs::perms(0644));
  // Thirty rounds write 60 lines over both streams; the last 20 are rounds 21 to 30, which is why
  // "out 1" must be missing from the answer.
  const std::string prog =
      script(td, "install.sh",
             "for i in $(seq 1 30); do echo \"out $i\"; echo \"err $i\" >&2; done; exit 2");

  RunAnswer a = logRunner(log.string())(Context(), prog, {"install"});
  ASSERT_FALSE(a.Err);
  EXPECT_EQ(a.Err.error().Text(), "exit status 2");
  EXPECT_EQ(a.Output, lastLines(testing::ReadFile(log), 20));
  EXPECT_THAT(a.Output, HasSubstr("err 30"));
  EXPECT_THAT(a.Output, ::testing::Not(HasSubstr("out 1\n")));
  EXPECT_THAT(testing::ReadFile(log), ::testing::Not(HasSubstr("an older run")));
  EXPECT_EQ(modeOf(log), 0600u);

  // A missing folder is made private.
  const fs::path fresh = td.Path() / "new" / "QuorValith" / "setup.log";
  a = logRunner(fresh.string())(Context(), script(td, "ok.sh", "echo done"), {});
  ASSERT_TRUE(a.Err) << a.Err.error().Text();
  EXPECT_EQ(a.Output, "done");
  // Both folders above the log are new here, and the log's own folder must be closed to others.
  EXPECT_EQ(modeOf(fresh.parent_path()), 0700u);
  EXPECT_EQ(modeOf(fresh), 0600u);
}

TEST(LogRunner, DefaultLogBesideTheSettingsOrInMemory) {
  testing::TempHome th;
  testing::TempDir td;
  const std::string prog = script(td, "p.sh", "echo one; echo two >&2");
  RunAnswer a = logRunner("")(Context(), prog, {});
  ASSERT_TRUE(a.Err) << a.Err.error().Text();
  // The answer has lost its final line feed, while the log file checked below keeps it.
  EXPECT_EQ(a.Output, "one\ntwo");
  ASSERT_FALSE(SetupLogPath().empty());
  EXPECT_EQ(SetupLogPath(),
            (fs::path(*ProcessEnv()("XDG_CONFIG_HOME")) / "QuorValith" / "setup.log").string());
  EXPECT_EQ(testing::ReadFile(SetupLogPath()), "one\ntwo\n");

  // No configuration folder: the output is kept in memory.
  th.SetEnv("XDG_CONFIG_HOME", std::nullopt);
  // With both variables unset there is no place for the settings, so SetupLogPath is empty and the
  // runner turns to memory.
  th.SetEnv("HOME", std::nullopt);
  EXPECT_EQ(SetupLogPath(), "");
  a = logRunner("")(Context(), script(td, "q.sh", "seq 1 50"), {});
  ASSERT_TRUE(a.Err) << a.Err.error().Text();
  EXPECT_EQ(a.Output, lastLines(
                          [] {
                            std::string s;
                            for (int i = 1; i <= 50; ++i) s += std::to_string(i) + "\n";
                            return s;
                          }(),
                          20));
}

TEST(LogRunner, AChildThatExitedWhileItsChildHoldsTheOutputSucceeds) {
  testing::TempHome th;
  // Unsetting both variables selects the memory path, where the background sleep keeps the output
  // open after the script has exited. The run must end after kRunWaitDelay and count as a success,
  // without waiting out the 60 seconds.
  th.SetEnv("XDG_CONFIG_HOME", std::nullopt);
  th.SetEnv("HOME", std::nullopt);
  testing::TempDir td;
  const std::string pidFile = (td.Path() / "bg.pid").string();
  // The guard an install starts goes on running with the install's output open.
  const std::string prog =
      script(td, "install.sh", "sleep 60 & echo $! > '" + pidFile + "'; echo installed; exit 0");
  RunAnswer a = logRunner("")(Context(), prog, {});
  const int bg = std::stoi(testing::ReadFile(pidFile));
  // Signal 0 sends nothing and only asks whether the process exists. The answer is taken before
  // the cleanup kill, which would spoil it.
  const bool alive = ::kill(bg, 0) == 0;
  ::kill(bg, SIGKILL);  // started by this test
  EXPECT_TRUE(a.Err) << a.Err.error().Text();
  EXPECT_EQ(a.Output, "installed");
  EXPECT_TRUE(alive) << "what the child left running is not ended";
}

TEST(LogRunner, ACancelledRunEndsEverythingItStarted) {
  testing::TempDir td;
  const std::string pidFile = (td.Path() / "bg.pid").string();
  // The background shell ignores SIGTERM and its sleep inherits that, so they end only when
  // SIGKILL reaches the whole group. The loop keeps the script itself running until the deadline.
  const std::string prog = script(td, "hang.sh",
                                  "(trap '' TERM; sleep 60) & echo $! > '" + pidFile +
                                      "'; echo waiting; while :; do sleep 0.05; done");
  const fs::path log = td.Path() / "setup.log";
  // The 500 ms must leave the script time to write the process id and "waiting", both of which are
  // read afterwards.
  RunAnswer a = logRunner(log.string())(Context().WithTimeout(500ms), prog, {});
  ASSERT_FALSE(a.Err);
  EXPECT_TRUE(a.Err.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(a.Output, "waiting");
  const int bg = std::stoi(testing::ReadFile(pidFile));
  EXPECT_TRUE(testing::ProcessGone(bg));
  // Keeps a failed check from leaving the sleep running after the test.
  if (!testing::ProcessGone(bg)) ::kill(bg, SIGKILL);
}

TEST(OutputRunner, BothStreamsTogether) {
  testing::TempDir td;
  RunAnswer a = outputRunner(Context(), script(td, "v.sh", "echo QuorValith 0.8.0; echo warn >&2"),
                             {"version"});
  ASSERT_TRUE(a.Err) << a.Err.error().Text();
  // Unlike an install run's answer, this output is not trimmed, so the last line feed stays.
  EXPECT_EQ(a.Output, "QuorValith 0.8.0\nwarn\n");
}

}  // namespace
}  // namespace qv::desktop
