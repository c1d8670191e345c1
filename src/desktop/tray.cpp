/*
 * Turns a State into what the tray shows: Tray reduces it to a few display values, TrayMenu lays
 * these out as entries, and TrayModel decides whether the screen needs a change. The model
 * compares keys of display values, not States, so a State that differs only in unseen fields
 * causes no redraw. It returns the change for the caller to apply; mu_ guards its latest State and
 * last key.
 */
#include "desktop/tray.h"

#include <fmt/format.h>

#include "localapi/readers.h"

namespace qv::desktop {

using namespace std::chrono;

std::string relativeTime(seconds age) {
  if (age < minutes(1)) return "just now";
  if (age < hours(1)) return fmt::format("{} min ago", duration_cast<minutes>(age).count());
  if (age < hours(24)) return fmt::format("{} h ago", duration_cast<hours>(age).count());
  if (age < hours(48)) return "1 day ago";
  // Whole days, rounded down: 239 hours gives 9 days.
  return fmt::format("{} days ago", duration_cast<hours>(age).count() / 24);
}

TrayState Tray(system_clock::time_point now, const State& s) {
  if (!s.Connected) return {"amber", "● Not connected", "", 0, false, false};
  // The controller checks the status's kinds when it reads it; a record that still does
  // not read is shown as the zero status.
  auto read = localapi::StatusFromJson(*s.Status);
  const localapi::Status st = read ? *read : localapi::Status{};
  TrayState t;
  // With reviews on, only severe items still to review count: Critical 4, High 4 and
  // ToReviewSevere 1 give 1, where the sum would be 8.
  t.AlertCount = st.Reviews ? st.ToReviewSevere : st.Critical + st.High;
  // Any positive value means paused; it is not compared with now, so a pause ends here only when
  // the status says so.
  t.Paused = st.PausedUntil > 0;
  // The threat is tested first, so a pause cannot hide it: a paused guard with a threat stays red,
  // while a paused "protected" one turns amber.
  if (st.Level == "threat") {
    t.Colour = "red";
    t.StatusLine = "● Threat found";
  } else if (st.Level == "protected" && !t.Paused) {
    t.Colour = "green";
    t.StatusLine = "● Protected";
  } else {
    t.Colour = "amber";
    t.StatusLine = "● Needs attention";
  }
  // No full sweep recorded leaves the detail line empty, and TrayMenu then drops that entry.
  if (st.LastFull > 0) {
    const auto age = duration_cast<seconds>(now - system_clock::time_point(seconds(st.LastFull)));
    t.DetailLine = fmt::format("Last sweep {} · {} {}", relativeTime(age), st.Repos,
                               st.Repos == 1 ? "repo" : "repos");
  }
  t.CanScan = !t.Paused && !s.Scan.has_value();
  return t;
}

std::vector<TrayItem> TrayMenu(const TrayKey& key) {
  const TrayState& t = key.Tray;
  std::vector<TrayItem> m;
  // Without Enabled or an action, the status lines are plain text that cannot be chosen.
  m.push_back({.Label = t.StatusLine});
  if (!t.DetailLine.empty()) m.push_back({.Label = t.DetailLine});
  m.push_back({.Separator = true});
  m.push_back(
      {.Label = "Scan now", .Enabled = key.Connected && t.CanScan, .Action = TrayAction::Scan});
  m.push_back({.Label = fmt::format("Recent alerts ({})", t.AlertCount),
               .Enabled = true,
               .Action = TrayAction::Alerts});
  m.push_back({.Label = "Open QuorValith…", .Enabled = true, .Action = TrayAction::Open});
  m.push_back({.Separator = true});
  if (!key.Connected) {
    m.push_back({.Label = "Pause protection…"});
  } else if (t.Paused) {
    m.push_back({.Label = "Resume protection", .Enabled = true, .Action = TrayAction::Resume});
  } else {
    m.push_back({.Label = "Pause protection…",
                 .Enabled = true,
                 .Action = TrayAction::Pause,
                 .PauseSubmenu = true});
  }
  m.push_back({.Label = "Quit app", .Enabled = true, .Action = TrayAction::Quit});
  return m;
}

std::string_view TrayIconName(std::string_view colour) {
  if (colour == "red") return "quorvalith-tray-red";
  if (colour == "green") return "quorvalith-tray-green";
  return "quorvalith-tray-amber";
}

std::optional<TrayChange> TrayModel::Update(system_clock::time_point now, const State& s) {
  std::lock_guard lock(mu_);
  // Stored even before Start, which draws from it.
  latest_ = s;
  if (!started_) return std::nullopt;
  return applyLocked(now);
}

std::optional<TrayChange> TrayModel::Start(system_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (started_) return std::nullopt;
  started_ = true;
  last_.reset();
  return applyLocked(now);
}

State TrayModel::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

std::optional<TrayChange> TrayModel::applyLocked(system_clock::time_point now) {
  // The key holds the finished texts, so "2 min ago" turning into "3 min ago" makes a new key
  // although the State is the same.
  TrayKey key{Tray(now, latest_), latest_.Connected};
  if (last_ && *last_ == key) return std::nullopt;
  // Compared apart from the key, so a change of text alone yields a menu and leaves Icon empty.
  const bool colourChanged = !last_ || last_->Tray.Colour != key.Tray.Colour;
  TrayChange c{TrayMenu(key), std::nullopt};
  if (colourChanged) c.Icon = std::string(TrayIconName(key.Tray.Colour));
  last_ = std::move(key);
  return c;
}

}  // namespace qv::desktop
