#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deps/lockfile_test_util.h"
#include "deps/python.h"
#include "deps/readers.h"
#include "testing/temp_home.h"

namespace qv::deps {

void PrintTo(const tomlEntry& e, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(e.header) << ", " << ::testing::PrintToString(e.key)
      << ", " << ::testing::PrintToString(e.val) << (e.array ? ", array}" : "}");
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Describe;

TEST(PypiSource, ClassifiesIndexHosts) {
  struct {
    const char* url;
    Source src;
    const char* reg;
  } cases[] = {
      {"https://pypi.org/simple", Source::Public, ""},
      {"https://PyPI.Python.org/simple/", Source::Public, ""},
      {"https://files.pythonhosted.org/packages/x.whl", Source::Public, ""},
      {"https://pypi.acme.internal:8443/simple", Source::Private, "pypi.acme.internal"},
      {"http://user:pw@Nexus.Example/repository/pypi/simple", Source::Private, "nexus.example"},
      {"https://${PYPI_HOST}/simple", Source::Unknown, ""},
      {"https://pypi.org/simple/${EXTRA}", Source::Unknown, ""},
      {"file:///srv/wheels", Source::Unknown, ""},
      {"pypi.org/simple", Source::Unknown, ""},
      {"", Source::Unknown, ""},
  };
  for (const auto& c : cases) {
    auto info = pypiSource(c.url);
    EXPECT_EQ(info.src, c.src) << c.url;
    EXPECT_EQ(info.reg, c.reg) << c.url;
  }
}

TEST(TomlEntries, SeesOnlyLinesThatAreNotIndented) {
  auto got = tomlEntries(
      "top = 1\r\n"
      "[[package]]  # first\n"
      "name = \"a\"\n"
      "  version = \"indented\"\n"
      "\tx = 1\n"
      "# comment = 2\n"
      "deps = [\n"
      "    { name = \"b\" },\n"
      "]\n"
      "no equals sign\n"
      "\n"
      "[ package.source ]\n"
      "url = \"https://x\" # why\n");
  std::vector<tomlEntry> want = {
      {"", "top", "1", false},
      {"package", "", "", true},
      {"package", "name", "\"a\"", false},
      {"package", "deps", "[", false},
      {"package.source", "", "", false},
      {"package.source", "url", "\"https://x\" # why", false},
  };
  EXPECT_EQ(got, want);
}

// Lines inside multi-line strings and arrays belong to the value that opened them,
// however they look.
TEST(TomlEntries, MultiLineValuesAreNoEntries) {
  struct {
    const char* text;
    std::vector<tomlEntry> want;
  } cases[] = {
      {"a = \"\"\"\n[[package]]\nname = \"x\"\n\"\"\"\nb = 1\n",
       {{"", "a", "\"\"\"", false}, {"", "b", "1", false}}},
      {"a = '''\nname = \"x\"\n'''\nb = 1\n", {{"", "a", "'''", false}, {"", "b", "1", false}}},
      {"a = \"\"\"x\"\"\" # c\nname = 2\n",
       {{"", "a", "\"\"\"x\"\"\" # c", false}, {"", "name", "2", false}}},
      // Escaped quotes and up to two quotes before the closing three stay inside.
      {"a = \"\"\"\\\"\"\"\nname = 1\n\"\"\"\"\"\nb = 2\n",
       {{"", "a", "\"\"\"\\\"\"\"", false}, {"", "b", "2", false}}},
      {"a = '''x\\'''\nb = 1\n", {{"", "a", "'''x\\'''", false}, {"", "b", "1", false}}},
      {"a = ''''x'''''\nb = 1\n", {{"", "a", "''''x'''''", false}, {"", "b", "1", false}}},
      // Quotes inside one-line strings and comments open nothing.
      {"a = \"'''\" # \"\"\"\nb = '\"\"\"'\nc = \"\\\"\"\nd = 1\n",
       {{"", "a", "\"'''\" # \"\"\"", false},
        {"", "b", "'\"\"\"'", false},
        {"", "c", "\"\\\"\"", false},
        {"", "d", "1", false}}},
      // Arrays over several lines, with strings and nested arrays at the line start.
      {"a = [\n[1, 2],\n\"[x]\",\n{ y = \"]\" },\n]\n[t]\nb = 1\n",
       {{"", "a", "[", false}, {"t", "", "", false}, {"t", "b", "1", false}}},
      {"  a = [\n'''\n[[package]]\n''']\nb = 1\n", {{"", "b", "1", false}}},
      // A quoted key is the key the tools read.
      {"\"name\" = \"x\"\n'version' = \"1\"\n",
       {{"", "name", "\"x\"", false}, {"", "version", "\"1\"", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlEntries(c.text), c.want) << c.text;
}

TEST(TomlInlineFirst, FirstKeyAndValue) {
  struct {
    const char* in;
    const char* key;
    const char* val;
  } cases[] = {
      {R"({ registry = "https://pypi.org/simple" })", "registry", "https://pypi.org/simple"},
      {R"({ editable = "." })", "editable", "."},
      {R"({ git = "https://github.com/a/b?rev=1#abc", subdirectory = "x" })", "git",
       "https://github.com/a/b?rev=1#abc"},
      {R"({ virtual = "." })", "virtual", "."},
      {"{ }", "", ""},
      {"plain", "", ""},
  };
  for (const auto& c : cases) {
    auto [k, v] = tomlInlineFirst(c.in);
    EXPECT_EQ(k, c.key) << c.in;
    EXPECT_EQ(v, c.val) << c.in;
  }
}

TEST(UvLock, Fixture) {
  auto lf = parseUvLockFile(testutil::Fixture("python/uv/uv.lock").string());
  EXPECT_EQ(lf.Ecosystem, "PyPI");
  EXPECT_THAT(
      Describe(lf),
      ElementsAre("acme-auth 0.9.4 private pypi.acme.internal", "acme-common 0.3.0 unknown",
                  "acme-ingest 1.2.0 unknown", "anyio 4.3.0 public", "certifi 2024.2.2 public",
                  "h11 0.14.0 public", "httpcore 1.0.5 public", "httpx 0.27.0 public",
                  "idna 3.7 public", "sniffio 1.3.1 public", "tenacity 8.2.3 unknown"));
}

TEST(UvLock, EdgeCases) {
  auto lf = parseUvLock("uv.lock",
                        "version = 1\n"
                        "[[package]]\n"
                        "  name = \"hidden\"\n"
                        "version = \"1.0\"\n"
                        "source = { registry = \"https://pypi.org/simple\" }\n"
                        "[[package]]\n"
                        "name = \"noversion\"\n"
                        "[[package]]\n"
                        "name = \"dup\"\n"
                        "version = \"2.0\"\n"
                        "source = { registry = \"https://pypi.org/simple\" }\n"
                        "[[package]]\n"
                        "name = \"dup\"\n"
                        "version = \"2.0\"\n"
                        "source = { url = \"https://example.com/dup-2.0.tar.gz\" }\n"
                        "[package.metadata]\n"
                        "name = \"ignored\"\n"
                        "[[package]]\n"
                        "name = 'quoted' # comment\n"
                        "version = \"3.0\"\n"
                        "source = { registry = \"https://pypi.org/simple\" }\n"
                        "[[package]]\n"
                        "name = \"cut\"\n"
                        "version = \"4.0\"\n");
  // The duplicate with an unknown origin makes the merged package unknown.
  EXPECT_THAT(Describe(lf), ElementsAre("cut 4.0 unknown", "dup 2.0 unknown", "quoted 3.0 public"));
  EXPECT_THAT(Describe(parseUvLockFile("/nonexistent/uv.lock")),
              ElementsAre("error: cannot read file"));
}

TEST(UvLock, MultiLineStringsInventNothing) {
  auto lf = parseUvLockFile(testutil::Fixture("python/multiline-uv/uv.lock").string());
  EXPECT_THAT(Describe(lf),
              ElementsAre("app 0.1.0 unknown", "idna 3.7 public", "sniffio 1.3.1 public"));
}

TEST(PoetryLock, MultiLineStringsInventNothing) {
  auto lf = parsePoetryLockFile(testutil::Fixture("python/multiline-poetry/poetry.lock").string());
  EXPECT_THAT(Describe(lf), ElementsAre("docs-tool 1.0.0 public", "pytest 8.1.1 public dev",
                                        "requests 2.31.0 public"));
}

TEST(PoetryLock, Fixture) {
  auto lf = parsePoetryLockFile(testutil::Fixture("python/poetry/poetry.lock").string());
  EXPECT_THAT(Describe(lf), ElementsAre("acme-billing 1.4.2 private pypi.acme.internal",
                                        "certifi 2024.2.2 public", "colorama 0.4.6 public dev",
                                        "pdfkit 1.0.0 unknown", "pytest 8.1.1 public dev",
                                        "requests 2.31.0 public"));
}

constexpr const char* kPoetryTail = "[metadata]\nlock-version = \"2.1\"\n";

TEST(PoetryLock, GroupsCategoryAndSourceTables) {
  qv::testing::TempDir dir;
  auto lock = dir.Write("poetry.lock", std::string(R"([[package]]
name = "a"
version = "1.0"
groups = ["dev"]

[[package]]
name = "b"
version = "1.0"
groups = ["dev", 'main']

[[package]]
name = "c"
version = "1.0"
category = "dev"

[[package]]
name = "d"
version = "1.0"
category = "main"

[[package]]
name = "e"
version = "1.0"

[package.source]
type = "legacy"
url = "https://Nexus.Example/simple"

[[package]]
name = "f"
version = "1.0"

[package.source]
type = "git"
url = "https://github.com/x/f.git"

[[package]]
name = "g"
version = "1.0"

[package.source]
type = "legacy"
url = "https://pypi.org/simple"

)") + kPoetryTail);
  EXPECT_THAT(Describe(parsePoetryLockFile(lock.string())),
              ElementsAre("a 1.0 public dev", "b 1.0 public", "c 1.0 public dev", "d 1.0 public",
                          "e 1.0 private nexus.example", "f 1.0 unknown", "g 1.0 public"));
}

TEST(PoetryLock, PrimarySourceInPyproject) {
  struct {
    const char* pyproject;  // nullptr: none
    bool primary;
  } cases[] = {
      {nullptr, false},
      {"[[tool.poetry.source]]\nname = \"acme\"\nurl = \"https://x\"\npriority = \"explicit\"\n",
       false},
      {"[[tool.poetry.source]]\nname = \"acme\"\nurl = \"https://x\"\npriority = \"Primary\"\n",
       true},
      {"[[tool.poetry.source]]\npriority = 'default'\n", true},
      {"[[tool.poetry.source]]\nname = \"acme\"\ndefault = true\n", true},
      {"[tool.poetry]\npriority = \"primary\"\n", false},
  };
  for (const auto& c : cases) {
    qv::testing::TempDir dir;
    if (c.pyproject) dir.Write("pyproject.toml", c.pyproject);
    EXPECT_EQ(poetryPrimarySource(dir.Path().string()), c.primary)
        << (c.pyproject ? c.pyproject : "none");
    auto lock =
        dir.Write("poetry.lock",
                  std::string("[[package]]\nname = \"a\"\nversion = \"1.0\"\n") +
                      "[[package]]\nname = \"b\"\nversion = \"1.0\"\n"
                      "[package.source]\ntype = \"legacy\"\nurl = \"https://pypi.org/simple\"\n" +
                      kPoetryTail);
    EXPECT_THAT(Describe(parsePoetryLockFile(lock.string())),
                ElementsAre(c.primary ? "a 1.0 unknown" : "a 1.0 public", "b 1.0 public"));
  }
}

TEST(PoetryLock, UnreadablePyprojectMakesDefaultUnknown) {
  qv::testing::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "pyproject.toml");  // not a regular file
  EXPECT_TRUE(poetryPrimarySource(dir.Path().string()));
}

TEST(PoetryLock, CutBeforeMetadata) {
  auto lf = parsePoetryLock("poetry.lock",
                            "[[package]]\nname = \"a\"\nversion = \"1.0\"\n"
                            "[[package]]\nname = \"b\"\nversion = \"2.0\"\n"
                            "[package.dependencies]\nx = \"*\"\n");
  EXPECT_THAT(Describe(lf), ElementsAre("a 1.0 public", "b 2.0 unknown"));
  // Its source table still decides.
  lf = parsePoetryLock("poetry.lock",
                       "[[package]]\nname = \"b\"\nversion = \"2.0\"\n[package.source]\n"
                       "type = \"legacy\"\nurl = \"https://repo.example/simple\"\n");
  EXPECT_THAT(Describe(lf), ElementsAre("b 2.0 private repo.example"));
}

TEST(PipfileLock, Fixture) {
  auto lf = parsePipfileLockFile(testutil::Fixture("python/pipenv/Pipfile.lock").string());
  EXPECT_THAT(Describe(lf), ElementsAre("acme-billing 1.4.2 private pypi.acme.internal",
                                        "black 24.2.0 public dev", "certifi 2024.2.2 unknown",
                                        "pytest 8.1.1 public dev", "requests 2.31.0 public",
                                        "urllib3 2.2.1 unknown"));
}

TEST(PipfileLock, VersionsAndIndexes) {
  auto lf = parsePipfileLock("Pipfile.lock", R"({
    "_meta": {"sources": [{"Name": "pypi", "URL": "https://pypi.org/simple"},
                          {"name": "mirror", "url": "https://${MIRROR}/simple"},
                          {"name": "mirror", "url": "https://pypi.org/simple"}]},
    "default": {
      "b": {"version": "==2.0"},
      "a": {"version": "==2.0", "index": "pypi"},
      "c": {"version": ">=2.0"},
      "d": {"version": "==2.*"},
      "e": {"version": ""},
      "f": {"version": "=="},
      "g": {"version": "==1.0,!=1.1"},
      "h": {"version": "==1.0", "index": "mirror"},
      "i": {"version": "==1.0", "index": "nowhere"}
    }})");
  EXPECT_THAT(Describe(lf),
              ElementsAre("a 2.0 public", "b 2.0 unknown", "h 1.0 public", "i 1.0 unknown"));

  lf = parsePipfileLock("Pipfile.lock", R"({"_meta": {"sources": [{"name": "pypi",
      "url": "https://pypi.org/simple"}]}, "default": {"b": {"version": "==2.0"}}})");
  EXPECT_THAT(Describe(lf), ElementsAre("b 2.0 public"));

  lf = parsePipfileLock("Pipfile.lock", R"({"default": {"b": {"version": "==2.0"}}})");
  EXPECT_THAT(Describe(lf), ElementsAre("b 2.0 unknown"));
}

TEST(PipfileLock, Failures) {
  EXPECT_THAT(Describe(parsePipfileLockFile("/nonexistent/Pipfile.lock")),
              ElementsAre("error: cannot read file"));
  for (const char* text : {"{", "[]", R"({"default": []})", R"({"default": {"a": {"version": 2}}})",
                           R"({"_meta": {"sources": {}}})"}) {
    auto lf = parsePipfileLock("Pipfile.lock", text);
    EXPECT_TRUE(lf.Err.has_value()) << text;
    EXPECT_THAT(lf.Packages, IsEmpty());
  }
  auto lf = parsePipfileLock("Pipfile.lock", "{}");
  EXPECT_FALSE(lf.Err.has_value());
  EXPECT_THAT(lf.Packages, IsEmpty());
}

TEST(PythonLocks, ReadPythonDropsPartialLine) {
  qv::testing::TempDir dir;
  EXPECT_EQ(readPython(dir.Write("a", "x = 1\ny = 2").string()), "x = 1\n");
  EXPECT_EQ(readPython(dir.Write("b", "").string()), "");
  EXPECT_EQ(readPython((dir.Path() / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace qv::deps
