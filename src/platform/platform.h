#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc.h"
#include "platform/run.h"

namespace qv::platform {

// The outcome of RunInput: standard output is dropped, error output is kept only on failure.
struct InputResult {
  int code = 0;
  std::string err;
};

// Info carries the few facts about the machine the rest of the program needs and answers
// where things live. It is built once and then only read, so threads may share it.
// Code branches on OS at run time; paths are joined with the separator of that OS.
struct Info {
  std::string OS{};        // "windows", "darwin" or "linux"
  std::string Hostname{};  // empty when the system cannot tell
  std::string Arch{};      // Go's names: "amd64", "arm64", ...
  std::string Home{};      // empty when the system cannot tell
  Runner runner = RunCommand;
  // Prefix under which system-wide files (the guard's unit) are looked up; empty means "/".
  std::string SysRoot{};
  // Where processes and connections are read; empty means "/proc".
  std::string ProcRoot{};

  bool IsLinux() const { return OS == "linux"; }
  bool IsMac() const { return OS == "darwin"; }
  bool IsWindows() const { return OS == "windows"; }

  // The operating system's name for people, e.g. "Linux 6.1.0-18-amd64".
  std::string DisplayName() const;
  // Whether the system-wide guard unit is installed (Linux only).
  bool SystemInstalled() const;

  std::string DataDir() const;
  std::string InstallDir() const;
  std::string ExeName() const;
  std::string LocalAppData() const;
  std::string AppData() const;
  std::string LocalShare() const;
  std::string ConfigDir() const;
  std::string HostsFile() const;

  // Existing files and folders under Home, in table order.
  std::vector<std::string> ShellRCFiles() const;
  std::vector<std::string> CredentialFiles() const;
  std::vector<std::string> EditorDirs() const;
  // Editor display name to its "User/settings.json", for each editor whose folder exists.
  std::map<std::string, std::string> EditorSettings() const;
  // The default scan roots: the usual project folders that exist, one per real folder.
  std::vector<std::string> CommonProjectDirs() const;

  // The path separator of OS: "\" on Windows, "/" elsewhere.
  char Sep() const { return IsWindows() ? '\\' : '/'; }
  // Joins the non-empty parts with Sep; on Windows "/" in the parts after the first becomes "\\".
  std::string Join(std::initializer_list<std::string_view> parts) const;

  // Child programs, all through runner. A limit of zero or less means no time limit.
  RunResult RunEnv(std::chrono::milliseconds limit, std::vector<std::string> env,
                   std::string program, std::vector<std::string> args) const;
  // Standard output only; the exit code and error output are dropped.
  std::string Run(std::chrono::milliseconds limit, std::string program,
                  std::vector<std::string> args) const;
  RunResult RunRC(std::chrono::milliseconds limit, std::string program,
                  std::vector<std::string> args) const;
  // Feeds input on standard input; 0 and no text on success, else the code and error output.
  InputResult RunInput(std::chrono::milliseconds limit, std::string input, std::string program,
                       std::vector<std::string> args) const;

  // Processes whose command line could be read and is not empty; ErrNoProcessRead when none.
  Result<std::vector<Proc>> ProcessList() const;
  std::vector<Proc> Processes() const;  // ProcessList without its error
  Result<std::vector<int>> PIDs() const;
  // One process; ErrNotFound when it is gone, ErrNoCommandLine when it has none.
  Result<Proc> ProcInfo(int pid) const;
  // Established or starting outgoing connections to addresses other than loopback.
  Result<std::vector<Conn>> ConnectionList() const;
  std::vector<Conn> Connections() const;  // ConnectionList without its error
  Result<std::vector<Conn>> MatchingConnections(
      const std::function<bool(const std::string&)>& test) const;
  // Kills the process (on Windows its whole tree); never pid 0 or below, nor this process.
  bool Kill(int pid) const;
  std::string ProcExe(int pid) const;  // links resolved; empty when unknown
  int64_t ProcStarted(int pid) const;  // ms since the Unix epoch; 0 when unknown
  // Whether pid still names the process detected with that command line and start time.
  bool SameProcess(int pid, std::string_view cmd, int64_t started) const;
  platform::ProcIO ProcIO(int pid) const;
};

// The record of the running system: its OS, host name, architecture and home folder.
// A failing query leaves its field empty.
Info New();

// The system's boot time in Unix seconds; 0 when it cannot be read.
int64_t BootTime();

// The running program's path with symbolic links resolved; the unresolved path when
// resolving fails; empty when the system cannot tell.
std::string Exe();

// Whether this process runs with administrator rights (on Linux: as root).
bool IsAdmin();

// The effective user id; replaceable so tests can act as root. -1 where there is none.
extern std::function<int()> EffectiveUID;

// Where the guard's system-wide unit lives (below Info::SysRoot).
inline constexpr std::string_view kSystemUnit = "/etc/systemd/system/quorvalith-guard.service";
// The system copy of the program on Linux (below Info::SysRoot): the network-block job and a
// system-wide guard run it.
inline constexpr std::string_view kSystemExe = "/usr/local/lib/quorvalith/quorvalith";
// The home folder of a system-wide install, unless QUORVALITH_SYSTEM_DIR says otherwise.
inline constexpr std::string_view kSystemDataDir = "/var/lib/quorvalith";

}  // namespace qv::platform
