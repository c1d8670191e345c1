#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "base/quote.h"
#include "base/utf8.h"
#include "protect/protect.h"

namespace qv::protect {

namespace {

// Reads the members of one object by kind; a member of the wrong kind is an error.
class reader {
 public:
  explicit reader(const Json& j) : j_(j) {}

  Status text(const char* key, std::string& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return Fail(JsonKindError(key, "string", *v));
    out = v->get<std::string>();
    return {};
  }
  Status integer(const char* key, int64_t& out, int64_t min = INT64_MIN,
                 int64_t max = INT64_MAX) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    auto n = JsonInt(*v, key, min, max);
    if (!n) return Fail(n.error());
    out = *n;
    return {};
  }
  Status optInteger(const char* key, std::optional<int64_t>& out, int64_t min, int64_t max) const {
    if (find(key) == nullptr) return {};
    int64_t n = 0;
    if (auto st = integer(key, n, min, max); !st) return st;
    out = n;
    return {};
  }
  // A byte-for-byte form beside a text key ("<key>_raw") replaces the text.
  Status raw(const char* key, std::string& out) const {
    const std::string k = std::string(key) + "_raw";
    const Json* v = find(k.c_str());
    if (v == nullptr) return {};
    if (!v->is_string()) return Fail(JsonKindError(k, "string", *v));
    auto bytes = UnescapeBytes(v->get<std::string>());
    if (!bytes) return Fail(Wrap("json: \"" + k + "\"", bytes.error()));
    out = std::move(*bytes);
    return {};
  }
  Status boolean(const char* key, bool& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return Fail(JsonKindError(key, "bool", *v));
    out = v->get<bool>();
    return {};
  }
  Status list(const char* key, std::vector<std::string>& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return Fail(JsonKindError(key, "[]string", *v));
    out.clear();
    for (const Json& e : *v) {
      if (!e.is_string()) return Fail(JsonKindError(key, "string", e));
      out.push_back(e.get<std::string>());
    }
    return {};
  }

 private:
  // A missing member and null both leave the field as it was.
  const Json* find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const Json& j_;
};

#define QV_TRY(expr)                                       \
  do {                                                     \
    if (auto st_ = (expr); !st_) return Fail(st_.error()); \
  } while (0)

struct tm localTm(time_t t) {
  struct tm tm {};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace

double nowSeconds() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

std::string LocalStamp(time_t t) {
  struct tm tm = localTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DatedFolder(time_t t) {
  struct tm tm = localTm(t);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Json ToJson(const Entry& e) {
  Json j = Json::object();
  j["ts"] = e.TS;
  j["type"] = e.Type;
  if (!e.Original.empty()) j["original"] = e.Original;
  if (!e.Copy.empty()) j["copy"] = e.Copy;
  if (!e.Title.empty()) j["title"] = e.Title;
  if (!e.Threat.empty()) j["threat"] = e.Threat;
  if (!e.Evidence.empty()) j["evidence"] = e.Evidence;
  if (e.PID != 0) j["pid"] = e.PID;
  if (!e.Cmd.empty()) j["cmd"] = e.Cmd;
  if (e.OK) j["ok"] = *e.OK;
  if (e.Cut != 0) j["cut"] = e.Cut;
  if (e.RemovedBytes != 0) j["removed_bytes"] = e.RemovedBytes;
  if (!e.SHA256.empty()) j["sha256"] = e.SHA256;
  if (!e.Name.empty()) j["name"] = e.Name;
  if (!e.Line.empty()) j["line"] = e.Line;
  if (e.Copies != 0) j["copies"] = e.Copies;
  if (e.DryRun) j["dry_run"] = true;
  if (!e.Reason.empty()) j["reason"] = e.Reason;
  if (e.Mode != 0) j["mode"] = e.Mode;
  if (!e.Real.empty()) j["real"] = e.Real;
  if (e.UID) j["uid"] = *e.UID;
  if (e.GID) j["gid"] = *e.GID;
  for (const auto& [key, text] :
       {std::pair<const char*, const std::string*>{"original", &e.Original},
        {"copy", &e.Copy},
        {"real", &e.Real},
        {"title", &e.Title}}) {
    if (!utf8::Valid(*text)) j[std::string(key) + "_raw"] = EscapeBytes(*text);
  }
  return j;
}

Result<Entry> EntryFromJson(const Json& j) {
  if (!j.is_object()) return Fail(JsonKindError("", "Entry", j));
  reader r(j);
  Entry e;
  QV_TRY(r.text("ts", e.TS));
  QV_TRY(r.text("type", e.Type));
  QV_TRY(r.text("original", e.Original));
  QV_TRY(r.text("copy", e.Copy));
  QV_TRY(r.text("title", e.Title));
  QV_TRY(r.text("threat", e.Threat));
  QV_TRY(r.list("evidence", e.Evidence));
  QV_TRY(r.integer("pid", e.PID));
  QV_TRY(r.text("cmd", e.Cmd));
  bool ok = false;
  if (j.contains("ok") && !j["ok"].is_null()) {
    QV_TRY(r.boolean("ok", ok));
    e.OK = ok;
  }
  QV_TRY(r.integer("cut", e.Cut));
  QV_TRY(r.integer("removed_bytes", e.RemovedBytes));
  QV_TRY(r.text("sha256", e.SHA256));
  QV_TRY(r.text("name", e.Name));
  QV_TRY(r.text("line", e.Line));
  QV_TRY(r.integer("copies", e.Copies));
  QV_TRY(r.boolean("dry_run", e.DryRun));
  QV_TRY(r.text("reason", e.Reason));
  int64_t mode = 0;
  QV_TRY(r.integer("mode", mode, 0, 0xFFFFFFFFLL));
  e.Mode = static_cast<uint32_t>(mode);
  QV_TRY(r.text("real", e.Real));
  QV_TRY(r.optInteger("uid", e.UID, 0, UINT32_MAX));
  QV_TRY(r.optInteger("gid", e.GID, 0, UINT32_MAX));
  QV_TRY(r.raw("original", e.Original));
  QV_TRY(r.raw("copy", e.Copy));
  QV_TRY(r.raw("real", e.Real));
  QV_TRY(r.raw("title", e.Title));
  return e;
}

journal::Event eventFor(std::string_view ctx, const Entry& e) {
  journal::Event ev;
  struct tm tm {};
  const char* end = ::strptime(e.TS.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end != nullptr && *end == '\0') {
    tm.tm_isdst = -1;
    time_t t = ::mktime(&tm);
    // The clock counts nanoseconds: a time outside about 1678 to 2262 does not fit it.
    using Clock = std::chrono::system_clock;
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
    if (t != static_cast<time_t>(-1) && t < limit.count() && t > -limit.count()) {
      ev.TS = journal::FormatTime(Clock::from_time_t(t));
    }
  }
  ev.Ctx = std::string(ctx);
  ev.Kind = "action";
  ev.Action = e.Type;
  ev.Path = e.Original;
  ev.PID = e.PID;
  ev.Cmd = e.Cmd;
  ev.OK = e.OK;
  ev.Threat = e.Threat;
  ev.Title = e.Title;
  ev.Evidence = e.Evidence;
  ev.Response = e.Reason;
  Json data = Json::object();
  if (!e.Copy.empty()) data["copy"] = e.Copy;
  if (!e.SHA256.empty()) data["sha256"] = e.SHA256;
  if (!e.Name.empty()) data["name"] = e.Name;
  if (!e.Line.empty()) data["line"] = e.Line;
  if (e.RemovedBytes > 0) data["removed_bytes"] = e.RemovedBytes;
  if (e.Copies > 0) data["copies"] = e.Copies;
  if (e.DryRun) data["dry_run"] = true;
  if (!data.empty()) ev.Data = std::move(data);
  return ev;
}

std::string DumpDecisions(const Decisions& d) {
  Json j = Json::object();
  for (const auto& [path, dec] : d) {
    Json v = Json::object();
    v["decision"] = dec.Decision;
    v["sha256"] = dec.SHA256;
    // Whole seconds, written without a fraction and within the range read back.
    v["ts"] = static_cast<int64_t>(std::clamp(dec.TS, 0.0, double(kMaxStoredSeconds)));
    v["title"] = dec.Title;
    std::string key = path;
    if (!utf8::Valid(path)) {
      v["path_raw"] = EscapeBytes(path);
      // The readable keys of two such paths may be the same; the raw forms tell them apart.
      key = utf8::ToValid(path);
      for (int n = 2; j.contains(key); ++n) key = fmt::format("{} ({})", utf8::ToValid(path), n);
    }
    j[key] = std::move(v);
  }
  return DumpJson(j, JsonStyle{.indent = 1, .escapeHtml = true});
}

Result<Decisions> ParseDecisions(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Decisions{};
  if (!j->is_object()) return Fail(JsonKindError("", "map[string]decision", *j));
  Decisions out;
  for (const auto& [path, v] : j->items()) {
    decision d;
    if (v.is_null()) {
      out[path] = d;
      continue;
    }
    if (!v.is_object()) return Fail(JsonKindError(path, "decision", v));
    reader r(v);
    QV_TRY(r.text("decision", d.Decision));
    QV_TRY(r.text("sha256", d.SHA256));
    int64_t ts = 0;
    QV_TRY(r.integer("ts", ts, 0, kMaxStoredSeconds));
    d.TS = static_cast<double>(ts);
    QV_TRY(r.text("title", d.Title));
    std::string key = path;
    QV_TRY(r.raw("path", key));
    out[key] = d;
  }
  return out;
}

void dropExpired(Decisions& d, double now) {
  for (auto it = d.begin(); it != d.end();) {
    it = now - it->second.TS > kKeepSeconds ? d.erase(it) : std::next(it);
  }
}

std::string cutHead(std::string_view text, int64_t cut) {
  if (cut < 0) cut = 0;
  std::string head(text.substr(0, static_cast<size_t>(cut)));
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.pop_back();
  if (head.empty() || head.back() != '\n') head += '\n';
  return head;
}

namespace {

// Each line with its own line feed; a last line without one counts.
std::vector<std::string_view> splitKeep(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

}  // namespace

std::string stripLines(std::string_view text, const std::vector<std::string>& keys,
                       std::vector<std::string>& removed) {
  std::string out;
  for (std::string_view line : splitKeep(text)) {
    std::string_view key = utf8::TrimSpace(line);
    if (!key.empty() && key.front() == '/') key.remove_prefix(1);
    bool listed = false;
    for (const std::string& k : keys) listed = listed || k == key;
    if (listed) {
      removed.emplace_back(key);
    } else {
      out += line;
    }
  }
  return out;
}

std::string removeCronLine(std::string_view crontab, std::string_view line, int& removed) {
  removed = 0;
  std::string out;
  auto bare = [](std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  };
  const std::string_view want = bare(line);
  for (std::string_view l : splitKeep(crontab)) {
    if (!want.empty() && bare(l) == want) {
      ++removed;
    } else {
      out += l;
    }
  }
  return out;
}

bool validUnitName(std::string_view name) {
  constexpr std::string_view suffix = ".service";
  if (name.size() <= suffix.size() || name.size() > 255) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  if (name.front() == '-' || name.front() == '.') return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace qv::protect
