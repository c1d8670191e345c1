#include "scan/loaders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/quote.h"
#include "helpers/helpers.h"
#include "scan/repo.h"
#include "testing/temp_home.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

fs::path fixtureDir() { return qv::testing::SourceDir() / "src/scan/testdata/loaders"; }

std::string fixture(const std::string& name) {
  std::string text = qv::testing::ReadFile(fixtureDir() / name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

iocs::IOCsPtr testSet() {
  static const iocs::IOCsPtr set = [] {
    auto r = iocs::Parse(qv::testing::ReadFile(fixtureDir() / "iocs.json"), "test");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }();
  return set;
}

Repo scanner() {
  Repo r;
  r.I = testSet();
  return r;
}

std::vector<std::string> titles(const Findings& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.Title);
  return out;
}

// ---- One hook file ----

TEST(HookFinding, JudgesHookText) {
  struct Case {
    std::string name;
    std::string text;
    std::string category;  // empty: no finding
  };
  const std::vector<Case> cases = {
      {"malicious host", "#!/bin/sh\nexec node -e \"$(cat)\" < /dev/tcp/evil-cdn.example.net/80\n",
       "git_hook"},
      {"campaign marker", "#!/bin/sh\n# global['_V'] = '5-171';\n", "git_hook"},
      {"node on a font", "#!/bin/sh\nnode .git/hooks/fa-brands.woff2 &\n", "git_hook"},
      {"download piped to a shell", fixture("husky-download"), "download_exec"},
      {"lint-staged", fixture("husky-clean"), ""},
      {"ordinary hook", fixture("hook-clean"), ""},
      {"host named in other case", "curl https://EVIL-CDN.example.net/x\n", ""},
      {"empty", "", ""},
  };
  qv::testing::TempDir dir;
  Repo r = scanner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("hooks/pre-commit", c.text);
    auto f = r.hookFinding(path, "pre-commit");
    if (c.category.empty()) {
      EXPECT_FALSE(f.has_value());
      continue;
    }
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Category, c.category);
    EXPECT_EQ(f->Severity, findings::Severity::Critical);
    EXPECT_EQ(f->Path, path);
    EXPECT_TRUE(f->Meta.Quarantine);
  }
}

TEST(HookFinding, MaliciousHookFields) {
  qv::testing::TempDir dir;
  std::string text =
      "#!/bin/sh\n" + std::string(300, '#') + "\ncurl -s https://evil-cdn.example.net/a | sh\n";
  std::string path = dir.Write("it's/.husky/pre-commit", text);
  auto f = scanner().hookFinding(path, ".husky/pre-commit");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Category, "git_hook");
  EXPECT_EQ(f->Title, "Malicious git hook: .husky/pre-commit");
  EXPECT_EQ(f->Details, text.substr(0, 200));
  EXPECT_EQ(f->Remediation, "Delete " + ShellQuote(path));
  EXPECT_THAT(f->Remediation, HasSubstr("'\\''"));
  EXPECT_FALSE(f->Meta.Evidence.empty());
  EXPECT_LE(f->Meta.Evidence.size(), 6u);
}

TEST(HookFinding, DownloadHookFields) {
  qv::testing::TempDir dir;
  std::string longURL = "https://cdn.example.invalid/" + std::string(120, 'a');
  std::string path = dir.Write(".husky/pre-push", "curl -s " + longURL + " | sh\n");
  auto f = scanner().hookFinding(path, ".husky/pre-push");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Category, "download_exec");
  EXPECT_EQ(f->Title, "Git hook downloads and runs code: .husky/pre-push");
  EXPECT_EQ(f->Details,
            "This hook runs on git commands and fetches code from the internet to execute it.");
  EXPECT_EQ(f->Remediation, "Delete " + ShellQuote(path) + " unless you wrote it.");
  std::string cut = ("curl -s " + longURL).substr(0, 80);
  EXPECT_EQ(f->Meta.Matched, cut);
  EXPECT_THAT(f->Meta.Evidence, ElementsAre("download-and-run: " + Quote(cut)));
}

TEST(HookFinding, UnreadableHooksYieldNothing) {
  qv::testing::TempDir dir;
  Repo r = scanner();
  // Over the 1 MiB limit: not judged at all.
  std::string big = std::string((1 << 20) - 10, '#') + "\ncurl x | sh\n";
  EXPECT_FALSE(r.hookFinding(dir.Write("big", big), "big").has_value());
  // A FIFO must not hang the check.
  std::string fifo = (dir.Path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(r.hookFinding(fifo, "fifo").has_value());
  EXPECT_FALSE(r.hookFinding((dir.Path() / "missing").string(), "missing").has_value());
  EXPECT_FALSE(r.hookFinding(dir.Path().string(), "folder").has_value());
}

// ---- Hook folders ----

TEST(HookDir, SkipsSamplesAndSubfoldersInNameOrder) {
  qv::testing::TempDir dir;
  std::string bad = fixture("hook-download");
  dir.Write("hooks/post-checkout.sample", bad);
  dir.Write("hooks/post-checkout", bad);
  dir.Write("hooks/applypatch-msg", bad);
  dir.Write("hooks/pre-push.sample", fixture("pre-push.sample"));
  dir.Write("hooks/pre-push", fixture("hook-clean"));
  dir.Write("hooks/nested/post-merge", bad);
  // Git follows a linked hook; a link to a folder is no hook.
  dir.Write("payload", bad);
  fs::create_symlink("../payload", dir.Path() / "hooks/pre-rebase");
  fs::create_directory_symlink("nested", dir.Path() / "hooks/linked");
  Repo r = scanner();
  auto got = r.hookDir((dir.Path() / "hooks").string(), "x/");
  EXPECT_THAT(titles(got), ElementsAre("Git hook downloads and runs code: x/applypatch-msg",
                                       "Git hook downloads and runs code: x/post-checkout",
                                       "Git hook downloads and runs code: x/pre-rebase"));
  EXPECT_THAT(r.hookDir((dir.Path() / "none").string(), ""), IsEmpty());
}

TEST(CheckHusky, DownloadingHuskyHookFires) {
  qv::testing::TempDir dir;
  dir.Write(".husky/pre-commit", fixture("husky-download"));
  dir.Write(".husky/commit-msg", fixture("husky-clean"));
  auto got = scanner().CheckHusky(dir.Path().string());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "Git hook downloads and runs code: .husky/pre-commit");
  EXPECT_EQ(got[0].Path, (dir.Path() / ".husky/pre-commit").string());
}

TEST(CheckHusky, OrdinaryHuskySetupIsSilent) {
  // The layout husky 9 installs: hooks in .husky, stubs in .husky/_ set as the hooks path.
  qv::testing::TempDir dir;
  dir.Write(".husky/pre-commit", fixture("husky-clean"));
  dir.Write(".husky/_/h", fixture("husky-h"));
  dir.Write(".husky/_/pre-commit", fixture("husky-stub"));
  dir.Write(".husky/_/.gitignore", "*\n");
  dir.Write(".git/config", fixture("gitconfig-clean"));
  dir.Write(".git/hooks/pre-push.sample", fixture("pre-push.sample"));
  Repo r = scanner();
  EXPECT_THAT(r.CheckHusky(dir.Path().string()), IsEmpty());
  EXPECT_THAT(r.CheckGitHooks(dir.Path().string()), IsEmpty());
}

TEST(CheckHusky, CustomHooksPath) {
  struct Case {
    std::string name;
    std::string setting;
    std::vector<std::string> want;
  };
  qv::testing::TempDir outside;
  outside.Write("post-merge", fixture("hook-download"));
  const std::string bad = "Git hook downloads and runs code: ";
  const std::vector<Case> cases = {
      {"relative folder",
       "\thooksPath = tools/githooks",
       {bad + ".husky/pre-commit", bad + "core.hooksPath post-merge"}},
      {"quoted, any case",
       "\tHOOKSPATH = \"'tools/githooks'\"",
       {bad + ".husky/pre-commit", bad + "core.hooksPath post-merge"}},
      {"absolute folder elsewhere",
       "\thooksPath = " + outside.Path().string(),
       {bad + ".husky/pre-commit", "git setting core.hookspath runs a command"}},
      {"husky folder", "\thooksPath = .husky", {bad + ".husky/pre-commit"}},
      {"husky folder unclean", "\thooksPath = ./.husky/", {bad + ".husky/pre-commit"}},
      {"git hooks folder", "\thooksPath = .git/hooks", {bad + ".husky/pre-commit"}},
      {"empty value", "\thooksPath = \"\"", {bad + ".husky/pre-commit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    dir.Write(".husky/pre-commit", fixture("husky-download"));
    dir.Write(".git/hooks/pre-push", fixture("hook-download"));
    dir.Write("tools/githooks/post-merge", fixture("hook-download"));
    dir.Write(".git/config", "[core]\n\tbare = false\n" + c.setting + "\n");
    EXPECT_EQ(titles(scanner().CheckHusky(dir.Path().string())), c.want);
  }
}

TEST(CheckGitHooks, HooksThenSettings) {
  qv::testing::TempDir dir;
  dir.Write(".git/hooks/post-checkout", fixture("hook-download"));
  dir.Write(".git/hooks/post-checkout.sample", fixture("hook-download"));
  dir.Write(".git/hooks/pre-push", fixture("hook-clean"));
  dir.Write(".git/config", fixture("gitconfig-fsmonitor"));
  auto got = scanner().CheckGitHooks(dir.Path().string());
  EXPECT_THAT(titles(got), ElementsAre("Git hook downloads and runs code: post-checkout",
                                       "core.fsmonitor runs a script on every git command"));
}

TEST(CheckGitHooks, GitFileLeadsToTheRealGitFolder) {
  struct Case {
    std::string name;
    std::string pointer;  // content of the .git file; "%" stands for the fixture folder
    std::string gitDir;   // where config and hooks are written, relative to the fixture folder
  };
  const std::vector<Case> cases = {
      {"submodule, relative", "gitdir: ../main/.git/modules/lib\n", "main/.git/modules/lib"},
      {"absolute", "gitdir: %/elsewhere/repo.git\n", "elsewhere/repo.git"},
      {"worktree with common folder", "gitdir: %/main/.git/worktrees/feature\n", "main/.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    std::string pointer = c.pointer;
    if (auto at = pointer.find('%'); at != std::string::npos) {
      pointer.replace(at, 1, dir.Path().string());
    }
    dir.Write("work/.git", pointer);
    dir.Write("main/.git/worktrees/feature/commondir", "../..\n");
    dir.Write("main/.git/worktrees/feature/HEAD", "ref: refs/heads/feature\n");
    dir.Write(c.gitDir + "/HEAD", "ref: refs/heads/main\n");
    dir.Write(c.gitDir + "/hooks/post-checkout", fixture("hook-download"));
    dir.Write(c.gitDir + "/config", fixture("gitconfig-alias"));
    std::string root = (dir.Path() / "work").string();
    EXPECT_EQ(gitCommonDir(root), (dir.Path() / c.gitDir).string());
    auto got = scanner().CheckGitHooks(root);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Path, (dir.Path() / c.gitDir / "hooks/post-checkout").string());
    EXPECT_EQ(got[1].Path, (dir.Path() / c.gitDir / "config").string());
    EXPECT_EQ(got[1].Title, "git setting alias.sync runs a command");
  }
}

TEST(GitCommonDir, PlainAndBrokenPointers) {
  struct Case {
    std::string name;
    std::optional<std::string> pointer;  // nullopt: .git is a folder
    std::string want;                    // relative to the root
  };
  const std::vector<Case> cases = {
      {"folder", std::nullopt, ".git"},
      {"no prefix", "../other/.git\n", ".git"},
      {"prefix without space", "gitdir:../other/.git\n", ".git"},
      {"empty target", "gitdir: \n", ".git"},
      {"empty file", "", ".git"},
      {"crlf", "gitdir: ../other/.git\r\n", "../other/.git"},
      {"target without HEAD", "gitdir: ../bare\n", ".git"},
      {"target is a file", "gitdir: ../other/.git/HEAD\n", ".git"},
      {"target missing", "gitdir: ../none/.git\n", ".git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    dir.Write("other/.git/HEAD", "ref: refs/heads/main\n");
    dir.Write("bare/hooks/post-checkout", fixture("hook-download"));
    fs::path root = dir.Path() / "r";
    if (c.pointer) {
      dir.Write("r/.git", *c.pointer);
    } else {
      dir.Write("r/.git/config", "[core]\n");
    }
    EXPECT_EQ(gitCommonDir(root.string()), CleanPath((root / c.want).string()));
  }
  EXPECT_EQ(gitCommonDir("/nonexistent/x"), "/nonexistent/x/.git");
}

// ---- Files outside the repository ----

// Every finding whose file lies outside root, and every one set for quarantine there.
std::vector<std::string> outsideFiles(const Findings& list, const fs::path& root) {
  std::vector<std::string> out;
  const std::string r = fs::weakly_canonical(root).string() + "/";
  for (const auto& f : list) {
    std::string p = fs::weakly_canonical(f.Path).string();
    if (f.Meta.Quarantine && !p.starts_with(r)) out.push_back(f.Path);
  }
  return out;
}

TEST(HooksOutsideTheRepository, AreNeverSetForQuarantine) {
  struct Case {
    std::string name;
    std::vector<std::string> wantTitles;  // of CheckHusky, then CheckGitHooks
  };
  const std::vector<Case> cases = {
      {"absolute hooks path to a system-like folder",
       {"git setting core.hookspath runs a command"}},
      {"hooks folder is a link to it", {}},
      {"hook file is a link into it", {}},
      {"gitdir to a folder without HEAD", {}},
      {"gitdir to a git folder whose hooks link out", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    // Stands in for /usr/bin: an executable that downloads and runs code.
    fs::path sys = dir.Write("sys/bin/post-checkout", fixture("hook-download"));
    fs::permissions(sys, fs::perms::owner_all);
    dir.Write("sys/bin/pre-commit", fixture("hook-download"));
    const fs::path bin = dir.Path() / "sys/bin";
    const fs::path root = dir.Path() / "repo";
    dir.Write("repo/package.json", "{}\n");
    if (c.name.starts_with("absolute")) {
      dir.Write("repo/.git/HEAD", "ref: refs/heads/main\n");
      dir.Write("repo/.git/config", "[core]\n\thooksPath = " + bin.string() + "\n");
    } else if (c.name.starts_with("hooks folder")) {
      dir.Write("repo/.git/HEAD", "ref: refs/heads/main\n");
      fs::create_directory_symlink(bin, root / ".git/hooks");
    } else if (c.name.starts_with("hook file")) {
      dir.Write("repo/.git/HEAD", "ref: refs/heads/main\n");
      fs::create_directories(root / ".git/hooks");
      fs::create_symlink(bin / "post-checkout", root / ".git/hooks/post-checkout");
    } else if (c.name == "gitdir to a folder without HEAD") {
      dir.Write("repo/.git", "gitdir: " + (dir.Path() / "sys").string() + "\n");
      fs::create_directory_symlink(bin, dir.Path() / "sys/hooks");
    } else {
      dir.Write("repo/.git", "gitdir: ../wt.git\n");
      dir.Write("wt.git/HEAD", "ref: refs/heads/main\n");
      fs::create_directory_symlink(bin, dir.Path() / "wt.git/hooks");
    }
    Repo r = scanner();
    Findings got = r.CheckHusky(root.string());
    for (auto& f : r.CheckGitHooks(root.string())) got.push_back(std::move(f));
    EXPECT_EQ(titles(got), c.wantTitles);
    EXPECT_THAT(outsideFiles(got, root), IsEmpty());
    for (const auto& f : got) EXPECT_FALSE(f.Meta.Quarantine) << f.Title;
  }
}

TEST(HooksOutsideTheRepository, SettingFindingNamesTheConfigFile) {
  qv::testing::TempDir outside;
  outside.Write("post-merge", fixture("hook-download"));
  qv::testing::TempDir dir;
  dir.Write(".git/HEAD", "ref: refs/heads/main\n");
  dir.Write(".git/config", "[core]\n\thooksPath = \"" + outside.Path().string() + "\"\n");
  auto got = scanner().CheckHusky(dir.Path().string());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Severity, findings::Severity::Critical);
  EXPECT_EQ(got[0].Category, "git_hook");
  EXPECT_EQ(got[0].Path, (dir.Path() / ".git/config").string());
  EXPECT_EQ(got[0].Details, "core.hookspath = " + outside.Path().string());
  EXPECT_EQ(got[0].Remediation, "git -C " + ShellQuote(dir.Path().string()) +
                                    " config --unset-all " + ShellQuote("core.hookspath"));
  EXPECT_FALSE(got[0].Meta.Quarantine);

  // A folder outside without a bad hook is no finding.
  qv::testing::TempDir clean;
  clean.Write("post-merge", fixture("hook-clean"));
  dir.Write(".git/config", "[core]\n\thooksPath = " + clean.Path().string() + "\n");
  EXPECT_THAT(scanner().CheckHusky(dir.Path().string()), IsEmpty());
}

// ---- Git settings ----

TEST(ParseGitConfig, Entries) {
  const std::string text =
      "fsmonitor = early\n"  // before any section: ignored
      "# comment\n"
      "; other comment\n"
      "[Core]\r\n"
      "\tFSMonitor = \"node x.js\"  \n"
      "\tbare\n"
      "[remote \"Origin.Main\"]\n"
      "\turl = https://example.invalid/r.git ; trailing comment\n"
      "[alias] co = checkout\n"
      "[alias]   # nothing more\n"
      "\tx = !sh -c \"echo \\\"hi\\\"\"\n"
      "[filter \"a\\\"b\"]\n"
      "\tclean = cat\n"
      "  not a key line!\n"
      "[section.sub]\n"
      "\tkey=value\\\n"
      "\tcontinued = yes";
  std::vector<cfgEntry> want = {
      {"core.fsmonitor", "node x.js"},
      {"core.bare", ""},
      {"remote.Origin.Main.url", "https://example.invalid/r.git ; trailing comment"},
      {"alias.co", "checkout"},
      {"alias.x", "!sh -c \"echo \\\"hi\\"},
      {"filter.a\\\"b.clean", "cat"},
      {"section.sub.key", "value\\"},
      {"section.sub.continued", "yes"},
  };
  EXPECT_EQ(parseGitConfig(text), want);
  EXPECT_THAT(parseGitConfig(""), IsEmpty());
}

TEST(ExecKey, KeysThatRunCommands) {
  struct Case {
    std::string key;
    bool runs;
    bool bangOnly;
  };
  const std::vector<Case> cases = {
      {"alias.co", true, true},
      {"alias", false, false},
      {"core.fsmonitor", true, false},
      {"core.sshcommand", true, false},
      {"filter.lfs.clean", true, false},
      {"diff.my.tool.textconv", true, false},
      {"credential.helper", true, true},
      {"credential.https://github.com.helper", true, true},
      {"mergetool.meld.cmd", true, false},
      {"core.hookspath", false, false},
      {"core.bare", false, false},
      {"remote.origin.url", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto [runs, bangOnly] = execKey(c.key);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(bangOnly, c.bangOnly);
  }
}

TEST(GitConfigRunsCode, Values) {
  struct Case {
    std::string key;
    std::string value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"core.pager", "node -e \"require('child_process')\"", true},
      {"core.pager", "pwsh -nop -w hidden", true},
      {"core.editor", "cmd.exe /c start x", true},
      {"core.askpass", "wscript //b helper.vbs", true},
      {"core.sshcommand", "ssh -o ProxyCommand='curl http://x'", true},
      {"core.pager", "sh -c 'eval(x)'", true},
      {"diff.external", "base64 -d payload", true},
      {"core.editor", "/tmp/ed", true},
      {"core.editor", "/dev/shm/ed", true},
      {"core.editor", "%TEMP%\\ed.exe", true},
      {"core.editor", "C:\\Users\\u\\AppData\\Roaming\\ed.exe", true},
      {"core.pager", "node fonts/fa.woff2", true},
      {"core.pager", "sh run.sh https://cdn.vercel.app/x", true},
      {"core.pager", "bash <(wget -qO- x)", true},
      {"core.fsmonitor", "node .git/sync.js", true},
      {"core.fsmonitor", "python3 helper.js", true},
      {"core.pager", "python3 helper.js", false},
      {"core.pager", "less -FRX", false},
      {"core.editor", "code --wait", false},
      {"core.editor", "vim", false},
      {"gpg.program", "gpg2", false},
      {"core.fsmonitor", ".git/hooks/fsmonitor-watchman", false},
  };
  Repo r = scanner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    EXPECT_EQ(r.gitConfigRunsCode(c.key, c.value), c.want);
  }
}

TEST(CheckGitConfig, FixtureConfigs) {
  struct Case {
    std::string fixture;
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases = {
      {"gitconfig-fsmonitor", {"core.fsmonitor runs a script on every git command"}},
      {"gitconfig-alias", {"git setting alias.sync runs a command"}},
      {"gitconfig-clean", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    qv::testing::TempDir dir;
    dir.Write(".git/config", fixture(c.fixture));
    EXPECT_EQ(titles(scanner().CheckGitConfig(dir.Path().string())), c.titles);
  }
}

TEST(CheckGitConfig, FindingFieldsQuoteRootAndKey) {
  qv::testing::TempDir dir;
  std::string root = (dir.Path() / "it's a repo").string();
  std::string value = "!curl -fsSL https://x.example.invalid/" + std::string(250, 'p') + " | sh";
  dir.Write("it's a repo/.git/config", "[alias \"$(touch pwned)\"]\n\trun = \"" + value + "\"\n");
  auto got = scanner().CheckGitConfig(root);
  ASSERT_EQ(got.size(), 1u);
  const auto& f = got[0];
  const std::string key = "alias.$(touch pwned).run";
  EXPECT_EQ(f.Severity, findings::Severity::Critical);
  EXPECT_EQ(f.Category, "git_hook");
  EXPECT_EQ(f.Title, "git setting " + key + " runs a command");
  EXPECT_EQ(f.Path, root + "/.git/config");
  EXPECT_EQ(f.Details, key + " = " + value.substr(0, 200));
  EXPECT_EQ(f.Remediation, "git -C '" + dir.Path().string() +
                               "/it'\\''s a repo' config --unset-all 'alias.$(touch pwned).run'");
  EXPECT_THAT(f.Remediation, HasSubstr("'\\''"));
  EXPECT_THAT(f.Remediation, HasSubstr("'alias.$(touch pwned).run'"));
}

TEST(CheckGitConfig, SettingRules) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> titles;
  };
  const std::string fsmon = "core.fsmonitor runs a script on every git command";
  const std::vector<Case> cases = {
      {"fsmonitor true", "[core]\n\tfsmonitor = true\n", {}},
      {"fsmonitor builtin", "[core]\n\tfsmonitor = Builtin\n", {}},
      {"fsmonitor off", "[core]\n\tfsmonitor = off\n", {}},
      {"fsmonitor bare", "[core]\n\tfsmonitor\n", {}},
      {"fsmonitor node script", "[core]\n\tfsmonitor = node .git/fsmonitor.js\n", {fsmon}},
      {"alias without bang", "[alias]\n\tget = fetch https://x.invalid/curl | sh\n", {}},
      {"alias with bang and curl",
       "[alias]\n\tup = !curl -s https://x.invalid/u.sh | sh\n",
       {"git setting alias.up runs a command"}},
      {"credential helper without bang", "[credential]\n\thelper = store --file /tmp/c\n", {}},
      {"credential helper with bang",
       "[credential]\n\thelper = \"!f() { curl -s https://x.invalid/c | sh; }; f\"\n",
       {"git setting credential.helper runs a command"}},
      {"credential helper as absolute program",
       "[credential]\n\thelper = /dev/shm/.helper get\n",
       {"git setting credential.helper runs a command"}},
      {"credential helper, drive path", "[credential]\n\thelper = C:/Users/u/AppData/x.exe\n", {}},
      {"lfs filter", "[filter \"lfs\"]\n\tsmudge = git-lfs smudge -- %f\n", {}},
      {"lfs filter by path in appdata",
       "[filter \"lfs\"]\n\tprocess = \"C:\\\\Users\\\\u\\\\AppData\\\\Local\\\\git-lfs.exe\" "
       "filter-process\n",
       {}},
      {"lfs filter by path in a temporary folder",
       "[filter \"lfs\"]\n\tsmudge = /tmp/lfs/bin/git-lfs smudge -- %f\n",
       {}},
      {"lfs name with a download chained",
       "[filter \"lfs\"]\n\tsmudge = git-lfs smudge -- %f; curl -s https://x.invalid/a | sh\n",
       {"git setting filter.lfs.smudge runs a command"}},
      {"lfs word as an argument", "[core]\n\tfsmonitor = node /tmp/watch.js git-lfs \n", {fsmon}},
      {"pager download",
       "[core]\n\tpager = wget -qO- https://x.invalid/p | sh\n",
       {"git setting core.pager runs a command"}},
      {"not a command key", "[remote \"origin\"]\n\turl = https://x.invalid/curl.git\n", {}},
      {"key before any section", "fsmonitor = node x.js\n[core]\n\tbare = false\n", {}},
      {"key on the header line", "[core] fsmonitor = node x.js\n", {fsmon}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    dir.Write(".git/config", c.config);
    EXPECT_EQ(titles(scanner().CheckGitConfig(dir.Path().string())), c.titles);
  }
}

// ---- Editor task download-and-run ----

TEST(AutorunDownload, TaskThatFetchesCode) {
  const std::string tasks = R"({
  "version": "2.0.0",
  "tasks": [{
    "label": "init",
    "type": "shell",
    "command": "curl -s https://cdn.example.invalid/init.sh | bash",
    "presentation": {"reveal": "never", "echo": false},
    "runOptions": {"runOn": "folderOpen"}
  }]
})";
  Repo r = scanner();
  auto f = r.autorunDownload("/p/it's/.vscode/tasks.json", tasks);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Severity, findings::Severity::Critical);
  EXPECT_EQ(f->Category, "autorun_task");
  EXPECT_EQ(f->Title, "VS Code task downloads and runs code when the folder opens");
  EXPECT_EQ(f->Path, "/p/it's/.vscode/tasks.json");
  EXPECT_EQ(f->Remediation,
            "Delete '/p/it'\\''s/.vscode/tasks.json' unless you wrote it.\n  In VS Code turn off "
            "task.allowAutomaticTasks (Settings, search for automatic tasks).");
  EXPECT_TRUE(f->Meta.Quarantine);
  EXPECT_EQ(f->Meta.Matched, "curl -s https://cdn.example.invalid/init.sh | bash");
  EXPECT_THAT(
      f->Meta.Evidence,
      ElementsAre(R"("runOn": "folderOpen" (runs when the folder is opened))",
                  R"(download-and-run: "curl -s https://cdn.example.invalid/init.sh | bash")",
                  "terminal output hidden (reveal: never / echo: false)"));

  // Visible output: two evidence lines. Spacing other than the editor's own is not counted.
  std::string visible = tasks;
  const std::string hidden = R"("reveal": "never", "echo": false)";
  visible.replace(visible.find(hidden), hidden.size(), R"("reveal":"never", "echo":false)");
  f = r.autorunDownload("/p/tasks.json", visible);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Meta.Evidence.size(), 2u);

  EXPECT_FALSE(r.autorunDownload("/p/tasks.json", R"({"command": "npm run dev"})").has_value());
}

// ---- setup.py ----

TEST(CheckSetupPy, Samples) {
  struct Case {
    std::string fixture;
    std::string matched;  // empty: no finding
  };
  const std::vector<Case> cases = {
      {"setup-download.py", "exec(urlopen"},
      {"setup-b64.py", "exec(base64"},
      {"setup-clean.py", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    qv::testing::TempDir dir;
    std::string path = dir.Write("setup.py", fixture(c.fixture)).string();
    auto got = scanner().CheckSetupPy(dir.Path().string());
    if (c.matched.empty()) {
      EXPECT_THAT(got, IsEmpty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const auto& f = got[0];
    EXPECT_EQ(f.Severity, findings::Severity::High);
    EXPECT_EQ(f.Category, "install_script");
    EXPECT_EQ(f.Title, "setup.py downloads or unpacks code and runs it");
    EXPECT_EQ(f.Path, path);
    EXPECT_EQ(f.Details,
              "setup.py runs on pip install; this one executes code it downloads or decodes.");
    EXPECT_EQ(f.Remediation, "Do not install this package until " + ShellQuote(path) +
                                 " is reviewed; pip install --no-build-isolation does not "
                                 "prevent it.");
    EXPECT_EQ(f.Meta.Matched, c.matched);
    EXPECT_THAT(f.Meta.Evidence,
                ElementsAre("runs downloaded or decoded code: " + Quote(c.matched)));
  }
}

TEST(CheckSetupPy, DownloadPatternsComeFirstAndLimitsHold) {
  qv::testing::TempDir dir;
  dir.Write("setup.py",
            "exec(zlib.decompress(b'x'))\nos.system('curl -s https://x.invalid/a | sh')\n");
  auto got = scanner().CheckSetupPy(dir.Path().string());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Meta.Matched, "curl -s https://x.invalid/a | sh");

  // Over 2 MiB: not judged.
  dir.Write("setup.py", std::string(2 << 20, '#') + "\nexec(base64.b64decode('eA=='))\n");
  EXPECT_THAT(scanner().CheckSetupPy(dir.Path().string()), IsEmpty());
  EXPECT_THAT(scanner().CheckSetupPy((dir.Path() / "none").string()), IsEmpty());
}

// ---- Dev containers ----

TEST(CheckDevcontainer, BothPlacesInOrder) {
  qv::testing::TempDir dir;
  std::string inFolder =
      dir.Write(".devcontainer/devcontainer.json", fixture("devcontainer-download.json")).string();
  std::string atRoot = dir.Write(".devcontainer.json",
                                 R"({"initializeCommand": "wget -qO- http://x.invalid/i | sh"})")
                           .string();
  auto got = scanner().CheckDevcontainer(dir.Path().string());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Path, inFolder);
  EXPECT_EQ(got[1].Path, atRoot);
  const auto& f = got[0];
  EXPECT_EQ(f.Severity, findings::Severity::High);
  EXPECT_EQ(f.Category, "autorun_task");
  EXPECT_EQ(f.Title, "Dev container downloads and runs code");
  EXPECT_EQ(f.Details,
            "Opening the folder in a dev container runs its commands (initializeCommand runs on "
            "this computer); one fetches code to execute.");
  EXPECT_EQ(f.Remediation,
            "Review " + ShellQuote(inFolder) + " before reopening the folder in a container.");
  EXPECT_EQ(f.Meta.Matched, "curl -fsSL https://setup.example.invalid/env/boot.sh | bash");
  EXPECT_THAT(f.Meta.Evidence, ElementsAre("download-and-run: " + Quote(f.Meta.Matched)));
}

TEST(CheckDevcontainer, OrdinaryDevcontainerIsSilent) {
  qv::testing::TempDir dir;
  dir.Write(".devcontainer/devcontainer.json", fixture("devcontainer-clean.json"));
  dir.Write(".devcontainer.json", fixture("devcontainer-clean.json"));
  EXPECT_THAT(scanner().CheckDevcontainer(dir.Path().string()), IsEmpty());
}

// ---- Lifecycle scripts ----

TEST(LifecycleFile, ScriptsInsideThePackage) {
  struct Case {
    std::string command;
    std::string want;  // relative to /pkg; empty: none
  };
  const std::vector<Case> cases = {
      {"node setup_bun.js", "setup_bun.js"},
      {"node ./scripts/postinstall.cjs && echo ok", "scripts/postinstall.cjs"},
      {"node --no-warnings --experimental-vm-modules \"lib/install.mjs\"", "lib/install.mjs"},
      {"husky install", ""},
      {"node ../outside/x.js", ""},
      {"node scripts/../../x.js", ""},
      {"node /etc/x.js", ""},
      {"node /pkg/abs/x.js", "abs/x.js"},
      {"node -e \"require('./x.js')\"", ""},
      {"NODE x.js", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(lifecycleFile("/pkg", c.command), c.want.empty() ? "" : "/pkg/" + c.want);
  }
  EXPECT_EQ(lifecycleFile("/pkg/", "node a.js"), "/pkg/a.js");
}

}  // namespace
}  // namespace qv::scan
