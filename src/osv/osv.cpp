#include "osv/osv.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/rfc3339.h"
#include "base/utf8.h"
#include "helpers/helpers.h"
#include "malpkgs/malpkgs.h"
#include "osv/cvss.h"

namespace qv::osv {
namespace {

using Clock = std::chrono::system_clock;
using IDLists = std::map<std::string, std::vector<std::string>>;

// Only such keys and identifiers become file names in the cache.
const RE2& lockKeyPattern() {
  static const RE2 re("^[0-9a-f]{1,128}$");
  return re;
}
const RE2& idPattern() {
  static const RE2 re("^[A-Za-z0-9._-]{1,128}$");
  return re;
}
// Compiled at start-up rather than on the first look-up.
[[maybe_unused]] const bool kPatternsReady = (lockKeyPattern(), idPattern(), true);

// A lockfile entry holds one identifier list per package of the lockfile; a record at
// most the size of a record answer.
constexpr int64_t kLockCacheLimit = 64LL << 20;
constexpr int64_t kVulnCacheLimit = kRecordLimit + (64 << 10);

Error checkFailed() { return Error(ErrCheckFailed, std::string(kCheckFailed)); }

// The identifier as one path segment: everything but unreserved characters escaped, and
// "." and ".." written escaped so that no dot segment is resolved away.
std::string pathSegment(std::string_view id) {
  if (id == "." || id == "..") return id == "." ? "%2E" : "%2E%2E";
  std::string out;
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string formatTime(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp ts;
  ts.unix = ns / 1'000'000'000;
  ts.nanos = static_cast<int>(ns % 1'000'000'000);
  if (ts.nanos < 0) {
    ts.nanos += 1'000'000'000;
    ts.unix -= 1;
  }
  auto text = FormatRFC3339(ts);
  return text ? *text : "";
}

// Whether the text written at "at" is at most maxAge old and not in the future.
bool fresh(const Json& doc, Clock::time_point now, Clock::duration maxAge) {
  auto at = doc.find("at");
  if (at == doc.end() || !at->is_string()) return false;
  auto ts = ParseRFC3339(at->get<std::string>());
  if (!ts) return false;
  // Ages are compared in nanoseconds; a time too far off for that is never fresh.
  constexpr std::int64_t kLimit = 1'000'000'000;  // about 31 years in seconds
  auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  std::int64_t nowSec = nowNs.count() / 1'000'000'000;
  if (ts->unix - nowSec > kLimit || nowSec - ts->unix > kLimit) return false;
  std::chrono::nanoseconds written =
      std::chrono::seconds(ts->unix) + std::chrono::nanoseconds(ts->nanos);
  auto age = nowNs - written;
  return age >= std::chrono::nanoseconds(0) && age <= maxAge;
}

void appendUnique(std::vector<std::string>& list, std::set<std::string>& seen, std::string id) {
  if (seen.insert(id).second) list.push_back(std::move(id));
}

}  // namespace

std::string PackageKey(const deps::Package& p) {
  return p.Ecosystem + "/" + p.Name + "@" + p.Version;
}

std::string Client::base() const {
  std::string_view api = API.empty() ? kDefaultAPI : std::string_view(API);
  while (api.ends_with('/')) api.remove_suffix(1);
  return std::string(api);
}

Clock::time_point Client::now() const { return Now ? Now() : Clock::now(); }

const helpers::HttpClient& Client::http() const {
  if (HTTP) return *HTTP;
  static const helpers::HttpClient fallback = [] {
    helpers::HttpOptions opt;
    opt.timeout = std::chrono::seconds(30);
    return helpers::HttpClient(opt);
  }();
  return fallback;
}

Result<std::vector<std::vector<Vuln>>> Client::Check(
    std::string_view lockKey, const std::vector<deps::Package>& packages) const {
  std::vector<std::vector<Vuln>> result(packages.size());

  // Only public packages ever leave the machine, and of them only ecosystem, name and
  // version.
  auto sendable = [](const deps::Package& p) {
    return p.Source == deps::Source::Public && !p.Ecosystem.empty() && !p.Name.empty() &&
           !p.Version.empty();
  };
  std::vector<std::string> keys;
  std::map<std::string, deps::Package> byKey;
  for (const auto& p : packages) {
    if (!sendable(p)) continue;
    std::string key = PackageKey(p);
    if (byKey.emplace(key, p).second) keys.push_back(std::move(key));
  }
  if (keys.empty()) return result;

  IDLists found;
  auto cached = loadLock(lockKey);
  bool complete = cached.has_value() && std::all_of(keys.begin(), keys.end(), [&](const auto& k) {
                    return cached->contains(k);
                  });
  if (complete) {
    found = std::move(*cached);
  } else {
    auto queried = queryBatch(keys, byKey);
    if (!queried) return Fail(queried.error());
    found = std::move(*queried);
    saveLock(lockKey, found);
  }

  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& k : keys) {
    for (const auto& id : found[k]) appendUnique(ids, seen, id);
  }
  if (ids.size() > kMaxIDs) return Fail(checkFailed());

  Fetched fetched = fetchVulns(ids);
  if (fetched.err) return Fail(*fetched.err);

  static const Record kEmpty;
  for (size_t i = 0; i < packages.size(); ++i) {
    if (packages[i].Source != deps::Source::Public) continue;
    auto it = found.find(PackageKey(packages[i]));
    if (it == found.end()) continue;
    for (const auto& id : it->second) {
      auto rec = fetched.records.find(id);
      const Record& r = rec == fetched.records.end() ? kEmpty : rec->second;
      if (auto v = convert(id, r, packages[i])) result[i].push_back(std::move(*v));
    }
  }
  return result;
}

Result<IDLists> Client::queryBatch(const std::vector<std::string>& keys,
                                   const std::map<std::string, deps::Package>& byKey) const {
  IDLists lists;
  std::map<std::string, std::set<std::string>> seen;
  std::vector<std::pair<std::string, std::string>> pending;  // key, page token
  for (const auto& k : keys) {
    lists[k];
    pending.emplace_back(k, "");
  }
  const std::string url = base() + "/v1/querybatch";
  for (int pass = 0; pass < kMaxPasses && !pending.empty(); ++pass) {
    std::vector<std::pair<std::string, std::string>> next;
    for (size_t start = 0; start < pending.size(); start += kBatchSize) {
      size_t end = std::min(pending.size(), start + kBatchSize);
      Json queries = Json::array();
      for (size_t i = start; i < end; ++i) {
        const deps::Package& p = byKey.at(pending[i].first);
        Json q = Json::object();
        q["package"] = Json{{"ecosystem", p.Ecosystem}, {"name", p.Name}};
        q["version"] = p.Version;
        if (!pending[i].second.empty()) q["page_token"] = pending[i].second;
        queries.push_back(std::move(q));
      }
      Json body = Json::object();
      body["queries"] = std::move(queries);
      auto answer = request("POST", url, DumpJson(body), kBatchLimit);
      if (!answer) return Fail(answer.error());

      auto doc = ParseJson(*answer);
      if (!doc || !doc->is_object()) return Fail(checkFailed());
      auto results = doc->find("results");
      if (results == doc->end() || !results->is_array() || results->size() != end - start) {
        return Fail(checkFailed());
      }
      for (size_t i = start; i < end; ++i) {
        const Json& r = (*results)[i - start];
        if (r.is_null()) continue;
        if (!r.is_object()) return Fail(checkFailed());
        const std::string& key = pending[i].first;
        auto vulns = r.find("vulns");
        if (vulns != r.end() && !vulns->is_null()) {
          if (!vulns->is_array()) return Fail(checkFailed());
          for (const auto& v : *vulns) {
            std::string id;
            if (v.is_object()) {
              auto idv = v.find("id");
              if (idv != v.end() && !idv->is_null() && !idv->is_string()) {
                return Fail(checkFailed());
              }
              if (idv != v.end() && idv->is_string()) id = idv->get<std::string>();
            } else if (!v.is_null()) {
              return Fail(checkFailed());
            }
            // An empty identifier names no record that could be fetched.
            if (!id.empty()) appendUnique(lists[key], seen[key], std::move(id));
          }
        }
        auto token = r.find("next_page_token");
        if (token != r.end() && !token->is_null()) {
          if (!token->is_string()) return Fail(checkFailed());
          if (!token->get_ref<const std::string&>().empty()) {
            next.emplace_back(key, token->get<std::string>());
          }
        }
      }
    }
    pending = std::move(next);
  }
  if (!pending.empty()) return Fail(checkFailed());
  return lists;
}

Client::Fetched Client::fetchVulns(const std::vector<std::string>& ids) const {
  Fetched out;
  std::mutex mu;
  std::atomic<size_t> nextIndex{0};
  const std::string prefix = base() + "/v1/vulns/";

  auto fetchOne = [&](const std::string& id) {
    std::optional<std::string> body = loadVuln(id);
    if (!body) {
      long status = 0;
      auto got = request("GET", prefix + pathSegment(id), std::nullopt, kRecordLimit, &status);
      if (!got) {
        if (status == 404) return;  // the service does not know it: passed over
        std::lock_guard lock(mu);
        if (!out.err) out.err = got.error();
        return;
      }
      saveVuln(id, *got);
      body = std::move(*got);
    }
    auto rec = DecodeRecord(*body);
    if (!rec) return;  // a record that does not decode is passed over
    rec->ID = id;
    std::lock_guard lock(mu);
    out.records.insert_or_assign(id, std::move(*rec));
  };

  // At most kParallelFetches run at a time; each worker takes the next identifier.
  size_t workers = std::min(kParallelFetches, ids.size());
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (size_t i = nextIndex++; i < ids.size(); i = nextIndex++) fetchOne(ids[i]);
      });
    }
  }
  return out;
}

Result<std::string> Client::request(std::string_view method, const std::string& url,
                                    const std::optional<std::string>& body, int64_t limit,
                                    long* status) const {
  helpers::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.maxBody = limit;
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = http().Do(req);
  if (!resp) {
    const Error& e = resp.error();
    if (e.Is(helpers::ErrBodyTooLarge)) return Fail(checkFailed());
    // A certificate problem is no outage: say what it is.
    if (e.Is(helpers::ErrTLS)) return Fail(Wrap(std::string(kCheckFailed), e));
    return Fail(Error(ErrNoConnection, std::string(kNoConnection)));
  }
  if (status != nullptr) *status = resp->status;
  if (resp->status != 200) return Fail(checkFailed());
  return std::move(resp->body);
}

std::optional<IDLists> Client::loadLock(std::string_view key) const {
  if (CacheDir.empty() || !RE2::FullMatch(key, lockKeyPattern())) return std::nullopt;
  auto text =
      helpers::ReadBytes(JoinPath(CacheDir, fmt::format("lock-{}.json", key)), kLockCacheLimit);
  if (!text) return std::nullopt;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object() || !fresh(*doc, now(), kLockMaxAge)) return std::nullopt;
  auto results = doc->find("results");
  if (results == doc->end() || !results->is_object()) return std::nullopt;
  IDLists lists;
  for (const auto& [k, v] : results->items()) {
    auto& list = lists[k];
    if (v.is_null()) continue;
    if (!v.is_array()) return std::nullopt;
    for (const auto& id : v) {
      if (!id.is_string()) return std::nullopt;
      list.push_back(id.get<std::string>());
    }
  }
  return lists;
}

void Client::saveLock(std::string_view key, const IDLists& results) const {
  if (CacheDir.empty() || !RE2::FullMatch(key, lockKeyPattern())) return;
  std::string at = formatTime(now());
  if (at.empty()) return;
  Json doc = Json::object();
  doc["at"] = at;
  Json res = Json::object();
  for (const auto& [k, ids] : results) res[k] = ids;
  doc["results"] = std::move(res);
  (void)atomicfile::WriteMode(JoinPath(CacheDir, fmt::format("lock-{}.json", key)), DumpJson(doc),
                              0600);
}

std::optional<std::string> Client::loadVuln(std::string_view id) const {
  if (CacheDir.empty() || !RE2::FullMatch(id, idPattern())) return std::nullopt;
  auto text =
      helpers::ReadBytes(JoinPath(CacheDir, fmt::format("vuln-{}.json", id)), kVulnCacheLimit);
  if (!text) return std::nullopt;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object() || !fresh(*doc, now(), kVulnMaxAge)) return std::nullopt;
  auto raw = doc->find("raw");
  if (raw == doc->end() || raw->is_null()) return std::nullopt;
  return DumpJson(*raw);
}

void Client::saveVuln(std::string_view id, std::string_view raw) const {
  if (CacheDir.empty() || !RE2::FullMatch(id, idPattern())) return;
  // The record is kept exactly as sent, so it must be one JSON value to embed.
  if (!ParseJson(raw)) return;
  std::string at = formatTime(now());
  if (at.empty()) return;
  std::string doc = fmt::format(R"({{"at":{},"raw":{}}})", DumpJson(Json(at)), raw);
  (void)atomicfile::WriteMode(JoinPath(CacheDir, fmt::format("vuln-{}.json", id)), doc, 0600);
}

std::optional<Vuln> convert(std::string_view id, const Record& rec, const deps::Package& pkg) {
  if (rec.ID.empty() || !rec.Withdrawn.empty()) return std::nullopt;
  Vuln v;
  v.Malware = id.starts_with("MAL-");
  v.Severity = severityOf(rec);
  if (!v.Malware && v.Severity.empty()) return std::nullopt;
  const std::string want = malpkgs::Normalize(pkg.Ecosystem, pkg.Name);
  for (const auto& e : rec.Affected) {
    if (e.Ecosystem != pkg.Ecosystem || malpkgs::Normalize(e.Ecosystem, e.Name) != want) continue;
    Affected a;
    a.Ecosystem = e.Ecosystem;
    a.Name = e.Name;
    a.Versions = e.Versions;
    for (const auto& r : e.Ranges) {
      if (r.Type == "GIT") continue;  // commit ranges name no versions
      a.Introduced.insert(a.Introduced.end(), r.Introduced.begin(), r.Introduced.end());
      a.Fixed.insert(a.Fixed.end(), r.Fixed.begin(), r.Fixed.end());
    }
    v.Affected.push_back(std::move(a));
  }
  v.ID = std::string(id);
  v.Summary = rec.Summary;
  v.Aliases = rec.Aliases;
  return v;
}

std::optional<std::string> dbSeverity(const std::optional<Json>& databaseSpecific) {
  if (!databaseSpecific || !databaseSpecific->is_object()) return std::nullopt;
  auto it = databaseSpecific->find("severity");
  if (it == databaseSpecific->end() || !it->is_string()) return std::nullopt;
  std::string word(utf8::TrimSpace(it->get_ref<const std::string&>()));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (word == "LOW" || word == "MEDIUM" || word == "MODERATE" || word == "HIGH" ||
      word == "CRITICAL") {
    return word;
  }
  return std::nullopt;
}

std::optional<double> cvssScore(std::string_view type, std::string_view vector) {
  if (type == "CVSS_V3" && (vector.starts_with("CVSS:3.1/") || vector.starts_with("CVSS:3.0/"))) {
    return CVSS3Score(vector);
  }
  if (type == "CVSS_V4" && vector.starts_with("CVSS:4.0/")) return CVSS4Score(vector);
  return std::nullopt;
}

std::string severityOf(const Record& rec) {
  if (auto word = dbSeverity(rec.DatabaseSpecific)) {
    return (*word == "CRITICAL" || *word == "HIGH") ? *word : "";
  }
  double best = 0;
  for (const auto& s : rec.Severities) {
    if (auto score = cvssScore(s.Type, s.Score)) best = std::max(best, *score);
  }
  if (best >= 9.0) return "CRITICAL";
  if (best >= 7.0) return "HIGH";
  return "";
}

}  // namespace qv::osv
