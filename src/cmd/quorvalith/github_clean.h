#pragma once

// The `github-clean` command: checks every branch of every GitHub repository a token can
// push to and, after consent, commits and pushes the fixes, printing each repository's
// outcome as it is known.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "base/context.h"
#include "github/github.h"
#include "remediate/remediate.h"
#include "remediate/state.h"
#include "ui/ui.h"

namespace qv::cli {

struct GhOpts {
  std::string token;
  bool tokenStdin = false;
  std::string api = std::string(github::PublicAPI);
  bool apply = false;
  StringList repos;
  bool sel = false;
  bool list = false;
  StringList owners;
  StringList branches;
  bool forks = false;
  bool archived = false;
  std::string author;
  std::string keep;
  std::string json;
  bool ci = false;
  bool fresh = false;
  bool noAsk = false;
  bool progress = false;
};

// The two questions; both answer no without asking when standard input is no terminal.
extern std::function<bool(ui::UI& u, const std::string& question)> confirmFix;
extern std::function<bool(ui::UI& u)> askRunMode;

int cmdGitHubClean(const std::vector<std::string>& args);
int runGitHubClean(const Ctx& c, const GhOpts& o);

std::string resolveToken(ui::UI& u, const Ctx& c, const GhOpts& o);
Result<std::vector<github::Repo>> pickRepos(const Context& ctx, const github::Client& gh, ui::UI& u,
                                            const GhOpts& o);
Result<std::vector<github::Repo>> selectRepos(const std::vector<github::Repo>& repos, ui::UI& u);
// Positions 1..n in the order first named: "3", "1,4 2", "5-9".
Result<std::vector<int>> parseSelection(std::string_view text, int n);

void printRepoList(ui::UI& u, const std::vector<github::Repo>& repos);
void printProgress(ui::UI& u, const remediate::State& st);
void printResult(ui::UI& u, const remediate::Result& r);
// Prints the summary and advice of a pass; its exit code.
int summarize(ui::UI& u, const std::vector<remediate::Result>& results, bool apply, double seconds);

void registerGitHubClean();

}  // namespace qv::cli
