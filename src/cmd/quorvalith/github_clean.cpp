#include "github_clean.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>

#include "atomicfile/atomicfile.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "ghclean/ghclean.h"
#include "ghclean/identities.h"
#include "interrupt.h"
#include "journal/journal.h"
#include "journal_view.h"
#include "platform/run.h"
#include "ui/text.h"

namespace qv::cli {

namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kSynopsis =
    "[options]\n\n"
    "Clones every repository the token can push to, checks every branch, strips or deletes\n"
    "malicious files, commits and pushes (one normal commit per branch; never a force-push).\n"
    "Without --apply it only reports what would change.\n"
    "Progress is remembered per commit: a re-run skips branches that were verified and have not\n"
    "moved since, so an interrupted run continues where it stopped. --fresh checks everything.";

std::optional<std::string> readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::cin.clear();
    return std::nullopt;
  }
  return line;
}

// Go's Atoi: optional sign, decimal digits, nothing else.
std::optional<long long> atoi(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string clean(std::string_view s) { return ui::Clean(s); }

struct Pass {
  std::vector<remediate::Result> results;
  Clock::time_point started;
  double seconds = 0;
  bool interrupted = false;
};

Pass runPass(ui::UI& u, const ghclean::Session& s, const Context& ctx,
             const std::vector<github::Repo>& repos, bool apply) {
  Pass p;
  p.started = Clock::now();
  const auto t0 = std::chrono::steady_clock::now();
  p.results = s.Run(ctx, repos, apply, [&u](const ghclean::Event& e) {
    if (auto* l = std::get_if<ghclean::Log>(&e)) {
      u.Progress(l->Msg);
    } else if (auto* st = std::get_if<ghclean::RepoStarted>(&e)) {
      u.P("");
      u.P("  {} {}", u.C("BOLD_CYAN", fmt::format("[{}/{}]", st->Index + 1, st->Total)),
          u.C("BOLD", clean(st->Repo.FullName)));
    } else if (auto* d = std::get_if<ghclean::RepoDone>(&e)) {
      printResult(u, d->Result);
    }
  });
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (ctx.Done()) {
    p.interrupted = true;
    u.Warn(
        "Interrupted. Progress is saved: run the same command again to continue where it "
        "stopped.");
  }
  return p;
}

std::string reportJSON(const std::string& login, bool apply, const Pass& p) {
  Json j = Json::object();
  j["version"] = std::string(kVersion);
  j["user"] = login;
  j["apply"] = apply;
  j["started"] = journal::FormatTime(p.started);
  Json results = Json::array();
  for (const auto& r : p.results) results.push_back(remediate::ToJson(r));
  j["results"] = std::move(results);
  return DumpJson(j, {2, true});
}

void wormCheck(ui::UI& u, const Ctx& c, const std::vector<github::Repo>& repos,
               const std::string& login) {
  if (!c.I) return;
  for (const auto& r : repos) {
    const std::string pattern = c.I->MatchExfilRepo(r.Name);
    if (pattern.empty() || r.Owner != login) continue;
    u.Warn(fmt::format(
        "{} looks like a repository a worm creates in your account to publish stolen data "
        "(matches {}). If you did not create it, your tokens were probably stolen: rotate them "
        "and review it at {}",
        r.FullName, pattern, r.HTMLURL));
  }
}

}  // namespace

std::function<bool(ui::UI&, const std::string&)> confirmFix = [](ui::UI&,
                                                                 const std::string& question) {
  if (!stdinIsTerminal()) return false;
  Out() << "\n  " << Mark("warn") << question << " [y/N] " << std::flush;
  auto line = readLine();
  if (!line) return false;
  const std::string a = AsciiLower(TrimAsciiSpace(*line));
  return a == "y" || a == "yes";
};

std::function<bool(ui::UI&)> askRunMode = [](ui::UI&) {
  if (!stdinIsTerminal()) return false;
  Out() << fmt::format(
               "\n  {}What should this run do?\n"
               "    1) Dry run: check every branch and change nothing (default)\n"
               "    2) Remove the infection and push the fixes (one normal commit per branch, "
               "no force-push)\n"
               "  Choose 1 or 2: ",
               Mark("warn"))
        << std::flush;
  auto line = readLine();
  return line && TrimAsciiSpace(*line) == "2";
};

Result<std::vector<int>> parseSelection(std::string_view text, int n) {
  std::vector<int> out;
  auto add = [&](long long v) -> Status {
    if (v < 1 || v > n) return Fail(fmt::format("{} is not in 1..{}", v, n));
    if (std::find(out.begin(), out.end(), static_cast<int>(v)) == out.end())
      out.push_back(static_cast<int>(v));
    return {};
  };
  while (!text.empty()) {
    const size_t cut = text.find_first_of(", ");
    const std::string_view item = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    if (item.empty()) continue;
    if (const size_t dash = item.find('-'); dash != std::string_view::npos) {
      const auto lo = atoi(utf8::TrimSpace(item.substr(0, dash)));
      const auto hi = atoi(utf8::TrimSpace(item.substr(dash + 1)));
      if (!lo || !hi || *hi < *lo) return Fail(fmt::format("bad range {}", Quote(item)));
      // Past n every value fails, so the walk never goes beyond n + 1.
      for (long long v = *lo; v <= *hi; ++v) {
        if (auto st = add(v); !st) return Fail(st.error());
      }
      continue;
    }
    const auto v = atoi(item);
    if (!v) return Fail(fmt::format("{} is not a number", Quote(item)));
    if (auto st = add(*v); !st) return Fail(st.error());
  }
  if (out.empty()) return Fail("nothing selected");
  return out;
}

void printRepoList(ui::UI& u, const std::vector<github::Repo>& repos) {
  u.Section("REPOSITORIES");
  size_t width = 0;
  for (const auto& r : repos) width = std::max(width, clean(r.FullName).size());
  for (size_t i = 0; i < repos.size(); ++i) {
    u.P("  {:>3}  {:<{}}  {:<10} {}", i + 1, clean(repos[i].FullName), width,
        clean(repos[i].DefaultBranch), u.C("DIM", ghclean::RepoTag(repos[i])));
  }
}

void printProgress(ui::UI& u, const remediate::State& st) {
  u.Section("GITHUB CLEAN PROGRESS");
  const auto rows = st.Progress();
  const auto [clones, bytes] = st.Clones();
  auto clonesLine = [&, clones = clones, bytes = bytes] {
    if (clones <= 0) return;
    u.P("  {} repositories with branches still to fix are kept on disk for --apply ({:.0f} MB); "
        "removed after a few days (clone_keep_days) or by --fresh.",
        clones, static_cast<double>(bytes) / 1048576.0);
  };
  if (rows.empty()) {
    u.P("  Nothing is remembered yet. A run records every branch it finishes.");
    clonesLine();
    return;
  }
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, clean(r.Repo).size());
  u.P("  {:<{}}  {:>6} {:>6} {:>6}  {}", "repository", width, "clean", "fixed", "review",
      "last verified");
  int clean_ = 0, pushed = 0, manual = 0;
  for (const auto& r : rows) {
    u.P("  {:<{}}  {:>6} {:>6} {:>6}  {}", clean(r.Repo), width, r.Clean, r.Pushed, r.Manual,
        clean(shortTime(r.Last)));
    clean_ += r.Clean;
    pushed += r.Pushed;
    manual += r.Manual;
  }
  u.P("");
  u.P("  {} repositories, {} branches verified: {} clean, {} fixed and pushed, {} need manual "
      "review.",
      rows.size(), clean_ + pushed + manual, clean_, pushed, manual);
  u.P("  A branch is checked again when its tip commit changes, or when QuorValith or its "
      "indicators are updated.");
  clonesLine();
  u.P("  quorvalith github-clean --fresh   forget this and check everything");
}

void printResult(ui::UI& u, const remediate::Result& r) {
  if (!r.Error.empty()) {
    u.Err(r.Error);
    return;
  }
  const std::string warnMark = u.Mark("warn", "!");
  for (const auto& b : r.Branches.value_or(std::vector<remediate::Branch>{})) {
    const std::string at = clean(shortTime(b.CheckedAt)), commit = clean(b.Commit),
                      err = clean(b.Error);
    std::string text;
    bool detailed = true;
    if (b.Resumed && b.Status == "clean") {
      text = u.C("DIM", "clean, unchanged since verified " + at);
      detailed = false;
    } else if (b.Resumed && b.Status == "pushed") {
      text = u.C("DIM", fmt::format("fixed earlier ({}, pushed {}), unchanged since", at, commit));
      detailed = false;
    } else if (b.Status == "clean") {
      text = u.C("BOLD_GREEN", "clean");
    } else if (b.Status == "manual") {
      text =
          u.C("BOLD_YELLOW", fmt::format("needs review  {} finding(s) QuorValith does not auto-fix",
                                         b.Findings.size()));
    } else if (b.Status == "pushed") {
      text = u.C("BOLD_GREEN", fmt::format("fixed  {} file(s), pushed {}", b.Fixed.size(), commit));
    } else if (b.Status == "infected") {
      text = u.C("BOLD_RED", fmt::format("INFECTED  {} file(s) would be fixed", b.Fixed.size()));
    } else if (b.Status == "push-failed") {
      text = u.C("BOLD_RED", "fixed locally, PUSH FAILED: " + err);
    } else {
      text = u.C("BOLD_RED", "error: " + err);
    }
    // Padded before it is styled, so the column holds with colour on.
    u.P("    {} {}", u.C("BOLD", fmt::format("{:<30}", clean(b.Name))), text);
    if (!detailed) continue;
    for (const auto& f : b.Fixed) u.P("      - {}", clean(f));
    for (const auto& f : b.Findings) {
      if (f.Severity >= findings::Severity::High && b.Status == "manual") {
        u.P("      {} {}  {}", warnMark, clean(f.Title), u.C("DIM", clean(f.Path)));
      } else if (f.Severity == findings::Severity::Warning) {
        u.P("      {} {}", u.C("YELLOW", "note:"), clean(f.Title));
        for (const auto& line : ui::cleanLines(f.Remediation)) {
          u.P("            {}", TrimAsciiSpace(line));
        }
      }
    }
  }
  for (const auto& f : r.History) {
    u.P("    {} {}", u.C("YELLOW", "history:"), clean(f.Title));
    if (f.Category == "history_incomplete") {
      u.P("            {}", u.C("DIM", clean(f.Details)));
    }
  }
}

int summarize(ui::UI& u, const std::vector<remediate::Result>& results, bool apply,
              double seconds) {
  u.Section("SUMMARY");
  const ghclean::Summary s = ghclean::Summarize(results, apply);
  auto row = [&u](std::string_view label, const std::string& value) {
    u.P("  {:<24} {}", label, value);
  };
  std::string pushed = std::to_string(s.Pushed);
  if (s.PushedEarlier > 0) pushed += fmt::format(" ({} in earlier runs)", s.PushedEarlier);
  row("Repositories:", std::to_string(s.Repos));
  row("Branches clean:", std::to_string(s.Clean));
  if (apply) {
    row("Branches fixed+pushed:", u.C("BOLD_GREEN", pushed));
  } else {
    row("Branches infected:", u.C("BOLD_RED", std::to_string(s.Infected)));
    if (s.Pushed > 0) row("Branches fixed+pushed:", pushed);
  }
  if (s.Earlier > 0) {
    row("Verified by earlier runs:",
        fmt::format("{} of the branches above, unchanged since", s.Earlier));
  }
  if (s.Failed + s.Errors > 0) {
    row("Failed:", u.C("BOLD_RED", std::to_string(s.Failed + s.Errors)));
    for (const auto& l : s.FailedList) u.P("    {} {}", u.Mark("err", "x"), clean(l));
  }
  if (s.Manual > 0) {
    row("Need manual review:", u.C("BOLD_YELLOW", std::to_string(s.Manual)));
    for (const auto& l : s.ManualList) u.P("    {} {}", u.Mark("warn", "!"), clean(l));
  }
  row("Duration:", fmt::format("{:.0f}s", seconds));
  u.P("");
  if (apply && s.PushedNow() > 0) {
    u.OK(
        "Pushed fixes. Now: rotate this token and every secret those repos or their CI could "
        "read,");
    u.P("      review GitHub > Settings > Applications and Deploy keys, and ask collaborators to "
        "git pull.");
    u.Info("Quarantined originals: quorvalith history");
  } else if (!apply && s.Infected > 0) {
    u.Warn(
        "Dry run. Re-run with --apply to commit and push these fixes. The downloaded "
        "repositories are kept, so nothing is cloned twice.");
  }
  if (s.Failed + s.Errors > 0) {
    u.Info(
        "Protected branches: allow the push temporarily or open a PR from a clean branch. "
        "Archived repos must be unarchived first.");
  }
  return s.ExitCode();
}

std::string resolveToken(ui::UI& u, const Ctx& c, const GhOpts& o) {
  if (!o.token.empty()) return o.token;
  if (o.tokenStdin) {
    auto line = readLine();
    return line ? std::string(TrimAsciiSpace(*line)) : "";
  }
  auto [token, label] = ghclean::FindToken(c.P);
  if (label.starts_with("$")) {
    u.Info("Using token from " + label);
  } else if (!label.empty()) {
    u.Info("Using the token from " + label);
  }
  return token;
}

Result<std::vector<github::Repo>> selectRepos(const std::vector<github::Repo>& repos, ui::UI& u) {
  if (!stdinIsTerminal()) {
    return Fail("--select needs an interactive terminal; use --repo owner/name instead");
  }
  printRepoList(u, repos);
  u.P("");
  u.P("  Pick repositories to clean, first ones first. Examples: 3   1,4,2   5-9   all   q");
  for (;;) {
    Out() << "  " << Mark("info") << "Select: " << std::flush;
    auto line = readLine();
    if (!line) return Fail("no selection");
    const std::string_view text = TrimAsciiSpace(*line);
    const std::string lower = AsciiLower(text);
    if (lower.empty() || lower == "q" || lower == "quit" || lower == "exit") {
      return std::vector<github::Repo>{};
    }
    if (lower == "all" || lower == "*") return repos;
    auto picked = parseSelection(text, static_cast<int>(repos.size()));
    if (!picked) {
      u.Warn(picked.error().Text());
      continue;
    }
    std::vector<github::Repo> out;
    for (int i : *picked) out.push_back(repos[static_cast<size_t>(i - 1)]);
    return out;
  }
}

Result<std::vector<github::Repo>> pickRepos(const Context& ctx, const github::Client& gh, ui::UI& u,
                                            const GhOpts& o) {
  if (!o.repos.values.empty()) {
    std::vector<github::Repo> out;
    for (const auto& name : o.repos.values) {
      auto r = gh.GetRepo(ctx, name);
      if (!r) return Fail(r.error());
      if (!r->Push) return Fail("the token cannot push to " + r->FullName);
      out.push_back(std::move(*r));
    }
    return out;
  }
  u.Progress("Listing repositories the token can push to...");
  auto listed = ghclean::ListRepos(ctx, gh, o.owners.values, o.forks, o.archived);
  if (!listed) return Fail(listed.error());
  if (listed->Hidden > 0 && !o.list) {
    u.Info(
        fmt::format("{} repos hidden by filters (forks, archived, --owner); use "
                    "--include-forks / --include-archived",
                    listed->Hidden));
  }
  if (!o.sel || o.list) return listed->Repos;
  return selectRepos(listed->Repos, u);
}

int runGitHubClean(const Ctx& c, const GhOpts& o) {
  ui::UI u = NewUI(o.ci, false);
  if (!o.ci) u.Banner(kVersion, c.I ? c.I->Version : "");
  remediate::State st = remediate::LoadState(c.DataDir);
  if (o.progress) {
    printProgress(u, st);
    return 0;
  }
  if (platform::LookPath("git").empty()) {
    u.Err("git is not installed or not on PATH");
    return 2;
  }
  const std::string token = resolveToken(u, c, o);
  if (token.empty()) {
    u.Err(
        "No token. Pass --token, set GITHUB_TOKEN, pipe it with --token-stdin, or log in with "
        "`gh auth login`.");
    u.Info(
        "Fine-grained token: Repository permissions > Contents: Read and write, on the repos "
        "to clean.");
    u.Info("Classic token: scope `repo`.");
    return 2;
  }

  InterruptContext interrupt;
  const Context& ctx = interrupt.Ctx();
  const github::Client gh = github::New(token, o.api);
  auto login = gh.Viewer(ctx);
  if (!login) {
    u.Err(login.error().Text());
    return 2;
  }
  u.Info("Authenticated as " + *login);

  auto picked = pickRepos(ctx, gh, u, o);
  if (!picked) {
    u.Err(picked.error().Text());
    return 2;
  }
  const std::vector<github::Repo> repos = std::move(*picked);
  if (repos.empty()) {
    u.Warn("No repositories selected.");
    return 0;
  }
  if (o.list) {
    printRepoList(u, repos);
    return 0;
  }
  wormCheck(u, c, repos, *login);

  u.Section("GITHUB CLEAN");
  u.P("  {}",
      u.C("BOLD", o.apply ? "APPLY: fixes are committed and pushed to every infected branch."
                          : "DRY RUN: nothing will be committed or pushed. Re-run with "
                            "--apply to fix."));
  u.P("  {} repositories, branches: {}", repos.size(),
      o.branches.values.empty() ? std::string("all") : clean(Join(o.branches.values, ", ")));
  if (o.fresh) {
    st.Reset();
    u.Info("--fresh: earlier progress is forgotten, every branch is checked.");
  } else if (auto [branches, rows] = ghclean::ProgressTotals(st.Progress()); branches > 0) {
    u.Info(
        fmt::format("Resuming: {} branches in {} repositories were verified by earlier runs. "
                    "Only branches that changed since, or were not finished, are checked. "
                    "--fresh checks everything.",
                    branches, rows));
  }
  (void)st.PruneClones(std::chrono::hours(24) * c.Cfg.CloneKeepDays, c.Cfg.CloneKeepMB << 20,
                       false);
  auto journal = OpenJournal(c);

  ghclean::Session s;
  s.Token = token;
  s.API = o.api;
  s.Author = o.author;
  s.Version = std::string(kVersion);
  s.Branches = o.branches.values;
  s.WorkDir = o.keep;
  s.State = &st;
  s.CloneMaxBytes = c.Cfg.CloneKeepMB << 20;
  s.Journal = journal.get();
  s.P = c.P;
  s.I = c.I;
  s.DataDir = c.DataDir;

  bool apply = o.apply;
  if (!o.apply && !o.ci && !o.noAsk && askRunMode(u)) apply = true;

  Pass pass = runPass(u, s, ctx, repos, apply);
  int code = summarize(u, pass.results, apply, pass.seconds);

  if (!apply && !ctx.Done() && !o.ci && !o.noAsk) {
    auto [infected, branches] = ghclean::Infected(repos, pass.results);
    if (branches > 0) {
      if (confirmFix(u, fmt::format("Fix and push these {} branches in {} repositories now?",
                                    branches, infected.size()))) {
        u.Section("GITHUB CLEAN");
        u.P("  {}", u.C("BOLD",
                        "APPLY: fixes are committed and pushed to the infected branches "
                        "found above."));
        apply = true;
        pass = runPass(u, s, ctx, infected, true);
        code = summarize(u, pass.results, true, pass.seconds);
      } else {
        u.Info(
            fmt::format("Nothing was changed. `quorvalith github-clean --apply` reuses the "
                        "downloaded repositories for {} days.",
                        c.Cfg.CloneKeepDays));
      }
    }
  }

  if (!o.json.empty()) {
    if (auto w = atomicfile::WriteMode(o.json, reportJSON(*login, apply, pass), 0600); !w) {
      u.Err("Could not write JSON: " + w.error().Text());
      return 2;
    }
    u.Info("JSON written to " + o.json);
  }
  return code;
}

int cmdGitHubClean(const std::vector<std::string>& args) {
  GhOpts o;
  FlagSet fs("github-clean", kSynopsis);
  fs.String("token", &o.token,
            "GitHub `PAT` (or GITHUB_TOKEN / GH_TOKEN env, or the gh CLI login)");
  fs.Bool("token-stdin", &o.tokenStdin, "read the token from standard input");
  fs.String("api", &o.api, "GitHub API base URL (GitHub Enterprise)");
  fs.Bool("apply", &o.apply, "commit and push the fixes (default: dry run)");
  fs.List("repo", &o.repos, "only this `owner/name`, in the order given (repeatable)");
  fs.Bool("select", &o.sel, "list the reachable repos and pick which to clean, and in what order");
  fs.Bool("list", &o.list, "list the reachable repos and exit");
  fs.List("owner", &o.owners, "only repos under this user/org (repeatable)");
  fs.List("branch", &o.branches, "only branches matching this `glob` (repeatable; default all)");
  fs.Bool("include-forks", &o.forks, "also clean forks");
  fs.Bool("include-archived", &o.archived,
          "also clean archived repos (pushes to them fail unless unarchived)");
  fs.String("author", &o.author, "commit identity `\"Name <email>\"` (default: your git config)");
  fs.String("keep-clones", &o.keep, "keep the clones under `DIR` for inspection");
  fs.String("json", &o.json, "write the full result to `FILE`");
  fs.Bool("ci", &o.ci, "no colour, no interactive prompts");
  fs.Bool("fresh", &o.fresh, "forget the progress of earlier runs and check every branch again");
  fs.Bool("no-ask", &o.noAsk, "after a dry run, do not offer to fix what was found");
  fs.Bool("progress", &o.progress,
          "show what earlier runs already verified and exit (no token, no network)");
  const bool parsed = ParseInterspersed(fs, args).has_value();
  // Read: from here on the process list no longer shows it.
  HideOptionValue("token", o.token);
  if (!parsed) return 2;
  if (auto st = github::CheckBase(o.api); !st) {
    Err() << fmt::format("invalid value {} for flag -api: {}\n", Quote(o.api), st.error().Text());
    fs.PrintUsage();
    return 2;
  }
  auto ctx = MustCtx();
  if (!ctx) return 2;
  return runGitHubClean(*ctx, o);
}

void registerGitHubClean() {
  Commands().push_back({"github-clean",
                        "remove malware from every branch of every GitHub repo you can push to",
                        cmdGitHubClean});
}

}  // namespace qv::cli
