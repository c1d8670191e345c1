#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "iocs/iocs.h"
#include "platform/platform.h"
#include "ui/ui.h"

namespace qv::protect {

// Cuts the machine off from the command-and-control servers of the indicator set: their
// addresses are dropped in the firewall and their names point at 0.0.0.0 in the hosts
// file. A system job renews both at boot and daily from a root-owned copy of the indicators.

inline constexpr std::string_view kRuleName = "QuorValith C2 block";
inline constexpr std::string_view kHostsBegin = "# BEGIN QUORVALITH C2 SINKHOLE";
inline constexpr std::string_view kHostsEnd = "# END QUORVALITH C2 SINKHOLE";
inline constexpr std::string_view kTaskName = "QuorValith NetBlock";
// Linux: the nftables table (removed whole) or, without nft, the iptables chain.
inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "quorvalith";
inline constexpr std::string_view kIptChain = "QUORVALITH_C2";
// macOS: the pf anchor and the launch daemon.
inline constexpr std::string_view kPFAnchor = "quorvalith";
inline constexpr std::string_view kDaemonLabel = "com.quorvalith.netblock";
inline constexpr std::string_view kDaemonDir = "/Library/LaunchDaemons";
inline constexpr std::string_view kMacSystemDir = "/Library/Application Support/QuorValith";
inline constexpr std::string_view kDaemonLog = "/Library/Logs/QuorValith/netblock.log";
// Linux: the job's units, and where the system keeps its state and program copy.
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kServiceUnit = "quorvalith-netblock.service";
inline constexpr std::string_view kTimerUnit = "quorvalith-netblock.timer";
inline constexpr std::string_view kNotActive = "not active";
// Every firewall or job command is stopped after 30 seconds.
inline constexpr std::chrono::seconds kNetCmdLimit{30};

// The program's version as the state file records it; set at start.
extern std::string Version;

// The content of "netblock-state.json".
struct State {
  std::string TS{};
  int64_t BootTime = 0;
  bool Persistent = false;
  std::string Mode{};
  int64_t IPs = 0;
  int64_t Hosts = 0;
  std::string IOCVersion{};
  std::string Version{};
  bool OK = false;
  std::string Error{};

  bool operator==(const State&) const = default;
};
std::string DumpState(const State& s);
Result<State> ParseState(std::string_view text);

// The addresses that may be handed to the firewall: single public IPv4 addresses, each once.
std::vector<std::string> blockableIPs(const std::vector<std::string>& ips);
// The host names that may be written into the hosts file, in list order.
std::vector<std::string> blockableHosts(const std::vector<std::string>& hosts);
// The hosts file without the blocks of this program: the marker lines and the sinkhole
// lines between a begin marker and the end marker after it go, with the empty lines written
// before the block; any other line stays where it was, also inside a block. A marker line
// that opens or closes no block goes on its own.
struct HostsRemoval {
  std::string text;
  int blocks = 0;   // whole blocks
  int markers = 0;  // marker lines, paired or not
  int hosts = 0;    // sinkhole lines
  int kept = 0;     // other lines inside blocks, kept
};
HostsRemoval stripHostsBlocks(std::string_view text);
std::string removeHostsBlocks(std::string_view text);
// The hosts file with one block of these names at its end, after one empty line.
std::string withHostsBlock(std::string_view text, const std::vector<std::string>& hosts);
// The script that replaces the nftables table in one transaction.
std::string nftScript(const std::vector<std::string>& ips);
// The pf anchor's rules, and pf.conf with the anchor hooked in (unchanged when it is).
std::string pfAnchorRules(const std::vector<std::string>& ips);
std::string pfHooked(std::string_view conf, const std::string& anchorFile);
// The launch daemon that runs the program copy at load and daily.
std::string daemonPlist(const std::string& bin);
// The job's systemd units for the program copy at bin.
Result<std::string> serviceUnit(const std::string& bin);
std::string timerUnit();
// The Windows task definition (UTF-16 LE with a byte-order mark).
std::string taskXML(const std::string& bin);
std::string xmlEsc(std::string_view s);
// "moments", "%dm", "%dh" or "%dd".
std::string humanAge(std::chrono::seconds d);

struct Outcome {
  bool ok = false;
  std::string message;
};

class NetBlocker {
 public:
  platform::Info P{};
  iocs::IOCsPtr I{};
  ui::UI* UI = nullptr;
  std::string SysDir{};

  // Replaceable steps, so nothing real is touched in tests. Empty values use the system.
  std::string HostsPath{};  // P.HostsFile()
  std::string UnitDir{};    // kUnitDir, or kDaemonDir on macOS
  std::string BinPath{};    // SystemBin()
  std::function<std::string(const std::string&)> LookPath = platform::LookPath;
  std::function<bool()> IsAdmin = platform::IsAdmin;
  std::function<std::string()> Exe = platform::Exe;
  std::function<int64_t()> BootTime = platform::BootTime;
  std::function<std::chrono::system_clock::time_point()> Now = std::chrono::system_clock::now;
  // Downloads the current indicator file: (file, signature, set).
  std::function<Result<std::tuple<std::string, std::string, iocs::IOCsPtr>>()> Fetch;

  const std::string& mode() const { return mode_; }

  // Firewall and hosts block.
  bool BlockIPs();
  bool UnblockIPs();  // true when no rule of this program is left
  std::string Status();
  bool SinkholeHosts();
  bool UnsinkholeHosts();  // true when no block is left in the hosts file; says what went

  // The persistent block.
  std::string SystemDir() const;
  std::string SystemBin() const;
  std::string statePath() const;
  std::pair<State, bool> ReadState() const;
  void writeState(State s);
  bool JobInstalled();
  bool BlockPresent();
  iocs::IOCsPtr systemIOCs() const;
  Result<std::string> placeBinary(bool dryRun);
  std::string PreviewInstall();
  Outcome InstallPersistent();
  Outcome Refresh();
  Outcome UninstallPersistent();
  std::string Describe();

 private:
  platform::RunResult sh(const std::string& program, std::vector<std::string> args);
  platform::RunResult shInput(const std::string& program, std::vector<std::string> args,
                              std::string input);
  bool have(const std::string& program);
  void say(const std::string& text);
  std::string hostsPath() const;
  std::string unitDir() const;
  bool apply(State& st);
  bool blockPF(const std::vector<std::string>& ips);
  Outcome installJob(const std::string& bin);
  Outcome removeJob();

  std::string mode_{};
};

}  // namespace qv::protect
