/*
 * Checks the hardening code from pure text work up to changes on disk. The first tests feed
 * strings to the JSONC reader and editor and compare exact text. The later ones run the settings,
 * .npmrc and git hook operations on real files in temporary folders. Those tests tend to make a
 * dry run, a real run and a repeat, then compare contents, modes and leftover files, so a refused
 * or needless run must leave the disk as it was. The settings fixture swaps the global nowUnix for
 * its own clock, which makes backup names predictable.
 */
#include "harden/harden.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/run.h"
#include "testing/child.h"
#include "testing/temp_home.h"

namespace qv::harden {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the written file: six keys in this order, four-space indentation and
// no newline after the closing brace. A new, reordered or changed setting has to be changed here
// too.
const std::string kAllSix =
    "{\n"
    "    \"task.allowAutomaticTasks\": \"off\",\n"
    "    \"security.workspace.trust.enabled\": true,\n"
    "    \"security.workspace.trust.startupPrompt\": \"always\",\n"
    "    \"security.workspace.trust.untrustedFiles\": \"prompt\",\n"
    "    \"security.workspace.trust.emptyWindow\": false,\n"
    "    \"git.openRepositoryInParentFolders\": \"prompt\"\n"
    "}";

// Gives 0 when the file cannot be looked up, so a missing file fails a comparison with a real mode
// instead of passing unnoticed. The mask drops the file type bits.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(JsonPointer, Escapes) {
  // Each character is escaped once in a single pass: "/" becomes "~1" and "~" becomes "~0", and
  // the "~" that an escape brings in is not escaped again.
  EXPECT_EQ(jsonPointer("a/b~c"), "/a~1b~0c");
  EXPECT_EQ(jsonPointer("task.allowAutomaticTasks"), "/task.allowAutomaticTasks");
}

TEST(BakTime, Cases) {
  // The time is what stands between the last dash and ".bak", so the dash in the folder "b-c" does
  // not count. Without a dash the whole name is tried as a number, and "nodash" fails at its first
  // letter. No digits, or a character that is no digit, gives 0.
  struct Case {
    std::string name;
    int64_t want;
  } cases[] = {{"settings.json.quorvalith-1700000000.bak", 1700000000},
               {"/a/b-c/settings.json.quorvalith-9.bak", 9},
               {"settings.json.quorvalith-x1.bak", 0},
               {"settings.json.quorvalith-.bak", 0},
               {"nodash.bak", 0}};
  for (const auto& c : cases) EXPECT_EQ(bakTime(c.name), c.want) << c.name;
}

TEST(StandardJSON, CommentsAndTrailingCommasBecomeBlanks) {
  // Holds a comment mark inside a string, a block comment over two lines and two trailing commas,
  // one before "]" and one before "}". The comma after "//x" has to stay, because behind the
  // comment another member follows.
  std::string in = "{ // c\n \"a\": \"//x\", /* b\n */ \"b\": [1, 2,], }";
  auto out = standardJSON(in);
  ASSERT_TRUE(out);
  // Equal length is a rule, not a nicety: editJSONC finds members in the blanked text and uses the
  // same offsets to cut the original.
  EXPECT_EQ(out->size(), in.size());
  EXPECT_EQ(*out, "{     \n \"a\": \"//x\",     \n    \"b\": [1, 2 ]  }");
  // Only a comma that follows a value and stands before a closing bracket is blanked. In "[1,,]"
  // the first comma is followed by another comma and the second comes after one, so both stay and
  // the parser refuses the text.
  for (std::string bad : {"{,}", "[,]", "{\"a\": 1,,}", "[1,,]"}) {
    auto plain = standardJSON(bad);
    EXPECT_TRUE(!plain || !ParseJson(*plain)) << bad;
  }
  // An open comment or string has no end to skip to, so the reader fails rather than treating the
  // rest of the text as blank.
  EXPECT_FALSE(standardJSON("{ /* open"));
  EXPECT_FALSE(standardJSON("{ \"a\": \"open"));
}

TEST(EditJSONC, KeepsEverythingElse) {
  // One key that some inputs already hold and one that is often new, so a single call can both
  // replace a value and append a member. New members follow the order of this list.
  const std::vector<std::pair<std::string, Json>> set{{"a", "off"}, {"n", true}};
  // The comma is the delicate part. In "1 // note" the last value ends before the comment, so the
  // comma goes right after the 1 and the new members go below the comment. With nothing after the
  // last value the comma leads the new block, and an existing trailing comma is used as it is. In
  // the one-line case no member starts on a new line, so the indentation falls back to four
  // spaces.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"empty object", "{}", "{\n    \"a\": \"off\",\n    \"n\": true\n}"},
      {"blank inside", "{ }", "{\n    \"a\": \"off\",\n    \"n\": true\n}"},
      {"replace in place, append with the members' indentation",
       "// top\n{\n  // about a\n  \"a\": \"on\", // was on\n  \"z\": [1, 2]\n}\n",
       "// top\n{\n  // about a\n  \"a\": \"off\", // was on\n  \"z\": [1, 2],\n  \"n\": "
       "true\n}\n"},
      {"byte-order mark", "\xEF\xBB\xBF{\n  \"x\": 1\n}",
       "\xEF\xBB\xBF{\n  \"x\": 1,\n  \"a\": \"off\",\n  \"n\": true\n}"},
      {"tabs", "{\n\t\"x\": 1\n}", "{\n\t\"x\": 1,\n\t\"a\": \"off\",\n\t\"n\": true\n}"},
      {"trailing comma kept", "{\n  \"x\": 1,\n}",
       "{\n  \"x\": 1,\n  \"a\": \"off\",\n  \"n\": true\n}"},
      {"line comment after the last member", "{\n  \"x\": 1 // note\n}",
       "{\n  \"x\": 1, // note\n  \"a\": \"off\",\n  \"n\": true\n}"},
      {"one line", "{\"x\": {\"y\": \"}\"}}",
       "{\"x\": {\"y\": \"}\"},\n    \"a\": \"off\",\n    \"n\": true\n}"},
      {"nested key of the same name stays",
       "{\n  \"o\": {\"a\": 1},\n  \"a\": 2,\n  \"n\": false\n}",
       "{\n  \"o\": {\"a\": 1},\n  \"a\": \"off\",\n  \"n\": true\n}"},
  };
  for (const auto& c : cases) {
    auto got = editJSONC(c.in, set);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
    // The wanted text is written by hand, so it is also read back to show that it is still a valid
    // object once comments are blanked.
    auto plain = standardJSON(*got);
    ASSERT_TRUE(plain) << c.name;
    EXPECT_TRUE(ParseJson(*plain)) << c.name << ": " << *got;
  }
  // The first input is valid JSON but no object, the second does not parse. Both have to stop
  // before members are located, since that step walks the text as a well-formed object.
  EXPECT_FALSE(editJSONC("[1]", set));
  EXPECT_FALSE(editJSONC("{\"a\": }", set));
}

// New members are indented with white space only, never with the tail of a comment that
// ends on the line the first member starts on.
TEST(EditJSONC, IndentationComesOnlyFromWhiteSpace) {
  const auto& set = EditorSettings();
  for (const std::string in :
       {"{/*\nx*/\"a\":1}", "{\n  /* c\n  d */ \"a\": 1\n}", "{\n\t// c\n\t/*\n*/\"a\": 1}"}) {
    auto got = editJSONC(in, set);
    ASSERT_TRUE(got) << in << ": " << got.error().Text();
    auto plain = standardJSON(*got);
    ASSERT_TRUE(plain) << *got;
    auto j = ParseJson(*plain);
    ASSERT_TRUE(j && j->is_object()) << *got;
    EXPECT_EQ((*j)["a"], 1) << *got;
    for (const auto& [key, value] : set) EXPECT_EQ((*j)[key], value) << *got;
    // The one original member plus ours: nothing was dropped, and no piece of a comment became a
    // key.
    EXPECT_EQ(j->size(), set.size() + 1) << *got;
    // Each added member starts its line after blanks or tabs only.
    for (const auto& [key, value] : set) {
      const size_t at = got->find("\"" + key + "\"");
      ASSERT_NE(at, std::string::npos) << key;
      // When no newline comes before the key, rfind gives npos and adding 1 wraps to 0, which is
      // the start of the text.
      const size_t line = got->rfind('\n', at) + 1;
      EXPECT_EQ(got->find_first_not_of(" \t", line), at) << *got;
    }
  }
}

// An edit is written only when the result reads back as the settings before it with ours
// set: any other difference is refused.
TEST(EditJSONC, ResultMustReadAsBeforePlusOurs) {
  const std::vector<std::pair<std::string, Json>> set{{"a", "off"}};
  struct Case {
    // The text before is read, ours are set in it, and the result is compared with the text after.
    // For "a member changed" that is x 1 and a "off" against x 2 and a "off", so it is refused.
    // Member order plays no part.
    std::string name, before, after;
    bool ok;
  } cases[] = {
      {"added", "{\"x\": 1}", "{\"x\": 1, \"a\": \"off\"}", true},
      {"replaced", "{\"a\": \"on\", \"x\": 1}", "{\"a\": \"off\", \"x\": 1}", true},
      {"a member lost", "{\"x\": 1, \"y\": 2}", "{\"x\": 1, \"a\": \"off\"}", false},
      {"a member changed", "{\"x\": 1}", "{\"x\": 2, \"a\": \"off\"}", false},
      {"a member added", "{\"x\": 1}", "{\"x\": 1, \"z\": 0, \"a\": \"off\"}", false},
      {"ours missing", "{\"x\": 1}", "{\"x\": 1}", false},
      {"does not read", "{\"x\": 1}", "{\"x\": 1,\nx*/\"a\": \"off\"}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(checkEdit(c.before, c.after, set)), c.ok) << c.name;
  }
}

TEST(PlainText, AsGoPrintsIt) {
  // Strings come out without quotes, so the string "true" and the boolean true give the same text.
  // Null is the one value with a spelling of its own; the others are printed as JSON.
  EXPECT_EQ(plainText(Json("off")), "off");
  EXPECT_EQ(plainText(Json(true)), "true");
  EXPECT_EQ(plainText(Json(3)), "3");
  EXPECT_EQ(plainText(Json(nullptr)), "<nil>");
}

// The order of the fields matters: path is built from dir, and saved copies nowUnix before the
// constructor body replaces it. The folder for path does not exist until a test or Editor creates
// it.
struct Settings : ::testing::Test {
  testing::TempHome home;
  testing::TempDir dir;
  std::string path = (dir.Path() / "Code" / "User" / "settings.json").string();
  int64_t clock = 1700000000;
  std::function<int64_t()> saved = nowUnix;
  Settings() {
    // Reads the field at each call, so a test can move the time between two runs by assigning
    // clock.
    nowUnix = [this] { return clock; };
  }
  // The replacement holds a pointer to this fixture, so it must be gone before the fixture is, or
  // a later test would call into a destroyed object.
  ~Settings() override { nowUnix = saved; }
  // Sorted as text because a folder is listed in no fixed order. The settings folder has to exist
  // by now, as the iterator throws when it does not.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
      std::string n = e.path().filename().string();
      if (n.ends_with(".bak")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Settings, MissingOrBlankFileGetsAllSix) {
  for (std::string content : {std::string("<missing>"), std::string(""), std::string(" \n\t")}) {
    // Each round starts without the folder; otherwise the second would find the settings written
    // by the first.
    fs::remove_all(dir.Path() / "Code");
    if (content != "<missing>") dir.Write("Code/User/settings.json", content);
    auto r = Editor(path, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->changed);
    ASSERT_EQ(r->lines.size(), 6u);
    EXPECT_EQ(r->lines[0], "task.allowAutomaticTasks: <unset> -> off");
    EXPECT_EQ(r->lines[4], "security.workspace.trust.emptyWindow: <unset> -> false");
    EXPECT_EQ(testing::ReadFile(path), kAllSix);
    // A file that is blank, or not there, holds nothing worth keeping, so no backup is made.
    EXPECT_TRUE(backups().empty());
  }
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(EditorStatus(path), "off");
}

TEST_F(Settings, AlreadyHardenedIsNotRewritten) {
  // Differs from the text we would write ourselves: a comment, a trailing comma, and the string
  // "true" where we set a boolean. None of these may count as a change.
  std::string text =
      "{\n  // mine\n  \"task.allowAutomaticTasks\": \"off\",\n"
      "  \"security.workspace.trust.enabled\": \"true\",\n"
      "  \"security.workspace.trust.startupPrompt\": \"always\",\n"
      "  \"security.workspace.trust.untrustedFiles\": \"prompt\",\n"
      "  \"security.workspace.trust.emptyWindow\": false,\n"
      "  \"git.openRepositoryInParentFolders\": \"prompt\",\n}\n";
  dir.Write("Code/User/settings.json", text);
  ::chmod(path.c_str(), 0600);
  auto r = Editor(path, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  EXPECT_TRUE(r->lines.empty());
  EXPECT_EQ(testing::ReadFile(path), text);
  EXPECT_TRUE(backups().empty());
}

TEST_F(Settings, CommentsKeptAndBackupsPruned) {
  std::string text =
      "{\n    // font\n    \"editor.fontSize\": 14,\n    \"task.allowAutomaticTasks\": \"on\" /* "
      "why */\n}\n";
  dir.Write("Code/User/settings.json", text);
  ::chmod(path.c_str(), 0640);
  // The dry run reports the change it would make, but the file must still hold the old text.
  auto dry = Editor(path, true);
  ASSERT_TRUE(dry);
  EXPECT_TRUE(dry->changed);
  EXPECT_EQ(dry->lines[0], "task.allowAutomaticTasks: on -> off");
  EXPECT_EQ(testing::ReadFile(path), text);

  // Four changing runs, at times whose text order differs from their number order.
  for (int64_t t : {9, 80, 100, 1000}) {
    clock = t;
    auto r = Editor(path, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->changed);
    std::string now = testing::ReadFile(path);
    EXPECT_NE(now.find("// font"), std::string::npos);
    // The value and the comma are both placed before the comment, which stays where it was. The
    // comma is needed because this was the last member and new ones follow it.
    EXPECT_NE(now.find("\"task.allowAutomaticTasks\": \"off\", /* why */"), std::string::npos);
    EXPECT_NE(now.find("\n    \"git.openRepositoryInParentFolders\": \"prompt\"\n}"),
              std::string::npos);
    // Undo one setting so the next run changes something.
    std::string undone = now;
    // Replaces five characters, the word with its quotes. The first "off" in the file is the value
    // of task.allowAutomaticTasks, as no other setting here has that value.
    undone.replace(undone.find("\"off\""), 5, "\"on\"");
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // next run. Truncating in place also keeps the file's mode for the check below.
    std::ofstream(path, std::ios::trunc) << undone;
  }
  // The two newest by number remain. Ordered as text the names run 100, 1000, 80, 9, and pruning
  // by that order would have kept the two oldest backups instead.
  EXPECT_EQ(backups(), (std::vector<std::string>{"settings.json.quorvalith-100.bak",
                                                 "settings.json.quorvalith-1000.bak"}));
  // The backup is private to its owner even though the settings file is readable by the group,
  // while the settings file keeps its own mode.
  EXPECT_EQ(modeOf(path + ".quorvalith-1000.bak"), 0600u);
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST_F(Settings, UnparsableFileIsLeftAlone) {
  for (std::string text :
       {std::string("{ \"a\": 1 /* open"), std::string("{\"a\": }"), std::string("[1, 2]")}) {
    dir.Write("Code/User/settings.json", text);
    auto r = Editor(path, false);
    ASSERT_FALSE(r) << text;
    // An array parses but is no object, so it gets its own message. For the other two the parser's
    // reason stands in the brackets, and only the fixed text round it is compared.
    if (text[0] == '[') {
      EXPECT_EQ(r.error().Text(), path + " is not a JSON object");
    } else {
      EXPECT_TRUE(r.error().Text().starts_with("could not parse " + path + " ("))
          << r.error().Text();
      EXPECT_TRUE(r.error().Text().ends_with("); set task.allowAutomaticTasks=off by hand"));
    }
    EXPECT_EQ(testing::ReadFile(path), text);
    EXPECT_TRUE(backups().empty());
  }
}

TEST_F(Settings, Status) {
  struct Case {
    std::string content, want;
  } cases[] = {{"", "<unset>"},
               {"{\"task.allowAutomaticTasks\": \"on\"}", "on"},
               {"// c\n{\"task.allowAutomaticTasks\": \"off\",}", "off"},
               {"{ broken", "<parse error>"},
               {"[]", "<parse error>"},
               {"{\"other\": 1}", "<unset>"}};
  // Has to come before the loop, which creates the file. A file that is blank or lacks the key
  // gives "<unset>", while valid JSON that is not an object counts as a parse error.
  EXPECT_EQ(EditorStatus(path), "<no settings.json>");
  for (const auto& c : cases) {
    dir.Write("Code/User/settings.json", c.content);
    EXPECT_EQ(EditorStatus(path), c.want) << c.content;
  }
}

TEST(NPMRC, SetAndUndo) {
  const std::string msg =
      "ignore-scripts=true written (run `npm install --ignore-scripts=false` for packages that "
      "need it)";
  // Spaces round "=" still count as set, but "TRUE" does not and is replaced. A replaced line is
  // removed and the new one goes to the end, so "a=1, old line, b=2" becomes "a=1, b=2, new line".
  struct Case {
    std::string name, before;
    bool changed;
    std::string after;
  } cases[] = {
      {"missing", "<missing>", true, "ignore-scripts=true\n"},
      {"already, with spaces", "a=1\n  ignore-scripts = true  \n", false,
       "a=1\n  ignore-scripts = true  \n"},
      {"false replaced at the end", "ignore-scripts=false\nregistry=x\n\n\n", true,
       "registry=x\nignore-scripts=true\n"},
      {"capitals replaced", "a=1\nignore-scripts=TRUE\nb=2", true,
       "a=1\nb=2\nignore-scripts=true\n"},
      {"blank file", "\n\n", true, "\n\nignore-scripts=true\n"},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    fs::path rc = home.Path() / ".npmrc";
    if (c.before != "<missing>") home.Write(".npmrc", c.before);
    // The dry run must give the same answer as the real one below, without creating the file when
    // it was missing.
    auto dry = NPM(home.Path().string(), true);
    EXPECT_EQ(dry.done, c.changed) << c.name;
    EXPECT_EQ(fs::exists(rc), c.before != "<missing>") << c.name;
    auto r = NPM(home.Path().string(), false);
    EXPECT_EQ(r.done, c.changed) << c.name;
    EXPECT_EQ(r.message, c.changed ? msg : "already set") << c.name;
    EXPECT_EQ(testing::ReadFile(rc), c.after) << c.name;
    if (c.before == "<missing>") {
      // Such a file may later hold registry tokens, so a new one is readable by its owner only.
      EXPECT_EQ(modeOf(rc), 0600u);
    }
  }
  testing::TempDir home;
  home.Write(".npmrc", "a=1\n");
  // Nothing to undo is no change, both for a file without our line and for a folder that does not
  // exist.
  EXPECT_EQ(UndoNPM(home.Path().string()), false);
  EXPECT_EQ(UndoNPM((home.Path() / "none").string()), false);
  ASSERT_TRUE(NPM(home.Path().string(), false).done);
  EXPECT_EQ(UndoNPM(home.Path().string()), true);
  EXPECT_EQ(testing::ReadFile(home.Path() / ".npmrc"), "a=1\n");
}

// An .npmrc that cannot be read is never written over: its registry and token lines would
// be lost.
TEST(NPMRC, UnreadableOrTooLargeIsLeftAlone) {
  testing::TempDir home;
  const std::string big = "registry=https://r.example/\n//r.example/:_authToken=abc\n" +
                          std::string(16 * 1024 * 1024, '#') + "\n";
  home.Write(".npmrc", big);
  auto r = NPM(home.Path().string(), false);
  EXPECT_FALSE(r.done);
  EXPECT_NE(r.message.find(".npmrc"), std::string::npos) << r.message;
  EXPECT_EQ(testing::ReadFile(home.Path() / ".npmrc"), big);
  // Here the line to undo is really present, so the answer cannot simply mean that there was
  // nothing to remove.
  home.Write(".npmrc", big + "ignore-scripts=true\n");
  auto undo = UndoNPM(home.Path().string());
  EXPECT_FALSE(undo);
  EXPECT_EQ(testing::ReadFile(home.Path() / ".npmrc"), big + "ignore-scripts=true\n");

  // Modes count only for other users: the unreadable case runs as nobody.
  testing::TempDir other;
  const std::string rc = other.Write(".npmrc", "//r.example/:_authToken=abc\n").string();
  ::chmod(rc.c_str(), 0600);
  // The folder goes to nobody and the chown after it gives the file back to user 0. The child can
  // then create and rename files in the folder but not read this one, so replacing it would work
  // and would lose the token line.
  testing::ChownToNobody(other.Path());
  ::chown(rc.c_str(), 0, 0);
  const std::string dir = other.Path().string();
  // The checks inside report through the returned number: 1 when NPM did not refuse with the
  // expected reason, 2 when the undo went through.
  auto code = testing::AsNobody([&dir] {
    auto o = NPM(dir, false);
    if (o.done || o.message.find("Permission denied") == std::string::npos) return 1;
    auto u = UndoNPM(dir);
    return u ? 2 : 0;
  });
  if (!code) GTEST_SKIP() << "cannot change users here";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(testing::ReadFile(rc), "//r.example/:_authToken=abc\n");
}

TEST(HooksPathOf, Cases) {
  // Section and key match in either case, quotes are removed, notes after ";" or "#" are dropped,
  // and the last value wins, so "a" then "b" gives "b". A section with a subsection, such as
  // [remote "core"], is not core.
  struct Case {
    std::string config;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"[core]\n\tbare = false\n", std::nullopt},
      {"[core]\n\thooksPath = .husky/_\n", ".husky/_"},
      {"[CORE]\n\tHooksPath=\"/srv/my hooks\" ; note\n", "/srv/my hooks"},
      {"[core]\nhooksPath = a\n[core]\nhookspath = b # c\n", "b"},
      {"[user]\n\thooksPath = x\n", std::nullopt},
      {"[remote \"core\"]\n\thooksPath = x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hooksPathOf(c.config), c.want) << c.config;
}

struct Hook : ::testing::Test {
  testing::TempHome home;
  testing::TempDir repo;
  // Built from repo, so it has to be declared after it. It starts empty, which lets tests count
  // the files an install leaves behind.
  fs::path hooks = repo.Path() / ".git" / "hooks";
  Hook() { fs::create_directories(hooks); }
  std::string r() const { return repo.Path().string(); }
};

TEST_F(Hook, TextsHaveTheirSizes) {
  // Pins the exact length, so even a small edit to either script has to be made on purpose.
  EXPECT_EQ(hookText().size(), 181u);
  EXPECT_EQ(chainHookText().size(), 228u);
  // exec replaces the shell with the hook kept aside, so that hook's exit code becomes the result
  // git sees, and "$@" hands on the arguments unchanged.
  EXPECT_TRUE(chainHookText().ends_with(
      "fi\nexec \"$(dirname \"$0\")/pre-commit.pre-quorvalith\" \"$@\"\n"));
}

TEST_F(Hook, NotARepository) {
  testing::TempDir plain;
  // A .git that is a file pointing elsewhere has no hooks folder below it, and it is reported as
  // no repository.
  plain.Write(".git", "gitdir: ../elsewhere\n");
  auto o = PreCommit(plain.Path().string(), false);
  EXPECT_FALSE(o.done);
  EXPECT_EQ(o.message, plain.Path().string() + " is not a git repository");
}

TEST_F(Hook, FreshInstallAndAgain) {
  auto dry = PreCommit(r(), true);
  EXPECT_TRUE(dry.done);
  EXPECT_FALSE(fs::exists(hooks / "pre-commit"));
  auto o = PreCommit(r(), false);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.message, "installed " + (hooks / "pre-commit").string());
  EXPECT_EQ(testing::ReadFile(hooks / "pre-commit"), hookText());
  EXPECT_EQ(modeOf(hooks / "pre-commit"), 0755u);
  auto again = PreCommit(r(), false);
  EXPECT_FALSE(again.done);
  EXPECT_EQ(again.message, "already installed");
  // Only the hook itself is there: no temporary file and no copy set aside.
  EXPECT_EQ(std::distance(fs::directory_iterator(hooks), fs::directory_iterator()), 1);
}

TEST_F(Hook, ForeignHookIsChainedAndRuns) {
  // A hook that only mentions the program is still someone else's.
  std::string foreign =
      "#!/bin/sh\n# runs before quorvalith\necho \"foreign $#:$1\" > \"$(dirname "
      "\"$0\")/ran\"\nexit 3\n";
  repo.Write(".git/hooks/pre-commit", foreign);
  fs::permissions(hooks / "pre-commit", fs::perms(0755));
  auto o = PreCommit(r(), false);
  ASSERT_TRUE(o.done) << o.message;
  EXPECT_EQ(testing::ReadFile(hooks / "pre-commit"), chainHookText());
  EXPECT_EQ(testing::ReadFile(hooks / "pre-commit.pre-quorvalith"), foreign);

  // The chained hook runs with the arguments and its exit code is the hook's (no
  // quorvalith on this PATH).
  auto run = platform::RunCommand(platform::Command{.limit = std::chrono::seconds(20),
                                                    .env = {"PATH=/usr/bin:/bin"},
                                                    .program = (hooks / "pre-commit").string(),
                                                    .args = {"one arg"}});
  EXPECT_EQ(run.code, 3) << run.err;
  // The count of 1 shows that the argument with a space arrived whole; without the quotes round $@
  // it would have been split in two.
  EXPECT_EQ(testing::ReadFile(hooks / "ran"), "foreign 1:one arg\n");

  // An older hook kept aside by an earlier install is not lost when another foreign hook
  // comes.
  repo.Write(".git/hooks/pre-commit", "#!/bin/sh\nexit 0\n");
  auto again = PreCommit(r(), false);
  ASSERT_TRUE(again.done);
  EXPECT_EQ(testing::ReadFile(hooks / "pre-commit.pre-quorvalith"), "#!/bin/sh\nexit 0\n");
  bool keptOld = false;
  for (const auto& e : fs::directory_iterator(hooks)) {
    // The dot at the end of the prefix leaves out the hook now kept aside, so only an older one
    // under a longer name can match.
    if (e.path().filename().string().starts_with("pre-commit.pre-quorvalith.") &&
        testing::ReadFile(e.path()) == foreign) {
      keptOld = true;
    }
  }
  EXPECT_TRUE(keptOld);
}

// With core.hooksPath set, git never runs a hook from .git/hooks and the folder it names may
// be the user's own (for every repository) or tracked files: nothing is written.
TEST_F(Hook, CoreHooksPathIsReportedAndNothingWritten) {
  const std::string global = (home.Root() / "gitconfig").string();
  fs::create_directories(home.Root() / "global-hooks");
  std::ofstream(global) << "[core]\n\thooksPath = " << (home.Root() / "global-hooks").string()
                        << "\n";
  home.SetEnv("GIT_CONFIG_GLOBAL", global);
  auto o = PreCommit(r(), false);
  EXPECT_FALSE(o.done);
  EXPECT_NE(o.message.find("core.hooksPath"), std::string::npos) << o.message;
  EXPECT_NE(o.message.find((home.Root() / "global-hooks").string()), std::string::npos);
  EXPECT_TRUE(fs::is_empty(home.Root() / "global-hooks"));
  EXPECT_FALSE(fs::exists(hooks / "pre-commit"));

  // Clears the global setting, so that the repository's own config alone decides the second half.
  home.SetEnv("GIT_CONFIG_GLOBAL", "/dev/null");
  repo.Write(".git/config", "[core]\n\thooksPath = .husky/_\n");
  fs::create_directories(repo.Path() / ".husky/_");
  auto local = PreCommit(r(), false);
  EXPECT_FALSE(local.done);
  // The message names the folder as the config spells it, so the user can find the setting.
  EXPECT_NE(local.message.find(".husky/_"), std::string::npos) << local.message;
  EXPECT_TRUE(fs::is_empty(repo.Path() / ".husky/_"));
  EXPECT_FALSE(fs::exists(hooks / "pre-commit"));
}

// A hook that is there but cannot be read is neither replaced nor moved.
TEST_F(Hook, UnreadableHookIsLeftAlone) {
  // A valid script that is merely too long to be read whole, so the refusal is not about its
  // contents.
  const std::string big = "#!/bin/sh\n" + std::string(16 * 1024 * 1024, '#') + "\nexit 0\n";
  repo.Write(".git/hooks/pre-commit", big);
  auto o = PreCommit(r(), false);
  EXPECT_FALSE(o.done);
  EXPECT_NE(o.message.find("pre-commit"), std::string::npos) << o.message;
  EXPECT_EQ(testing::ReadFile(hooks / "pre-commit"), big);
  EXPECT_EQ(std::distance(fs::directory_iterator(hooks), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qv::harden
