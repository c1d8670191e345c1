#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "findings/findings.h"
#include "ui/text.h"

namespace qv::ui {

// UI is the terminal printer. Everything goes to one output stream (standard output
// unless another is given), errors included.
class UI {
 public:
  // A zero value: no colour, no emoji, writing to standard output.
  UI() = default;

  bool CI = false;     // progress lines are dropped; a step counter shows only its last step
  bool Quiet = false;  // nothing is printed and no meter is drawn

  // Writes to standard output; colour and emoji only outside CI mode, without NO_COLOR
  // and on a terminal.
  static UI New(bool ci, bool quiet);
  // The same with another output and the answer of the terminal test given.
  static UI New(bool ci, bool quiet, std::ostream& out, bool outIsCharDevice);

  std::string Mark(std::string_view key, std::string_view fallback) const;
  std::string SeverityPrefix(findings::Severity sev) const;
  std::string C(std::string_view color, std::string_view text) const;
  bool Color() const { return color_; }
  bool Live() const { return barLive_; }

  template <typename... Args>
  void P(fmt::format_string<Args...> f, Args&&... args) {
    if (Quiet) return;
    line(fmt::format(f, std::forward<Args>(args)...));
  }

  // The entries below clean every text they are given (Clean), so a caller can pass text
  // from scanned files as it is. P prints its arguments unchanged.
  void OK(std::string_view msg);
  void Info(std::string_view msg);
  void Warn(std::string_view msg);
  void Err(std::string_view msg);
  void Progress(std::string_view msg);
  void Section(std::string_view title);
  void Banner(std::string_view version, std::string_view iocVersion);
  void Finding(const findings::Finding& f);
  void Summary(const findings::Stats& s);
  void Remediation(const std::vector<findings::Finding>& list);

  std::string Bar(double fraction, std::string_view color) const;
  void Meter(double fraction, std::string_view label, std::string_view detail);
  void Step(int i, int n, std::string_view label);

 private:
  std::string emojiPrefix(std::string_view key) const;
  void status(std::string_view key, std::string_view fallback, std::string_view color,
              std::string_view msg);
  void line(const std::string& text);
  void write(std::string_view s);

  bool color_ = false;
  bool emoji_ = false;
  bool barLive_ = false;
  std::ostream* out_ = nullptr;  // null means standard output
};

}  // namespace qv::ui
