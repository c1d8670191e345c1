#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace qv::localapi {

// The records exchanged over the local API. Times are whole Unix seconds (0 for none);
// lists are always written as arrays and keys follow each record's field order.

struct Status {
  std::string GuardVersion;
  std::string IOCsVersion;
  std::string Realtime;
  std::string Phase;
  int ScanDone = 0;
  int ScanTotal = 0;
  std::string ScanCurrent;
  int64_t LastFull = 0;
  int Repos = 0;
  std::string Service;
  std::string ServiceState;
  std::string Firewall;
  std::string FirewallState;
  std::map<std::string, std::string> Editors;
  int Critical = 0;
  int High = 0;
  int Warning = 0;
  bool HaveReport = false;
  int64_t PausedUntil = 0;
  std::vector<std::string> Attention;
  std::string Level;
  std::string ManagedBy;
  int ToReview = 0;
  int ToReviewSevere = 0;
  bool Reviews = false;
};

struct Alert {
  int64_t TS = 0;
  std::string Severity;
  std::string Title;
  std::string Path;
  std::string Reason;
  std::string Action;
  std::string Category;
  std::string Batch;
  std::string Key;
  bool Reviewed = false;
};

struct HistoryEntry {
  int64_t TS = 0;
  std::string Type;
  std::string Original;
  std::string Title;
  std::string Severity;
  bool Restorable = false;
  bool Folder = false;
};

struct Decision {
  std::string ID;
  std::string Path;
  std::string Title;
  std::string Severity;
  std::string Question;
  std::vector<std::string> Options;
};

struct Note {
  std::string Title;
  std::string Body;
  bool Good = false;
  std::string Batch;
};

struct Settings {
  std::string NotifyMode;
  std::vector<std::string> ScanRoots;
};

// Each field is set only when the client sent its key.
struct SettingsPatch {
  std::optional<std::string> NotifyMode;
  std::optional<std::vector<std::string>> ScanRoots;
};

struct FilePreview {
  std::string Path;
  int64_t Size = 0;
  bool Binary = false;
  bool Truncated = false;
  std::string Text;
  std::vector<int> Lines;
  std::string Reason;
};

struct DayStats {
  std::string Day;
  int FilesChecked = 0;
  int ThreatsStopped = 0;
  int ProjectsAdded = 0;
  bool IOCsUpdated = false;
};

struct ProjectInfo {
  std::string Path;
  std::string Name;
  int64_t LastCheck = 0;
  int Alerts = 0;
  int Locked = 0;
};

struct ActivityEvent {
  int64_t TS = 0;
  std::string Kind;
  std::string Title;
  std::string Path;
  std::string Severity;
};

struct Activity {
  std::vector<DayStats> Days;
  std::vector<ProjectInfo> Projects;
  std::vector<ActivityEvent> Recent;
  int FilesToday = 0;
};

struct ReviewRequest {
  std::vector<std::string> Keys;
  bool All = false;
};

Json ToJson(const Status& s);
Json ToJson(const Alert& a);
Json ToJson(const HistoryEntry& h);
Json ToJson(const Decision& d);
Json ToJson(const Note& n);
Json ToJson(const Settings& s);
Json ToJson(const SettingsPatch& p);
Json ToJson(const FilePreview& f);
Json ToJson(const DayStats& d);
Json ToJson(const ProjectInfo& p);
Json ToJson(const ActivityEvent& e);
Json ToJson(const Activity& a);
Json ToJson(const ReviewRequest& r);

template <typename T>
Json ToJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& v : list) out.push_back(ToJson(v));
  return out;
}

// Readers of the request bodies. Unknown keys are ignored and absent keys keep their zero
// value; a value of the wrong kind is an error. A JSON null reads as the empty record.
Result<ReviewRequest> ReviewRequestFromJson(const Json& j);
Result<SettingsPatch> SettingsPatchFromJson(const Json& j);
// One string field of a small body ({"path"}, {"answer"}, {"batch"}).
Result<std::string> StringField(const Json& j, const std::string& key);
// One integer field ({"minutes"}).
Result<int64_t> IntField(const Json& j, const std::string& key);

}  // namespace qv::localapi
