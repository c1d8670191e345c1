#include "platform/host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "testing/temp_home.h"

namespace qv::platform {
namespace {

TEST(ParseOSRelease, ReadsQuotedAndPlainValues) {
  auto kv = ParseOSRelease(
      "# comment line\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "ID=debian\n"
      "VERSION_ID=\"12\"\n"
      "\n"
      "  NAME='Single Quoted'  \r\n"
      "ESCAPED=\"say \\\"hi\\\" \\\\ \\$x\"\n"
      "garbage line without equals\n"
      "=novalue\n"
      "EMPTY=\n"
      "LAST=no-newline");
  EXPECT_EQ(kv["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(kv["ID"], "debian");
  EXPECT_EQ(kv["VERSION_ID"], "12");
  EXPECT_EQ(kv["NAME"], "Single Quoted");
  EXPECT_EQ(kv["ESCAPED"], "say \"hi\" \\ $x");
  EXPECT_EQ(kv["EMPTY"], "");
  EXPECT_EQ(kv["LAST"], "no-newline");
  EXPECT_EQ(kv.count(""), 0u);
  EXPECT_EQ(kv.size(), 7u);
}

TEST(ParseBootTime, Cases) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"cpu  1 2 3\nintr 5\nctxt 9\nbtime 1700000000\nprocesses 4\n", 1700000000},
      {"btime 42", 42},
      {"btime  17 \n", 17},
      {"cpu 1\n", 0},
      {"", 0},
      {"btime abc\n", 0},
      {"btime -5\n", 0},
      {"btime 12x\n", 0},
      {"xbtime 99\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseBootTime(c.text), c.want) << c.text;
  }
}

TEST(GoArch, MapsMachineNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "amd64"},
      {"aarch64", "arm64"},
      {"arm64", "arm64"},
      {"i686", "386"},
      {"i386", "386"},
      {"armv7l", "arm"},
      {"riscv64", "riscv64"},
      {"ppc64le", "ppc64le"},
      {"s390x", "s390x"},
      {"sparc64", "sparc64"},
      {"", ""},
  };
  for (const auto& [machine, want] : cases) EXPECT_EQ(GoArch(machine), want) << machine;
}

TEST(TrimDeleted, DropsTheMarkOfAReplacedExecutable) {
  EXPECT_EQ(TrimDeleted("/usr/bin/quorvalith (deleted)"), "/usr/bin/quorvalith");
  EXPECT_EQ(TrimDeleted("/usr/bin/quorvalith"), "/usr/bin/quorvalith");
  EXPECT_EQ(TrimDeleted(" (deleted)"), " (deleted)");
  EXPECT_EQ(TrimDeleted(""), "");
}

TEST(DisplayNameFor, PerSystem) {
  HostFacts f{"Microsoft Windows 11 Pro", "10.0.22631 Build 22631", "6.1.0-18-amd64", 0};
  Result<HostFacts> ok = f;
  Result<HostFacts> bad = Fail("unreadable");
  struct Case {
    const char* os;
    const Result<HostFacts>* facts;
    const char* want;
  };
  const Case cases[] = {
      {"windows", &ok, "Microsoft Windows 11 Pro 10.0.22631 Build 22631"},
      {"darwin", &ok, "macOS 10.0.22631 Build 22631"},
      {"linux", &ok, "Linux 6.1.0-18-amd64"},
      {"freebsd", &ok, "Linux 6.1.0-18-amd64"},
      {"windows", &bad, "windows"},
      {"linux", &bad, "linux"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayNameFor(c.os, *c.facts), c.want) << c.os;

  // The Windows name is trimmed when a part is missing.
  Result<HostFacts> noVersion = HostFacts{"Windows", "", "", 0};
  EXPECT_EQ(DisplayNameFor("windows", noVersion), "Windows");
}

TEST(HostFacts, ReadFromThisSystem) {
  auto f = ReadHostFacts();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_FALSE(f->KernelVersion.empty());
  EXPECT_GT(f->BootTime, 0);
  EXPECT_EQ(BootTime(), f->BootTime);
  EXPECT_EQ(Info{.OS = "linux"}.DisplayName(), "Linux " + f->KernelVersion);
}

TEST(New, DescribesTheRunningSystem) {
  testing::TempHome th;
  Info info = New();
  EXPECT_EQ(info.Home, th.Home().string());
  EXPECT_EQ(info.OS, "linux");
  EXPECT_TRUE(info.IsLinux());
#if defined(__x86_64__)
  EXPECT_EQ(info.Arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.Arch, "arm64");
#endif
  EXPECT_FALSE(info.Hostname.empty());
  EXPECT_TRUE(info.runner);
}

TEST(Exe, IsThisTestProgramResolved) {
  std::string exe = Exe();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(std::filesystem::path(exe).filename(), "qv_platform_test");
  EXPECT_EQ(std::filesystem::canonical(exe).string(), exe);
}

}  // namespace
}  // namespace qv::platform
