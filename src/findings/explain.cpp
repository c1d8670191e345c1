#include "findings/explain.h"

#include <fmt/format.h>

#include <map>
#include <optional>

namespace qv::findings {

namespace {

const std::map<std::string, std::string, std::less<>>& categorySentences() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"config_injection",
       "A framework config file carries PolinRider loader code; it runs on every build or "
       "dev-server start."},
      {"xor_key",
       "The file holds the XOR key PolinRider uses to unpack its second stage; only the loader "
       "needs it."},
      {"entry_hook",
       "The app entry file decodes a URL from the environment and evals what it downloads: "
       "PolinRider stage 1."},
      {"fake_font_loader",
       "A .woff2/.ttf that is JavaScript, not font data; PolinRider hides its loader behind a font "
       "name."},
      {"disguised_payload",
       "An image or dictionary file that contains code instead of data: a disguised PolinRider "
       "payload."},
      {"vscode_autorun",
       "A VS Code task or setting that runs a command the moment the folder opens: the PolinRider "
       "entry point."},
      {"propagation_script",
       "The script PolinRider uses to rewrite git history and force-push the backdoor to every "
       "branch."},
      {"blockchain_c2",
       "Code reads its command server address from a blockchain contract, PolinRider's dead-drop "
       "resolver."},
      {"blockchain_loader",
       "A Python file reads code stored in a blockchain transaction and runs it (with Node.js or "
       "Python's exec): the PolinRider Python loader."},
      {"c2_reference", "The file references a known malware command-and-control host or path."},
      {"telegram_exfil",
       "Credential-stealing code that uploads to a Telegram bot: the OmniStealer stage of the "
       "campaign."},
      {"git_hook",
       "A git hook, or a git setting such as fsmonitor, pager or an alias, runs a command whenever "
       "git does; malware uses it to persist."},
      {"compromised_package", "A dependency pinned to a version known to ship malware."},
      {"malicious_process", "A running process's command line matches a known malware indicator."},
      {"hidden_node",
       "A Node.js shell runs with no terminal and reads code from another program: how the "
       "PolinRider loader hides its next stage."},
      {"c2_connection",
       "A live network connection to an IP address on the known malware command-and-control list."},
      {"rat_footprint",
       "Files or directories left by the runtimedev-link remote access tool that PolinRider "
       "installs."},
      {"stage4_runtime",
       "The runtimedev-link remote access tool, PolinRider's final stage, is present."},
      {"stage4_python", "Python remote access tool components from the campaign are present."},
      {"editor_injection",
       "Code injected into an editor's own files, so it runs every time the editor starts."},
      {"gitignore_tampering",
       ".gitignore lists the files PolinRider drops, so they never show up in git status."},
      {"credential_exposure",
       "A secrets file the stealer reads; on an infected machine treat every value in it as "
       "leaked."},
      {"hosts_tampering",
       "The hosts file redirects a security or package host, a technique used to block updates."},
      {"shell_injection", "A shell start-up file downloads and runs code on every new terminal."},
      {"known_malicious_file", "The file's hash matches a confirmed malware sample."},
      {"history_payload",
       "Commits in this repository's history added or touched PolinRider payload code."},
      {"history_incomplete",
       "Git was too slow or could not read this repository, so QuorValith could not check its old "
       "commits; it says so instead of reporting them clean."},
      {"system_check_incomplete",
       "QuorValith could not read the list of running processes or network connections, so it says "
       "so instead of reporting them clean."},
      {"scan_incomplete",
       "QuorValith could not read this folder, so it says so instead of reporting it clean."},
      {"forged_timestamp",
       "Commits whose committer date is far before the author date: PolinRider backdates its "
       "pushes."},
      {"git_tampering",
       "The reflog shows amends and forced updates, the pattern PolinRider leaves when it rewrites "
       "history."},
      {"file_anomaly",
       "A config file has a suspiciously long line, the shape of a payload hidden after "
       "whitespace."},
      {"payload_companions",
       "These files arrived in the same commit as the loader; PolinRider ships fonts and configs "
       "as camouflage."},
      {"lifecycle_script",
       "A package.json lifecycle script runs code on install, a common way malware gets in."},
      {"php_node_exec",
       "PHP code shells out to node on a non-script file, the way PolinRider chains into its "
       "loader."},
      {"autorun_task",
       "A task that runs by itself when the folder is opened fetches code from the internet and "
       "executes it."},
      {"download_exec",
       "A git hook downloads code from the internet and runs it on your git commands."},
      {"install_script",
       "An install script downloads or unpacks code and runs it the moment the package is "
       "installed."},
      {"ci_workflow",
       "A GitHub Actions workflow that sends your secrets out, installs a runner someone else "
       "controls, or runs a stranger's pull request with secrets."},
      {"agent_config",
       "An AI coding tool's config or rules file runs a hidden command or hides text from you; the "
       "tool obeys it when you open the folder."},
      {"shai_hulud",
       "A file or install script used by the Shai-Hulud npm worm, which steals tokens and "
       "republishes packages."},
      {"ai_cli_abuse",
       "An install script starts an AI coding tool with its safety checks off, so it can search "
       "your files for secrets (the s1ngularity attack)."},
      {"interview_dropper",
       "A keylogger and a screen grabber used together: the dependency set of fake job-interview "
       "projects that spy on developers."},
      {"invisible_code",
       "A line made of characters that draw nothing, which GlassWorm-style loaders use to hide a "
       "payload from editors and diffs."},
      {"hidden_code",
       "Code is pushed past the edge of the editor with whitespace so nobody sees it, and it can "
       "run code."},
      {"obfuscated_code",
       "A hand-written file is machine-obfuscated and can run code; malware loaders look like "
       "this."},
      {"persistence_",
       "A start-up entry (service, launch agent, scheduled task, cron, autostart) that relaunches "
       "the malware."},
  };
  return table;
}

constexpr std::string_view kSecretsPresent =
    "A secrets file is present; nothing read it as far as the scanner knows, but rotate if "
    "this host was infected.";

// Evidence lines whose first double-quoted part is the matched text.
constexpr std::string_view kEvidencePrefixes[] = {
    "literal signature ",  "campaign marker ", "payload XOR key ",
    "strict kill marker ", "stage-1 hook ",    "command line contains ",
};

// The inside of the first "..." run in which a backslash always takes the next character
// with it; none when no such run closes.
std::optional<std::string_view> firstQuoted(std::string_view line) {
  for (size_t start = line.find('"'); start != std::string_view::npos;
       start = line.find('"', start + 1)) {
    size_t j = start + 1;
    while (j < line.size()) {
      if (line[j] == '"') return line.substr(start + 1, j - start - 1);
      if (line[j] == '\\') {
        if (j + 1 >= line.size()) break;
        j += 2;
      } else {
        ++j;
      }
    }
  }
  return std::nullopt;
}

bool isStartupCategory(std::string_view c) {
  return c.starts_with("persistence_") || c == "rat_footprint" || c == "stage4_runtime";
}

// Chooses between the sentence for a finished action and the dry-run one, and says so
// when the action failed.
struct outcome {
  const Finding& f;
  bool would() const { return f.Action.starts_with("would"); }
  bool failed() const { return f.Action.find("failed") != std::string::npos; }
  std::string pick(std::string done, std::string wouldText) const {
    if (would()) return wouldText;
    if (!failed()) return done;
    return done + " (the action failed: " + f.Action + ")";
  }
};

std::string evidenceTail(const std::string& because) {
  if (because.empty()) return "";
  return " Evidence: " + internal::showText(because, 100) + ".";
}

// A kill category whose action is neither a dry run nor a failure. A pid that is gone
// and a response that never ran must not read as a kill.
std::optional<std::string> killNotDone(const Finding& f) {
  if (f.Action.starts_with("not killed")) return f.Action;
  if (f.Action.empty()) {
    return std::string(
        "Not killed: nothing acted on this process (automatic killing is off, or this run only "
        "reports); review it.");
  }
  return std::nullopt;
}

}  // namespace

namespace internal {

std::string shortText(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out.push_back(' ');
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  if (out.size() > n) {
    out.resize(n);
    out += "...";
  }
  return out;
}

std::string showText(std::string_view s, size_t n) {
  std::string out = shortText(s, n);
  if (out.find('"') == std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) break;
    switch (s[i]) {
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:
        out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace internal

std::string SeverityMeaning(Severity s) {
  switch (s) {
    case Severity::Critical:
      return "Confirmed malware artifact or activity.";
    case Severity::High:
      return "Strong indicator that needs a human decision.";
    case Severity::Warning:
      return "Context worth checking; not malicious on its own.";
    case Severity::Info:
      return "Informational.";
  }
  return "";
}

std::string Because(const Finding& f) {
  if (!f.Meta.Matched.empty()) return f.Meta.Matched;
  for (const auto& line : f.Meta.Evidence) {
    bool known = false;
    for (auto p : kEvidencePrefixes) known = known || line.starts_with(p);
    if (!known) continue;
    if (auto q = firstQuoted(line)) return internal::unquote(*q);
  }
  if (!f.Meta.Evidence.empty()) return f.Meta.Evidence.front();
  return "";
}

std::string Why(const Finding& f) {
  const auto& table = categorySentences();
  auto it = table.find(f.Category);
  if (it == table.end() && f.Category.starts_with("persistence_")) it = table.find("persistence_");

  std::string text;
  if (it == table.end()) {
    text = SeverityMeaning(f.Severity);
  } else {
    text = it->second;
    if (f.Category == "credential_exposure" && f.Severity < Severity::High) {
      text = kSecretsPresent;
    }
    if (f.Severity == Severity::Warning || f.Severity == Severity::High) {
      text += ' ';
      text += SeverityMeaning(f.Severity);
    }
  }
  if (auto because = Because(f); !because.empty()) {
    text += " Found: " + internal::showText(because, 100) + ".";
  }
  return text;
}

std::string WhyAction(const Finding& f) {
  const Meta& m = f.Meta;
  outcome o{f};
  auto matched80 = [&] { return internal::showText(Because(f), 80); };

  if (f.Category == "c2_connection") {
    if (m.PID < 1) {
      return fmt::format(
          "Not killed: the process talking to {} is unknown. Block the address in your firewall.",
          m.IP);
    }
    if (!o.would()) {
      if (auto s = killNotDone(f)) return *s;
    }
    return o.pick(fmt::format("Killed PID {}: it had an open connection to {}, a known malware "
                              "command server.",
                              m.PID, m.IP),
                  fmt::format("Would kill PID {}: it has an open connection to {}, a known "
                              "malware command server.",
                              m.PID, m.IP));
  }
  if (f.Category == "malicious_process") {
    if (!m.Kill) {
      return "Not killed automatically: its command line contains " + matched80() +
             ", which matches a broad PolinRider indicator that legitimate tools can also "
             "produce; review it.";
    }
    if (!o.would()) {
      if (auto s = killNotDone(f)) return *s;
    }
    return o.pick("Killed: its command line contains " + matched80() +
                      ", a marker that only the PolinRider payload uses.",
                  "Would kill: its command line contains " + matched80() +
                      ", a marker that only the PolinRider payload uses.");
  }
  if (f.Category == "hidden_node") {
    if (!m.Kill) {
      return "Not killed automatically: on Windows QuorValith cannot see whether a person is "
             "using this Node.js shell; review it.";
    }
    if (!o.would()) {
      if (auto s = killNotDone(f)) return *s;
    }
    return o.pick(fmt::format("Killed PID {}: a Node.js shell with no terminal, fed code by "
                              "another program, after its parent left it.",
                              m.PID),
                  fmt::format("Would kill PID {}: a Node.js shell with no terminal, fed code by "
                              "another program, after its parent left it.",
                              m.PID));
  }
  if (f.Action.starts_with("kept")) {
    return "Left in place: you chose to keep this file; that decision is remembered for this "
           "exact content.";
  }
  if (f.Action.empty()) {
    if (f.Severity == Severity::Critical) {
      return "Not changed: run with --fix, or answer the dialog, to strip or quarantine it "
             "(reversible).";
    }
    return "No automatic action at this severity; see the remediation hint.";
  }
  // Outcomes that name what really happened come before the hints of what could be done,
  // so an unanswered question or a confirmed delete never reads as a strip or quarantine.
  if (f.Action.starts_with("no decision") && f.Action.ends_with("left in place")) {
    return f.Action;
  }
  bool startup = isStartupCategory(f.Category);
  if (!startup && f.Action.starts_with("deleted")) {
    return "Deleted permanently at your request; a record is kept in the protection history.";
  }
  if (!m.StripLines.empty()) {
    std::string entries = fmt::format("{}", fmt::join(m.StripLines, ", "));
    return o.pick(fmt::format("Removed only the entries {}; every other line was kept and the "
                              "original is in quarantine.",
                              entries),
                  fmt::format("Would remove only the entries {} and keep the original in "
                              "quarantine.",
                              entries));
  }
  std::string because = Because(f);
  if (m.MidFileInjection) {
    return o.pick(
        "Whole file quarantined: the payload is woven into the file, so it cannot be "
        "stripped safely." +
            evidenceTail(because),
        "Would quarantine the whole file: the payload is woven into it." + evidenceTail(because));
  }
  if (m.Cleanable) {
    std::string at = m.Cut > 0 ? fmt::format(" at byte {}", m.Cut) : "";
    return o.pick("Payload stripped: " + matched80() + " was appended after the legitimate code" +
                      at + ", so only that tail was removed; original kept.",
                  "Would strip the payload " + matched80() +
                      " appended after the legitimate code and keep the original in quarantine.");
  }
  if (!startup) {
    if (m.Quarantine) {
      return o.pick(
          "Quarantined: the file is executable malware, not data; moved out so it "
          "cannot run, restorable." +
              evidenceTail(because),
          "Would quarantine the file so it cannot run; restorable." + evidenceTail(because));
    }
    return f.Action;
  }
  return o.pick(
      "Start-up entry disabled and quarantined so the malware no longer relaunches at sign-in." +
          evidenceTail(because),
      "Would disable the start-up entry and quarantine it." + evidenceTail(because));
}

std::vector<std::string> Explain(const Finding& f) {
  std::vector<std::string> lines{"Why: " + Why(f)};
  if (!f.Action.empty() || f.Severity == Severity::Critical) {
    if (auto wa = WhyAction(f); !wa.empty()) lines.push_back("Response: " + wa);
  }
  return lines;
}

}  // namespace qv::findings
