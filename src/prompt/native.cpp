#include <stdlib.h>

#include "prompt/prompt.h"

namespace qv::prompt {

namespace {

// zenity's exit codes.
constexpr int kZenityOK = 0;
constexpr int kZenityCancel = 1;
constexpr int kZenityTimeout = 5;
constexpr int kNotStarted = 127;

// zenity closes the box itself at the limit; the runner's limit only stops a box that hangs.
constexpr std::chrono::seconds kGrace{10};

bool haveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// GTK fails to start with "cannot open display" and exit code 1, the code of a cancel.
bool displayFailed(const platform::RunResult& r) {
  return r.err.find("annot open display") != std::string::npos;
}

thread_local int closeFd = -1;

platform::Command zenity(std::vector<std::string> args, std::chrono::seconds limit) {
  platform::Command cmd;
  cmd.program = "zenity";
  cmd.cancelFd = closeFd;
  // Texts from findings must show as written, never as markup.
  args.push_back("--no-markup");
  args.push_back("--width=620");
  if (limit.count() > 0) {
    args.push_back("--timeout=" + std::to_string(limit.count()));
    cmd.limit = limit + kGrace;
  }
  cmd.args = std::move(args);
  return cmd;
}

}  // namespace

CloseOn::CloseOn(int fd) : prev_(closeFd) { closeFd = fd; }
CloseOn::~CloseOn() { closeFd = prev_; }
int CloseOn::Current() { return closeFd; }

Verdict nativeDialogWith(const platform::Runner& run, const Clock& now, const std::string& title,
                         const std::string& text, const std::string& okLabel,
                         const std::string& cancelLabel, std::chrono::seconds limit) {
  if (!haveDisplay()) return Verdict(VerdictUnavailable);
  auto start = now();
  platform::RunResult r = run(zenity(
      {
          "--question",
          "--modal",
          "--title=" + title,
          "--text=" + text,
          "--icon-name=dialog-warning",
          "--ok-label=" + okLabel,
          "--cancel-label=" + cancelLabel,
          "--default-cancel",
      },
      limit));
  bool expired = limit.count() > 0 && now() - start >= limit;
  if (r.code == kZenityOK) return Verdict(VerdictDelete);
  if (r.code == kZenityTimeout || expired) return Verdict(VerdictTimeout);
  if (r.code == kZenityCancel && !displayFailed(r)) return Verdict(VerdictKeep);
  return Verdict(VerdictUnavailable);
}

Status nativeInfoWith(const platform::Runner& run, const Clock& now, const std::string& title,
                      const std::string& text, std::chrono::seconds limit) {
  if (!haveDisplay()) return Fail("information box: no display");
  auto start = now();
  platform::RunResult r = run(zenity(
      {
          "--info",
          "--modal",
          "--title=" + title,
          "--text=" + text,
          "--icon-name=dialog-information",
      },
      limit));
  bool expired = limit.count() > 0 && now() - start >= limit;
  // Closing the box with OK, the window's close button or Escape is a normal end.
  if (r.code == kZenityOK || r.code == kZenityTimeout || expired) return {};
  if (r.code == kZenityCancel && !displayFailed(r)) return {};
  std::string reason = r.err;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  if (r.code == kNotStarted) return Fail(Errorf("information box: zenity: {}", reason));
  return Fail(Errorf("information box: zenity exited with {}: {}", r.code, reason));
}

Verdict nativeDialog(const std::string& title, const std::string& text, const std::string& okLabel,
                     const std::string& cancelLabel, std::chrono::seconds limit) {
  return nativeDialogWith(platform::RunCommand, std::chrono::steady_clock::now, title, text,
                          okLabel, cancelLabel, limit);
}

Status nativeInfo(const std::string& title, const std::string& text, std::chrono::seconds limit) {
  return nativeInfoWith(platform::RunCommand, std::chrono::steady_clock::now, title, text, limit);
}

}  // namespace qv::prompt
