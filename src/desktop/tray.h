#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/state.h"

namespace qv::desktop {

// The tray's view of one State: the icon's colour ("red", "green" or "amber"), two status
// lines, the number of alerts to look at, and what the menu offers.
struct TrayState {
  std::string Colour;
  std::string StatusLine;
  std::string DetailLine;  // empty when there is nothing to say
  int AlertCount = 0;
  bool Paused = false;
  bool CanScan = false;

  bool operator==(const TrayState&) const = default;
};

// A pause the tray offers, in the order shown.
struct PauseOption {
  std::string_view Label;
  int Minutes = 0;
};
inline constexpr PauseOption kPauseOptions[] = {
    {"15 minutes", 15}, {"1 hour", 60}, {"4 hours", 240}};

// The age shown in the detail line: "just now" under a minute (and for a negative age),
// then whole minutes, whole hours, "1 day ago" under 48 hours, whole days.
std::string relativeTime(std::chrono::seconds age);

// The tray's view of s at now (wall clock): not connected is amber "● Not connected";
// connected reads the guard's level, paused and last full sweep.
TrayState Tray(std::chrono::system_clock::time_point now, const State& s);

// What a menu on screen shows: equal keys need no new menu.
struct TrayKey {
  TrayState Tray;
  bool Connected = false;
  bool operator==(const TrayKey&) const = default;
};

// One entry of the tray's menu, top to bottom. An item without an action does nothing;
// the pause entry carries its submenu of kPauseOptions.
enum class TrayAction { None, Scan, Alerts, Open, Resume, Pause, Quit };
struct TrayItem {
  bool Separator = false;
  std::string Label{};
  bool Enabled = false;
  TrayAction Action = TrayAction::None;
  bool PauseSubmenu = false;
};
std::vector<TrayItem> TrayMenu(const TrayKey& key);

// The icon for a colour: "red" and "green" have their own, anything else is amber.
std::string_view TrayIconName(std::string_view colour);

// What the tray must change on screen for the latest State: a menu (and the icon when the
// colour changed, or on the first time). Nothing when the menu on screen is current.
struct TrayChange {
  std::vector<TrayItem> Menu;
  std::optional<std::string> Icon;
};

// TrayModel remembers the latest State and the key of the menu on screen, so the menu is
// rebuilt only when what it shows changes (also when the detail line's age moves on).
// Safe to call from any thread.
class TrayModel {
 public:
  // Stores the State; a change to apply when the tray exists (Start ran).
  std::optional<TrayChange> Update(std::chrono::system_clock::time_point now, const State& s);
  // The tray exists from now on: forgets the menu on screen and applies the latest State.
  // Only the first call does anything.
  std::optional<TrayChange> Start(std::chrono::system_clock::time_point now);
  // The latest State given to Update.
  State Latest() const;

 private:
  std::optional<TrayChange> applyLocked(std::chrono::system_clock::time_point now);

  mutable std::mutex mu_;
  bool started_ = false;
  State latest_;
  std::optional<TrayKey> last_;
};

}  // namespace qv::desktop
