#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// A program run as a child process with its standard output and error in a file, standard
// input from /dev/null, no blocked signals and the default handlers of SIGTERM and SIGINT.
// Killed and reaped if it still runs when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& output);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  void terminate();
  // The exit code (128 + signal when killed by one); none while it still runs after limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string output() const;

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// The user and group that tests drop to when modes must be enforced (root ignores them).
inline constexpr uid_t kNobody = 65534;

// Runs fn in a forked child that has given up root for the user nobody (no supplementary
// groups) and returns the child's exit code, fn's result. Nothing when this process may not
// change users, so the caller can skip; a child that dies of a signal gives 128 + signal.
std::optional<int> AsNobody(const std::function<int()>& fn);

// Gives path and everything below it (links themselves, never their targets) to nobody.
void ChownToNobody(const std::filesystem::path& path);

// What a function run as another user returned and the text it handed back.
struct AsUserResult {
  int code = 0;
  std::string out;
};

// Runs f like AsNobody above; f also fills a text that the parent gets back.
std::optional<AsUserResult> AsNobody(const std::function<int(std::string& out)>& f);

// Waits up to 5 s for process pid to end: true once it is gone, only a zombie, or (with
// command given) no longer that command, its number taken by another process.
bool ProcessGone(pid_t pid, const std::string& command = "");

}  // namespace qv::testing
