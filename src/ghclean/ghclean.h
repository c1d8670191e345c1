#pragma once

// The GitHub clean-up: a session runs the repository repair over a list of repositories,
// reports progress as events and sums the results; the identities say who to work as
// (tokens, gh logins, SSH keys GitHub accepts) and which repositories an SSH key reaches.
// Nothing here prints: the command and the guided screens show what they receive.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "github/github.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "remediate/remediate.h"
#include "remediate/state.h"

namespace qv::ghclean {

// The progress of a run.
struct Log {
  std::string Msg{};
};
struct RepoStarted {
  int Index = 0;  // 0-based position in the run's list
  int Total = 0;
  github::Repo Repo{};
};
struct BranchDone {
  std::string Repo{};
  remediate::Branch Branch{};
};
struct RepoDone {
  remediate::Result Result{};
};
using Event = std::variant<Log, RepoStarted, BranchDone, RepoDone>;
using EventFunc = std::function<void(const Event&)>;

// The settings of one run, filled by a front end.
struct Session {
  std::string Token{};       // for git over https; empty for SSH identities
  std::string API{};         // empty: the public API; its host names the progress records
  std::string SSHCommand{};  // what git uses for SSH; empty leaves git's own
  std::string Author{};
  std::string Version{};
  std::vector<std::string> Branches{};  // patterns; empty: every branch
  std::string WorkDir{};                // clones here, and kept, when set
  remediate::State* State = nullptr;    // none: no resume, nothing recorded
  int64_t CloneMaxBytes = 0;
  journal::Journal* Journal = nullptr;
  platform::Info P{};
  iocs::IOCsPtr I{};
  std::string DataDir{};

  // Repairs each repository in turn on the caller's thread, sending its events as they
  // come; a cancelled context lets the current repository finish and starts no other.
  std::vector<remediate::Result> Run(const Context& ctx, const std::vector<github::Repo>& repos,
                                     bool apply, const EventFunc& onEvent) const;
  // Forgets the progress and kept clones of these repositories, so the next run checks
  // them from scratch. Nothing without a store.
  void Forget(const std::vector<github::Repo>& repos) const;
};

struct Listed {
  std::vector<github::Repo> Repos{};
  int Hidden = 0;  // listed but left out by the filters
};
// The repositories the token may push to, without forks and archived ones unless asked,
// only those of the owners (compared regardless of case) when any are named.
Result<Listed> ListRepos(const Context& ctx, const github::Client& c,
                         const std::vector<std::string>& owners, bool forks, bool archived);
bool containsFold(const std::vector<std::string>& list, std::string_view s);

// The words "private", "fork" and "archived" that apply to a repository, joined by ", ".
std::string RepoTag(const github::Repo& r);

// The host (and port) of an API base; the public API's for one that names none.
std::string APIHost(std::string_view api);

// What earlier runs verified for one repository.
struct History {
  int Clean = 0;
  int Pushed = 0;
  int Manual = 0;
  std::string Last{};

  bool operator==(const History&) const = default;
};
// Lower-case "owner/name" to its history, for the records of this API's host.
std::map<std::string, History> RepoHistory(const remediate::State& st, std::string_view api);

struct Summary {
  bool Apply = false;
  int Repos = 0;
  int Clean = 0;
  int Infected = 0;
  int Pushed = 0;
  int Failed = 0;
  int Manual = 0;
  int Errors = 0;
  int Earlier = 0;
  int PushedEarlier = 0;
  std::vector<std::string> FailedList{};  // byte order
  std::vector<std::string> ManualList{};  // run order

  int PushedNow() const { return Pushed - PushedEarlier; }
  // 1 when anything failed, or a run without fixes left something infected.
  int ExitCode() const;
  bool operator==(const Summary&) const = default;
};
Summary Summarize(const std::vector<remediate::Result>& results, bool apply);

// The repositories of a checking run whose results hold an infected branch, and how many
// such branches there are.
std::pair<std::vector<github::Repo>, int> Infected(const std::vector<github::Repo>& repos,
                                                   const std::vector<remediate::Result>& results);

// Branches verified by earlier runs, and the number of repositories they are in.
std::pair<int, int> ProgressTotals(const std::vector<remediate::Progress>& rows);

}  // namespace qv::ghclean
