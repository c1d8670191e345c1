#include "ui/ui.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "findings/explain.h"
#include "testing/temp_home.h"

namespace qv::ui {
namespace {

using findings::Severity;

constexpr std::string_view kErase = "\r\x1b[K";

// A printer writing into a string, with the environment pinned so that only the given
// flags decide on colour.
class Printer {
 public:
  explicit Printer(bool terminal, bool ci = false, bool quiet = false) {
    home_.SetEnv("NO_COLOR", std::nullopt);
    home_.SetEnv("CI", std::nullopt);
    ui = UI::New(ci, quiet, out_, terminal);
  }
  std::string Take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  UI ui;

 private:
  testing::TempHome home_;
  std::ostringstream out_;
};

findings::Finding makeFinding(Severity sev, std::string title, std::string action = "") {
  findings::Finding f;
  f.Severity = sev;
  f.Category = "config_injection";
  f.Title = std::move(title);
  f.Path = "/r/next.config.js";
  f.Details = "Loader appended after the config.";
  f.Remediation = "Remove the appended code.";
  f.Action = std::move(action);
  return f;
}

TEST(New, ColourAndEmojiOnlyOnATerminalOutsideCIWithoutNoColor) {
  struct Case {
    bool ci;
    std::optional<std::string> noColor;
    bool terminal;
    bool want;
  };
  const Case cases[] = {
      {false, std::nullopt, true, true},   {false, "", true, true},
      {false, "1", true, false},           {true, std::nullopt, true, false},
      {false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    testing::TempHome th;
    th.SetEnv("NO_COLOR", c.noColor);
    th.SetEnv("CI", "true");  // the CI variable is not what decides here
    std::ostringstream out;
    UI u = UI::New(c.ci, false, out, c.terminal);
    EXPECT_EQ(u.Color(), c.want) << c.ci << " " << c.noColor.value_or("-") << " " << c.terminal;
    EXPECT_EQ(u.Mark("ok", "+"), c.want ? "\u2705" : "+");
    EXPECT_EQ(u.CI, c.ci);
  }
}

TEST(ZeroValue, PrintsPlain) {
  UI u;
  EXPECT_FALSE(u.Color());
  EXPECT_FALSE(u.Live());
  EXPECT_EQ(u.C("RED", "x"), "x");
  EXPECT_EQ(u.Mark("ok", "+"), "+");
}

TEST(Styling, ColourCodesAndMarks) {
  Printer p(true);
  EXPECT_EQ(p.ui.C("RED", "x"), "\x1b[0;31mx\x1b[0m");
  EXPECT_EQ(p.ui.C("BOLD_CYAN", "x"), "\x1b[1;36mx\x1b[0m");
  EXPECT_EQ(p.ui.C("NOPE", "x"), "x\x1b[0m");
  EXPECT_EQ(p.ui.C("", ""), "\x1b[0m");
  EXPECT_EQ(p.ui.Mark("nope", "?"), "?");
  EXPECT_EQ(p.ui.SeverityPrefix(Severity::Critical), "\U0001F534 ");
  EXPECT_EQ(p.ui.SeverityPrefix(Severity::Info), "\U0001F535 ");
  EXPECT_EQ(p.ui.SeverityPrefix(static_cast<Severity>(7)), "\U0001F535 ");
  Printer plain(false);
  EXPECT_EQ(plain.ui.SeverityPrefix(Severity::High), "");
}

TEST(StatusLines, PlainAndColoured) {
  Printer p(false);
  p.ui.OK("done");
  p.ui.Info("note");
  p.ui.Warn("careful");
  p.ui.Err("failed");
  p.ui.Progress("working");
  EXPECT_EQ(p.Take(), "  + done\n  i note\n  ! careful\n  x failed\n  > working\n");

  Printer c(true);
  c.ui.OK("done");
  c.ui.Err("failed");
  c.ui.Warn("w");
  c.ui.Info("i");
  c.ui.Progress("working");
  EXPECT_EQ(c.Take(),
            "  \u2705 \x1b[1;32mdone\x1b[0m\n"
            "  \u274C \x1b[1;31mfailed\x1b[0m\n"
            "  \u26A0\uFE0F \x1b[0;33mw\x1b[0m\n"
            "  \u2139\uFE0F \x1b[0;36mi\x1b[0m\n"
            "  > \x1b[2mworking\x1b[0m\n");
}

TEST(Quiet, PrintsNothing) {
  Printer p(true, false, true);
  p.ui.Err("failed");
  p.ui.P("x {}", 1);
  p.ui.Section("s");
  p.ui.Meter(0.4, "l", "d");
  p.ui.Step(1, 2, "x");
  p.ui.Finding(makeFinding(Severity::Critical, "t"));
  EXPECT_EQ(p.Take(), "");
  EXPECT_FALSE(p.ui.Live());
}

TEST(CIMode, DropsProgressLines) {
  Printer p(false, true);
  p.ui.Progress("working");
  EXPECT_EQ(p.Take(), "");
}

TEST(Section, RuleTitleRule) {
  Printer p(false);
  p.ui.Section("Repositories");
  std::string rule(70, '-');
  EXPECT_EQ(p.Take(), "\n" + rule + "\n  Repositories\n" + rule + "\n");
  Printer c(true);
  c.ui.Section("R");
  std::string bold = "\x1b[1m" + rule + "\x1b[0m\n";
  EXPECT_EQ(c.Take(), "\n" + bold + "\x1b[1m  R\x1b[0m\n" + bold);
}

TEST(Banner, PlainAndWithEmoji) {
  Printer p(false);
  p.ui.Banner("1.2.3", "2026.12.01");
  std::string rule(70, '=');
  EXPECT_EQ(p.Take(), "\n" + rule +
                          "\n  QuorValith v1.2.3 - malware protection for developers\n"
                          "  Cross-platform | Indicators 2026.12.01\n" +
                          rule + "\n\n");
  Printer c(true);
  c.ui.Banner("1.2.3", "7");
  std::string out = c.Take();
  EXPECT_NE(out.find("\x1b[1;36m  \U0001F6E1\uFE0F QuorValith v1.2.3 - malware protection for "
                     "developers\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(out.find("\x1b[1;36m  Cross-platform | Indicators 7\x1b[0m\n"), std::string::npos);
}

TEST(FindingBlock, FullBlockWithoutColour) {
  Printer p(false);
  findings::Finding f = makeFinding(Severity::High, "Loader in config", "quarantined to /q/1");
  f.Details = "first\n\n  second";
  p.ui.Finding(f);
  EXPECT_EQ(p.Take(),
            "  [HIGH] Loader in config\n"
            "      Path: /r/next.config.js\n"
            "      first\n"
            "        second\n"
            "      Why: " +
                findings::Why(f) +
                "\n"
                "      Action: quarantined to /q/1\n"
                "      " +
                findings::WhyAction(f) + "\n");
}

TEST(FindingBlock, ColouredHeadAndLines) {
  Printer p(true);
  findings::Finding f = makeFinding(Severity::Critical, "T", "deleted");
  f.Path.clear();
  f.Details = "d";
  p.ui.Finding(f);
  EXPECT_EQ(p.Take(),
            "  \U0001F534 [\x1b[1;31mCRITICAL\x1b[0m] \x1b[1mT\x1b[0m\n"
            "      \x1b[2md\x1b[0m\n"
            "      \x1b[0;36mWhy: " +
                findings::Why(f) +
                "\x1b[0m\n"
                "      \x1b[1;32mAction: deleted\x1b[0m\n"
                "      \x1b[0;36m" +
                findings::WhyAction(f) + "\x1b[0m\n");
}

TEST(FindingBlock, InfoHasNoWhyAndEmptyActionHasNoActionLines) {
  Printer p(false);
  findings::Finding f = makeFinding(Severity::Info, "Note");
  f.Details = "";
  p.ui.Finding(f);
  EXPECT_EQ(p.Take(), "  [INFO] Note\n      Path: /r/next.config.js\n");
  f.Severity = Severity::Warning;
  p.ui.Finding(f);
  std::string out = p.Take();
  EXPECT_NE(out.find("Why: "), std::string::npos);
  EXPECT_EQ(out.find("Action:"), std::string::npos);
}

TEST(FindingBlock, CleansTextsFromScannedFiles) {
  Printer p(false);
  findings::Finding f = makeFinding(Severity::Info, "a\u202Eb\u200Fc\x1b[2J");
  f.Path = "/r/x\r\ny";
  // Two empty lines, "  a<tab>b  ", then a line holding one space.
  f.Details = "\n\n  a\tb  \n ";
  p.ui.Finding(f);
  EXPECT_EQ(p.Take(), "  [INFO] ab\u200Fc[2J\n      Path: /r/xy\n        ab  \n");
}

findings::Stats makeStats() {
  findings::Stats s;
  s.PlatformName = "Linux 6.1.0";
  s.ScanDuration = 3.14159;
  s.ReposScanned = 4;
  s.FilesChecked = 120;
  return s;
}

TEST(Summary, GoldenWithoutColour) {
  Printer p(false);
  findings::Stats s = makeStats();
  s.ReposInfected = 1;
  s.ReposPastInfected = 2;
  s.Critical = 1;
  s.Info = 5;
  p.ui.Summary(s);
  std::string rule(70, '=');
  EXPECT_EQ(p.Take(), "\n" + rule + "\n  SCAN SUMMARY\n" + rule +
                          "\n"
                          "  Platform:                      Linux 6.1.0\n"
                          "  Duration:                      3.1s\n"
                          "  Repos scanned:                 4\n"
                          "  Repos infected:                1\n"
                          "  Repos with old infections:     2\n"
                          "  Files checked:                 120\n"
                          "\n"
                          "  CRITICAL:                      1\n"
                          "  HIGH:                          0\n"
                          "  WARNING:                       0\n"
                          "  INFO:                          5\n"
                          "\n"
                          "  Status:                        INFECTIONS DETECTED\n" +
                          rule + "\n");
}

TEST(Summary, StatusWord) {
  struct Case {
    int critical, high, warning, info;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, 2, 0, "REVIEW WARNINGS"},
      {0, 1, 2, 0, "INFECTIONS DETECTED"},
      {1, 0, 0, 0, "INFECTIONS DETECTED"},
      {0, 0, 0, 3, "CLEAN"},
      {0, 0, 0, 0, "CLEAN"},
  };
  for (const auto& c : cases) {
    Printer p(false);
    findings::Stats s = makeStats();
    s.Critical = c.critical;
    s.High = c.high;
    s.Warning = c.warning;
    s.Info = c.info;
    p.ui.Summary(s);
    std::string out = p.Take();
    EXPECT_NE(out.find("  Status:                        " + c.want + "\n"), std::string::npos)
        << c.want;
    // The old-infections row appears only when there are some.
    EXPECT_EQ(out.find("old infections"), std::string::npos);
  }
}

TEST(Summary, ColouredRowsPadWithTheCodes) {
  Printer p(true);
  p.ui.Summary(makeStats());
  std::string out = p.Take();
  // The padding counts the colour codes: 11 bytes of codes around each label.
  auto row = [](const std::string& label, const std::string& value) {
    return "  \x1b[1;36m" + label + ":\x1b[0m" + std::string(30 - 12 - label.size(), ' ') + " " +
           value + "\n";
  };
  EXPECT_NE(out.find(row("Platform", "Linux 6.1.0\x1b[0m")), std::string::npos);
  EXPECT_NE(out.find(row("Duration", "3.1s\x1b[0m")), std::string::npos);
  EXPECT_NE(out.find(row("Repos infected", "\x1b[1;32m0\x1b[0m")), std::string::npos);
  EXPECT_NE(out.find(row("CRITICAL", "\x1b[2m0\x1b[0m")), std::string::npos);
  EXPECT_NE(out.find(row("Status", "\x1b[1;32mCLEAN\x1b[0m")), std::string::npos);
  EXPECT_NE(out.find("\x1b[1m  \U0001F50D SCAN SUMMARY\x1b[0m\n"), std::string::npos);
}

const std::string kClosing =
    "\n"
    "  After ANY critical/high finding, regardless of what else you do:\n"
    "    1. Rotate: GitHub PATs, SSH keys, npm tokens, cloud/deploy tokens "
    "(Vercel/Netlify/AWS).\n"
    "    2. Revoke OAuth apps & GitHub App installs you don't recognise.\n"
    "    3. Enable hardware-backed 2FA on GitHub and npm.\n"
    "    4. In VS Code set \"task.allowAutomaticTasks\" to \"off\".\n"
    "    5. Report: https://opensourcemalware.com\n"
    "\n";
const std::string kHeading = "\n  REMEDIATION (by priority)\n  " + std::string(66, '-') + "\n";

TEST(Remediation, OnlyInfoWritesNothing) {
  Printer p(false);
  p.ui.Remediation({makeFinding(Severity::Info, "a"), makeFinding(Severity::Info, "b")});
  p.ui.Remediation({});
  EXPECT_EQ(p.Take(), "");
}

TEST(Remediation, WarningWithoutTextHasNoTier) {
  Printer p(false);
  findings::Finding f = makeFinding(Severity::Warning, "w");
  f.Remediation = "";
  p.ui.Remediation({f});
  EXPECT_EQ(p.Take(), kHeading + kClosing);
}

TEST(Remediation, TiersInOrderWithRepeatsDropped) {
  Printer p(false);
  findings::Finding c1 = makeFinding(Severity::Critical, "c1");
  c1.Remediation = "Rotate keys.\n\n  then audit\x1b[0m";
  findings::Finding c2 = makeFinding(Severity::Critical, "c2");
  c2.Remediation = c1.Remediation;
  findings::Finding h = makeFinding(Severity::High, "h");
  h.Remediation = c1.Remediation;
  findings::Finding w = makeFinding(Severity::Warning, "w");
  w.Remediation = "Check it.";
  findings::Finding i = makeFinding(Severity::Info, "i");
  i.Remediation = "Never shown.";
  p.ui.Remediation({w, i, h, c1, c2});
  EXPECT_EQ(p.Take(), kHeading +
                          "\n  CRITICAL - act now\n    Rotate keys.\n      then audit[0m\n"
                          "\n  HIGH - rotate credentials & audit\n    Rotate keys.\n      then "
                          "audit[0m\n"
                          "\n  WARNING - review\n    Check it.\n" +
                          kClosing);
}

TEST(Remediation, TierTitlesCarryEmoji) {
  Printer p(true);
  p.ui.Remediation({makeFinding(Severity::High, "h")});
  EXPECT_NE(p.Take().find("\n  \U0001F7E0 HIGH - rotate credentials & audit\n"), std::string::npos);
}

TEST(Bar, PlainOrColoured) {
  Printer p(false);
  EXPECT_EQ(p.ui.Bar(0, "RED"), "[" + std::string(24, '-') + "]");
  Printer c(true);
  std::string full;
  for (int i = 0; i < 24; i++) full += "\u2588";
  EXPECT_EQ(c.ui.Bar(1, "RED"), "\x1b[0;31m" + full + "\x1b[0m");
  std::string half, rest;
  for (int i = 0; i < 12; i++) half += "\u2588", rest += "\u2591";
  EXPECT_EQ(c.ui.Bar(0.5, "RED"), "\x1b[0;31m" + half + "\x1b[0m\x1b[2m" + rest + "\x1b[0m");
}

TEST(Meter, NothingWithoutColour) {
  Printer p(false);
  p.ui.Meter(0.4, "scan", "x");
  EXPECT_EQ(p.Take(), "");
  EXPECT_FALSE(p.ui.Live());
}

TEST(Meter, LineIsErasedByTheNextLine) {
  Printer p(true);
  p.ui.Meter(0.4, "scan", "src/a.js");
  std::string meter = p.Take();
  EXPECT_EQ(meter, std::string(kErase) + "  " + p.ui.Bar(0.4, "BOLD_CYAN") +
                       "  \x1b[1mscan\x1b[0m  \x1b[2m 40%\x1b[0m  \x1b[2msrc/a.js\x1b[0m");
  EXPECT_TRUE(p.ui.Live());
  p.ui.OK("done");
  EXPECT_EQ(p.Take(), std::string(kErase) + "  \u2705 \x1b[1;32mdone\x1b[0m\n");
  EXPECT_FALSE(p.ui.Live());
}

TEST(Meter, FullMeterEndsItsLine) {
  Printer p(true);
  p.ui.Meter(1, "scan", "");
  std::string out = p.Take();
  EXPECT_EQ(out.substr(0, kErase.size()), kErase);
  EXPECT_NE(out.find("100%"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
  EXPECT_FALSE(p.ui.Live());
  p.ui.OK("next");
  EXPECT_EQ(p.Take().rfind("  \u2705 ", 0), 0u);
}

TEST(Meter, LongDetailKeepsItsEnd) {
  std::string fifty(50, 'a');
  std::string fiftyOne = "b" + std::string(50, 'c');
  Printer p(true);
  p.ui.Meter(0, "l", fifty);
  EXPECT_NE(p.Take().find("\x1b[2m" + fifty + "\x1b[0m"), std::string::npos);
  p.ui.Meter(0, "l", fiftyOne);
  EXPECT_NE(p.Take().find("\x1b[2m..." + std::string(47, 'c') + "\x1b[0m"), std::string::npos);
}

TEST(Step, CIShowsOnlyTheLastStep) {
  Printer p(false, true);
  p.ui.Step(3, 5, "history");
  EXPECT_EQ(p.Take(), "");
  p.ui.Step(5, 5, "history");
  EXPECT_EQ(p.Take(), "  > [5/5] history\n");
  p.ui.Step(0, 0, "none");
  p.ui.Step(1, -2, "none");
  EXPECT_EQ(p.Take(), "");
}

TEST(Step, PlainLineOutsideCIAndMeterWithColour) {
  Printer p(false);
  p.ui.Step(2, 4, "deps");
  EXPECT_EQ(p.Take(), "  > [2/4] deps\n");
  Printer c(true);
  c.ui.Step(1, 4, "deps");
  std::string out = c.Take();
  EXPECT_NE(out.find("\x1b[1m1/4\x1b[0m  \x1b[2m 25%\x1b[0m  \x1b[2mdeps\x1b[0m"),
            std::string::npos);
  EXPECT_TRUE(c.ui.Live());
  c.ui.Step(0, 0, "none");
  EXPECT_EQ(c.Take(), "");
}

// Every entry that prints a caller's text strips what could drive the terminal: escape
// sequences lose their ESC, and line breaks, bells, C1 controls and direction overrides go.
TEST(CallerText, CleanedInEveryEntry) {
  const std::string hostile =
      "a\x1b[2Jb\rc\nd\x07"
      "e\xC2\x9B"
      "f\u202Eg\x1b]0;t\x07h";
  const std::string clean = "a[2Jbcdefg]0;th";
  struct Case {
    std::string name;
    bool colour;
    std::function<void(UI&)> print;
  };
  const Case cases[] = {
      {"OK", false, [&](UI& u) { u.OK(hostile); }},
      {"Info", false, [&](UI& u) { u.Info(hostile); }},
      {"Warn", false, [&](UI& u) { u.Warn(hostile); }},
      {"Err", false, [&](UI& u) { u.Err(hostile); }},
      {"Progress", false, [&](UI& u) { u.Progress(hostile); }},
      {"Section", false, [&](UI& u) { u.Section(hostile); }},
      {"Banner version", false, [&](UI& u) { u.Banner(hostile, "1"); }},
      {"Banner indicators", false, [&](UI& u) { u.Banner("1", hostile); }},
      {"Step", false, [&](UI& u) { u.Step(1, 2, hostile); }},
      {"Summary platform", false,
       [&](UI& u) {
         findings::Stats s;
         s.PlatformName = hostile;
         u.Summary(s);
       }},
      {"OK coloured", true, [&](UI& u) { u.OK(hostile); }},
      {"Section coloured", true, [&](UI& u) { u.Section(hostile); }},
      {"Meter label", true, [&](UI& u) { u.Meter(0.5, hostile, "d"); }},
      {"Meter detail", true, [&](UI& u) { u.Meter(0.5, "l", hostile); }},
      {"Step coloured", true, [&](UI& u) { u.Step(1, 2, hostile); }},
  };
  for (const auto& c : cases) {
    Printer p(c.colour);
    c.print(p.ui);
    std::string out = p.Take();
    EXPECT_NE(out.find(clean), std::string::npos) << c.name << ": " << out;
    // What is left once the printer's own codes are taken out.
    std::string rest = out;
    for (std::string_view code :
         {"\r\x1b[K", "\x1b[0m", "\x1b[1m", "\x1b[2m", "\x1b[0;31m", "\x1b[1;31m", "\x1b[1;32m",
          "\x1b[0;33m", "\x1b[1;33m", "\x1b[0;36m", "\x1b[1;36m"}) {
      for (size_t at; (at = rest.find(code)) != std::string::npos;) rest.erase(at, code.size());
    }
    for (std::string_view bad : {"\x1b", "\r", "\x07", "\xC2\x9B", "\u202E"}) {
      EXPECT_EQ(rest.find(bad), std::string::npos) << c.name << ": " << out;
    }
    EXPECT_EQ(out.find("b\nc"), std::string::npos) << c.name;
  }
}

// A long detail is cut at a character boundary, so the cut never leaves half a character.
TEST(Meter, LongDetailIsCutBetweenCharacters) {
  std::string detail;
  for (int i = 0; i < 30; i++) detail += "\u00e9";  // 60 bytes
  Printer p(true);
  p.ui.Meter(0, "l", detail);
  std::string tail;
  for (int i = 0; i < 23; i++) tail += "\u00e9";
  EXPECT_NE(p.Take().find("\x1b[2m..." + tail + "\x1b[0m"), std::string::npos);
  // Control characters are removed before the length is judged.
  p.ui.Meter(0, "l", std::string(50, 'a') + "\x1b\x1b");
  EXPECT_NE(p.Take().find("\x1b[2m" + std::string(50, 'a') + "\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace qv::ui
