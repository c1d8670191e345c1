#pragma once

#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "localapi/hub.h"
#include "localapi/records.h"

namespace qv::localapi {

// Readers of the reply records, the client's side of records.h. As the guard's own
// decoder reads bodies: unknown keys are ignored, absent keys and null keep the zero
// value, a value of the wrong kind (a fraction or an out-of-range number for an integer
// included) is an error naming the key. A record must be a JSON object and a list an array;
// null reads as the empty record or list.

Result<Status> StatusFromJson(const Json& j);
Result<Alert> AlertFromJson(const Json& j);
Result<HistoryEntry> HistoryEntryFromJson(const Json& j);
Result<Decision> DecisionFromJson(const Json& j);
Result<Note> NoteFromJson(const Json& j);
Result<Settings> SettingsFromJson(const Json& j);
Result<FilePreview> FilePreviewFromJson(const Json& j);
Result<Activity> ActivityFromJson(const Json& j);

Result<std::vector<Alert>> AlertsFromJson(const Json& j);
Result<std::vector<HistoryEntry>> HistoryFromJson(const Json& j);
Result<std::vector<Decision>> DecisionsFromJson(const Json& j);

// One message of the event stream, {"type", "data"}: the type must be a string (absent
// reads as ""), the data is kept as it is and is absent when missing or null.
Result<Event> EventFromJson(const Json& j);

}  // namespace qv::localapi
