#include "reviewed/reviewed.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/json.h"
#include "helpers/helpers.h"
#include "report/report.h"

namespace qv::reviewed {

namespace {

// A marks file is small: 2,000 keys of at most 8 KiB each.
constexpr int64_t kReadLimit = 32LL * 1024 * 1024;

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool digits(std::string_view s, size_t from, size_t n, int* out) {
  int v = 0;
  for (size_t i = from; i < from + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

bool Marks::Reviewed(const std::string& key, int64_t since) const {
  auto it = At.find(key);
  return it != At.end() && it->second >= since;
}

Json ToJson(const Item& i) {
  Json j = Json::object();
  j["key"] = i.Key;
  j["severity"] = i.Severity;
  j["title"] = i.Title;
  if (!i.Path.empty()) j["path"] = i.Path;
  return j;
}

Marks DecodeMarks(std::string_view text, int64_t now) {
  Marks m;
  auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return m;
  for (const auto& [key, val] : doc->items()) {
    auto read = JsonInt(val, key, INT64_MIN, INT64_MAX);
    if (!read) return Marks{};
    const int64_t at = *read;
    if (key.empty() || at <= 0 || at > now + kFutureSlack) continue;
    m.At[key] = at;
  }
  return m;
}

std::string EncodeMarks(const Marks& m) {
  // std::map iterates in byte order of the keys, which is the file's order.
  Json j = Json::object();
  for (const auto& [k, v] : m.At) j[k] = v;
  return DumpJson(j);
}

void TrimMarks(Marks& m, size_t limit) {
  if (m.At.size() <= limit) return;
  std::vector<std::pair<int64_t, std::string>> order;
  order.reserve(m.At.size());
  for (const auto& [k, v] : m.At) order.emplace_back(v, k);
  std::sort(order.begin(), order.end());
  size_t drop = m.At.size() - limit;
  for (size_t i = 0; i < drop; i++) m.At.erase(order[i].second);
}

Marks Store::load() {
  auto data = helpers::ReadBytes(path_, kReadLimit);
  if (!data) return Marks{};
  return DecodeMarks(*data, unixSeconds(Now()));
}

Marks Store::Load() {
  std::lock_guard lock(mu_);
  return load();
}

std::pair<int, Status> Store::Mark(const std::vector<std::string>& keys,
                                   std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mu_);
  Marks m = load();
  int64_t secs = unixSeconds(at);
  int count = 0;
  for (const auto& k : keys) {
    if (k.empty()) continue;
    m.At[k] = secs;
    count++;
  }
  if (count == 0) return {0, {}};
  TrimMarks(m, kMaxMarks);
  Status st = atomicfile::WriteMode(path_, EncodeMarks(m), 0600);
  return {count, st};
}

int64_t AlertTS(std::string_view ts) {
  // Exactly "YYYY-MM-DDTHH:MM:SS".
  if (ts.size() != 19 || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':' ||
      ts[16] != ':') {
    return 0;
  }
  int y, mo, d, h, mi, s;
  if (!digits(ts, 0, 4, &y) || !digits(ts, 5, 2, &mo) || !digits(ts, 8, 2, &d) ||
      !digits(ts, 11, 2, &h) || !digits(ts, 14, 2, &mi) || !digits(ts, 17, 2, &s)) {
    return 0;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return 0;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime normalises 31 February into March; such a date does not read.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1) return 0;
  return static_cast<int64_t>(t);
}

std::map<std::string, int64_t> LastAlerted(const std::vector<notify::Alert>& alerts) {
  std::map<std::string, int64_t> out;
  for (const auto& a : alerts) {
    int64_t ts = AlertTS(a.TS);
    auto [it, added] = out.emplace(a.Key(), ts);
    if (!added && ts > it->second) it->second = ts;
  }
  return out;
}

std::vector<Item> OpenItems(const std::string& home, const std::string& alertsPath,
                            const Marks& marks, const SkipFn& skip) {
  std::vector<Item> items;
  std::vector<notify::Alert> alerts;
  if (!alertsPath.empty()) alerts = notify::ReadAlerts(alertsPath, kAlertWindow).first;
  std::set<std::string> met;
  for (auto it = alerts.rbegin(); it != alerts.rend(); ++it) {
    const auto& f = it->Finding;
    if (f.Severity == findings::Severity::Info) continue;
    std::string key = f.Key();
    if (!met.insert(key).second) continue;
    bool done = marks.Reviewed(key, AlertTS(it->TS));
    if (!done && skip && skip(*it)) done = true;
    if (!done) items.push_back({key, findings::String(f.Severity), f.Title, f.Path});
  }
  auto rep = report::Latest(home);
  if (rep) {
    auto last = LastAlerted(alerts);
    for (const auto& f : rep->Findings) {
      if (f.Category.empty() && f.Title.empty() && f.Path.empty()) continue;
      if (f.Severity == findings::Severity::Info) continue;
      std::string key = f.Key();
      if (!met.insert(key).second) continue;
      auto at = last.find(key);
      if (!marks.Reviewed(key, at == last.end() ? 0 : at->second)) {
        items.push_back({key, findings::String(f.Severity), f.Title, f.Path});
      }
    }
  }
  return items;
}

SeverityCounts Counts(const findings::Stats& stats, const std::vector<findings::Finding>& list,
                      const std::string& alertsPath, const Marks& marks) {
  SeverityCounts c{stats.Critical, stats.High, stats.Warning};
  if (marks.At.empty()) return c;
  std::vector<notify::Alert> alerts;
  if (!alertsPath.empty()) alerts = notify::ReadAlerts(alertsPath, kAlertWindow).first;
  auto last = LastAlerted(alerts);
  std::set<std::string> counted;
  for (const auto& f : list) {
    std::string key = f.Key();
    if (counted.count(key)) continue;
    auto at = last.find(key);
    if (!marks.Reviewed(key, at == last.end() ? 0 : at->second)) continue;
    counted.insert(key);
    switch (f.Severity) {
      case findings::Severity::Critical:
        c.Critical--;
        break;
      case findings::Severity::High:
        c.High--;
        break;
      case findings::Severity::Warning:
        c.Warning--;
        break;
      default:
        break;
    }
  }
  c.Critical = std::max(c.Critical, 0);
  c.High = std::max(c.High, 0);
  c.Warning = std::max(c.Warning, 0);
  return c;
}

KeyParts splitKey(std::string_view key) {
  size_t first = key.find('|');
  size_t last = key.rfind('|');
  if (first == std::string_view::npos || first == last) return {"", std::string(key), ""};
  return {std::string(key.substr(0, first)), std::string(key.substr(first + 1, last - first - 1)),
          std::string(key.substr(last + 1))};
}

void Record(journal::Journal* j, const std::string& context, const std::vector<std::string>& keys) {
  if (j == nullptr) return;
  for (const auto& k : keys) {
    KeyParts p = splitKey(k);
    journal::Event e;
    e.Ctx = context;
    e.Kind = "decision";
    e.Action = "reviewed";
    e.Category = p.Category;
    e.Title = p.Title;
    e.Path = p.Path;
    e.Key = k;
    j->Write(e);
  }
}

}  // namespace qv::reviewed
