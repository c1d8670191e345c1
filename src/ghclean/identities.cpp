/*
 * Finds the identities a clean-up can work as and the repositories an SSH identity reaches. Tokens
 * come from environment variables and the gh tool; SSH identities come from host aliases in the
 * user's ssh config, each tried against GitHub to learn its login. AllAccounts joins the two, and
 * an SSH account then goes to SSHRepos, which combines remotes of local clones with the login's
 * public repositories. A tool that is absent or gives no usable answer yields an empty result, not
 * an error.
 */
#include "ghclean/identities.h"

#include <re2/re2.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "ghclean/ghclean.h"
#include "helpers/helpers.h"
#include "scan/gitcmd.h"

namespace qv::ghclean {

namespace {

using namespace std::chrono_literals;

// gh has no limit of its own; a hung one must not hold the caller forever.
constexpr auto kGHLimit = 30s;
// Longer than the 8 s ConnectTimeout given to ssh, which leaves about 7 s for login and greeting.
constexpr auto kSSHLimit = 15s;
// 4 MiB, the read limit for both the ssh config and a clone's git config.
constexpr int64_t kConfigCap = 4 << 20;

// An unset variable and a blank one both give an empty string, so callers need one test.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimAsciiSpace(v)) : "";
}

platform::RunResult runTool(const platform::Info& p, std::chrono::milliseconds limit,
                            std::string program, std::vector<std::string> args) {
  return p.RunEnv(limit, {}, std::move(program), std::move(args));
}

bool onPath(const char* program) { return !platform::LookPath(program).empty(); }

// Callers check first that Home is set; with an empty one the path would not lead to the user's
// folder.
std::string sshConfig(const platform::Info& p) {
  return helpers::ReadText(JoinPath(JoinPath(p.Home, ".ssh"), "config"), kConfigCap);
}

// Drops an account without a token, which is what a failed gh call leaves, and one whose token is
// already listed. The first label wins: a token found in $GITHUB_TOKEN and again through gh is
// listed once, under the variable.
void addAccount(std::vector<Account>& list, Account a) {
  if (a.Token.empty()) return;
  for (const auto& x : list)
    if (x.Token == a.Token) return;
  list.push_back(std::move(a));
}

std::string trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string webHost() { return github::HostOf(github::PublicWeb); }

// gh files its logins under the web host, not the API host, so the public API's host is mapped to
// the web one. Other hosts pass unchanged.
std::string ghHost(std::string_view api) {
  const std::string h = APIHost(api);
  return h == github::HostOf(github::PublicAPI) ? webHost() : h;
}

// Takes one ".git" off the end, then the whole text must match: "acme/tool.git" gives "acme/tool",
// while "a/b/c" is refused because neither part may hold a slash.
std::optional<std::string> ValidRepoName(std::string_view s) {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9-]*/[A-Za-z0-9._-]+");
  if (s.ends_with(".git")) s.remove_suffix(4);
  if (!RE2::FullMatch(s, re)) return std::nullopt;
  return std::string(s);
}

// The first source that has a token wins, in the order GITHUB_TOKEN, GH_TOKEN, gh; gh is not run
// when a variable is set. The second string names the source for display. Both are empty when
// nothing is found.
std::pair<std::string, std::string> FindToken(const platform::Info& p) {
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    if (std::string v = env(name); !v.empty()) return {v, std::string("$") + name};
  }
  if (onPath("gh")) {
    auto r = runTool(p, kGHLimit, "gh", {"auth", "token"});
    std::string out(TrimAsciiSpace(r.out));
    if (r.code == 0 && !out.empty()) return {out, "`gh auth token`"};
  }
  return {"", ""};
}

// Reads the logins of one host whose state is "success", the active one first: a, b (active), c
// gives b, a, c. Text of another shape gives an empty list, which sends Accounts to its fallback.
std::vector<std::string> parseGHAccounts(std::string_view json, std::string_view host) {
  auto j = ParseJson(json);
  if (!j || !j->is_object()) return {};
  auto hosts = j->find("hosts");
  if (hosts == j->end() || !hosts->is_object()) return {};
  auto list = hosts->find(std::string(host));
  if (list == hosts->end() || !list->is_array()) return {};
  std::vector<std::string> out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    // A missing key or a value that is not a string reads as empty, so such an entry is skipped
    // below.
    auto str = [&](const char* k) {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto active = e.find("active");
    const bool isActive = active != e.end() && active->is_boolean() && active->get<bool>();
    const std::string login = str("login");
    if (str("state") != "success" || login.empty()) continue;
    if (isActive) {
      out.insert(out.begin(), login);
    } else {
      out.push_back(login);
    }
  }
  return out;
}

// Variables are added before gh logins, so a token present in both keeps the variable's label.
std::vector<Account> Accounts(const platform::Info& p, std::string_view api) {
  std::vector<Account> out;
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"}) {
    addAccount(out, {"", std::string("$") + name, env(name), ""});
  }
  if (!onPath("gh")) return out;
  const std::string host = ghHost(api);
  auto status = runTool(p, kGHLimit, "gh", {"auth", "status", "--json", "hosts"});
  const auto logins = parseGHAccounts(status.out, host);
  for (const auto& login : logins) {
    // The exit code needs no check: without output the token is empty and addAccount drops it.
    auto r = runTool(p, kGHLimit, "gh", {"auth", "token", "--hostname", host, "--user", login});
    addAccount(out, {login, "gh login", std::string(TrimAsciiSpace(r.out)), ""});
  }
  // The status named no usable login, but gh may still hold a token; the account is then listed
  // with an empty login.
  if (logins.empty()) {
    auto r = runTool(p, kGHLimit, "gh", {"auth", "token"});
    addAccount(out, {"", "gh login", std::string(TrimAsciiSpace(r.out)), ""});
  }
  return out;
}

// SSH identities are probed only against the public web host, so for another API host the token
// accounts are the whole answer. A login known from both sides keeps its token account; logins are
// compared regardless of case.
std::vector<Account> AllAccounts(const Context& ctx, const platform::Info& p,
                                 std::string_view api) {
  std::vector<Account> out = Accounts(p, api);
  if (ghHost(api) != webHost()) return out;
  for (auto& a : SSHAccounts(ctx, p)) {
    bool known = false;
    for (const auto& x : out)
      if (EqualFoldAscii(x.Login, a.Login)) known = true;
    if (!known) out.push_back(std::move(a));
  }
  return out;
}

// Collects the aliases whose HostName is GitHub, in file order, with the plain web host last
// unless already there. "Host work gh-*" followed by "HostName github.com" gives "work", then
// "github.com".
std::vector<std::string> sshGitHubHosts(std::string_view config) {
  const std::string web = webHost();
  std::vector<std::string> out, current;
  auto has = [&](const std::string& a) {
    return std::find(out.begin(), out.end(), a) != out.end();
  };
  while (!config.empty()) {
    const size_t nl = config.find('\n');
    std::string_view raw = config.substr(0, nl);
    config = nl == std::string_view::npos ? std::string_view{} : config.substr(nl + 1);
    if (raw.size() >= 64 * 1024) break;  // a line that long ends the reading
    std::string line(TrimAsciiSpace(raw));
    // The ssh config also allows "HostName=github.com"; turning the first equals sign into a space
    // lets the word split handle both forms.
    if (auto eq = line.find('='); eq != std::string::npos) line[eq] = ' ';
    const auto words = SplitFields(line);
    if (words.size() < 2 || words[0].starts_with('#')) continue;
    const std::string key = AsciiLower(words[0]);
    if (key == "host") {
      current.clear();
      for (size_t i = 1; i < words.size(); ++i) {
        // A pattern is not a name one can connect to, so only plain names on the line become
        // aliases.
        if (words[i].find_first_of("*?!") == std::string_view::npos) current.emplace_back(words[i]);
      }
    } else if (key == "match") {
      // A Match line ends the Host block; a HostName below it must not count for the aliases
      // above.
      current.clear();
    } else if (key == "hostname" && EqualFoldAscii(words[1], web)) {
      for (const auto& a : current)
        if (!has(a)) out.push_back(a);
    }
  }
  if (!has(web)) out.push_back(web);
  return out;
}

// "Hi octocat!" gives "octocat". A deploy key is greeted with a repository name, and the slash in
// "Hi acme/tool!" keeps it from passing as a login.
std::string sshGreetingLogin(std::string_view out) {
  static const RE2 re("Hi ([A-Za-z0-9][A-Za-z0-9-]*)!");
  std::string login;
  if (!RE2::PartialMatch(out, re, &login)) return "";
  return login;
}

// Cancelling is checked only before ssh starts; a probe already running ends by itself or at
// kSSHLimit. BatchMode stops ssh from asking for a passphrase that nobody could type.
std::string sshLogin(const Context& ctx, const platform::Info& p, const std::string& alias) {
  if (ctx.Done()) return "";
  // GitHub ends the session with a failure status even after greeting: only the text counts.
  auto r = runTool(p, kSSHLimit, "ssh",
                   {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "git@" + alias});
  return sshGreetingLogin(r.out + r.err);
}

std::vector<Account> SSHAccounts(const Context& ctx, const platform::Info& p) {
  if (!onPath("ssh") || p.Home.empty()) return {};
  const auto aliases = sshGitHubHosts(sshConfig(p));
  // Sized before the threads start: each probe writes only its own slot, so no lock is needed and
  // the order stays that of the aliases.
  std::vector<std::string> logins(aliases.size());
  {
    // The jthreads join when this block ends, so the logins are complete before they are read. As
    // the probes run side by side, three silent aliases cost about 15 s, not 45 s.
    std::vector<std::jthread> probes;
    for (size_t i = 0; i < aliases.size(); ++i) {
      probes.emplace_back([&, i] { logins[i] = sshLogin(ctx, p, aliases[i]); });
    }
  }
  std::vector<Account> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < aliases.size(); ++i) {
    // Several aliases may lead to the same login; the first one is kept.
    if (logins[i].empty() || !seen.insert(AsciiLower(logins[i])).second) continue;
    out.push_back({logins[i], "SSH (" + aliases[i] + ")", "", aliases[i]});
  }
  return out;
}

// Follows git's own order: GIT_SSH_COMMAND, then core.sshCommand, then plain ssh. The option is
// appended, so "ssh -i key" becomes "ssh -i key -o BatchMode=yes" and keeps the user's settings.
std::string BatchSSH(const platform::Info& p) {
  std::string cmd = env("GIT_SSH_COMMAND");
  if (cmd.empty()) {
    auto g =
        scan::RunGitWith(p.runner, 10s, "/", {"config", "--global", "--get", "core.sshCommand"});
    if (!g.timedOut && g.err.empty()) cmd = std::string(TrimAsciiSpace(g.out));
  }
  if (cmd.empty()) cmd = "ssh";
  return cmd + " -o BatchMode=yes";
}

// Takes the value of each "url" line, whatever section it stands in. The whole key is compared, so
// "pushurl" does not count, and the split is at the first equals sign, so later ones stay in the
// value.
std::vector<std::string> remoteURLs(const std::string& folder) {
  const std::string text =
      helpers::ReadText(JoinPath(JoinPath(folder, ".git"), "config"), kConfigCap);
  std::vector<std::string> out;
  std::string_view t = text;
  while (!t.empty()) {
    const size_t nl = t.find('\n');
    std::string_view line = TrimAsciiSpace(t.substr(0, nl));
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualFoldAscii(TrimAsciiSpace(line.substr(0, eq)), "url")) continue;
    out.emplace_back(TrimAsciiSpace(line.substr(eq + 1)));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> parseSSHRemote(std::string_view url) {
  url = TrimAsciiSpace(url);
  std::string_view host, path;
  if (url.starts_with("ssh://")) {
    url.remove_prefix(6);
    if (auto at = url.find('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    const size_t slash = url.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    host = url.substr(0, slash);
    host = host.substr(0, host.find(':'));
    path = url.substr(slash + 1);
  } else {
    // Keeps a URL of another scheme, such as https, from being split at the colon of its scheme.
    if (url.find("://") != std::string_view::npos) return std::nullopt;
    if (auto at = url.find('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = url.substr(0, colon);
    path = url.substr(colon + 1);
  }
  auto name = ValidRepoName(trimSlashes(path));
  if (host.empty() || !name) return std::nullopt;
  return std::pair{std::string(host), *name};
}

// Maps lower-case "owner/name" to a folder. A remote counts when its SSH host is a GitHub alias or
// its URL starts with the public web address; without a Home there are no aliases, so only the
// latter counts.
std::map<std::string, std::string> LocalClones(const platform::Info& p,
                                               const std::vector<std::string>& folders) {
  std::set<std::string> aliases;
  if (!p.Home.empty()) {
    for (const auto& a : sshGitHubHosts(sshConfig(p))) aliases.insert(AsciiLower(a));
  }
  // The closing slash keeps a longer host name that begins with the same text from matching.
  const std::string webPrefix = std::string(github::PublicWeb) + "/";
  std::map<std::string, std::string> out;
  for (const auto& folder : folders) {
    for (const auto& url : remoteURLs(folder)) {
      std::optional<std::string> key;
      if (auto ssh = parseSSHRemote(url); ssh && aliases.count(AsciiLower(ssh->first))) {
        key = ssh->second;
      } else if (url.starts_with(webPrefix)) {
        key = ValidRepoName(trimSlashes(std::string_view(url).substr(webPrefix.size())));
      }
      // emplace leaves an existing entry alone, so the first folder listed for a repository is
      // kept.
      if (key) out.emplace(AsciiLower(*key), folder);
    }
  }
  return out;
}

// The clone URL uses the account's alias, not the web host, so that ssh applies the settings of
// that alias, its key included. Push is set without asking GitHub.
github::Repo SSHRepo(const Account& a, const std::string& fullName) {
  github::Repo r;
  r.FullName = fullName;
  const size_t slash = fullName.find('/');
  r.Owner = fullName.substr(0, slash);
  r.Name = slash == std::string::npos ? "" : fullName.substr(slash + 1);
  r.CloneURL = "git@" + a.SSHHost + ":" + fullName + ".git";
  r.Push = true;
  return r;
}

// Local clones are added before public repositories, and names are compared in lower case, so one
// found both ways appears once, with the origin "local clone". The map's keys are those lower-case
// names.
std::pair<std::vector<github::Repo>, std::map<std::string, std::string>> SSHRepos(
    const Context& ctx, github::Client& c, const std::vector<std::string>& folders,
    const Account& a) {
  std::vector<github::Repo> out;
  std::map<std::string, std::string> origins;
  auto add = [&](github::Repo r, const char* origin) {
    if (!origins.emplace(AsciiLower(r.FullName), origin).second) return;
    out.push_back(std::move(r));
  };
  for (const auto& folder : folders) {
    for (const auto& url : remoteURLs(folder)) {
      auto ssh = parseSSHRemote(url);
      // Only remotes written with this account's alias count, since another alias may stand for a
      // different key.
      if (ssh && EqualFoldAscii(ssh->first, a.SSHHost)) add(SSHRepo(a, ssh->second), "local clone");
    }
  }
  // Waits the client makes through Sleep now return at once. The client is the caller's own and
  // keeps this setting after the call.
  c.Sleep = [](const Context&, std::chrono::nanoseconds) {};
  auto [pub, err] = c.PublicRepos(ctx, a.Login);
  (void)err;  // whatever was listed before a failure is used
  for (const auto& r : pub) {
    // Built anew from the name so that it clones over SSH through the alias; only the descriptive
    // fields are copied from the public listing.
    github::Repo s = SSHRepo(a, r.FullName);
    s.DefaultBranch = r.DefaultBranch;
    s.Fork = r.Fork;
    s.Archived = r.Archived;
    s.HTMLURL = r.HTMLURL;
    add(std::move(s), "public");
  }
  return {out, origins};
}

}  // namespace qv::ghclean
