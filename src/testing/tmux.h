#pragma once

// A private tmux server for a test that drives a full-screen program: its own socket name
// (tmux -L), no configuration file, one detached session, and kill-server when the object
// goes. Keys go in with send-keys, the screen comes back with capture-pane.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qv::testing {

class Tmux {
 public:
  Tmux();
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Whether tmux is installed.
  static bool Available();

  // Starts the session running the program with its arguments (no shell), in a window of
  // width × height; the pane stays after the program ends so its last screen can be read.
  bool Start(const std::vector<std::string>& command, int width = 80, int height = 24);
  // Runs `sh -c script` with the arguments as "$@" (for recording the terminal's settings
  // and exit code around a program).
  bool StartScript(const std::string& script, const std::vector<std::string>& args, int width = 80,
                   int height = 24);

  // One tmux command on this server; its output.
  std::string Command(const std::vector<std::string>& args);
  // Named keys ("Enter", "Escape", "C-c", "Up", "Space") or text taken literally.
  void Keys(const std::vector<std::string>& names);
  void Text(const std::string& text);
  // Pastes the text as a bracketed paste.
  void Paste(const std::string& text);
  void Resize(int width, int height);

  // The visible screen, lines without trailing spaces; with styles, tmux's own encoding.
  std::string Capture(bool styles = false);
  // The screen and the lines scrolled off it (what a program printed before it ended), with
  // lines the terminal wrapped joined again.
  std::string CaptureAll();
  std::vector<std::string> CaptureLines(bool styles = false);
  // Polls the screen until cond holds; false when it never did within limit.
  bool WaitFor(const std::function<bool(const std::string&)>& cond,
               std::chrono::seconds limit = std::chrono::seconds(60));
  bool WaitForText(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  // The same over CaptureAll.
  bool WaitForOutput(const std::string& text,
                     std::chrono::seconds limit = std::chrono::seconds(60));
  // Whether the program of the pane has ended.
  bool Dead();
  std::string Socket() const { return name_; }

 private:
  std::string name_;
  std::filesystem::path out_;
  std::filesystem::path socket_;
};

}  // namespace qv::testing
