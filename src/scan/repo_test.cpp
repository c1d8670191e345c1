/*
 * Tests the folder walk, project discovery, choice of files, weighing of findings, verdicts and
 * whole scans of the scanner, mostly on small trees built in a temporary folder. The walk and
 * discovery tests compare exact visit orders, which hold because listings are sorted by name.
 * Later tests feed hand-made findings to the filter and verdict functions, then run ScanFile,
 * ScanRepo and ScanAll on planted files and read the categories, counters and printed text. One
 * indicator set is shared by them, so its file names and its planted signature are what the
 * expected results rest on.
 */
#include "scan/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "scan/filecheck.h"
#include "scan/repo_frame.h"
#include "testing/child.h"
#include "testing/temp_home.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using findings::Severity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Parsed once, on first use, and then handed out as the same shared pointer. Tests plant the
// literal global['_V'] to provoke a finding and use the file names listed here to steer a file
// into a given check, so changing an entry changes expectations further down.
iocs::IOCsPtr testSet() {
  static const iocs::IOCsPtr set = [] {
    auto r = iocs::Parse(R"({
      "_note": "quorvalith:allow-signatures - test indicators",
      "version": "2026.12.01.1",
      "literal_signatures": ["global['_V']"],
      "marker_regexes": ["_\\$_1e42\\s*\\("],
      "config_files": ["next.config.js", "vite.config.ts"],
      "entry_files": ["server.js", "src/index.js"],
      "propagation_scripts": ["temp_auto_push.bat"],
      "worm_files": ["bundle.js", "shai-hulud-workflow.yml"],
      "fake_font_names": ["fa-brands-regular.woff2"]
    })",
                         "test");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return *r;
  }();
  return set;
}

void mkdirs(const fs::path& p) { fs::create_directories(p); }

// Folder paths relative to root, in visit order.
std::vector<std::string> visited(const Repo& r, const Visitor& also = nullptr) {
  std::vector<std::string> out;
  r.walkDirs([&](const std::string& dir, const std::vector<Entry>& entries) {
    // Cuts the root and the slash after it: with root /t/x the folder /t/x/a/b becomes a/b. The
    // root itself has no such remainder and is written as a dot. This relies on Root having no
    // trailing slash.
    std::string rel = dir == r.Root ? "." : dir.substr(r.Root.size() + 1);
    out.push_back(rel);
    // With no second visitor the walk descends wherever its own rules allow, so the list shows
    // those rules alone.
    return also ? also(dir, entries) : true;
  });
  return out;
}

// No printer is attached, so scans made through this helper run silently and their results are
// judged by return values and counters.
Repo walkerAt(const fs::path& root) {
  Repo r = NewRepo(root.string(), nullptr, testSet());
  return r;
}

// Folder names are compared with case: Node_modules is an ordinary folder and is entered, while
// node_modules is not. Capitals sort before small letters, which puts it ahead of a.
TEST(WalkDirs, SkipsToolFoldersAndDescendsDependenciesOnlyWhenDeep) {
  testing::TempDir t;
  for (const char* d : {"a/b", "node_modules/x", "vendor/y", "dist/z", "Node_modules/w",
                        ".git/refs", "pkg/.venv/lib"}) {
    mkdirs(t.Path() / d);
  }
  Repo r = walkerAt(t.Path());
  EXPECT_THAT(visited(r), ElementsAre(".", "Node_modules", "Node_modules/w", "a", "a/b", "pkg"));
  // Deep is read anew by the next walk, so the same scanner can be reused. It opens node_modules
  // and vendor, while .git, .venv and dist stay closed.
  r.Deep = true;
  EXPECT_THAT(visited(r),
              ElementsAre(".", "Node_modules", "Node_modules/w", "a", "a/b", "node_modules",
                          "node_modules/x", "pkg", "vendor", "vendor/y"));
}

// A link to a folder is reported with IsDir false and IsLink true, so a visitor cannot mistake it
// for a folder to enter. Following it would visit real/inner twice, and a link to a parent could
// make a walk endless.
TEST(WalkDirs, ReportsLinksWithoutFollowingThem) {
  testing::TempDir t;
  mkdirs(t.Path() / "real/inner");
  t.Write("real/file.js", "x");
  fs::create_directory_symlink(t.Path() / "real", t.Path() / "link");
  fs::create_symlink(t.Path() / "real/file.js", t.Path() / "file-link.js");
  Repo r = walkerAt(t.Path());
  std::vector<std::tuple<std::string, bool, bool>> top;
  auto dirs = visited(r, [&](const std::string& dir, const std::vector<Entry>& entries) {
    // The visitor runs for each folder entered, but just the root holds the two links, so its
    // listing alone is recorded.
    if (dir == r.Root) {
      for (const Entry& e : entries) top.emplace_back(e.Name, e.IsDir, e.IsLink);
    }
    return true;
  });
  EXPECT_THAT(dirs, ElementsAre(".", "real", "real/inner"));
  EXPECT_THAT(
      top, ElementsAre(std::make_tuple("file-link.js", false, true),
                       std::make_tuple("link", false, true), std::make_tuple("real", true, false)));
}

// Refusing links applies to what lies below the root. The root is the caller's own choice and is
// opened through the link, with paths still reported under the link's name.
TEST(WalkDirs, RootGivenAsLinkIsWalked) {
  testing::TempDir t;
  mkdirs(t.Path() / "real/inner");
  fs::create_directory_symlink(t.Path() / "real", t.Path() / "link");
  Repo r = walkerAt(t.Path() / "link");
  EXPECT_THAT(visited(r), ElementsAre(".", "inner"));
}

// An exclusion matches whole path components: leaving out /a keeps its neighbour ab, although the
// text is a prefix of it. A trailing slash makes no difference, excluding the root means not even
// the root is visited, and an exclusion that does not exist changes nothing.
TEST(WalkDirs, ExcludedFoldersAndEverythingBelowAreLeftOut) {
  testing::TempDir t;
  mkdirs(t.Path() / "a/b/c");
  mkdirs(t.Path() / "ab");
  struct Case {
    std::vector<std::string> exclude;
    std::vector<std::string> want;
  };
  const std::string root = t.Path().string();
  for (const Case& c : std::vector<Case>{
           {{root + "/a"}, {".", "ab"}},
           {{root + "/a/b"}, {".", "a", "ab"}},
           {{root + "/a/"}, {".", "ab"}},
           {{root}, {}},
           {{root + "/missing"}, {".", "a", "a/b", "a/b/c", "ab"}},
       }) {
    Repo r = walkerAt(t.Path());
    r.Exclude = c.exclude;
    EXPECT_EQ(visited(r), c.want) << c.exclude[0];
  }
}

// The chain is 125 folders deep so that it runs past kMaxWalkDepth. The folder at depth 120 is
// still visited and the one at 121 is not, which makes the limit inclusive.
TEST(WalkDirs, VisitorDecidesDescentAndDepthStopsAt120) {
  testing::TempDir t;
  fs::path deep = t.Path();
  for (int i = 0; i < 125; ++i) deep /= "d";
  mkdirs(deep);
  mkdirs(t.Path() / "stop/below");
  Repo r = walkerAt(t.Path());
  int maxDepth = -1;
  bool sawBelow = false;
  r.walkDirs([&](const std::string& dir, const std::vector<Entry>&) {
    std::string rel = dir.substr(r.Root.size());
    // Depth is the number of slashes left after the root is cut off: the root gives an empty
    // string and 0, /d gives 1, /d/d gives 2.
    maxDepth = std::max(maxDepth, static_cast<int>(std::count(rel.begin(), rel.end(), '/')));
    if (rel.find("below") != std::string::npos) sawBelow = true;
    // Returning false keeps the walk out of the folder's children, though the folder itself has
    // been visited by then.
    return rel != "/stop";
  });
  EXPECT_EQ(maxDepth, 120);
  EXPECT_FALSE(sawBelow);
}

// The visitor is called after a successful listing, so a root that is absent or is a plain file
// yields no call at all, not a call with an empty list.
TEST(WalkDirs, MissingRootOrFileRootVisitsNothing) {
  testing::TempDir t;
  t.Write("file.txt", "x");
  EXPECT_TRUE(visited(walkerAt(t.Path() / "missing")).empty());
  EXPECT_TRUE(visited(walkerAt(t.Path() / "file.txt")).empty());
}

TEST(WalkDirs, UnreadableFolderIsLeftOutSilently) {
  // Permission bits do not stop root, so the locked folder would be listed and the expectation
  // could not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testing::TempDir t;
  mkdirs(t.Path() / "locked/inner");
  mkdirs(t.Path() / "open");
  fs::permissions(t.Path() / "locked", fs::perms::none);
  // The locked folder itself is missing from the result, not just its contents, and the walk goes
  // on to its neighbour.
  EXPECT_THAT(visited(walkerAt(t.Path())), ElementsAre(".", "open"));
  // Without its rights an ordinary user cannot empty the folder, which would get in the way of
  // removing the temporary tree.
  fs::permissions(t.Path() / "locked", fs::perms::owner_all);
}

// Root comes from the argument, Deep and Exclude from the source scanner. Verbose stands for the
// settings that must stay behind at their defaults. No walk takes place, so the paths need not
// exist.
TEST(WalkerFor, CopiesOnlyWalkSettings) {
  Repo r = NewRepo("/tmp/x", nullptr, testSet());
  r.Deep = true;
  r.Exclude = {"/tmp/x/y"};
  r.Verbose = true;
  Repo w = r.walkerFor("/srv/other");
  EXPECT_EQ(w.Root, "/srv/other");
  EXPECT_TRUE(w.Deep);
  EXPECT_EQ(w.Exclude, r.Exclude);
  EXPECT_FALSE(w.Verbose);
}

// Double slashes, dot components and the trailing slash are removed, and a relative root is joined
// to the current folder. Code that cuts the root off a path by its length depends on this form.
TEST(NewRepo, MakesRootAbsoluteAndClean) {
  Repo r = NewRepo("/srv//repos/./a/", nullptr, testSet());
  EXPECT_EQ(r.Root, "/srv/repos/a");
  EXPECT_TRUE(r.JSAll);
  EXPECT_FALSE(r.Deep);
  EXPECT_EQ(r.CleanFiles, nullptr);
  Repo rel = NewRepo("some/dir", nullptr, testSet());
  EXPECT_EQ(rel.Root, (fs::current_path() / "some/dir").string());
}

// Two stopping rules differ here. A repository is still walked for repositories nested in it,
// while its projects are left unlisted as part of it. A project ends the descent, so proj/nested
// is not reported although it has a .git folder. Marker names are compared with case, which is why
// Package.json does not count.
TEST(Discover, FindsRepositoriesAndProjectsInWalkOrder) {
  testing::TempDir t;
  mkdirs(t.Path() / "repoA/.git");
  t.Write("repoA/sub/package.json", "{}");          // inside a repository: not listed
  t.Write("repoA/sub/inner/.git", "gitdir: ../x");  // a .git file is a repository
  t.Write("proj/package.json", "{}");               // a project: nothing below is walked
  mkdirs(t.Path() / "proj/nested/.git");
  t.Write("gomod/go.mod", "module x");
  t.Write("comp/composer.json", "{}");
  t.Write("plain/readme.md", "");
  t.Write("node_modules/pkg/package.json", "{}");
  t.Write("notmarker/Package.json", "{}");
  Repo r = walkerAt(t.Path());
  auto [repos, projects] = r.Discover();
  const std::string root = t.Path().string();
  EXPECT_THAT(repos, ElementsAre(root + "/repoA", root + "/repoA/sub/inner"));
  EXPECT_THAT(projects, ElementsAre(root + "/comp", root + "/gomod", root + "/proj"));
}

TEST(Discover, RootThatIsARepositoryHoldsItsProjects) {
  testing::TempDir t;
  mkdirs(t.Path() / ".git");
  t.Write("web/package.json", "{}");
  // Both spellings of the root must give the same answer. If the trailing slash upset the test for
  // lying inside the repository, web would show up as a project of its own.
  for (std::string root : {t.Path().string(), t.Path().string() + "/"}) {
    Repo r = walkerAt(t.Path());
    // Set after construction on purpose, since NewRepo would have removed the trailing slash. The
    // repository is then expected back in exactly the spelling given.
    r.Root = root;
    auto [repos, projects] = r.Discover();
    EXPECT_THAT(repos, ElementsAre(root));
    EXPECT_TRUE(projects.empty()) << root;
  }
}

// The root serves as a project when discovery finds nothing and RootAsProject is on. A root that
// does not exist is not offered even then, so a mistyped path does not turn into an empty project.
TEST(Discover, RootAsProjectWhenNothingIsFound) {
  testing::TempDir t;
  t.Write("src/app.js", "");
  Repo r = walkerAt(t.Path());
  EXPECT_TRUE(r.Discover().second.empty());
  r.RootAsProject = true;
  EXPECT_THAT(r.Discover().second, ElementsAre(t.Path().string()));
  Repo missing = walkerAt(t.Path() / "gone");
  missing.RootAsProject = true;
  EXPECT_TRUE(missing.Discover().second.empty());
}

// Expected order is the set's config files, its entry files, then the tree. A file already named,
// such as next.config.js, is not repeated in the tree part. Tree files directly in the root carry
// roleRootScript and deeper ones roleScript. The image and the Makefile are left out as neither
// text nor code by name.
TEST(ContentFiles, ConfigEntryThenTreeFilesWithRoles) {
  testing::TempDir t;
  t.Write("next.config.js", "module.exports = {}");
  t.Write("src/index.js", "import './app'");
  t.Write("app.ts", "export {}");
  t.Write("README.md", "# x");
  t.Write("lib/util.js", "1");
  t.Write("lib/logo.png", "x");
  t.Write("lib/Makefile", "all:");
  t.Write("node_modules/x/index.js", "1");
  mkdirs(t.Path() / "server.js");  // a folder named like an entry file is no file
  // Sparse files: one byte over the tree limit, and exactly at it.
  fs::resize_file(t.Write("lib/huge.js", ""), kMaxTreeFileSize + 1);
  // The limit is inclusive: 8388608 bytes is still read by the tree pass, and huge.js with one
  // byte more is not.
  fs::resize_file(t.Write("lib/max.js", ""), kMaxTreeFileSize);
  // The size limit belongs to the tree pass. A file named by the indicator set is handed on even
  // above it, so this one must appear with its full size.
  fs::resize_file(t.Write("vite.config.ts", ""), kMaxTreeFileSize + 1);

  struct Case {
    bool jsAll;
    std::vector<std::tuple<std::string, int, int64_t>> want;
  };
  for (const Case& c : std::vector<Case>{
           {true,
            {{"next.config.js", roleConfig, 19},
             {"vite.config.ts", roleConfig, kMaxTreeFileSize + 1},
             {"src/index.js", roleEntry, 14},
             {"README.md", roleRootScript, 3},
             {"app.ts", roleRootScript, 9},
             {"lib/max.js", roleScript, kMaxTreeFileSize},
             {"lib/util.js", roleScript, 1}}},
           {false,
            {{"next.config.js", roleConfig, 19},
             {"vite.config.ts", roleConfig, kMaxTreeFileSize + 1},
             {"src/index.js", roleEntry, 14}}},
       }) {
    Repo r = walkerAt(t.Path());
    // Without JSAll the tree pass falls away and the files named by the indicator set remain, with
    // the same roles and order.
    r.JSAll = c.jsAll;
    std::vector<std::tuple<std::string, int, int64_t>> got;
    eachContentFile(r, r.Root, [&](const std::string& p, int role, int64_t size) {
      got.emplace_back(p.substr(r.Root.size() + 1), role, size);
    });
    EXPECT_EQ(got, c.want) << "JSAll " << c.jsAll;
  }
}

TEST(ContentFiles, DeepScanReadsDependencyFolders) {
  testing::TempDir t;
  t.Write("node_modules/x/index.js", "1");
  Repo r = walkerAt(t.Path());
  r.Deep = true;
  std::vector<std::string> got;
  eachContentFile(r, r.Root, [&](const std::string& p, int, int64_t) { got.push_back(p); });
  EXPECT_THAT(got, ElementsAre(r.Root + "/node_modules/x/index.js"));
}

// Fills the fields that the filter, duplicate and verdict tests look at; the rest keep their
// defaults, so two findings made with the same arguments compare equal.
Finding mk(const std::string& category, Severity sev, const std::string& path,
           const std::string& title = "t") {
  Finding f;
  f.Category = category;
  f.Severity = sev;
  f.Path = path;
  f.Title = title;
  return f;
}

// A finding is dropped when three things meet: its category is in weakCategories, another finding
// has the same non-empty path, and that one is of a specific category and at least as severe. In
// the last case install_script at HIGH is not covered by file_anomaly at INFO but is by
// malicious_package at CRITICAL, while file_anomaly stays because its category is not a weak one.
TEST(SuppressWeak, StrongerFindingOnTheSameFileCoversWeakOnes) {
  struct Case {
    const char* name;
    Findings in;
    std::vector<std::string> keptCategories;
  };
  const std::vector<Case> cases{
      {"critical covers high obfuscation",
       {mk("obfuscated_code", Severity::High, "/r/a.js"),
        mk("config_injection", Severity::Critical, "/r/a.js")},
       {"config_injection"}},
      {"warning of another category does not cover high",
       {mk("obfuscated_code", Severity::High, "/r/a.js"),
        mk("file_anomaly", Severity::Warning, "/r/a.js")},
       {"obfuscated_code", "file_anomaly"}},
      {"equal severity covers",
       {mk("hidden_code", Severity::High, "/r/a.js"), mk("entry_hook", Severity::High, "/r/a.js")},
       {"entry_hook"}},
      {"other path does not cover",
       {mk("download_exec", Severity::High, "/r/b.sh"),
        mk("config_injection", Severity::Critical, "/r/a.js")},
       {"download_exec", "config_injection"}},
      {"weak findings never cover each other",
       {mk("invisible_code", Severity::Warning, "/r/a.ts"),
        mk("obfuscated_code", Severity::Critical, "/r/a.ts")},
       {"invisible_code", "obfuscated_code"}},
      {"empty paths are not compared",
       {mk("autorun_task", Severity::High, ""), mk("c2_reference", Severity::Critical, "")},
       {"autorun_task", "c2_reference"}},
      // Paths short enough to live inside the string object itself.
      {"short path, strong finding first",
       {mk("config_injection", Severity::Critical, "/app/a.js"),
        mk("hidden_code", Severity::Critical, "/app/a.js")},
       {"config_injection"}},
      {"short paths, several files",
       {mk("c2_reference", Severity::Critical, "/a.js"), mk("entry_hook", Severity::High, "/b.js"),
        mk("obfuscated_code", Severity::High, "/a.js"),
        mk("download_exec", Severity::Critical, "/b.js")},
       {"c2_reference", "entry_hook", "download_exec"}},
      {"the strongest of several covers",
       {mk("install_script", Severity::High, "/r/p.json"),
        mk("file_anomaly", Severity::Info, "/r/p.json"),
        mk("malicious_package", Severity::Critical, "/r/p.json")},
       {"file_anomaly", "malicious_package"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Categories are collected in output order, so the comparison also shows that the survivors
    // keep their places.
    for (const Finding& f : suppressWeak(c.in)) got.push_back(f.Category);
    EXPECT_EQ(got, c.keptCategories) << c.name;
  }
}

// Details are not part of the key: b differs from a in nothing else and disappears. A different
// path (c) or category (d) makes a separate finding, even under the same title.
TEST(Dedupe, FirstOfEachKeyStays) {
  Finding a = mk("c2_reference", Severity::Critical, "/r/a.js", "C2 reference in a.js");
  Finding b = a;
  b.Details = "second";
  Finding c = mk("c2_reference", Severity::Critical, "/r/b.js", "C2 reference in a.js");
  Finding d = mk("xor_key", Severity::Critical, "/r/a.js", "C2 reference in a.js");
  Findings out = findings::Dedup({a, b, c, a, d});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(out[1], c);
  EXPECT_EQ(out[2], d);
}

// The rules are tried from the gravest down. A history_payload at CRITICAL does not make a folder
// infected; the HIGH finding beside it does. Alone, a history finding at WARNING or above means
// past infection, except history_incomplete, which asks for review. Verbose lifts INFO findings
// from none to review and an empty list from none to clean.
TEST(Verdict, FirstFittingRuleDecides) {
  struct Case {
    const char* name;
    Findings in;
    bool verbose;
    verdict want;
  };
  const std::vector<Case> cases{
      {"critical", {mk("config_injection", Severity::Critical, "/a")}, false, verdict::infected},
      {"high beside history",
       {mk("history_payload", Severity::Critical, "/a"), mk("php_node_exec", Severity::High, "/b")},
       false,
       verdict::infected},
      {"history payload warning",
       {mk("history_payload", Severity::Warning, "/a")},
       false,
       verdict::pastInfected},
      {"forged timestamp high",
       {mk("forged_timestamp", Severity::High, "/a")},
       false,
       verdict::pastInfected},
      {"history incomplete only",
       {mk("history_incomplete", Severity::Warning, "/a")},
       false,
       verdict::review},
      {"history info", {mk("history_payload", Severity::Info, "/a")}, false, verdict::none},
      {"history info verbose",
       {mk("history_payload", Severity::Info, "/a")},
       true,
       verdict::review},
      {"warning", {mk("invisible_code", Severity::Warning, "/a")}, false, verdict::review},
      {"info only", {mk("file_anomaly", Severity::Info, "/a")}, false, verdict::none},
      {"info only verbose", {mk("file_anomaly", Severity::Info, "/a")}, true, verdict::review},
      {"nothing", {}, false, verdict::none},
      {"nothing verbose", {}, true, verdict::clean},
  };
  for (const Case& c : cases) EXPECT_EQ(verdictOf(c.in, c.verbose), c.want) << c.name;
}

// The same finding is passed with each verdict, so whether it is printed depends on the verdict
// alone.
TEST(Verdict, LinesNameTheFolderAndListItsFindings) {
  struct Case {
    verdict v;
    std::string prefix;  // empty: nothing is printed
    bool listsFindings;
  };
  for (const Case& c : std::vector<Case>{
           {verdict::infected, "[INFECTED] ", true},
           {verdict::pastInfected, "[CLEAN NOW, OLD COMMITS AFFECTED] ", true},
           {verdict::review, "[REVIEW] ", true},
           {verdict::clean, "Clean: ", false},
           {verdict::none, "", false},
       }) {
    std::ostringstream out;
    ui::UI u = ui::UI::New(false, false, out, false);
    Findings list{mk("c2_reference", Severity::Critical, "/r/app/a.js", "C2 reference in a.js")};
    // A folder name carrying a terminal escape is shown without it.
    printVerdict(u, c.v, "/r/app\x1b[31m", list);
    const std::string text = out.str();
    if (c.prefix.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    // Folder names come from the scanned disk and could otherwise recolour or rewrite the
    // terminal. The escape byte is removed and the harmless remainder [31m stays visible, as the
    // next expectation shows.
    EXPECT_THAT(text, Not(HasSubstr("\x1b")));
    EXPECT_THAT(text, HasSubstr(c.prefix + "/r/app[31m\n"));
    EXPECT_EQ(text.find("C2 reference in a.js") != std::string::npos, c.listsFindings) << c.prefix;
  }
}

// Severity alone is not enough: a forged_timestamp at HIGH tells of old commits, not of the files
// as they are now, so it must not count as a present infection.
TEST(EnvCheckTrigger, HighOrCriticalOutsideHistory) {
  EXPECT_TRUE(infectedNow({mk("propagation_script", Severity::Critical, "/a")}));
  EXPECT_FALSE(infectedNow({mk("forged_timestamp", Severity::High, "/a")}));
  EXPECT_FALSE(infectedNow({mk("invisible_code", Severity::Warning, "/a")}));
  EXPECT_FALSE(infectedNow({}));
}

// Order matters where rules overlap: the worm file name inside .github/workflows gives 5, not 6,
// because the worm rule is asked before the workflow rule. Folder and script names are compared
// with case, so .VSCode and Setup.py fall through to 11, while the font extension is matched in
// capitals too. A bare index.js shows that a path without any slash is accepted.
TEST(SingleFileRule, NameAndPlaceChooseTheCheck) {
  const auto set = testSet();
  struct Case {
    const char* path;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {"/r/.vscode/tasks.json", 1},
           {"/r/vscode/tasks.json", 11},
           {"/r/.vscode/settings.json", 2},
           {"/r/.VSCode/settings.json", 11},
           {"/r/temp_auto_push.bat", 3},
           {"/r/bundle.js", 5},
           {"/r/.github/workflows/shai-hulud-workflow.yml", 5},
           {"/r/.github/workflows/ci.yml", 6},
           {"/r/.github/workflow/ci.yml", 11},
           {"/r/.claude/settings.json", 4},
           {"/r/.husky/pre-commit", 7},
           {"/r/setup.py", 8},
           {"/r/Setup.py", 11},
           {"/r/.devcontainer/devcontainer.json", 9},
           {"/r/devcontainer.json", 11},
           {"/r/.devcontainer.json", 9},
           {"/r/public/fa-solid.WOFF2", 10},
           {"/r/words.dict", 10},
           {"/r/fa-brands-regular.woff2", 10},
           {"/r/logo.svg", 11},
           {"/r/next.config.js", 11},
           {"index.js", 11},
       }) {
    EXPECT_EQ(singleFileRule(c.path, *set), c.want) << c.path;
  }
}

// The folder carries a source file's name, so it is the file type and not the name that rules it
// out.
TEST(ScanFile, MissingPathOrFolderYieldsNothing) {
  testing::TempDir t;
  mkdirs(t.Path() / "dir.js");
  Repo r = walkerAt(t.Path());
  EXPECT_TRUE(r.ScanFile((t.Path() / "missing.js").string()).empty());
  EXPECT_TRUE(r.ScanFile((t.Path() / "dir.js").string()).empty());
}

// Keeps order and repeats, so comparing the result checks how many findings there are as well as
// which.
std::vector<std::string> categories(const Findings& list) {
  std::vector<std::string> out;
  for (const Finding& f : list) out.push_back(f.Category);
  return out;
}

TEST(ScanFile, OnlyCriticalAssetFindingsAreReturned) {
  testing::TempDir t;
  // Plain text under a font name: the folder scan reports it, the single-file scan keeps
  // only what is certain.
  auto text = t.Write("public/fonts/fa-solid-900.woff2", "these are plain words, no font\n");
  // Script text under a font name is rated CRITICAL, unlike the plain words above, and so survives
  // the single-file scan.
  auto code =
      t.Write("public/fonts/icons.woff2", "(function(){var a=require('child_process');})()\n");
  Repo r = walkerAt(t.Path());
  EXPECT_TRUE(r.ScanFile(text.string()).empty());
  Findings coded = r.ScanFile(code.string());
  ASSERT_EQ(coded.size(), 1u);
  EXPECT_EQ(coded[0].Severity, Severity::Critical);
  // The folder scan has no such severity cut and returns both files, in name order.
  Findings folder = r.ScanRepo(t.Path().string(), false);
  std::vector<std::string> paths;
  for (const Finding& f : folder) paths.push_back(f.Path);
  EXPECT_THAT(paths, ElementsAre(text.string(), code.string()));
}

// Both files bear a config file name from the indicator set, one at the top of the repository and
// one in a subfolder. The name alone is no finding: the copy without the signature must come back
// empty.
TEST(ScanFile, ContentCheckUsesTheFileRole) {
  testing::TempDir t;
  mkdirs(t.Path() / "app/.git");
  auto bad = t.Write("app/next.config.js", "module.exports = {};\nglobal['_V'] = '7-test';\n");
  auto twin = t.Write("app/lib/next.config.js", "module.exports = { reactStrictMode: true };\n");
  Repo r = walkerAt(t.Path());
  Findings got = r.ScanFile(bad.string());
  ASSERT_EQ(categories(got), std::vector<std::string>{"config_injection"});
  EXPECT_EQ(got[0].Path, bad.string());
  EXPECT_TRUE(r.ScanFile(twin.string()).empty());
}

// The .env file is the same in both cases. It is reported as exposed when the folder holds a
// present infection and passed over in a clean one, so an ordinary project is not flagged for
// merely having secrets.
TEST(ScanRepo, InfectedFolderAddsItsSecretsFiles) {
  struct Case {
    const char* config;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"module.exports = {};\nglobal['_V'] = '7-test';\n",
            {"config_injection", "credential_exposure"}},
           {"module.exports = { reactStrictMode: true };\n", {}},
       }) {
    testing::TempDir t;
    t.Write("next.config.js", c.config);
    t.Write(".env", "API_KEY=dummy\n");
    t.Write("src/app.js", "export const answer = 42;\n");
    Repo r = walkerAt(t.Path());
    EXPECT_EQ(categories(r.ScanRepo(t.Path().string(), false)), c.want) << c.config;
  }
}

TEST(ScanRepo, FindingsInTheTreeAreSeenOnceAndFilesCounted) {
  testing::TempDir t;
  t.Write("next.config.js", "module.exports = {};\n");
  t.Write("lib/a.js", "var x = 1; global['_V'] = '7-test';\n");
  t.Write("lib/b.md", "# notes\n");
  t.Write("node_modules/dep/index.js", "global['_V'] = '7-test';\n");
  Repo r = walkerAt(t.Path());
  Findings got = r.ScanRepo(t.Path().string(), false);
  ASSERT_EQ(categories(got), std::vector<std::string>{"config_injection"});
  EXPECT_EQ(got[0].Path, (t.Path() / "lib/a.js").string());
  // Three files are counted: next.config.js, lib/a.js and lib/b.md. The config file also lies in
  // the walked tree but is counted once, and node_modules is not entered until Deep is set below.
  EXPECT_EQ(r.FilesChecked, 3);
  r.Deep = true;
  EXPECT_EQ(r.ScanRepo(t.Path().string(), false).size(), 2u);
}

// Opening a FIFO for reading normally waits until a writer appears, so a check that opened one by
// name would hang the scan. The names reach different detectors: config and entry files, tree
// files, agent configuration, workflows and hooks. The finding in lib/a.js proves that the scan
// went on past them.
TEST(ScanRepo, FifoNamedLikeSourceIsPassedOver) {
  testing::TempDir t;
  t.Write("package.json", "{}\n");
  t.Write("lib/a.js", "var x = 1; global['_V'] = '7-test';\n");
  for (const char* name : {"index.js", "next.config.js", "server.js", ".mcp.json",
                           ".github/workflows/ci.yml", ".husky/pre-commit"}) {
    fs::create_directories((t.Path() / name).parent_path());
    ASSERT_EQ(::mkfifo((t.Path() / name).c_str(), 0600), 0) << name;
  }
  Repo r = walkerAt(t.Path());
  EXPECT_EQ(categories(r.ScanRepo(t.Path().string(), false)),
            std::vector<std::string>{"config_injection"});
}

// /proc/kmsg presents itself as a regular file, so a check of the file type does not rule it out,
// yet reading it waits for the next kernel message. Opening it takes root rights, hence the skip.
TEST(ScanRepo, LinkToABlockingPseudoFileIsReadWithoutWaiting) {
  if (::geteuid() != 0 || !fs::exists("/proc/kmsg")) {
    GTEST_SKIP() << "needs root and /proc/kmsg";
  }
  testing::TempDir t;
  t.Write("package.json", "{}\n");
  t.Write("lib/a.js", "var x = 1; global['_V'] = '7-test';\n");
  for (const char* name : {"index.js", "next.config.js", "src/index.js", ".mcp.json",
                           ".github/workflows/ci.yml", ".husky/pre-commit"}) {
    fs::create_directories((t.Path() / name).parent_path());
    fs::create_symlink("/proc/kmsg", t.Path() / name);
  }
  Repo r = walkerAt(t.Path());
  EXPECT_EQ(categories(r.ScanRepo(t.Path().string(), false)),
            std::vector<std::string>{"config_injection"});
}

TEST(ScanRepo, AssistantConfigNestedTooDeeplyDoesNotEndTheScan) {
  std::string deep = R"({"x":)";
  // The brackets are balanced, so the text is well-formed JSON and its depth of 300000 is the one
  // unusual thing. A parser or a destructor that recursed once per level could exhaust the stack
  // and end the process; the finding in lib/a.js shows that the scan survived.
  deep.append(300000, '[');
  deep.append(300000, ']');
  deep += R"(,"y":1})";
  testing::TempDir t;
  t.Write("package.json", "{}\n");
  t.Write(".mcp.json", deep);
  t.Write(".claude/settings.json", deep);
  t.Write("lib/a.js", "var x = 1; global['_V'] = '7-test';\n");
  Repo r = walkerAt(t.Path());
  EXPECT_EQ(categories(r.ScanRepo(t.Path().string(), false)),
            std::vector<std::string>{"config_injection"});
}

TEST(ScanAll, NothingFoundSaysSo) {
  testing::TempDir t;
  std::ostringstream out;
  ui::UI u = ui::UI::New(false, false, out, false);
  Repo r = NewRepo(t.Path().string(), &u, testSet());
  // Two empty lists ask ScanAll to run discovery itself, here on an empty folder.
  ScanAllResult res = r.ScanAll({}, {});
  EXPECT_EQ(res.Total, 0);
  EXPECT_EQ(res.Infected, 0);
  EXPECT_TRUE(res.Found.empty());
  EXPECT_THAT(out.str(), HasSubstr("No repositories or projects under " + t.Path().string()));
}

// The tree has no repository or project marker, so the one folder scanned is the root itself,
// taken through RootAsProject. Verbose is needed for the Clean line, since a folder without
// findings otherwise prints no verdict.
TEST(ScanAll, RootAsProjectIsScannedAndCleanFoldersShowWhenVerbose) {
  testing::TempDir t;
  t.Write("notes/plan.md", "# plan\n");
  std::ostringstream out;
  ui::UI u = ui::UI::New(false, false, out, false);
  Repo r = NewRepo(t.Path().string(), &u, testSet());
  r.RootAsProject = true;
  r.Verbose = true;
  ScanAllResult res = r.ScanAll({}, {});
  EXPECT_EQ(res.Total, 1);
  EXPECT_EQ(res.Infected, 0);
  EXPECT_TRUE(res.Found.empty());
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("Found 0 git repos + 1 non-git projects"));
  EXPECT_THAT(text, HasSubstr("Scanning " + t.Path().string()));
  EXPECT_THAT(text, HasSubstr("Clean: " + t.Path().string()));
  EXPECT_THAT(text, HasSubstr("[1/1] done"));
}

// The names are chosen so that sorting alone would put a-proj first; b-repo leads because
// repositories are scanned before projects.
TEST(ScanAll, ScansRepositoriesFirstAndReportsProgress) {
  testing::TempDir t;
  mkdirs(t.Path() / "b-repo/.git");
  t.Write("a-proj/package.json", "{\"name\": \"a\"}\n");
  std::ostringstream out;
  ui::UI u = ui::UI::New(false, false, out, false);
  Repo r = NewRepo(t.Path().string(), &u, testSet());
  std::vector<std::tuple<int, int, std::string>> calls;
  // Called before each folder with the number already finished, then once more at the end with the
  // full count and an empty name, so two folders give three calls.
  r.OnProgress = [&](int done, int total, const std::string& folder) {
    calls.emplace_back(done, total, folder);
  };
  ScanAllResult res = r.ScanAll({}, {});
  EXPECT_EQ(res.Total, 2);
  const std::string root = t.Path().string();
  EXPECT_THAT(calls, ElementsAre(std::make_tuple(0, 2, root + "/b-repo"),
                                 std::make_tuple(1, 2, root + "/a-proj"),
                                 std::make_tuple(2, 2, std::string())));
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("Found 1 git repos + 1 non-git projects"));
  EXPECT_LT(text.find("[0/2] b-repo"), text.find("[1/2] a-proj"));
  // Clean folders print no verdict unless verbose.
  EXPECT_THAT(text, Not(HasSubstr("Clean:")));
}

TEST(ScanAll, InfectedFolderIsCountedAndListed) {
  testing::TempDir t;
  mkdirs(t.Path() / "bad/.git");
  t.Write("bad/next.config.js", "module.exports = {};\nglobal['_V'] = '7-test';\n");
  t.Write("good/package.json", "{\"name\": \"good\"}\n");
  std::ostringstream out;
  ui::UI u = ui::UI::New(false, false, out, false);
  Repo r = NewRepo(t.Path().string(), &u, testSet());
  ScanAllResult res = r.ScanAll({}, {});
  EXPECT_EQ(res.Total, 2);
  EXPECT_EQ(res.Infected, 1);
  EXPECT_EQ(categories(res.Found), std::vector<std::string>{"config_injection"});
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("[INFECTED] " + (t.Path() / "bad").string() + "\n"));
  EXPECT_THAT(text, HasSubstr("PolinRider signature in next.config.js"));
  // A verdict line has the full path after its bracket, while progress lines carry the name
  // relative to the root. The pattern therefore finds a verdict on the good folder without
  // tripping over its progress line.
  EXPECT_THAT(text, Not(HasSubstr("] " + (t.Path() / "good").string())));
}

// One non-empty list is enough to switch discovery off: the repository in found is not scanned.
// The given folder needs no marker file to be accepted as a project.
TEST(ScanAll, GivenListsAreScannedWithoutDiscovery) {
  testing::TempDir t;
  mkdirs(t.Path() / "found/.git");
  mkdirs(t.Path() / "given");
  Repo r = NewRepo(t.Path().string(), nullptr, testSet());
  std::vector<std::string> seen;
  r.OnProgress = [&](int, int, const std::string& folder) { seen.push_back(folder); };
  ScanAllResult res = r.ScanAll({}, {(t.Path() / "given").string()});
  EXPECT_EQ(res.Total, 1);
  EXPECT_THAT(seen, ElementsAre((t.Path() / "given").string(), ""));
}

// A root or a given folder that cannot be listed is a check that did not finish: reported with
// its path and the error, and never counted as a scanned, clean folder. The scans run as the
// user nobody, since root reads every folder.
TEST(ScanAll, UnreadableRootOrFolderIsReportedNotCountedClean) {
  // Mode 0711 on the temporary folder lets another user pass through to the folders inside without
  // listing it. Mode 0700 on locked then shuts that user out, while open stays readable.
  testing::TempDir t;
  ::chmod(t.Path().c_str(), 0711);
  t.Write("locked/proj/package.json", "{\"name\": \"p\"}\n");
  t.Write("open/package.json", "{\"name\": \"o\"}\n");
  ::chmod((t.Path() / "locked").c_str(), 0700);
  const std::string locked = (t.Path() / "locked").string();
  const std::string open = (t.Path() / "open").string();
  // Puts a result into one line of text, because the scans run inside AsNobody and what they found
  // is handed back as a string.
  auto describe = [](const ScanAllResult& res) {
    std::string d = fmt::format("total={} infected={}", res.Total, res.Infected);
    for (const auto& f : res.Found) {
      d += fmt::format(" | {} {} {} {}", findings::String(f.Severity), f.Category, f.Path,
                       f.Details);
    }
    return d + "\n";
  };
  auto run = testing::AsNobody([&](std::string& out) {
    std::ostringstream printed;
    ui::UI u = ui::UI::New(false, false, printed, false);
    // An unreadable root must be reported whether or not it may serve as a project, and Total
    // stays 0 both times since nothing was scanned.
    for (bool asProject : {true, false}) {
      Repo r = NewRepo(locked, &u, testSet());
      r.RootAsProject = asProject;
      out += describe(r.ScanAll({}, {}));
    }
    // Two folders are given but Total becomes 1: locked is reported as incomplete and just open
    // counts as scanned. This scanner has no printer, so the printed text comes from the two root
    // scans alone.
    Repo given = NewRepo(t.Path().string(), nullptr, testSet());
    out += describe(given.ScanAll({}, {locked, open}));
    // The marker line parts the three result lines from the printed text, so that both can travel
    // in one string and be cut apart again below.
    out += "--\n" + printed.str();
    return 0;
  });
  if (!run) GTEST_SKIP() << "cannot change users here";
  const std::string unread = " | WARNING scan_incomplete " + locked +
                             " The folder could not be listed (Permission denied), so nothing in "
                             "it was checked.\n";
  const size_t cut = run->out.find("--\n");
  ASSERT_NE(cut, std::string::npos) << run->out;
  EXPECT_EQ(run->out.substr(0, cut), "total=0 infected=0" + unread + "total=0 infected=0" + unread +
                                         "total=1 infected=0" + unread);
  // Each unread root is printed for review, with the finding; nothing calls it clean.
  const std::string printed = run->out.substr(cut + 3);
  EXPECT_THAT(printed,
              HasSubstr("! [REVIEW] " + locked + "\n  [WARNING] Folder could not be read\n"));
  EXPECT_THAT(printed, Not(HasSubstr("No repositories or projects")));
  EXPECT_THAT(printed, Not(HasSubstr("Clean:")));
}

}  // namespace
}  // namespace qv::scan
