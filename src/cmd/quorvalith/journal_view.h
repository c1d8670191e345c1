#pragma once

// The text of the history command: each detection once with how often it was seen,
// followed by actions and decisions, or every event in time order; and its "--since" value.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "journal/journal.h"

namespace qv::cli {

// The cut-off of a "--since" value (30m, 24h, 7d, 2w or 2026-10-01); the zero time for "".
Result<journal::TimePoint> parseSince(std::string_view value, journal::TimePoint now);

// The default view: collapsed detections, then actions and decisions, then two hint lines.
std::string formatJournal(const std::vector<journal::Event>& events, int limit, bool details);
// The flat view: every event of the selection, oldest first.
std::string formatJournalAll(const std::vector<journal::Event>& events, int limit, bool details);

// One detection of the default view.
struct group {
  journal::Event first;
  journal::Event last;
  int count = 0;
};

std::string groupKey(const journal::Event& e);
std::vector<group> collapse(const std::vector<journal::Event>& events);
std::string state(const journal::Event& e);
std::string target(const journal::Event& e);
std::string label(const journal::Event& e);
std::string shortTime(std::string_view ts);
// A number read from the journal printed the way the views show values ("1.5e+06").
std::string valueText(const Json* v);

template <typename T>
std::vector<T> tail(const std::vector<T>& list, int limit) {
  if (limit > 0 && static_cast<size_t>(limit) < list.size()) {
    return std::vector<T>(list.end() - limit, list.end());
  }
  return list;
}

}  // namespace qv::cli
