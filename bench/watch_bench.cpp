// The real-time watcher on a generated tree: set-up time, resident memory, CPU use at rest
// and the delay from a file write to the batch that reports it.
//
//   watch_bench [--folders N] [--files N] [--rest SECONDS] [--writes N] [--dir PARENT]
//
// Defaults: 10,000 folders, 100,000 files, 60 s at rest, 20 writes, the tree in a fresh
// temporary folder that is removed afterwards.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "realtime/realtime.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Folders as 100 top folders with the rest spread below them; files spread evenly.
std::vector<fs::path> makeTree(const fs::path& root, int folders, int files) {
  std::vector<fs::path> dirs;
  const int top = std::min(folders, 100);
  for (int i = 0; i < top; ++i) dirs.push_back(root / fmt::format("d{:03}", i));
  for (int i = top; i < folders; ++i) {
    dirs.push_back(dirs[i % top] / fmt::format("s{:05}", i));
  }
  for (const auto& d : dirs) fs::create_directories(d);
  for (int i = 0; i < files; ++i) {
    std::ofstream(dirs[i % dirs.size()] / fmt::format("f{:06}.js", i)) << "module.exports = 1;\n";
  }
  return dirs;
}

}  // namespace

int main(int argc, char** argv) {
  int folders = 10000, files = 100000, rest = 60, writes = 20;
  std::string parent = fs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      fmt::print(stderr,
                 "usage: watch_bench [--folders N] [--files N] [--rest SECONDS] "
                 "[--writes N] [--dir PARENT]\n");
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--folders")
      folders = std::stoi(v);
    else if (a == "--files")
      files = std::stoi(v);
    else if (a == "--rest")
      rest = std::stoi(v);
    else if (a == "--writes")
      writes = std::stoi(v);
    else if (a == "--dir")
      parent = v;
    else {
      fmt::print(stderr, "unknown option {}\n", a);
      return 2;
    }
  }
  std::string tmpl = (fs::path(parent) / "watch-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    fmt::print(stderr, "cannot make a temporary folder in {}\n", parent);
    return 2;
  }
  const fs::path root = tmpl;
  auto t0 = Clock::now();
  auto dirs = makeTree(root, folders, files);
  fmt::print("tree: {} folders, {} files in {:.0f} ms\n", dirs.size() + 1, files,
             ms(Clock::now() - t0));

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::string> seen;
  long batches = 0;
  const long rssBefore = rssKiB();
  auto w = qv::realtime::New(
      {root.string()}, nullptr,
      [&](const std::vector<std::string>& paths) {
        std::lock_guard<std::mutex> lk(mu);
        ++batches;
        seen.insert(paths.begin(), paths.end());
        cv.notify_all();
      },
      [](const std::string& line) { fmt::print("log: {}\n", line); });
  auto start = Clock::now();
  w->Start();
  std::string mode = w->Backend(std::chrono::minutes(5));
  const double setupMs = ms(Clock::now() - start);
  const long rssAfter = rssKiB();
  fmt::print("mode {}; set-up {:.0f} ms; resident {:.1f} MiB (watcher adds {:.1f} MiB)\n", mode,
             setupMs, rssAfter / 1024.0, (rssAfter - rssBefore) / 1024.0);

  const double cpu0 = cpuSeconds();
  auto r0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(rest));
  const double cpuUsed = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - r0).count();
  fmt::print(
      "at rest for {:.0f} s: {:.3f} s CPU = {:.3f}% of one core; {} batches; resident "
      "{:.1f} MiB\n",
      wall, cpuUsed, 100.0 * cpuUsed / wall, batches, rssKiB() / 1024.0);

  std::vector<double> delays;
  for (int i = 0; i < writes; ++i) {
    const fs::path p =
        dirs[(static_cast<size_t>(i) * 7919) % dirs.size()] / fmt::format("w{}.js", i);
    auto t = Clock::now();
    std::ofstream(p) << "x";
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return seen.count(p.string()) != 0; })) {
      fmt::print("write {} was not reported within 30 s\n", p.string());
      continue;
    }
    delays.push_back(ms(Clock::now() - t));
    lk.unlock();
    // Let the batch window close so every write starts a batch of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  w->Stop();
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    fmt::print("write to batch over {} writes: min {:.0f} ms, median {:.0f} ms, max {:.0f} ms\n",
               delays.size(), delays.front(), delays[delays.size() / 2], delays.back());
  }
  fs::remove_all(root);
  return 0;
}
