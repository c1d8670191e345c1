/*
 * Tests the github command at three levels: its pure helpers, the command run in this process, and
 * the built program run as a child. FakeGitHub plays both the web site and the API on one loopback
 * server, and both fixtures point the environment at it. GitHubCli also swaps the opener, login,
 * store and clock for versions with recorders, a fake key ring and a fixed time, so its polls need
 * no real waiting. GitHubProgram cannot reach into another process and steers it by environment,
 * arguments and signals. Both fixtures search output and files for the key, the refresh key and
 * the device code.
 */
#include "github_cmd.h"

#include <signal.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <mutex>

#include "cli_fixture.h"
#include "ghauth/fake_ring.h"
#include "testing/child.h"

namespace qv::cli::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

constexpr const char* kDeviceSecret = "DEVCODE-7c1e-SECRET";
constexpr const char* kKey = "ghu_CLIKEY0123456789abcdef";
constexpr const char* kRefresh = "ghr_CLIREFRESH0123456789abcdef";

// The line expected above and below a section heading.
std::string rule() { return std::string(70, '-'); }

// A fake GitHub web site and API on one loopback server. The poll answers from its script,
// then approves with kKey; /user knows only kKey.
class FakeGitHub {
 public:
  // The handlers run on another thread than the test, which is blocked inside the command
  // meanwhile, so each of them takes mu_ before touching shared members.
  FakeGitHub() {
    auto& s = srv_.Server();
    s.Post("/login/device/code", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      paths_.push_back(req.path);
      // Doubled braces are fmt's escape for literal ones. The address and lifetime are read at
      // each request, so a test can change them between two runs.
      res.set_content(fmt::format(R"({{"device_code":"{}","user_code":"WDJB-MJHT",)"
                                  R"("verification_uri":"{}","expires_in":{},"interval":5}})",
                                  kDeviceSecret, verification_, expiresIn_),
                      "application/json");
    });
    s.Post("/login/oauth/access_token",
           [this](const httplib::Request& req, httplib::Response& res) {
             std::lock_guard l(mu_);
             paths_.push_back(req.path);
             std::string body = approval_;
             // Scripted bodies are used up in order, one per poll; after that each poll gets
             // approval_. One pending body therefore makes a connect poll twice.
             if (!polls_.empty()) {
               body = polls_.front();
               polls_.pop_front();
             }
             res.set_content(body, "application/json");
           });
    s.Get("/user", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      paths_.push_back(req.path);
      // Since just this key is accepted, seeing "octocat" in the output shows that the key from
      // the poll was the one sent.
      if (req.get_header_value("Authorization") != std::string("Bearer ") + kKey || reject_) {
        res.status = 401;
        res.set_content(R"({"message":"Bad credentials"})", "application/json");
        return;
      }
      res.set_content(R"({"login":"octocat","id":1})", "application/json");
    });
    srv_.Start();
    // The default page lies under the server's own address, which is also the web base, so
    // openableAddress accepts it. No request can arrive yet, as no test has the address, so mu_ is
    // not taken here.
    verification_ = srv_.URL("/login/device");
    // 28800 seconds are 8 hours, and 15897600 seconds are 184 days.
    approval_ = fmt::format(R"({{"access_token":"{}","expires_in":28800,"refresh_token":"{}",)"
                            R"("refresh_token_expires_in":15897600}})",
                            kKey, kRefresh);
  }

  std::string URL() const { return srv_.URL(); }
  // Returns a copy made under the lock, so the caller can compare it while the server is still
  // running.
  std::vector<std::string> Paths() {
    std::lock_guard l(mu_);
    return paths_;
  }
  void Verification(std::string uri) {
    std::lock_guard l(mu_);
    verification_ = std::move(uri);
  }
  void ExpiresIn(int n) {
    std::lock_guard l(mu_);
    expiresIn_ = n;
  }
  // Appends to the script: bodies that an earlier run left unused are answered first.
  void Polls(std::vector<std::string> bodies) {
    std::lock_guard l(mu_);
    for (auto& b : bodies) polls_.push_back(std::move(b));
  }
  // Replaces the answer given once the script is empty. With a pending error here, polling goes on
  // until something else stops it.
  void Approval(std::string body) {
    std::lock_guard l(mu_);
    approval_ = std::move(body);
  }
  // There is no way back within a test, so runs that need an accepted key must come before this
  // call.
  void RejectKey() {
    std::lock_guard l(mu_);
    reject_ = true;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::deque<std::string> polls_;
  std::string verification_, approval_;
  // Deliberately not a whole number of minutes: 899 / 60 gives the 14 that connectLines expects.
  int expiresIn_ = 899;
  bool reject_ = false;
  // Declared last and so destroyed first, before the mutex, strings and queue that its handlers
  // use.
  qv::testing::LoopbackServer srv_;
};

// Every output and every file of the data folder is searched for the secrets.
void expectNoSecrets(const std::string& text) {
  // The user code is not in this list, because the user has to see it.
  for (const char* s : {kDeviceSecret, kKey, kRefresh}) {
    EXPECT_EQ(text.find(s), std::string::npos) << "secret " << s << " in:\n" << text;
  }
}

// Runs commands inside the test process with the replaceable globals swapped. The fake ring
// belongs to the fixture, so a connection saved by one command is there for the next one in the
// same test.
class GitHubCli : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    // Removed so that the desktop session of the machine running the tests plays no part.
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
      home_.SetEnv(v, std::nullopt);
    }
    // The white space around the ID is intended: the connect test expects it to be trimmed before
    // it is used and saved.
    home_.SetEnv("QUORVALITH_GITHUB_CLIENT_ID", "  Iv1.cli-test \n");
    home_.SetEnv("QUORVALITH_GITHUB_WEB", gh_.URL());
    home_.SetEnv("QUORVALITH_GITHUB_API", gh_.URL());
    // Taken before the globals are replaced. The lambdas below hold this fixture's address, so
    // they must not stay in place after it is gone.
    saved_ = {openBrowser, newDeviceLogin, openGitHubStore, githubClock};
    openBrowser = [this](const std::string& address) {
      opened_.push_back(address);
      return true;
    };
    // Keeps the real login and replaces just its sleep and clock: requests and polling run as
    // usual, while each wait is recorded and returns at once.
    newDeviceLogin = [this](std::string id) {
      clientIDs_.push_back(id);
      ghauth::DeviceLogin d = ghauth::NewDeviceLogin(std::move(id));
      d.Sleep = [this](const qv::Context&, std::chrono::nanoseconds dur) -> Status {
        sleeps_.push_back(std::chrono::duration_cast<seconds>(dur).count());
        // Plays a Ctrl-C during the wait; the error leads connectFailed to its "Stopped" branch
        // and code 130.
        if (cancelAtSleep_) return Fail(helpers::ErrCanceled);
        return {};
      };
      d.Now = [this] { return now_; };
      return d;
    };
    // The real store with the fake ring put in. Its fallback file is still written for real,
    // inside the test's data folder.
    openGitHubStore = [this](const std::string& dataDir) {
      ghauth::Store s = ghauth::Open(dataDir);
      s.Ring = ring_;
      s.Now = [this] { return now_; };
      return s;
    };
    githubClock = [this] { return now_; };
  }
  void TearDown() override {
    // Restored first, so that a failure in the search below does not leave the replacements behind
    // for the next test.
    std::tie(openBrowser, newDeviceLogin, openGitHubStore, githubClock) = saved_;
    // The key belongs only in the connection file (or the keychain).
    for (const auto& e : fs::recursive_directory_iterator(home_.Root())) {
      if (e.is_regular_file() && e.path() != connectionFile()) {
        expectNoSecrets(qv::testing::ReadFile(e.path()));
      }
    }
    // The files are searched before this call, while the base fixture still has the test's home in
    // place.
    Cli::TearDown();
  }

  // Hides Cli::run, so the output of each command these tests run is searched for secrets without
  // a call of their own.
  Outcome run(std::vector<std::string> args) {
    Outcome o = Cli::run(std::move(args));
    expectNoSecrets(o.out);
    expectNoSecrets(o.err);
    return o;
  }

  fs::path connectionFile() const { return home_.DataDir() / "github-connection.json"; }
  // Gives an empty string when the ring holds nothing under the pair that the store uses.
  std::string item() {
    auto it = ring_->items.find({"QuorValith", "github.com"});
    return it == ring_->items.end() ? "" : it->second;
  }

  // The complete output of a connect that opens no browser, up to the waiting line; `saved` is
  // what must follow it. Comparing the whole text also catches extra lines.
  std::string connectLines(const std::string& saved) {
    return "\n" + rule() + "\n  CONNECT GITHUB\n" + rule() + "\n" + "    1. Open   " + gh_.URL() +
           "/login/device\n" +
           "    2. Enter  WDJB-MJHT\n"
           "    3. Approve QuorValith. You choose which repositories it may reach next.\n"
           "  i Waiting for you to approve on GitHub (the code works for 14 minutes; Ctrl-C to "
           "stop)...\n" +
           saved;
  }

  FakeGitHub gh_;
  std::shared_ptr<ghauth::FakeRing> ring_ = std::make_shared<ghauth::FakeRing>();
  // 08:00 UTC on 15 January 2027. Login, store and command share it, so expiry times come out
  // exact.
  ghauth::Time now_ = ghauth::Time(seconds(1'800'000'000));
  std::vector<std::string> opened_, clientIDs_;
  // The length in seconds of each wait, so its size is also the number of waits.
  std::vector<int64_t> sleeps_;
  bool cancelAtSleep_ = false;
  std::tuple<decltype(openBrowser), decltype(newDeviceLogin), decltype(openGitHubStore),
             decltype(githubClock)>
      saved_;
};

// Checks which stream and code each kind of call uses: wrong usage goes to the error stream with
// 2, and help that was asked for goes to standard output with 0.
TEST_F(GitHubCli, UsageHelpAndUnexpectedArguments) {
  const std::string usage =
      "Usage: quorvalith github <command>\n\n"
      "  connect   sign in to GitHub with a short code (no token to create)\n"
      "  status    show the connected account and when its key expires\n\n"
      "Full documentation: quorvalith help github\n";
  auto bare = run({"github"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err, usage);
  EXPECT_EQ(bare.out, "");
  for (const char* h : {"-h", "help", "--help"}) {
    auto o = run({"github", h});
    EXPECT_EQ(o.code, 0) << h;
    EXPECT_EQ(o.out, usage) << h;
  }
  auto other = run({"github", "login"});
  EXPECT_EQ(other.code, 2);
  EXPECT_EQ(other.err, usage);

  auto extra = run({"github", "status", "now"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "quorvalith github status: unexpected argument \"now\"\n");
  // The flag before the stray word is accepted, so the word alone is reported, with its tab shown
  // escaped.
  auto extraConnect = run({"github", "connect", "--no-browser", "me\tyou"});
  EXPECT_EQ(extraConnect.code, 2);
  EXPECT_EQ(extraConnect.err, "quorvalith github connect: unexpected argument \"me\\tyou\"\n");

  // Help on a subcommand goes through its flag set and ends with 2, unlike `github help` above,
  // which gives 0.
  auto help = run({"github", "connect", "-h"});
  EXPECT_EQ(help.code, 2);
  EXPECT_NE(help.err.find("Usage: quorvalith github connect \n\nSigns in to GitHub through the "
                          "QuorValith GitHub App: you enter a short code on\ngithub.com and "
                          "approve. No token to create or paste; the key stays on this device.\n"
                          "\nOptions:\n  -no-browser\n"),
            std::string::npos)
      << help.err;
  auto statusHelp = run({"github", "status", "--help"});
  EXPECT_EQ(statusHelp.code, 2);
  EXPECT_NE(statusHelp.err.find("Usage: quorvalith github status \n\nShows the connected GitHub "
                                "account, where its key is kept and when it expires.\n"),
            std::string::npos)
      << statusHelp.err;
  // None of the calls above may reach GitHub or the key ring.
  EXPECT_TRUE(gh_.Paths().empty());
  EXPECT_FALSE(ring_->items.size());
}

TEST_F(GitHubCli, WithoutAClientIDNothingIsAsked) {
  // The first value removes the variable and the second holds only white space; both must count as
  // having no ID.
  for (const std::optional<std::string>& id : {std::optional<std::string>{}, {" \t"}}) {
    home_.SetEnv("QUORVALITH_GITHUB_CLIENT_ID", id);
    auto o = run({"github", "connect", "--no-browser"});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out,
              "  x Connecting to GitHub is not available in this version of QuorValith yet.\n");
  }
  EXPECT_TRUE(gh_.Paths().empty());
  // Empty because the command returns before it even creates a device login.
  EXPECT_TRUE(clientIDs_.empty());
}

TEST_F(GitHubCli, BasesMustBeHttpsOrLoopback) {
  // Plain http is allowed for a loopback host only. The API base stays valid, so the error must
  // name the web variable.
  home_.SetEnv("QUORVALITH_GITHUB_WEB", "http://example.com");
  auto o = run({"github", "connect"});
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.out.find("QUORVALITH_GITHUB_WEB: "), std::string::npos) << o.out;
  EXPECT_TRUE(gh_.Paths().empty());
}

TEST_F(GitHubCli, ConnectKeepsTheKeyInTheKeychain) {
  // One pending answer before the approval, so that the command has to poll a second time.
  gh_.Polls({R"({"error":"authorization_pending"})"});
  auto o = run({"github", "connect", "--no-browser"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out,
            connectLines("  + Connected as octocat. The key is kept in the system keychain on this "
                         "device; QuorValith's servers never see it.\n"
                         "  i Next, choose the repositories QuorValith may check and clean: " +
                         gh_.URL() + "/apps/quorvalith/installations/new\n"));
  EXPECT_EQ(clientIDs_, std::vector<std::string>{"Iv1.cli-test"});
  // A wait comes before each poll, the first included: two polls give two waits of the 5 seconds
  // that the fake server asks for.
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{5, 5}));
  EXPECT_TRUE(opened_.empty());
  // The ring took the key, so the fallback file must not appear as well.
  EXPECT_FALSE(fs::exists(connectionFile()));

  auto saved = ghauth::decode(item());
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->Login, "octocat");
  EXPECT_EQ(saved->ClientID, "Iv1.cli-test");
  EXPECT_EQ(saved->Created, now_);
  EXPECT_EQ(saved->Token.AccessToken, kKey);
  // GitHub sends a lifetime in seconds; what is saved is a point in time, counted from the login's
  // clock.
  EXPECT_EQ(saved->Token.ExpiresAt, now_ + seconds(28800));
  // The full order of requests: the code, the pending poll, the approved poll, then the user
  // lookup with the new key.
  EXPECT_EQ(gh_.Paths(),
            (std::vector<std::string>{"/login/device/code", "/login/oauth/access_token",
                                      "/login/oauth/access_token", "/user"}));
}

TEST_F(GitHubCli, ConnectWithoutAKeychainUsesAPrivateFile) {
  // Makes the ring refuse the write, which sends the store to its file.
  ring_->setErr = Error(ghauth::ErrNoKeychain);
  auto o = run({"github", "connect", "--no-browser"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("  + Connected as octocat. The key is kept in a private file on this "
                       "device; QuorValith's servers never see it.\n"
                       "  i This device has no keychain, so the key is in a file only your user "
                       "can read.\n"
                       "  i Next, choose"),
            std::string::npos)
      << o.out;
  struct stat st {};
  // lstat does not follow a symbolic link, so the mode checked is that of the entry itself.
  ASSERT_EQ(::lstat(connectionFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ghauth::decode(qv::testing::ReadFile(connectionFile())).value().Login, "octocat");
}

TEST_F(GitHubCli, BrowserOpensOnlyGitHubsOwnPage) {
  auto o = run({"github", "connect"});
  ASSERT_EQ(o.code, 0) << o.out;
  // Exactly one call, with the address as GitHub sent it.
  EXPECT_EQ(opened_, std::vector<std::string>{gh_.URL() + "/login/device"});
  EXPECT_NE(o.out.find("reach next.\n  i Opened the page in your browser.\n  i Waiting"),
            std::string::npos)
      << o.out;

  // Each address fails differently: another host, a leading dash that an opener could read as an
  // option, a host that goes on after the base, and a space in the path. Connecting still succeeds
  // and the address is still printed; just the opener is left out.
  for (const std::string& bad :
       std::vector<std::string>{"https://evil.example/login/device", "-https://x",
                                gh_.URL() + "@evil.example/", gh_.URL() + "/a b"}) {
    // Drops the record of the earlier runs, so that the check below speaks for this address alone.
    opened_.clear();
    gh_.Verification(bad);
    auto b = run({"github", "connect"});
    EXPECT_EQ(b.code, 0) << b.out;
    EXPECT_TRUE(opened_.empty()) << bad;
    EXPECT_EQ(b.out.find("Opened the page"), std::string::npos) << bad;
    EXPECT_NE(b.out.find("    1. Open   " + bad + "\n"), std::string::npos) << b.out;
  }
}

TEST_F(GitHubCli, CodeLifetimeInWholeMinutes) {
  // 899 seconds round down to 14 minutes; 30 and 0 both divide to 0 and are raised to 1; 3600 give
  // exactly 60. The word "minutes" is fixed text, also after 1.
  for (const auto& [secs, want] : {std::pair{899, "14 minutes"}, std::pair{30, "1 minutes"},
                                   std::pair{0, "1 minutes"}, std::pair{3600, "60 minutes"}}) {
    gh_.ExpiresIn(secs);
    auto o = run({"github", "connect", "--no-browser"});
    EXPECT_NE(o.out.find(std::string("(the code works for ") + want + "; Ctrl-C to stop)"),
              std::string::npos)
        << o.out;
  }
}

TEST_F(GitHubCli, FailuresOfConnect) {
  // Stopped while waiting: nothing saved.
  cancelAtSleep_ = true;
  // The cancel comes at the first wait, before any poll, so this run takes nothing from the poll
  // script.
  auto stopped = run({"github", "connect", "--no-browser"});
  EXPECT_EQ(stopped.code, 130);
  EXPECT_NE(stopped.out.find("  ! Stopped. Nothing was connected.\n"), std::string::npos)
      << stopped.out;
  cancelAtSleep_ = false;

  // Queued for the next run alone; once it is used, polls are approved again.
  gh_.Polls({R"({"error":"access_denied"})"});
  auto denied = run({"github", "connect", "--no-browser"});
  EXPECT_EQ(denied.code, 2);
  EXPECT_NE(denied.out.find("  x the request was cancelled on GitHub\n"), std::string::npos)
      << denied.out;

  // The poll still hands out the key, but /user now answers 401, so this reaches the check that
  // follows the approval. It stays in force for the rest of the test.
  gh_.RejectKey();
  auto rejected = run({"github", "connect", "--no-browser"});
  EXPECT_EQ(rejected.code, 2);
  EXPECT_NE(rejected.out.find("  x GitHub did not accept the new connection. Run `quorvalith "
                              "github connect` again.\n"),
            std::string::npos)
      << rejected.out;

  // Nothing listens on that port, so the very first request fails. That is why the expected output
  // is a single line, without the heading.
  home_.SetEnv("QUORVALITH_GITHUB_WEB",
               "http://127.0.0.1:" + std::to_string(qv::testing::ClosedPort()));
  auto offline = run({"github", "connect", "--no-browser"});
  EXPECT_EQ(offline.code, 2);
  EXPECT_EQ(offline.out,
            "  x Could not reach GitHub. Please check your internet connection and try again.\n");

  // Checked after all four failures: none of them may leave a key in either place.
  EXPECT_TRUE(ring_->items.empty());
  EXPECT_FALSE(fs::exists(connectionFile()));
}

TEST_F(GitHubCli, StatusRows) {
  // Fixes the local time zone, without which the clock time and date in the rows would depend on
  // the machine.
  qv::testing::LocalTimeUTC utc;
  // 7h 59m 40s is chosen to round up to "8h 00m" while the clock time stays 15:59. The approval
  // ends 184 days after 15 January 2027, which is 18 July.
  ghauth::Connection c{
      .Login = "octocat",
      .ClientID = "Iv1.cli-test",
      .Created = now_,
      .Saved = now_,
      .Token = {kKey, kRefresh, now_ + 7h + 59min + 40s, now_ + seconds(15897600)}};
  // Written straight into the ring, so this test of status does not depend on connect.
  ring_->items[{"QuorValith", "github.com"}] = ghauth::encode(c);
  auto o = run({"github", "status"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const std::string head = "\n" + rule() + "\n  GITHUB CONNECTION\n" + rule() + "\n";
  const std::string page = gh_.URL() + "/apps/quorvalith/installations/new";
  EXPECT_EQ(o.out, head +
                       "    Account:     octocat\n"
                       "    Kept in:     the system keychain on this device\n"
                       "    Key:         expires in 8h 00m (15:59)\n"
                       "    Approval:    until 18 Jul 2027, then connect again\n"
                       "    Repositories: choose them at " +
                       page + "\n");

  ring_->items.clear();
  // An error other than the missing keychain, to show that the store turns to the file here too.
  ring_->setErr = Error("locked");
  // With neither expiry set, the key row says so and the approval row is left out altogether.
  c.Token = {.AccessToken = kKey};
  ASSERT_TRUE(openGitHubStore(home_.DataDir().string()).Save(c));
  auto file = run({"github", "status"});
  ASSERT_EQ(file.code, 0) << file.out;
  EXPECT_EQ(file.out, head +
                          "    Account:     octocat\n"
                          "    Kept in:     a private file on this device\n"
                          "    Key:         does not expire\n"
                          "    Repositories: choose them at " +
                          page + "\n");

  // The ring was emptied above, so now neither place holds a connection.
  fs::remove(connectionFile());
  auto none = run({"github", "status"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "  i No GitHub account is connected. Run `quorvalith github connect`.\n");

  // An entry exists but its key is empty. This must give 2 and the advice to connect again, not
  // the 1 of a device that was never connected.
  ring_->items[{"QuorValith", "github.com"}] = "{\"access_token\":\"\"}";
  auto damaged = run({"github", "status"});
  EXPECT_EQ(damaged.code, 2);
  EXPECT_EQ(damaged.out,
            "  x the saved GitHub connection is damaged; run `quorvalith github connect` again\n");
}

TEST(KeyLife, Texts) {
  qv::testing::LocalTimeUTC utc;
  const ghauth::Time now = ghauth::Time(seconds(1'800'000'000));  // 08:00 UTC
  struct Case {
    std::optional<ghauth::Time> expiry;
    std::string want;
  };
  // Covers both sides of each limit: an expiry equal to now is already expired, 29 seconds round
  // to 0h 00m and 30 seconds to 0h 01m. The 26-hour case shows that hours run past a day and the
  // clock time carries no date.
  for (const Case& tc : {
           Case{std::nullopt, "does not expire"},
           Case{now, "expired; connect again with `quorvalith github connect`"},
           Case{now - 1s, "expired; connect again with `quorvalith github connect`"},
           Case{now + 7h + 59min + 40s, "expires in 8h 00m (15:59)"},
           Case{now + 7h + 59min + 29s, "expires in 7h 59m (15:59)"},
           Case{now + 29s, "expires in 0h 00m (08:00)"},
           Case{now + 30s, "expires in 0h 01m (08:00)"},
           Case{now + 26h + 5min, "expires in 26h 05m (10:05)"},
       }) {
    EXPECT_EQ(keyLife(tc.expiry, now), tc.want);
  }
}

TEST(OpenableAddress, OnlyTheWebBasesOwnHost) {
  struct Case {
    std::string address, base;
    bool ok;
  };
  // A slash at the end of the base makes no difference, but the base alone is refused because no
  // slash follows its host. The port is part of the compared text, so 8081 does not pass for 8080.
  for (const Case& tc : {
           Case{"https://github.com/login/device", "https://github.com", true},
           Case{"https://github.com/login/device", "https://github.com/", true},
           Case{"https://github.com", "https://github.com", false},
           Case{"http://github.com/login/device", "https://github.com", false},
           Case{"https://github.com.evil.example/login", "https://github.com", false},
           Case{"https://github.com@evil.example/login", "https://github.com", false},
           Case{"https://gist.github.com/x", "https://github.com", false},
           Case{"-https://github.com/login", "https://github.com", false},
           Case{"--help", "https://github.com", false},
           Case{"https://github.com/login\n--x", "https://github.com", false},
           Case{"https://github.com/login device", "https://github.com", false},
           Case{"http://127.0.0.1:8080/login/device", "http://127.0.0.1:8080", true},
           Case{"http://127.0.0.1:8081/login/device", "http://127.0.0.1:8080", false},
       }) {
    EXPECT_EQ(openableAddress(tc.address, tc.base), tc.ok) << tc.address << " on " << tc.base;
  }
}

// The real program, with a fake GitHub on loopback and no keychain reachable.
class GitHubProgram : public ::testing::Test {
 protected:
  // The child inherits this environment, which is the means of pointing it at the fake server.
  void SetUp() override {
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "CI"}) {
      home_.SetEnv(v, std::nullopt);
    }
    // Keeps colour codes out of the output, so plain text can be searched for.
    home_.SetEnv("NO_COLOR", "1");
    home_.SetEnv("QUORVALITH_GITHUB_CLIENT_ID", "Iv1.e2e");
    home_.SetEnv("QUORVALITH_GITHUB_WEB", gh_.URL());
    home_.SetEnv("QUORVALITH_GITHUB_API", gh_.URL());
  }

  // Runs the built program, or a tool that starts it, and returns its output with the exit code. A
  // child that yields no code within 120 seconds counts as -1, which no test expects.
  Outcome program(const std::vector<std::string>& args, const std::string& name,
                  const std::string& exe = QV_PROGRAM) {
    // The name must differ between calls in one test, or the later output replaces the earlier.
    // The file lies under the home folder, so expectNoSecretFiles searches it too.
    const fs::path out = home_.Root() / (name + ".out");
    qv::testing::ChildProcess p(exe, args, out);
    auto code = p.wait(120s);
    Outcome o{code.value_or(-1), qv::testing::ReadFile(out), ""};
    expectNoSecrets(o.out);
    return o;
  }

  void expectNoSecretFiles() {
    for (const auto& e : fs::recursive_directory_iterator(home_.Root())) {
      // Goes by file name alone, so the connection file is left out wherever it lies under the
      // home folder.
      if (e.is_regular_file() && e.path().filename() != "github-connection.json") {
        expectNoSecrets(qv::testing::ReadFile(e.path()));
      }
    }
  }

  qv::testing::TempHome home_;
  FakeGitHub gh_;
};

TEST_F(GitHubProgram, ConnectWithoutAKeychainThenStatus) {
  auto c = program({"github", "connect", "--no-browser"}, "connect");
  ASSERT_EQ(c.code, 0) << c.out;
  EXPECT_NE(c.out.find("    2. Enter  WDJB-MJHT\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("The key is kept in a private file on this device"), std::string::npos);
  EXPECT_NE(c.out.find("This device has no keychain, so the key is in a file only your user "
                       "can read."),
            std::string::npos);
  const fs::path file = home_.DataDir() / "github-connection.json";
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // Owner read and write only, matching what the output promises the user.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A new process, so what it shows can come only from what the first one saved.
  auto s = program({"github", "status"}, "status");
  EXPECT_EQ(s.code, 0) << s.out;
  // The text stops at the bracket because the clock time depends on the real time and zone. The
  // real clock runs here: "8h 00m" holds as long as status runs within about 30 seconds of the
  // approval.
  EXPECT_NE(s.out.find("    Account:     octocat\n    Kept in:     a private file on this "
                       "device\n    Key:         expires in 8h 00m ("),
            std::string::npos)
      << s.out;
  expectNoSecretFiles();
}

TEST_F(GitHubProgram, WithoutAClientIDNoRequest) {
  // Removes the variable that SetUp has set, before the child starts.
  home_.SetEnv("QUORVALITH_GITHUB_CLIENT_ID", std::nullopt);
  auto c = program({"github", "connect", "--no-browser"}, "connect");
  EXPECT_EQ(c.code, 2);
  EXPECT_NE(c.out.find("Connecting to GitHub is not available in this version of QuorValith yet."),
            std::string::npos)
      << c.out;
  EXPECT_TRUE(gh_.Paths().empty());
}

TEST_F(GitHubProgram, InterruptWhileWaitingSavesNothing) {
  // Each poll is answered as pending, so the program cannot finish before the signal comes.
  gh_.Approval(R"({"error":"authorization_pending"})");
  const fs::path out = home_.Root() / "connect.out";
  qv::testing::ChildProcess p(QV_PROGRAM, {"github", "connect", "--no-browser"}, out);
  ASSERT_TRUE(p.started());
  // Looks up to 1200 times, 50 ms apart, so about a minute. The awaited line is printed after the
  // interrupt handling is set up and just before the polling, so the signal arrives during the
  // sign-in.
  for (int i = 0;
       i < 1200 && qv::testing::ReadFile(out).find("Waiting for you") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(qv::testing::ReadFile(out).find("Waiting for you"), std::string::npos)
      << qv::testing::ReadFile(out);
  ::kill(p.pid(), SIGINT);
  auto code = p.wait(60s);
  const std::string text = qv::testing::ReadFile(out);
  // No code means that the program did not end within 60 seconds of the signal.
  ASSERT_TRUE(code) << text;
  EXPECT_EQ(*code, 130) << text;
  EXPECT_NE(text.find("Stopped. Nothing was connected."), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(home_.DataDir() / "github-connection.json"));
  // A temporary file left behind would mean that saving had begun.
  EXPECT_FALSE(fs::exists(home_.DataDir() / "github-connection.json.tmp"));
  expectNoSecrets(text);
}

// The same with gnome-keyring unlocked on a private session bus that activates nothing.
TEST_F(GitHubProgram, ConnectIntoTheKeychainOnAPrivateBus) {
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"}) {
    // GTEST_SKIP returns from the test, so a machine without these tools skips it instead of
    // failing.
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (see dev.sh)";
  }
  const fs::path dir = home_.Root() / "bus";
  fs::create_directories(dir);
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the bus reads it.
  std::ofstream(dir / "session.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>"
         "session</type><listen>unix:dir="
      << dir.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
         "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
         "own=\"*\"/></policy></busconfig>\n";
  // `sh -c` takes the argument after the script as $0, here the program's path, so the path needs
  // no quoting inside the script. Code 3 marks a keyring that did not start, a failed connect
  // passes on its own code, and exec makes the code of status the final one. The "---" line
  // separates the two outputs.
  const std::string script =
      "printf pw | /usr/bin/gnome-keyring-daemon --unlock --components=secrets >/dev/null || "
      "exit 3\n\"$0\" github connect --no-browser || exit $?\necho ---\nexec \"$0\" github status";
  auto o = program({"--config-file=" + (dir / "session.conf").string(), "--", "/bin/sh", "-c",
                    script, QV_PROGRAM},
                   "session", "/usr/bin/dbus-run-session");
  // Covers the whole chain, since each step hands its code on to the next.
  ASSERT_EQ(o.code, 0) << o.out;
  EXPECT_NE(o.out.find("    2. Enter  WDJB-MJHT\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  + Connected as octocat. The key is kept in the system keychain on this "
                       "device; QuorValith's servers never see it.\n  i Next, choose"),
            std::string::npos)
      << o.out;
  // Starting at the separator ties these rows to status, a second process that had to read the
  // connection back from the keyring.
  EXPECT_NE(o.out.find("---\n\n" + rule() + "\n  GITHUB CONNECTION\n" + rule() +
                       "\n    Account:     octocat\n    Kept in:     the system keychain on this "
                       "device\n"),
            std::string::npos)
      << o.out;
  // With a working keychain the fallback file must not be written.
  EXPECT_FALSE(fs::exists(home_.DataDir() / "github-connection.json"));
  expectNoSecretFiles();
}

}  // namespace
}  // namespace qv::cli::test
