/*
 * Runs the clean-up over a list of repositories and turns the results into totals, lists and an
 * exit code. Session::Run hands the session's settings to one Remediator, takes the repositories
 * in order and reports through events. Its results line up with the repositories by position,
 * which Infected relies on. Stored progress is keyed by API host and repository name, so Run,
 * Forget and RepoHistory must all get the host from APIHost.
 */
#include <algorithm>

#include "base/strings.h"
#include "ghclean/ghclean.h"

namespace qv::ghclean {

std::vector<remediate::Result> Session::Run(const Context& ctx,
                                            const std::vector<github::Repo>& repos, bool apply,
                                            const EventFunc& onEvent) const {
  // Calling an empty std::function throws, so a missing receiver is replaced by one that does
  // nothing.
  const EventFunc send = onEvent ? onEvent : [](const Event&) {};
  remediate::Options o;
  o.Apply = apply;
  o.Token = Token;
  // git asks this program for the credentials; the token travels in its environment.
  o.AskPass = platform::Exe();
  o.Author = Author;
  o.Branches = Branches;
  o.WorkDir = WorkDir;
  o.KeepClones = !WorkDir.empty();
  o.Version = Version;
  o.SSHCommand = SSHCommand;
  o.State = State;
  o.Host = APIHost(API);
  o.CloneMaxBytes = CloneMaxBytes;
  // Both callbacks hold a reference to send, which is declared before r and so outlives it.
  o.Log = [&send](const std::string& msg) { send(Log{msg}); };
  o.OnBranch = [&send](const std::string& repo, remediate::Branch b) {
    send(BranchDone{repo, std::move(b)});
  };
  remediate::Remediator r = remediate::New(P, I, DataDir, std::move(o));
  r.Journal = Journal;

  std::vector<remediate::Result> results;
  const int n = static_cast<int>(repos.size());
  for (int i = 0; i < n; ++i) {
    const github::Repo& repo = repos[static_cast<size_t>(i)];
    send(RepoStarted{i, n, repo});
    results.push_back(r.Run(ctx, repo.FullName, repo.CloneURL, repo.DefaultBranch));
    send(RepoDone{results.back()});
    // Checked after the repository, so the one under way still gets its result and RepoDone. A
    // cancel during the second of five leaves two results.
    if (ctx.Done()) break;
  }
  return results;
}

void Session::Forget(const std::vector<github::Repo>& repos) const {
  if (State == nullptr) return;
  const std::string host = APIHost(API);
  std::vector<std::string> keys;
  for (const auto& r : repos) keys.push_back(host + "/" + r.FullName);
  State->Forget(keys);
}

bool containsFold(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& x) { return EqualFoldAscii(x, s); });
}

Result<Listed> ListRepos(const Context& ctx, const github::Client& c,
                         const std::vector<std::string>& owners, bool forks, bool archived) {
  auto all = c.ListRepos(ctx);
  if (!all) return Fail(all.error());
  Listed out;
  for (auto& r : *all) {
    if ((r.Fork && !forks) || (r.Archived && !archived)) continue;
    // An empty owner list lets every owner through.
    if (!owners.empty() && !containsFold(owners, r.Owner)) continue;
    out.Repos.push_back(std::move(r));
  }
  // Moving entries out does not shrink the list: four listed and one kept gives three hidden.
  out.Hidden = static_cast<int>(all->size() - out.Repos.size());
  return out;
}

std::string RepoTag(const github::Repo& r) {
  std::vector<std::string> tags;
  if (r.Private) tags.emplace_back("private");
  if (r.Fork) tags.emplace_back("fork");
  if (r.Archived) tags.emplace_back("archived");
  return Join(tags, ", ");
}

std::string APIHost(std::string_view api) {
  std::string h = github::HostOf(api);
  return h.empty() ? github::HostOf(github::PublicAPI) : h;
}

std::map<std::string, History> RepoHistory(const remediate::State& st, std::string_view api) {
  // The slash ends the host, so "ghe.example/" does not match records of "ghe.example:8443/".
  const std::string prefix = APIHost(api) + "/";
  std::map<std::string, History> out;
  for (const auto& row : st.Progress()) {
    if (!row.Repo.starts_with(prefix)) continue;
    out[AsciiLower(row.Repo.substr(prefix.size()))] = {row.Clean, row.Pushed, row.Manual, row.Last};
  }
  return out;
}

// Infected branches fail a dry run only; after an applied run just failures and errors count.
int Summary::ExitCode() const { return (Failed + Errors > 0 || (!Apply && Infected > 0)) ? 1 : 0; }

Summary Summarize(const std::vector<remediate::Result>& results, bool apply) {
  Summary s;
  s.Apply = apply;
  s.Repos = static_cast<int>(results.size());
  for (const auto& r : results) {
    // A repository that failed as a whole is one error, and its branches are not counted.
    if (!r.Error.empty()) {
      ++s.Errors;
      s.FailedList.push_back(r.Repo + ": " + r.Error);
      continue;
    }
    const auto c = r.Counts();
    s.Clean += c[0];
    s.Infected += c[1];
    s.Pushed += c[2];
    s.Failed += c[3];
    s.Manual += c[4];
    if (!r.Branches) continue;
    for (const auto& b : *r.Branches) {
      // Resumed branches are already in the counts above; these two numbers say how many of them
      // came from an earlier run.
      if (b.Resumed) {
        ++s.Earlier;
        if (b.Status == "pushed") ++s.PushedEarlier;
      }
      if (b.Status == "manual") s.ManualList.push_back(r.Repo + " @ " + b.Name);
      if (b.Status == "error" || b.Status == "push-failed") {
        s.FailedList.push_back(r.Repo + " @ " + b.Name + ": " + b.Error);
      }
    }
  }
  std::sort(s.FailedList.begin(), s.FailedList.end());
  return s;
}

std::pair<std::vector<github::Repo>, int> Infected(const std::vector<github::Repo>& repos,
                                                   const std::vector<remediate::Result>& results) {
  std::vector<github::Repo> out;
  int branches = 0;
  // A cancelled run returns fewer results than repositories, so the shorter list sets the end.
  for (size_t i = 0; i < results.size() && i < repos.size(); ++i) {
    const int n = results[i].Counts()[1];
    if (n == 0) continue;
    out.push_back(repos[i]);
    branches += n;
  }
  return {out, branches};
}

std::pair<int, int> ProgressTotals(const std::vector<remediate::Progress>& rows) {
  int branches = 0;
  for (const auto& r : rows) branches += r.Clean + r.Pushed + r.Manual;
  return {branches, static_cast<int>(rows.size())};
}

}  // namespace qv::ghclean
