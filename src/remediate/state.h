#pragma once

// The memory of the repository repair between runs: "github-clean-state.json" with the
// last result of every branch that needs no further work, and "github-clean-clones" with
// bare clones kept for the next run.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "findings/findings.h"

namespace qv::remediate {

struct BranchState {
  std::string SHA{};
  std::string Status{};  // "clean", "pushed" or "manual"
  std::string Commit{};
  std::vector<std::string> Fixed{};
  std::vector<findings::Finding> Findings{};  // only for "manual"
  std::string At{};                           // local RFC 3339

  bool operator==(const BranchState&) const = default;
};

struct RepoState {
  std::map<std::string, BranchState> Branches{};
  std::vector<findings::Finding> History{};
  std::string IOCs{};
  std::string Ver{};

  bool operator==(const RepoState&) const = default;
};

using Repos = std::map<std::string, RepoState>;

// The file format: one space of indentation per level, map keys in ascending order.
std::string DumpState(const Repos& r);
// A document that does not parse gives an error; a missing "repos" gives an empty map.
Result<Repos> ParseState(std::string_view text);

struct Progress {
  std::string Repo{};
  int Clean = 0;
  int Pushed = 0;
  int Manual = 0;
  std::string Last{};
  std::string IOCs{};
  std::string Ver{};

  bool operator==(const Progress&) const = default;
};

struct Branch;

// Every change is made under a lock on the file shared with other processes: the file is
// read again, the change applied to what it holds and the result written through a rename,
// so two runs on the same home folder never lose each other's results.
class State {
 public:
  using Clock = std::chrono::system_clock;

  Repos RepoMap() const;
  const std::string& Path() const { return path_; }

  // The repository's record; one made under other versions reads as an empty one.
  RepoState repo(const std::string& key, const std::string& iocsVer, const std::string& ver);
  // Stores the history of the repository and drops results of branches no longer among
  // tips (all of them when the history scan was incomplete).
  void keep(const std::string& key, const std::string& iocsVer, const std::string& ver,
            const std::map<std::string, std::string>& tips,
            const std::vector<findings::Finding>& history, bool incomplete);
  // Records a branch result that needs no further work, or forgets the branch's earlier one.
  void record(const std::string& key, const std::string& iocsVer, const std::string& ver,
              const Branch& b);

  std::vector<remediate::Progress> Progress() const;
  std::pair<int, int64_t> Clones() const;
  std::pair<int, int64_t> PruneClones(Clock::duration maxAge, int64_t maxBytes, bool dryRun,
                                      Clock::time_point now = Clock::now()) const;
  int DropStale(Clock::duration maxAge, bool dryRun, Clock::time_point now = Clock::now());
  void Reset();
  void Forget(const std::vector<std::string>& keys);

  std::string clonesDir() const;
  std::string clonePath(const std::string& key) const;

  friend State LoadState(const std::string& home);
  State() = default;
  State(const State& o) : repos_(o.RepoMap()), path_(o.path_) {}

 private:
  template <class Fn>
  void mutate(Fn&& fn);

  Repos repos_;
  std::string path_;
  mutable std::mutex mu_;
};

State LoadState(const std::string& home);

// Every run of characters other than A-Z, a-z, 0-9, ".", "_" and "-" becomes one "_";
// the result is cut to its first 60 bytes.
std::string sanitize(std::string_view name);
// The total size of everything under a folder that is not a folder; links count as
// themselves and are never followed.
int64_t treeSize(const std::string& folder);

}  // namespace qv::remediate
