// deps_bench PATH [--list]: finds and reads the lockfiles under PATH (or the one
// lockfile PATH) and prints how many packages per second the readers get through.
// With --list it also prints every lockfile and every package as one JSON line each.
// To compare with node, time JSON.parse of the same file over many rounds:
//   node -e 'const t=require("fs").readFileSync(process.argv[1],"utf8");let
//   n=500,s=process.hrtime.bigint();for(let
//   i=0;i<n;i++)JSON.parse(t);console.log(Number(process.hrtime.bigint()-s)/1e6/n,"ms")' FILE

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "deps/deps.h"

namespace {

std::vector<qv::deps::Lockfile> readAll(const std::string& path, bool isDir) {
  if (!isDir) {
    auto lf = qv::deps::ParseFile(path);
    if (!lf) return {};
    return {std::move(*lf)};
  }
  std::vector<qv::deps::Lockfile> out;
  for (const auto& dir : qv::deps::Find({path}, {}, false)) {
    for (auto& lf : qv::deps::ParseDir(dir)) out.push_back(std::move(lf));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--list") {
      list = true;
    } else if (path.empty()) {
      path = a;
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    fmt::print(stderr, "usage: deps_bench PATH [--list]\n");
    return 2;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fmt::print(stderr, "deps_bench: cannot read {}\n", path);
    return 1;
  }
  bool isDir = S_ISDIR(st.st_mode);

  using Clock = std::chrono::steady_clock;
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
  return 0;
}
