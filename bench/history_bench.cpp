// Time of the git history checks on one repository against the same git command lines run
// alone with their output discarded, so that the checks' own work shows.
//
//   history_bench REPO [--findings]
//
// Prints, for the history pass and the object scan: seconds, commits and objects read, and
// the seconds of git alone (the object scan's the best of five turns); for the object scan also
// `git cat-file --batch` alone over the same ids and the ratio to it. --findings prints every
// finding of both as one JSON line.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "findings/findings.h"
#include "iocs/iocs.h"
#include "platform/run.h"
#include "scan/gitcmd.h"
#include "scan/history.h"
#include "scan/repo.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs the hardened git command with standard input from inPath (or /dev/null) and its
// output thrown away; returns the seconds taken.
double gitAlone(const std::string& repo, const std::vector<std::string>& args,
                const std::string& inPath = "/dev/null") {
  qv::platform::Command cmd = qv::scan::GitCommand(std::chrono::milliseconds(0), repo, args);
  std::vector<std::string> store{cmd.program};
  store.insert(store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, cmd.program.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return since(start);
}

std::string gitOut(const std::string& repo, const std::vector<std::string>& args) {
  return qv::platform::RunCommand(qv::scan::GitCommand(std::chrono::minutes(20), repo, args)).out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool printFindings = argc == 3 && std::string_view(argv[2]) == "--findings";
  if (argc != 2 && !printFindings) {
    fmt::print(stderr, "usage: history_bench REPO [--findings]\n");
    return 2;
  }
  const std::string repo = argv[1];
  auto set = qv::iocs::Load("");
  if (!set) {
    fmt::print(stderr, "indicators: {}\n", set.error().Text());
    return 1;
  }
  qv::scan::Repo r;
  r.I = *set;
  r.History = true;

  // What the two phases read, worked out before any timing.
  const std::string commits = gitOut(repo, {"rev-list", "--all", "--count"});
  std::string idList;
  size_t objects = 0;
  {
    std::unordered_set<std::string> seen;
    std::string list = gitOut(repo, {"rev-list", "--objects", "--all"});
    size_t pos = 0;
    while (pos < list.size()) {
      size_t nl = list.find('\n', pos);
      std::string_view line(list.data() + pos, (nl == std::string::npos ? list.size() : nl) - pos);
      pos = nl == std::string::npos ? list.size() : nl + 1;
      size_t sp = line.find(' ');
      if (sp == line.npos || sp + 1 == line.size() || sp < 40) continue;
      if (qv::scan::historySkip(line.substr(sp + 1))) continue;
      if (!seen.insert(std::string(line.substr(0, sp))).second) continue;
      idList.append(line.substr(0, sp)).push_back('\n');
      ++objects;
    }
  }
  char idPath[] = "/tmp/history-bench-ids-XXXXXX";
  int fd = mkstemp(idPath);
  if (fd < 0 || write(fd, idList.data(), idList.size()) != static_cast<ssize_t>(idList.size())) {
    fmt::print(stderr, "cannot write the id list\n");
    return 1;
  }
  close(fd);

  Clock::time_point t = Clock::now();
  qv::scan::HistoryReport report = r.historyPass(repo);
  const double pass = since(t);
  const double passAlone = gitAlone(repo, qv::scan::historyPassArgs(**set));

  // The object scan and git alone in turn, five times, the best of each: a busy spell of the
  // machine then falls on all of them.
  qv::scan::Findings blobs;
  double scan = 1e9, listAlone = 1e9, batchAlone = 1e9;
  for (int round = 0; round < 5; ++round) {
    t = Clock::now();
    blobs = r.CheckHistoryBlobs(repo);
    scan = std::min(scan, since(t));
    listAlone = std::min(listAlone, gitAlone(repo, {"rev-list", "--objects", "--all"}));
    batchAlone = std::min(batchAlone, gitAlone(repo, {"cat-file", "--batch", "--buffer"}, idPath));
  }
  unlink(idPath);

  fmt::print("commits {}", commits);
  fmt::print("history pass {:.3f} s ({} matching commits{})\n", pass, report.Commits.size(),
             report.Incomplete.empty() ? "" : ", incomplete: " + report.Incomplete);
  fmt::print("history pass git alone {:.3f} s\n", passAlone);
  fmt::print("object scan {:.3f} s ({} objects read, {} findings)\n", scan, objects, blobs.size());
  fmt::print("object scan git alone {:.3f} s (rev-list {:.3f} s, cat-file --batch {:.3f} s)\n",
             listAlone + batchAlone, listAlone, batchAlone);
  fmt::print("object scan / cat-file alone: {:.2f}x; / rev-list and cat-file: {:.2f}x\n",
             scan / batchAlone, scan / (listAlone + batchAlone));
  if (printFindings) {
    fmt::print("{}\n", qv::DumpJson(qv::scan::ToJson(report)));
    for (const auto& f : blobs) fmt::print("{}\n", qv::DumpJson(qv::findings::ToJson(f)));
  }
  return 0;
}
