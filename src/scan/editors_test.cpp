#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "deps/deps.h"
#include "scan/machine_fixture.h"
#include "scan/traces.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using findings::Severity;
using ::testing::IsEmpty;

// Stands in for the search path and npm's process facts for the life of the object.
struct FakeNpm {
  std::function<std::string(const std::string&)> saved = lookProgram;
  deps::ScopedFacts facts;
  FakeNpm(bool onPath, deps::ProcessFacts f) : facts(std::move(f)) {
    lookProgram = [onPath](const std::string& name) {
      return onPath && name == "npm" ? std::string("/usr/bin/npm") : std::string();
    };
  }
  ~FakeNpm() { lookProgram = saved; }
};

deps::ProcessFacts envFacts(std::vector<std::string> env) {
  deps::ProcessFacts f;
  f.Environ = [env] { return env; };
  return f;
}

TEST(CheckEditorInjection, InjectedExtensionFile) {
  Machine2 m;
  FakeNpm npm(false, {});
  m.copy("editor", ".vscode/extensions");
  auto found = m.sys.CheckEditorInjection();
  ASSERT_EQ(found.size(), 1u);  // node_modules is not entered; only .js files are read
  std::string path = m.at(".vscode/extensions/ext-bad/out/extension.js").string();
  EXPECT_EQ(found[0].Severity, Severity::Critical);
  EXPECT_EQ(found[0].Category, "editor_injection");
  EXPECT_EQ(found[0].Title, "Injected payload in editor/app file: extension.js");
  EXPECT_EQ(found[0].Path, path);
  EXPECT_EQ(found[0].Details,
            "Joyfill variant injects into VS Code, Cursor, Discord, GitHub Desktop.");
  EXPECT_EQ(found[0].Remediation, "Reinstall the affected app; delete " + path + ".");

  Machine2 clean;
  clean.copy("editor/ext-clean", ".cursor/extensions/ext-clean");
  EXPECT_THAT(clean.sys.CheckEditorInjection(), IsEmpty());
  EXPECT_THAT(clean.runner.Lines(), IsEmpty());
}

TEST(CheckEditorInjection, CleanFilesAreRememberedAndSkipped) {
  Machine2 m;
  FakeNpm npm(false, {});
  CleanFiles cache;
  m.sys.CleanFiles = &cache;
  std::string empty = m.write(".config/discord/app/empty.cjs", "").string();
  std::string bad = m.write(".config/discord/app/index.mjs", "x").string();
  EXPECT_THAT(m.sys.CheckEditorInjection(), IsEmpty());
  struct stat st {};
  ASSERT_EQ(::stat(empty.c_str(), &st), 0);
  EXPECT_TRUE(cache.Clean(m.sys.I, empty, "editor", st));
  // A file already found clean is not read again while its facts stay the same; a changed
  // one is.
  ASSERT_EQ(::stat(bad.c_str(), &st), 0);
  EXPECT_TRUE(cache.Clean(m.sys.I, bad, "editor", st));
  m.write(".config/discord/app/index.mjs", "global['!']='8-st12';");
  auto found = m.sys.CheckEditorInjection();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Path, bad);
}

TEST(CheckEditorInjection, GlobalNpmFromSettingsWithoutRunningIt) {
  struct Case {
    const char* cli;  // fixture, or "" for none
    size_t pad;       // bytes added to the clean copy
    bool chalk;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"cli.clean.js", 0, false, {}},
      {"cli.backdoored.js.inert",
       0,
       true,
       {"Compromised package installed globally: chalk", "Global npm CLI is backdoored"}},
      {"cli.clean.js", 9000, false, {"Global npm cli.js is unusually large (9054 bytes)"}},
      {"", 0, true, {"Compromised package installed globally: chalk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cli);
    Machine2 m;
    std::string prefix = m.at("npm-global").string();
    FakeNpm npm(true, envFacts({"npm_config_prefix=" + prefix}));
    std::string root = prefix + "/lib/node_modules";
    fs::create_directories(root + "/left-pad");
    if (c.chalk) fs::create_directories(root + "/chalk");
    if (*c.cli != '\0') {
      m.copy(c.cli, "npm-global/lib/node_modules/npm/lib/cli.js");
      if (c.pad > 0)
        m.write("npm-global/lib/node_modules/npm/lib/cli.js",
                testing::ReadFile(fixture2(c.cli)) + std::string(c.pad, ' '));
    }
    auto found = m.sys.CheckEditorInjection();
    std::vector<std::string> titles;
    for (const auto& f : found) titles.push_back(f.Title);
    EXPECT_EQ(titles, c.titles);
    for (const auto& f : found) {
      if (f.Category == "compromised_package") {
        EXPECT_EQ(f.Path, root + "/chalk");
        EXPECT_EQ(f.Remediation, "npm uninstall -g chalk");
      } else if (f.Severity == Severity::Critical) {
        EXPECT_EQ(f.Details, "size 47 bytes");
        EXPECT_EQ(f.Remediation,
                  "Reinstall Node/npm from nodejs.org; do not use the current npm to do it.");
      }
    }
    EXPECT_THAT(m.runner.Lines(), IsEmpty());  // npm itself never runs
  }
  // Without npm on the search path the global folder is not looked at.
  Machine2 m;
  FakeNpm npm(false, envFacts({"npm_config_prefix=" + m.at("p").string()}));
  fs::create_directories(m.at("p/lib/node_modules/chalk"));
  EXPECT_THAT(m.sys.CheckEditorInjection(), IsEmpty());
}

TEST(NpmGlobalRoot, SettingsChainAndNodeLocation) {
  testing::TempDir dir;
  std::string home = (dir.Path() / "home").string();
  dir.Write("home/.npmrc", "prefix=~/.npm-global\n");
  dir.Write("custom.npmrc", "prefix=/opt/npm-user\n");
  dir.Write("node/etc/npmrc", "prefix=/opt/npm-system\n");
  dir.Write("node/bin/node", "");
  std::string node = (dir.Path() / "node/bin/node").string();
  struct Case {
    std::vector<std::string> env;
    bool withHome;
    std::string os;
    std::string nodePath;
    std::string want;
  };
  const Case cases[] = {
      {{"npm_config_prefix=/env/prefix"}, true, "linux", node, "/env/prefix/lib/node_modules"},
      {{}, true, "linux", node, home + "/.npm-global/lib/node_modules"},
      {{"NPM_CONFIG_USERCONFIG=" + (dir.Path() / "custom.npmrc").string()},
       true,
       "linux",
       node,
       "/opt/npm-user/lib/node_modules"},
      {{}, false, "linux", node, "/opt/npm-system/lib/node_modules"},
      {{}, false, "linux", "/nowhere/bin/node", "/nowhere/lib/node_modules"},
      {{}, false, "linux", "", ""},
      {{}, false, "windows", "C:\\nodejs\\node.exe", "C:\\nodejs\\node_modules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    deps::ProcessFacts f;
    f.Environ = [env = c.env] { return env; };
    if (c.withHome) f.HomeDir = [home]() -> Result<std::string> { return home; };
    if (!c.nodePath.empty()) f.LookNode = [p = c.nodePath]() -> Result<std::string> { return p; };
    deps::ScopedFacts scoped(f);
    platform::Info info;
    info.OS = c.os;
    EXPECT_EQ(npmGlobalRoot(info), c.want);
  }
}

}  // namespace
}  // namespace qv::scan
