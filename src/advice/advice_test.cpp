#include "advice/advice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::advice {
namespace {

deps::Package Pkg(std::string eco, std::string name, std::string version, bool direct = true,
                  bool dev = false) {
  deps::Package p;
  p.Ecosystem = std::move(eco);
  p.Name = std::move(name);
  p.Version = std::move(version);
  p.Source = deps::Source::Public;
  p.Direct = direct;
  p.Dev = dev;
  return p;
}

osv::Vuln V(std::string id, std::vector<std::string> introduced, std::vector<std::string> fixed,
            std::string severity = "HIGH") {
  osv::Vuln v;
  v.ID = std::move(id);
  v.Severity = std::move(severity);
  v.Affected.push_back({"npm", "x", std::move(fixed), std::move(introduced), {}});
  return v;
}

deps::Lockfile Lock(std::string path) {
  deps::Lockfile l;
  l.Path = std::move(path);
  return l;
}

TEST(AffectsVersion, Table) {
  struct Case {
    std::vector<std::string> introduced;
    bool want;
  } cases[] = {
      {{"0"}, true}, {{"1.4.0"}, true},          {{"1.4.2"}, true},         {{"1.5.0"}, false},
      {{}, true},    {{"2.0.0", "1.0.0"}, true}, {{"2.0.0", "3.0"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(affectsVersion(Pkg("npm", "x", "1.4.2"), V("A", c.introduced, {})), c.want)
        << ::testing::PrintToString(c.introduced);
  }
  // Introduced versions of every affected entry count.
  osv::Vuln two = V("A", {"5.0.0"}, {});
  two.Affected.push_back({"npm", "x", {}, {"0"}, {}});
  EXPECT_TRUE(affectsVersion(Pkg("npm", "x", "1.0.0"), two));
}

TEST(NeededFix, Table) {
  struct Case {
    std::string installed;
    std::vector<std::string> fixed;
    std::string want;
  } cases[] = {
      {"1.4.2", {"1.4.5", "2.0.1", "1.5.0"}, "1.4.5"},
      {"1.4.2", {"2.0.1"}, "2.0.1"},
      {"1.4.2", {"3.0.0", "2.0.1", "1.4.2", "1.0.0"}, "2.0.1"},
      {"1.4.2", {"1.4.2", "1.3.0"}, ""},
      {"1.4.2", {}, ""},
      {"1.4.2", {"1.5", "1.5.0"}, "1.5"},  // a tie keeps the first met
      {"latest", {"0.1.0", "1.0.0"}, "0.1.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(neededFix(Pkg("npm", "x", c.installed), V("A", {"0"}, c.fixed)), c.want)
        << c.installed << " " << ::testing::PrintToString(c.fixed);
  }
}

TEST(Command, Table) {
  struct Case {
    std::string lockfile;
    deps::Package pkg;
    std::string fix;
    std::string want;
  } cases[] = {
      {"/p/package-lock.json", Pkg("npm", "left-pad", "1.0.0", true, true), "1.3.0",
       "npm install -D left-pad@1.3.0"},
      {"/p/npm-shrinkwrap.json", Pkg("npm", "@scope/pkg", "1.0.0"), "1.3.0",
       "npm install @scope/pkg@1.3.0"},
      {"/p/pnpm-lock.yaml", Pkg("npm", "a", "1", true, true), "2.0.0", "pnpm add -D a@2.0.0"},
      {"/p/bun.lock", Pkg("npm", "a", "1", true, true), "2.0.0", "bun add -d a@2.0.0"},
      {"/p/yarn.lock", Pkg("npm", "a", "1", true, true), "2.0.0", "yarn add -D a@2.0.0"},
      {"/p/composer.lock", Pkg("Packagist", "monolog/monolog", "2.0.0"), "2.1.0",
       "composer require monolog/monolog:^2.1.0"},
      {"/p/composer.lock", Pkg("Packagist", "a/b", "2.0.0", true, true), "v2.1.0",
       "composer require --dev a/b:^2.1.0"},
      {"/p/go.mod", Pkg("Go", "golang.org/x/net", "v0.5.0", true, true), "v0.5.2",
       "go get golang.org/x/net@v0.5.2"},
      {"/p/go.sum", Pkg("Go", "golang.org/x/net", "v0.5.0"), "v0.5.2",
       "go get golang.org/x/net@v0.5.2"},
      {"/p/uv.lock", Pkg("PyPI", "Django", "4.0", true, true), "4.2.1",
       "uv add --dev \"Django>=4.2.1\""},
      {"/p/poetry.lock", Pkg("PyPI", "requests", "2.0"), "2.31.0",
       "poetry add \"requests>=2.31.0\""},
      {"/p/poetry.lock", Pkg("PyPI", "requests", "2.0", true, true), "2.31.0",
       "poetry add --group dev \"requests>=2.31.0\""},
      {"/p/Pipfile.lock", Pkg("PyPI", "requests", "2.0", true, true), "2.31.0",
       "pipenv install --dev \"requests>=2.31.0\""},
      {"/p/requirements-dev.txt", Pkg("PyPI", "requests", "2.0", true, true), "2.31.0",
       "pip install \"requests>=2.31.0\""},
      // Nothing that could change what the command does gets in.
      {"/p/package-lock.json", Pkg("npm", "Left-Pad", "1"), "2.0.0", ""},
      {"/p/package-lock.json", Pkg("npm", "a;rm -rf ~", "1"), "2.0.0", ""},
      {"/p/package-lock.json", Pkg("npm", "a", "1"), "2.0.0 ", ""},
      {"/p/package-lock.json", Pkg("npm", "a", "1"), "2.0.0$(id)", ""},
      {"/p/requirements.txt", Pkg("PyPI", "a\"b", "1"), "2.0.0", ""},
      {"/p/requirements.txt", Pkg("PyPI", "a", "1"), "1!2.0", ""},
      {"/p/package-lock.json", Pkg("npm", "a", "1"), "2!ls", ""},
      {"/p/composer.lock", Pkg("Packagist", "nodash", "1"), "2.0.0", ""},
      {"/p/Cargo.lock", Pkg("crates.io", "serde", "1"), "2.0.0", ""},
      {"/p/Gemfile.lock", Pkg("npm", "a", "1"), "2.0.0", ""},
      {"/p/requirements.txt.bak", Pkg("PyPI", "a", "1"), "2.0.0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command(c.lockfile, c.fix, c.pkg), c.want) << c.lockfile << " " << c.pkg.Name;
  }
}

TEST(Build, IdsSeveritySummary) {
  osv::Vuln a = V("GHSA-aaaa", {"0"}, {"1.4.5"});
  a.Aliases = {"OSV-1", "CVE-2024-1", "CVE-2024-2"};
  a.Summary = "  line one\nline\ttwo\x7f" + std::string(100, 'x') + "  ";
  osv::Vuln b = V("CVE-2024-9", {"0"}, {"1.4.5"}, "CRITICAL");
  b.Aliases = {"CVE-2024-9"};
  b.Summary = "ignored";
  Advisory adv = build("/p", {a, b}, Lock("/p/package-lock.json"), Pkg("npm", "x", "1.4.2"));
  EXPECT_EQ(adv.IDs, (std::vector<std::string>{"GHSA-aaaa", "CVE-2024-1"}));
  EXPECT_EQ(adv.Severity, "CRITICAL");
  EXPECT_EQ(adv.Summary, "line onelinetwo" + std::string(65, 'x'));

  // An id that is its own first CVE alias is listed once; no further alias is looked at.
  Advisory own = build("/p", {b, a}, Lock("/p/package-lock.json"), Pkg("npm", "x", "1.4.2"));
  EXPECT_EQ(own.IDs, (std::vector<std::string>{"CVE-2024-9"}));

  // Code points, not bytes, are counted.
  osv::Vuln wide = V("W", {"0"}, {});
  std::string snowmen;
  for (int i = 0; i < 90; ++i) snowmen += "\u2603";
  wide.Summary = snowmen;
  Advisory w = build("/p", {wide}, Lock("/p/package-lock.json"), Pkg("npm", "x", "1.4.2"));
  EXPECT_EQ(w.Summary.size(), 80u * 3);
  EXPECT_EQ(w.Severity, "HIGH");

  osv::Vuln low = V("L", {"0"}, {}, "MODERATE");
  EXPECT_EQ(build("/p", {low}, Lock("/p/x"), Pkg("npm", "x", "1")).Severity, "");
}

TEST(Build, FixNotesAndCommand) {
  struct Case {
    std::string name;
    std::vector<osv::Vuln> vulns;
    std::string lockfile;
    deps::Package pkg;
    std::string fixedIn;
    bool major;
    std::string command;
    std::string note;
  } cases[] = {
      {"least fix of the same major",
       {V("A", {"0"}, {"1.4.5", "2.0.1", "1.5.0"})},
       "/p/package-lock.json",
       Pkg("npm", "x", "1.4.2"),
       "1.4.5",
       false,
       "npm install x@1.4.5",
       ""},
      {"major upgrade",
       {V("A", {"0"}, {"2.0.1"})},
       "/p/package-lock.json",
       Pkg("npm", "x", "1.4.2"),
       "2.0.1",
       true,
       "npm install x@2.0.1",
       "needs a major upgrade, may need code changes"},
      {"highest of the needed fixes",
       {V("A", {"0"}, {"1.4.5"}), V("B", {"0"}, {"1.6.0"})},
       "/p/package-lock.json",
       Pkg("npm", "x", "1.4.2"),
       "1.6.0",
       false,
       "npm install x@1.6.0",
       ""},
      {"one without a fix",
       {V("A", {"0"}, {"1.4.5"}), V("B", {"0"}, {})},
       "/p/package-lock.json",
       Pkg("npm", "x", "1.4.2"),
       "",
       false,
       "",
       "No fixed version yet; consider replacing it."},
      {"indirect through a named package",
       {V("A", {"0"}, {"1.4.5"})},
       "/p/package-lock.json",
       [] {
         auto p = Pkg("npm", "x", "1.4.2", false);
         p.Via = "express\x1b[31m";
         return p;
       }(),
       "1.4.5",
       false,
       "",
       "comes in through express[31m; upgrade that, or add an override"},
      {"yarn.lock marks nothing direct",
       {V("A", {"0"}, {"2.0.0"})},
       "/p/yarn.lock",
       Pkg("npm", "x", "1.4.2", false),
       "2.0.0",
       true,
       "",
       "comes in through another package; update your direct dependencies or add an override; "
       "needs a major upgrade, may need code changes"},
      {"requirements pin",
       {V("A", {"0"}, {"2.31.0"})},
       "/p/requirements.txt",
       Pkg("PyPI", "requests", "2.30.0"),
       "2.31.0",
       false,
       "pip install \"requests>=2.31.0\"",
       "also update the pin in requirements.txt"},
      {"Go fix gets its v",
       {V("A", {"0"}, {"1.2.3"})},
       "/p/go.mod",
       Pkg("Go", "example.com/m", "v1.2.0"),
       "v1.2.3",
       false,
       "go get example.com/m@v1.2.3",
       ""},
      {"PEP 440 order picks the fix",
       {V("A", {"0"}, {"1.0rc1", "1.0.post1"})},
       "/p/uv.lock",
       Pkg("PyPI", "p", "1.0"),
       "1.0.post1",
       false,
       "uv add \"p>=1.0.post1\"",
       ""},
  };
  for (const auto& c : cases) {
    Advisory a = build("/p", c.vulns, Lock(c.lockfile), c.pkg);
    EXPECT_EQ(a.FixedIn, c.fixedIn) << c.name;
    EXPECT_EQ(a.Major, c.major) << c.name;
    EXPECT_EQ(a.Command, c.command) << c.name;
    EXPECT_EQ(a.Note, c.note) << c.name;
    EXPECT_EQ(a.Project, "/p") << c.name;
    EXPECT_EQ(a.Lockfile, c.lockfile) << c.name;
  }
}

TEST(Advise, KeepsAffectingSplitsMalwareAndSorts) {
  std::vector<deps::Package> pkgs = {
      Pkg("npm", "devcrit", "1.0.0", true, true),
      Pkg("npm", "zeta", "1.0.0"),
      Pkg("npm", "alpha", "1.0.0"),
      Pkg("npm", "crit", "1.0.0"),
      Pkg("npm", "clean", "1.0.0"),
      Pkg("npm", "beyond", "1.0.0"),
  };
  osv::Vuln mal = V("MAL-2025-1", {"9.0.0"}, {}, "");
  mal.Malware = true;
  osv::Vuln withdrawn = V("W", {"0"}, {}, "CRITICAL");
  withdrawn.Withdrawn = true;
  std::vector<std::vector<osv::Vuln>> vulns = {
      {V("D", {"0"}, {"2.0.0"}, "CRITICAL")}, {V("Z", {"0"}, {"1.0.1"})},
      {V("A", {"0"}, {"1.0.1"}), mal},        {withdrawn, V("C", {"0"}, {"1.0.1"}, "CRITICAL")},
      {V("LATER", {"5.0.0"}, {"5.0.1"})},
  };
  Advice got = Advise("/p", pkgs, vulns, Lock("/p/package-lock.json"));
  std::vector<std::string> order;
  for (const auto& a : got.Advisories) order.push_back(a.Package.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"crit", "alpha", "zeta", "devcrit"}));
  ASSERT_EQ(got.Malware.size(), 1u);
  EXPECT_EQ(got.Malware[0].ID, "MAL-2025-1");
  EXPECT_EQ(got.Advisories[0].IDs, (std::vector<std::string>{"C"}));
}

TEST(Advisory, JsonKeys) {
  Advisory a;
  a.Project = "/p";
  a.Lockfile = "/p/package-lock.json";
  a.Package = Pkg("npm", "x", "1.0.0");
  a.IDs = {"GHSA-1"};
  a.Severity = "HIGH";
  EXPECT_EQ(DumpJson(ToJson(a)), R"({"project":"/p","lockfile":"/p/package-lock.json","package":)" +
                                     DumpJson(deps::ToJson(a.Package)) +
                                     R"(,"ids":["GHSA-1"],"severity":"HIGH"})");
  a.Summary = "s";
  a.FixedIn = "2.0.0";
  a.Major = true;
  a.Command = "npm install x@2.0.0";
  a.Note = "n";
  Json j = ToJson(a);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "lockfile", "package", "ids", "severity",
                                            "summary", "fixed_in", "major", "command", "note"}));
}

}  // namespace
}  // namespace qv::advice
