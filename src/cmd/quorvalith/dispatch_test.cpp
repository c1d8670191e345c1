/*
 * Pins down the command line's outer behaviour: the usage texts, exit codes, and which stream each
 * message goes to. Most tests send a full argument list through run and compare the captured
 * result, while the flag tests build a FlagSet themselves and redirect its messages with
 * SetStreams. The askpass and home-folder tests steer the program through environment variables,
 * which they set before each run that depends on them.
 */
#include <gtest/gtest.h>

#include "app.h"
#include "cli_fixture.h"

namespace {

using qv::cli::test::Cli;
using qv::cli::test::Outcome;
using qv::findings::Severity;

// Compared character for character, so a new command or a reworded summary has to be changed here
// too. The `deps` line, for example, repeats the text given in registerDeps.
const char* const kUsage =
    "QuorValith 0.8.0 - malware protection for developers\n"
    "\n"
    "Usage: quorvalith <command> [options]\n"
    "\n"
    "Commands:\n"
    "  scan          one-off scan of repos and this computer\n"
    "  status        protection status, hardening and the latest report\n"
    "  history       protection history: restore, allow or remove quarantined files\n"
    "  alerts        recent alerts with the reason for each one\n"
    "  guard         run the background protection loop in this terminal\n"
    "  install       install the background guard (starts at sign-in, or at boot with --server); "
    "also harden editors and block C2\n"
    "  uninstall     remove the background guard\n"
    "  update        update QuorValith to the latest release\n"
    "  update-iocs   download the latest indicator file\n"
    "  cleanup       show what QuorValith occupies on disk and remove what is past its limits\n"
    "  deps          check your projects' packages for malware and serious known holes\n"
    "  feedback      bundle this machine's activity for analysis, or report a false positive\n"
    "  github-clean  remove malware from every branch of every GitHub repo you can push to\n"
    "  github        connect QuorValith to your GitHub account (no token to create), or show the "
    "connection\n"
    "  help          full documentation: quorvalith help <command|topic>\n"
    "  restore       put a quarantined file back (alias for history --restore)\n"
    "  harden        apply preventive editor/npm settings and the pre-commit hook\n"
    "  protect       block C2 IPs and hostnames (needs admin)\n"
    "  config        show or change settings\n"
    "  report        print a redacted report to paste into a bug or false-positive issue\n"
    "  check-staged  pre-commit hook helper: scan staged files\n"
    "  version       print the version\n"
    "  ui            guided screens for github-clean: sign in, pick repositories, check, fix\n"
    "\n"
    "Run `quorvalith <command> -h` for options, `quorvalith help <command>` for the full "
    "documentation.\n"
    "`quorvalith [dirs]` is short for `quorvalith scan [dirs]`.\n";

// Follows the layout that FlagSet prints: flags in alphabetical order, with a single dash, and the
// help text on its own line.
const char* const kScanUsage =
    "Usage: quorvalith scan [options] [directories]\n"
    "\n"
    "Options:\n"
    "  -ci\n    \tCI mode: no colour, compact, never prompt\n"
    "  -configs-only\n    \tonly check known config/entry files (v4 scope)\n"
    "  -deep\n    \talso descend into node_modules / vendor\n"
    "  -dry-run\n    \tshow what --fix would do\n"
    "  -fix\n    \tact on CRITICAL findings without asking (quarantine/strip, reversible)\n"
    "  -gui\n    \task about each malicious file with a native dialog\n"
    "  -history\n    \talso read every file version in git history (slower; finds payloads a "
    "later commit hid)\n"
    "  -home\n    \talso scan common project dirs under your home folder\n"
    "  -js-all\n    \taccepted for v4 compatibility (now the default)\n"
    "  -json FILE\n    \twrite a JSON report to FILE\n"
    "  -no-prompt\n    \tnever ask; report only unless --fix is given too (then act without "
    "asking)\n"
    "  -no-report\n    \tdo not save a report under ~/.quorvalith/reports\n"
    "  -no-repos\n    \tskip repository checks\n"
    "  -no-system\n    \tskip host checks\n"
    "  -notify\n    \tsend a desktop/webhook alert on HIGH+\n"
    "  -offline\n    \tmake no network requests: no list download, no OSV lookups\n"
    "  -online\n    \tlook up known security holes of public packages on OSV.dev for this run\n"
    "  -strict\n    \texit 2 when a check could not finish (git history, process list), for CI "
    "gates\n"
    "  -verbose\n    \tshow every repo, including clean ones\n"
    "\n"
    "Full documentation: quorvalith help scan\n";

// Starts with -home although cmdDeps registers offline first, since the listing is sorted by name.
// FILE is the word in backquotes in the flag's help text.
const char* const kDepsUsage =
    "Usage: quorvalith deps [options] [directories]\n"
    "\n"
    "Options:\n"
    "  -home\n    \talso check common project dirs under your home folder\n"
    "  -json FILE\n    \twrite a JSON report to FILE\n"
    "  -offline\n    \tmake no network requests: check against the malicious-package list only\n"
    "  -online\n    \tlook up known security holes on OSV.dev for this run\n"
    "\n"
    "Full documentation: quorvalith help deps\n";

TEST_F(Cli, GoldenOutputs) {
  // An ordinary file: a bare argument that exists but is no directory must be refused as an
  // unknown command, not scanned.
  const std::string file = work_.Write("notes.txt", "x").string();
  // An unknown command puts its error on stderr and the usage on stdout, while a bad flag puts
  // both on stderr. A lone "-x" gets the scan usage, because arguments without a command name go
  // to scan. The escape byte in "bad\x1b[2J" must come out as visible text so that it can't clear
  // the terminal. A missing directory is reported on stdout, where the normal screen output goes.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"version"}, 0, "QuorValith 0.8.0\n", ""},
      {{"--version"}, 0, "QuorValith 0.8.0\n", ""},
      {{"-version", "extra"}, 0, "QuorValith 0.8.0\n", ""},
      {{"frobnicate"}, 2, kUsage, "unknown command \"frobnicate\"\n\n"},
      {{"bad\x1b[2J"}, 2, kUsage, "unknown command \"bad\\x1b[2J\"\n\n"},
      {{file}, 2, kUsage, "unknown command \"" + file + "\"\n\n"},
      {{"help"}, 0, kUsage, ""},
      {{"-x"}, 2, "", std::string("flag provided but not defined: -x\n") + kScanUsage},
      {{"scan", "-h"}, 2, "", kScanUsage},
      {{"scan", "--help"}, 2, "", kScanUsage},
      {{"scan", "---x"}, 2, "", std::string("bad flag syntax: ---x\n") + kScanUsage},
      {{"scan", "--fix=maybe"},
       2,
       "",
       std::string("invalid boolean value \"maybe\" for -fix: strconv.ParseBool: parsing "
                   "\"maybe\": invalid syntax\n") +
           kScanUsage},
      {{"scan", ".", "--json"}, 2, "", std::string("flag needs an argument: -json\n") + kScanUsage},
      {{"deps", "--nope"},
       2,
       "",
       std::string("flag provided but not defined: -nope\n") + kDepsUsage},
      {{"deps", "-h"}, 2, "", kDepsUsage},
      {{"scan", "/nonexistent/qv"}, 2, "  x not a directory: /nonexistent/qv\n", ""},
      {{"deps", "--offline", "/nonexistent/qv"}, 2, "  x not a directory: /nonexistent/qv\n", ""},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    // Exit code and both streams are compared in full, so extra output on either one fails the
    // case.
    EXPECT_EQ(o.code, c.code) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
  }
}

TEST_F(Cli, ParseInterspersed) {
  // "--" shields just the argument after it: in the last case -b becomes positional, but -c is
  // read as a flag again and fails. A later flag overrides an earlier one, so -v followed by
  // -v=false ends false. A value is split at its first "=", so -json=x=y yields "x=y", and a lone
  // "-" is an ordinary argument.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> positional;
    bool v;
    std::string json;
  } cases[] = {
      {{"a", "--", "-b", "c"}, true, {"a", "-b", "c"}, false, ""},
      {{"-v", "a", "--json", "f", "b", "-v=false"}, true, {"a", "b"}, false, "f"},
      {{"a", "-json=x=y", "-", "b"}, true, {"a", "-", "b"}, false, "x=y"},
      {{"--", "-b", "-c"}, false, {}, false, ""},
  };
  for (const auto& c : cases) {
    bool v = false;
    std::string json;
    std::ostringstream err;
    // Captures the parser's messages in a local stream.
    qv::cli::SetStreams(nullptr, &err, false);
    qv::cli::FlagSet fs("t", "[x]");
    fs.Bool("v", &v, "verbose");
    fs.String("json", &json, "write `FILE`");
    auto got = qv::cli::ParseInterspersed(fs, c.args);
    // Put back before the assertion, which leaves the test when it fails; otherwise the global
    // stream would still point at `err` after its end.
    qv::cli::SetStreams(nullptr, nullptr, false);
    // Must stop the test on a mismatch, because the result is dereferenced below.
    ASSERT_EQ(got.has_value(), c.ok) << c.args[0];
    if (!c.ok) {
      // Only the first line is compared, as the usage text follows the message.
      EXPECT_EQ(err.str().substr(0, err.str().find('\n')), "flag provided but not defined: -c");
      continue;
    }
    EXPECT_EQ(*got, c.positional);
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(json, c.json);
  }
}

// The variables' starting values become the printed defaults: n shows 3, s shows its text in
// quotes, and the empty list shows none. The value is named after the backquoted word in the help
// text, as with KIND, or else after its type. The one-letter switch v takes no value, so its help
// stays on the same line.
TEST_F(Cli, UsageOfOneLetterAndDefaults) {
  bool v = true;
  int64_t n = 3;
  std::string s = "a b";
  qv::cli::StringList kinds;
  std::ostringstream err;
  qv::cli::SetStreams(nullptr, &err, false);
  qv::cli::FlagSet fs("t", "[x]");
  fs.Bool("v", &v, "verbose");
  fs.Int("n", &n, "count");
  fs.String("s", &s, "text");
  fs.List("kind", &kinds, "a `KIND` to keep");
  // Called before the arguments are parsed, so the text is checked against the starting values.
  fs.PrintUsage();
  // Covers both ways of giving a value, with one dash or two, and a repeated list flag, whose
  // values add up instead of replacing each other.
  ASSERT_TRUE(qv::cli::ParseInterspersed(fs, {"-kind", "a", "--kind=b", "-n", "0x10"}));
  qv::cli::SetStreams(nullptr, nullptr, false);
  EXPECT_EQ(err.str(),
            "Usage: quorvalith t [x]\n\nOptions:\n"
            "  -kind KIND\n    \ta KIND to keep\n"
            "  -n int\n    \tcount (default 3)\n"
            "  -s string\n    \ttext (default \"a b\")\n"
            "  -v\tverbose (default true)\n"
            "\nFull documentation: quorvalith help t\n");
  EXPECT_EQ(kinds.String(), "a,b");
  // The number was given as 0x10, so the base prefix is honoured.
  EXPECT_EQ(n, 16);
}

// With the token set, a single argument that looks like a git credential prompt is answered
// instead of run as a command. The token is printed only for a password prompt whose host equals
// the expected one; a user name prompt for that host gets the fixed name. Letter case, port and
// path don't affect the match, as "GitHub.com" against "github.com:443/o/r.git" shows.
TEST_F(Cli, Askpass) {
  struct Case {
    std::string token, host;
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {"tok123",
       "github.com",
       {"Password for 'https://x-access-token@github.com': "},
       0,
       "tok123\n"},
      {"tok123", "github.com", {"Username for 'https://github.com': "}, 0, "x-access-token\n"},
      {"tok123",
       "GitHub.com",
       {"Password for 'https://x@github.com:443/o/r.git': "},
       0,
       "tok123\n"},
      // A prompt for another host, or with no expected host, gets nothing.
      {"tok123", "github.com", {"Password for 'https://github.com.evil.example': "}, 1, ""},
      {"tok123", "github.com", {"Password for 'https://github.com@evil.example': "}, 1, ""},
      // A decoded user name with "@" or "/" hides which host is asked for.
      {"tok123", "github.com", {"Password for 'https://x@github.com/@evil.example': "}, 1, ""},
      {"tok123", "evil.example", {"Password for 'https://x@github.com/@evil.example': "}, 1, ""},
      {"tok123", "github.com", {"Password for 'https://a@b@github.com': "}, 1, ""},
      {"tok123", "github.com", {"Username for 'https://github.com/o/r@x': "}, 1, ""},
      {"tok123", "", {"Password for 'https://github.com': "}, 1, ""},
      {"tok123", "github.com", {"Password: "}, 1, ""},
  };
  for (const auto& c : cases) {
    // Both are set for every case, because the environment carries over from one case to the next.
    home_.SetEnv("QUORVALITH_GIT_TOKEN", c.token);
    home_.SetEnv("QUORVALITH_GIT_HOST", c.host);
    const Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    // Holds for refusals too: they give exit code 1 and print nothing on either stream.
    EXPECT_EQ(o.err, "") << c.args[0];
  }
  // Two arguments are a command line, not a prompt.
  home_.SetEnv("QUORVALITH_GIT_HOST", "github.com");
  // Code 2 is the one for an unknown command, which shows that the prompt handling was not
  // entered.
  EXPECT_EQ(run({"Password", "x"}).code, 2);
  // The explicit mode: no token means no answer.
  home_.SetEnv("QUORVALITH_GIT_TOKEN", std::nullopt);
  EXPECT_EQ(run({"__askpass", "Password for 'https://github.com': "}).out, "");
  EXPECT_EQ(run({"__askpass", "Password for 'https://github.com': "}).code, 1);
}

// The home path lies beneath an ordinary file, so the folder can't be created, whatever the user's
// rights. The command then stops with 2 before it looks at any directory.
TEST_F(Cli, HomeFolderThatCannotBeMadeStopsTheCommand) {
  const std::string blocker = work_.Write("file", "x").string();
  home_.SetEnv("QUORVALITH_HOME", blocker + "/sub");
  const Outcome o = run({"deps", "--offline", "."});
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(o.err.starts_with("quorvalith: ")) << o.err;
}

// Names are read without regard to case, and an unknown one such as "loud" falls back to High.
TEST_F(Cli, JournalMinSeverity) {
  struct Case {
    std::string name;
    Severity want;
  } cases[] = {
      {"warning", Severity::Warning}, {"CRITICAL", Severity::Critical}, {"loud", Severity::High}};
  for (const auto& c : cases) {
    // Built by hand with a data folder and this one setting, so each case opens its own journal
    // without a config file.
    qv::cli::Ctx ctx;
    ctx.DataDir = home_.DataDir().string();
    ctx.Cfg.JournalMinSeverity = c.name;
    EXPECT_EQ(qv::cli::OpenJournal(ctx)->MinSeverity, c.want) << c.name;
  }
}

}  // namespace
