#include "deps/requirements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "deps/lockfile_test_util.h"
#include "deps/readers.h"
#include "testing/temp_home.h"

namespace qv::deps {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testutil::Describe;

// A project folder that is the root of a repository, below a home folder of its own,
// with no pip configuration anywhere unless a test adds some.
class RequirementsTest : public ::testing::Test {
 protected:
  RequirementsTest() { fs::create_directories(Project() / ".git"); }

  fs::path Project() const { return tmp_.Path() / "home" / "src" / "proj"; }
  fs::path Home() const { return tmp_.Path() / "home"; }
  fs::path Write(const std::string& rel, const std::string& text) const {
    return tmp_.Write("home/src/proj/" + rel, text);
  }

  // Replaces the process facts: the environment, the home folder and pip's files.
  void Facts(std::vector<std::string> env, std::vector<std::string> pipFiles = {}) {
    ProcessFacts f;
    f.Environ = [env] { return env; };
    std::string home = Home().string();
    f.HomeDir = [home]() -> Result<std::string> { return home; };
    f.PipGlobalConfigFiles = [pipFiles] { return pipFiles; };
    facts_.reset();
    facts_.emplace(std::move(f));
  }

  std::vector<std::string> Read(const std::string& rel) {
    return Describe(parseRequirementsFile((Project() / rel).string()));
  }

  qv::testing::TempDir tmp_;
  std::optional<ScopedFacts> facts_{std::in_place, ProcessFacts{}};
};

TEST_F(RequirementsTest, FixtureWithIncludesAndHashes) {
  testutil::CopyFixture("requirements/proj", Project());
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("asgiref 3.7.2 private pypi.acme.internal",
                                                    "celery 5.3.6 private pypi.acme.internal",
                                                    "django 4.2.11 private pypi.acme.internal",
                                                    "gunicorn 21.2.0 private pypi.acme.internal",
                                                    "sqlparse 0.4.4 private pypi.acme.internal"));
  EXPECT_THAT(Read("requirements-dev.txt"),
              ElementsAre("pytest 8.1.1 private pypi.acme.internal dev",
                          "pytest-django 4.8.0 private pypi.acme.internal dev"));
  // Read on its own, the included file still gets the index of the files including it.
  EXPECT_THAT(Describe(parseRequirementsFile((Project() / "requirements/base.txt").string())),
              ElementsAre("acme-auth 0.9.4 private pypi.acme.internal"));
  auto lf = ParseFile((Project() / "requirements-dev.txt").string());
  ASSERT_TRUE(lf.has_value());
  EXPECT_EQ(lf->Packages.size(), 2u);
}

TEST_F(RequirementsTest, VirtualEnvironmentConfiguration) {
  testutil::CopyFixture("requirements/venv", Project());
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("Werkzeug 3.0.1 unknown", "flask 3.0.2 unknown",
                                                    "itsdangerous 2.1.2 unknown"));
  fs::remove(Project() / ".venv/pyvenv.cfg");  // not a virtual environment then
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("Werkzeug 3.0.1 public", "flask 3.0.2 public",
                                                    "itsdangerous 2.1.2 public"));
}

TEST_F(RequirementsTest, Pins) {
  Write("requirements.txt",
        "name==1.0\n"
        "extra[a,b]==1.0\n"
        "marked == 1.0 ; python_version < \"3.12\"\n"
        "hashed==1.0 \\\r\n    --hash=sha256:abc\n"
        "range>=1.0\n"
        "direct @ https://example.com/direct-1.0.tar.gz\n"
        "wild==1.*\n"
        "bare\n"
        "./local/path\n"
        "triple===1.0\n"
        "ver==1.0+local.2!x-y_z\n"
        "commented==2.0 # pinned for a reason\n"
        "# skipped==3.0\n");
  EXPECT_THAT(Read("requirements.txt"),
              ElementsAre("commented 2.0 public", "extra 1.0 public", "hashed 1.0 public",
                          "marked 1.0 public", "name 1.0 public", "ver 1.0+local.2!x-y_z public"));
}

// pip reads a last line without a line feed like any other, in the file itself, in
// the files it includes and in the files that include it.
TEST_F(RequirementsTest, LastLineWithoutLineFeed) {
  Write("requirements.txt", "a==1\nb==2");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 public", "b 2 public"));
  Write("requirements.txt", "a==1\r\nb==2 \\\r\n  --hash=sha256:abc");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 public", "b 2 public"));

  Write("requirements.txt", "-r base.txt\na==1");
  Write("base.txt", "-i https://one.example/simple");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 private one.example"));
  fs::remove(Project() / "base.txt");

  Write("requirements.txt", "a==1");
  Write("all.in", "-i https://two.example/simple\n-r requirements.txt");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 private two.example"));
}

TEST_F(RequirementsTest, DevFromFileName) {
  for (const char* name : {"requirements-dev.txt", "requirements_Dev.txt", "requirements.txt"}) {
    Write(name, "a==1\n");
    auto lf = parseRequirementsFile((Project() / name).string());
    ASSERT_EQ(lf.Packages.size(), 1u) << name;
    EXPECT_EQ(lf.Packages[0].Dev, std::string(name) != "requirements.txt") << name;
  }
}

TEST_F(RequirementsTest, OptionLines) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"-i https://pypi.acme.internal/simple\n", "private pypi.acme.internal"},
      {"--index-url=https://a.example/simple\n-i https://b.example/simple\n", "private b.example"},
      {"-ihttps://a.example/simple\n", "private a.example"},
      {"--index-url 'https://a.example/simple'\n", "private a.example"},
      {"--index-url https://pypi.org/simple\n", "public"},
      {"-i https://${INDEX}/simple\n", "unknown"},
      {"--extra-index-url https://pypi.org/simple\n", "unknown"},
      {"--find-links ./wheels\n", "unknown"},
      {"-f ./wheels\n", "unknown"},
      {"--no-index\n", "unknown"},
      {"--index-urls https://a.example\n", "public"},  // no such option
      {"--trusted-host a.example\n--pre\n-e .\n--hash=sha256:abc\n", "public"},
      {"-r missing.txt\n", "unknown"},
      {"-r ${BASE}/other.txt\n", "unknown"},
  };
  for (const auto& c : cases) {
    Write("requirements.txt", std::string(c.text) + "a==1\n");
    auto got = Read("requirements.txt");
    EXPECT_THAT(got, ElementsAre(std::string("a 1 ") + c.want)) << c.text;
  }
}

TEST_F(RequirementsTest, IncludeDepth) {
  // requirements.txt -> f1 -> ... -> fN, the last one naming a private index
  auto chain = [&](int n) {
    fs::remove_all(Project() / "chain");
    Write("requirements.txt", "-r chain/f1.txt\na==1\n");
    for (int i = 1; i < n; ++i)
      Write(fmt::format("chain/f{}.txt", i), fmt::format("-r f{}.txt\n", i + 1));
    Write(fmt::format("chain/f{}.txt", n), "-i https://deep.example/simple\n");
    return Read("requirements.txt");
  };
  EXPECT_THAT(chain(5), ElementsAre("a 1 private deep.example"));
  EXPECT_THAT(chain(6), ElementsAre("a 1 unknown"));

  fs::remove_all(Project() / "chain");
  Write("requirements.txt", "-r requirements.txt\na==1\n");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 unknown"));
}

// Files that name themselves or each other many times over are followed once per file
// and depth: the read ends, and the cycle still gives unknown as the depth rule says.
TEST_F(RequirementsTest, IncludeCyclesAreFollowedOnce) {
  std::string self;
  for (int i = 0; i < 16; ++i) self += "-r requirements.txt\n";
  Write("requirements.txt", self + "-i https://one.example/simple\na==1\n");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 unknown"));

  std::string toOther, toReq;
  for (int i = 0; i < 9; ++i) {
    toOther += "-r other.txt\n";
    toReq += "-c requirements.txt\n";
  }
  Write("requirements.txt", toOther + "a==1\n");
  Write("other.txt", toReq + "--index-url https://two.example/simple\n");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 unknown"));

  // A file named again at the same depth along another path gives the same answer as
  // its first reading.
  Write("requirements.txt", "-r a.txt\n-r b.txt\nx==1\n");
  Write("a.txt", "-r shared.txt\n");
  Write("b.txt", "-r shared.txt\n-r shared.txt\n");
  Write("shared.txt", "-i https://three.example/simple\n");
  fs::remove(Project() / "other.txt");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("x 1 private three.example"));
  Write("b.txt", "-i https://four.example/simple\n-r shared.txt\n-i https://four.example/simple\n");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("x 1 private four.example"));
}

TEST_F(RequirementsTest, IncludersDecide) {
  Write("requirements.txt", "a==1\n");
  Write("base.in", "-c requirements.txt\n--index-url https://one.example/simple\n");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 private one.example"));

  // An includer one folder up, and another private index in the file itself.
  Write("sub/requirements.txt", "-i https://two.example/simple\nb==1\n");
  Write("all.txt", "-r sub/requirements.txt\n-i https://one.example/simple\n");
  EXPECT_THAT(Read("sub/requirements.txt"), ElementsAre("b 1 unknown"));

  // Files that do not include it change nothing, even with an extra index.
  fs::remove(Project() / "all.txt");
  Write("other.txt", "--extra-index-url https://x.example/simple\n");
  EXPECT_THAT(Read("sub/requirements.txt"), ElementsAre("b 1 private two.example"));
}

TEST_F(RequirementsTest, UnreadableIncluderCandidateGivesUnknown) {
  Write("requirements.txt", "a==1\n");
  fs::create_directories(Project() / "notes.txt" / "x");  // a folder: not read
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 public"));
  fs::create_symlink(Project() / "nowhere", Project() / "dangling.txt");
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 unknown"));
}

TEST_F(RequirementsTest, Environment) {
  Write("requirements.txt", "a==1\n");
  auto conf = tmp_.Write("etc/pip.conf", "[global]\nextra-index-url = https://x.example\n");
  struct {
    std::vector<std::string> env;
    std::vector<std::string> files;
    const char* want;
  } cases[] = {
      {{"Pip_Index_Url=https://nexus.example/simple https://other.example"},
       {},
       "private nexus.example"},
      {{"PIP_INDEX_URL=https://pypi.org/simple"}, {}, "public"},
      {{"PIP_INDEX_URL=not a url"}, {}, "unknown"},
      {{"PIP_EXTRA_INDEX_URL=https://x.example"}, {}, "unknown"},
      {{"PIP_FIND_LINKS=/srv/wheels"}, {}, "unknown"},
      {{"PIP_NO_INDEX=1"}, {}, "unknown"},
      {{"PIP_NO_INDEX=0"}, {}, "public"},
      {{}, {conf.string()}, "unknown"},
      {{"PIP_CONFIG_FILE=NUL"}, {conf.string()}, "public"},
  };
  for (const auto& c : cases) {
    Facts(c.env, c.files);
    EXPECT_THAT(Read("requirements.txt"), ElementsAre(std::string("a 1 ") + c.want))
        << (c.env.empty() ? "" : c.env[0]);
  }
}

TEST_F(RequirementsTest, ConfigurationFiles) {
  Write("requirements.txt", "a==1\n");
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"[install]\nindex_url = https://Nexus.Example/simple\n", "private nexus.example"},
      {"[global]\nINDEX-URL: https://pypi.org/simple\n", "public"},
      {"[global]\nindex-url =\n", "unknown"},
      {"[global]\nno-index = yes\n", "unknown"},
      {"[global]\nno_index = off\n", "public"},
      {"[global]\nfind-links =\n", "unknown"},
      {"# extra-index-url = https://x\n; extra-index-url = https://x\n", "public"},
      {"[global]\nindex-url = https://pypi.org/simple\n    https://continued.example/simple\n",
       "public"},
      {"[global]\ntrusted-host = x.example\n", "public"},
  };
  for (const auto& c : cases) {
    auto conf = tmp_.Write("appdata/pip/pip.ini", c.text);
    // Through pip's own list of files: the application-data folder is one of them.
    ProcessFacts f;
    f.Environ = [this] {
      return std::vector<std::string>{"APPDATA=" + (tmp_.Path() / "appdata").string()};
    };
    f.HomeDir = []() -> Result<std::string> { return Fail("no home"); };
    f.PipGlobalConfigFiles = pipConfigPaths;
    ScopedFacts scoped(std::move(f));
    EXPECT_THAT(Read("requirements.txt"), ElementsAre(std::string("a 1 ") + c.want)) << c.text;
  }
  // Larger than 1 MiB: unknown.
  auto big = tmp_.Write("big/pip.conf", std::string((1 << 20) + 1, '#'));
  Facts({}, {big.string()});
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 unknown"));
  // Two config files naming different private indexes: unknown.
  auto one = tmp_.Write("c1/pip.conf", "[global]\nindex-url = https://one.example\n");
  auto two = tmp_.Write("c2/pip.conf", "[global]\nindex-url = https://two.example\n");
  Facts({}, {one.string(), (tmp_.Path() / "missing.conf").string(), two.string()});
  EXPECT_THAT(Read("requirements.txt"), ElementsAre("a 1 unknown"));
}

TEST_F(RequirementsTest, PipConfigPathsOrder) {
  Facts({"XDG_CONFIG_DIRS=/a::/b", "ProgramData=/pd", "XDG_CONFIG_HOME=/xch", "APPDATA=/ad",
         "virtual_env=/venv", "PIP_CONFIG_FILE=/custom.conf"});
  const std::string h = Home().string();
  EXPECT_THAT(pipConfigPaths(),
              ElementsAre("/etc/pip.conf", "/Library/Application Support/pip/pip.conf",
                          "/a/pip/pip.conf", "/b/pip/pip.conf", "/pd/pip/pip.ini",
                          h + "/.config/pip/pip.conf", h + "/.pip/pip.conf", h + "/pip/pip.ini",
                          h + "/Library/Application Support/pip/pip.conf", "/xch/pip/pip.conf",
                          "/ad/pip/pip.ini", "/venv/pip.conf", "/venv/pip.ini", "/custom.conf"));
  Facts({});
  facts_.reset();
  facts_.emplace(ProcessFacts{});  // no home folder
  EXPECT_THAT(pipConfigPaths(),
              ElementsAre("/etc/pip.conf", "/Library/Application Support/pip/pip.conf",
                          "/etc/xdg/pip/pip.conf"));
}

TEST_F(RequirementsTest, FoldersUpStopsAtRepositoryRootAndHome) {
  Facts({});
  Write("a/b/requirements.txt", "");
  const std::string p = Project().string();
  EXPECT_THAT(foldersUp(p + "/a/b/requirements.txt"), ElementsAre(p + "/a/b", p + "/a", p));
  fs::remove(Project() / ".git");
  // Without a repository root the walk ends below the home folder.
  EXPECT_THAT(foldersUp(p + "/a/../a/b/requirements.txt"),
              ElementsAre(p + "/a/b", p + "/a", p, (Home() / "src").string()));
  // The file's own folder is always searched, the root of the file system never after it.
  auto fromHome = foldersUp(Home().string() + "/requirements.txt");
  ASSERT_GE(fromHome.size(), 2u);
  EXPECT_EQ(fromHome[0], Home().string());
  EXPECT_EQ(fromHome[1], tmp_.Path().string());
  EXPECT_THAT(fromHome, ::testing::Not(::testing::Contains("/")));
  EXPECT_THAT(foldersUp("/requirements.txt"), ElementsAre("/"));
}

TEST_F(RequirementsTest, VenvConfigPaths) {
  Write(".venv/pyvenv.cfg", "");
  Write("env/pip.conf", "");  // no pyvenv.cfg: not a virtual environment
  Write("venv", "a file, not a folder");
  Write("sub/requirements.txt", "");
  Write("sub/.env/pyvenv.cfg", "");
  const std::string p = Project().string();
  auto [paths, fault] = venvConfigPaths(p + "/sub/requirements.txt");
  EXPECT_FALSE(fault);
  EXPECT_THAT(paths, ElementsAre(p + "/sub/.env/pip.conf", p + "/sub/.env/pip.ini",
                                 p + "/.venv/pip.conf", p + "/.venv/pip.ini"));
}

TEST(RequirementLines, JoinsAndCleans) {
  EXPECT_THAT(requirementLines("a==1 \\\r\n  --hash=x\r\n\n  # c\nb==2 # note\n#x\n-r  f.txt \n"
                               "c==3#not-a-comment\n"),
              ElementsAre("a==1    --hash=x", "b==2", "-r  f.txt", "c==3#not-a-comment"));
}

TEST(OptionValue, ShortAndLongNames) {
  struct {
    const char* line;
    std::initializer_list<std::string_view> names;
    const char* value;
    bool given;
  } cases[] = {
      {"-r base.txt", {"-r", "--requirement"}, "base.txt", true},
      {"-rbase.txt", {"-r", "--requirement"}, "base.txt", true},
      {"--requirement=base.txt", {"-r", "--requirement"}, "base.txt", true},
      {"--requirement\t\"base.txt\"", {"-r", "--requirement"}, "base.txt", true},
      {"--requirements base.txt", {"-r", "--requirement"}, "", false},
      {"--no-index", {"--no-index"}, "", true},
      {"-i", {"-i"}, "", true},
      {"-c=c.txt", {"-c"}, "c.txt", true},
      {"-e .", {"-r"}, "", false},
  };
  for (const auto& c : cases) {
    auto [value, given] = optionValue(c.line, c.names);
    EXPECT_EQ(value, c.value) << c.line;
    EXPECT_EQ(given, c.given) << c.line;
  }
}

TEST(PipTrue, Values) {
  for (const char* t : {"", " ", "0", "f", "N", "no", "OFF", "false"})
    EXPECT_FALSE(pipTrue(t)) << t;
  for (const char* t : {"1", "yes", "true", "on", "fa", "2"}) EXPECT_TRUE(pipTrue(t)) << t;
}

TEST(Requirements, MissingFile) {
  EXPECT_THAT(Describe(parseRequirementsFile("/nonexistent/requirements.txt")),
              ElementsAre("error: cannot read file"));
}

}  // namespace
}  // namespace qv::deps
