#pragma once

// Who to work as: tokens in the environment, accounts the gh tool is signed in to, and
// SSH keys GitHub greets through the user's host aliases; for an SSH identity, the
// repositories it reaches (local clones and the login's public repositories).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "github/github.h"
#include "platform/platform.h"

namespace qv::ghclean {

struct Account {
  std::string Login{};    // empty for an environment token and gh's default token
  std::string Source{};   // "$GITHUB_TOKEN", "gh login", "SSH (alias)"
  std::string Token{};    // empty for SSH identities
  std::string SSHHost{};  // the alias to clone and push through; empty for tokens

  bool operator==(const Account&) const = default;
};

// gh, ssh and git run through p's runner (no shell); the home folder is p.Home.

// A token and the label of its source, or two empty texts.
std::pair<std::string, std::string> FindToken(const platform::Info& p);
// The token identities (environment, then the gh tool), each token once.
std::vector<Account> Accounts(const platform::Info& p, std::string_view api);
// Accounts, and for the public GitHub the working SSH identities of other logins.
std::vector<Account> AllAccounts(const Context& ctx, const platform::Info& p, std::string_view api);
// One account per GitHub login reachable through the user's SSH host aliases.
std::vector<Account> SSHAccounts(const Context& ctx, const platform::Info& p);
// The SSH command for git, ending in " -o BatchMode=yes" so it never asks for a pass phrase.
std::string BatchSSH(const platform::Info& p);
// Lower-case "owner/name" to the first of the folders that is a clone of it.
std::map<std::string, std::string> LocalClones(const platform::Info& p,
                                               const std::vector<std::string>& folders);
// The repository to clone through the account's alias.
github::Repo SSHRepo(const Account& a, const std::string& fullName);
// The repositories of an SSH identity (local clones first, then public ones) and where
// each came from ("local clone" or "public"), by lower-case full name. Replaces the
// client's Sleep so a rate limit is not waited for.
std::pair<std::vector<github::Repo>, std::map<std::string, std::string>> SSHRepos(
    const Context& ctx, github::Client& c, const std::vector<std::string>& folders,
    const Account& a);
// The name without one trailing ".git" when it has the owner/name form.
std::optional<std::string> ValidRepoName(std::string_view s);

// Internals open to the tests.
std::string webHost();
std::string ghHost(std::string_view api);
std::vector<std::string> parseGHAccounts(std::string_view json, std::string_view host);
std::vector<std::string> sshGitHubHosts(std::string_view config);
std::string sshLogin(const Context& ctx, const platform::Info& p, const std::string& alias);
std::string sshGreetingLogin(std::string_view out);
// (host, owner/name) of an SSH remote address.
std::optional<std::pair<std::string, std::string>> parseSSHRemote(std::string_view url);
std::vector<std::string> remoteURLs(const std::string& folder);

}  // namespace qv::ghclean
