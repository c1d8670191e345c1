#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan/machine_fixture.h"
#include "scan/traces.h"

namespace qv::scan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Hosts, RedirectLines) {
  const std::vector<std::string> bad{"npmjs.help", "npnjs.com"};
  EXPECT_THAT(hostsRedirects(testing::ReadFile(fixture2("hosts.bad")), bad),
              ElementsAre("127.0.0.1 registry.npmjs.org", "10.9.8.7 github.com",
                          "203.0.113.5 files.pythonhosted.org pypi.org.evil.example"));
  EXPECT_THAT(hostsRedirects(testing::ReadFile(fixture2("hosts.clean")), bad), IsEmpty());
  // A sink hole is only a loopback or null route naming a known bad host.
  EXPECT_THAT(hostsRedirects("10.0.0.1 npmjs.help registry.npmjs.org\n::1 nodejs.org", bad),
              ElementsAre("10.0.0.1 npmjs.help registry.npmjs.org", "::1 nodejs.org"));
}

TEST(CheckHosts, ReadsTheSystemHostsFile) {
  for (bool bad : {true, false}) {
    Machine2 m;
    std::string path = m.info.SysRoot + "/etc/hosts";
    std::filesystem::create_directories(m.info.SysRoot + "/etc");
    std::filesystem::copy(fixture2(bad ? "hosts.bad" : "hosts.clean"), path);
    auto found = m.sys.CheckHosts();
    if (!bad) {
      EXPECT_THAT(found, IsEmpty());
      continue;
    }
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].Severity, findings::Severity::High);
    EXPECT_EQ(found[0].Category, "hosts_tampering");
    EXPECT_EQ(found[0].Title, "Hosts file redirects a package registry");
    EXPECT_EQ(found[0].Path, path);
    EXPECT_EQ(found[0].Details, "127.0.0.1 registry.npmjs.org");
    EXPECT_EQ(found[0].Remediation, "Edit " + path + " and remove the line.");
  }
}

}  // namespace
}  // namespace qv::scan
