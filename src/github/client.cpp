#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <set>

#include "base/localtime.h"
#include "base/quote.h"
#include "base/strings.h"
#include "github/github.h"
#include "github/url.h"

namespace qv::github {

namespace {

using namespace std::chrono_literals;

// Keys in the order GitHub documents them, values form-encoded.
constexpr std::string_view kListQuery =
    "affiliation=owner%2Ccollaborator%2Corganization_member&direction=asc&per_page=100&sort="
    "full_name";
constexpr std::string_view kPublicQuery = "direction=asc&per_page=100&sort=full_name&type=owner";

// The longest rate-limit reset that is waited for.
constexpr std::chrono::nanoseconds kMaxWait = 899s;

Error unexpectedJSON(const std::string& url, const Error& why) {
  return Errorf("GitHub returned unexpected JSON for {}: {}", url, why.Text());
}

Status readString(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(JsonKindError(key, "string", *it));
  out = it->get<std::string>();
  return {};
}

Status readBool(const Json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(JsonKindError(key, "bool", *it));
  out = it->get<bool>();
  return {};
}

// An object, or null for a record left at its zero value.
Result<const Json*> object(const Json& j, const char* key) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return Fail(JsonKindError(key, "object", j));
  return &j;
}

Result<std::vector<apiRepo>> decodeList(const Json& j) {
  std::vector<apiRepo> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(JsonKindError("", "array", j));
  for (const Json& e : j) {
    auto r = decodeRepo(e);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

int64_t parseReset(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

Result<apiRepo> decodeRepo(const Json& j) {
  apiRepo a;
  auto o = object(j, "");
  if (!o) return Fail(o.error());
  if (*o == nullptr) return a;
  const Json& r = **o;
  for (auto [key, field] :
       {std::pair{"full_name", &a.full_name}, std::pair{"name", &a.name},
        std::pair{"default_branch", &a.default_branch}, std::pair{"clone_url", &a.clone_url},
        std::pair{"html_url", &a.html_url}}) {
    if (auto st = readString(r, key, *field); !st) return Fail(st.error());
  }
  for (auto [key, field] : {std::pair{"private", &a.private_}, std::pair{"fork", &a.fork},
                            std::pair{"archived", &a.archived}}) {
    if (auto st = readBool(r, key, *field); !st) return Fail(st.error());
  }
  if (auto it = r.find("owner"); it != r.end()) {
    auto owner = object(*it, "owner");
    if (!owner) return Fail(owner.error());
    if (*owner != nullptr) {
      if (auto st = readString(**owner, "login", a.owner_login); !st) return Fail(st.error());
    }
  }
  if (auto it = r.find("permissions"); it != r.end()) {
    auto perms = object(*it, "permissions");
    if (!perms) return Fail(perms.error());
    if (*perms != nullptr) {
      a.has_permissions = true;
      if (auto st = readBool(**perms, "push", a.push); !st) return Fail(st.error());
      if (auto st = readBool(**perms, "admin", a.admin); !st) return Fail(st.error());
    }
  }
  return a;
}

Repo repo(const apiRepo& a) {
  Repo r;
  r.FullName = a.full_name;
  r.Owner = a.owner_login;
  r.Name = a.name;
  r.DefaultBranch = a.default_branch;
  r.CloneURL = a.clone_url;
  r.HTMLURL = a.html_url;
  r.Private = a.private_;
  r.Fork = a.fork;
  r.Archived = a.archived;
  r.Push = a.has_permissions && (a.push || a.admin);
  return r;
}

Json ToJson(const Repo& r) {
  Json o = Json::object();
  o["full_name"] = r.FullName;
  o["owner"] = r.Owner;
  o["name"] = r.Name;
  o["default_branch"] = r.DefaultBranch;
  o["clone_url"] = r.CloneURL;
  o["html_url"] = r.HTMLURL;
  o["private"] = r.Private;
  o["fork"] = r.Fork;
  o["archived"] = r.Archived;
  o["push"] = r.Push;
  return o;
}

std::string nextLink(std::string_view link) {
  static const RE2 re(R"(<([^>]+)>;\s*rel="next")");
  std::string next;
  if (!RE2::PartialMatch(link, re, &next)) return "";
  return next;
}

std::string trunc(std::string_view s) {
  s = TrimAsciiSpace(s);
  if (s.size() <= 200) return std::string(s);
  return std::string(s.substr(0, 200)) + "...";
}

std::string resetClock(Clock::time_point t) {
  std::string s = FormatLocal(t, "%I:%M%p");
  if (s.starts_with('0')) s.erase(0, 1);
  return s;
}

Client New(std::string token, std::string api) {
  Client c;
  c.Token = std::move(token);
  if (api.empty()) api = std::string(PublicAPI);
  while (api.ends_with('/')) api.pop_back();
  c.API = std::move(api);
  helpers::HttpOptions opt;
  opt.timeout = RequestLimit;
  opt.maxBody = MaxBody;
  c.HTTP = std::make_shared<const helpers::HttpClient>(opt);
  c.Sleep = [](const Context& ctx, std::chrono::nanoseconds d) { (void)ctx.Wait(d); };
  c.Now = [] { return Clock::now(); };
  return c;
}

Result<std::string> Client::get(const Context& ctx, const std::string& url,
                                const std::function<Status(const Json&)>& decode) const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    helpers::HttpRequest req;
    req.url = url;
    if (!Token.empty()) req.headers.emplace_back("Authorization", "Bearer " + Token);
    req.headers.emplace_back("Accept", "application/vnd.github+json");
    req.headers.emplace_back("X-GitHub-Api-Version", "2022-11-28");
    req.headers.emplace_back("User-Agent", "quorvalith");
    req.maxBody = MaxBody;
    // A longer body is read up to the cap: its status still decides, and as JSON it is cut.
    req.cutOverCap = true;
    req.cancelled = [ctx] { return ctx.Done(); };
    auto resp = (HTTP ? HTTP : New("", "").HTTP)->Do(req);
    if (!resp) return Fail(resp.error());
    const long status = resp->status;
    if (status == 200) {
      if (decode) {
        auto j = ParseJson(resp->body);
        if (!j) return Fail(unexpectedJSON(url, j.error()));
        if (auto st = decode(*j); !st) return Fail(unexpectedJSON(url, st.error()));
      }
      return nextLink(resp->Header("Link"));
    }
    if (status == 401) {
      return Fail("GitHub rejected the token (401). Check that it is valid and not expired");
    }
    if ((status == 403 || status == 429) && resp->Header("X-RateLimit-Remaining") == "0" &&
        attempt == 0) {
      const Clock::time_point reset =
          Clock::time_point(std::chrono::seconds(parseReset(resp->Header("X-RateLimit-Reset"))));
      const auto wait = reset - (Now ? Now() : Clock::now());
      if (wait >= std::chrono::nanoseconds(0) && wait <= kMaxWait) {
        const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(wait) +
                       std::chrono::nanoseconds(1s);
        if (Sleep) {
          Sleep(ctx, d);
        } else {
          (void)ctx.Wait(d);
        }
        continue;
      }
      return Fail(
          fmt::format("GitHub API rate limit exhausted; try again after {}", resetClock(reset)));
    }
    if (status == 404) {
      return Fail(fmt::format("not found (404): {}. The token may lack access to it", url));
    }
    return Fail(fmt::format("GitHub API {}: HTTP {}: {}", url, status, trunc(resp->body)));
  }
  return Fail("unreachable");  // the loop returns on its second attempt
}

std::pair<std::vector<Repo>, std::optional<Error>> Client::pages(const Context& ctx,
                                                                 std::string url) const {
  std::vector<Repo> out;
  while (!url.empty()) {
    std::vector<apiRepo> page;
    auto next = get(ctx, url, [&](const Json& j) -> Status {
      auto list = decodeList(j);
      if (!list) return Fail(list.error());
      page = std::move(*list);
      return {};
    });
    if (!next) return {std::move(out), next.error()};
    for (const auto& a : page) out.push_back(repo(a));
    // The token goes only where the listing started.
    if (!next->empty() && !SameOrigin(*next, API)) {
      return {
          std::move(out),
          Errorf("GitHub named a next page outside {}: {}; the listing stops here", API, *next)};
    }
    url = std::move(*next);
  }
  return {std::move(out), std::nullopt};
}

Result<std::string> Client::Viewer(const Context& ctx) const {
  std::string login;
  auto r = get(ctx, API + "/user", [&](const Json& j) -> Status {
    auto o = object(j, "");
    if (!o) return Fail(o.error());
    if (*o == nullptr) return {};
    return readString(**o, "login", login);
  });
  if (!r) return Fail(r.error());
  return login;
}

Result<std::vector<Repo>> Client::ListRepos(const Context& ctx) const {
  auto [all, err] = pages(ctx, API + "/user/repos?" + std::string(kListQuery));
  if (err) return Fail(*err);
  std::vector<Repo> out;
  std::set<std::string> seen;
  for (auto& r : all) {
    if (!r.Push || !seen.insert(r.FullName).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

std::pair<std::vector<Repo>, std::optional<Error>> Client::PublicRepos(
    const Context& ctx, const std::string& user) const {
  return pages(ctx, API + "/users/" + PathSegment(user) + "/repos?" + std::string(kPublicQuery));
}

Result<Repo> Client::GetRepo(const Context& ctx, const std::string& fullName) const {
  const size_t slash = fullName.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == fullName.size() ||
      fullName.find('/', slash + 1) != std::string::npos) {
    return Fail(fmt::format("repository must be owner/name, got {}", Quote(fullName)));
  }
  apiRepo a;
  auto r = get(ctx,
               API + "/repos/" + PathSegment(fullName.substr(0, slash)) + "/" +
                   PathSegment(fullName.substr(slash + 1)),
               [&](const Json& j) -> Status {
                 auto d = decodeRepo(j);
                 if (!d) return Fail(d.error());
                 a = std::move(*d);
                 return {};
               });
  if (!r) return Fail(r.error());
  return repo(a);
}

}  // namespace qv::github
