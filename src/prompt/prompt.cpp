/*
 * Builds the text of questions about a finding, puts them to the user and turns the reply into a
 * Verdict. Dialog questions go from Ask or AskQuarantined through Dialog to DialogWith, which
 * times the answer and refuses an OK that comes too late. Terminal questions share the
 * BuildMessage body but read a single line and have no time limit.
 */
#include "prompt/prompt.h"

#include <fmt/format.h>

#include <iostream>
#include <istream>
#include <ostream>

#include "base/strings.h"
#include "base/utf8.h"
#include "findings/explain.h"
#include "findings/threat_name.h"
#include "ui/text.h"

namespace qv::prompt {

// Dialog reads QuestionDialog at each call, so a replacement counts from the next question on. No
// lock guards it: replace it only while no other thread is asking.
QuestionFn QuestionDialog = nativeDialog;
InfoFn InfoDialog = nativeInfo;

namespace {

constexpr size_t kMaxEvidence = 8;

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The first character of the label, lower-cased.
std::string firstLower(std::string_view label) {
  if (label.empty()) return "";
  // Takes the whole first UTF-8 character by its decoded size, so a multi-byte letter is not cut
  // in half. "Delete the file" gives "d".
  return AsciiLower(label.substr(0, static_cast<size_t>(utf8::Decode(label, 0).size)));
}

}  // namespace

std::vector<std::string> evidenceLines(const findings::Finding& f) {
  std::vector<std::string> out;
  const auto& ev = f.Meta.Evidence;
  if (!ev.empty()) {
    out.push_back("Evidence:");
    for (size_t i = 0; i < ev.size() && i < kMaxEvidence; i++) {
      out.push_back("  - " + ui::Clean(ev[i]));
    }
    // Twelve entries give the heading, eight lines and "... 4 more"; exactly eight give no count
    // line.
    if (ev.size() > kMaxEvidence)
      out.push_back(fmt::format("  - ... {} more", ev.size() - kMaxEvidence));
    return out;
  }
  std::string_view details = utf8::TrimSpace(f.Details);
  if (details.empty()) return out;
  while (true) {
    size_t nl = details.find('\n');
    out.push_back(ui::Clean(details.substr(0, nl)));
    // The last piece has no line feed after it. The loop must end here, because npos + 1 wraps to
    // 0 and remove_prefix would then never shorten the text.
    if (nl == std::string_view::npos) break;
    details.remove_prefix(nl + 1);
  }
  return out;
}

std::string BuildMessage(const findings::Finding& f, const std::string& actionLabel) {
  std::vector<std::string> lines = {
      "Threat: " + findings::ThreatName(f),
      "File:   " + ui::Clean(f.Path),
      "",
      "Why: " + ui::Clean(findings::Why(f)),
      "",
  };
  // This part can be empty; the blank lines before and after it then stand together.
  append(lines, evidenceLines(f));
  lines.push_back("");
  // The label is compared as text: only this exact wording gets the warning about permanent
  // removal, and any other label promises a restorable original. Reword it here and at the callers
  // together.
  if (actionLabel == "Delete the file") {
    lines.push_back(actionLabel +
                    "?  This removes it permanently (a record is kept in "
                    "~/.quorvalith/quarantine/index.jsonl).");
  } else {
    lines.push_back(actionLabel +
                    "?  The original is kept in ~/.quorvalith/quarantine and can be restored.");
  }
  return Join(lines, "\n");
}

std::string QuarantinedMessage(const findings::Finding& f) {
  std::vector<std::string> lines = {
      "Threat: " + findings::ThreatName(f),
      "File:   " + ui::Clean(f.Path),
      "",
      "The file was quarantined and can no longer run.",
      "",
  };
  for (const auto& l : findings::Explain(f)) lines.push_back(ui::Clean(l));
  lines.push_back("");
  append(lines, evidenceLines(f));
  lines.push_back("");
  lines.push_back("Remove it permanently, or restore it and allow this exact file?");
  return Join(lines, "\n");
}

Verdict DialogWith(const QuestionFn& question, const Clock& now, const std::string& title,
                   const std::string& text, const std::string& okLabel,
                   const std::string& cancelLabel, std::chrono::seconds limit) {
  auto start = now();
  // Only the title is cleaned here. The text passes as given, so whoever builds it must clean its
  // parts.
  Verdict v = question(ui::Clean(title), text, okLabel, cancelLabel, limit);
  // With a limit of 180 s an OK at 179.4 s stands and one at 179.5 s is a timeout. Other verdicts
  // are returned as they are, however late, without a second look at the clock.
  if (v == VerdictDelete && now() - start >= limit - std::chrono::milliseconds(500)) {
    return Verdict(VerdictTimeout);
  }
  return v;
}

Verdict Dialog(const std::string& title, const std::string& text, const std::string& okLabel,
               const std::string& cancelLabel, std::chrono::seconds limit) {
  return DialogWith(QuestionDialog, std::chrono::steady_clock::now, title, text, okLabel,
                    cancelLabel, limit);
}

Verdict Ask(const findings::Finding& f, const std::string& actionLabel,
            std::chrono::seconds limit) {
  std::string title = fmt::format("QuorValith: {} - {}", findings::String(f.Severity), f.Title);
  return Dialog(title, BuildMessage(f, actionLabel), actionLabel, "Keep", limit);
}

Verdict AskQuarantined(const findings::Finding& f, std::chrono::seconds limit) {
  // "Restore & allow" takes the cancel place, so a "keep" from this dialog stands for that button
  // and not for the "Keep" of Ask.
  return Dialog("QuorValith: threat quarantined - " + findings::ThreatName(f),
                QuarantinedMessage(f), "Remove", "Restore & allow", limit);
}

Verdict AskTerminalOn(Console& c, const findings::Finding& f, const std::string& actionLabel) {
  if (!c.interactive) return Verdict(VerdictUnavailable);
  std::string out = fmt::format("\n{}{}\n  [{}] {} / [k] keep > ", ui::Prefix("warn", c.emoji),
                                BuildMessage(f, actionLabel), firstLower(actionLabel), actionLabel);
  c.out.write(out.data(), static_cast<std::streamsize>(out.size()));
  // The prompt does not end in a line feed, so it could stay in the buffer while getline waits.
  c.out.flush();
  std::string line;
  std::getline(c.in, line);
  // Without a line feed the line is not complete: end of input or a read error.
  if (c.in.fail() || c.in.eof()) return Verdict(VerdictUnavailable);
  // Trimming also takes off the carriage return of "Y\r\n", which then reads as "y".
  std::string answer = AsciiLower(utf8::TrimSpace(line));
  // A label must not begin with "k", the letter the prompt offers for keep, because its first
  // letter is taken as a yes.
  std::string first = firstLower(actionLabel);
  // An empty label must not turn a bare Enter into a yes.
  if ((!first.empty() && answer == first) || answer == "y" || answer == "yes" ||
      answer == "delete" || answer == "remove") {
    return Verdict(VerdictDelete);
  }
  return Verdict(VerdictKeep);
}

Verdict AskTerminal(const findings::Finding& f, const std::string& actionLabel) {
  // The terminal test looks at descriptor 0, not at the buffer of std::cin, so redirecting the
  // stream alone does not change the result.
  Console c{std::cin, std::cout, ui::IsTerminal(0), ui::Terminal()};
  return AskTerminalOn(c, f, actionLabel);
}

}  // namespace qv::prompt
