#pragma once

// A small terminal UI toolkit: a model receives messages (keys, window sizes, timer ticks,
// results of commands) one at a time, returns the next command, and is drawn whole after
// every message as one text frame on the alternate screen. It knows nothing of what the
// screens are for.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "termui/key.h"

namespace qv::termui {

using Msg = std::any;

// What a model asks the loop to do next: nothing, run a function on a thread of its own and
// deliver its message, deliver a message after a delay (the loop's timer), several of
// those at once, or end the loop.
class Cmd {
 public:
  enum class Kind { None, Run, Tick, Batch, Quit };

  Cmd() = default;
  static Cmd Run(std::function<Msg()> f);
  static Cmd Tick(std::chrono::milliseconds after, std::function<Msg()> f);
  // The commands given, without the empty ones; nothing when none is left.
  static Cmd Batch(std::vector<Cmd> cmds);
  static Cmd Quit();

  Kind kind() const { return kind_; }
  explicit operator bool() const { return kind_ != Kind::None; }
  const std::function<Msg()>& fn() const { return fn_; }
  std::chrono::milliseconds after() const { return after_; }
  const std::vector<Cmd>& cmds() const { return cmds_; }

 private:
  Kind kind_ = Kind::None;
  std::function<Msg()> fn_{};
  std::chrono::milliseconds after_{0};
  std::vector<Cmd> cmds_{};
};

struct KeyMsg {
  Key key;
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  // The whole frame, lines joined by "\n".
  virtual std::string View() = 0;
};

struct Options {
  int in = 0;                             // a terminal
  int out = 1;                            // the same terminal, usually
  std::chrono::milliseconds escWait{30};  // how long a lone ESC waits to become Alt
};

// Runs the loop on the terminal until a quit command: raw mode (Ctrl-C arrives as a key),
// the alternate screen, bracketed paste, hidden cursor. Every way out (a quit, SIGTERM,
// SIGHUP, SIGINT, a terminal that goes away, an exception) puts the terminal back as it was.
// Fails when in is no terminal, or with the signal or read error that ended the loop.
class Program {
 public:
  explicit Program(Model& m, Options o = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  Status Run();
  // Commands whose threads had not finished when the loop ended; they are not waited for.
  int Unfinished() const;

 private:
  struct Inbox;
  Model& m_;
  Options o_;
  std::shared_ptr<Inbox> inbox_;
};

// The terminal's size in columns and lines; (0, 0) when fd is no terminal.
std::pair<int, int> TerminalSize(int fd);

}  // namespace qv::termui
