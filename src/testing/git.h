#pragma once

// git for tests: runs it with a fixed identity and no hooks, and builds bare repositories on
// this computer that stand in for remote ones.

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/run.h"

namespace qv::testing {

// Runs git in dir with a fixed identity; throws when it fails.
inline std::string Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::Command c;
  c.program = "git";
  c.args = {"-C", dir.string(),
            "-c", "user.name=T",
            "-c", "user.email=t@example.com",
            "-c", "init.defaultBranch=main",
            "-c", "commit.gpgsign=false",
            "-c", "core.hooksPath=/dev/null"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.limit = std::chrono::seconds(120);
  auto r = platform::RunCommand(c);
  if (r.code != 0) throw std::runtime_error("git " + args.at(0) + ": " + r.err);
  return r.out;
}

// Files of one branch, by path.
using BranchFiles = std::map<std::string, std::string>;

// The bare repository "<dir>/<name>.git": "main" holds a README, and each named branch
// adds its files on top of main. Returns the repository's path.
inline std::string MakeBareRepo(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<std::pair<std::string, BranchFiles>>& branches) {
  namespace fs = std::filesystem;
  const fs::path bare = dir / (name + ".git");
  const fs::path work = dir / (name + ".work");
  fs::create_directories(work);
  Git(dir, {"init", "--quiet", "--bare", bare.string()});
  Git(work, {"init", "--quiet"});
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((work / rel).parent_path());
    std::ofstream(work / rel, std::ios::binary) << text;
  };
  write("README.md", "# " + name + "\n");
  Git(work, {"add", "-A"});
  Git(work, {"commit", "--quiet", "-m", "start"});
  std::vector<std::string> push = {"push", "--quiet", bare.string(), "main"};
  for (const auto& [branch, files] : branches) {
    if (branch != "main") Git(work, {"checkout", "--quiet", "-b", branch, "main"});
    for (const auto& [rel, text] : files) write(rel, text);
    Git(work, {"add", "-A"});
    Git(work, {"commit", "--quiet", "--allow-empty", "-m", "work on " + branch});
    if (branch != "main") push.push_back(branch);
  }
  Git(work, {"checkout", "--quiet", "main"});
  Git(work, push);
  fs::remove_all(work);
  return bare.string();
}

}  // namespace qv::testing
