// composer.lock: PHP packages and where Composer fetches them from.

#include "deps/composer.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>

#include "base/trail.h"
#include "deps/json_members.h"
#include "deps/readers.h"

namespace qv::deps {

namespace {

constexpr std::size_t kComposerLimit = 50u << 20;

// Packagist itself: the web host and the repository-metadata host.
constexpr std::array<std::string_view, 2> kPackagistHosts = {"packagist.org", "repo.packagist.org"};
// Packagist plus the code hosts that public packages are downloaded from.
constexpr std::array<std::string_view, 8> kComposerPublicHosts = {
    "packagist.org",       "repo.packagist.org", "github.com",    "api.github.com",
    "codeload.github.com", "gitlab.com",         "bitbucket.org", "api.bitbucket.org"};

bool isPackagistHost(std::string_view host) {
  for (auto h : kPackagistHosts)
    if (h == host) return true;
  return false;
}

bool isComposerPublicHost(std::string_view host) {
  for (auto h : kComposerPublicHosts)
    if (h == host) return true;
  return false;
}

bool isVCSType(std::string_view t) {
  static constexpr std::array<std::string_view, 10> kTypes = {
      "vcs",      "git",    "svn",    "hg",        "fossil",
      "perforce", "github", "gitlab", "bitbucket", "git-bitbucket"};
  for (auto v : kTypes)
    if (v == t) return true;
  return false;
}

bool isDevVersion(std::string_view v) { return v.starts_with("dev-") || v.ends_with("-dev"); }

// An object member: absent or null reads as an empty object.
Result<const Json*> objectMember(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* v = jsonMember(obj, key, false);
  if (v == nullptr || v->is_null()) return &kEmpty;
  if (!v->is_object())
    return Fail(Errorf("json: cannot decode {} of kind {} into an object", key, v->type_name()));
  return v;
}

struct composerEntry {
  std::string name, version, sourceURL, distType, distURL, notificationURL;
};

Result<composerEntry> decodeEntry(const Json& j) {
  composerEntry e;
  if (j.is_null()) return e;
  if (!j.is_object())
    return Fail(Errorf("json: cannot decode package of kind {} into an object", j.type_name()));
  auto name = jsonText(j, "name");
  auto version = jsonText(j, "version");
  auto notif = jsonText(j, "notification-url");
  auto source = objectMember(j, "source");
  auto dist = objectMember(j, "dist");
  if (!name) return Fail(name.error());
  if (!version) return Fail(version.error());
  if (!notif) return Fail(notif.error());
  if (!source) return Fail(source.error());
  if (!dist) return Fail(dist.error());
  auto srcURL = jsonText(**source, "url");
  auto distType = jsonText(**dist, "type");
  auto distURL = jsonText(**dist, "url");
  if (!srcURL) return Fail(srcURL.error());
  if (!distType) return Fail(distType.error());
  if (!distURL) return Fail(distURL.error());
  e.name = *name;
  e.version = *version;
  e.notificationURL = *notif;
  e.sourceURL = *srcURL;
  e.distType = *distType;
  e.distURL = *distURL;
  return e;
}

Result<std::vector<composerEntry>> decodeEntries(const Json& doc, std::string_view key) {
  std::vector<composerEntry> out;
  const Json* arr = jsonMember(doc, key, false);
  if (arr == nullptr || arr->is_null()) return out;
  if (!arr->is_array())
    return Fail(Errorf("json: cannot decode {} of kind {} into an array", key, arr->type_name()));
  for (const auto& j : *arr) {
    auto e = decodeEntry(j);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// v1.2.3 is stored as 1.2.3; development versions keep their form.
std::string normalizeVersion(std::string v) {
  if (isDevVersion(v)) return v;
  if (v.size() >= 2 && v[0] == 'v' && v[1] >= '0' && v[1] <= '9') v.erase(0, 1);
  return v;
}

bool readDirectKeys(const Json& doc, std::string_view key, composerSettings& s) {
  const Json* v = jsonMember(doc, key, false);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (auto it = v->begin(); it != v->end(); ++it) s.direct.insert(it.key());
  return true;
}

}  // namespace

std::pair<std::string, std::string> splitRepoURL(std::string_view url) {
  std::string s = AsciiLower(TrimAsciiSpace(url));
  bool scheme = false;
  if (auto p = s.find("://"); p != std::string::npos) {
    s.erase(0, p + 3);
    scheme = true;
  }
  char sep = '/';
  if (!scheme) {
    auto colon = s.find(':');
    auto slash = s.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) sep = ':';
  }
  auto at = s.find(sep);
  if (at == std::string::npos) return {s, ""};
  std::string host = s.substr(0, at);
  std::string path = s.substr(at + 1);
  if (auto p = host.rfind('@'); p != std::string::npos) host.erase(0, p + 1);
  if (scheme) {
    if (auto p = host.find(':'); p != std::string::npos) host.erase(p);
  }
  auto b = path.find_first_not_of('/');
  if (b == std::string::npos) {
    path.clear();
  } else {
    path = path.substr(b, path.find_last_not_of('/') - b + 1);
  }
  if (path.size() >= 4 && path.ends_with(".git")) path.resize(path.size() - 4);
  return {host, path};
}

std::string normRepoURL(std::string_view url) {
  auto [host, path] = splitRepoURL(url);
  if (host.empty() || path.empty()) return "";
  return host + "/" + path;
}

composerSettings::Verdict composerSettings::repoSource(std::string_view, std::string_view,
                                                       std::string_view sourceURL, std::string_view,
                                                       std::string_view distURL,
                                                       std::string_view) const {
  const std::string normSource = normRepoURL(sourceURL);
  const std::string sourceHost = splitRepoURL(sourceURL).first;
  const std::string sourceURLHost = urlHost(sourceURL);
  const std::string distHost = urlHost(distURL);
  bool sameHost = false;
  for (const auto& r : repos) {
    if (r.Type == "composer") {
      std::string host = urlHost(r.URL);
      if (isPackagistHost(host)) continue;
      if (host.empty() || r.URL.find("${") != std::string::npos) return {Source::Unknown, "", true};
      if (host == distHost || host == sourceURLHost) return {Source::Private, host, true};
      continue;
    }
    if (r.Type == "path") continue;
    if (isVCSType(r.Type)) {
      auto [host, path] = splitRepoURL(r.URL);
      if (!normSource.empty() && normSource == normRepoURL(r.URL))
        return {Source::Private, host, true};
      if (host.empty() || host == sourceHost || host == distHost) sameHost = true;
      continue;
    }
    return {Source::Unknown, "", true};
  }
  if (sameHost) return {Source::Unknown, "", true};
  return {};
}

composerSettings readComposerJSON(const std::string& dir) {
  composerSettings s;
  const std::string path = JoinPath(dir, "composer.json");
  std::error_code ec;
  NoteRead(path);
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return s;
  auto data = readLimited(path, kComposerLimit);
  if (!data) {
    s.unreadable = true;
    return s;
  }
  auto doc = ParseJson(*data);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    s.unreadable = true;
    return s;
  }
  // The keys of a well-formed require stay direct when require-dev is malformed.
  const bool requireOK = readDirectKeys(*doc, "require", s);
  const bool requireDevOK = readDirectKeys(*doc, "require-dev", s);
  if (!requireOK || !requireDevOK) {
    s.unreadable = true;
    return s;
  }
  const Json* repos = jsonMember(*doc, "repositories", false);
  if (repos == nullptr || repos->is_null()) return s;
  std::vector<const Json*> values;
  if (repos->is_array()) {
    for (const auto& v : *repos) values.push_back(&v);
  } else if (repos->is_object()) {
    std::map<std::string, const Json*> byKey;
    for (auto it = repos->begin(); it != repos->end(); ++it) byKey[it.key()] = &it.value();
    for (const auto& k : sortedKeys(byKey)) values.push_back(byKey[k]);
  } else {
    s.unreadable = true;
    return s;
  }
  for (const Json* v : values) {
    // "packagist.org": false switches a repository off.
    if (v->is_boolean() && !v->get<bool>()) continue;
    if (v->is_null()) continue;  // decodes as a repository without type and URL
    if (!v->is_object()) {
      s.unreadable = true;
      return s;
    }
    auto type = jsonText(*v, "type", true);
    auto url = jsonText(*v, "url", true);
    if (!type || !url) {
      s.unreadable = true;
      return s;
    }
    if (type->empty() && url->empty()) continue;
    s.repos.push_back({*type, *url});
  }
  return s;
}

std::pair<Source, std::string> composerSource(const composerSettings& s, std::string_view name,
                                              std::string_view version, std::string_view sourceURL,
                                              std::string_view distType, std::string_view distURL,
                                              std::string_view notificationURL) {
  if (isDevVersion(version)) return {Source::Unknown, ""};
  if (distType == "path") return {Source::Unknown, ""};
  if (s.unreadable) return {Source::Unknown, ""};
  auto v = s.repoSource(name, version, sourceURL, distType, distURL, notificationURL);
  if (v.decided) return {v.source, v.registry};
  const std::string distHost = urlHost(distURL);
  if (distHost.empty() || distURL.find("${") != std::string_view::npos)
    return {Source::Unknown, ""};
  const std::string notifHost = urlHost(notificationURL);
  if (!notificationURL.empty() && notifHost.empty()) return {Source::Unknown, ""};
  if (!notificationURL.empty() && !isPackagistHost(notifHost)) return {Source::Private, notifHost};
  if (!isComposerPublicHost(distHost)) return {Source::Private, distHost};
  if (!notificationURL.empty() && !TrimAsciiSpace(sourceURL).empty()) return {Source::Public, ""};
  return {Source::Unknown, ""};
}

Lockfile parseComposerLock(const std::string& path, std::string_view data) {
  Lockfile lf;
  lf.Path = path;
  lf.Ecosystem = "Packagist";
  auto doc = ParseJson(data);
  if (!doc) {
    lf.Err = doc.error();
    return lf;
  }
  if (!doc->is_object() && !doc->is_null()) {
    lf.Err = Errorf("json: cannot decode a lockfile of kind {} into an object", doc->type_name());
    return lf;
  }
  auto prod = decodeEntries(*doc, "packages");
  if (!prod) {
    lf.Err = prod.error();
    return lf;
  }
  auto dev = decodeEntries(*doc, "packages-dev");
  if (!dev) {
    lf.Err = dev.error();
    return lf;
  }
  const composerSettings settings = readComposerJSON(DirName(path));
  std::vector<Package> pkgs;
  auto add = [&](const std::vector<composerEntry>& entries, bool isDev) {
    for (const auto& e : entries) {
      if (e.name.empty() || e.version.empty()) continue;
      Package p;
      p.Ecosystem = "Packagist";
      p.Name = e.name;
      std::tie(p.Source, p.Registry) = composerSource(settings, e.name, e.version, e.sourceURL,
                                                      e.distType, e.distURL, e.notificationURL);
      p.Version = normalizeVersion(e.version);
      p.Direct = settings.direct.contains(e.name);
      p.Dev = isDev;
      pkgs.push_back(std::move(p));
    }
  };
  add(*prod, false);
  add(*dev, true);
  pkgs = dedupePackages(std::move(pkgs));
  sortPackages(pkgs);
  lf.Packages = std::move(pkgs);
  return lf;
}

Lockfile parseComposerLockFile(const std::string& path) {
  auto data = readLimited(path, kComposerLimit);
  if (!data) return cannotReadLockfile(path, "Packagist");
  return parseComposerLock(path, *data);
}

}  // namespace qv::deps
