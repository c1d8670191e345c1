#include "findings/findings.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/strings.h"

namespace qv::findings {

namespace {

// Field readers: a missing key or null keeps the current value.
class reader {
 public:
  explicit reader(const Json& obj) : obj_(obj) {}

  const Json* find(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Status text(std::string_view key, std::string& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return Fail(JsonKindError(key, "string", *v));
    out = v->get<std::string>();
    return {};
  }

  Status boolean(std::string_view key, bool& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return Fail(JsonKindError(key, "bool", *v));
    out = v->get<bool>();
    return {};
  }

  template <typename Int>
  Status integer(std::string_view key, Int& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return Fail(JsonKindError(key, "integer", *v));
      }
      out = static_cast<Int>(u);
      return {};
    }
    if (v->is_number_integer()) {
      auto i = v->get<int64_t>();
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        return Fail(JsonKindError(key, "integer", *v));
      }
      out = static_cast<Int>(i);
      return {};
    }
    return Fail(JsonKindError(key, "integer", *v));
  }

  Status number(std::string_view key, double& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_number()) return Fail(JsonKindError(key, "number", *v));
    out = v->get<double>();
    return {};
  }

  Status texts(std::string_view key, std::vector<std::string>& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return Fail(JsonKindError(key, "list of strings", *v));
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) return Fail(JsonKindError(key, "list of strings", e));
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return {};
  }

 private:
  const Json& obj_;
};

Status needObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return Fail(Errorf("json: cannot read {} into {}", JsonKindName(j), what));
  return {};
}

// Stops at the first failing step.
#define QV_TRY(expr)                         \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

Status readMeta(const Json& j, Meta& m) {
  QV_TRY(needObject(j, "Meta"));
  reader r(j);
  QV_TRY(r.integer("pid", m.PID));
  QV_TRY(r.boolean("kill", m.Kill));
  QV_TRY(r.text("cmd", m.Cmd));
  QV_TRY(r.text("ip", m.IP));
  QV_TRY(r.boolean("cleanable", m.Cleanable));
  QV_TRY(r.boolean("quarantine", m.Quarantine));
  QV_TRY(r.texts("evidence", m.Evidence));
  QV_TRY(r.text("systemd_unit", m.SystemdUnit));
  QV_TRY(r.text("launchd_plist", m.LaunchdPlist));
  QV_TRY(r.text("schtask", m.Schtask));
  QV_TRY(r.text("cron_line", m.CronLine));
  QV_TRY(r.integer("cut", m.Cut));
  QV_TRY(r.boolean("mid_file_injection", m.MidFileInjection));
  QV_TRY(r.texts("strip_lines", m.StripLines));
  QV_TRY(r.text("matched", m.Matched));
  QV_TRY(r.integer("started", m.Started));
  return {};
}

Status readFinding(const Json& j, Finding& f) {
  QV_TRY(needObject(j, "Finding"));
  reader r(j);
  if (auto it = j.find("severity"); it != j.end()) QV_TRY(SeverityFromJson(*it, f.Severity));
  QV_TRY(r.text("category", f.Category));
  QV_TRY(r.text("title", f.Title));
  QV_TRY(r.text("path", f.Path));
  QV_TRY(r.text("details", f.Details));
  QV_TRY(r.text("remediation", f.Remediation));
  QV_TRY(r.text("action", f.Action));
  if (const Json* m = r.find("meta")) QV_TRY(readMeta(*m, f.Meta));
  return {};
}

Status readStats(const Json& j, Stats& s) {
  QV_TRY(needObject(j, "Stats"));
  reader r(j);
  QV_TRY(r.integer("repos_scanned", s.ReposScanned));
  QV_TRY(r.integer("repos_infected", s.ReposInfected));
  QV_TRY(r.integer("repos_past_infected", s.ReposPastInfected));
  QV_TRY(r.integer("files_checked", s.FilesChecked));
  QV_TRY(r.integer("total_findings", s.TotalFindings));
  QV_TRY(r.integer("critical", s.Critical));
  QV_TRY(r.integer("high", s.High));
  QV_TRY(r.integer("warning", s.Warning));
  QV_TRY(r.integer("info", s.Info));
  QV_TRY(r.number("scan_duration", s.ScanDuration));
  QV_TRY(r.text("platform_name", s.PlatformName));
  QV_TRY(r.texts("scan_dirs", s.ScanDirs));
  QV_TRY(r.text("start_time", s.StartTime));
  QV_TRY(r.text("hostname", s.Hostname));
  return {};
}

#undef QV_TRY

}  // namespace

const std::set<std::string, std::less<>> HistoryCategories = {
    "history_payload", "forged_timestamp", "git_tampering", "history_incomplete"};

bool IsHistoryCategory(std::string_view category) {
  return HistoryCategories.find(category) != HistoryCategories.end();
}

std::string String(Severity s) {
  auto level = static_cast<int>(s);
  if (level < 0 || level >= static_cast<int>(kSeverityNames.size())) {
    return std::string(kSeverityNames[0]);
  }
  return std::string(kSeverityNames[level]);
}

Severity ParseSeverity(std::string_view name) {
  for (size_t i = 0; i < kSeverityNames.size(); ++i) {
    // The four names hold only ASCII letters with no special folds (no k or s), so an
    // ASCII fold gives the same answer as Unicode simple case folding.
    if (EqualFoldAscii(name, kSeverityNames[i])) return static_cast<Severity>(i);
  }
  return Severity::High;
}

std::string Finding::Key() const { return Category + "|" + Title + "|" + Path; }

std::vector<Finding> Dedup(std::vector<Finding> list) {
  std::unordered_set<std::string> keys;
  std::vector<Finding> out;
  out.reserve(list.size());
  for (Finding& f : list) {
    if (keys.insert(f.Key()).second) out.push_back(std::move(f));
  }
  return out;
}

bool AnyAtLeast(const std::vector<Finding>& list, Severity s) {
  return std::any_of(list.begin(), list.end(), [s](const Finding& f) {
    return static_cast<int>(f.Severity) >= static_cast<int>(s);
  });
}

void Stats::Count(const std::vector<Finding>& list) {
  TotalFindings = static_cast<int>(list.size());
  Critical = High = Warning = Info = 0;
  for (const auto& f : list) {
    switch (f.Severity) {
      case Severity::Warning:
        ++Warning;
        break;
      case Severity::High:
        ++High;
        break;
      case Severity::Critical:
        ++Critical;
        break;
      default:
        ++Info;
        break;
    }
  }
}

Json ToJson(Severity s) { return String(s); }

Json ToJson(const Meta& m) {
  Json j = Json::object();
  if (m.PID != 0) j["pid"] = m.PID;
  if (m.Kill) j["kill"] = true;
  if (!m.Cmd.empty()) j["cmd"] = m.Cmd;
  if (!m.IP.empty()) j["ip"] = m.IP;
  if (m.Cleanable) j["cleanable"] = true;
  if (m.Quarantine) j["quarantine"] = true;
  if (!m.Evidence.empty()) j["evidence"] = m.Evidence;
  if (!m.SystemdUnit.empty()) j["systemd_unit"] = m.SystemdUnit;
  if (!m.LaunchdPlist.empty()) j["launchd_plist"] = m.LaunchdPlist;
  if (!m.Schtask.empty()) j["schtask"] = m.Schtask;
  if (!m.CronLine.empty()) j["cron_line"] = m.CronLine;
  if (m.Cut != 0) j["cut"] = m.Cut;
  if (m.MidFileInjection) j["mid_file_injection"] = true;
  if (!m.StripLines.empty()) j["strip_lines"] = m.StripLines;
  if (!m.Matched.empty()) j["matched"] = m.Matched;
  if (m.Started != 0) j["started"] = m.Started;
  return j;
}

Json ToJson(const Finding& f) {
  Json j = Json::object();
  j["severity"] = String(f.Severity);
  j["category"] = f.Category;
  j["title"] = f.Title;
  if (!f.Path.empty()) j["path"] = f.Path;
  j["details"] = f.Details;
  j["remediation"] = f.Remediation;
  j["action"] = f.Action;
  j["meta"] = ToJson(f.Meta);
  return j;
}

Json ToJson(const Stats& s) {
  Json j = Json::object();
  j["repos_scanned"] = s.ReposScanned;
  j["repos_infected"] = s.ReposInfected;
  if (s.ReposPastInfected != 0) j["repos_past_infected"] = s.ReposPastInfected;
  j["files_checked"] = s.FilesChecked;
  j["total_findings"] = s.TotalFindings;
  j["critical"] = s.Critical;
  j["high"] = s.High;
  j["warning"] = s.Warning;
  j["info"] = s.Info;
  j["scan_duration"] = s.ScanDuration;
  j["platform_name"] = s.PlatformName;
  j["scan_dirs"] = Json::array();
  for (const auto& d : s.ScanDirs) j["scan_dirs"].push_back(d);
  j["start_time"] = s.StartTime;
  j["hostname"] = s.Hostname;
  return j;
}

Status SeverityFromJson(const Json& j, Severity& s) {
  if (j.is_null()) {
    s = ParseSeverity("");
    return {};
  }
  if (!j.is_string()) return Fail(JsonKindError("severity", "Severity", j));
  s = ParseSeverity(j.get_ref<const std::string&>());
  return {};
}

Result<Severity> SeverityFromJson(const Json& j) {
  Severity s = Severity::Info;
  if (auto st = SeverityFromJson(j, s); !st) return Fail(st.error());
  return s;
}

Result<Meta> MetaFromJson(const Json& j) {
  Meta m;
  if (auto st = readMeta(j, m); !st) return Fail(st.error());
  return m;
}

Result<Finding> FindingFromJson(const Json& j) {
  Finding f;
  if (auto st = readFinding(j, f); !st) return Fail(st.error());
  return f;
}

Result<std::vector<Finding>> FindingsFromJson(const Json& j) {
  std::vector<Finding> list;
  if (j.is_null()) return list;
  if (!j.is_array())
    return Fail(Errorf("json: cannot read {} into a list of findings", JsonKindName(j)));
  list.reserve(j.size());
  for (const auto& e : j) {
    auto f = FindingFromJson(e);
    if (!f) return Fail(f.error());
    list.push_back(std::move(*f));
  }
  return list;
}

Result<Stats> StatsFromJson(const Json& j) {
  Stats s;
  if (auto st = readStats(j, s); !st) return Fail(st.error());
  return s;
}

void to_json(Json& j, Severity s) { j = ToJson(s); }
void to_json(Json& j, const Meta& m) { j = ToJson(m); }
void to_json(Json& j, const Finding& f) { j = ToJson(f); }
void to_json(Json& j, const Stats& s) { j = ToJson(s); }

}  // namespace qv::findings
