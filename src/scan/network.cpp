// Live connections to known command-and-control servers.
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/strings.h"
#include "scan/system.h"

namespace qv::scan {

namespace {

// An IPv4 peer seen through a dual-stack socket may be written "::ffff:a.b.c.d"; it is
// compared (and blocked) as the IPv4 address.
std::string plainIP(std::string_view ip) {
  if (ip.size() > 7 && AsciiLower(ip.substr(0, 7)) == "::ffff:" &&
      ip.find('.') != std::string_view::npos) {
    ip.remove_prefix(7);
  }
  return std::string(ip);
}

}  // namespace

findings::Finding c2Finding(std::string_view ip, uint32_t port, int pid, std::string_view cmd,
                            std::string_view iocVersion, std::string_view os) {
  std::string target = fmt::format("{}:{}", ip, port);
  std::string block;
  if (os == "windows") {
    block = fmt::format(
        "netsh advfirewall firewall add rule name=\"QuorValith C2 block\" dir=out action=block "
        "remoteip={}",
        ip);
  } else if (os == "darwin") {
    block = fmt::format("echo 'block drop out to {}' | sudo pfctl -ef -", ip);
  } else {
    block = fmt::format("sudo iptables -A OUTPUT -d {} -j DROP", ip);
  }
  std::string owner;
  if (pid < 1) {
    owner = "owning process unknown (no permission to read it)";
  } else if (!cmd.empty()) {
    owner = fmt::format("owning process: pid {} {}", pid, firstBytes(cmd, 120));
  } else {
    owner = fmt::format("owning process: pid {}", pid);
  }
  findings::Finding f;
  f.Severity = findings::Severity::Critical;
  f.Category = "c2_connection";
  f.Title = "Live connection to known malware C2 " + target;
  f.Details = fmt::format("PID: {}", pid);
  f.Remediation = fmt::format("{}\n  Then kill PID {}.", block, pid);
  f.Meta.PID = pid;
  f.Meta.Kill = pid > 0;
  f.Meta.IP = std::string(ip);
  f.Meta.Cmd = std::string(firstBytes(cmd, 500));
  f.Meta.Evidence = {
      "established connection to " + target,
      fmt::format("{} is on the known C2 list (indicators {})", ip, iocVersion),
      owner,
  };
  f.Meta.Matched = target;
  return f;
}

MachineFindings System::CheckNetwork() {
  progress("Checking network connections");
  std::set<std::string, std::less<>> known;
  if (I) known.insert(I->MaliciousIPs.begin(), I->MaliciousIPs.end());
  auto isKnown = [&known](const std::string& ip) { return known.count(plainIP(ip)) != 0; };

  Result<std::vector<platform::Conn>> conns = Fail("no platform record");
  if (connList) {
    conns = connList();
  } else if (P != nullptr) {
    conns = P->MatchingConnections(isKnown);
  }
  if (!conns) return {incompleteFinding("network connections", conns.error().Text())};

  MachineFindings out;
  std::set<std::string> reported;
  std::map<int, std::string> cmds;
  bool listed = false;
  for (const platform::Conn& c : *conns) {
    std::string ip = plainIP(c.IP);
    if (known.count(ip) == 0) continue;
    if (!reported.insert(fmt::format("{}:{}", ip, c.Port)).second) continue;
    if (!listed) {
      listed = true;
      if (P != nullptr) {
        if (auto procs = P->ProcessList()) {
          for (const platform::Proc& p : *procs) cmds[p.PID] = p.Cmd;
        }
      }
    }
    auto it = cmds.find(c.PID);
    out.push_back(c2Finding(ip, c.Port, c.PID, it == cmds.end() ? "" : it->second,
                            I ? I->Version : "", os()));
  }
  return out;
}

}  // namespace qv::scan
