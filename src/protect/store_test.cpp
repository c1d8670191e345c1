/*
 * Drives the quarantine store through real files in a fresh Fixture for each test. Quarantine and
 * Clean put a copy into a slot and add a line to the index; Entries, RestorableEntry, Restore and
 * Purge then work from those lines, so later steps in a test depend on the history the earlier
 * ones wrote. Some tests write index lines or quarantine folders by hand to reach states that
 * normal actions do not give, such as torn lines or links inside the quarantine. Checks compare
 * folder snapshots and history length as well as results, so a refusal has to leave both as they
 * were.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "base/path.h"
#include "journal/journal.h"
#include "protect/nofollow.h"
#include "protect/test_util.h"
#include "testing/child.h"

namespace qv::protect {
namespace {

using namespace testutil;

// Goes around record, so a test can leave lines that are torn, invalid or too long. The text is
// written as given with no line feed added, and the file is created if it is not there.
void appendRaw(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

TEST(Slot, SameMomentGivesDifferentSlots) {
  Fixture fx;
  std::set<std::string> seen;
  // Calls within one millisecond differ only by the counter slot adds: with 41200 ms past the
  // 100000 mark, counters 0 and 1 give the numbers 41201 and 41202.
  for (int i = 0; i < 50; ++i) {
    std::string s = fx.prot->slot("a.js");
    EXPECT_EQ(BaseName(s), "a.js");
    // Taking off the name, the number and the dated folder must leave the quarantine folder
    // itself.
    EXPECT_EQ(DirName(DirName(DirName(s))), fx.prot->QDir);
    EXPECT_TRUE(seen.insert(s).second) << s;
  }
  // slot only works out a path; claimSlot makes the folder, and its mkdir is what settles a clash
  // between processes.
  EXPECT_FALSE(fs::exists(DirName(seen.begin()->c_str())));
}

TEST(CopyTree, KeepsTreeAndLinksWithoutFollowingThem) {
  testing::TempDir outside;
  const std::string secret = outside.Write("secret.txt", "outside").string();
  Fixture fx;
  fx.Write("pkg/index.js", "run()");
  fx.Write("pkg/lib/x.sh", "#!/bin/sh");
  ::chmod(fx.Path("pkg/lib/x.sh").c_str(), 0755);
  fs::create_symlink(secret, fx.Path("pkg/out"));
  fs::create_directory_symlink(outside.Path(), fx.Path("pkg/outdir"));
  // Taken before the copy, so that a write through either link would show up in the last
  // comparison.
  const auto before = Snapshot(outside.Path());

  const std::string dst = fx.Path("copy");
  ASSERT_TRUE(copyTree(fx.Path("pkg"), dst));
  // A snapshot value starts with a letter for the kind, and a file's mode follows in decimal:
  // octal 0600 is 6 * 64 = 384 and 0700 is 7 * 64 = 448.
  auto snap = Snapshot(dst);
  EXPECT_EQ(snap["index.js"], "F384:run()");      // 0600
  EXPECT_EQ(snap["lib/x.sh"], "F448:#!/bin/sh");  // 0700: owner execute kept
  EXPECT_EQ(snap["out"], "L:" + secret);
  EXPECT_EQ(snap["outdir"], "L:" + outside.Path().string());
  // count does not add a key that is absent, as the [] above would; an added key would break the
  // comparison of the second copy with snap.
  EXPECT_EQ(snap.count("outdir/secret.txt"), 0u);
  EXPECT_EQ(Snapshot(outside.Path()), before);

  // A folder named with a trailing separator copies the same way.
  ASSERT_TRUE(copyTree(fx.Path("pkg") + "/", fx.Path("copy2")));
  EXPECT_EQ(Snapshot(fx.Path("copy2")), snap);

  // A link on its own is copied as a link.
  ASSERT_TRUE(copyTree(fx.Path("pkg/out"), fx.Path("single")));
  EXPECT_EQ(fs::read_symlink(fx.Path("single")).string(), secret);
}

TEST(NoFollow, RefusesLinksAndSpecialFiles) {
  Fixture fx;
  const std::string file = fx.Write("f.txt", "data");
  fs::create_symlink(file, fx.Path("link"));
  ASSERT_EQ(::mkfifo(fx.Path("fifo").c_str(), 0600), 0);

  EXPECT_EQ(openNoFollow(fx.Path("link")).error().Text(),
            "open " + fx.Path("link") + ": is a symlink");
  // Nothing opens the other end of this pipe, so a plain blocking open for reading would hang here
  // instead of returning an error.
  EXPECT_EQ(readNoFollow(fx.Path("fifo"), 100).error().Text(),
            "open " + fx.Path("fifo") + ": not a regular file");
  EXPECT_EQ(copyFile(fx.Path("fifo"), fx.Path("c1"), 0600).error().Text(),
            "copy " + fx.Path("fifo") + ": not a regular file");
  EXPECT_FALSE(fs::exists(fx.Path("c1")));
  // The limit is inclusive and does not truncate: the 4 bytes of "data" fail with a limit of 3 and
  // are read whole with 4.
  EXPECT_FALSE(readNoFollow(file, 3));
  auto r = readNoFollow(file, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "data");

  // Replacing refuses a file that changed since it was read.
  std::ofstream(file, std::ios::app) << "more";
  // r->st still describes the 4-byte file that was read, while the file now holds 8 bytes, so the
  // replace must be refused and the added text kept.
  EXPECT_EQ(replaceFile(file, "x", r->st).error().Text(),
            "replace " + file + ": the file changed while it was being cleaned");
  EXPECT_EQ(testing::ReadFile(file), "datamore");
  auto again = readNoFollow(file, 100);
  ASSERT_TRUE(replaceFile(file, "clean\n", again->st));
  EXPECT_EQ(testing::ReadFile(file), "clean\n");
}

TEST(InQuarantine, OnlyRealPathsBelowTheFolder) {
  Fixture fx;
  const std::string q = fx.prot->QDir;
  // Only the dated folder is made, so the case below it with 1/a tests a path whose parent is
  // absent: realpath gives ENOENT, which counts as inside.
  ASSERT_EQ(::mkdir((q + "/20260101-000000").c_str(), 0700), 0);
  fs::create_directory_symlink(fx.tree.Path(), q + "/linked");
  const std::string file = fx.Write("x", "x");
  fs::create_symlink(file, q + "/20260101-000000/l");
  // Each false case falls to a different rule. The "x/1/a" one only shares leading text, which the
  // slash ending the prefix rules out; "linked/x" has a real parent outside; "l" is itself a link;
  // and the one with ".." collapses to a path beside the quarantine before it is compared.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {q, false},
      {q + "/", false},
      {"quarantine/20260101-000000/1/a", false},
      {q + "x/1/a", false},
      {q + "/20260101-000000/1/a", true},
      {q + "/gone/1/a", true},
      {q + "/20260101-000000", true},
      {q + "/linked/x", false},
      {q + "/20260101-000000/l", false},
      {q + "/20260101-000000/../../x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fx.prot->InQuarantine(c.path), c.want) << c.path;
}

TEST(Entries, SkipsBrokenAndOverlongLines) {
  Fixture fx;
  EXPECT_TRUE(fx.prot->Entries().empty());
  // Appending nothing still creates the file, so an empty index is tested apart from an absent
  // one.
  appendRaw(fx.prot->Index, "");
  EXPECT_TRUE(fx.prot->Entries().empty());
  appendRaw(fx.prot->Index, R"({"ts":"t","type":"quarantine","original":"/a"})"
                            "\n");
  appendRaw(fx.prot->Index, "not json\n");
  // Valid JSON that only its length rules out: the title alone is 10 bytes over kMaxLine. The
  // entry after it shows that reading picks up again at the next line feed.
  appendRaw(fx.prot->Index,
            R"({"type":"x","title":")" + std::string(1024 * 1024 + 10, 'a') + "\"}\n");
  // Left without a line feed, since eachLine must still hand over the last line.
  appendRaw(fx.prot->Index, R"({"ts":"t","type":"delete","original":"/b"})");
  auto all = fx.prot->Entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Original, "/a");
  EXPECT_EQ(all[1].Original, "/b");

  // A torn last line is ended before the next append, so the new line stays readable.
  appendRaw(fx.prot->Index,
            "\n"
            R"({"ts":"t","ty)");
  Entry e;
  e.Type = "purge";
  e.Original = "/c";
  // append finds that the last byte is not a line feed and puts one in front of its own line. The
  // torn text becomes a line of its own, which fails to parse, and the new entry comes third.
  ASSERT_TRUE(fx.prot->record(e));
  all = fx.prot->Entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].Original, "/c");
  EXPECT_EQ(all[2].TS.size(), 19u);
}

TEST(Record, CallsTheCallbackWithTheStampedLine) {
  Fixture fx(true);
  std::vector<Entry> seen;
  fx.prot->OnRecord = [&](Entry e) { seen.push_back(std::move(e)); };
  Entry e;
  e.Type = "delete";
  fx.prot->record(e);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].DryRun);
  // A dry run still writes history, and the entry given to the callback must equal the one parsed
  // back from the index, time stamp included.
  EXPECT_EQ(fx.prot->Entries(), seen);
  struct stat st {};
  ASSERT_EQ(::stat(fx.prot->Index.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An index that cannot be opened loses the line and skips the callback.
  ::unlink(fx.prot->Index.c_str());
  // A folder in the index's place makes the open for writing fail even for root, which a mode
  // change would not.
  ASSERT_EQ(::mkdir(fx.prot->Index.c_str(), 0700), 0);
  EXPECT_FALSE(fx.prot->record(e));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Restore, PutsBackTheNewestLiveCopy) {
  Fixture fx;
  const std::string file = fx.Write("app/a.js", "original\n");
  ::chmod(file.c_str(), 0751);
  auto f = FileFinding(file);
  ASSERT_TRUE(fx.prot->Quarantine(f));
  EXPECT_FALSE(fs::exists(file));
  const std::string first = Last(*fx.prot).Copy;

  ASSERT_TRUE(fx.prot->Restore(file));
  EXPECT_EQ(testing::ReadFile(file), "original\n");
  // copyTree keeps owner bits only, so the group and other bits of 0751 can come back only from
  // the Mode in the history entry.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, static_cast<fs::perms>(0751));
  EXPECT_TRUE(fs::exists(first));  // the copy stays
  Entry last = Last(*fx.prot);
  EXPECT_EQ(last.Type, "restore");
  EXPECT_EQ(last.Copy, first);
  EXPECT_EQ(last.Original, file);

  // The same content at the place: a second restore finds the same copy again.
  ASSERT_TRUE(fx.prot->Restore(file));
  ASSERT_TRUE(fx.prot->RestorableEntry(file));
  // The restore lines name this copy too, but RestorableEntry passes over that type and goes back
  // to the quarantine line.
  EXPECT_EQ(fx.prot->RestorableEntry(file)->Copy, first);

  // A newer copy that was purged by hand is passed over for the older one.
  auto g = FileFinding(file);
  ASSERT_TRUE(fx.prot->Quarantine(g));
  const std::string second = Last(*fx.prot).Copy;
  EXPECT_NE(second, first);
  // The history line for the second copy stays, so the search from the newest line must check that
  // the copy exists before it settles on one.
  fs::remove_all(DirName(second));
  EXPECT_EQ(fx.prot->RestorableEntry(file)->Copy, first);
}

TEST(Restore, NeverOverwritesADifferentFile) {
  Fixture fx;
  const std::string file = fx.Write("a.js", "infected");
  auto f = FileFinding(file);
  ASSERT_TRUE(fx.prot->Quarantine(f));
  fx.Write("a.js", "the user's new work");
  const size_t lines = fx.prot->Entries().size();
  // The text differs from the copy and the entry is no clean, so leftByUs says no and putInPlace
  // stops before the exchange.
  auto refused = fx.prot->Restore(file);
  ASSERT_FALSE(refused);
  // The entry is there: what blocks the restore is said as it is.
  EXPECT_EQ(refused.error().Text(),
            file + " has changed since it was quarantined; move it away and run restore again");
  EXPECT_EQ(testing::ReadFile(file), "the user's new work");
  EXPECT_EQ(fx.prot->Entries().size(), lines);
  EXPECT_EQ(Snapshot(fx.tree.Path()).size(), 2u);  // ".", "a.js": no temporary file left
  auto none = fx.prot->Restore(fx.Path("never-quarantined"));
  ASSERT_FALSE(none);
  // This error is returned without a wrapped path, unlike the other early failures of Restore.
  EXPECT_TRUE(none.error().Is(ErrNotFound));

  // Forced, whatever is there makes way, a folder too.
  ASSERT_TRUE(fx.prot->Restore(file, true));
  EXPECT_EQ(testing::ReadFile(file), "infected");
  EXPECT_EQ(Last(*fx.prot).Type, "restore");
  fs::remove(file);
  // Now a folder stands where the file was. The exchange swaps the two whatever their kinds, and
  // the folder is then removed with its contents under the temporary name.
  fx.Write("a.js/inside", "x");
  ASSERT_TRUE(fx.prot->Restore(file, true));
  EXPECT_EQ(testing::ReadFile(file), "infected");
  EXPECT_EQ(Snapshot(fx.tree.Path()).size(), 2u);
}

// A quarantined link is kept as a link; it can be restored and purged like any copy, and
// its target is never read.
TEST(Restore, QuarantinedLinkCanLeave) {
  Fixture fx;
  // The target does not exist, so any check that followed the link would take the copy for gone;
  // exists uses lstat for this reason.
  fs::create_symlink("/etc/hostname-of-nowhere", fx.Path("l.js"));
  auto f = FileFinding(fx.Path("l.js"));
  ASSERT_TRUE(fx.prot->Quarantine(f)) << f.Action;
  ASSERT_TRUE(fx.prot->RestorableEntry(fx.Path("l.js")));
  ASSERT_TRUE(fx.prot->Restore(fx.Path("l.js")));
  EXPECT_EQ(fs::read_symlink(fx.Path("l.js")).string(), "/etc/hostname-of-nowhere");
  // The quarantine and restore lines both name this copy. The first removes it and the second
  // finds nothing there, so the count is 1.
  EXPECT_EQ(fx.prot->Purge(fx.Path("l.js")), 1);
  EXPECT_FALSE(fx.prot->RestorableEntry(fx.Path("l.js")));
  // Only a link that is the one item of its slot counts; one deeper in a folder does not.
  const std::string deep = fx.prot->QDir + "/20260101-000000/1/pkg/l";
  fs::create_directories(DirName(deep));
  fs::create_symlink("/etc", deep);
  // Below the quarantine this path has four parts, the date, 1, pkg and l, where a slot's own item
  // has three.
  EXPECT_FALSE(fx.prot->QuarantinedCopy(deep));
  EXPECT_TRUE(fx.prot->QuarantinedCopy(DirName(deep)));
}

TEST(Restore, CleanedFileGetsItsOldContentBack) {
  Fixture fx;
  const std::string text = "module.exports = {};\nglobal.x='SIG-2026';\n";
  const std::string file = fx.Write("next.config.js", text);
  auto f = FileFinding(file);
  f.Meta.Cleanable = true;
  ASSERT_TRUE(fx.prot->Clean(f)) << f.Action;
  EXPECT_EQ(testing::ReadFile(file), "module.exports = {};\n");
  // No force is needed although the file differs from its copy: isCleanedFrom repeats the recorded
  // clean on the copy and gets exactly the text now in place.
  ASSERT_TRUE(fx.prot->Restore(file));
  EXPECT_EQ(testing::ReadFile(file), text);
}

TEST(Restore, FolderKeepsQuarantineModes) {
  Fixture fx;
  fx.Write("pkg/a.js", "a");
  fx.Write("pkg/bin/run", "b");
  ::chmod(fx.Path("pkg/bin/run").c_str(), 0755);
  fs::create_symlink("a.js", fx.Path("pkg/link"));
  auto f = FileFinding(fx.Path("pkg"), "malicious_package");
  ASSERT_TRUE(fx.prot->Quarantine(f));
  ASSERT_TRUE(fx.prot->Restore(fx.Path("pkg")));
  auto snap = Snapshot(fx.Path("pkg"));
  EXPECT_EQ(snap["a.js"], "F384:a");
  // Restore sets a recorded mode only when the item itself is a regular file. Inside a folder the
  // modes of the copy stay, so 0755 comes back as 0700, shown as 448.
  EXPECT_EQ(snap["bin/run"], "F448:b");
  EXPECT_EQ(snap["link"], "L:a.js");
}

TEST(Purge, RemovesLiveCopiesAndRecordsOnce) {
  Fixture fx;
  const std::string file = fx.Write("a.js", "x");
  for (int i = 0; i < 2; ++i) {
    fx.Write("a.js", "x");
    auto f = FileFinding(file);
    ASSERT_TRUE(fx.prot->Quarantine(f));
  }
  EXPECT_EQ(fx.prot->Purge(file), 2);
  Entry last = Last(*fx.prot);
  EXPECT_EQ(last.Type, "purge");
  EXPECT_EQ(last.Copies, 2);
  EXPECT_EQ(last.Title, "user removed from quarantine");
  const size_t lines = fx.prot->Entries().size();
  // Both quarantine lines are still in the index, but their copies are gone; with a count of 0 no
  // purge line is added.
  EXPECT_EQ(fx.prot->Purge(file), 0);
  EXPECT_EQ(fx.prot->Entries().size(), lines);
  EXPECT_FALSE(fx.prot->RestorableEntry(file));
}

TEST(Purge, NeverRemovesOutsideTheQuarantine) {
  Fixture fx;
  const std::string victim = fx.Write("victim.txt", "keep me");
  Entry e;
  e.Type = "quarantine";
  e.Original = "/somewhere";
  e.Copy = victim;
  fx.prot->record(e);
  // As plain text this begins with the quarantine path, so it is refused only because CleanPath
  // resolves the ".." parts before the prefix is compared.
  e.Copy = fx.prot->QDir + "/../../victim.txt";
  fx.prot->record(e);
  EXPECT_EQ(fx.prot->Purge("/somewhere"), 0);
  EXPECT_TRUE(fs::exists(victim));
}

TEST(Journal, HistoryReachesTheJournal) {
  Fixture fx;
  const std::string home = fx.home.DataDir().string();
  Entry e;
  e.Type = "delete";
  e.Original = "/gone";
  fx.prot->record(e);

  journal::Journal j;
  j.Dir = home;
  // The import runs only while the home has no journal, so it must come before anything else
  // writes to j.
  ImportHistory(&j, home);
  auto events = journal::Read(home, {});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Ctx, "imported");
  EXPECT_EQ(events[0].Path, "/gone");
  ImportHistory(&j, home);  // the journal exists now: nothing more
  EXPECT_EQ(journal::Read(home, {}).size(), 1u);

  // Sets OnRecord and replays nothing, so just the next record adds an event. The callback holds a
  // bare pointer, and j has to outlive every later record.
  fx.prot->AttachJournal(&j, "cli");
  fx.prot->record(e);
  events = journal::Read(home, {});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Ctx, "cli");
  EXPECT_EQ(events[1].Action, "delete");
}

// Restore walks the path it recorded without links from "/": a folder on the way that is a
// link now refuses, and nothing is written where it points.
TEST(Restore, ALinkedAncestorIsRefused) {
  Fixture fx;
  const std::string file = fx.Write("srv/site/.vscode/tasks.json", "{\"tasks\": []}");
  fx.Write("rootonly/keep", "root's");
  ::chmod(fx.Path("rootonly").c_str(), 0700);
  auto f = FileFinding(file);
  ASSERT_TRUE(fx.prot->Quarantine(f)) << f.Action;
  EXPECT_EQ(Last(*fx.prot).Real, file);
  // The recorded path now leads through a link into rootonly, as if the project folder had been
  // swapped after the quarantine.
  fs::rename(fx.Path("srv/site"), fx.Path("srv/old-site"));
  fs::create_directory_symlink(fx.Path("rootonly"), fx.Path("srv/site"));
  const auto before = Snapshot(fx.Path("rootonly"));
  auto r = fx.prot->Restore(file);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(fx.Path("srv/site") + ": is a symbolic link"), std::string::npos)
      << r.error().Text();
  EXPECT_EQ(Snapshot(fx.Path("rootonly")), before);
  // The walk to the place fails before a pending mark or a restore line is written.
  EXPECT_EQ(Last(*fx.prot).Type, "quarantine");
}

// A project reached through a linked folder is acted on and restored at its real place.
TEST(Restore, AProjectUnderALinkedFolder) {
  Fixture fx;
  fx.Write("real/proj/a.js", "payload");
  fs::create_directory_symlink(fx.Path("real"), fx.Path("linked"));
  const std::string file = fx.Path("linked/proj/a.js");
  auto f = FileFinding(file);
  ASSERT_TRUE(fx.prot->Quarantine(f)) << f.Action;
  const Entry e = Last(*fx.prot);
  EXPECT_EQ(e.Original, file);
  // Original keeps the path as the finding gave it, which is what Restore looks up; Real is the
  // link-free path it writes to.
  EXPECT_EQ(e.Real, fs::canonical(fx.Path("real")).string() + "/proj/a.js");
  ASSERT_TRUE(fx.prot->Restore(file));
  EXPECT_EQ(testing::ReadFile(fx.Path("real/proj/a.js")), "payload");
}

// Run as root, restore gives a file back to the owner it had, with its mode, and folders it
// has to make again belong to the owner of the folder they are made in.
TEST(Restore, AsRootTheRecordedOwnerGetsItBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Fixture fx;
  const std::string file = fx.Write("home/u/proj/.vscode/tasks.json", "{}");
  testing::ChownToNobody(fx.Path("home/u"));
  ::chmod(file.c_str(), 0640);
  auto f = FileFinding(file);
  ASSERT_TRUE(fx.prot->Quarantine(f)) << f.Action;
  EXPECT_EQ(Last(*fx.prot).UID, std::optional<int64_t>(testing::kNobody));
  // With the folder gone too, Restore has to make .vscode again, so the owner of a new folder is
  // tested along with the file's.
  fs::remove_all(fx.Path("home/u/proj/.vscode"));
  ASSERT_TRUE(fx.prot->Restore(file));
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kNobody);
  EXPECT_EQ(st.st_gid, testing::kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::lstat(fx.Path("home/u/proj/.vscode").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kNobody);

  // A clean by root keeps the owner of the file it rewrites.
  const std::string cfg = fx.Write("home/u/proj/next.config.js", "a();\nglobal.x='SIG-2026';\n");
  testing::ChownToNobody(cfg);
  auto c = FileFinding(cfg);
  c.Meta.Cleanable = true;
  ASSERT_TRUE(fx.prot->Clean(c)) << c.Action;
  ASSERT_EQ(::lstat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kNobody);
}

}  // namespace
}  // namespace qv::protect
