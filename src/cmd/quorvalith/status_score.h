#pragma once

// The status page's score: eight checks drawn from what the guard and the other commands
// leave behind, the verdict they add up to and the lines of the page's header. Everything
// here is pure; readHealth in status.cpp gathers the facts.

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/ui.h"

namespace qv::cli {

struct check {
  std::string name;
  int points = 0;
  int max = 0;
  std::string note;
  std::string fix;  // empty when there is nothing to run

  bool operator==(const check&) const = default;
};

struct health {
  bool alive = false;  // heartbeat read and fresh
  std::string guardVersion;
  std::string realtime;  // the watcher's mode word; "off" or empty when none
  std::string service;   // the autostart state of the service manager
  bool systemService = false;
  std::string firewall;                        // the C2 block's one-line description
  std::map<std::string, std::string> editors;  // name -> task.allowAutomaticTasks as text
  std::string iocVersion;
  time_t lastFull = 0;  // 0: no full sweep yet
  int repos = 0;
  bool haveReport = false;
  int critical = 0;
  int high = 0;
  time_t now = 0;

  // Eight checks whose maxima add up to 100.
  std::vector<check> checks() const;
};

// The age of a date-named indicator version ("2026.11.30..." at midnight UTC), in seconds;
// false when the version does not begin with such a date.
std::pair<int64_t, bool> iocAge(std::string_view version, time_t now);

// Words at runs of white space, greedily joined into lines of at most width bytes; a longer
// word stands alone. An empty text gives one empty line.
std::vector<std::string> wrapText(std::string_view text, size_t width);

struct verdict {
  std::string word;   // "PROTECTED", ...
  std::string style;  // the printer's colour name
  std::string text;
};
verdict verdictOf(const std::vector<check>& checks, const health& h);
int scoreOf(const std::vector<check>& checks);

// "2026-12-05 14:03" in local time.
std::string localMinute(time_t t);

// The page's header (logo and score with colour, five plain lines without) and the
// PROTECTION list of checks.
std::vector<std::string> statusHeader(const ui::UI& u, const std::vector<check>& checks,
                                      const health& h);
std::vector<std::string> statusChecks(const ui::UI& u, const std::vector<check>& checks);

// The shield drawn beside the score: nine lines of 20 columns.
extern const std::vector<std::string_view> kShield;

}  // namespace qv::cli
