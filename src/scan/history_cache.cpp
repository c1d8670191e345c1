#include "scan/history_cache.h"

#include <algorithm>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "scan/gitcmd.h"

namespace qv::scan {

namespace {

constexpr const char* kFileName = "history-cache.json";
constexpr int64_t kMaxCacheFile = 64LL << 20;
constexpr int64_t kMaxShallowFile = 64LL << 20;

Json entryJson(const HistoryCache::Entry& e) {
  Json j = Json::object();
  j["fingerprint"] = e.Fingerprint;
  j["ioc_version"] = e.IOCVersion;
  j["pass_version"] = e.PassVersion;
  j["used"] = e.Used;
  j["report"] = ToJson(e.Report);
  return j;
}

Result<HistoryCache::Entry> entryFromJson(const Json& j) {
  if (!j.is_object()) return Fail(JsonKindError("entry", "historyCacheEntry", j));
  HistoryCache::Entry e;
  for (auto [key, into] :
       {std::pair{"fingerprint", &e.Fingerprint}, std::pair{"ioc_version", &e.IOCVersion},
        std::pair{"pass_version", &e.PassVersion}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(JsonKindError(key, "string", *it));
    *into = it->get<std::string>();
  }
  if (auto it = j.find("used"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(JsonKindError("used", "int64", *it));
    e.Used = it->get<int64_t>();
  }
  if (auto it = j.find("report"); it != j.end() && !it->is_null()) {
    auto r = HistoryReportFromJson(*it);
    if (!r) return Fail(r.error());
    e.Report = std::move(*r);
  }
  return e;
}

}  // namespace

Result<std::map<std::string, HistoryCache::Entry>> ParseHistoryCache(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(JsonKindError("", "map[string]historyCacheEntry", *doc));
  std::map<std::string, HistoryCache::Entry> out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it->is_null()) continue;
    auto e = entryFromJson(*it);
    if (!e) return Fail(e.error());
    out[it.key()] = std::move(*e);
  }
  return out;
}

HistoryCache::HistoryCache(HistoryCache&& o) noexcept {
  std::lock_guard<std::mutex> lock(o.mu_);
  path_ = std::move(o.path_);
  entries_ = std::move(o.entries_);
  clock_ = o.clock_;
}

HistoryCache HistoryCache::Open(const std::string& dataDir) {
  HistoryCache c;
  c.path_ = JoinPath(dataDir, kFileName);
  auto text = helpers::ReadWhole(c.path_, kMaxCacheFile);
  if (!text) return c;
  auto parsed = ParseHistoryCache(*text);
  if (!parsed) return c;
  c.entries_ = std::move(*parsed);
  for (const auto& [_, e] : c.entries_) c.clock_ = std::max(c.clock_, e.Used);
  return c;
}

size_t HistoryCache::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

std::optional<HistoryReport> HistoryCache::Get(const std::string& folder,
                                               const std::string& fingerprint,
                                               const std::string& iocVersion) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(folder);
  if (it == entries_.end() || fingerprint.empty()) return std::nullopt;
  Entry& e = it->second;
  if (e.Fingerprint != fingerprint || e.IOCVersion != iocVersion || e.PassVersion != kPassVersion) {
    return std::nullopt;
  }
  e.Used = ++clock_;
  return e.Report;
}

void HistoryCache::Put(const std::string& folder, const std::string& fingerprint,
                       const std::string& iocVersion, const HistoryReport& report) {
  if (!report.Incomplete.empty() || fingerprint.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  Entry& e = entries_[folder];
  e = Entry{fingerprint, iocVersion, kPassVersion, ++clock_, report};
  if (entries_.size() <= kMaxEntries) return;
  std::vector<std::pair<int64_t, std::string>> byUse;
  for (const auto& [name, entry] : entries_) byUse.emplace_back(entry.Used, name);
  std::sort(byUse.begin(), byUse.end());
  for (size_t i = 0; i + kMaxEntries < byUse.size(); ++i) entries_.erase(byUse[i].second);
}

Status HistoryCache::Save() {
  std::string data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Json doc = Json::object();
    for (const auto& [name, e] : entries_) doc[name] = entryJson(e);  // std::map: sorted
    data = DumpJson(doc, JsonStyle{-1, true});
  }
  return atomicfile::WriteMode(path_, data, 0600);
}

std::string refsFingerprint(const std::string& folder) {
  GitResult refs =
      runGit(kFingerprintLimit, folder, {"for-each-ref", "--format=%(objectname) %(refname)"});
  if (refs.timedOut || !refs.err.empty()) return "";
  GitResult head = runGit(kFingerprintLimit, folder, {"rev-parse", "HEAD"});
  if (head.timedOut || !head.err.empty() || head.out.empty()) return "";
  GitResult shallow = runGit(kFingerprintLimit, folder, {"rev-parse", "--git-path", "shallow"});
  if (shallow.timedOut || !shallow.err.empty()) return "";
  std::string shallowPath(TrimAsciiSpace(shallow.out));
  std::string content = "absent";
  if (!shallowPath.empty()) {
    if (shallowPath.front() != '/') shallowPath = JoinPath(folder, shallowPath);
    if (auto text = helpers::ReadWhole(shallowPath, kMaxShallowFile)) content = std::move(*text);
  }
  std::string digestOf = refs.out;
  digestOf.push_back('\0');
  digestOf += head.out;
  digestOf.push_back('\0');
  digestOf += content;
  return helpers::SHA256Hex(digestOf);
}

}  // namespace qv::scan
