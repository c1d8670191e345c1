#include "ui/ui.h"

#include <unistd.h>

#include <chrono>
#include <iostream>

#include "base/quote.h"
#include "base/strings.h"
#include "ghclean/ghclean.h"
#include "github/github.h"
#include "platform/run.h"
#include "remediate/state.h"
#include "scan/repo.h"
#include "tui/tui.h"
#include "ui_cmd.h"

namespace qv::cli {

namespace {

constexpr const char* kSynopsis =
    "[options]\n\n"
    "The easy way to clean your GitHub repositories. Guided screens walk you through it:\n"
    "sign in, choose the repositories, check them (nothing is changed), review what was\n"
    "found, then fix and push after you confirm. An interrupted run continues where it stopped.";

constexpr const char* kGitDownload = "https://git-scm.com/downloads";

// The reason on standard error; with pause, the window stays until Enter.
int failure(const std::string& reason, bool pause) {
  Err() << Mark("err") << "quorvalith: " << reason << "\n";
  if (pause) {
    Err() << "\nPress Enter to close. " << std::flush;
    waitForEnter();
  }
  return 2;
}

}  // namespace

std::function<void()> waitForEnter = [] {
  std::string line;
  std::getline(std::cin, line);
  std::cin.clear();
};

std::vector<std::string> repoDirs(const Ctx& c) {
  std::vector<std::string> out;
  for (const auto& root : c.Cfg.Roots([&] { return c.P.CommonProjectDirs(); })) {
    ui::UI quiet = ui::UI::New(true, true);
    scan::Repo r = scan::NewRepo(root, &quiet, c.I);
    auto gits = r.Discover().first;
    out.insert(out.end(), gits.begin(), gits.end());
  }
  return out;
}

int cmdUI(const std::vector<std::string>& args) {
  std::string api(github::PublicAPI);
  bool fresh = false, pause = false;
  FlagSet fs("ui", kSynopsis);
  fs.String("api", &api, "GitHub API base URL (GitHub Enterprise)");
  fs.Bool("fresh", &fresh, "forget the progress of earlier runs and check every branch again");
  fs.Bool("pause", &pause,
          "if it cannot start, wait for Enter before closing (the desktop shortcuts use this)");
  if (!ParseInterspersed(fs, args)) return 2;
  if (auto st = github::CheckBase(api); !st) {
    Err() << fmt::format("invalid value {} for flag -api: {}\n", Quote(api), st.error().Text());
    fs.PrintUsage();
    return 2;
  }
  if (!stdinIsTerminal() || !OutIsTerminal()) {
    Err() << Mark("err")
          << "quorvalith: ui needs an interactive terminal; use `quorvalith github-clean` "
             "instead\n";
    return 2;
  }
  if (platform::LookPath("git").empty()) {
    return failure(
        std::string("git is not installed or not on PATH. QuorValith uses it to download and fix "
                    "your repositories: ") +
            kGitDownload,
        pause);
  }
  auto c = MustCtx();
  if (!c) return 2;

  remediate::State st = remediate::LoadState(c->DataDir);
  if (fresh) st.Reset();
  (void)st.PruneClones(std::chrono::hours(24) * c->Cfg.CloneKeepDays, c->Cfg.CloneKeepMB << 20,
                       false);
  auto journal = OpenJournal(*c);

  ghclean::Session s;
  s.API = api;
  s.Version = std::string(kVersion);
  s.State = &st;
  s.CloneMaxBytes = c->Cfg.CloneKeepMB << 20;
  s.Journal = journal.get();
  s.P = c->P;
  s.I = c->I;
  s.DataDir = c->DataDir;

  const Ctx ctx = *c;
  const tui::Outcome o = tui::Run(
      s, [ctx] { return repoDirs(ctx); }, Out(), termui::Options{STDIN_FILENO, STDOUT_FILENO});
  int code = o.code;
  if (o.err) code = failure(o.err->Text(), pause);
  if (o.unfinished) {
    // A pass (or a lookup) still runs on another thread with this session and store: the
    // process ends here rather than let it run into what the return would destroy.
    Out() << std::flush;
    Err() << std::flush;
    ::_exit(code);
  }
  return code;
}

void registerUI() {
  Commands().push_back(
      {"ui", "guided screens for github-clean: sign in, pick repositories, check, fix", cmdUI});
}

}  // namespace qv::cli
