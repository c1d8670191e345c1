#pragma once

// The console program's spine: the command table, dispatch, the shared option parser,
// the command context and the helpers every command uses. Commands write through Out()
// and Err() so the tests can run them in process.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "findings/findings.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "malpkgs/malpkgs.h"
#include "platform/platform.h"
#include "ui/ui.h"
#include "update/update.h"

namespace qv::cli {

inline constexpr std::string_view kVersion = "0.8.0";

struct Command {
  std::string name;
  std::string help;
  std::function<int(const std::vector<std::string>&)> run;
};

// The command table, in registration order; filled once by RegisterAll.
std::vector<Command>& Commands();
void RegisterAll();
const Command* FindCommand(std::string_view name);

// Dispatch of the program's arguments (those after its name); the exit code.
int Run(const std::vector<std::string>& args);
void Usage();

// Where commands write; standard output and error unless a test swaps them.
std::ostream& Out();
std::ostream& Err();
// Whether Out() is the real standard output on a terminal.
bool OutIsTerminal();
void SetStreams(std::ostream* out, std::ostream* err, bool outIsTerminal);
// A printer on Out().
ui::UI NewUI(bool ci, bool quiet);
// The mark of Prefix for Out().
std::string Mark(std::string_view key);

// Replaceable package values.
// Whether standard input is a terminal (a character device such as /dev/null is not): the
// default of stdinIsTerminal.
bool stdinTerminal();
extern std::function<bool()> stdinIsTerminal;
extern std::function<bool(const std::string& question)> askYesNo;
extern std::function<update::Outcome(const std::string& home, std::string_view current,
                                     const config::Config* cfg)>
    fetchMalpkgs;

// A repeatable text option.
struct StringList {
  std::vector<std::string> values;
  std::string String() const;
};

// The shared option parser (one or two dashes, values after "=" or as the next argument,
// yes/no options only after "=").
class FlagSet {
 public:
  FlagSet(std::string command, std::string synopsis);
  void Bool(std::string name, bool* target, std::string help);
  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, int64_t* target, std::string help);
  void List(std::string name, StringList* target, std::string help);
  // One parse up to the first positional argument; the rest is returned. Errors (and the
  // help words) print their line and the usage to Err().
  Result<std::vector<std::string>> Parse(std::vector<std::string> args);
  void PrintUsage() const;

 private:
  enum class Kind { Bool, String, Int, List };
  struct Opt {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string def;
  };
  const Opt* find(std::string_view name) const;
  Status set(const Opt& o, const std::string& value) const;
  Error fail(std::string message) const;

  std::string command_;
  std::string synopsis_;
  std::vector<Opt> opts_;
};

// Options may stand before, between and after the positional arguments.
Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs, std::vector<std::string> args);

// The program's own argument memory, handed over by main, where the process list reads
// the command line.
void SetProgramArgs(int argc, char** argv);
// Overwrites in that memory the value of every "-name value" or "--name=value" equal to
// value, so a secret given on the command line no longer shows in the process list.
void HideOptionValue(std::string_view name, std::string_view value);

struct Ctx {
  platform::Info P;
  std::string DataDir;
  config::Config Cfg;
  iocs::IOCsPtr I;
};

Result<Ctx> NewCtx();
// NewCtx, or its error printed ("quorvalith: ...") and nothing; the caller returns 2.
std::optional<Ctx> MustCtx();
std::unique_ptr<journal::Journal> OpenJournal(const Ctx& c);
Result<std::vector<std::string>> AbsDirs(const std::vector<std::string>& dirs);

// The git credential-helper mode.
bool IsAskpassCall(const std::vector<std::string>& args);
int Askpass(const std::vector<std::string>& args);
// The host named in a git credential prompt ("Password for 'https://user@host:443': ").
std::string promptHost(std::string_view prompt);

// Local times of a sweep.
std::string localClock(time_t t);  // "2026-12-05 14:03:09"
std::string runID(time_t t);       // "20261205-140309"

// Per-command registration, in table order.
void registerDeps();
void registerHelp();
void registerScan();
void registerCheckStaged();
void registerVersion();

}  // namespace qv::cli
