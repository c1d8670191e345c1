#include "localapi/records.h"

#include <limits>

namespace qv::localapi {
namespace {

Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

qv::Status requireObject(const Json& j) {
  if (j.is_object() || j.is_null()) return {};
  return Fail(
      Error(fmt::format("json: cannot read {} into a request of type object", JsonKindName(j))));
}

Result<std::vector<std::string>> stringList(const Json& v, const std::string& key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(JsonKindError(key, "[]string", v));
  for (const auto& item : v) {
    if (!item.is_string()) return Fail(JsonKindError(key, "string", item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Json ToJson(const Status& s) {
  Json editors = Json::object();
  for (const auto& [name, state] : s.Editors) editors[name] = state;
  Json j{{"guard_version", s.GuardVersion},
         {"iocs_version", s.IOCsVersion},
         {"realtime", s.Realtime},
         {"phase", s.Phase},
         {"scan_done", s.ScanDone},
         {"scan_total", s.ScanTotal},
         {"scan_current", s.ScanCurrent},
         {"last_full", s.LastFull},
         {"repos", s.Repos},
         {"service", s.Service},
         {"service_state", s.ServiceState},
         {"firewall", s.Firewall},
         {"firewall_state", s.FirewallState},
         {"editors", editors},
         {"critical", s.Critical},
         {"high", s.High},
         {"warning", s.Warning},
         {"have_report", s.HaveReport},
         {"paused_until", s.PausedUntil},
         {"attention", strings(s.Attention)},
         {"level", s.Level},
         {"managed_by", s.ManagedBy},
         {"to_review", s.ToReview},
         {"to_review_severe", s.ToReviewSevere}};
  if (s.Reviews) j["reviews"] = true;
  return j;
}

Json ToJson(const Alert& a) {
  Json j{{"ts", a.TS},     {"severity", a.Severity}, {"title", a.Title},
         {"path", a.Path}, {"reason", a.Reason},     {"action", a.Action}};
  if (!a.Category.empty()) j["category"] = a.Category;
  if (!a.Batch.empty()) j["batch"] = a.Batch;
  if (!a.Key.empty()) j["key"] = a.Key;
  if (a.Reviewed) j["reviewed"] = true;
  return j;
}

Json ToJson(const HistoryEntry& h) {
  Json j{{"ts", h.TS},       {"type", h.Type},         {"original", h.Original},
         {"title", h.Title}, {"severity", h.Severity}, {"restorable", h.Restorable}};
  if (h.Folder) j["folder"] = true;
  return j;
}

Json ToJson(const Decision& d) {
  return Json{{"id", d.ID},
              {"path", d.Path},
              {"title", d.Title},
              {"severity", d.Severity},
              {"question", d.Question},
              {"options", strings(d.Options)}};
}

Json ToJson(const Note& n) {
  Json j{{"title", n.Title}, {"body", n.Body}, {"good", n.Good}};
  if (!n.Batch.empty()) j["batch"] = n.Batch;
  return j;
}

Json ToJson(const Settings& s) {
  return Json{{"notify_mode", s.NotifyMode}, {"scan_roots", strings(s.ScanRoots)}};
}

Json ToJson(const SettingsPatch& p) {
  Json j = Json::object();
  if (p.NotifyMode) j["notify_mode"] = *p.NotifyMode;
  if (p.ScanRoots) j["scan_roots"] = strings(*p.ScanRoots);
  return j;
}

Json ToJson(const FilePreview& f) {
  Json lines = Json::array();
  for (int n : f.Lines) lines.push_back(n);
  return Json{{"path", f.Path}, {"size", f.Size}, {"binary", f.Binary}, {"truncated", f.Truncated},
              {"text", f.Text}, {"lines", lines}, {"reason", f.Reason}};
}

Json ToJson(const DayStats& d) {
  return Json{{"day", d.Day},
              {"files_checked", d.FilesChecked},
              {"threats_stopped", d.ThreatsStopped},
              {"projects_added", d.ProjectsAdded},
              {"iocs_updated", d.IOCsUpdated}};
}

Json ToJson(const ProjectInfo& p) {
  return Json{{"path", p.Path},
              {"name", p.Name},
              {"last_check", p.LastCheck},
              {"alerts", p.Alerts},
              {"locked", p.Locked}};
}

Json ToJson(const ActivityEvent& e) {
  Json j{{"ts", e.TS}, {"kind", e.Kind}, {"title", e.Title}};
  if (!e.Path.empty()) j["path"] = e.Path;
  if (!e.Severity.empty()) j["severity"] = e.Severity;
  return j;
}

Json ToJson(const Activity& a) {
  return Json{{"days", ToJson(a.Days)},
              {"projects", ToJson(a.Projects)},
              {"recent", ToJson(a.Recent)},
              {"files_today", a.FilesToday}};
}

Json ToJson(const ReviewRequest& r) {
  Json j = Json::object();
  if (!r.Keys.empty()) j["keys"] = strings(r.Keys);
  if (r.All) j["all"] = true;
  return j;
}

Result<ReviewRequest> ReviewRequestFromJson(const Json& j) {
  if (auto ok = requireObject(j); !ok) return Fail(ok.error());
  ReviewRequest r;
  if (j.is_null()) return r;
  if (auto it = j.find("keys"); it != j.end()) {
    auto keys = stringList(*it, "keys");
    if (!keys) return Fail(keys.error());
    r.Keys = std::move(*keys);
  }
  if (auto it = j.find("all"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(JsonKindError("all", "bool", *it));
    r.All = it->get<bool>();
  }
  return r;
}

Result<SettingsPatch> SettingsPatchFromJson(const Json& j) {
  if (auto ok = requireObject(j); !ok) return Fail(ok.error());
  SettingsPatch p;
  if (j.is_null()) return p;
  // A key given as null counts as absent: nothing to change.
  if (auto it = j.find("notify_mode"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(JsonKindError("notify_mode", "string", *it));
    p.NotifyMode = it->get<std::string>();
  }
  if (auto it = j.find("scan_roots"); it != j.end() && !it->is_null()) {
    auto roots = stringList(*it, "scan_roots");
    if (!roots) return Fail(roots.error());
    p.ScanRoots = std::move(*roots);
  }
  return p;
}

Result<std::string> StringField(const Json& j, const std::string& key) {
  if (auto ok = requireObject(j); !ok) return Fail(ok.error());
  if (j.is_null()) return std::string();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(JsonKindError(key, "string", *it));
  return it->get<std::string>();
}

Result<int64_t> IntField(const Json& j, const std::string& key) {
  if (auto ok = requireObject(j); !ok) return Fail(ok.error());
  if (j.is_null()) return int64_t{0};
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(JsonKindError(key, "int", *it));
    }
    return it->get<int64_t>();
  }
  return Fail(JsonKindError(key, "int", *it));
}

}  // namespace qv::localapi
