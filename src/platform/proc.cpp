// Processes and connections, read from the process file system.
#include "platform/proc.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "base/strings.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace qv::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

template <typename T>
bool parseNum(std::string_view s, T& v, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && p == s.data() + s.size();
}

const char* tcpState(int st) {
  static const char* names[] = {
      "",      "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",   "TIME_WAIT",
      "CLOSE", "CLOSE_WAIT",  "LAST_ACK", "LISTEN",   "CLOSING",   "NEW_SYN_RECV"};
  if (st <= 0 || st >= static_cast<int>(std::size(names))) return "UNKNOWN";
  return names[st];
}

// Addresses are printed as 32-bit words in the kernel's byte order; copying each word's
// value back into memory gives the address bytes in network order.
bool parseAddr(std::string_view hex, bool ipv6, std::string& out) {
  unsigned char bytes[16];
  size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    uint32_t v = 0;
    if (!parseNum(hex.substr(w * 8, 8), v, 16)) return false;
    std::memcpy(bytes + w * 4, &v, 4);
  }
  char buf[INET6_ADDRSTRLEN] = {};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!ipv6) {
    inet_ntop(AF_INET, bytes, buf, sizeof buf);
  } else if (std::memcmp(bytes, mapped, 12) == 0) {
    inet_ntop(AF_INET, bytes + 12, buf, sizeof buf);  // an IPv4 peer on an IPv6 socket
  } else {
    inet_ntop(AF_INET6, bytes, buf, sizeof buf);
  }
  out = buf;
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

std::string procDir(const Info& info) { return info.ProcRoot.empty() ? "/proc" : info.ProcRoot; }

std::string pidPath(const Info& info, int pid, std::string_view file = {}) {
  std::string p = procDir(info) + "/" + std::to_string(pid);
  if (!file.empty()) p += "/" + std::string(file);
  return p;
}

bool processExists(const Info& info, int pid) {
  std::error_code ec;
  return pid > 0 && fs::is_directory(pidPath(info, pid), ec);
}

Result<std::string> readCmdline(const Info& info, int pid, std::string* raw = nullptr) {
  std::string text;
  if (!readFile(pidPath(info, pid, "cmdline"), text)) {
    return Fail(SysError(fmt::format("read command line of process {}", pid), errno));
  }
  if (raw) *raw = text;
  return JoinCmdline(text);
}

Result<ProcStat> readStat(const Info& info, int pid) {
  std::string text;
  if (!readFile(pidPath(info, pid, "stat"), text)) {
    return Fail(SysError(fmt::format("read stat of process {}", pid), errno));
  }
  return ParseProcStat(text);
}

// The kernel cuts names at 15 bytes; the first argument's base name gives the whole name.
std::string procName(const ProcStat& st, std::string_view rawCmdline) {
  std::string name = st.comm;
  if (name.size() >= 15) {
    std::string_view arg0 = rawCmdline.substr(0, rawCmdline.find('\0'));
    std::string_view base = arg0.substr(arg0.rfind('/') + 1);
    if (base.starts_with(name)) name = std::string(base);
  }
  return name;
}

std::string readLink(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail("malformed process stat");
  }
  ProcStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  auto f = fields(text.substr(close + 1));
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime
  if (f.size() < 20 || !parseNum(f[1], st.ppid) || !parseNum(f[3], st.session) ||
      !parseNum(f[4], st.tty) || !parseNum(f[19], st.startTicks)) {
    return Fail("malformed process stat");
  }
  return st;
}

std::string JoinCmdline(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t nul = raw.find('\0', i);
    if (nul == std::string_view::npos) nul = raw.size();
    if (nul > i) {
      if (!out.empty()) out += ' ';
      out.append(raw.substr(i, nul - i));
    }
    i = nul + 1;
  }
  return out;
}

std::vector<NetEntry> ParseNetTCP(std::string_view text, bool ipv6) {
  std::vector<NetEntry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto f = fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
    size_t colon = f[2].find(':');
    if (colon == std::string_view::npos) continue;
    NetEntry e;
    int st = 0;
    if (!parseAddr(f[2].substr(0, colon), ipv6, e.remoteIP) ||
        !parseNum(f[2].substr(colon + 1), e.remotePort, 16) || !parseNum(f[3], st, 16) ||
        !parseNum(f[9], e.inode)) {
      continue;
    }
    e.state = tcpState(st);
    out.push_back(std::move(e));
  }
  return out;
}

std::string ClassifyStdin(std::string_view link) {
  if (link.empty()) return "";
  if (link.starts_with("pipe:")) return "pipe";
  if (link.starts_with("socket:")) return "socket";
  if (link == "/dev/null") return "null";
  if (link.starts_with("/dev/pts/") || link.starts_with("/dev/tty") || link == "/dev/console") {
    return "tty";
  }
  return "file";
}

ProcIO ParseMacProcIO(std::string_view psTTY, std::string_view lsof) {
  std::string tty(TrimAsciiSpace(psTTY));
  if (tty.empty()) return {};
  ProcIO io;
  io.Known = true;
  io.TTY = tty != "??" && tty != "-";
  // lsof -F: "f" starts a descriptor, "t" gives its type, "n" its name.
  std::string fd, type0, name0;
  bool saw0 = false;
  while (!lsof.empty()) {
    size_t nl = lsof.find('\n');
    std::string_view line = lsof.substr(0, nl);
    lsof = nl == std::string_view::npos ? std::string_view{} : lsof.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string_view v = line.substr(1);
    switch (line[0]) {
      case 'f':
        fd = std::string(v);
        if (fd == "0") saw0 = true;
        break;
      case 't':
        if (fd == "0") type0 = std::string(v);
        break;
      case 'n':
        if (fd == "0") name0 = std::string(v);
        if (fd == "cwd") io.Cwd = std::string(v);
        break;
      default:
        break;
    }
  }
  if (saw0) {
    if (type0 == "PIPE" || type0 == "FIFO") {
      io.Stdin = "pipe";
    } else if (type0 == "unix" || type0 == "IPv4" || type0 == "IPv6") {
      io.Stdin = "socket";
    } else if (name0 == "/dev/null") {
      io.Stdin = "null";
    } else if (type0 == "CHR" && (name0.starts_with("/dev/tty") || name0.starts_with("/dev/pts"))) {
      io.Stdin = "tty";
    } else if (!type0.empty()) {
      io.Stdin = "file";
    }
  }
  return io;
}

Result<std::vector<int>> Info::PIDs() const {
  std::vector<int> pids;
  std::error_code ec;
  fs::directory_iterator it(procDir(*this), ec);
  if (ec) return Fail(Wrap("list processes", Error(ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Wrap("list processes", Error(ec.message())));
    int pid = 0;
    if (parseNum(it->path().filename().string(), pid) && pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

Result<std::vector<Proc>> Info::ProcessList() const {
  auto pids = PIDs();
  if (!pids) return Fail(pids.error());
  std::vector<Proc> out;
  for (int pid : *pids) {
    std::string raw;
    auto cmd = readCmdline(*this, pid, &raw);
    if (!cmd || cmd->empty()) continue;  // gone, or a kernel thread
    Proc p;
    p.PID = pid;
    p.Cmd = std::move(*cmd);
    if (auto st = readStat(*this, pid)) {
      p.PPID = st->ppid;
      p.Name = procName(*st, raw);
    }
    out.push_back(std::move(p));
  }
  if (out.empty()) return Fail(ErrNoProcessRead);
  return out;
}

std::vector<Proc> Info::Processes() const { return ProcessList().value_or(std::vector<Proc>{}); }

Result<Proc> Info::ProcInfo(int pid) const {
  if (!processExists(*this, pid)) {
    return Fail(Error(ErrNotFound, fmt::format("process {} not found", pid)));
  }
  std::string raw;
  auto cmd = readCmdline(*this, pid, &raw);
  if (!cmd) return Fail(cmd.error());
  if (TrimAsciiSpace(*cmd).empty()) return Fail(ErrNoCommandLine);
  Proc p;
  p.PID = pid;
  p.Cmd = std::move(*cmd);
  if (auto st = readStat(*this, pid)) {
    p.PPID = st->ppid;
    p.Name = procName(*st, raw);
  }
  return p;
}

namespace {

// The outgoing connections whose remote address passes test (all when test is empty).
// Owners are looked up only for the connections kept, since that walks every process's
// descriptors.
Result<std::vector<Conn>> listConnections(const Info& info,
                                          const std::function<bool(const std::string&)>* test) {
  std::string text;
  if (!readFile(procDir(info) + "/net/tcp", text)) {
    return Fail(SysError("read TCP connections", errno));
  }
  std::vector<NetEntry> entries = ParseNetTCP(text, false);
  std::string tcp6Path = procDir(info) + "/net/tcp6";
  std::error_code ec;
  if (fs::exists(tcp6Path, ec)) {  // absent when IPv6 is switched off
    if (!readFile(tcp6Path, text)) return Fail(SysError("read TCP connections", errno));
    auto more = ParseNetTCP(text, true);
    entries.insert(entries.end(), more.begin(), more.end());
  }

  std::vector<Conn> out;
  std::vector<uint64_t> inodes;
  for (const NetEntry& e : entries) {
    if (e.remoteIP.empty() || e.remoteIP.starts_with("127.") || e.remoteIP == "::1") continue;
    if (e.state != "ESTABLISHED" && e.state != "SYN_SENT") continue;
    if (test != nullptr && !(*test && (*test)(e.remoteIP))) continue;
    out.push_back({e.remoteIP, e.remotePort, 0});
    inodes.push_back(e.inode);
  }
  if (out.empty()) return out;

  // Owners: the processes holding the sockets open.
  std::map<uint64_t, int> owner;
  for (uint64_t ino : inodes) {
    if (ino != 0) owner[ino] = 0;
  }
  size_t left = owner.size();
  auto pids = info.PIDs();
  for (int pid : pids.value_or(std::vector<int>{})) {
    if (left == 0) break;
    fs::directory_iterator fds(pidPath(info, pid, "fd"), ec);
    if (ec) continue;
    for (; !ec && fds != fs::directory_iterator(); fds.increment(ec)) {
      std::string link = readLink(fds->path().string());
      if (!link.starts_with("socket:[") || link.back() != ']') continue;
      uint64_t ino = 0;
      if (!parseNum(std::string_view(link).substr(8, link.size() - 9), ino)) continue;
      auto it = owner.find(ino);
      if (it != owner.end() && it->second == 0) {
        it->second = pid;
        --left;
      }
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (auto it = owner.find(inodes[i]); it != owner.end()) out[i].PID = it->second;
  }
  return out;
}

}  // namespace

Result<std::vector<Conn>> Info::ConnectionList() const { return listConnections(*this, nullptr); }

std::vector<Conn> Info::Connections() const {
  return ConnectionList().value_or(std::vector<Conn>{});
}

Result<std::vector<Conn>> Info::MatchingConnections(
    const std::function<bool(const std::string&)>& test) const {
  return listConnections(*this, &test);
}

bool Info::Kill(int pid) const {
  if (pid <= 0 || pid == static_cast<int>(getpid())) return false;
  if (IsWindows()) {
    return RunEnv(20s, {}, "taskkill", {"/PID", std::to_string(pid), "/F", "/T"}).code == 0;
  }
  return ::kill(pid, SIGKILL) == 0;
}

std::string Info::ProcExe(int pid) const {
  std::string exe = readLink(pidPath(*this, pid, "exe"));
  if (exe.empty()) return "";
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  return ec || resolved.empty() ? exe : resolved.string();
}

int64_t Info::ProcStarted(int pid) const {
  auto st = readStat(*this, pid);
  if (!st) return 0;
  std::string text;
  if (!readFile(procDir(*this) + "/stat", text)) return 0;
  int64_t boot = ParseBootTime(text);
  long hz = sysconf(_SC_CLK_TCK);
  if (boot <= 0 || hz <= 0) return 0;
  return boot * 1000 + static_cast<int64_t>(st->startTicks * 1000 / static_cast<uint64_t>(hz));
}

bool Info::SameProcess(int pid, std::string_view cmd, int64_t started) const {
  if (!processExists(*this, pid)) return false;
  if (started != 0) {
    int64_t now = ProcStarted(pid);
    if (now != 0 && now != started) return false;
  }
  // A shortened command line ends in "..."; what is left must still lead the current one.
  if (cmd.size() >= 3 && cmd.substr(cmd.size() - 3) == "...") cmd.remove_suffix(3);
  if (!cmd.empty()) {
    auto current = readCmdline(*this, pid);
    if (current && !current->empty() && !current->starts_with(cmd)) return false;
  }
  return true;
}

ProcIO Info::ProcIO(int pid) const {
  if (IsWindows()) {
    platform::ProcIO io;
    if (processExists(*this, pid)) io.Cwd = readLink(pidPath(*this, pid, "cwd"));
    return io;
  }
  if (IsMac()) {
    std::string p = std::to_string(pid);
    std::string tty = Run(5s, "ps", {"-o", "tty=", "-p", p});
    if (TrimAsciiSpace(tty).empty()) return {};
    std::string lsof = Run(5s, "lsof", {"-n", "-P", "-a", "-p", p, "-d", "0,cwd", "-F", "ftn"});
    return ParseMacProcIO(tty, lsof);
  }
  auto st = readStat(*this, pid);
  if (!st) return {};
  std::string in = readLink(pidPath(*this, pid, "fd/0"));
  if (in.empty()) return {};
  platform::ProcIO io;
  io.Known = true;
  io.TTY = st->tty != 0;
  io.SessionLeader = st->session == pid;
  io.Cwd = readLink(pidPath(*this, pid, "cwd"));
  io.Stdin = ClassifyStdin(in);
  return io;
}

}  // namespace qv::platform
