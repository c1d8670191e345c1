#pragma once

// Builds small git repositories for the history tests, with the real git in a temporary
// folder and fixed names and dates, so that each test states only what matters to it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/run.h"
#include "testing/temp_home.h"

namespace qv::scan::testgit {

// 2026-01-01 00:00:00 UTC; commits are one hour apart from there unless a test says so.
inline constexpr long kEpoch = 1767225600;

class Repo {
 public:
  explicit Repo(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    Git({"init", "-q", "-b", "main"});
  }

  const std::filesystem::path& Dir() const { return dir_; }
  std::string Path() const { return dir_.string(); }

  // Runs git in the folder with fixed identities; extra entries go over them.
  std::string Git(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    platform::Command cmd;
    cmd.program = "git";
    cmd.args = {"-C", dir_.string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    const std::string when = "@" + std::to_string(kEpoch + 3600 * tick_++) + " +0000";
    cmd.env = {"GIT_AUTHOR_NAME=Dev",     "GIT_AUTHOR_EMAIL=dev@example.com",
               "GIT_COMMITTER_NAME=Dev",  "GIT_COMMITTER_EMAIL=dev@example.com",
               "GIT_AUTHOR_DATE=" + when, "GIT_COMMITTER_DATE=" + when,
               "GIT_CONFIG_NOSYSTEM=1"};
    cmd.env.insert(cmd.env.end(), extra.begin(), extra.end());
    cmd.limit = std::chrono::seconds(60);
    platform::RunResult r = platform::RunCommand(cmd);
    EXPECT_EQ(r.code, 0) << "git " << args.front() << ": " << r.err;
    return r.out;
  }

  void Write(const std::string& rel, const std::string& content) {
    std::filesystem::path p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  // Stages everything and commits it.
  void Commit(const std::string& message, std::vector<std::string> extra = {}) {
    Git({"add", "-A"});
    Git({"commit", "-q", "--allow-empty", "-m", message}, std::move(extra));
  }

 private:
  std::filesystem::path dir_;
  long tick_ = 0;
};

}  // namespace qv::scan::testgit
