// The built program as a guard in a temporary home: its real-time watcher finds a sample
// written into a watched repository and the alert reaches the local API; a second guard on
// the same home runs without the API; both stop on a termination request with exit code 0.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "localapi/client.h"
#include "localapi/transport.h"
#include "report/report.h"
#include "testing/child.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace qv::cli::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous bounds for a loaded machine; nothing here measures speed.
constexpr auto kLimit = 60s;

// One run of the program; killed and reaped if the test leaves it running.
class Program : public qv::testing::ChildProcess {
 public:
  Program(const std::vector<std::string>& args, const fs::path& output)
      : ChildProcess(QV_PROGRAM, args, output) {}
};

class GuardProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // No desktop, dialog or session bus of the machine is reached.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "CI",
                             "MALLOC_ARENA_MAX", "MALLOC_TRIM_THRESHOLD_"}) {
      home_.SetEnv(name, std::nullopt);
    }
    home_.SetEnv("NO_COLOR", "1");
    home_.SetEnv("TMPDIR", tmp_.Path().string());
    fs::create_directories(home_.DataDir());
  }

  void writeConfig() { home_.WriteQuietGuardConfig(root_.Path()); }

  // A small git repository under root holding a clean project.
  fs::path repository() {
    const fs::path repo = root_.Path() / "app";
    root_.Write("app/.git/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(repo / ".git" / "objects");
    fs::create_directories(repo / ".git" / "refs" / "heads");
    root_.Write("app/package.json", R"({"name":"demo","version":"1.0.0"})");
    return repo;
  }

  std::string home() const { return home_.DataDir().string(); }
  std::string log() const { return testing::ReadFile(home_.DataDir() / "guard.log"); }
  fs::path output(const std::string& name) const { return tmp_.Path() / name; }

  // The mode word of the real-time watcher the guard journalled as started; empty before.
  std::string watcherMode() {
    std::istringstream lines(testing::ReadFile(home_.DataDir() / "journal.jsonl"));
    std::string mode;
    for (std::string line; std::getline(lines, line);) {
      auto ev = ParseJson(line);
      if (ev && ev->is_object() && ev->value("title", "") == "real-time watcher started" &&
          (*ev)["data"].is_object()) {
        mode = (*ev)["data"].value("backend", "");
      }
    }
    return mode;
  }

  // The alerts the guard serves for a file of this name; empty when none or unreachable.
  bool alerted(const std::string& name) {
    localapi::Client client(home());
    Json list;
    if (!client.send(10s, "GET", "/v1/alerts", nullptr, &list) || !list.is_array()) return false;
    for (const auto& a : list) {
      if (a.is_object() && a.value("path", "").ends_with(name)) return true;
    }
    return false;
  }

  testing::TempHome home_;
  testing::TempDir root_, tmp_;
};

TEST_F(GuardProgram, WatcherAlertReachesTheAPIAndASecondGuardRunsWithoutIt) {
  writeConfig();
  repository();
  Program first({"guard"}, output("first.txt"));
  ASSERT_TRUE(first.started());

  ASSERT_TRUE(testing::Eventually(
      [&] {
        const std::string mode = watcherMode();
        return !first.running() || mode == "fsnotify" || mode == "fsnotify+poll" || mode == "poll";
      },
      kLimit))
      << log();
  ASSERT_TRUE(first.running()) << first.output() << log();
  EXPECT_TRUE(fs::exists(localapi::Endpoint(home())));

  root_.Write("app/.devcontainer/devcontainer.json",
              testing::ReadFile(testing::SourceDir() /
                                "src/scan/testdata/loaders/devcontainer-download.json"));
  EXPECT_TRUE(testing::Eventually([&] { return alerted("devcontainer.json"); }, kLimit)) << log();
  EXPECT_NE(testing::ReadFile(home_.DataDir() / "journal.jsonl").find("\"ctx\":\"realtime\""),
            std::string::npos);

  Program second({"guard"}, output("second.txt"));
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return !second.running() || log().find("local API not started: ") != std::string::npos;
      },
      kLimit))
      << log();
  EXPECT_TRUE(second.running()) << second.output();
  // The first guard still answers on the socket.
  EXPECT_TRUE(alerted("devcontainer.json"));

  second.terminate();
  first.terminate();
  EXPECT_EQ(second.wait(kLimit), 0) << second.output();
  EXPECT_EQ(first.wait(kLimit), 0) << first.output();
  EXPECT_FALSE(fs::exists(localapi::Endpoint(home())));
  EXPECT_NE(log().find("guard stopped"), std::string::npos);
}

// Another process of the same user opens 600 connections to the local API and sends them
// only partly, against a guard limited to the usual 1,024 descriptors. A sample written
// meanwhile is still quarantined and alerted, and the owner's status request is answered.
TEST_F(GuardProgram, StalledConnectionsNeitherStarveTheResponseNorTheOwner) {
  writeConfig();
  {
    auto cfg = ParseJson(testing::ReadFile(home_.DataDir() / "config.json"));
    ASSERT_TRUE(cfg);
    (*cfg)["action"] = "quarantine";
    std::ofstream(home_.DataDir() / "config.json") << cfg->dump(2);
  }
  const fs::path repo = repository();

  // The guard starts with a soft limit of 1,024 descriptors; the test keeps its own.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit guardLimit = saved;
  guardLimit.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &guardLimit), 0);
  Program guard({"guard"}, output("guard.txt"));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(guard.started());
  ASSERT_TRUE(testing::Eventually(
      [&] {
        const std::string mode = watcherMode();
        return !guard.running() || (!mode.empty() && fs::exists(localapi::Endpoint(home())));
      },
      kLimit))
      << log();
  ASSERT_TRUE(guard.running()) << guard.output() << log();

  // Half hold back the rest of the request head, half the body.
  std::vector<int> stalled;
  struct closeAll {
    std::vector<int>& fds;
    ~closeAll() {
      for (int fd : fds) ::close(fd);
    }
  } closer{stalled};
  for (int i = 0; i < 600; ++i) {
    auto fd = localapi::Dial(home(), std::chrono::steady_clock::now() + kLimit);
    ASSERT_TRUE(fd) << i << ": " << fd.error().Text();
    stalled.push_back(*fd);
    const std::string part =
        i % 2 == 0 ? "GET /v1/sta"
                   : "POST /v1/pause HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{";
    ASSERT_EQ(::send(*fd, part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
  }

  // A harmless sample of a loader that runs code kept on a blockchain, built from parts.
  const fs::path sample = repo / "conftest.py";
  std::ofstream(sample) << "tx = w3.eth.get_transaction(TX)\n"
                        << "payload = bytes.fromhex(tx['input'][2:]).decode()\n"
                        << "ex"
                        << "ec(payload)\n";
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(sample); }, kLimit)) << log();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        const std::string index = testing::ReadFile(home_.DataDir() / "quarantine" / "index.jsonl");
        return index.find("\"original\":\"" + sample.string() + "\"") != std::string::npos;
      },
      kLimit))
      << log();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return testing::ReadFile(home_.DataDir() / "alerts.log").find(sample.string()) !=
               std::string::npos;
      },
      kLimit))
      << log();

  localapi::Client client(home());
  Json status;
  auto st = client.send(kLimit, "GET", "/v1/status", nullptr, &status);
  EXPECT_TRUE(st) << st.error().Text() << "\n" << log();
  EXPECT_FALSE(status.value("guard_version", "").empty());
  EXPECT_TRUE(guard.running());

  guard.terminate();
  EXPECT_EQ(guard.wait(kLimit), 0) << guard.output();
  EXPECT_EQ(log().find("too many open files"), std::string::npos) << log();
  EXPECT_EQ(log().find("Too many open files"), std::string::npos) << log();
}

TEST_F(GuardProgram, OnceSweepsDespiteARecentReportWithoutTheAPI) {
  writeConfig();
  repository();
  report::Report recent;
  recent.Version = "0.8.0";
  recent.Generated = report::LocalISO(std::time(nullptr) - 60);
  recent.Stats.ReposScanned = 1;
  fs::create_directories(home_.DataDir() / "reports");
  const fs::path latest = home_.DataDir() / "reports" / "latest.json";
  ASSERT_TRUE(recent.WriteFile(latest.string()));

  Program once({"guard", "--once"}, output("once.txt"));
  ASSERT_TRUE(once.started());
  bool socket = false;
  testing::Eventually(
      [&] {
        socket = socket || fs::exists(localapi::Endpoint(home()));
        return !once.running();
      },
      kLimit);
  EXPECT_EQ(once.wait(kLimit), 0) << once.output();
  EXPECT_FALSE(socket);
  EXPECT_EQ(log().find("found; next sweep in"), std::string::npos) << log();
  auto now = report::Latest(home());
  ASSERT_TRUE(now);
  EXPECT_NE(now->Generated, recent.Generated);
}

TEST_F(GuardProgram, AnUnknownOptionStartsNothing) {
  writeConfig();
  Program bogus({"guard", "--bogus"}, output("bogus.txt"));
  ASSERT_TRUE(bogus.started());
  EXPECT_EQ(bogus.wait(kLimit), 2);
  EXPECT_NE(bogus.output().find("flag provided but not defined: -bogus"), std::string::npos)
      << bogus.output();
  EXPECT_FALSE(fs::exists(home_.DataDir() / "guard.log"));
  EXPECT_FALSE(fs::exists(home_.DataDir() / "guard" / "heartbeat.json"));
}

}  // namespace
}  // namespace qv::cli::test
