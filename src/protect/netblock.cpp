#include "protect/netblock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/strings.h"
#include "helpers/helpers.h"

namespace qv::protect {

namespace {

// Hosts files of ad blockers run to tens of megabytes.
constexpr int64_t kHostsLimit = 64LL * 1024 * 1024;

std::string_view lineAt(std::string_view text, size_t pos, size_t& next) {
  size_t nl = text.find('\n', pos);
  next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool isSinkLine(std::string_view line) {
  return line.starts_with("0.0.0.0 ") && line.size() > 8 &&
         line.find_first_of(" \t", 8) == std::string_view::npos;
}

// Writes the hosts file in one rename; where the rename is refused (a file bind-mounted
// into a container) it is written in place.
Status writeHosts(const std::string& link, std::string_view data) {
  // A hosts file kept as a link is written through it; the link stays.
  std::string path = link;
  if (char* real = ::realpath(link.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  auto r = atomicfile::WriteMode(path, data, mode);
  if (r || !r.error().Message().starts_with("rename ")) return r;
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Fail(SysError("write " + path, e));
    }
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  if (::close(fd) != 0) return Fail(SysError("close " + path, errno));
  return {};
}

int countLines(std::string_view text, std::string_view prefix) {
  int n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = 0;
    if (lineAt(text, pos, next).starts_with(prefix)) ++n;
    pos = next;
  }
  return n;
}

}  // namespace

std::string pfAnchorRules(const std::vector<std::string>& ips) {
  std::string out;
  for (const auto& ip : ips) out += "block drop out quick to " + ip + "\n";
  return out;
}

std::string pfHooked(std::string_view conf, const std::string& anchorFile) {
  std::string hook = fmt::format("anchor \"{}\"", kPFAnchor);
  size_t pos = 0;
  while (pos < conf.size()) {
    size_t next = 0;
    if (TrimAsciiSpace(lineAt(conf, pos, next)) == hook) return std::string(conf);
    pos = next;
  }
  std::string out(conf);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + hook + "\n" + fmt::format("load anchor \"{}\" from \"{}\"\n", kPFAnchor, anchorFile);
}

bool NetBlocker::blockPF(const std::vector<std::string>& ips) {
  std::string conf = P.SysRoot + "/etc/pf.conf";
  std::string anchorFile = P.SysRoot + "/etc/pf.anchors/" + std::string(kPFAnchor);
  auto fail = [&](const std::string& why) {
    say("pf failed (run as root): " + why);
    return false;
  };
  if (auto s = atomicfile::WriteMode(anchorFile, pfAnchorRules(ips), 0644); !s) {
    return fail(s.error().Text());
  }
  auto text = helpers::ReadWhole(conf, kHostsLimit);
  if (!text) return fail(text.error().Text());
  // The configuration names the file as pf will see it, without any test prefix.
  std::string hooked = pfHooked(*text, "/etc/pf.anchors/" + std::string(kPFAnchor));
  if (hooked != *text) {
    struct stat st {};
    mode_t mode = ::stat(conf.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (auto s = atomicfile::WriteMode(conf, hooked, mode); !s) return fail(s.error().Text());
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-f", conf}, std::vector<std::string>{"-E"}}) {
    if (auto r = sh("pfctl", args); r.code != 0) return fail(std::string(TrimAsciiSpace(r.err)));
  }
  mode_ = "pf";
  say(fmt::format("pf: anchor {} blocks {} C2 IPs", kPFAnchor, ips.size()));
  return true;
}

std::vector<std::string> blockableIPs(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& ip : ips) {
    if (iocs::ValidIP(ip) && seen.insert(ip).second) out.push_back(ip);
  }
  return out;
}

std::vector<std::string> blockableHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    if (h.find('/') == std::string::npos && iocs::ValidHost(h)) out.push_back(h);
  }
  return out;
}

HostsRemoval stripHostsBlocks(std::string_view text) {
  struct line {
    size_t pos, next;
    std::string_view text;
  };
  std::vector<line> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t next = 0;
    std::string_view l = lineAt(text, pos, next);
    lines.push_back({pos, next, l});
    pos = next;
  }
  // Each end marker closes the block opened by the nearest begin marker before it; a marker
  // that closes or opens nothing is dropped on its own.
  std::vector<bool> inBlock(lines.size(), false), blockStart(lines.size(), false);
  std::optional<size_t> open;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == kHostsBegin) {
      open = i;
    } else if (lines[i].text == kHostsEnd && open) {
      blockStart[*open] = true;
      for (size_t k = *open; k <= i; ++k) inBlock[k] = true;
      open.reset();
    }
  }
  HostsRemoval r;
  for (size_t i = 0; i < lines.size(); ++i) {
    const line& l = lines[i];
    if (blockStart[i]) {
      ++r.blocks;
      // The empty lines written before the block go with it: the text before it ends in one
      // line feed.
      while (!r.text.empty() && r.text.back() == '\n') r.text.pop_back();
      if (!r.text.empty()) r.text += '\n';
    }
    if (l.text == kHostsBegin || l.text == kHostsEnd) {
      ++r.markers;
      continue;
    }
    if (inBlock[i] && isSinkLine(l.text)) {
      ++r.hosts;
      continue;
    }
    if (inBlock[i]) ++r.kept;
    r.text.append(text.substr(l.pos, l.next - l.pos));
  }
  return r;
}

std::string removeHostsBlocks(std::string_view text) { return stripHostsBlocks(text).text; }

std::string withHostsBlock(std::string_view text, const std::vector<std::string>& hosts) {
  std::string out = removeHostsBlocks(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += "\n\n";
  out += kHostsBegin;
  out += '\n';
  for (const auto& h : hosts) out += "0.0.0.0 " + h + "\n";
  out += kHostsEnd;
  out += '\n';
  return out;
}

std::string nftScript(const std::vector<std::string>& ips) {
  // Declaring the table first lets the delete succeed when it does not exist yet; the
  // whole script is one transaction.
  std::string t = fmt::format("{} {}", kNftFamily, kNftTable);
  return fmt::format(
      "table {0}\n"
      "delete table {0}\n"
      "table {0} {{\n"
      "  set c2 {{\n"
      "    type ipv4_addr\n"
      "    elements = {{ {1} }}\n"
      "  }}\n"
      "  chain output {{\n"
      "    type filter hook output priority 0; policy accept;\n"
      "    ip daddr @c2 drop\n"
      "  }}\n"
      "}}\n",
      t, Join(ips, ", "));
}

platform::RunResult NetBlocker::sh(const std::string& program, std::vector<std::string> args) {
  return P.RunEnv(kNetCmdLimit, {}, program, std::move(args));
}

platform::RunResult NetBlocker::shInput(const std::string& program, std::vector<std::string> args,
                                        std::string input) {
  return P.runner(platform::Command{.limit = kNetCmdLimit,
                                    .program = program,
                                    .args = std::move(args),
                                    .input = std::move(input)});
}

bool NetBlocker::have(const std::string& program) { return LookPath && !LookPath(program).empty(); }

void NetBlocker::say(const std::string& text) {
  if (UI) UI->Info(text);
}

std::string NetBlocker::hostsPath() const { return HostsPath.empty() ? P.HostsFile() : HostsPath; }

bool NetBlocker::BlockIPs() {
  std::vector<std::string> ips = blockableIPs(I ? I->MaliciousIPs : std::vector<std::string>{});
  // Only single public addresses ever reach the firewall; with none nothing is changed.
  if (ips.empty()) {
    say("no C2 IP addresses to block; firewall left unchanged");
    return false;
  }
  std::string rule = "name=" + std::string(kRuleName);
  if (P.IsWindows()) {
    sh("netsh", {"advfirewall", "firewall", "delete", "rule", rule});
    auto r = sh("netsh", {"advfirewall", "firewall", "add", "rule", rule, "dir=out", "action=block",
                          "remoteip=" + Join(ips, ",")});
    if (r.code != 0) {
      say("netsh failed (run as Administrator): " + std::string(TrimAsciiSpace(r.err)));
      return false;
    }
    mode_ = "windows-firewall";
    say(fmt::format("Windows Firewall: '{}' blocks {} C2 IPs", kRuleName, ips.size()));
    return true;
  }
  if (P.IsMac()) return blockPF(ips);
  if (!P.IsLinux()) return false;
  if (have("nft")) {
    auto r = shInput("nft", {"-f", "-"}, nftScript(ips));
    if (r.code != 0) {
      say("nft failed (run as root): " + std::string(TrimAsciiSpace(r.err)));
      return false;
    }
    mode_ = "nftables";
    say(fmt::format("nftables: table '{} {}' blocks {} C2 IPs", kNftFamily, kNftTable, ips.size()));
    return true;
  }
  if (!have("iptables")) {
    say("neither nft nor iptables is installed; firewall left unchanged");
    return false;
  }
  std::string chain(kIptChain);
  sh("iptables", {"-w", "-N", chain});  // fails when it exists already
  auto fail = [&](const platform::RunResult& r) {
    say("iptables failed (run as root): " + std::string(TrimAsciiSpace(r.err)));
    return false;
  };
  if (auto r = sh("iptables", {"-w", "-F", chain}); r.code != 0) return fail(r);
  for (const auto& ip : ips) {
    if (auto r = sh("iptables", {"-w", "-A", chain, "-d", ip, "-j", "DROP"}); r.code != 0) {
      return fail(r);
    }
  }
  if (sh("iptables", {"-w", "-C", "OUTPUT", "-j", chain}).code != 0) {
    if (auto r = sh("iptables", {"-w", "-I", "OUTPUT", "1", "-j", chain}); r.code != 0) {
      return fail(r);
    }
  }
  mode_ = "iptables";
  say(fmt::format("iptables: chain {} blocks {} C2 IPs", chain, ips.size()));
  return true;
}

bool NetBlocker::UnblockIPs() {
  std::string rule = "name=" + std::string(kRuleName);
  if (P.IsWindows()) {
    sh("netsh", {"advfirewall", "firewall", "delete", "rule", rule});
  } else if (P.IsMac()) {
    sh("pfctl", {"-a", std::string(kPFAnchor), "-F", "all"});
  } else if (P.IsLinux()) {
    std::string table(kNftTable), chain(kIptChain);
    if (have("nft") && sh("nft", {"list", "table", std::string(kNftFamily), table}).code == 0) {
      sh("nft", {"delete", "table", std::string(kNftFamily), table});
    }
    if (have("iptables") && sh("iptables", {"-w", "-n", "-L", chain}).code == 0) {
      // Every jump to the chain goes before the chain itself can.
      for (int i = 0; i < 64 && sh("iptables", {"-w", "-D", "OUTPUT", "-j", chain}).code == 0;
           ++i) {
      }
      sh("iptables", {"-w", "-F", chain});
      sh("iptables", {"-w", "-X", chain});
    }
  }
  // The outcome is what is left, not what the commands said.
  std::string left = Status();
  if (left != kNotActive) {
    say("Firewall rules could not be removed (" + left + ")");
    return false;
  }
  say("Firewall rules removed");
  return true;
}

std::string NetBlocker::Status() {
  if (P.IsWindows()) {
    auto r =
        sh("netsh", {"advfirewall", "firewall", "show", "rule", "name=" + std::string(kRuleName)});
    if (r.code == 0 && r.out.find(kRuleName) != std::string::npos) {
      return "Windows Firewall rule active";
    }
    return std::string(kNotActive);
  }
  if (P.IsMac()) {
    auto r = sh("pfctl", {"-a", std::string(kPFAnchor), "-s", "rules"});
    int n = r.code == 0 ? countLines(r.out, "block") : 0;
    if (n > 0) return fmt::format("pf anchor {} active ({} rules)", kPFAnchor, n);
    return std::string(kNotActive);
  }
  if (!P.IsLinux()) return std::string(kNotActive);
  if (have("nft") &&
      sh("nft", {"list", "table", std::string(kNftFamily), std::string(kNftTable)}).code == 0) {
    return fmt::format("nftables table '{} {}' active", kNftFamily, kNftTable);
  }
  if (have("iptables")) {
    auto r = sh("iptables", {"-w", "-n", "-L", std::string(kIptChain)});
    if (r.code == 0) {
      int drops = countLines(r.out, "DROP");
      if (drops > 0) return fmt::format("iptables chain {} active ({} rules)", kIptChain, drops);
    }
  }
  return std::string(kNotActive);
}

bool NetBlocker::SinkholeHosts() {
  std::string path = hostsPath();
  auto text = helpers::ReadWhole(path, kHostsLimit);
  if (!text) {
    say("Cannot read " + path);
    return false;
  }
  auto hosts = blockableHosts(I ? I->MaliciousHosts : std::vector<std::string>{});
  std::string next = withHostsBlock(*text, hosts);
  if (next != *text && !writeHosts(path, next)) {
    say("Need root/Administrator to edit the hosts file.");
    return false;
  }
  say(fmt::format("hosts: sinkholed {} C2 hostnames", hosts.size()));
  return true;
}

bool NetBlocker::UnsinkholeHosts() {
  std::string path = hostsPath();
  auto text = helpers::ReadWhole(path, kHostsLimit);
  if (!text) return false;
  const HostsRemoval r = stripHostsBlocks(*text);
  if (r.markers == 0) {
    say("no hosts sinkhole to remove");
    return true;
  }
  if (r.text != *text && !writeHosts(path, r.text)) return false;
  std::string said =
      fmt::format("hosts sinkhole removed ({} C2 hostname{})", r.hosts, r.hosts == 1 ? "" : "s");
  if (r.kept > 0) {
    said += fmt::format("; kept {} line{} that {} not ours", r.kept, r.kept == 1 ? "" : "s",
                        r.kept == 1 ? "was" : "were");
  }
  say(said);
  return true;
}

}  // namespace qv::protect
