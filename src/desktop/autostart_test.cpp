/*
 * Checks start at login from both ends: the command text is decoded by a small parser of its own
 * and must give back the original arguments, and the entry file is turned on, hidden and removed
 * on disk. The parser undoes the layers in the reverse order of DesktopExec, so a change to the
 * escaping there has to be matched here. The last test builds an AppImage layout to tell a
 * temporary place from a permanent one.
 */
#include "desktop/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/errors.h"
#include "testing/temp_home.h"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;

// Reads an Exec value back as a desktop environment does: string escapes first, then the
// quoting rules of the Exec key, then "%%" as "%". Returns the argument vector.
std::vector<std::string> parseExec(const std::string& value) {
  // First layer: the escapes of a string value. Two backslashes become one, and \s, \n, \t and \r
  // become the characters they stand for.
  std::string s;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      s += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      s += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  // have marks that an argument has begun, so that an empty quoted one is still kept.
  bool quoted = false, have = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Inside quotes a backslash escapes only these four characters; before another one it stays
      // as it is.
      if (c == '\\' && i + 1 < s.size() &&
          std::string("\"`$\\").find(s[i + 1]) != std::string::npos) {
        cur += s[++i];
      } else if (c == '"') {
        // A closing quote does not end the argument; a space outside quotes or the end of the text
        // does.
        quoted = false;
      } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
        cur += '%';
        ++i;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = have = true;
    } else if (c == ' ') {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else if (c == '%' && i + 1 < s.size() && s[i + 1] == '%') {
      cur += '%';
      have = true;
      ++i;
    } else {
      cur += c;
      have = true;
    }
  }
  // The last argument has no space after it, so it is added here.
  if (have) args.push_back(cur);
  return args;
}

TEST(DesktopExec, EveryPathComesBackWhole) {
  // For back\slash the quoting gives two backslashes and the string layer four, which is what the
  // raw literal shows. The row with %f and %u would be read as field codes if the percent signs
  // were not doubled.
  const struct {
    std::string path;
    std::string exec;
  } cases[] = {
      {"/opt/QuorValith/qv", R"("/opt/QuorValith/qv" "--hidden")"},
      {"/home/a b/My Apps/QuorValith.AppImage",
       R"("/home/a b/My Apps/QuorValith.AppImage" "--hidden")"},
      {R"(/home/u/"quoted"/q)", R"("/home/u/\\"quoted\\"/q" "--hidden")"},
      {"/home/u/$HOME/`id`/q", R"("/home/u/\\$HOME/\\`id\\`/q" "--hidden")"},
      {R"(/home/u/back\slash/q)", R"("/home/u/back\\\\slash/q" "--hidden")"},
      {"/home/u/100%/%f %u/q", R"("/home/u/100%%/%%f %%u/q" "--hidden")"},
      {"/home/u/semi;colon|pipe&amp>'q'", R"("/home/u/semi;colon|pipe&amp>'q'" "--hidden")"},
  };
  for (const auto& c : cases) {
    auto exec = DesktopExec(c.path, {"--hidden"});
    ASSERT_TRUE(exec) << c.path;
    EXPECT_EQ(*exec, c.exec);
    EXPECT_EQ(parseExec(*exec), (std::vector<std::string>{c.path, "--hidden"})) << c.path;
  }
  // Newline, tab and 0x7f are control characters, and AutostartEntry must pass the refusal on
  // instead of building an entry.
  for (const std::string bad : {"/home/u/new\nline", "/home/u/tab\t", "/x/\x7f"}) {
    EXPECT_FALSE(DesktopExec(bad, {"--hidden"})) << bad;
    EXPECT_FALSE(AutostartEntry(bad));
  }
}

TEST(Autostart, OnOffAndHidden) {
  // Has to exist before AutostartPath is called, because the default lookup reads the process
  // environment, and the expected path lies under this folder.
  testing::TempHome th;
  auto path = AutostartPath("com.quorvalith.desktop.dev");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path,
            (th.Root() / "xdg/config/autostart/com.quorvalith.desktop.dev.desktop").string());
  EXPECT_FALSE(AutostartEnabled(*path).value());
  EXPECT_TRUE(DisableAutostart(*path));  // nothing there is fine

  testing::TempDir apps;
  // The space and the percent sign carry the escaping through to the written file; the program
  // itself is empty and is not started.
  const std::string exe = apps.Write("My Apps/100% QuorValith", "").string();
  ASSERT_TRUE(EnableAutostart(*path, exe));
  EXPECT_EQ(testing::ReadFile(*path),
            "[Desktop Entry]\nType=Application\nName=QuorValith\nExec=\"" + apps.Path().string() +
                "/My Apps/100%% QuorValith\" \"--hidden\"\nTerminal=false\n");
  EXPECT_TRUE(AutostartEnabled(*path).value());

  // Turned off by the desktop's own settings.
  std::ofstream(*path, std::ios::app) << "Hidden=true\n";
  // The appended line falls into [Desktop Entry], the only group of the file, so it counts
  // although the file still exists.
  EXPECT_FALSE(AutostartEnabled(*path).value());
  EXPECT_FALSE(EntryHidden("[Other]\nHidden=true\n[Desktop Entry]\nHidden=false\n"));
  EXPECT_TRUE(EntryHidden("[Desktop Entry]\n Hidden = true \n"));

  ASSERT_TRUE(DisableAutostart(*path));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(AutostartEnabled(*path).value());
}

TEST(Autostart, RefusedFromATemporaryPlace) {
  testing::TempHome th;
  // The test needs a folder that is not itself temporary, so that only the "tmp" folder named by
  // TMPDIR below counts as such.
  testing::OutsideTempDir d;
  if (d.Path().empty()) GTEST_SKIP() << "no writable folder outside the temporary folders";
  const std::string mount = (d.Path() / "mnt").string();
  const std::string exe = d.Write("mnt/usr/bin/app", "").string();
  std::map<std::string, std::string> vars{{"APPIMAGE", d.Write("tmp/QuorValith.AppImage", "")},
                                          {"APPDIR", mount},
                                          {"TMPDIR", (d.Path() / "tmp").string()}};
  // Holds vars by reference, so the later change of APPIMAGE is seen through the same lookup.
  EnvLookup env = [&vars](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  const std::string path = AutostartPath("id").value();
  auto r = EnableAutostart(path, exe, env);
  ASSERT_FALSE(r);
  ASSERT_NE(As<ErrTemporaryLocation>(r.error()), nullptr);
  EXPECT_EQ(FriendlyError(r.error()),
            "Keep the QuorValith file somewhere permanent, like your home folder, then open it "
            "from there.");
  EXPECT_FALSE(fs::exists(path));

  // Kept at home, the entry starts the AppImage file, not the program inside it.
  vars["APPIMAGE"] = d.Write("home/QuorValith.AppImage", "").string();
  // The executable and the mount are the same as before; only the place of the image file has
  // changed, and that alone decides.
  ASSERT_TRUE(EnableAutostart(path, exe, env));
  EXPECT_NE(testing::ReadFile(path).find("Exec=\"" + vars["APPIMAGE"] + "\" \"--hidden\""),
            std::string::npos);
}

}  // namespace
}  // namespace qv::desktop
