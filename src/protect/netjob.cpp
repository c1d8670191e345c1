/*
 * Keeps a firewall and hosts-file block alive across reboots by registering a job with systemd,
 * launchd or the Windows task scheduler. Installing copies the running program to a system path,
 * registers a job that runs that copy with "protect --refresh", and then does one refresh at once.
 * A refresh applies the indicators already on disk first and looks for newer ones afterwards, so
 * the block does not depend on the network. Both applications go through the same step, which
 * records the result in a JSON state file. The description shown to the user is worked out later
 * from that file, the job's presence, the boot time and, for administrators, the live rules.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "atomicfile/atomicfile.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "journal/journal.h"
#include "protect/netblock.h"
#include "update/update.h"

namespace qv::protect {

// writeState stamps this into the state file, so a reader can tell which build last applied the
// block.
std::string Version = "dev";

namespace {

// UninstallPersistent deletes this file by a literal of the same name, so the two must change
// together.
constexpr std::string_view kStateFile = "netblock-state.json";
constexpr std::string_view kInstallAdvice =
    "run: quorvalith protect --install (asks for administrator rights)";
// 1048576 bytes, the bound ReadState passes when it loads the state file.
constexpr int64_t kStateLimit = 1024 * 1024;
// The program copy is read whole before it is written.
constexpr int64_t kProgramLimit = 1024LL * 1024 * 1024;

// An unset variable and one set to nothing both come back empty, and callers then use their
// default. The null test is needed because a std::string must not be built from a null pointer.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// lstat does not follow links, so a dangling symlink still counts as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Starts with the little-endian byte order mark, then writes two bytes per character, low byte
// first. A byte that begins no complete sequence becomes one question mark and the scan moves on
// by one.
std::string utf16le(std::string_view s) {
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = '?';
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      // For example C3 A9 gives (3 << 6) | 0x29 = 0xE9, written out as E9 00.
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, written out as AC 20.
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30) {
      len = 4;  // above U+FFFF: one question mark
    }
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>((cp >> 8) & 0xFF);
    i += len;
  }
  return out;
}

}  // namespace

// The key names must match those ParseState reads, and the order of the assignments is the order
// in the file.
std::string DumpState(const State& s) {
  Json j;
  j["ts"] = s.TS;
  j["boot_time"] = s.BootTime;
  j["persistent"] = s.Persistent;
  j["mode"] = s.Mode;
  j["ips"] = s.IPs;
  j["hosts"] = s.Hosts;
  j["ioc_version"] = s.IOCVersion;
  j["version"] = s.Version;
  j["ok"] = s.OK;
  // Left out when empty; ParseState then keeps the default, so the state still survives a round
  // trip.
  if (!s.Error.empty()) j["error"] = s.Error;
  return DumpJson(j, {.indent = 2});
}

// A key that is absent keeps the default of State, so a file with fewer keys still loads. One bad
// value rejects the whole text; no half-filled state is returned.
Result<State> ParseState(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("state is not a JSON object");
  State s;
  try {
    auto str = [&](const char* k, std::string& v) {
      if (j->contains(k)) v = (*j)[k].get<std::string>();
    };
    // Accepts whole numbers from 0 to INT64_MAX. A refusal is thrown so that the single catch
    // below turns it into a Fail: -1 or 2.5 ends there, while 1.7e9 is read as 1700000000.
    auto num = [&](const char* k, int64_t& v) {
      if (!j->contains(k)) return;
      auto n = JsonInt((*j)[k], k, 0, INT64_MAX);
      if (!n) throw std::runtime_error(n.error().Text());
      v = *n;
    };
    auto flag = [&](const char* k, bool& v) {
      if (j->contains(k)) v = (*j)[k].get<bool>();
    };
    str("ts", s.TS);
    num("boot_time", s.BootTime);
    flag("persistent", s.Persistent);
    str("mode", s.Mode);
    num("ips", s.IPs);
    num("hosts", s.Hosts);
    str("ioc_version", s.IOCVersion);
    str("version", s.Version);
    flag("ok", s.OK);
    str("error", s.Error);
  } catch (const std::exception& e) {
    return Fail(std::string("state: ") + e.what());
  }
  return s;
}

// Fails when SystemdWord refuses the path, for instance one with a line break, which would
// otherwise add a line of its own to the unit. There is no [Install] section because the timer
// starts this service. For a oneshot service the start timeout covers the whole run, so a refresh
// gets 120 seconds.
Result<std::string> serviceUnit(const std::string& bin) {
  auto word = SystemdWord(bin, true);
  if (!word) return Fail(word.error());
  return fmt::format(
      "[Unit]\n"
      "Description=QuorValith: block known malware C2 servers\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart={} protect --refresh\n"
      "TimeoutStartSec=120\n",
      *word);
}

// Without a Unit= line systemd starts the service that shares the timer's base name, so kTimerUnit
// and kServiceUnit must keep the same stem. Persistent=true makes up for a daily run missed while
// the machine was off.
std::string timerUnit() {
  return "[Unit]\n"
         "Description=QuorValith: renew the C2 block at boot and daily\n"
         "\n"
         "[Timer]\n"
         "OnBootSec=15min\n"
         "OnCalendar=daily\n"
         "Persistent=true\n"
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

// Each argument is its own string element, so a path with spaces needs no quoting, but it does
// need XML escaping: /a&b must appear as /a&amp;b. The interval of 86400 seconds is 24 hours.
std::string daemonPlist(const std::string& bin) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array><string>{}</string><string>protect</string><string>--refresh</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>StartInterval</key><integer>86400</integer>\n"
      "  <key>StandardOutPath</key><string>{}</string>\n"
      "  <key>StandardErrorPath</key><string>{}</string>\n"
      "</dict>\n"
      "</plist>\n",
      kDaemonLabel, xmlEsc(bin), kDaemonLog, kDaemonLog);
}

// Works character by character on the input, so its own output is not escaped twice within one
// call; text that is already escaped would be. An apostrophe passes through, which is valid in
// element text.
std::string xmlEsc(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The task runs as S-1-5-18, the local SYSTEM account, two minutes after boot and once a day. The
// path stands alone in Command with the arguments in their own element, so spaces in it need no
// quotes.
std::string taskXML(const std::string& bin) {
  std::string x = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo><Description>QuorValith: block known malware C2 servers in Windows "
      "Firewall</Description></RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <BootTrigger><Enabled>true</Enabled><Delay>PT2M</Delay></BootTrigger>\n"
      "    <CalendarTrigger><StartBoundary>2026-01-01T03:00:00</StartBoundary><Enabled>true</"
      "Enabled><ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay></CalendarTrigger>\n"
      "  </Triggers>\n"
      "  <Principals><Principal id=\"Author\"><UserId>S-1-5-18</UserId><RunLevel>"
      "HighestAvailable</RunLevel></Principal></Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>\n"
      "    <Hidden>true</Hidden>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\"><Exec><Command>{}</Command><Arguments>protect "
      "--refresh</Arguments></Exec></Actions>\n"
      "</Task>\n",
      xmlEsc(bin));
  // The XML header declares UTF-16, so the bytes have to be converted to match it before they are
  // written.
  return utf16le(x);
}

// Division drops the remainder: 3599 seconds is 59m and 50 hours is 2d. Hours run up to just under
// 48, so 1d never appears. A negative age, as after the clock was set back, falls under the first
// test and reads "moments".
std::string humanAge(std::chrono::seconds d) {
  auto s = d.count();
  if (s < 60) return "moments";
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 48 * 3600) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

std::string NetBlocker::unitDir() const {
  return UnitDir.empty() ? std::string(kUnitDir) : UnitDir;
}

// The explicit field wins over the environment variable, and that over the platform default. State
// file and indicators both live here, so installing, refreshing and uninstalling must resolve to
// the same folder.
std::string NetBlocker::SystemDir() const {
  if (!SysDir.empty()) return SysDir;
  if (std::string e = envOr("QUORVALITH_SYSTEM_DIR"); !e.empty()) return e;
  if (P.IsWindows()) {
    std::string pd = envOr("ProgramData");
    return P.Join({pd.empty() ? "C:\\ProgramData" : pd, "QuorValith"});
  }
  return std::string(P.IsMac() ? kMacSystemDir : platform::kSystemDataDir);
}

// placeBinary writes this path, the job runs it and UninstallPersistent deletes it. If BinPath or
// the root changed between install and uninstall, the old copy would stay behind.
std::string NetBlocker::SystemBin() const {
  if (!BinPath.empty()) return BinPath;
  if (P.IsWindows()) {
    std::string pf = envOr("ProgramFiles");
    return P.Join({pf.empty() ? "C:\\Program Files" : pf, "QuorValith", "quorvalith.exe"});
  }
  // The system folder's variable does not move the program copy: a test names it through
  // BinPath or the system root instead.
  return P.SysRoot + std::string(platform::kSystemExe);
}

std::string NetBlocker::statePath() const { return P.Join({SystemDir(), kStateFile}); }

// The flag is false for a file that is absent, unreadable or malformed alike, so callers cannot
// tell these apart and get a default State.
std::pair<State, bool> NetBlocker::ReadState() const {
  auto text = helpers::ReadBytes(statePath(), kStateLimit);
  if (!text) return {State{}, false};
  auto s = ParseState(*text);
  if (!s) return {State{}, false};
  return {*s, true};
}

// Time, boot time and version are set here on a copy, so whatever the caller put in those fields
// is replaced and the caller's own State does not see them. A failed write is ignored: it does not
// change the outcome of the block. Boot time 0 means unknown, and Describe tests for it.
void NetBlocker::writeState(State s) {
  s.TS = journal::FormatTime(Now());
  s.BootTime = BootTime ? BootTime() : 0;
  s.Version = Version;
  if (!MkdirAll(SystemDir(), 0755)) return;
  (void)atomicfile::WriteMode(statePath(), DumpState(s) + "\n", 0644);
}

// Windows asks the scheduler, while Linux and macOS look for the timer or plist file. There a job
// whose file exists counts as installed even if it is disabled or not loaded.
bool NetBlocker::JobInstalled() {
  if (P.IsWindows()) return sh("schtasks", {"/Query", "/TN", std::string(kTaskName)}).code == 0;
  if (P.IsLinux()) return exists(JoinPath(unitDir(), kTimerUnit));
  if (P.IsMac()) return exists(JoinPath(unitDir(), std::string(kDaemonLabel) + ".plist"));
  return false;
}

// Each trace is enough by itself: the job, a left-over state file, our marker in the hosts file,
// or live firewall rules.
bool NetBlocker::BlockPresent() {
  if (JobInstalled() || exists(statePath())) return true;
  if (auto text = helpers::ReadBytes(hostsPath(), 64LL * 1024 * 1024);
      text && text->find(kHostsBegin) != std::string::npos) {
    return true;
  }
  // The firewall is asked on Linux too: a one-shot block leaves no file behind.
  if (P.IsWindows() || P.IsLinux() || P.IsMac()) return Status() != kNotActive;
  return false;
}

// Null when nothing could be loaded; Refresh then keeps the set it already holds in I.
iocs::IOCsPtr NetBlocker::systemIOCs() const {
  auto set = iocs::Load(SystemDir());
  return set ? *set : nullptr;
}

// A dry run returns the target before anything on disk is touched, which PreviewInstall relies on.
Result<std::string> NetBlocker::placeBinary(bool dryRun) {
  std::string self = Exe ? Exe() : std::string();
  if (self.empty()) return Fail("cannot locate the running executable");
  std::string target = SystemBin();
  if (dryRun) return target;
  if (auto s = MkdirAll(DirName(target), 0755); !s) return Fail(s.error());
  if (self == target) return target;  // the job's own copy reinstalling itself
  auto data = helpers::ReadWhole(self, kProgramLimit);
  if (!data) return Fail(data.error());
  if (auto s = atomicfile::WriteMode(target, *data, 0755); !s) return Fail(s.error());
  return target;
}

// Writes nothing. The counts come from the indicators in the system folder and read 0 and 0 when
// none can be loaded there.
std::string NetBlocker::PreviewInstall() {
  std::string bin;
  if (auto b = placeBinary(true)) bin = *b;
  auto set = systemIOCs();
  std::string out =
      fmt::format("would keep a root-owned copy of the indicators in {}\n", SystemDir());
  out += fmt::format("would run the block from {}\n", bin);
  if (P.IsMac()) {
    out += fmt::format("would load launch daemon {} (at load + daily)\n", kDaemonLabel);
  } else if (P.IsWindows()) {
    out += fmt::format("would register scheduled task {} (SYSTEM, at boot + daily)\n",
                       Quote(kTaskName));
  } else if (P.IsLinux()) {
    out += fmt::format("would install systemd timer {} (at boot + daily)\n", kTimerUnit);
  }
  size_t ips = set ? set->MaliciousIPs.size() : 0, hosts = set ? set->MaliciousHosts.size() : 0;
  out += fmt::format("would block {} IPs at the firewall and sinkhole {} hostnames (indicators {})",
                     ips, hosts, set ? set->Version : std::string());
  return out;
}

// SystemDir must exist already, since the Windows branch puts its task XML there;
// InstallPersistent creates it first. Files written before a later step fails are left in place.
Outcome NetBlocker::installJob(const std::string& bin) {
  if (P.IsWindows()) {
    std::string xml = P.Join({SystemDir(), "netblock-task.xml"});
    if (auto s = atomicfile::WriteMode(xml, taskXML(bin), 0644); !s)
      return {false, s.error().Text()};
    // /F replaces a task of the same name, so installing again works. The XML is just the carrier
    // for this call and is deleted whether or not it succeeded.
    auto r = sh("schtasks", {"/Create", "/TN", std::string(kTaskName), "/XML", xml, "/F"});
    ::unlink(xml.c_str());
    if (r.code != 0) return {false, "schtasks failed: " + std::string(TrimAsciiSpace(r.err))};
    return {true, ""};
  }
  if (P.IsMac()) {
    std::string plist = JoinPath(unitDir(), std::string(kDaemonLabel) + ".plist");
    if (auto s = atomicfile::WriteMode(plist, daemonPlist(bin), 0644); !s) {
      return {false, s.error().Text()};
    }
    // The result is ignored because bootout fails when nothing is loaded. Without this step
    // bootstrap would refuse a label that is still loaded.
    sh("launchctl", {"bootout", "system/" + std::string(kDaemonLabel)});  // an older load
    auto r = sh("launchctl", {"bootstrap", "system", plist});
    if (r.code != 0) return {false, "launchctl failed: " + std::string(TrimAsciiSpace(r.err))};
    return {true, ""};
  }
  if (!P.IsLinux()) return {false, "unsupported platform"};
  // Built before the folder or any file is created, so a refused path leaves nothing behind.
  auto svc = serviceUnit(bin);
  if (!svc) return {false, svc.error().Text()};
  std::string dir = unitDir();
  if (auto s = MkdirAll(dir, 0755); !s) return {false, s.error().Text()};
  if (auto s = atomicfile::WriteMode(JoinPath(dir, kServiceUnit), *svc, 0644); !s) {
    return {false, s.error().Text()};
  }
  if (auto s = atomicfile::WriteMode(JoinPath(dir, kTimerUnit), timerUnit(), 0644); !s) {
    return {false, s.error().Text()};
  }
  // The reload has to come first, or systemd may not see the unit files just written. --now also
  // starts the timer in this session instead of waiting for the next boot.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"daemon-reload"},
        std::vector<std::string>{"enable", "--now", std::string(kTimerUnit)}}) {
    auto r = sh("systemctl", args);
    if (r.code != 0) return {false, "systemctl failed: " + std::string(TrimAsciiSpace(r.err))};
  }
  return {true, ""};
}

// The order matters: the job points at the copied program, and Refresh refuses to run until the
// job is registered. If that first refresh fails, the job stays and the failure is passed on. An
// unset IsAdmin counts as not being administrator.
Outcome NetBlocker::InstallPersistent() {
  if (!IsAdmin || !IsAdmin()) return {false, "needs root/Administrator"};
  if (auto s = MkdirAll(SystemDir(), 0755); !s) return {false, s.error().Text()};
  auto bin = placeBinary(false);
  if (!bin) return {false, "could not place the program: " + bin.error().Text()};
  if (auto job = installJob(*bin); !job.ok) return job;
  auto r = Refresh();
  return {r.ok, "persistent C2 block installed (" + *bin + "); " + r.message};
}

// Both halves are called into variables before they are combined, so a failing firewall does not
// keep the hosts file from being tried.
bool NetBlocker::apply(State& st) {
  bool fw = BlockIPs();
  bool hosts = SinkholeHosts();
  st = State{};
  st.Persistent = JobInstalled();
  st.Mode = mode_;
  st.IPs = I ? static_cast<int64_t>(I->MaliciousIPs.size()) : 0;
  st.Hosts = I ? static_cast<int64_t>(I->MaliciousHosts.size()) : 0;
  st.IOCVersion = I ? I->Version : "";
  // One working half is enough. With only the hosts file failing, OK is true while Error still
  // says what went wrong.
  st.OK = fw || hosts;
  std::vector<std::string> errs;
  if (!fw) errs.emplace_back("firewall rules could not be applied");
  if (!hosts) errs.emplace_back("hosts file could not be written");
  st.Error = Join(errs, "; ");
  // Written after failures too, so Describe can report the last error.
  writeState(st);
  return st.OK;
}

// The first apply decides success. Once it has worked, a failed download, a set that is not newer
// or a failed save all still return true with the first summary.
Outcome NetBlocker::Refresh() {
  if (!JobInstalled()) {
    return {false,
            "no blocking job is installed, so there is nothing to refresh; install it with: "
            "quorvalith protect --install"};
  }
  // The copy in the system folder takes precedence over the set the caller loaded.
  if (auto set = systemIOCs()) I = set;
  State st;
  bool ok = apply(st);
  // Built now because the second apply below overwrites st.
  std::string summary = fmt::format("{} IPs blocked, {} hosts sinkholed (indicators {})", st.IPs,
                                    st.Hosts, st.IOCVersion);
  if (!ok) return {false, st.Error};
  std::tuple<std::string, std::string, iocs::IOCsPtr> got;
  if (Fetch) {
    auto f = Fetch();
    if (!f) return {true, summary};
    got = std::move(*f);
  } else {
    auto f = update::FetchIOCs("");
    if (!f) return {true, summary};
    got = {std::move(f->data), std::move(f->signature), f->set};
  }
  auto& [data, sig, set] = got;
  if (!set || !iocs::Newer(set->Version, st.IOCVersion)) return {true, summary};
  // Saved before it is applied: the next run loads from this folder, so applying an unsaved set
  // would let that run fall back to the older one.
  if (!update::SaveIOCs(SystemDir(), data, sig, 0644)) return {true, summary};
  I = set;
  ok = apply(st);
  return {ok, fmt::format("{} IPs blocked, {} hosts sinkholed (indicators updated to {})", st.IPs,
                          st.Hosts, st.IOCVersion)};
}

// Removing a job that is not there counts as success on each platform. Windows ignores the exit
// code of the delete and asks again whether the task exists.
Outcome NetBlocker::removeJob() {
  if (P.IsWindows()) {
    sh("schtasks", {"/Delete", "/TN", std::string(kTaskName), "/F"});
    if (JobInstalled()) return {false, "scheduled task could not be removed"};
    return {true, ""};
  }
  if (P.IsMac()) {
    std::string plist = JoinPath(unitDir(), std::string(kDaemonLabel) + ".plist");
    if (!exists(plist)) return {true, ""};
    sh("launchctl", {"bootout", "system/" + std::string(kDaemonLabel)});
    if (::unlink(plist.c_str()) != 0) return {false, SysError("remove " + plist, errno).Text()};
    return {true, ""};
  }
  if (!P.IsLinux()) return {true, ""};
  std::string dir = unitDir();
  std::string timer = JoinPath(dir, kTimerUnit), service = JoinPath(dir, kServiceUnit);
  std::vector<std::string> problems;
  // Disabling comes before the files are deleted, because systemctl needs the unit file to undo
  // the enabling. With no timer file it would just report an error, so it is skipped.
  if (exists(timer)) {
    auto r = sh("systemctl", {"disable", "--now", std::string(kTimerUnit)});
    if (r.code != 0) {
      problems.push_back("systemctl disable failed: " + std::string(TrimAsciiSpace(r.err)));
    }
  }
  // A file already gone is no problem; other errors are collected and the loop goes on to the next
  // file.
  for (const auto& f : {timer, service}) {
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
      problems.push_back(SysError("remove " + f, errno).Text());
    }
  }
  // Makes systemd forget the deleted units. Its result does not count.
  sh("systemctl", {"daemon-reload"});
  if (!problems.empty()) return {false, Join(problems, "; ")};
  return {true, ""};
}

// Carries on after each failure and reports them together, so one stuck part does not keep the
// rest in place.
Outcome NetBlocker::UninstallPersistent() {
  if (!IsAdmin || !IsAdmin()) return {false, "needs root/Administrator"};
  std::vector<std::string> problems;
  if (auto job = removeJob(); !job.ok) problems.push_back(job.message);
  if (!UnblockIPs()) problems.emplace_back("firewall rules could not be removed");
  if (!UnsinkholeHosts()) problems.emplace_back("hosts block could not be removed");
  std::string dir = SystemDir(), bin = SystemBin();
  // Only files known by name are deleted. rmdir refuses a folder that still holds something, so
  // foreign files survive, and the folders must come after the files.
  for (const char* name : {"netblock-state.json", "iocs.json", "iocs.json.sig"}) {
    ::unlink(P.Join({dir, name}).c_str());
  }
  ::unlink(bin.c_str());
  ::rmdir(DirName(bin).c_str());  // only when empty
  ::rmdir(dir.c_str());
  if (!problems.empty())
    return {false, "persistent C2 block only partly removed: " + Join(problems, "; ")};
  return {true, "persistent C2 block removed"};
}

// Cases run from strongest to weakest: persistent with its job, applied during this boot, applied
// in an earlier boot, and no readable state at all.
std::string NetBlocker::Describe() {
  auto [st, found] = ReadState();
  bool job = JobInstalled();
  bool admin = IsAdmin && IsAdmin();
  std::string advice(kInstallAdvice);
  if (found && st.Persistent && job) {
    std::string age = "unknown age";
    if (auto ts = journal::ParseTime(st.TS)) {
      auto d = std::chrono::duration_cast<std::chrono::seconds>(Now() - *ts);
      age = "applied " + humanAge(d) + " ago";
    }
    std::string text = fmt::format("active (persistent; {} IPs, {} hosts; {}; indicators {})",
                                   st.IPs, st.Hosts, age, st.IOCVersion);
    if (!st.OK) text += " - last refresh failed: " + st.Error;
    // The live rules are compared just for administrators; for others the text rests on the state
    // file and the job.
    if (admin && Status() == kNotActive) {
      return text + " - RULES MISSING; run: quorvalith protect --refresh";
    }
    return text;
  }
  // Rules set without a job last until a restart, so an equal boot time means they should still be
  // in force. With 1700000000 stored and 1800000000 now, the case below applies instead.
  if (found && st.BootTime != 0 && BootTime && st.BootTime == BootTime()) {
    return fmt::format(
        "active until reboot ({} IPs, {} hosts) - make it permanent: quorvalith protect --install",
        st.IPs, st.Hosts);
  }
  if (found) return "not active (rules from a previous boot were lost) - " + advice;
  if (admin) {
    // Finds a block that left no state file.
    if (std::string s = Status(); s != kNotActive) return s + " (not persistent) - " + advice;
  }
  return "not active - " + advice;
}

}  // namespace qv::protect
