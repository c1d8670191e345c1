#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>

#include "atomicfile/atomicfile.h"
#include "base/checked.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "guard/activity.h"
#include "guard/guard.h"
#include "helpers/helpers.h"
#include "journal/journal.h"
#include "reviewed/reviewed.h"

namespace qv::guard {

namespace {

using SysClock = std::chrono::system_clock;

std::tm localTm(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool validDay(const std::string& s) {
  if (s.size() != 10) return false;
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%d", &tm);
  return end != nullptr && *end == '\0';
}

std::string keyOf(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The day key n calendar days before t (local time).
std::string dayBefore(SysClock::time_point t, int n) {
  std::tm tm = localTm(SysClock::to_time_t(t));
  tm.tm_mday -= n;
  tm.tm_hour = 12;  // away from daylight-saving edges
  tm.tm_isdst = -1;
  time_t back = mktime(&tm);
  return keyOf(localTm(back));
}

Json dayJson(const localapi::DayStats& d) {
  Json j = Json::object();
  j["day"] = d.Day;
  j["files_checked"] = d.FilesChecked;
  j["threats_stopped"] = d.ThreatsStopped;
  j["projects_added"] = d.ProjectsAdded;
  j["iocs_updated"] = d.IOCsUpdated;
  return j;
}

// Reads one day entry; anything but an object with a readable "day" gives nothing.
std::optional<localapi::DayStats> dayFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto day = j.find("day");
  if (day == j.end() || !day->is_string() || !validDay(day->get<std::string>())) {
    return std::nullopt;
  }
  localapi::DayStats d;
  d.Day = day->get<std::string>();
  bool readable = true;
  auto num = [&](const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return 0;
    auto n = JsonInt(*it, k, 0, INT_MAX);
    readable = readable && n.has_value();
    return n ? static_cast<int>(*n) : 0;
  };
  d.FilesChecked = num("files_checked");
  d.ThreatsStopped = num("threats_stopped");
  d.ProjectsAdded = num("projects_added");
  if (!readable) return std::nullopt;
  auto io = j.find("iocs_updated");
  d.IOCsUpdated = io != j.end() && io->is_boolean() && io->get<bool>();
  return d;
}

// The whole file must have the expected shape; a wrong kind anywhere makes it broken.
bool wellFormed(const Json& j) {
  if (!j.is_object()) return false;
  auto kind = [&](const char* k, auto test) {
    auto it = j.find(k);
    return it == j.end() || it->is_null() || test(*it);
  };
  auto strings = [](const Json& v) {
    return v.is_array() &&
           std::all_of(v.begin(), v.end(), [](const Json& s) { return s.is_string(); });
  };
  return kind("days", [](const Json& v) { return v.is_array(); }) && kind("seen_repos", strings) &&
         kind("seen_init", [](const Json& v) { return v.is_boolean(); }) &&
         kind("last_check",
              [](const Json& v) {
                return v.is_object() && std::all_of(v.begin(), v.end(), [](const Json& n) {
                         return JsonInt(n, "last_check", 0, kMaxStoredSeconds).has_value();
                       });
              }) &&
         kind("stop_day", [](const Json& v) { return v.is_string(); }) &&
         kind("stop_keys", strings);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const char* recordedTitle(const std::string& type) {
  if (type == "quarantine") return "Moved to quarantine";
  if (type == "delete") return "Removed";
  if (type == "clean") return "Removed the harmful part";
  if (type == "kill") return "Stopped a harmful process";
  if (type == "cron" || type == "schtask") return "Removed a harmful start-up entry";
  return nullptr;
}

std::string checkedTitle(int n) {
  return n == 1 ? std::string("Checked 1 changed file")
                : fmt::format("Checked {} changed files", n);
}

// The event a journal line stands for on the activity page, if any.
std::optional<localapi::ActivityEvent> journalActivity(const journal::Event& e) {
  localapi::ActivityEvent out;
  out.TS = std::chrono::duration_cast<std::chrono::seconds>(e.Time().time_since_epoch()).count();
  out.Path = e.Path;
  auto data = [&](const char* k) -> const Json* {
    if (!e.Data.is_object()) return nullptr;
    auto it = e.Data.find(k);
    return it == e.Data.end() ? nullptr : &*it;
  };
  if (e.Kind == "guard") {
    if (startsWith(e.Title, "protection paused") ||
        startsWith(e.Title, "protection pause restored")) {
      out.Kind = "pause";
      out.Title = "Protection paused";
    } else if (e.Title == "protection resumed") {
      out.Kind = "pause";
      out.Title = "Protection resumed";
    } else if (e.Title == "guard started") {
      out.Kind = "watch";
      out.Title = "Protection started";
    } else if (e.Title == "real-time watcher started") {
      out.Kind = "watch";
      out.Title = "Real-time watch started";
    } else {
      return std::nullopt;
    }
    return out;
  }
  if (e.Kind == "sweep") {
    const Json* phase = data("phase");
    if (!phase || *phase != "end") return std::nullopt;
    out.Kind = "check";
    const Json* repos = data("repos");
    Result<int64_t> count = Fail(Error("no count"));
    if (repos) count = JsonInt(*repos, "repos", 0, INT64_MAX);
    out.Title = count ? fmt::format("Full check finished: {} projects", *count)
                      : std::string("Full check finished");
    return out;
  }
  if (e.Kind == "action") {
    const Json* dry = data("dry_run");
    if ((e.OK && !*e.OK) || (dry && dry->is_boolean() && dry->get<bool>())) return std::nullopt;
    const char* title = recordedTitle(e.Action);
    if (!title) return std::nullopt;
    out.Kind = "locked";
    out.Title = title;
    return out;
  }
  if (e.Kind == "update") {
    const Json* updated = data("updated");
    if (startsWith(e.Title, "indicator update") && updated && updated->is_boolean() &&
        updated->get<bool>()) {
      out.Kind = "update";
      out.Title = "Threat list updated";
      return out;
    }
    if (startsWith(e.Title, "program update") && e.Title.find("installed") != std::string::npos) {
      out.Kind = "update";
      out.Title = "QuorValith updated";
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string dayKey(SysClock::time_point t) { return keyOf(localTm(SysClock::to_time_t(t))); }

std::vector<std::string> tailLines(const std::string& path, int64_t n) {
  std::string tail = helpers::ReadTail(path, n + 1);
  if (static_cast<int64_t>(tail.size()) > n) {
    tail.erase(0, 1);
    auto lf = tail.find('\n');
    if (lf == std::string::npos) return {};
    tail.erase(0, lf + 1);
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= tail.size()) {
    size_t lf = tail.find('\n', start);
    if (lf == std::string::npos) lf = tail.size();
    auto line = TrimAsciiSpace(std::string_view(tail).substr(start, lf - start));
    if (!line.empty()) out.emplace_back(line);
    start = lf + 1;
  }
  return out;
}

repoIndex::repoIndex(const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    if (!r.empty()) roots_.insert(CleanPath(r));
  }
}

std::string repoIndex::find(const std::string& path) const {
  if (roots_.empty() || path.empty()) return "";
  std::string p = CleanPath(path);
  while (true) {
    if (roots_.count(p)) return p;
    std::string parent = DirName(p);
    if (parent == p) return "";
    p = parent;
  }
}

std::vector<bool> restorableAt(const std::vector<protect::Entry>& entries,
                               const std::function<bool(const std::string&)>& inQuarantine) {
  std::vector<bool> out(entries.size(), false);
  std::set<std::string> later;
  for (size_t i = entries.size(); i-- > 0;) {
    const auto& e = entries[i];
    if (e.Original.empty()) continue;
    bool newest = later.insert(e.Original).second;
    if (!newest || e.Copy.empty() || e.DryRun || e.Type == "restore") continue;
    if (!inQuarantine(e.Copy)) continue;
    struct stat st {};
    out[i] = ::lstat(e.Copy.c_str(), &st) == 0;
  }
  return out;
}

activity::activity(std::string path, ClockFn now) : path_(std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return SysClock::now(); };
  auto data = helpers::ReadBytes(path_, 64LL * 1024 * 1024);
  if (!data) return;
  auto parsed = ParseJson(*data);
  if (!parsed || !wellFormed(*parsed)) {
    std::string aside = fmt::format("{}.broken-{}", path_, nowSecs());
    std::rename(path_.c_str(), aside.c_str());
    return;
  }
  const Json& j = *parsed;
  if (auto it = j.find("days"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (auto day = dayFrom(d)) days_.push_back(*day);
    }
    std::stable_sort(days_.begin(), days_.end(),
                     [](const auto& a, const auto& b) { return a.Day < b.Day; });
  }
  if (auto it = j.find("seen_repos"); it != j.end() && it->is_array()) {
    for (const auto& r : *it) {
      auto s = r.get<std::string>();
      if (!s.empty() && seen_.insert(s).second) seenOrder_.push_back(s);
    }
  }
  auto init = j.find("seen_init");
  seenInit_ = (init != j.end() && init->is_boolean() && init->get<bool>()) || !seen_.empty();
  if (auto it = j.find("last_check"); it != j.end() && it->is_object()) {
    for (auto& [root, v] : it->items()) {
      if (seen_.count(root)) lastCheck_[root] = *JsonInt(v, root, 0, kMaxStoredSeconds);
    }
  }
  auto sd = j.find("stop_day");
  if (sd != j.end() && sd->is_string() && sd->get<std::string>() == dayKey(now_())) {
    stopDay_ = sd->get<std::string>();
    if (auto it = j.find("stop_keys"); it != j.end() && it->is_array()) {
      for (const auto& k : *it) {
        auto s = k.get<std::string>();
        if (stopKeys_.insert(s).second) stopOrder_.push_back(s);
      }
    }
  }
  trimLocked();
}

int64_t activity::nowSecs() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

void activity::trimLocked() {
  const std::string cut = dayBefore(now_(), kStatDays - 1);
  auto first = std::find_if(days_.begin(), days_.end(),
                            [&](const localapi::DayStats& d) { return d.Day >= cut; });
  days_.erase(days_.begin(), first);
}

localapi::DayStats& activity::todayLocked() {
  const std::string key = dayKey(now_());
  if (!days_.empty() && days_.back().Day == key) return days_.back();
  for (auto& d : days_) {
    if (d.Day == key) return d;  // the clock went back to a day already kept
  }
  localapi::DayStats d;
  d.Day = key;
  days_.push_back(d);
  std::stable_sort(days_.begin(), days_.end(),
                   [](const auto& a, const auto& b) { return a.Day < b.Day; });
  trimLocked();
  for (auto& e : days_) {
    if (e.Day == key) return e;
  }
  days_.push_back(d);  // only when today itself fell out of the window, which cannot be
  return days_.back();
}

void activity::addEventLocked(localapi::ActivityEvent e) {
  if (e.TS == 0) e.TS = nowSecs();
  recent_.push_back(std::move(e));
  if (recent_.size() > kRecentEvents) {
    recent_.erase(recent_.begin(), recent_.end() - static_cast<long>(kRecentEvents));
  }
}

void activity::seed(const std::string& journalPath, const std::string& alertsPath) {
  std::vector<localapi::ActivityEvent> evs;
  for (const auto& line : tailLines(journalPath, kTailBytes)) {
    auto j = ParseJson(line);
    if (!j) continue;
    auto e = journal::EventFromJson(*j);
    if (!e || e->Kind.empty() || e->Time() == journal::kZeroTime) continue;
    if (auto ev = journalActivity(*e)) evs.push_back(*ev);
  }
  if (!alertsPath.empty()) {
    for (const auto& line : tailLines(alertsPath, kTailBytes)) {
      auto j = ParseJson(line);
      if (!j || !j->is_object()) continue;
      auto str = [&](const char* k) {
        auto it = j->find(k);
        return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      if (str("title").empty()) continue;
      int64_t ts = reviewed::AlertTS(str("ts"));
      if (ts <= 0) continue;
      evs.push_back({ts, "alert", str("title"), str("path"), str("severity")});
    }
  }
  std::stable_sort(evs.begin(), evs.end(),
                   [](const auto& a, const auto& b) { return a.TS < b.TS; });
  std::lock_guard lock(mu_);
  evs.insert(evs.end(), recent_.begin(), recent_.end());
  if (evs.size() > kRecentEvents) {
    evs.erase(evs.begin(), evs.end() - static_cast<long>(kRecentEvents));
  }
  recent_ = std::move(evs);
}

void activity::addFiles(int count) {
  if (count <= 0) return;
  std::lock_guard lock(mu_);
  auto& files = todayLocked().FilesChecked;
  files = SatAdd(files, count);
  dirty_ = changed_ = true;
}

void activity::checked(const std::string& root) {
  if (root.empty()) return;
  std::lock_guard lock(mu_);
  lastCheck_[CleanPath(root)] = nowSecs();
  dirty_ = changed_ = true;
}

void activity::realtimeChecked(const std::string& root, const std::string& file, int count) {
  if (count <= 0) return;
  std::lock_guard lock(mu_);
  const int64_t now = nowSecs();
  std::string path = file;
  if (!root.empty()) {
    path = CleanPath(root);
    lastCheck_[path] = now;
  }
  dirty_ = changed_ = true;
  if (!recent_.empty()) {
    auto& last = recent_.back();
    constexpr std::string_view prefix = "Checked ";
    if (last.Kind == "check" && last.Path == path && startsWith(last.Title, prefix) &&
        now - last.TS < 60) {
      int n = 0;
      if (std::sscanf(last.Title.c_str() + prefix.size(), "%d", &n) == 1 && n > 0) {
        last.Title = fmt::format("Checked {} changed files", n + count);
        last.TS = now;
        return;
      }
    }
  }
  addEventLocked({now, "check", checkedTitle(count), path, ""});
}

void activity::stopped(const findings::Finding& f) {
  std::lock_guard lock(mu_);
  auto& today = todayLocked();
  if (stopDay_ != today.Day) {
    stopDay_ = today.Day;
    stopKeys_.clear();
    stopOrder_.clear();
  }
  std::string key = f.Path + std::string(1, '\0') + f.Title;
  if (!stopKeys_.insert(key).second) return;
  stopOrder_.push_back(key);
  if (stopOrder_.size() > kStopKeys) {
    stopKeys_.erase(stopOrder_.front());
    stopOrder_.erase(stopOrder_.begin());
  }
  today.ThreatsStopped = SatAdd(today.ThreatsStopped, 1);
  addEventLocked({0, "alert", f.Title, f.Path, findings::String(f.Severity)});
  dirty_ = changed_ = true;
}

void activity::noteRepos(const std::vector<std::string>& roots) {
  std::lock_guard lock(mu_);
  std::vector<std::string> added;
  for (const auto& r : roots) {
    if (r.empty()) continue;
    std::string c = CleanPath(r);
    if (seen_.insert(c).second) {
      seenOrder_.push_back(c);
      added.push_back(c);
    }
  }
  while (seenOrder_.size() > kSeenRoots) {
    seen_.erase(seenOrder_.front());
    lastCheck_.erase(seenOrder_.front());
    seenOrder_.erase(seenOrder_.begin());
  }
  if (!seenInit_) {
    seenInit_ = true;
    dirty_ = true;
    return;
  }
  if (added.empty()) return;
  auto& projects = todayLocked().ProjectsAdded;
  projects = SatAdd(projects, static_cast<int>(std::min<size_t>(added.size(), INT_MAX)));
  if (added.size() == 1) {
    addEventLocked({0, "watch", "Now watching " + BaseName(added[0]), added[0], ""});
  } else {
    addEventLocked({0, "watch", fmt::format("Now watching {} new projects", added.size()), "", ""});
  }
  dirty_ = changed_ = true;
}

void activity::iocsUpdated(const std::string& version) {
  std::lock_guard lock(mu_);
  todayLocked().IOCsUpdated = true;
  addEventLocked({0, "update", "Threat list updated to " + version, "", ""});
  dirty_ = changed_ = true;
}

void activity::event(const std::string& kind, const std::string& title, const std::string& path) {
  std::lock_guard lock(mu_);
  addEventLocked({0, kind, title, path, ""});
  changed_ = true;
}

void activity::recorded(const protect::Entry& e) {
  if (e.DryRun || (e.OK && !*e.OK)) return;
  const char* title = recordedTitle(e.Type);
  if (!title) return;
  std::lock_guard lock(mu_);
  addEventLocked({0, "locked", title, e.Original, ""});
  changed_ = true;
}

activity::Snapshot activity::snapshot() {
  std::lock_guard lock(mu_);
  Snapshot s;
  auto now = now_();
  for (int back = 6; back >= 0; --back) {
    std::string key = back == 0 ? dayKey(now) : dayBefore(now, back);
    localapi::DayStats d;
    d.Day = key;
    for (const auto& kept : days_) {
      if (kept.Day == key) d = kept;
    }
    if (back == 0) s.filesToday = d.FilesChecked;
    s.days.push_back(d);
  }
  s.recent.assign(recent_.rbegin(), recent_.rend());
  s.lastCheck = lastCheck_;
  return s;
}

bool activity::takeChanged() {
  std::lock_guard lock(mu_);
  bool c = changed_;
  changed_ = false;
  return c;
}

Status activity::save(bool forced) {
  Json j = Json::object();
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    auto now = now_();
    if (!forced && now - lastSave_ < std::chrono::seconds(60)) return {};
    todayLocked();
    j["version"] = 1;
    Json days = Json::array();
    for (const auto& d : days_) days.push_back(dayJson(d));
    j["days"] = days;
    j["seen_repos"] = seenOrder_;
    if (seenInit_) j["seen_init"] = true;
    if (!lastCheck_.empty()) {
      Json lc = Json::object();
      for (const auto& [root, t] : lastCheck_) lc[root] = t;  // std::map: sorted keys
      j["last_check"] = lc;
    }
    if (!stopDay_.empty()) j["stop_day"] = stopDay_;
    if (!stopOrder_.empty()) j["stop_keys"] = stopOrder_;
    dirty_ = false;
    lastSave_ = now;
  }
  Status st = atomicfile::WriteMode(path_, DumpJson(j), 0600);
  if (!st) {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  return st;
}

void activity::run(Signal& stop, const std::function<void()>& onChange,
                   const std::function<void(const std::string&)>& log,
                   std::chrono::milliseconds tick) {
  auto report = [&](const Status& st) {
    if (!st && log) log("activity stats not saved: " + st.error().Text());
  };
  while (!stop.WaitFor(tick)) {
    if (takeChanged() && onChange) onChange();
    report(save(false));
  }
  report(save(true));
}

}  // namespace qv::guard

namespace qv::guard {

void Guard::noteChecked(const std::vector<std::string>& paths) {
  if (!act || paths.empty()) return;
  act->addFiles(static_cast<int>(paths.size()));
  std::vector<std::string> roots;
  {
    std::lock_guard lock(mu);
    roots = repos;
  }
  repoIndex idx(roots);
  // Groups in order of first appearance: a root group, or a group of its own per path.
  std::vector<std::pair<std::string, std::string>> groups;  // root, path
  std::vector<int> counts;
  for (const auto& p : paths) {
    std::string root = idx.find(p);
    std::pair<std::string, std::string> key =
        root.empty() ? std::pair{std::string(), p} : std::pair{root, std::string()};
    auto it = std::find(groups.begin(), groups.end(), key);
    if (it == groups.end()) {
      groups.push_back(key);
      counts.push_back(1);
    } else {
      counts[static_cast<size_t>(it - groups.begin())]++;
    }
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    act->realtimeChecked(groups[i].first, groups[i].second, counts[i]);
  }
}

void Guard::countStopped(const std::vector<findings::Finding>& responded,
                         const std::vector<findings::Finding>& alertList) {
  if (!act) return;
  for (const auto* list : {&responded, &alertList}) {
    for (const auto& f : *list) {
      if (f.Severity > findings::Severity::Info && !startsWith(f.Action, "kept")) act->stopped(f);
    }
  }
}

void Guard::runActivity(std::chrono::milliseconds tick) {
  if (!act) return;
  act->run(
      *stop_,
      [this] {
        if (Events) Events->PublishAll("activity.updated");
      },
      [this](const std::string& m) { Log(m); }, tick);
}

localapi::Activity Guard::Activity() {
  localapi::Activity out;
  activity::Snapshot snap;
  if (act) snap = act->snapshot();
  std::vector<std::string> roots;
  TimePoint started;
  {
    std::lock_guard lock(mu);
    roots = repos;
    started = startedAt;
  }
  repoIndex idx(roots);
  std::map<std::string, int> locked, alerts;
  std::set<std::string> quarantined;
  if (Prot) {
    auto entries = Prot->Entries();
    auto ok =
        restorableAt(entries, [this](const std::string& p) { return Prot->QuarantinedCopy(p); });
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!ok[i]) continue;
      quarantined.insert(entries[i].Original);
      std::string r = idx.find(entries[i].Original);
      if (!r.empty()) locked[r]++;
    }
  }
  const std::string alertsPath = Notifier.AlertsPath();
  if (!alertsPath.empty()) {
    const int64_t since =
        std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
    std::set<std::string> counted;
    for (const auto& line : tailLines(alertsPath, kTailBytes)) {
      auto j = ParseJson(line);
      if (!j || !j->is_object()) continue;
      auto str = [&](const char* k) {
        auto it = j->find(k);
        return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string path = str("path");
      if (reviewed::AlertTS(str("ts")) < since || quarantined.count(path)) continue;
      const std::string sev = AsciiLower(str("severity"));
      // A severity that names none of the four counts as HIGH.
      if (sev == "info") continue;
      if (!counted.insert(path + std::string(1, '\0') + str("title")).second) continue;
      std::string r = idx.find(path);
      if (!r.empty()) alerts[r]++;
    }
  }
  for (const auto& root : roots) {
    localapi::ProjectInfo p;
    p.Path = root;
    std::string c = CleanPath(root);
    p.Name = BaseName(c);
    auto lc = snap.lastCheck.find(c);
    p.LastCheck = lc == snap.lastCheck.end() ? 0 : lc->second;
    p.Alerts = alerts.count(c) ? alerts[c] : 0;
    p.Locked = locked.count(c) ? locked[c] : 0;
    out.Projects.push_back(p);
  }
  out.Days = std::move(snap.days);
  out.Recent = std::move(snap.recent);
  out.FilesToday = snap.filesToday;
  return out;
}

}  // namespace qv::guard
