// Local API throughput and event delay: GET /v1/status from 8 concurrent clients against a
// fake backend, the time the owner's GET /v1/status takes while 600 connections stall, and
// the time from Publish to the subscriber's "data:" line.

#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "localapi/client.h"
#include "localapi/fake_backend.h"
#include "localapi/server.h"
#include "localapi/transport.h"
#include "testing/temp_home.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace la = qv::localapi;

namespace {

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// Reads until want appears after from; false when the stream ends first.
bool readPast(int fd, std::string& got, size_t from, const std::string& want) {
  char buf[4096];
  while (got.find(want, from) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  qv::testing::TempDir dir;
  const std::string home = (dir.Path() / "home").string();
  la::FakeBackend backend;
  backend.status.GuardVersion = "1.2.3";
  backend.status.Phase = "idle";
  backend.status.Editors = {{"code", "on"}};
  la::Server server(backend);
  auto listener = la::Listen(home);
  if (!listener) {
    fmt::print(stderr, "listen: {}\n", listener.error().Text());
    return 1;
  }
  const std::string path = listener->Path();
  std::thread serving(
      [&server, l = std::move(*listener)]() mutable { (void)server.Serve(std::move(l)); });

  // Throughput: 8 clients, each request on its own owner-checked connection.
  constexpr int kClients = 8;
  constexpr auto kRun = 3s;
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      la::Client c(home);
      qv::Json st;
      while (Clock::now() - start < kRun) {
        if (c.send(5s, "GET", "/v1/status", nullptr, &st)) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print(
      "GET /v1/status, {} clients: {} requests in {:.2f} s = {:.0f} requests/s ({} failed)\n",
      kClients, done.load(), secs, static_cast<double>(done.load()) / secs, failed.load());

  // The owner's request while 600 connections hold their request heads back.
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
    lim.rlim_cur = 2048;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<int> stalled;
  const auto stallStart = Clock::now();
  for (int i = 0; i < 600; ++i) {
    int s = connectTo(path);
    if (s < 0) break;
    (void)::send(s, "GET /v1/sta", 11, MSG_NOSIGNAL);
    stalled.push_back(s);
  }
  const double opened =
      std::chrono::duration<double, std::milli>(Clock::now() - stallStart).count();
  std::vector<double> owner;
  for (int i = 0; i < 20; ++i) {
    la::Client c(home);
    qv::Json st;
    const auto t0 = Clock::now();
    if (c.send(30s, "GET", "/v1/status", nullptr, &st)) {
      owner.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  for (int s : stalled) ::close(s);
  std::sort(owner.begin(), owner.end());
  fmt::print("GET /v1/status with {} stalled connections (opened in {:.0f} ms): {} of 20 answered",
             stalled.size(), opened, owner.size());
  if (!owner.empty()) {
    fmt::print(", median {:.1f} ms, max {:.1f} ms", owner[owner.size() / 2], owner.back());
  }
  fmt::print("\n");

  // Publish to "data:" line on one open stream.
  int fd = connectTo(path);
  std::string got;
  const char* req = "GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n";
  if (fd < 0 || ::send(fd, req, std::strlen(req), MSG_NOSIGNAL) < 0 ||
      !readPast(fd, got, 0, "\r\n\r\n")) {
    fmt::print(stderr, "event stream did not open\n");
    return 1;
  }
  while (backend.hub.Subscribers() == 0) std::this_thread::sleep_for(1ms);
  std::vector<double> delays;
  for (int i = 0; i < 500; ++i) {
    const size_t from = got.size();
    const auto t0 = Clock::now();
    backend.hub.Publish("scan.progress",
                        qv::Json{{"current", "repo"}, {"done", i}, {"total", 500}});
    if (!readPast(fd, got, from, "\n\n")) break;
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(fd);
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    fmt::print("Publish to data: line, {} events: median {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n",
               delays.size(), delays[delays.size() / 2], delays[delays.size() * 99 / 100],
               delays.back());
  }
  server.Shutdown(500ms);
  serving.join();
  return 0;
}
