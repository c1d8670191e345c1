/*
 * Checks how tokens, gh logins and SSH aliases become identities, and how names, greetings and
 * remote addresses are parsed. The parsers are driven by tables of plain text. The rest runs in a
 * temporary home whose PATH starts with shell scripts posing as gh and ssh; each script logs its
 * arguments before it answers, so a test can check both what came back and what was asked. Token
 * and SSH variables are cleared before each of those tests, and later steps of a test build on the
 * variables and scripts set earlier in it.
 */
#include "ghclean/identities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/loopback.h"
#include "testing/temp_home.h"

namespace qv::ghclean {
namespace {

namespace fs = std::filesystem;
using qv::testing::ReadFile;

// One ".git" is taken off and no more, so "octo/hello.git.git" keeps the name "hello.git". The row
// ending in a line break guards against a check that stops at the end of the line instead of the
// end of the text.
TEST(ValidRepoName, OwnerSlashNameWithoutGit) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {{"octo/hello", "octo/hello"},
               {"octo/hello.git", "octo/hello"},
               {"octo/hello.git.git", "octo/hello.git"},
               {"Octo-1/a_b.c-d", "Octo-1/a_b.c-d"},
               {"-octo/x", std::nullopt},
               {"octo/", std::nullopt},
               {"octo/x/y", std::nullopt},
               {"oc to/x", std::nullopt},
               {"octo/x\n", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ValidRepoName(c.in), c.want) << c.in;
}

// The active login moves to the front and the others keep their order: second, main, third becomes
// main, second, third. Entries in state "error" or with an empty login are dropped. Text that is
// not JSON, or a host holding a string where a list belongs, gives an empty list and no exception.
TEST(ParseGHAccounts, SuccessfulLoginsActiveFirst) {
  const std::string status = R"({"hosts":{"github.com":[
      {"state":"success","active":false,"login":"second"},
      {"state":"success","active":true,"login":"main"},
      {"state":"error","active":false,"login":"broken"},
      {"state":"success","active":false,"login":""},
      {"state":"success","active":false,"login":"third"}],
    "ghe.example":[{"state":"success","active":true,"login":"work"}]}})";
  struct Case {
    std::string json, host;
    std::vector<std::string> want;
  } cases[] = {
      {status, "github.com", {"main", "second", "third"}},
      {status, "ghe.example", {"work"}},
      {status, "other.example", {}},
      {"not json", "github.com", {}},
      {R"({"hosts":{"github.com":"x"}})", "github.com", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGHAccounts(c.json, c.host), c.want) << c.host;
}

// github.com closes the list in every row, even for an empty config, but is not added again when
// the config already names it. Patterns with "*", "!" or "?" are left out because they are not
// names to connect to. A Match line ends the Host block before it, so the HostName below it does
// not count for "a".
TEST(SSHGitHubHosts, AliasesThatReachGitHub) {
  struct Case {
    std::string config;
    std::vector<std::string> want;
  } cases[] = {
      {"Host work\n  HostName github.com\n", {"work", "github.com"}},
      {"Host=work personal\nHostName=GitHub.com\n", {"work", "personal", "github.com"}},
      {"Host *.example !bad gh?\n  HostName github.com\n", {"github.com"}},
      {"Host a\nMatch host x\n  HostName github.com\n", {"github.com"}},
      {"# Host c\n#HostName github.com\nHost d\n  Hostname other.example\n", {"github.com"}},
      {"Host github.com\n  HostName github.com\n", {"github.com"}},
      {"Host x\n  HostName github.com\nHost x\n  HostName github.com\n", {"x", "github.com"}},
      {"Include more\nHost\nHostName\n", {"github.com"}},
      {"", {"github.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sshGitHubHosts(c.config), c.want) << c.config;
}

TEST(ParseSSHRemote, ScpAndSSHFormsOnly) {
  using P = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string url;
    P want;
  } cases[] = {
      {"git@work:octo/hello.git", P({"work", "octo/hello"})},
      {"ssh://git@work:2222/octo/hello.git", P({"work", "octo/hello"})},
      {"  ssh://work/octo/hello/ ", P({"work", "octo/hello"})},
      {"work:/octo/hello", P({"work", "octo/hello"})},
      {"https://github.com/octo/hello.git", std::nullopt},
      {"SSH://git@work/octo/hello", std::nullopt},
      {"ssh://git@work", std::nullopt},
      {"/srv/repos/hello.git", std::nullopt},
      {"git@:octo/hello", std::nullopt},
      {"git@work:octo/hello/extra", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSSHRemote(c.url), c.want) << c.url;
}

TEST(SSHGreetingLogin, TheLoginOfTheGreeting) {
  EXPECT_EQ(sshGreetingLogin("Hi octo-cat! You've successfully authenticated, but GitHub does "
                             "not provide shell access.\n"),
            "octo-cat");
  // Other lines may come before the greeting, and with two greetings the first one counts.
  EXPECT_EQ(sshGreetingLogin("Warning: added\nHi a1!\nHi b2!"), "a1");
  EXPECT_EQ(sshGreetingLogin("Permission denied (publickey)."), "");
  EXPECT_EQ(sshGreetingLogin("Hi -bad!"), "");
}

// Fake gh, ssh and git programs on a temporary PATH, in a temporary home.
class Tools : public ::testing::Test {
 protected:
  // bin_ goes in front of the system folders, so a fake is found before an installed program of
  // the same name. p_ is built after the environment is set, and the assertion ends the test
  // before its body if p_ points at any home but the temporary one.
  void SetUp() override {
    bin_ = home_.Root() / "bin";
    fs::create_directories(bin_);
    home_.SetEnv("PATH", bin_.string() + ":/usr/bin:/bin");
    for (const char* v : {"GITHUB_TOKEN", "GH_TOKEN", "GIT_SSH_COMMAND"})
      home_.SetEnv(v, std::nullopt);
    p_ = platform::New();
    ASSERT_EQ(p_.Home, home_.Home().string());
  }
  // Writing the same name again replaces the script but keeps its log. The arguments are logged
  // ahead of the body, so a call that ends in failure is on record too.
  void tool(const std::string& name, const std::string& body) {
    const fs::path f = bin_ / name;
    {
      // The stream is a temporary that closes at the end of the statement. The script must be
      // closed before it is run, since Linux refuses to execute a file still open for writing.
      std::ofstream(f) << "#!/bin/sh\necho \"$*\" >> "
                       << (home_.Root() / (name + ".calls")).string() << "\n"
                       << body;
    }
    ::chmod(f.c_str(), 0755);
  }
  std::string calls(const std::string& name) { return ReadFile(home_.Root() / (name + ".calls")); }
  // gh signed in as two logins on github.com; a default token besides.
  void fakeGH(const std::string& statusJSON) {
    // The status answer comes with exit code 1, so the caller has to use the output in spite of
    // the code. The spaces around tok-main check trimming, and "other" shares tok-env with the
    // environment to make a duplicate. statusJSON stands inside single quotes in the script and so
    // must not contain one.
    tool("gh",
         "case \"$*\" in\n"
         "  'auth status --json hosts') echo '" +
             statusJSON +
             "'; exit 1 ;;\n"
             "  'auth token --hostname github.com --user main') echo ' tok-main ' ;;\n"
             "  'auth token --hostname github.com --user other') echo tok-env ;;\n"
             "  'auth token') echo tok-default ;;\n"
             "  *) exit 3 ;;\n"
             "esac\n");
  }

  qv::testing::TempHome home_;
  fs::path bin_;
  platform::Info p_;
  Context ctx_;
};

// Sources are added from the lowest rank to the highest, so each new one must win over those
// already there: gh, then GH_TOKEN, then GITHUB_TOKEN.
TEST_F(Tools, FindTokenPrefersTheEnvironmentThenGh) {
  EXPECT_EQ(FindToken(p_), (std::pair<std::string, std::string>{"", ""}));
  fakeGH("{}");
  EXPECT_EQ(FindToken(p_), (std::pair<std::string, std::string>{"tok-default", "`gh auth token`"}));
  home_.SetEnv("GH_TOKEN", "  from-gh-var\n");
  EXPECT_EQ(FindToken(p_), (std::pair<std::string, std::string>{"from-gh-var", "$GH_TOKEN"}));
  home_.SetEnv("GITHUB_TOKEN", "from-github-var");
  EXPECT_EQ(FindToken(p_),
            (std::pair<std::string, std::string>{"from-github-var", "$GITHUB_TOKEN"}));
  // A gh that fails and a variable holding just a space both count as no token.
  tool("gh", "exit 1\n");
  home_.SetEnv("GITHUB_TOKEN", std::nullopt);
  home_.SetEnv("GH_TOKEN", " ");
  EXPECT_EQ(FindToken(p_), (std::pair<std::string, std::string>{"", ""}));
}

TEST_F(Tools, AccountsListEachTokenOnce) {
  home_.SetEnv("GITHUB_TOKEN", "tok-env");
  home_.SetEnv("GH_TOKEN", "tok-env");
  fakeGH(R"({"hosts":{"github.com":[{"state":"success","active":false,"login":"other"},)"
         R"({"state":"success","active":true,"login":"main"}]}})");
  const auto got = Accounts(p_, "");
  // tok-env turns up three times: in both variables and as the token of "other". The first source
  // keeps it, so "other" gets no entry of its own.
  EXPECT_EQ(got, (std::vector<Account>{{"", "$GITHUB_TOKEN", "tok-env", ""},
                                       {"main", "gh login", "tok-main", ""}}));
  EXPECT_NE(calls("gh").find("auth status --json hosts"), std::string::npos);

  // No login for an enterprise host: gh's default token, without a login.
  home_.SetEnv("GITHUB_TOKEN", std::nullopt);
  home_.SetEnv("GH_TOKEN", std::nullopt);
  // The fake status still lists logins, but for github.com and not for ghe.example. The plain
  // "auth token" call then supplies tok-default.
  EXPECT_EQ(Accounts(p_, "https://ghe.example/api/v3"),
            (std::vector<Account>{{"", "gh login", "tok-default", ""}}));
}

TEST_F(Tools, SSHAccountsOnePerLoginAndOnlyForThePublicGitHub) {
  fs::create_directories(home_.Home() / ".ssh");
  std::ofstream(home_.Home() / ".ssh" / "config")
      << "Host work\n  HostName github.com\nHost twin\n  HostName github.com\n"
         "Host dead\n  HostName github.com\n";
  // Like GitHub, the fake greets and then exits with 1, so the exit code cannot decide whether a
  // login works. Greetings arrive on either output stream. "WORKER" is the same login as "worker",
  // so the alias twin adds nothing, and dead gets no greeting and no account.
  tool("ssh",
       "case \"$*\" in\n"
       "  *git@work) echo 'Hi worker! You have authenticated' >&2; exit 1 ;;\n"
       "  *git@twin) echo 'Hi WORKER!'; exit 1 ;;\n"
       "  *git@github.com) echo 'Hi personal!' >&2; exit 1 ;;\n"
       "  *) echo 'Permission denied' >&2; exit 255 ;;\n"
       "esac\n");
  const auto ssh = SSHAccounts(ctx_, p_);
  EXPECT_EQ(ssh, (std::vector<Account>{{"worker", "SSH (work)", "", "work"},
                                       {"personal", "SSH (github.com)", "", "github.com"}}));
  // BatchMode keeps ssh from asking for a pass phrase and ConnectTimeout limits the wait for a
  // host that does not answer.
  EXPECT_NE(calls("ssh").find("-T -o BatchMode=yes -o ConnectTimeout=8 git@dead"),
            std::string::npos);

  home_.SetEnv("GITHUB_TOKEN", "tok");
  // With the old log gone, an empty log below proves that ssh was not started for the enterprise
  // address.
  fs::remove(home_.Root() / "ssh.calls");
  EXPECT_EQ(AllAccounts(ctx_, p_, "https://ghe.example/api/v3"),
            (std::vector<Account>{{"", "$GITHUB_TOKEN", "tok", ""}}));
  EXPECT_EQ(calls("ssh"), "");
  const auto all = AllAccounts(ctx_, p_, "");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Login, "worker");
}

// Each step adds a setting that outranks the last: plain ssh, core.sshCommand, then
// GIT_SSH_COMMAND, the order git itself follows. The BatchMode option is appended to whichever
// command is found, after trimming.
TEST_F(Tools, BatchSSHKeepsTheUsersCommand) {
  EXPECT_EQ(BatchSSH(p_), "ssh -o BatchMode=yes");
  const fs::path cfg = home_.Root() / "gitconfig";
  std::ofstream(cfg) << "[core]\n\tsshCommand = ssh -i ~/.ssh/work\n";
  home_.SetEnv("GIT_CONFIG_GLOBAL", cfg.string());
  EXPECT_EQ(BatchSSH(p_), "ssh -i ~/.ssh/work -o BatchMode=yes");
  home_.SetEnv("GIT_SSH_COMMAND", " ssh -p 2222 -o IdentitiesOnly=yes ");
  EXPECT_EQ(BatchSSH(p_), "ssh -p 2222 -o IdentitiesOnly=yes -o BatchMode=yes");
}

TEST_F(Tools, LocalClonesAndSSHRepos) {
  fs::create_directories(home_.Home() / ".ssh");
  std::ofstream(home_.Home() / ".ssh" / "config") << "Host Work\n  HostName github.com\n";
  // Writes nothing but .git/config. Git would not accept such a folder as a repository, so the
  // addresses must come from reading the file.
  auto clone = [&](const std::string& name, const std::string& config) {
    const fs::path d = home_.Root() / "code" / name;
    fs::create_directories(d / ".git");
    std::ofstream(d / ".git" / "config") << config;
    return d.string();
  };
  const std::string a = clone("a",
                              "[remote \"origin\"]\n\turl = git@work:Octo/Hello.git\n"
                              "[remote \"up\"]\n  URL=https://github.com/octo/other/\n");
  // The same repository as in a, written in another case. LocalClones keeps the first folder, so
  // "octo/hello" stays with a.
  const std::string b = clone("b", "[remote \"origin\"]\n\turl = https://github.com/octo/hello\n");
  // Neither address leads to GitHub: "elsewhere" is no alias in the SSH config and the other host
  // is foreign.
  const std::string c = clone("c",
                              "[remote \"origin\"]\n\turl = git@elsewhere:octo/x.git\n"
                              "\turl = https://gitlab.example/octo/y\n");
  const fs::path worktree = home_.Root() / "code" / "wt";
  fs::create_directories(worktree);
  std::ofstream(worktree / ".git") << "gitdir: /nowhere\n";

  EXPECT_EQ(remoteURLs(a), (std::vector<std::string>{"git@work:Octo/Hello.git",
                                                     "https://github.com/octo/other/"}));
  EXPECT_TRUE(remoteURLs(worktree.string()).empty());
  const auto local = LocalClones(p_, {a, b, c, worktree.string()});
  EXPECT_EQ(local, (std::map<std::string, std::string>{{"octo/hello", a}, {"octo/other", a}}));

  // A public listing that fails still leaves the local clones.
  github::Client down =
      github::New("", "http://127.0.0.1:" + std::to_string(qv::testing::ClosedPort()));
  const Account acct{"octo", "SSH (work)", "", "work"};
  auto [repos, origins] = SSHRepos(ctx_, down, {a, b, c}, acct);
  // One repository is left because only addresses through the alias "work" belong to this account;
  // the https remotes in a and b do not.
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].FullName, "Octo/Hello");
  EXPECT_EQ(repos[0].CloneURL, "git@work:Octo/Hello.git");
  // The listing failed, so this flag was set without an answer from the API.
  EXPECT_TRUE(repos[0].Push);
  EXPECT_EQ(origins, (std::map<std::string, std::string>{{"octo/hello", "local clone"}}));

  qv::testing::LoopbackServer api;
  api.Server().Get("/users/octo/repos", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"full_name":"octo/hello","name":"hello","default_branch":"dev"},)"
                    R"({"full_name":"octo/pub","name":"pub","default_branch":"trunk","fork":true,)"
                    R"("html_url":"https://github.com/octo/pub"}])",
                    "application/json");
  });
  api.Start();
  github::Client up = github::New("", api.URL());
  auto [all, from] = SSHRepos(ctx_, up, {a}, acct);
  // The listing names octo/hello again in lower case, and it is merged with the local Octo/Hello:
  // two entries, not three. The public one keeps its branch and fork flag from the API but is
  // cloned through the alias.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].FullName, "octo/pub");
  EXPECT_EQ(all[1].DefaultBranch, "trunk");
  EXPECT_TRUE(all[1].Fork);
  EXPECT_EQ(all[1].CloneURL, "git@work:octo/pub.git");
  EXPECT_EQ(from["octo/pub"], "public");
}

}  // namespace
}  // namespace qv::ghclean
