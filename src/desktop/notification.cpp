/*
 * Builds the notifications for alerts, decisions and notes, and the ids that go with them. The
 * builders work from their arguments alone, so the same input gives the same id. AlertNotification
 * takes its id from AlertKey, while ActionCategory names the button set that DecisionNotification
 * produced.
 */
#include "desktop/notification.h"

#include <fmt/format.h>

#include "base/localtime.h"
#include "base/path.h"
#include "base/strings.h"
#include "helpers/helpers.h"

namespace qv::desktop {

// Only the first alert's batch is looked at; an empty list is hashed as no bytes.
std::string AlertKey(const std::vector<localapi::Alert>& alerts) {
  if (!alerts.empty() && !alerts.front().Batch.empty()) return alerts.front().Batch;
  std::string data;
  for (const auto& a : alerts) {
    data += a.Path;
    // The zero byte keeps {"ab", "c"} and {"a", "bc"} from hashing the same bytes.
    data += '\0';
  }
  return helpers::SHA256Hex(data).substr(0, 12);
}

Notification AlertNotification(const std::vector<localapi::Alert>& alerts) {
  Notification n;
  n.ID = "alert-" + AlertKey(alerts);
  n.Title = alerts.size() == 1 ? "QuorValith found a threat"
                               : fmt::format("QuorValith found {} threats", alerts.size());
  std::vector<std::string> names;
  for (size_t i = 0; i < alerts.size() && i < 3; ++i) names.push_back(BaseName(alerts[i].Path));
  n.Body = Join(names, "\n");
  return n;
}

Notification DecisionNotification(bool buttons, const localapi::Decision& d) {
  Notification n;
  n.ID = "decision-" + d.ID;
  n.Title = d.Title;
  n.Body = d.Question.empty() ? d.Path : d.Question;
  if (buttons) {
    for (const auto& opt : d.Options) {
      // Options other than these two get no button, so a decision offering only "quarantine" ends
      // with the hint below.
      if (opt == "keep") n.Actions.push_back({"keep", "Keep it"});
      if (opt == "delete") n.Actions.push_back({"delete", "Remove it"});
    }
  }
  if (n.Actions.empty()) n.Body += "\nOpen QuorValith to choose.";
  return n;
}

Notification NoteNotification(const localapi::Note& note) {
  return Notification{"note-" + note.Batch, note.Title, note.Body, {}};
}

std::string ActionCategory(const std::vector<Action>& actions) {
  if (actions.empty()) return "";
  std::vector<std::string> ids;
  for (const auto& a : actions) ids.push_back(a.ID);
  return "qv-" + Join(ids, "-");
}

std::string FallbackNotificationID(std::chrono::system_clock::time_point now) {
  // Rounding down keeps the fraction from going negative: a quarter second before 1970 gives
  // second -1 and 750000000 nanoseconds.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  return fmt::format("qv-{}.{:09}", FormatLocal(secs, "%Y%m%d%H%M%S"), frac);
}

}  // namespace qv::desktop
