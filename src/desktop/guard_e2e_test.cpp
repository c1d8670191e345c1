// The controller against the built program running as a real guard in a temporary home:
// a sample written into a watched repository becomes one alert notification, which the
// guard accepts as acknowledged.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/api.h"
#include "desktop/controller.h"
#include "desktop/fakes.h"
#include "localapi/transport.h"
#include "testing/child.h"
#include "testing/temp_home.h"
#include "testing/wait.h"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The client's API, noting the guard's answer to every acknowledgement.
class RecordingAPI final : public API {
 public:
  explicit RecordingAPI(API& inner) : inner_(inner) {}
  qv::Status AckAlerts(const Context& ctx, const std::string& batch) override {
    auto r = inner_.AckAlerts(ctx, batch);
    std::lock_guard l(mu_);
    acks_.push_back(batch + (r ? " ok" : " " + r.error().Text()));
    return r;
  }
  Result<EventQueuePtr> Events(const Context& ctx) override { return inner_.Events(ctx); }
  Result<std::vector<localapi::Decision>> OpenDecisions(const Context& ctx) override {
    return inner_.OpenDecisions(ctx);
  }
  qv::Status SeenDecision(const Context& ctx, const std::string& id) override {
    return inner_.SeenDecision(ctx, id);
  }
  Result<Json> Status(const Context& ctx) override { return inner_.Status(ctx); }
  std::vector<std::string> Acks() {
    std::lock_guard l(mu_);
    return acks_;
  }

 private:
  API& inner_;
  std::mutex mu_;
  std::vector<std::string> acks_;
};

TEST(RealGuard, ASampleInAWatchedRepositoryBecomesOneAcknowledgedNotification) {
  testing::TempHome th;
  testing::TempDir root, tmp;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "CI"}) {
    th.SetEnv(name, std::nullopt);
  }
  th.SetEnv("TMPDIR", tmp.Path().string());
  th.SetEnv("NO_COLOR", "1");
  const std::string home = th.DataDir().string();
  fs::create_directories(home);

  // The guard shows no notice of its own, so a finding can reach the app only through the
  // watcher and the event stream.
  th.WriteQuietGuardConfig(root.Path());
  root.Write("app/.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(root.Path() / "app/.git/objects");
  fs::create_directories(root.Path() / "app/.git/refs/heads");
  root.Write("app/package.json", R"({"name":"demo","version":"1.0.0"})");

  testing::ChildProcess guard(QV_PROGRAM, {"guard"}, tmp.Path() / "guard.txt");
  ASSERT_TRUE(guard.started());
  auto log = [&] { return testing::ReadFile(fs::path(home) / "guard.log"); };
  // The watcher is up once the guard journalled its start.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return !guard.running() || testing::ReadFile(fs::path(home) / "journal.jsonl")
                                           .find("real-time watcher started") != std::string::npos;
      },
      120s))
      << log();
  ASSERT_TRUE(guard.running()) << guard.output() << log();

  localapi::Client client(home);
  ClientAPI clientAPI(client);
  RecordingAPI api(clientAPI);
  FakeNotifier notifier;
  Controller ctrl(api, notifier);
  CancelScope scope;
  std::thread run([&] { ctrl.Run(scope.Get()); });
  ASSERT_TRUE(testing::Eventually([&] { return ctrl.State().Connected; }, 60s)) << log();

  root.Write("app/.devcontainer/devcontainer.json",
             testing::ReadFile(testing::SourceDir() /
                               "src/scan/testdata/loaders/devcontainer-download.json"));
  auto alertsShown = [&] {
    int n = 0;
    for (const auto& s : notifier.Shown()) n += s.ID.starts_with("alert-") ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(testing::Eventually([&] { return !api.Acks().empty(); }, 120s)) << log();
  // Give a second notification for the same finding the chance to show up.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(alertsShown(), 1) << log();
  const auto shown = notifier.Shown();
  auto alert = std::find_if(shown.begin(), shown.end(),
                            [](const Notification& n) { return n.ID.starts_with("alert-"); });
  ASSERT_NE(alert, shown.end());
  EXPECT_EQ(alert->Title, "QuorValith found a threat");
  EXPECT_EQ(alert->Body, "devcontainer.json");
  // The guard was waiting on that batch: the acknowledgement was accepted.
  ASSERT_EQ(api.Acks().size(), 1u);
  EXPECT_EQ(api.Acks()[0], alert->ID.substr(6) + " ok");

  scope.Cancel();
  run.join();
  guard.terminate();
  EXPECT_EQ(guard.wait(60s), 0) << guard.output();
}

}  // namespace
}  // namespace qv::desktop
