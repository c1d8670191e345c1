#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scan/machine_fixture.h"
#include "scan/traces.h"

namespace qv::scan {
namespace {

using findings::Severity;
using ::testing::IsEmpty;

TEST(Credentials, Pattern) {
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"//registry.npmjs.org/:_authToken=${NPM_TOKEN}", true},
      {"password = hunter2", true},
      {"Password = hunter2", false},  // case-sensitive
      {"oauth_token: x", true},
      {"user=ghp_", true},
      {"gho_abc", true},
      {"npm_" + std::string(19, 'a'), false},
      {"npm_" + std::string(20, 'a'), true},
      {"AKIA" + std::string(16, 'Q'), true},
      {"AKIA" + std::string(15, 'Q'), false},
      {"AKIA" + std::string(16, 'q'), false},
      {"registry=https://registry.npmjs.org/\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasCredential(c.text), c.want) << c.text;
}

TEST(Credentials, AuthorizedKeyLines) {
  const struct {
    std::string text;
    int want;
  } cases[] = {
      {"", 0},
      {"\n\n  \n", 0},
      {"# only a comment\n", 0},
      {"ssh-ed25519 AAAA a@b", 1},
      {"  # a comment after blanks counts\n", 1},
      {testing::ReadFile(fixture2("authorized_keys")), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(countAuthorizedKeys(c.text), c.want) << c.text;
}

TEST(CheckCredentials, SeveritiesFollowInfection) {
  for (bool infected : {false, true}) {
    SCOPED_TRACE(infected);
    Machine2 m;
    std::string npmrc = m.copy("npmrc.token", ".npmrc").string();
    m.copy("npmrc.clean", ".yarnrc");
    for (const char* f : {".ssh/id_ed25519", ".ssh/id_ed25519.pub", ".ssh/id_rsa",
                          ".ssh/known_hosts", ".ssh/id_old/readme"}) {
      m.write(f, "x");
    }
    std::string keys = m.copy("authorized_keys", ".ssh/authorized_keys").string();
    auto found = m.sys.CheckCredentials(infected);
    ASSERT_EQ(found.size(), infected ? 3u : 2u);
    EXPECT_EQ(found[0].Title, "Stored credential: .npmrc");
    EXPECT_EQ(found[0].Path, npmrc);
    EXPECT_EQ(found[0].Category, "credential_exposure");
    EXPECT_EQ(found[0].Severity, infected ? Severity::High : Severity::Info);
    EXPECT_EQ(found[0].Remediation,
              infected ? "Revoke the token at its provider, then delete/rewrite the file."
                       : "Consider removing plaintext tokens from " + npmrc + ".");
    if (infected) {
      EXPECT_EQ(found[1].Title, "2 SSH private key(s) present on infected host");
      EXPECT_EQ(found[1].Details, "id_ed25519, id_rsa");
      EXPECT_EQ(found[1].Severity, Severity::High);
    }
    const auto& ak = found.back();
    EXPECT_EQ(ak.Title, "authorized_keys has 3 key(s)");
    EXPECT_EQ(ak.Severity, infected ? Severity::Warning : Severity::Info);
    EXPECT_EQ(ak.Remediation, "cat '" + keys + "'");
  }
}

TEST(CheckCredentials, CleanFilesAndNoKeys) {
  Machine2 m;
  m.copy("npmrc.clean", ".npmrc");
  m.write(".ssh/id_ed25519.pub", "ssh-ed25519 AAAA");
  m.write(".ssh/authorized_keys", "# none yet\n\n");
  EXPECT_THAT(m.sys.CheckCredentials(true), IsEmpty());
}

}  // namespace
}  // namespace qv::scan
