#include <fmt/format.h>

#include "base/strings.h"
#include "remediate/remediate.h"

namespace qv::remediate {

namespace {

// env(1) drops the variables that would point git at another repository or slip settings
// in behind the command line; the working folder comes from -C alone.
constexpr const char* kEnvProgram = "/usr/bin/env";
const char* const kDroppedVars[] = {
    "GIT_DIR",          "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    "GIT_COMMON_DIR",   "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_NAMESPACE",    "GIT_CONFIG",           "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT", "GIT_EXTERNAL_DIFF",    "GIT_PAGER"};

}  // namespace

std::string noHooksDir() { return "/dev/null"; }

std::string limitText(std::chrono::seconds s) {
  long long n = s.count();
  if (n >= 3600) return fmt::format("{}h{}m{}s", n / 3600, n % 3600 / 60, n % 60);
  if (n >= 60) return fmt::format("{}m{}s", n / 60, n % 60);
  return fmt::format("{}s", n);
}

std::string lastLines(std::string_view text, int n) {
  std::vector<std::string> lines;
  std::string_view t = TrimAsciiSpace(text);
  while (true) {
    size_t nl = t.find('\n');
    lines.emplace_back(t.substr(0, nl));
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  if (static_cast<int>(lines.size()) > n) lines.erase(lines.begin(), lines.end() - n);
  return Join(lines, " | ");
}

std::string Remediator::mask(std::string text) const {
  const std::string& tok = Opts.Token;
  if (tok.empty()) return text;
  for (size_t at = text.find(tok); at != std::string::npos; at = text.find(tok, at + 3)) {
    text.replace(at, tok.size(), "***");
  }
  return text;
}

// The whole command line of one hardened git child; extra settings come before the
// operation.
static platform::Command gitCommand(const std::string& dir, std::chrono::seconds limit,
                                    const std::vector<std::string>& settings,
                                    const std::vector<std::string>& args) {
  platform::Command c;
  c.limit = limit;
  c.program = kEnvProgram;
  for (const char* v : kDroppedVars) {
    c.args.emplace_back("-u");
    c.args.emplace_back(v);
  }
  c.args.emplace_back("git");
  c.args.emplace_back("--no-pager");
  if (!dir.empty()) {
    c.args.emplace_back("-C");
    c.args.push_back(dir);
  }
  for (const std::string& s : settings) {
    c.args.emplace_back("-c");
    c.args.push_back(s);
  }
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = {"GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C", "LANGUAGE=C"};
  return c;
}

GitOut Remediator::git(const Context& ctx, const std::string& dir, std::chrono::seconds limit,
                       const std::vector<std::string>& args) {
  GitOut res;
  if (ctx.Done()) {
    res.err = fmt::format("git {}: {}", args.empty() ? "" : args[0], ctx.Err());
    return res;
  }
  std::vector<std::string> settings = {"core.hooksPath=" + noHooksDir(), "core.fsmonitor=false",
                                       "protocol.ext.allow=never", "core.pager=cat"};
  if (!Opts.Token.empty()) settings.emplace_back("credential.helper=");
  platform::Command c = gitCommand(dir, limit, settings, args);
  if (!Opts.Token.empty() && !Opts.AskPass.empty()) {
    // The token travels only in the environment; the askpass mode answers only askHost_.
    c.env.push_back("GIT_ASKPASS=" + Opts.AskPass);
    c.env.push_back("QUORVALITH_GIT_TOKEN=" + Opts.Token);
    c.env.push_back("QUORVALITH_GIT_HOST=" + askHost_);
  }
  if (!Opts.SSHCommand.empty()) c.env.push_back("GIT_SSH_COMMAND=" + Opts.SSHCommand);
  const auto start = std::chrono::steady_clock::now();
  platform::RunResult r = P.runner ? P.runner(c) : platform::RunCommand(c);
  res.out = std::move(r.out);
  if (r.code == 0) return res;
  std::string cause;
  if (r.code == -1 && std::chrono::steady_clock::now() - start >= limit) {
    cause = "timed out after " + limitText(limit);
  } else if (ctx.Done()) {
    cause = ctx.Err();
  } else {
    cause = r.code == -1 ? "signal: killed" : fmt::format("exit status {}", r.code);
  }
  std::string errText = mask(std::string(TrimAsciiSpace(r.err)));
  res.err = fmt::format("git {}: {}", args.empty() ? "" : args[0],
                        lastLines(errText.empty() ? cause : errText, 3));
  return res;
}

std::optional<std::string> Remediator::commit(const std::string& wt, const std::string& message,
                                              const std::vector<std::string>& ident) {
  platform::Command c =
      gitCommand(wt, std::chrono::seconds(120),
                 {"core.hooksPath=" + noHooksDir(), "commit.gpgsign=false", "core.fsmonitor=false"},
                 {"commit", "--quiet", "--no-verify", "-F", "-"});
  c.env.insert(c.env.end(), ident.begin(), ident.end());
  c.input = message;
  platform::RunResult r = P.runner ? P.runner(c) : platform::RunCommand(c);
  if (r.code == 0) return std::nullopt;
  std::string text = mask(std::string(TrimAsciiSpace(r.err)));
  if (text.empty())
    text = r.code == -1 ? "timed out after 2m0s" : fmt::format("exit status {}", r.code);
  return "git commit: " + lastLines(text, 3);
}

}  // namespace qv::remediate
