#pragma once

// Repairs infected remote git repositories branch by branch without rewriting history:
// a bare clone (or a refreshed kept one), one history scan, a worktree per branch scanned
// and cleaned by the protector, and the fix committed and pushed as an ordinary commit.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "findings/findings.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "platform/run.h"
#include "protect/protect.h"
#include "remediate/state.h"
#include "scan/repo.h"
#include "ui/ui.h"

namespace qv::remediate {

// The commit address when no author address is known, and the last line of every repair
// commit message.
inline constexpr const char* fallbackEmail = "repair@users.noreply.quorvalith.com";
inline constexpr const char* commitLink = "https://quorvalith.com/repair";

// The program's cancellation, shared between the caller and a run.
using Context = qv::Context;

struct Branch {
  std::string Name{};
  std::string Status{};
  std::vector<findings::Finding> Findings{};
  std::vector<std::string> Fixed{};
  std::string Commit{};
  std::string Error{};
  std::string SHA{};
  bool Resumed = false;
  std::string CheckedAt{};

  bool operator==(const Branch&) const = default;
};

struct Result {
  std::string Repo{};
  std::string Clone{};
  std::optional<std::vector<Branch>> Branches{};  // none: the run ended before any branch
  std::vector<findings::Finding> History{};
  std::string Error{};
  double DurationS = 0;

  // clean, infected, pushed, failed ("error" and "push-failed"), manual.
  std::array<int, 5> Counts() const;
};

Json ToJson(const Branch& b);
Json ToJson(const Result& r);

struct Options {
  bool Apply = false;
  std::string Token{};
  std::string AskPass{};
  std::string Author{};
  std::vector<std::string> Branches{};
  std::string WorkDir{};
  bool KeepClones = false;
  std::string Version{};
  std::string SSHCommand{};
  std::function<void(const std::string&)> Log{};
  std::function<void(const std::string&, Branch)> OnBranch{};
  remediate::State* State = nullptr;
  std::string Host{};
  int64_t CloneMaxBytes = 0;
};

// The outcome of one git call: output, and an error text that never holds the token.
struct GitOut {
  std::string out;
  std::optional<std::string> err;
};

class Remediator {
 public:
  Options Opts;
  platform::Info P;
  iocs::IOCsPtr I;
  std::string DataDir;
  journal::Journal* Journal = nullptr;

  Result Run(const Context& ctx, const std::string& repo, const std::string& url,
             const std::string& defaultBranch);

  // Internals open to the tests.
  GitOut git(const Context& ctx, const std::string& dir, std::chrono::seconds limit,
             const std::vector<std::string>& args);
  std::string mask(std::string text) const;
  std::vector<std::string> identity(const Context& ctx, const std::string& bare);

 private:
  friend Remediator New(const platform::Info& p, iocs::IOCsPtr i, const std::string& home,
                        Options o);
  bool refresh(const Context& ctx, const std::string& repo, const std::string& url,
               const std::string& folder);
  Branch branch(const Context& ctx, const std::string& repo, const std::string& cloneDir,
                const std::string& bare, const std::string& name, protect::Protector& prot,
                const std::vector<std::string>& ident);
  std::optional<std::string> commit(const std::string& wt, const std::string& message,
                                    const std::vector<std::string>& ident);
  std::string commitMessage(const std::string& name, const std::vector<findings::Finding>& acted,
                            const std::string& wt) const;

  ui::UI ui_ = ui::UI::New(true, true);
  std::string askHost_;
};

Remediator New(const platform::Info& p, iocs::IOCsPtr i, const std::string& home, Options o);

// The history scan of a repository folder: findings and whether the pass was incomplete.
extern std::function<std::pair<std::vector<findings::Finding>, bool>(scan::Repo&,
                                                                     const std::string&)>
    checkHistory;

// Git hooks never run in a repair: every git child points its hooks at the null device.
std::string noHooksDir();

// Helpers of the run, pure.
std::map<std::string, std::string> parseTips(std::string_view text, char sep);
bool matchBranch(const std::string& name, const std::vector<std::string>& patterns);
std::vector<std::string> selectBranches(const std::map<std::string, std::string>& tips,
                                        const std::vector<std::string>& patterns,
                                        const std::string& defaultBranch);
std::optional<std::vector<Branch>> resumeAll(const RepoState& rec,
                                             const std::map<std::string, std::string>& tips,
                                             const std::vector<std::string>& patterns,
                                             const std::string& defaultBranch);
std::string shortAction(const findings::Finding& f);
std::string lastLines(std::string_view text, int n);
std::string rel(const std::string& path, const std::string& wt);
findings::Finding relFinding(findings::Finding f, const std::string& wt);
bool fixable(const findings::Finding& f);
// "2m0s", "30s": a limit as the error texts write it.
std::string limitText(std::chrono::seconds s);
// Name and address of the commit identity from the author text.
std::pair<std::string, std::string> parseAuthor(std::string_view author);
// The host part of a clone address, lower-cased; empty for a local path.
std::string urlHost(std::string_view url);

}  // namespace qv::remediate
