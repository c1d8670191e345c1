#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "findings/findings.h"
#include "platform/run.h"

namespace qv::prompt {

// The user's answer to a question about a threat: one of the four values below.
using Verdict = std::string;

inline constexpr std::string_view VerdictDelete = "delete";    // OK, or yes on the terminal
inline constexpr std::string_view VerdictKeep = "keep";        // cancel, or any other answer
inline constexpr std::string_view VerdictTimeout = "timeout";  // time ran out or OK came too late
inline constexpr std::string_view VerdictUnavailable = "unavailable";  // nobody could be asked

using QuestionFn = std::function<Verdict(const std::string& title, const std::string& text,
                                         const std::string& okLabel, const std::string& cancelLabel,
                                         std::chrono::seconds limit)>;
using InfoFn = std::function<Status(const std::string& title, const std::string& text,
                                    std::chrono::seconds limit)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The dialogs in use; they hold the native ones unless a caller (or a test) replaces them.
extern QuestionFn QuestionDialog;
extern InfoFn InfoDialog;

// The body of a decision question about a finding: threat, file, why, evidence, question.
std::string BuildMessage(const findings::Finding& f, const std::string& actionLabel);
// The body of the question about a file that is already in quarantine.
std::string QuarantinedMessage(const findings::Finding& f);

// Asks through QuestionDialog; an OK in the last half second of the limit is a timeout.
Verdict Dialog(const std::string& title, const std::string& text, const std::string& okLabel,
               const std::string& cancelLabel, std::chrono::seconds limit);
// Dialog with the question and the clock given.
Verdict DialogWith(const QuestionFn& question, const Clock& now, const std::string& title,
                   const std::string& text, const std::string& okLabel,
                   const std::string& cancelLabel, std::chrono::seconds limit);

// The decision dialog about a finding; the OK button carries the action label.
Verdict Ask(const findings::Finding& f, const std::string& actionLabel, std::chrono::seconds limit);
// The dialog about a quarantined file: "Remove" or "Restore & allow".
Verdict AskQuarantined(const findings::Finding& f, std::chrono::seconds limit);

// The question on the terminal (standard input and output); "unavailable" when standard
// input is not a terminal or no line can be read.
Verdict AskTerminal(const findings::Finding& f, const std::string& actionLabel);

// The terminal AskTerminal talks to.
struct Console {
  std::istream& in;
  std::ostream& out;
  bool interactive;  // standard input is a terminal
  bool emoji;        // the printer's terminal test for its emoji prefix
};
Verdict AskTerminalOn(Console& c, const findings::Finding& f, const std::string& actionLabel);

// While one lives, the native dialogs this thread shows are closed as soon as fd becomes
// readable (they then answer "unavailable"); a stopping guard so takes back what it asked.
// Scopes nest; the innermost one counts.
class CloseOn {
 public:
  explicit CloseOn(int fd);
  ~CloseOn();
  CloseOn(const CloseOn&) = delete;
  CloseOn& operator=(const CloseOn&) = delete;
  // The descriptor of the innermost scope of this thread; -1 outside any.
  static int Current();

 private:
  int prev_;
};

// The native dialogs: zenity, run without a shell. Without a display, or without zenity,
// a question is "unavailable" and an information box an error.
Verdict nativeDialog(const std::string& title, const std::string& text, const std::string& okLabel,
                     const std::string& cancelLabel, std::chrono::seconds limit);
Status nativeInfo(const std::string& title, const std::string& text, std::chrono::seconds limit);
// The same through the given runner and clock.
Verdict nativeDialogWith(const platform::Runner& run, const Clock& now, const std::string& title,
                         const std::string& text, const std::string& okLabel,
                         const std::string& cancelLabel, std::chrono::seconds limit);
Status nativeInfoWith(const platform::Runner& run, const Clock& now, const std::string& title,
                      const std::string& text, std::chrono::seconds limit);

// The evidence part of a question: the first 8 evidence entries, else the details.
std::vector<std::string> evidenceLines(const findings::Finding& f);

}  // namespace qv::prompt
