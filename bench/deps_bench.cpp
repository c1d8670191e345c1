// deps_bench PATH [--list] [--node]: finds and reads the lockfiles under PATH (or the one
// lockfile PATH) and prints how many packages per second the readers get through.
// With --list it also prints every lockfile and every package as one JSON line each.
// With --node (PATH one lockfile, node on PATH) it also times node's JSON.parse of the same
// text, in turns with the reader, and prints the medians of five turns and their ratio.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "deps/deps.h"
#include "platform/run.h"

namespace {

std::vector<qv::deps::Lockfile> readAll(const std::string& path, bool isDir) {
  if (!isDir) {
    std::vector<qv::deps::Lockfile> out;
    if (auto lf = qv::deps::ParseFile(path)) out.push_back(std::move(*lf));
    return out;
  }
  std::vector<qv::deps::Lockfile> out;
  for (const auto& dir : qv::deps::Find({path}, {}, false)) {
    for (auto& lf : qv::deps::ParseDir(dir)) out.push_back(std::move(lf));
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// Milliseconds of one read, over reads for about a third of a second.
double readMillis(const std::string& path, bool isDir) {
  const auto start = Clock::now();
  size_t rounds = 0;
  do {
    readAll(path, isDir);
    ++rounds;
  } while (Clock::now() - start < std::chrono::milliseconds(300));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
         static_cast<double>(rounds);
}

// Milliseconds of one JSON.parse of the file's text by node, after a warm-up; -1 when node
// does not answer.
double nodeMillis(const std::string& path) {
  qv::platform::Command cmd;
  cmd.program = "node";
  cmd.args = {"-e",
              "const t=require('fs').readFileSync(process.argv[1],'utf8');"
              "for(let i=0;i<20;i++)JSON.parse(t);"
              "let n=0,s=process.hrtime.bigint(),e=s;"
              "do{JSON.parse(t);n++;e=process.hrtime.bigint()}while(e-s<300000000n);"
              "console.log(Number(e-s)/1e6/n)",
              path};
  cmd.limit = std::chrono::seconds(60);
  qv::platform::RunResult r = qv::platform::RunCommand(cmd);
  if (r.code != 0) return -1;
  try {
    return std::stod(r.out);
  } catch (...) {
    return -1;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool list = false, node = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--list") {
      list = true;
    } else if (a == "--node") {
      node = true;
    } else if (path.empty()) {
      path = a;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    fmt::print(stderr, "usage: deps_bench PATH [--list] [--node]\n");
    return 2;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fmt::print(stderr, "deps_bench: cannot read {}\n", path);
    return 1;
  }
  bool isDir = S_ISDIR(st.st_mode);

  auto start = Clock::now();
  std::vector<qv::deps::Lockfile> lockfiles = readAll(path, isDir);
  std::size_t rounds = 1, packages = 0;
  for (const auto& lf : lockfiles) packages += lf.Packages.size();
  // Repeat for at least a second so that small trees give a stable figure.
  while (Clock::now() - start < std::chrono::seconds(1) && rounds < 100000) {
    readAll(path, isDir);
    ++rounds;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();

  if (list) {
    for (const auto& lf : lockfiles) {
      qv::Json j = qv::Json::object();
      j["lockfile"] = lf.Path;
      j["ecosystem"] = lf.Ecosystem;
      j["packages"] = lf.Packages.size();
      if (lf.Err) j["err"] = lf.Err->Text();
      if (!lf.Skipped.empty()) j["skipped"] = lf.Skipped;
      fmt::print("{}\n", qv::DumpJson(j));
      for (const auto& p : lf.Packages) fmt::print("{}\n", qv::DumpJson(qv::deps::ToJson(p)));
    }
  }
  double perSec = secs > 0 ? static_cast<double>(packages * rounds) / secs : 0;
  fmt::print(
      list ? stderr : stdout,
      "{} lockfiles, {} packages, {} rounds in {:.3f} s: {:.0f} packages/s, {:.2f} ms a round\n",
      lockfiles.size(), packages, rounds, secs, perSec, secs * 1000 / rounds);
  if (node && !isDir) {
    std::vector<double> ours, theirs;
    for (int turn = 0; turn < 5; ++turn) {
      ours.push_back(readMillis(path, isDir));
      theirs.push_back(nodeMillis(path));
      if (theirs.back() < 0) {
        fmt::print(stderr, "deps_bench: node did not answer\n");
        return 1;
      }
    }
    fmt::print(list ? stderr : stdout,
               "read {:.3f} ms, node JSON.parse {:.3f} ms (medians of 5 turns): {:.2f}x node's "
               "time\n",
               median(ours), median(theirs), median(ours) / median(theirs));
  }
  return 0;
}
