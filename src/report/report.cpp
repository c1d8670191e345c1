#include "report/report.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "atomicfile/atomicfile.h"
#include "base/fd.h"
#include "base/localtime.h"
#include "base/path.h"
#include "deps/deps.h"
#include "helpers/helpers.h"

namespace qv::report {

namespace {

// A report is read back whole; anything larger is not one of ours.
constexpr int64_t kMaxReport = 256LL << 20;

Result<std::vector<std::string>> texts(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(JsonKindError(key, "[]string", j));
  for (const auto& v : j) {
    if (!v.is_string()) return Fail(JsonKindError(key, "string", v));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<advice::Advisory> advisoryFromJson(const Json& j) {
  advice::Advisory a;
  if (!j.is_object()) return Fail(JsonKindError("advisories", "Advisory", j));
  auto text = [&](const char* key, std::string& field) -> Status {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) return Fail(JsonKindError(key, "string", j[key]));
    field = j[key].get<std::string>();
    return {};
  };
  for (auto [key, field] : {std::pair{"project", &a.Project},
                            {"lockfile", &a.Lockfile},
                            {"severity", &a.Severity},
                            {"summary", &a.Summary},
                            {"fixed_in", &a.FixedIn},
                            {"command", &a.Command},
                            {"note", &a.Note}}) {
    auto st = text(key, *field);
    if (!st) return Fail(st.error());
  }
  if (j.contains("package") && !j["package"].is_null()) {
    auto p = deps::PackageFromJson(j["package"]);
    if (!p) return Fail(p.error());
    a.Package = std::move(*p);
  }
  if (j.contains("ids")) {
    auto ids = texts(j["ids"], "ids");
    if (!ids) return Fail(ids.error());
    a.IDs = std::move(*ids);
  }
  if (j.contains("major") && j["major"].is_boolean()) a.Major = j["major"].get<bool>();
  return a;
}

}  // namespace

std::string LocalISO(time_t t) { return FormatLocal(t, "%Y-%m-%dT%H:%M:%S"); }
std::string LocalStamp(time_t t) { return FormatLocal(t, "%Y%m%d-%H%M%S"); }

Json ToJson(const Report& r) {
  Json j = Json::object();
  j["version"] = r.Version;
  j["iocs"] = r.IOCs;
  j["generated"] = r.Generated;
  j["stats"] = findings::ToJson(r.Stats);
  j["findings"] = Json::array();
  for (const auto& f : r.Findings) j["findings"].push_back(findings::ToJson(f));
  if (!r.Advisories.empty()) {
    j["advisories"] = Json::array();
    for (const auto& a : r.Advisories) j["advisories"].push_back(advice::ToJson(a));
  }
  return j;
}

std::string Report::Encode() const {
  return DumpJson(ToJson(*this), JsonStyle{.indent = 2, .escapeHtml = true});
}

Status Report::WriteFile(const std::string& path) const { return WriteReplace(path, Encode()); }

Status WriteReplace(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  auto st = WriteAll(fd, data);
  if (::close(fd) != 0 && st) st = Fail(SysError("close " + path, errno));
  return st;
}

Result<Report> Decode(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  const Json& j = *doc;
  if (!j.is_object()) return Fail(JsonKindError("", "Report", j));
  Report r;
  for (auto [key, field] :
       {std::pair{"version", &r.Version}, {"iocs", &r.IOCs}, {"generated", &r.Generated}}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) return Fail(JsonKindError(key, "string", j[key]));
    *field = j[key].get<std::string>();
  }
  if (j.contains("stats") && !j["stats"].is_null()) {
    auto s = findings::StatsFromJson(j["stats"]);
    if (!s) return Fail(s.error());
    r.Stats = std::move(*s);
  }
  if (j.contains("findings") && !j["findings"].is_null()) {
    auto f = findings::FindingsFromJson(j["findings"]);
    if (!f) return Fail(f.error());
    r.Findings = std::move(*f);
  }
  if (j.contains("advisories") && !j["advisories"].is_null()) {
    if (!j["advisories"].is_array()) return Fail(JsonKindError("advisories", "[]Advisory", j));
    for (const auto& a : j["advisories"]) {
      auto adv = advisoryFromJson(a);
      if (!adv) return Fail(adv.error());
      r.Advisories.push_back(std::move(*adv));
    }
  }
  return r;
}

Report New(std::string version, std::string iocVersion, findings::Stats stats,
           std::vector<findings::Finding> list) {
  Report r;
  r.Version = std::move(version);
  r.IOCs = std::move(iocVersion);
  r.Generated = LocalISO(std::time(nullptr));
  r.Stats = std::move(stats);
  r.Findings = std::move(list);
  return r;
}

Result<std::string> Save(const std::string& home, const Report& r, int64_t keep,
                         const std::string& kind) {
  const std::string dir = JoinPath(home, kFolder);
  if (auto st = MkdirAll(dir, 0700); !st) return Fail(st.error());
  const std::string data = r.Encode();
  const std::string path = JoinPath(dir, LocalStamp(std::time(nullptr)) + "-" + kind + ".json");
  if (auto st = atomicfile::WriteMode(path, data, 0600); !st) return Fail(st.error());
  (void)atomicfile::WriteMode(JoinPath(dir, kLatest), data, 0600);

  // Pruning counts dated reports of every kind; only names ending exactly in ".json".
  std::vector<std::string> dated;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == kLatest) continue;
      const auto dot = name.rfind('.');
      if (dot == std::string::npos || name.substr(dot) != ".json") continue;
      dated.push_back(JoinPath(dir, name));
    }
    ::closedir(d);
  }
  std::sort(dated.begin(), dated.end());
  if (keep > 0 && static_cast<size_t>(keep) < dated.size()) {
    const size_t drop = dated.size() - static_cast<size_t>(keep);
    for (size_t i = 0; i < drop; ++i) ::unlink(dated[i].c_str());
  }
  return path;
}

Result<Report> Latest(const std::string& home) {
  const std::string path = JoinPath(JoinPath(home, kFolder), kLatest);
  auto data = helpers::ReadWhole(path, kMaxReport);
  if (!data) return Fail(data.error());
  return Decode(*data);
}

}  // namespace qv::report
