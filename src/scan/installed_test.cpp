#include "scan/installed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_home.h"

namespace qv::scan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

deps::Package pkg(std::string eco, std::string name, std::string version) {
  deps::Package p;
  p.Ecosystem = std::move(eco);
  p.Name = std::move(name);
  p.Version = std::move(version);
  return p;
}

std::string npmManifest(const std::string& version) {
  return R"({"name":"x","version":")" + version + R"("})";
}

// The project folder with links resolved, as the results name it.
std::string real(const testing::TempDir& dir, const std::string& rel = "") {
  fs::path p = fs::canonical(dir.Path());
  return rel.empty() ? p.string() : (p / rel).string();
}

TEST(SafeSegments, RefusesPartsThatLeaveTheFolder) {
  struct Case {
    std::vector<std::string> parts;
    bool safe;
  };
  const std::vector<Case> cases = {
      {{"left-pad"}, true},     {{"@corp", "tool"}, true},
      {{"..."}, true},          {{""}, false},
      {{"."}, false},           {{".."}, false},
      {{"@corp", ".."}, false}, {{"a\\b"}, false},
      {{"c:"}, false},          {{std::string("a\0b", 3)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeSegments(c.parts), c.safe) << ::testing::PrintToString(c.parts);
  }
}

TEST(MetadataVersion, FirstVersionHeaderBeforeTheBody) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Metadata-Version: 2.1\nName: foo\nVersion:  2.0 \n\nVersion: 9\n", "2.0"},
      {"Metadata-Version: 2.1\r\nVersion: 1.4.2\r\n", "1.4.2"},
      {"Name: foo\n   \nVersion: 3.0\n", ""},
      {"Name: foo\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(metadataVersionIn(c.text), c.want) << c.text;
}

TEST(RecordDirs, TopLevelFoldersOnce) {
  const std::string record =
      "foo_bar/__init__.py,sha256=x,10\n"
      "\"foo_bar/core.py\",sha256=y,20\n"
      "foo_bar_plugins/a.py,,\n"
      "foo_bar-2.0.dist-info/METADATA,,\n"
      "__pycache__/x.pyc,,\n"
      "toplevel.py,,\n"
      "../../bin/foo,,\n"
      "empty/,,\n"
      "back\\slash/x,,\n";
  EXPECT_THAT(recordDirsIn(record, "foo_bar-2.0.dist-info"),
              ElementsAre("foo_bar", "foo_bar_plugins"));
  EXPECT_THAT(recordDirsIn("toplevel.py,,\n", "x.dist-info"), IsEmpty());
}

TEST(InstalledCopies, NpmCopiesOfTheLockedVersionOnly) {
  testing::TempDir dir;
  dir.Write("node_modules/target/package.json", npmManifest("1.0.0"));
  dir.Write("node_modules/a/node_modules/target/package.json", npmManifest("1.0.0"));
  dir.Write("node_modules/b/node_modules/target/package.json", npmManifest("2.0.0"));
  dir.Write("node_modules/@s/c/node_modules/target/package.json", npmManifest("1.0.0"));
  dir.Write("node_modules/@corp/tool/package.json", npmManifest("1.0.0"));
  dir.Write("node_modules/.bin/node_modules/target/package.json", npmManifest("1.0.0"));
  const std::string project = dir.Path().string();

  EXPECT_THAT(installedCopies(project, pkg("npm", "target", "1.0.0")),
              ElementsAre(real(dir, "node_modules/target"),
                          real(dir, "node_modules/@s/c/node_modules/target"),
                          real(dir, "node_modules/a/node_modules/target")));
  EXPECT_THAT(installedCopies(project, pkg("npm", "target", "2.0.0")),
              ElementsAre(real(dir, "node_modules/b/node_modules/target")));
  EXPECT_THAT(installedCopies(project, pkg("npm", "@corp/tool", "1.0.0")),
              ElementsAre(real(dir, "node_modules/@corp/tool")));

  for (const char* name : {"@corp/tool/extra", "corp/tool", "@corp", "..", "@corp/..", "../x"}) {
    EXPECT_THAT(installedCopies(project, pkg("npm", name, "1.0.0")), IsEmpty()) << name;
  }
  EXPECT_THAT(installedCopies(project, pkg("Go", "target", "1.0.0")), IsEmpty());
}

TEST(InstalledCopies, LinksResolveInsideTheProjectOnly) {
  testing::TempDir outside;
  outside.Write("node_modules/target/package.json", npmManifest("1.0.0"));
  outside.Write("pkg/package.json", npmManifest("1.0.0"));
  testing::TempDir dir;
  dir.Write("packages/target/package.json", npmManifest("1.0.0"));
  dir.Write("node_modules/.keep", "");
  fs::create_directories(dir.Path() / "node_modules/nested/node_modules");
  // A workspace link inside the project, a second link to the same folder, a link out of
  // the project, a link to the project itself, and a linked folder holding its own copy.
  fs::create_directory_symlink("../packages/target", dir.Path() / "node_modules/target");
  fs::create_directory_symlink("../../../packages/target",
                               dir.Path() / "node_modules/nested/node_modules/target");
  fs::create_directories(dir.Path() / "node_modules/out/node_modules");
  fs::create_directory_symlink(outside.Path() / "pkg",
                               dir.Path() / "node_modules/out/node_modules/target");
  fs::create_directories(dir.Path() / "node_modules/self/node_modules");
  fs::create_directory_symlink(dir.Path(), dir.Path() / "node_modules/self/node_modules/target");
  fs::create_directory_symlink(outside.Path(), dir.Path() / "node_modules/linked");
  dir.Write("package.json", npmManifest("1.0.0"));

  EXPECT_THAT(installedCopies(dir.Path().string(), pkg("npm", "target", "1.0.0")),
              ElementsAre(real(dir, "packages/target")));
  // The same through a link to the project folder.
  testing::TempDir links;
  fs::create_directory_symlink(dir.Path(), links.Path() / "proj");
  EXPECT_THAT(installedCopies((links.Path() / "proj").string(), pkg("npm", "target", "1.0.0")),
              ElementsAre(real(dir, "packages/target")));
}

TEST(InstalledCopies, NodeModulesLinkIsNotEntered) {
  testing::TempDir outside;
  outside.Write("target/package.json", npmManifest("1.0.0"));
  testing::TempDir dir;
  dir.Write("node_modules/a/package.json", npmManifest("1.0.0"));
  fs::create_directory_symlink(outside.Path(), dir.Path() / "node_modules/a/node_modules");
  EXPECT_THAT(npmCopies((dir.Path() / "node_modules").string(), {"target"}), IsEmpty());
}

// Metadata reached through a link that leaves the project is never read: a copy only
// counts when its own files inside the project say so.
TEST(InstalledCopies, NothingOutsideTheProjectIsRead) {
  testing::TempDir outside;
  const fs::path manifest = outside.Write("package.json", npmManifest("1.0.0"));
  outside.Write("venv/lib/python3.11/site-packages/evil-1.0.dist-info/METADATA", "Version: 1.0\n");
  outside.Write("vendor/composer/installed.json", R"([{"name":"acme/widget","version":"1.0"}])");
  const fs::path metadata = outside.Write("METADATA", "Version: 1.0\n");

  testing::TempDir dir;
  fs::create_directories(dir.Path() / "node_modules/target");
  fs::create_symlink(manifest, dir.Path() / "node_modules/target/package.json");
  fs::create_directory_symlink(outside.Path() / "venv", dir.Path() / ".venv");
  fs::create_directory_symlink(outside.Path() / "vendor", dir.Path() / "vendor");
  const std::string project = dir.Path().string();
  EXPECT_THAT(installedCopies(project, pkg("npm", "target", "1.0.0")), IsEmpty());
  EXPECT_THAT(installedCopies(project, pkg("PyPI", "evil", "1.0")), IsEmpty());
  EXPECT_FALSE(composerInstalled(project, pkg("Packagist", "acme/widget", "1.0")));

  testing::TempDir linkedFile;
  const std::string dist = ".venv/lib/python3.11/site-packages/evil-1.0.dist-info";
  fs::create_directories(linkedFile.Path() / dist);
  fs::create_symlink(metadata, linkedFile.Path() / dist / "METADATA");
  EXPECT_THAT(installedCopies(linkedFile.Path().string(), pkg("PyPI", "evil", "1.0")), IsEmpty());
}

TEST(InstalledCopies, NpmSearchStopsAtItsBounds) {
  testing::TempDir dir;
  std::string rel = "node_modules";
  for (int i = 0; i < 18; ++i) rel += "/p/node_modules";
  dir.Write(rel + "/target/package.json", npmManifest("1.0.0"));
  EXPECT_THAT(npmCopies((dir.Path() / "node_modules").string(), {"target"}), IsEmpty());

  testing::TempDir wide;
  wide.Write("node_modules/a/node_modules/target/package.json", npmManifest("1.0.0"));
  wide.Write("node_modules/b/node_modules/target/package.json", npmManifest("1.0.0"));
  const std::string start = (wide.Path() / "node_modules").string();
  EXPECT_EQ(npmCopies(start, {"target"}).size(), 2u);
  EXPECT_EQ(npmCopies(start, {"target"}, 2).size(), 1u);
}

TEST(InstalledCopies, ComposerPackageConfirmedByInstalledJson) {
  struct Case {
    std::string name;
    std::string installed;
    bool found;
  };
  const std::vector<Case> cases = {
      {"v-prefixed version", R"({"packages":[{"name":"Acme/Widget","version":"v1.2.3"}]})", true},
      {"older bare array", R"([{"name":"acme/widget","version":"1.2.3"}])", true},
      {"other version", R"({"packages":[{"name":"acme/widget","version":"1.2.4"}]})", false},
      {"not json", "{", false},
      {"no list", R"({"dev":true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write("vendor/composer/installed.json", c.installed);
    dir.Write("vendor/acme/widget/composer.json", "{}");
    auto got = installedCopies(dir.Path().string(), pkg("Packagist", "Acme/Widget", "1.2.3"));
    if (c.found) {
      EXPECT_THAT(got, ElementsAre(real(dir, "vendor/acme/widget")));
    } else {
      EXPECT_THAT(got, IsEmpty());
    }
  }
  testing::TempDir dir;
  dir.Write("vendor/composer/installed.json", R"([{"name":"acme/..","version":"1.0"}])");
  EXPECT_THAT(installedCopies(dir.Path().string(), pkg("Packagist", "acme/..", "1.0")), IsEmpty());
  EXPECT_THAT(installedCopies(dir.Path().string(), pkg("Packagist", "acme", "1.0")), IsEmpty());
}

TEST(InstalledCopies, PythonDistributionAndItsFolders) {
  testing::TempDir dir;
  const std::string site = ".venv/lib/python3.11/site-packages/";
  const std::string dist = site + "foo_bar-2.0.dist-info/";
  dir.Write(dist + "METADATA", "Metadata-Version: 2.1\nName: Foo.Bar\nVersion: 2.0\n\nBody\n");
  dir.Write(dist + "RECORD",
            "foo_bar/__init__.py,,\nfoo_bar-2.0.dist-info/RECORD,,\n__pycache__/x.pyc,,\n"
            "foo_ext/x.py,,\nfoo_bar.py,,\n");
  dir.Write(site + "foo_bar/__init__.py", "");
  dir.Write(site + "foo_ext/x.py", "");
  dir.Write(site + "__pycache__/x.pyc", "");
  // Another version in the Windows layout, and a look-alike name.
  dir.Write(".venv/Lib/site-packages/foo_bar-1.0.dist-info/METADATA", "Version: 1.0\n");
  dir.Write(site + "foo_barx-2.0.dist-info/METADATA", "Version: 2.0\n");

  EXPECT_THAT(installedCopies(dir.Path().string(), pkg("PyPI", "Foo.Bar", "2.0")),
              ElementsAre(real(dir, dist.substr(0, dist.size() - 1)), real(dir, site + "foo_bar"),
                          real(dir, site + "foo_ext")));
  EXPECT_THAT(installedCopies(dir.Path().string(), pkg("PyPI", "foo-bar", "1.0")),
              ElementsAre(real(dir, ".venv/Lib/site-packages/foo_bar-1.0.dist-info")));
  EXPECT_THAT(installedCopies(dir.Path().string(), pkg("PyPI", "foo-bar", "3.0")), IsEmpty());
  EXPECT_THAT(installedCopies(dir.Path().string(), pkg("PyPI", "__", "2.0")), IsEmpty());
  EXPECT_THAT(installedCopies(dir.Path().string(), pkg("PyPI", "a:b", "2.0")), IsEmpty());
}

}  // namespace
}  // namespace qv::scan
