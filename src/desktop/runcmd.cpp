/*
 * Runs child programs and gives back their output with a readable error. Install runs go from
 * logRunner to runToLog or runToMemory and on through runCmd; version queries go through
 * outputRunner. Both meet in runPrepared, which sets the session, the delay and the cancellation,
 * and runStatus turns the result into an error. An install run answers with the end of its output,
 * a query with the beginning.
 */
#include "desktop/runcmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/path.h"
#include "desktop/appconfig.h"
#include "helpers/helpers.h"

namespace qv::desktop {

namespace {

// Captured output of a version query is capped like any child's.
constexpr size_t kMaxQueryOutput = 16u << 20;

// "killed", "terminated": the signal's description with a lower-case first letter.
std::string signalText(int sig) {
  // The description is null for a number without one, which then reads "signal 200", for example.
  const char* d = sigdescr_np(sig);
  std::string s = d != nullptr ? d : fmt::format("signal {}", sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The order matters. A child that never started has no exit to report, and one ended through ctx
// should give ctx's reason, not the signal that ended it.
Status runStatus(const Context& ctx, const platform::RunResult& r) {
  if (r.notStarted) return Fail(r.err);
  if (r.canceled) return Fail(ctx.Reason());
  if (r.timedOut) return Fail(ErrDeadlineExceeded);
  if (r.code == 0) return {};
  if (r.signal != 0) return Fail(Errorf("signal: {}", signalText(r.signal)));
  if (r.code > 0) return Fail(Errorf("exit status {}", r.code));
  return Fail("wait: no exit status");
}

// Every child of the app: a session of its own, ended with its group when ctx ends.
Status runPrepared(const Context& ctx, platform::Command cmd, std::chrono::milliseconds delay) {
  cmd.waitDelay = delay;
  cmd.newSession = true;
  cmd.cancel = ctx;
  return runStatus(ctx, platform::RunCommand(cmd));
}

platform::Command command(const std::string& program, const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.program = program;
  cmd.args = args;
  return cmd;
}

RunAnswer runToLog(const Context& ctx, const std::string& path, const std::string& program,
                   const std::vector<std::string>& args) {
  if (auto mk = MkdirAll(DirName(path), 0700); !mk) return {"", Fail(mk.error())};
  // The mode 0600 applies only when the file is created, hence the fchmod below. O_CLOEXEC keeps
  // this descriptor out of programs started meanwhile.
  UniqueFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log.Valid()) return {"", Fail(SysError("open " + path, errno))};
  // An older log may have been made with wider rights.
  if (::fchmod(log.Get(), 0600) != 0) return {"", Fail(SysError("chmod " + path, errno))};
  platform::Command cmd = command(program, args);
  cmd.outputFd = log.Get();
  Status st = runCmd(ctx, std::move(cmd));
  // The tail is read even after a failed run, so the error arrives with the output that explains
  // it.
  return {tailFile(path, kAnswerLines), std::move(st)};
}

RunAnswer runToMemory(const Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) {
  memTail tail;
  platform::Command cmd = command(program, args);
  // The sink refers to tail, which therefore has to outlive the run.
  cmd.outputSink = [&tail](std::string_view p) { tail.Write(p); };
  Status st = runCmd(ctx, std::move(cmd));
  return {lastLines(tail.Bytes(), kAnswerLines), std::move(st)};
}

}  // namespace

size_t memTail::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (p.size() >= kTailBytes) {
    buf_.assign(p.substr(p.size() - kTailBytes));
  } else {
    // Room is made at the front: with 65536 bytes held and 3 arriving, keep is 65533 and the
    // oldest 3 go.
    const size_t keep = std::min(buf_.size(), kTailBytes - p.size());
    buf_.erase(0, buf_.size() - keep);
    buf_.append(p);
  }
  return p.size();
}

std::string memTail::Bytes() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::string lastLines(std::string_view text, int n) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (n <= 0) return "";
  size_t start = text.size();
  // Walks back to the n-th line feed from the end. For "a\nb\nc" and n = 2 it stops with start at
  // 2, giving "b\nc"; with fewer lines it reaches 0 and returns the whole text.
  for (int seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == n) break;
  }
  return std::string(text.substr(start));
}

std::string tailFile(const std::string& path, int n) {
  // The file is cut by bytes, so the first line can be a partial one when n asks for more than the
  // tail holds.
  return lastLines(helpers::ReadTail(path, static_cast<int64_t>(kTailBytes)), n);
}

Status runCmd(const Context& ctx, platform::Command cmd) {
  return runPrepared(ctx, std::move(cmd), kRunWaitDelay);
}

std::string SetupLogPath(const EnvLookup& env) {
  auto cfg = AppConfigPath(env);
  if (!cfg) return "";
  return JoinPath(DirName(*cfg), "setup.log");
}

CmdRunner logRunner(std::string logPath) {
  return [logPath = std::move(logPath)](const Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args) {
    // The default path is looked up at each run, so a change of the environment after logRunner
    // was called still counts.
    const std::string path = logPath.empty() ? SetupLogPath() : logPath;
    if (path.empty()) return runToMemory(ctx, program, args);
    return runToLog(ctx, path, program, args);
  };
}

RunAnswer outputRunner(const Context& ctx, const std::string& program,
                       const std::vector<std::string>& args) {
  std::string out;
  platform::Command cmd = command(program, args);
  cmd.outputSink = [&out](std::string_view p) {
    // Once the cap is reached this appends nothing but goes on accepting output; out never exceeds
    // the cap, so the subtraction cannot wrap.
    out.append(p.substr(0, std::min(p.size(), kMaxQueryOutput - out.size())));
  };
  Status st = runPrepared(ctx, std::move(cmd), kQueryWaitDelay);
  return {std::move(out), std::move(st)};
}

}  // namespace qv::desktop
