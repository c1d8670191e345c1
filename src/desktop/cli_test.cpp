/*
 * Exercises how the desktop app writes, checks, finds and runs the console program that lies
 * beside it. File tests set up the program's bytes and a record of installed copies, then count
 * how often the version query is called, because a differing file off the record must be replaced
 * without being run. Process tests put small shell scripts in the program's place, so output, exit
 * codes and time limits come from real child processes. The last test runs the whole chain through
 * setupFor, which writes the program and returns the Setup that uses it.
 */
#include "desktop/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/errors.h"
#include "desktop/location.h"
#include "helpers/helpers.h"
#include "service/service.h"
#include "testing/child.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Streams do not create folders, so the parents are made first. The temporary stream closes at the
// end of its own statement, so the text is complete before the mode is set and the path is handed
// out for running.
std::string script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms(0755));
  return path.string();
}

// Equality is checked by hash, so a mismatch prints two short digests instead of whole programs. A
// build with nothing embedded has nothing to compare and skips.
TEST(EmbeddedCLI, TheConsoleProgramOfThisBuildOrNothing) {
  if (embeddedCLI().empty()) GTEST_SKIP() << "this build carries no console program";
  EXPECT_EQ(helpers::SHA256Hex(embeddedCLI()), *service::FileHash(QV_PROGRAM));
}

// Just the start of the text is judged: "0x" passes because a digit comes first, and one leading v
// is dropped before that digit is looked for.
TEST(ValidVersion, ADigitFirstAfterOneV) {
  for (const char* v : {"0.8.0", "v0.8.0", "1", "9.9.9-rc.1", "0x"})
    EXPECT_TRUE(validVersion(v)) << v;
  // With its v dropped, "v" has nothing left and "vv1.0" still starts with a letter. The leading
  // space is not trimmed, so " 1.0" fails too.
  for (const char* v : {"", "v", "vv1.0", "dev", "x1.0", " 1.0", "-1"}) {
    EXPECT_FALSE(validVersion(v)) << v;
  }
}

// A line that does not fit is passed over and the search goes on: "0.8.0_beta" is no version word,
// so the second line's 0.8.2 wins. When no line fits, the answer is an empty string and not an
// error.
TEST(ParseCLIVersion, TheFirstLineWithAVersionWordAfterTheName) {
  // The name must match in case and be followed by a space; the row with a tab gives nothing. Text
  // before the name, repeated spaces and a trailing carriage return do no harm. One v is dropped
  // even from "vdev", but "devel" is not taken for "dev".
  struct Case {
    std::string out, want;
  } cases[] = {
      {"QuorValith dev\n", "dev"},
      {"QuorValith v0.8.1\n", "0.8.1"},
      {"QuorValith 0.8.0 (linux/amd64)\n", "0.8.0"},
      {"QuorValith 0.8.0_beta\nQuorValith 0.8.2\n", "0.8.2"},
      {"🛡 QuorValith 0.9.0", "0.9.0"},
      {"warning: something\n  QuorValith   1.2.3+build.7  \n", "1.2.3+build.7"},
      {"QuorValith 1.0.0-rc.1\r\n", "1.0.0-rc.1"},
      {"QuorValith\t0.8.0\n", ""},
      {"QuorValith \nQuorValith x1\n", ""},
      {"quorvalith 0.8.0\n", ""},
      {"QuorValith vdev\n", "dev"},
      {"QuorValith devel\n", ""},
      {"QuorValith 0.8.0;rm\n", ""},
      {"", ""},
      {"garbage\x01\xff\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCLIVersion(c.out), c.want) << c.out;
}

// A console program beside the app, in a temporary home whose installer record the test
// controls, and a version query that counts its calls.
class CLIFileTest : public ::testing::Test {
 protected:
  std::string target() const { return (dir_.Path() / "quorvalith").string(); }
  std::string dataDir() const { return th_.DataDir().string(); }
  // Truncating means a second put replaces the content while the record still describes the
  // earlier bytes, which is how a test turns a recorded copy into a foreign one.
  void put(const std::string& bytes) {
    std::ofstream(target(), std::ios::binary | std::ios::trunc) << bytes;
  }
  // Records the file as it is at this moment, so it has to follow put. The ASSERT leaves this
  // helper alone: a failure marks the test failed, but the calling test goes on.
  void record() { ASSERT_TRUE(service::RecordInstalled(dataDir(), target())); }

  // An empty version makes the query fail, which plays a program that gives no usable answer. The
  // returned function holds the fixture's pointer, so it must not outlive the test.
  VersionQuery query(std::string version) {
    return [this, version](const std::string& path) -> Result<std::string> {
      ++asked_;
      EXPECT_EQ(path, target());
      if (version.empty()) return Fail("no version");
      return version;
    };
  }

  testing::TempHome th_;
  testing::TempDir dir_;
  // Adds up over all queries a test makes, so it is set back to 0 before a step whose own count
  // matters.
  int asked_ = 0;
};

TEST_F(CLIFileTest, NewerOnlyForARecordedCopyThatSaysSo) {
  put("some program");
  // Not on the record: never asked.
  EXPECT_FALSE(newerCLI(target(), "0.8.0", query("9.9.9"), dataDir()));
  // A result of false alone would not show that the file was left unasked; the count does.
  EXPECT_EQ(asked_, 0);
  record();
  // A leading v is ignored on both sides, and equal or lower versions are not newer. An app or
  // file that is "dev", an empty app version and a failed query all give false. 6.0.0 is refused
  // although it is the higher number, just as the withdrawn case of the next test expects.
  struct Case {
    std::string app, file;
    bool want;
  } cases[] = {
      {"0.8.0", "0.9.0", true},  {"v0.8.0", "v0.9.0", true}, {"0.8.0", "0.8.0", false},
      {"0.8.0", "0.7.0", false}, {"0.8.0", "dev", false},    {"0.8.0", "", false},
      {"0.8.0", "6.0.0", false}, {"dev", "0.9.0", false},    {"", "0.9.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerCLI(target(), c.app, query(c.file), dataDir()), c.want)
        << c.app << " vs " << c.file;
  }
  // Without a query the recorded copy cannot prove itself newer, so the answer is false and the
  // empty function is not called.
  EXPECT_FALSE(newerCLI(target(), "0.8.0", nullptr, dataDir()));
  // A changed file is no longer the recorded copy.
  put("some program, changed");
  // The table above has already raised the count.
  asked_ = 0;
  EXPECT_FALSE(newerCLI(target(), "0.8.0", query("0.9.0"), dataDir()));
  EXPECT_EQ(asked_, 0);
}

// The rows follow the order of the decision: equal bytes end it at once, then the record decides
// whether the file may be asked, and last the version decides whether it stays. The expected
// number of queries shows how far each row got.
TEST_F(CLIFileTest, EnsureWritesOnlyWhatDiffersAndIsNotNewer) {
  const std::string builtIn = "#!/bin/sh\necho QuorValith 0.8.0\n";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string version;  // what the query answers
    bool wrote;
    int asked;
  } cases[] = {
      {"missing", [] {}, "", true, 0},
      {"equal", [&] { put(builtIn); }, "", false, 0},
      {"recorded newer",
       [&] {
         // On the record and 0.9.0 against the app's 0.8.0: the one combination here where a
         // differing file is kept.
         put("newer program");
         record();
       },
       "0.9.0", false, 1},
      {"recorded older",
       [&] {
         put("older program");
         record();
       },
       "0.7.0", true, 1},
      {"recorded dev",
       [&] {
         // "dev" cannot be ranked above 0.8.0, so one query is made and the file is replaced all
         // the same.
         put("dev program");
         record();
       },
       "dev", true, 1},
      {"recorded withdrawn",
       [&] {
         put("withdrawn");
         record();
       },
       "6.0.0", true, 1},
      {"unrecorded claiming newer", [&] { put("foreign"); }, "9.9.9", true, 0},
  };
  for (const auto& c : cases) {
    // Each row starts without a file, or the one left by the row before would decide the outcome.
    // Removing a file that is not there is no error.
    fs::remove(target());
    asked_ = 0;
    c.setup();
    auto w = EnsureCLI(target(), builtIn, "0.8.0", query(c.version), dataDir());
    // The Result's value tells whether a write took place; stopping here keeps the next line from
    // reading a value that a failure does not have.
    ASSERT_TRUE(w) << c.name << ": " << w.error().Text();
    EXPECT_EQ(*w, c.wrote) << c.name;
    EXPECT_EQ(asked_, c.asked) << c.name;
    if (c.wrote) {
      EXPECT_EQ(testing::ReadFile(target()), builtIn) << c.name;
      // The mask leaves just the read, write and execute bits, so special bits cannot disturb the
      // comparison.
      EXPECT_EQ(fs::status(target()).permissions() & fs::perms::all, fs::perms(0755)) << c.name;
      // Writing also puts the new copy on the record, which is what lets a later call ask it for
      // its version.
      EXPECT_TRUE(service::IsRecorded(dataDir(), target())) << c.name;
      EXPECT_TRUE(CheckEmbeddedCLI(target(), builtIn, "0.8.0", query(c.version), dataDir()));
    }
  }
  // An app of a test build replaces any differing file, recorded or not.
  put("newer program");
  record();
  asked_ = 0;
  // A 0.8.0 app would keep this recorded 0.9.0 copy. With "dev" as the app's version there is
  // nothing to compare, so the file is overwritten without a query.
  auto w = EnsureCLI(target(), builtIn, "dev", query("0.9.0"), dataDir());
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
  EXPECT_EQ(asked_, 0);
  // Nothing built in: nothing written.
  fs::remove(target());
  w = EnsureCLI(target(), "", "0.8.0", query(""), dataDir());
  // Having nothing to write is a success with the value false, not an error.
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  EXPECT_FALSE(fs::exists(target()));
}

// The script touches a marker file when it runs, so the marker's presence tells whether the
// program was executed. Here the real cliVersionOf is used in place of the counting query.
TEST_F(CLIFileTest, AForeignFileIsReplacedWithoutBeingRun) {
  const fs::path ran = dir_.Path() / "ran";
  script(target(), "touch '" + ran.string() + "'; echo QuorValith 9.9.9");
  auto w = EnsureCLI(target(), "built in", "0.8.0", cliVersionOf, dataDir());
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(*w);
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(testing::ReadFile(target()), "built in");

  // The same file on the record is asked, and kept as newer.
  script(target(), "touch '" + ran.string() + "'; echo QuorValith 9.9.9");
  // The first half replaced the file, so the script is written again and has to be recorded
  // afresh; it then runs, answers 9.9.9 and stays.
  record();
  w = EnsureCLI(target(), "built in", "0.8.0", cliVersionOf, dataDir());
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_FALSE(*w);
  EXPECT_TRUE(fs::exists(ran));
}

TEST_F(CLIFileTest, AFailedReplaceIsInUseAndLeavesNoTemporaryFile) {
  // Modes do not stop root: a non-empty folder in the way makes the rename fail.
  fs::create_directories(fs::path(target()) / "inside");
  auto w = EnsureCLI(target(), "built in", "0.8.0", query(""), dataDir());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrCLIInUse));
  // The text ends with the system's own reason, which may differ, so just the part up to the path
  // is compared.
  EXPECT_THAT(w.error().Text(),
              HasSubstr("bundled quorvalith program is in use: replace " + target() + ": "));
  // The new bytes go to a file with this prefix in the target's folder before the rename, and a
  // failed rename must take it away again.
  for (const auto& e : fs::directory_iterator(dir_.Path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvalith-cli-")) << e.path();
  }
  EXPECT_TRUE(fs::is_directory(target()));
}

TEST_F(CLIFileTest, CheckEmbeddedNeedsTheBuiltInOrARecordedNewerCopy) {
  // With no built-in bytes there is nothing to hold the file against, so even a missing one passes
  // this check.
  EXPECT_TRUE(CheckEmbeddedCLI(target(), "", "0.8.0", query(""), dataDir()));
  auto missing = CheckEmbeddedCLI(target(), "built in", "0.8.0", query(""), dataDir());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrCLIMissing));
  EXPECT_THAT(missing.error().Text(), HasSubstr("bundled quorvalith program not found: open "));

  put("built in");
  EXPECT_TRUE(CheckEmbeddedCLI(target(), "built in", "0.8.0", query(""), dataDir()));
  put("foreign");
  // The foreign file would claim 9.9.9, but it is off the record, so the claim is not heard; the
  // count of 0 below confirms it.
  auto foreign = CheckEmbeddedCLI(target(), "built in", "0.8.0", query("9.9.9"), dataDir());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "bundled quorvalith program not found: " + target() +
                                        " differs from the CLI built into the app");
  EXPECT_EQ(asked_, 0);
  // The same bytes, now recorded, may be asked: 0.9.0 is accepted in place of the built-in
  // program, while 0.7.0 is still refused.
  record();
  EXPECT_TRUE(CheckEmbeddedCLI(target(), "built in", "0.8.0", query("0.9.0"), dataDir()));
  EXPECT_FALSE(CheckEmbeddedCLI(target(), "built in", "0.8.0", query("0.7.0"), dataDir()));
}

// The platform's name picks the file name, with .exe for "windows", and the app's folder is where
// it is looked for. Passing the platform as text lets both be tested on one machine.
TEST(FindCLI, TheFileBesideTheAppOnly) {
  testing::TempDir td;
  const fs::path app = td.Write("apps/QuorValith-x86_64.AppImage", "app");
  auto none = findCLI("linux", app.string());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrCLIMissing));

  const fs::path cli = td.Write("apps/quorvalith", "cli");
  auto found = findCLI("linux", app.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, cli.string());
  // The file without .exe is already there and must not be taken for the Windows one.
  EXPECT_FALSE(findCLI("windows", app.string()));
  td.Write("apps/quorvalith.exe", "cli");
  EXPECT_EQ(*findCLI("windows", app.string()), (td.Path() / "apps/quorvalith.exe").string());

  // Links to the app are resolved first.
  fs::create_directories(td.Path() / "bin");
  fs::create_symlink(app, td.Path() / "bin" / "qv-app");
  // No program lies in bin, so this result can come only from following the link to the apps
  // folder.
  EXPECT_EQ(*findCLI("linux", (td.Path() / "bin" / "qv-app").string()), cli.string());

  // The app itself, or a folder of that name, is not the console program.
  EXPECT_FALSE(findCLI("linux", cli.string()));
  const fs::path other = td.Write("other/app", "app");
  fs::create_directories(td.Path() / "other" / "quorvalith");
  EXPECT_FALSE(findCLI("linux", other.string()));
}

// A null runner means that the program at the path is really started.
TEST(BundledCLIVersion, AsksVersionWithinItsLimit) {
  testing::TempDir td;
  const auto prog = [&](const std::string& name, const std::string& body) {
    return script(td.Path() / name, body);
  };
  auto ok = BundledCLIVersion(Context(), nullptr, prog("a", "echo 'QuorValith v0.9.0 (linux)'"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "0.9.0");

  const std::string garbage = prog("b", "printf 'one\\ntwo\\nthree\\nfour\\n'");
  auto none = BundledCLIVersion(Context(), nullptr, garbage);
  ASSERT_FALSE(none);
  // The message quotes the last three lines of output, so "one" is missing from it.
  EXPECT_EQ(none.error().Text(), garbage + " version: no version in \"two\\nthree\\nfour\"");

  // A valid version was printed, but the exit status of 1 counts for more.
  const std::string failing = prog("c", "echo QuorValith 0.9.0; exit 1");
  auto failed = BundledCLIVersion(Context(), nullptr, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), failing + " version: exit status 1");

  // The caller's 300 ms end the 30 s sleep, so a shorter limit from outside holds over the
  // function's own.
  const std::string hanging = prog("d", "sleep 30");
  auto slow = BundledCLIVersion(Context().WithTimeout(300ms), nullptr, hanging);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), hanging + " version: context deadline exceeded");

  auto empty = BundledCLIVersion(Context(), nullptr, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrCLIMissing));

  // The runner is asked for "version" under a limit of at most 10 s.
  std::vector<std::string> seen;
  CmdRunner fake = [&](const Context& ctx, const std::string& p,
                       const std::vector<std::string>& args) -> RunAnswer {
    // Path and arguments go into one flat list, so the single comparison at the end also proves
    // that the runner was called once.
    seen.push_back(p);
    seen.insert(seen.end(), args.begin(), args.end());
    EXPECT_TRUE(ctx.Deadline().has_value());
    // The clock is read after the limit was set, so a limit of exactly 10 s still passes.
    EXPECT_LE(*ctx.Deadline(), std::chrono::steady_clock::now() + 10s);
    return {"QuorValith dev\n", {}};
  };
  auto dev = BundledCLIVersion(Context(), fake, "/x/quorvalith");
  ASSERT_TRUE(dev);
  EXPECT_EQ(*dev, "dev");
  EXPECT_EQ(seen, (std::vector<std::string>{"/x/quorvalith", "version"}));
}

// Places an app file and a script acting as the console program in one folder. A test may call
// setup again, which rewrites the script at the same path.
class TurnOnTest : public ::testing::Test {
 protected:
  desktop::Setup setup(const std::string& body) {
    desktop::Setup s;
    s.AppPath = td_.Write("apps/QuorValith-x86_64.AppImage", "app").string();
    s.CLI = script(td_.Path() / "apps" / "quorvalith", body);
    s.LogPath = log_.string();
    return s;
  }
  testing::TempDir td_;
  // Declared after td_ because its initial value needs that folder's path. The cfg folder is not
  // created here, so the log's parent has to be made by the run.
  fs::path log_ = td_.Path() / "cfg" / "setup.log";
};

TEST_F(TurnOnTest, RunsInstallWithTheAppPathAndLogsIt) {
  const fs::path args = td_.Path() / "args";
  // The shell's printf repeats its format for each argument, so the bars show where one ends and
  // the next begins. The arguments go to a file of their own, which leaves "installed" as the only
  // output for the log.
  desktop::Setup s = setup("printf '%s|' \"$@\" > '" + args.string() + "'; echo installed");
  ASSERT_TRUE(s.TurnOn(Context()));
  EXPECT_EQ(testing::ReadFile(args), "install|--app-path|" + s.AppPath + "|");
  EXPECT_EQ(testing::ReadFile(log_), "installed\n");
  EXPECT_TRUE(s.Adopt(Context()));

  // A default Setup names no program, which is reported as missing before anything could run.
  desktop::Setup missing;
  auto st = missing.TurnOn(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCLIMissing));
}

TEST_F(TurnOnTest, AFailureCarriesTheLastLinesOrASubstitute) {
  auto st = setup("for i in $(seq 1 25); do echo \"step $i\"; done; exit 2").TurnOn(Context());
  ASSERT_FALSE(st);
  const auto* failed = As<ErrInstallFailed>(st.error());
  ASSERT_NE(failed, nullptr);
  // Of 25 lines the last 20 are kept, steps 6 to 25. The newline in the patterns below marks the
  // end of the number.
  EXPECT_EQ(failed->Output, lastLines(testing::ReadFile(log_), 20));
  EXPECT_THAT(failed->Output, HasSubstr("step 6\n"));
  EXPECT_THAT(failed->Output, ::testing::Not(HasSubstr("step 5\n")));
  EXPECT_EQ(st.error().Text(), "install failed: exit status 2");
  EXPECT_EQ(TurnOnOutcome(st).Details, failed->Output);

  // Nothing but white space said: the exit error's text.
  st = setup("echo '  '; exit 3").TurnOn(Context());
  ASSERT_FALSE(st);
  ASSERT_NE(As<ErrInstallFailed>(st.error()), nullptr);
  EXPECT_EQ(As<ErrInstallFailed>(st.error())->Output, "exit status 3");
  EXPECT_EQ(TurnOnOutcome(st).Details, "exit status 3");
}

TEST_F(TurnOnTest, AnInstallThatNeverEndsTookTooLongAndLeavesNothing) {
  const fs::path pidFile = td_.Path() / "bg.pid";
  // The shell starts a child of its own and waits for it. Ending the shell alone would leave that
  // sleep running, so its process id is saved for the check below.
  desktop::Setup s = setup("sleep 60 & echo $! > '" + pidFile.string() + "'; wait");
  auto st = s.TurnOn(Context().WithTimeout(500ms));
  ASSERT_FALSE(st);
  const auto* failed = As<ErrInstallFailed>(st.error());
  ASSERT_NE(failed, nullptr);
  // The script printed nothing, so this fixed sentence takes the place of the output.
  EXPECT_EQ(failed->Output, "It took too long.");
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
  const int bg = std::stoi(testing::ReadFile(pidFile));
  EXPECT_TRUE(testing::ProcessGone(bg));
  // Cleans up after a failed check, so that the sleep does not outlive the test.
  if (!testing::ProcessGone(bg)) ::kill(bg, SIGKILL);

  // With output already in the log, the output is the detail.
  st = setup("echo 'stopping old guard'; sleep 60").TurnOn(Context().WithTimeout(300ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(As<ErrInstallFailed>(st.error())->Output, "stopping old guard");
}

TEST_F(TurnOnTest, InstallRunsNeverOverlap) {
  const fs::path trace = td_.Path() / "trace";
  // Each run leaves a start and an end 0.3 s apart; two runs at once would put both starts before
  // the first end.
  desktop::Setup s = setup("echo start >> '" + trace.string() + "'; sleep 0.3; echo end >> '" +
                           trace.string() + "'");
  s.LogPath.clear();
  s.Runner = [](const Context& ctx, const std::string& p, const std::vector<std::string>& a) {
    return outputRunner(ctx, p, a);
  };
  // The async policy forces two threads. A deferred call would run inside get, one after the
  // other, and prove nothing about overlap.
  auto a = std::async(std::launch::async, [&] { return s.TurnOn(Context()); });
  auto b = std::async(std::launch::async, [&] { return s.TurnOn(Context()); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(testing::ReadFile(trace), "start\nend\nstart\nend\n");
}

}  // namespace
}  // namespace qv::desktop

namespace qv::desktop {
namespace {

// Walks one BundleSite through its states in order, each step starting from the files the step
// before left behind.
TEST(SetupStep, WritesFindsAndChecksTheProgramBesideTheApp) {
  testing::TempHome th;
  testing::TempDir td;
  BundleSite site;
  site.AppPath = td.Write("apps/QuorValith-x86_64.AppImage", "app").string();
  site.Bytes = "built in";
  site.DataDir = th.DataDir().string();
  const std::string cli = (td.Path() / "apps" / "quorvalith").string();
  std::vector<std::string> logged;
  const LogFn log = [&logged](const std::string& l) { logged.push_back(l); };

  auto s = setupFor(site, "0.8.0", log);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->AppPath, site.AppPath);
  EXPECT_EQ(s->CLI, cli);
  // The runner and the log path are left empty in the Setup that comes back.
  EXPECT_FALSE(s->Runner);
  EXPECT_EQ(s->LogPath, "");
  EXPECT_EQ(logged, std::vector<std::string>{"bundled CLI written to " + cli});
  EXPECT_EQ(testing::ReadFile(cli), "built in");
  // Already there: nothing written, nothing logged.
  ASSERT_TRUE(setupFor(site, "0.8.0", log));
  EXPECT_EQ(logged.size(), 1u);

  // From a temporary place the step refuses with its advice.
  site.Temporary = true;
  auto tmp = setupFor(site, "0.8.0", log);
  ASSERT_FALSE(tmp);
  ASSERT_NE(As<ErrTemporaryLocation>(tmp.error()), nullptr);
  EXPECT_EQ(FriendlyError(tmp.error()), kTemporaryLocationMessage);
  site.Temporary = false;

  // A program that cannot be replaced is used while it still is the built-in one.
  fs::remove(cli);
  // A folder with something in it cannot be replaced by a rename, which forces the write to fail.
  fs::create_directories(fs::path(cli) / "busy");
  auto busy = setupFor(site, "0.8.0", log);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrCLIInUse)) << busy.error().Text();
  // The folder must go, or the file written under the same name further down could not be created.
  fs::remove_all(cli);

  // A build that carries no program needs one beside the app.
  site.Bytes = "";
  auto none = setupFor(site, "0.8.0", log);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrCLIMissing));
  // Any file will do here, as there are no built-in bytes to compare it with.
  td.Write("apps/quorvalith", "some program");
  EXPECT_TRUE(setupFor(site, "0.8.0", log));
}

}  // namespace
}  // namespace qv::desktop
