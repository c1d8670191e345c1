/*
 * Tests the service manager against a temporary home, with a fake runner in place of systemctl,
 * loginctl and the installed program. Each Fixture builds a user-mode Linux Manager; tests adjust
 * its fields or the environment, call a method, then check the message, the files on disk and the
 * recorded command lines. System-wide paths land under a root inside the temporary folder, so
 * those tests write nothing to the real system. Replaced global functions are put back by small
 * guard structs. The StartDetached test is the exception that launches real programs.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::service {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

platform::RunResult ok(std::string out = "") { return {0, std::move(out), ""}; }

// Permission bits only, following links; -1 for a missing file matches no expected mode, so the
// comparison fails visibly.
int modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Looks at the link itself, so a dangling one is still seen; an error reads as false.
bool isLink(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A Linux user of a temporary home, with the program to install at build/quorvalith and
// child programs (systemctl, loginctl) that succeed.
struct Fixture {
  testing::TempHome home;
  testing::FakeRunner fake;
  Manager m;
  fs::path src;

  // INVOCATION_ID is cleared because a test run started by systemd would inherit it and change
  // RestartFromGuard's choice. PATH is fixed without ~/.local/bin, as LinkCLI adds no PATH line
  // when the folder is already there.
  Fixture() {
    home.SetEnv("INVOCATION_ID", std::nullopt);
    home.SetEnv("PATH", "/usr/bin:/bin");
    platform::Info p;
    p.OS = "linux";
    p.Home = home.Home().string();
    p.SysRoot = (home.Root() / "root").string();
    p.runner = fake.AsRunner();
    m = New(p, home.DataDir().string());
    src = home.Root() / "build" / "quorvalith";
    writeFile(src, "program 0.8.0\n");
    // New set this to the running test program, which is not what should be installed.
    m.Src = src.string();
    fake.Default = ok();
  }

  fs::path Exe() const { return m.Exe(); }
  fs::path Unit() const { return m.UnitPath(); }

  // Output with the temporary root written as $ROOT, for the golden files.
  std::string Portable(std::string s) const {
    const std::string root = home.Root().string();
    for (size_t at = s.find(root); at != std::string::npos; at = s.find(root, at)) {
      s.replace(at, root.size(), "$ROOT");
    }
    return s;
  }

  // Makes the installed copy one this installer placed, answering "version" with out.
  void InstalledCopy(const std::string& content, const std::string& out, bool record) {
    // The file has to exist before RecordInstalled, which hashes its current content. The fake
    // then answers for this path without running the file.
    writeFile(Exe(), content);
    if (record) {
      ASSERT_TRUE(RecordInstalled(m.DataDir, Exe()));
    }
    fake.On(Exe().string(), {0, out, ""});
  }

  // Looks for calls to the installed program itself, which shows whether an unknown file would
  // have been executed.
  bool AskedVersion() const {
    for (const auto& c : fake.Calls()) {
      if (c.program == Exe().string()) return true;
    }
    return false;
  }
};

void expectGolden(const std::string& name, const std::string& got) {
  fs::path file = testing::SourceDir() / "src/service/testdata" / name;
  // With QV_UPDATE_GOLDEN set the file is rewritten first, so the comparison then passes by
  // construction; the new text has to be judged by reading its diff.
  if (std::getenv("QV_UPDATE_GOLDEN")) writeFile(file, got);
  EXPECT_EQ(got, ReadFile(file)) << name;
}

TEST(Golden, UserUnitAndPreview) {
  Fixture f;
  ASSERT_TRUE(f.m.Install().ok);
  expectGolden("quorvalith-guard.user.service", f.Portable(ReadFile(f.Unit())));
  expectGolden("preview.user.txt", f.Portable(f.m.Preview()));
}

TEST(Golden, SystemUnit) {
  // Built from fixed values with no temporary path in them, so the text goes to the golden file
  // without Portable.
  auto unit = SystemUnit({std::string(kSystemExe), "guard", "--verbose"}, "/var/lib/quorvalith");
  ASSERT_TRUE(unit);
  expectGolden("quorvalith-guard.system.service", *unit);
}

TEST(Install, FreshUserInstall) {
  Fixture f;
  // Takes the data folder away so that Install has to create it, which is what the 0700 check
  // below relies on.
  fs::remove_all(f.home.DataDir());
  Outcome r = f.m.Install();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "installed " + f.Exe().string() +
                           "\nsystemd --user unit installed and started: " + f.Unit().string());
  EXPECT_EQ(ReadFile(f.Exe()), "program 0.8.0\n");
  EXPECT_EQ(modeOf(f.Exe()), 0755);
  EXPECT_EQ(modeOf(f.Unit()), 0644);
  EXPECT_EQ(modeOf(f.home.DataDir()), 0700);
  EXPECT_EQ(f.Unit(), f.home.Home() / ".config/systemd/user/quorvalith-guard.service");
  // A leftover ".new" sibling would mean the copy was not finished by a rename.
  EXPECT_FALSE(fs::exists(f.Exe().string() + ".new"));
  EXPECT_EQ(modeOf(f.home.DataDir() / kRecordFile), 0600);
  EXPECT_TRUE(IsRecorded(f.m.DataDir, f.Exe()));
  auto lines = f.fake.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "systemctl --user daemon-reload");
  EXPECT_EQ(lines[1], "systemctl --user enable quorvalith-guard.service");
  EXPECT_EQ(lines[2], "systemctl --user restart quorvalith-guard.service");
  // Only the start is compared because the user name depends on the account running the tests.
  EXPECT_TRUE(lines[3].starts_with("loginctl enable-linger ")) << lines[3];
}

TEST(Install, FromTheInstalledCopyCopiesNothingAndStillRegisters) {
  Fixture f;
  writeFile(f.Exe(), "program 0.8.0\n");
  // Source and target are the same file, so the message has no "installed" line, yet the copy is
  // recorded and the unit is written.
  f.m.Src = f.Exe();
  Outcome r = f.m.Install();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.message, "systemd --user unit installed and started: " + f.Unit().string());
  EXPECT_TRUE(IsRecorded(f.m.DataDir, f.Exe()));
}

// Covers the choice between keeping and replacing an installed copy. It is kept only when it is
// recorded and reports a suitable newer version; an unrecorded one is replaced without being run,
// since running it just to ask its version would execute an unknown file.
TEST(PlaceBinary, InstalledCopies) {
  struct Case {
    std::string name;
    std::string content;
    std::string answer;  // its "version" output
    bool recorded;
    std::string version;  // of the running program
    bool copied;
    std::string error;
    std::string note;
    bool asked;
  };
  const std::string other = "other program\n";
  // The running program is 0.8.0 unless the version is empty. 9.9.9 is kept but 6.0.0 is replaced
  // although its number is higher, and "quorvalith 9.9.9" fails to count as a version because of
  // its lower-case name. With an empty version the question is not even asked.
  const std::vector<Case> cases = {
      {"same content, other file", "program 0.8.0\n", "QuorValith 0.8.0", false, "0.8.0", false, "",
       "", false},
      {"recorded newer", other, "QuorValith 9.9.9\n", true, "0.8.0", false,
       "a newer version (9.9.9) is already installed", "", true},
      {"recorded newer with v", other, "QuorValith v9.9.9", true, "0.8.0", false,
       "a newer version (9.9.9) is already installed", "", true},
      {"recorded withdrawn", other, "QuorValith 6.0.0", true, "0.8.0", true, "", "", true},
      {"recorded older", other, "QuorValith 0.7.0", true, "0.8.0", true, "", "", true},
      {"recorded, other output", other, "quorvalith 9.9.9", true, "0.8.0", true, "", "", true},
      {"recorded, no version set", other, "QuorValith 9.9.9", true, "", true, "", "", false},
      {"unrecorded newer is never run", other, "QuorValith 9.9.9", false, "0.8.0", true, "",
       "its content is not a copy this installer recorded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home and runner for each case, so recorded calls and hashes do not carry over.
    Fixture f;
    f.m.Version = c.version;
    f.InstalledCopy(c.content, c.answer, c.recorded);
    auto placed = f.m.PlaceBinary();
    if (!c.error.empty()) {
      ASSERT_FALSE(placed);
      EXPECT_TRUE(placed.error().Is(ErrNewerInstalled));
      EXPECT_EQ(placed.error().Text(), c.error);
      // A refused placement must leave the installed file as it was.
      EXPECT_EQ(ReadFile(f.Exe()), c.content);
    } else {
      ASSERT_TRUE(placed) << placed.error().Text();
      EXPECT_EQ(placed->copied, c.copied);
      if (c.note.empty())
        EXPECT_EQ(placed->note, "");
      else
        EXPECT_NE(placed->note.find(c.note), std::string::npos) << placed->note;
      // Holds for the uncopied case too, because the installed content was already the same.
      EXPECT_EQ(ReadFile(f.Exe()), "program 0.8.0\n");
      EXPECT_TRUE(IsRecorded(f.m.DataDir, f.Exe()));
    }
    EXPECT_EQ(f.AskedVersion(), c.asked);
  }
}

TEST(Install, KeptNewerCopyStillRegisters) {
  Fixture f;
  f.m.Version = "0.8.0";
  f.InstalledCopy("newer program\n", "QuorValith 9.9.9", true);
  Outcome r = f.m.Install();
  ASSERT_TRUE(r.ok);
  // The reason for keeping the copy comes first and the registration result follows, as Install
  // joins the two.
  EXPECT_EQ(r.message, "kept " + f.Exe().string() +
                           ": a newer version (9.9.9) is already installed\n"
                           "systemd --user unit installed and started: " +
                           f.Unit().string());
}

TEST(Install, UnknownFileIsReplacedWithANote) {
  Fixture f;
  f.m.Version = "0.8.0";
  // The file claims 99.0.0, but without a record that claim has no weight: it is replaced, and the
  // user is told.
  f.InstalledCopy("planted\n", "QuorValith 99.0.0", false);
  Outcome r = f.m.Install();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(
      r.message.starts_with("replacing " + f.Exe().string() +
                            ": its content is not a copy this installer recorded\ninstalled "))
      << r.message;
  EXPECT_EQ(ReadFile(f.Exe()), "program 0.8.0\n");
  EXPECT_FALSE(f.AskedVersion());
}

// A failed copy must end Install before a unit is written or systemctl is called, or the service
// would be set up for a program that is not there.
TEST(Install, CopyFailureRegistersNothing) {
  Fixture f;
  writeFile(f.home.InstallDir().parent_path() / "blocker", "");
  f.home.SetEnv("QUORVALITH_INSTALL_DIR", (f.home.Root() / "blocker" / "dir").string());
  Outcome r = f.m.Install();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.starts_with("could not copy the program to " + f.Exe().string() + ": "))
      << r.message;
  EXPECT_TRUE(f.fake.Lines().empty());
  EXPECT_FALSE(fs::exists(f.Unit()));

  Fixture g;
  // An empty source means the running program could not be located, which is reported as a copy
  // failure.
  g.m.Src = "";
  EXPECT_EQ(g.m.Install().message, "could not copy the program to " + g.Exe().string() +
                                       ": cannot locate the running executable");
}

TEST(Install, FirstFailingSystemctlStepIsReported) {
  Fixture f;
  // The error is 2 blanks, 23 characters of text, 300 of "x" and a line feed. Trimmed it is 323
  // long and is cut to 200, the size checked below. In user mode args[0] is "--user", so the verb
  // is args[1].
  f.fake.Once(
      "systemctl", {1, "", "  Failed to enable unit: " + std::string(300, 'x') + "\n"},
      [](const platform::Command& c) { return c.args.size() > 1 && c.args[1] == "enable"; });
  Outcome r = f.m.Install();
  EXPECT_FALSE(r.ok);
  const std::string want = "systemctl --user enable quorvalith-guard.service failed: ";
  auto at = r.message.find(want);
  ASSERT_NE(at, std::string::npos) << r.message;
  EXPECT_EQ(r.message.size() - at - want.size(), 200u);
  // The steps stop at the failed enable, so restart must not appear.
  for (const auto& l : f.fake.Lines()) EXPECT_EQ(l.find("restart"), std::string::npos) << l;
}

TEST(Install, ControlCharacterInAPathIsRefused) {
  Fixture f;
  // A line feed inside a value would start a directive of its own in the unit. The variable is
  // read when the unit text is built, so setting it after the Manager was made still has effect.
  f.home.SetEnv("QUORVALITH_HOME", f.home.DataDir().string() + "\nExecStartPre=/bin/evil");
  Outcome r = f.m.Install();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("control character"), std::string::npos) << r.message;
  EXPECT_FALSE(fs::exists(f.Unit()));
  // Preview builds the same text and so shows the same refusal.
  EXPECT_NE(f.m.Preview().find("control character"), std::string::npos);
}

TEST(Uninstall, RemovesTheEntryAndTheLinkAndLeavesTheRest) {
  Fixture f;
  ASSERT_TRUE(f.m.Install().ok);
  f.m.LinkCLI(false);
  const fs::path link = f.home.Home() / ".local/bin/quorvalith";
  ASSERT_TRUE(isLink(link));
  // Answers only is-active; the other systemctl calls keep the default success.
  f.fake.On("systemctl", ok("inactive\n"), [](const platform::Command& c) {
    return c.args.size() > 1 && c.args[1] == "is-active";
  });

  Outcome r = f.m.Uninstall();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "systemd unit removed");
  EXPECT_EQ(f.m.UnlinkCLI(), "removed " + link.string());

  const std::vector<fs::path> removed = {f.Unit(), link};
  // The program, the data folder, the record and the shell file outlive Uninstall and UnlinkCLI;
  // the PATH line is RemovePathLines' work.
  const std::vector<fs::path> left = {f.Exe(), f.home.DataDir(), f.home.DataDir() / kRecordFile,
                                      f.home.Home() / ".zshrc"};
  // Asks about the path itself, because a dangling link would look absent to a check that follows
  // it.
  for (const auto& p : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : left) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_NE(ReadFile(f.home.Home() / ".zshrc").find(kPathLine), std::string::npos);
  // The fake says "inactive", and with the unit file gone Status turns that into "not installed".
  EXPECT_EQ(f.m.Status(), "not installed");

  auto lines = f.fake.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "systemctl --user disable --now quorvalith-guard.service"),
            lines.end());
  // One reload comes from Install and one from Uninstall.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "systemctl --user daemon-reload"), 2);
}

// A quorvalith-guard.service the user wrote is not this installer's to remove or stop; one
// this installer wrote is removed, also one of an earlier release that was not recorded.
TEST(Uninstall, OnlyAUnitThisInstallerWroteIsRemoved) {
  Fixture f;
  writeFile(f.Unit(), "[Service]\nExecStart=/home/me/bin/my-own-guard\n");
  Outcome r = f.m.Uninstall();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "kept " + f.Unit().string() + ": it was not written by quorvalith install");
  EXPECT_EQ(ReadFile(f.Unit()), "[Service]\nExecStart=/home/me/bin/my-own-guard\n");
  EXPECT_TRUE(f.fake.Lines().empty()) << "nothing was stopped";

  // Install writes over the hand-made unit and records its own, so the rest of the test starts
  // from an owned one.
  ASSERT_TRUE(f.m.Install().ok);
  EXPECT_TRUE(IsRecordedUnit(f.m.DataDir, f.Unit().string()));
  std::string written = ReadFile(f.Unit());
  // Without the record, ownership can be shown only by comparing the text.
  fs::remove(f.home.DataDir() / kUnitRecordFile);
  // The unit as an earlier release wrote it, before the descriptor limit.
  const std::string limit = "LimitNOFILE=16384\n";
  ASSERT_NE(written.find(limit), std::string::npos);
  written.erase(written.find(limit), limit.size());
  writeFile(f.Unit(), written);
  EXPECT_TRUE(f.m.Uninstall().ok);
  EXPECT_FALSE(fs::exists(f.Unit()));

  // A recorded unit the user edited afterwards is the user's now.
  ASSERT_TRUE(f.m.Install().ok);
  // The extra line breaks both the recorded hash and the text comparison, so the unit is kept.
  writeFile(f.Unit(), ReadFile(f.Unit()) + "# mine\n");
  EXPECT_FALSE(f.m.Uninstall().ok);
  EXPECT_TRUE(fs::exists(f.Unit()));
}

// Runs PurgeHome twice on one folder: first among foreign entries, which must survive and keep the
// folder, then with only own entries left, when the folder goes too.
TEST(Purge, OnlyThisProgramsFilesAndTheFolderWhenLeftEmpty) {
  testing::TempHome th;
  const fs::path home = th.Root() / "qv";
  const fs::path outside = th.Root() / "outside";
  for (const char* own :
       {"config.json", "config.json.tmp-123", "journal.jsonl",
        "journal-20261201-100000000.jsonl.gz", "guard.log", "guard-20261201-100000000.log.gz",
        "alerts.log", "iocs.json", "iocs.json.sig", "installed-sha256.json",
        "github-clean-state.json", "github-connection.json", "config.json.broken-20261201",
        "quarantine/20261201/a.js", "reports/latest.json", "guard/heartbeat.json",
        "github-clean-clones/x/repo.git/HEAD", "deps-cache/ab.json"}) {
    writeFile(home / own, "x");
  }
  writeFile(home / "Documents/taxes.pdf", "mine");
  writeFile(home / "notes.txt", "mine");
  // Close to an own name but matched by no rule: the patterns cover "config.json.broken-*", and
  // the temporary siblings need ".tmp".
  writeFile(home / "config.json.bak", "mine");
  writeFile(outside / "keep.txt", "mine");
  fs::create_directory_symlink(outside, home / "deps-cache-link");
  fs::rename(home / "deps-cache", home / "deps-cache-old");
  fs::create_directory_symlink(outside, home / "deps-cache");

  Purged p = PurgeHome(home.string());
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.kept, 5);  // Documents, notes.txt, config.json.bak, two foreign names
  EXPECT_FALSE(p.folderRemoved);
  EXPECT_EQ(ReadFile(home / "Documents/taxes.pdf"), "mine");
  EXPECT_EQ(ReadFile(home / "notes.txt"), "mine");
  EXPECT_EQ(ReadFile(outside / "keep.txt"), "mine") << "a link is not followed";
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "deps-cache")));
  for (const char* gone : {"config.json", "config.json.tmp-123", "quarantine", "guard",
                           "github-clean-clones", "journal-20261201-100000000.jsonl.gz"}) {
    EXPECT_FALSE(fs::exists(home / gone)) << gone;
  }

  // Clears the five kept entries by hand; a single one left would stop the folder's removal.
  for (const char* name :
       {"Documents", "notes.txt", "config.json.bak", "deps-cache-link", "deps-cache-old"}) {
    fs::remove_all(home / name);
  }
  // Gives the second run something to remove before it takes the folder.
  writeFile(home / "reports/latest.json", "x");
  Purged q = PurgeHome(home.string());
  EXPECT_EQ(q.error, "");
  EXPECT_EQ(q.kept, 0);
  EXPECT_TRUE(q.folderRemoved);
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(PurgeHome(home.string()).folderRemoved) << "a missing folder is no failure";
}

TEST(Uninstall, FailuresAreReported) {
  Fixture f;
  ASSERT_TRUE(f.m.Install().ok);
  // Only disable fails. Uninstall still removes the unit and says so, but the overall result is a
  // failure because the guard may still be running.
  f.fake.Once("systemctl", {1, "", "Failed to connect to bus"}, [](const platform::Command& c) {
    return c.args.size() > 1 && c.args[1] == "disable";
  });
  Outcome r = f.m.Uninstall();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "systemctl --user disable --now quorvalith-guard.service failed: Failed to connect to "
            "bus\nsystemd unit removed");
  EXPECT_FALSE(fs::exists(f.Unit()));

  // The unit went in the first attempt, so a repeat finds nothing to do and succeeds.
  Outcome again = f.m.Uninstall();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.message, "systemd unit not installed");
}

TEST(Status, FollowsIsActive) {
  Fixture f;
  // The same "inactive" answer is used before and after Install; only the presence of the unit
  // file changes the result.
  f.fake.Once("systemctl", ok("inactive\n"));
  EXPECT_EQ(f.m.Status(), "not installed");
  ASSERT_TRUE(f.m.Install().ok);
  f.fake.Once("systemctl", ok("inactive\n"));
  EXPECT_EQ(f.m.Status(), "inactive");
  f.fake.Once("systemctl", ok("active\n"));
  EXPECT_EQ(f.m.Status(), "active");
  EXPECT_EQ(f.fake.Lines().back(), "systemctl --user is-active quorvalith-guard.service");
}

TEST(Restart, ThroughTheUnit) {
  Fixture f;
  // Without a unit file, Restart refuses before it reaches systemctl.
  Outcome none = f.m.Restart();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.message, "guard service not installed");
  ASSERT_TRUE(f.m.Install().ok);
  Outcome r = f.m.Restart();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "guard restarted");
  EXPECT_EQ(f.fake.Lines().back(), "systemctl --user --no-block restart quorvalith-guard.service");
}

// Replaces the global StartDetached with a recorder while it lives. The old function is saved by
// the member initializer before the constructor body overwrites it. The lambda holds this, so the
// object must not be copied or moved.
struct DetachedStarts {
  std::vector<std::string> seen;
  decltype(StartDetached) saved = StartDetached;
  DetachedStarts() {
    StartDetached = [this](const std::string& p, const std::vector<std::string>& a) -> Status {
      seen.push_back(p + " " + Join(a, " "));
      return {};
    };
  }
  ~DetachedStarts() { StartDetached = saved; }
};

TEST(RestartFromGuard, UnderTheServiceManagerRestartsTheUnit) {
  Fixture f;
  DetachedStarts starts;
  ASSERT_TRUE(f.m.Install().ok);
  // Set after Install, to look like a process systemd started.
  f.home.SetEnv("INVOCATION_ID", "0123abcd");
  EXPECT_TRUE(f.m.RestartFromGuard("/new/quorvalith"));
  EXPECT_EQ(f.fake.Lines().back(), "systemctl --user --no-block restart quorvalith-guard.service");
  f.fake.Once("systemctl", {1, "", "boom"});
  auto failed = f.m.RestartFromGuard("/new/quorvalith");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("failed: boom"), std::string::npos);
  // Not even the failed service restart may fall back to a detached start.
  EXPECT_TRUE(starts.seen.empty());

  f.home.SetEnv("INVOCATION_ID", std::nullopt);
  EXPECT_TRUE(f.m.RestartFromGuard("/new/quorvalith"));
  EXPECT_EQ(starts.seen, std::vector<std::string>{"/new/quorvalith guard"});
}

TEST(StartDetached, StartsAProgramAndReportsOneThatCannotStart) {
  testing::TempDir dir;
  const fs::path marker = dir.Path() / "started";
  // With "sh -c" the first word after the script becomes $0, so the path needs no quoting inside
  // the script.
  ASSERT_TRUE(StartDetached("/bin/sh", {"-c", "echo ok > \"$0\"", marker.string()}));
  // The child is not waited for, so its file is polled for up to 500 * 10 ms, about five seconds.
  for (int i = 0; i < 500 && ReadFile(marker) != "ok\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(marker), "ok\n");

  // A caller's blocked stop signals are not handed on.
  const fs::path mask = dir.Path() / "mask";
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A signal mask is inherited through fork and exec, so a guard started from such a thread would
  // ignore SIGTERM unless StartDetached clears the mask.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  // cp copies its own status, with no shell in between that could reset the mask.
  auto started = StartDetached("/bin/cp", {"/proc/self/status", mask.string()});
  // Restored before the assertion, so a failed one does not leave SIGTERM blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(started);
  // This word comes after SigBlk in the status text, so once it is there the line checked below
  // has been copied too.
  for (int i = 0; i < 500 && ReadFile(mask).find("nonvoluntary") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The mask is printed as hex digits; all zeros means that no signal is blocked.
  EXPECT_NE(ReadFile(mask).find("SigBlk:\t0000000000000000\n"), std::string::npos)
      << ReadFile(mask);

  // A failure to execute the program must reach the caller as an error, not vanish in the child.
  auto missing = StartDetached((dir.Path() / "missing").string(), {"guard"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos);
}

// Sets the user id that platform reports while it lives, so the rights checks can be tested both
// ways without real privileges.
struct FakeRoot {
  decltype(platform::EffectiveUID) saved = platform::EffectiveUID;
  explicit FakeRoot(int uid) {
    platform::EffectiveUID = [uid] { return uid; };
  }
  ~FakeRoot() { platform::EffectiveUID = saved; }
};

TEST(System, NeedsAdministratorRights) {
  Fixture f;
  // Set by hand, since New turns it on only where a system installation is found.
  f.m.System = true;
  FakeRoot user(1000);
  EXPECT_EQ(f.m.Install().message,
            "installing the system service needs administrator rights: run it with sudo");
  EXPECT_EQ(f.m.Uninstall().message,
            "removing the system service needs administrator rights: run it with sudo");
  // The refusal comes before the copy and before any child process.
  EXPECT_FALSE(fs::exists(f.Exe()));
  EXPECT_TRUE(f.fake.Lines().empty());
}

TEST(System, InstallAndUninstall) {
  Fixture f;
  f.m.System = true;
  FakeRoot root(0);
  // The fixture's system root, put in front of each system path.
  const fs::path sys = f.home.Root() / "root";
  Outcome r = f.m.Install();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(f.Exe(), sys / "usr/local/lib/quorvalith/quorvalith");
  EXPECT_EQ(f.Unit(), sys / "etc/systemd/system/quorvalith-guard.service");
  EXPECT_EQ(r.message, "installed " + f.Exe().string() +
                           "\nsystemd system service installed and started: " + f.Unit().string());
  const fs::path envFile = sys / "etc/quorvalith/environment";
  EXPECT_EQ(ReadFile(envFile), kSystemEnvText);
  EXPECT_EQ(modeOf(envFile), 0600);
  EXPECT_EQ(f.m.Command().back(), "--verbose");
  // System mode must not pass "--user", and as every line starts with "systemctl", no loginctl
  // call was made either.
  for (const auto& l : f.fake.Lines()) {
    EXPECT_TRUE(l.starts_with("systemctl ") && l.find("--user") == std::string::npos) << l;
  }
  // Stands for an administrator's edit, which the second Install must not overwrite.
  writeFile(envFile, "HTTPS_PROXY=http://proxy:3128\n");
  ASSERT_TRUE(f.m.Install().ok);
  EXPECT_EQ(ReadFile(envFile), "HTTPS_PROXY=http://proxy:3128\n");

  EXPECT_EQ(f.m.LinkCLI(false),
            "linked " + (sys / "usr/local/bin/quorvalith").string() + " -> " + f.Exe().string());
  // The system link is in a shared folder, so no shell start-up file is touched.
  EXPECT_FALSE(fs::exists(f.home.Home() / ".zshrc"));
  Outcome u = f.m.Uninstall();
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.message, "systemd system service removed");
  EXPECT_FALSE(fs::exists(f.Unit()));
  // Uninstall takes only the unit; the program and the environment file stay.
  EXPECT_TRUE(fs::exists(f.Exe()));
  EXPECT_TRUE(fs::exists(envFile));
}

TEST(LinkCLI, LinksAndAddsThePathLineOnce) {
  Fixture f;
  const fs::path h = f.home.Home();
  // The start-up files cover different cases: .bashrc has no final line feed, .bash_profile is
  // empty, and .profile is a link to a file that already names .local/bin.
  writeFile(h / ".bashrc", "alias ll='ls -l'");
  writeFile(h / ".bash_profile", "");
  fs::create_directories(h / "dots");
  writeFile(h / "dots/profile", "PATH=\"$HOME/.local/bin:$PATH\"\n");
  fs::create_symlink(h / "dots/profile", h / ".profile");

  const fs::path link = h / ".local/bin/quorvalith";
  // .zshrc is listed although it does not exist, as it would be created. The dry run must leave
  // neither it nor the link behind.
  EXPECT_EQ(f.m.LinkCLI(true), "would link " + link.string() + " -> " + f.Exe().string() +
                                   "\nwould add ~/.local/bin to PATH in ~/.zshrc, ~/.bashrc");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(h / ".zshrc"));

  EXPECT_EQ(f.m.LinkCLI(false), "linked " + link.string() + " -> " + f.Exe().string() +
                                    "\nadded ~/.local/bin to PATH in ~/.zshrc, ~/.bashrc");
  EXPECT_EQ(fs::read_symlink(link), f.Exe());
  EXPECT_EQ(ReadFile(h / ".zshrc"), "\n" + std::string(kPathLine) + "\n");
  // The first line feed ends the alias line and the second makes the empty line before the PATH
  // line.
  EXPECT_EQ(ReadFile(h / ".bashrc"), "alias ll='ls -l'\n\n" + std::string(kPathLine) + "\n");
  EXPECT_TRUE(isLink(h / ".profile"));
  EXPECT_EQ(ReadFile(h / ".bash_profile"), "");

  // Link and lines are already in place, so a second run reports nothing and adds no duplicate.
  EXPECT_EQ(f.m.LinkCLI(false), "");
  EXPECT_EQ(ReadFile(h / ".zshrc"), "\n" + std::string(kPathLine) + "\n");

  // The folder is now on PATH, written with a trailing slash that must not matter, so the deleted
  // .zshrc is not created again.
  f.home.SetEnv("PATH", (h / ".local/bin/").string() + ":/usr/bin");
  fs::remove(h / ".zshrc");
  EXPECT_EQ(f.m.LinkCLI(false), "");
  EXPECT_FALSE(fs::exists(h / ".zshrc"));
}

TEST(RemovePathLines, TheLinesInstallAddedGoAndNothingElse) {
  const std::string line(kPathLine);
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", ""},
      {"\n" + line + "\n", ""},
      {"alias ll='ls -l'\n\n" + line + "\n", "alias ll='ls -l'\n"},
      {"a\n\n\n" + line + "\nb\n", "a\n\nb\n"},
      {"a\n" + line, "a"},
      {"export PATH=\"$HOME/.local/bin:$PATH\"\n", "export PATH=\"$HOME/.local/bin:$PATH\"\n"},
      {"# " + line + "\n", "# " + line + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutPathLine(c.before), c.after) << c.before;
  // What install added goes again; a last line without its line feed keeps the one added.
  for (const auto& c : cases) {
    // "a" becomes "a\n", an empty line and the PATH line; taking those out leaves "a\n", not "a",
    // because the line feed that was added to end it stays.
    const std::string ended = c.after.empty() || c.after.ends_with('\n') ? c.after : c.after + "\n";
    EXPECT_EQ(WithoutPathLine(WithPathLine(c.after)), ended) << c.after;
  }

  Fixture f;
  const fs::path h = f.home.Home();
  writeFile(h / ".bashrc", "alias ll='ls -l'\n");
  fs::create_directories(h / "dots");
  writeFile(h / "dots/profile", "umask 022");
  // A mode unlike the usual 0644, to show that rewriting the file keeps it.
  fs::permissions(h / "dots/profile", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(h / "dots/profile", h / ".profile");
  ASSERT_NE(f.m.LinkCLI(false), "");
  EXPECT_EQ(f.m.RemovePathLines(), "removed the PATH line from ~/.zshrc, ~/.bashrc, ~/.profile");
  // The file LinkCLI created is left empty and not deleted.
  EXPECT_EQ(ReadFile(h / ".zshrc"), "");
  EXPECT_EQ(ReadFile(h / ".bashrc"), "alias ll='ls -l'\n");
  // The text is changed in the link's target, and the link itself remains.
  EXPECT_TRUE(isLink(h / ".profile"));
  EXPECT_EQ(ReadFile(h / "dots/profile"), "umask 022\n");
  EXPECT_EQ(modeOf(h / "dots/profile"), 0600);
  EXPECT_EQ(f.m.RemovePathLines(), "");
}

TEST(LinkCLI, OnlyLinksAreReplacedOrRemoved) {
  Fixture f;
  const fs::path link = f.home.Home() / ".local/bin/quorvalith";
  writeFile(link, "#!/bin/sh\n");
  // A regular file under the command's name belongs to the user, so neither linking nor unlinking
  // touches it.
  EXPECT_TRUE(f.m.LinkCLI(false).starts_with("kept " + link.string() + ": it is not a link"));
  EXPECT_EQ(f.m.UnlinkCLI(), "left " + link.string() + ": it is not a link");
  EXPECT_EQ(ReadFile(link), "#!/bin/sh\n");

  fs::remove(link);
  // The two methods differ on a link that leads elsewhere: UnlinkCLI leaves it, whereas LinkCLI
  // points it at the installed program.
  fs::create_symlink("/usr/bin/other", link);
  EXPECT_EQ(f.m.UnlinkCLI(),
            "left " + link.string() + ": it does not point at " + f.Exe().string());
  EXPECT_TRUE(isLink(link));
  f.m.LinkCLI(false);
  EXPECT_EQ(fs::read_symlink(link), f.Exe());
  // The temporary name used while swapping the link must be gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link.string() + ".new")));
  fs::remove(link);
  EXPECT_EQ(f.m.UnlinkCLI(), "");
}

}  // namespace
}  // namespace qv::service
