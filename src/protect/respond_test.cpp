/*
 * Checks how a Protector reacts to findings: it quarantines, cleans, deletes or kills, writes the
 * outcome into the finding's Action and records the act in its history. A typical test builds a
 * Fixture with a scratch tree and data folder, writes files, turns their paths into findings with
 * FileFinding, and calls Respond or a single action. It then compares things that must agree: the
 * Action text, the files on disk, and the entries read back through Entries or Last. Some tests
 * also make new protectors on the same data folder, because history and decisions have to outlive
 * the object that wrote them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "findings/threat_name.h"
#include "helpers/helpers.h"
#include "protect/nofollow.h"
#include "protect/test_util.h"
#include "testing/child.h"

namespace qv::protect {
namespace {

using namespace testutil;
using findings::Finding;
using findings::Severity;

// How many items the quarantine folder holds in its slots.
int copiesIn(const std::string& qdir) {
  int n = 0;
  // With an error code the iterator does not throw: a folder that was never created just ends the
  // loop at once, and the count is 0.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(qdir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Direct children of qdir have depth 0, so depth 2 is the third level down, where a
    // quarantined item lies. What is inside a quarantined folder is deeper still, so a folder
    // counts as one item however many files it holds.
    if (it.depth() == 2) ++n;
  }
  return n;
}

TEST(Respond, WhatIsLeftAlone) {
  Fixture fx;
  const std::string file = fx.Write("a.js", "x SIG-2026");
  // Each of the three findings misses one condition for action: this one is only High, the process
  // has no Kill mark, and the last has its Quarantine hint switched off.
  Finding high = FileFinding(file);
  high.Severity = Severity::High;
  Finding proc;
  proc.Severity = Severity::Critical;
  proc.Category = "malicious_process";
  proc.Meta.PID = 999999;
  Finding noHint = FileFinding(file);
  noHint.Meta.Quarantine = false;
  std::vector<Finding> list{high, proc, noHint};

  // The answer is "delete" and automatic action is on as well, so a finding that got past the
  // filter would show up as a changed Action or a lost file.
  auto asked = [](const Finding&, const std::string&) { return std::string("delete"); };
  EXPECT_TRUE(fx.prot->Respond(list, true, true, asked).empty());
  for (const Finding& f : list) EXPECT_EQ(f.Action, "") << f.Category;
  // Without a question and without auto, nothing is touched either.
  std::vector<Finding> one{FileFinding(file)};
  EXPECT_TRUE(fx.prot->Respond(one, true, false, nullptr).empty());
  EXPECT_EQ(one[0].Action, "");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fx.prot->Entries().empty());
}

TEST(Respond, Answers) {
  struct Case {
    std::string answer;
    bool autoAct;
    bool acted;
    // Compared as a prefix, since a quarantine message ends with the path of the copy, which the
    // table cannot know.
    std::string actionStart;
    bool fileStays;
  } cases[] = {
      {"delete", false, true, "deleted (user confirmed)", false},
      {"keep", true, false, "kept by user", true},
      {"timeout", false, false, "no decision (timeout); left in place", true},
      {"unavailable", true, true, "no decision (unavailable); quarantined to ", false},
  };
  // The rows cross the answer with the automatic flag. An explicit "keep" wins although autoAct is
  // true. Without a decision the flag settles it: "timeout" with false leaves the file,
  // "unavailable" with true quarantines it.
  for (const auto& c : cases) {
    Fixture fx;
    const std::string file = fx.Write("a.js", "x");
    std::vector<Finding> list{FileFinding(file)};
    std::string label;
    auto ask = [&](const Finding&, const std::string& l) {
      label = l;
      return c.answer;
    };
    auto acted = fx.prot->Respond(list, false, c.autoAct, ask);
    EXPECT_EQ(label, "Delete the file");
    EXPECT_EQ(acted.size(), c.acted ? 1u : 0u) << c.answer;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". The same idiom is used for the other prefix checks below.
    EXPECT_EQ(list[0].Action.rfind(c.actionStart, 0), 0u) << list[0].Action;
    EXPECT_EQ(fs::exists(file), c.fileStays) << c.answer;
  }
}

// One finding collects properties step by step and nothing is cleared, so each expectation also
// shows precedence: StripLines outranks Cleanable, Cleanable outranks a persistence category, and
// malicious_package outranks them all, though both marks are still set by then.
TEST(Respond, ActionWords) {
  Finding f = FileFinding("/x");
  EXPECT_EQ(Protector::ActionWord(f), "Delete the file");
  f.Category = "persistence_systemd";
  EXPECT_EQ(Protector::ActionWord(f), "Remove persistence");
  f.Meta.Cleanable = true;
  EXPECT_EQ(Protector::ActionWord(f), "Remove payload");
  f.Meta.StripLines = {"x"};
  EXPECT_EQ(Protector::ActionWord(f), "Remove hidden entries");
  f.Category = "malicious_package";
  EXPECT_EQ(Protector::ActionWord(f), "Quarantine the folder");
}

TEST(Respond, AFailureOfOneFindingDoesNotStopTheRest) {
  Fixture fx;
  const std::string file = fx.Write("a.js", "x");
  std::vector<Finding> list{FileFinding(file), FileFinding(file)};
  int calls = 0;
  // Only the first call throws. The exception has to be caught per finding inside Respond: its
  // text ends up in that finding's Action, and the second finding still gets its question and its
  // answer.
  auto ask = [&](const Finding&, const std::string&) -> std::string {
    if (calls++ == 0) throw std::runtime_error("dialog broke");
    return "keep";
  };
  fx.prot->Respond(list, false, false, ask);
  EXPECT_EQ(list[0].Action, "response failed: dialog broke");
  EXPECT_EQ(list[1].Action, "kept by user");
}

TEST(Quarantine, FileFolderAndLinkWithTargetsUntouched) {
  testing::TempDir outside;
  const std::string target = outside.Write("real.txt", "outside data").string();
  Fixture fx;
  const std::string file = fx.Write("proj/a.js", "payload");
  ::chmod(file.c_str(), 0644);
  fx.Write("proj/pkg/index.js", "i");
  fs::create_symlink(target, fx.Path("proj/pkg/escape"));
  fs::create_symlink(target, fx.Path("proj/link"));
  // Both snapshots are taken before the first move. The outside one proves at the end that neither
  // the link inside the folder nor the lone link was followed.
  const auto outsideBefore = Snapshot(outside.Path());
  const auto pkgBefore = Snapshot(fx.Path("proj/pkg"));

  for (const std::string rel : {"proj/a.js", "proj/pkg", "proj/link"}) {
    Finding f = FileFinding(fx.Path(rel));
    ASSERT_TRUE(fx.prot->Quarantine(f)) << rel << ": " << f.Action;
    // symlink_status looks at the link itself. Plain fs::exists would follow it and report on the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fx.Path(rel)))) << rel;
    Entry e = Last(*fx.prot);
    EXPECT_EQ(f.Action, "quarantined to " + e.Copy);
    EXPECT_EQ(e.Type, "quarantine");
    EXPECT_EQ(e.Original, fx.Path(rel));
    EXPECT_EQ(e.Threat, findings::ThreatName(f));
    // A quarantined link is a link itself, which the quarantine test never accepts.
    EXPECT_EQ(fx.prot->InQuarantine(e.Copy), rel != "proj/link");
  }
  // Entries come back in the order of the actions, so 0 is the file, 1 the folder and 2 the link.
  // The file keeps its 0644 in the history, while the link is recorded with mode 0.
  auto all = fx.prot->Entries();
  EXPECT_EQ(all[0].Mode, 0644u);
  EXPECT_EQ(testing::ReadFile(all[0].Copy), "payload");
  // A snapshot shows a link as "L:" and its target, so this checks that the link was stored as a
  // link and not replaced by the target's content.
  EXPECT_EQ(Snapshot(all[1].Copy)["escape"], "L:" + target);
  EXPECT_EQ(Snapshot(all[1].Copy).size(), pkgBefore.size());
  EXPECT_EQ(fs::read_symlink(all[2].Copy).string(), target);
  EXPECT_EQ(all[2].Mode, 0u);
  EXPECT_EQ(Snapshot(outside.Path()), outsideBefore);

  // A path that no longer exists is no failure to report: Quarantine returns false and leaves
  // Action empty.
  Finding missing = FileFinding(fx.Path("proj/none"));
  EXPECT_FALSE(fx.prot->Quarantine(missing));
  EXPECT_EQ(missing.Action, "");
}

// Makes the file impossible to move or remove: an immutable file for root, a read-only
// folder for anyone else. Undone when the object goes.
class Pinned {
 public:
  // Moving or unlinking a file needs write permission on its folder, so mode 0500 is enough for a
  // normal user. Root is not held back by mode bits and needs the immutable flag, which not every
  // file system supports; callers must look at ok() before they rely on the pin.
  explicit Pinned(const std::string& file) : file_(file), dir_(DirName(file)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(dir_.c_str(), 0500) == 0;
      return;
    }
    Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK));
    int flags = 0;
    ok_ = fd.Valid() && ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0;
    // The flags were read first and only one bit is added, because the set call replaces the whole
    // flag word and would otherwise drop the file's other flags.
    flags |= FS_IMMUTABLE_FL;
    ok_ = ok_ && ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Takes the same branch as the constructor, so the effective user must not change in between. It
  // has to run before the scratch tree is removed, or the file could not be deleted.
  ~Pinned() {
    if (::geteuid() != 0) {
      ::chmod(dir_.c_str(), 0700);
      return;
    }
    Fd fd(::open(file_.c_str(), O_RDONLY | O_NONBLOCK));
    int flags = 0;
    if (fd.Valid() && ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags);
    }
  }
  bool ok() const { return ok_; }

 private:
  std::string file_, dir_;
  bool ok_ = false;
};

TEST(Quarantine, FailedRemovalKeepsBoth) {
  Fixture fx;
  const std::string file = fx.Write("ro/a.js", "payload");
  Finding f = FileFinding(file);
  {
    // The inner block limits the pin to the Quarantine call. The file is free again for the checks
    // that follow and for the cleanup of the fixture.
    Pinned pin(file);
    if (!pin.ok()) GTEST_SKIP() << "the file system cannot pin a file";
    EXPECT_FALSE(fx.prot->Quarantine(f));
  }
  EXPECT_EQ(f.Action.rfind("quarantine failed: ", 0), 0u) << f.Action;
  EXPECT_EQ(testing::ReadFile(file), "payload");
  // Nothing happened, so nothing is recorded; the copy went as the original is intact.
  EXPECT_TRUE(fx.prot->Entries().empty());
  // The history alone would not show a stray copy, so the slots on disk are counted too.
  EXPECT_EQ(copiesIn(fx.prot->QDir), 0);
}

// A read-only folder, as its owner sees it: every rerun fails alike and leaves no history
// line and no copy behind, whatever the response.
TEST(Quarantine, ReadOnlyFolderLeavesNoLineAndNoCopy) {
  testing::TempDir root;
  const std::string home = (root.Path() / "home").string();
  const std::string dir = (root.Path() / "proj/ro").string();
  root.Write("proj/ro/a.js", "payload\n");
  root.Write("proj/ro/next.config.js", "module.exports = {};\nglobal.x='SIG-2026';\n");
  root.Write("proj/ro/.npmrc", "ok\n/evil\n");
  fs::create_directories(home);
  // The child must own the tree to change its mode, and the 0755 on the root lets it reach the
  // folders below.
  testing::ChownToNobody(root.Path());
  ::chmod(root.Path().c_str(), 0755);
  const auto before = Snapshot(dir);
  // Runs as an unprivileged user because root would write into the 0555 folder regardless. The
  // return value names the failed step: 10 for the chmod, 11 for an unexpected success, 12 to 14
  // for a wrong message on the first, second or third file.
  auto code = testing::AsNobody([&] {
    if (::chmod(dir.c_str(), 0555) != 0) return 10;
    platform::Info info;
    info.OS = "linux";
    // Each round makes a new protector on the same home, so anything left behind by one run would
    // add up and be seen at the end.
    for (int run = 0; run < 3; ++run) {
      auto p = New(info, TestIOCs(), home, nullptr, false);
      std::vector<Finding> list{FileFinding(dir + "/a.js"), FileFinding(dir + "/next.config.js"),
                                FileFinding(dir + "/.npmrc")};
      // The three findings take three different routes: quarantine of the whole file, cutting out
      // a payload, and removing listed lines.
      list[1].Meta.Cleanable = true;
      list[2].Meta.Cleanable = true;
      list[2].Meta.StripLines = {"evil"};
      if (!p->Respond(list, false, true, nullptr).empty()) return 11;
      if (list[0].Action.rfind("quarantine failed: ", 0) != 0) return 12;
      if (list[1].Action.rfind("clean failed: ", 0) != 0) return 13;
      if (list[2].Action.rfind("clean failed: ", 0) != 0) return 14;
    }
    return 0;
  });
  if (!code) GTEST_SKIP() << "cannot change users here";
  EXPECT_EQ(*code, 0);
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(Snapshot(dir), before);
  platform::Info info;
  // A new protector reads the history from disk, so this tests what the child left there and not
  // some state in memory.
  auto p = New(info, TestIOCs(), home, nullptr, false);
  EXPECT_TRUE(p->Entries().empty());
  EXPECT_EQ(copiesIn(p->QDir), 0);
}

// Names of up to 255 bytes are acted on like any other: the temporary names beside them
// stay short.
TEST(Respond, LongNamesAreActedOn) {
  Fixture fx;
  // 228 letters plus the 6 of ".woff2" give 234 bytes, and the next name has 230. The third has
  // exactly 255, the usual Linux limit for one name, so a temporary name made by adding even one
  // byte to it would be refused.
  const std::string woff = "public/" + std::string(228, 'A') + ".woff2";
  const std::string cfg = std::string(230 - 3, 'c') + ".js";
  const std::string max = std::string(255 - 3, 'd') + ".js";
  fx.Write(woff, "loader");
  const std::string text = "module.exports = {};\nglobal.x='SIG-2026';\n";
  fx.Write(cfg, text);
  fx.Write(max, "a();\nb();\n");
  std::vector<Finding> list{FileFinding(fx.Path(woff)), FileFinding(fx.Path(cfg)),
                            FileFinding(fx.Path(max))};
  // Only the second file is cleaned, which means rewriting it in place; the other two are moved
  // away whole.
  list[1].Meta.Cleanable = true;
  ASSERT_EQ(fx.prot->Respond(list, false, true, nullptr).size(), 3u) << list[0].Action << "\n"
                                                                     << list[1].Action << "\n"
                                                                     << list[2].Action;
  EXPECT_FALSE(fs::exists(fx.Path(woff)));
  EXPECT_FALSE(fs::exists(fx.Path(max)));
  EXPECT_EQ(testing::ReadFile(fx.Path(cfg)), "module.exports = {};\n");
  // Only the cleaned file is left in the tree: no temporary file of ours.
  EXPECT_EQ(Snapshot(fx.tree.Path()).size(), 3u);  // ".", "public", the cleaned file
  // Restore is given the original path, so the long name must also have survived in the history.
  ASSERT_TRUE(fx.prot->Restore(fx.Path(woff)));
  ASSERT_TRUE(fx.prot->Restore(fx.Path(cfg)));
  EXPECT_EQ(testing::ReadFile(fx.Path(woff)), "loader");
  EXPECT_EQ(testing::ReadFile(fx.Path(cfg)), text);
}

// When the history cannot be written nothing is acted on, and no copy is left without its
// line: restore could never find it.
TEST(Respond, UnwritableHistoryActsOnNothingAndLeavesNoCopy) {
  Fixture fx;
  // A folder where the history file belongs makes opening it for writing fail for root as well,
  // which taking away permissions would not.
  ASSERT_EQ(::mkdir(fx.prot->Index.c_str(), 0700), 0);
  const std::string file = fx.Write("a.js", "payload");
  const std::string cfg = fx.Write("next.config.js", "x();\nglobal.x='SIG-2026';\n");
  std::vector<Finding> list{FileFinding(file), FileFinding(cfg)};
  list[1].Meta.Cleanable = true;
  EXPECT_TRUE(fx.prot->Respond(list, false, true, nullptr).empty());
  EXPECT_EQ(list[0].Action, "quarantine failed: the quarantine history could not be written");
  EXPECT_EQ(list[1].Action, "clean failed: the quarantine history could not be written");
  EXPECT_EQ(testing::ReadFile(file), "payload");
  EXPECT_EQ(testing::ReadFile(cfg), "x();\nglobal.x='SIG-2026';\n");
  // Both actions may have made a copy before the history failed, so the copies have to be taken
  // back again.
  EXPECT_EQ(copiesIn(fx.prot->QDir), 0);
}

TEST(Quarantine, FifoNeitherHangsNorMoves) {
  Fixture fx;
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
  // plain open in Quarantine or Clean would hang the test.
  ASSERT_EQ(::mkfifo(fx.Path("x.js").c_str(), 0600), 0);
  Finding f = FileFinding(fx.Path("x.js"));
  EXPECT_FALSE(fx.prot->Quarantine(f));
  EXPECT_EQ(f.Action, "quarantine failed (copy error)");
  EXPECT_TRUE(fs::is_fifo(fx.Path("x.js")));
  f.Meta.Cleanable = true;
  // Cleared so that the text left by Quarantine cannot be mistaken for one from Clean, which
  // declines a FIFO without a message.
  f.Action.clear();
  EXPECT_FALSE(fx.prot->Clean(f));
  EXPECT_EQ(f.Action, "");

  // A link put where a file to clean was is not followed to its target.
  testing::TempDir outside;
  const std::string target = outside.Write("t.js", "ok();\nSIG-2026\n").string();
  fs::create_symlink(target, fx.Path("l.js"));
  Finding l = FileFinding(fx.Path("l.js"));
  l.Meta.Cleanable = true;
  EXPECT_FALSE(fx.prot->Clean(l));
  EXPECT_EQ(testing::ReadFile(target), "ok();\nSIG-2026\n");
  EXPECT_TRUE(fx.prot->Entries().empty());
}

TEST(DryRun, ChangesNothingAndMarksTheHistory) {
  // The first argument turns on dry-run mode for the protector of this fixture.
  Fixture fx(true);
  std::ostringstream printed;
  ui::UI out = ui::UI::New(false, false, printed, false);
  fx.prot->UI = &out;
  fx.Write("p/a.js", "a();\nglobal.x='SIG-2026';\n");
  fx.Write("p/b.js", "b");
  fx.Write("p/.npmrc", "ok\n/evil\n");
  fs::create_symlink("/etc/passwd", fx.Path("p/link"));
  // Taken before Respond, and covers the four kinds of target: a file with a payload, a plain
  // file, a list with a line to strip, and a link.
  const auto before = Snapshot(fx.tree.Path());

  std::vector<Finding> list{FileFinding(fx.Path("p/a.js")), FileFinding(fx.Path("p/b.js")),
                            FileFinding(fx.Path("p/.npmrc")), FileFinding(fx.Path("p/link"))};
  list[0].Meta.Cleanable = true;
  list[2].Meta.Cleanable = true;
  list[2].Meta.StripLines = {"evil"};
  auto acted = fx.prot->Respond(list, true, true, nullptr);
  EXPECT_EQ(acted.size(), 4u);
  EXPECT_EQ(list[1].Action.rfind("would have: quarantined to ", 0), 0u) << list[1].Action;
  // The cut starts after "a();" and its newline. The payload "global.x='SIG-2026';" has 20 bytes
  // and its newline makes 21, so a dry run works out the real size of the cut and does not just
  // guess.
  EXPECT_EQ(list[0].Action.rfind("would have: removed 21 bytes of payload (original in ", 0), 0u)
      << list[0].Action;
  EXPECT_EQ(list[2].Action.rfind("would have: removed 1 line(s): evil (original in ", 0), 0u)
      << list[2].Action;
  // What follows the prefix is the path the copy would have had. It is announced but must not
  // exist.
  const std::string slot = list[1].Action.substr(std::string("would have: quarantined to ").size());
  EXPECT_FALSE(fs::exists(slot));
  EXPECT_EQ(Snapshot(fx.tree.Path()), before);
  auto all = fx.prot->Entries();
  ASSERT_EQ(all.size(), 4u);
  for (const Entry& e : all) EXPECT_TRUE(e.DryRun) << e.Type;
  EXPECT_NE(printed.str().find("[dry-run] Quarantined " + fx.Path("p/b.js")), std::string::npos)
      << printed.str();
  EXPECT_NE(printed.str().find("[dry-run] Stripped payload from " + fx.Path("p/a.js")),
            std::string::npos);
  // The entry is in the history, but marked as a dry run it has no copy behind it, so it must not
  // be offered for restoring.
  EXPECT_FALSE(fx.prot->RestorableEntry(fx.Path("p/b.js")));

  Finding kill;
  kill.Severity = Severity::Critical;
  kill.Category = "malicious_process";
  kill.Meta.PID = 12345;
  kill.Meta.Kill = true;
  std::vector<Finding> procs{kill};
  EXPECT_EQ(fx.prot->Respond(procs, true, false, nullptr).size(), 1u);
  EXPECT_EQ(procs[0].Action, "would kill PID 12345");
  // Still the four file entries: a kill that was only announced adds no line, unlike the announced
  // file actions.
  EXPECT_EQ(fx.prot->Entries().size(), 4u);
}

TEST(Clean, CutsATrailingPayload) {
  Fixture fx;
  const std::string text =
      "module.exports = {};" + std::string(40, ' ') + "\tglobal['x']='SIG-2026';  \n";
  const std::string file = fx.Write("next.config.js", text);
  ::chmod(file.c_str(), 0640);
  Finding f = FileFinding(file);
  f.Meta.Cleanable = true;
  ASSERT_TRUE(fx.prot->Clean(f)) << f.Action;
  EXPECT_EQ(testing::ReadFile(file), "module.exports = {};\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, static_cast<fs::perms>(0640));
  Entry e = Last(*fx.prot);
  EXPECT_EQ(e.Type, "clean");
  EXPECT_EQ(e.Cut, f.Meta.Cut);
  EXPECT_GT(e.Cut, 0);
  // "module.exports = {};" is 20 bytes and the newline kept after it makes 21. The whole text has
  // 87, so 66 are removed: 40 spaces, a tab, and the 25 bytes from "global" up to the last
  // newline. The padding before the payload goes with it.
  EXPECT_EQ(e.RemovedBytes, static_cast<int64_t>(text.size() - 21));
  EXPECT_EQ(f.Action,
            fmt::format("removed {} bytes of payload (original in {})", e.RemovedBytes, e.Copy));
  EXPECT_EQ(testing::ReadFile(e.Copy), text);
  // The mode is kept twice, on the cleaned file and in the history, where the original is
  // described.
  EXPECT_EQ(e.Mode, 0640u);
}

TEST(Clean, PayloadInsideTheFileQuarantinesIt) {
  // Cutting from the payload to the end is right only if something comes before it and nothing
  // after. The first case would leave an empty file, the second would lose "b();", so Clean falls
  // back to quarantine and still returns true.
  struct Case {
    std::string name, text;
  } cases[] = {
      {"at offset 0", "global.x='SIG-2026';\nrest();\n"},
      {"followed by more lines", "a();\nSIG-2026();\nb();\n"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    const std::string file = fx.Write("a.js", c.text);
    Finding f = FileFinding(file);
    f.Meta.Cleanable = true;
    ASSERT_TRUE(fx.prot->Clean(f)) << c.name;
    EXPECT_TRUE(f.Meta.MidFileInjection);
    EXPECT_EQ(f.Action.rfind("payload is not a trailing append; whole file quarantined to ", 0), 0u)
        << f.Action;
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST(Clean, LargeOrReplacedFilesAreLeftAlone) {
  Fixture fx;
  std::ostringstream printed;
  ui::UI out = ui::UI::New(false, false, printed, false);
  fx.prot->UI = &out;
  // The filler alone is one byte over 20 MiB, and the signature adds 8 more, for 20971529 bytes in
  // all. Clean must refuse by size and leave Action empty.
  const std::string big = fx.Write("big.js", std::string(20 * 1024 * 1024 + 1, 'a') + "SIG-2026");
  Finding f = FileFinding(big);
  f.Meta.Cleanable = true;
  EXPECT_FALSE(fx.prot->Clean(f));
  EXPECT_EQ(f.Action, "");
  EXPECT_TRUE(fs::exists(big));
  // The user is told why it was left.
  EXPECT_NE(printed.str().find("Left " + big + " in place: it is larger than 20 MiB"),
            std::string::npos)
      << printed.str();

  // A file replaced between the read and the write keeps the new content.
  const std::string file = fx.Write("a.js", "ok();\nSIG-2026\n");
  // Read and write are called separately here, so that the change can be placed exactly between
  // them. The stat kept from the read ties the write to the file as it was then: if it no longer
  // matches, replaceFile refuses and newer content is not lost.
  auto r = readNoFollow(file, 100);
  ASSERT_TRUE(r);
  fx.Write("a.js", "ok();\nnew SIG-2026\n");
  EXPECT_FALSE(replaceFile(file, "ok();\n", r->st));
  EXPECT_EQ(testing::ReadFile(file), "ok();\nnew SIG-2026\n");
}

TEST(Clean, ListedLines) {
  Fixture fx;
  const std::string text = "registry=https://r\r\n  /evil.js\nkeep\n";
  const std::string file = fx.Write(".npmrc", text);
  Finding f = FileFinding(file);
  // The entry matches its line despite the leading spaces and slash. "absent" matches nothing,
  // which is no error as long as another entry does; it is left out of the count and the message.
  f.Meta.StripLines = {"evil.js", "absent"};
  ASSERT_TRUE(fx.prot->Clean(f));
  EXPECT_EQ(testing::ReadFile(file), "registry=https://r\r\nkeep\n");
  Entry e = Last(*fx.prot);
  EXPECT_EQ(e.Line, "evil.js");
  // Two spaces, the 8 bytes of "/evil.js" and the newline make 11. The CRLF of the line before
  // must stay as it is.
  EXPECT_EQ(e.RemovedBytes, 11);
  EXPECT_EQ(f.Action, "removed 1 line(s): evil.js (original in " + e.Copy + ")");
  ASSERT_TRUE(fx.prot->Restore(file));
  EXPECT_EQ(testing::ReadFile(file), text);

  // When no entry matches at all, Clean fails with a message, so a list that has changed since the
  // scan does not pass for cleaned.
  Finding none = FileFinding(file);
  none.Meta.StripLines = {"absent"};
  EXPECT_FALSE(fx.prot->Clean(none));
  EXPECT_EQ(none.Action, "clean failed: entries not found");
}

TEST(Delete, RecordsTheHash) {
  Fixture fx;
  const std::string file = fx.Write("a.js", "bad");
  // Taken before the call, because there is nothing left to hash afterwards.
  const std::string sum = helpers::SHA256(file);
  Finding f = FileFinding(file);
  ASSERT_TRUE(fx.prot->Delete(f));
  EXPECT_EQ(f.Action, "deleted (user confirmed)");
  EXPECT_FALSE(fs::exists(file));
  Entry e = Last(*fx.prot);
  EXPECT_EQ(e.SHA256, sum);
  EXPECT_EQ(e.Mode, 0u);
  // A second deletion of the same path finds nothing, returns false and sets no Action.
  Finding gone = FileFinding(file);
  EXPECT_FALSE(fx.prot->Delete(gone));
  EXPECT_EQ(gone.Action, "");

  // A link is removed itself; what it points to stays, and no hash is taken through it.
  testing::TempDir outside;
  const std::string target = outside.Write("keep.txt", "keep").string();
  fs::create_symlink(target, fx.Path("l.js"));
  Finding link = FileFinding(fx.Path("l.js"));
  ASSERT_TRUE(fx.prot->Delete(link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fx.Path("l.js"))));
  EXPECT_EQ(testing::ReadFile(target), "keep");
  EXPECT_EQ(Last(*fx.prot).SHA256, "");
}

// A child of this test that sleeps until it is killed, returned once it runs "sleep".
pid_t startSleep() {
  // If the exec fails, the child must leave through _exit, or it would go on running the tests as
  // a second copy. A failed fork returns -1, which the caller asserts against.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string cmdline = fmt::format("/proc/{}/cmdline", pid);
  // Until the exec is done, the child still shows the command line of the test program, and a
  // comparison with "sleep 30" would fail. The wait is at most 500 times 10 ms, about 5 seconds.
  // Arguments in this file are separated by zero bytes, so only the first word is compared.
  for (int i = 0; i < 500 && testing::ReadFile(cmdline).rfind("sleep", 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

TEST(Kill, OnlyTheCheckedProcess) {
  Fixture fx;
  pid_t child = startSleep();
  ASSERT_GT(child, 0);
  Finding f;
  f.Severity = Severity::Critical;
  f.Category = "malicious_process";
  f.Meta.PID = child;
  f.Meta.Kill = true;
  f.Meta.Cmd = "sleep 30";

  // Another program at that id is not killed.
  fx.prot->SameProcess = [](int, const std::string&, int64_t) { return false; };
  EXPECT_FALSE(fx.prot->Kill(f));
  EXPECT_EQ(f.Action,
            fmt::format("not killed: PID {} has exited or is now another program", child));
  // Signal 0 delivers nothing and only tests whether the process is there.
  EXPECT_EQ(::kill(child, 0), 0);
  EXPECT_TRUE(fx.prot->Entries().empty());

  std::vector<std::tuple<int, std::string, int64_t>> asked;
  // The system's own test, on the real process table: the child is still "sleep 30".
  fx.prot->SameProcess = [&](int pid, const std::string& cmd, int64_t started) {
    asked.emplace_back(pid, cmd, started);
    return fx.info.SameProcess(pid, cmd, started);
  };
  std::vector<Finding> list{f};
  EXPECT_EQ(fx.prot->Respond(list, true, false, nullptr).size(), 1u);
  EXPECT_EQ(list[0].Action, fmt::format("killed PID {}", child));
  int status = 0;
  // Reaping tells a kill from a normal end of the sleep, and also frees the id: until then the
  // dead child would remain in the process table as a zombie, and the last check needs it gone.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::get<1>(asked[0]), "sleep 30");
  ASSERT_EQ(fx.prot->Entries().size(), 1u);
  Entry e = Last(*fx.prot);
  EXPECT_EQ(e.Type, "kill");
  EXPECT_EQ(e.PID, child);
  EXPECT_EQ(e.OK, std::optional<bool>(true));
  EXPECT_EQ(e.Original, "");

  // The reaped child is gone.
  Finding again = f;
  again.Action.clear();
  EXPECT_FALSE(fx.prot->Kill(again));
  EXPECT_EQ(again.Action.rfind("not killed: ", 0), 0u);
}

TEST(Kill, NeverItselfOrItsParent) {
  Fixture fx;
  int calls = 0;
  // Agrees to everything, so only the test of the id itself can stop the kill. To the kill call, 0
  // means the caller's whole process group and -1 every process it may signal, so these must be
  // refused before any lookup, which the count of 0 proves.
  fx.prot->SameProcess = [&](int, const std::string&, int64_t) {
    ++calls;
    return true;
  };
  for (int pid : {0, -1, static_cast<int>(::getpid()), static_cast<int>(::getppid())}) {
    Finding f;
    f.Meta.PID = pid;
    EXPECT_FALSE(fx.prot->Kill(f)) << pid;
    EXPECT_EQ(f.Action, "");
  }
  EXPECT_EQ(calls, 0);
}

TEST(Kill, WindowsGoesThroughTaskkill) {
  Fixture fx(false, "windows");
  fx.runner.On("taskkill", {1, "", "Access is denied."});
  fx.prot->SameProcess = [](int, const std::string&, int64_t) { return true; };
  Finding f;
  f.Meta.PID = 999999;
  EXPECT_FALSE(fx.prot->Kill(f));
  EXPECT_EQ(f.Action, "kill PID 999999 failed (permission?)");
  EXPECT_EQ(fx.runner.Lines(), std::vector<std::string>{"taskkill /PID 999999 /F /T"});
  EXPECT_EQ(Last(*fx.prot).OK, std::optional<bool>(false));
}

TEST(Decisions, KeptFileIsLeftAloneWhileUnchanged) {
  Fixture fx;
  const std::string file = fx.Write("a.js", "v1");
  std::vector<Finding> list{FileFinding(file)};
  fx.prot->Respond(list, false, true, [](const Finding&, const std::string&) { return "keep"; });
  EXPECT_EQ(list[0].Action, "kept by user");

  // A later pass, and a new protector on the same home, leave it alone.
  for (int i = 0; i < 2; ++i) {
    // The first round uses the protector that took the decision, the second a new one that can
    // know it only from disk. Automatic action is on, so without the decision the file would be
    // quarantined.
    auto p =
        i == 0 ? nullptr : New(fx.info, TestIOCs(), fx.home.DataDir().string(), nullptr, false);
    Protector& prot = p ? *p : *fx.prot;
    std::vector<Finding> again{FileFinding(file)};
    EXPECT_TRUE(prot.Respond(again, false, true, nullptr).empty());
    EXPECT_EQ(again[0].Action, "kept (user decision, unchanged file)");
  }
  // Changed content is handled again.
  fx.Write("a.js", "v2");
  // "v2" is as long as "v1", so the size alone could not reveal the change; the content has to be
  // compared.
  std::vector<Finding> changed{FileFinding(file)};
  EXPECT_EQ(fx.prot->Respond(changed, false, true, nullptr).size(), 1u);
}

TEST(Decisions, FolderMatchedByTitleAndOldOnesExpire) {
  Fixture fx;
  fx.Write("pkg/index.js", "x");
  Finding f = FileFinding(fx.Path("pkg"), "malicious_package");
  fx.prot->Remember(f.Path, f.Title, "keep");
  // For a folder the decision holds although a file was added, but it needs the same title, as the
  // next finding shows.
  fx.Write("pkg/other.js", "changed content");
  EXPECT_TRUE(fx.prot->KeptByUser(f));
  Finding other = f;
  other.Title = "another title";
  EXPECT_FALSE(fx.prot->KeptByUser(other));

  // A decision of 31 days ago is dropped when a protector is made.
  const std::string file = fx.Write("b.js", "b");
  // Hash and title match the file and the finding below, so age is the only thing that can make
  // this decision lapse.
  Decisions d{{file, {"keep", helpers::SHA256(file), 0, "t"}}};
  d[file].TS = static_cast<double>(::time(nullptr) - 31 * 86400);
  // The stream is a temporary that is closed at the end of the statement, so the file is complete
  // before the new protector reads it.
  std::ofstream(JoinPath(fx.home.DataDir().string(), "decisions.json"), std::ios::trunc)
      << DumpDecisions(d);
  auto fresh = New(fx.info, TestIOCs(), fx.home.DataDir().string(), nullptr, false);
  Finding kept = FileFinding(file);
  kept.Title = "t";
  EXPECT_FALSE(fresh->KeptByUser(kept));
  EXPECT_TRUE(fresh->decisionsCopy().empty());
}

TEST(Decisions, ConcurrentRemembersKeepEveryDecision) {
  Fixture fx;
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::unique_ptr<Protector>> prots;
  for (int t = 0; t < kThreads; ++t) {
    // All protectors are made before the first write and start without decisions. One that saved
    // only its own view would wipe out what the others had stored, so Remember has to merge with
    // the file on disk.
    prots.push_back(New(fx.info, TestIOCs(), fx.home.DataDir().string(), nullptr, false));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is copied because the loop goes on changing it. The rest is taken by reference,
    // which holds because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Two writers per protector, and several protectors as separate processes would be.
        prots[t]->Remember(fmt::format("/p/{}-{}", t, i), "t", "keep");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto r = readNoFollow(JoinPath(fx.home.DataDir().string(), "decisions.json"), 1 << 20);
  ASSERT_TRUE(r);
  auto d = ParseDecisions(r->data);
  ASSERT_TRUE(d);
  // Four threads with ten distinct paths each must leave 40 decisions; a single lost update makes
  // the number smaller.
  EXPECT_EQ(d->size(), static_cast<size_t>(kThreads * kEach));
  struct stat st {};
  ASSERT_EQ(::stat(JoinPath(fx.home.DataDir().string(), "decisions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A folder put back with "allow" is matched by the title of the finding that quarantined it,
// as the next response will see it, so the allowance holds.
TEST(Decisions, AllowedFolderIsNotQuarantinedAgain) {
  Fixture fx;
  fx.Write("node_modules/evil/index.js", "x");
  Finding f = FileFinding(fx.Path("node_modules/evil"), "malicious_package");
  ASSERT_TRUE(fx.prot->Quarantine(f)) << f.Action;
  ASSERT_TRUE(fx.prot->Restore(f.Path));
  // This title differs from the one in the finding, which the folder test above shows to be
  // refused otherwise. Here the folder was quarantined and restored first, so the order of these
  // steps matters.
  fx.prot->Remember(f.Path, "allowed by user", "keep");
  Finding again = FileFinding(fx.Path("node_modules/evil"), "malicious_package");
  std::vector<Finding> list{again};
  EXPECT_TRUE(fx.prot->Respond(list, false, true, nullptr).empty());
  EXPECT_EQ(list[0].Action, "kept (user decision, unchanged file)");
  EXPECT_TRUE(fs::exists(f.Path));
  // The stored decision keeps its form: the title says who allowed it.
  auto d = fx.prot->decisionsCopy();
  ASSERT_EQ(d.count(f.Path), 1u);
  EXPECT_EQ(d[f.Path].Title, "allowed by user");
}

// Names that are not valid UTF-8 keep their bytes through the history and the decisions.
TEST(Decisions, NamesThatAreNotUtf8) {
  Fixture fx;
  // Both names start with two invalid bytes and differ only in the first. If such bytes were
  // replaced by a filler character when stored, the two paths would become one and the decision
  // for the first would mix with the entry of the second.
  const std::string a = fx.Write("p/\xff\xfe.js", "one");
  const std::string b = fx.Write("p/\xfd\xfe.js", "two");
  std::vector<Finding> list{FileFinding(a), FileFinding(b)};
  // Keep the first, quarantine the second.
  int n = 0;
  auto ask = [&](const Finding&, const std::string&) {
    // With automatic action on, a "timeout" ends in quarantine, so one call to Respond covers both
    // the decisions and the history.
    return std::string(n++ == 0 ? "keep" : "timeout");
  };
  fx.prot->Respond(list, false, true, ask);
  EXPECT_EQ(list[0].Action, "kept by user");
  EXPECT_FALSE(fs::exists(b));
  // A fresh protector, as the next run makes one, still knows both.
  auto next = New(fx.info, TestIOCs(), fx.home.DataDir().string(), nullptr, false);
  std::vector<Finding> again{FileFinding(a)};
  EXPECT_TRUE(next->Respond(again, false, true, nullptr).empty());
  EXPECT_EQ(again[0].Action, "kept (user decision, unchanged file)");
  EXPECT_TRUE(fs::exists(a));
  ASSERT_TRUE(next->RestorableEntry(b));
  EXPECT_EQ(next->RestorableEntry(b)->Original, b);
  ASSERT_TRUE(next->Restore(b));
  EXPECT_EQ(testing::ReadFile(b), "two");
  // The entry is still there after the restore, and Purge finds it by the original path and
  // reports one.
  EXPECT_EQ(next->Purge(b), 1);
}

}  // namespace
}  // namespace qv::protect
