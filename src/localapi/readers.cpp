#include "localapi/readers.h"

#include <limits>
#include <type_traits>

namespace qv::localapi {
namespace {

qv::Status requireObject(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return Fail(Errorf("json: cannot read {} into a record of type {}", JsonKindName(j), what));
}

// Reads the fields of one object, keeping the first error; a missing or null key leaves
// the field as it is.
class Fields {
 public:
  explicit Fields(const Json& j) : j_(j) {}

  const Json* find(const char* key) {
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(Error e) {
    if (!err_) err_ = std::move(e);
  }

  void Str(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(JsonKindError(key, "string", *v));
      }
    }
  }
  void Bool(const char* key, bool& out) {
    if (const Json* v = find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        fail(JsonKindError(key, "bool", *v));
      }
    }
  }
  template <typename I>
  void Int(const char* key, I& out) {
    if (const Json* v = find(key)) {
      auto n = readInt<I>(key, *v);
      if (n) {
        out = *n;
      } else {
        fail(n.error());
      }
    }
  }
  void Strings(const char* key, std::vector<std::string>& out) {
    readList(key, out, [key](const Json& v) -> Result<std::string> {
      if (!v.is_string()) return Fail(JsonKindError(key, "string", v));
      return v.get<std::string>();
    });
  }
  void Ints(const char* key, std::vector<int>& out) {
    readList(key, out, [key](const Json& v) { return readInt<int>(key, v); });
  }
  void StringMap(const char* key, std::map<std::string, std::string>& out) {
    if (const Json* v = find(key)) {
      if (!v->is_object()) return fail(JsonKindError(key, "map[string]string", *v));
      std::map<std::string, std::string> m;
      for (const auto& [k, item] : v->items()) {
        if (item.is_null()) {
          m[k];
        } else if (item.is_string()) {
          m[k] = item.get<std::string>();
        } else {
          return fail(JsonKindError(key, "string", item));
        }
      }
      out = std::move(m);
    }
  }
  template <typename T, typename F>
  void List(const char* key, std::vector<T>& out, F read) {
    readList(key, out, read);
  }

  template <typename T>
  Result<T> Done(T value) {
    if (err_) return Fail(*err_);
    return value;
  }

 private:
  template <typename I>
  static Result<I> readInt(const char* key, const Json& v) {
    constexpr std::string_view kName = std::is_same_v<I, int64_t> ? "int64" : "int";
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        return Fail(JsonKindError(key, kName, v));
      }
      return static_cast<I>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) {
      int64_t n = v.get<int64_t>();
      if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) {
        return Fail(JsonKindError(key, kName, v));
      }
      return static_cast<I>(n);
    }
    return Fail(JsonKindError(key, kName, v));
  }

  template <typename T, typename F>
  void readList(const char* key, std::vector<T>& out, F read) {
    if (const Json* v = find(key)) {
      if (!v->is_array()) return fail(JsonKindError(key, "array", *v));
      std::vector<T> list;
      list.reserve(v->size());
      for (const auto& item : *v) {
        auto r = read(item);
        if (!r) return fail(r.error());
        list.push_back(std::move(*r));
      }
      out = std::move(list);
    }
  }

  const Json& j_;
  std::optional<Error> err_;
};

template <typename T, typename F>
Result<std::vector<T>> listFromJson(const Json& j, F read) {
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(Errorf("json: cannot read {} into a list", JsonKindName(j)));
  out.reserve(j.size());
  for (const auto& item : j) {
    auto r = read(item);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<DayStats> dayStatsFromJson(const Json& j) {
  if (auto ok = requireObject(j, "DayStats"); !ok) return Fail(ok.error());
  DayStats d;
  Fields f(j);
  f.Str("day", d.Day);
  f.Int("files_checked", d.FilesChecked);
  f.Int("threats_stopped", d.ThreatsStopped);
  f.Int("projects_added", d.ProjectsAdded);
  f.Bool("iocs_updated", d.IOCsUpdated);
  return f.Done(std::move(d));
}

Result<ProjectInfo> projectInfoFromJson(const Json& j) {
  if (auto ok = requireObject(j, "ProjectInfo"); !ok) return Fail(ok.error());
  ProjectInfo p;
  Fields f(j);
  f.Str("path", p.Path);
  f.Str("name", p.Name);
  f.Int("last_check", p.LastCheck);
  f.Int("alerts", p.Alerts);
  f.Int("locked", p.Locked);
  return f.Done(std::move(p));
}

Result<ActivityEvent> activityEventFromJson(const Json& j) {
  if (auto ok = requireObject(j, "ActivityEvent"); !ok) return Fail(ok.error());
  ActivityEvent e;
  Fields f(j);
  f.Int("ts", e.TS);
  f.Str("kind", e.Kind);
  f.Str("title", e.Title);
  f.Str("path", e.Path);
  f.Str("severity", e.Severity);
  return f.Done(std::move(e));
}

}  // namespace

Result<Status> StatusFromJson(const Json& j) {
  if (auto ok = requireObject(j, "Status"); !ok) return Fail(ok.error());
  Status s;
  Fields f(j);
  f.Str("guard_version", s.GuardVersion);
  f.Str("iocs_version", s.IOCsVersion);
  f.Str("realtime", s.Realtime);
  f.Str("phase", s.Phase);
  f.Int("scan_done", s.ScanDone);
  f.Int("scan_total", s.ScanTotal);
  f.Str("scan_current", s.ScanCurrent);
  f.Int("last_full", s.LastFull);
  f.Int("repos", s.Repos);
  f.Str("service", s.Service);
  f.Str("service_state", s.ServiceState);
  f.Str("firewall", s.Firewall);
  f.Str("firewall_state", s.FirewallState);
  f.StringMap("editors", s.Editors);
  f.Int("critical", s.Critical);
  f.Int("high", s.High);
  f.Int("warning", s.Warning);
  f.Bool("have_report", s.HaveReport);
  f.Int("paused_until", s.PausedUntil);
  f.Strings("attention", s.Attention);
  f.Str("level", s.Level);
  f.Str("managed_by", s.ManagedBy);
  f.Int("to_review", s.ToReview);
  f.Int("to_review_severe", s.ToReviewSevere);
  f.Bool("reviews", s.Reviews);
  return f.Done(std::move(s));
}

Result<Alert> AlertFromJson(const Json& j) {
  if (auto ok = requireObject(j, "Alert"); !ok) return Fail(ok.error());
  Alert a;
  Fields f(j);
  f.Int("ts", a.TS);
  f.Str("severity", a.Severity);
  f.Str("title", a.Title);
  f.Str("path", a.Path);
  f.Str("reason", a.Reason);
  f.Str("action", a.Action);
  f.Str("category", a.Category);
  f.Str("batch", a.Batch);
  f.Str("key", a.Key);
  f.Bool("reviewed", a.Reviewed);
  return f.Done(std::move(a));
}

Result<HistoryEntry> HistoryEntryFromJson(const Json& j) {
  if (auto ok = requireObject(j, "HistoryEntry"); !ok) return Fail(ok.error());
  HistoryEntry h;
  Fields f(j);
  f.Int("ts", h.TS);
  f.Str("type", h.Type);
  f.Str("original", h.Original);
  f.Str("title", h.Title);
  f.Str("severity", h.Severity);
  f.Bool("restorable", h.Restorable);
  f.Bool("folder", h.Folder);
  return f.Done(std::move(h));
}

Result<Decision> DecisionFromJson(const Json& j) {
  if (auto ok = requireObject(j, "Decision"); !ok) return Fail(ok.error());
  Decision d;
  Fields f(j);
  f.Str("id", d.ID);
  f.Str("path", d.Path);
  f.Str("title", d.Title);
  f.Str("severity", d.Severity);
  f.Str("question", d.Question);
  f.Strings("options", d.Options);
  return f.Done(std::move(d));
}

Result<Note> NoteFromJson(const Json& j) {
  if (auto ok = requireObject(j, "Note"); !ok) return Fail(ok.error());
  Note n;
  Fields f(j);
  f.Str("title", n.Title);
  f.Str("body", n.Body);
  f.Bool("good", n.Good);
  f.Str("batch", n.Batch);
  return f.Done(std::move(n));
}

Result<Settings> SettingsFromJson(const Json& j) {
  if (auto ok = requireObject(j, "Settings"); !ok) return Fail(ok.error());
  Settings s;
  Fields f(j);
  f.Str("notify_mode", s.NotifyMode);
  f.Strings("scan_roots", s.ScanRoots);
  return f.Done(std::move(s));
}

Result<FilePreview> FilePreviewFromJson(const Json& j) {
  if (auto ok = requireObject(j, "FilePreview"); !ok) return Fail(ok.error());
  FilePreview p;
  Fields f(j);
  f.Str("path", p.Path);
  f.Int("size", p.Size);
  f.Bool("binary", p.Binary);
  f.Bool("truncated", p.Truncated);
  f.Str("text", p.Text);
  f.Ints("lines", p.Lines);
  f.Str("reason", p.Reason);
  return f.Done(std::move(p));
}

Result<Activity> ActivityFromJson(const Json& j) {
  if (auto ok = requireObject(j, "Activity"); !ok) return Fail(ok.error());
  Activity a;
  Fields f(j);
  f.List("days", a.Days, dayStatsFromJson);
  f.List("projects", a.Projects, projectInfoFromJson);
  f.List("recent", a.Recent, activityEventFromJson);
  f.Int("files_today", a.FilesToday);
  return f.Done(std::move(a));
}

Result<std::vector<Alert>> AlertsFromJson(const Json& j) {
  return listFromJson<Alert>(j, AlertFromJson);
}

Result<std::vector<HistoryEntry>> HistoryFromJson(const Json& j) {
  return listFromJson<HistoryEntry>(j, HistoryEntryFromJson);
}

Result<std::vector<Decision>> DecisionsFromJson(const Json& j) {
  return listFromJson<Decision>(j, DecisionFromJson);
}

Result<Event> EventFromJson(const Json& j) {
  if (auto ok = requireObject(j, "Event"); !ok) return Fail(ok.error());
  Event e;
  Fields f(j);
  f.Str("type", e.Type);
  if (const Json* data = f.find("data")) e.Data = std::make_shared<const Json>(*data);
  return f.Done(std::move(e));
}

}  // namespace qv::localapi
