#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "findings/explain.h"
#include "notify/mac.h"
#include "notify/notify.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::notify {
namespace {

namespace fs = std::filesystem;
using findings::Finding;
using findings::Severity;

Finding finding(Severity s, std::string path, std::string action = "") {
  Finding f;
  f.Severity = s;
  f.Category = "config_injection";
  f.Title = "Loader in entry file";
  f.Path = std::move(path);
  f.Action = std::move(action);
  return f;
}

struct Shown {
  std::string title;
  std::string text;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.OS = "linux";
    info_.Hostname = "devbox";
    info_.Home = home_.Home().string();
    info_.runner = runner_.AsRunner();
    n_ = New(info_, &cfg_, home_.DataDir().string());
    n_.Notice = [this](const std::string& t, const std::string& b) {
      shown_.push_back({t, b});
      return Status{};
    };
    n_.Logf = [this](const std::string& m) { logged_.push_back(m); };
  }

  std::vector<Alert> alerts() { return ReadAlerts(n_.AlertsPath(), 0).first; }

  testing::TempHome home_;
  testing::FakeRunner runner_;
  platform::Info info_;
  config::Config cfg_;
  Notifier n_;
  std::vector<Shown> shown_;
  std::vector<std::string> logged_;
};

TEST_F(NotifierTest, NewPlacesTheLogInThePrivateFolder) {
  EXPECT_EQ(n_.AlertsPath(), (home_.DataDir() / "alerts.log").string());
  const fs::path fresh = home_.Root() / "fresh" / "home";
  Notifier n = New(info_, &cfg_, fresh.string());
  EXPECT_EQ(n.AlertsPath(), (fresh / "alerts.log").string());
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(NotifierTest, NoticeFollowsTheMinimumSeverity) {
  struct Case {
    const char* min;
    Severity sev;
    bool shown;
  } cases[] = {
      {"high", Severity::Warning, false},   {"warning", Severity::Warning, true},
      {"WaRnInG", Severity::Warning, true}, {"urgent", Severity::Warning, false},
      {"urgent", Severity::High, true},     {"", Severity::High, true},
      {"critical", Severity::High, false},
  };
  for (const Case& c : cases) {
    shown_.clear();
    cfg_.NotifyMinSeverity = c.min;
    n_.Alert({finding(c.sev, "/p/a.js")}, "scan");
    EXPECT_EQ(shown_.size(), c.shown ? 1u : 0u) << c.min;
  }
  EXPECT_EQ(alerts().size(), std::size(cases));
  cfg_.NotifyMinSeverity = "warning";
  shown_.clear();
  n_.Alert({finding(Severity::Warning, "/p/a.js")}, "scan");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "QuorValith: WARNING - review recommended");
}

TEST_F(NotifierTest, SuppressedOrSwitchedOffShowsNothing) {
  n_.AlertSuppressed({finding(Severity::Critical, "/p/a.js")}, "sweep", true);
  cfg_.NotifyDesktop = false;
  n_.Alert({finding(Severity::Critical, "/p/a.js")}, "sweep");
  n_.Alert({}, "sweep");
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(alerts().size(), 2u);
}

TEST_F(NotifierTest, LogLinesCarryContextWhyAndResponse) {
  Finding kept = finding(Severity::Critical, "/p/a.js", "quarantined to /q/1");
  Finding plain = finding(Severity::Info, "/p/b.js");
  n_.Alert({kept, plain}, "scan");
  auto got = alerts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Context, "scan");
  EXPECT_EQ(got[0].Why, findings::Why(kept));
  EXPECT_EQ(got[0].Response, findings::WhyAction(kept));
  EXPECT_EQ(got[0].Finding, kept);
  EXPECT_EQ(got[1].Response, "");
  EXPECT_EQ(got[0].TS, got[1].TS);
  EXPECT_EQ(fs::status(n_.AlertsPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(NotifierTest, ATornLastLineIsEndedFirst) {
  n_.Alert({finding(Severity::High, "/p/a.js")}, "scan");
  { std::ofstream(n_.AlertsPath(), std::ios::app) << R"({"severity":"HIGH","title":"cut)"; }
  n_.Alert({finding(Severity::High, "/p/b.js")}, "scan");
  auto got = alerts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Finding.Path, "/p/b.js");
}

TEST_F(NotifierTest, TwoProcessesAppendingLoseNoLine) {
  const Finding f = finding(Severity::Warning, "/p/a.js");
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 1000; ++i) n_.log({f}, "proc" + std::to_string(k));
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = testing::ReadFile(n_.AlertsPath());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
  auto got = alerts();
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(
      std::count_if(got.begin(), got.end(), [](const Alert& a) { return a.Context == "proc0"; }),
      1000);
}

TEST_F(NotifierTest, RefusedWebhookIsReportedAndTheLogStillWritten) {
  cfg_.WebhookURL = "http://example.com/hook?token=abc";
  n_.Alert({finding(Severity::Critical, "/p/a.js")}, "scan");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0], "webhook not sent: the address must start with https://");
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_EQ(runner_.Calls().size(), 0u);

  // Below the webhook's minimum nothing is tried.
  logged_.clear();
  cfg_.WebhookMinSeverity = "critical";
  n_.Alert({finding(Severity::High, "/p/a.js")}, "scan");
  EXPECT_TRUE(logged_.empty());

  // Without Logf the failure goes to standard error.
  n_.Logf = nullptr;
  ::testing::internal::CaptureStderr();
  n_.Alert({finding(Severity::Critical, "/p/a.js")}, "scan");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "QuorValith: webhook not sent: the address must start with https://\n");
}

TEST_F(NotifierTest, DesktopCleansTextsAndKeepsLines) {
  n_.Desktop("Title\x1b[31m", "first\x07 line\nsecond <b>line</b>");
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Title[31m");
  EXPECT_EQ(shown_[0].text, "first line\nsecond <b>line</b>");
}

TEST_F(NotifierTest, MacUsesTheNotifierAppletWhenItExists) {
  info_.OS = "darwin";
  n_.P = info_;
  const fs::path applet = home_.InstallDir() / std::string(kNotifierApp);

  // No applet: the ordinary facility.
  n_.Desktop("T", "sub\ntext");
  EXPECT_EQ(runner_.Calls().size(), 0u);
  EXPECT_EQ(shown_.size(), 1u);

  fs::create_directories(applet);
  runner_.Once("open", {0, "", ""});
  n_.Desktop("T", "  sub  \n  more text \n");
  ASSERT_EQ(runner_.Lines().size(), 1u);
  EXPECT_EQ(runner_.Calls()[0].args,
            (std::vector<std::string>{"-a", applet.string(), "--args", "T", "sub", "more text"}));
  EXPECT_EQ(runner_.Calls()[0].limit, std::chrono::seconds(15));
  EXPECT_EQ(shown_.size(), 1u);

  // A one-line body passes no text; a failing open falls back to the facility.
  runner_.Once("open", {1, "", "boom"});
  n_.Desktop("T", "only");
  EXPECT_EQ(runner_.Calls()[1].args,
            (std::vector<std::string>{"-a", applet.string(), "--args", "T", "only"}));
  EXPECT_EQ(shown_.size(), 2u);
}

TEST(SystemNotice, UnavailableWithoutDisplayOrSessionBus) {
  testing::TempHome home;
  home.SetEnv("DISPLAY", std::nullopt);
  home.SetEnv("WAYLAND_DISPLAY", std::nullopt);
  home.SetEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto st = SystemNotice("t", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unavailable: no display");

  home.SetEnv("DISPLAY", ":97");
  home.SetEnv("XDG_RUNTIME_DIR", home.Root().string());
  st = SystemNotice("t", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unavailable: no session bus");
}

}  // namespace
}  // namespace qv::notify
