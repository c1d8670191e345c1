// The desktop app's connection controller under a steady event load: a real local API
// server, in a process of its own, publishes "scan.progress" events at a fixed rate to a
// Controller over the real client; printed are the delay from Publish to the State at a
// subscriber (median, 99th percentile, worst) and the CPU of the controller (its run
// thread and the stream's reader) as a share of one core, apart from the subscriber's.
// Usage: desktop_bench [events-per-second] [seconds]

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "desktop/api.h"
#include "desktop/controller.h"
#include "desktop/fakes.h"
#include "localapi/client.h"
#include "localapi/fake_backend.h"
#include "localapi/server.h"
#include "localapi/transport.h"
#include "testing/temp_home.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace la = qv::localapi;

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// CPU of the whole process, finished threads included.
double processCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU of the calling thread.
double threadCPU() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The guard's side: serves home and, once a client subscribed, publishes total events at
// rate, each carrying its publish time (steady clock, shared by both processes) as
// "current"; then serves on until killed.
[[noreturn]] void serveAndPublish(const std::string& home, int rate, int total) {
  la::FakeBackend backend;
  backend.status.Phase = "full";
  backend.status.ScanTotal = total;
  la::Server server(backend);
  auto listener = la::Listen(home);
  if (!listener) {
    fmt::print(stderr, "listen: {}\n", listener.error().Text());
    ::_exit(1);
  }
  std::thread serving(
      [&server, l = std::move(*listener)]() mutable { (void)server.Serve(std::move(l)); });
  while (backend.hub.Subscribers() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);  // let the controller read status and decisions
  const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
  auto next = Clock::now();
  for (int i = 1; i <= total; ++i) {
    std::this_thread::sleep_until(next);
    next += step;
    backend.hub.Publish(
        "scan.progress",
        qv::Json{{"current", std::to_string(nowNanos())}, {"done", i}, {"total", total}});
  }
  for (;;) std::this_thread::sleep_for(1s);
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  if (rate <= 0 || rate > 1'000'000 || seconds <= 0) {
    fmt::print(stderr, "usage: desktop_bench [events-per-second] [seconds]\n");
    return 2;
  }
  const int total = rate * seconds;
  qv::testing::TempDir dir;
  const std::string home = (dir.Path() / "home").string();

  // The server runs in a child so the CPU measured here is the controller's alone.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) serveAndPublish(home, rate, total);

  while (!fs::exists(la::Endpoint(home))) std::this_thread::sleep_for(1ms);
  la::Client client(home);
  qv::desktop::ClientAPI api(client);
  qv::desktop::FakeNotifier notifier;
  qv::desktop::Controller ctrl(api, notifier);
  auto [states, cancel] = ctrl.Subscribe();
  qv::CancelScope scope;

  std::vector<double> delays;
  delays.reserve(static_cast<size_t>(total));
  std::atomic<int> lastDone{0};
  double subscriberCPU = 0;
  std::thread subscriber([&, q = states] {
    struct Note {
      double& out;
      ~Note() { out = threadCPU(); }
    } note{subscriberCPU};
    while (auto s = q->Next(scope.Get())) {
      if (!s->Scan || s->Scan->Done <= lastDone) continue;
      const int64_t sent = std::stoll(s->Scan->Current.empty() ? "0" : s->Scan->Current);
      if (sent == 0) continue;
      delays.push_back(static_cast<double>(nowNanos() - sent) / 1e6);
      lastDone = s->Scan->Done;
    }
  });

  const double cpu0 = processCPU() - threadCPU();
  const auto t0 = Clock::now();
  std::thread run([&] { ctrl.Run(scope.Get()); });
  const auto giveUp = t0 + std::chrono::seconds(seconds * 3 + 30);
  while (lastDone < total && Clock::now() < giveUp) std::this_thread::sleep_for(10ms);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();

  scope.Cancel();
  run.join();
  cancel();
  subscriber.join();
  // Everything but this thread and the subscriber: the controller's run and the reader.
  const double cpu = processCPU() - threadCPU() - subscriberCPU - cpu0;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  if (delays.empty()) {
    fmt::print(stderr, "no state reached the subscriber\n");
    return 1;
  }
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) {
    return delays[std::min(delays.size() - 1, static_cast<size_t>(p * delays.size()))];
  };
  fmt::print("events published: {} at {}/s; last one seen: {}\n", total, rate, lastDone.load());
  fmt::print("states seen by the subscriber: {} (a slow subscriber only misses older ones)\n",
             delays.size());
  fmt::print("publish -> State at subscriber: median {:.2f} ms, p99 {:.2f} ms, worst {:.2f} ms\n",
             pct(0.5), pct(0.99), delays.back());
  fmt::print(
      "controller CPU (run thread and stream reader): {:.2f} s in {:.1f} s = {:.1f}% of a "
      "core; the subscriber's own: {:.1f}%\n",
      cpu, wall, 100 * cpu / wall, 100 * subscriberCPU / wall);
  return 0;
}
