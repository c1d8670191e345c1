#include "ui/advisories.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using qv::advice::Advisory;

Advisory adv(std::string lock, std::string name, std::string version, std::string sev,
             std::string summary, std::vector<std::string> ids, std::string cmd = "",
             std::string note = "", bool dev = false) {
  Advisory a;
  a.Project = "/work/p";
  a.Lockfile = std::move(lock);
  a.Package.Name = std::move(name);
  a.Package.Version = std::move(version);
  a.Package.Dev = dev;
  a.Severity = std::move(sev);
  a.Summary = std::move(summary);
  a.IDs = std::move(ids);
  a.Command = std::move(cmd);
  a.Note = std::move(note);
  return a;
}

std::string listing(const std::vector<Advisory>& list, int64_t priv, int64_t unclear) {
  std::ostringstream out;
  auto ui = qv::ui::UI::New(false, false, out, false);
  qv::ui::Advisories(ui, list, priv, unclear);
  return out.str();
}

TEST(Plural, CountsInWords) {
  EXPECT_EQ(qv::ui::Plural(1, "lockfile", "lockfiles"), "1 lockfile");
  EXPECT_EQ(qv::ui::Plural(0, "lockfile", "lockfiles"), "0 lockfiles");
  EXPECT_EQ(qv::ui::Plural(12, "package", "packages"), "12 packages");
}

TEST(Advisories, GoldenListing) {
  const std::vector<Advisory> list = {
      adv("/work/p/package-lock.json", "lodash", "4.17.20", "CRITICAL", "Prototype pollution",
          {"GHSA-x", "CVE-1"}, "npm install lodash@4.17.21", "major upgrade"),
      adv("/work/p/package-lock.json", "\xc3\xa9t\xc3\xa9", "1.0", "MODERATE", "", {"", ""}, "", "",
          true),
      adv("/work/p/yarn.lock", "a", "1", "HIGH", "evil\x1b[31m\r\xe2\x80\xae text", {}),
  };
  EXPECT_EQ(listing(list, 0, 0),
            "Packages with serious known holes (not malware)\n"
            "  /work/p  (package-lock.json)\n"
            "    CRIT  lodash 4.17.20  Prototype pollution (GHSA-x, CVE-1)  \u2192 npm install "
            "lodash@4.17.21\n"
            "          major upgrade\n"
            "    HIGH  \xc3\xa9t\xc3\xa9 1.0 (dev) \n"  // padded to the column
            "  /work/p  (yarn.lock)\n"
            "    HIGH  a 1  evil[31m text\n"
            "  Checked with OSV.dev.\n");
}

TEST(Advisories, Footers) {
  struct Case {
    int64_t priv, unclear;
    std::string want;
  } cases[] = {
      {0, 0, "  + No packages with serious known holes found.\n  Checked with OSV.dev.\n"},
      {1, 0,
       "  + No packages with serious known holes found.\n  1 package skipped (private registry). "
       "Checked with OSV.dev.\n"},
      {0, 3,
       "  + No packages with serious known holes found.\n  3 packages skipped (unclear source). "
       "Checked with OSV.dev.\n"},
      {2, 1,
       "  + No packages with serious known holes found.\n  2 packages skipped (private registry), "
       "1 with an unclear source. Checked with OSV.dev.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(listing({}, c.priv, c.unclear), c.want) << c.priv;
}

}  // namespace
