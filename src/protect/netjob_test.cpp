/*
 * Checks the job units, the state file and the install, refresh, describe and uninstall paths
 * without touching the real system. The first tests call the text builders directly. The others
 * share a fixture that points a NetBlocker at temporary folders, replaces clock, boot time,
 * administrator check and download with lambdas, and answers system commands from a fake runner.
 * Tests then change a fixture value or swap the runner between calls to force one failure or state
 * at a time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "protect/netblock.h"
#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::protect {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The set has two IPs and one host, which is where the "2 IPs blocked, 1 hosts sinkholed" expected
// further down comes from. A parse error throws, so a broken set fails the test instead of passing
// on a null pointer.
iocs::IOCsPtr setOf(const std::string& version) {
  auto r = iocs::Parse(R"({"version": ")" + version + R"(",
      "literal_signatures": ["SIG-2026"], "marker_regexes": ["QVMARK[0-9]+"],
      "config_files": ["next.config.js"], "malicious_ips": ["45.61.1.1", "45.61.1.2"],
      "malicious_hosts": ["evil-c2.xyz"]})",
                       "test");
  if (!r) throw std::runtime_error(r.error().Text());
  return *r;
}

TEST(Units, MatchGoldenFiles) {
  auto dir = testing::SourceDir() / "src/protect/testdata";
  EXPECT_EQ(*serviceUnit("/usr/local/lib/quorvalith/quorvalith"),
            testing::ReadFile(dir / "quorvalith-netblock.service"));
  EXPECT_EQ(timerUnit(), testing::ReadFile(dir / "quorvalith-netblock.timer"));
}

// systemd expands % and $ in ExecStart, so each has to be doubled, while quotes and backslashes
// get a backslash before them.
TEST(Units, ProgramPathIsOneQuotedWord) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/opt/my q/q", "ExecStart=\"/opt/my q/q\" protect"},
      {"/opt/100%/$HOME/\"q\\", "ExecStart=\"/opt/100%%/$$HOME/\\\"q\\\\\" protect"},
  };
  for (const auto& c : cases) {
    auto unit = serviceUnit(c.path);
    ASSERT_TRUE(unit) << c.path;
    EXPECT_NE(unit->find(c.want), std::string::npos) << *unit;
  }
  // A line break would end ExecStart and start a directive of its own, so no unit may be produced
  // at all.
  EXPECT_FALSE(serviceUnit("/opt/q\nExecStartPre=/bin/evil"));
}

TEST(TaskXML, Utf16WithEscapedPath) {
  std::string x = taskXML("C:\\Program Files\\Q&A\\quorvalith.exe");
  ASSERT_GE(x.size(), 4u);
  EXPECT_EQ(x.substr(0, 2), "\xFF\xFE");
  std::string narrow;
  // Takes the low byte of each two-byte unit after the byte order mark. That is enough here
  // because the expected text is ASCII, whose high bytes are zero.
  for (size_t i = 2; i + 1 < x.size(); i += 2) narrow += x[i];
  EXPECT_TRUE(
      narrow.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.4\""));
  EXPECT_NE(narrow.find("<Command>C:\\Program Files\\Q&amp;A\\quorvalith.exe</Command>"),
            std::string::npos);
  EXPECT_NE(
      narrow.find("    <BootTrigger><Enabled>true</Enabled><Delay>PT2M</Delay></BootTrigger>\n"),
      std::string::npos);
  EXPECT_EQ(xmlEsc("<a & \"b\" 'c'>"), "&lt;a &amp; &quot;b&quot; 'c'&gt;");
}

// Values sit on both sides of each limit: 47 * 3600 + 3599 = 172799 seconds is still 47h, and one
// second more gives 172800 / 86400 = 2d.
TEST(HumanAge, Steps) {
  struct Case {
    int64_t s;
    std::string want;
  } cases[] = {{0, "moments"}, {59, "moments"},           {60, "1m"},        {3599, "59m"},
               {3600, "1h"},   {47 * 3600 + 3599, "47h"}, {48 * 3600, "2d"}, {-5, "moments"}};
  for (const auto& c : cases) EXPECT_EQ(humanAge(seconds(c.s)), c.want) << c.s;
}

TEST(StateFile, KeysInOrderAndErrorOnlyWhenSet) {
  State s{.TS = "2026-12-18T01:00:00+01:00",
          .BootTime = 5,
          .Persistent = true,
          .Mode = "nftables",
          .IPs = 2,
          .Hosts = 1,
          .IOCVersion = "2026.12.05.1",
          .Version = "1.2.3",
          .OK = true};
  std::string text = DumpState(s);
  // Compares the whole text, so a change in key order, indentation or an unexpected "error" key
  // shows up.
  EXPECT_EQ(text,
            "{\n  \"ts\": \"2026-12-18T01:00:00+01:00\",\n  \"boot_time\": 5,\n  \"persistent\": "
            "true,\n  \"mode\": \"nftables\",\n  \"ips\": 2,\n  \"hosts\": 1,\n  \"ioc_version\": "
            "\"2026.12.05.1\",\n  \"version\": \"1.2.3\",\n  \"ok\": true\n}");
  EXPECT_EQ(*ParseState(text), s);
  // OK stays true with an error set; the two fields are independent and both must survive the
  // round trip.
  s.Error = "hosts file could not be written";
  EXPECT_EQ(*ParseState(DumpState(s)), s);
  EXPECT_FALSE(ParseState("{\"ips\": \"x\"}"));
  EXPECT_FALSE(ParseState("[]"));
  // Numbers a damaged file holds are refused before any conversion.
  for (const char* doc : {"{\"boot_time\": 1e300}", "{\"ips\": -1}", "{\"hosts\": 2.5}",
                          "{\"boot_time\": 18446744073709551615}"}) {
    // 18446744073709551615 is 2^64 - 1, beyond INT64_MAX, so it has to be refused and not wrap to
    // a negative number.
    EXPECT_FALSE(ParseState(doc)) << doc;
  }
  // Exponent notation is accepted as long as the value is a whole number in range.
  EXPECT_EQ(ParseState("{\"boot_time\": 1.7e9}")->BootTime, 1700000000);
}

// The lambdas capture this and read admin and now at call time, so a test can change those members
// after construction. The clock stands still unless a test moves it, which keeps ages exact.
struct Job : ::testing::Test {
  testing::TempHome home;
  testing::TempDir dir;
  testing::FakeRunner runner;
  std::ostringstream out;
  ui::UI ui = ui::UI::New(true, false, out, false);
  NetBlocker nb;
  bool admin = true;
  int fetches = 0;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  Job() {
    nb.P.OS = "linux";
    nb.P.runner = runner.AsRunner();
    nb.UI = &ui;
    nb.HostsPath = dir.Write("hosts", "127.0.0.1 localhost\n").string();
    nb.UnitDir = (dir.Path() / "units").string();
    // nft is the one tool found, which leads to the "nftables" mode the install test expects.
    nb.LookPath = [](const std::string& p) { return p == "nft" ? "/usr/sbin/nft" : std::string(); };
    nb.IsAdmin = [this] { return admin; };
    nb.BootTime = [] { return int64_t{1700000000}; };
    nb.Now = [this] { return now; };
    // The program copy lies inside the system folder, so uninstalling has to empty that folder of
    // it before the folder itself can go.
    nb.BinPath = sys() + "/quorvalith";
    nb.Exe = [this] {
      return dir
          .Write("bin/quorvalith",
                 "\x7f"
                 "ELF program")
          .string();
    };
    // Fails by default, so a refresh stays with the indicators it has unless a test supplies a
    // download; the counter shows that it was tried.
    nb.Fetch = [this]() -> Result<std::tuple<std::string, std::string, iocs::IOCsPtr>> {
      ++fetches;
      return Fail("Please check your internet connection and try again.");
    };
    // Listing answers as if our table did not exist, while other nft calls succeed.
    runner.On("nft", {1, "", "No such file or directory"},
              [](const platform::Command& c) { return c.args[0] == "list"; });
    runner.On("nft", {0, "", ""});
    runner.On("systemctl", {0, "", ""});
  }
  std::string sys() const { return home.SystemDir().string(); }
};

// The system folder's variable moves the state, never the program copy.
TEST(SystemBin, NotMovedByTheSystemFolder) {
  testing::TempHome home;
  NetBlocker nb;
  nb.P.OS = "linux";
  // No SysDir is set here, so the folder comes from the environment variable.
  EXPECT_EQ(nb.SystemDir(), home.SystemDir().string());
  EXPECT_EQ(nb.SystemBin(), "/usr/local/lib/quorvalith/quorvalith");
  nb.P.SysRoot = "/tmp/root";
  // The system root is put in front of the path and thus moves the program copy, which the
  // environment variable does not.
  EXPECT_EQ(nb.SystemBin(), "/tmp/root/usr/local/lib/quorvalith/quorvalith");
}

TEST_F(Job, InstallNeedsRoot) {
  admin = false;
  auto r = nb.InstallPersistent();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "needs root/Administrator");
  EXPECT_FALSE(nb.UninstallPersistent().ok);
  // The administrator check comes before any work, so neither call may have run a command.
  EXPECT_TRUE(runner.Calls().empty());
}

TEST_F(Job, InstallPlacesCopyUnitsAndApplies) {
  auto r = nb.InstallPersistent();
  ASSERT_TRUE(r.ok) << r.message;
  std::string bin = sys() + "/quorvalith";
  EXPECT_EQ(nb.SystemBin(), bin);
  EXPECT_EQ(testing::ReadFile(bin),
            "\x7f"
            "ELF program");
  struct stat st {};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(testing::ReadFile(fs::path(nb.UnitDir) / "quorvalith-netblock.service"),
            *serviceUnit(bin));
  EXPECT_EQ(testing::ReadFile(fs::path(nb.UnitDir) / "quorvalith-netblock.timer"), timerUnit());
  // The order is part of the check: the units are registered before the first firewall command,
  // because Refresh demands an installed job.
  auto lines = runner.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "systemctl daemon-reload");
  EXPECT_EQ(lines[1], "systemctl enable --now quorvalith-netblock.timer");
  EXPECT_EQ(lines[2], "nft -f -");
  // Installing includes one refresh, and its single download attempt fails without failing the
  // install.
  EXPECT_EQ(fetches, 1);

  auto [st8, found] = nb.ReadState();
  ASSERT_TRUE(found);
  EXPECT_TRUE(st8.Persistent);
  EXPECT_TRUE(st8.OK);
  EXPECT_EQ(st8.Mode, "nftables");
  EXPECT_EQ(st8.BootTime, 1700000000);
  EXPECT_EQ(st8.Version, Version);
  // The expected numbers are taken from the state file, so the test does not depend on the size of
  // the indicator set in use.
  EXPECT_EQ(r.message, fmt::format("persistent C2 block installed ({}); {} IPs blocked, {} hosts "
                                   "sinkholed (indicators {})",
                                   bin, st8.IPs, st8.Hosts, st8.IOCVersion));
  EXPECT_TRUE(nb.JobInstalled());
  EXPECT_TRUE(nb.Describe().starts_with("active (persistent; "));
  EXPECT_NE(nb.Describe().find("applied moments ago"), std::string::npos);
}

TEST_F(Job, RefreshWithoutJob) {
  auto r = nb.Refresh();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "no blocking job is installed, so there is nothing to refresh; install it with: "
            "quorvalith protect --install");
}

TEST_F(Job, RefreshTakesANewerDownload) {
  ASSERT_TRUE(nb.InstallPersistent().ok);
  nb.Fetch = [this]() -> Result<std::tuple<std::string, std::string, iocs::IOCsPtr>> {
    ++fetches;
    // The parsed set is handed over separately from the raw data, and the data and signature are
    // saved as given, so plain placeholder text will do.
    return std::tuple{std::string("{\"version\":\"2999.01.01.1\"}"), std::string("sig"),
                      setOf("2999.01.01.1")};
  };
  auto r = nb.Refresh();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "2 IPs blocked, 1 hosts sinkholed (indicators updated to 2999.01.01.1)");
  EXPECT_EQ(testing::ReadFile(home.SystemDir() / "iocs.json.sig"), "sig");
  EXPECT_EQ(nb.ReadState().first.IOCVersion, "2999.01.01.1");

  // A download that is not newer leaves the system copy alone.
  nb.Fetch = []() -> Result<std::tuple<std::string, std::string, iocs::IOCsPtr>> {
    // Compared with 2999.01.01.1, which the refresh before this one saved to the system folder and
    // which is loaded from there again.
    return std::tuple{std::string("old"), std::string("oldsig"), setOf("2000.01.01.1")};
  };
  r = nb.Refresh();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.message.ends_with(")")) << r.message;
  EXPECT_EQ(r.message.find("updated"), std::string::npos);
  // The earlier signature proves that nothing was saved for the older set.
  EXPECT_EQ(testing::ReadFile(home.SystemDir() / "iocs.json.sig"), "sig");
}

TEST_F(Job, HostsFailureAloneStillSucceeds) {
  ASSERT_TRUE(nb.InstallPersistent().ok);
  // The parent folder does not exist, so writing the hosts file fails while the firewall half
  // still works.
  nb.HostsPath = (dir.Path() / "no-such-dir" / "hosts").string();
  auto r = nb.Refresh();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(nb.ReadState().first.Error, "hosts file could not be written");

  // Every nft call now fails as well. No systemctl answer is needed, since a refresh finds the job
  // by its timer file.
  testing::FakeRunner failing;
  failing.On("nft", {1, "", "denied"});
  nb.P.runner = failing.AsRunner();
  r = nb.Refresh();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "firewall rules could not be applied; hosts file could not be written");
  std::string d = nb.Describe();
  EXPECT_TRUE(d.starts_with("active (persistent; ")) << d;
  // Both tails appear: the stored error comes from the state file, and the note about the rules
  // comes from asking the firewall live, which needs admin to be true.
  EXPECT_TRUE(
      d.ends_with(" - last refresh failed: firewall rules could not be applied; hosts file "
                  "could not be written - RULES MISSING; run: quorvalith protect --refresh"))
      << d;
}

TEST_F(Job, DescribeStates) {
  // Without administrator rights Describe does not ask the firewall, so the answer depends on
  // files alone.
  admin = false;
  EXPECT_EQ(nb.Describe(),
            "not active - run: quorvalith protect --install (asks for administrator rights)");
  State s{.Persistent = false, .IPs = 2, .Hosts = 1};
  // Written directly, with no job installed, which is the state a one-time block leaves.
  // writeState adds the boot time 1700000000 itself.
  nb.writeState(s);
  EXPECT_EQ(
      nb.Describe(),
      "active until reboot (2 IPs, 1 hosts) - make it permanent: quorvalith protect --install");
  // A different boot time stands for a restart, after which rules without a job are gone.
  nb.BootTime = [] { return int64_t{1800000000}; };
  EXPECT_EQ(nb.Describe(),
            "not active (rules from a previous boot were lost) - run: quorvalith protect --install "
            "(asks for administrator rights)");

  admin = true;
  ASSERT_TRUE(nb.InstallPersistent().ok);
  // 50 hours are 180000 seconds, and 180000 / 86400 drops to 2.
  now += std::chrono::hours(50);
  std::string d = nb.Describe();
  EXPECT_NE(d.find("applied 2d ago"), std::string::npos) << d;
}

TEST_F(Job, BlockPresent) {
  EXPECT_FALSE(nb.BlockPresent());
  // Changes nothing but the hosts file: there is still no job and no state file, so BlockPresent
  // has to go beyond those two.
  ASSERT_TRUE(nb.SinkholeHosts());
  EXPECT_TRUE(nb.BlockPresent());
}

TEST_F(Job, UninstallRemovesEverythingOfOurs) {
  ASSERT_TRUE(nb.InstallPersistent().ok);
  std::string hostsBefore = "127.0.0.1 localhost\n";
  // A fresh runner, so its recorded lines hold just the commands of the uninstall and the first of
  // them can be checked.
  testing::FakeRunner after;
  // Every nft call reports that there is no table, and the uninstall must take this as nothing
  // left to remove.
  after.On("nft", {1, "", "No such file or directory"});
  after.On("systemctl", {0, "", ""});
  nb.P.runner = after.AsRunner();
  auto r = nb.UninstallPersistent();
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "persistent C2 block removed");
  EXPECT_EQ(after.Lines().front(), "systemctl disable --now quorvalith-netblock.timer");
  EXPECT_FALSE(fs::exists(fs::path(nb.UnitDir) / "quorvalith-netblock.timer"));
  EXPECT_FALSE(fs::exists(fs::path(nb.UnitDir) / "quorvalith-netblock.service"));
  EXPECT_FALSE(fs::exists(home.SystemDir()));
  // The hosts file must come back byte for byte as the fixture wrote it.
  EXPECT_EQ(testing::ReadFile(nb.HostsPath), hostsBefore);
  EXPECT_FALSE(nb.BlockPresent());
}

TEST_F(Job, UninstallReportsWhatStayed) {
  ASSERT_TRUE(nb.InstallPersistent().ok);
  // A file the uninstall does not know keeps the folder from being removed, and this is not
  // reported as a problem.
  std::ofstream(home.SystemDir() / "notes.txt") << "someone else's";
  testing::FakeRunner stuck;
  // The table is still listed after the removal commands report success, so the firewall half must
  // count as failed even with exit code 0.
  stuck.On("nft", {0, "table inet quorvalith {}", ""});
  stuck.On("systemctl", {1, "", "Failed to disable unit\n"});
  nb.P.runner = stuck.AsRunner();
  auto r = nb.UninstallPersistent();
  EXPECT_FALSE(r.ok);
  // Both problems are joined in the order they occurred, and the line break at the end of the
  // systemctl message is trimmed.
  EXPECT_EQ(r.message,
            "persistent C2 block only partly removed: systemctl disable failed: Failed to disable "
            "unit; firewall rules could not be removed");
  EXPECT_TRUE(fs::exists(home.SystemDir() / "notes.txt"));
}

}  // namespace
}  // namespace qv::protect

namespace qv::protect {
namespace {

TEST_F(Job, MacLaunchDaemon) {
  nb.P.OS = "darwin";
  // Moves the pf configuration under the temporary folder. The program path is not affected,
  // because BinPath is set and takes precedence.
  nb.P.SysRoot = (dir.Path() / "root").string();
  dir.Write("root/etc/pf.conf", "");
  runner.On("pfctl", {0, "", ""});
  runner.On("launchctl", {0, "", ""});
  auto r = nb.InstallPersistent();
  ASSERT_TRUE(r.ok) << r.message;
  std::string plist = nb.UnitDir + "/com.quorvalith.netblock.plist";
  std::string text = testing::ReadFile(plist);
  EXPECT_NE(text.find("<array><string>" + nb.SystemBin() +
                      "</string><string>protect</string><string>--refresh</string></array>"),
            std::string::npos);
  EXPECT_NE(text.find("<key>StartInterval</key><integer>86400</integer>"), std::string::npos);
  EXPECT_NE(text.find("<key>RunAtLoad</key><true/>"), std::string::npos);
  auto lines = runner.Lines();
  // Index 1, because the bootout of an older load is issued first even on a fresh install.
  EXPECT_EQ(lines[1], "launchctl bootstrap system " + plist);
  EXPECT_TRUE(nb.JobInstalled());
  EXPECT_EQ(nb.ReadState().first.Mode, "pf");

  EXPECT_TRUE(nb.UninstallPersistent().ok);
  EXPECT_FALSE(fs::exists(plist));
  // On macOS the job is judged by its plist file, so deleting that file is what makes this false.
  EXPECT_FALSE(nb.JobInstalled());
}

}  // namespace
}  // namespace qv::protect
