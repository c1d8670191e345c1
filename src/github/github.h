#pragma once

// A small read-only client of the GitHub REST API: who owns a token, which repositories it
// may push to, which public repositories a user owns, and one named repository. It never
// writes to GitHub; fixes are pushed by git inside the repository repair.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "helpers/http.h"

namespace qv::github {

// The public GitHub: the REST API and the web site users sign in to. Every GitHub feature
// (clean-up, identities, sign-in) takes its defaults from this pair.
inline constexpr std::string_view PublicAPI = "https://api.github.com";
inline constexpr std::string_view PublicWeb = "https://github.com";

// Whether the program may use an API or web base: https, or plain http on a loopback host
// (local fakes). Anything else could hand the token to the network in the clear.
Status CheckBase(std::string_view base);
// "host" or "host:port" of an address as written; empty when it has none or does not parse.
std::string HostOf(std::string_view url);

struct Repo {
  std::string FullName{};
  std::string Owner{};
  std::string Name{};
  std::string DefaultBranch{};
  std::string CloneURL{};
  std::string HTMLURL{};
  bool Private = false;
  bool Fork = false;
  bool Archived = false;
  bool Push = false;

  bool operator==(const Repo&) const = default;
};

Json ToJson(const Repo& r);

// The API's repository object as decoded; every other key is ignored.
struct apiRepo {
  std::string full_name{}, name{}, default_branch{}, clone_url{}, html_url{};
  bool private_ = false, fork = false, archived = false;
  std::string owner_login{};
  bool has_permissions = false, push = false, admin = false;
};
// Decodes the way the API's JSON is read elsewhere: null or missing keys keep their zero
// value, a value of the wrong kind is an error.
Result<apiRepo> decodeRepo(const Json& j);
Repo repo(const apiRepo& a);

using Clock = std::chrono::system_clock;
// Waits out a rate limit; ends early when the context is cancelled.
using SleepFunc = std::function<void(const Context&, std::chrono::nanoseconds)>;

// The overall limit and reply cap of every request.
inline constexpr std::chrono::seconds RequestLimit{60};
inline constexpr int64_t MaxBody = 32LL << 20;

class Client {
 public:
  std::string Token{};                                // empty: unauthenticated requests
  std::string API{};                                  // without a trailing "/"
  std::shared_ptr<const helpers::HttpClient> HTTP{};  // none: one configured as New does
  SleepFunc Sleep{};
  std::function<Clock::time_point()> Now{};  // the clock the rate-limit reset is read against

  // The login of the token's user.
  Result<std::string> Viewer(const Context& ctx) const;
  // Every repository the token may push to, each full name once, in GitHub's order.
  Result<std::vector<Repo>> ListRepos(const Context& ctx) const;
  // Every public repository the user owns; on an error also the records read before it.
  std::pair<std::vector<Repo>, std::optional<Error>> PublicRepos(const Context& ctx,
                                                                 const std::string& user) const;
  // One repository by "owner/name".
  Result<Repo> GetRepo(const Context& ctx, const std::string& fullName) const;

  // One GET with the fixed headers, the status texts and one rate-limit wait. A 200 reply
  // is handed to decode (when given); the result is the next page's address, or empty.
  Result<std::string> get(const Context& ctx, const std::string& url,
                          const std::function<Status(const Json&)>& decode) const;

 private:
  std::pair<std::vector<Repo>, std::optional<Error>> pages(const Context& ctx,
                                                           std::string url) const;
};

// A client for token and base (empty: the public API); trailing "/" are dropped.
Client New(std::string token, std::string api);

// The address of rel="next" in a Link header; empty when there is none.
std::string nextLink(std::string_view link);
// The text trimmed and cut to 200 bytes, "..." marking a cut.
std::string trunc(std::string_view s);
// A rate-limit reset in local time as "3:15PM".
std::string resetClock(Clock::time_point t);

}  // namespace qv::github
