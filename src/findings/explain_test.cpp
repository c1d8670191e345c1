#include "findings/explain.h"

#include <gtest/gtest.h>

namespace qv::findings {
namespace {

using internal::shortText;
using internal::showText;
using internal::unquote;

constexpr const char* kHighMeaning = "Strong indicator that needs a human decision.";
constexpr const char* kWarningMeaning = "Context worth checking; not malicious on its own.";
constexpr const char* kPersistence =
    "A start-up entry (service, launch agent, scheduled task, cron, autostart) that relaunches "
    "the malware.";
constexpr const char* kCredential =
    "A secrets file the stealer reads; on an infected machine treat every value in it as leaked.";
constexpr const char* kSecretsPresent =
    "A secrets file is present; nothing read it as far as the scanner knows, but rotate if this "
    "host was infected.";

TEST(Helpers, ShortShowUnquote) {
  EXPECT_EQ(shortText("a\r\nb\nc", 10), "a b c");
  EXPECT_EQ(shortText("abcdef", 6), "abcdef");
  EXPECT_EQ(shortText("abcdefg", 6), "abcdef...");
  // The cut counts bytes and may split a character.
  EXPECT_EQ(shortText("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3...");
  EXPECT_EQ(showText("x", 10), "\"x\"");
  EXPECT_EQ(showText("", 10), "\"\"");
  EXPECT_EQ(showText("say \"hi\"", 100), "say \"hi\"");

  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(a\nb\tc)", "a\nb\tc"}, {R"(\"q\")", "\"q\""}, {R"(\\)", "\\"},
      {R"(\x41)", "x41"},        {"end\\", "end"},      {"\\\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote(c.in), c.want) << c.in;
}

TEST(Because, PicksMatchedThenQuotedEvidenceThenFirstLine) {
  struct Case {
    std::string name;
    Meta meta;
    std::string want;
  } cases[] = {
      {"matched wins", {.Evidence = {R"(literal signature "x")"}, .Matched = "m"}, "m"},
      {"second line with escaped quote",
       {.Evidence = {"size 12 bytes", R"(literal signature "ab\"c" at line 3)"}},
       "ab\"c"},
      {"every prefix", {.Evidence = {R"(command line contains "node -e \\x")"}}, "node -e \\x"},
      {"prefix without quoted part",
       {.Evidence = {"literal signature abc"}},
       "literal signature abc"},
      {"unclosed quote skipped",
       {.Evidence = {R"(campaign marker "abc\")", R"(stage-1 hook "h")"}},
       "h"},
      {"escaped quote inside the quoted part",
       {.Evidence = {"payload XOR key \"a\\\" then \"b\""}},
       "a\" then "},
      {"unknown prefixes only", {.Evidence = {"one \"x\"", "two"}}, "one \"x\""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Because(Finding{.Meta = c.meta}), c.want) << c.name;
  }
}

TEST(Why, SentenceMeaningAndFound) {
  std::string long150(150, 'a');
  struct Case {
    std::string name;
    Finding f;
    std::string want;
  } cases[] = {
      {"critical adds no meaning, shows matched",
       {.Severity = Severity::Critical, .Category = "hidden_code", .Meta = {.Matched = "eval(x)"}},
       "Code is pushed past the edge of the editor with whitespace so nobody sees it, and it can "
       "run code. Found: \"eval(x)\"."},
      {"persistence prefix row at HIGH",
       {.Severity = Severity::High, .Category = "persistence_schtasks"},
       std::string(kPersistence) + " " + kHighMeaning},
      {"persistence registry",
       {.Severity = Severity::High, .Category = "persistence_registry"},
       std::string(kPersistence) + " " + kHighMeaning},
      {"no row gives the meaning alone",
       {.Severity = Severity::Critical, .Category = "malicious_package"},
       "Confirmed malware artifact or activity."},
      {"no row at HIGH adds no second meaning",
       {.Severity = Severity::High, .Category = "dependency_confusion"},
       kHighMeaning},
      {"no row outside the scale", {.Severity = static_cast<Severity>(9), .Category = "x"}, ""},
      {"category without underscore has no row",
       {.Severity = Severity::Info, .Category = "persistence"},
       "Informational."},
      {"credentials at INFO",
       {.Severity = Severity::Info, .Category = "credential_exposure"},
       kSecretsPresent},
      {"credentials at WARNING",
       {.Severity = Severity::Warning, .Category = "credential_exposure"},
       std::string(kSecretsPresent) + " " + kWarningMeaning},
      {"credentials at HIGH",
       {.Severity = Severity::High, .Category = "credential_exposure"},
       std::string(kCredential) + " " + kHighMeaning},
      {"long matched is cut at 100 bytes",
       {.Severity = Severity::Critical, .Category = "xor_key", .Meta = {.Matched = long150}},
       "The file holds the XOR key PolinRider uses to unpack its second stage; only the loader "
       "needs it. Found: \"" +
           std::string(100, 'a') + "...\"."},
      {"matched with a quote is not wrapped",
       {.Severity = Severity::Critical, .Category = "xor_key", .Meta = {.Matched = "k=\"1\""}},
       "The file holds the XOR key PolinRider uses to unpack its second stage; only the loader "
       "needs it. Found: k=\"1\"."},
  };
  for (const auto& c : cases) EXPECT_EQ(Why(c.f), c.want) << c.name;
}

TEST(WhyAction, RulesInOrder) {
  Meta quarantine{.Quarantine = true, .Matched = "m"};
  struct Case {
    std::string name;
    Finding f;
    std::string want;
  } cases[] = {
      {"c2 unknown process",
       {.Category = "c2_connection", .Action = "killed PID 0", .Meta = {.IP = "198.51.100.7"}},
       "Not killed: the process talking to 198.51.100.7 is unknown. Block the address in your "
       "firewall."},
      {"c2 killed",
       {.Category = "c2_connection",
        .Action = "killed PID 42",
        .Meta = {.PID = 42, .IP = "1.2.3.4"}},
       "Killed PID 42: it had an open connection to 1.2.3.4, a known malware command server."},
      {"c2 would",
       {.Category = "c2_connection",
        .Action = "would kill PID 42",
        .Meta = {.PID = 42, .IP = "1.2.3.4"}},
       "Would kill PID 42: it has an open connection to 1.2.3.4, a known malware command server."},
      {"c2 failed",
       {.Category = "c2_connection",
        .Action = "kill PID 42 failed (permission?)",
        .Meta = {.PID = 42, .IP = "1.2.3.4"}},
       "Killed PID 42: it had an open connection to 1.2.3.4, a known malware command server. "
       "(the action failed: kill PID 42 failed (permission?))"},
      {"c2 process gone",
       {.Category = "c2_connection",
        .Action = "not killed: PID 42 has exited or is now another program",
        .Meta = {.PID = 42, .IP = "1.2.3.4"}},
       "not killed: PID 42 has exited or is now another program"},
      {"c2 no action",
       {.Category = "c2_connection", .Meta = {.PID = 42, .IP = "1.2.3.4"}},
       "Not killed: nothing acted on this process (automatic killing is off, or this run only "
       "reports); review it."},
      {"broad process indicator",
       {.Category = "malicious_process", .Action = "killed PID 5", .Meta = {.Matched = "x"}},
       "Not killed automatically: its command line contains \"x\", which matches a broad "
       "PolinRider indicator that legitimate tools can also produce; review it."},
      {"strict process marker",
       {.Category = "malicious_process",
        .Action = "killed PID 5",
        .Meta = {.PID = 5, .Kill = true, .Evidence = {R"(strict kill marker "zz")"}}},
       "Killed: its command line contains \"zz\", a marker that only the PolinRider payload uses."},
      {"strict process marker would",
       {.Category = "malicious_process", .Action = "would kill PID 5", .Meta = {.Kill = true}},
       "Would kill: its command line contains \"\", a marker that only the PolinRider payload "
       "uses."},
      {"hidden node not killable",
       {.Category = "hidden_node", .Action = "x"},
       "Not killed automatically: on Windows QuorValith cannot see whether a person is using "
       "this Node.js shell; review it."},
      {"hidden node killed",
       {.Category = "hidden_node", .Action = "killed PID 9", .Meta = {.PID = 9, .Kill = true}},
       "Killed PID 9: a Node.js shell with no terminal, fed code by another program, after its "
       "parent left it."},
      {"kept",
       {.Category = "xor_key", .Action = "kept by user", .Meta = quarantine},
       "Left in place: you chose to keep this file; that decision is remembered for this exact "
       "content."},
      {"empty at CRITICAL",
       {.Severity = Severity::Critical, .Category = "xor_key"},
       "Not changed: run with --fix, or answer the dialog, to strip or quarantine it "
       "(reversible)."},
      {"empty below CRITICAL",
       {.Severity = Severity::High, .Category = "xor_key"},
       "No automatic action at this severity; see the remediation hint."},
      {"strip lines",
       {.Category = "agent_config",
        .Action = "removed 2 line(s)",
        .Meta = {.StripLines = {"a", "b"}}},
       "Removed only the entries a, b; every other line was kept and the original is in "
       "quarantine."},
      {"strip lines would",
       {.Category = "agent_config", .Action = "would have: removed", .Meta = {.StripLines = {"a"}}},
       "Would remove only the entries a and keep the original in quarantine."},
      {"mid-file",
       {.Category = "config_injection",
        .Action = "payload is not a trailing append; whole file quarantined to /q/1",
        .Meta = {.Cleanable = true, .MidFileInjection = true, .Matched = "m"}},
       "Whole file quarantined: the payload is woven into the file, so it cannot be stripped "
       "safely. Evidence: \"m\"."},
      {"mid-file would, no evidence",
       {.Category = "config_injection",
        .Action = "would have: q",
        .Meta = {.MidFileInjection = true}},
       "Would quarantine the whole file: the payload is woven into it."},
      {"cleanable with cut",
       {.Category = "config_injection",
        .Action = "removed 10 bytes of payload (original in /q/1)",
        .Meta = {.Cleanable = true, .Cut = 321, .Matched = "m"}},
       "Payload stripped: \"m\" was appended after the legitimate code at byte 321, so only that "
       "tail was removed; original kept."},
      {"cleanable without cut or matched",
       {.Category = "config_injection", .Action = "removed", .Meta = {.Cleanable = true}},
       "Payload stripped: \"\" was appended after the legitimate code, so only that tail was "
       "removed; original kept."},
      {"cleanable would",
       {.Category = "config_injection",
        .Action = "would have: removed",
        .Meta = {.Cleanable = true, .Matched = "m"}},
       "Would strip the payload \"m\" appended after the legitimate code and keep the original in "
       "quarantine."},
      {"quarantine done",
       {.Category = "known_malicious_file", .Action = "quarantined to /q/2", .Meta = quarantine},
       "Quarantined: the file is executable malware, not data; moved out so it cannot run, "
       "restorable. Evidence: \"m\"."},
      {"quarantine would",
       {.Category = "known_malicious_file",
        .Action = "would have: quarantined to /q/2",
        .Meta = quarantine},
       "Would quarantine the file so it cannot run; restorable. Evidence: \"m\"."},
      {"quarantine failed",
       {.Category = "known_malicious_file",
        .Action = "quarantine failed (copy error)",
        .Meta = quarantine},
       "Quarantined: the file is executable malware, not data; moved out so it cannot run, "
       "restorable. Evidence: \"m\". (the action failed: quarantine failed (copy error))"},
      {"deleted",
       {.Category = "xor_key", .Action = "deleted (user confirmed)"},
       "Deleted permanently at your request; a record is kept in the protection history."},
      {"deleted wins over the quarantine hint",
       {.Category = "known_malicious_file",
        .Action = "deleted (user confirmed)",
        .Meta = quarantine},
       "Deleted permanently at your request; a record is kept in the protection history."},
      {"unanswered question left in place",
       {.Category = "known_malicious_file",
        .Action = "no decision (timeout); left in place",
        .Meta = quarantine},
       "no decision (timeout); left in place"},
      {"unknown action text unchanged",
       {.Category = "xor_key", .Action = "something else happened"},
       "something else happened"},
      {"start-up entry",
       {.Category = "persistence_cron",
        .Action = "removed cron line",
        .Meta = {.Matched = "curl x|sh"}},
       "Start-up entry disabled and quarantined so the malware no longer relaunches at sign-in. "
       "Evidence: \"curl x|sh\"."},
      {"scheduled task deleted is a start-up removal",
       {.Category = "persistence_schtasks", .Action = "deleted scheduled task T"},
       "Start-up entry disabled and quarantined so the malware no longer relaunches at sign-in."},
      {"rat footprint would",
       {.Category = "rat_footprint",
        .Action = "would have: quarantined",
        .Meta = {.Quarantine = true}},
       "Would disable the start-up entry and quarantine it."},
      {"stage4 runtime",
       {.Category = "stage4_runtime", .Action = "quarantined to /q/3"},
       "Start-up entry disabled and quarantined so the malware no longer relaunches at sign-in."},
  };
  for (const auto& c : cases) EXPECT_EQ(WhyAction(c.f), c.want) << c.name;
}

TEST(Explain, ResponseLineOnlyWithActionOrCritical) {
  Finding high{.Severity = Severity::High, .Category = "xor_key"};
  auto lines = Explain(high);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Why: " + Why(high));

  Finding crit{.Severity = Severity::Critical, .Category = "xor_key"};
  lines = Explain(crit);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "Response: Not changed: run with --fix, or answer the dialog, to strip or quarantine "
            "it (reversible).");

  Finding c2{
      .Severity = Severity::Critical, .Category = "c2_connection", .Meta = {.IP = "1.2.3.4"}};
  lines = Explain(c2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Response: " + WhyAction(c2));
  EXPECT_EQ(lines[1].rfind("Response: Not killed: the process talking to 1.2.3.4", 0), 0u);

  Finding acted{.Severity = Severity::Warning, .Category = "git_hook", .Action = "kept by user"};
  lines = Explain(acted);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("Response: Left in place:", 0), 0u);
}

}  // namespace
}  // namespace qv::findings
