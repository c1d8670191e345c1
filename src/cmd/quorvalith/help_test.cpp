#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/strings.h"
#include "cli_fixture.h"
#include "docs/docs.h"
#include "help_cmd.h"
#include "testing/terminal.h"

namespace {

using qv::cli::test::Cli;
using qv::cli::test::Outcome;
namespace fs = std::filesystem;

void checkGolden(const std::string& name, const std::string& got) {
  const fs::path file = qv::testing::SourceDir() / "src/cmd/quorvalith/testdata/help" / name;
  if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(file, std::ios::binary) << got;
  EXPECT_EQ(got, qv::testing::ReadFile(file)) << name;
}

class Help : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    home_.SetEnv("COLUMNS", std::nullopt);
    home_.SetEnv("PAGER", std::nullopt);
    home_.SetEnv("QUORVALITH_NO_PAGER", std::nullopt);
    qv::cli::terminalColumns = [] { return 0; };
    qv::cli::pagerLookPath = [](const std::string& p) {
      return p == "less" || p == "more" ? "/usr/bin/" + p : std::string();
    };
    qv::cli::runPager = [this](const std::vector<std::string>& argv, const std::string& text) {
      pagerCalls_.push_back(argv);
      paged_ = text;
      return pagerOK_;
    };
  }
  void TearDown() override {
    qv::cli::terminalColumns = qv::cli::stdoutColumns;
    qv::cli::pagerLookPath = qv::platform::LookPath;
    qv::cli::runPager = qv::cli::spawnPager;
    Cli::TearDown();
  }
  // A run with Out() taken for a terminal.
  Outcome runTerminal(std::vector<std::string> args) {
    std::ostringstream out, err;
    qv::cli::SetStreams(&out, &err, true);
    Outcome o;
    o.code = qv::cli::Run(args);
    qv::cli::SetStreams(nullptr, nullptr, false);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  std::vector<std::vector<std::string>> pagerCalls_;
  std::string paged_;
  bool pagerOK_ = true;
};

// The command line follows the reference, whatever commands it documents.
std::string topicsText() {
  return "Commands:  " + qv::Join(qv::docs::Names().Commands, ", ") +
         "\n"
         "Topics:    config-keys, conventions, environment, files, quickstart, recipes, "
         "severities, "
         "troubleshooting, all\n"
         "\n"
         "Examples: quorvalith help install     quorvalith help github-clean     quorvalith help "
         "config-keys\n";
}

TEST_F(Help, EveryCommandHasATopic) {
  ASSERT_FALSE(qv::cli::Commands().empty());
  for (const auto& c : qv::cli::Commands()) {
    EXPECT_TRUE(qv::docs::Lookup(c.name)) << "no reference section for " << c.name;
    const Outcome o = run({"help", c.name});
    EXPECT_EQ(o.code, 0) << c.name;
    EXPECT_TRUE(
        o.out.starts_with(qv::docs::Lookup(c.name).value_or(qv::docs::Topic{}).Title + "\n"))
        << c.name;
  }
}

TEST_F(Help, Forms) {
  const Outcome usage = run({});
  const Outcome bare = run({"help"});
  EXPECT_EQ(bare.code, 0);
  EXPECT_TRUE(bare.out.starts_with("QuorValith 0.8.0 - malware protection for developers\n"));
  EXPECT_NE(bare.out.find("  help          full documentation: quorvalith help <command|topic>\n"),
            std::string::npos);
  for (const char* word : {"-h", "--help"}) {
    EXPECT_EQ(run({word}).out, bare.out) << word;
    const Outcome o = run({"help", word});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, std::string("Usage: quorvalith help <command|topic>\n\n") + topicsText());
  }
  (void)usage;

  const Outcome deps = run({"help", "--deps"});
  EXPECT_EQ(deps.code, 0);
  EXPECT_EQ(deps.out, run({"-h", "DEPS", "ignored"}).out);
  EXPECT_TRUE(deps.out.starts_with("deps\n\nCheck your projects' packages"));

  const Outcome all = run({"help", "all"});
  EXPECT_EQ(all.code, 0);
  EXPECT_TRUE(all.out.starts_with("QuorValith command-line reference\n"));
  EXPECT_NE(all.out.find("Troubleshooting\n"), std::string::npos);

  struct Case {
    std::string arg, err;
  } unknown[] = {{"ALL", "no documentation for \"ALL\"\n\n"},
                 {"nosuch\x1b[2J", "no documentation for \"nosuch\\x1b[2J\"\n\n"},
                 {"contents", "no documentation for \"contents\"\n\n"}};
  for (const auto& c : unknown) {
    const Outcome o = run({"help", c.arg});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, topicsText());
  }
}

TEST_F(Help, GoldenRenders) {
  struct Case {
    std::string topic, columns;
    bool colour;
    std::string golden;
  } cases[] = {
      {"deps", "80", false, "deps-80.txt"},           {"deps", "200", false, "deps-100.txt"},
      {"keys", "100", false, "config-keys-100.txt"},  {"scan", "", true, "scan-80-colour.txt"},
      {"files", "100", true, "files-100-colour.txt"}, {"help", "80", false, "help-80.txt"},
  };
  home_.SetEnv("QUORVALITH_NO_PAGER", "1");
  for (const auto& c : cases) {
    home_.SetEnv("COLUMNS",
                 c.columns.empty() ? std::nullopt : std::optional<std::string>(c.columns));
    home_.SetEnv("NO_COLOR", c.colour ? std::nullopt : std::optional<std::string>("1"));
    const Outcome o = c.colour ? runTerminal({"help", c.topic}) : run({"help", c.topic});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.find('\x1b') != std::string::npos, c.colour) << c.golden;
    checkGolden(c.golden, o.out);
  }
  EXPECT_TRUE(pagerCalls_.empty());
}

TEST_F(Help, TermWidth) {
  struct Case {
    std::optional<std::string> columns;
    int terminal;  // columns of the terminal on standard output; 0 for none
    int want;
  } cases[] = {
      {"200", 55, 100},       {"64", 55, 64},        {"40", 120, 100},       {"abc", 60, 60},
      {std::nullopt, 40, 80}, {std::nullopt, 0, 80}, {std::nullopt, 41, 41}, {"-90", 0, 80},
  };
  for (const auto& c : cases) {
    qv::cli::terminalColumns = [&c] { return c.terminal; };
    home_.SetEnv("COLUMNS", c.columns);
    EXPECT_EQ(qv::cli::termWidth(), c.want) << c.columns.value_or("<unset>") << " " << c.terminal;
  }
}

// The width comes from the terminal itself, also when COLUMNS is not exported (as a shell
// keeps it).
TEST_F(Help, WidthOfTheTerminalOnStandardOutput) {
  qv::cli::terminalColumns = qv::cli::stdoutColumns;
  for (auto [cols, want] : {std::pair{120, 100}, {72, 72}, {30, 80}}) {
    qv::testing::PseudoTerminal pty(static_cast<unsigned short>(cols));
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal here";
    std::cout.flush();
    int got = 0;
    {
      qv::testing::SwapFd out(1, pty.Terminal());
      got = qv::cli::termWidth();
    }
    EXPECT_EQ(got, want) << cols;
  }
}

TEST_F(Help, PagerChoice) {
  const std::string longText = std::string(41, '\n');
  const std::string shortText = std::string(40, '\n');
  struct Case {
    std::string name;
    bool terminal;
    std::string text;
    std::optional<std::string> pager, noPager;
    bool pagerOK;
    std::vector<std::string> argv;  // empty: no pager started
    bool printed;
  } cases[] = {
      {"default less",
       true,
       longText,
       std::nullopt,
       std::nullopt,
       true,
       {"/usr/bin/less", "-FRX"},
       false},
      {"more", true, longText, "more", std::nullopt, true, {"/usr/bin/more"}, false},
      {"less with args",
       true,
       longText,
       " less  -S ",
       std::nullopt,
       true,
       {"/usr/bin/less", "-S", "-FRX"},
       false},
      {"blank PAGER", true, longText, "   ", std::nullopt, true, {}, true},
      {"not found", true, longText, "most", std::nullopt, true, {}, true},
      {"fails", true, longText, "more", std::nullopt, false, {"/usr/bin/more"}, true},
      {"short", true, shortText, std::nullopt, std::nullopt, true, {}, true},
      {"no pager", true, longText, std::nullopt, "1", true, {}, true},
      {"not a terminal", false, longText, std::nullopt, std::nullopt, true, {}, true},
  };
  for (const auto& c : cases) {
    home_.SetEnv("PAGER", c.pager);
    home_.SetEnv("QUORVALITH_NO_PAGER", c.noPager);
    pagerCalls_.clear();
    pagerOK_ = c.pagerOK;
    std::ostringstream out, err;
    qv::cli::SetStreams(&out, &err, c.terminal);
    EXPECT_EQ(qv::cli::page(c.text), 0);
    qv::cli::SetStreams(nullptr, nullptr, false);
    if (c.argv.empty()) {
      EXPECT_TRUE(pagerCalls_.empty()) << c.name;
    } else {
      ASSERT_EQ(pagerCalls_.size(), 1u) << c.name;
      EXPECT_EQ(pagerCalls_[0], c.argv) << c.name;
      EXPECT_EQ(paged_, c.text) << c.name;
    }
    EXPECT_EQ(out.str(), c.printed ? c.text : "") << c.name;
  }
}

// The real pager start: the text reaches the pager's standard input, and a pager that
// fails leaves the whole text printed.
TEST_F(Help, RealPagerProcess) {
  qv::cli::runPager = qv::cli::spawnPager;
  qv::cli::pagerLookPath = qv::platform::LookPath;
  const fs::path copy = work_.Path() / "paged.txt";
  const fs::path good = work_.Write("pager-ok", "#!/bin/sh\ncat > \"$1\"\n");
  const fs::path bad = work_.Write("pager-bad", "#!/bin/sh\nexit 3\n");
  fs::permissions(good, fs::perms::owner_all);
  fs::permissions(bad, fs::perms::owner_all);
  const std::string text = "top\n" + std::string(50, '\n') + "end\n";

  home_.SetEnv("PAGER", good.string() + " " + copy.string());
  std::ostringstream out, err;
  qv::cli::SetStreams(&out, &err, true);
  EXPECT_EQ(qv::cli::page(text), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(qv::testing::ReadFile(copy), text);

  home_.SetEnv("PAGER", bad.string());
  EXPECT_EQ(qv::cli::page(text), 0);
  qv::cli::SetStreams(nullptr, nullptr, false);
  EXPECT_EQ(out.str(), text);
}

}  // namespace
