#pragma once

// The support bundle a user sends when they want help with a detection, and the redaction
// that masks secrets and personal data in it and in anything else that leaves the machine.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "journal/journal.h"

namespace qv::feedback {

// Masks token-shaped secrets, key-value secrets and URL credentials always, and the home
// folder, host name and user name when they are set (an empty field switches its step off).
struct Redactor {
  std::string Home{};  // shown as "~"
  std::string User{};  // shown as "<user>"
  std::string Host{};  // shown as "<host>"

  std::string Text(std::string_view s) const;
};

// What WriteBundle wrote.
struct Bundle {
  std::string Path{};
  std::vector<std::string> Files{};  // entry names, in order
  int Events = 0;                    // journal events included
};

// The guard's log contributes its last 2000 lines, the latest report its last 100,000.
inline constexpr size_t kGuardLogLines = 2000;
inline constexpr size_t kReportLines = 100000;

// Writes the zip at zipPath (mode 0600, replacing a file there) from the journal of home
// since `since`, the tail of its guard log, its latest report, the summary and the settings
// text. With a redactor every entry is masked first. Empty entries are left out.
Result<Bundle> WriteBundle(const std::string& zipPath, const std::string& home,
                           std::string_view summary, std::string_view settings,
                           const Redactor* redactor, journal::TimePoint since);

// The last n lines of a file, ending with one line feed; empty when it cannot be read.
std::string tailLines(const std::string& path, size_t n);

// The README of a bundle.
std::string readme(journal::TimePoint created, journal::TimePoint since, int events, bool redacted);

}  // namespace qv::feedback
