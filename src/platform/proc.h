#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::platform {

inline constexpr Sentinel ErrNoProcessRead{"no process could be read"};
inline constexpr Sentinel ErrNoCommandLine{"process has no command line"};

// One running process.
struct Proc {
  int PID = 0;
  int PPID = 0;      // 0 when it cannot be read
  std::string Name;  // the executable's base name; empty when it cannot be read
  std::string Cmd;   // the command line as the system reports it
};

// One outgoing TCP connection.
struct Conn {
  std::string IP;  // remote address
  uint32_t Port = 0;
  int PID = 0;  // owning process; 0 when unknown
};

// A process's terminal and standard input, as far as they could be read.
struct ProcIO {
  bool Known = false;
  bool TTY = false;
  std::string Stdin;  // "pipe", "socket", "null", "tty", "file" or empty when unknown
  std::string Cwd;
  bool SessionLeader = false;
};

// The fields of /proc/<pid>/stat this program uses.
struct ProcStat {
  std::string comm;
  int ppid = 0;
  int session = 0;
  int tty = 0;
  uint64_t startTicks = 0;  // clock ticks after boot
};

// Parses /proc/<pid>/stat; the name may itself hold ")" and blanks, so fields are counted
// after the last ")".
Result<ProcStat> ParseProcStat(std::string_view text);

// A /proc/<pid>/cmdline as one line: the NUL-separated arguments joined with blanks.
std::string JoinCmdline(std::string_view raw);

// One line of /proc/net/tcp or tcp6.
struct NetEntry {
  std::string remoteIP;
  uint32_t remotePort = 0;
  std::string state;  // "ESTABLISHED", "SYN_SENT", "LISTEN", ...
  uint64_t inode = 0;
};

// Parses /proc/net/tcp (ipv6 false) or /proc/net/tcp6 (ipv6 true); malformed lines are skipped.
std::vector<NetEntry> ParseNetTCP(std::string_view text, bool ipv6);

// The kind of standard input from the target of /proc/<pid>/fd/0.
std::string ClassifyStdin(std::string_view link);

// The macOS facts from "ps -o tty=" and "lsof -F ftn" output.
ProcIO ParseMacProcIO(std::string_view psTTY, std::string_view lsof);

}  // namespace qv::platform
