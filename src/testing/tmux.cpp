/*
 * Drives a program inside a private tmux server by running the tmux client once or more per action
 * and reading what it prints. Command is the way in for everything: it adds the server's name,
 * waits for the client and returns its output. Start comes first, then keys, text or pastes, and
 * the Wait methods poll captures until the screen shows what a test expects. Commands share the
 * output path out_, so use an object from one thread at a time.
 */
#include "testing/tmux.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "testing/child.h"
#include "testing/temp_home.h"

namespace qv::testing {

namespace {

constexpr const char* kTmux = "/usr/bin/tmux";
// Together with the process id this keeps names apart: the first object in process 1234 is
// "qvtest-1234-0", the next "qvtest-1234-1".
std::atomic<int> serial{0};

}  // namespace

Tmux::Tmux()
    : name_("qvtest-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)),
      out_(std::filesystem::temp_directory_path() / (name_ + ".out")) {}

Tmux::~Tmux() {
  Command({"kill-server"});
  // The server leaves its socket file behind.
  std::error_code ec;
  // socket_ stays empty when Start was not called or could not learn the path.
  if (!socket_.empty()) std::filesystem::remove(socket_, ec);
  std::filesystem::remove(out_, ec);
}

// Tests the same fixed path that Command runs; PATH plays no part.
bool Tmux::Available() { return ::access(kTmux, X_OK) == 0; }

std::string Tmux::Command(const std::vector<std::string>& args) {
  // These are options of tmux itself, so they must stand before the command word.
  std::vector<std::string> all = {"-L", name_, "-f", "/dev/null"};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess p(kTmux, all, out_);
  // A client that cannot start or takes over 30 seconds gives an empty string, which callers
  // cannot tell from a command that prints nothing.
  if (!p.started()) return "";
  if (!p.wait(std::chrono::seconds(30))) return "";
  return p.output();
}

// A lone ";" argument separates tmux commands, so a single client call starts the server, sets the
// option and opens the session. By default a server without sessions exits, so split calls could
// lose the option.
bool Tmux::Start(const std::vector<std::string>& command, int width, int height) {
  // The option comes first, so that even a program that ends at once leaves its pane.
  std::vector<std::string> args = {"start-server",
                                   ";",
                                   "set-option",
                                   "-g",
                                   "remain-on-exit",
                                   "on",
                                   ";",
                                   "new-session",
                                   "-d",
                                   "-x",
                                   std::to_string(width),
                                   "-y",
                                   std::to_string(height)};
  args.insert(args.end(), command.begin(), command.end());
  Command(args);
  std::string path = Command({"display-message", "-p", "#{socket_path}"});
  while (!path.empty() && path.back() == '\n') path.pop_back();
  if (!path.empty()) socket_ = path;
  // The output of the start call is not examined; a listed pane id, such as "%0", is the proof
  // that the session exists.
  return !Command({"list-panes", "-F", "#{pane_id}"}).empty();
}

bool Tmux::StartScript(const std::string& script, const std::vector<std::string>& args, int width,
                       int height) {
  // The word after the script becomes $0, so the caller's arguments begin at $1.
  std::vector<std::string> command = {"/bin/sh", "-c", script, "sh"};
  command.insert(command.end(), args.begin(), args.end());
  return Start(command, width, height);
}

void Tmux::Keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"send-keys"};
  args.insert(args.end(), names.begin(), names.end());
  Command(args);
}

// With -l the text "Enter" is typed as five letters instead of pressing the key.
void Tmux::Text(const std::string& text) { Command({"send-keys", "-l", text}); }

void Tmux::Paste(const std::string& text) {
  // The "--" ends the options, so text that begins with a dash is still taken as text.
  Command({"set-buffer", "-b", "qv", "--", text});
  // -p adds the paste brackets only if the program has asked for them; -d deletes the buffer
  // afterwards.
  Command({"paste-buffer", "-p", "-d", "-b", "qv"});
}

void Tmux::Resize(int width, int height) {
  Command({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string Tmux::Capture(bool styles) {
  std::vector<std::string> args = {"capture-pane", "-p"};
  if (styles) args.push_back("-e");
  return Command(args);
}

std::string Tmux::CaptureAll() {
  // "-" stands for the start of the history after -S and for the end of the visible screen after
  // -E.
  return Command({"capture-pane", "-p", "-J", "-S", "-", "-E", "-"});
}

std::vector<std::string> Tmux::CaptureLines(bool styles) {
  std::vector<std::string> lines;
  const std::string s = Capture(styles);
  size_t start = 0;
  // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  while (start < s.size()) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool Tmux::WaitFor(const std::function<bool(const std::string&)>& cond,
                   std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The screen is checked before the clock, so cond runs at least once even with a limit of
    // zero. A slow capture can carry the wait past the limit.
    if (cond(Capture())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Tmux::WaitForText(const std::string& text, std::chrono::seconds limit) {
  return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
}

bool Tmux::WaitForOutput(const std::string& text, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (CaptureAll().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Relies on remain-on-exit from Start, which keeps the pane to be asked about. A failed command
// gives empty output and so reads as not dead.
bool Tmux::Dead() { return Command({"display-message", "-p", "#{pane_dead}"}).starts_with("1"); }

}  // namespace qv::testing
