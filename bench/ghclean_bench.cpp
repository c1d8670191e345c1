// The GitHub clean session against a loopback fake GitHub over generated bare repositories
// (a few with a harmless sample of a worm's propagation script on one branch): the time of
// a first dry run, of a second run over the unchanged repositories, and the git commands
// each ran.
//
//   ghclean_bench [repos] [branches]

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ghclean/ghclean.h"
#include "github/github.h"
#include "iocs/iocs.h"
#include "platform/platform.h"
#include "remediate/state.h"
#include "testing/fake_github.h"
#include "testing/temp_home.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;
  int gitCommands = 0;
  qv::ghclean::Summary summary;
};

Figures pass(qv::ghclean::Session s, std::atomic<int>& counter,
             const std::vector<qv::github::Repo>& repos) {
  counter = 0;
  qv::Context ctx;
  const auto t0 = Clock::now();
  auto results = s.Run(ctx, repos, false, nullptr);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.gitCommands = counter.load();
  f.summary = qv::ghclean::Summarize(results, false);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int nRepos = argc > 1 ? std::atoi(argv[1]) : 20;
  const int nBranches = argc > 2 ? std::atoi(argv[2]) : 10;
  if (nRepos < 1 || nBranches < 1) {
    fmt::print(stderr, "usage: ghclean_bench [repos] [branches]\n");
    return 2;
  }
  qv::testing::TempHome home;
  fs::create_directories(home.Root() / "tmp");
  home.SetEnv("TMPDIR", (home.Root() / "tmp").string());
  auto I = qv::iocs::Load("");
  if (!I) {
    fmt::print(stderr, "indicators: {}\n", I.error().Text());
    return 2;
  }
  const std::string sample = (*I)->PropagationScripts.front();

  const std::string token = "ghp_benchToken0123456789abcdefghijklmnop";
  qv::testing::FakeGitHub gh(token, "bench");
  const fs::path remote = home.Root() / "remote";
  fs::create_directories(remote);
  const auto made = Clock::now();
  int infected = 0;
  for (int r = 0; r < nRepos; ++r) {
    std::vector<std::pair<std::string, qv::testing::BranchFiles>> branches;
    for (int b = 1; b < nBranches; ++b) {
      qv::testing::BranchFiles files = {
          {fmt::format("src/feature{}.js", b), fmt::format("export const f{} = {};\n", b, b)}};
      // Every seventh repository carries the sample on its last branch.
      if (r % 7 == 3 && b == nBranches - 1) {
        files[sample] = "@echo off\r\ngit push --all\r\n";
        ++infected;
      }
      branches.emplace_back(fmt::format("feature-{}", b), files);
    }
    const std::string name = fmt::format("repo{:02}", r);
    gh.Add({"bench/" + name, qv::testing::MakeBareRepo(remote, name, branches)});
  }
  gh.Start();
  fmt::print("{} repositories x {} branches ({} infected), made in {:.1f}s\n", nRepos, nBranches,
             infected, std::chrono::duration<double>(Clock::now() - made).count());

  const qv::github::Client client = qv::github::New(token, gh.URL());
  qv::Context ctx;
  auto repos = client.ListRepos(ctx);
  if (!repos) {
    fmt::print(stderr, "listing: {}\n", repos.error().Text());
    return 2;
  }

  qv::remediate::State st = qv::remediate::LoadState(home.DataDir().string());
  std::atomic<int> counter{0};
  qv::ghclean::Session s;
  s.Token = token;
  s.API = gh.URL();
  s.Version = "bench";
  s.State = &st;
  s.CloneMaxBytes = 2048LL << 20;
  s.P = qv::platform::New();
  s.P.runner = [&counter](const qv::platform::Command& c) {
    ++counter;
    return qv::platform::RunCommand(c);
  };
  s.I = *I;
  s.DataDir = home.DataDir().string();

  const Figures first = pass(s, counter, *repos);
  const Figures second = pass(s, counter, *repos);
  auto show = [](const char* label, const Figures& f) {
    fmt::print("{:<34} {:>8.2f}s  {:>5} git commands  (clean {}, infected {}, earlier {})\n", label,
               f.seconds, f.gitCommands, f.summary.Clean, f.summary.Infected, f.summary.Earlier);
  };
  show("first dry run", first);
  show("second run, repositories unchanged", second);
  fmt::print("second / first: {:.1f}% of the time, {:.1f}% of the git commands\n",
             100 * second.seconds / first.seconds,
             100.0 * second.gitCommands / std::max(1, first.gitCommands));
  return 0;
}
