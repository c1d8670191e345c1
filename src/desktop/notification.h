#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "localapi/records.h"

namespace qv::desktop {

// A button of a notification: ID is the answer word sent to the guard ("keep", "delete").
struct Action {
  std::string ID;
  std::string Label;
};

// A desktop notification as the app builds it. The text is plain: escaping for the
// notification server is the native shell's job. The ID's prefix routes a click:
// "alert-" (alerts), "decision-" (a question), "note-" (a note of the guard), "qv-" (one
// that had no id).
struct Notification {
  std::string ID;
  std::string Title;
  std::string Body;  // lines separated by line feeds
  std::vector<Action> Actions;
};

// Notifier shows notifications; the native shell implements it over the desktop's
// notification service, tests with a fake.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual qv::Status Show(const Notification& n) = 0;
  // Whether notifications can carry buttons.
  virtual bool SupportsActions() = 0;
};

// The key of a batch of alerts: the first alert's batch, or, when it has none, the first
// 12 lower-case hex digits of the SHA-256 over every path, each followed by a zero byte.
std::string AlertKey(const std::vector<localapi::Alert>& alerts);

// One notification for a batch of alerts (not empty): "alert-" + AlertKey, a title that
// counts the threats, the file names of the first three alerts as the body, no buttons.
Notification AlertNotification(const std::vector<localapi::Alert>& alerts);

// A question of the guard: "decision-" + its id, its title, its question (or its path when
// there is none); with buttons supported "Keep it" and "Remove it" for the options "keep"
// and "delete" in the decision's order; without any button a hint to open the app.
Notification DecisionNotification(bool buttons, const localapi::Decision& d);

// A note the guard wants the app to show: "note-" + its batch, its title and body.
Notification NoteNotification(const localapi::Note& n);

// The id of a button set: "qv-" + the action ids joined by "-"; empty for no actions.
std::string ActionCategory(const std::vector<Action>& actions);

// The id of a notification that has none: "qv-" + the local date and time as digits to the
// second, a point and nine digits of the second's fraction.
std::string FallbackNotificationID(std::chrono::system_clock::time_point now);

}  // namespace qv::desktop
