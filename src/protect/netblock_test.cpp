/*
 * Checks the network block from two sides: the pure text builders for firewall rules, the hosts
 * file and the pf configuration, and the NetBlocker steps that put such text to use. Builder tests
 * compare whole strings, so a changed space or line feed fails them. NetBlocker tests run in a
 * fixture where a scripted runner answers firewall commands and temporary files stand in for
 * system ones; they then check the recorded command lines, the printed messages and the files left
 * behind. One further test feeds the nftables script to the real nft inside a private network
 * namespace, and skips where that is not possible.
 */
#include "protect/netblock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "testing/fake_runner.h"
#include "testing/temp_home.h"

namespace qv::protect {
namespace {

namespace fs = std::filesystem;

// Parsed once on first use and then shared by every fixture, so a test that needs other indicators
// assigns its own set to nb.I instead of changing this one. A parse error throws, which fails the
// test at setup.
iocs::IOCsPtr C2IOCs() {
  static iocs::IOCsPtr set = [] {
    // The lists carry entries that must be dropped: one address appears twice and one host has a
    // path. Three addresses and three hosts therefore come down to two each, the number the
    // messages and expected texts below rely on.
    auto r = iocs::Parse(R"({
      "version": "2026.12.05.1",
      "literal_signatures": ["SIG-2026"],
      "marker_regexes": ["QVMARK[0-9]+"],
      "config_files": ["next.config.js"],
      "malicious_ips": ["45.61.1.1", "45.61.1.2", "45.61.1.1"],
      "malicious_hosts": ["evil-c2.xyz", "drop.bad-host.top/gate.php", "cdn.evil-c2.xyz"]
    })",
                         "test");
    if (!r) throw std::runtime_error(r.error().Text());
    return *r;
  }();
  return set;
}

// The block expected for the shared set: list order is kept, and the host with a path has no line.
const std::string kBlock =
    "# BEGIN QUORVALITH C2 SINKHOLE\n0.0.0.0 evil-c2.xyz\n0.0.0.0 cdn.evil-c2.xyz\n"
    "# END QUORVALITH C2 SINKHOLE\n";

TEST(BlockableIPs, OnlySinglePublicAddresses) {
  // Besides private, loopback, multicast and link-local ranges, the list holds near misses in
  // spelling: a leading dash, a network suffix, a trailing space, an octet with a leading zero.
  // Each must be refused, not repaired, because accepted text goes into firewall commands as it
  // stands.
  auto got =
      blockableIPs({"45.61.1.1", "10.0.0.1", "127.0.0.1", "0.0.0.0", "224.0.0.1", "169.254.1.1",
                    "192.168.1.1", "172.16.0.1", "-45.61.1.1", "45.61.1.0/24", "::1", "2001:db8::1",
                    "45.61.1.1", "8.8.8.8 ", "", "45.061.1.1", "8.8.4.4"});
  EXPECT_EQ(got, (std::vector<std::string>{"45.61.1.1", "8.8.4.4"}));
}

TEST(BlockableHosts, SkipsPathsAndNeverBlockedNames) {
  // The last name has 254 letters before its suffix, 258 characters in all, over the 253 a DNS
  // name may have. A capital letter or a missing dot is enough for refusal too.
  EXPECT_EQ(blockableHosts({"evil-c2.xyz", "bad.top/x.php", "github.com", "Upper.xyz", "x",
                            std::string(254, 'a') + ".com"}),
            (std::vector<std::string>{"evil-c2.xyz"}));
}

TEST(HostsBlock, AddAndRemove) {
  // Each case gives the file before, after adding the block, and after removing it again. The
  // removed text need not equal the first one: "a" without a line feed comes back as "a\n", and
  // extra blank lines at the end do not return.
  struct Case {
    std::string name, before, withBlock, removed;
  } cases[] = {
      {"empty file", "", "\n\n" + kBlock, ""},
      {"one line", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n\n" + kBlock,
       "127.0.0.1 localhost\n"},
      // One empty line stands before the block, however many ended the file.
      {"trailing blank lines", "a\n\n\n", "a\n\n" + kBlock, "a\n"},
      {"no final line feed", "a", "a\n\n" + kBlock, "a\n"},
      {"older blocks", "a\n\n" + kBlock + "b\n\n" + kBlock, "a\nb\n\n" + kBlock, "a\nb\n"},
      {"crlf",
       "a\r\n\r\n# BEGIN QUORVALITH C2 SINKHOLE\r\n0.0.0.0 x.xyz\r\n# END QUORVALITH C2 "
       "SINKHOLE\r\n",
       "a\r\n\r\n\n" + kBlock, "a\r\n\r\n"},
      // A line the user put inside a block stays where it was; the block around it goes.
      {"user line inside a block",
       "# BEGIN QUORVALITH C2 SINKHOLE\n10.0.0.5 intranet\n# END QUORVALITH C2 SINKHOLE\n",
       "10.0.0.5 intranet\n\n" + kBlock, "10.0.0.5 intranet\n"},
      {"begin without end", "# BEGIN QUORVALITH C2 SINKHOLE\nuser\n", "user\n\n" + kBlock,
       "user\n"},
      // A forged begin marker far above the block takes no real entry with it.
      {"forged begin marker",
       "# BEGIN QUORVALITH C2 SINKHOLE\n10.1.1.1 build\n0.0.0.0 ads.example\n\n" + kBlock,
       "10.1.1.1 build\n0.0.0.0 ads.example\n\n" + kBlock, "10.1.1.1 build\n0.0.0.0 ads.example\n"},
  };
  for (const auto& c : cases) {
    std::string with = withHostsBlock(c.before, {"evil-c2.xyz", "cdn.evil-c2.xyz"});
    EXPECT_EQ(with, c.withBlock) << c.name;
    // Adding to a file that already has the block must give the same bytes, so a daily renewal
    // neither stacks blocks nor adds blank lines.
    EXPECT_EQ(withHostsBlock(with, {"evil-c2.xyz", "cdn.evil-c2.xyz"}), with) << c.name;
    EXPECT_EQ(removeHostsBlocks(with), c.removed) << c.name;
  }
  // With no names the markers are still written, around nothing.
  EXPECT_EQ(withHostsBlock("a\n", {}),
            "a\n\n# BEGIN QUORVALITH C2 SINKHOLE\n# END QUORVALITH C2 SINKHOLE\n");
}

TEST(NftScript, OneTableReplacedWhole) {
  // The first line creates the table if it is missing, so the delete after it cannot fail on a
  // first run. nft applies a script file as one transaction, so the old rules stay in force until
  // the new ones replace them.
  EXPECT_EQ(nftScript({"45.61.1.1", "45.61.1.2"}),
            "table inet quorvalith\n"
            "delete table inet quorvalith\n"
            "table inet quorvalith {\n"
            "  set c2 {\n"
            "    type ipv4_addr\n"
            "    elements = { 45.61.1.1, 45.61.1.2 }\n"
            "  }\n"
            "  chain output {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    ip daddr @c2 drop\n"
            "  }\n"
            "}\n");
}

struct Blocker : ::testing::Test {
  testing::TempHome home;
  testing::TempDir dir;
  testing::FakeRunner runner;
  std::ostringstream out;
  // Declared after out because members are initialised in declaration order and the UI is built on
  // that stream.
  ui::UI ui = ui::UI::New(true, false, out, false);
  NetBlocker nb;
  // Programs the fake search path finds. LookPath reads the set at each call, so a test can switch
  // from nft to iptables, or to no tool, after construction.
  std::set<std::string> programs{"nft"};

  Blocker() {
    nb.P.OS = "linux";
    nb.P.runner = runner.AsRunner();
    nb.I = C2IOCs();
    nb.UI = &ui;
    nb.HostsPath = dir.Write("hosts", "127.0.0.1 localhost\n::1 localhost\n").string();
    nb.UnitDir = (dir.Path() / "units").string();
    nb.LookPath = [this](const std::string& p) {
      return programs.count(p) ? "/usr/sbin/" + p : std::string();
    };
    nb.IsAdmin = [] { return true; };
    nb.BootTime = [] { return int64_t{1700000000}; };
  }
};

TEST_F(Blocker, NftablesTableWithTheAddresses) {
  runner.On("nft", {0, "", ""});
  EXPECT_TRUE(nb.BlockIPs());
  EXPECT_TRUE(nb.BlockIPs());
  // One command per BlockIPs call: the script replaces the table by itself, so no separate listing
  // or deletion comes first.
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-f", "-"}));
  EXPECT_EQ(calls[0].input, nftScript({"45.61.1.1", "45.61.1.2"}));
  EXPECT_EQ(calls[0].limit, std::chrono::milliseconds(30000));
  EXPECT_EQ(nb.mode(), "nftables");
  EXPECT_NE(out.str().find("blocks 2 C2 IPs"), std::string::npos);
}

TEST_F(Blocker, IptablesChainWithoutNft) {
  programs = {"iptables"};
  // Exit code 1 from -C tells that OUTPUT has no jump to the chain yet, which is why -I appears in
  // the expected lines. The test looks at args[1] because args[0] is -w, the wait for the iptables
  // lock.
  runner.On("iptables", {1, "", ""}, [](const platform::Command& c) { return c.args[1] == "-C"; });
  runner.On("iptables", {0, "", ""});
  EXPECT_TRUE(nb.BlockIPs());
  // The chain is emptied before it is filled, so a repeat does not double its rules, and the jump
  // is put in after the drops are in place.
  EXPECT_EQ(runner.Lines(), (std::vector<std::string>{
                                "iptables -w -N QUORVALITH_C2",
                                "iptables -w -F QUORVALITH_C2",
                                "iptables -w -A QUORVALITH_C2 -d 45.61.1.1 -j DROP",
                                "iptables -w -A QUORVALITH_C2 -d 45.61.1.2 -j DROP",
                                "iptables -w -C OUTPUT -j QUORVALITH_C2",
                                "iptables -w -I OUTPUT 1 -j QUORVALITH_C2",
                            }));
  EXPECT_EQ(nb.mode(), "iptables");
}

TEST_F(Blocker, NothingToBlockChangesNothing) {
  auto r = iocs::Parse(R"({"version": "2026.12.05.1", "literal_signatures": ["S"],
    "marker_regexes": ["M[0-9]"], "config_files": ["a.js"]})",
                       "t");
  nb.I = *r;
  // A set without addresses gives false before any command runs, so existing firewall rules are
  // left alone.
  EXPECT_FALSE(nb.BlockIPs());
  EXPECT_TRUE(runner.Calls().empty());
}

TEST_F(Blocker, WindowsRule) {
  nb.P.OS = "windows";
  runner.On("netsh", {0, "", ""});
  EXPECT_TRUE(nb.BlockIPs());
  // The delete comes first because netsh accepts several rules of the same name; adding alone
  // would leave old address lists behind.
  EXPECT_EQ(runner.Lines(),
            (std::vector<std::string>{
                "netsh advfirewall firewall delete rule name=QuorValith C2 block",
                "netsh advfirewall firewall add rule name=QuorValith C2 block dir=out action=block "
                "remoteip=45.61.1.1,45.61.1.2"}));
  EXPECT_EQ(nb.mode(), "windows-firewall");
}

TEST_F(Blocker, FirewallFailureIsReported) {
  runner.On("nft", {1, "", "Operation not permitted\n"});
  EXPECT_FALSE(nb.BlockIPs());
  EXPECT_NE(out.str().find("nft failed (run as root): Operation not permitted"), std::string::npos);
  // The mode stays empty after a failure, so it names a firewall only once its rules were
  // accepted.
  EXPECT_EQ(nb.mode(), "");
}

TEST_F(Blocker, UnblockChecksWhatIsLeft) {
  // The first listing finds the table, the delete succeeds, and the next listing falls through to
  // exit code 1, meaning the table is gone.
  runner.Once("nft", {0, "table inet quorvalith {}", ""},
              [](const platform::Command& c) { return c.args[0] == "list"; });
  runner.On("nft", {0, "", ""}, [](const platform::Command& c) { return c.args[0] == "delete"; });
  runner.On("nft", {1, "", "No such file or directory"});
  EXPECT_TRUE(nb.UnblockIPs());
  EXPECT_NE(out.str().find("Firewall rules removed"), std::string::npos);
  EXPECT_EQ(runner.Lines()[1], "nft delete table inet quorvalith");

  testing::FakeRunner stuck;
  nb.P.runner = stuck.AsRunner();
  // Here the listing keeps showing the table and the delete is refused, so the result must be
  // false.
  stuck.On("nft", {0, "table inet quorvalith {}", ""},
           [](const platform::Command& c) { return c.args[0] == "list"; });
  stuck.On("nft", {1, "", "Operation not permitted"});
  EXPECT_FALSE(nb.UnblockIPs());
  EXPECT_NE(out.str().find("Firewall rules could not be removed"), std::string::npos);
}

TEST_F(Blocker, StatusCountsIptablesDrops) {
  programs = {"iptables"};
  // The listing has four lines, but the chain title and the column heading are not rules, so the
  // count is 2.
  runner.On("iptables", {0,
                         "Chain QUORVALITH_C2 (1 references)\ntarget prot opt source destination\n"
                         "DROP all -- 0.0.0.0/0 45.61.1.1\nDROP all -- 0.0.0.0/0 45.61.1.2\n",
                         ""});
  EXPECT_EQ(nb.Status(), "iptables chain QUORVALITH_C2 active (2 rules)");
  programs = {};
  EXPECT_EQ(nb.Status(), "not active");
}

TEST_F(Blocker, HostsBlockTwiceAndBack) {
  std::string before = testing::ReadFile(nb.HostsPath);
  ::chmod(nb.HostsPath.c_str(), 0644);
  EXPECT_TRUE(nb.SinkholeHosts());
  EXPECT_TRUE(nb.SinkholeHosts());
  // Two runs leave one block, after one empty line.
  EXPECT_EQ(testing::ReadFile(nb.HostsPath), before + "\n" + kBlock);
  EXPECT_NE(out.str().find("hosts: sinkholed 2 C2 hostnames"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(nb.HostsPath.c_str(), &st), 0);
  // Rewriting must keep the file's mode: programs of every user read the hosts file to resolve
  // names.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(nb.UnsinkholeHosts());
  // The original returns byte for byte because it ended in exactly one line feed.
  EXPECT_EQ(testing::ReadFile(nb.HostsPath), before);
  // Nothing to remove: the file stays as it is.
  EXPECT_TRUE(nb.UnsinkholeHosts());
  EXPECT_EQ(testing::ReadFile(nb.HostsPath), before);
}

// Unblocking takes out the block and our lines, keeps a line the user added inside it, and
// says what it did; a later block is the only one.
TEST_F(Blocker, UnblockKeepsAUserLineAndSaysWhatItRemoved) {
  const std::string user =
      "127.0.0.1 localhost\n\n# BEGIN QUORVALITH C2 SINKHOLE\n"
      "0.0.0.0 evil-c2.xyz\n10.0.0.5 intranet\n0.0.0.0 cdn.evil-c2.xyz\n"
      "# END QUORVALITH C2 SINKHOLE\n";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // next call reads it.
  std::ofstream(nb.HostsPath, std::ios::trunc) << user;
  EXPECT_TRUE(nb.UnsinkholeHosts());
  // The empty line before the block goes with it, and the user's line moves up to follow
  // localhost.
  EXPECT_EQ(testing::ReadFile(nb.HostsPath), "127.0.0.1 localhost\n10.0.0.5 intranet\n");
  EXPECT_NE(
      out.str().find("hosts sinkhole removed (2 C2 hostnames); kept 1 line that was not ours"),
      std::string::npos)
      << out.str();
  // Clears the earlier output; otherwise the search for the removal message would find the one
  // from the first call.
  out.str("");
  EXPECT_TRUE(nb.UnsinkholeHosts());
  EXPECT_EQ(out.str().find("hosts sinkhole removed"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("no hosts sinkhole to remove"), std::string::npos) << out.str();
  EXPECT_TRUE(nb.SinkholeHosts());
  const std::string text = testing::ReadFile(nb.HostsPath);
  EXPECT_EQ(text, "127.0.0.1 localhost\n10.0.0.5 intranet\n\n" + kBlock);
}

TEST_F(Blocker, UnreadableHostsFile) {
  nb.HostsPath = (dir.Path() / "missing").string();
  EXPECT_FALSE(nb.SinkholeHosts());
  EXPECT_NE(out.str().find("Cannot read " + nb.HostsPath), std::string::npos);
  // A file that cannot be read is not replaced by a new one holding just the block, which would
  // lack the localhost entries.
  EXPECT_FALSE(fs::exists(nb.HostsPath));
  EXPECT_FALSE(nb.UnsinkholeHosts());
  EXPECT_EQ(out.str().find("hosts sinkhole removed"), std::string::npos);
}

}  // namespace
}  // namespace qv::protect

namespace qv::protect {
namespace {

// Applies the table for real, inside a network namespace of the test's own making, so the
// machine's firewall is never touched.
TEST(NftScript, AppliesInAPrivateNetworkNamespace) {
  // A normal user's search path often lacks /usr/sbin, where Debian puts nft.
  std::string nft = platform::LookPath("nft");
  if (nft.empty() && ::access("/usr/sbin/nft", X_OK) == 0) nft = "/usr/sbin/nft";
  if (nft.empty() || platform::LookPath("unshare").empty()) {
    GTEST_SKIP() << "nft or unshare missing";
  }
  // Root makes a network namespace directly; another user first maps itself to root in a
  // user namespace of its own, where that is allowed.
  const std::string own = ::geteuid() == 0 ? "-n" : "-rn";
  // Each call gets a fresh namespace that ends with its process, so steps that must see the same
  // table have to share one call.
  auto run = [](std::vector<std::string> args) {
    return platform::RunCommand(platform::Command{
        .limit = std::chrono::seconds(20), .program = "unshare", .args = std::move(args)});
  };
  // Tries the namespace with a harmless command first, since containers and some kernels forbid
  // it; that is a skip, not a failure.
  if (run({own, "true"}).code != 0) GTEST_SKIP() << "no network namespace allowed here";
  testing::TempDir dir;
  // The shell below receives this path as $1 and nft as $2, with "sh" filling $0. Its steps are
  // joined by &&, and the last listing is negated, so exit code 0 also proves that the delete
  // removed the table.
  std::string script = dir.Write("c2.nft", nftScript({"45.61.1.1", "45.61.1.2"})).string();
  // Applied twice, as a refresh does, then listed and removed whole.
  auto r = run({own, "sh", "-c",
                "\"$2\" -f \"$1\" && \"$2\" -f \"$1\" && \"$2\" list table inet quorvalith && "
                "\"$2\" delete table inet quorvalith && ! \"$2\" list table inet quorvalith "
                "2>/dev/null",
                "sh", script, nft});
  // A namespace may be allowed while nftables inside it is not. That one error skips; any other
  // goes on to fail below.
  if (r.code != 0 && r.err.find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "nftables not allowed here: " << r.err;
  }
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("45.61.1.1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ip daddr @c2 drop"), std::string::npos) << r.out;
  // The listing begins with the table's name at position 0, so a match from position 1 on would be
  // a second table.
  EXPECT_EQ(r.out.find("table inet quorvalith", 1), std::string::npos) << "one table: " << r.out;
}

}  // namespace
}  // namespace qv::protect

namespace qv::protect {
namespace {

TEST(PF, AnchorRulesAndHook) {
  // In pf the last matching rule normally decides; "quick" makes the drop final at once, whatever
  // pass rules follow.
  EXPECT_EQ(pfAnchorRules({"45.61.1.1", "45.61.1.2"}),
            "block drop out quick to 45.61.1.1\nblock drop out quick to 45.61.1.2\n");
  const std::string hook =
      "anchor \"quorvalith\"\nload anchor \"quorvalith\" from \"/etc/pf.anchors/quorvalith\"\n";
  // A missing final line feed is added before the hook, so it does not run into the last rule. A
  // file that already has the hook stays unchanged, even with lines after it.
  struct Case {
    std::string conf, want;
  } cases[] = {
      {"", hook},
      {"scrub-anchor \"com.apple/*\"\n", "scrub-anchor \"com.apple/*\"\n" + hook},
      {"pass out all", "pass out all\n" + hook},
      {"a\n" + hook + "b\n", "a\n" + hook + "b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pfHooked(c.conf, "/etc/pf.anchors/quorvalith"), c.want) << c.conf;
  }
}

TEST_F(Blocker, MacAnchorHookedOnceLoadedAndEnabled) {
  nb.P.OS = "darwin";
  nb.P.SysRoot = (dir.Path() / "root").string();
  dir.Write("root/etc/pf.conf", "scrub-anchor \"com.apple/*\"\n");
  runner.On("pfctl", {0, "", ""});
  EXPECT_TRUE(nb.BlockIPs());
  EXPECT_TRUE(nb.BlockIPs());
  std::string conf = nb.P.SysRoot + "/etc/pf.conf";
  // The file is written below SysRoot, but the load line names the plain system path, because
  // pfctl reads that line on the real system. The second BlockIPs adds no second hook.
  EXPECT_EQ(testing::ReadFile(conf),
            "scrub-anchor \"com.apple/*\"\nanchor \"quorvalith\"\nload anchor \"quorvalith\" from "
            "\"/etc/pf.anchors/quorvalith\"\n");
  EXPECT_EQ(testing::ReadFile(nb.P.SysRoot + "/etc/pf.anchors/quorvalith"),
            pfAnchorRules({"45.61.1.1", "45.61.1.2"}));
  // Every block reloads the configuration and then enables pf, since loading rules does not turn
  // the filter on.
  EXPECT_EQ(runner.Lines(), (std::vector<std::string>{"pfctl -f " + conf, "pfctl -E",
                                                      "pfctl -f " + conf, "pfctl -E"}));
  EXPECT_EQ(nb.mode(), "pf");
}

TEST_F(Blocker, MacStatusAndRemoval) {
  nb.P.OS = "darwin";
  // Answers the rule listing once, for Status. Later pfctl calls get exit code 0 and no output,
  // which UnblockIPs takes as nothing left.
  runner.Once("pfctl", {0, "block drop out quick inet from any to 45.61.1.1\n", ""},
              [](const platform::Command& c) { return c.args[2] == "-s"; });
  EXPECT_EQ(nb.Status(), "pf anchor quorvalith active (1 rules)");
  runner.On("pfctl", {0, "", ""});
  EXPECT_TRUE(nb.UnblockIPs());
  // The -a option limits the flush to this anchor, so other pf rules stay loaded.
  EXPECT_EQ(runner.Lines()[1], "pfctl -a quorvalith -F all");
}

}  // namespace
}  // namespace qv::protect
